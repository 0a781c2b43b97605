// Zero-copy read access to encoded records: lookups by id or name through the hot
// table, walks over all entries or over the hot pairs, the header predicates, the
// node-length walker, and readers that take the value out of a literal node or a
// list of literals. Every node and name returned is a view into the record's own
// bytes (or, for ids, into the InternTable), valid as long as those bytes are.
//
// Nothing here reports why it failed: each call returns a found or ok flag, false
// for a malformed record; callers that need a reason decode the record. Every read
// is bounds-checked and every walk bounded by the nesting limit, so any bytes at
// all are safe to pass. The record operations allocate nothing, except the name
// copies ForEachRaw and LiteralValue hand out and the growth of a caller's Buf.
// Every operation only reads its arguments and may run on many threads at once; a
// Buf must not be shared between concurrent calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/wire/fn_ref.h"
#include "rovel/collections/wire/format.h"

namespace rovel::wire {

class InternTable;

// The value of a literal node; only the field its kind names is meaningful. The
// string is owned (Literal) or a view of the node's bytes (ScalarView).
template <typename S>
struct basicLiteral {
  // The first six kinds of a value: 0 undefined, 1 error, 2 boolean, 3 integer,
  // 4 real, 5 string.
  uint8_t Kind = 0;
  bool Bool = false;
  int64_t Int = 0;
  double Real = 0;
  S Str;
};
using Literal = basicLiteral<std::string>;
using ScalarView = basicLiteral<std::string_view>;
inline constexpr uint8_t kLitUndefined = 0;
inline constexpr uint8_t kLitError = 1;
inline constexpr uint8_t kLitBool = 2;
inline constexpr uint8_t kLitInt = 3;
inline constexpr uint8_t kLitReal = 4;
inline constexpr uint8_t kLitString = 5;

// An encoded record, borrowed. Cheap to copy.
class Ad {
 public:
  Ad() = default;
  explicit Ad(std::string_view bytes) : b_(bytes) {}
  std::string_view bytes() const { return b_; }

  // Header predicates; false for a record whose header is not one of this format.
  bool Interned() const;
  bool HotClosureComplete() const;

  // The attribute count; 0 when the record is malformed up to the count.
  uint64_t AttrCount() const;

  struct Split {
    std::string_view head;  // the header and any standalone name table
    std::string_view body;  // everything after the attribute count
    uint64_t count = 0;
    bool inlineKeys = false;
    bool ok = false;
  };
  Split SplitBody() const;

  // The value node of the attribute with this id (interned-names records): through
  // the hot table when a pair names it (the last such pair), else the last entry
  // with that id, as the record form keeps the last of a name written twice.
  std::optional<std::string_view> Lookup(uint32_t id) const;
  // The value node of the attribute with this name, ASCII letter case ignored
  // (inline-names records; an interned-names record finds nothing); the last entry
  // of the name when the hot table does not name it.
  std::optional<std::string_view> LookupByName(std::string_view name) const;

  // Walks; fn returns false to stop. True when the end was reached or fn stopped,
  // false when the record was refused or a malformed part was met.
  using IDFn = FnRef<bool(uint32_t id, std::string_view node)>;
  using NameFn = FnRef<bool(std::string_view name, std::string_view node)>;
  using RawFn = FnRef<bool(uint32_t id, std::string name, std::string_view node)>;
  using HotInlineFn = FnRef<bool(uint32_t hash, std::string_view name, std::string_view node)>;

