/*
 * Opens a catalogue, composes a protocol server over it, and turns each accepted connection into a
 * session with options drawn from the connection's negotiation. A session's path runs from its
 * level and write gate, through admission against the session caps, into the blocking serve call,
 * and back out through the session count. The server reaches the catalogue only through a shared
 * pointer whose deleter signals catalogHolders, and that signal tells the shutdown when the tables
 * have no reader left. Close depends on its order: stop the reaper, drain the server, check the
 * key proofs against the idle tables, close the catalogue, then write the proofs for the next New
 * to take.
 */
#include "server/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "base/format.h"
#include "rovel/collections/crypt/crypt.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/analytics/composed.h"
#include "rovel/dbrpc/query_log.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/transport.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "server/key_proof_keep.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/net.h"
#include "velmarkit/authz/policy.h"
#include "velmarkit/logging/logger.h"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;
using velmarkit::logging::General;

constexpr std::chrono::seconds kReaperInterval{60};
constexpr std::chrono::seconds kReaperIdle{300};
// How often a Close still waiting for request tasks says so.
constexpr std::chrono::seconds kDrainNotice{5};

// Tries the configured logger, then the process default, then a new one on stderr. The result is
// null when even that one cannot be made, which is why users of the logger here test it first.
std::shared_ptr<velmarkit::logging::Logger> serviceLogger(std::shared_ptr<velmarkit::logging::Logger> given) {
  if (given) return given;
  if (auto log = velmarkit::logging::DefaultLogger()) return log;
  velmarkit::logging::Config c;
  c.OutputPath = "stderr";
  c.DefaultLevel = 1;
  c.SkipGlobalInstall = true;
  auto log = velmarkit::logging::Logger::New(&c);
  return log ? *log : nullptr;
}

// A session that ended this way ended normally.
bool isCleanClose(const base::Status& st) {
  // A status that holds a value is a success; error() may be read only after this test. An
  // unexpected end of stream counts as normal too, so a client that vanishes mid-message causes no
  // warning.
  if (st) return true;
  const base::Error& e = st.error();
  return base::Is(e, tolvan::stream::ErrEOF) || base::Is(e, tolvan::stream::ErrUnexpectedEOF) ||
         base::Is(e, base::ErrCanceled) || base::Is(e, tolvan::stream::ErrClosed);
}

// A list as the log shows one: "[a b]".
std::string listText(const std::optional<std::vector<std::string>>& list) {
  // An absent list and an empty one both give "[]".
  std::string out = "[";
  if (list) {
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ' ';
      out += (*list)[i];
    }
  }
  out += ']';
  return out;
}

}  // namespace

// Released when the last protocol-server reference to the catalogue is gone.
struct Service::catalogHolders {
  std::mutex mu;  // guards released
  std::condition_variable cv;
  bool released = false;

  // released stays true once set, so a wait that starts after the release returns at once instead
  // of missing the notification.
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  bool waitFor(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu);
    // The predicate absorbs spurious wake-ups and makes the result mean "released", even when that
    // happens just as the time runs out.
    return cv.wait_for(lock, d, [&] { return released; });
  }
};

// levelWithin hands these names to the authorization function and to the credential's bounding
// set, so a changed spelling changes which levels are granted. The views point at literals and
// stay valid.
std::string_view levelName(int level) {
  switch (level) {
    case kLevelWrite:
      return "WRITE";
    case kLevelAdministrator:
      return "ADMINISTRATOR";
    case kLevelDaemon:
      return "DAEMON";
    default:
      return "READ";
  }
}

// Used only when the configuration carries no Maintain options; a given set replaces this one
// whole, not field by field.
rovel::db::MaintainOptions defaultMaintainOptions() {
  rovel::db::MaintainOptions o;
  o.SampleMax = 0;
  o.HotTopN = 32;
  o.Retrain = true;
  o.CompactInterval = rovel::db::Duration{0};
  o.MinIndexDemand = 10;
  o.IndexBudgetHighFrac = 0.1;
  o.IndexBudgetLowFrac = 0;
  o.IndexBudgetSlackBytes = 0;
  o.ArchiveMerge = {};
  o.ArchiveIndexBackfillBytes = 0;
  o.ArchiveIndexMinDemand = 100;
  o.ArchiveSchemaScanHotTopN = 32;
  o.SchemaScanHotTopN = 32;
  o.ArchiveRetrainInterval = rovel::db::Duration{0};
  return o;
}

