/*
 * Builds the list of import jobs from a key lookup. The list key gives the names, which are split,
 * checked for duplicates and turned one by one into a key prefix under which each job's settings
 * are read. Numbers that do not parse fall back to defaults, whereas a missing pool or an unknown
 * source ends the whole call with an error and no partial list.
 */
#include "historyimport/jobs.h"

#include <charconv>

#include "base/format.h"

namespace historyimport {
namespace {

constexpr std::string_view kJobsKey = "VELMARDB_HISTORY_IMPORT";

// Covers more than the separators in splitNames: vertical tab and form feed are trimmed at the
// ends but do not split a name.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Changes ASCII letters alone; other bytes pass through, so site-a becomes SITE-A.
std::string caseOf(std::string_view s, bool up) {
  std::string out(s);
  for (char& c : out) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> splitNames(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find_first_of(" \t\r\n,", i);
    if (j == std::string_view::npos) j = text.size();
    // Neighbouring separators give an empty piece, which is dropped, so " , " yields no names.
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A decimal integer above 0 (an optional sign allowed), else def.
std::int64_t positiveOr(const std::optional<std::string>& v, std::int64_t def) {
  if (!v) return def;
  std::string t = trim(*v);
  std::string_view digits = t;
  // from_chars accepts a minus sign but no plus, so a plus is removed first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check refuses 5m, the error code an overflow, and n < 1 both 0 and -5.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 1) return def;
  return n;
}

}  // namespace

base::Result<std::vector<Job>> JobsFromConfig(const ConfigLookup& lookup) {
  std::vector<Job> jobs;
  const std::optional<std::string> list = lookup(kJobsKey);
  if (!list || trim(*list).empty()) return jobs;
  std::vector<std::string> seen;  // lower-case names
  for (const std::string& name : splitNames(*list)) {
    const std::string low = caseOf(name, false);
    // Names that differ only in case would read the same upper-case keys, so they count as
    // duplicates.
    for (const auto& s : seen) {
      if (s == low) return std::unexpected(base::Errorf("{}: duplicate import job {}", kJobsKey, base::Quote(name)));
    }
    seen.push_back(low);
    const std::string prefix = std::string(kJobsKey) + "_" + caseOf(name, true) + "_";
    auto get = [&](std::string_view key) { return lookup(prefix + std::string(key)); };

    Job j;
    j.Name = name;
    j.Source = std::string(kSourceHistory);
    // Checked before SOURCE, so when both are wrong the pool is reported.
    j.Pool = trim(get("POOL").value_or(""));
    if (j.Pool.empty()) {
      return std::unexpected(base::Errorf("{}POOL is required for import job {}", prefix, base::Quote(name)));
    }
    if (auto source = get("SOURCE"); source && !trim(*source).empty()) {
      const std::string low = caseOf(trim(*source), false);
      if (low == kSourceEpoch || low == kSourceHistory) {
        j.Source = low;
      } else {
        return std::unexpected(
            base::Errorf("{}SOURCE {} is invalid (want history or epoch)", prefix, base::Quote(*source)));
      }
    }
    // Must follow SOURCE, which decides it, and precede TABLE, which replaces it unless blank.
    j.Table = j.Source == kSourceEpoch ? "epoch_history" : "history";
    if (auto v = get("JOBQD_CONSTRAINT")) j.JobqdConstraint = trim(*v);
    if (auto v = get("TABLE"); v && !trim(*v).empty()) j.Table = trim(*v);
    if (auto v = get("CONSTRAINT")) j.Constraint = trim(*v);
    j.Interval = positiveOr(get("INTERVAL_SECONDS"), 300);
    j.MaxPerCycle = positiveOr(get("MAX_RECORDS_PER_CYCLE"), 0);
    jobs.push_back(std::move(j));
  }
  return jobs;
}

}  // namespace historyimport
