/*
 * Shrinks the remnants of a block by moving values that recur among them into a per-block
 * dictionary, and puts those values back on reading. On the write path each block's run of
 * remnants is counted, rewritten with references and its dictionary compressed into the block. On
 * the read path the dictionary region is fetched, each reference is replaced by its entry, and
 * references to moved lists are filled from the row's rendered list nodes. Both paths step through
 * attributes with the same walker and write the same prefix, which lets the writer prove a rewrite
 * by expanding it again.
 */
#include "rovel/collections/columnar/rem_dict.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "rovel/collections/columnar/list_col.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/internal/cursor.h"

namespace rovel::collections {
namespace {

constexpr std::size_t kMaxVarint = 10;

// Counts seven payload bits per byte: 127 takes one byte, while 300 is shifted once to 2 and takes
// two.
std::size_t varintLen(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

// The length of a name part at the start of b; nullopt when malformed.
std::optional<std::size_t> namePartLen(std::string_view b, bool inlineNames) {
  std::size_t pos = 0;
  std::uint64_t v;
  if (!wire::internal::ReadUvarint(b, &pos, &v) || pos > kMaxVarint) return std::nullopt;
  if (!inlineNames) return pos;
  // Compared with the bytes left instead of adding v to pos, since a huge v would wrap the sum and
  // pass.
  if (v > b.size() - pos) return std::nullopt;
  return pos + static_cast<std::size_t>(v);
}

// The length of a value at the start of b: a reference or placeholder is
// its tag and varint.
std::optional<std::size_t> valueLen(std::string_view b, bool inlineNames) {
  if (b.empty()) return std::nullopt;
  const auto first = static_cast<std::uint8_t>(b[0]);
  // These two tags belong to the remnant form, so their length is worked out here and the general
  // node measure sees the other values.
  if (first == kRemDictRef || first == kMovedListRef) {
    std::size_t pos = 1;
    std::uint64_t v;
    if (!wire::internal::ReadUvarint(b, &pos, &v) || pos - 1 > kMaxVarint) return std::nullopt;
    return pos;
  }
  return wire::NodeLenKeyed(b, inlineNames);
}

// Starts at 1 to skip the tag byte; the callers pass values whose tag they have already matched.
std::optional<std::uint64_t> refIndex(std::string_view value) {
  std::size_t pos = 1;
  std::uint64_t v;
  if (!wire::internal::ReadUvarint(value, &pos, &v)) return std::nullopt;
  return v;
}

void putUvarint(std::string& d, std::uint64_t v) { wire::internal::AppendUvarint(d, v); }

// Writes what precedes the entries of a rewritten or expanded remnant: the
// head, an empty hot table and the attribute count. The count keeps the
// bytes the remnant has (writers may pad it to a fixed width), so that a
// rewrite expands back to the very bytes it replaced.
void putPrefix(std::string& d, std::string_view remnant, const wire::Ad::Split& sp) {
  d.append(sp.head);
  d.push_back('\0');
  const std::size_t h = static_cast<std::size_t>(sp.head.data() - remnant.data()) + sp.head.size();
  const std::size_t body = static_cast<std::size_t>(sp.body.data() - remnant.data());
  // The stored count bytes can be copied only when the hot table is a single zero byte, which
  // leaves the count alone between it and the body. Otherwise the count is encoded afresh behind
  // an empty table; such a prefix differs from the stored one, and the comparison in
  // buildRemnantDict then keeps the original remnant.
  if (h < body && remnant[h] == '\0' && body - h - 1 <= kMaxVarint) {
    d.append(remnant.substr(h + 1, body - h - 1));
  } else {
    putUvarint(d, sp.count);
  }
}

}  // namespace

// False means a malformed body, bytes left over after count entries, or a visitor that stopped the
// walk; a caller that must tell these apart sets a flag of its own. Entries are visited as they
// are parsed, so a visitor may have seen several before the walk fails.
bool remnantEntries(std::string_view body, std::uint64_t count, bool inlineNames,
                    const std::function<bool(std::string_view name, std::string_view value)>& visit) {
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; i++) {
    auto nl = namePartLen(body.substr(pos), inlineNames);
    if (!nl) return false;
    const std::string_view name = body.substr(pos, *nl);
    pos += *nl;
    if (pos >= body.size()) return false;
    auto vl = valueLen(body.substr(pos), inlineNames);
    if (!vl) return false;
    if (!visit(name, body.substr(pos, *vl))) return false;
    pos += *vl;
  }
  return pos == body.size();
}

// Scalars stay inline, as do sealed values. Values that are already references are refused too, so
// an entry never leads to another lookup.
bool remnantDictCandidate(std::string_view value) {
  if (value.empty()) return false;
  const auto first = static_cast<std::uint8_t>(value[0]);
  if (first == wire::TagSealed || first == kMovedListRef || first == kRemDictRef) return false;
  return !wire::ScalarValue(value).has_value();
}

// Lays out n + 1 offsets, then the entry bytes; offsets count from the end of the table. Entries
// of 5 and 3 bytes give offsets 0, 5, 8, and the extra last offset spares the reader a special
// case for the final entry's end.
std::string remnantDictRegion(const std::vector<std::string>& entries) {
  std::string out;
  std::uint32_t at = 0;
  for (const auto& e : entries) {
    appendU32(out, at);
    at += static_cast<std::uint32_t>(e.size());
  }
  appendU32(out, at);
  for (const auto& e : entries) out.append(e);
  return out;
}

std::optional<std::string_view> remnantDictEntry(std::string_view region, std::uint32_t n, std::uint64_t index) {
  if (index >= n) return std::nullopt;
  // Computed in 64 bits so that a large n cannot wrap. For n = 2 the table is 12 bytes, and index
  // + 1 stays inside it because index is below n.
  const std::uint64_t table = 4ull * (std::uint64_t{n} + 1);
  if (region.size() < table) return std::nullopt;
  std::uint32_t d, e;
  std::memcpy(&d, region.data() + 4 * index, 4);
  std::memcpy(&e, region.data() + 4 * (index + 1), 4);
  // Refusing d >= e also rules out an empty entry, which the read of v[0] below relies on.
  if (d >= e || table + e > region.size()) return std::nullopt;
  const std::string_view v = region.substr(table + d, e - d);
  if (static_cast<std::uint8_t>(v[0]) == kRemDictRef) return std::nullopt;
  return v;
}

// The bool tells whether dst was used. Without references the result is a view of remnant itself
// and dst is untouched; otherwise it views dst and lasts only until dst changes. remnant must not
// lie in dst, which is cleared before the second walk reads remnant.
base::Result<std::pair<std::string_view, bool>> expandRemnantWith(std::string_view remnant, std::string_view region,
                                                                  std::uint32_t n, const movedResolver* moved,
                                                                  std::string& dst) {
  const wire::Ad::Split sp = wire::Ad(remnant).SplitBody();
  if (!sp.ok) return std::unexpected(ErrColExpand);
  std::size_t refs = 0;
  const bool resolveMoved = moved != nullptr && *moved;
  // A first walk validates the whole body and counts what needs replacing, so the common case
  // without references copies nothing. Moved-list references count only when a resolver is given;
  // without one they are copied through unchanged.
  if (!remnantEntries(sp.body, sp.count, sp.inlineKeys, [&](std::string_view, std::string_view v) {
        const auto first = static_cast<std::uint8_t>(v[0]);
        refs += first == kRemDictRef || (resolveMoved && first == kMovedListRef);
        return true;
      }))
    return std::unexpected(ErrColExpand);
  if (refs == 0) return std::pair<std::string_view, bool>{remnant, false};
  dst.clear();
  putPrefix(dst, remnant, sp);
  bool ok = true;
  (void)remnantEntries(sp.body, sp.count, sp.inlineKeys, [&](std::string_view name, std::string_view v) {
    dst.append(name);
    const auto first = static_cast<std::uint8_t>(v[0]);
    if (first == kRemDictRef) {
      auto idx = refIndex(v);
      auto e = idx ? remnantDictEntry(region, n, *idx) : std::nullopt;
      if (!e) {
        ok = false;
        return false;
      }
      dst.append(*e);
    } else if (first == kMovedListRef && resolveMoved) {
      auto idx = refIndex(v);
      auto e = idx ? (*moved)(*idx) : std::nullopt;
      if (!e) {
        ok = false;
        return false;
      }
      dst.append(*e);
    } else {
      dst.append(v);
    }
    return true;
  });
  if (!ok) return std::unexpected(ErrColExpand);
  return std::pair<std::string_view, bool>{dst, true};
}

// given, when it holds a region, is used in place of fetching the stream. A null block, or one
// with neither a dictionary nor moved lists, returns the remnant as it is.
base::Result<std::pair<std::string_view, bool>> expandRemnant(const columnarBlock* b, std::string_view remnant,
                                                              int row, BlockCache* cache, std::string& dst,
                                                              const BlockCache::Bytes* given) {
  const bool hasMoved = b != nullptr && b->ext && b->ext->listMoved > 0;
  if (b == nullptr || (b->remDictN == 0 && !hasMoved)) return std::pair<std::string_view, bool>{remnant, false};
  // The region and the list rendering are held by the cache or by this call
  // only: an expansion copies what it uses into dst.
  BlockCache::Bytes region;
  if (b->remDictN > 0 && given != nullptr && *given) {
    region = *given;
  } else if (b->remDictN > 0) {
    auto s = b->stream(cache, kStreamRemDict);
    if (!s) return std::unexpected(ErrColExpand);
    region = *s;
  }
  // Moved lists are put back from the row's rendered list nodes.
  BlockCache::Bytes nodes;
  movedResolver resolve;
  if (hasMoved) {
    auto ln = listNodes(cache, *b);
    if (!ln) return std::unexpected(ErrColExpand);
    nodes = *ln;
    const std::string_view rendering = *nodes;
    // The resolver captures a view into the rendering, so nodes has to stay alive until
    // expandRemnantWith returns.
    resolve = [rendering, row](std::uint64_t i) { return listNodeAt(rendering, static_cast<std::int64_t>(i), row); };
  }
  return expandRemnantWith(remnant, region ? std::string_view(*region) : std::string_view(), b->remDictN,
                           hasMoved ? &resolve : nullptr, dst);
}

// Works in three passes: count candidate values, choose entries in order of first appearance, then
// rewrite remnants in place. An entry's position in the returned vector is the index its
// references carry.
std::vector<std::string> buildRemnantDict(std::span<std::string> remnants) {
  std::unordered_map<std::string_view, int> counts;
  std::vector<char> eligible(remnants.size(), 0);
  for (std::size_t i = 0; i < remnants.size(); i++) {
    const wire::Ad::Split sp = wire::Ad(remnants[i]).SplitBody();
    if (!sp.ok) continue;
    bool refFree = true;
    (void)remnantEntries(sp.body, sp.count, sp.inlineKeys, [&](std::string_view, std::string_view v) {
      // A remnant that already holds dictionary references is left out, because those indexes
      // would be looked up in the dictionary being built here.
      if (static_cast<std::uint8_t>(v[0]) == kRemDictRef) {
        refFree = false;
        return false;
      }
      if (remnantDictCandidate(v)) counts[v]++;
      return true;
    });
    eligible[i] = refFree;
  }
  std::vector<std::string> entries;
  std::unordered_map<std::string, std::uint64_t> index;
  for (std::size_t i = 0; i < remnants.size(); i++) {
    if (!eligible[i]) continue;
    const wire::Ad::Split sp = wire::Ad(remnants[i]).SplitBody();
    (void)remnantEntries(sp.body, sp.count, sp.inlineKeys, [&](std::string_view, std::string_view v) {
      if (!remnantDictCandidate(v)) return true;
      auto c = counts.find(v);
      if (c == counts.end() || c->second < 2 || index.contains(std::string(v))) return true;
      // A reference costs its tag plus the varint of the next index: 2 bytes for indexes 0 to 127,
      // 3 from 128. A value becomes an entry only if it is longer than that and was counted at
      // least twice.
      const std::size_t refSize = 1 + varintLen(entries.size());
      if (v.size() > refSize) {
        index.emplace(std::string(v), entries.size());
        entries.emplace_back(v);
      }
      return true;
    });
  }
  // The keys are views into the remnants, which the next pass replaces; index owns its strings for
  // the same reason.
  counts.clear();
  if (entries.empty()) return entries;
  const std::string region = remnantDictRegion(entries);
  const auto n = static_cast<std::uint32_t>(entries.size());
  std::string body, rec, back;
  for (std::size_t i = 0; i < remnants.size(); i++) {
    if (!eligible[i]) continue;
    const wire::Ad::Split sp = wire::Ad(remnants[i]).SplitBody();
    body.clear();
    std::size_t refs = 0;
    const bool walked = remnantEntries(sp.body, sp.count, sp.inlineKeys, [&](std::string_view name, std::string_view v) {
      body.append(name);
      auto it = remnantDictCandidate(v) ? index.find(std::string(v)) : index.end();
      if (it != index.end()) {
        body.push_back(static_cast<char>(kRemDictRef));
        putUvarint(body, it->second);
        refs++;
      } else {
        body.append(v);
      }
      return true;
    });
    // A failed walk leaves body incomplete, and without references there is nothing to gain, so
    // the remnant stays as it was.
    if (!walked || refs == 0) continue;
    rec.clear();
    putPrefix(rec, remnants[i], sp);
    rec.append(body);
    // Only a rewrite that expands back to the very same bytes replaces it.
    auto e = expandRemnantWith(rec, region, n, nullptr, back);
    if (!e || !e->second || e->first != remnants[i]) continue;
    remnants[i] = rec;
  }
  return entries;
}

// Blocks take consecutive runs of remnants, in order: sizes 3 and 2 cover remnants 0 to 2 and 3 to
// 4. If fewer remain than a block needs, the work stops there and earlier blocks keep their
// dictionaries.
void attachRemnantDicts(const std::vector<blockRef>& blocks, std::vector<std::string>& remnants, const Codec* codec) {
  std::size_t at = 0;
  for (const auto& b : blocks) {
    const auto n = static_cast<std::size_t>(b->n);
    if (remnants.size() - at < n) return;
    std::vector<std::string> entries = buildRemnantDict(std::span<std::string>(remnants.data() + at, n));
    // Advanced before the empty check, so that a block without a dictionary still uses up its run
    // and the next one starts at its own rows.
    at += n;
    if (entries.empty()) continue;
    std::string comp;
    codec->Compress(comp, remnantDictRegion(entries));
    // The entry count is kept beside the compressed region because the region does not store it,
    // and lookups need it to find where the offset table ends.
    b->remDictN = static_cast<std::uint32_t>(entries.size());
    b->setBytes(b->remDictCompS, comp);
  }
}

}  // namespace rovel::collections
