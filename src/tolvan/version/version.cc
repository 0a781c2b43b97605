/*
 * Reads a dotted version number out of free-form text and orders two versions. Parse cuts the text
 * into fields and each field at its dots, then takes the first field whose two leading parts are
 * decimal numbers.
 */
#include "tolvan/version/version.h"

#include <charconv>
#include <optional>
#include <vector>

namespace tolvan::version {
namespace {

std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  std::string_view body = s;
  // std::from_chars accepts a leading '-' but not a '+', so the plus is cut off first.
  if (s[0] == '+') body = s.substr(1);
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, std::string_view seps, bool dropEmpty) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The loop runs one step past the end so that the last piece is emitted too.
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      if (!dropEmpty || i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

bool VelmarVersion::AtLeast(const VelmarVersion& o) const {
  if (Major != o.Major) return Major > o.Major;
  if (Minor != o.Minor) return Minor > o.Minor;
  return Patch >= o.Patch;
}

std::pair<VelmarVersion, bool> Parse(std::string_view text) {
  for (std::string_view field : split(text, " \t$:", true)) {
    // Empty parts are kept here: "8..1" has an empty second part and is refused, not read as 8.1.
    auto parts = split(field, ".", false);
    if (parts.size() < 2) continue;
    auto major = decimal(parts[0]);
    auto minor = decimal(parts[1]);
    if (!major || !minor) continue;
    int64_t patch = parts.size() >= 3 ? decimal(parts[2]).value_or(0) : 0;
    return {VelmarVersion{*major, *minor, patch}, true};
  }
  return {VelmarVersion{}, false};
}

}  // namespace tolvan::version
