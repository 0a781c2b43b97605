// Shared internals of the record language library; not for use outside src/rovel.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <deque>
#include <string>

#include "rovel/ast/ast.h"
#include "rovel/operators.h"
#include "rovel/record.h"
#include "rovel/value.h"

namespace rovel {

class Evaluator;

namespace internal {

// Elements of a list value. `listValueIn` turns a cyclic abort inside one lazy element
// into that element's error value; `listElementsPropagating` lets it pass; both use a
// fresh evaluator when `ev` is null (ListValue). Materialized lists give their stored
// values. Non-lists give no elements.
std::vector<Value> listValueIn(const Value& v, Evaluator* ev);
std::vector<Value> listElementsPropagating(const Value& v, Evaluator& ev);
// One element, recovering as listValueIn does; the caller guarantees 0 <= i < ListLen.
Value listElementAt(const Value& v, int64_t i, Evaluator* ev);

// List bodies come from a small per-thread free list: a lazy list is made on every
// evaluation of a list literal.
std::shared_ptr<const ListData> MakeListData(std::vector<Value> values);
std::shared_ptr<const ListData> MakeListData(std::shared_ptr<const std::vector<ast::ExprPtr>> exprs,
                                             RovelPtr scope, int64_t depth, ListBinding bind);

// Releasing a long chain of lists or records would recurse once per link: a sole
// owner hands its reference over here and the outermost release frees it in a loop.
void ReleaseLater(std::shared_ptr<const void>& p);
void DrainReleases();

inline uint64_t Load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline uint32_t Load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// The bytes of a name of up to 16 bytes as two words, read with overlapping loads
// so that no byte outside the name is touched and no call is made.
inline void ShortWords(const char* p, size_t n, uint64_t* a, uint64_t* b) {
  if (n >= 8) {
    *a = Load64(p);
    *b = Load64(p + n - 8);
  } else if (n >= 4) {
    *a = Load32(p);
    *b = Load32(p + n - 4);
  } else if (n > 0) {
    *a = (static_cast<uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
         (static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) | static_cast<unsigned char>(p[n - 1]);
    *b = 0;
  } else {
    *a = *b = 0;
  }
}

// The hash of a name and the two words of its last (up to) 16 bytes, which decide
// equality for names of up to 16 bytes. One wide multiply folds the words: the index
// is probed once per attribute reference, and names are mostly short.
__extension__ typedef unsigned __int128 Uint128;  // the GCC/Clang extension, for one wide multiply

struct NameKey {
  uint64_t hash;
  uint64_t a;
  uint64_t b;
};

// A random seed drawn once per process, so that names chosen to collide in one
// process do not collide in another. Each table keeps a copy, so a lookup reads
// it beside the table's other fields. Hashes are never stored.
uint64_t DrawNameSeed();
inline uint64_t NameSeed() {
  static const uint64_t seed = DrawNameSeed();
  return seed;
}

inline NameKey MakeNameKey(std::string_view s, uint64_t seed) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = static_cast<uint64_t>(n) ^ seed;
  while (n > 16) {
    h = std::rotl((h ^ Load64(p)) * kMul, 31);
    p += 8;
    n -= 8;
  }
  NameKey k;
  ShortWords(p, n, &k.a, &k.b);
  Uint128 m = static_cast<Uint128>(k.a ^ h ^ 0xE7037ED1A0B428DBULL) * (k.b ^ kMul ^ (h << 1));
  uint64_t x = static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
  // The product's low bits depend only on the factors' low bits, so names that
  // differ only in their high bytes would share a home slot for some seeds: one
  // more multiply spreads every bit over the bits a table indexes by.
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ULL;
  k.hash = x ^ (x >> 32);
  return k;
}

inline uint64_t NameHash(std::string_view s) { return MakeNameKey(s, NameSeed()).hash; }

inline bool SameBytes(const char* x, const char* y, size_t n) {
  if (n > 16) return std::memcmp(x, y, n) == 0;
  uint64_t xa, xb, ya, yb;
  ShortWords(x, n, &xa, &xb);
  ShortWords(y, n, &ya, &yb);
  return xa == ya && xb == yb;
}

// A map from byte strings to pointers: open addressing with linear probing and
// backward-shift deletion, at most half full. Keys are views: whoever inserts keeps
// the bytes alive. Readers may share a table that no one changes.
struct NoExtra {};

template <typename T, typename Extra = NoExtra>
class NameTable {
 public:
  struct Slot;

