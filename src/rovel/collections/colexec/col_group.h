// Grouped counts and statistics of a table answered from the columns of its
// sealed segments: rows are grouped by one to three key attributes (raw
// values, or numeric buckets of a width), and every group gets its row
// count, numeric statistics of aggregate columns (each optionally gated by
// a filter of its own), how many of its rows match each count filter, or a
// caller's sink per group fed with the group's numeric cells.
//
// Every entry point answers exactly or declines (ok false, no message); the
// caller then runs its own grouped row scan. Queries that are conjunctions
// of numeric comparisons on schema fields (and the forms over every live
// row) run as numeric passes, serially or on parallel workers; other
// column-safe queries are evaluated per block by the vector engine or per
// row through the column scope, serially. Windows without a columnar form,
// and rows whose cell the columns cannot give, are read from their records
// at the same snapshot; a value that is an expression declines. Tables whose
// rows inherit from a parent decline. The redacted forms also decline when a
// key, aggregate, filter or the query reads what a keyless reader may not
// see.
//
// Threads: any number of calls at once on a table. A parallel pass runs up
// to queryPar workers when query slots are free and at least aggMinBytes are
// scanned; a failure in a worker is raised in the caller once every worker
// has ended, after its slots are given back and its windows released.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/memory_budget.h"
#include "rovel/collections/colexec/field_pred.h"
#include "rovel/collections/columnar/num_col.h"
#include "rovel/value.h"

namespace rovel::vm {
class Query;
}

