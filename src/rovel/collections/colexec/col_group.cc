/*
 * Groups a collection's rows by one to three keys and gathers, per group, a row count, per-filter
 * counts and either numeric statistics or caller-made sinks. groupAccumOver resolves a request
 * against the schema, then tries groupsPar, which narrows column blocks with numeric predicates on
 * one or more workers, and in some cases vecGroupStats, which evaluates the compiled query
 * serially. Both feed rows into a groupAccum through addGroupFromColumns, addBlockEscapeFree or
 * addGroupFromAd, which reads the stored record. A false or null from any of these abandons the
 * whole pass, because rows already counted cannot be taken back. Workers own separate accumulators
 * and pass states, merged after they have ended, and the shape functions then sort the groups.
 */
#include "rovel/collections/colexec/col_group.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "rovel/collections/colexec/col_active.h"
#include "rovel/collections/colexec/col_numeric.h"
#include "rovel/collections/colexec/col_pass.h"
#include "rovel/collections/colexec/col_scope.h"
#include "rovel/collections/colexec/col_vec.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/keyless_query.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/value_order.h"
#include "rovel/collections/query/worker_group.h"
#include "rovel/collections/store/wire_scope.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/vm/vec_eval.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

// ---- the group table ----

std::optional<std::int64_t> bucketOf(double x, std::int64_t w) {
  // The result is the lower bound of x's bucket, rounded toward minus infinity: with w = 5, 12.5
  // gives floor(2.5) * 5 = 10 and -7 gives floor(-1.4) * 5 = -10. A width below 1, NaN and both
  // infinities give no bucket.
  if (w < 1 || std::isnan(x) || std::abs(x) > std::numeric_limits<double>::max()) return std::nullopt;
  const double q = std::floor(x / static_cast<double>(w));
  // Both the quotient's conversion and the product must stay in 64 bits;
  // a bound outside them belongs to no group, like NaN.
  if (!(q >= -9223372036854775808.0 && q < 9223372036854775808.0)) return std::nullopt;
  std::int64_t lo = 0;
  // q can fit in 64 bits while the bound does not: flooring a value near the bottom of the range
  // can put the bound one bucket below it. The checked product turns that case into no group.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(q), w, &lo)) return std::nullopt;
  return lo;
}

// Folds another accumulator's share of the same group into this one: counts and filter counts are
// added index by index, so 3 rows here and 4 there make 7. A group holds either a sink or
// statistics, and the sink branch returns before the statistics are touched. src keeps its own
// values.
void groupAcc::mergeFrom(const groupAcc& src, const MergeSinksFn& merge) {
  n += src.n;
  for (std::size_t i = 0; i < rows.size() && i < src.rows.size(); i++) rows[i] += src.rows[i];
  if (sink) {
    if (merge && src.sink) merge(sink, src.sink);
    return;
  }
  for (std::size_t i = 0; i < stats.size() && i < src.stats.size(); i++) stats[i].merge(src.stats[i]);
}

groupAccum::groupAccum(const std::vector<std::int64_t>& widths, NewSinkFn newSink) : newSink_(std::move(newSink)) {
  // With no key or more than three, the constructor returns before n_ is set; accFor and mergeFrom
  // take n_ == 0 to mean that nothing can be grouped.
  if (widths.empty() || widths.size() > 3) return;
  n_ = static_cast<int>(widths.size());
  for (int i = 0; i < n_; i++) {
    width_[i] = widths[static_cast<std::size_t>(i)];
    // A width below 1 marks a raw key part, grouped by its exact value; a width of 1 or more marks
    // a bucketed part and sets its bit in bktMask_. Widths {0, 10} give rawN_ = 1, bktN_ = 1 and a
    // mask of binary 10.
    if (width_[i] < 1) {
      rawN_++;
    } else {
      bktMask_ |= static_cast<std::uint8_t>(1u << i);
      bktN_++;
    }
  }
  // The remembered group is tested by number ranges alone when all parts are bucketed. One raw
  // part is enough to make accFor compare the raw parts of the key as well.
  mCmp_ = rawN_ > 0;
}

groupAccum::~groupAccum() = default;

groupAcc* groupAccum::spill(std::size_t nAgg) {
  if (newSink_ && !spill_.sink) spill_.sink = newSink_();
  if (!newSink_ && spill_.stats.size() < nAgg) spill_.stats.resize(nAgg);
  if (spill_.rows.size() < static_cast<std::size_t>(nFilt)) spill_.rows.assign(static_cast<std::size_t>(nFilt), 0);
  return &spill_;
}

// Returns the group of a complete key, made on first sight, and does not count the row: accFor and
// enterBuckets increment n themselves, while mergeFrom adds whole counts. The result is not null,
// since a refusal yields the spill group.
groupAcc* groupAccum::findOrAdd(const groupKey& k, std::size_t nAgg) {
  auto [it, fresh] = map_.try_emplace(k, nullptr);
  if (fresh) {
    // The group, its statistics and counters, and its map slot, charged
    // before they are made.
    if (!mem_.Take(static_cast<std::int64_t>(sizeof(groupAcc) + nAgg * sizeof(statsAccum) +
                                        static_cast<std::size_t>(nFilt) * sizeof(std::int64_t) + sizeof(groupKey) +
                                        sizeof(groupAcc*) + 16))) {
      // The slot was inserted with a null group to save a second lookup. It has to go again here,
      // because each and mergeFrom dereference whatever map_ holds.
      map_.erase(it);
      return spill(nAgg);
    }
    // Pointers to groups are kept in map_, in the remembered group, in strGroup_ and in the pass
    // states, across later insertions. groups_ must therefore keep its elements in place as it
    // grows.
    groupAcc& g = groups_.emplace_back();
    if (newSink_) {
      g.sink = newSink_();
    } else {
      g.stats.resize(nAgg);
    }
    g.rows.assign(static_cast<std::size_t>(nFilt), 0);
    it->second = &g;
  }
  return it->second;
}

namespace {

// Gives a key part as a double for bucketing. Real parts carry their bit pattern in raw and are
// cast back, not converted. Strings, booleans, undefined and error values give false, which places
// the row in no bucket.
bool numericPart(const groupComp& p, double& x) {
  if (p.kind == kGroupInt) {
    x = static_cast<double>(p.raw);
    return true;
  }
  if (p.kind == kGroupReal) {
    x = std::bit_cast<double>(p.raw);
    return true;
  }
  return false;
}

}  // namespace

// The slow way for keys with a bucketed part: computes each such part's bucket, finds the group,
// counts the row and remembers the group with its ranges for accFor. A null group with true means
// that the row belongs to no group, which is not a failure; the group remembered before then stays
// in place.
std::pair<groupAcc*, bool> groupAccum::enterBuckets(groupKey k, const groupComp* comps, std::size_t nAgg) {
  double lo[3] = {0, 0, 0};
  for (int i = 0; i < n_; i++) {
    if (!bucketed(i)) continue;
    double x = 0;
    if (!numericPart(comps[i], x)) return {nullptr, true};
    auto b = bucketOf(x, width_[i]);
    if (!b) return {nullptr, true};
    k.raw[i] = *b;
    // The bucket's bound is stored as an integer part whatever the column's kind, so an integer 20
    // and a real 20.5 meet in the same bucket of width 10.
    k.kind[i] = kGroupInt;
    lo[i] = static_cast<double>(*b);
  }
  groupAcc* g = findOrAdd(k, nAgg);
  g->n++;
  for (int i = 0; i < n_; i++) {
    if (!bucketed(i)) continue;
    // A little narrower than [lo, lo + w): values at the very top of a
    // bucket take the full computation, which places them by floor.
    const double top = static_cast<double>(width_[i]) + lo[i];
    // With width 10 and a value of 25 the bucket is 20, so the remembered range starts at 20 and
    // ends a hair below 30. A following 27 is answered from memory.
    mLo_[i] = lo[i];
    mHi_[i] = top - std::abs(top) * 8.881784197001252e-16;
  }
  mKey_ = k;
  for (int i = 0; i < n_; i++) {
    // accFor compares its key with mKey_ before the bucketed parts are filled in. Zeroing them
    // here leaves just the raw parts to differ.
    if (bucketed(i)) mKey_.raw[i] = 0, mKey_.kind[i] = 0;
  }
  mAcc_ = g;
  return {g, true};
}

// Finds and counts the group of one row, so callers must not increment n again. The flag is false
// only when there are no usable keys; a null group with true is a row outside all buckets. comps
// must hold n_ parts, though the call may read them more than once and does not change them.
std::pair<groupAcc*, bool> groupAccum::accFor(const groupComp* comps, std::size_t nAgg) {
  if (n_ == 0) return {nullptr, false};
  groupKey k;
  for (int i = 0; i < n_; i++) {
    if (bucketed(i)) continue;
    k.raw[i] = comps[i].raw;
    k.kind[i] = comps[i].kind;
  }
  if (bktN_ == 0) {
    groupAcc* g = findOrAdd(k, nAgg);
    g->n++;
    return {g, true};
  }
  // Neighbouring rows often fall in the same bucket, so the last group is tried first: raw parts
  // by key, bucketed parts by range. This saves the division and the hash lookup.
  if (mAcc_ != nullptr && (!mCmp_ || k == mKey_)) {
    bool inMemo = true;
    for (int i = 0; i < n_ && inMemo; i++) {
      if (!bucketed(i)) continue;
      double x = 0;
      inMemo = numericPart(comps[i], x) && mLo_[i] <= x && x < mHi_[i];
    }
    if (inMemo) {
      mAcc_->n++;
      return {mAcc_, true};
    }
  }
  return enterBuckets(k, comps, nAgg);
}

