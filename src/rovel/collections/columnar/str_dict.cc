// Block-local string dictionaries: which fields get one, the dictionary and
// code streams, and the lookups and pruning over them.
#include <algorithm>
#include <cstring>

#include "rovel/collections/columnar/col_block.h"
#include "rovel/collections/columnar/computed.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/operators.h"

namespace rovel::collections {

// Builds string dictionaries from a block's rows and answers lookups from them. The builder
// collects each string field's values, sorts them and appends entries and per-row codes to two
// streams shared by the fields; a strDictEntry records where a field's part lies. On the read side
// dictEntries and dictCodes find those parts again, and the range and pruning methods search the
// entries. The searches depend on the order defined here: strings that compare equal under folding
// are neighbours, with ties broken by bytes, so a changed order would break both sides.
bool dictLess(std::string_view a, std::string_view b) {
  const int c = rovel::CompareStringsFold(a, b);
  if (c != 0) return c < 0;
  return a < b;
}

// Drops only byte-equal duplicates, so "a" and "A" both stay, next to each other: b, a, A, b
// becomes A, a, b. The sort has to come first, as unique removes adjacent duplicates only. The
// result still points into the caller's strings.
std::vector<std::string_view> distinctFold(const std::vector<std::string_view>& vals) {
  std::vector<std::string_view> out(vals);
  std::sort(out.begin(), out.end(), dictLess);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Gives the position in fields, not the schema index; -1 means that the field has no dictionary.
int strDictBuild::of(std::uint32_t field) const {
  for (std::size_t i = 0; i < fields.size(); i++) {
    if (fields[i].idx == field) return static_cast<int>(i);
  }
  return -1;
}

strDictBuild buildStrDicts(const adSchema& s, const std::vector<std::string>& rows) {
  return buildStrDictsComputed(s, rows, nullptr);
}

// Works in two passes: the first cuts the strings out of the rows, the second decides and encodes
// field by field. One malformed row yields an empty result for all fields. The views refer to rows
// and computed, but the streams returned hold copies.
strDictBuild buildStrDictsComputed(const adSchema& s, const std::vector<std::string>& rows,
                                   const std::map<int, computedStrs>* computed) {
  strDictBuild out;
  std::vector<std::size_t> strFields;
  for (std::size_t f = 0; f < s.fields.size(); f++) {
    if (s.fields[f].kind == kFieldString) strFields.push_back(f);
  }
  if (strFields.empty()) return out;
  const std::size_t n = rows.size();
  // values[k][r]: the row's value of string field k; present[k][r].
  std::vector<std::vector<std::string_view>> values(strFields.size(), std::vector<std::string_view>(n));
  std::vector<std::vector<char>> present(strFields.size(), std::vector<char>(n));
  for (std::size_t r = 0; r < n; r++) {
    const std::string_view row = rows[r];
    // A row is the escape bits, the fixed part, then the strings in field order, each a varint
    // length and its bytes.
    if (row.size() < s.escBytes + s.fixedLen) return {};
    const std::string_view esc = row.substr(0, s.escBytes);
    std::size_t pos = s.escBytes + s.fixedLen;
    for (std::size_t k = 0; k < strFields.size(); k++) {
      // An escaped string has no bytes in the row, so pos must stay where it is for the next
      // field.
      if (escBit(esc, strFields[k])) continue;
      std::uint64_t len;
      // The length is compared with what is left, because pos + len could wrap for a huge varint.
      if (!wire::internal::ReadUvarint(row, &pos, &len) || len > row.size() - pos) return {};
      values[k][r] = row.substr(pos, len);
      present[k][r] = 1;
      pos += len;
    }
  }
  for (std::size_t k = 0; k < strFields.size(); k++) {
    std::vector<std::string_view> cand;
    bool allPresent = true;
    for (std::size_t r = 0; r < n; r++) {
      if (present[k][r]) {
        cand.push_back(values[k][r]);
      } else {
        allPresent = false;
      }
    }
    // Computed strings of escaped cells join the candidates, so that their
    // codes can be written into the rows.
    const computedStrs* cs = nullptr;
    if (computed != nullptr) {
      auto it = computed->find(static_cast<int>(strFields[k]));
      // Computed strings are used only with one slot per row; with another size they are ignored.
      if (it != computed->end() && it->second.vals.size() == n) cs = &it->second;
    }
    if (cs != nullptr) {
      for (std::size_t r = 0; r < n; r++) {
        if (cs->present[r]) cand.push_back(cs->vals[r]);
      }
    }
    auto d = distinctFold(cand);
    const std::size_t dn = d.size();
    // At most 65535 entries keep codes within two bytes. Without computed strings there must also
    // be two rows per entry: 100 rows allow 50 distinct values but not 51.
    if (dn >= 65536 || dn < 1 || (cs == nullptr && n < 2 * dn)) continue;
    strDictEntry e;
    e.idx = static_cast<std::uint32_t>(strFields[k]);
    // The starts are taken before this field appends anything, so they mark where its part of each
    // shared stream begins.
    e.f.codeStart = static_cast<std::uint32_t>(out.codes.size());
    e.f.dictStart = static_cast<std::uint32_t>(out.dict.size());
    e.f.count = static_cast<std::uint32_t>(dn);
    // Codes run from 0 to dn - 1: 256 entries still fit one byte, 257 need two.
    e.f.codeWidth = dn > 256 ? 2 : 1;
    // Only strings stored in the rows count here; a computed string does not make its escaped cell
    // present.
    e.f.noEscape = allPresent;
    for (auto v : d) {
      wire::internal::AppendUvarint(out.dict, v.size());
      out.dict.append(v);
    }
    const std::size_t at = out.codes.size();
    // Absent rows keep code 0, which is also the code of the first entry, so the code alone does
    // not tell them apart.
    out.codes.append(n * e.f.codeWidth, '\0');
    for (std::size_t r = 0; r < n; r++) {
      if (!present[k][r]) continue;
      // Entries are distinct byte strings in dictLess order: binary search.
      const auto code = static_cast<std::uint32_t>(
          std::lower_bound(d.begin(), d.end(), values[k][r], dictLess) - d.begin());
      // The low byte goes first: code 300 is written as 2C 01.
      out.codes[at + r * e.f.codeWidth] = static_cast<char>(code);
      if (e.f.codeWidth == 2) out.codes[at + r * 2 + 1] = static_cast<char>(code >> 8);
    }
    out.fields.push_back(e);
  }
  if (out.fields.empty()) return {};
  return out;
}

// Each record takes 24 bytes: five u32 values, the flag byte and three zero bytes of padding.
std::string encodeStrDict(const std::vector<strDictEntry>& e) {
  std::string out;
  for (const auto& d : e) {
    appendU32(out, d.idx);
    appendU32(out, d.f.codeStart);
    appendU32(out, d.f.codeWidth);
    appendU32(out, d.f.dictStart);
    appendU32(out, d.f.count);
    out.push_back(d.f.noEscape ? 1 : 0);
    out.append(3, '\0');
  }
  return out;
}

// Appends the strings that have no dictionary, each with its length prefix. On false, dst may
// already hold some of them.
bool appendNonDictStrings(const adSchema& s, std::string_view row, const strDictBuild& d,
                          std::string& dst) {
  if (row.size() < s.escBytes + s.fixedLen) return false;
  const std::string_view esc = row.substr(0, s.escBytes);
  std::size_t pos = s.escBytes + s.fixedLen;
  for (std::size_t f = 0; f < s.fields.size(); f++) {
    if (s.fields[f].kind != kFieldString || escBit(esc, f)) continue;
    const std::size_t at = pos;
    std::uint64_t len;
    if (!wire::internal::ReadUvarint(row, &pos, &len) || len > row.size() - pos) return false;
    pos += len;
    if (d.of(static_cast<std::uint32_t>(f)) < 0) dst.append(row.substr(at, pos - at));
  }
  return true;
}

// Fills scratch in code order, so scratch[i] is the string of code i. The views point into the
// stream's bytes, so hold must be kept as long as they are used.
bool columnarBlock::dictEntries(int field, BlockCache* cache, std::vector<std::string_view>& scratch,
                                BlockCache::Bytes* hold) const {
  auto rec = strDictOf(field);
  if (!rec) return false;
  auto s = stream(cache, kStreamStrDict);
  if (!s) return false;
  const std::string_view d = **s;
  // Has to precede the count check, whose subtraction would wrap for a start beyond the end.
  if (rec->dictStart > d.size()) return false;
  // Each entry takes at least one byte: a count beyond the stream is refused
  // before anything is sized by it.
  if (rec->count > d.size() - rec->dictStart) return false;
  std::vector<std::string_view> out;
  // A large enough scratch is filled directly and may be left half filled on failure. Otherwise
  // the entries go to out and reach scratch only on success.
  std::vector<std::string_view>& dst = scratch.capacity() >= rec->count ? scratch : out;
  dst.clear();
  std::size_t pos = rec->dictStart;
  for (std::uint32_t i = 0; i < rec->count; i++) {
    std::uint64_t len;
    if (!wire::internal::ReadUvarint(d, &pos, &len) || len > d.size() - pos) return false;
    dst.push_back(d.substr(pos, len));
    pos += len;
  }
  if (&dst == &out) scratch = std::move(out);
  *hold = *s;
  return true;
}

// The codes come back as raw bytes with their width; row r begins at r times the width. The view
// is tied to hold, as in dictEntries.
std::optional<std::pair<std::string_view, int>> columnarBlock::dictCodes(int field, BlockCache* cache,
                                                                         BlockCache::Bytes* hold) const {
  auto rec = strDictOf(field);
  if (!rec) return std::nullopt;
  auto s = stream(cache, kStreamStrCode);
  if (!s) return std::nullopt;
  const std::string_view c = **s;
  // Summed in 64 bits, so that a large start cannot wrap and slip past the size check.
  const std::uint64_t need = static_cast<std::uint64_t>(rec->codeStart) + std::uint64_t{rec->codeWidth} * n;
  if (c.size() < need || (rec->codeWidth != 1 && rec->codeWidth != 2)) return std::nullopt;
  *hold = *s;
  return std::pair<std::string_view, int>{c.substr(rec->codeStart, std::size_t{rec->codeWidth} * n),
                                          static_cast<int>(rec->codeWidth)};
}

namespace {

// Returns the half-open range of entries equal to text under folding; e must be in dictLess order.
// For A, a, b the text "a" gives {0, 2}, and "aa" gives the empty range {2, 2}.
std::pair<int, int> foldRange(const std::vector<std::string_view>& e, std::string_view text) {
  auto lo = std::partition_point(e.begin(), e.end(), [&](std::string_view x) {
    return rovel::CompareStringsFold(x, text) < 0;
  });
  auto hi = std::partition_point(lo, e.end(), [&](std::string_view x) {
    return rovel::CompareStringsFold(x, text) <= 0;
  });
  return {static_cast<int>(lo - e.begin()), static_cast<int>(hi - e.begin())};
}

}  // namespace

// nullopt means that the entries could not be read; an empty range means that they were read and
// none matches. Positions are codes, so the range can be tested against codes directly.
std::optional<std::pair<int, int>> columnarBlock::dictRange(int field, std::string_view text,
                                                            BlockCache* cache,
                                                            std::vector<std::string_view>& scratch,
                                                            BlockCache::Bytes* hold) const {
  if (!dictEntries(field, cache, scratch, hold)) return std::nullopt;
  return foldRange(scratch, text);
}

std::pair<int, int> blockDict::Range(std::string_view text) const { return foldRange(entries, text); }

std::optional<std::string_view> blockDict::At(int code) const {
  if (code < 0 || code >= Len()) return std::nullopt;
  return entries[code];
}

// True when no entry satisfies op. Missing literals or an unreadable dictionary give false, which
// keeps the block. Escaped cells are not considered here; dictPrunes deals with them first.
bool columnarBlock::probePrunes(int field, std::string_view op, const std::vector<std::string>& lits,
                                BlockCache* cache, std::vector<std::string_view>& scratch) const {
  BlockCache::Bytes hold;
  if (lits.empty() || !dictEntries(field, cache, scratch, &hold)) return false;
  const int count = static_cast<int>(scratch.size());
  if (op == "<" || op == ">" || op == "<=" || op == ">=") {
    // Entries before lo are less than the literal, those from hi on are greater. For A, a, b and
    // the literal "a" the range is {0, 2}: < prunes as lo is 0, > does not as hi is 2 of 3.
    auto [lo, hi] = foldRange(scratch, lits[0]);
    if (op == "<") return lo == 0;
    if (op == ">") return hi == count;
    if (op == "<=") return hi == 0;
    return lo == count;
  }
  for (const auto& lit : lits) {
    auto [lo, hi] = foldRange(scratch, lit);
    if (lo >= hi) continue;
    // Operators other than "is" accept equality under folding, so a non-empty range is already a
    // match. For "is" the bytes must agree: "a" does not match a lone "A".
    if (op != "is") return false;
    for (int i = lo; i < hi; i++) {
      if (scratch[i] == lit) return false;
    }
  }
  return true;
}

// One probe without a match is enough to prune, which is right only for probes that must all hold.
bool columnarBlock::dictPrunes(const std::vector<strProbe>& probes, BlockCache* cache,
                               std::vector<std::string_view>& scratch) const {
  for (const auto& p : probes) {
    auto rec = strDictOf(p.fieldIdx);
    if (!rec) continue;
    if (!rec->noEscape) {
      // Escape-free by the zone table (string fields have no zone entry
      // unless a computed column gives one).
      auto z = zone(p.fieldIdx);
      // An escaped cell may hold a value the dictionary lacks, so without proof that there is none
      // the probe is skipped.
      if (!z || z->escaped) continue;
    }
    if (probePrunes(p.fieldIdx, p.op, p.lits, cache, scratch)) return true;
  }
  return false;
}

}  // namespace rovel::collections
