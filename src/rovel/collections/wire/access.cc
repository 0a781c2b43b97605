#include "rovel/collections/wire/access.h"

#include <algorithm>
#include <bit>

#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/internal/cursor.h"

namespace rovel::wire {

using internal::Cursor;
using internal::SkipNode;

namespace internal {

void SkipAdBody(Cursor& c, int depth) {
  if (depth > kMaxDepth) {
    c.ok = false;
    return;
  }
  const uint64_t hot = c.uvarint();
  for (uint64_t i = 0; i < hot && c.ok; ++i) {
    c.uvarint();
    c.uvarint();
  }
  const uint64_t n = c.uvarint();
  for (uint64_t i = 0; i < n && c.ok; ++i) {
    c.skipKey();
    SkipNode(c, depth);
  }
}

void SkipNode(Cursor& c, int depth) {
  if (!c.ok) return;
  if (depth > kMaxDepth) {
    c.ok = false;
    return;
  }
  const uint8_t tag = c.byteAt();
  if (!c.ok) return;
  const int d = depth + 1;
  switch (tag) {
    case TagUndefined:
    case TagError:
    case TagFalse:
    case TagTrue:
      return;
    case TagInt:
      c.uvarint();
      return;
    case TagReal:
      c.skip(8);
      return;
    case TagString:
      c.readNameBytes();
      return;
    case TagAttrRefID:
      c.byteAt();
      c.uvarint();
      return;
    case TagBinOp:
      c.byteAt();
      SkipNode(c, d);
      SkipNode(c, d);
      return;
    case TagUnOp:
      c.byteAt();
      SkipNode(c, d);
      return;
    case TagList: {
      const uint64_t n = c.uvarint();
      for (uint64_t i = 0; i < n && c.ok; ++i) SkipNode(c, d);
      return;
    }
    case TagRecord:
      SkipAdBody(c, d);
      return;
    case TagCallID: {
      c.uvarint();
      const uint64_t n = c.uvarint();
      for (uint64_t i = 0; i < n && c.ok; ++i) SkipNode(c, d);
      return;
    }
    case TagCond:
      SkipNode(c, d);
      SkipNode(c, d);
      SkipNode(c, d);
      return;
    case TagElvis:
    case TagSubscript:
      SkipNode(c, d);
      SkipNode(c, d);
      return;
    case TagSelectID:
      SkipNode(c, d);
      c.uvarint();
      return;
    case TagParen:
      SkipNode(c, d);
      return;
    case TagBinOpText:
      c.readNameBytes();
      SkipNode(c, d);
      SkipNode(c, d);
      return;
    case TagUnOpText:
      c.readNameBytes();
      SkipNode(c, d);
      return;
    case TagAttrRefName:
      c.byteAt();
      c.readNameBytes();
      return;
    case TagCallName: {
      c.readNameBytes();
      const uint64_t n = c.uvarint();
      for (uint64_t i = 0; i < n && c.ok; ++i) SkipNode(c, d);
      return;
    }
    case TagSelectName:
      SkipNode(c, d);
      c.readNameBytes();
      return;
    case TagSealed:
      c.readNameBytes();
      c.readNameBytes();
      return;
    default:
      c.ok = false;
      return;
  }
}

bool BodyStartIn(std::string_view ad, Cursor& c, uint8_t* flags) {
  if (ad.size() < 3 || static_cast<uint8_t>(ad[0]) != kMagic ||
      static_cast<uint8_t>(ad[1]) != kVersion) {
    return false;
  }
  const auto f = static_cast<uint8_t>(ad[2]);
  if (flags != nullptr) *flags = f;
  c = Cursor{ad, 3, true, (f & FlagInlineNames) != 0};
  if (f & FlagStandalone) {
    const uint64_t n = c.uvarint();
    for (uint64_t i = 0; i < n && c.ok; ++i) c.readNameBytes();
  }
  return c.ok;
}

}  // namespace internal

namespace {

using internal::BodyStartIn;

// ---- The node walk of scans ----
//
// A scan steps over most of a record's nodes, so it walks them without recursion:
// a small stack counts the children still to come at each level. Nested records
// and the two tags with bytes after their child go to the recursive walk, as do
// nodes nested deeper than the stack, so every limit and refusal stays that walk's.

constexpr size_t kWalkSlow = ~size_t{0};

inline bool SkipUvarint(std::string_view b, size_t& pos) {
  if (b.size() - pos >= 8) {
    const uint64_t stops = ~internal::LoadU64(b.data() + pos) & 0x8080808080808080ull;
    if (stops != 0) {
      pos += static_cast<size_t>(std::countr_zero(stops) >> 3) + 1;
      return true;
    }
  }
  uint64_t v = 0;
  return internal::ReadUvarint(b, &pos, &v);
}

inline bool SkipLengthPrefixed(std::string_view b, size_t& pos) {
  uint64_t n = 0;
  if (!internal::ReadUvarint(b, &pos, &n) || n > b.size() - pos) return false;
  pos += static_cast<size_t>(n);
  return true;
}

// The end of the node at b[pos]; 0 when malformed, kWalkSlow for the recursive walk.
size_t NodeEndIter(std::string_view b, size_t pos) {
  constexpr int kStack = 48;
  uint64_t left[kStack];
  int sp = 0;
  uint64_t top = 1;  // nodes still to come at the current level, this one included
  for (;;) {
    if (pos >= b.size()) return 0;
    const auto tag = static_cast<uint8_t>(b[pos++]);
    uint64_t kids = 0;
    switch (tag) {
      case TagUndefined:
      case TagError:
      case TagFalse:
      case TagTrue:
        break;
      case TagInt:
        if (!SkipUvarint(b, pos)) return 0;
        break;
      case TagReal:
        if (b.size() - pos < 8) return 0;
        pos += 8;
        break;
      case TagString:
        if (!SkipLengthPrefixed(b, pos)) return 0;
        break;
      case TagAttrRefID:
        if (pos >= b.size()) return 0;
        ++pos;
        if (!SkipUvarint(b, pos)) return 0;
        break;
      case TagBinOp:
      case TagUnOp:
        if (pos >= b.size()) return 0;
        ++pos;
        kids = tag == TagBinOp ? 2 : 1;
        break;
      case TagList:
        if (!internal::ReadUvarint(b, &pos, &kids)) return 0;
        break;
      case TagCallID:
        if (!SkipUvarint(b, pos) || !internal::ReadUvarint(b, &pos, &kids)) return 0;
        break;
      case TagCond:
        kids = 3;
        break;
      case TagElvis:
      case TagSubscript:
        kids = 2;
        break;
      case TagParen:
        kids = 1;
        break;
      case TagBinOpText:
      case TagUnOpText:
        if (!SkipLengthPrefixed(b, pos)) return 0;
        kids = tag == TagBinOpText ? 2 : 1;
        break;
      case TagAttrRefName:
        if (pos >= b.size()) return 0;
        ++pos;
        if (!SkipLengthPrefixed(b, pos)) return 0;
        break;
      case TagCallName:
        if (!SkipLengthPrefixed(b, pos) || !internal::ReadUvarint(b, &pos, &kids)) return 0;
        break;
      case TagSealed:
        if (!SkipLengthPrefixed(b, pos) || !SkipLengthPrefixed(b, pos)) return 0;
        break;
      case TagRecord:
      case TagSelectID:
      case TagSelectName:
        return kWalkSlow;
      default:
        return 0;
    }
    if (kids != 0) {
      if (sp == kStack) return kWalkSlow;
      left[sp++] = top - 1;
      top = kids;
      continue;
    }
    --top;
    while (top == 0) {
      if (sp == 0) return pos;
      top = left[--sp];
    }
  }
}

// The end of the value node at b[pos] in a record of the given key form; 0 when
// malformed. Literals, what scans meet most, are stepped over inline.
[[gnu::always_inline]] inline size_t NodeEnd(std::string_view b, size_t pos, bool inlineKeys = true) {
  const size_t left = b.size() - pos;
  if (left == 0) return 0;
  const char* p = b.data() + pos;
  const auto tag = static_cast<uint8_t>(p[0]);
  if (tag <= TagTrue) return pos + 1;
  if (tag == TagString && left >= 2 && static_cast<uint8_t>(p[1]) < 0x80) {
    const size_t n = static_cast<uint8_t>(p[1]);
    return n <= left - 2 ? pos + 2 + n : 0;
  }
  if (tag == TagInt) {
    if (left >= 2 && static_cast<uint8_t>(p[1]) < 0x80) return pos + 2;
    // Longer integers (times, sizes) are as common in records; stepped over as
    // the iterative walk steps over them.
    size_t end = pos + 1;
    return SkipUvarint(b, end) ? end : 0;
  }
  if (tag == TagReal) return left >= 9 ? pos + 9 : 0;
  const size_t end = NodeEndIter(b, pos);
  if (end != kWalkSlow) return end;
  Cursor c{b, pos, true, inlineKeys};
  SkipNode(c, 0);
  return c.ok ? c.pos : 0;
}

bool HeaderFlags(std::string_view ad, uint8_t* flags) {
  if (ad.size() < 3 || static_cast<uint8_t>(ad[0]) != kMagic ||
      static_cast<uint8_t>(ad[1]) != kVersion) {
    return false;
  }
  *flags = static_cast<uint8_t>(ad[2]);
  return true;
}

// Skips the hot pairs (plain uvarints) and reads the count; c then stands at the
// body start.
uint64_t SkipHotReadCount(Cursor& c) {
  const uint64_t hot = c.uvarint();
  for (uint64_t i = 0; i < hot && c.ok; ++i) {
    c.uvarint();
    c.uvarint();
  }
  return c.uvarint();
}

// The value node after a key at c; nullopt when malformed.
std::optional<std::string_view> NodeAt(Cursor& c) {
  if (!c.ok) return std::nullopt;
  const size_t start = c.pos;
  const size_t end = NodeEnd(c.b, start, c.inlineKeys);
  if (end == 0) {
    c.ok = false;
    return std::nullopt;
  }
  c.pos = end;
  return c.b.substr(start, end - start);
}

// A record may name an attribute twice; as in its record form, the last entry
// counts, so a scan reads every entry.
std::optional<std::string_view> ScanByID(Cursor& c, uint64_t count, uint32_t id) {
  std::optional<std::string_view> found;
  for (uint64_t i = 0; i < count && c.ok; ++i) {
    const uint32_t k = c.id32();
    if (!c.ok) return std::nullopt;
    auto node = NodeAt(c);
    if (!node) return std::nullopt;
    if (k == id) found = node;
  }
  return c.ok ? found : std::nullopt;
}

std::optional<std::string_view> ScanByName(Cursor& c, uint64_t count, std::string_view name) {
  std::optional<std::string_view> found;
  for (uint64_t i = 0; i < count && c.ok; ++i) {
    const std::string_view k = c.readNameBytes();
    if (!c.ok) return std::nullopt;
    auto node = NodeAt(c);
    if (!node) return std::nullopt;
    if (FoldEqualBytes(k, name)) found = node;
  }
  return c.ok ? found : std::nullopt;
}

// Reads the pairs (id32 ids, 32-bit offsets) into buf when given; c then stands
// at the count.
bool ReadPairs32(Cursor& c, uint64_t hot, std::vector<uint32_t>* buf) {
  for (uint64_t i = 0; i < hot && c.ok; ++i) {
    const uint32_t id = c.id32();
    const uint32_t off = c.id32();
    if (buf != nullptr && c.ok) {
      buf->push_back(id);
      buf->push_back(off);
    }
  }
  return c.ok;
}

// The hot entry (key and node) of an inline record at body offset off.
bool InlineEntryAt(std::string_view b, size_t bodyStart, uint64_t off, std::string_view* name,
                   std::string_view* node) {
  if (off > b.size() - bodyStart) return false;
  Cursor e{b, bodyStart + static_cast<size_t>(off), true, true};
  *name = e.readNameBytes();
  if (!e.ok) return false;
  auto n = NodeAt(e);
  if (!n) return false;
  *node = *n;
  return true;
}

}  // namespace

bool Ad::Interned() const {
  uint8_t f = 0;
  return HeaderFlags(b_, &f) && (f & FlagInlineNames) == 0;
}

bool Ad::HotClosureComplete() const {
  uint8_t f = 0;
  return HeaderFlags(b_, &f) && (f & FlagHotClosed) != 0;
}

bool IsDelta(std::string_view ad) {
  uint8_t f = 0;
  return HeaderFlags(ad, &f) && (f & FlagDelta) != 0;
}

uint64_t Ad::AttrCount() const {
  Cursor c;
  if (!BodyStartIn(b_, c)) return 0;
  const uint64_t n = SkipHotReadCount(c);
  return c.ok ? n : 0;
}

Ad::Split Ad::SplitBody() const {
  Split s;
  Cursor c;
  if (!BodyStartIn(b_, c)) return s;
  const size_t headEnd = c.pos;
  const uint64_t n = SkipHotReadCount(c);
  if (!c.ok) return s;
  s.head = b_.substr(0, headEnd);
  s.body = b_.substr(c.pos);
  s.count = n;
  s.inlineKeys = c.inlineKeys;
  s.ok = true;
  return s;
}

std::optional<std::string_view> Ad::Lookup(uint32_t id) const {
  Cursor c;
  if (!BodyStartIn(b_, c)) return std::nullopt;
  const uint64_t hot = c.uvarint();
  bool matched = false;
  uint64_t off = 0;
  for (uint64_t i = 0; i < hot && c.ok; ++i) {
    const uint32_t pid = c.id32();
    const uint64_t poff = c.uvarint();
    if (c.ok && pid == id) {
      matched = true;
      off = poff;
    }
  }
  const uint64_t count = c.uvarint();
  if (!c.ok) return std::nullopt;
  if (matched) {
    if (off > UINT32_MAX) return std::nullopt;
    return nodeBytesAt(b_, static_cast<int64_t>(c.pos + off));
  }
  return ScanByID(c, count, id);
}

std::optional<std::string_view> Ad::LookupByName(std::string_view name) const {
  Cursor c;
  if (!BodyStartIn(b_, c) || !c.inlineKeys) return std::nullopt;
  const uint32_t h = NameHash32(name);
  const uint64_t hot = c.uvarint();
  bool matched = false;
  uint64_t off = 0;
  for (uint64_t i = 0; i < hot && c.ok; ++i) {
    const uint64_t pid = c.uvarint();
    const uint64_t poff = c.uvarint();
    if (c.ok && pid == h) {
      matched = true;
      off = poff;
    }
  }
  const uint64_t count = c.uvarint();
  if (!c.ok) return std::nullopt;
  if (matched && off <= UINT32_MAX) {
    std::string_view key, node;
    if (InlineEntryAt(b_, c.pos, off, &key, &node) && FoldEqualBytes(key, name)) return node;
  }
  return ScanByName(c, count, name);
}

namespace {

enum class KeyMode { ID, Name };

// The entry walk shared by the ForEach family.
template <typename F>
bool Walk(std::string_view b, KeyMode mode, F&& fn) {
  Cursor c;
  if (!BodyStartIn(b, c)) return false;
  const uint64_t count = SkipHotReadCount(c);
  for (uint64_t i = 0; i < count && c.ok; ++i) {
    uint32_t id = 0;
    std::string_view name;
    if (mode == KeyMode::ID) {
      id = c.id32();
    } else {
      name = c.readNameBytes();
    }
    if (!c.ok) return false;
    auto node = NodeAt(c);
    if (!node) return false;
    if (!fn(id, name, *node)) return true;
  }
  return c.ok;
}

bool IsInlineRecord(std::string_view b, bool* isInline) {
  uint8_t f = 0;
  if (!HeaderFlags(b, &f)) return false;
  *isInline = (f & FlagInlineNames) != 0;
  return true;
}

}  // namespace

bool Ad::ForEach(IDFn fn) const {
  return Walk(b_, KeyMode::ID,
              [&](uint32_t id, std::string_view, std::string_view node) { return fn(id, node); });
}

bool Ad::ForEachIDNode(IDFn fn) const {
  bool isInline = false;
  if (!IsInlineRecord(b_, &isInline) || isInline) return false;
  return ForEach(fn);
}

bool Ad::ForEachNameNode(NameFn fn) const {
  bool isInline = false;
  if (!IsInlineRecord(b_, &isInline) || !isInline) return false;
  return Walk(b_, KeyMode::Name, [&](uint32_t, std::string_view name, std::string_view node) {
    return fn(name, node);
  });
}

bool Ad::ForEachNameNodeLike(std::string_view asciiName, NameFn fn) const {
  bool isInline = false;
  if (!IsInlineRecord(b_, &isInline) || !isInline) return false;
  Cursor c;
  if (!BodyStartIn(b_, c)) return false;
  // The hot pairs' hashes and offsets are mostly longer than a byte: stepped
  // over a word at a time (a uvarint of up to 8 bytes is always sound).
  const uint64_t hot = c.uvarint();
  for (uint64_t i = 0; i < hot && c.ok; ++i) c.ok = SkipUvarint(c.b, c.pos) && SkipUvarint(c.b, c.pos);
  const uint64_t count = c.uvarint();
  for (uint64_t i = 0; i < count && c.ok; ++i) {
    const std::string_view name = c.readNameBytes();
    if (!c.ok) return false;
    const size_t end = NodeEnd(c.b, c.pos, c.inlineKeys);
    if (end == 0) return false;
    const std::string_view node = c.b.substr(c.pos, end - c.pos);
    c.pos = end;
    bool like = name.size() == asciiName.size() && FoldEqualBytes(name, asciiName);
    for (size_t j = 0; !like && j < name.size(); j++) like = static_cast<unsigned char>(name[j]) >= 0x80;
    if (like && !fn(name, node)) return true;
  }
  return c.ok;
}

bool Ad::ForEachRaw(RawFn fn) const {
  bool isInline = false;
  if (!IsInlineRecord(b_, &isInline)) return false;
  return Walk(b_, isInline ? KeyMode::Name : KeyMode::ID,
              [&](uint32_t id, std::string_view name, std::string_view node) {
                return fn(id, std::string(name), node);
              });
}

bool Ad::forEachNamed(const InternTable* table, bool redact, NameFn fn) const {
  bool isInline = false;
  if (!IsInlineRecord(b_, &isInline)) return false;
  if (isInline) {
    const bool filter = redact && table != nullptr && table->HasPrivacy();
    return Walk(b_, KeyMode::Name, [&](uint32_t, std::string_view name, std::string_view node) {
      if (filter && table->Privacy()(name)) return true;
      return fn(name, node);
    });
  }
  if (table == nullptr) return false;
  return Walk(b_, KeyMode::ID, [&](uint32_t id, std::string_view, std::string_view node) {
    auto [name, found] = table->Name(id);
    if (!found || (redact && table->IsPrivate(id))) return true;
    return fn(name, node);
  });
}

bool Ad::ForEachNamed(const InternTable* table, NameFn fn) const {
  return forEachNamed(table, false, fn);
}

bool Ad::ForEachNamedRedact(const InternTable* table, NameFn fn) const {
  return forEachNamed(table, true, fn);
}

namespace {

// Reads all pairs first, so a malformed table is refused before fn runs, then
// visits them again from the saved position; no copy of the pairs is needed.
bool HotWalk(std::string_view b, bool sizeTest, std::vector<uint32_t>* buf, Ad::IDFn fn) {
  Cursor c;
  if (!BodyStartIn(b, c)) return false;
  const uint64_t hot = c.uvarint();
  if (!c.ok) return false;
  if (hot == 0) return true;
  if (sizeTest && hot > c.left() / 2) return false;
  if (buf != nullptr) buf->clear();
  const size_t pairsAt = c.pos;
  if (!ReadPairs32(c, hot, buf)) return false;
  c.uvarint();
  if (!c.ok) return false;
  const size_t bodyStart = c.pos;
  Cursor p{b, pairsAt, true, false};
  for (uint64_t i = 0; i < hot; ++i) {
    const uint32_t id = p.id32();
    const uint32_t off = p.id32();
    auto node = nodeBytesAt(b, static_cast<int64_t>(bodyStart) + off);
    if (!node) return false;
    if (!fn(id, *node)) return true;
  }
  return true;
}

}  // namespace

bool Ad::ForEachHot(IDFn fn) const { return HotWalk(b_, true, nullptr, fn); }

bool Ad::ForEachHotBuf(std::vector<uint32_t>& buf, IDFn fn) const {
  bool isInline = false;
  if (!IsInlineRecord(b_, &isInline) || isInline) return false;
  return HotWalk(b_, false, &buf, fn);
}

bool Ad::ForEachHotInlineBuf(std::vector<uint32_t>& buf, HotInlineFn fn) const {
  Cursor c;
  if (!BodyStartIn(b_, c) || !c.inlineKeys) return false;
  const uint64_t hot = c.uvarint();
  if (!c.ok) return false;
  if (hot == 0) return true;
  buf.clear();
  if (!ReadPairs32(c, hot, &buf)) return false;
  c.uvarint();
  if (!c.ok) return false;
  for (size_t i = 0; i + 1 < buf.size(); i += 2) {
    std::string_view name, node;
    if (!InlineEntryAt(b_, c.pos, buf[i + 1], &name, &node)) return false;
    if (!fn(buf[i], name, node)) return true;
  }
  return true;
}

std::optional<size_t> NodeLenKeyed(std::string_view node, bool inlineKeys) {
  Cursor c{node, 0, true, inlineKeys};
  SkipNode(c, 0);
  if (!c.ok) return std::nullopt;
  return c.pos;
}

std::optional<std::string_view> nodeBytesAt(std::string_view b, int64_t off) {
  if (off < 0 || static_cast<uint64_t>(off) >= b.size()) return std::nullopt;
  Cursor c{b, static_cast<size_t>(off), true, false};
  return NodeAt(c);
}

namespace {

bool MemberStart(std::string_view node, bool inlineKeys, Cursor* c, uint64_t* count) {
  if (node.empty() || static_cast<uint8_t>(node[0]) != TagRecord) return false;
  *c = Cursor{node, 1, true, inlineKeys};
  *count = SkipHotReadCount(*c);
  return c->ok;
}

}  // namespace

std::optional<std::string_view> RecordMemberID(std::string_view node, uint32_t id) {
  Cursor c;
  uint64_t count = 0;
  if (!MemberStart(node, false, &c, &count)) return std::nullopt;
  return ScanByID(c, count, id);
}

std::optional<std::string_view> RecordMemberName(std::string_view node, std::string_view name) {
  Cursor c;
  uint64_t count = 0;
  if (!MemberStart(node, true, &c, &count)) return std::nullopt;
  return ScanByName(c, count, name);
}

namespace {

// A literal node at the start of `node`, read in place.
std::optional<ScalarView> PlainScalar(std::string_view node) {
  if (node.empty()) return std::nullopt;
  ScalarView v;
  switch (static_cast<uint8_t>(node[0])) {
    case TagUndefined:
      v.Kind = kLitUndefined;
      return v;
    case TagError:
      v.Kind = kLitError;
      return v;
    case TagFalse:
    case TagTrue:
      v.Kind = kLitBool;
      v.Bool = static_cast<uint8_t>(node[0]) == TagTrue;
      return v;
    case TagInt: {
      size_t pos = 1;
      uint64_t u = 0;
      if (!internal::ReadUvarint(node, &pos, &u)) return std::nullopt;
      v.Kind = kLitInt;
      v.Int = internal::UnZigZag(u);
      return v;
    }
    case TagReal:
      if (node.size() < 9) return std::nullopt;
      v.Kind = kLitReal;
      v.Real = std::bit_cast<double>(internal::LoadU64(node.data() + 1));
      return v;
    case TagString: {
      auto s = StringLiteralValue(node);
      if (!s) return std::nullopt;
      v.Kind = kLitString;
      v.Str = *s;
      return v;
    }
    default:
      return std::nullopt;
  }
}

// An integer or real under at most 63 unary + / - signs and parentheses.
std::optional<ScalarView> SignedNumber(std::string_view node) {
  bool negate = false;
  for (int i = 0; i < 64 && !node.empty(); ++i) {
    const auto tag = static_cast<uint8_t>(node[0]);
    if (tag == TagInt || tag == TagReal) {
      auto v = PlainScalar(node);
      if (v && negate) {
        v->Int = static_cast<int64_t>(0 - static_cast<uint64_t>(v->Int));
        v->Real = std::bit_cast<double>(std::bit_cast<uint64_t>(v->Real) ^ (uint64_t{1} << 63));
      }
      return v;
    }
    if (tag == TagUnOp && node.size() >= 2 &&
        (static_cast<uint8_t>(node[1]) == kUnaryMinusID || static_cast<uint8_t>(node[1]) == kUnaryPlusID)) {
      if (static_cast<uint8_t>(node[1]) == kUnaryMinusID) negate = !negate;
      node.remove_prefix(2);
      continue;
    }
    if (tag == TagParen) {
      node.remove_prefix(1);
      continue;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Literal> ToLiteral(const std::optional<ScalarView>& v) {
  if (!v) return std::nullopt;
  return Literal{v->Kind, v->Bool, v->Int, v->Real, std::string(v->Str)};
}

}  // namespace

std::optional<Literal> LiteralValue(std::string_view node) { return ToLiteral(PlainScalar(node)); }

std::optional<Literal> NumberValue(std::string_view node) { return ToLiteral(SignedNumber(node)); }

std::optional<ScalarView> scalarValueSlow(std::string_view node) {
  const uint8_t tag = node.empty() ? 0xFF : static_cast<uint8_t>(node[0]);
  return tag == TagUnOp || tag == TagParen ? SignedNumber(node) : PlainScalar(node);
}

std::optional<std::string_view> StringLiteralValue(std::string_view node) {
  if (node.empty() || static_cast<uint8_t>(node[0]) != TagString) return std::nullopt;
  size_t pos = 1;
  uint64_t n = 0;
  if (!internal::ReadUvarint(node, &pos, &n) || n > node.size() - pos) return std::nullopt;
  return node.substr(pos, static_cast<size_t>(n));
}

bool IsLiteralNode(std::string_view node) {
  if (node.empty()) return false;
  switch (static_cast<uint8_t>(node[0])) {
    case TagUndefined:
    case TagError:
    case TagFalse:
    case TagTrue:
      return true;
    case TagInt:
    case TagReal:
      return LiteralValue(node).has_value();
    case TagString:
      return StringLiteralValue(node).has_value();
    default:
      return NumberValue(node).has_value();
  }
}

namespace {

// The length of a scalar literal at the start of node; 0 when it is not one.
size_t ScalarNodeLen(std::string_view node) {
  if (node.empty()) return 0;
  switch (static_cast<uint8_t>(node[0])) {
    case TagUndefined:
    case TagFalse:
    case TagTrue:
      return 1;
    case TagInt: {
      size_t pos = 1;
      uint64_t u = 0;
      return internal::ReadUvarint(node, &pos, &u) ? pos : 0;
    }
    case TagReal:
      return node.size() >= 9 ? 9 : 0;
    case TagString: {
      size_t pos = 1;
      uint64_t n = 0;
      if (!internal::ReadUvarint(node, &pos, &n) || n > node.size() - pos) return 0;
      return pos + static_cast<size_t>(n);
    }
    default:
      return 0;
  }
}

}  // namespace

std::optional<uint64_t> ScalarListElems(std::string_view node, FnRef<bool(std::string_view)> fn) {
  if (node.size() <= 1 || static_cast<uint8_t>(node[0]) != TagList) return std::nullopt;
  size_t pos = 1;
  uint64_t count = 0;
  if (!internal::ReadUvarint(node, &pos, &count) || count > node.size()) return std::nullopt;
  for (uint64_t i = 0; i < count; ++i) {
    if (pos >= node.size()) return std::nullopt;
    const size_t len = ScalarNodeLen(node.substr(pos));
    if (len == 0) return std::nullopt;
    if (fn && !fn(node.substr(pos, len))) return std::nullopt;
    pos += len;
  }
  if (pos != node.size()) return std::nullopt;
  return count;
}

uint8_t ElemKind(std::string_view element) {
  if (element.empty()) return kLitError;
  switch (static_cast<uint8_t>(element[0])) {
    case TagUndefined: return kLitUndefined;
    case TagFalse:
    case TagTrue: return kLitBool;
    case TagInt: return kLitInt;
    case TagReal: return kLitReal;
    case TagString: return kLitString;
    default: return kLitError;
  }
}

// ---- NameLookup ----

namespace {

// The length of the uvarint whose first bytes are x, when it ends within them; 0
// otherwise.
size_t UvarintLenIn(uint64_t x) {
  const uint64_t stops = ~x & 0x8080808080808080ull;
  return stops != 0 ? static_cast<size_t>(std::countr_zero(stops) >> 3) + 1 : 0;
}

uint64_t LowBytes(uint64_t x, size_t n) { return n >= 8 ? x : x & ((uint64_t{1} << (8 * n)) - 1); }

// No uvarint of at most five bytes has these bytes.
constexpr uint64_t kNoHash = ~uint64_t{0};

// Whether the uvarint in the low n bytes of x is written longer than it needs:
// a reader by value matches it all the same, so it is read by value here.
bool PaddedUvarint(uint64_t x, size_t n) { return n > 1 && ((x >> (8 * (n - 1))) & 0xFF) == 0; }

// A hash value as the bytes of its shortest uvarint, which a key's pairBytes
// holds; kNoHash for a value past 32 bits, which no key's hash equals.
uint64_t HashBytesOf(uint64_t v) {
  if (v > UINT32_MAX) return kNoHash;
  uint64_t out = 0;
  for (int i = 0;; ++i) {
    const uint64_t b = v & 0x7F;
    v >>= 7;
    out |= (v != 0 ? b | 0x80 : b) << (8 * i);
    if (v == 0) return out;
  }
}

}  // namespace

NameLookup::Key NameLookup::Key::Of(std::string_view name) {
  Key k;
  k.lower.reserve(name.size());
  for (char c : name) k.lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c);
  k.hash = NameHash32(k.lower);
  std::string enc;
  internal::AppendUvarint(enc, k.hash);
  for (size_t i = 0; i < enc.size(); ++i) {
    k.pairBytes |= static_cast<uint64_t>(static_cast<uint8_t>(enc[i])) << (8 * i);
  }
  return k;
}

namespace {

// The value of a uvarint of n (1 to 5) bytes held in the low bytes of x.
uint64_t Uvarint5(uint64_t x, size_t n) {
  x &= (uint64_t{1} << (8 * n)) - 1;
  return (x & 0x7F) | ((x >> 1) & 0x3F80) | ((x >> 2) & 0x1FC000) | ((x >> 3) & 0xFE00000) |
         ((x >> 4) & 0x7F0000000);
}

}  // namespace

bool NameLookup::open() {
  const char* d = b_.data();
  const size_t size = b_.size();
  size_t pos = 3;
  if (size < 3 || static_cast<uint8_t>(d[0]) != kMagic || static_cast<uint8_t>(d[1]) != kVersion ||
      (static_cast<uint8_t>(d[2]) & FlagInlineNames) == 0) {
    return false;
  }
  if (static_cast<uint8_t>(d[2]) & FlagStandalone) {
    Cursor c;
    if (!BodyStartIn(b_, c)) return false;
    pos = c.pos;
  }
  if (!internal::ReadUvarint(b_, &pos, &hot_)) return false;
  pairsPos_ = pos;
  held_ = hot_ <= kHeldPairs;
  // Each pair is a hash and an offset; a hash is kept as its bytes, which a key
  // matches exactly when the values are equal (uvarints are written shortest), and
  // the offset as its value (kNoOffset when it is past 32 bits or malformed).
  // Pairs are read a word at a time while sixteen bytes remain, else one by one.
  uint64_t i = 0;
  // The common table: a few pairs, hashes of at most five bytes, offsets of at most
  // two, and room for a word after the last; read without bounds tests per pair.
  if (held_ && size - pos >= 16 * hot_ + 16) {
    bool plain = true;
    for (; i < hot_; ++i) {
      const uint64_t x = internal::LoadU64(d + pos);
      const size_t hl = UvarintLenIn(x);
      const uint64_t y = internal::LoadU64(d + pos + hl);
      const size_t ol = UvarintLenIn(y);
      if (hl - 1 > 4 || ol - 1 > 1 || PaddedUvarint(x, hl)) {
        plain = false;
        break;
      }
      hashBytes_[i] = x & ((uint64_t{1} << (8 * hl)) - 1);
      offs_[i] = ol == 1 ? (y & 0x7F) : (y & 0x7F) | ((y >> 1) & 0x3F80);
      pos += hl + ol;
    }
    if (plain && static_cast<uint8_t>(d[pos]) < 0x80) {
      count_ = static_cast<uint8_t>(d[pos]);
      bodyPos_ = pos + 1;
      return true;
    }
  }
  if (held_) {
    for (; i < hot_ && size - pos >= 16; ++i) {
      const uint64_t x = internal::LoadU64(d + pos);
      const size_t hl = UvarintLenIn(x);
      if (hl == 0 || hl > 5 || PaddedUvarint(x, hl)) break;
      const uint64_t y = internal::LoadU64(d + pos + hl);
      const size_t ol = UvarintLenIn(y);
      if (ol == 0 || ol > 5) break;
      hashBytes_[i] = LowBytes(x, hl);
      // Hot entries come first, so their offsets are mostly one or two bytes.
      offs_[i] = ol == 1 ? (y & 0x7F) : ol == 2 ? (y & 0x7F) | ((y >> 1) & 0x3F80) : Uvarint5(y, ol);
      pos += hl + ol;
    }
  }
  // The rest (near the record's end, or written unusually) by value.
  Cursor c{b_, pos, true, true};
  for (; i < hot_ && c.ok; ++i) {
    const uint64_t h = c.uvarint();
    const uint64_t off = c.uvarint();
    if (i < kHeldPairs) {
      hashBytes_[i] = c.ok ? HashBytesOf(h) : kNoHash;
      offs_[i] = c.ok && off <= UINT32_MAX ? off : kNoOffset;
    }
  }
  count_ = c.uvarint();
  bodyPos_ = c.pos;
  return c.ok;
}

// The offset of the last pair naming the key's hash in a table too long to hold;
// kNoOffset when none does.
uint64_t NameLookup::walkPairs(const Key& key) const {
  uint64_t off = kNoOffset;
  Cursor c{b_, pairsPos_, true, true};
  for (uint64_t i = 0; i < hot_ && c.ok; ++i) {
    const uint64_t h = c.uvarint();
    const uint64_t o = c.uvarint();
    if (c.ok && h == key.hash) off = o <= UINT32_MAX ? o : kNoOffset;
  }
  return off;
}

bool NameLookup::readUvarintSlow(std::string_view b, size_t* pos, uint64_t* out) {
  return internal::ReadUvarint(b, pos, out);
}

NameLookup::Status NameLookup::ScanMany(const Key* const* keys, size_t n, std::string_view* nodes,
                                        uint8_t* found) {
  if (state_ == kUnread) state_ = open() ? kOpen : kBad;
  if (state_ == kBad) return Status::kUnreadable;
  // Names of fewer than 64 bytes are filtered by length first; most entries are
  // then passed over without a comparison.
  uint64_t lens = 0;
  bool longKey = false;
  for (size_t k = 0; k < n; ++k) {
    found[k] = 0;
    const size_t len = keys[k]->lower.size();
    if (len < 64) {
      lens |= uint64_t{1} << len;
    } else {
      longKey = true;
    }
  }
  const std::string_view b = b_;
  size_t pos = bodyPos_;
  for (uint64_t i = 0; i < count_; ++i) {
    uint64_t len = 0;
    if (!internal::ReadUvarint(b, &pos, &len) || len >= b.size() - pos) return Status::kUnreadable;
    const size_t name = pos;
    pos += static_cast<size_t>(len);
    const size_t end = NodeEnd(b, pos);
    if (end == 0) return Status::kUnreadable;
    if (len < 64 ? (lens >> len & 1) != 0 : longKey) {
      const std::string_view k(b.data() + name, static_cast<size_t>(len));
      for (size_t j = 0; j < n; ++j) {
        // Every entry is read: a later one of the same name replaces the earlier.
        if (FoldEqualsLower(k, keys[j]->lower)) {
          nodes[j] = b.substr(pos, end - pos);
          found[j] = 1;
        }
      }
    }
    pos = end;
  }
  return Status::kFound;
}

bool NameLookup::Entries(FnRef<void(std::string_view, size_t, size_t)> each) {
  if (state_ == kUnread) state_ = open() ? kOpen : kBad;
  if (state_ == kBad || hot_ != 0) return false;
  const std::string_view b = b_;
  size_t pos = bodyPos_;
  for (uint64_t i = 0; i < count_; ++i) {
    uint64_t len = 0;
    if (!internal::ReadUvarint(b, &pos, &len) || len >= b.size() - pos) return false;
    const size_t name = pos;
    pos += static_cast<size_t>(len);
    const size_t end = NodeEnd(b, pos);
    if (end == 0) return false;
    each(b.substr(name, static_cast<size_t>(len)), pos, end);
    pos = end;
  }
  return true;
}

NameLookup::Status NameLookup::FindHot(const Key& key, std::string_view* node) {
  if (state_ == kUnread) state_ = open() ? kOpen : kBad;
  if (state_ == kBad) return Status::kUnreadable;
  std::string_view rest;
  if (!hotEntry(key, &rest)) return Status::kAbsent;
  const size_t end = NodeEnd(rest, 0);
  if (end == 0) return Status::kAbsent;  // the scan decides
  *node = rest.substr(0, end);
  return Status::kFound;
}

NameLookup::Status NameLookup::Find(const Key& key, std::string_view* node) {
  const Status s = FindHot(key, node);
  if (s != Status::kAbsent) return s;
  const Key* k = &key;
  uint8_t found = 0;
  const Status scanned = ScanMany(&k, 1, node, &found);
  if (scanned != Status::kFound) return scanned;
  return found ? Status::kFound : Status::kAbsent;
}

void NameLookup::FindAll(const Key* keys, size_t n, Status* st, std::string_view* nodes) {
  constexpr size_t kBatch = 16;
  // Not zeroed, though g++ 12 at -O2 warns that it may be read unset
  // (ScanMany reads only the n filled): zeroing it cost a tenth of a
  // selective COUNT's scan.
  const Key* missed[kBatch];
  size_t at[kBatch];
  size_t m = 0;
  if (state_ == kUnread) state_ = open() ? kOpen : kBad;
  if (state_ == kOpen && hot_ == 0 && n <= kBatch) {
    // No hot table (most scanned records): the one pass answers every key.
    for (size_t i = 0; i < n; ++i) missed[i] = &keys[i];
    uint8_t found[kBatch];
    const Status s = ScanMany(missed, n, nodes, found);
    for (size_t i = 0; i < n; ++i) st[i] = s != Status::kFound ? s : found[i] ? Status::kFound : Status::kAbsent;
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    st[i] = FindHot(keys[i], &nodes[i]);
    if (st[i] == Status::kAbsent && m < kBatch) {
      missed[m] = &keys[i];
      at[m++] = i;
    } else if (st[i] == Status::kAbsent) {
      st[i] = Find(keys[i], &nodes[i]);
    }
  }
  if (m == 0) return;
  std::string_view got[kBatch];
  uint8_t found[kBatch];
  const Status s = ScanMany(missed, m, got, found);
  for (size_t j = 0; j < m; ++j) {
    if (s != Status::kFound) {
      st[at[j]] = s;
    } else if (found[j]) {
      st[at[j]] = Status::kFound;
      nodes[at[j]] = got[j];
    }
  }
}

NameLookup::Status NameLookup::HotScalar(const Key& key, std::optional<ScalarView>* value) {
  if (state_ == kUnread) state_ = open() ? kOpen : kBad;
  if (state_ == kBad) return Status::kUnreadable;
  std::string_view rest;
  if (!hotEntry(key, &rest)) return Status::kAbsent;
  // A plain literal carries its own length, so it is read straight from the entry
  // (one that does not fit reads as no scalar); anything else is delimited first.
  if (static_cast<uint8_t>(rest[0]) <= TagString) {
    *value = ScalarValue(rest);
    return Status::kFound;
  }
  const size_t end = NodeEnd(rest, 0);
  if (end == 0) return Status::kAbsent;  // the scan decides
  *value = ScalarValue(rest.substr(0, end));
  return Status::kFound;
}

NameLookup::Status NameLookup::FindScalar(const Key& key, std::optional<ScalarView>* value) {
  const Status s = HotScalar(key, value);
  if (s != Status::kAbsent) return s;
  const Key* k = &key;
  uint8_t found = 0;
  std::string_view node;
  const Status scanned = ScanMany(&k, 1, &node, &found);
  if (scanned != Status::kFound) return scanned;
  if (!found) return Status::kAbsent;
  *value = ScalarValue(node);
  return Status::kFound;
}

}  // namespace rovel::wire