// Gives a string a small id, counted up from 0 in order of first sight, so that group keys hold
// fixed-size words. The ids mean something only inside this accumulator. A refusal gives -1, which
// compValue would render as undefined.
std::int64_t groupAccum::internStr(std::string_view s) {
  if (auto it = strID_.find(s); it != strID_.end()) return it->second;
  // Refused: no id (no text is kept; the pass is abandoned).
  if (!mem_.Take(static_cast<std::int64_t>(s.size() + 2 * sizeof(std::string) + 32))) return -1;
  // The copy outlives the block or record the bytes came from; a deque
  // never moves its elements, so the map's views stay valid.
  const std::string& kept = strVal_.emplace_back(s);
  const auto id = static_cast<std::int64_t>(strVal_.size() - 1);
  strID_.emplace(std::string_view(kept), id);
  return id;
}

// For a single raw string key, strGroup_ leads from the string's id straight to its group, sparing
// the lookup in map_. Other key shapes and a refused id, which cannot serve as an index, go
// through accFor. The row is counted exactly once on either way.
std::pair<groupAcc*, bool> groupAccum::accForStr(std::string_view s, std::size_t nAgg) {
  const std::int64_t id = internStr(s);
  const groupComp comp{id, kGroupStr};
  if (n_ != 1 || bktN_ != 0 || id < 0) return accFor(&comp, nAgg);
  const auto i = static_cast<std::size_t>(id);
  if (i < strGroup_.size() && strGroup_[i] != nullptr) {
    strGroup_[i]->n++;
    return {strGroup_[i], true};
  }
  auto got = accFor(&comp, nAgg);
  // The spill group stands for no key.
  if (got.first != nullptr && got.first != &spill_) {
    if (strGroup_.size() <= i) strGroup_.resize(i + 1, nullptr);
    strGroup_[i] = got.first;
  }
  return got;
}

// Turns a stored key part back into a value, the reverse of litGroupComp. The default case serves
// integers and also bucket bounds, so a bucketed real column reports integer lower bounds.
Value groupAccum::compValue(std::int64_t raw, std::uint8_t kind) const {
  switch (kind) {
    case kGroupReal: return NewRealValue(std::bit_cast<double>(raw));
    case kGroupStr:
      if (raw >= 0 && static_cast<std::size_t>(raw) < strVal_.size()) return NewStringValue(strVal_[static_cast<std::size_t>(raw)]);
      return NewUndefinedValue();
    case kGroupBool: return NewBoolValue(raw != 0);
    case kGroupUndef: return NewUndefinedValue();
    case kGroupErr: return NewErrorValue();
    default: return NewIntValue(raw);
  }
}

// Visits the groups in hash order, which is unspecified; callers that show them sort afterwards.
// The group is passed by mutable reference and its key values are built afresh for the call.
void groupAccum::each(const std::function<void(std::vector<Value>, groupAcc&)>& fn) {
  for (auto& [k, g] : map_) {
    std::vector<Value> vals;
    vals.reserve(static_cast<std::size_t>(n_));
    for (int i = 0; i < n_; i++) vals.push_back(compValue(k.raw[i], k.kind[i]));
    fn(std::move(vals), *g);
  }
}

void groupAccum::mergeFrom(groupAccum& src, std::size_t nAgg, const MergeSinksFn& merge) {
  // The refusal is carried over before anything else, so that a merged accumulator reports it even
  // when the other side brought no groups.
  mem_.NoteRefusal(src.mem_);
  if (n_ == 0) return;
  map_.reserve(map_.size() + src.map_.size());
  for (auto& [sk, sg] : src.map_) {
    groupKey k = sk;
    for (int i = 0; i < n_; i++) {
      // String ids are private to an accumulator: id 0 may be "a" in src and "b" here. The text is
      // looked up in src and given an id here, or equal raw words would join unrelated groups.
      if (k.kind[i] == kGroupStr) k.raw[i] = internStr(src.strVal_[static_cast<std::size_t>(k.raw[i])]);
    }
    findOrAdd(k, nAgg)->mergeFrom(*sg, merge);
  }
}

// Reads a literal node as a key part. Reals are keyed by their bit pattern and kinds are kept
// apart, so an integer 5 and a real 5.0 make different raw parts. False means the node is no
// usable scalar, and callers then give up the pass. A string refused memory still returns true,
// with raw -1; the refusal is found later in the accumulator.
bool litGroupComp(std::string_view node, groupAccum& acc, groupComp& out) {
  auto v = wire::ScalarValue(node);
  if (!v) return false;
  switch (v->Kind) {
    case wire::kLitUndefined: out = {0, kGroupUndef}; return true;
    case wire::kLitError: out = {0, kGroupErr}; return true;
    case wire::kLitBool: out = {v->Bool ? 1 : 0, kGroupBool}; return true;
    case wire::kLitInt: out = {v->Int, kGroupInt}; return true;
    case wire::kLitReal: out = {std::bit_cast<std::int64_t>(v->Real), kGroupReal}; return true;
    case wire::kLitString: out = {acc.internStr(v->Str), kGroupStr}; return true;
    default: return false;
  }
}

// Compares key tuples part by part, the first difference deciding; a tuple that is a prefix of the
// other comes first, so (1, 2) precedes (1, 2, 0). Equal tuples give false both ways, as std::sort
// requires.
bool groupTupleLess(const std::vector<Value>& a, const std::vector<Value>& b) {
  for (std::size_t i = 0; i < a.size(); i++) {
    if (i >= b.size()) return false;
    if (CompareValues(a[i], b[i]) < 0) return true;
    if (CompareValues(b[i], a[i]) < 0) return false;
  }
  return a.size() < b.size();
}