  bool ForEach(IDFn fn) const;           // every key read as an id
  bool ForEachIDNode(IDFn fn) const;     // interned-names records only
  bool ForEachNameNode(NameFn fn) const; // inline-names records only
  // ForEachNameNode showing fn only the entries whose name may equal
  // asciiName (ASCII only) in some letter case: those equal to it with
  // ASCII case ignored, and those holding a byte past ASCII, whose folding
  // is the caller's to judge. Every entry is still read, as that walk reads
  // it, for one lookup done on every record of a table.
  bool ForEachNameNodeLike(std::string_view asciiName, NameFn fn) const;
  bool ForEachRaw(RawFn fn) const;       // inline keys: id 0 and a copy of the name
  // Names through `table` for interned keys (ids it lacks are skipped); an
  // interned-names record without a table is refused.
  bool ForEachNamed(const InternTable* table, NameFn fn) const;
  // As ForEachNamed, leaving out the attributes the table calls private.
  bool ForEachNamedRedact(const InternTable* table, NameFn fn) const;
  // The hot pairs in table order, as (id, value node).
  bool ForEachHot(IDFn fn) const;
  // As ForEachHot for interned-names records; buf receives the pairs as
  // alternating id and offset and is kept for reuse.
  bool ForEachHotBuf(std::vector<uint32_t>& buf, IDFn fn) const;
  // Inline-names records: the hot entries as (hash, name, node).
  bool ForEachHotInlineBuf(std::vector<uint32_t>& buf, HotInlineFn fn) const;

 private:
  bool forEachNamed(const InternTable* table, bool redact, NameFn fn) const;
  std::string_view b_;
};

// A literal node, or a number under signs and parentheses as NumberValue reads it;
// allocates nothing. Short strings and small integers, what scans read most, are
// read inline.
std::optional<ScalarView> scalarValueSlow(std::string_view node);
// An integer node of one or two value bytes, what scans compare most: true,
// with its value in v; false for any other node.
inline bool SmallIntValue(std::string_view node, int64_t& v) {
  if (node.size() < 2 || static_cast<uint8_t>(node[0]) != TagInt) return false;
  const auto b1 = static_cast<uint8_t>(node[1]);
  uint64_t u = b1;
  if (b1 >= 0x80) {
    if (node.size() < 3 || static_cast<uint8_t>(node[2]) >= 0x80) return false;
    u = (b1 & 0x7Fu) | (static_cast<uint64_t>(static_cast<uint8_t>(node[2])) << 7);
  }
  v = static_cast<int64_t>((u >> 1) ^ (0 - (u & 1)));  // zigzag
  return true;
}
inline std::optional<ScalarView> ScalarValue(std::string_view node) {
  if (node.size() >= 2) {
    const auto tag = static_cast<uint8_t>(node[0]);
    const auto b1 = static_cast<uint8_t>(node[1]);
    ScalarView v;
    if (tag == TagString && b1 < 0x80 && b1 <= node.size() - 2) {
      v.Kind = kLitString;
      v.Str = std::string_view(node.data() + 2, b1);
      return v;
    }
    if (tag == TagInt && SmallIntValue(node, v.Int)) {
      v.Kind = kLitInt;
      return v;
    }
  }
  return scalarValueSlow(node);
}

// One inline-names record opened for several lookups by name, as a scan reads the
// few attributes of a query from each record: the header and hot table are read
// once, on the first lookup after Reset. Answers as Ad::LookupByName does, except
// that a record it cannot read (malformed, or interned names) is told apart from an
// absent attribute. Allocates nothing.
class NameLookup {
 public:
  enum class Status : uint8_t { kFound, kAbsent, kUnreadable };

  // A name prepared once for lookups in many records: lowered, hashed, and its hash
  // in the bytes a hot pair holds it as, so that pairs are matched without decoding.
  struct Key {
    std::string lower;
    uint32_t hash = 0;
    uint64_t pairBytes = 0;  // the hash's uvarint, little-endian in a word

    static Key Of(std::string_view name);
  };

  void Reset(std::string_view record) {
    b_ = record;
    state_ = kUnread;
  }
  // On kFound, *node is the attribute's value node. A name written more than once
  // reads as its last entry, as the record form keeps it.
  Status Find(const Key& key, std::string_view* node);
  // As Find, with the value node read by ScalarValue (nullopt: not a scalar).
  Status FindScalar(const Key& key, std::optional<ScalarView>* value);
  // Find for n keys, with one pass over the body for all those the hot table does
  // not answer.
  void FindAll(const Key* keys, size_t n, Status* st, std::string_view* nodes);

