#include "rovel/collections/aggregate/agg_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

#include "rovel/collections/colexec/col_numeric.h"
#include "rovel/collections/colexec/field_pred.h"
#include "rovel/collections/query/ordered_fanout.h"
#include "rovel/collections/query/projection.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/scan_bodies.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/query/value_order.h"
#include "rovel/collections/query/worker_group.h"
#include "rovel/collections/store/wire_scope.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace rovel::collections {

namespace {

// Rows checked between two calls of the caller's stop test.
constexpr std::uint32_t kStopEvery = 1024;

// For the records of held decoded bodies (query/scan_bodies.h): the entry
// each prepared name reads in each shape, the last of its spellings as the
// lookup by name takes it.
// Records of one shape come in runs, so the entries of the shape last met are
// kept at hand. A copy (each worker's) starts without them: they point into
// the memo they came from.
class shapeSlots {
 public:
  shapeSlots() = default;
  shapeSlots(const shapeSlots& o) : memo_(o.memo_) {}
  shapeSlots& operator=(const shapeSlots& o) {
    memo_ = o.memo_;
    shape_ = nullptr;
    return *this;
  }
  const std::int32_t* of(const bodyLayout& l, const std::vector<wire::NameLookup::Key>& keys) {
    if (l.shape != shape_ || l.gen != gen_) {
      at_ = memo_.of(l, keys.size(), [&](std::size_t k) { return l.entryOf(keys[k]); });
      shape_ = l.shape;
      gen_ = l.gen;
    }
    return at_;
  }

 private:
  wire::ShapeEntries memo_;
  const bodyShape* shape_ = nullptr;
  std::uint64_t gen_ = 0;
  const std::int32_t* at_ = nullptr;
};

// Query slots taken without waiting, given back on every way out.
struct heldSlots {
  QuerySlots& sem;
  std::int64_t n = 0;
  ~heldSlots() {
    if (n > 0) sem.give(n);
  }
};

// The projection of one worker: projectInto with the strings of literal cells
// borrowed from the record, and on a store that interns names the ids of the
// projected names looked up once (ids never change, and every name a record
// of the walked snapshot holds was interned before the walk began). Anything
// but a literal (an expression, a signed number, a malformed node) goes
// through projectInto itself, so the values are the serial scan's.
class borrowedProjection {
 public:
  borrowedProjection(const Collection& c, bool redacted, const NameList& names)
      : scope_(&c.evalCtx(redacted)), names_(names) {
    if (c.Persistent()) {
      // Inline names: every name prepared once, and each record's entries
      // read in one pass for all of them (none when nothing is projected).
      byName_ = !names.empty();
      const bool keyless = &c.evalCtx(redacted) != static_cast<const wireCtx*>(&c);
      for (const std::string& n : names) {
        keys_.push_back(wire::NameLookup::Key::Of(n));
        hides_.push_back(keyless && c.keylessHides(n));
      }
      st_.resize(names.size());
      found_.resize(names.size());
      return;
    }
    if (!c.hasIntern()) return;
    byID_ = true;
    for (const std::string& n : names) {
      auto [id, found] = c.internTable().LookupID(n);
      ids_.push_back(found ? std::optional<std::uint32_t>(id) : std::nullopt);
    }
  }

