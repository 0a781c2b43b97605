// Join rows and the row sources of join sides.
//
// A join row is one record of one side, kept in the binary record format when
// the side was read narrowed and decoded only when an evaluation needs more than
// a literal attribute; a side read whole gives decoded rows from the start. A
// row source reads one side (a mutable table, a materialized view or an archive
// table of the catalog) as a lazy sequence of join rows: nothing is read before
// it is called.
//
// Rows a source is asked to hold live in the source's arena (byte chunks of
// 64 KiB, rows taken 512 at a time) until the last holder of the arena lets go;
// rows of a streamed source are valid only during the callback.
//
// Threads: a row's decoded record is published once by compare-and-swap, so
// several threads may read one row at once. A source is read by one task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rovel/collections/wire/access.h"
#include "rovel/record.h"
#include "rovel/value.h"

namespace rovel::db {

class Catalog;
struct JoinSide;

using NameListOpt = std::optional<std::vector<std::string>>;

// Value nodes the reader of a row already found in its bytes, by prepared
// name (an empty node: the row lacks the name), so that the join's reads of
// those names look nothing up again. Valid while the row holds its bytes.
struct joinRowFound {
  std::span<const wire::NameLookup::Key> keys;
  std::span<const std::string_view> nodes;
  // When given (as long as keys): each found node's literal, read by
  // ScalarValue, every found node being a literal.
  std::span<const wire::ScalarView> lits;

  // 1 with *node set when found, 0 when the row lacks the name, -1 when the
  // name is not among the keys.
  int find(const wire::NameLookup::Key& key, std::string_view* node) const {
    const std::ptrdiff_t i = at(key);
    if (i < 0) return -1;
    if (nodes[i].empty()) return 0;
    *node = nodes[i];
    return 1;
  }
  // find, answering with the node's literal; -1 too when lits are not given.
  int findLit(const wire::NameLookup::Key& key, wire::ScalarView* lit) const {
    return litAt(lits.empty() ? -1 : at(key), lit);
  }
  // findLit for the key at position i of keys (at(key)), which rows found
  // over the same keys share.
  int litAt(std::ptrdiff_t i, wire::ScalarView* lit) const {
    if (i < 0 || lits.empty()) return -1;
    if (nodes[i].empty()) return 0;
    *lit = lits[i];
    return 1;
  }
  // The key's position among keys, or -1.
  std::ptrdiff_t at(const wire::NameLookup::Key& key) const {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i].hash == key.hash && keys[i].lower == key.lower) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
};

class joinRow {
 public:
  joinRow() = default;
  explicit joinRow(std::string_view wire) : w(wire) {}
  explicit joinRow(RovelPtr decoded) : ad(decoded), hasAd(decoded != nullptr) {}

  // Rebinds a reused row (streamed sources) to the next record; never while
  // another thread reads the row. The shared pointers are stored only when
  // they change: a wire row read whole by the walk never decodes, and each
  // store takes a lock.
  // `found`: nodes of the wire form already looked up (none: look them up).
  void reset(std::string_view wire, RovelPtr decoded, const joinRowFound* found = nullptr) {
    w = wire;
    found_ = found;
    const bool has = decoded != nullptr;
    if (has || hasAd.load(std::memory_order_relaxed)) ad.store(std::move(decoded), std::memory_order_release);
    hasAd.store(has, std::memory_order_release);
    if (heldRef.load(std::memory_order_relaxed)) {
      held.store(nullptr, std::memory_order_relaxed);
      heldRef.store(nullptr, std::memory_order_relaxed);
    }
  }

  std::string_view wire() const { return w; }
  // Gives a held row the nodes found in its bytes once it is loaded, before
  // any probe reads it; they must live as long as the row is read.
  void noteFound(const joinRowFound* found) const { found_ = found; }
  // The decoded record; bytes that fail to decode give an empty record.
  RovelPtr record() const;
  // (value, decided): a literal read from the wire form without decoding, or
  // undecided when the attribute is held as an expression.
  std::pair<Value, bool> attr(std::string_view name) const;
  // attr, decoding the row when undecided.
  Value eval(std::string_view name) const;
  // eval, but a string literal read from the wire form views the row's bytes
  // instead of copying them: valid only while the row holds those bytes (a
  // streamed row: during the callback), so only for values used and dropped
  // at once, such as hash keys and direct comparisons.
  // *literal (when given) tells whether the value is a literal read from the
  // wire form (or the attribute is absent there), which every read of this
  // row answers alike.
  Value evalBorrowed(std::string_view name, bool* literal = nullptr) const;
  // evalBorrowed with the name prepared once for the rows of a whole run.
  Value evalBorrowed(std::string_view name, const wire::NameLookup::Key& key, bool* literal) const;
  // The attribute's literal read from the wire form by a prepared name: 1 with
  // *lit set (a string views the row's bytes), 0 when the wire form lacks the
  // attribute (its value is undefined), -1 when the wire form does not answer
  // (a decoded row, an attribute holding an expression).
  int wireScalar(const wire::NameLookup::Key& key, wire::ScalarView* lit) const;
  // The attribute's value when it holds a literal, undefined when the record
  // lacks it; nothing when it holds an expression (whose value depends on the
  // scope it is evaluated in).
  std::optional<Value> literal(std::string_view name) const;
  // literal with the name prepared once for the rows of a whole run.
  std::optional<Value> literal(std::string_view name, const wire::NameLookup::Key& key) const;
  // literal(name, key) answered from the literals found in the wire form
  // alone, key's place among their keys kept in *at for the keys *keysOf
  // (set when they differ); nullopt when those do not answer it.
  std::optional<Value> foundLiteral(const wire::NameLookup::Key& key, const wire::NameLookup::Key** keysOf,
                                    std::ptrdiff_t* at) const;
  // The record cut to `projection` (absent: the whole record).
  RovelPtr member(const NameListOpt& projection) const;
  // member, made once and kept: for a held row, whose side always projects
  // the same names and which may reach many output rows. Records never change
  // once made, so output rows may share it.
  RovelPtr memberKept(const NameListOpt& projection) const;
  // memberKept's record, owned by the row: valid while the row holds it
  // (until reset). Reads no shared pointer once made.
  const Rovel* memberKeptRef(const NameListOpt& projection) const;

