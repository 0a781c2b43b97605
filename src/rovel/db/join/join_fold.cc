#include "rovel/db/join/join_fold.h"

#include <absl/container/flat_hash_map.h>

#include "rovel/builtins/builtins_case.h"

namespace rovel::db {

namespace {

// For each code point, the other code points past ASCII that lower to it,
// written out, found once by lowering every code point that has a case (none
// lies past the second plane); and which ASCII bytes have any.
struct lowerSourceTable {
  absl::flat_hash_map<char32_t, std::vector<std::string>> of;
  bool ascii[128] = {};
};

const lowerSourceTable& lowerSources() {
  static const auto* table = [] {
    auto* t = new lowerSourceTable();
    char enc[4];
    for (char32_t d = 0x80; d < 0x20000; ++d) {
      if (d >= 0xD800 && d < 0xE000) continue;
      const int n = encodeRune(d, enc);
      if (n <= 0) continue;
      const std::string low = toLowerKeepBytes(std::string_view(enc, static_cast<size_t>(n)));
      const DecodedRune c = decodeRune(low);
      if (c.len == 0 || static_cast<size_t>(c.len) != low.size() || c.cp == d) continue;
      t->of[c.cp].emplace_back(enc, static_cast<size_t>(n));
      if (c.cp < 0x80) t->ascii[c.cp] = true;
    }
    return t;
  }();
  return *table;
}

}  // namespace

bool keyFoldForms(std::string_view s, size_t cap, std::vector<std::string>& out) {
  out.clear();
  std::string low = toLowerKeepBytes(s);
  // The code points of the lowered key that other code points lower to; a
  // byte that starts no code point stands for itself.
  struct spot {
    size_t at, len;
    const std::vector<std::string>* alts;
  };
  std::vector<spot> spots;
  size_t total = 1;
  const lowerSourceTable& sources = lowerSources();
  for (size_t i = 0; i < low.size();) {
    const auto b = static_cast<unsigned char>(low[i]);
    if (b < 0x80) {
      if (sources.ascii[b]) {
        spots.push_back({i, 1, &sources.of.find(b)->second});
      }
      ++i;
      continue;
    }
    const DecodedRune r = decodeRune(std::string_view(low).substr(i));
    const size_t len = r.len > 0 ? static_cast<size_t>(r.len) : 1;
    if (r.len > 0) {
      if (auto it = sources.of.find(r.cp); it != sources.of.end()) spots.push_back({i, len, &it->second});
    }
    i += len;
  }
  for (const spot& sp : spots) {
    const size_t ways = sp.alts->size() + 1;
    if (total > cap / ways) return false;
    total *= ways;
  }
  if (total > cap) return false;
  out.reserve(total);
  out.push_back(std::move(low));
  // Each spot in turn: every spelling so far, once more with each other
  // code point in its place.
  for (const spot& sp : spots) {
    const size_t n = out.size();
    for (const std::string& alt : *sp.alts) {
      for (size_t j = 0; j < n; ++j) {
        // Earlier spots may have changed lengths before this one: find it
        // from the end, where nothing has changed yet.
        const std::string& base = out[j];
        const size_t from = base.size() - (out[0].size() - sp.at);
        std::string v;
        v.reserve(base.size() + alt.size());
        v.append(base, 0, from).append(alt).append(base, from + sp.len, std::string::npos);
        out.push_back(std::move(v));
      }
    }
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