  void project(std::string_view rec, std::vector<Value>& values, const bodyLayout* lay) {
    scope_.dict = nullptr;
    scope_.ad = rec;
    const wire::Ad ad(rec);
    const bool found = byName_ && (lay != nullptr ? laidOut(rec, *lay) : findAll(rec));
    const bool walked = !found && byID_ && walkOnce(ad);
    for (std::size_t i = 0; i < names_.size(); i++) {
      std::optional<std::string_view> node;
      if (found) {
        if (st_[i] == wire::NameLookup::Status::kFound) node = hides_[i] ? undefinedNode() : found_[i];
      } else if (walked) {
        node = nodes_[i];
      } else if (!byID_) {
        node = wireLookupDictCtx(*scope_.ctx, nullptr, rec, names_[i]);
      } else if (ids_[i]) {
        node = ad.Lookup(*ids_[i]);
      }
      if (!node) {
        values[i] = NewUndefinedValue();
        continue;
      }
      const auto tag = node->empty() ? std::uint8_t{0xFF} : static_cast<std::uint8_t>((*node)[0]);
      std::optional<wire::ScalarView> lit;
      if (tag != wire::TagUnOp && tag != wire::TagParen) lit = wire::ScalarValue(*node);
      if (!lit) {
        projectInto(scope_, rec, names_, values);
        return;
      }
      setLiteral(values[i], *lit);
    }
  }

 private:
  // Every wanted node in one walk of the entries, the last entry of an id
  // winning as in Lookup; false (use Lookup) for a record with hot pairs,
  // which Lookup prefers, or one the walk refuses.
  bool walkOnce(const wire::Ad& ad) {
    bool hot = false;
    if (!ad.ForEachHot([&](std::uint32_t, std::string_view) {
          hot = true;
          return false;
        }) ||
        hot) {
      return false;
    }
    nodes_.assign(ids_.size(), std::nullopt);
    return ad.ForEachIDNode([&](std::uint32_t id, std::string_view node) {
      for (std::size_t i = 0; i < ids_.size(); i++)
        if (ids_[i] == id) nodes_[i] = node;
      return true;
    });
  }

  // The value litToValue gives (a string borrowed from the record, as
  // NewSharedStringValue without an owner gives it), written in place: one
  // call per cell fewer, on the fold's every record.
  static void setLiteral(Value& v, const wire::ScalarView& lit) {
    v.ref.reset();
    v.intVal = 0;
    switch (lit.Kind) {
      case wire::kLitError:
        v.valueType = ValueType::Error;
        return;
      case wire::kLitBool:
        v.valueType = ValueType::Boolean;
        v.intVal = lit.Bool ? 1 : 0;
        return;
      case wire::kLitInt:
        v.valueType = ValueType::Integer;
        v.intVal = lit.Int;
        return;
      case wire::kLitReal:
        v.valueType = ValueType::Real;
        v.intVal = std::bit_cast<std::int64_t>(lit.Real);
        return;
      case wire::kLitString:
        v.valueType = ValueType::String;
        if (lit.Str.empty()) return;
        v.intVal = static_cast<std::int64_t>(lit.Str.size());
        v.ref = std::shared_ptr<const void>(std::shared_ptr<const void>(), lit.Str.data());
        return;
      default:
        v.valueType = ValueType::Undefined;
        return;
    }
  }

  // What findAll finds, from the record's known layout.
  bool laidOut(std::string_view rec, const bodyLayout& lay) {
    const std::int32_t* at = slots_.of(lay, keys_);
    for (std::size_t i = 0; i < keys_.size(); i++) {
      st_[i] = at[i] < 0 ? wire::NameLookup::Status::kAbsent : wire::NameLookup::Status::kFound;
      if (at[i] >= 0) found_[i] = lay.node(rec, static_cast<std::size_t>(at[i]));
    }
    return true;
  }

  // The nodes of every name from the prepared lookups; false (each name by
  // the reader) for a record they cannot read.
  bool findAll(std::string_view rec) {
    look_.Reset(rec);
    look_.FindAll(keys_.data(), keys_.size(), st_.data(), found_.data());
    for (const wire::NameLookup::Status s : st_)
      if (s == wire::NameLookup::Status::kUnreadable) return false;
    return true;
  }

