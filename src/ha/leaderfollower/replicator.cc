/*
 * Copies a leader's mutable tables into the local catalog and remembers, for each table, the
 * cursor up to which its feed was applied. Run repeats sessions with a growing pause; a session
 * dials, lists the tables, starts one watcher thread for each and looks for new tables until its
 * context ends. A watcher commits each change first and moves the in-memory cursor after it. A
 * separate flusher thread syncs the changed tables and then writes their cursors to files, from
 * which the next start resumes. Watchers and flusher share the cursor, dirty and table maps under
 * mu, while one session's own state has its own locks.
 */
#include "ha/leaderfollower/replicator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "base/bounded_queue.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/record.h"
#include "rovel/watchfeed/watchfeed.h"
#include "velmarkit/logging/logger.h"

namespace leaderfollower {

namespace logging = velmarkit::logging;

namespace {

// Defaults for settings that are zero or negative in the configuration.
constexpr std::chrono::nanoseconds kReconnectMin = std::chrono::milliseconds(500);
constexpr std::chrono::nanoseconds kReconnectMax = std::chrono::seconds(30);
constexpr std::chrono::nanoseconds kDiscover = std::chrono::seconds(5);
constexpr std::chrono::nanoseconds kFlush = std::chrono::seconds(1);
constexpr std::string_view kCursorExt = ".cursor";
// A cursor is an epoch and one sequence per shard; anything near this size
// is not one of ours and is left alone rather than read into memory.
constexpr std::uintmax_t kMaxCursorFile = 1 << 20;

// Reported when a feed ends while the session is still wanted, so the session fails and Run
// reconnects.
const base::Error ErrStreamClosed = base::Error::Sentinel("leaderfollower: leader closed the commit stream");

// Zero and negative durations both count as unset; a negative wait would otherwise turn the loops
// into busy ones.
std::chrono::nanoseconds orDefault(std::chrono::nanoseconds d, std::chrono::nanoseconds def) {
  return d.count() > 0 ? d : def;
}

base::Error errnoError(std::string_view what, int err) {
  return base::Error::New(std::string(what) + ": " + std::strerror(err));
}

// A name the leader reported is used as a file name only when it cannot
// leave the cursor directory or hide among other files.
bool safeFileName(std::string_view table) {
  if (table.empty() || table.front() == '.') return false;
  return table.find('/') == std::string_view::npos && table.find('\0') == std::string_view::npos;
}

// For log lines: two names a and b give "[a b]", none gives "[]".
std::string listText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  out += ']';
  return out;
}

// Replaces the file's content in place, so it is called on a temporary name; flushCursors renames
// the result over the real one.
base::Status writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errnoError("open " + path, errno));
  (void)::fchmod(fd, 0600);  // a leftover temporary keeps its old mode otherwise
  std::size_t off = 0;
  while (off < data.size()) {
    // A write may take fewer bytes than offered; off then moves on and the loop sends the rest. An
    // interrupted call wrote nothing and is repeated.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(errnoError("write " + path, e));
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write no earlier than at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(errnoError("close " + path, errno));
  return {};
}

// Writes through the configured log, or the process-wide default one when
// none was given (looked up at each record, so a later install is seen).
template <class... A>
void say(const std::shared_ptr<logging::Logger>& log, int level, std::string_view msg, const A&... kv) {
  // kv alternates names and values. At least one pair is needed, because an array cannot be built
  // from an empty list.
  const logging::Arg pairs[] = {logging::Arg(kv)...};
  if (log) {
    log->Emit(level, logging::General, msg, pairs);
  } else {
    logging::EmitDefault(level, msg, pairs);
  }
}

// Ends a transaction without waiting for durability: the cursor flush syncs
// the table before it names the change as applied.
base::Status commitNondurable(rovel::db::Txn& tx) { return tx.CommitNondurable(); }

}  // namespace

// A synced signal: closed once, when its table reached its first synced point.
using Signal = base::BoundedQueue<int>;

// The state of one connection to the leader. It lives on the stack of runSession, and the watcher
// threads hold references to it, so they must be joined before it goes.
struct Replicator::session {
  std::shared_ptr<rovel::dbrpc::Client> client;
  std::shared_ptr<rovel::watchfeed::WatchClient> watches;
  base::ContextPtr ctx;
  base::CancelFunc cancel;

  std::mutex errMu;  // guards err
  std::optional<base::Error> err;  // the first watcher error