namespace {

// ---- the request, resolved ----

struct groupKeyRef {
  std::uint32_t id = 0;
  std::string name;
  std::int64_t width = 0;
};
struct aggRef {
  std::uint32_t id = 0;
  std::string name;
};

// One distinct filter text as a conjunction of numeric predicates.
struct groupFilter {
  std::vector<fieldPred> preds;
};
// Equal filter texts share one entry, so their rows are tested once. With aggregate filters "A >
// 1" and none, and a count filter "A > 1", filters has one entry, colOf is {0, -1} and countOf is
// {0}.
struct groupFilters {
  std::vector<groupFilter> filters;
  std::vector<int> colOf;    // per aggregate column: its filter, -1 none
  std::vector<int> countOf;  // per count filter: its filter
};

// The resolved request, which the passes read through const references and which all workers
// share. The counter nonNumeric is atomic because workers add to it at the same time; memErr is a
// plain pointer target, written outside the workers.
struct groupRequest {
  std::vector<groupKeyRef> keys;
  std::vector<aggRef> aggs;
  std::vector<std::int64_t> widths;
  std::optional<groupFilters> filters;  // none: no filter at all
  BlockCache* cache = nullptr;
  NewSinkFn newSink;
  MergeSinksFn merge;
  std::atomic<std::int64_t>* nonNumeric = nullptr;
  base::MemoryAccount* mem = nullptr;
  std::optional<base::Error>* memErr = nullptr;
  std::size_t nFilt() const { return filters ? filters->filters.size() : 0; }
};

// Says whether an attribute has a column of a kind this code can read. Keys may be strings;
// aggregates must be integer or real.
bool slotKindIn(const adSchema& s, std::uint32_t id, bool strings) {
  const int f = s.byID(id);
  if (f < 0) return false;
  const std::uint8_t k = s.fields[static_cast<std::size_t>(f)].kind;
  return k == kFieldInt || k == kFieldReal || (strings && k == kFieldString);
}

// Fills r's keys, widths and aggregates in the caller's order, which later indexes rely on. The
// limit of three keys matches the fixed comps array of the pass state. On false r may be partly
// filled, and the caller drops it. A bucket width on a string key is accepted; its string values
// then fall in no group.
bool resolveGroupAttrs(const Collection& c, const adSchema& s, const std::vector<GroupSpec>& keys,
                       const std::vector<GroupAggCol>& aggs, groupRequest& r) {
  if (keys.empty() || keys.size() > 3) return false;
  for (const GroupSpec& k : keys) {
    if (k.BucketWidth < 0) return false;
    auto [id, known] = c.internTable().LookupID(k.Attr);
    if (!known || !slotKindIn(s, id, true)) return false;
    r.keys.push_back({id, k.Attr, k.BucketWidth});
    r.widths.push_back(k.BucketWidth);
  }
  for (const GroupAggCol& a : aggs) {
    auto [id, known] = c.internTable().LookupID(a.Attr);
    if (!known || !slotKindIn(s, id, false)) return false;
    r.aggs.push_back({id, a.Attr});
  }
  return true;
}

bool compileGroupFilters(const Collection& c, const adSchema& s, const std::vector<GroupAggCol>& aggs,
                         const std::vector<std::string>& countFilters, groupRequest& r) {
  bool any = !countFilters.empty();
  for (const GroupAggCol& a : aggs) any = any || !a.Filter.empty();
  // r.filters stays unset when nobody filters, which makes nFilt() 0 and keeps the vector path
  // open, since vecGroupStats declines requests with filters.
  if (!any) return true;
  groupFilters f;
  std::vector<std::string> texts;
  // Returns the index of a filter's predicates, reusing an earlier equal text; texts and f.filters
  // grow in step so that one index serves both. A text that does not parse, or does not reduce to
  // at least one numeric predicate on columns, gives -1 and the request is declined.
  const auto compile = [&](const std::string& text) -> int {
    for (std::size_t i = 0; i < texts.size(); i++) {
      if (texts[i] == text) return static_cast<int>(i);
    }
    auto q = vm::Parse(text);
    if (!q || *q == nullptr) return -1;
    // No CurrentTime folding: a filter must hold the same on every record.
    auto preds = numPredsOnFields(c, **q, s);
    if (!preds || preds->empty()) return -1;
    texts.push_back(text);
    f.filters.push_back({std::move(*preds)});
    return static_cast<int>(texts.size() - 1);
  };
  for (const GroupAggCol& a : aggs) {
    if (a.Filter.empty()) {
      // An unfiltered aggregate still takes a place, so that colOf can be indexed by aggregate
      // number. An empty count filter, in contrast, is declined below.
      f.colOf.push_back(-1);
      continue;
    }
    const int i = compile(a.Filter);
    if (i < 0) return false;
    f.colOf.push_back(i);
  }
  for (const std::string& t : countFilters) {
    if (t.empty()) return false;
    const int i = compile(t);
    if (i < 0) return false;
    f.countOf.push_back(i);
  }
  r.filters = std::move(f);
  return true;
}

// ---- one worker's pass state ----

struct groupCol {
  int fieldIdx = -1;
  std::uint32_t id = 0;
  const std::string* name = nullptr;
  bool isStr = false;
  std::optional<numCol> num;
  bool hasDict = false;
  std::vector<std::string_view> entries;
  std::string_view codes;
  int codeW = 1;
  // These keep the decoded bytes alive: entries and codes are views into them and hold no copy.
  // They must not be released while the block is being read.
  BlockCache::Bytes holdE, holdC;
  std::vector<groupAcc*> codeAcc;    // one key: the group of each code
  std::vector<std::int64_t> codeID;  // more keys: string id + 1 of each code, 0 unknown
  // One key: the key string id of each code (null: none), and the group
  // of each key string id met in this pass (null: not yet); ids past the
  // vector's bound in the map, so that one pass never sizes by the table.
  const char* keyIDs = nullptr;  // 4 bytes a code
  BlockCache::Bytes holdK;
  std::vector<groupAcc*> keyAcc;
  absl::flat_hash_map<std::uint32_t, groupAcc*> keyAccFar;
};

// ---- key strings by a process-wide id ----

// A block's dictionary mapped once to ids that stand for the same string in
// every block, held in the block cache beside the block's streams: later
// grouped passes find each code's group through its id instead of hashing
// every block's strings again (a quarter of a grouped pass over a table of
// many blocks, each with its own dictionary of the same thousand owners).
// Ids are never reused. The table is bounded; once it is full, blocks with
// strings it lacks are mapped per pass as before.
class keyStringIDs {
 public:
  // The table is made on first use and is not destroyed, so threads still running at process exit
  // can go on using it.
  static keyStringIDs& get() {
    static auto* t = new keyStringIDs();
    return *t;
  }
  // The ids of entries into out; false when the table has no room for one.
  bool idsOf(const std::vector<std::string_view>& entries, std::vector<std::uint32_t>& out) {
    // Lookup goes in two steps: known strings are read under the shared lock, and the exclusive
    // lock is taken only if some are missing. Blocks that bring no new strings thus do not hold
    // each other up.
    out.resize(entries.size());
    std::vector<std::size_t> missing;
    {
      std::shared_lock l(mu_);
      for (std::size_t i = 0; i < entries.size(); i++) {
        if (auto it = ids_.find(entries[i]); it != ids_.end()) {
          out[i] = it->second;
        } else {
          missing.push_back(i);
        }
      }
    }
    if (missing.empty()) return true;
    std::unique_lock l(mu_);
    for (const std::size_t i : missing) {
      // Another thread may have added the string between the two locks. Without this second look
      // one string could get two ids.
      if (auto it = ids_.find(entries[i]); it != ids_.end()) {
        out[i] = it->second;
        continue;
      }
      // The bounds are 1,048,576 strings and 64 MiB of text. When one is hit, out is left partly
      // filled and must not be used; strings added earlier in this call stay in the table with
      // valid ids.
      if (strs_.size() >= kMaxStrings || bytes_ + entries[i].size() > kMaxBytes) return false;
      // A deque never moves its elements: the map's views stay valid.
      const std::string& kept = strs_.emplace_back(entries[i]);
      bytes_ += kept.size();
      const auto id = static_cast<std::uint32_t>(strs_.size() - 1);
      ids_.emplace(std::string_view(kept), id);
      out[i] = id;
    }
    return true;
  }