  // The two halves of Find. FindHot answers from the hot table alone: kAbsent when
  // no pair names the key (the body may still hold it). Every writer chooses hot
  // entries by name, so all entries of a hot name are hot and the last pair names
  // the last of them. ScanMany reads every entry once and gives each key its last
  // entry (found[i] 0: not there); kUnreadable when any entry cannot be read.
  Status FindHot(const Key& key, std::string_view* node);
  // FindHot without delimiting the node: on kFound *rest holds the value node and
  // the record's bytes after it (a literal carries its own length).
  Status HotRest(const Key& key, std::string_view* rest) {
    if (state_ != kOpen) {
      if (state_ == kBad) return Status::kUnreadable;
      state_ = open() ? kOpen : kBad;
      if (state_ == kBad) return Status::kUnreadable;
    }
    return hotEntry(key, rest) ? Status::kFound : Status::kAbsent;
  }
  // FindHot with the node read by ScalarValue, a plain literal straight from the
  // entry.
  Status HotScalar(const Key& key, std::optional<ScalarView>* value);
  Status ScanMany(const Key* const* keys, size_t n, std::string_view* nodes, uint8_t* found);
  // Every entry of a record without hot pairs, in order, as ScanMany reads them:
  // its name and the bounds of its value node in the record. False (having seen
  // some entries perhaps) for a record with hot pairs, which Find answers from
  // them first, or one ScanMany could not read.
  bool Entries(FnRef<void(std::string_view name, size_t nodeStart, size_t nodeEnd)> each);

 private:
  bool open();
  uint64_t walkPairs(const Key& key) const;
  static bool readUvarintSlow(std::string_view b, size_t* pos, uint64_t* out);
  static bool readUvarint(std::string_view b, size_t* pos, uint64_t* out) {
    if (*pos < b.size() && static_cast<uint8_t>(b[*pos]) < 0x80) {
      *out = static_cast<uint8_t>(b[(*pos)++]);
      return true;
    }
    return readUvarintSlow(b, pos, out);
  }
  // The hot entry's value bytes (to the record's end) when a pair names the key
  // and the entry's name is the key's; the last pair of the hash wins.
  bool hotEntry(const Key& key, std::string_view* rest) {
    uint64_t off = kNoOffset;
    if (held_) {
      for (uint64_t i = hot_; i-- > 0;) {
        if (hashBytes_[i] == key.pairBytes) {
          off = offs_[i];
          break;
        }
      }
    } else {
      off = walkPairs(key);
    }
    if (off > UINT32_MAX || off > b_.size() - bodyPos_) return false;  // also kNoOffset
    size_t pos = bodyPos_ + static_cast<size_t>(off);
    uint64_t n = 0;
    // An entry holds its name and at least a one-byte node.
    if (!readUvarint(b_, &pos, &n) || n != key.lower.size() || n >= b_.size() - pos) return false;
    const char* d = b_.data();
    if (!FoldEqualsLower(std::string_view(d + pos, n), key.lower)) return false;
    *rest = std::string_view(d + pos + n, b_.size() - pos - n);
    return true;
  }