  const Slot* FindSlot(std::string_view key) const {
    if (slots_.empty() || key.size() > UINT32_MAX) return nullptr;
    NameKey k = MakeNameKey(key, seed_);
    for (size_t i = k.hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.entry) return nullptr;
      if (s.Matches(k, key)) return &s;
    }
  }
  Slot* FindSlot(std::string_view key) {
    return const_cast<Slot*>(static_cast<const NameTable*>(this)->FindSlot(key));
  }

  const T* Find(std::string_view key) const {
    const Slot* s = FindSlot(key);
    return s ? s->entry : nullptr;
  }

  // False when the key is present already.
  bool Insert(std::string_view key, const T* entry, Extra extra = {}) {
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    if (key.size() > UINT32_MAX) return false;  // no name is that long
    NameKey k = MakeNameKey(key, seed_);
    for (size_t i = k.hash & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.entry) {
        s.a = k.a;
        s.b = k.b;
        s.key = key.data();
        s.entry = entry;
        s.hash = static_cast<uint32_t>(k.hash);
        s.len = static_cast<uint32_t>(key.size());
        s.extra = extra;
        size_++;
        return true;
      }
      if (s.Matches(k, key)) return false;
    }
  }

  void Erase(std::string_view key) {
    if (slots_.empty() || key.size() > UINT32_MAX) return;
    NameKey k = MakeNameKey(key, seed_);
    size_t i = k.hash & mask_;
    for (;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.entry) return;
      if (s.Matches(k, key)) break;
    }
    // Move later members of the probe run back so that no lookup stops early.
    size_t hole = i;
    for (size_t j = (i + 1) & mask_; slots_[j].entry; j = (j + 1) & mask_) {
      size_t home = slots_[j].hash & mask_;
      bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = {};
    size_--;
  }

  void Clear() {
    slots_.assign(slots_.size(), Slot{});
    size_ = 0;
  }

  void Reserve(size_t n) {
    while (slots_.size() < 2 * n) Grow();
  }

  // One cache line: the key's words and length decide equality for keys of up to 16
  // bytes without touching the key, and `extra` travels with them.
  struct alignas(64) Slot {
    uint64_t a = 0, b = 0;  // the key's words (MakeNameKey)
    const char* key = nullptr;
    const T* entry = nullptr;  // null: free
    uint32_t hash = 0;         // low half of the key's hash: the home slot
    uint32_t len = 0;
    Extra extra{};

    bool Matches(const NameKey& k, std::string_view s) const {
      return hash == static_cast<uint32_t>(k.hash) && len == s.size() && a == k.a && b == k.b &&
             (len <= 16 || std::memcmp(key, s.data(), len) == 0);
    }
  };

  static_assert(sizeof(Extra) > 24 || sizeof(Slot) == 64, "a slot is one cache line");

 private:
  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (!s.entry) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].entry) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  uint64_t seed_ = NameSeed();
};

}  // namespace internal

