/*
 * Answers one page of a table listing per request. The payload is decoded in wire order, a
 * constraint on private attributes and names that are not plain tables are refused, and then the
 * table's rows are streamed as item frames, followed by the cursor trailer and the end frame. A
 * pageLog made at the start reports the request however the function is left.
 */
#include "rovel/dbrpc/reads/cursor_reads.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "rovel/collections/query/raw_stream.h"
#include "rovel/db/raw.h"
#include "rovel/dbrpc/authz.h"
#include "rovel/dbrpc/private_ref.h"
#include "rovel/dbrpc/query_log.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/read_table.h"

namespace rovel::dbrpc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kArchiveNoPages =
    "cursor pagination is not needed; an archive answers newest-first with the limit pushed down";

// The request's query-log record, handed over when the request finishes.
struct pageLog {
  // The destructor does the logging, so refusals and cancelled requests are logged too. It holds
  // the request by reference and must not outlive it.
  const Request& r;
  QueryLog log;
  Clock::time_point start = Clock::now();
  explicit pageLog(const Request& req) : r(req) { log.Op = "QueryRawProjSeq"; }
  ~pageLog() {
    if (!r.queryLog || !*r.queryLog) return;
    log.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    (*r.queryLog)(log);
  }
};

// The field order and widths are the wire format that the client's readSeqTrailer decodes; both
// must change together.
std::string cursorTrailer(uint64_t id, const db::SeqPage& page) {
  std::string f = resp(id, kStatusPage);
  putU8(f, page.More ? 1 : 0);
  putU64(f, page.Next.Shard);
  putU64(f, page.Next.Snapshot);
  putU64(f, page.Next.Seq);
  putStr(f, page.Next.Key);
  return f;
}

}  // namespace

void streamQueryRawProjectSeq(Catalog* cat, Request& r, const FrameWriter& w) {
  pageLog lg(r);
  std::string table = r.payload.str();
  const int32_t limit = r.payload.i32();
  std::string constraint = r.payload.str();
  db::SeqCursor after;
  // The shard index travels as a u64 whose upper half is zero.
  after.Shard = static_cast<uint32_t>(r.payload.u64());
  after.Snapshot = r.payload.u64();
  after.Seq = r.payload.u64();
  after.Key = r.payload.str();
  std::vector<std::string> names = readAttrNames(r.payload);
  lg.log.Table = table;
  lg.log.Constraint = constraint;
  lg.log.Limit = limit;
  lg.log.Projection = static_cast<int64_t>(names.size());
  // One check covers all the reads above. The log is filled before it, so a refused payload still
  // leaves a record.
  if (r.payload.failed()) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  // A true result means the refusal has already been sent. This comes before the table lookup, so
  // the refusal is the same whether or not the table exists.
  if (refusePrivateConstraintTimed(nullptr, r.id, constraint, r.includePrivate, w)) return;
  tableRef ref;
  if (cat) ref = resolveTable(*cat, table);
  // Null for anything but a plain table. Views and archives are answered before the null check
  // below, or they would be reported as missing.
  TableReader* rd = ref.kind == TableKind::Table && ref.db ? ref.db->Reader() : nullptr;
  if (ref.kind == TableKind::View) {
    w(respErr(r.id, "cursor pagination is not available for a view: " + table));
    return;
  }
  if (ref.kind == TableKind::Archive) {
    w(respArchiveTable(r.id, table, kArchiveNoPages));
    return;
  }
  if (!rd) {
    w(respErr(r.id, "no such table: " + table));
    return;
  }
  auto paged = rd->QueryRawProjectedFromSeq(constraint, names, limit, !r.includePrivate, after);
  if (!paged) {
    w(respErr(r.id, paged.error().message()));
    return;
  }
  bool stopped = false;
  paged->Rows([&](const collections::RawAd& ad) {
    // Returning false ends the walk, and the flag tells this end apart from a finished page, so
    // that no trailer follows.
    if (r.ctx->Done()) {
      stopped = true;
      return false;
    }
    // A row whose text would not read back is left out, as in the other
    // projected reads.
    auto text = rawAdText(ad.Exprs, ad.MyType, ad.TargetType);
    if (!text) return true;
    std::string f = resp(r.id, kStatusItem);
    putStr(f, *text);
    w(std::move(f));
    // Counts rows sent; those skipped above are not included.
    ++lg.log.Rows;
    return true;
  });
  if (stopped) return;
  // Walking the rows fills in the page, so it is read only afterwards. An error found here can
  // therefore follow rows already sent, and it replaces both the trailer and the end frame.
  const db::SeqPage& page = *paged->Page;
  if (page.Err) {
    const std::string& text = page.Err->message();
    w(respErr(r.id, base::Is(*page.Err, db::ErrSnapshotReclaimed) ? "cursor expired: " + text : text));
    return;
  }
  w(cursorTrailer(r.id, page));
  w(resp(r.id, kStatusEnd));
}

}  // namespace rovel::dbrpc