  std::mutex mu;  // guards known, started, synced and threads
  std::set<std::string, std::less<>> known;
  std::set<std::string, std::less<>> started;
  // Closed when the table has caught up; watchers of dependent tables wait on it.
  std::map<std::string, std::shared_ptr<Signal>, std::less<>> synced;
  std::vector<std::thread> threads;

  // The caller holds mu. The signal is made on first request, by whichever comes first: the
  // table's own watcher or one that depends on it.
  std::shared_ptr<Signal> signalLocked(const std::string& table) {
    auto& s = synced[table];
    if (!s) s = std::make_shared<Signal>(1);
    return s;
  }
  // Ends the whole session for one failed watcher. The error is stored before cancel, so that
  // runSession, woken by the cancel, finds it; later errors are mostly its consequences and are
  // dropped.
  void fail(const base::Error& e) {
    {
      std::lock_guard l(errMu);
      if (!err) err = e;
    }
    cancel();
  }
  // Takes the threads out of the list before joining, so a second call finds none. Both the normal
  // end of runSession and its release guard call this, and joining a thread twice would throw.
  void joinAll() {
    std::vector<std::thread> ts;
    {
      std::lock_guard l(mu);
      ts.swap(threads);
    }
    for (auto& t : ts) t.join();
  }
};

// c is moved into cfg first and the other members read cfg, so cfg has to stay declared before
// them.
Replicator::Replicator(ReplicatorConfig c)
    : cfg(std::move(c)),
      rmin(orDefault(cfg.ReconnectMin, kReconnectMin)),
      rmax(orDefault(cfg.ReconnectMax, kReconnectMax)),
      flushN(orDefault(cfg.FlushInterval, kFlush)),
      discoverN(orDefault(cfg.DiscoverInterval, kDiscover)),
      replay(cfg.Replay.begin(), cfg.Replay.end()) {
  log = cfg.Logger;
  watchesFor = [](const std::shared_ptr<rovel::dbrpc::Client>& c) { return rovel::watchfeed::RPCWatches(c); };
  // True when the full time passed, false when the context ended first; Run stops on false.
  sleep = [](const base::ContextPtr& ctx, std::chrono::nanoseconds d) { return !ctx->WaitFor(d); };
  // Called by flushCursors before it writes the table's cursor.
  syncTable = [](rovel::db::DB& db) { return db.store().syncAll(); };
}

Replicator::~Replicator() = default;

// Refuses a configuration without a catalog or dial function, then loads the saved cursors, so the
// first session can already resume from them.
base::Result<std::unique_ptr<Replicator>> NewReplicator(ReplicatorConfig cfg) {
  if (cfg.Catalog == nullptr) return std::unexpected(base::Error::New("leaderfollower: Catalog is required"));
  if (!cfg.Dial) return std::unexpected(base::Error::New("leaderfollower: Dial is required"));
  auto r = std::make_unique<Replicator>(std::move(cfg));
  r->loadCursors();
  return r;
}

// ---- Run and sessions ----

base::Status Replicator::Run(const base::ContextPtr& ctx) {
  // The flusher writes cursors every flushN; on every way out it stops and
  // one last flush follows.
  std::mutex stopMu;  // guards stopping
  std::condition_variable stopCv;
  bool stopping = false;
  std::thread flusher;
  if (!cfg.CursorDir.empty()) {
    flusher = std::thread([&] {
      std::unique_lock l(stopMu);
      while (!stopping && !ctx->Done()) {
        // Wakes after flushN, or early on stop or an ended context. Stopping leaves without a
        // flush here, since the guard below does the last one.
        stopCv.wait_for(l, flushN, [&] { return stopping || ctx->Done(); });
        if (stopping) break;
        // Released during the flush, which may take long on disk: the stop request and the
        // context's callback need this lock.
        l.unlock();
        flushCursors();
        l.lock();
      }
    });
  }
  // Taking the lock before notifying keeps the wake-up from falling between the flusher's check of
  // its condition and its sleep.
  auto cb = ctx->AddCallback([&] {
    std::lock_guard l(stopMu);
    stopCv.notify_all();
  });
  struct StopFlusher {
    Replicator* r;
    const base::ContextPtr& ctx;
    base::Context::CallbackId cb;
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stopping;
    std::thread& t;
    ~StopFlusher() {
      // The order matters. The callback uses locals of Run, so it is removed first; then the
      // flusher is stopped and joined; the last flush runs alone, after the session's watchers
      // have finished and no cursor moves any more.
      ctx->RemoveCallback(cb);
      {
        std::lock_guard l(mu);
        stopping = true;
      }
      cv.notify_all();
      if (t.joinable()) t.join();
      if (!r->cfg.CursorDir.empty()) r->flushCursors();
    }
  } stopFlusher{this, ctx, cb, stopMu, stopCv, stopping, flusher};

  // Doubles after each session up to rmax. With the defaults: 500ms, 1s, 2s, 4s, 8s, 16s, then
  // 30s, because 16s is above half of 30s.
  auto delay = rmin;
  while (!ctx->Done()) {
    auto res = runSession(ctx);
    // An ended context is the normal way out, so it is not logged as a lost session.
    if (ctx->Done()) break;
    if (!res) {
      say(log, logging::kLevelWarn, "replication session ended; will reconnect", "err", res.error(), "backoff", delay);
    }
    if (!sleep(ctx, delay)) break;
    delay = delay > rmax / 2 ? rmax : delay * 2;  // no overflow with a huge cap
  }
  return std::unexpected(ctx->Err().value_or(base::ErrCanceled));
}