namespace rovel::collections {

class Collection;

// ---- requests and results ----

struct GroupSpec {
  std::string Attr;
  std::int64_t BucketWidth = 0;  // above 0: numeric buckets of that width; below 0 declines
};
struct GroupAggCol {
  std::string Attr;
  std::string Filter;  // empty: every row of the group
};
struct GroupStats {
  std::vector<Value> Values;  // the group's key values, one per key
  std::int64_t Count = 0;
  std::vector<NumStats> Stats;        // one per aggregate column
  std::vector<std::int64_t> CountOf;  // one per count filter
};
struct GroupCount {
  rovel::Value Value;
  std::int64_t Count = 0;
};

class GroupSink {
 public:
  virtual ~GroupSink() = default;
  virtual void AddNum(std::size_t aggCol, const NumValue& v) = 0;
};
using GroupSinkPtr = std::shared_ptr<GroupSink>;
using NewSinkFn = std::function<GroupSinkPtr()>;
using MergeSinksFn = std::function<void(const GroupSinkPtr& into, const GroupSinkPtr& from)>;

struct GroupValues {
  std::vector<Value> Values;
  std::int64_t Count = 0;
  GroupSinkPtr Sink;
  std::vector<std::int64_t> CountOf;
};

using GroupStatsResult = std::pair<std::vector<GroupStats>, bool>;
using GroupValuesResult = std::pair<std::vector<GroupValues>, bool>;
using GroupCountResult = std::pair<std::vector<GroupCount>, bool>;

// What tests may force: the worker count of the numeric pass (0: the
// table's own choice by query slots and aggMinBytes), and which passes may
// run.
struct groupRunOptions {
  int forceWorkers = 0;
  bool numeric = true;
  bool vectors = true;
  bool rawPlanes = true;
  // The size of the ranges a parallel pass shares a window without columns
  // out in (0: 256 KiB).
  std::uint64_t partBytes = 0;
  // When given, counts the aggregate cells of grouped rows that hold a
  // value other than a number (which the statistics leave out but a row
  // engine's MIN or MAX would see).
  std::atomic<std::int64_t>* nonNumeric = nullptr;
  // When given, every new group (and interned key text) is charged to mem
  // before it is made; a refusal stops the pass, which declines with the
  // refusal kept in memErr for the caller to report.
  base::MemoryAccount* mem = nullptr;
  std::optional<base::Error>* memErr = nullptr;
};

// Count filters and the aggregate columns' filters are constraint texts;
// the query forms take a compiled query (null declines), the All forms
// every live row.
GroupStatsResult GroupStatsConstraintAggs(const Collection& c, std::string_view constraint,
                                          const std::vector<GroupSpec>& keys, const std::vector<GroupAggCol>& aggs,
                                          const std::vector<std::string>& countFilters);
GroupStatsResult GroupStatsConstraintAggsRedacted(const Collection& c, std::string_view constraint,
                                                  const std::vector<GroupSpec>& keys,
                                                  const std::vector<GroupAggCol>& aggs,
                                                  const std::vector<std::string>& countFilters);
GroupStatsResult GroupStatsQueryAggs(const Collection& c, const vm::Query* q, const std::vector<GroupSpec>& keys,
                                     const std::vector<GroupAggCol>& aggs,
                                     const std::vector<std::string>& countFilters, bool redacted,
                                     const groupRunOptions& opts = {});
// The query form with q null is the form over every live row.
GroupStatsResult groupStatsAs(const Collection& c, const vm::Query* q, const std::vector<GroupSpec>& keys,
                              const std::vector<GroupAggCol>& aggs, const std::vector<std::string>& countFilters,
                              bool redacted, const groupRunOptions& opts);
GroupStatsResult GroupStatsAllAggs(const Collection& c, const std::vector<GroupSpec>& keys,
                                   const std::vector<GroupAggCol>& aggs, const std::vector<std::string>& countFilters,
                                   const groupRunOptions& opts = {});
GroupStatsResult GroupStatsAllAggsRedacted(const Collection& c, const std::vector<GroupSpec>& keys,
                                           const std::vector<GroupAggCol>& aggs,
                                           const std::vector<std::string>& countFilters);

GroupValuesResult GroupValuesConstraintAggs(const Collection& c, std::string_view constraint,
                                            const std::vector<GroupSpec>& keys, const std::vector<GroupAggCol>& aggs,
                                            const std::vector<std::string>& countFilters, const NewSinkFn& newSink,
                                            const MergeSinksFn& merge, bool redacted = false,
                                            const groupRunOptions& opts = {});
GroupValuesResult GroupValuesAllAggs(const Collection& c, const std::vector<GroupSpec>& keys,
                                     const std::vector<GroupAggCol>& aggs,
                                     const std::vector<std::string>& countFilters, const NewSinkFn& newSink,
                                     const MergeSinksFn& merge, bool redacted = false,
                                     const groupRunOptions& opts = {});

// One raw key: each group's key value and count.
GroupCountResult GroupCountConstraint(const Collection& c, std::string_view constraint, const std::string& attr);
GroupCountResult GroupCountQuery(const Collection& c, const vm::Query* q, const std::string& attr);
GroupCountResult GroupCountAll(const Collection& c, const std::string& attr);

// The order of groups: by key values in CompareValues order, first key first.
bool groupTupleLess(const std::vector<Value>& a, const std::vector<Value>& b);

// ---- the group table of one pass worker ----

// Kinds of one key part; raw holds the integer (also a bucket's lower
// bound), a real's bit pattern, a string's id in the accumulator's string
// table, or 0 or 1 for a boolean.
inline constexpr std::uint8_t kGroupInt = 0;
inline constexpr std::uint8_t kGroupReal = 1;
inline constexpr std::uint8_t kGroupStr = 2;
inline constexpr std::uint8_t kGroupBool = 3;
inline constexpr std::uint8_t kGroupUndef = 4;
inline constexpr std::uint8_t kGroupErr = 5;

struct groupComp {
  std::int64_t raw = 0;
  std::uint8_t kind = kGroupUndef;
};

// A key of up to three parts; unused parts stay zero.
struct groupKey {
  std::int64_t raw[3] = {0, 0, 0};
  std::uint8_t kind[3] = {0, 0, 0};
  bool operator==(const groupKey& o) const {
    return raw[0] == o.raw[0] && raw[1] == o.raw[1] && raw[2] == o.raw[2] && kind[0] == o.kind[0] &&
           kind[1] == o.kind[1] && kind[2] == o.kind[2];
  }
  template <typename H>
  friend H AbslHashValue(H h, const groupKey& k) {
    return H::combine(std::move(h), k.raw[0], k.raw[1], k.raw[2], k.kind[0], k.kind[1], k.kind[2]);
  }
};

// One group. Filter counters are 64-bit so that a count never wraps.
struct groupAcc {
  std::int64_t n = 0;
  std::vector<statsAccum> stats;  // one per aggregate column; empty with a sink
  std::vector<std::int64_t> rows;  // one per distinct filter
  GroupSinkPtr sink;
  void addAgg(std::size_t j, const colVal& v) {
    if (sink) {
      sink->AddNum(j, toNumValue(v));
    } else if (j < stats.size()) {
      stats[j].add(v);
    }
  }
  void mergeFrom(const groupAcc& src, const MergeSinksFn& merge);
};

class groupAccum {
 public:
  // widths: one per key, below 1 a raw key. No width or more than three
  // makes an accumulator that counts nothing.
  groupAccum(const std::vector<std::int64_t>& widths, NewSinkFn newSink);
  groupAccum(const groupAccum&) = delete;
  groupAccum& operator=(const groupAccum&) = delete;
  ~groupAccum();