  wireScope scope_;
  const NameList& names_;
  bool byID_ = false;
  bool byName_ = false;
  shapeSlots slots_;
  wire::NameLookup look_;
  std::vector<wire::NameLookup::Key> keys_;
  std::vector<bool> hides_;
  std::vector<wire::NameLookup::Status> st_;
  std::vector<std::string_view> found_;
  std::vector<std::optional<std::uint32_t>> ids_;
  std::vector<std::optional<std::string_view>> nodes_;
};

// A constraint made of numeric comparisons and string equalities on
// attributes, judged on each record's literal cells where the walk meets
// them; a record whose cell is an expression (or sealed) is judged by the
// query's matcher on its decoded tree, as the scan would. This spares the
// general matcher its per-record slot resolution, which is most of a
// filtered fold's time. On a store whose records hold their names inline
// every attribute the constraint names is found in one pass of the record.
class cellFilter {
 public:
  // None when the constraint is not such a conjunction, or names what a
  // redacted caller may not see.
  static std::optional<cellFilter> of(const Collection& c, const aggScanRequest& r) {
    if (!r.query || r.query->ReadsCurrentTime()) return std::nullopt;
    std::vector<vm::Probe> rest;
    auto preds = numPredsOf(c, *r.query, [](std::uint32_t) { return true; }, &rest, c.Persistent());
    if (!preds) return std::nullopt;
    std::vector<strEq> eqs;
    for (const vm::Probe& p : rest) {
      // == of two strings is the equality of their ASCII-folded bytes; any
      // other value beside a string is no match.
      if (p.Op != "==" || p.Vals.size() != 1 || !p.Vals[0].IsString()) return std::nullopt;
      auto [id, known] = c.internTable().LookupID(p.Attr);
      if (!known && !c.Persistent()) return std::nullopt;
      eqs.push_back(strEq{known ? id : kNoAttrID, p.Attr, std::string(p.Vals[0].StringView())});
    }
    for (const fieldPred& p : *preds)
      if (r.redacted && (IsPrivateAttribute(p.name) || c.keylessHides(p.name))) return std::nullopt;
    for (const strEq& e : eqs)
      if (r.redacted && (IsPrivateAttribute(e.name) || c.keylessHides(e.name))) return std::nullopt;
    return cellFilter(c, r, std::move(*preds), std::move(eqs));
  }

  bool matches(std::string_view rec, const bodyLayout* lay) {
    const int v = lay != nullptr ? laidVerdict(rec, *lay) : verdict(rec);
    if (v >= 0) return v == 1;
    auto ad = c_.decodeWireDictAs(nullptr, rec, redacted_);
    if (!ad) return false;
    auto tree = Rovel::FromAST(*ad);
    return matcher_.Matches(tree.get());
  }

 private:
  struct strEq {
    std::uint32_t id = 0;
    std::string name;
    std::string want;
  };

  cellFilter(const Collection& c, const aggScanRequest& r, std::vector<fieldPred> preds, std::vector<strEq> eqs)
      : c_(c), redacted_(r.redacted), preds_(std::move(preds)), eqs_(std::move(eqs)), matcher_(r.query->Matcher()) {
    for (const fieldPred& p : preds_) keys_.push_back(wire::NameLookup::Key::Of(p.name));
    for (const strEq& e : eqs_) keys_.push_back(wire::NameLookup::Key::Of(e.name));
    st_.resize(keys_.size());
    nodes_.resize(keys_.size());
  }

  static int eqVerdict(const strEq& e, std::optional<std::string_view> node) {
    if (!node) return 0;
    // A string cell that reads as a scalar is a literal.
    if (!node->empty() && static_cast<std::uint8_t>((*node)[0]) == wire::TagString) {
      const std::optional<wire::ScalarView> lit = wire::ScalarValue(*node);
      if (lit && lit->Kind == wire::kLitString) return wire::FoldEqualBytes(lit->Str, e.want) ? 1 : 0;
    }
    return wire::IsLiteralNode(*node) ? 0 : -1;
  }

  int judge(std::size_t i, std::optional<std::string_view> node, bool& undecided) const {
    const int v = i < preds_.size() ? nodeVerdict(preds_[i], node) : eqVerdict(eqs_[i - preds_.size()], node);
    undecided = undecided || v < 0;
    return v;
  }

