#include "server/supervise/importer_jobs.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace server {
namespace {

constexpr std::string_view kJobsKey = "VELMARDB_HISTORY_IMPORT";
constexpr std::size_t kMaxStatusFile = std::size_t{1} << 20;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::vector<std::string> splitNames(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find_first_of(" \t\r\n,", i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A positive whole number, else def.
std::int64_t positiveOr(const std::optional<std::string>& v, std::int64_t def) {
  if (!v) return def;
  std::string_view t = trim(*v);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || n < 1) return def;
  return n;
}

// A member that is absent or null leaves out as it is; one of another type,
// or out of out's range, fails.
template <class T>
bool member(const nlohmann::json& obj, const char* key, T& out) {
  auto m = obj.find(key);
  if (m == obj.end() || m->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!m->is_string()) return false;
    out = m->template get<std::string>();
    return true;
  } else {
    if (!m->is_number_integer()) return false;
    if (m->is_number_unsigned()) {
      auto u = m->template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(u);
      return true;
    }
    auto i = m->template get<std::int64_t>();
    if (std::is_unsigned_v<T> && i < 0) return false;
    out = static_cast<T>(i);
    return true;
  }
}

}  // namespace

base::Result<std::vector<Job>> JobsFromConfig(const ConfigLookup& lookup) {
  std::vector<Job> jobs;
  std::vector<std::string> seen;  // upper-case names
  for (const std::string& name : splitNames(lookup(kJobsKey).value_or(""))) {
    const std::string up = upper(name);
    for (const auto& s : seen) {
      if (s == up) {
        return std::unexpected(base::Errorf("{}: duplicate import job {}", kJobsKey, base::Quote(name)));
      }
    }
    seen.push_back(up);
    const std::string prefix = std::string(kJobsKey) + "_" + up + "_";
    auto get = [&](std::string_view key) { return lookup(prefix + std::string(key)); };

    Job j;
    j.Name = name;
    j.Pool = std::string(trim(get("POOL").value_or("")));
    if (j.Pool.empty()) {
      return std::unexpected(base::Errorf("{}POOL is required for import job {}", prefix, base::Quote(name)));
    }
    std::string source = std::string(trim(get("SOURCE").value_or("")));
    std::string lower = source;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.empty() || lower == "history") {
      j.Source = "history";
    } else if (lower == "epoch") {
      j.Source = "epoch";
    } else {
      return std::unexpected(base::Errorf("{}SOURCE {} is invalid (want history or epoch)", prefix,
                                          base::Quote(source)));
    }
    j.JobqdConstraint = get("JOBQD_CONSTRAINT").value_or("");
    j.Table = std::string(trim(get("TABLE").value_or("")));
    if (j.Table.empty()) j.Table = j.Source == "epoch" ? "epoch_history" : "history";
    j.Constraint = get("CONSTRAINT").value_or("");
    j.Interval = positiveOr(get("INTERVAL_SECONDS"), 300);
    j.MaxPerCycle = positiveOr(get("MAX_RECORDS_PER_CYCLE"), 0);
    jobs.push_back(std::move(j));
  }
  return jobs;
}

std::optional<importStatus> parseImportStatus(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  importStatus s;
  if (!member(j, "beat", s.beat) || !member(j, "lastCycle", s.lastCycle) || !member(j, "jobqds", s.jobqds) ||
      !member(j, "failures", s.failures) || !member(j, "importedTotal", s.importedTotal) ||
      !member(j, "skippedTooDeepTotal", s.skippedTooDeepTotal) ||
      !member(j, "skippedNotExactTotal", s.skippedNotExactTotal) || !member(j, "lastError", s.lastError)) {
    return std::nullopt;
  }
  if (s.beat == 0) return std::nullopt;
  return s;
}

std::optional<importStatus> ReadStatusFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[16 * 1024];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxStatusFile) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return parseImportStatus(text);
}

}  // namespace server