  // Hot tables up to this many pairs are held in raw form; a longer one is walked.
  static constexpr int kHeldPairs = 16;
  enum : uint8_t { kUnread, kOpen, kBad } state_ = kUnread;
  std::string_view b_;
  size_t pairsPos_ = 0;  // the first hot pair
  size_t bodyPos_ = 0;   // the first entry
  uint64_t hot_ = 0;
  uint64_t count_ = 0;
  bool held_ = false;  // every pair is in the arrays below
  uint64_t hashBytes_[kHeldPairs] = {};  // each pair's hash uvarint, or all ones
  uint64_t offs_[kHeldPairs] = {};       // each pair's offset, or kNoOffset
  static constexpr uint64_t kNoOffset = ~uint64_t{0};
};

// The entries of an inline-names record without hot pairs as Entries reads
// them, known beforehand (kept beside a cache of decoded bodies): the shape
// holds the names in entry order and the bytes before each value node (the
// name's length and the name); the nodes tile the record from the first
// entry to its end.
struct EntryShape {
  std::vector<std::string> names;
  std::vector<uint32_t> prefix;
};
struct EntryLayout {
  uint64_t gen = 0;  // the owner's number: shapes are numbered within it
  uint32_t shapeNo = 0;
  const EntryShape* shape = nullptr;  // none: the record has no layout
  const uint16_t* starts = nullptr;   // each entry's value node
  size_t size = 0;                    // the record's length
  // The value node of entry j of rec.
  std::string_view node(std::string_view rec, size_t j) const {
    const size_t end = j + 1 < shape->names.size() ? starts[j + 1] - shape->prefix[j + 1] : size;
    return rec.substr(starts[j], end - starts[j]);
  }
  // The entry NameLookup finds for key (the last one spelt like it), -1 for none.
  int32_t entryOf(const NameLookup::Key& key) const {
    int32_t at = -1;
    for (size_t j = 0; j < shape->names.size(); j++)
      if (FoldEqualsLower(shape->names[j], key.lower)) at = static_cast<int32_t>(j);
    return at;
  }
};

// The entries some names read in each shape of one layout owner, resolved
// when a shape is first met: of(l, n, entry) gives n entries (-1: none), the
// k-th from entry(k) on the shape's first record.
class ShapeEntries {
 public:
  template <typename Entry>
  const int32_t* of(const EntryLayout& l, size_t n, Entry&& entry) {
    if (l.gen != gen_) {
      gen_ = l.gen;
      entries_.clear();
    }
    const size_t at = size_t{l.shapeNo} * n;
    if (entries_.size() < at + n) entries_.resize(at + n, kUnresolved);
    int32_t* e = entries_.data() + at;
    if (n > 0 && e[0] == kUnresolved)
      for (size_t k = 0; k < n; k++) e[k] = entry(k);
    return e;
  }

 private:
  static constexpr int32_t kUnresolved = -2;
  uint64_t gen_ = 0;
  std::vector<int32_t> entries_;
};

bool IsDelta(std::string_view ad);

// The byte length of the node at the start of `node`; `inlineKeys` is the key
// form of nested records inside it.
std::optional<size_t> NodeLenKeyed(std::string_view node, bool inlineKeys);
inline std::optional<size_t> NodeLen(std::string_view node) { return NodeLenKeyed(node, false); }
// The node starting at offset `off` of b (nested keys read as ids).
std::optional<std::string_view> nodeBytesAt(std::string_view b, int64_t off);

// A member of a nested record node, by id (interned keys) or name (inline keys).
std::optional<std::string_view> RecordMemberID(std::string_view node, uint32_t id);
std::optional<std::string_view> RecordMemberName(std::string_view node, std::string_view name);

// Literal readers; bytes after the literal are ignored.
std::optional<Literal> LiteralValue(std::string_view node);
// An integer or real under at most 63 unary + / - signs and parentheses.
std::optional<Literal> NumberValue(std::string_view node);
bool IsLiteralNode(std::string_view node);
std::optional<std::string_view> StringLiteralValue(std::string_view node);
// For a list whose elements are all scalar literals (not error), the count; fn (may
// be empty) sees each element and returns false to stop, which fails the call.
std::optional<uint64_t> ScalarListElems(std::string_view node,
                                        FnRef<bool(std::string_view element)> fn = {});
// The literal kind of a scalar list element; 1 for anything else.
uint8_t ElemKind(std::string_view element);

}  // namespace rovel::wire