 private:
  static constexpr std::size_t kMaxStrings = std::size_t{1} << 20;
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{64} << 20;
  std::shared_mutex mu_;
  absl::flat_hash_map<std::string_view, std::uint32_t> ids_;
  std::deque<std::string> strs_;
  std::uint64_t bytes_ = 0;
};

// The cache key of a block's key string ids: apart from every stream's key
// (block id times 9 plus a kind), which stays far below the top bit.
std::optional<std::uint64_t> keyIDsCacheKey(const columnarBlock& b) {
  if (b.id >= (std::uint64_t{1} << 62) / 9) return std::nullopt;
  return (std::uint64_t{1} << 63) | b.id;
}

// The key string id of each of the block's entries of field f (4 bytes
// each): held with the block in the cache, made once. Null when the table
// has no room.
const char* blockKeyIDs(const columnarBlock& b, int f, const std::vector<std::string_view>& entries,
                                 BlockCache* cache, BlockCache::Bytes& hold) {
  // [field, count, ids...], 4 bytes each.
  const std::size_t want = 8 + 4 * entries.size();
  const auto key = keyIDsCacheKey(b);
  const bool cached = key && cache != nullptr && !cache->closed();
  if (cached) {
    if (auto hit = cache->get(*key); hit && hit->size() == want) {
      std::uint32_t head[2];
      std::memcpy(head, hit->data(), 8);
      // Two string fields of one block share a cache key, so a hit may belong to the other field.
      // Field and entry count must both agree, or the ids are made again.
      if (head[0] == static_cast<std::uint32_t>(f) && head[1] == entries.size()) {
        hold = std::move(hit);
        return hold->data() + 8;
      }
    }
  }
  std::vector<std::uint32_t> ids;
  if (!keyStringIDs::get().idsOf(entries, ids)) return nullptr;
  auto made = std::make_shared<std::string>(want, '\0');
  const std::uint32_t head[2] = {static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(entries.size())};
  std::memcpy(made->data(), head, 8);
  if (!ids.empty()) std::memcpy(made->data() + 8, ids.data(), 4 * ids.size());
  hold = std::move(made);
  if (cached) (void)cache->insert(*key, hold);
  // The pointer is into hold, which the caller keeps as long as it uses the ids. It stays valid
  // whether or not the cache took the entry.
  return hold->data() + 8;
}

// Key string ids below this index a pass's vector of groups.
constexpr std::uint32_t kKeyAccNear = 1 << 16;

// The group of a code of a single raw key already met in this pass, by its
// key string id; null when unknown.
groupAcc* knownCodeGroup(const groupCol& g, std::uint32_t code) {
  if (g.keyIDs == nullptr) return nullptr;
  std::uint32_t id;
  std::memcpy(&id, g.keyIDs + 4 * std::size_t{code}, 4);
  if (id < g.keyAcc.size()) return g.keyAcc[id];
  if (id < kKeyAccNear) return nullptr;
  const auto it = g.keyAccFar.find(id);
  return it != g.keyAccFar.end() ? it->second : nullptr;
}

// The group of code found by its string (its count incremented), kept for
// the block and, by key string id, for the pass's later blocks.
std::pair<groupAcc*, bool> newCodeGroup(groupCol& g, std::uint32_t code, groupAccum& acc, std::size_t nAgg) {
  auto got = acc.accForStr(g.entries[code], nAgg);
  g.codeAcc[code] = got.first;
  if (g.keyIDs != nullptr) {
    std::uint32_t id;
    std::memcpy(&id, g.keyIDs + 4 * std::size_t{code}, 4);
    if (id >= kKeyAccNear) {
      g.keyAccFar[id] = got.first;
    } else {
      if (g.keyAcc.size() <= id) g.keyAcc.resize(static_cast<std::size_t>(id) + 1, nullptr);
      g.keyAcc[id] = got.first;
    }
  }
  return got;
}

// Where a row's cells come from when the columns cannot give them: its
// stored record, read at the pass's snapshot.
struct rowRecord {
  const Collection* c = nullptr;
  std::uint64_t s = 0;
  const colSegment* cs = nullptr;
  const SegWindow* w = nullptr;
  int base = 0;
  std::string* scratch = nullptr;
  // The record of block row r; nullopt when it cannot be read (the row
  // scan has no row then either).
  std::optional<std::string_view> record(int r) const {
    const auto row = static_cast<std::size_t>(base + r);
    if (row >= cs->rows()) return std::nullopt;
    auto rec = c->wireAt(s, *scratch, false, *w, cs->offsetAt(row));
    if (!rec) return std::nullopt;
    return *rec;
  }
};

// The working memory of one worker, reused from block to block to spare allocations. It is not
// locked and must not be shared. The constructor fixes the order of recKeys, keys first and
// aggregates after, which addGroupFromAd relies on when it reads found[keys + a].
struct groupPassState {
  explicit groupPassState(const groupRequest& r, const std::vector<fieldPred>& preds, const Collection* c)
      : lookups(preds), scope(c, r.cache) {
    cols.resize(r.keys.size());
    aggCols.resize(r.aggs.size());
    fcand.resize(r.nFilt());
    pass.assign(r.nFilt(), false);
    for (const groupKeyRef& k : r.keys) recKeys.push_back(wire::NameLookup::Key::Of(k.name));
    for (const aggRef& a : r.aggs) recKeys.push_back(wire::NameLookup::Key::Of(a.name));
    recFound.resize(recKeys.size());
    recNodes.resize(recKeys.size());
    recOut.resize(recKeys.size());
    for (std::size_t i = 0; i < r.nFilt(); i++) filterLookups.emplace_back(r.filters->filters[i].preds);
  }
  candSet cand;
  predScratch sc;
  predLookups lookups;
  colEvalScope scope;  // positional strings of the current block
  std::vector<groupCol> cols;
  std::vector<std::optional<numCol>> aggCols;
  std::vector<candSet> fcand;
  std::vector<bool> pass;
  std::string scratch;
  groupComp comps[3];
  bool wholeBlocks = true;
  // Whole columns of the block for the escape-free path: per key and per
  // aggregate its slot words.
  std::vector<std::vector<std::int64_t>> keyInts, aggInts;
  // The keys' and aggregates' names, found in one pass over a record with
  // inline names; each filter's names likewise.
  std::vector<wire::NameLookup::Key> recKeys;
  wire::NameLookup recNames;
  std::vector<wire::NameLookup::Status> recFound;
  std::vector<std::string_view> recNodes;
  std::vector<std::optional<std::string_view>> recOut;
  std::vector<predLookups> filterLookups;
};

// Points the key columns at a new block. False means that some key cannot be read from columns
// here, and the caller falls back to records for this block. A string column without a dictionary
// is accepted with hasDict false; keyColsAccFor then reads it by position.
bool bindKeyCols(const groupRequest& r, groupPassState& ps, const columnarBlock& b) {
  const bool single = r.keys.size() == 1;
  for (std::size_t i = 0; i < r.keys.size(); i++) {
    groupCol& g = ps.cols[i];
    const int f = b.schema->byID(r.keys[i].id);
    if (f < 0) return false;
    g.fieldIdx = f;
    g.id = r.keys[i].id;
    g.name = &r.keys[i].name;
    const std::uint8_t kind = b.schema->fields[static_cast<std::size_t>(f)].kind;
    g.isStr = kind == kFieldString;
    g.hasDict = false;
    // Left over from the last block, the ids would be indexed with codes of a different
    // dictionary. The pointer is cleared together with the bytes it points into.
    g.keyIDs = nullptr;
    g.holdK.reset();
    g.num.reset();
    if (!g.isStr) {
      if (kind != kFieldInt && kind != kFieldReal) return false;
      g.num = newNumCol(b, f, g.id, r.cache);
      if (!g.num) return false;
      continue;
    }
    if (!b.dictOwns(f)) continue;
    if (!b.dictEntries(f, r.cache, g.entries, &g.holdE)) return false;
    auto codes = b.dictCodes(f, r.cache, &g.holdC);
    if (!codes) return false;
    g.codes = codes->first;
    g.codeW = codes->second == 1 ? 1 : 2;
    // Checked once here so that the row loops can index codes by row without a test: 1000 rows
    // with 2-byte codes need 2000 bytes.
    if (g.codes.size() < static_cast<std::size_t>(b.n) * static_cast<std::size_t>(g.codeW)) return false;
    g.hasDict = true;
    if (single) {
      g.keyIDs = blockKeyIDs(b, f, g.entries, r.cache, g.holdK);
      g.codeAcc.resize(g.entries.size());
      for (std::size_t code = 0; code < g.entries.size(); code++) {
        g.codeAcc[code] = knownCodeGroup(g, static_cast<std::uint32_t>(code));
      }
    } else {
      // The codes now mean other strings, so all are marked unknown again. Strings are interned on
      // first use, which spares the entries that no candidate row uses.
      g.codeID.assign(g.entries.size(), 0);
    }
  }
  // slotString reads through this scope, so it must follow the block before any row is looked at.
  ps.scope.setBlock(&b);
  return true;
}

// The key part of a row from its record: undefined when the record lacks
// the attribute; false for an expression or a list.
bool recordKeyPart(std::string_view rec, const groupKeyRef& k, groupAccum& acc, groupComp& out) {
  auto node = recordAttr(rec, k.id, k.name);
  if (!node) {
    out = {0, kGroupUndef};
    return true;
  }
  return litGroupComp(*node, acc, out);
}

bool keyPartFromRecord(const rowRecord& rr, int r, const groupKeyRef& k, groupAccum& acc, groupComp& out) {
  auto rec = rr.record(r);
  if (!rec) {
    out = {0, kGroupUndef};
    return true;
  }
  return recordKeyPart(*rec, k, acc, out);
}

// The row's group from the key columns: (group, true), (null, true) for no
// group, (null, false) when the columns and the record cannot give the key.
std::pair<groupAcc*, bool> keyColsAccFor(const groupRequest& r, groupPassState& ps, const columnarBlock& b, int row,
                                         groupAccum& acc, const rowRecord& rr) {
  // Each key part comes from the cheapest source that has it: dictionary code, numeric slot,
  // positional string, and last the stored record. A single dictionary key returns from inside the
  // loop, since its code leads straight to the group; other shapes gather their parts in comps for
  // accFor.
  const std::size_t nAgg = r.aggs.size();
  for (std::size_t i = 0; i < ps.cols.size(); i++) {
    groupCol& g = ps.cols[i];
    groupComp& part = ps.comps[i];
    const bool escaped = slotEscaped(b, g.fieldIdx, row);
    if (g.hasDict && !escaped) {
      // A string never falls into a numeric bucket.
      if (acc.bucketed(static_cast<int>(i))) return {nullptr, true};
      std::uint32_t code = static_cast<std::uint8_t>(g.codes[static_cast<std::size_t>(row) * g.codeW]);
      if (g.codeW == 2) {
        // Two-byte codes have the low byte first: bytes 0x34, 0x12 give 0x1234 = 4660. The casts
        // to an unsigned byte stop sign extension of bytes from 0x80 up.
        code |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(g.codes[static_cast<std::size_t>(row) * 2 + 1])) << 8;
      }
      // A code past the dictionary's end names no string, so the pass is given up before the code
      // is used as an index.
      if (code >= g.entries.size()) return {nullptr, false};
      if (ps.cols.size() == 1) {
        if (groupAcc* hit = g.codeAcc[code]; hit != nullptr) {
          hit->n++;
          return {hit, true};
        }
        return newCodeGroup(g, code, acc, nAgg);
      }
      // The stored value is the id plus 1, leaving 0 for a code not met yet. Id 0 is stored as 1
      // and read back as 0.
      if (g.codeID[code] == 0) g.codeID[code] = acc.internStr(g.entries[code]) + 1;
      part = {g.codeID[code] - 1, kGroupStr};
      continue;
    }
    if (g.num && !escaped) {
      auto [v, st] = g.num->cell(row, r.cache);
      if (st == kCellNum) {
        if (v.kind == kFieldBool) {
          part = {v.i, kGroupBool};
        } else if (v.kind == kFieldReal) {
          part = {std::bit_cast<std::int64_t>(v.f), kGroupReal};
        } else {
          part = {v.i, kGroupInt};
        }
        continue;
      }
    } else if (g.isStr && !g.hasDict && !escaped) {
      ps.scope.k = row;
      if (auto s = ps.scope.slotString(g.fieldIdx)) {
        part = {acc.internStr(*s), kGroupStr};
        continue;
      }
    }
    // Escaped, or a cell the slots cannot give: the record decides.
    if (!keyPartFromRecord(rr, row, r.keys[i], acc, part)) return {nullptr, false};
  }
  return acc.accFor(ps.comps, nAgg);
}