 private:
  // The decoded record, once made. Loading an atomic shared pointer writes
  // its lock word, so rows that several lanes read (held build rows) first
  // ask `hasAd`, a plain read, and keep to the wire form while it is false.
  RovelPtr decoded() const {
    return hasAd.load(std::memory_order_acquire) ? ad.load(std::memory_order_acquire) : nullptr;
  }
  // attr; *fromWire (when given) is set when the wire form answered.
  std::pair<Value, bool> attrOf(std::string_view name, bool borrow, bool* fromWire = nullptr,
                                const wire::NameLookup::Key* key = nullptr) const;
  Value evalBorrowedAs(std::string_view name, const wire::NameLookup::Key* key, bool* literal) const;
  std::optional<Value> literalAs(std::string_view name, const wire::NameLookup::Key* key) const;

  // The value node of the attribute in the wire form.
  std::optional<std::string_view> wireNode(std::string_view name, const wire::NameLookup::Key* key) const;

  std::string_view w;
  mutable const joinRowFound* found_ = nullptr;
  mutable std::atomic<RovelPtr> ad;
  mutable std::atomic<bool> hasAd{false};
  mutable std::atomic<RovelPtr> held;
  mutable std::atomic<const Rovel*> heldRef{nullptr};
};

// Empty or only white space: an absent condition or constraint.
inline bool blankText(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// A literal node's kind and payload as a value (kinds 1 to 5; anything else
// undefined).
Value litValue(uint8_t kind, bool b, int64_t i, std::string_view s, double r);

// The record with only the named attributes, in list order, named as written
// in the list (names it lacks are skipped); absent names: the record itself.
RovelPtr project(const RovelPtr& record, const NameListOpt& names);

// Owns the held rows of a source: wire bytes copied into chunks, rows in
// blocks that never move.
class rowArena {
 public:
  static constexpr size_t kChunk = 65536;
  static constexpr size_t kBlock = 512;

  const joinRow* holdWire(std::string_view bytes);
  const joinRow* holdDecoded(RovelPtr record);
  size_t chunkCount() const { return chunks_.size(); }
  size_t lastChunkSize() const { return chunks_.empty() ? 0 : chunks_.back().size; }

 private:
  joinRow* nextRow();
  struct chunk {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    size_t used = 0;
  };
  std::vector<chunk> chunks_;
  std::vector<std::unique_ptr<joinRow[]>> blocks_;
  size_t blockUsed_ = kBlock;
};

using JoinRowFn = std::function<bool(const joinRow*)>;

// Streamed rows handed to the store's scan workers (collections::WireRowWorkers,
// with the nodes a row's reader found beside its bytes, or none).
using StoredRowVisitor = std::function<bool(std::string_view row, const joinRowFound* found)>;
// Sees a row as soon as it is made, a few rows before the visitor takes it
// (so that what the visit will read can be fetched into the cache early).
using StoredRowAhead = std::function<void(std::string_view row, const joinRowFound* found)>;
// The rows a walk that calls `ahead` keeps between the two calls of a row.
inline constexpr size_t kStoredRowsAhead = 8;
// One worker's: `visit` takes each row in the walk's order. A walk that
// calls `ahead` (not every walk does) calls it on each row first, then
// `visit` on it at most kStoredRowsAhead rows later, its bytes and found
// nodes unchanged in between; every row seen ahead is visited before the
// worker's walk ends, unless a visit answered false.
struct storedRowVisitors {
  StoredRowVisitor visit;
  StoredRowAhead ahead;
};
struct storedRowWorkers {
  std::function<storedRowVisitors()> make;
  std::function<bool()> keepGoing;
};
using StoredRowFan = std::function<bool(const storedRowWorkers&)>;

// One opened side. `hold` asks for rows that stay valid after the callback
// (build stages); a streamed source hands out one reused row instead.
struct joinSourceSeq {
  std::function<void(const JoinRowFn&, bool hold)> run;
  // The arena of held rows; set once a held read ran.
  std::shared_ptr<rowArena> arena;
  bool narrowed = false;  // read in wire form, cut to the read plan's attributes
  // The same streamed rows (wire form) handed to the store's scan workers, a
  // visitor on each, in no order; false, having handed nothing over, when the
  // read would not fan out. Unset when the side cannot be read so.
  StoredRowFan fan;
};

// Opens the side's source: a mutable table, a view (backing table, then its
// sealed archive), or an archive table, in that order; narrowed in wire form
// when `readAttrs` is given and the table accepts it. "no such table: %s" when
// the name is none of them; the table's constraint error when it refuses.
// `redacted`: every read is the tables' redacted read (no private attributes,
// values sealed at rest left closed), so that the constraint and every later
// term see only what such a caller may.
[[nodiscard]] base::Result<std::shared_ptr<joinSourceSeq>> joinSource(Catalog& cat,
                                                                      const NameListOpt& readAttrs,
                                                                      const JoinSide& side,
                                                                      bool redacted = false);

// The encoded length of a held row (its wire bytes, or the decoded record
// encoded with inline names).
int64_t heldBytes(const joinRow& row);

}  // namespace rovel::db