rovel::db::MaintainOptions resolveMaintainOptions(const ServiceConfig& cfg) {
  rovel::db::MaintainOptions o = cfg.Maintain ? *cfg.Maintain : defaultMaintainOptions();
  // Zero means "not set", so a negative value is the way to ask for zero: with the defaults, 0
  // keeps 100, 5 gives 5 and -1 gives 0.
  if (cfg.ArchiveIndexMinDemand != 0) {
    o.ArchiveIndexMinDemand = cfg.ArchiveIndexMinDemand < 0 ? 0 : cfg.ArchiveIndexMinDemand;
  }
  if (cfg.ArchiveIndexBackfillBytes != 0) o.ArchiveIndexBackfillBytes = cfg.ArchiveIndexBackfillBytes;
  // The setting can only switch merging off; false leaves whatever the Maintain options say.
  if (cfg.ArchiveMergeDisabled) o.ArchiveMergeDisabled = true;
  // ArchiveMergeBytesPerPass has no merge setting to carry it yet: the archive
  // merge takes no byte budget per pass.
  return o;
}

base::Result<std::unique_ptr<Service>> Service::New(ServiceConfig cfg) {
  auto last = Clock::now();
  // Each phase is timed from the end of the one before, so the phases add up with no gaps; the
  // first also covers the logger and the kept proofs.
  auto report = [&](std::string_view phase) {
    auto now = Clock::now();
    if (cfg.OnOpenPhase) cfg.OnOpenPhase(phase, now - last);
    last = now;
  };

  if (!cfg.Authorize) return std::unexpected(base::Error::New("server: an Authorize function is required"));
  auto log = serviceLogger(cfg.Logger);

  rovel::db::CatalogConfig cc;
  cc.Dir = cfg.Dir;
  cc.DeltaMax = cfg.DeltaMax;
  cc.SegmentSize = cfg.SegmentSize;
  cc.PoolKeys = cfg.PoolKeys;
  cc.EncAttrs = cfg.EncryptAttrs;
  cc.QueryPar = cfg.QueryParallelism;
  cc.OnOpen = cfg.OnTableOpen;
  cc.OnSealMigration = cfg.OnSealMigration;
  cc.OnSealMigrationResult = cfg.OnSealMigrationResult;
  // Taken (and removed) before the store opens, so that the table files it
  // vouches for are seen as the last clean stop left them.
  std::vector<std::string> keyIDs;
  if (cfg.PoolKeys)
    for (const auto& k : *cfg.PoolKeys) keyIDs.push_back(k.ID);
  // Close writes the proofs under this same string, kept in proofSettings_, so that the next start
  // can compare the encryption attributes and key IDs they were made with.
  const std::string proofSettings = KeyProofSettings(cfg.EncryptAttrs, keyIDs);
  std::vector<rovel::dbrpc::SavedKeyProof> keptProofs = TakeKeptKeyProofs(cfg.Dir, proofSettings, log.get());
  auto opened = rovel::db::Catalog::OpenCatalogConfig(std::move(cc));
  if (!opened) return std::unexpected(base::Error::Wrap("server: opening catalog", std::move(opened).error()));
  std::unique_ptr<rovel::db::Catalog> cat = std::move(*opened);
  report("catalog-open");

  // Every failure from here closes the catalogue again.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<Service>> {
    (void)cat->Close();
    return std::unexpected(std::move(err));
  };
  if (auto st = cat->SetSnapshotWriteVersion(cfg.SnapshotWriteVersion); !st) {
    return fail(base::Error::Wrap("server", std::move(st).error()));
  }
  std::string defaultTable = cfg.DefaultTable.empty() ? std::string("ads") : cfg.DefaultTable;
  if (auto t = cat->EnsureTable(defaultTable); !t) {
    return fail(base::Error::Wrap("server: ensuring default table", std::move(t).error()));
  }
  for (const auto& name : cfg.MemoryTables) {
    // A table that already exists under this name is left as it is, whether or not it is in
    // memory; that includes the default table ensured just above.
    if (cat->Table(name).second) continue;
    rovel::db::TableOptions topts;
    topts.InMemory = true;
    if (auto t = cat->CreateTableOpts(name, topts); !t) {
      return fail(base::Error::Wrap("server: ensuring in-memory table " + base::Quote(name), std::move(t).error()));
    }
  }
  report("ensure-tables");

  std::unique_ptr<Service> s(new Service());
  // Shared with the deleter below, which keeps its own reference and so can signal whichever of
  // the two lets go first.
  s->holders_ = std::make_shared<catalogHolders>();
  // The protocol server and its operations reach the catalogue through this
  // reference alone; when its last holder lets go, Close may close it.
  std::shared_ptr<rovel::db::Catalog> handout(cat.get(),
                                              [h = s->holders_](rovel::db::Catalog*) { h->release(); });
  auto [rpc, txn, reads] = rovel::dbrpc::ComposeServer(std::move(handout));
  // Before the first request and the first write: each proof is held at the
  // head its table opened at.
  if (!keptProofs.empty()) {
    // Counted before the move empties the vector; with 5 offered and 2 refused, the log reports 3
    // adopted.
    const size_t offered = keptProofs.size();
    const std::vector<std::string> refused = reads->AdoptKeyProofs(std::move(keptProofs));
    for (const std::string& why : refused)
      if (log) log->Info(General, "velmardb key proof of the last stop refused", "why", why);
    if (log)
      log->Info(General, "velmardb adopted key proofs of the last stop", "proofs",
                static_cast<int64_t>(offered - refused.size()));
  }

  // cat is null from here on, and fail dereferences it, so a step that can fail belongs above this
  // line.
  s->cat_ = std::move(cat);
  s->defaultTable_ = std::move(defaultTable);
  s->snapVersion_ = cfg.SnapshotWriteVersion;
  s->authorize_ = std::move(cfg.Authorize);
  s->forceReadOn_ = cfg.ForceReadOnly;
  s->logQueries_ = cfg.LogQueries;
  s->sessionLimits_ = cfg.Sessions;
  s->traceRequest_ = std::move(cfg.TraceRequest);
  s->tracePeers_ = std::move(cfg.TracePeers);
  s->log_ = std::move(log);
  s->onClosePhaseStart_ = std::move(cfg.OnClosePhaseStart);
  s->onClosePhase_ = std::move(cfg.OnClosePhase);
  s->owners_ = TableOwners::NewTableOwners();
  // Gives maintainOptions() something to dereference when maintenance is disabled. These are the
  // type's own initial values, not those of defaultMaintainOptions().
  s->maintainOpts_ = std::make_shared<const rovel::db::MaintainOptions>();
  if (!cfg.DisableQueryStats) rpc->EnableQueryStats(cfg.QueryStats);
  s->rpc_ = rpc;
  s->txnOps_ = txn;
  s->reads_ = reads;
  s->dir_ = cfg.Dir;
  s->proofSettings_ = proofSettings;
  report("rpc-server");

  if (!cfg.DisableMaintenance) {
    auto mo = std::make_shared<const rovel::db::MaintainOptions>(resolveMaintainOptions(cfg));
    s->maintainOpts_ = mo;
    rpc->StartMaintenance(cfg.MaintenanceInterval, *mo);
  }
  report("maintenance-start");

  s->stopReaper_ = txn->StartTxnReaper(kReaperInterval, kReaperIdle);
  report("txn-reaper");
  return s;
}