// Adds one matching row, read from columns, to its group. A row without a group is skipped with
// true. False comes when a cell or key can be decided neither from slots nor from the record; by
// then the row may be partly counted, so the caller must discard the accumulator.
bool addGroupFromColumns(const groupRequest& r, groupPassState& ps, const columnarBlock& b, int row, groupAccum& acc,
                         const rowRecord& rr) {
  auto [g, ok] = keyColsAccFor(r, ps, b, row, acc, rr);
  if (!ok) return false;
  if (g == nullptr) return true;
  const std::size_t nf = r.nFilt();
  for (std::size_t i = 0; i < nf; i++) {
    // All filters are settled before the aggregates, which look up their own filter's outcome in
    // pass through colOf. An aggregate whose filter fails skips the row, but the row still counts
    // in the group's n.
    ps.pass[i] = ps.fcand[i].test(row);
    if (ps.pass[i]) g->rows[i]++;
  }
  for (std::size_t a = 0; a < r.aggs.size(); a++) {
    if (nf > 0) {
      const int fi = r.filters->colOf[a];
      if (fi >= 0 && !ps.pass[static_cast<std::size_t>(fi)]) continue;
    }
    auto [v, st] = ps.aggCols[a]->cell(row, r.cache);
    // A cell the column cannot decide is read once more from the stored record. What remains
    // undecided ends the pass.
    if (st == kCellUndecided) std::tie(v, st) = ps.sc.fallback(row, r.aggs[a].id, r.aggs[a].name);
    if (st == kCellUndecided) return false;
    if (st == kCellNum) g->addAgg(a, v);
    // Relaxed order is enough, because only the total matters and no other data is published
    // through this counter.
    if (st == kCellNotNum && r.nonNumeric != nullptr) r.nonNumeric->fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

// The value nodes of a record's keys and aggregates, in that order (none:
// absent), read in one pass where the record has inline names.
void findRecordNodes(const groupRequest& r, groupPassState& ps, std::string_view rec,
                     std::optional<std::string_view>* out) {
  const std::size_t n = ps.recKeys.size();
  // The single pass over names works just for records with inline names. If one name comes back
  // unreadable, the results of that pass are dropped for all names and each is looked up by
  // recordAttr instead.
  bool onePass = n > 0 && !wire::Ad(rec).Interned();
  if (onePass) {
    ps.recNames.Reset(rec);
    ps.recNames.FindAll(ps.recKeys.data(), n, ps.recFound.data(), ps.recNodes.data());
    for (std::size_t i = 0; i < n && onePass; i++) onePass = ps.recFound[i] != wire::NameLookup::Status::kUnreadable;
  }
  for (std::size_t i = 0; i < n; i++) {
    if (onePass) {
      out[i] = ps.recFound[i] == wire::NameLookup::Status::kFound ? std::optional(ps.recNodes[i]) : std::nullopt;
    } else if (i < r.keys.size()) {
      out[i] = recordAttr(rec, r.keys[i].id, r.keys[i].name);
    } else {
      const aggRef& a = r.aggs[i - r.keys.size()];
      out[i] = recordAttr(rec, a.id, a.name);
    }
  }
}

// The counterpart of addGroupFromColumns for a stored record; the caller has already checked that
// the record matches. A missing key attribute groups under undefined, and a missing aggregate adds
// nothing. A key or aggregate that is not a literal returns false, since its value would need
// evaluation.
bool addGroupFromAd(const groupRequest& r, groupPassState& ps, std::string_view rec, groupAccum& acc) {
  std::optional<std::string_view>* found = ps.recOut.data();
  findRecordNodes(r, ps, rec, found);
  for (std::size_t i = 0; i < r.keys.size(); i++) {
    if (!found[i]) {
      ps.comps[i] = {0, kGroupUndef};
    } else if (!litGroupComp(*found[i], acc, ps.comps[i])) {
      return false;
    }
  }
  auto [g, ok] = acc.accFor(ps.comps, r.aggs.size());
  if (!ok) return false;
  if (g == nullptr) return true;
  const std::size_t nf = r.nFilt();
  for (std::size_t i = 0; i < nf; i++) {
    auto [m, decided] = wirePredsMatch(rec, r.filters->filters[i].preds, ps.filterLookups[i]);
    if (!decided) return false;
    ps.pass[i] = m;
    if (m) g->rows[i]++;
  }
  for (std::size_t a = 0; a < r.aggs.size(); a++) {
    if (nf > 0) {
      const int fi = r.filters->colOf[a];
      if (fi >= 0 && !ps.pass[static_cast<std::size_t>(fi)]) continue;
    }
    const auto& node = found[r.keys.size() + a];
    if (!node) continue;
    if (!wire::IsLiteralNode(*node)) return false;
    if (auto v = nodeColVal(*node)) {
      g->addAgg(a, *v);
    } else if (r.nonNumeric != nullptr) {
      r.nonNumeric->fetch_add(1, std::memory_order_relaxed);
    }
  }
  return true;
}

// Binds the aggregate columns and the filters' fields to a block; false
// when some column cannot be read there (the block is then read by record).
bool bindBlock(const groupRequest& r, groupPassState& ps, const columnarBlock& b,
               std::vector<std::vector<int>>& filterIdx) {
  if (b.schema == nullptr || !bindKeyCols(r, ps, b)) return false;
  for (std::size_t a = 0; a < r.aggs.size(); a++) {
    const int f = b.schema->byID(r.aggs[a].id);
    if (f < 0) return false;
    ps.aggCols[a] = newNumCol(b, f, r.aggs[a].id, r.cache);
    if (!ps.aggCols[a]) return false;
  }
  filterIdx.resize(r.nFilt());
  for (std::size_t i = 0; i < r.nFilt(); i++) {
    auto idx = resolveFields(b, r.filters->filters[i].preds);
    if (!idx || !numColsReadable(b, *idx, r.cache)) return false;
    filterIdx[i] = std::move(*idx);
  }
  return true;
}

// Each filter's rows among the block's candidates.
bool narrowFilters(const groupRequest& r, groupPassState& ps, const columnarBlock& b,
                   const std::vector<std::vector<int>>& filterIdx) {
  for (std::size_t i = 0; i < r.nFilt(); i++) {
    const auto& preds = r.filters->filters[i].preds;
    candSet& fc = ps.fcand[i];
    // Each filter starts from the rows that already passed the query, so cand must be final before
    // this runs. The filters do not narrow each other: every one gets its own copy.
    fc = ps.cand;
    // When the block's value ranges rule the filter out, its set is emptied without reading a
    // column. The rows stay candidates and still count in their groups.
    if (blockZoneExcludes(b, filterIdx[i], preds)) {
      fc.reset(b.n);
      continue;
    }
    for (std::size_t k = 0; k < preds.size() && fc.live > 0; k++) {
      if (!narrowByField(b, filterIdx[i][k], r.cache, fc, ps.sc, preds[k])) return false;
    }
  }
  return true;
}


// Whether the block's key cells all come from dictionaries or numeric
// slots and its aggregate cells all from slots (no row escaped in any of
// them); then their columns are loaded whole and the rows run without a
// per-cell escape test.
bool loadEscapeFree(const groupRequest& r, groupPassState& ps, const columnarBlock& b) {
  ps.keyInts.resize(ps.cols.size());
  ps.aggInts.resize(r.aggs.size());
  for (std::size_t i = 0; i < ps.cols.size(); i++) {
    const groupCol& g = ps.cols[i];
    if (g.hasDict) {
      // A block's system rows (a load's markers) escape every field but are
      // never candidates: only the candidates' cells must be in the slots
      // (the aggregates' likewise).
      auto d = b.strDictOf(g.fieldIdx);
      if (!(d && d->noEscape) && !slotEscapeFree(b, g.fieldIdx) && !candEscapeFree(b, g.fieldIdx, ps.cand)) {
        return false;
      }
      continue;
    }
    // Numeric keys face a stricter test than the other columns: an escape on any row of the block,
    // candidate or not, sends it to the per-cell loop.
    if (!g.num || !slotEscapeFree(b, g.fieldIdx)) return false;
    ps.keyInts[i].resize(static_cast<std::size_t>(b.n));
    if (!b.loadIntBatch(g.fieldIdx, r.cache, ps.keyInts[i].data())) return false;
  }
  for (std::size_t a = 0; a < r.aggs.size(); a++) {
    const numCol& col = *ps.aggCols[a];
    if (!slotEscapeFree(b, col.fieldIdx) && !candEscapeFree(b, col.fieldIdx, ps.cand)) return false;
    ps.aggInts[a].resize(static_cast<std::size_t>(b.n));
    if (!b.loadIntBatch(col.fieldIdx, r.cache, ps.aggInts[a].data())) return false;
  }
  return true;
}

// The candidate rows of an escape-free block (loadEscapeFree held); false
// when a code lies outside its dictionary.
bool addBlockEscapeFree(const groupRequest& r, groupPassState& ps, groupAccum& acc) {
  const std::size_t nKeys = ps.cols.size(), nAgg = r.aggs.size(), nf = r.nFilt();
  // With one raw dictionary key the code alone finds the group, and accFor is skipped. A bucketed
  // string key does not qualify, as its strings belong to no group.
  const bool single = nKeys == 1 && ps.cols[0].hasDict && !acc.bucketed(0);
  std::vector<std::uint8_t> isReal(nAgg);
  for (std::size_t a = 0; a < nAgg; a++) isReal[a] = ps.aggCols[a]->isReal ? 1 : 0;
  const std::size_t words = ps.cand.words();
  for (std::size_t wi = 0; wi < words; wi++) {
    // Visits the set bits from low to high, m &= m - 1 clearing the lowest. In word 1 the bits
    // 1010 give rows 64 + 1 = 65 and 64 + 3 = 67.
    for (std::uint64_t m = ps.cand.w[wi]; m != 0; m &= m - 1) {
      const std::size_t row = wi * 64 + static_cast<std::size_t>(std::countr_zero(m));
      groupAcc* g = nullptr;
      for (std::size_t i = 0; i < nKeys; i++) {
        groupCol& k = ps.cols[i];
        if (!k.hasDict) {
          const std::int64_t word = ps.keyInts[i][row];
          // The slot word is used as it is: for a real column it already holds the value's bit
          // pattern, which is what a real key part carries.
          ps.comps[i] = k.num->isReal ? groupComp{word, kGroupReal} : groupComp{word, kGroupInt};
          continue;
        }
        if (acc.bucketed(static_cast<int>(i))) break;  // a string in no bucket
        std::uint32_t code = static_cast<std::uint8_t>(k.codes[row * static_cast<std::size_t>(k.codeW)]);
        if (k.codeW == 2) code |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(k.codes[row * 2 + 1])) << 8;
        if (code >= k.entries.size()) return false;
        if (single) {
          g = k.codeAcc[code];
          if (g != nullptr) {
            g->n++;
          } else {
            g = newCodeGroup(k, code, acc, nAgg).first;
          }
          break;
        }
        if (k.codeID[code] == 0) k.codeID[code] = acc.internStr(k.entries[code]) + 1;
        ps.comps[i] = {k.codeID[code] - 1, kGroupStr};
      }
      if (!single) {
        bool inBucket = true;
        // The break above leaves only the loop over keys, with comps partly filled or stale. This
        // test repeats its condition to drop the row before accFor can read them.
        for (std::size_t i = 0; i < nKeys && inBucket; i++) inBucket = !(ps.cols[i].hasDict && acc.bucketed(static_cast<int>(i)));
        if (!inBucket) continue;
        auto got = acc.accFor(ps.comps, nAgg);
        if (!got.second) return false;
        g = got.first;
      }
      if (g == nullptr) continue;
      for (std::size_t i = 0; i < nf; i++) {
        ps.pass[i] = ps.fcand[i].test(static_cast<int>(row));
        if (ps.pass[i]) g->rows[i]++;
      }
      for (std::size_t a = 0; a < nAgg; a++) {
        if (nf > 0) {
          const int fi = r.filters->colOf[a];
          if (fi >= 0 && !ps.pass[static_cast<std::size_t>(fi)]) continue;
        }
        g->addAgg(a, slotColVal(ps.aggInts[a][row], isReal[a] != 0));
      }
    }
  }
  return true;
}

// ---- the numeric pass over one window ----

struct groupPassPlan {
  std::vector<fieldPred> preds;
  bool ct = false;
  zoneScope zp;
};

// One task of a pass: a window, or for a large window without columns a
// range of its frames' offsets.
struct groupTask {
  const scanTask* t = nullptr;
  std::uint64_t from = 0, to = UINT64_MAX;
};

// Adds a window's matching rows to acc. True also covers a window skipped because its zones
// exclude a match; false makes the caller abandon the pass. Blocks are read from columns where
// they can be bound and as records otherwise, so one window may mix both ways.
bool groupPassWindow(const Collection& c, const groupRequest& r, const groupPassPlan& plan, groupPassState& ps,
                     std::uint64_t s, groupAccum& acc, const SegWindow& w, std::uint64_t from = 0,
                     std::uint64_t to = UINT64_MAX) {
  if (plan.ct && !w.ctFree) return false;
  if (zoneExcludes(c, plan.zp, w)) return true;
  bool ok = true;
  const auto recordPath = [&](std::string_view rec) {
    auto [m, decided] = wirePredsMatch(rec, plan.preds, ps.lookups);
    // The outcome is assigned as well as returned: the return value stops the walk, and ok keeps
    // the failure for the final line of the function.
    if (!decided) return ok = false;
    if (!m) return true;
    return ok = addGroupFromAd(r, ps, rec, acc);
  };
  auto cs = colFormOf(w);
  // An active window shared out in ranges is read as records.
  if (cs == nullptr && from == 0 && to == UINT64_MAX) cs = activeCopyOf(c, w);
  if (cs == nullptr || cs->blocks.empty()) return eachWindowRecord(c, s, w, ps.scratch, recordPath, from, to);
  const bool whole = wholeWindowVisible(w, s);
  std::vector<std::vector<int>> filterIdx;
  int base = 0;
  for (const blockRef& bp : cs->blocks) {
    const columnarBlock& b = *bp;
    const int rowBase = base;
    // base moves on before any of the skips below; otherwise a skipped block would shift the rows
    // of all later blocks onto the wrong records.
    base += b.n;
    auto idx = resolveFields(b, plan.preds);
    if (idx && blockZoneExcludes(b, *idx, plan.preds)) continue;
    if (!idx || !numColsReadable(b, *idx, r.cache) || !bindBlock(r, ps, b, filterIdx)) {
      if (!eachBlockRecord(c, s, *cs, w, rowBase, b.n, ps.scratch, recordPath)) return false;
      continue;
    }
    ps.sc.size(b.n);
    // The fallback is bound to this block's first row and must be in place before narrowing, which
    // may already need cells from records.
    ps.sc.fallback = recordCells(c, s, *cs, w, rowBase, ps.scratch);
    setVisible(ps.cand, *cs, w, s, rowBase, b.n, whole && ps.wholeBlocks);
    // Predicates are applied one after the other to the same set, so later ones look at fewer
    // rows, and none is evaluated once the set is empty.
    for (std::size_t k = 0; k < plan.preds.size() && ps.cand.live > 0; k++) {
      if (!narrowByField(b, (*idx)[k], r.cache, ps.cand, ps.sc, plan.preds[k])) return false;
    }
    if (ps.cand.live == 0) continue;
    if (!narrowFilters(r, ps, b, filterIdx)) return false;
    if (loadEscapeFree(r, ps, b)) {
      if (!addBlockEscapeFree(r, ps, acc)) return false;
      continue;
    }
    const rowRecord rr{&c, s, cs.get(), &w, rowBase, &ps.scratch};
    const std::size_t words = ps.cand.words();
    for (std::size_t wi = 0; wi < words; wi++) {
      for (std::uint64_t m = ps.cand.w[wi]; m != 0; m &= m - 1) {
        const int row = static_cast<int>(wi * 64 + static_cast<std::size_t>(std::countr_zero(m)));
        if (!addGroupFromColumns(r, ps, b, row, acc, rr)) return false;
      }
    }
  }
  // Frames that no column row covers are still due and are read as records. Without this step
  // their rows would be missing from the counts.
  return eachUncoveredRecord(c, s, *cs, w, ps.scratch, recordPath) && ok;
}

// ---- serial or parallel workers ----

std::unique_ptr<groupAccum> newAccum(const groupRequest& r) {
  // nFilt and the memory account must be set before the first group is made, because findOrAdd
  // sizes the filter counters and takes the charge at that moment.
  auto a = std::make_unique<groupAccum>(r.widths, r.newSink);
  a->nFilt = static_cast<int>(r.nFilt());
  a->chargeTo(r.mem);
  return a;
}

// Whether the accumulator's groups were refused memory, keeping the refusal
// for the caller.
bool refusedMemory(const groupRequest& r, const groupAccum& a) {
  if (!a.refused()) return false;
  if (r.memErr != nullptr && !*r.memErr) *r.memErr = *a.refused();
  return true;
}

// Runs the numeric pass over all windows, on one accumulator if fewer than two worker slots are
// free, else on one per worker. Null means no answer, either because a row could not be decided or
// because memory was refused; memErr tells the caller which.
std::unique_ptr<groupAccum> groupsPar(const Collection& c, const groupRequest& r, const std::vector<fieldPred>& preds,
                                      const groupRunOptions& opts) {
  ScanTasks tasks = gatherTasksPruned(c, ScanPlan{});
  groupPassPlan plan;
  plan.preds = preds;
  plan.ct = anyCT(preds);
  plan.zp.probes = probesOf(preds);
  plan.zp.ct = plan.ct;
  passSlots held(c, tasks, opts.forceWorkers);
  const std::int64_t slots = held.workers();
  if (slots < 2) {
    auto acc = newAccum(r);
    groupPassState ps(r, plan.preds, &c);
    for (const scanTask& t : tasks.tasks) {
      if (!groupPassWindow(c, r, plan, ps, t.s0, *acc, *t.win) || refusedMemory(r, *acc)) return nullptr;
    }
    return acc;
  }
  // Windows without columns are read record by record, far slower than
  // columns: a large one (the active segment) is shared out in ranges so
  // that it does not hold the pass up.
  std::vector<groupTask> parts;
  const std::uint64_t kPartBytes = opts.partBytes > 0 ? opts.partBytes : 256 << 10;
  for (const scanTask& t : tasks.tasks) {
    const auto cs = colFormOf(*t.win);
    const std::uint64_t used = t.win->used;
    // Such windows stay whole: those with columns, those under two parts in size, and those for
    // which a column copy is wanted, since groupPassWindow asks for the copy only when given the
    // full range.
    if ((cs != nullptr && !cs->blocks.empty()) || used < 2 * kPartBytes || activeCopyWanted(c, *t.win)) {
      parts.push_back({&t});
      continue;
    }
    // At most two ranges per worker and none smaller than a part: 1 MiB with the default 256 KiB
    // parts and 4 workers gives min(8, 4) = 4 ranges. The size test above ensures at least two.
    const std::uint64_t k = std::min<std::uint64_t>(static_cast<std::uint64_t>(slots) * 2, used / kPartBytes);
    for (std::uint64_t i = 0; i < k; i++) {
      // Neighbouring ranges share a bound, so the offsets are divided without a gap. The last has
      // no upper limit.
      parts.push_back({&t, used * i / k, i + 1 == k ? UINT64_MAX : used * (i + 1) / k});
    }
  }
  std::vector<std::unique_ptr<groupAccum>> accs;
  // With one accumulator per worker, rows are added without locks; the price is the merge at the
  // end.
  for (std::int64_t i = 0; i < slots; i++) accs.push_back(newAccum(r));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  {
    WorkerGroup g(&stop);
    for (std::int64_t i = 0; i < slots; i++) {
      g.start([&, i] {
        groupPassState ps(r, plan.preds, &c);
        groupAccum& acc = *accs[static_cast<std::size_t>(i)];
        while (!stop.load(std::memory_order_relaxed)) {
          // Hands out each part to exactly one worker. Relaxed order suffices, because parts is
          // finished before the workers start and only the number itself must be unique.
          const std::size_t t = next.fetch_add(1, std::memory_order_relaxed);
          if (t >= parts.size()) return;
          const scanTask& task = *parts[t].t;
          if (!groupPassWindow(c, r, plan, ps, task.s0, acc, *task.win, parts[t].from, parts[t].to) ||
              acc.refused()) {
            stop.store(true);
            return;
          }
        }
      });
    }
    // The accumulators may be read only after this, when no worker can still write to them.
    g.wait();  // raises a worker's failure once all have ended
  }
  // Refusals are looked at before stop, which a refusal also sets. The other way round the
  // function would return without filling memErr.
  for (const auto& a : accs)
    if (refusedMemory(r, *a)) return nullptr;
  if (stop.load()) return nullptr;
  for (std::size_t i = 1; i < accs.size(); i++) accs[0]->mergeFrom(*accs[i], r.aggs.size(), r.merge);
  // Merging creates groups and interns strings in accs[0], so it can be refused memory even when
  // no worker was.
  if (refusedMemory(r, *accs[0])) return nullptr;
  return std::move(accs[0]);
}

// ---- the vector path ----

std::unique_ptr<groupAccum> vecGroupStats(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                                          const groupRequest& r, bool keyless, const groupRunOptions& opts) {
  if (q == nullptr || !q->Native() || r.filters) return nullptr;
  auto acc = newAccum(r);
  evalSides sides = newEvalSides(c, q, keyless);
  colEvalScope scope(&c, r.cache);
  blockVecSource src(&c, r.cache);
  src.rawPlanes = opts.rawPlanes;
  // Returns the borrowed scratch on every way out, including the early returns and exceptions.
  struct scratchHold {
    std::unique_ptr<vm::VecScratch> s = takeVecScratch();
    ~scratchHold() { giveVecScratch(std::move(s)); }
  } vs;
  groupPassState ps(r, {}, &c);
  std::vector<std::string_view> dictScratch;
  std::vector<std::vector<int>> noFilters;
  std::vector<std::uint64_t> live;
  for (std::size_t sh = 0; sh < c.shardCount(); sh++) {
    // One shard at a time, its windows released before the next.
    Shard::Snapshot snap = c.shard(sh).snapshot();
    const std::uint64_t s = snap.seq;
    for (const SegWindow& w : snap.windows) {
      if (!sides.zones.probes.empty() && c.zoneScopeExcludes(&sides.zones, w)) continue;
      evalSide& side = sides.forWindow(w);
      const auto recordPath = [&](std::uint32_t off) {
        // System frames and records that do not match are passed over with true; only a failure to
        // add a matching row gives false.
        if (!userFrame(w, off) || !side.rm->match(s, w, off)) return true;
        auto rec = c.wireAt(s, ps.scratch, false, w, off);
        if (!rec) return true;  // unreadable: as the row scan, no row
        return addGroupFromAd(r, ps, *rec, *acc);
      };
      const auto cs = colFormOf(w);
      if (cs == nullptr || cs->blocks.empty() || cs->blocks.front()->schema == nullptr) {
        bool ok = true;
        (void)forEachVisibleWindowRef(
            s, [&](const SegWindow&, std::uint32_t off) { return ok = recordPath(off); }, w);
        if (!ok) return nullptr;
        continue;
      }
      // The plan is resolved once per window, against the first block's schema, before mayMatch is
      // asked about any block.
      side.plan.resolve(c, *side.q, *cs->blocks.front()->schema);
      int base = 0;
      for (std::size_t bi = 0; bi < cs->blocks.size(); bi++) {
        const columnarBlock& b = *cs->blocks[bi];
        const int first = base;
        base += b.n;
        const int lim = rowsWithFrames(*cs, first, b.n);
        if (b.schema != nullptr && !side.plan.mayMatch(b, r.cache, dictScratch)) continue;
        if (b.schema == nullptr || !bindBlock(r, ps, b, noFilters)) {
          for (int i = 0; i < lim; i++) {
            const std::uint32_t off = cs->offsetAt(static_cast<std::size_t>(first + i));
            if (visibleAt(w, off, s) && !recordPath(off)) return nullptr;
          }
          continue;
        }
        live.assign(static_cast<std::size_t>(vm::MaskWords(b.n)), 0);
        std::int64_t nLive = 0;
        for (int i = 0; i < lim; i++) {
          const std::uint32_t off = cs->offsetAt(static_cast<std::size_t>(first + i));
          if (!visibleAt(w, off, s) || !userFrame(w, off)) continue;
          // Row 130 sets bit 2 of word 2. The mask holds rows visible at the snapshot that belong
          // to user data, so system rows do not reach the evaluation loop.
          live[static_cast<std::size_t>(i) / 64] |= std::uint64_t{1} << (i % 64);
          nLive++;
        }
        if (nLive == 0) continue;
        ps.sc.fallback = recordCells(c, s, *cs, w, first, ps.scratch);
        const rowRecord rr{&c, s, cs.get(), &w, first, &ps.scratch};
        const vm::Vec* res = nullptr;
        // Blocks with few live rows are cheaper row by row.
        if (4 * nLive >= b.n) {
          src.bind(cs.get(), &b, static_cast<int>(bi));
          auto [v, ok] = vm::VecEval(*side.q, &src, b.n, vs.s.get());
          if (ok) res = v;
        }
        if (res == nullptr) {
          scope.setBlock(&b);
          scope.setGroups(cs.get(), static_cast<int>(bi));
        }
        const Resolver resolver = scope.resolver();
        for (std::size_t wi = 0; wi < live.size(); wi++) {
          for (std::uint64_t m = live[wi]; m != 0; m &= m - 1) {
            const int row = static_cast<int>(wi * 64 + static_cast<std::size_t>(std::countr_zero(m)));
            bool match = false;
            if (res != nullptr) {
              match = res->IsTrue(row);
            } else {
              scope.k = row;
              // Cleared before each row, because it tells whether this evaluation met something
              // the columns could not give. In that case v is ignored and the stored record is
              // matched instead.
              scope.fellBack = false;
              const Value v = side.m->EvalResolved(resolver);
              match = scope.fellBack ? side.rm->match(s, w, cs->offsetAt(static_cast<std::size_t>(first + row)))
                                     : isTrueValue(v);
            }
            if (match && !addGroupFromColumns(r, ps, b, row, *acc, rr)) return nullptr;
          }
        }
      }
      // A converted segment gives every data frame a row; a column copy
      // gives delta records none.
      if (!cs->remnants) {
        bool ok = true;
        forEachUncovered(*cs, w, s, [&](std::uint32_t off) {
          // The callback cannot stop the walk, so after a failure the remaining offsets are merely
          // passed over. ok must not be set back to true by a later record.
          if (ok) ok = recordPath(off);
        });
        if (!ok) return nullptr;
      }
      // Looking after each window limits how long rows go on being added to the spill group after
      // a refusal.
      if (refusedMemory(r, *acc)) return nullptr;
    }
  }
  if (refusedMemory(r, *acc)) return nullptr;
  return acc;
}

// ---- the front door ----

struct accumAnswer {
  std::unique_ptr<groupAccum> acc;
  groupRequest req;
};

std::shared_ptr<const schemaScanState> groupState(const Collection& c) {
  auto st = usableState(c);
  if (st == nullptr || st->schema == nullptr) return nullptr;
  return st;
}

NameList groupNames(const std::vector<GroupSpec>& keys, const std::vector<GroupAggCol>& aggs) {
  NameList names;
  for (const GroupAggCol& a : aggs) names.emplace_back(a.Attr);
  for (const GroupSpec& k : keys) names.emplace_back(k.Attr);
  return names;
}

// Whether a keyless reader may not see a key, an aggregate or what a filter
// reads.
bool keylessHidesGroupAggs(const Collection& c, const std::vector<GroupSpec>& keys,
                           const std::vector<GroupAggCol>& aggs, const std::vector<std::string>& countFilters) {
  if (hiddenFromKeyless(c, nullptr, groupNames(keys, aggs), true)) return true;
  std::vector<std::string> texts;
  for (const GroupAggCol& a : aggs) texts.push_back(a.Filter);
  texts.insert(texts.end(), countFilters.begin(), countFilters.end());
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    auto q = vm::Parse(t);
    if (!q || *q == nullptr || hiddenFromKeyless(c, q->get(), NameList{}, false)) return true;
  }
  return false;
}

