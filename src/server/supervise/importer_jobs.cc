/*
 * Turns the bytes of an import job's status file into an importStatus. ReadStatusFile loads the
 * file under a size cap and passes the text to parseImportStatus, which copies the known members
 * one by one through a typed helper. The first member that does not fit makes the whole result
 * nullopt, so a caller never sees a half-filled record.
 */
#include "server/supervise/importer_jobs.h"

#include <fstream>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace server {
namespace {

constexpr std::size_t kMaxStatusFile = std::size_t{1} << 20;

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
    // The parser holds non-negative integers as unsigned, so 18446744073709551615 lands here; for
    // an int64_t member it exceeds the maximum and fails, where a bare cast would give -1.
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
  // beat starts at 0, so this also refuses a text where it is absent or null.
  if (s.beat == 0) return std::nullopt;
  return s;
}

std::optional<importStatus> ReadStatusFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[16 * 1024];
  // The last, short read fails but still leaves its bytes counted in gcount; without the second
  // condition they would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxStatusFile) return std::nullopt;
  }
  // A read error ends the loop just as the end of the file does, and a cut-off text must not be
  // parsed.
  if (in.bad()) return std::nullopt;
  return parseImportStatus(text);
}

}  // namespace server