// The leader's tables without its archive tables, which are not replicated here. If either listing
// fails, so does the call: without the archive list an archive could be taken for a mutable table.
base::Result<std::vector<std::string>> Replicator::mutableTables(const base::ContextPtr& ctx,
                                                                 const std::shared_ptr<rovel::dbrpc::Client>& c) {
  VELMAR_ASSIGN_OR_RETURN(auto all, rovel::dbrpc::Tables(c, ctx));
  VELMAR_ASSIGN_OR_RETURN(auto archives, rovel::dbrpc::ArchiveTables(c, ctx));
  std::set<std::string, std::less<>> skip(archives.begin(), archives.end());
  std::vector<std::string> out;
  for (auto& t : all) {
    if (!skip.contains(t)) out.push_back(std::move(t));
  }
  return out;
}

// One connection from dial to loss. It never returns success: the result is the first watcher
// error, a dial or listing error, or the context's own.
base::Status Replicator::runSession(const base::ContextPtr& ctx) {
  auto [sctx, cancel] = base::Context::WithCancel(ctx);
  session s;
  s.ctx = sctx;
  s.cancel = cancel;
  auto dialed = cfg.Dial(sctx);
  if (!dialed) {
    cancel();
    return std::unexpected(dialed.error());
  }
  s.client = dialed->client;
  // On every way out: the session's context ends, its watchers finish, and
  // then the connection goes.
  struct Release {
    session& s;
    std::function<void()> release;
    ~Release() {
      // Cancel comes before the join, because the watchers block on their feeds until the context
      // ends. The client goes last, as they use it until then. A release function from Dial
      // replaces closing the client.
      s.cancel();
      s.joinAll();
      if (release) {
        release();
      } else if (s.client) {
        (void)s.client->Close();
      }
    }
  } releaseGuard{s, dialed->release};
  // Checked after the guard is in place, so that a release function given without a client still
  // runs.
  if (!s.client) return std::unexpected(base::Error::New("leaderfollower: Dial gave no client"));
  s.watches = watchesFor(s.client);

  auto addAndStart = [&](const std::vector<std::string>& tables) {
    {
      std::lock_guard l(s.mu);
      // All names are known before the first watcher starts, so a dependency is found even when it
      // stands later in the list. With b depending on a, the list "b, a" works like "a, b".
      s.known.insert(tables.begin(), tables.end());
    }
    for (const auto& t : tables) startWatcher(s, t);
  };

  VELMAR_ASSIGN_OR_RETURN(auto tables, mutableTables(sctx, s.client));
  say(log, logging::kLevelInfo, "replication session established", "tables", tables.size());
  addAndStart(tables);
  syncPrimaryKeys(sctx, s.client, tables);

  // WaitFor is true once the context has ended, whether by the caller or by a failing watcher.
  // Each pass offers the full list again; startWatcher ignores the tables already started.
  while (!sctx->WaitFor(discoverN)) {
    auto listed = mutableTables(sctx, s.client);
    if (!listed) {
      // A failed watcher also breaks this listing by its cancel. Leaving the loop lets that
      // watcher's error be returned instead of the listing's.
      if (sctx->Done()) break;
      return std::unexpected(listed.error());
    }
    addAndStart(*listed);
    syncPrimaryKeys(sctx, s.client, *listed);
  }
  s.joinAll();
  std::lock_guard l(s.errMu);
  if (s.err) return std::unexpected(*s.err);
  return std::unexpected(ctx->Err().value_or(base::ErrCanceled));
}