// Sets up the request and picks the way to answer. nullopt means that nothing here can answer,
// which the public functions report as false. With all set, q may be null and all rows are grouped
// by the numeric pass with no predicates. Hidden attributes are checked before the request is
// resolved or any row is read.
std::optional<accumAnswer> groupAccumOver(const Collection& c, const vm::Query* q, const std::vector<GroupSpec>& keys,
                                          const std::vector<GroupAggCol>& aggs,
                                          const std::vector<std::string>& countFilters, bool redacted,
                                          NewSinkFn newSink, MergeSinksFn merge, const groupRunOptions& opts,
                                          bool all) {
  auto st = groupState(c);
  if (st == nullptr || (!all && q == nullptr)) return std::nullopt;
  if (redacted && (keylessHidesGroupAggs(c, keys, aggs, countFilters) || (q && hiddenFromKeyless(c, q, NameList{}, false)))) {
    return std::nullopt;
  }
  accumAnswer out;
  groupRequest& r = out.req;
  r.cache = st->cache;
  r.newSink = std::move(newSink);
  r.merge = std::move(merge);
  r.nonNumeric = opts.nonNumeric;
  r.mem = opts.mem;
  r.memErr = opts.memErr;
  if (!resolveGroupAttrs(c, *st->schema, keys, aggs, r)) return std::nullopt;
  if (!compileGroupFilters(c, *st->schema, aggs, countFilters, r)) return std::nullopt;
  if (all) {
    if (!opts.numeric) return std::nullopt;
    out.acc = groupsPar(c, r, {}, opts);
    if (!out.acc) return std::nullopt;
    return out;
  }
  bool tryVector = true;
  if (auto preds = numPredsCT(c, *q, *st->schema); preds && opts.numeric) {
    out.acc = groupsPar(c, r, *preds, opts);
    if (out.acc) return out;
    // A refusal of memory ends the matter here. The vector path would build the same groups again
    // and must not be tried.
    if (opts.memErr != nullptr && *opts.memErr) return std::nullopt;
    // Only a plan folded for CurrentTime may be answered another way.
    tryVector = anyCT(*preds);
  }
  // Reached when the numeric pass was off, could not express the query, or failed on predicates
  // that depend on CurrentTime. A query that an index can prune is declined as well.
  if (!tryVector || !opts.vectors || indexCanPrune(c, *q)) return std::nullopt;
  // This requires that q is already owned by a shared_ptr; a query on the stack would make
  // shared_from_this throw.
  std::shared_ptr<const vm::Query> shared = q->shared_from_this();
  if (redacted) {
    shared = keylessCountQuery(c, shared);
    if (shared == nullptr) return std::nullopt;
  }
  out.acc = vecGroupStats(c, shared, r, redacted, opts);
  if (!out.acc) return std::nullopt;
  return out;
}

