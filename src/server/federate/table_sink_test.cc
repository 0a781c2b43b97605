#include "server/federate/table_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <set>

#include "base/context.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "server/federate/cursor_store_test_support.h"
#include "server/federate/hub_key.h"
#include "server/federate/metrics.h"

namespace federate {
namespace {

using rovel::replicate::Change;

rovel::ast::RovelPtr rec(std::string_view text) { return *rovel::parser::ParseRovel(text); }
std::shared_ptr<rovel::db::DB> mem() { return *rovel::db::DB::OpenConfig(rovel::db::TableConfig{}); }

Change ch(std::string_view kind, std::string_view key = "", rovel::ast::RovelPtr ad = nullptr,
          std::string_view cursor = "") {
  Change c;
  c.Kind = std::string(kind);
  c.Key = std::string(key);
  c.Ad = std::move(ad);
  c.Cursor = std::string(cursor);
  return c;
}

using testing::testStore;

struct fixture {
  std::shared_ptr<rovel::db::DB> hub = mem();
  std::shared_ptr<testStore> store = std::make_shared<testStore>();
  std::shared_ptr<Metrics> m = NewMetrics();
  std::int64_t nowSecs = 1700000100;
  int resets = 0;
  std::unique_ptr<tableSink> sink;

  explicit fixture(std::string table = "jobs", std::string jobqd = "Sub-A") {
    sink = *tableSink::newTableSink(
        hub, table, jobqd, store, m, [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(nowSecs)); },
        [this] { resets++; });
    table_ = table;
    jobqd_ = jobqd;
  }
  double counter(metrics::CounterVec Metrics::*vec, std::string_view kind = "") {
    if (kind.empty()) return (m.get()->*vec).WithLabelValues({table_, jobqd_})->Value();
    return (m.get()->*vec).WithLabelValues({table_, jobqd_, kind})->Value();
  }
  double applied(std::string_view kind) { return counter(&Metrics::EventsApplied, kind); }
  std::optional<std::shared_ptr<rovel::Rovel>> row(std::string_view spokeKey) {
    auto r = hub->LookupRovel(HubKey(jobqd_, spokeKey));
    if (!r || !*r) return std::nullopt;
    return rovel::Rovel::FromAST(*r);
  }
  void apply(Change c) { ASSERT_TRUE(sink->Apply(c)) << c.Kind << " " << c.Key; }

  std::string table_, jobqd_;
};

TEST(TableSink, WritesUnderHubKeysWithTheJobqdName) {
  fixture f("jobs", "Sub-A");
  f.sink->BeginSession();
  f.apply(ch("upsert", "42.0", rec("[Owner = \"alice\"; jobqdname = \"spoofed\"]"), "c1"));
  f.apply(ch("upsert", "43.0", rec("[Owner = \"bob\"]"), "c2"));
  EXPECT_FALSE(f.row("42.0"));  // nothing visible before the batch commits
  ASSERT_TRUE(f.sink->Flush());
  auto r = f.row("42.0");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->EvaluateAttrString("JobqdName"), "Sub-A");
  EXPECT_EQ((*r)->EvaluateAttrString("Owner"), "alice");
  EXPECT_TRUE(f.hub->LookupRovel("5:sub-a:43.0"));
  EXPECT_EQ(f.sink->Cursor(), "c2");
  EXPECT_EQ(f.store->saved(), "c2");
  EXPECT_EQ(f.applied("upsert"), 2);
}

TEST(TableSink, DeleteOfAnUnheldKeyWritesNothingAndAdvancesTheCursor) {
  fixture f;
  f.sink->BeginSession();
  f.apply(ch("delete", "nope", nullptr, "c1"));
  EXPECT_EQ(f.sink->pending(), 0);
  ASSERT_TRUE(f.sink->Flush());
  EXPECT_EQ(f.applied("delete"), 0);
  EXPECT_EQ(f.sink->Cursor(), "c1");

  f.apply(ch("upsert", "k", rec("[a = 1]"), "c2"));
  ASSERT_TRUE(f.sink->Flush());
  f.apply(ch("delete", "k", nullptr, "c3"));
  ASSERT_TRUE(f.sink->Flush());
  EXPECT_FALSE(f.row("k"));
  EXPECT_EQ(f.applied("delete"), 1);
  // A delete sees the batch's own earlier write.
  f.apply(ch("upsert", "n", rec("[a = 1]"), "c4"));
  f.apply(ch("delete", "n", nullptr, "c5"));
  ASSERT_TRUE(f.sink->Flush());
  EXPECT_FALSE(f.row("n"));
  EXPECT_EQ(f.applied("delete"), 2);
  // Other kinds carry only their cursor.
  f.apply(ch("gap", "", nullptr, "c6"));
  ASSERT_TRUE(f.sink->Flush());
  EXPECT_EQ(f.sink->Cursor(), "c6");
}