// Starts the table's watcher once per session. It first starts the watchers of the tables it
// depends on, then its own thread, which waits for their first synced point.
void Replicator::startWatcher(session& s, const std::string& table) {
  std::shared_ptr<Signal> mine;
  std::vector<std::shared_ptr<Signal>> waits;
  std::vector<std::string> deps;
  {
    std::lock_guard l(s.mu);
    if (s.started.contains(table)) return;
    // Marked before the dependencies are started, so the recursion stops at tables already
    // visited.
    s.started.insert(table);
    mine = s.signalLocked(table);
    auto it = cfg.Order.find(table);
    if (it != cfg.Order.end()) {
      for (const auto& d : it->second) {
        // A table the leader has not listed has no watcher, and waiting for it would never end, so
        // such a dependency is ignored in this start.
        if (d == table || !s.known.contains(d)) continue;
        waits.push_back(s.signalLocked(d));
        deps.push_back(d);
      }
    }
  }
  // Done without the lock, as each call takes s.mu itself.
  for (const auto& d : deps) startWatcher(s, d);

  std::lock_guard l(s.mu);
  s.threads.emplace_back([this, &s, table, mine, waits = std::move(waits)] {
    for (const auto& w : waits) {
      // The signal carries no value: Next returns when it is closed or the context ends, and the
      // check after it tells the two apart.
      int ignored = 0;
      (void)w->Next(s.ctx, ignored);
      if (s.ctx->Done()) return;
    }
    auto res = watchTable(s, table, [mine] { mine->Close(); });
    // After a cancel each watcher returns an error as well; these are no cause of the session's
    // end and are not recorded.
    if (!res && !s.ctx->Done()) s.fail(res.error());
  });
}

// ---- one table ----

base::Status Replicator::watchTable(session& s, const std::string& table, const std::function<void()>& markSynced) {
  // Applies one table's feed until an error or the end of the session. A table named in cfg.Replay
  // ignores its saved cursor and is compared with a full replay; other tables go on from the
  // cursor.
  VELMAR_ASSIGN_OR_RETURN(auto db, cfg.Catalog->CreateTableOpts(table, rovel::db::TableOptions{}));
  {
    std::lock_guard l(mu);
    // Lets flushCursors find the database to sync before it saves this table's cursor.
    tables[table] = db;
  }
  const bool replaying = replay.contains(table);
  bool inReplay = replaying;
  // The keys upserted during the replay. At its end, what the table holds beyond them was deleted
  // on the leader in the meantime.
  std::set<std::string, std::less<>> seen;
  std::string from;
  if (!replaying) from = cursorFor(table).value_or(std::string());

  // A replica keeps the leader's bookkeeping records (its idempotency
  // markers) as system records too, so a retried write stays applied once.
  VELMAR_ASSIGN_OR_RETURN(auto w, rovel::watchfeed::Watch(s.ctx, *s.watches, table, from, true));
  struct Stop {
    rovel::watchfeed::Watching& w;
    ~Stop() {
      if (w.Stop) w.Stop();
    }
  } stop{*w};
  say(log, logging::kLevelDebug, "replication feed open", "table", table, "wire", w->Wire);

  rovel::watchfeed::Event ev;
  while (true) {
    const bool got = w->Events->Next(s.ctx, ev);
    // Tested before got, since Next also comes back without an event when the context ends; that
    // must not be reported as a stream closed by the leader.
    if (s.ctx->Done()) return std::unexpected(*s.ctx->Err());
    if (!got) return std::unexpected(ErrStreamClosed);
    if (inReplay && !ev.Err) {
      if (ev.Kind == 0) {
        seen.insert(ev.Key);
      } else if (ev.Kind == 2) {
        // The replay rebuilds the table from nothing anyway; clearing now
        // would leave it empty until the replay caught up.
        setCursor(table, ev.Cursor);
        continue;
      } else if (ev.Kind == 3) {
        // Runs before the synced event is applied: if it fails, the cursor does not move to that
        // event, and dependent tables are not released onto stale records.
        VELMAR_TRY(dropUnreplayed(*db, seen));
        seen.clear();
        inReplay = false;
      }
    }
    VELMAR_TRY(applyEvent(table, *db, ev));
    // After applyEvent, so the tables waiting for this one start when it is complete.
    if (ev.Kind == 3) markSynced();
  }
}

