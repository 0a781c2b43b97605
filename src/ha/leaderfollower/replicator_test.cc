/*
 * Runs a Replicator against a leader in the same process: a real catalogue behind the protocol
 * server, and a follower catalogue that the replicator fills from its own thread. Changes travel
 * from a leader table through a dialled client and a watch into the follower, and the tests
 * observe tables, cursors, counters, watch openings and log lines. A scripted watch client can
 * take over chosen tables, which lets a test fix the exact order of events and their cursors. The
 * copy is asynchronous, so tests poll for a state before checking it. A Leader is declared before
 * its Followers, so they stop dialling before it goes away.
 */
#include "ha/leaderfollower/replicator.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/read_file.h"
#include "base/temp_dir.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/analytics/agg_ops.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/server/db_catalog.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/dbrpc/testing/txn_test_util.h"
#include "rovel/parser/parser.h"
#include "rovel/watchfeed/watchfeed.h"
#include "velmarkit/logging/logger.h"

namespace leaderfollower {
namespace {

using namespace std::chrono_literals;
using rovel::dbrpc::WireWatchEvent;

// Gives null after a failed check, so a caller that goes on must test for it. The error text is
// evaluated only when the check fails, so error() is not called on a result that holds a value.
std::shared_ptr<rovel::db::Catalog> openCatalog(const std::string& dir) {
  rovel::db::CatalogConfig cfg;
  cfg.Dir = dir;
  auto c = rovel::db::Catalog::OpenCatalogConfig(std::move(cfg));
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c ? std::shared_ptr<rovel::db::Catalog>(std::move(*c)) : nullptr;
}

// A text that does not parse fails the test and yields null.
rovel::ast::RovelPtr parse(std::string_view text) {
  auto r = rovel::parser::ParseRovel(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : nullptr;
}

// A leader: a real catalogue served by the database protocol server with
// the operations the server program serves.
struct Leader {
  // Declared before cat because cat's initializer uses it; for the same reason the directory is
  // removed only after the catalogue object is gone.
  base::TempDir root;
  std::shared_ptr<rovel::db::Catalog> cat = openCatalog(root.Join("db"));
  std::shared_ptr<rovel::dbrpc::DBCatalog> dbcat = std::make_shared<rovel::dbrpc::DBCatalog>(cat);
  std::shared_ptr<rovel::dbrpc::Server> server;
  std::mutex mu;  // guards serving and clients
  std::vector<std::thread> serving;
  std::vector<std::shared_ptr<rovel::dbrpc::Client>> clients;

  Leader() {
    // The operations are built from the inside out, each constructor taking the one made before
    // it; the server is handed the outermost, reads.
    auto txn = std::make_shared<rovel::dbrpc::TxnOps>(dbcat);
    auto analytics = std::make_shared<rovel::dbrpc::AnalyticsOps>(dbcat, txn);
    auto reads = std::make_shared<rovel::dbrpc::ReadOps>(dbcat, analytics);
    server = rovel::dbrpc::Server::New(dbcat, reads);
    server->CloseGrace = 400ms;
  }
  // The server is closed before the joins, because a join waits as long as its thread is still
  // serving. The lock is not taken: followers are destroyed first, so no dial can be adding
  // threads here.
  ~Leader() {
    server->Close();
    for (auto& t : serving) t.join();
    (void)cat->Close();
  }
  // Also used to reach a table that already exists: put calls it for each record, so a second
  // record for "jobs" must land in the same table.
  std::shared_ptr<rovel::db::DB> table(const std::string& name) {
    auto t = cat->CreateTable(name);
    EXPECT_TRUE(t.has_value());
    return *t;
  }
  // A failed ASSERT returns from this helper, not from the test that called it; the test runs on
  // with the failure recorded.
  void put(const std::string& table, std::string_view key, std::string_view text) {
    ASSERT_TRUE(this->table(table)->Put(key, parse(text)).has_value());
  }
  // Each call of the dialer makes a new connection whose serving thread is added to serving. The
  // dialer holds a plain pointer to this Leader, so the Leader must outlive any replicator using
  // it. Release closes the same client that the session was given.
  Dialer dial() {
    return [this](const base::ContextPtr&) -> base::Result<LeaderSession> {
      std::lock_guard l(mu);
      auto c = rovel::dbrpc::testing::connectTo(server, serving);
      clients.push_back(c);
      return LeaderSession{c, [c] { (void)c->Close(); }};
    };
  }
  void dropConnections() {
    std::lock_guard l(mu);
    for (auto& c : clients) (void)c->Close();
  }
};

std::string wireAd(std::string_view text) {
  std::string out;
  // The parsed record is a temporary that lives until the end of this statement, long enough for
  // the encoder to read it.
  EXPECT_TRUE(rovel::wire::EncodeInline(out, parse(text).get()));
  return out;
}
// The first field is the kind of event: 0 for an upsert, and in the helpers below 1 for a delete,
// 2 for a reset and 3 for a synced point. Only the upsert carries a record, already in wire form;
// reset and synced name no key.
WireWatchEvent up(std::string key, std::string_view rec, std::string cur) {
  return {0, std::move(key), wireAd(rec), std::move(cur)};
}
WireWatchEvent del(std::string key, std::string cur) { return {1, std::move(key), "", std::move(cur)}; }
WireWatchEvent reset(std::string cur) { return {2, "", "", std::move(cur)}; }
WireWatchEvent synced(std::string cur) { return {3, "", "", std::move(cur)}; }

// Watches of scripted tables come from the test; every other table is
// watched on the real leader. Every opening is recorded.
class ScriptedWatches final : public rovel::watchfeed::WatchClient {
 public:
  // One request for a watch: the table and the cursor the replicator asked to resume from, empty
  // when it starts from nothing.
  struct Open {
    std::string table;
    std::string cursor;
  };
  // Scripts by table: each opening takes the next queue (events already
  // queued, or fed later by the test); none left: the opening fails.
  std::mutex mu;  // guards everything below
  std::map<std::string, std::deque<std::shared_ptr<rovel::dbrpc::WireWatchEvents>>> scripts;
  std::vector<Open> opens;
  std::condition_variable cv;

  // Adds one feed for the table; calling it twice serves two successive openings in that order.
  // With close the feed ends after its events, which makes the watch end; without it the feed
  // stays open, and the returned queue lets the test add events later. Call it before the follower
  // starts, since a table without a script goes to the real leader.
  std::shared_ptr<rovel::dbrpc::WireWatchEvents> script(const std::string& table, std::vector<WireWatchEvent> evs,
                                                        bool close) {
    auto q = std::make_shared<rovel::dbrpc::WireWatchEvents>();
    for (auto& e : evs) EXPECT_TRUE(q->put(base::Context::Background(), e));
    if (close) q->close();
    std::lock_guard l(mu);
    scripts[table].push_back(q);
    return q;
  }
  // Returns a copy, so a test can walk the list while the replicator's threads go on opening
  // watches.
  std::vector<Open> opened() {
    std::lock_guard l(mu);
    return opens;
  }
  int openCount(const std::string& table) {
    int n = 0;
    // The comparison counts as 1 or 0.
    for (const auto& o : opened()) n += o.table == table;
    return n;
  }

  // Replaced through watchesFor when a session is dialled, so tables without a script are watched
  // over that session's own client.
  std::shared_ptr<rovel::watchfeed::WatchClient> real;

  // The opening is recorded before its outcome is known, so refused openings count too. A table
  // keeps its entry in scripts after its last feed is taken: a further opening fails instead of
  // falling through to the real leader. The lock covers only the bookkeeping and is released
  // before the real watch is called.
  base::Result<rovel::dbrpc::WireWatch> WatchWireTable(const base::ContextPtr& ctx, std::string_view table,
                                                       std::string_view cursor) override {
    std::shared_ptr<rovel::dbrpc::WireWatchEvents> q;
    {
      std::lock_guard l(mu);
      opens.push_back({std::string(table), std::string(cursor)});
      auto it = scripts.find(std::string(table));
      if (it == scripts.end()) {
        if (!real) return std::unexpected(base::Error::New("no watch for " + std::string(table)));
      } else {
        if (it->second.empty()) return std::unexpected(base::Error::New("no more scripts"));
        q = it->second.front();
        it->second.pop_front();
      }
    }
    if (!q) return real->WatchWireTable(ctx, table, cursor);
    // The second member ends the watch by closing the queue, so a reader waiting on it is not left
    // hanging.
    return rovel::dbrpc::WireWatch{q, [q] { q->close(); }};
  }
  // The interface demands this method. Failing here exposes a replicator that opens the text watch
  // instead of the wire one.
  base::Result<rovel::dbrpc::WatchHandle> WatchTable(const base::ContextPtr&, std::string_view,
                                                     std::string_view) override {
    return std::unexpected(base::Error::New("text watch not scripted"));
  }
};

// A log read back by message.
class CapturedLog {
 public:
  CapturedLog() {
    velmarkit::logging::Config c;
    c.OutputPath = dir_.Join("log");
    c.DefaultLevel = 3;
    c.SkipGlobalInstall = true;
    auto l = velmarkit::logging::Logger::New(&c);
    EXPECT_TRUE(l.has_value());
    if (l) log_ = *l;
  }
  const std::shared_ptr<velmarkit::logging::Logger>& log() const { return log_; }
  // Reads the whole file anew on each call, so it can be used while the follower still logs. Both
  // quotes are part of the search, so a longer message that merely contains msg does not match. A
  // file that cannot be read gives no lines.
  std::vector<std::string> With(std::string_view msg) const {
    std::vector<std::string> out;
    std::istringstream in(base::ReadFile(dir_.Join("log")).value_or(""));
    for (std::string line; std::getline(in, line);)
      if (line.find("msg=\"" + std::string(msg) + "\"") != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  // Declared before log_, so the logger reference is dropped before the directory is removed.
  base::TempDir dir_;
  std::shared_ptr<velmarkit::logging::Logger> log_;
};

// Polls for up to 36000 rounds of 5 ms, about 3 minutes, then gives up. The condition is evaluated
// once more for the result even after it held, so it must be one that stays true, not a state that
// passes.
bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 36000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
  return cond();
}

// A follower: its catalogue, a replicator over it and the task running it.
struct Follower {
  // The catalogue lives in dir, or in a directory of its own.
  explicit Follower(const std::string& dir = "") : cat(openCatalog(dir.empty() ? root.Join("db") : dir)) {}
  // Initialized before cat, whose initializer may join a path onto it.
  base::TempDir root;
  std::shared_ptr<rovel::db::Catalog> cat;
  // Declared after cat and so destroyed before it; the configuration holds only a raw pointer to
  // the catalogue.
  std::unique_ptr<Replicator> r;
  std::thread running;
  base::CancelFunc cancel;
  std::shared_ptr<ScriptedWatches> watches = std::make_shared<ScriptedWatches>();
  CapturedLog log;

  // The task is stopped first because it writes to the catalogue, and because destroying a thread
  // that is still joinable terminates the program. cat is null when the catalogue could not be
  // opened.
  ~Follower() {
    stop();
    if (cat) (void)cat->Close();
  }
  // Short intervals let discovery, flushes and reconnects happen many times within a test.
  // CursorDir is left empty, so cursors stay in memory unless the test sets it.
  ReplicatorConfig config(Leader& l) {
    ReplicatorConfig c;
    c.Catalog = cat.get();
    c.Dial = l.dial();
    c.DiscoverInterval = 50ms;
    c.FlushInterval = 20ms;
    c.ReconnectMin = 1ms;
    c.ReconnectMax = 2ms;
    c.Logger = log.log();
    return c;
  }
  void start(ReplicatorConfig c) {
    auto made = NewReplicator(std::move(c));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    r = std::move(*made);
    // Put in place after construction but before the thread starts, since Run reads it. The lambda
    // shares ownership of the scripted watches and hands the same object to each session, so
    // scripts and recorded openings carry over a reconnect.
    r->watchesFor = [w = watches](const std::shared_ptr<rovel::dbrpc::Client>& c) {
      w->real = rovel::watchfeed::RPCWatches(c);
      return std::static_pointer_cast<rovel::watchfeed::WatchClient>(w);
    };
    auto [ctx, cn] = base::Context::WithCancel(base::Context::Background());
    cancel = cn;
    running = std::thread([this, ctx = ctx] {
      auto res = r->Run(ctx);
      // Run comes back only when its context ends, and then with an error; a success value here
      // would mean it gave up on its own.
      EXPECT_FALSE(res.has_value());
    });
  }
  // May be called twice: after the join the thread is no longer joinable, so the destructor's call
  // does nothing. Cancel must precede the join, or the join would never return. The replicator
  // itself stays, so counters and cursors can still be read.
  void stop() {
    if (running.joinable()) {
      cancel();
      running.join();
    }
  }
  // Null while the follower has no such table.
  std::shared_ptr<rovel::db::DB> table(const std::string& name) {
    return cat->Table(name).first;
  }
  // The table may not exist yet while a test polls, so a missing table counts as a missing key.
  bool has(const std::string& table, const std::string& key) {
    auto t = cat->Table(table).first;
    return t && t->store().Get(key).has_value();
  }
  std::vector<std::string> keys(const std::string& table) {
    auto t = cat->Table(table).first;
    if (!t) return {};
    auto k = t->store().Keys();
    // Sorted so that tests can compare whole lists; a system key, which starts with a zero byte,
    // comes first.
    std::sort(k.begin(), k.end());
    return k;
  }
};

TEST(NewReplicator, RequiresCatalogThenDial) {
  struct Case {
    bool catalog, dial;
    std::string err;
  };
  base::TempDir root;
  auto cat = openCatalog(root.Join("db"));
  // The first case lacks both fields and expects the Catalog message, which fixes the order of the
  // two checks.
  for (const auto& c : std::vector<Case>{{false, false, "leaderfollower: Catalog is required"},
                                         {false, true, "leaderfollower: Catalog is required"},
                                         {true, false, "leaderfollower: Dial is required"}}) {
    ReplicatorConfig cfg;
    if (c.catalog) cfg.Catalog = cat.get();
    // Only has to be non-empty; the missing catalogue is reported before anything is dialled.
    if (c.dial) cfg.Dial = [](const base::ContextPtr&) -> base::Result<LeaderSession> { return LeaderSession{}; };
    auto r = NewReplicator(std::move(cfg));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
  }
  (void)cat->Close();
}

// Mutable tables are copied with their upserts and deletes and their
// primary keys; an archive table is never watched.
TEST(Replicator, CopiesMutableTablesButNotArchives) {
  Leader leader;
  leader.put("jobs", "1.0", "[ Owner = \"alice\"; JobStatus = 1 ]");
  leader.put("jobs", "2.0", "[ Owner = \"bob\"; JobStatus = 2 ]");
  leader.put("slots", "slot1@submit01.example.org", "[ Name = \"slot1\"; Cpus = 4 ]");
  ASSERT_TRUE(leader.table("jobs")->SetPrimaryKey({"Owner", "JobStatus"}).has_value());
  auto hist = leader.cat->CreateArchiveTable("history", {});
  ASSERT_TRUE(hist.has_value());
  ASSERT_TRUE((*hist)->Append(parse("[ Owner = \"carol\" ]")).has_value());

  Follower f;
  // The local key differs from the leader's only in letter case.
  auto localJobs = f.cat->CreateTable("jobs");
  ASSERT_TRUE(localJobs.has_value());
  ASSERT_TRUE((*localJobs)->SetPrimaryKey({"owner", "jobstatus"}).has_value());
  std::vector<std::string> upserts;
  // The hook runs on the replicator's threads, not on the test's.
  std::mutex upMu;
  auto cfg = f.config(leader);
  cfg.OnUpsert = [&](std::string_view table, std::string_view key, const std::shared_ptr<const rovel::Rovel>&) {
    std::lock_guard l(upMu);
    upserts.push_back(std::string(table) + "/" + std::string(key));
    // A failing hook is logged and changes nothing else.
    if (key == "2.0") return base::Status(std::unexpected(base::Error::New("hook refused")));
    return base::Status{};
  };
  f.start(std::move(cfg));

  ASSERT_TRUE(waitFor([&] {
    return f.has("jobs", "1.0") && f.has("jobs", "2.0") && f.has("slots", "slot1@submit01.example.org");
  }));
  // The comparison is exact, so it holds only after the leader's spelling has replaced the
  // lower-case local key.
  ASSERT_TRUE(waitFor([&] { return f.table("jobs")->PrimaryKey() == std::vector<std::string>{"Owner", "JobStatus"}; }));
  // One line although discovery repeats every 50 ms: once the spelling matches there is nothing
  // more to update, and no key was set for slots.
  EXPECT_EQ(f.log.With("replication: primary key updated").size(), 1u);

  leader.put("jobs", "3.0", "[ Owner = \"alice\"; JobStatus = 4 ]");
  ASSERT_TRUE(leader.table("jobs")->Delete("1.0").has_value());
  ASSERT_TRUE(waitFor([&] { return f.has("jobs", "3.0") && !f.has("jobs", "1.0"); }));

  f.stop();
  EXPECT_EQ(f.watches->openCount("history"), 0);
  EXPECT_EQ(f.cat->ArchiveTable("history").first, nullptr);
  EXPECT_EQ(f.cat->Table("history").first, nullptr);
  // Three records at the start, the upsert of 3.0 and the delete of 1.0 make five; it is a lower
  // bound because feeds carry other events as well.
  EXPECT_GE(f.r->AppliedCount(), 5u);
  // A feed opened from nothing begins with a reset: one per table.
  EXPECT_EQ(f.r->ResetCount(), 2u);
  std::lock_guard l(upMu);
  EXPECT_NE(std::find(upserts.begin(), upserts.end(), "jobs/3.0"), upserts.end());
  // A single session shows that the hook's refusal of 2.0 did not break the connection; 3.0 above
  // arrived over the same one.
  EXPECT_EQ(f.log.With("replication session established").size(), 1u);
  auto hook = f.log.With("replication: upsert hook failed");
  ASSERT_EQ(hook.size(), 1u);
  EXPECT_NE(hook[0].find("hook refused"), std::string::npos) << hook[0];
}

// Cursor files carry a restart; without a cursor directory a restart begins
// from nothing. An empty cursor file and a leftover temporary are ignored.
TEST(Replicator, ResumesFromCursorFiles) {
  Leader leader;
  leader.put("jobs", "1.0", "[ Owner = \"alice\" ]");
  base::TempDir cursors;
  const std::string dir = cursors.Join("cursors");
  std::string cursor;
  {
    Follower f;
    auto cfg = f.config(leader);
    cfg.CursorDir = dir;
    f.start(std::move(cfg));
    ASSERT_TRUE(waitFor([&] { return f.has("jobs", "1.0") && !f.r->cursorFor("jobs").value_or("").empty(); }));
    f.stop();  // the last flush follows
    // Read after the stop, when the cursor can no longer move, so it must equal what the last
    // flush wrote.
    cursor = f.r->cursorFor("jobs").value();
    auto onDisk = base::ReadFile(dir + "/jobs.cursor");
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_EQ(*onDisk, cursor);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask strips the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(::stat((dir + "/jobs.cursor").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  { std::ofstream(dir + "/empty.cursor"); }
  { std::ofstream(dir + "/left.cursor.tmp") << "half"; }
  // A directory with the right suffix must not be taken for a cursor file either.
  std::filesystem::create_directory(dir + "/sub.cursor");

  Follower g;
  auto cfg = g.config(leader);
  cfg.CursorDir = dir;
  auto r = NewReplicator(cfg);
  ASSERT_TRUE(r.has_value());
  // Nothing has run yet: the cursors are there as soon as the replicator is made.
  EXPECT_EQ((*r)->cursorFor("jobs"), cursor);
  EXPECT_EQ((*r)->cursorFor("empty"), std::nullopt);
  // "left" and "left.cursor" are the two table names that could be cut out of left.cursor.tmp;
  // neither may appear.
  EXPECT_EQ((*r)->cursorFor("left"), std::nullopt);
  EXPECT_EQ((*r)->cursorFor("left.cursor"), std::nullopt);
  EXPECT_EQ((*r)->cursorFor("sub"), std::nullopt);

  // The resumed watch opens at the stored cursor.
  g.start(cfg);
  ASSERT_TRUE(waitFor([&] { return g.watches->openCount("jobs") >= 1; }));
  g.stop();
  // This follower has a fresh catalogue without the record 1.0; only the cursor sent with the
  // first opening matters here. jobs is the leader's sole table, so the first opening is its.
  EXPECT_EQ(g.watches->opened().front().cursor, cursor);

  Follower h;
  h.start(h.config(leader));  // no cursor directory
  ASSERT_TRUE(waitFor([&] { return h.watches->openCount("jobs") >= 1; }));
  h.stop();
  EXPECT_EQ(h.watches->opened().front().cursor, "");
}

// A restarted follower over the same catalogue and cursor files resumes:
// later changes arrive, deletes included, without a full resync.
TEST(Replicator, RestartResumesWithoutResync) {
  Leader leader;
  leader.put("jobs", "1.0", "[ Owner = \"alice\" ]");
  // Holds catalogue and cursors outside the Follower, so both survive the first one. Its block
  // must end before the second opens the same directory, because the destructor closes the
  // catalogue.
  base::TempDir keep;
  const std::string dir = keep.Join("db"), cursors = keep.Join("cursors");
  {
    Follower f(dir);
    auto cfg = f.config(leader);
    cfg.CursorDir = cursors;
    f.start(std::move(cfg));
    // Events of the opening snapshot carry no cursor; its synced event does.
    ASSERT_TRUE(waitFor([&] { return f.has("jobs", "1.0") && !f.r->cursorFor("jobs").value_or("").empty(); }));
    f.stop();
    EXPECT_EQ(f.r->ResetCount(), 1u);  // the first feed, from nothing
    // The two fallbacks differ on purpose: if file and cursor were both missing, the comparison
    // would still fail.
    EXPECT_EQ(base::ReadFile(cursors + "/jobs.cursor").value_or(""), f.r->cursorFor("jobs").value_or("?"));
    for (auto& l : f.log.With("could not sync replicated table; its cursor is kept back")) ADD_FAILURE() << l;
  }
  // Both changes are made while no follower is running, so they can reach the second one only
  // through the resumed feed.
  leader.put("jobs", "2.0", "[ Owner = \"bob\" ]");
  ASSERT_TRUE(leader.table("jobs")->Delete("1.0").has_value());

  Follower g(dir);
  auto cfg = g.config(leader);
  cfg.CursorDir = cursors;
  g.start(std::move(cfg));
  ASSERT_TRUE(waitFor([&] { return g.has("jobs", "2.0") && !g.has("jobs", "1.0"); }));
  g.stop();
  // Without a reset the local table was not cleared, so 1.0 went away through its own delete
  // event.
  EXPECT_EQ(g.r->ResetCount(), 0u);
  EXPECT_NE(g.watches->opened().front().cursor, "");
}

// A replay table starts from nothing; keys the replay did not mention go at
// its first synced point, system keys stay, and a reset during the replay
// clears nothing. A reset outside replay clears everything and counts.
TEST(Replicator, ReplayAndReset) {
  Leader leader;
  // The tables stay empty at the leader but must exist there, because the follower watches only
  // tables the leader has; their events come from the scripts.
  leader.table("schedule_meta");
  leader.table("jobs");
  Follower f;
  auto meta = f.cat->CreateTable("schedule_meta");
  ASSERT_TRUE(meta.has_value());
  ASSERT_TRUE((*meta)->Put("a", parse("[ V = 0 ]")).has_value());
  ASSERT_TRUE((*meta)->Put("stale", parse("[ V = 0 ]")).has_value());
  // The length is given because a plain literal would end at the zero byte and make an empty key.
  ASSERT_TRUE((*meta)->Put(std::string("\0sys", 4), parse("[ V = 0 ]")).has_value());
  auto jobs = f.cat->CreateTable("jobs");
  ASSERT_TRUE(jobs.has_value());
  ASSERT_TRUE((*jobs)->Put("old", parse("[ V = 0 ]")).has_value());
  ASSERT_TRUE((*jobs)->Put(std::string("\0sys", 4), parse("[ V = 0 ]")).has_value());

  // Trace: a is replayed, the reset at m2 clears nothing, b is replayed, and at m4 the keys seen
  // are a and b, so stale is dropped. late comes after the synced point and is applied as an
  // ordinary change.
  f.watches->script("schedule_meta",
                    {up("a", "[ V = 1 ]", "m1"), reset("m2"), up("b", "[ V = 2 ]", "m3"), synced("m4"),
                     up("late", "[ V = 3 ]", "m5")},
                    false);
  // An ordinary feed that sends no reset: x comes and goes, and the local key old must stay
  // although the feed never names it.
  auto jobsFeed = f.watches->script("jobs", {up("x", "[ V = 1 ]", "j0"), del("x", "j1")}, false);
  auto cfg = f.config(leader);
  cfg.Replay = {"schedule_meta"};
  f.start(std::move(cfg));

  // m5 and j1 are the last scripted cursors, so both scripts have been applied in full by then.
  ASSERT_TRUE(waitFor([&] { return f.r->cursorFor("schedule_meta") == "m5" && f.r->cursorFor("jobs") == "j1"; }));
  EXPECT_EQ(f.keys("schedule_meta"), (std::vector<std::string>{std::string("\0sys", 4), "a", "b", "late"}));
  EXPECT_EQ(f.r->ResetCount(), 0u);
  EXPECT_EQ(f.keys("jobs"), (std::vector<std::string>{std::string("\0sys", 4), "old"}));

  ASSERT_TRUE(jobsFeed->put(base::Context::Background(), reset("j2")));
  ASSERT_TRUE(waitFor([&] { return f.r->cursorFor("jobs") == "j2"; }));
  // Unlike the end of a replay, this reset removes the system key too.
  EXPECT_TRUE(f.keys("jobs").empty());
  EXPECT_EQ(f.r->ResetCount(), 1u);
  EXPECT_EQ(f.log.With("full resync: cleared local table, replaying leader state").size(), 1u);
  f.stop();
  for (const auto& o : f.watches->opened())
    if (o.table == "schedule_meta") {
      EXPECT_EQ(o.cursor, "");
    }
}

// The replay table is watched from nothing in every session, even with a
// stored cursor.
TEST(Replicator, ReplayTableIgnoresStoredCursor) {
  Leader leader;
  leader.table("schedule_meta");
  base::TempDir cursors;
  { std::filesystem::create_directory(cursors.Join("c")); }
  { std::ofstream(cursors.Join("c/schedule_meta.cursor")) << "stored"; }
  Follower f;
  // The closed feed ends the first session, and the next one takes the second script. By then
  // there are two cursors that could wrongly be used, "stored" from the file and s1 from the first
  // session.
  f.watches->script("schedule_meta", {synced("s1")}, true);
  f.watches->script("schedule_meta", {synced("s2")}, false);
  auto cfg = f.config(leader);
  cfg.CursorDir = cursors.Join("c");
  cfg.Replay = {"schedule_meta"};
  f.start(std::move(cfg));
  ASSERT_TRUE(waitFor([&] { return f.watches->openCount("schedule_meta") >= 2; }));
  f.stop();
  for (const auto& o : f.watches->opened())
    if (o.table == "schedule_meta") {
      EXPECT_EQ(o.cursor, "");
    }
}

// schedules waits for schedule_meta's synced point; without schedule_meta at
// the leader it starts at once.
TEST(Replicator, OrderWaitsForSyncedDependency) {
  struct Case {
    bool leaderHasMeta;
  };
  for (const auto& c : std::vector<Case>{{true}, {false}}) {
    SCOPED_TRACE(c.leaderHasMeta);
    Leader leader;
    leader.table("schedules");
    if (c.leaderHasMeta) leader.table("schedule_meta");
    Follower f;
    // An upsert but no synced event: the table is being applied, yet has not reached the point
    // that schedules waits for.
    auto metaFeed = f.watches->script("schedule_meta", {up("m", "[ V = 1 ]", "m1")}, false);
    f.watches->script("schedules", {synced("s1")}, false);
    auto cfg = f.config(leader);
    cfg.Order = {{"schedules", {"schedule_meta"}}};
    f.start(std::move(cfg));
    if (c.leaderHasMeta) {
      ASSERT_TRUE(waitFor([&] { return f.r->cursorFor("schedule_meta") == "m1"; }));
      // Several discovery rounds pass; schedules stays closed.
      std::this_thread::sleep_for(200ms);
      // The 200 ms span about four discovery intervals of 50 ms.
      EXPECT_EQ(f.watches->openCount("schedules"), 0);
      ASSERT_TRUE(metaFeed->put(base::Context::Background(), synced("m2")));
    }
    ASSERT_TRUE(waitFor([&] { return f.r->cursorFor("schedules") == "s1"; }));
    f.stop();
    if (c.leaderHasMeta) {
      auto opens = f.watches->opened();
      ASSERT_GE(opens.size(), 2u);
      EXPECT_EQ(opens[0].table, "schedule_meta");
      EXPECT_EQ(f.watches->openCount("schedule_meta"), 1);
    } else {
      // A dependency the leader lacks is not opened at all, so its script stays unused.
      EXPECT_EQ(f.watches->openCount("schedule_meta"), 0);
    }
  }
}

// The delay between sessions doubles from ReconnectMin up to ReconnectMax
// and never goes back.
TEST(Replicator, BackOffDoublesToTheCap) {
  struct Case {
    std::chrono::nanoseconds min, max;
    std::vector<std::chrono::nanoseconds> want;
  };
  // Zeros select the defaults of 500 ms and 30 s: after 16 s the doubled 32 s is cut to 30 s. In
  // the second case 100 ms becomes 200 ms, and 400 ms is cut to 250 ms.
  const std::vector<Case> cases = {
      {0ns, 0ns, {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
      {100ms, 250ms, {100ms, 200ms, 250ms, 250ms}},
  };
  for (const auto& c : cases) {
    base::TempDir root;
    auto cat = openCatalog(root.Join("db"));
    CapturedLog log;
    ReplicatorConfig cfg;
    cfg.Catalog = cat.get();
    // No dial succeeds, so each round goes straight to the wait.
    cfg.Dial = [](const base::ContextPtr&) -> base::Result<LeaderSession> {
      return std::unexpected(base::Error::New("connection refused"));
    };
    cfg.ReconnectMin = c.min;
    cfg.ReconnectMax = c.max;
    cfg.Logger = log.log();
    auto r = NewReplicator(std::move(cfg));
    ASSERT_TRUE(r.has_value());
    std::vector<std::chrono::nanoseconds> waits;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    (*r)->sleep = [&, cancel = cancel](const base::ContextPtr&, std::chrono::nanoseconds d) {
      waits.push_back(d);
      // On the last expected wait the context is cancelled and false reported, which ends Run; the
      // delays are only recorded, so no real time is spent on them.
      if (waits.size() == c.want.size()) {
        cancel();
        return false;
      }
      return true;
    };
    // Runs on the test's own thread, so waits needs no lock.
    auto res = (*r)->Run(ctx);
    ASSERT_FALSE(res.has_value());
    // The context's error is returned, not that of the last failed dial.
    EXPECT_TRUE(base::Is(res.error(), base::ErrCanceled));
    EXPECT_EQ(waits, c.want);
    auto lines = log.With("replication session ended; will reconnect");
    ASSERT_EQ(lines.size(), c.want.size());
    EXPECT_NE(lines[0].find("connection refused"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("backoff=" + base::FormatDuration(c.want[0])), std::string::npos) << lines[0];
    EXPECT_NE(lines.back().find("backoff=" + base::FormatDuration(c.want.back())), std::string::npos) << lines.back();
    (void)cat->Close();
  }
}

// A change the local table refuses ends the session; the next session asks
// for the feed from the last change that did apply, so the refused one comes
// again.
TEST(Replicator, RefusedChangeIsOfferedAgain) {
  Leader leader;
  leader.table("jobs");
  Follower f;
  auto first = f.watches->script("jobs", {up("a", "[ V = 1 ]", "c1")}, false);
  // What a leader would send to a follower resuming after c1: the refused change b again, then the
  // rest.
  f.watches->script("jobs", {up("b", "[ V = 2 ]", "c2"), synced("c3")}, false);
  f.start(f.config(leader));
  // Waiting for c1 makes sure the first session has created the local table before it is dropped.
  ASSERT_TRUE(waitFor([&] { return f.r->cursorFor("jobs") == "c1"; }));
  // Dropping the local table makes its commits fail in the running session.
  ASSERT_TRUE(f.cat->DropTable("jobs").has_value());
  ASSERT_TRUE(first->put(base::Context::Background(), up("b", "[ V = 2 ]", "c2")));
  ASSERT_TRUE(waitFor([&] { return f.r->cursorFor("jobs") == "c3"; }));
  // The lookup goes through the catalogue by name, so it also shows that the second session made
  // the table again.
  EXPECT_TRUE(f.has("jobs", "b"));
  f.stop();
  auto opens = f.watches->opened();
  ASSERT_GE(opens.size(), 2u);
  EXPECT_EQ(opens[0].cursor, "");
  // c1, not c2: the cursor did not move past the change that failed.
  EXPECT_EQ(opens[1].cursor, "c1");
  EXPECT_FALSE(f.log.With("replication session ended; will reconnect").empty());
}

// A cursor file is written only after its table was synced; a table whose
// sync fails keeps its file back and stays dirty until a sync succeeds.
TEST(Replicator, CursorFileFollowsTheTableSync) {
  Leader leader;
  leader.table("jobs");
  base::TempDir cursors;
  const std::string dir = cursors.Join("c");
  Follower f;
  f.watches->script("jobs", {up("a", "[ V = 1 ]", "c1")}, false);
  auto cfg = f.config(leader);
  cfg.CursorDir = dir;
  // Keeps the periodic flush out of the way, so the syncs recorded below come from the test's own
  // calls.
  cfg.FlushInterval = 1h;  // flushes are called by the test
  f.start(std::move(cfg));

  std::mutex mu;  // guards events and fail
  std::vector<std::string> events;
  bool fail = true;
  f.r->syncTable = [&](rovel::db::DB& db) -> base::Status {
    std::lock_guard l(mu);
    // The file must not be there yet when its table is synced.
    const bool fileThere = std::filesystem::exists(dir + "/jobs.cursor");
    events.push_back(fileThere ? "sync after-file" : "sync before-file");
    if (fail) return std::unexpected(base::Error::New("sync: input/output error"));
    return db.store().syncAll();
  };
  // The cursor in memory moves on as soon as the change is applied; only the file waits for the
  // sync.
  ASSERT_TRUE(waitFor([&] { return f.r->cursorFor("jobs") == "c1"; }));
  f.r->flushCursors();
  EXPECT_FALSE(std::filesystem::exists(dir + "/jobs.cursor"));
  EXPECT_EQ(f.log.With("could not sync replicated table; its cursor is kept back").size(), 1u);
  {
    std::lock_guard l(mu);
    fail = false;
  }
  f.r->flushCursors();  // still dirty: written now
  EXPECT_EQ(base::ReadFile(dir + "/jobs.cursor").value_or(""), "c1");
  f.r->flushCursors();  // clean: nothing to do
  f.stop();
  std::lock_guard l(mu);
  // One failed sync and one that succeeded. The third flush and the one at the stop find nothing
  // dirty and add no entry.
  EXPECT_EQ(events, (std::vector<std::string>{"sync before-file", "sync before-file"}));
}

}  // namespace
}  // namespace leaderfollower
