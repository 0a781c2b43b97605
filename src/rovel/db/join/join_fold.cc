#include "rovel/db/join/join_fold.h"

#include <absl/container/flat_hash_map.h>

#include "rovel/builtins/builtins_case.h"

namespace rovel::db {

namespace {

// For each code point, the other code points past ASCII that lower to it,
// found once by lowering every code point that has a case (none lies past
// the second plane).
const absl::flat_hash_map<char32_t, std::vector<char32_t>>& lowerSources() {
  static const auto* table = [] {
    auto* t = new absl::flat_hash_map<char32_t, std::vector<char32_t>>();
    char enc[4];
    for (char32_t d = 0x80; d < 0x20000; ++d) {
      if (d >= 0xD800 && d < 0xE000) continue;
      const int n = encodeRune(d, enc);
      if (n <= 0) continue;
      const std::string low = toLowerKeepBytes(std::string_view(enc, static_cast<size_t>(n)));
      const DecodedRune c = decodeRune(low);
      if (c.len == 0 || static_cast<size_t>(c.len) != low.size() || c.cp == d) continue;
      (*t)[c.cp].push_back(d);
    }
    return t;
  }();
  return *table;
}

}  // namespace

bool keyFoldForms(std::string_view s, size_t cap, std::vector<std::string>& out) {
  out.clear();
  const std::string low = toLowerKeepBytes(s);
  // Each position's spellings, as bytes; a byte that starts no code point
  // stands for itself.
  std::vector<std::vector<std::string>> choices;
  size_t total = 1;
  const auto& sources = lowerSources();
  for (size_t i = 0; i < low.size();) {
    const DecodedRune r = decodeRune(std::string_view(low).substr(i));
    const size_t len = r.len > 0 ? static_cast<size_t>(r.len) : 1;
    std::vector<std::string> here{low.substr(i, len)};
    if (r.len > 0) {
      if (auto it = sources.find(r.cp); it != sources.end()) {
        char enc[4];
        for (char32_t d : it->second) here.emplace_back(enc, static_cast<size_t>(encodeRune(d, enc)));
      }
    }
    i += len;
    if (here.size() == 1 && !choices.empty() && choices.back().size() == 1) {
      choices.back()[0] += here[0];  // runs without alternatives stay one piece
      continue;
    }
    if (total > cap / here.size()) return false;
    total *= here.size();
    choices.push_back(std::move(here));
  }
  if (total > cap) return false;
  out.reserve(total);
  out.emplace_back();
  for (const auto& here : choices) {
    const size_t n = out.size();
    for (size_t k = 1; k < here.size(); ++k) {
      for (size_t j = 0; j < n; ++j) out.push_back(out[j] + here[k]);
    }
    for (size_t j = 0; j < n; ++j) out[j] += here[0];
  }
  return true;
}

bool keyOtherSpellings(std::string_view s, size_t cap, std::vector<std::string>& out) {
  if (!keyFoldForms(s, cap, out)) return false;
  if (out.size() == 1 && out[0].size() == s.size()) {
    bool same = true;
    for (size_t i = 0; i < s.size() && same; ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      same = c == out[0][i];
    }
    if (same) out.clear();
  }
  return true;
}

}  // namespace rovel::db