TEST(TableSink, CatchUpSkipsIdenticalRowsAndLiveWritesThem) {
  fixture f;
  f.sink->BeginSession();
  f.apply(ch("upsert", "k", rec("[a = 1; b = \"x\"]"), "c1"));
  f.apply(ch("synced", "", nullptr, "c2"));
  EXPECT_EQ(f.applied("upsert"), 1);

  // A new session replays the row in another attribute order: identical.
  f.sink->BeginSession();
  f.apply(ch("upsert", "k", rec("[b = \"x\"; a = 1]"), "c3"));
  EXPECT_EQ(f.counter(&Metrics::IdenticalSkips), 1);
  EXPECT_EQ(f.sink->pending(), 0);
  // A changed row is written during catch-up.
  f.apply(ch("upsert", "k", rec("[a = 2; b = \"x\"]"), "c4"));
  EXPECT_EQ(f.applied("upsert"), 2);
  f.apply(ch("synced", "", nullptr, "c5"));
  // Live, the same upsert is written again.
  f.apply(ch("upsert", "k", rec("[a = 2; b = \"x\"]"), "c6"));
  EXPECT_EQ(f.applied("upsert"), 3);
  EXPECT_EQ(f.counter(&Metrics::IdenticalSkips), 1);
  ASSERT_TRUE(f.sink->Flush());
  EXPECT_EQ(f.sink->Cursor(), "c6");
}

TEST(TableSink, IdenticalMeansEqualInTheRecordLanguage) {
  // A name written twice is one attribute with its last value.
  struct Case {
    std::string held, replay;
    bool identical;
  } cases[] = {
      {"[v = 1; w = \"x\"]", "[v = 1; w = \"x\"]", true},
      {"[v = 1; w = \"x\"]", "[W = \"x\"; V = 1]", true},
      {"[v = 1; w = \"x\"]", "[v = 1; w = \"X\"]", false},
      {"[v = 2]", "[v = 1; v = 2]", true},
      {"[v = 2]", "[v = 2; v = 3]", false},
      {"[v = 1; v = 2]", "[v = 3; v = 2]", true},
      {"[v = 1.0]", "[v = 1]", false},
      {"[v = 1]", "[v = 1; u = undefined]", false},
  };
  for (const auto& c : cases) {
    fixture f;
    f.sink->BeginSession();
    f.apply(ch("upsert", "k", rec(c.held)));
    f.apply(ch("synced", "", nullptr, "c1"));
    f.sink->BeginSession();
    f.apply(ch("upsert", "k", rec(c.replay)));
    EXPECT_EQ(f.counter(&Metrics::IdenticalSkips), c.identical ? 1 : 0) << c.held << " / " << c.replay;
  }
}