// Kind 0 stores a record, 1 destroys one, 2 clears the table; other kinds just move the cursor.
// The cursor is set last, after a successful commit, so it never names a change that the table
// lacks.
base::Status Replicator::applyEvent(const std::string& table, rovel::db::DB& db, const rovel::watchfeed::Event& ev) {
  if (ev.Err) return std::unexpected(*ev.Err);
  switch (ev.Kind) {
    case 0: {
      if (!ev.Ad) {
        return std::unexpected(base::Error::New("leaderfollower: upsert of " + ev.Key + " in " + table +
                                                " came without a record"));
      }
      auto tx = db.Begin();
      tx->NewRovel(ev.Key, ev.Ad->tree() ? ev.Ad->tree() : ev.Ad->AST());
      VELMAR_TRY(commitNondurable(*tx));
      // The hook runs after the commit, so it finds the record stored. Its failure is logged and
      // does not hold up replication.
      if (cfg.OnUpsert) {
        auto hook = cfg.OnUpsert(table, ev.Key, ev.Ad);
        if (!hook) {
          say(log, logging::kLevelError, "replication: upsert hook failed", "table", table, "key", ev.Key, "err",
                     hook.error());
        }
      }
      break;
    }
    case 1: {
      auto tx = db.Begin();
      tx->DestroyRovel(ev.Key);
      VELMAR_TRY(commitNondurable(*tx));
      break;
    }
    case 2:
      // The leader sends its state anew after this, so the local records go first; any that it no
      // longer has would otherwise stay.
      VELMAR_TRY(clearTable(db));
      resets.fetch_add(1, std::memory_order_relaxed);
      say(log, logging::kLevelInfo, "full resync: cleared local table, replaying leader state", "table", table);
      break;
    default:
      break;
  }
  applied.fetch_add(1, std::memory_order_relaxed);
  setCursor(table, ev.Cursor);
  return {};
}

// All keys go in one transaction; an empty table needs none.
base::Status Replicator::clearTable(rovel::db::DB& db) {
  auto keys = db.store().Keys();
  if (keys.empty()) return {};
  auto tx = db.Begin();
  for (const auto& k : keys) tx->DestroyRovel(k);
  return commitNondurable(*tx);
}

// Deletes what a finished replay did not mention. With a, b and c stored and a and c replayed, b
// goes. If nothing was replayed, all keys but the system ones go.
base::Status Replicator::dropUnreplayed(rovel::db::DB& db, const std::set<std::string, std::less<>>& seen) {
  std::vector<std::string> drop;
  for (auto& k : db.store().Keys()) {
    // System keys begin with byte 0: clients cannot write them, so the
    // leader's feed never mentions the follower's own.
    if (!k.empty() && k.front() == '\0') continue;
    if (!seen.contains(k)) drop.push_back(std::move(k));
  }
  if (drop.empty()) return {};
  auto tx = db.Begin();
  for (const auto& k : drop) tx->DestroyRovel(k);
  return commitNondurable(*tx);
}

// ---- primary keys ----

void Replicator::syncPrimaryKeys(const base::ContextPtr& ctx, const std::shared_ptr<rovel::dbrpc::Client>& c,
                                 const std::vector<std::string>& tables) {
  // Best effort: a table whose key cannot be read or set is skipped, and the next discovery pass
  // tries it again. Replication of its records does not depend on it.
  for (const auto& t : tables) {
    if (ctx->Done()) return;
    auto leader = rovel::dbrpc::PrimaryKey(c, ctx, t);
    if (!leader) {
      if (!ctx->Done()) {
        say(log, logging::kLevelDebug, "replication: leader did not report a primary key", "table", t, "err",
                   leader.error());
      }
      continue;
    }
    auto db = cfg.Catalog->CreateTableOpts(t, rovel::db::TableOptions{});
    if (!db) continue;
    // Runs on each discovery pass, so an unchanged key is left alone.
    if ((*db)->PrimaryKey() == *leader) continue;
    auto set = (*db)->SetPrimaryKey(*leader);
    if (!set) {
      say(log, logging::kLevelWarn, "replication: could not set the primary key", "table", t, "key", listText(*leader),
                "err", set.error());
    } else {
      say(log, logging::kLevelInfo, "replication: primary key updated", "table", t, "key", listText(*leader));
    }
  }
}

