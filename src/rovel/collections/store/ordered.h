// Ordered views: in-memory indexes of a table that keep the keys of the records
// satisfying a condition, grouped by a partition value and sorted by key
// expressions, so that one partition can be read in key order from a cursor on
// without a scan. Declared as OrderSpec in the table's options, compiled by
// Collection::New, kept current by every write, emptied by truncation and
// rebuilt from the stored records when a store opens; never written to disk.
//
// A view is a copy-on-write B-tree (cow_btree.h) under the view's mutex plus a
// map from record key to its current entry. A reader copies the tree under the
// mutex (one pointer copy) and walks its private copy without a lock, reading
// each live record by key: it sees the order of the moment it started and the
// record contents of the moment each is read.
//
// Value order inside views (compareVal): other kinds first, then booleans,
// numbers, strings; booleans and numbers by their number with NaN after every
// other number (so the order stays a strict weak order), strings byte by byte.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/store/cow_btree.h"
#include "rovel/collections/shard/options.h"
#include "rovel/value.h"

namespace rovel {
class Rovel;
}

namespace rovel::collections {

struct orderVal {
  std::uint8_t kind = 0;  // 0 other, 1 boolean, 2 number, 3 string
  double num = 0;
  std::string str;
};
orderVal valueToOrderVal(const Value& v);
// -1, 0 or 1.
int compareVal(const orderVal& a, const orderVal& b);

struct orderEntry {
  orderVal part;
  std::vector<orderVal> keys;
  std::uint64_t seq = 0;
  std::string key;
  std::uint64_t sig = 0;
};

// A position in a view, opaque to callers: handed back to resume after it.
class OrderCursor {
 public:
  OrderCursor() = default;
  explicit OrderCursor(std::shared_ptr<const orderEntry> e) : entry(std::move(e)) {}

 private:
  friend class Collection;
  std::shared_ptr<const orderEntry> entry;
};

struct OrderedAd {
  ast::RovelPtr Ad;  // the live record
  OrderCursor Cursor;
  std::uint64_t Signature = 0;
};

class orderedIndex {
 public:
  using EntryPtr = std::shared_ptr<const orderEntry>;
  struct entryLess {
    const std::vector<bool>* desc = nullptr;
    bool operator()(const EntryPtr& a, const EntryPtr& b) const;
  };
  using Tree = CowBTree<EntryPtr, entryLess>;

  explicit orderedIndex(OrderSpec spec);
  // Parses the view's expressions; the first failure, with the expression named.
  [[nodiscard]] base::Status compile();

  const OrderSpec& spec() const { return spec_; }
  bool hasPartition() const { return part_ != nullptr; }

  struct Eval {
    bool in = false;
    orderVal part;
    std::vector<orderVal> keys;
    std::uint64_t sig = 0;
  };
  // FNV-1a over the printed cluster values; 0 without cluster expressions.
  std::uint64_t signature(const Rovel& ad) const;
  Eval evalAd(const Rovel& ad) const;

  void upsertSig(std::string_view key, orderVal part, std::vector<orderVal> keys,
                 std::uint64_t sig);
  void remove(std::string_view key);
  void clear();
  // An isolated copy of the tree; reading it needs no lock.
  Tree snapshot() const;
  std::size_t size() const;

  // Visits the entries of partition part in order, strictly after the cursor's
  // entry when after is given, until visit answers false.
  void ascendPartition(const Tree& tree, const orderVal& part, const orderEntry* after,
                       const std::function<bool(const EntryPtr&)>& visit) const;

  // Attribute names the view's expressions read (any scope), and whether they
  // call a function that reads the whole record.
  const std::vector<std::string>& reads() const { return reads_; }
  const std::string& wholeRecordCall() const { return wholeCall_; }

 private:
  OrderSpec spec_;
  ast::ExprPtr where_, part_;
  std::vector<ast::ExprPtr> keyExprs_, clusterExprs_;
  std::vector<bool> desc_;
  std::vector<std::string> reads_;
  std::string wholeCall_;

  mutable std::mutex mu_;  // guards tree_, byKey_ and seq_
  mutable Tree tree_;  // snapshot() gives it a fresh generation
  struct byKeyMap;
  std::unique_ptr<byKeyMap> byKey_;
  std::uint64_t seq_ = 0;

 public:
  ~orderedIndex();
};

// The view's expressions as a new, empty view (compile before use).
std::unique_ptr<orderedIndex> newOrderedIndex(const OrderSpec& spec);

}  // namespace rovel::collections

namespace rovel::collections {

// A store's views, in option order, and the locks that order their updates.
struct orderedState {
  std::vector<std::unique_ptr<orderedIndex>> views;
  // Refreshing one key's entries reads the key's live record and updates the
  // views under the key's stripe, so two writers of one key cannot leave the
  // older record's values behind.
  static constexpr std::size_t kStripes = 64;
  std::mutex stripes[kStripes];
  std::mutex& stripeOf(std::uint64_t hash) { return stripes[hash % kStripes]; }
};

}  // namespace rovel::collections