  // Charges new groups to mem from now on (a batch at a time); once it
  // refuses, rows of new groups go to a spill group that is never reported
  // and refused() holds the refusal.
  void chargeTo(base::MemoryAccount* mem) { mem_.SetAccount(mem); }
  const std::optional<base::Error>& refused() const { return mem_.Refused(); }

  // The row's group with its count incremented: (group, true); (null, true)
  // for a row in no group (a bucketed key not a finite number whose bucket
  // is a 64-bit integer); (null, false) when the accumulator has no keys.
  std::pair<groupAcc*, bool> accFor(const groupComp* comps, std::size_t nAgg);
  std::int64_t internStr(std::string_view s);
  // accFor of a row whose one raw key is the string s: a dictionary code
  // of each block meets the strings of every block before it, and the group
  // of a known string is then found without hashing its key again.
  std::pair<groupAcc*, bool> accForStr(std::string_view s, std::size_t nAgg);
  Value compValue(std::int64_t raw, std::uint8_t kind) const;
  // Every group once, in no set order.
  void each(const std::function<void(std::vector<Value>, groupAcc&)>& fn);
  std::size_t nGroups() const { return map_.size(); }
  bool bucketed(int i) const { return ((bktMask_ >> i) & 1) != 0; }
  int keys() const { return n_; }
  // Folds src (of the same request) into this accumulator.
  void mergeFrom(groupAccum& src, std::size_t nAgg, const MergeSinksFn& merge);

  int nFilt = 0;

 private:
  groupAcc* findOrAdd(const groupKey& k, std::size_t nAgg);
  groupAcc* spill(std::size_t nAgg);
  std::pair<groupAcc*, bool> enterBuckets(groupKey k, const groupComp* comps, std::size_t nAgg);

  int n_ = 0, bktN_ = 0, rawN_ = 0;
  bool mCmp_ = false;
  std::uint8_t bktMask_ = 0;
  std::int64_t width_[3] = {0, 0, 0};
  groupAcc* mAcc_ = nullptr;
  double mLo_[3] = {0, 0, 0}, mHi_[3] = {0, 0, 0};
  groupKey mKey_;  // raw parts of the memo's key, bucketed parts zero
  NewSinkFn newSink_;
  absl::flat_hash_map<groupKey, groupAcc*> map_;
  std::deque<groupAcc> groups_;
  std::deque<std::string> strVal_;
  absl::flat_hash_map<std::string_view, std::int64_t> strID_;
  std::vector<groupAcc*> strGroup_;  // one raw string key: the group of each string id, or null
  base::MemoryDraw mem_;  // new groups and key texts
  groupAcc spill_;
};

// The bucket of x (w ≥ 1): w · floor(x / w) as a 64-bit integer; nullopt
// for NaN, an infinity, or a bound that is no 64-bit integer.
std::optional<std::int64_t> bucketOf(double x, std::int64_t w);

// The key part of a literal value node; false for a node without a scalar
// value (a list, a record, an expression).
bool litGroupComp(std::string_view node, groupAccum& acc, groupComp& out);

}  // namespace rovel::collections