  // judge for a present node, with the small integer a comparison meets
  // most read here: judge and nodeVerdict, out of line, hand their answers
  // through memory.
  int judgeNode(std::size_t i, std::string_view node, bool& undecided) const {
    std::int64_t v = 0;
    if (i < preds_.size() && wire::SmallIntValue(node, v)) return preds_[i].eval(static_cast<double>(v)) ? 1 : 0;
    return judge(i, node, undecided);
  }

  // verdict's answer from the record's known layout, which gives the nodes
  // its one pass of the entries would find.
  int laidVerdict(std::string_view rec, const bodyLayout& lay) {
    const std::int32_t* at = slots_.of(lay, keys_);
    bool undecided = false;
    for (std::size_t i = 0; i < keys_.size(); i++) {
      const int v = at[i] < 0 ? judge(i, std::nullopt, undecided)
                              : judgeNode(i, lay.node(rec, static_cast<std::size_t>(at[i])), undecided);
      if (v == 0) return 0;
    }
    return undecided ? -1 : 1;
  }

  // 1 matches, 0 does not, -1 undecided: a false comparison decides the
  // conjunction whatever the others give.
  int verdict(std::string_view rec) {
    const std::size_t np = preds_.size();
    bool undecided = false;
    auto judge = [&](std::size_t i, std::optional<std::string_view> node) {
      const int v = i < np ? nodeVerdict(preds_[i], node) : eqVerdict(eqs_[i - np], node);
      undecided = undecided || v < 0;
      return v != 0;
    };
    if (!wire::Ad(rec).Interned()) {
      look_.Reset(rec);
      look_.FindAll(keys_.data(), keys_.size(), st_.data(), nodes_.data());
      bool readable = true;
      for (const wire::NameLookup::Status s : st_) readable = readable && s != wire::NameLookup::Status::kUnreadable;
      if (readable) {
        for (std::size_t i = 0; i < keys_.size(); i++) {
          const bool found = st_[i] == wire::NameLookup::Status::kFound;
          if (!judge(i, found ? std::optional<std::string_view>(nodes_[i]) : std::nullopt)) return 0;
        }
        return undecided ? -1 : 1;
      }
    }
    // A name never interned is in no record that holds interned names.
    const bool interned = wire::Ad(rec).Interned();
    for (std::size_t i = 0; i < keys_.size(); i++) {
      const std::uint32_t id = i < np ? preds_[i].fieldID : eqs_[i - np].id;
      const std::string& name = i < np ? preds_[i].name : eqs_[i - np].name;
      if (!judge(i, interned && id == kNoAttrID ? std::nullopt : recordAttr(rec, id, name))) return 0;
    }
    return undecided ? -1 : 1;
  }

  const Collection& c_;
  bool redacted_;
  std::vector<fieldPred> preds_;
  std::vector<strEq> eqs_;
  vm::Matcher matcher_;
  // The names of preds_ then eqs_, prepared for records with inline names.
  std::vector<wire::NameLookup::Key> keys_;
  shapeSlots slots_;
  wire::NameLookup look_;
  std::vector<wire::NameLookup::Status> st_;
  std::vector<std::string_view> nodes_;
};

}  // namespace