TEST(TableSink, ResetSweepsRowsTheReplayDidNotSend) {
  fixture f;
  auto other = *tableSink::newTableSink(f.hub, "jobs", "Sub-B", std::make_shared<rovel::replicate::MemCursorStore>(),
                                        f.m, nullptr, nullptr);
  other->BeginSession();
  ASSERT_TRUE(other->Apply(*std::make_unique<Change>(ch("upsert", "gone", rec("[x = 1]"), "o1"))));
  ASSERT_TRUE(other->Flush());

  f.sink->BeginSession();
  for (auto k : {"keep", "same", "gone", "bad"}) f.apply(ch("upsert", k, rec("[v = 1]")));
  f.apply(ch("synced", "", nullptr, "c1"));

  f.sink->BeginSession();
  f.apply(ch("reset", "", nullptr, ""));
  EXPECT_EQ(f.resets, 1);
  EXPECT_EQ(f.counter(&Metrics::Resets), 1);
  EXPECT_EQ(f.store->saved(), "");  // the cursor is cleared at once
  EXPECT_EQ(f.sink->Cursor(), "");
  f.apply(ch("upsert", "keep", rec("[v = 2]")));
  f.apply(ch("upsert", "same", rec("[v = 1]")));  // identical: skipped, yet kept by the sweep
  Change bad = ch("upsert", "bad", nullptr);
  ASSERT_TRUE(f.sink->ApplyUndecodable(bad, base::Error::New("decoding the wire ad")));
  f.apply(ch("upsert", "new", rec("[v = 3]")));
  EXPECT_TRUE(f.row("gone"));
  f.apply(ch("synced", "", nullptr, "c2"));

  EXPECT_FALSE(f.row("gone"));
  EXPECT_TRUE(f.row("keep") && f.row("same") && f.row("bad") && f.row("new"));
  EXPECT_EQ((*f.row("keep"))->EvaluateAttrInt("v"), 2);
  EXPECT_EQ(f.counter(&Metrics::PhantomDeletes), 1);
  EXPECT_EQ(f.counter(&Metrics::IdenticalSkips), 1);
  EXPECT_EQ(f.counter(&Metrics::Undecodable), 1);
  EXPECT_TRUE(f.hub->LookupRovel(HubKey("Sub-B", "gone")));  // another jobqd's rows stay
  EXPECT_EQ(f.sink->Cursor(), "c2");
  EXPECT_FALSE(f.sink->resetting());
  EXPECT_FALSE(f.sink->catchingUp());
}

TEST(TableSink, ResetEndedBeforeSyncedSweepsNothing) {
  fixture f;
  f.sink->BeginSession();
  f.apply(ch("upsert", "a", rec("[v = 1]")));
  f.apply(ch("upsert", "b", rec("[v = 1]")));
  f.apply(ch("synced", "", nullptr, "c1"));
  EXPECT_EQ(f.store->saved(), "c1");

  f.sink->BeginSession();
  f.apply(ch("reset"));
  f.apply(ch("upsert", "a", rec("[v = 1]")));
  ASSERT_TRUE(f.sink->Flush());
  f.sink->EndSession();
  EXPECT_EQ(f.sink->Cursor(), "");
  EXPECT_EQ(f.store->saved(), "");
  // The next session's synced does not sweep: the replay was not seen whole.
  f.sink->BeginSession();
  f.apply(ch("synced", "", nullptr, "c2"));
  EXPECT_TRUE(f.row("b"));
  EXPECT_EQ(f.counter(&Metrics::PhantomDeletes), 0);
}

TEST(TableSink, HeartbeatReceiptTimes) {
  fixture f("syncstatus", "Sub-A");
  // Received live: stamped with the clock.
  f.sink->BeginSession();
  f.apply(ch("synced", "", nullptr, "c0"));
  f.apply(ch("upsert", "status", rec("[HeartbeatSeq = 1; HeartbeatTime = 100]"), "c1"));
  ASSERT_TRUE(f.sink->Flush());
  EXPECT_EQ((*f.row("status"))->EvaluateAttrInt("HubReceivedTime"), 1700000100);

  // Replayed unchanged in a later catch-up: keeps the time it was first
  // received and is then skipped as identical.
  f.nowSecs = 1700000900;
  f.sink->BeginSession();
  f.apply(ch("upsert", "status", rec("[HeartbeatSeq = 1; HeartbeatTime = 100; HubReceivedTime = 5]"), "c2"));
  EXPECT_EQ(f.counter(&Metrics::IdenticalSkips), 1);
  EXPECT_EQ(f.sink->pending(), 0);
  // A changed heartbeat replayed in catch-up was not received live: no time.
  f.apply(ch("upsert", "status", rec("[HeartbeatSeq = 2; HeartbeatTime = 105; HubReceivedTime = 5]"), "c3"));
  f.apply(ch("synced", "", nullptr, "c4"));
  auto r = f.row("status");
  EXPECT_FALSE((*r)->EvaluateAttrInt("HubReceivedTime"));
  EXPECT_EQ((*r)->EvaluateAttrInt("HeartbeatSeq"), 2);
  // Live again, with the same seq but no stored time: the clock's time.
  f.apply(ch("upsert", "status", rec("[HeartbeatSeq = 2; HeartbeatTime = 105]"), "c5"));
  ASSERT_TRUE(f.sink->Flush());
  EXPECT_EQ((*f.row("status"))->EvaluateAttrInt("HubReceivedTime"), 1700000900);
  // Live and unchanged: keeps its first receipt.
  f.nowSecs = 1700001000;
  f.apply(ch("upsert", "status", rec("[HeartbeatSeq = 2; HeartbeatTime = 105]"), "c6"));
  ASSERT_TRUE(f.sink->Flush());
  EXPECT_EQ((*f.row("status"))->EvaluateAttrInt("HubReceivedTime"), 1700000900);
}