namespace internal {

// The expression stored for an attribute inserted without one: listed, but missing
// for lookups and evaluation. Trees never hold a null expression, so that everything
// that walks them (printers, encoders) can rely on present children.
const ast::ExprPtr& AbsentExpr();

inline bool Present(const ast::AttributeAssignment* e) {
  return e && e->Value && e->Value.get() != AbsentExpr().get();
}

[[gnu::noinline]] bool RareLiteralScalar(const ast::Expr* e, ScalarOperand* s);

// The operand of a literal node, read without building a value; false for others.
// Strings and integers are tested first and directly: operand kinds alternate within
// an expression, which a jump table predicts badly.
inline bool LiteralScalar(const ast::Expr* e, ScalarOperand* s) {
  ast::NodeKind k = e->kind();
  if (k == ast::NodeKind::StringLiteral) {
    *s = {ValueType::String, 0, ast::As<ast::StringLiteral>(*e).Value};
    return true;
  }
  if (k == ast::NodeKind::IntegerLiteral) {
    *s = {ValueType::Integer, ast::As<ast::IntegerLiteral>(*e).Value, {}};
    return true;
  }
  return RareLiteralScalar(e, s);
}

// A minus over a number literal (how negative numbers are written), read as the
// negative literal: evaluating it could neither abort nor give anything else.
inline bool NegatedNumberLiteral(const ast::Expr* e, ScalarOperand* s) {
  if (e->kind() != ast::NodeKind::UnaryOp) return false;
  const auto& u = ast::As<ast::UnaryOp>(*e);
  if (u.Op != ast::UnaryOperator::Neg || !u.Operand) return false;
  ast::NodeKind k = u.Operand->kind();
  if (k == ast::NodeKind::IntegerLiteral) {
    auto v = static_cast<uint64_t>(ast::As<ast::IntegerLiteral>(*u.Operand).Value);
    *s = {ValueType::Integer, static_cast<int64_t>(0 - v), {}};
    return true;
  }
  if (k == ast::NodeKind::RealLiteral) {
    *s = {ValueType::Real, std::bit_cast<int64_t>(-ast::As<ast::RealLiteral>(*u.Operand).Value), {}};
    return true;
  }
  return false;
}

// What an index entry keeps of its attribute's value: the value read as a literal
// operand when it is a literal, so that comparing an attribute with a constant
// touches the entry alone. Strings of up to 8 bytes are copied into the entry for the
// same reason. Kept in step with the entry by every change.
struct SlotValue {
  int64_t i = 0;  // the integer, boolean or real bits; or the bytes of a short string
  const char* str = nullptr;  // a longer string's bytes (the literal's own)
  uint32_t strLen = 0;
  uint8_t type = 0;  // the ValueType code
  bool isLit = false;

  static constexpr size_t kInlineBytes = sizeof(int64_t);

  // Views this object's own bytes for a short string: valid while it stays put.
  ScalarOperand Scalar() const {
    auto t = static_cast<ValueType>(type);
    if (t == ValueType::String && strLen <= kInlineBytes) {
      return {t, 0, std::string_view(reinterpret_cast<const char*>(&i), strLen)};
    }
    return {t, i, std::string_view(str, strLen)};
  }

  static SlotValue Of(const ast::AttributeAssignment* e) {
    SlotValue v;
    ScalarOperand s;
    // A negative number counts: a reference to it needs no cycle check, and the
    // comparison fast path leaves depth room for its evaluation.
    if (Present(e) && (LiteralScalar(e->Value.get(), &s) || NegatedNumberLiteral(e->Value.get(), &s)) &&
        s.s.size() <= UINT32_MAX) {
      v.isLit = true;
      v.type = static_cast<uint8_t>(s.type);
      v.strLen = static_cast<uint32_t>(s.s.size());
      if (s.type == ValueType::String && s.s.size() <= kInlineBytes) {
        if (!s.s.empty()) std::memcpy(&v.i, s.s.data(), s.s.size());
      } else {
        v.i = s.i;
        v.str = s.s.data();
      }
    }
    return v;
  }
};

// The name index of a record: a compact open-addressing table of 8-byte slots (a
// hash tag and an entry number; linear probing, backward-shift deletion, at most half
// full) over a contiguous array of one-line entries holding the key's words, the
// attribute and its cached literal. A lookup touches one slot line and one entry
// line; a 50-attribute record's table is 1 KB. Keys are views: whoever inserts keeps
// the bytes alive. Readers may share a table that no one changes.
class AttrTable {
 public:
  struct alignas(64) Entry {
    uint64_t a = 0, b = 0;  // the key's words (MakeNameKey)
    const char* key = nullptr;
    const ast::AttributeAssignment* entry = nullptr;
    uint32_t hash = 0;  // low half of the key's hash: the home slot
    uint32_t len = 0;
    SlotValue extra{};

    bool Matches(const NameKey& k, std::string_view s) const {
      return len == s.size() && a == k.a && b == k.b && (len <= 16 || std::memcmp(key, s.data(), len) == 0);
    }
  };
  static_assert(sizeof(Entry) == 64, "an entry is one cache line");

  const Entry* FindSlot(std::string_view key) const {
    if (key.size() > UINT32_MAX) return nullptr;
    return FindKey(MakeNameKey(key, seed_), key);
  }
  Entry* FindSlot(std::string_view key) { return const_cast<Entry*>(static_cast<const AttrTable*>(this)->FindSlot(key)); }

  const ast::AttributeAssignment* Find(std::string_view key) const {
    const Entry* e = FindSlot(key);
    return e ? e->entry : nullptr;
  }