// Notes the keys and aggregates that were read. It is called from the shape functions, so requests
// that were declined leave no mark.
void recordGroupReads(const Collection& c, const groupRequest& r) {
  std::vector<std::string> names;
  for (const groupKeyRef& k : r.keys) names.push_back(k.name);
  for (const aggRef& a : r.aggs) names.push_back(a.name);
  c.demand().recordReads(names);
}

// Translates per-filter counts back to the caller's count filters. With countOf {0, 0} and rows
// {5} both repeated filters report 5. Without filters the result is empty.
std::vector<std::int64_t> countOfGroup(const groupRequest& r, const groupAcc& g) {
  std::vector<std::int64_t> out;
  if (!r.filters) return out;
  for (int i : r.filters->countOf) out.push_back(g.rows[static_cast<std::size_t>(i)]);
  return out;
}

GroupStatsResult shapeGroupStats(const Collection& c, accumAnswer& a) {
  std::vector<GroupStats> out;
  out.reserve(a.acc->nGroups());
  a.acc->each([&](std::vector<Value> vals, groupAcc& g) {
    GroupStats gs;
    gs.Values = std::move(vals);
    gs.Count = g.n;
    for (const statsAccum& s : g.stats) gs.Stats.push_back(s.result());
    gs.CountOf = countOfGroup(a.req, g);
    out.push_back(std::move(gs));
  });
  // Groups arrive in hash order, which may change from run to run or with the number of workers.
  // Sorting by key values gives the caller a stable order.
  std::sort(out.begin(), out.end(), [](const GroupStats& x, const GroupStats& y) { return groupTupleLess(x.Values, y.Values); });
  recordGroupReads(c, a.req);
  return {std::move(out), true};
}