TEST(TableSink, TheBatchCommitsAtItsLimitBeforeTheNextChange) {
  fixture f;
  f.sink->BeginSession();
  for (std::int64_t k = 1; k < tableSink::kBatchWrites; k++)
    f.apply(ch("upsert", "k" + std::to_string(k), rec("[v = 1]"), "c" + std::to_string(k)));
  EXPECT_EQ(f.store->saves, 0);
  EXPECT_EQ(f.sink->pending(), tableSink::kBatchWrites - 1);
  f.apply(ch("upsert", "last", rec("[v = 1]"), "c-last"));
  EXPECT_EQ(f.sink->pending(), 0);
  EXPECT_EQ(f.store->saves, 1);
  EXPECT_EQ(f.store->saved(), "c-last");
  EXPECT_TRUE(f.row("k1") && f.row("last"));
}

TEST(TableSink, AFailedChangeFailsTheSessionUntilTheNextOne) {
  fixture f;
  int commits = 0;
  f.sink->commit = [&](rovel::db::Txn& t) -> base::Status {
    if (++commits == 1) {
      t.Abort();
      return std::unexpected(base::Error::New("sync failed"));
    }
    return t.Commit();
  };
  f.sink->BeginSession();
  f.apply(ch("upsert", "a", rec("[v = 1]"), "c1"));
  Change s = ch("synced", "", nullptr, "c2");
  auto r = f.sink->Apply(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "federate: committing jobs batch from Sub-A: sync failed");
  Change u = ch("upsert", "b", rec("[v = 1]"), "c3");
  auto later = f.sink->Apply(u);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(),
            "federate: jobs from Sub-A: a batch failed this session: federate: committing jobs batch from Sub-A: sync failed");
  auto fl = f.sink->Flush();
  ASSERT_FALSE(fl);
  EXPECT_EQ(fl.error().message(), "federate: committing jobs batch from Sub-A: sync failed");
  EXPECT_EQ(f.store->saves, 0);
  EXPECT_EQ(f.sink->Cursor(), "");
  EXPECT_FALSE(f.row("a"));
  f.sink->EndSession();

  f.sink->BeginSession();
  f.apply(ch("upsert", "a", rec("[v = 1]"), "c1"));
  f.apply(ch("synced", "", nullptr, "c2"));
  EXPECT_TRUE(f.row("a"));
  EXPECT_EQ(f.sink->Cursor(), "c2");
}

TEST(TableSink, CursorsAndStores) {
  fixture f;
  // An empty cursor neither saves nor changes the kept one.
  ASSERT_TRUE(f.sink->Commit("c1"));
  ASSERT_TRUE(f.sink->Commit(""));
  EXPECT_EQ(f.store->saves, 1);
  EXPECT_EQ(f.sink->Cursor(), "c1");
  // A failed save leaves the kept cursor.
  f.store->failSaves = 1;
  EXPECT_FALSE(f.sink->Commit("c2"));
  EXPECT_EQ(f.sink->Cursor(), "c1");
  // A failed clear at a Reset.
  f.sink->BeginSession();
  f.store->failSaves = 1;
  Change reset = ch("reset");
  auto r = f.sink->Apply(reset);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "federate: clearing the cursor for a Reset: disk full");
  EXPECT_EQ(f.sink->Cursor(), "c1");
  // The sink starts from the saved cursor; a load failure makes no sink.
  auto again = tableSink::newTableSink(f.hub, "jobs", "Sub-A", f.store, nullptr, nullptr, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Cursor(), "c1");
  f.store->failLoad = true;
  auto none = tableSink::newTableSink(f.hub, "jobs", "Sub-A", f.store, nullptr, nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "load refused");
}


// A commit the test holds until it lets it go, run on the committer thread.
struct heldCommit {
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> calls{0};
  int failCall = 0;  // this call fails (0: none)
  void release() { go.set_value(); }

  base::Status operator()(rovel::db::Txn& t) {
    int n = ++calls;
    gate.wait();
    if (n == failCall) {
      t.Abort();
      return std::unexpected(base::Error::New("injected"));
    }
    return t.Commit();
  }
};

