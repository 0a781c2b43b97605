// The aggregate ladder of a mutable table: live count, count from columns,
// the column-statistics and expression-row rungs, and the projected scan
// through the row engine, which answers everything.
//
// Ungrouped and grouped statistics and value streams of numeric attributes
// come from the columns of sealed segments; expression rows are not kept in
// columns yet, so that source declines and its rung passes the request on.
#include "base/memory_budget.h"
#include "rovel/collections/colexec/col_exprrows.h"
#include <memory>
#include <optional>

#include "rovel/collections/aggregate/agg_scan.h"
#include "rovel/collections/aggregate/index_count.h"
#include "rovel/collections/aggregate/column_rungs.h"
#include "rovel/collections/colexec/col_group.h"
#include "rovel/collections/colexec/col_numeric.h"
#include "rovel/collections/match/query_explain.h"
#include "rovel/collections/aggregate/ladder.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/keyless_query.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/query/worker_group.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/agg_rows.h"
#include "rovel/db/db.h"
#include "rovel/db/internal.h"
#include "rovel/db/read_gate.h"
#include "rovel/private_attrs.h"

namespace rovel::db {

namespace {

namespace agg = collections;

// The query of a statistics request: a constraint that holds for every row
// leaves q null; false when the constraint does not compile.
bool compiled(std::string_view constraint, vm::QueryPtr& q) {
  if (agg::IsMatchAll(constraint)) return true;
  auto c = internal::compileConstraint(constraint);
  if (!c || *c == nullptr) return false;
  q = *c;
  return true;
}

// The table's column sources: what the store can answer from its columns.
class tableColumns final : public agg::GroupStatsSource, public agg::GroupValuesSource, public agg::ExprRowsSource {
 public:
  tableColumns(DB& db, bool redacted, base::MemoryAccount* mem) : db_(db), redacted_(redacted), mem_(mem) {}
  // The memory account's refusal that stopped a column pass, which the rung
  // reports instead of declining: the row scan would build the same groups.
  mutable std::optional<base::Error> memErr;
  agg::GroupStatsResult GroupStatsAllAggs(const std::vector<agg::GroupSpec>& specs,
                                          const std::vector<agg::GroupAggCol>& aggCols,
                                          const std::vector<std::string>& filters) override {
    return groupStats(nullptr, specs, aggCols, filters);
  }
  agg::GroupStatsResult GroupStatsConstraintAggs(std::string_view constraint, const std::vector<agg::GroupSpec>& specs,
                                                 const std::vector<agg::GroupAggCol>& aggCols,
                                                 const std::vector<std::string>& filters) override {
    vm::QueryPtr q;
    if (!compiled(constraint, q)) return declined();
    if (q == nullptr) return groupStats(nullptr, specs, aggCols, filters);
    return groupStats(q.get(), specs, aggCols, filters);
  }
  agg::GroupValuesResult GroupValuesAllAggs(const std::vector<agg::GroupSpec>& specs,
                                            const std::vector<agg::GroupAggCol>& aggCols,
                                            const agg::NewSinkFn& newSink, const agg::MergeSinksFn& merge,
                                            const std::vector<std::string>& filters) override {
    return collections::GroupValuesAllAggs(db_.store(), specs, aggCols, filters, newSink, merge, redacted_, charged());
  }
  agg::GroupValuesResult GroupValuesConstraintAggs(std::string_view constraint,
                                                   const std::vector<agg::GroupSpec>& specs,
                                                   const std::vector<agg::GroupAggCol>& aggCols,
                                                   const std::vector<std::string>& filters,
                                                   const agg::NewSinkFn& newSink,
                                                   const agg::MergeSinksFn& merge) override {
    if (agg::IsMatchAll(constraint)) {
      return collections::GroupValuesAllAggs(db_.store(), specs, aggCols, filters, newSink, merge, redacted_,
                                             charged());
    }
    return collections::GroupValuesConstraintAggs(db_.store(), constraint, specs, aggCols, filters, newSink, merge,
                                                  redacted_, charged());
  }
  bool EvalExprRows(std::string_view constraint, const std::vector<std::string>& exprs, bool redacted,
                    collections::ScanStats* stats, const agg::AggRowConsumer& consumer) override {
    vm::QueryPtr q;
    if (!compiled(constraint, q)) return false;
    if (q == nullptr) {
      auto all = vm::Parse("true");
      if (!all || *all == nullptr) return false;
      q = *all;
    }
    return collections::EvalExprRows(db_.store(), q, exprs, redacted, stats, consumer);
  }
  agg::GroupValuesPassFn valuesPass(std::string_view constraint) const {
    return agg::GroupValuesPassOver(db_.store(), std::string(constraint), redacted_, mem_, &memErr);
  }
  // The statistics of attr over the rows matching constraint; declined when
  // some matching row holds a value that is not a number, which COUNT, MIN
  // and MAX of the row engine would see.
  std::pair<agg::NumStats, bool> numStats(std::string_view constraint, const std::string& attr) const {
    vm::QueryPtr q;
    if (!compiled(constraint, q)) return {{}, false};
    auto [st, ok] = collections::NumStatsChecked(db_.store(), q.get(), attr, redacted_);
    if (!ok || st.nonNumeric) return {{}, false};
    return {st.stats, true};
  }
  bool numValues(std::string_view constraint, const std::string& attr, const std::function<agg::NumWorker()>& newWorker,
                 const std::function<void()>& finish) const {
    return redacted_ ? db_.NumValuesRedacted(constraint, attr, newWorker, finish)
                     : db_.NumValues(constraint, attr, newWorker, finish);
  }