// ---- cursors ----

void Replicator::setCursor(const std::string& table, std::string_view cursor) {
  // Called by the watcher threads. The dirty mark tells the next flush to save this table; only
  // the newest cursor is kept between two flushes.
  std::lock_guard l(mu);
  cursors[table] = std::string(cursor);
  dirty[table] = true;
}

std::optional<std::string> Replicator::cursorFor(std::string_view table) {
  std::lock_guard l(mu);
  auto it = cursors.find(table);
  if (it == cursors.end()) return std::nullopt;
  // A copy, because other watchers may change the map once the lock is released.
  return it->second;
}

// Fills the cursors from the files of an earlier run. An unreadable file or folder is passed over,
// and its table starts without a cursor. The loaded values are not marked dirty, as they are
// already on disk.
void Replicator::loadCursors() {
  if (cfg.CursorDir.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(cfg.CursorDir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    const std::string name = it->path().filename().string();
    // Splits at the last dot, so a table name may hold dots: "a.b.cursor" belongs to table "a.b".
    // A leftover "a.cursor.tmp" ends in ".tmp" and is skipped.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || std::string_view(name).substr(dot) != kCursorExt) continue;
    const std::string table = name.substr(0, dot);
    if (table.empty()) continue;
    const auto size = it->file_size(sec);
    if (sec || size == 0 || size > kMaxCursorFile) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    std::string data(static_cast<std::size_t>(size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // Keeps what was really read, should the file have shrunk since its size was taken.
    data.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad() || data.empty()) continue;
    std::lock_guard l(mu);
    cursors[table] = std::move(data);
  }
}

// Called by the flusher thread and once more at the end of Run. It copies the changed cursors
// under mu and does the disk work without it, so watchers can go on applying.
void Replicator::flushCursors() {
  if (cfg.CursorDir.empty()) return;
  struct pending {
    std::string table;
    std::string cursor;
    std::shared_ptr<rovel::db::DB> db;
  };
  std::vector<pending> todo;
  {
    std::lock_guard l(mu);
    for (auto& [t, d] : dirty) {
      if (!d) continue;
      // Cleared while the cursor is copied under the same lock. A change applied during the write
      // marks the table again and is saved by the next flush.
      d = false;
      auto c = cursors.find(t);
      if (c == cursors.end()) continue;
      auto db = tables.find(t);
      todo.push_back({t, c->second, db == tables.end() ? nullptr : db->second});
    }
  }
  if (todo.empty()) return;
  std::error_code ec;
  // The mode is set just on a newly made directory; one that was there keeps its own.
  if (std::filesystem::create_directories(cfg.CursorDir, ec)) ::chmod(cfg.CursorDir.c_str(), 0750);
  for (const auto& p : todo) {
    if (!safeFileName(p.table)) continue;
    // The writes this cursor covers were committed without durability: make
    // them durable first, or a power cut would leave a cursor past changes
    // the table lost, and the follower would never see them again.
    if (p.db) {
      // The cursor was copied before this sync, and its change was committed before the cursor was
      // set, so the sync covers it. Changes that arrive later may be synced too, which does no
      // harm.
      auto synced = syncTable(*p.db);
      if (!synced) {
        say(log, logging::kLevelWarn, "could not sync replicated table; its cursor is kept back", "table", p.table,
            "err", synced.error());
        std::lock_guard l(mu);
        dirty[p.table] = true;
        continue;
      }
    }
    const std::string final = cfg.CursorDir + "/" + p.table + std::string(kCursorExt);
    const std::string tmp = final + ".tmp";
    if (auto w = writeFile(tmp, p.cursor); !w) {
      say(log, logging::kLevelWarn, "could not persist replication cursor", "table", p.table, "err", w.error());
      continue;
    }
    // A rename within one directory replaces the old file in one step, so a crash of the process
    // during the write leaves the previous cursor whole.
    if (::rename(tmp.c_str(), final.c_str()) != 0) {
      auto e = errnoError("rename " + tmp, errno);
      say(log, logging::kLevelWarn, "could not commit replication cursor", "table", p.table, "err", e);
    }
  }
}

}  // namespace leaderfollower