Service::~Service() {
  bool closed;
  {
    // The lock covers only the read, because Close takes the same non-recursive mutex and would
    // deadlock if it were still held.
    std::lock_guard lock(closeMu_);
    closed = closed_;
  }
  // A destructor cannot return the close error, so a caller who needs it calls Close first.
  if (!closed) (void)Close();
}

std::shared_ptr<rovel::dbrpc::Server> Service::rpcServer() const {
  // The copy is made under the lock because the drain moves rpc_ out from another thread. The
  // caller's copy then keeps the server alive, and Close waiting, until it is dropped.
  std::lock_guard lock(rpcMu_);
  return rpc_;
}

int Service::levelWithin(const std::function<bool(const std::string&)>& bound, const std::string& peerAddr,
                         const std::string& user) const {
  // Goes from the highest level down and stops at the first match. If the authorization function
  // grants ADMINISTRATOR and WRITE but bound admits only WRITE, the result is kLevelWrite. READ is
  // the fallback and is not asked about here.
  for (int level : {kLevelDaemon, kLevelAdministrator, kLevelWrite}) {
    std::string name(levelName(level));
    if (bound(name) && authorize_(name, peerAddr, user)) return level;
  }
  return kLevelRead;
}

namespace {

std::string sessionUser(const tolvan::server::Conn& conn) {
  // The negotiated name counts only when the negotiation authenticated it; otherwise a claimed
  // name is ignored in favour of the fixed one.
  if (conn.Negotiation && conn.Negotiation->Authentication) return conn.Negotiation->User;
  return std::string(kUnmappedUser);
}

}  // namespace