// Waits (generously) until the sink's commit in flight has ended.
void settled(tableSink& sink) {
  for (int i = 0; i < 120000 && sink.committing(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(sink.committing());
}

TEST(TableSink, BehindACommitInFlightTheCursorStaysAndReadsSeeItsWrites) {
  fixture f;
  heldCommit held;
  f.sink->commitBehind = true;
  f.sink->commit = [&](rovel::db::Txn& t) { return held(t); };
  std::atomic<int> ahead{0};
  // Cursor kN names the write of key kN.
  f.store->onSave = [&](std::string_view cur) {
    std::string k = "k" + std::string(cur.substr(1));
    if (cur != "c0" && cur != "c2" && !f.row(k)) ahead++;
  };
  f.sink->BeginSession();
  f.apply(ch("synced", "", nullptr, "c0"));
  f.apply(ch("upsert", "k1", rec("[v = 1]"), "c1"));
  ASSERT_TRUE(f.sink->Flush());  // returns with the commit held
  EXPECT_EQ(f.sink->Cursor(), "c0");
  EXPECT_EQ(f.store->saved(), "c0");
  EXPECT_FALSE(f.row("k1"));
  // The next batch sees the held batch's write.
  f.apply(ch("delete", "k1", nullptr, "c2"));
  EXPECT_EQ(f.sink->pending(), 1);
  EXPECT_EQ(f.applied("delete"), 1);
  f.apply(ch("upsert", "k3", rec("[v = 3]"), "c3"));
  // A flush while the commit runs leaves the batch open.
  ASSERT_TRUE(f.sink->Flush());
  EXPECT_EQ(f.sink->pending(), 2);
  EXPECT_EQ(f.sink->Cursor(), "c0");
  held.release();
  settled(*f.sink);
  EXPECT_EQ(f.sink->Cursor(), "c1");
  ASSERT_TRUE(f.sink->Flush());  // hands the second over
  EXPECT_EQ(f.sink->pending(), 0);
  f.sink->EndSession();  // waits for it
  EXPECT_EQ(f.sink->Cursor(), "c3");
  EXPECT_EQ(f.store->saved(), "c3");
  EXPECT_FALSE(f.row("k1"));
  EXPECT_TRUE(f.row("k3"));
  EXPECT_EQ(held.calls, 2);
  EXPECT_EQ(ahead, 0);
}

TEST(TableSink, AFailedCommitInFlightFailsTheSessionAndSavesNothing) {
  fixture f;
  heldCommit held;
  held.failCall = 1;
  f.sink->commitBehind = true;
  f.sink->commit = [&](rovel::db::Txn& t) { return held(t); };
  f.sink->BeginSession();
  f.apply(ch("synced"));
  f.apply(ch("upsert", "a", rec("[v = 1]"), "c1"));
  ASSERT_TRUE(f.sink->Flush());
  f.apply(ch("upsert", "b", rec("[v = 2]"), "c2"));
  held.release();
  settled(*f.sink);
  auto fl = f.sink->Flush();
  ASSERT_FALSE(fl);
  EXPECT_EQ(fl.error().message(), "federate: committing jobs batch from Sub-A: injected");
  Change u = ch("upsert", "c", rec("[v = 3]"), "c3");
  auto later = f.sink->Apply(u);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(),
            "federate: jobs from Sub-A: a batch failed this session: federate: committing jobs batch from Sub-A: injected");
  f.sink->EndSession();
  EXPECT_EQ(f.sink->Cursor(), "");
  EXPECT_EQ(f.store->saves, 0);
  EXPECT_FALSE(f.row("a"));
  EXPECT_FALSE(f.row("b"));

  // A failure still in flight when the session ends fails it as well.
  heldCommit again;
  again.failCall = 1;
  again.release();
  f.sink->commit = [&](rovel::db::Txn& t) { return again(t); };
  f.sink->BeginSession();
  f.apply(ch("synced"));
  f.apply(ch("upsert", "a", rec("[v = 1]"), "c1"));
  ASSERT_TRUE(f.sink->Flush());
  f.sink->EndSession();
  EXPECT_EQ(f.sink->Cursor(), "");
  EXPECT_FALSE(f.row("a"));
  Change v = ch("upsert", "a", rec("[v = 1]"), "c4");
  EXPECT_FALSE(f.sink->Apply(v));

  // The next session starts clean; an open batch abandoned at its start
  // saves nothing and the batch before it still commits.
  heldCommit slow;
  f.sink->commit = [&](rovel::db::Txn& t) { return slow(t); };
  f.sink->BeginSession();
  f.apply(ch("synced"));
  f.apply(ch("upsert", "a", rec("[v = 1]"), "c5"));
  ASSERT_TRUE(f.sink->Flush());
  f.apply(ch("upsert", "z", rec("[v = 9]"), "c6"));
  slow.release();
  f.sink->BeginSession();
  EXPECT_EQ(f.sink->Cursor(), "c5");
  EXPECT_TRUE(f.row("a"));
  EXPECT_FALSE(f.row("z"));

  // A batch the last flush left open behind a commit in flight is committed
  // when the session ends.
  heldCommit last;
  f.sink->commit = [&](rovel::db::Txn& t) { return last(t); };
  f.apply(ch("synced"));
  f.apply(ch("upsert", "y", rec("[v = 7]"), "c7"));
  ASSERT_TRUE(f.sink->Flush());
  f.apply(ch("upsert", "x", rec("[v = 8]"), "c8"));
  ASSERT_TRUE(f.sink->Flush());
  EXPECT_EQ(f.sink->pending(), 1);
  last.release();
  f.sink->EndSession();
  EXPECT_EQ(f.sink->Cursor(), "c8");
  EXPECT_TRUE(f.row("x") && f.row("y"));
  EXPECT_EQ(last.calls, 2);
}


// A runner-like driver over a real spoke table: each session reads the sink's
// cursor, watches the spoke from it, hands every change to the sink in order
// until synced, and ends the way a runner ends one (Flush, EndSession). It
// keeps the hub state the applied changes imply, and at every cursor save
// checks that the hub's committed rows already hold every change up to the
// cursor being saved.
struct driver {
  std::shared_ptr<rovel::db::DB> spoke = mem();
  fixture& f;
  std::map<std::string, rovel::ast::RovelPtr> model;  // spoke key -> record the hub must hold
  std::map<std::string, std::map<std::string, rovel::ast::RovelPtr>> atCursor;
  std::set<std::string> replayed;
  bool inReset = false;
  int badSaves = 0;

  explicit driver(fixture& fx) : f(fx) {
    f.store->onSave = [this](std::string_view cur) { check(cur); };
  }

  void put(const std::string& key, const std::string& text) { ASSERT_TRUE(spoke->Put(key, rec(text))); }
  void del(const std::string& key) { ASSERT_TRUE(spoke->Delete(key)); }

  bool holds(const std::map<std::string, rovel::ast::RovelPtr>& want) {
    for (const auto& [k, ad] : want) {
      auto got = f.row(k);
      if (!ad) {
        if (got) return false;
        continue;
      }
      if (!got) return false;
      auto w = rovel::Rovel::FromAST(ad);
      w->InsertAttrString("JobqdName", f.jobqd_);
      if (!rovel::Rovel::Equal(got->get(), w.get())) return false;
    }
    return true;
  }
  void check(std::string_view cur) {
    if (cur.empty()) return;  // clearing a cursor names no write
    auto it = atCursor.find(std::string(cur));
    if (it == atCursor.end() || !holds(it->second)) badSaves++;
  }

  // One session; the sink's first error ends it, as it ends a runner's.
  base::Status session() {
    std::string from = f.sink->Cursor();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto seq = spoke->Watch(ctx, from);
    if (!seq) return std::unexpected(seq.error());
    f.sink->BeginSession();
    base::Status result;
    std::uint64_t ver = 0;
    (*seq)([&](const rovel::db::WatchEvent& e) {
      auto [c, ok] = rovel::replicate::ChangeFromWatch(e, "spoke", ++ver);
      if (!ok) return true;
      note(c);
      result = f.sink->Apply(c);
      return result.has_value() && c.Kind != rovel::replicate::kSynced;
    });
    cancel();
    auto fl = f.sink->Flush();
    if (result && !fl) result = fl;
    f.sink->EndSession();
    inReset = false;
    return result;
  }

  void note(const Change& c) {
    using namespace rovel::replicate;
    if (c.Kind == kReset) {
      inReset = true;
      replayed.clear();
    } else if (c.Kind == kUpsert) {
      model[c.Key] = c.Ad;
      if (inReset) replayed.insert(c.Key);
    } else if (c.Kind == kDelete) {
      model.erase(c.Key);
    } else if (c.Kind == kSynced && inReset) {
      std::erase_if(model, [&](const auto& kv) { return !replayed.contains(kv.first); });
      inReset = false;
    }
    if (!c.Cursor.empty()) atCursor[c.Cursor] = model;
  }

  // The hub's rows of this jobqd equal the spoke's table.
  void expectMirrors() {
    std::map<std::string, rovel::ast::RovelPtr> want;
    for (const auto& k : spoke->Keys()) want[k] = *spoke->LookupRovel(k);
    EXPECT_TRUE(holds(want));
    auto keys = f.hub->KeysWhere("JobqdName == \"" + f.jobqd_ + "\"");
    ASSERT_TRUE(keys);
    std::size_t n = 0;
    (*keys)([&](const std::string&) { return ++n, true; });
    EXPECT_EQ(n, want.size());
  }
};

TEST(TableSinkDriver, ACursorNeverNamesAnUncommittedWrite) {
  fixture f;
  driver d(f);
  const int rows = static_cast<int>(tableSink::kBatchWrites) + 300;
  for (int k = 0; k < rows; k++) d.put("j" + std::to_string(k), "[Owner = \"alice\"; n = " + std::to_string(k) + "]");

  // The first batch (4096 writes) commits; the commit at synced fails.
  int commits = 0;
  f.sink->commit = [&](rovel::db::Txn& t) -> base::Status {
    if (++commits == 2) {
      t.Abort();
      return std::unexpected(base::Error::New("injected"));
    }
    return t.Commit();
  };
  auto s = d.session();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "federate: committing jobs batch from Sub-A: injected");
  EXPECT_EQ(f.sink->Cursor(), "");  // nothing past the failure is named
  EXPECT_EQ(f.store->saved(), "");
  EXPECT_TRUE(f.row("j0"));

  // The next session replays: the committed rows are skipped, the rest
  // written, and the cursor saved only with every write behind it.
  f.sink->commit = [](rovel::db::Txn& t) { return t.Commit(); };
  double before = f.applied("upsert");
  ASSERT_TRUE(d.session());
  EXPECT_EQ(f.applied("upsert") - before, 300);
  EXPECT_EQ(f.counter(&Metrics::IdenticalSkips), static_cast<double>(tableSink::kBatchWrites));
  EXPECT_NE(f.sink->Cursor(), "");
  d.expectMirrors();

  // Changes on the spoke arrive from the saved cursor.
  for (int k = 0; k < 10; k++) d.put("j" + std::to_string(k), "[Owner = \"bob\"]");
  for (int k = 10; k < 15; k++) d.del("j" + std::to_string(k));
  d.put("fresh", "[Owner = \"bob\"]");
  ASSERT_TRUE(d.session());
  d.expectMirrors();
  EXPECT_EQ(d.badSaves, 0);
  EXPECT_GT(f.store->saves, 0);
}