std::optional<base::Result<std::vector<AggRow>>> parallelAggregateScan(const Collection& c,
                                                                       const aggScanRequest& r,
                                                                       ScanStats* stats, const AggStop& stop) {
  if (c.hasParents() || c.reverseScan() || c.querySlots() <= 1 || !partFold::takes(r.groupCols, r.aggs))
    return std::nullopt;
  ScanStats gathered;
  gathered.Phases = ScanStats::phases(stats);
  ScanPlan plan;
  plan.query = r.query;
  plan.keyless = r.redacted;
  plan.stats = &gathered;
  ScanTasks g = gatherTasksPruned(c, plan);
  if (g.tasks.size() < 2 || g.bytes < static_cast<std::uint64_t>(aggParallelMinBytes.load())) return std::nullopt;

  // Contiguous runs of tasks, a few per worker so that uneven runs even out.
  heldSlots held{c.querySem()};
  const auto want = std::min<std::int64_t>(static_cast<std::int64_t>(g.tasks.size()), c.queryPar());
  while (held.n < want && held.sem.tryTake()) held.n++;
  if (held.n < 2) return std::nullopt;
  const auto workers = static_cast<std::size_t>(held.n);
  // Every part of a grouped fold builds its groups and is merged on the
  // calling thread: two a worker there.
  const std::size_t nparts = std::min(g.tasks.size(), workers * (r.groupCols.empty() ? 4 : 2));

  std::atomic<std::int64_t> kept{0};
  std::vector<std::unique_ptr<partFold>> parts(nparts);
  for (auto& p : parts) {
    auto made = partFold::make(r.cols, r.groupCols, r.aggs, r.groupIdx, r.argIdx, &kept, r.mem);
    if (!made) return std::nullopt;  // the serial scan reports the request's error
    p = std::move(*made);
  }
  if (!r.cols.empty()) plannerOf(c).recordReads(r.cols);
  std::vector<bool> hidden(r.cols.size(), false);
  if (r.redacted) {
    for (std::size_t i = 0; i < r.cols.size(); i++)
      hidden[i] = IsPrivateAttribute(r.cols[i]) || c.keylessHides(r.cols[i]);
  }

  // With a cell filter the workers walk every record of the pruned
  // windows and judge them themselves.
  const std::optional<cellFilter> filter = cellFilter::of(c, r);
  std::atomic<std::int64_t> matched{0};
  ScanPlan wp = plan;
  wp.stats = nullptr;
  if (filter) wp.query = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> halt{false};
  std::mutex stopMu;
  std::vector<ScanStats> wstats(workers);
  std::vector<PhaseDur> busy(gathered.Phases != nullptr ? workers : 0, PhaseDur{0});
  WorkerGroup group(&halt);
  for (std::size_t w = 0; w < workers; w++) {
    group.start([&, w] {
      TaskWalker walker(c, wp, false);
      borrowedProjection proj(c, r.redacted, r.cols);
      std::optional<cellFilter> judge = filter;
      std::int64_t kept = 0;
      std::vector<Value> row(r.cols.size());
      std::uint32_t sinceStop = kStopEvery - 1;  // the first row asks
      const PhaseTime t0 = PhaseClock::now();
      while (!halt.load(std::memory_order_relaxed)) {
        const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
        if (k >= nparts) break;
        partFold& part = *parts[k];
        const std::size_t from = k * g.tasks.size() / nparts, to = (k + 1) * g.tasks.size() / nparts;
        bool go = true;
        for (std::size_t t = from; go && t < to; t++) {
          go = walker.walk(g.tasks[t], [&](std::string_view, std::string_view rec) {
            if (stop && ++sinceStop >= kStopEvery) {
              sinceStop = 0;
              const std::lock_guard<std::mutex> l(stopMu);
              if (stop()) return false;
            }
            const bodyLayout* lay = walker.layout();
            if (judge) {
              if (!judge->matches(rec, lay)) return true;
              kept++;
            }
            proj.project(rec, row, lay);
            for (std::size_t i = 0; i < row.size(); i++)
              if (hidden[i]) row[i] = NewUndefinedValue();
            return part.add(row) && !halt.load(std::memory_order_relaxed);
          });
        }
        if (!go) halt.store(true, std::memory_order_relaxed);
      }
      if (!busy.empty()) busy[w] += PhaseClock::now() - t0;
      wstats[w] = walker.stats();
      matched.fetch_add(kept, std::memory_order_relaxed);
    });
  }
  ScanStats counted;
  finishScanWorkers(group, wstats, busy, &counted, gathered.Phases);
  if (filter) counted.RowsMatched = matched.load();

  // A refused part fails the request: the serial scan would build the same
  // groups again.
  for (const auto& p : parts)
    if (p->refused()) return std::unexpected(*p->refused());
  for (std::size_t k = 1; k < nparts; k++) parts[0]->mergeLater(*parts[k]);
  if (!parts[0]->exact()) return std::nullopt;
  if (stats != nullptr) {
    stats->addRecordCounters(counted);
    stats->SegmentsTotal += gathered.SegmentsTotal;
    stats->SegmentsPruned += gathered.SegmentsPruned;
    stats->SegmentsScanned += gathered.SegmentsTotal - gathered.SegmentsPruned;
  }
  return parts[0]->finish();
}

