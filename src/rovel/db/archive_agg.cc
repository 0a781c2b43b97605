// The aggregate ladder of an archive table: ten rungs from "the constraint
// matches nothing" and the index-only counts down to the projected scan,
// which answers everything. Grouped statistics and expression rows come
// from the columns of converted segments; the column sources decline
// before conversion and those rungs pass the request on.
#include <algorithm>
#include <memory>
#include <optional>

#include "base/memory_budget.h"
#include "rovel/collections/aggregate/agg_scan.h"
#include "rovel/collections/aggregate/column_rungs.h"
#include "rovel/collections/aggregate/group_value.h"
#include "rovel/collections/aggregate/ladder.h"
#include "rovel/collections/colexec/col_count.h"
#include "rovel/collections/colexec/col_exprrows.h"
#include "rovel/collections/colexec/col_numeric.h"
#include "rovel/collections/query/keyless_query.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/worker_group.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/agg_rows.h"
#include "rovel/db/archive.h"
#include "rovel/db/internal.h"
#include "rovel/db/read_gate.h"
#include "rovel/db/watch.h"
#include "rovel/private_attrs.h"

namespace rovel::db {

namespace {

namespace agg = collections;

// The query of a statistics request: a constraint that holds for every row
// leaves q null; false when the constraint does not compile.
bool compiledFor(std::string_view constraint, vm::QueryPtr& q) {
  // A match-all constraint returns before anything is compiled and leaves q as the caller passed
  // it, so callers hand in a fresh null pointer. The statistics calls below then receive a null
  // query, which stands for every row.
  if (agg::IsMatchAll(constraint)) return true;
  auto c = internal::compileConstraint(constraint);
  // An error and a null query are treated alike. Callers turn the false into a decline, so the
  // parse error itself is reported only when the request reaches the projected scan, which parses
  // the text again.
  if (!c || *c == nullptr) return false;
  q = *c;
  return true;
}

// What the archive's columns answer here, once maintenance has converted
// its segments: grouped statistics and expression rows; the grouped value
// passes go through the store's own rungs.
class archiveColumns final : public agg::GroupStatsSource,
                             public agg::GroupValuesSource,
                             public agg::ExprRowsSource {
 public:
  // The store is held by reference and the account by pointer, so the object must not be used
  // after the aggregateColsAs call that owns the account.
  archiveColumns(const collections::Collection& store, bool redacted, base::MemoryAccount* mem)
      : store_(store), redacted_(redacted), mem_(mem) {}
  // The memory account's refusal that stopped a column pass, which the rung
  // reports instead of declining: the row scan would build the same groups.
  mutable std::optional<base::Error> memErr;
  // No constraint means a null query, which makes the pass cover every row. A refusal by the
  // memory account is written to memErr, because the returned pair can only say "not answered".
  agg::GroupStatsResult GroupStatsAllAggs(const std::vector<agg::GroupSpec>& specs,
                                          const std::vector<agg::GroupAggCol>& aggCols,
                                          const std::vector<std::string>& filters) override {
    return internal::columnGroupStats(store_, nullptr, specs, aggCols, filters, redacted_, mem_, &memErr);
  }
  // Same pass as the unconstrained form, limited by the compiled query. A constraint that does not
  // compile gives an empty result marked false, a decline rather than a failure, and leaves memErr
  // alone.
  agg::GroupStatsResult GroupStatsConstraintAggs(std::string_view constraint, const std::vector<agg::GroupSpec>& specs,
                                                 const std::vector<agg::GroupAggCol>& aggCols,
                                                 const std::vector<std::string>& filters) override {
    vm::QueryPtr q;
    if (!compiledFor(constraint, q)) return {{}, false};
    return internal::columnGroupStats(store_, q.get(), specs, aggCols, filters, redacted_, mem_, &memErr);
  }
  // Both value passes of this interface decline at once without calling the sink factories, so a
  // caller that asks for them here has to fall back to another way.
  agg::GroupValuesResult GroupValuesAllAggs(const std::vector<agg::GroupSpec>&, const std::vector<agg::GroupAggCol>&,
                                            const agg::NewSinkFn&, const agg::MergeSinksFn&,
                                            const std::vector<std::string>&) override {
    return {{}, false};
  }
  agg::GroupValuesResult GroupValuesConstraintAggs(std::string_view, const std::vector<agg::GroupSpec>&,
                                                   const std::vector<agg::GroupAggCol>&,
                                                   const std::vector<std::string>&, const agg::NewSinkFn&,
                                                   const agg::MergeSinksFn&) override {
    return {{}, false};
  }
  // The redaction used here is the argument, not the redacted_ member, so the caller decides it
  // for each call.
  bool EvalExprRows(std::string_view constraint, const std::vector<std::string>& exprs, bool redacted,
                    collections::ScanStats* stats, const agg::AggRowConsumer& consumer) override {
    vm::QueryPtr q;
    if (!compiledFor(constraint, q)) return false;
    // Here a null query is not passed on for a match-all constraint. The literal "true" is parsed
    // instead, so the evaluation gets a real query object to run.
    if (q == nullptr) {
      auto all = vm::Parse("true");
      if (!all || *all == nullptr) return false;
      q = *all;
    }
    return collections::EvalExprRows(store_, q, exprs, redacted, stats, consumer);
  }
  // The constraint is copied into a string because the returned pass may run after the view's text
  // is gone. memErr is mutable so that this const method can still hand out a writable pointer to
  // it; the grouped-distribution-columns rung reads it after the pass.
  agg::GroupValuesPassFn valuesPass(std::string_view constraint) const {
    return agg::GroupValuesPassOver(store_, std::string(constraint), redacted_, mem_, &memErr);
  }

 private:
  const collections::Collection& store_;
  bool redacted_;
  base::MemoryAccount* mem_;
};

// A filter or an expression disqualifies the count, since the callers answer with the number of
// rows the constraint matches and apply nothing else. COUNT(*) with the filter "Ts > 5" is
// therefore not a plain count and goes on to a later rung.
bool isCountStar(const AggSpec& a) {
  return a.Func == AggCount && a.Arg == "*" && a.Filter.empty() && a.Expr.empty();
}

// Text and typed value are filled together because readers may use either list. The row starts
// without group entries; grouped callers add those afterwards.
AggRow countRow(std::int64_t n) {
  AggRow row;
  row.Values.push_back(std::to_string(n));
  row.TypedValues.push_back(NewIntValue(n));
  return row;
}

// An answer has three states: rows with true, false with an error, and the default value, by which
// a rung passes the request on. This helper yields only the first two, so a rung that uses it ends
// the ladder with rows or a failure.
agg::AggAnswer answerOf(base::Result<std::vector<AggRow>> out) {
  if (!out) return agg::AggAnswer{{}, false, out.error()};
  return agg::AggAnswer{std::move(*out), true, std::nullopt};
}

// Runs the ordinary row engine over a source that yields nothing, so that an empty input gets the
// rows a scan without matches would give, instead of repeating the engine's rules for empty groups
// and aggregates here.
agg::AggAnswer noRowsAnswer(const agg::AggRequest& r) {
  const AggLayout l = AggProjection(r.GroupCols, r.Aggs);
  agg::AggRowSource none = [](const agg::AggRowConsumer&) {};
  return answerOf(AggregateValues(none, l.cols, r.GroupCols, nullptr, r.Aggs, l.groupIdx, l.argIdx));
}

// Appends to Group and GroupValues in step, since position i in both lists must belong to the same
// group column. The text form is quoted: the key alice becomes "alice" with its quotes.
void groupEntry(AggRow& row, const std::string& key) {
  const Value v = NewStringValue(key);
  row.Group.push_back(agg::GroupValueText(v));
  row.GroupValues.push_back(agg::GroupValue(v));
}

}  // namespace

// The cheap ways out come first: a store that seals no values hides nothing, and a match-all
// constraint reads no attribute. Otherwise the answer depends on whether any attribute the
// compiled query reads is hidden from a reader without the key.
bool ArchiveTable::KeylessWithholdsIn(std::string_view constraint) const {
  const auto& c = a_->store();
  if (!c.SealsValues()) return false;
  if (agg::IsMatchAll(constraint)) return false;
  auto q = internal::compileConstraint(constraint);
  // With no compiled query the attributes read are unknown, so the constraint counts as withheld.
  // The index and column rungs then decline and the projected scan reports the parse error.
  if (!q || *q == nullptr) return true;
  const auto& reads = (*q)->ReadAttrs();
  return c.keylessHidesAny(NameList(reads.begin(), reads.end()));
}

// Tells whether a redacted request names something its reader may not see, in the constraint, a
// group column, an argument or a filter. One hit is enough, and the index and column rungs then
// leave the request to the redacted scan.
bool ArchiveTable::keylessWithholds(std::string_view constraint, const std::vector<GroupCol>& groupCols,
                                    const std::vector<AggSpec>& aggs) const {
  // Whatever names a private attribute is withheld too: a redacted reader
  // never sees one, so no count or statistic may speak of it.
  const agg::AggRequest r{std::string(constraint), groupCols, aggs};
  for (const auto& n : agg::requestAttrs(r))
    if (IsPrivateAttribute(n)) return true;
  if (KeylessWithholdsIn(constraint)) return true;
  const auto& c = a_->store();
  for (const auto& g : groupCols)
    if (c.keylessHidesAny({g.Attr})) return true;
  for (const auto& a : aggs) {
    // The argument "*" names no attribute, so it is skipped; other arguments are looked up by
    // name.
    if (a.Arg != "*" && c.keylessHidesAny({a.Arg})) return true;
    // A filter is a constraint of its own and gets the same test, so one that does not compile
    // also withholds the request.
    if (!a.Filter.empty() && KeylessWithholdsIn(a.Filter)) return true;
  }
  return false;
}

// Answers a lone COUNT(*) from record or index counts, and false in the second place means
// "decline". The flag all says that the constraint is known to match every row; only then may the
// total and the bucketed counts be used, as neither takes a constraint.
std::pair<std::vector<AggRow>, bool> ArchiveTable::aggregateFromIndex(std::string_view constraint,
                                                                      const std::vector<GroupCol>& groupCols,
                                                                      const std::vector<AggSpec>& aggs,
                                                                      bool all) const {
  if (aggs.size() != 1 || !isCountStar(aggs[0])) return {{}, false};
  for (const auto& g : groupCols)
    if (!g.Expr.empty()) return {{}, false};
  std::vector<AggRow> out;
  if (groupCols.empty()) {
    // A constrained count without groups has no index form here; in the ladder the
    // count-constraint rung has already had its chance at it.
    if (!all) return {{}, false};
    out.push_back(countRow(a_->store().Len()));
    return {std::move(out), true};
  }
  if (groupCols.size() == 1) {
    // A single bucketed column has no category to count by. The test is against zero, so a
    // negative width declines as well.
    if (groupCols[0].BucketWidth != 0) return {{}, false};
    // Without a constraint the counts cover the whole archive; the Where form counts just the
    // matching records. Either may decline, for example when a record has no string in the
    // attribute.
    auto [counts, ok] = all ? CategoricalGroupCounts(groupCols[0].Attr)
                            : CategoricalGroupCountsWhere(groupCols[0].Attr, constraint);
    if (!ok) return {{}, false};
    // std::map keeps its keys in ascending byte order.
    for (const auto& [key, n] : counts) {
      AggRow row = countRow(n);
      groupEntry(row, key);
      out.push_back(std::move(row));
    }
    return {std::move(out), true};
  }
  // Two columns are served only without a constraint: grouping by Owner and Ts in steps of 100
  // works for all records, but with "Ts > 5" the request goes on down the ladder.
  if (groupCols.size() != 2 || !all) return {{}, false};
  // The category and the bucket may come in either order. For {Ts by 100, Owner} firstCat is
  // false, so cat is Owner and bucket is Ts. Two plain columns leave bucket with width 0, and two
  // bucketed ones leave cat with a width; the next test declines both.
  const bool firstCat = groupCols[0].BucketWidth == 0;
  const GroupCol& cat = firstCat ? groupCols[0] : groupCols[1];
  const GroupCol& bucket = firstCat ? groupCols[1] : groupCols[0];
  if (cat.BucketWidth != 0 || bucket.BucketWidth <= 0) return {{}, false};
  auto [buckets, ok] = CategoricalGroupCountsBucketed(cat.Attr, bucket.Attr, bucket.BucketWidth);
  if (!ok) return {{}, false};
  // Rows come out bucket by bucket and by key within each, even when the request lists the
  // category first. Only the entries inside a row follow the request's column order.
  for (const auto& [b, counts] : buckets) {
    for (const auto& [key, n] : counts) {
      AggRow row = countRow(n);
      const Value bv = NewIntValue(b);
      auto addBucket = [&] {
        row.Group.push_back(std::to_string(b));
        row.GroupValues.push_back(bv);
      };
      // Group entries are positional, so they must be added in the order of groupCols; swapping
      // the two calls would put the category under the bucket's column.
      if (firstCat) {
        groupEntry(row, key);
        addBucket();
      } else {
        addBucket();
        groupEntry(row, key);
      }
      out.push_back(std::move(row));
    }
  }
  return {std::move(out), true};
}

// Statistics of one attribute over the matching rows. A match-all constraint passes a null query,
// and one that does not compile declines, so the columnar-aggregate rung hands the request on.
std::pair<collections::NumStats, bool> ArchiveTable::NumStats(std::string_view constraint,
                                                              const std::string& attr) const {
  vm::QueryPtr q;
  if (!compiledFor(constraint, q)) return {{}, false};
  return collections::NumStatsQuery(a_->store(), q.get(), attr);
}

// Differs from NumStats only in the store call, which applies the redacted reader's view. The rung
// picks one of the two by its redacted flag.
std::pair<collections::NumStats, bool> ArchiveTable::numStatsRedacted(std::string_view constraint,
                                                                      const std::string& attr) const {
  vm::QueryPtr q;
  if (!compiledFor(constraint, q)) return {{}, false};
  return collections::NumStatsQueryRedacted(a_->store(), q.get(), attr);
}

// Tries the column count first and falls back to walking the records and counting them. Both run
// under one gate hold, which lasts until the function returns.
std::pair<std::int64_t, bool> ArchiveTable::CountConstraintRedacted(std::string_view constraint) {
  auto q = internal::compileConstraint(constraint);
  if (!q || *q == nullptr) return {0, false};
  const ReadGateHold gate(*this);
  // A gate that is not granted gives an answered count of zero, not a decline, so the
  // count-constraint rung takes it as the result.
  if (!gate) return {0, true};
  if (auto col = collections::countQueryAs(store(), *q, true); col.second) return col;
  std::int64_t n = 0;
  // The fallback rewrites the query with keylessQuery before it runs, so the walk keeps to what a
  // reader without the key can match. Returning true from the callback keeps the walk going to the
  // end.
  collections::queryAs(store(), collections::keylessQuery(store(), *q), true)([&](const ast::RovelPtr&) {
    ++n;
    return true;
  });
  return {n, true};
}

namespace {

// The scan folded on the store's scan workers where that is exact, else the
// serial projected scan through the row engine.
agg::AggAnswer archiveScanAnswer(ArchiveTable& t, const agg::AggRequest& r, collections::ScanStats* stats,
                                 const std::function<bool()>& stop, bool redacted, base::MemoryAccount& mem) {
  const AggLayout l = AggProjection(r.GroupCols, r.Aggs);
  // Match-all constraints may be empty or written in several ways, so they become the one text
  // "true", which parses and which the comparison below recognises.
  const std::string text = agg::IsMatchAll(r.Constraint) ? std::string("true") : r.Constraint;
  // Recorded before the parse, so a request that fails on its constraint still shows the scan as
  // its tier.
  collections::ScanStats::SetTier(stats, collections::AggTier::Scan);
  auto q = parseTimed(text, stats);
  // On this last rung a bad constraint becomes an error instead of a decline. Earlier rungs that
  // could not compile it have passed it on, so this is where the caller gets the message.
  if (!q) return agg::AggAnswer{{}, false, internal::archiveConstraintError(q.error())};
  // The hold belongs to the if statement, so it covers the parallel fold alone and is released
  // before the serial scan below starts.
  if (const ReadGateHold gate(t); gate) {
    // A null query tells the fold to take every row, which spares it evaluating a constant for
    // each one.
    const agg::aggScanRequest req{text == "true" ? nullptr : *q, l.cols,   r.GroupCols, r.Aggs,
                                  l.groupIdx,                    l.argIdx, redacted,   &mem};
    try {
      // An empty optional means the fold did not take the request, and control falls through to
      // the serial scan. A present value is final, even when it holds an error.
      if (auto folded = agg::parallelAggregateScan(t.store(), req, stats, stop)) return answerOf(std::move(*folded));
    } catch (const agg::WorkerPanic& p) {
      // A worker's exception ends the request as an error. The error it wraps is kept when there
      // is one; otherwise a new one is built from its text.
      return agg::AggAnswer{{}, false, p.Unwrap() ? *p.Unwrap() : base::Error::New(p.Error())};
    }
  }
  // The serial path reads just the projected columns in l.cols; groupIdx and argIdx say where each
  // group column and argument sits in a row, so all three must come from the same layout.
  auto scan = redacted ? t.QueryProjectStatsRedacted(text, l.cols, stats) : t.QueryProjectStats(text, l.cols, stats);
  if (!scan) return agg::AggAnswer{{}, false, scan.error()};
  return answerOf(AggregateValues(*scan, l.cols, r.GroupCols, stop, r.Aggs, l.groupIdx, l.argIdx, &mem));
}

}  // namespace

// Each rung gets the same request and either answers, fails or returns an empty AggAnswer to
// decline. Their order matters: cheap sources come first and the scan last. The lambdas hold mem
// by reference, so the ladder has to run before this function returns. stats, stop and rung may be
// null or empty.
base::Result<std::vector<AggRow>> ArchiveTable::aggregateColsAs(std::string_view constraint,
                                                                const std::vector<GroupCol>& groupCols,
                                                                const std::vector<AggSpec>& aggs,
                                                                collections::ScanStats* stats,
                                                                const std::function<bool()>& stop, bool redacted,
                                                                std::string* rung) {
  using collections::AggTier;
  using collections::ScanStats;
  // One account for the whole request, shared by its scan workers.
  base::MemoryAccount mem(base::MemoryBudget::Server(), "aggregate");
  // One object serves all the column rungs, so its memErr carries over from rung to rung within
  // this request.
  auto cols = std::make_shared<archiveColumns>(store(), redacted, &mem);
  // Shared by the two index rungs, so both work from the same verdict on whether the constraint
  // matches everything.
  auto memo = std::make_shared<agg::matchAllMemo>();
  // Plain readers skip the check altogether, since redacted is tested first. Copying redacted and
  // this into the lambda lets each rung keep its own copy.
  auto withheld = [this, redacted](const agg::AggRequest& r) {
    return redacted && keylessWithholds(r.Constraint, r.GroupCols, r.Aggs);
  };
  std::vector<agg::AggStrategyPtr> rungs;
  auto rungOf = [&](std::string name, std::function<agg::AggAnswer(const agg::AggRequest&)> fn) {
    rungs.push_back(agg::makeRung(std::move(name), std::move(fn)));
  };
  // Needs no withheld test, because its answer is built from no row at all. The constraint "false"
  // ends here whatever the groups and aggregates are.
  rungOf("match-none", [stats](const agg::AggRequest& r) {
    if (!agg::IsMatchNone(r.Constraint)) return agg::AggAnswer{};
    ScanStats::SetTier(stats, AggTier::MatchNone);
    return noRowsAnswer(r);
  });
  // The withheld test comes first: an index count grouped by a hidden attribute would list its
  // values. A redacted request that names nothing hidden may still use the index.
  rungOf("index-unconstrained", [this, stats, memo, withheld](const agg::AggRequest& r) {
    if (withheld(r) || !memo->is(r.Constraint)) return agg::AggAnswer{};
    auto [rows, ok] = aggregateFromIndex(r.Constraint, r.GroupCols, r.Aggs, true);
    if (!ok) return agg::AggAnswer{};
    ScanStats::SetTier(stats, AggTier::Index);
    return agg::AggAnswer{std::move(rows), true, std::nullopt};
  });
  // Only a lone ungrouped COUNT(*) fits, since the store call returns one number. A constraint it
  // cannot count comes back as false and the request moves on.
  rungOf("count-constraint", [this, stats, redacted, withheld](const agg::AggRequest& r) {
    if (!r.GroupCols.empty() || r.Aggs.size() != 1 || !isCountStar(r.Aggs[0]) || withheld(r))
      return agg::AggAnswer{};
    auto [n, ok] = redacted ? CountConstraintRedacted(r.Constraint) : CountConstraint(r.Constraint);
    if (!ok) return agg::AggAnswer{};
    ScanStats::SetTier(stats, AggTier::Columnar);
    // Callers read the matched rows from the record as a scan would give them.
    if (stats) stats->RowsMatched += n;
    return agg::AggAnswer{{countRow(n)}, true, std::nullopt};
  });
  rungOf("grouped-columns", [cols, stats, withheld](const agg::AggRequest& r) {
    if (withheld(r)) return agg::AggAnswer{};
    auto [rows, ok] = agg::GroupedFromColumns(*cols, r.Constraint, r.GroupCols, r.Aggs);
    // Has to be looked at before ok: a pass stopped by the memory account also reports false, and
    // taking that for a decline would let a later rung build the same groups again.
    if (cols->memErr) return agg::AggAnswer{{}, false, *cols->memErr};
    if (ok) ScanStats::SetTier(stats, AggTier::Columnar);
    return agg::AggAnswer{std::move(rows), ok, std::nullopt};
  });
  // Closed to redacted requests altogether, because the constrained index counts have no redacted
  // form. A match-all constraint was already tried against the index further up, so it is passed
  // on.
  rungOf("index-constrained", [this, stats, memo, redacted](const agg::AggRequest& r) {
    if (redacted || memo->is(r.Constraint)) return agg::AggAnswer{};
    auto [rows, ok] = aggregateFromIndex(r.Constraint, r.GroupCols, r.Aggs, false);
    if (!ok) return agg::AggAnswer{};
    ScanStats::SetTier(stats, AggTier::Index);
    return agg::AggAnswer{std::move(rows), true, std::nullopt};
  });
  // Fetches the statistics of each attribute through the callback, which picks the plain or
  // redacted form. One attribute whose statistics decline can thus send the request on.
  rungOf("columnar-aggregate", [this, stats, redacted, withheld](const agg::AggRequest& r) {
    if (withheld(r)) return agg::AggAnswer{};
    auto [rows, ok] = agg::ColumnarAggregate(
        [&](const std::string& a) { return redacted ? numStatsRedacted(r.Constraint, a) : NumStats(r.Constraint, a); },
        r.GroupCols, r.Aggs);
    if (ok) ScanStats::SetTier(stats, AggTier::Columnar);
    return agg::AggAnswer{std::move(rows), ok, std::nullopt};
  });
  rungOf("grouped-user-columns", [cols, stats, withheld](const agg::AggRequest& r) {
    if (withheld(r)) return agg::AggAnswer{};
    auto a = agg::GroupedUserFromColumns(*cols, r.Constraint, r.GroupCols, r.Aggs);
    // The tier is set only after an answer; a rung that declines must leave the record for the
    // rung that does answer.
    if (a.answered) ScanStats::SetTier(stats, AggTier::Columnar);
    return a;
  });
  // Hands the column values of one attribute at a time to workers made by newWorker, charging the
  // shared account. The callback compiles the constraint for each attribute and returns false when
  // that fails, which declines the attribute.
  rungOf("columnar-user-aggregate", [this, stats, redacted, withheld, &mem](const agg::AggRequest& r) {
    if (withheld(r)) return agg::AggAnswer{};
    auto a = agg::ColumnarUserAggregate(
        [&](const std::string& attr, const std::function<agg::NumWorker()>& newWorker,
            const std::function<void()>& finish) {
          vm::QueryPtr q;
          if (!compiledFor(r.Constraint, q)) return false;
          return redacted ? collections::NumValuesQueryRedacted(store(), q.get(), attr, newWorker, finish)
                          : collections::NumValuesQuery(store(), q.get(), attr, newWorker, finish);
        },
        r.GroupCols, r.Aggs, &mem);
    if (a.answered) ScanStats::SetTier(stats, AggTier::Columnar);
    return a;
  });
  rungOf("grouped-distribution-columns", [cols, stats, withheld](const agg::AggRequest& r) {
    if (withheld(r)) return agg::AggAnswer{};
    auto a = agg::GroupedDistributionsFromColumns(cols->valuesPass(r.Constraint), r.GroupCols, r.Aggs);
    // As in grouped-columns, a memory refusal is reported before the answer is considered, so it
    // is not mistaken for a decline.
    if (cols->memErr) return agg::AggAnswer{{}, false, *cols->memErr};
    if (a.answered) ScanStats::SetTier(stats, AggTier::Columnar);
    return a;
  });
  // Redaction, the record and the stop callback go into the pass itself, and no tier is set here.
  rungOf("grouped-vector", [cols, redacted, stats, stop, withheld, &mem](const agg::AggRequest& r) {
    if (withheld(r)) return agg::AggAnswer{};
    return agg::GroupedFromVectors(*cols, redacted, stats, stop, r.Constraint, r.GroupCols, r.Aggs, &mem);
  });
  // No withheld test here: redaction is applied by the scan, so hidden attributes are dealt with
  // row by row. Each path ends in rows or an error, so the ladder cannot run out of rungs on a
  // declined request.
  rungOf("projected-scan", [this, stats, stop, redacted, &mem](const agg::AggRequest& r) {
    return archiveScanAnswer(*this, r, stats, stop, redacted, mem);
  });
  // The request owns copies of the constraint, groups and aggregates, so the rungs do not depend
  // on the caller's view staying alive.
  const agg::AggRequest request{std::string(constraint), groupCols, aggs};
  return agg::runAggLadder(rungs, stats ? stats->Phases : nullptr, request, rung);
}

// Wraps each name in a group column that has only Attr set, then takes the same path as
// AggregateCols.
base::Result<std::vector<AggRow>> ArchiveTable::Aggregate(std::string_view constraint, const NameList& groupAttrs,
                                                          const std::vector<AggSpec>& aggs) {
  std::vector<GroupCol> cols;
  for (const auto& n : groupAttrs) {
    GroupCol g;
    g.Attr = n;
    cols.push_back(std::move(g));
  }
  return AggregateCols(constraint, cols, aggs);
}

// This and the forms below differ only in what they pass on: a record to fill, a stop callback and
// the redacted flag. None of them asks for the name of the rung.
base::Result<std::vector<AggRow>> ArchiveTable::AggregateCols(std::string_view constraint,
                                                              const std::vector<GroupCol>& groupCols,
                                                              const std::vector<AggSpec>& aggs) {
  return aggregateColsAs(constraint, groupCols, aggs, nullptr, nullptr, false, nullptr);
}

base::Result<std::vector<AggRow>> ArchiveTable::AggregateColsStats(std::string_view constraint,
                                                                   const std::vector<GroupCol>& groupCols,
                                                                   const std::vector<AggSpec>& aggs,
                                                                   collections::ScanStats* stats) {
  return aggregateColsAs(constraint, groupCols, aggs, stats, nullptr, false, nullptr);
}

base::Result<std::vector<AggRow>> ArchiveTable::AggregateColsStatsStop(
    std::string_view constraint, const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& aggs,
    collections::ScanStats* stats, const std::function<bool()>& stop) {
  return aggregateColsAs(constraint, groupCols, aggs, stats, stop, false, nullptr);
}

// The redacted forms set the flag that turns on the withheld checks and selects the redacted store
// calls.
base::Result<std::vector<AggRow>> ArchiveTable::AggregateColsStatsRedacted(std::string_view constraint,
                                                                           const std::vector<GroupCol>& groupCols,
                                                                           const std::vector<AggSpec>& aggs,
                                                                           collections::ScanStats* stats) {
  return aggregateColsAs(constraint, groupCols, aggs, stats, nullptr, true, nullptr);
}

base::Result<std::vector<AggRow>> ArchiveTable::AggregateColsStatsRedactedStop(
    std::string_view constraint, const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& aggs,
    collections::ScanStats* stats, const std::function<bool()>& stop) {
  return aggregateColsAs(constraint, groupCols, aggs, stats, stop, true, nullptr);
}

// ---- top-k ----

namespace {

// Runs with a record of its own and then overwrites the caller's, so nothing from an earlier query
// is added up. The overwrite also drops the caller's Phases pointer, and it happens even when the
// query failed.
base::Result<ArchiveTable::TopKRows> topKFresh(ArchiveTable& t, std::string_view constraint, const NameList& attrs,
                                               std::string_view orderAttr, bool desc, std::int64_t k,
                                               collections::ScanStats* stats, bool redacted) {
  collections::ScanStats fresh;
  auto rows = topKRunAs(t, constraint, attrs, orderAttr, desc, k, &fresh, redacted);
  if (stats) *stats = fresh;
  return rows;
}

}  // namespace

base::Result<ArchiveTable::TopKRows> ArchiveTable::TopK(std::string_view constraint, const NameList& attrs,
                                                        std::string_view orderAttr, bool desc, std::int64_t k) {
  return topKRunAs(*this, constraint, attrs, orderAttr, desc, k, nullptr, false);
}
base::Result<ArchiveTable::TopKRows> ArchiveTable::TopKRedacted(std::string_view constraint, const NameList& attrs,
                                                                std::string_view orderAttr, bool desc,
                                                                std::int64_t k) {
  return topKRunAs(*this, constraint, attrs, orderAttr, desc, k, nullptr, true);
}
// The caller's record is passed straight through, so its Phases stay attached and record the
// steps. Use TopKStats for a record that starts from zero instead.
base::Result<ArchiveTable::TopKRows> ArchiveTable::TopKWithStats(std::string_view constraint, const NameList& attrs,
                                                                 std::string_view orderAttr, bool desc,
                                                                 std::int64_t k, collections::ScanStats* stats) {
  return topKRunAs(*this, constraint, attrs, orderAttr, desc, k, stats, false);
}
base::Result<ArchiveTable::TopKRows> ArchiveTable::TopKWithStatsRedacted(std::string_view constraint,
                                                                         const NameList& attrs,
                                                                         std::string_view orderAttr, bool desc,
                                                                         std::int64_t k,
                                                                         collections::ScanStats* stats) {
  return topKRunAs(*this, constraint, attrs, orderAttr, desc, k, stats, true);
}
base::Result<ArchiveTable::TopKRows> ArchiveTable::TopKStats(std::string_view constraint, const NameList& attrs,
                                                             std::string_view orderAttr, bool desc, std::int64_t k,
                                                             collections::ScanStats* stats) {
  return topKFresh(*this, constraint, attrs, orderAttr, desc, k, stats, false);
}
base::Result<ArchiveTable::TopKRows> ArchiveTable::TopKStatsRedacted(std::string_view constraint,
                                                                     const NameList& attrs,
                                                                     std::string_view orderAttr, bool desc,
                                                                     std::int64_t k, collections::ScanStats* stats) {
  return topKFresh(*this, constraint, attrs, orderAttr, desc, k, stats, true);
}

}  // namespace rovel::db