 private:
  agg::GroupStatsResult declined() const { return {{}, false}; }
  // A pass whose new groups draw from the request's account.
  agg::groupRunOptions charged() const { return {.mem = mem_, .memErr = &memErr}; }
  agg::GroupStatsResult groupStats(const vm::Query* q, const std::vector<agg::GroupSpec>& specs,
                                   const std::vector<agg::GroupAggCol>& aggCols,
                                   const std::vector<std::string>& filters) const {
    return internal::columnGroupStats(db_.store(), q, specs, aggCols, filters, redacted_, mem_, &memErr);
  }
  DB& db_;
  bool redacted_;
  base::MemoryAccount* mem_;
};

bool oneCountStar(const agg::AggRequest& r) { return agg::OneCountStar(r.GroupCols, r.Aggs); }

agg::AggAnswer countRow(std::int64_t n) {
  AggRow row;
  row.Values.push_back(std::to_string(n));
  row.TypedValues.push_back(NewIntValue(n));
  return {{std::move(row)}, true, std::nullopt};
}

// A redacted caller's request that names a private attribute anywhere: the
// redacted scan hides it, so no shortcut may answer from what it holds.
bool namesPrivate(const agg::AggRequest& r) {
  for (const auto& n : agg::requestAttrs(r))
    if (IsPrivateAttribute(n)) return true;
  return false;
}

agg::AggAnswer answerOf(base::Result<std::vector<AggRow>> out) {
  if (!out) return agg::AggAnswer{{}, false, out.error()};
  return agg::AggAnswer{std::move(*out), true, std::nullopt};
}

// The scan folded on the scan workers where that is exact, else the serial
// projected scan through the row engine.
agg::AggAnswer projectedScanAnswer(DB& db, const agg::AggRequest& r, collections::ScanStats* stats,
                                   const std::function<bool()>& stop, bool redacted, base::MemoryAccount& mem) {
  const AggLayout l = AggProjection(r.GroupCols, r.Aggs);
  const std::string text = agg::IsMatchAll(r.Constraint) ? std::string("true") : r.Constraint;
  auto q = internal::compileTimed(text, stats);
  if (!q) return agg::AggAnswer{{}, false, q.error()};
  if (const ReadGateHold gate(db); gate) {
    // A constraint that holds everywhere is not evaluated record by record.
    const agg::aggScanRequest req{text == "true" ? nullptr : *q, l.cols,   r.GroupCols, r.Aggs,
                                  l.groupIdx,                    l.argIdx, redacted,   &mem};
    try {
      if (auto folded = agg::parallelAggregateScan(db.store(), req, stats, stop)) return answerOf(std::move(*folded));
    } catch (const agg::WorkerPanic& p) {
      return agg::AggAnswer{{}, false, p.Unwrap() ? *p.Unwrap() : base::Error::New(p.Error())};
    }
  }
  auto scan = db.gated<std::vector<Value>>(internal::projectedRowsSeq(db.store(), *q, l.cols, stats, redacted));
  return answerOf(AggregateValues(scan, l.cols, r.GroupCols, stop, r.Aggs, l.groupIdx, l.argIdx, &mem));
}

using agg::kIndexedAggMaxShare;
using agg::kPostingsCountMaxShare;

// Any aggregate of a constraint the indexes serve selectively: the row
// engine over the projected rows of only the candidate records the index
// names, each judged on the whole constraint. The full scan's answer, since
// it is the same engine over the same matching rows.
agg::AggAnswer indexedScanAnswer(DB& db, const agg::AggRequest& r, collections::ScanStats* stats,
                                 const std::function<bool()>& stop, bool redacted, base::MemoryAccount& mem) {
  if (agg::IsMatchAll(r.Constraint)) return agg::AggAnswer{};
  auto q = internal::compileConstraint(r.Constraint);
  if (!q || *q == nullptr) return agg::AggAnswer{};
  {
    const ReadGateHold gate(db);
    if (!gate) return agg::AggAnswer{};
    // The read must go through an index at all; how much of the table it
    // visits is judged on the planner's estimate that EXPLAIN shows, so that
    // the plan names the path this takes.
    if (!indexedReadShare(db.store(), *q, redacted, true)) return agg::AggAnswer{};
    const collections::QueryExplain ex = collections::ExplainQuery(db.store(), *q);
    if ((ex.Plan != "indexed" && ex.Plan != "indexed-union") || !agg::IndexedReadWithin(ex.EstVisited, ex.TotalAds))
      return agg::AggAnswer{};
  }
  const AggLayout l = AggProjection(r.GroupCols, r.Aggs);
  auto scan = db.gated<std::vector<Value>>(internal::projectedRowsSeq(db.store(), *q, l.cols, stats, redacted));
  return answerOf(AggregateValues(scan, l.cols, r.GroupCols, stop, r.Aggs, l.groupIdx, l.argIdx, &mem));
}

agg::AggAnswer postingsCountAnswer(DB& db, const agg::AggRequest& r, collections::ScanStats* stats, bool redacted) {
  if (!oneCountStar(r) || agg::IsMatchAll(r.Constraint)) return agg::AggAnswer{};
  auto q = internal::compileConstraint(r.Constraint);
  if (!q || *q == nullptr) return agg::AggAnswer{};
  const ReadGateHold gate(db);
  if (!gate) return agg::AggAnswer{};
  auto n = collections::CountFromPostings(db.store(), *q, redacted, stats, kPostingsCountMaxShare);
  if (!n) n = collections::CountNoNumber(db.store(), *q, redacted, stats, kIndexedAggMaxShare);
  return n ? countRow(n->n) : agg::AggAnswer{};
}

}  // namespace

collections::GroupStatsResult internal::columnGroupStats(const collections::Collection& store, const vm::Query* q,
                                                         const std::vector<collections::GroupSpec>& specs,
                                                         const std::vector<collections::GroupAggCol>& aggCols,
                                                         const std::vector<std::string>& filters, bool redact,
                                                         base::MemoryAccount* mem,
                                                         std::optional<base::Error>* memErr) {
  std::atomic<std::int64_t> other{0};
  auto out = collections::groupStatsAs(store, q, specs, aggCols, filters, redact,
                                       collections::groupRunOptions{.nonNumeric = &other, .mem = mem, .memErr = memErr});
  if (!out.second || other.load() > 0) return {{}, false};
  return out;
}

base::Result<std::vector<AggRow>> DB::aggregateColsAs(std::string_view constraint,
                                                      const std::vector<GroupCol>& groupCols,
                                                      const std::vector<AggSpec>& aggs,
                                                      collections::ScanStats* stats,
                                                      const std::function<bool()>& stop, bool redacted,
                                                      std::string* rung) {
  // One account for the whole request, shared by its scan workers; it
  // outlives the rungs, which hold its address.
  base::MemoryAccount mem(base::MemoryBudget::Server(), "aggregate");
  auto cols = std::make_shared<tableColumns>(*this, redacted, &mem);
  std::vector<agg::AggStrategyPtr> rungs;
  // Shortcut rungs decline for a redacted caller whose request names a
  // private attribute. Every rung is asked about the one request: its names
  // (a parse of the constraint) are looked at once.
  auto privateNamed = std::make_shared<std::optional<bool>>();
  auto shortcut = [&](std::string name, std::function<agg::AggAnswer(const agg::AggRequest&)> fn) {
    rungs.push_back(
        agg::makeRung(std::move(name), [redacted, privateNamed, fn = std::move(fn)](const agg::AggRequest& r) {
          if (redacted) {
            if (!privateNamed->has_value()) *privateNamed = namesPrivate(r);
            if (**privateNamed) return agg::AggAnswer{};
          }
          return fn(r);
        }));
  };
  shortcut("live-count", [this](const agg::AggRequest& r) {
    if (!oneCountStar(r) || !agg::IsMatchAll(r.Constraint) || store().Chained()) return agg::AggAnswer{};
    return countRow(Len());
  });
  // A count of a range on one value-indexed attribute from its postings, or
  // of the records whose value of it is no number, reading only the records
  // they cannot vouch for.
  shortcut("index-postings", [this, stats, redacted](const agg::AggRequest& r) {
    return postingsCountAnswer(*this, r, stats, redacted);
  });
  // Before the column rungs: a selective index reads a few records, where
  // they would read the columns of every segment.
  shortcut("indexed-scan", [this, stats, stop, redacted, &mem](const agg::AggRequest& r) {
    return indexedScanAnswer(*this, r, stats, stop, redacted, mem);
  });
  shortcut("count-constraint", [this, redacted](const agg::AggRequest& r) {
    if (!oneCountStar(r) || agg::IsMatchAll(r.Constraint)) return agg::AggAnswer{};
    auto [n, ok] = redacted ? CountConstraintRedacted(r.Constraint) : CountConstraint(r.Constraint);
    return ok ? countRow(n) : agg::AggAnswer{};
  });
  shortcut("columnar-aggregate", [cols](const agg::AggRequest& r) {
    auto [rows, ok] = agg::ColumnarAggregate([&](const std::string& a) { return cols->numStats(r.Constraint, a); },
                                             r.GroupCols, r.Aggs);
    return agg::AggAnswer{std::move(rows), ok, std::nullopt};
  });
  shortcut("columnar-user-aggregate", [cols, &mem](const agg::AggRequest& r) {
    return agg::ColumnarUserAggregate(
        [&](const std::string& a, const std::function<agg::NumWorker()>& newWorker,
            const std::function<void()>& finish) { return cols->numValues(r.Constraint, a, newWorker, finish); },
        r.GroupCols, r.Aggs, &mem);
  });
  shortcut("grouped-user-columns", [cols](const agg::AggRequest& r) {
    agg::AggAnswer a = agg::GroupedUserFromColumns(*cols, r.Constraint, r.GroupCols, r.Aggs);
    if (cols->memErr) return agg::AggAnswer{{}, false, *cols->memErr};
    return a;
  });
  shortcut("grouped-columns", [cols](const agg::AggRequest& r) {
    auto [rows, ok] = agg::GroupedFromColumns(*cols, r.Constraint, r.GroupCols, r.Aggs);
    if (cols->memErr) return agg::AggAnswer{{}, false, *cols->memErr};
    return agg::AggAnswer{std::move(rows), ok, std::nullopt};
  });
  shortcut("grouped-distribution-columns", [cols](const agg::AggRequest& r) {
    agg::AggAnswer a = agg::GroupedDistributionsFromColumns(cols->valuesPass(r.Constraint), r.GroupCols, r.Aggs);
    if (cols->memErr) return agg::AggAnswer{{}, false, *cols->memErr};
    return a;
  });
  shortcut("grouped-vector", [cols, redacted, stats, stop, &mem](const agg::AggRequest& r) {
    return agg::GroupedFromVectors(*cols, redacted, stats, stop, r.Constraint, r.GroupCols, r.Aggs, &mem);
  });
  rungs.push_back(agg::makeRung("projected-scan", [this, stats, stop, redacted, &mem](const agg::AggRequest& r) {
    return projectedScanAnswer(*this, r, stats, stop, redacted, mem);
  }));
  const agg::AggRequest request{std::string(constraint), groupCols, aggs};
  return agg::runAggLadderNoted(rungs, stats, request, rung);
}

std::pair<collections::NumStats, bool> DB::NumStats(std::string_view constraint, const std::string& attr) const {
  vm::QueryPtr q;
  if (!compiled(constraint, q)) return {{}, false};
  return collections::NumStatsQuery(*c_, q.get(), attr);
}

std::pair<collections::NumStats, bool> DB::numStatsRedacted(std::string_view constraint,
                                                            const std::string& attr) const {
  vm::QueryPtr q;
  if (!compiled(constraint, q)) return {{}, false};
  return collections::NumStatsQueryRedacted(*c_, q.get(), attr);
}

bool DB::NumValues(std::string_view constraint, const std::string& attr, const NumSinkFactory& newSink,
                   const std::function<void()>& done) const {
  vm::QueryPtr q;
  if (!compiled(constraint, q)) return false;
  return collections::NumValuesQuery(*c_, q.get(), attr, newSink, done);
}

bool DB::NumValuesRedacted(std::string_view constraint, const std::string& attr, const NumSinkFactory& newSink,
                           const std::function<void()>& done) const {
  vm::QueryPtr q;
  if (!compiled(constraint, q)) return false;
  return collections::NumValuesQueryRedacted(*c_, q.get(), attr, newSink, done);
}

base::Result<std::vector<AggRow>> DB::AggregateColsStats(std::string_view constraint,
                                                         const std::vector<GroupCol>& groupCols,
                                                         const std::vector<AggSpec>& aggs,
                                                         collections::ScanStats* stats,
                                                         const std::function<bool()>& stop) {
  return aggregateColsAs(constraint, groupCols, aggs, stats, stop, false, nullptr);
}

base::Result<std::vector<AggRow>> DB::AggregateColsStatsRedacted(std::string_view constraint,
                                                                 const std::vector<GroupCol>& groupCols,
                                                                 const std::vector<AggSpec>& aggs,
                                                                 collections::ScanStats* stats,
                                                                 const std::function<bool()>& stop) {
  return aggregateColsAs(constraint, groupCols, aggs, stats, stop, true, nullptr);
}

}  // namespace rovel::db