  // False when the key is present already.
  bool Insert(std::string_view key, const ast::AttributeAssignment* entry, SlotValue extra = {}) {
    if (key.size() > UINT32_MAX || entries_.size() >= UINT32_MAX - 1) return false;  // no record is that large
    if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
    NameKey k = MakeNameKey(key, seed_);
    auto h = static_cast<uint32_t>(k.hash);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.pos == 0) {
        Entry& e = entries_.emplace_back();
        e.a = k.a;
        e.b = k.b;
        e.key = key.data();
        e.entry = entry;
        e.hash = h;
        e.len = static_cast<uint32_t>(key.size());
        e.extra = extra;
        s.hash = h;
        s.pos = static_cast<uint32_t>(entries_.size());
        return true;
      }
      if (s.hash == h && entries_[s.pos - 1].Matches(k, key)) return false;
    }
  }

  void Erase(std::string_view key) {
    if (slots_.empty() || key.size() > UINT32_MAX) return;
    NameKey k = MakeNameKey(key, seed_);
    auto h = static_cast<uint32_t>(k.hash);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pos == 0) return;
      if (s.hash == h && entries_[s.pos - 1].Matches(k, key)) break;
    }
    uint32_t pos = slots_[i].pos;
    // Move later members of the probe run back so that no lookup stops early.
    size_t hole = i;
    for (size_t j = (i + 1) & mask_; slots_[j].pos != 0; j = (j + 1) & mask_) {
      size_t home = slots_[j].hash & mask_;
      bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = {};
    // The last entry fills the gap, and its slot follows it.
    auto last = static_cast<uint32_t>(entries_.size());
    if (pos != last) {
      const Entry& moved = entries_[last - 1];
      size_t j = moved.hash & mask_;
      while (slots_[j].pos != last) j = (j + 1) & mask_;
      slots_[j].pos = pos;
      entries_[pos - 1] = moved;
    }
    entries_.pop_back();
  }

  void Clear() {
    slots_.assign(slots_.size(), Slot{});
    entries_.clear();
  }

  void Reserve(size_t n) {
    while (slots_.size() < 2 * n) Grow();
    entries_.reserve(n);
  }

  size_t Size() const { return entries_.size(); }

 private:
  struct Slot {
    uint32_t hash = 0;  // low half of the key's hash
    uint32_t pos = 0;   // entry number + 1; 0: free
  };

  const Entry* FindKey(const NameKey& k, std::string_view key) const {
    if (slots_.empty()) return nullptr;
    auto h = static_cast<uint32_t>(k.hash);
    const Slot* slots = slots_.data();
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot s = slots[i];
      if (s.pos == 0) return nullptr;
      if (s.hash == h) {
        const Entry& e = entries_[s.pos - 1];
        if (e.Matches(k, key)) return &e;
      }
    }
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.pos == 0) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].pos != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  // What a lookup reads first, together.
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  uint64_t seed_ = NameSeed();
  std::vector<Entry> entries_;  // insertion order, but for deletions
};

}  // namespace internal

// The name index of a record: lower-case name to the entry holding it. Keys view
// either the entry's own name (already lower case) or a lowered copy kept in
// `lowered`; a deque never moves what it holds. Shared with selection views, so it
// is changed in place (Insert, Delete, Clear) and replaced only with the tree.
struct Rovel::Index {
  internal::AttrTable map;
  std::deque<std::string> lowered;

  bool Insert(std::string_view key, const ast::AttributeAssignment* e) {
    return map.Insert(key, e, internal::SlotValue::Of(e));
  }
  // After the entry's value was replaced in place.
  void Refresh(std::string_view key) {
    if (auto* slot = map.FindSlot(key)) slot->extra = internal::SlotValue::Of(slot->entry);
  }

  std::string_view KeyFor(const std::string& name) {
    for (unsigned char c : name) {
      if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return lowered.emplace_back(ast::LowerName(name));
    }
    return name;
  }
};

namespace internal {

// Rovel::lookupNorm, inline for the evaluator's hot path.
[[gnu::always_inline]] inline const ast::ExprPtr* LookupNorm(const Rovel* r, std::string_view lower) {
  if (const Rovel::Index* idx = r->index()) {
    const ast::AttributeAssignment* e = idx->map.Find(lower);
    return Present(e) ? &e->Value : nullptr;
  }
  return r->lookupNorm(lower);
}

}  // namespace internal
}  // namespace rovel
