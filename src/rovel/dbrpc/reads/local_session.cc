/*
 * Runs a column scan for a caller inside the server: ScanColumns admits it as a server request and
 * puts the bulk turn and the catch blocks around it, and scan does the reading. scan settles
 * redaction, resolves the name to a table, view or archive, opens the column sequence and passes
 * its batches to fn. Only a scan that runs to its end, or that fn stops, reaches qlog_; a refusal,
 * an ended context or an exception leaves before it.
 */
#include "rovel/dbrpc/reads/local_session.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "base/bulk_turns.h"
#include "base/log.h"
#include "rovel/dbrpc/authz.h"
#include "rovel/dbrpc/private_ref.h"
#include "rovel/dbrpc/query_log.h"
#include "rovel/dbrpc/read_table.h"

namespace rovel::dbrpc {

LocalSession::LocalSession(std::shared_ptr<Server> s, ServeOptions opts)
    : s_(std::move(s)), opts_(std::move(opts)) {
  // The user is set first, so that the statistics and the peer's hook both see it. The raw server
  // pointer stays good because the session's s_ holds the server.
  qlog_ = [server = s_.get(), peer = opts_.Peer, hook = opts_.QueryLog](QueryLog& l) {
    l.User = peer;
    if (queryStats* st = server->statsNow()) st->record(l);
    if (hook) hook(l);
  };
}

base::Status LocalSession::ScanColumns(const base::ContextPtr& ctx, std::string_view table,
                                       std::string_view constraint, bool redact,
                                       const std::function<bool(const Batch&)>& fn,
                                       const std::vector<std::string>& attrs) const {
  if (attrs.empty()) return std::unexpected(ErrNoAttrs);
  // Its own address spreads the sessions over the in-flight stripes.
  const size_t stripe = reinterpret_cast<uintptr_t>(this) >> 6;
  if (!s_->beginRequest(stripe)) return std::unexpected(ErrServerClosed);
  // Declared before turn and so destroyed after it: the request still counts, and holds Close
  // back, until the bulk turn is given up.
  struct End {
    Server* s;
    size_t stripe;
    ~End() { s->endRequest(stripe); }
  } end{s_.get(), stripe};
  auto fault = [&](const std::string& what) -> base::Status {
    Server::countPanic();
    base::LogError("dbrpc: in-process read panicked; failing the read and continuing",
                   {{"op", "LocalScanColumns"}, {"peer", opts_.Peer}, {"panic", what}, {"stack", "(not available)"}});
    return std::unexpected(
        base::Error::New(fmt::format("{}panic serving a local column scan: {}", "internal error: ", what)));
  };
  // Its caller's thread is none of the request pool's: a large scan takes a
  // bulk turn here as a connection's request would.
  base::BulkTurn turn(base::BulkTurns::Server(), ctx, false, bulkPeer(opts_));
  try {
    // fn runs inside this try as well, so an exception it throws also becomes the read's error.
    return scan(ctx, table, constraint, redact, fn, attrs);
  } catch (const std::exception& e) {
    return fault(e.what());
  } catch (...) {
    return fault("unknown fault");
  }
}

base::Status LocalSession::scan(const base::ContextPtr& ctx, std::string_view table, std::string_view constraint,
                                bool redact, const std::function<bool(const Batch&)>& fn,
                                const std::vector<std::string>& attrs) const {
  // A caller can ask for redaction but not lift it: redact=false on a session without
  // IncludePrivate still becomes true.
  redact = redact || !opts_.IncludePrivate;
  if (!opts_.IncludePrivate) {
    if (auto why = privateConstraintError(constraint)) return std::unexpected(base::Error::New(*why));
  }
  const auto start = std::chrono::steady_clock::now();
  Catalog& cat = *s_->cat_;
  const tableRef ref = resolveTable(cat, table);
  ColumnScanStats stats;
  // Stands as the answer when the name resolves to nothing; the other kinds overwrite it or
  // return.
  base::Result<ColumnSeq> seq = std::unexpected(base::Error::New("no such table: " + std::string(table)));
  switch (ref.kind) {
    case TableKind::View:
      // A view's sealed rows live in an archive that has no column form.
      if (auto* sealer = cat.viewSealer(); sealer && sealer->SealedArchive(table))
        return std::unexpected(ErrNoLocalColumnScan);
      [[fallthrough]];
    case TableKind::Table: seq = ref.db->QueryColumnsStats(constraint, attrs, redact, &stats); break;
    case TableKind::Archive: seq = ref.archive->QueryColumnsStats(constraint, attrs, redact, &stats); break;
    case TableKind::None: break;
  }
  if (!seq) {
    // The table's refusal is known by its message and becomes the same sentinel a sealed view
    // gives; other errors pass through unchanged.
    if (seq.error().message() == kNoColumnScan) return std::unexpected(ErrNoLocalColumnScan);
    return std::unexpected(seq.error());
  }
  int64_t rows = 0;
  bool stopped = false;
  (*seq)([&](const Batch& b) {
    if (ctx->Done()) {
      stopped = true;
      return false;
    }
    // Counted before fn answers, so the batch on which fn stops is in the logged row count.
    rows += b.N;
    return fn(b);
  });
  if (stopped) return std::unexpected(ctx->Err().value_or(base::Error::New("context done")));
  QueryLog l;
  l.Op = "LocalScanColumns";
  l.Table = std::string(table);
  l.Constraint = std::string(constraint);
  l.Rows = rows;
  l.Projection = static_cast<int64_t>(attrs.size());
  l.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  l.Columns = stats;
  qlog_(l);
  return {};
}

}  // namespace rovel::dbrpc