namespace {

// One kept row: its order value and its place in scan order (part, then
// row within the part).
struct topRow {
  Value v;  // an integer or a real, never NaN
  std::int64_t part = 0, seq = 0;
  std::vector<Value> row;
};

// The bounded keeper of one part; the root is the worst kept row.
struct topKeep {
  bool desc = false;
  std::vector<topRow> rows;
  // Numbers compare exactly, integers past 2^53 among them.
  bool worse(const topRow& a, const topRow& b) const {
    if (const int c = compareNumbers(a.v, b.v); c != 0) return desc ? c < 0 : c > 0;
    return a.part != b.part ? a.part > b.part : a.seq > b.seq;
  }
  // Whether a row of value v at this place would be kept.
  bool wants(const Value& v, std::int64_t part, std::int64_t seq, std::int64_t k) const {
    if (static_cast<std::int64_t>(rows.size()) < k) return true;
    return worse(rows.front(), topRow{v, part, seq, {}});
  }
  void add(topRow r, std::int64_t k) {
    auto heapLess = [this](const topRow& a, const topRow& b) { return worse(b, a); };
    if (static_cast<std::int64_t>(rows.size()) >= k) {
      std::pop_heap(rows.begin(), rows.end(), heapLess);
      rows.pop_back();
    }
    rows.push_back(std::move(r));
    std::push_heap(rows.begin(), rows.end(), heapLess);
  }
};

std::optional<Value> rankValue(const Value& v) {
  if (v.IsInteger()) return NewIntValue(v.intVal);
  if (!v.IsReal() || std::isnan(v.AsReal())) return std::nullopt;
  return NewRealValue(v.AsReal());
}

}  // namespace