// Like shapeGroupStats, but hands over each group's sink in place of finished statistics, with the
// row count and filter counts beside it.
GroupValuesResult shapeGroupValues(const Collection& c, accumAnswer& a) {
  std::vector<GroupValues> out;
  out.reserve(a.acc->nGroups());
  a.acc->each([&](std::vector<Value> vals, groupAcc& g) {
    out.push_back(GroupValues{std::move(vals), g.n, g.sink, countOfGroup(a.req, g)});
  });
  std::sort(out.begin(), out.end(),
            [](const GroupValues& x, const GroupValues& y) { return groupTupleLess(x.Values, y.Values); });
  recordGroupReads(c, a.req);
  return {std::move(out), true};
}

// Passing no sink factory makes the accumulator keep statistics. The flag in the result separates
// a declined request, {empty, false}, from a pass that found no groups, {empty, true}.
GroupStatsResult statsOver(const Collection& c, const vm::Query* q, const std::vector<GroupSpec>& keys,
                           const std::vector<GroupAggCol>& aggs, const std::vector<std::string>& countFilters,
                           bool redacted, const groupRunOptions& opts, bool all) {
  auto a = groupAccumOver(c, q, keys, aggs, countFilters, redacted, nullptr, nullptr, opts, all);
  if (!a) return {{}, false};
  return shapeGroupStats(c, *a);
}

GroupStatsResult statsConstraint(const Collection& c, std::string_view constraint, const std::vector<GroupSpec>& keys,
                                 const std::vector<GroupAggCol>& aggs, const std::vector<std::string>& countFilters,
                                 bool redacted) {
  auto q = vm::Parse(constraint);
  if (!q || *q == nullptr) return {{}, false};
  return statsOver(c, q->get(), keys, aggs, countFilters, redacted, {}, false);
}

// Reduces statistics to the first key's value and the row count, moving the values out of its
// by-value argument. The order of the groups is kept.
GroupCountResult countsOf(GroupStatsResult st) {
  if (!st.second) return {{}, false};
  std::vector<GroupCount> out;
  out.reserve(st.first.size());
  for (GroupStats& g : st.first) {
    out.push_back(GroupCount{g.Values.empty() ? NewUndefinedValue() : std::move(g.Values[0]), g.Count});
  }
  return {std::move(out), true};
}

}  // namespace

GroupStatsResult GroupStatsConstraintAggs(const Collection& c, std::string_view constraint,
                                          const std::vector<GroupSpec>& keys, const std::vector<GroupAggCol>& aggs,
                                          const std::vector<std::string>& countFilters) {
  return statsConstraint(c, constraint, keys, aggs, countFilters, false);
}

GroupStatsResult GroupStatsConstraintAggsRedacted(const Collection& c, std::string_view constraint,
                                                  const std::vector<GroupSpec>& keys,
                                                  const std::vector<GroupAggCol>& aggs,
                                                  const std::vector<std::string>& countFilters) {
  return statsConstraint(c, constraint, keys, aggs, countFilters, true);
}

GroupStatsResult GroupStatsQueryAggs(const Collection& c, const vm::Query* q, const std::vector<GroupSpec>& keys,
                                     const std::vector<GroupAggCol>& aggs,
                                     const std::vector<std::string>& countFilters, bool redacted,
                                     const groupRunOptions& opts) {
  // A null q is declined here, since all is false; groupStatsAs takes the same null to mean all
  // rows.
  return statsOver(c, q, keys, aggs, countFilters, redacted, opts, false);
}

GroupStatsResult groupStatsAs(const Collection& c, const vm::Query* q, const std::vector<GroupSpec>& keys,
                              const std::vector<GroupAggCol>& aggs, const std::vector<std::string>& countFilters,
                              bool redacted, const groupRunOptions& opts) {
  return statsOver(c, q, keys, aggs, countFilters, redacted, opts, q == nullptr);
}

GroupStatsResult GroupStatsAllAggs(const Collection& c, const std::vector<GroupSpec>& keys,
                                   const std::vector<GroupAggCol>& aggs, const std::vector<std::string>& countFilters,
                                   const groupRunOptions& opts) {
  return statsOver(c, nullptr, keys, aggs, countFilters, false, opts, true);
}

GroupStatsResult GroupStatsAllAggsRedacted(const Collection& c, const std::vector<GroupSpec>& keys,
                                           const std::vector<GroupAggCol>& aggs,
                                           const std::vector<std::string>& countFilters) {
  // Default options apply here, so the caller gets no report of non-numeric values or of a memory
  // refusal.
  return statsOver(c, nullptr, keys, aggs, countFilters, true, {}, true);
}

GroupValuesResult GroupValuesConstraintAggs(const Collection& c, std::string_view constraint,
                                            const std::vector<GroupSpec>& keys, const std::vector<GroupAggCol>& aggs,
                                            const std::vector<std::string>& countFilters, const NewSinkFn& newSink,
                                            const MergeSinksFn& merge, bool redacted, const groupRunOptions& opts) {
  // Without a factory the accumulator would silently gather statistics and the returned sinks
  // would be empty, so the request is declined at once.
  if (!newSink) return {{}, false};
  auto q = vm::Parse(constraint);
  if (!q || *q == nullptr) return {{}, false};
  auto a = groupAccumOver(c, q->get(), keys, aggs, countFilters, redacted, newSink, merge, opts, false);
  if (!a) return {{}, false};
  return shapeGroupValues(c, *a);
}

GroupValuesResult GroupValuesAllAggs(const Collection& c, const std::vector<GroupSpec>& keys,
                                     const std::vector<GroupAggCol>& aggs,
                                     const std::vector<std::string>& countFilters, const NewSinkFn& newSink,
                                     const MergeSinksFn& merge, bool redacted, const groupRunOptions& opts) {
  if (!newSink) return {{}, false};
  auto a = groupAccumOver(c, nullptr, keys, aggs, countFilters, redacted, newSink, merge, opts, true);
  if (!a) return {{}, false};
  return shapeGroupValues(c, *a);
}

GroupCountResult GroupCountConstraint(const Collection& c, std::string_view constraint, const std::string& attr) {
  // The width of 0 groups by exact value. With no aggregates and no filters the pass keeps just
  // the row counts.
  return countsOf(statsConstraint(c, constraint, {GroupSpec{attr, 0}}, {}, {}, false));
}

GroupCountResult GroupCountQuery(const Collection& c, const vm::Query* q, const std::string& attr) {
  return countsOf(statsOver(c, q, {GroupSpec{attr, 0}}, {}, {}, false, {}, false));
}

GroupCountResult GroupCountAll(const Collection& c, const std::string& attr) {
  return countsOf(statsOver(c, nullptr, {GroupSpec{attr, 0}}, {}, {}, false, {}, true));
}

}  // namespace rovel::collections
