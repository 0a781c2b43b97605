/*
 * Serves a typed value query: the payload is decoded, checked and resolved to a table, then its
 * rows go through one valueEncoder to the frame writer. Without a limit the column scan is tried
 * first, and the row scan takes over when the table has none. A valuesRequest lives for the whole
 * call, and its destructor writes the query log from what was gathered by then.
 */
#include "rovel/dbrpc/reads/typed_reads.h"

#include <chrono>
#include <optional>

#include "rovel/collections/query/query_phases.h"
#include "rovel/db/raw.h"
#include "rovel/dbrpc/private_ref.h"
#include "rovel/dbrpc/query_log.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/value_batch.h"
#include "rovel/value.h"

namespace rovel::dbrpc {

bool readValuesRequest(reader& r, ValuesRequest& out) {
  out.Table = r.str();
  out.Limit = r.i32();
  out.Options = r.u32();
  out.Redact = r.u8() != 0;
  out.Constraint = r.str();
  const uint32_t n = r.u32();
  if (r.failed() || n == 0 || out.Options > 1) return false;
  // Refused before anything is sized by the count: past 41,778 attributes a
  // frame's budget is gone and a single row outgrows the frame.
  if (n > r.remaining() / 4 || valueBudget(n) < 0) return false;
  out.Attrs.clear();
  out.Attrs.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.Attrs.push_back(r.str());
  return !r.failed();
}

namespace {

using Clock = std::chrono::steady_clock;

// The request's state, its query-log record handed over on every way out.
struct valuesRequest {
  const Request& r;
  Clock::time_point start = Clock::now();
  ValuesRequest q;
  std::optional<collections::ScanStats> stats;
  ColumnScanStats columns;
  std::optional<valueEncoder> enc;
  bool logged = false;  // the payload was read

  explicit valuesRequest(const Request& req) : r(req) {
    if (r.phases) r.phases->Start = start;
    if (r.keepScanStats || r.phases) {
      stats.emplace();
      stats->Phases = r.phases;
    }
  }
  // Runs on each return of the stream function, after the reply was written. A request refused
  // before the encoder exists is logged with 0 rows.
  ~valuesRequest() {
    if (!logged || !r.queryLog || !*r.queryLog) return;
    QueryLog log;
    log.Op = "QueryValues";
    log.Table = q.Table;
    log.Constraint = q.Constraint;
    log.Limit = q.Limit;
    log.Rows = enc ? enc->RowsAdded() : 0;
    log.Projection = static_cast<int64_t>(q.Attrs.size());
    log.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    if (stats) {
      log.Scan = *stats;
      log.Scan.Phases = nullptr;
    }
    log.Columns = columns;
    log.Phases = r.phases;
    (*r.queryLog)(log);
  }
  collections::ScanStats* scan() { return stats ? &*stats : nullptr; }
};

}  // namespace

void ReadOps::streamQueryValues(Request& r, const FrameWriter& w) {
  valuesRequest rq(r);
  const bool ok = readValuesRequest(r.payload, rq.q);
  // Set before the check of ok, so a malformed payload is logged too, with the fields read so far.
  rq.logged = true;
  if (!ok) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  // The request can ask for more redaction than the connection imposes, not for less.
  const bool redacted = rq.q.Redact || !r.includePrivate;
  if (refusePrivateConstraintTimed(r.phases, r.id, rq.q.Constraint, r.includePrivate, w)) return;
  resolved res = resolveTable(rq.q.Table);
  if (res.kind == 2 && res.sealed) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  if (res.kind == 0 || !res.reader) {
    w(respErr(r.id, "no such table: " + rq.q.Table));
    return;
  }
  // Prepared even when columns may answer, so an error from it is reported before either path
  // starts, and the row path below has its sequence ready.
  auto rows = res.reader->QueryProject(rq.q.Constraint, rq.q.Attrs, redacted, rq.scan());
  if (!rows) {
    w(respErr(r.id, rows.error().message()));
    return;
  }
  // Kept in rq rather than in a local, because the log record reads RowsAdded after this
  // function's body has ended.
  valueEncoder& enc = rq.enc.emplace(rq.q.Attrs.size(), (rq.q.Options & 1) != 0, r.id, w, r.phases);
  if (rq.q.Limit <= 0) {
    auto cols = res.kind == 3 ? res.archive->QueryColumnsStats(rq.q.Constraint, rq.q.Attrs, redacted, &rq.columns)
                              : res.table->QueryColumnsStats(rq.q.Constraint, rq.q.Attrs, redacted, &rq.columns);
    if (cols) {
      bool cancelled = false;
      (*cols)([&](const db::ColumnBatch& b) {
        if (r.ctx->Done()) {
          cancelled = true;
          return false;
        }
        enc.addBatch(b);
        return true;
      });
      if (!cancelled) enc.flushColumns();
      w(resp(r.id, kStatusEnd));
      return;
    }
    // Just this message means "read by rows instead"; another error ends the query.
    if (cols.error().message() != kNoColumnScan) {
      w(respErr(r.id, cols.error().message()));
      return;
    }
  }
  bool cancelled = false;
  const int64_t limit = rq.q.Limit;
  (*rows)([&](const std::vector<Value>& row) {
    if (r.ctx->Done()) {
      cancelled = true;
      return false;
    }
    enc.addRow(row);
    // Checked after adding: with a limit of 5, the fifth row is encoded and then stops the scan.
    return !(limit > 0 && enc.RowsAdded() >= limit);
  });
  if (cancelled) return;
  enc.flushRows();
  w(resp(r.id, kStatusEnd));
}

}  // namespace rovel::dbrpc