std::optional<std::vector<std::vector<Value>>> parallelTopK(const Collection& c, std::shared_ptr<const vm::Query> q,
                                                            const NameList& cols, std::size_t orderIndex, bool desc,
                                                            std::int64_t k, bool redacted, ScanStats* stats) {
  if (k <= 0 || orderIndex >= cols.size() || c.hasParents() || c.reverseScan() || c.querySlots() <= 1)
    return std::nullopt;
  const aggScanRequest r{q, cols, {}, {}, {}, {}, redacted};
  ScanStats gathered;
  gathered.Phases = ScanStats::phases(stats);
  ScanPlan plan;
  plan.query = q;
  plan.keyless = redacted;
  plan.stats = &gathered;
  ScanTasks g = gatherTasksPruned(c, plan);
  if (g.tasks.size() < 2 || g.bytes < static_cast<std::uint64_t>(aggParallelMinBytes.load())) return std::nullopt;
  heldSlots held{c.querySem()};
  const auto want = std::min<std::int64_t>(static_cast<std::int64_t>(g.tasks.size()), c.queryPar());
  while (held.n < want && held.sem.tryTake()) held.n++;
  if (held.n < 2) return std::nullopt;
  const auto workers = static_cast<std::size_t>(held.n);
  const std::size_t nparts = std::min(g.tasks.size(), workers * 4);
  if (!cols.empty()) plannerOf(c).recordReads(cols);
  std::vector<bool> hidden(cols.size(), false);
  if (redacted) {
    for (std::size_t i = 0; i < cols.size(); i++) hidden[i] = IsPrivateAttribute(cols[i]) || c.keylessHides(cols[i]);
  }
  const std::optional<cellFilter> filter = cellFilter::of(c, r);
  std::atomic<std::int64_t> matched{0};
  ScanPlan wp = plan;
  wp.stats = nullptr;
  if (filter) wp.query = nullptr;
  std::vector<topKeep> parts(nparts, topKeep{desc, {}});
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> next{0};
  std::atomic<bool> halt{false};
  std::vector<ScanStats> wstats(workers);
  std::vector<PhaseDur> busy(gathered.Phases != nullptr ? workers : 0, PhaseDur{0});
  WorkerGroup group(&halt);
  for (std::size_t w = 0; w < workers; w++) {
    group.start([&, w] {
      TaskWalker walker(c, wp, false);
      borrowedProjection proj(c, redacted, cols);
      std::optional<cellFilter> judge = filter;
      std::int64_t kept = 0;
      std::vector<Value> row(cols.size());
      const PhaseTime t0 = PhaseClock::now();
      while (!halt.load(std::memory_order_relaxed)) {
        const std::size_t p = next.fetch_add(1, std::memory_order_relaxed);
        if (p >= nparts) break;
        topKeep& part = parts[p];
        std::int64_t seq = 0;
        const std::size_t from = p * g.tasks.size() / nparts, to = (p + 1) * g.tasks.size() / nparts;
        for (std::size_t t = from; t < to; t++) {
          const bool walked = walker.walk(g.tasks[t], [&](std::string_view, std::string_view rec) {
            const bodyLayout* lay = walker.layout();
            if (judge) {
              if (!judge->matches(rec, lay)) return true;
              kept++;
            }
            proj.project(rec, row, lay);
            const std::int64_t here = seq++;
            if (hidden[orderIndex]) return true;
            auto v = rankValue(row[orderIndex]);
            if (!v || !part.wants(*v, static_cast<std::int64_t>(p), here, k)) return true;
            topRow kr{std::move(*v), static_cast<std::int64_t>(p), here, row};
            for (std::size_t i = 0; i < kr.row.size(); i++) {
              if (hidden[i]) {
                kr.row[i] = NewUndefinedValue();
              } else if (kr.row[i].IsString()) {
                // Strings may be borrowed from the record: the kept row owns its own.
                kr.row[i] = NewStringValue(kr.row[i].StringView());
              }
            }
            part.add(std::move(kr), k);
            return true;
          });
          if (!walked) failed.store(true, std::memory_order_relaxed);
        }
      }
      if (!busy.empty()) busy[w] += PhaseClock::now() - t0;
      wstats[w] = walker.stats();
      matched.fetch_add(kept, std::memory_order_relaxed);
    });
  }
  ScanStats counted;
  finishScanWorkers(group, wstats, busy, &counted, gathered.Phases);
  if (filter) counted.RowsMatched = matched.load();
  // A walk cut short is left to the serial scan.
  if (failed.load()) return std::nullopt;
  topKeep all{desc, {}};
  for (auto& part : parts)
    for (auto& kr : part.rows)
      if (all.wants(kr.v, kr.part, kr.seq, k)) all.add(std::move(kr), k);
  std::sort(all.rows.begin(), all.rows.end(), [&](const topRow& a, const topRow& b) { return all.worse(b, a); });
  std::vector<std::vector<Value>> out;
  out.reserve(all.rows.size());
  for (auto& kr : all.rows) out.push_back(std::move(kr.row));
  if (stats != nullptr) {
    stats->addRecordCounters(counted);
    stats->SegmentsTotal += gathered.SegmentsTotal;
    stats->SegmentsPruned += gathered.SegmentsPruned;
    stats->SegmentsScanned += gathered.SegmentsTotal - gathered.SegmentsPruned;
  }
  return out;
}

}  // namespace rovel::collections