TEST(TableSinkDriver, AReplayOfHeldRowsWritesNothing) {
  fixture f;
  driver d(f);
  for (int k = 0; k < 200; k++) d.put("j" + std::to_string(k), "[Owner = \"alice\"; n = " + std::to_string(k) + "]");
  ASSERT_TRUE(d.session());
  d.expectMirrors();
  double applied = f.applied("upsert");
  auto hubAt = f.hub->WatchCursor();
  ASSERT_TRUE(hubAt);

  // The cursor is lost (a new store): the spoke replays the whole table
  // after a Reset, and the hub holds every row already.
  f.store = std::make_shared<testStore>();
  f.store->onSave = [&d](std::string_view cur) { d.check(cur); };
  f.sink = *tableSink::newTableSink(f.hub, "jobs", "Sub-A", f.store, f.m, nullptr, nullptr);
  ASSERT_TRUE(d.session());
  EXPECT_EQ(f.applied("upsert"), applied);
  EXPECT_EQ(f.counter(&Metrics::IdenticalSkips), 200);
  EXPECT_EQ(f.counter(&Metrics::PhantomDeletes), 0);
  EXPECT_EQ(*f.hub->WatchCursor(), *hubAt);  // no commit reached the hub table
  d.expectMirrors();
  EXPECT_EQ(d.badSaves, 0);
}

}  // namespace
}  // namespace federate
