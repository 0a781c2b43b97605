// EXPLAIN and EXPLAIN ANALYZE of a SELECT. The plan is the read path's decision
// tree in words: every line is taken from the same predicates that the read
// paths consult (top-k, projection, the aggregate features, archive tables,
// computed group keys, windows), so the text cannot drift from what a run does.
// ANALYZE runs the statement through Exec with a fresh trace and appends what
// the read paths recorded into it.
#include "repl/exec/explain.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "repl/exec/agg/agg_calls.h"
#include "repl/exec/agg/aggproj.h"
#include "repl/exec/exec.h"
#include "repl/exec/join/joinexplain.h"
#include "repl/exec/rowstream.h"
#include "repl/parse/sql.h"
#include "rovel/collections/aggregate/index_count.h"
#include "rovel/collections/vm/query.h"
#include "rovel/dbrpc/server/diag.h"

namespace repl {

namespace {

using Clock = std::chrono::steady_clock;
using rovel::collections::AggTier;
using rovel::collections::ScanStats;

// d rounded to a multiple of m, halves away from zero, saturating at the ends.
int64_t roundTo(int64_t d, int64_t m) {
  const auto lessThanHalf = [](int64_t x, int64_t mod) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(mod);
  };
  int64_t r = d % m;
  int64_t out = 0;
  if (d < 0) {
    r = -r;
    if (lessThanHalf(r, m)) return d + r;
    if (__builtin_sub_overflow(d, m - r, &out)) return INT64_MIN;
    return out;
  }
  if (lessThanHalf(r, m)) return d - r;
  if (__builtin_add_overflow(d, m - r, &out)) return INT64_MAX;
  return out;
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

// An aggregate call in the select list, or anything grouping: the statement takes
// the aggregate read path.
bool aggregateShaped(const Statement& s) {
  if (!effectiveGroupBy(s).empty() || !s.Having.empty()) return true;
  for (const auto& it : s.Items)
    if (it.GroupLevel()) return true;
  return false;
}

bool windowShaped(const Statement& s) {
  for (const auto& it : s.Items)
    if (!it.Window.empty()) return true;
  return false;
}

Result planResult(std::vector<std::string> lines) {
  Result r;
  r.IsSelect = true;
  r.Columns = {"QUERY PLAN"};
  r.Rows.reserve(lines.size());
  for (auto& l : lines) r.Rows.push_back({std::move(l)});
  return r;
}

// The measurements of one ANALYZE run, after the plan.
std::vector<std::string> measurementLines(const explainTrace& t, std::chrono::nanoseconds elapsed) {
  std::vector<std::string> out;
  std::vector<std::string> joinLines = joinStatsLines(t);
  out.emplace_back();
  out.push_back("time: total=" + roundDur(elapsed));
  if (!t.fallback.empty()) out.push_back("  ran: " + t.fallback);
  if (t.rowsFetched > 0 || t.fetchDur.count() > 0) {
    std::string line = "  fetch=" + roundDur(t.fetchDur) + "  sort=" + roundDur(t.sortDur);
    if (t.groupDur.count() > 0) line += "  group=" + roundDur(t.groupDur);
    out.push_back(std::move(line));
    out.push_back(fmt::format("rows: fetched={}  returned={}", t.rowsFetched, t.rowsReturned));
    for (auto& l : scanStatsLines(t)) out.push_back(std::move(l));
  } else if (t.scanOK) {
    out.emplace_back("  (server-side aggregate: only the result crosses the wire)");
    out.push_back(aggregateTierLine(t.scan));
    out.push_back(fmt::format("rows: groups returned={}", t.rowsReturned));
    for (auto& l : scanStatsLines(t)) out.push_back(std::move(l));
  } else {
    out.emplace_back(
        "  (server-side aggregate: only the result crosses the wire; the server's query log names the path "
        "and the records it read)");
    // A join paired in the store reports its own rows below.
    if (joinLines.empty()) out.push_back(fmt::format("rows: groups returned={}", t.rowsReturned));
  }
  if (!t.keyBatch.empty()) {
    out.emplace_back("key batching:");
    for (const auto& l : t.keyBatch) out.push_back("  " + l);
  }
  if (!t.subqueryArm.empty()) out.push_back("subquery arm taken: " + t.subqueryArm);
  for (auto& l : joinLines) out.push_back(std::move(l));
  return out;
}

// How the table would answer the filter, from the server's own planner: the
// plan, the records it expects to visit and its reason. A server that cannot
// explain the filter (an older one, a filter it refuses) gives no line: the
// other lines stand without it.
std::optional<std::string> indexPlanLine(const base::Result<rovel::dbrpc::QueryExplain>& ex) {
  if (!ex || ex->Plan.empty()) return std::nullopt;
  std::string line = fmt::format("  index: {}, ~{} of {} record(s) visited", ex->Plan, ex->EstVisited, ex->TotalAds);
  if (!ex->Reason.empty()) line += " -- " + ex->Reason;
  return line;
}

// The plan's index line says what the planner would visit; when the read that
// ran visited far more, it did not walk the index, and the output says so
// rather than leave the two figures to contradict each other.
std::optional<std::string> indexUnusedNote(const explainTrace& t,
                                           const base::Result<rovel::dbrpc::QueryExplain>& ex) {
  if (!t.scanOK || !ex || !ex->Plan.starts_with("indexed")) return std::nullopt;
  const int64_t visited = t.scan.RecordsVisited;
  if (visited <= 2 * ex->EstVisited + 64) return std::nullopt;
  return fmt::format("note: the index plan expects ~{} record(s), yet this read visited {}: the path that ran "
                     "did not walk the index",
                     ex->EstVisited, visited);
}

// Whether the server's aggregate ladder would take the index for a statement
// over a table, decided as its index rungs decide, on the planner's estimate
// instead of the postings they walk: a COUNT(*) the postings can answer while
// it checks no more than the ladder lets it, else any aggregate whose index
// names no more than the share of the table the ladder lets it read. None
// when the filter is not one the index serves (the column rungs or the scan
// answer then, as the path line says). Past the index rungs the scan of a
// small table still reads through the index, by the filter's own plan.
std::optional<std::string> aggregateIndexLine(const Statement& s,
                                              const base::Result<rovel::dbrpc::QueryExplain>& ex) {
  namespace coll = rovel::collections;
  if (!ex || ex->TotalAds <= 0) return std::nullopt;
  const std::string text(constraintOf(s.Where));
  auto q = rovel::vm::Parse(text);
  if (!q || *q == nullptr) return std::nullopt;
  const auto specs = aggSpecsFor(s);
  const bool count = specs && effectiveGroupBy(s).empty() && coll::OneCountStar({}, *specs);
  const coll::postingsShape shape = coll::PostingsCountShape(**q);
  if (count && !shape.attr.empty() && shape.noNumber)
    return fmt::format("  aggregate: index -- COUNT(*) of the records whose {} is no number, from its index (only "
                       "those the index holds no number for are read; past {} of them a record scan answers)",
                       shape.attr, coll::PostingsCheckLimit(ex->TotalAds, coll::kIndexedAggMaxShare));
  const bool indexed = ex->Plan == "indexed" || ex->Plan == "indexed-union";
  if (!indexed) return std::nullopt;
  if (count && !shape.attr.empty() && ex->Plan == "indexed") {
    // The records past the indexes' coverage are read within the count's share.
    const auto limit = static_cast<int64_t>(coll::PostingsCheckLimit(ex->TotalAds));
    const bool tail = coll::IndexedReadWithin(ex->EstVisited - ex->EstCandidates, ex->TotalAds,
                                              coll::kPostingsCountMaxShare);
    if (ex->EstCandidates <= limit && tail)
      return fmt::format("  aggregate: index -- COUNT(*) from the postings of {} (~{} record(s) checked on their "
                         "frames; past {} the count gives way to a scan)",
                         shape.attr, ex->EstCandidates, limit);
  }
  if (coll::IndexedReadWithin(ex->EstVisited, ex->TotalAds))
    return fmt::format("  aggregate: index-driven record read -- the ~{} of {} record(s) the index names",
                       ex->EstVisited, ex->TotalAds);
  return fmt::format("  aggregate: no index shortcut -- the index names ~{} of {} record(s), more than {:g}% of the "
                     "table; per-segment counts, the columns or the scan answer (the scan on every worker reads "
                     "every record; a table too small to split is read as the index line plans)",
                     ex->EstVisited, ex->TotalAds, 100 * coll::kIndexedAggMaxShare);
}

}  // namespace

std::string roundDur(std::chrono::nanoseconds d) {
  constexpr int64_t kMicro = 1000, kMilli = 1000 * kMicro;
  const int64_t ns = d.count();
  return base::FormatDuration(roundTo(ns, ns < kMilli ? kMicro : 100 * kMicro));
}

std::string segmentsLine(const ScanStats& scan) {
  if (scan.SegmentsOrderSkipped <= 0)
    return fmt::format("scan: segments scanned={} pruned={} of {}", scan.SegmentsScanned, scan.SegmentsPruned,
                       scan.SegmentsTotal);
  return fmt::format("scan: segments scanned={} pruned={} skipped-by-order={} of {}", scan.SegmentsScanned,
                     scan.SegmentsPruned, scan.SegmentsOrderSkipped, scan.SegmentsTotal);
}

std::vector<std::string> scanStatsLines(const explainTrace& trace) {
  if (!trace.scanOK) return {};
  const ScanStats& s = trace.scan;
  // Rows came back, yet nothing was counted: this fetch reports no counters,
  // and zeros would read as a scan that touched nothing.
  if (trace.rowsFetched > 0 && s.SegmentsTotal == 0 && s.RecordsVisited == 0 && s.RowsMatched == 0)
    return {"scan: no scan counters come back on this fetch"};
  std::vector<std::string> out{segmentsLine(s)};
  out.push_back(fmt::format("      records visited={}  column-decided={}  reassembled={}  matched={}",
                            s.RecordsVisited, s.RecordsColumnDecided, s.RecordsReassembled, s.RowsMatched));
  if (s.RecordsReassembled > 0 && s.RecordsVisited > 0)
    out.push_back(fmt::format("      note: {} record(s) reassembled from the wire form (per-record attribute "
                              "lookup); a value index or columnar coverage on the filtered/ordered attributes "
                              "avoids it",
                              s.RecordsReassembled));
  return out;
}

std::string aggregateTierLine(const ScanStats& scan) {
  switch (scan.Tier) {
    case AggTier::MatchNone: return "  answered by: match-none (the constraint cannot match; no data read)";
    case AggTier::Index:
      return "  answered by: index -- per-segment metadata (postings, stored counts, zone maps); cost follows the "
             "number of SEGMENTS, not the number of matches";
    case AggTier::Columnar: return "  answered by: columnar accelerator (columns read, records not reassembled)";
    case AggTier::Vector:
      return fmt::format("  answered by: columnar accelerator, expressions vectorized (expression-blocks: {} "
                         "vectorized, {} record by record; {} exception record(s); {} record(s) in windows without "
                         "columns; {} record(s) examined, {} reassembled)",
                         scan.ExprBlocksVector, scan.ExprBlocksRecord, scan.ExprRecordExceptions, scan.ExprRowRecords,
                         scan.RecordsVisited, scan.RecordsReassembled);
    case AggTier::Scan:
      // The row engine over what an index named, not over every record.
      if (scan.SegmentsIndexed > 0)
        return fmt::format("  answered by: index-driven record read ({} candidate(s) named by the index in {} "
                           "segment(s); {} record(s) read, {} reassembled)",
                           scan.IndexCandidates, scan.SegmentsIndexed, scan.RecordsVisited, scan.RecordsReassembled);
      break;
    default:
      if (scan.SegmentsTotal == 0 && scan.RecordsVisited == 0)
        return "  answered by: index / columnar accelerator, unreported by this server (no segment opened, no "
               "record read)";
      break;
  }
  return fmt::format("  answered by: record scan ({} record(s) read, {} reassembled) -- the accelerator did not "
                     "cover this aggregate",
                     scan.RecordsVisited, scan.RecordsReassembled);
}

base::Result<Result> Executor::execExplain(Statement& s) {
  if (!s.Inner) return std::unexpected(base::Error::New("EXPLAIN: nothing to explain"));
  Statement& inner = *s.Inner;
  if (inner.Kind != StmtSelect) return std::unexpected(base::Error::New("EXPLAIN currently supports SELECT only"));
  std::vector<std::string> lines = describePlan(inner);
  if (!s.Analyze) return planResult(std::move(lines));

  explainTrace trace;
  std::chrono::nanoseconds elapsed{0};
  base::Result<Result> run;
  {
    // The trace goes with the run, whatever its outcome: no later statement
    // records into it.
    struct dropTrace {
      explainTrace*& field;
      ~dropTrace() { field = nullptr; }
    } drop{explain};
    explain = &trace;
    const auto start = Clock::now();
    run = Exec(inner);
    elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  }
  if (!run) return std::unexpected(run.error());
  // A server-side aggregate fetches no rows: what it returned is the result.
  if (trace.rowsFetched == 0 && trace.fetchDur.count() == 0)
    trace.rowsReturned = static_cast<int64_t>(run->Rows.size());
  for (auto& l : measurementLines(trace, elapsed)) lines.push_back(std::move(l));
  if (trace.scanOK && !inner.Where.empty() && !inner.IsJoin() && !inner.IsSetOp()) {
    if (auto note = indexUnusedNote(trace, Explain(inner.Table, inner.Where))) lines.push_back(std::move(*note));
  }
  return planResult(std::move(lines));
}

std::vector<std::string> Executor::describePlan(Statement& s) {
  if (s.IsSetOp()) return describeSetOpPlan(s, [this](Statement& branch) { return describePlan(branch); });
  if (s.IsJoin()) return describeJoinPlan(s);
  std::vector<std::string> out;
  out.push_back(fmt::format("SELECT on {} {}", isArchive(s.Table) ? "archive" : "table", base::Quote(s.Table)));
  if (!s.Where.empty()) out.push_back("  filter: " + s.Where);
  // How the table answers the filter, after the filter line; not for a key
  // read, which asks the table no query.
  // The server's plan of the filter, asked once.
  std::optional<base::Result<rovel::dbrpc::QueryExplain>> filterPlan;
  const auto planned = [&]() -> const base::Result<rovel::dbrpc::QueryExplain>& {
    if (!filterPlan) filterPlan.emplace(Explain(s.Table, s.Where));
    return *filterPlan;
  };
  const auto withIndexLine = [&]() -> std::vector<std::string>& {
    if (s.Where.empty()) return out;
    if (auto line = indexPlanLine(planned())) out.insert(out.begin() + 2, std::move(*line));
    return out;
  };
  // A statement the store answers whole through its subqueries has no read of
  // its own to describe.
  auto [subLines, storeAnswers] = subqueryPlanLines(s);
  for (auto& l : subLines) out.push_back(std::move(l));
  if (storeAnswers) return withIndexLine();

  const bool aggregate = aggregateShaped(s);
  const bool window = windowShaped(s);
  const bool asOf = !s.AsOf.empty();
  const std::string asOfLine = "  as-of: " + s.AsOf + " (point-in-time read; no projection/aggregate push-down)";

  if (!aggregate && !window) {
    if (std::string text; keyReadShapeWhy(s, &text).empty()) {
      std::vector<std::string> keys;
      std::string why;
      if (keyReadPlan(s, &keys, &why)) {
        out.push_back(fmt::format("  path: key read (every record's {} is its row key as of the table's head); "
                                  "keys=[{}]",
                                  base::Quote(keyAttr), joined(keys)));
        if (!KeyEqualityText(s.Where, keyAttr))
          out.emplace_back("  further conditions: decided on each record read by key (a scan where they read an attribute the "
                           "record computes)");
        out.emplace_back("  fallback: a scan when the table changes during each key read tried");
        return out;
      }
      out.push_back("  key read: not taken -- " + why);
    } else if (auto kc = KeyConjunct(s.Where, keyAttr); kc && kc->Where && !keyReadsOff) {
      // A key equality among conditions that cannot be decided here.
      if (std::string why = LocalWhereWhy(*kc->Where); !why.empty()) out.push_back("  key read: not taken -- " + why);
    }
    // Descending, the values the server's top-k leaves out come first: that
    // statement takes the bounded read below. (Ascending, fewer than k rows
    // back, or a value beyond a double's exact integers, run the bounded or
    // the full read too.)
    if (auto top = topKPlan(s); top && !top->Desc && topKBoundPlan(s)) {
      out.push_back(fmt::format("  path: server-side top-K (ORDER BY {} {} LIMIT {} pushed down); attrs=[{}]",
                                top->OrderAttr, top->Desc ? "DESC" : "ASC", s.Limit, joined(top->Project)));
      out.push_back(fmt::format("  order+limit: server returns only the {} ordered rows (numeric-indexed key {})",
                                s.Limit, base::Quote(top->OrderAttr)));
      if (asOf) out.push_back(asOfLine);
      return withIndexLine();
    }
  }

  const auto [feature, missing] = missingExprFeature(s);
  if (aggregate && !asOf && missing) {
    if (isArchive(s.Table) && archiveRefusesFallback(s)) {
      out.push_back(fmt::format("  path: refused -- the server did not advertise {}, and evaluating the expressions "
                                "here would fetch every matching record of the archive",
                                base::Quote(feature)));
    } else if (auto attrs = scanAttrs(s)) {
      out.push_back(fmt::format("  path: client-side reduction (the server did not advertise {}; projected row "
                                "scan; every matching row is fetched); attrs=[{}]",
                                base::Quote(feature), joined(*attrs)));
    } else {
      out.push_back(fmt::format("  path: client-side reduction (the server did not advertise {}; whole ads "
                                "fetched; every matching row crosses the wire)",
                                base::Quote(feature)));
    }
  } else if (aggregate && !asOf && computedGroupKey(s)) {
    out.emplace_back("  path: server-side grouping on a computed key (the server evaluates the expression; only "
                     "the grouped result crosses the wire)");
  } else if (aggregate && asOf && computedGroupKey(s)) {
    out.emplace_back("  path: client-side grouping on a computed key (whole ads fetched; every matching row crosses "
                     "the wire)");
  } else if (aggregate && isArchive(s.Table)) {
    out.emplace_back("  path: columnar aggregate on the archive (only the grouped result crosses the wire)");
  } else if (aggregate) {
    out.emplace_back("  path: server-side aggregate");
    if (!s.Where.empty() && !asOf && !txReads(s.Table))
      if (auto line = aggregateIndexLine(s, planned())) out.push_back(std::move(*line));
  } else if (!window) {
    if (auto attrs = projectionAttrs(s)) {
      out.push_back(fmt::format("  path: projected row scan ({}); attrs=[{}]",
                                wireEligible(s.Table) ? "wire-form rows" : "old-Rovel text projection",
                                joined(*attrs)));
    } else {
      out.emplace_back("  path: whole-ad row fetch (no projection push-down)");
    }
  } else if (auto attrs = scanAttrs(s)) {
    out.push_back(fmt::format(
        "  path: window function (projected row scan; ranking computed client-side); attrs=[{}]", joined(*attrs)));
  } else {
    out.emplace_back("  path: window function (whole ads fetched; ranking computed client-side)");
  }

  if (s.Limit > 0) {
    if (s.OrderBy.empty() && !s.Distinct && !aggregate && !window) {
      out.push_back(fmt::format("  limit: {} pushed to the server", s.Limit));
    } else {
      const char* after = window ? "the window function" : s.Distinct ? "DISTINCT" : aggregate ? "aggregation"
                                                                                                 : "ORDER BY";
      out.push_back(fmt::format("  limit: {} applied client-side (after {}; not pushed down)", s.Limit, after));
    }
  }
  if (!s.OrderBy.empty() && !aggregate && !window && topKBoundPlan(s)) {
    const std::string& attr = s.OrderBy[0].Item.Col;
    out.push_back(fmt::format("  order: the server's top-{0} by {1} bounds the read to the records not worse than "
                              "the last of them on {1}; client-side sort of those (the full read when fewer than {0} rows "
                              "come back)",
                              s.Limit, attr));
    if (s.OrderBy[0].Desc && constraintOf(s.Where) == "true" && !isArchive(s.Table))
      out.push_back(fmt::format("  order: over every record, when a count from the index of {0} finds none whose {0} is "
                                "no number, only the records at or above that last one are read, through the index",
                                attr));
  } else if (!s.OrderBy.empty()) {
    out.emplace_back("  order: client-side sort of the fetched rows");
  }
  if (asOf) out.push_back(asOfLine);
  return withIndexLine();
}

}  // namespace repl
