/*
 * Answers top-k requests: the k rows that come first by one order attribute, from a table or from
 * a view's live and sealed rows together. streamTopKOpt decodes the request, applies the refusals,
 * resolves the name and sends the rows. TopKWithStats has collected the whole result before the
 * first item frame goes out, so a failed query gives an error frame with no rows before it.
 */
#include "rovel/dbrpc/reads/topk.h"

#include <algorithm>
#include <cstdint>

#include "rovel/collections/query/query_phases.h"
#include "rovel/db/agg_rows.h"
#include "rovel/dbrpc/private_ref.h"
#include "rovel/dbrpc/reads/read_log.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/private_attrs.h"

namespace rovel::dbrpc {

// Gives the name to put in the refusal, the projected names before the order attribute; nullopt
// when none is private.
std::optional<std::string> firstPrivateAttr(std::span<const std::string> attrs, std::string_view orderAttr) {
  for (const auto& a : attrs)
    if (IsPrivateAttribute(a)) return a;
  if (IsPrivateAttribute(orderAttr)) return std::string(orderAttr);
  return std::nullopt;
}

// Undefined and error values get no line: attributes n and m with the values 3 and undefined give
// just "n = 3" and a line feed.
std::string oldRovelRow(std::span<const std::string> attrs, std::span<const Value> row) {
  std::string out;
  for (size_t i = 0; i < attrs.size() && i < row.size(); ++i) {
    const Value& v = row[i];
    if (v.IsUndefined() || v.IsError()) continue;
    out.append(attrs[i]).append(" = ");
    v.AppendString(out);
    out.push_back('\n');
  }
  return out;
}

base::Result<std::vector<std::vector<Value>>> TopKWithStats(std::span<TableReader* const> sources,
                                                            std::string_view constraint,
                                                            const std::vector<std::string>& attrs,
                                                            std::string_view orderAttr, bool desc, int64_t k,
                                                            bool redacted, collections::ScanStats* stats) {
  // One table answers by its own strategies where it has them.
  if (sources.size() == 1)
    if (auto own = sources[0]->TopK(constraint, attrs, orderAttr, desc, k, redacted, stats)) return std::move(*own);
  // Rows need the order attribute to be ranked even when the caller did not ask for it; orderIndex
  // tells where it stands in them.
  const db::OrderProjection proj = db::withOrderAttr(attrs, orderAttr);
  // Every source is opened first, so that a bad constraint fails before any row is kept.
  std::vector<ValueRowSeq> seqs;
  sourceStats counts(stats, sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    auto seq = sources[i]->QueryProject(constraint, proj.attrs, redacted, counts.of(i));
    if (!seq) return std::unexpected(seq.error());
    seqs.push_back(std::move(*seq));
  }
  // Joins the sources into one run of rows. Ending one sequence does not end the others, so go
  // carries the visitor's stop out to the outer loop.
  db::RowSource rows = [&](const db::Consumer<db::Row>& visit) {
    for (auto& seq : seqs) {
      bool go = true;
      seq([&](const std::vector<Value>& row) { return go = visit(row); });
      if (!go) return;
    }
  };
  auto out = db::topKResult(rows, proj.orderIndex, desc, k, proj.added);
  // Merged after the ranking, because the sources count while their rows are being pulled.
  counts.merge();
  return out;
}

void ReadOps::streamTopKOpt(Request& r, const FrameWriter& w, bool sendStats) {
  readLog rq(r, sendStats);
  if (r.phases) r.phases->Start = rq.start;
  rq.log.Op = "TopK";
  // The fields must be read in wire order. Failure is tested once, after the log has taken what
  // could be read.
  std::string table = r.payload.str();
  std::string constraint = r.payload.str();
  std::string orderAttr = r.payload.str();
  const bool desc = r.payload.u8() != 0;
  const int32_t k = r.payload.i32();
  std::vector<std::string> attrs = readAttrNames(r.payload);
  rq.log.Table = table;
  rq.log.Constraint = constraint;
  rq.log.Limit = k;
  rq.log.OrderAttr = orderAttr;
  rq.log.Desc = desc;
  rq.log.Projection = static_cast<int64_t>(attrs.size());
  // A negative k asks for nothing a caller could mean.
  if (r.payload.failed() || k < 0) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  if (refusePrivateConstraintTimed(r.phases, r.id, constraint, r.includePrivate, w)) return;
  if (!r.includePrivate) {
    // The order attribute is checked too, since the order of the rows would give away its values.
    if (auto p = firstPrivateAttr(attrs, orderAttr)) {
      w(respErr(r.id, "cannot reference private attribute " + *p));
      return;
    }
  }
  resolved res = resolveTable(table);
  if (res.kind == 0 || !res.reader) {
    w(respErr(r.id, "no such table: " + table));
    return;
  }
  std::vector<TableReader*> sources{res.reader};
  // Live and sealed rows compete for the same k places, so the limit holds for the view as a
  // whole.
  if (res.sealed) sources.push_back(res.sealed.get());
  auto rows = TopKWithStats(sources, constraint, attrs, orderAttr, desc, k, !r.includePrivate,
                            rq.scan());
  if (!rows) {
    w(respErr(r.id, rows.error().message()));
    return;
  }
  const auto mark = collections::QueryPhases::Mark(r.phases);
  for (const auto& row : *rows) {
    if (r.ctx->Done()) return;
    std::string f = resp(r.id, kStatusItem);
    putStr(f, oldRovelRow(attrs, row));
    w(std::move(f));
    ++rq.log.Rows;
  }
  if (r.phases) {
    collections::QueryPhases::Record(r.phases, collections::Phase::Encode, mark);
    collections::StepSpan span;
    span.Step = collections::Step::Encode;
    // The span's row count is 32 bits wide, so a larger number is capped.
    span.Rows = static_cast<int32_t>(std::min<int64_t>(rq.log.Rows, INT32_MAX));
    collections::QueryPhases::AddStep(r.phases, mark, span);
  }
  if (sendStats) {
    std::string f = resp(r.id, kStatusScanStats);
    putScanStats(f, *rq.stats);
    w(std::move(f));
  }
  w(resp(r.id, kStatusEnd));
}

}  // namespace rovel::dbrpc