Service::Levels Service::effectiveLevel(const tolvan::server::Conn& conn) const {
  std::string user = sessionUser(conn);
  Levels lv;
  lv.allowed = levelWithin([](const std::string&) { return true; }, conn.RemoteAddr, user);
  lv.effective = lv.allowed;
  // The limits are optional, and their presence alone starts the second pass, which asks the
  // authorization function again, now only for names inside the limits.
  if (conn.Negotiation && conn.Negotiation->AuthorizationLimits) {
    lv.effective = levelWithin([&](const std::string& name) { return conn.InAuthorizationBoundingSet(name); },
                               conn.RemoteAddr, user);
  }
  return lv;
}

rovel::dbrpc::ServeOptions Service::ServeOptionsFor(int level, const Peer& peer) const {
  rovel::dbrpc::ServeOptions o;
  switch (level) {
    // A writer gets the options as constructed; the other levels each switch something on.
    case kLevelWrite:
      break;
    case kLevelAdministrator:
      o.Administrator = true;
      break;
    case kLevelDaemon:
      o.IncludePrivate = true;
      o.Privileged = true;
      break;
    default:
      o.ReadOnly = true;
      break;
  }
  // Comes after the switch so that it overrides every level, DAEMON included.
  if (forceReadOn_) o.ReadOnly = true;
  o.TableWritable = owners_.WriteGate(peer);
  return o;
}

rovel::dbrpc::TraceHook Service::traceHookFor(const std::string& user) const {
  // An empty hook means no tracing. handleSession passes the session user, so an unauthenticated
  // client is matched as kUnmappedUser, not by the name it claimed.
  if (!traceRequest_ || user.empty()) return {};
  for (const auto& p : tracePeers_) {
    if (velmarkit::authz::SameUser(user, p)) return traceRequest_;
  }
  return {};
}

