// The reads of a transaction's table as the transaction sees it: its
// snapshot's committed records that match, then its own uncommitted writes
// that match. The transaction is held for the whole stream, so its other
// requests wait for the read to end.
#include <chrono>
#include <optional>

#include "rovel/db/txn.h"
#include "rovel/dbrpc/db_reader.h"
#include "rovel/dbrpc/private_ref.h"
#include "rovel/dbrpc/query_log.h"
#include "rovel/dbrpc/server/txn_ops.h"

namespace rovel::dbrpc {

namespace {

using Clock = std::chrono::steady_clock;

std::string item(uint64_t id, std::string_view text) {
  std::string f = resp(id, kStatusItem);
  putStr(f, text);
  return f;
}

// The log record of a read that reached the transaction, handed over when
// the read returns whichever way it ends.
struct txnReadLog {
  const Request& r;
  Clock::time_point start;
  QueryLog log;
  ~txnReadLog() {
    if (!r.queryLog || !*r.queryLog) return;
    log.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    (*r.queryLog)(log);
  }
};

// Sends each item of seq until the limit (0 or less: none) or the end of the
// request; the end frame unless the request ended first.
template <typename T, typename Render>
void sendItems(const Request& r, const FrameWriter& w, const db::Seq<T>& seq, int64_t limit, int64_t& rows,
               Render render) {
  bool cancelled = false;
  seq([&](const T& v) {
    if (r.ctx->Done()) {
      cancelled = true;
      return false;
    }
    w(item(r.id, render(v)));
    ++rows;
    return !(limit > 0 && rows >= limit);
  });
  if (!cancelled) w(resp(r.id, kStatusEnd));
}

}  // namespace

void TxnOps::streamTxnRead(Request& r, const FrameWriter& w, bool keys) {
  const auto start = Clock::now();
  const uint64_t txnID = r.payload.u64();
  const int32_t limit = keys ? 0 : r.payload.i32();
  std::string constraint = r.payload.str();
  if (r.payload.failed()) return w(resp(r.id, kStatusBadRequest));
  if (!r.includePrivate) {
    if (auto refusal = privateConstraintError(constraint)) return w(respErr(r.id, *refusal));
  }
  (void)withTxnStream(r, txnID, w, [&](db::Txn& tx, const std::string& table) {
    txnReadLog lg{r, start, {}};
    lg.log.Op = keys ? "TxnQueryKeys" : "TxnQuery";
    lg.log.Table = table;
    lg.log.Constraint = constraint;
    lg.log.Limit = limit;
    if (keys) {
      auto seq = tx.KeysWhere(constraint);
      if (!seq) return w(respErr(r.id, seq.error().message()));
      return sendItems(r, w, *seq, 0, lg.log.Rows, [](const std::string& key) -> std::string_view { return key; });
    }
    auto seq = tx.Query(constraint);
    if (!seq) return w(respErr(r.id, seq.error().message()));
    sendItems(r, w, *seq, limit, lg.log.Rows,
              [&](const ast::RovelPtr& ad) { return adString(ad, r.includePrivate); });
  });
}

}  // namespace rovel::dbrpc