base::Status Service::handleSession(const base::ContextPtr& ctx, tolvan::server::Conn& conn) {
  auto rpc = rpcServer();
  // The drain has already taken the server, so a connection that arrives during shutdown ends
  // here.
  if (!rpc) return std::unexpected(rovel::dbrpc::ErrServerClosed);
  const auto* neg = conn.Negotiation.get();
  // The name as negotiated, authenticated or not, for the logs and opts.Peer. The level, the write
  // gate and tracing go by sessionUser instead.
  const std::string negUser = neg ? neg->User : std::string();
  const std::string& remote = conn.RemoteAddr;

  Levels lv = effectiveLevel(conn);
  // The levels can differ only when effectiveLevel found a negotiation with limits, which is why
  // neg is dereferenced below without a test.
  if (lv.allowed != lv.effective && log_) {
    log_->Debug(General, "velmardb session level bounded by the credential's authorization limits", "remote",
                remote, "user", negUser, "allow_level", levelName(lv.allowed), "level", levelName(lv.effective),
                "limits", listText(neg->AuthorizationLimits));
  }

  Peer peer;
  peer.SessionID = neg ? neg->SessionID : std::string();
  peer.User = sessionUser(conn);
  peer.Addr = remote;
  peer.Authenticated = neg && neg->Authentication;
  rovel::dbrpc::ServeOptions opts = ServeOptionsFor(lv.effective, peer);
  opts.Peer = negUser;
  opts.TraceRequest = traceHookFor(peer.User);
  if (logQueries_ && log_) {
    // Everything is captured by value, and remote is copied although it is a reference here, so
    // the hook does not depend on this frame or on conn.
    opts.QueryLog = [log = log_, negUser, remote](const rovel::dbrpc::QueryLog& q) {
      std::string grouping = q.GroupingText();
      std::string aggregates = q.AggregatesText();
      std::vector<velmarkit::logging::Arg> pairs = {
          "op",    q.Op,       "table", q.Table,   "constraint", q.Constraint, "limit", q.Limit,
          "rows",  q.Rows,     "duration", q.Duration, "user",    negUser,      "remote", remote,
      };
      if (!grouping.empty()) pairs.insert(pairs.end(), {"group_by", grouping});
      if (!aggregates.empty()) pairs.insert(pairs.end(), {"aggregates", aggregates});
      // The log's arguments borrow their texts: the path's name lives here.
      const std::string path = q.Scan.Tier != rovel::collections::AggTier::Unreported
                                   ? std::string(rovel::collections::AggTierString(q.Scan.Tier))
                                   : std::string();
      if (!path.empty()) pairs.insert(pairs.end(), {"path", path, "records_read", q.Scan.RecordsVisited});
      if (q.Columns.BlocksScanned > 0 || q.Columns.BlocksSkipped > 0)
        pairs.insert(pairs.end(), {"column_blocks", q.Columns.BlocksScanned, "column_blocks_skipped",
                                   q.Columns.BlocksSkipped});
      log->Emit(velmarkit::logging::kLevelInfo, General, "velmardb query", pairs);
    };
  }
  if (log_) {
    log_->Info(General, "velmardb session opened", "remote", remote, "user", negUser, "level",
               levelName(lv.effective), "read_only", opts.ReadOnly, "private_visible", opts.IncludePrivate);
  }

  // Drops the port, which differs between connections and would give each its own per-host count:
  // "node7:5000" becomes "node7". Cutting at the last colon keeps a bracketed IPv6 host whole, and
  // text without a colon is used as it is.
  const std::string host(remote.substr(0, remote.rfind(':') == std::string::npos ? remote.size() : remote.rfind(':')));
  opts.Refuse = admitSession(host);
  opts.IdleTimeout = sessionLimits_.Idle;
  opts.MaxRunning = sessionLimits_.Requests;
  opts.MaxWatches = sessionLimits_.Watches;
  if (!opts.Refuse.empty()) {
    // The refused client has a moment to send the request that carries the answer.
    opts.IdleTimeout = std::min<std::chrono::nanoseconds>(opts.IdleTimeout, std::chrono::seconds(5));
    if (log_) log_->Warn(General, "velmardb session refused", "remote", remote, "user", negUser, "why", opts.Refuse);
  }
  // Must be read before opts is moved into the serve call. A refused session was not counted, so
  // letting it leave would lower the totals for sessions still open.
  const bool counted = opts.Refuse.empty();
  std::shared_ptr<rovel::dbrpc::MsgConn> mc = rovel::dbrpc::NewTolvanConn(ctx, conn.Stream);
  base::Status st = rpc->ServeConnOpts(std::move(mc), std::move(opts));
  // Lets go of the server as soon as serving ends, since the drain waits for the last holder.
  rpc.reset();
  if (counted) leaveSession(host);

  if (log_) {
    if (!st && base::Is(st.error(), tolvan::stream::ErrEOF)) {
      log_->Debug(General, "velmardb session closed by peer", "remote", remote);
    } else if (isCleanClose(st)) {
      log_->Debug(General, "velmardb session closed", "remote", remote, "err",
                  st ? std::string() : st.error().message());
    } else {
      log_->Warn(General, "velmardb session closed with error", "remote", remote, "err", st.error().message());
    }
  }
  return st;
}

std::string Service::admitSession(const std::string& host) {
  // Checks and increments share one lock, so two connections cannot both take the last place. A
  // cap of 0 or less is off.
  std::lock_guard l(sessionsMu_);
  const SessionLimits& lim = sessionLimits_;
  if (lim.Max > 0 && sessionsTotal_ >= lim.Max) {
    return fmt::format("the server has {} sessions open, its most (VELMARDB_MAX_SESSIONS = {}); retry later",
                       sessionsTotal_, lim.Max);
  }
  auto it = sessionsByPeer_.find(host);
  // Looked up with find, so a refusal adds no entry. With PerPeer at 64, the 64th session sees 63
  // and is admitted; the 65th sees 64 and is refused.
  const std::int64_t mine = it == sessionsByPeer_.end() ? 0 : it->second;
  if (lim.PerPeer > 0 && mine >= lim.PerPeer) {
    return fmt::format("your host {} has {} sessions open, the most one host may (VELMARDB_MAX_SESSIONS_PER_PEER = "
                       "{}); close idle ones",
                       host, mine, lim.PerPeer);
  }
  ++sessionsByPeer_[host];
  ++sessionsTotal_;
  return "";
}

void Service::leaveSession(const std::string& host) {
  std::lock_guard l(sessionsMu_);
  --sessionsTotal_;
  // The entry goes with the host's last session, so the map does not grow with every host seen.
  if (auto it = sessionsByPeer_.find(host); it != sessionsByPeer_.end() && --it->second <= 0) sessionsByPeer_.erase(it);
}

void Service::timed(std::string_view phase, const std::function<void()>& step) {
  // The start hook runs before the clock is read, so its own time is not charged to the step; the
  // step runs with or without hooks.
  if (onClosePhaseStart_) onClosePhaseStart_(phase);
  auto start = Clock::now();
  step();
  if (onClosePhase_) onClosePhase_(phase, Clock::now() - start);
}

void Service::drainRPC() {
  // A second caller blocks until the first drain has finished, then returns without repeating it.
  std::call_once(drainOnce_, [&] {
    std::shared_ptr<rovel::dbrpc::Server> rpc;
    std::shared_ptr<rovel::dbrpc::ReadOps> reads;
    {
      // Held only while the pointers are taken, so rpcServer() answers null at once instead of
      // blocking for the whole drain.
      std::lock_guard lock(rpcMu_);
      rpc = std::move(rpc_);
      reads = std::move(reads_);
      txnOps_.reset();
    }
    if (!rpc) return;
    rpc->Close();
    // The requests have ended: the proofs are brought to their heads and kept
    // in memory; the close checks each against its table again.
    if (reads && !dir_.empty()) keptProofs_ = reads->SaveKeyProofs(base::Context::Background());
    // This thread's own references keep the catalogue handed out as well; with either still held,
    // the loop below would not end.
    reads.reset();
    rpc.reset();
    // Requests past the close grace still hold the server and through it the
    // catalogue; closing the tables under them would pull the store away from
    // a running read, so wait for the last of them.
    auto start = Clock::now();
    // There is no upper limit to this wait: a request that does not end holds the shutdown here,
    // with a warning every kDrainNotice.
    while (!holders_->waitFor(kDrainNotice)) {
      if (log_) {
        log_->Warn(General, "velmardb waiting for database requests to end before closing the catalog", "waited",
                   std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
      }
    }
  });
}

base::Status Service::Close() {
  stopSnapshots();
  stopArchiveMaintenance();
  std::lock_guard lock(closeMu_);
  timed("stop-reaper", [&] {
    if (stopReaper_) stopReaper_();
  });
  timed("drain-rpc", [&] { drainRPC(); });
  // Only proofs still at their table's head now that nothing writes.
  std::vector<rovel::dbrpc::SavedKeyProof> keep;
  for (auto& p : keptProofs_) {
    auto [db, ok] = cat_->Table(p.Table);
    // A proof is dropped when its table is gone, its head cannot be read, or the head has moved on
    // since the drain took the proof.
    if (!ok || !db) continue;
    if (auto head = db->WatchCursor(); head && *head == p.At) keep.push_back(std::move(p));
  }
  // The kept ones were moved into keep, and a repeated Close finds none left to write.
  keptProofs_.clear();
  base::Status result;
  timed("close-catalog", [&] { result = cat_->Close(); });
  // A store that did not close cleanly vouches for nothing.
  if (result && !keep.empty()) timed("keep-key-proofs", [&] { KeepKeyProofs(dir_, proofSettings_, std::move(keep), log_.get()); });
  // Set even when the catalogue reported an error, so the destructor does not close a second time.
  closed_ = true;
  return result;
}

}  // namespace server
