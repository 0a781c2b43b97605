/*
 * Drives a Runner through scripted sessions and checks what reaches the sink, which cursors the
 * watches ask for, how long the runner waits and what it logs and reports. A test lists scripts;
 * the fake source hands one to each failed dial or opened watch, and the dial that finds none left
 * cancels the run's context, which is how Run comes to return. A Harness joins the source, a
 * recording sink, a captured log and a wait that only records its length, so long back-offs cost
 * no time. Two tests use a real table sink in place of the recorder, one of them against the real
 * protocol server.
 */
#include "server/tolvansync/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "rovel/collections/wire/encode.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/testing/read_test_util.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/watchfeed/watchfeed.h"
#include "server/timer_test_support.h"
#include "server/tolvansync/test_log.h"
#include "velmarkit/logging/logger.h"

namespace tolvansync {
namespace {

using namespace std::chrono_literals;
using rovel::dbrpc::WireWatchEvent;
namespace replicate = rovel::replicate;

// Parses record text and encodes it in the inline wire form, because scripted events carry encoded
// records and leave the decoding to the code under test.
std::string wireAd(std::string_view text) {
  auto tree = rovel::parser::ParseRovel(text);
  EXPECT_TRUE(tree);
  std::string out;
  EXPECT_TRUE(rovel::wire::EncodeInline(out, tree->get()));
  return out;
}

// The first field is the event's kind: 0 upsert, 1 delete, 2 reset, 3 synced. The others are the
// key, the encoded record and the cursor; an empty cursor gives the event no position of its own.
WireWatchEvent up(std::string key, std::string_view rec, std::string cur = "") {
  return {0, std::move(key), wireAd(rec), std::move(cur)};
}
WireWatchEvent del(std::string key, std::string cur = "") { return {1, std::move(key), "", std::move(cur)}; }
WireWatchEvent reset() { return {2, "", "", ""}; }
WireWatchEvent synced(std::string cur) { return {3, "", "", std::move(cur)}; }

using CapturedLog = tolvansync::testing::CapturedLog;

// One scripted session of the fake source.
struct Script {
  // Fails the dial itself; the script is used up there, no watch is opened and there is no session
  // to release.
  std::optional<base::Error> dialErr = std::nullopt;
  // Lets the dial succeed and refuses the watch, so the session still has to be released.
  std::optional<base::Error> watchErr = std::nullopt;
  std::vector<WireWatchEvent> events = {};
  // When false, and without failWith, the stream stays open after its events: the session then
  // lasts until the deadline cuts it, the context ends or the test closes the queue.
  bool close = true;  // the stream closes after the events
  // Takes precedence over close.
  std::optional<base::Error> failWith = std::nullopt;  // the stream fails with it after the events
};

// A source whose sessions follow scripts; when they run out it ends the
// run's context, so Run returns.
class FakeSource final : public rovel::watchfeed::WatchClient {
 public:
  explicit FakeSource(std::vector<Script> s) : scripts(s.begin(), s.end()) {}

  // The front script belongs to the next failed dial or the next watch, whichever comes first. A
  // second watch opened inside a running session takes one too, so tests of the idle check must
  // list a script for it.
  std::deque<Script> scripts;
  std::vector<std::string> cursors;  // the cursor of every watch opened
  int dials = 0, releases = 0;
  std::atomic<int> stops{0};
  // Must be set before Run, since the dial that finds no script calls it.
  base::CancelFunc end;
  // Lets a test add events to a running session or close its stream. A later watch replaces it,
  // even one that only checks the source.
  std::shared_ptr<rovel::dbrpc::WireWatchEvents> open;  // the last queue handed out

  Dial dial() {
    // Keeps a plain pointer to the source, so the source has to outlive any runner that holds this
    // function.
    return [this](const base::ContextPtr&) -> base::Result<DialSession> {
      ++dials;
      // Cancelling before the error is returned makes Run end without an error instead of counting
      // one more failure. This dial is still counted: one script that opens a session gives two
      // dials.
      if (scripts.empty()) {
        end();
        return std::unexpected(base::Error::New("no more sessions"));
      }
      // Only a script with a dial error is taken here; any other stays at the front for
      // WatchWireTable.
      if (scripts.front().dialErr) {
        auto e = *scripts.front().dialErr;
        scripts.pop_front();
        return std::unexpected(e);
      }
      // No client is needed because install replaces the step that would use it. The release count
      // lets tests check that each opened session is ended once.
      return DialSession{nullptr, [this] { ++releases; }};
    };
  }
  void install(Runner& r) {
    // Without this hook the runner would reject the null client that dial hands out. The pointer
    // has an empty owner, so dropping it does not delete the source.
    r.watchesFor = [this](const std::shared_ptr<rovel::dbrpc::Client>&) {
      // The runner holds it for the session only; the source outlives it.
      return std::shared_ptr<rovel::watchfeed::WatchClient>(std::shared_ptr<void>(), this);
    };
  }

  base::Result<rovel::dbrpc::WireWatch> WatchWireTable(const base::ContextPtr& ctx, std::string_view,
                                                       std::string_view cursor) override {
    // Recorded before anything can fail, so a refused watch shows in cursors as well.
    cursors.emplace_back(cursor);
    // Unlike the dial, a watch without a script only fails; it does not end the run.
    if (scripts.empty()) return std::unexpected(base::Error::New("no more watches"));
    Script s = std::move(scripts.front());
    scripts.pop_front();
    if (s.watchErr) return std::unexpected(*s.watchErr);
    auto q = std::make_shared<rovel::dbrpc::WireWatchEvents>();
    // A feed of its own thread stops when the session ends.
    const auto feed = [q, ctx, s](bool own) {
      for (auto& e : s.events) {
        const bool put = q->put(ctx, e);
        // A feed on its own thread may find the session over with events left, and stops quietly.
        // The inline feed runs before the runner has the queue, so there each put has to succeed.
        if (own && !put) return;
        EXPECT_TRUE(put);
      }
      if (s.failWith) {
        q->fail(*s.failWith);
      } else if (s.close) {
        q->close();
      }
    };
    // More events than the queue holds are fed as the runner reads them.
    if (s.events.size() > rovel::dbrpc::WireWatchEvents::kCap) {
      // The runner can read only after this function returns, so feeding an overfull queue inline
      // would leave nobody to drain it. The thread works on its own copies of the queue, the
      // context and the script, which is why it can be detached.
      std::thread(feed, true).detach();
    } else {
      feed(false);
    }
    open = q;
    // The stop function counts itself, so a test can tell that the runner stopped each watch it
    // opened.
    return rovel::dbrpc::WireWatch{q, [this, q] {
                                     stops++;
                                     q->close();
                                   }};
  }
  base::Result<rovel::dbrpc::WatchHandle> WatchTable(const base::ContextPtr&, std::string_view,
                                                     std::string_view) override {
    // The runner is expected to use the wire form; if it asked for the text form, the session
    // would fail and the test with it.
    return std::unexpected(base::Error::New("text watch not scripted"));
  }
};

// Records every call; commits the cursor of each "synced" change it applies,
// as the real sinks do.
class RecSink : public replicate::Sink {
 public:
  // One trace shared with FullSink, which adds its own entries, so a test can check the order of
  // calls across the interfaces.
  std::vector<std::string> calls;
  std::vector<replicate::Change> applied;
  std::optional<base::Error> applyErr;
  std::string cur;

  base::Status Apply(replicate::Change& c) override {
    calls.push_back("apply " + c.Kind + (c.Key.empty() ? "" : " " + c.Key));
    applied.push_back(c);
    // The change is recorded before the failure is returned, so a refused change still counts in
    // applied.
    if (applyErr) return std::unexpected(*applyErr);
    // Only a synced change moves the cursor. A session that delivers an upsert with cursor "c2"
    // and then closes leaves the cursor where it was, and the next session starts from the older
    // one.
    if (c.Kind == replicate::kSynced && !c.Cursor.empty()) cur = c.Cursor;
    return {};
  }
  // Leaves no entry in calls, so the sequences that tests compare do not show commits.
  base::Status Commit(std::string_view c) override {
    cur = std::string(c);
    return {};
  }
  std::string Cursor() override {
    // The runner reads the cursor at both ends of a session, so each session that gets past its
    // dial leaves two of these entries.
    calls.push_back("cursor");
    return cur;
  }
};

// Adds the three optional capabilities the runner looks for with dynamic_cast. RecSink has none of
// them, so choosing between the two sinks chooses which paths of the runner are tested.
class FullSink final : public RecSink,
                       public replicate::Flusher,
                       public replicate::SessionAware,
                       public replicate::UndecodableSink {
 public:
  std::optional<base::Error> flushErr;
  // Atomic because a test polls it from its own thread while the runner's thread flushes.
  std::atomic<int> flushes{0};
  // Turned off where flushes by interval would add an unpredictable number of entries to calls.
  bool logFlushes = true;

  base::Status Flush() override {
    ++flushes;
    if (logFlushes) calls.push_back("flush");
    if (flushErr) return std::unexpected(*flushErr);
    return {};
  }
  void BeginSession() override { calls.push_back("begin"); }
  void EndSession() override { calls.push_back("end"); }
  // Writes a trace such as "undecodable upsert bad c1 " followed by the first five characters of
  // the error; "with-ad" appears only if the change wrongly carries a record.
  base::Status ApplyUndecodable(replicate::Change& c, const base::Error& err) override {
    calls.push_back("undecodable " + c.Kind + " " + c.Key + " " + c.Cursor + (c.Ad ? " with-ad" : "") + " " +
                    err.message().substr(0, 5));
    applied.push_back(c);
    return {};
  }
};

// A runner over the fake source whose waits are recorded and end at once.
struct Harness {
  // Declared before runner and therefore destroyed after it: the runner's dial function and watch
  // hook hold plain pointers to src.
  FakeSource src;
  std::shared_ptr<RecSink> sink;
  CapturedLog log;
  std::unique_ptr<Runner> runner;
  std::vector<std::chrono::nanoseconds> waits;
  base::ContextPtr ctx;

  Harness(std::vector<Script> scripts, std::shared_ptr<RecSink> s, Config cfg = {}) : src(std::move(scripts)), sink(s) {
    // Tests that leave these empty get the names that the expected log lines contain, table=jobs
    // and src=spoke1.
    if (cfg.Source.empty()) cfg.Source = "jobs";
    if (cfg.Src.empty()) cfg.Src = "spoke1";
    auto r = NewRunner(src.dial(), sink, log.log(), cfg);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    runner = std::move(*r);
    src.install(*runner);
    // Returns at once but keeps the contract of the real wait: true when the wait ran out, false
    // once the context has ended, which tells the runner to stop.
    runner->sleep = [this](const base::ContextPtr& c, std::chrono::nanoseconds d) {
      waits.push_back(d);
      return !c->Done();
    };
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    // Set after the dial function was made, which works because that function reads end only when
    // it is called.
    src.end = cancel;
  }
  base::Status run() { return runner->Run(ctx); }
};

const base::Error kRefused = base::Error::New("connection refused");

TEST(NewRunner, RefusesWhatCannotRun) {
  auto sink = std::make_shared<RecSink>();
  Dial dial = [](const base::ContextPtr&) -> base::Result<DialSession> { return DialSession{}; };
  struct Case {
    std::string name;
    Dial dial;
    std::shared_ptr<replicate::Sink> sink;
    Config cfg;
    std::string want;  // a prefix of the error
  };
  // Names made only of blanks count as missing. The constraint is trimmed before it is quoted: "
  // Owner == " is reported as "Owner ==".
  const std::vector<Case> cases = {
      {"no dial", nullptr, sink, Config{.Source = "jobs", .Src = "s"}, "tolvansync: dial and sink are required"},
      {"no sink", dial, nullptr, Config{.Source = "jobs", .Src = "s"}, "tolvansync: dial and sink are required"},
      {"blank source", dial, sink, Config{.Source = " \t", .Src = "s"}, "tolvansync: Source and Src are required"},
      {"blank src", dial, sink, Config{.Source = "jobs", .Src = "  "}, "tolvansync: Source and Src are required"},
      {"bad constraint", dial, sink, Config{.Source = "jobs", .Src = "s", .Constraint = "  Owner == "}, "tolvansync: bad constraint \"Owner ==\": "},
  };
  for (const auto& c : cases) {
    auto r = NewRunner(c.dial, c.sink, nullptr, c.cfg);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
    // The constraint error ends with the parser's own cause, so only its beginning is compared;
    // the others must match in full.
    if (c.name != "bad constraint") {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  // Blank constraints filter nothing; a logger is optional.
  EXPECT_TRUE(NewRunner(dial, sink, nullptr, Config{.Source = "jobs", .Src = "s", .Constraint = "   "}).has_value());
}

TEST(Runner, FirstWatchStartsEmptyThenResumesFromTheCommittedCursor) {
  auto sink = std::make_shared<RecSink>();
  // The first session commits c1 at its synced event and then delivers b with c2, which this sink
  // does not commit. The second watch therefore has to ask for c1, not c2.
  Harness h({{.events = {reset(), up("a", "[ n = 1 ]"), synced("c1"), up("b", "[ n = 2 ]", "c2")}},
             {.events = {del("a", "c3"), synced("c4")}}},
            sink);
  ASSERT_TRUE(h.run().has_value());
  ASSERT_EQ(h.src.cursors.size(), 2u);
  EXPECT_EQ(h.src.cursors[0], "");
  EXPECT_EQ(h.src.cursors[1], "c1");
  EXPECT_EQ(sink->cur, "c4");
  // Versions count changes within a session, Src labels each change, and a
  // reset carries the reason "none".
  ASSERT_EQ(sink->applied.size(), 6u);
  EXPECT_EQ(sink->applied[0].Kind, "reset");
  EXPECT_EQ(sink->applied[0].Reason, "none");
  EXPECT_EQ(sink->applied[1].Ver, 1u);
  EXPECT_EQ(sink->applied[1].Src, "spoke1");
  ASSERT_TRUE(sink->applied[1].Ad);
  EXPECT_EQ(sink->applied[3].Cursor, "c2");
  // The fifth change is the first of the second session, so its version is back at 0.
  EXPECT_EQ(sink->applied[4].Ver, 0u);
  EXPECT_EQ(sink->applied[4].Kind, "delete");
  // Two dials that opened sessions were released, and both watches stopped.
  EXPECT_EQ(h.src.releases, 2);
  EXPECT_EQ(h.src.stops.load(), 2);
  auto st = h.runner->Status();
  // The third dial, which found no script, is not counted as a session.
  EXPECT_EQ(st.Sessions, 2);
  // Connected and Synced describe the running session and are cleared at its end; SyncedAt keeps
  // the last time.
  EXPECT_FALSE(st.Connected);
  EXPECT_FALSE(st.Synced);
  EXPECT_NE(st.SyncedAt, Status::Time{});
  EXPECT_EQ(st.StalledSessions, 0);
  EXPECT_NE(st.LastProgress, Status::Time{});
}

TEST(Runner, StalledSessionsAreCountedAndLoggedAtFirstAndEveryTenth) {
  auto sink = std::make_shared<RecSink>();
  std::vector<Script> scripts;
  // Each upsert carries a cursor, but without a synced event this sink commits nothing, so all 21
  // sessions end where they began and count as stalled.
  for (int i = 0; i < 21; ++i) scripts.push_back({.events = {up("a", "[ n = 1 ]", "x")}});
  Harness h(scripts, sink);
  ASSERT_TRUE(h.run().has_value());
  const std::string msg = "tolvansync: the session ended without committing anything; it will be replayed";
  EXPECT_EQ(h.log.Count(msg), 3);  // the 1st, 10th and 20th
  EXPECT_NE(h.log.With(msg).find("src=spoke1 table=jobs consecutive=1"), std::string::npos) << h.log.With(msg);
  EXPECT_EQ(h.runner->Status().StalledSessions, 21);
  // A stall is no failure: the back-off still doubles, never beyond 30 s.
  ASSERT_GE(h.waits.size(), 21u);
  EXPECT_EQ(h.waits[0], 500ms);
  EXPECT_EQ(h.waits[1], 1s);
  // The waits run 0.5, 1, 2, 4, 8 and 16 s; the next doubling would give 32 s and is held at 30 s
  // from then on.
  EXPECT_EQ(h.waits[20], 30s);
  // A stream that merely closes is reported by the stall message, not as a session error.
  EXPECT_EQ(h.log.Count("tolvansync: session error; reconnecting"), 0);
}

TEST(Runner, ProgressResetsTheFailureCountAndTheBackoff) {
  auto sink = std::make_shared<RecSink>();
  Config cfg;
  cfg.MaxConsecutiveFailures = 3;
  // Without the reset after the third script, the next refused dial would already be the third
  // failure and the run would give up two dials early.
  Harness h({{.dialErr = kRefused},
             {.dialErr = kRefused},
             {.events = {reset(), synced("c1")}},
             {.dialErr = kRefused},
             {.dialErr = kRefused},
             {.dialErr = kRefused}},
            sink, cfg);
  auto r = h.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "tolvansync: giving up after 3 consecutive failures: connection refused");
  EXPECT_TRUE(base::Is(r.error(), kRefused));
  // 0.5, 1 (failures), 0.5 after the progress, then doubling again: three
  // failures after the progress give up.
  const std::vector<std::chrono::nanoseconds> want = {500ms, 1s, 500ms, 1s, 2s};
  // Six sessions give five waits, because the failure that reaches the limit returns without
  // waiting.
  EXPECT_EQ(h.waits, want);
  EXPECT_EQ(h.src.releases, 1);  // failed dials are never released
  auto st = h.runner->Status();
  EXPECT_EQ(st.LastError, "connection refused");
  EXPECT_NE(st.LastErrorTime, Status::Time{});
  // Two refused dials before the progress and three after it, the last one included; the closed
  // stream in between is not logged as an error.
  EXPECT_EQ(h.log.Count("tolvansync: session error; reconnecting"), 5);
  EXPECT_NE(h.log.With("tolvansync: session error; reconnecting").find("src=spoke1 table=jobs err="),
            std::string::npos);
}

TEST(Runner, MissingTableIsAnOrdinaryErrorWithoutMissingRetry) {
  auto sink = std::make_shared<RecSink>();
  Config cfg;
  cfg.MaxConsecutiveFailures = 2;
  // The refusal has the server's own error type, which isNoSuchTable requires; its message gains
  // the prefix "dbrpc: ".
  const auto missing = rovel::dbrpc::ServerError{"no such table: jobs"}.Error();
  Harness h({{.watchErr = missing}, {.watchErr = missing}}, sink, cfg);
  auto r = h.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "tolvansync: giving up after 2 consecutive failures: dbrpc: no such table: jobs");
  EXPECT_EQ(h.log.Count("tolvansync: session error; reconnecting"), 2);
  EXPECT_FALSE(h.runner->Status().SourceMissing);
  EXPECT_EQ(h.src.releases, 2);  // a dial that opened no watch is still released
}

TEST(Runner, MissingTableIsAskedAgainEveryMissingRetryAndCounts) {
  auto sink = std::make_shared<RecSink>();
  Config cfg;
  cfg.MaxConsecutiveFailures = 3;
  cfg.MissingRetry = 300s;
  const auto missing = rovel::dbrpc::ServerError{"no such table: jobs"}.Error();
  Harness h({{.watchErr = missing}, {.watchErr = missing}, {.watchErr = missing}}, sink, cfg);
  auto r = h.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "tolvansync: giving up after 3 consecutive failures: tolvansync: the source has no such table: jobs");
  EXPECT_TRUE(base::Is(r.error(), ErrNoSuchTable));
  // The wait stays at MissingRetry instead of doubling. The third failure reaches the limit, so
  // there are two waits for three sessions.
  const std::vector<std::chrono::nanoseconds> want = {300s, 300s};
  EXPECT_EQ(h.waits, want);
  const std::string msg = "tolvansync: the source has no such table; asking again periodically";
  EXPECT_EQ(h.log.Count(msg), 1);
  EXPECT_NE(h.log.With(msg).find("src=spoke1 table=jobs every=5m0s"), std::string::npos) << h.log.With(msg);
  EXPECT_EQ(h.log.Count("tolvansync: session error; reconnecting"), 0);
  auto st = h.runner->Status();
  EXPECT_TRUE(st.SourceMissing);
  EXPECT_EQ(st.LastError, "tolvansync: the source has no such table: jobs");
}

TEST(Runner, MissingSpellEndsWhenTheWatchOpens) {
  auto sink = std::make_shared<RecSink>();
  Config cfg;
  cfg.MissingRetry = 60s;
  const auto missing = rovel::dbrpc::ServerError{"no such table: jobs"}.Error();
  Harness h({{.watchErr = missing}, {.events = {reset(), synced("c1")}}, {.watchErr = missing}}, sink, cfg);
  ASSERT_TRUE(h.run().has_value());
  // A new spell after the table came back is logged again.
  EXPECT_EQ(h.log.Count("tolvansync: the source has no such table; asking again periodically"), 2);
  // The missing table waits 60 s, the session that made progress 0.5 s, and the second missing
  // spell 60 s again.
  const std::vector<std::chrono::nanoseconds> want = {60s, 500ms, 60s};
  EXPECT_EQ(h.waits, want);
}

TEST(Runner, ConstraintDropsUpsertsButKeepsTheirVersions) {
  auto sink = std::make_shared<RecSink>();
  Config cfg;
  cfg.Constraint = "Owner == \"alice\"";
  Harness h({{.events = {reset(), up("a", "[ Owner = \"bob\" ]", "c1"), up("b", "[ Owner = \"alice\" ]", "c2"),
                         del("a", "c3"), synced("c4")}}},
            sink, cfg);
  ASSERT_TRUE(h.run().has_value());
  std::vector<std::string> kinds;
  for (const auto& c : sink->applied) kinds.push_back(c.Kind + ":" + c.Key + ":" + std::to_string(c.Ver));
  // The dropped upsert of a uses up version 1, hence the gap between 0 and 2. The delete of a
  // still passes: it carries no record that the constraint could be matched against.
  const std::vector<std::string> want = {"reset::0", "upsert:b:2", "delete:a:3", "synced::4"};
  EXPECT_EQ(kinds, want);
}

TEST(Runner, DroppedUpsertLeavesLastEventAlone) {
  auto sink = std::make_shared<RecSink>();
  Config cfg;
  cfg.Constraint = "Owner == \"alice\"";
  Harness h({{.events = {up("a", "[ Owner = \"bob\" ]", "c1")}}}, sink, cfg);
  ASSERT_TRUE(h.run().has_value());
  EXPECT_TRUE(sink->applied.empty());
  // The only event was dropped, so the time keeps its "never" value even though the stream did
  // deliver something.
  EXPECT_EQ(h.runner->Status().LastEvent, Status::Time{});
}

TEST(Runner, CapabilitiesAreCalledInSessionOrder) {
  auto sink = std::make_shared<FullSink>();
  Harness h({{.events = {reset(), up("a", "[ n = 1 ]", "c1"), synced("c2")}}}, sink);
  ASSERT_TRUE(h.run().has_value());
  // The cursor is read before the sink is told of the session, and again after the last flush and
  // the end call, so whatever those commit counts as the session's progress. The final dial fails
  // before it touches the sink and adds nothing.
  const std::vector<std::string> want = {"cursor", "begin", "apply reset", "apply upsert a", "apply synced",
                                         "flush",  "end",   "cursor"};
  EXPECT_EQ(sink->calls, want);
}

TEST(Runner, FlushTicksDuringASession) {
  auto sink = std::make_shared<FullSink>();
  sink->logFlushes = false;
  Config cfg;
  cfg.FlushInterval = 5ms;
  Harness h({{.events = {reset(), synced("c1")}, .close = false}}, sink, cfg);
  std::thread t([&] { EXPECT_TRUE(h.run().has_value()); });
  // Polls for at most 12000 times 5 ms, one minute. The stream is still open, so these flushes
  // come from the interval and not from the session's end.
  for (int i = 0; i < 12000 && sink->flushes.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(sink->flushes.load(), 3);
  // Still one session, connected, synced.
  auto st = h.runner->Status();
  EXPECT_TRUE(st.Connected);
  EXPECT_TRUE(st.Synced);
  // The flushes seen above show that the watch exists, so open is set. Closing it ends the
  // session, and the next dial finds no script and ends the run.
  h.src.open->close();
  t.join();
  EXPECT_FALSE(h.runner->Status().Connected);
}

TEST(Runner, FlushErrorAtTheEndReplacesTheStreamClosedEnd) {
  auto sink = std::make_shared<FullSink>();
  sink->flushErr = base::Error::New("disk full");
  Config cfg;
  cfg.MaxConsecutiveFailures = 1;
  Harness h({{.events = {reset(), up("a", "[ n = 1 ]", "c1")}}}, sink, cfg);
  auto r = h.run();
  ASSERT_FALSE(r.has_value());
  // A closed stream alone is not a failure, but the failed last flush is, so with a limit of one
  // it ends the run. The session then counts as failed and not as stalled.
  EXPECT_EQ(r.error().message(), "tolvansync: giving up after 1 consecutive failures: disk full");
  EXPECT_EQ(h.runner->Status().StalledSessions, 0);
}

TEST(Runner, ApplyErrorEndsTheSessionAndKeepsItsError) {
  auto sink = std::make_shared<FullSink>();
  sink->applyErr = base::Error::New("commit refused");
  // The flush would fail as well; the error of the change came first and must be the one reported.
  sink->flushErr = base::Error::New("later flush");
  Config cfg;
  cfg.MaxConsecutiveFailures = 1;
  Harness h({{.events = {reset(), up("a", "[ n = 1 ]"), synced("c1")}}}, sink, cfg);
  auto r = h.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "tolvansync: giving up after 1 consecutive failures: commit refused");
  // The refused change is the reset at the head of the stream, recorded before it failed.
  EXPECT_EQ(sink->applied.size(), 1u);  // nothing after the failed change
}

TEST(Runner, UndecodableUpsertsGoToTheSinkThatTakesThem) {
  auto sink = std::make_shared<FullSink>();
  // The second event's record cannot be decoded. This sink takes it without a record and it uses
  // version 1, so the upsert of b gets version 2.
  Harness h({{.events = {reset(), {0, "bad", "\xca\x01garbage", "c1"}, up("b", "[ n = 1 ]"), synced("c2")}}},
            sink);
  ASSERT_TRUE(h.run().has_value());
  ASSERT_EQ(sink->applied.size(), 4u);
  EXPECT_EQ(sink->applied[1].Kind, "upsert");
  EXPECT_EQ(sink->applied[1].Ver, 1u);
  EXPECT_FALSE(sink->applied[1].Ad);
  EXPECT_EQ(sink->applied[2].Ver, 2u);
  EXPECT_EQ(h.log.Count("tolvansync: undecodable ad; the sink keeps what it holds for the key"), 1);
  const auto hit = std::find_if(sink->calls.begin(), sink->calls.end(),
                                [](const std::string& c) { return c.starts_with("undecodable upsert bad c1 "); });
  ASSERT_NE(hit, sink->calls.end()) << ::testing::PrintToString(sink->calls);
  EXPECT_EQ(hit->find("with-ad"), std::string::npos);
}

TEST(Runner, UndecodableUpsertsAreSkippedByOtherSinks) {
  auto sink = std::make_shared<RecSink>();
  Harness h({{.events = {reset(), {0, "bad", "\xca\x01garbage", "c1"}, up("b", "[ n = 1 ]"), synced("c2")}}},
            sink);
  ASSERT_TRUE(h.run().has_value());
  // The reset, b and the synced change; the undecodable row left no call at all because this sink
  // has no method for it.
  ASSERT_EQ(sink->applied.size(), 3u);
  EXPECT_EQ(sink->applied[1].Key, "b");
  EXPECT_EQ(sink->applied[1].Ver, 1u);  // the skipped one took no version
  const std::string l = h.log.With("tolvansync: skipping undecodable ad");
  EXPECT_NE(l.find("src=spoke1 key=bad err="), std::string::npos) << l;
}

TEST(Runner, SyncedIsClearedByResetsAndEventsWithoutChange) {
  auto sink = std::make_shared<FullSink>();
  sink->logFlushes = false;
  Config cfg;
  // Long enough that no flush by interval falls into the test.
  cfg.FlushInterval = 1h;
  Harness h({{.events = {reset(), synced("c1")}, .close = false}}, sink, cfg);
  std::thread t([&] { EXPECT_TRUE(h.run().has_value()); });
  // The status changes on the runner's thread some time after an event is queued, so each step
  // polls for up to a minute before the next event is sent.
  auto wait = [&](bool want) {
    for (int i = 0; i < 12000 && h.runner->Status().Synced != want; ++i) std::this_thread::sleep_for(5ms);
    return h.runner->Status().Synced == want;
  };
  // Also makes sure that the watch has been opened before the lines below use its queue.
  EXPECT_TRUE(wait(true));
  ASSERT_TRUE(h.src.open->put(base::Context::Background(), {4, "", "", ""}));  // lagged: no change
  EXPECT_TRUE(wait(false));
  ASSERT_TRUE(h.src.open->put(base::Context::Background(), synced("c2")));
  EXPECT_TRUE(wait(true));
  ASSERT_TRUE(h.src.open->put(base::Context::Background(), reset()));
  EXPECT_TRUE(wait(false));
  // Losing the synced state is a normal turn of a session and leaves no error behind.
  EXPECT_EQ(h.runner->Status().LastError, "");
  h.src.open->close();
  t.join();
}

TEST(Runner, CancellingDuringABackoffOrASessionReturnsNoError) {
  {
    auto sink = std::make_shared<RecSink>();
    Harness h({{.dialErr = kRefused}}, sink);
    h.runner->sleep = nullptr;  // the real wait
    std::thread t([&] {
      for (int i = 0; i < 12000 && h.src.dials == 0; ++i) std::this_thread::sleep_for(5ms);
      // Gives the runner time to get from the failed dial into its wait, so that the cancel has to
      // cut the wait short.
      std::this_thread::sleep_for(20ms);
      h.src.end();
    });
    EXPECT_TRUE(h.run().has_value());
    t.join();
  }
  {
    auto sink = std::make_shared<FullSink>();
    Harness h({{.events = {reset()}, .close = false}}, sink);
    std::thread t([&] {
      for (int i = 0; i < 12000 && !h.runner->Status().Connected; ++i) std::this_thread::sleep_for(5ms);
      h.src.end();
    });
    EXPECT_TRUE(h.run().has_value());
    t.join();
    EXPECT_EQ(h.src.releases, 1);
    EXPECT_EQ(sink->calls.back(), "cursor");  // the end of the session ran
  }
}

TEST(Runner, ADialWithoutAClientFailsTheSession) {
  auto sink = std::make_shared<RecSink>();
  int releases = 0;
  Dial dial = [&](const base::ContextPtr&) -> base::Result<DialSession> {
    // watchesFor is left as the runner made it, so the null client is noticed; the release
    // function must run all the same.
    return DialSession{nullptr, [&] { ++releases; }};
  };
  Config cfg{.Source = "jobs", .Src = "spoke1", .MaxConsecutiveFailures = 1};
  auto r = NewRunner(dial, sink, nullptr, cfg);
  ASSERT_TRUE(r.has_value());
  // Nothing cancels this context, so only the failure limit lets Run return.
  auto run = (*r)->Run(base::Context::Background());
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(),
            "tolvansync: giving up after 1 consecutive failures: tolvansync: the session has no client");
  EXPECT_EQ(releases, 1);
}

// Through the real protocol server: a table sink follows a table, resumes
// from its committed cursor after the connection ends, and a missing table is
// recognised as one.
TEST(Runner, FollowsATableOfARealServer) {
  rovel::dbrpc::testing::ReadServer server;
  server.add("jobs");
  server.put("1.0", "[ Owner = \"alice\"; JobStatus = 1 ]", "jobs");
  server.put("2.0", "[ Owner = \"bob\"; JobStatus = 2 ]", "jobs");

  auto local = rovel::db::DB::OpenConfig(rovel::db::TableConfig{});
  ASSERT_TRUE(local.has_value());
  auto store = std::make_shared<replicate::MemCursorStore>();
  auto made = replicate::NewTableSink(*local, "spoke1", store);
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<replicate::Sink> sink = std::move(*made);

  std::mutex mu;  // guards clients
  // Holds the client of each dial so that the test can end the newest connection from its own
  // thread.
  std::vector<std::shared_ptr<rovel::dbrpc::Client>> clients;
  Dial dial = [&](const base::ContextPtr&) -> base::Result<DialSession> {
    std::shared_ptr<rovel::dbrpc::Client> cl = server.connect();
    std::lock_guard g(mu);
    clients.push_back(cl);
    return DialSession{cl, [cl] { (void)cl->Close(); }};
  };
  Config cfg{.Source = "jobs", .Src = "spoke1"};
  auto r = NewRunner(dial, sink, nullptr, cfg);
  ASSERT_TRUE(r.has_value());
  auto& runner = **r;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] { EXPECT_TRUE(runner.Run(ctx).has_value()); });

  auto waitFor = [&](auto cond) {
    for (int i = 0; i < 24000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
    return cond();
  };
  EXPECT_TRUE(waitFor([&] { return runner.Status().Synced; }));
  EXPECT_TRUE((*local)->LookupRovel("1.0").has_value());
  EXPECT_FALSE(store->Load().value_or("").empty());
  // Kept to show later that the second session moved the cursor and did not merely reconnect.
  const auto firstCursor = sink->Cursor();

  // The connection ends; the next session resumes and sees later changes.
  {
    std::lock_guard g(mu);
    (void)clients.back()->Close();
  }
  // Written after the connection was closed, so it can reach the local table only through a later
  // session.
  server.put("3.0", "[ Owner = \"carol\"; JobStatus = 1 ]", "jobs");
  EXPECT_TRUE(waitFor([&] {
    return runner.Status().Sessions >= 2 && (*local)->LookupRovel("3.0").has_value() && sink->Cursor() != firstCursor;
  })) << runner.Status().Sessions << " sessions, last error " << runner.Status().LastError;
  cancel();
  t.join();

  // A table the server lacks.
  auto c = server.connect();
  // Opens a watch without a runner to get the real server's refusal. The last check uses the same
  // words in a plain error, which must not pass for one.
  auto w = rovel::watchfeed::Watch(base::Context::Background(), c, "nope", "");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(isNoSuchTable(w.error()));
  EXPECT_FALSE(isNoSuchTable(base::Error::New("no such table: nope")));  // not the server's refusal
  (void)c->Close();
}

// The table sink commits the cursor of its last applied change at the
// session's end: a session that applies changes and closes before any
// "synced" marker has made progress, and the next one resumes after them.
TEST(Runner, ARealSinkMovesItsCursorWithoutASyncedMarker) {
  auto local = rovel::db::DB::OpenConfig(rovel::db::TableConfig{});
  ASSERT_TRUE(local.has_value());
  auto store = std::make_shared<replicate::MemCursorStore>();
  std::shared_ptr<replicate::Sink> sink = std::move(*replicate::NewTableSink(*local, "spoke1", store));
  // Neither script has a synced event. With RecSink both sessions would count as stalled; this
  // sink commits c2 and then c3 at the end of its sessions.
  FakeSource src({Script{.events = {up("1.0", "[ JobStatus = 1 ]", "c1"), up("2.0", "[ JobStatus = 2 ]", "c2")}},
                  Script{.events = {up("3.0", "[ JobStatus = 1 ]", "c3")}}});
  CapturedLog log;
  auto r = NewRunner(src.dial(), sink, log.log(), Config{.Source = "jobs", .Src = "spoke1"});
  ASSERT_TRUE(r.has_value());
  src.install(**r);
  std::vector<std::chrono::nanoseconds> waits;
  (*r)->sleep = [&](const base::ContextPtr& c, std::chrono::nanoseconds d) {
    waits.push_back(d);
    return !c->Done();
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  src.end = cancel;
  EXPECT_TRUE((*r)->Run(ctx).has_value());
  EXPECT_EQ(src.cursors, (std::vector<std::string>{"", "c2"}));
  EXPECT_EQ(*store->Load(), "c3");
  EXPECT_EQ((*r)->Status().StalledSessions, 0);
  EXPECT_EQ(log.Count("tolvansync: the session ended without committing anything; it will be replayed"), 0);
  // Progress resets the back-off: every wait after a closed stream is 0.5 s.
  ASSERT_GE(waits.size(), 2u);
  // Had the second session counted as a stall, this wait would have doubled to 1 s.
  EXPECT_EQ(waits[0], std::chrono::milliseconds(500));
  EXPECT_EQ(waits[1], std::chrono::milliseconds(500));
  EXPECT_TRUE((*local)->LookupRovel("3.0").has_value());
}

}  // namespace
}  // namespace tolvansync

namespace tolvansync {
namespace {

// An encoded record whose attribute holds value under name, built as a tree
// (the text could not carry what a corrupted peer sends).
std::string wireAdOf(std::string name, rovel::ast::ExprPtr value) {
  // The tree is built directly and has to encode without complaint, so that the bad name or value
  // gets as far as the runner's own row checks.
  std::vector<rovel::ast::AssignmentPtr> attrs{
      std::make_shared<rovel::ast::AttributeAssignment>(std::move(name), std::move(value))};
  auto tree = std::make_shared<rovel::ast::Rovel>(std::move(attrs));
  std::string out;
  EXPECT_TRUE(rovel::wire::EncodeInline(out, tree.get()));
  return out;
}

// The length is given because the key starts with a zero byte, at which a constructor without it
// would stop and give an empty string: one zero byte and nine characters make 10.
const std::string kMarker = std::string("\0idem:tok1", 10);

TEST(RunnerDeadline, AStreamThatGivesNothingIsCutAndLogged) {
  Harness h({Script{.events = {}, .close = false}}, std::make_shared<RecSink>(),
            Config{.ProgressDeadline = 50ms});
  ASSERT_TRUE(h.run().has_value());
  // The first dial's session is cut after 50 ms of silence; the second dial finds no script and
  // ends the run.
  EXPECT_EQ(h.src.dials, 2);
  const std::string line = h.log.With("tolvansync: session error; reconnecting");
  EXPECT_NE(line.find("nothing usable from the source within 50ms"), std::string::npos) << line;
}

TEST(RunnerDeadline, ALiveStreamBehindItsSourceIsCutAndResumed) {
  // Both ends restarted: the session opens, catches up and is synced, and
  // then its stream delivers nothing while the source has moved on.
  Harness h({Script{.events = {reset(), up("k1", "[A = 1]"), synced("c1")}, .close = false},
             Script{.events = {up("k2", "[A = 2]", "c2")}},  // the second watch from c1
             Script{.events = {up("k2", "[A = 2]", "c2"), synced("c2")}}},
            std::make_shared<RecSink>(), Config{.ProgressDeadline = 50ms});
  ASSERT_TRUE(h.run().has_value());
  // The first watch starts empty, the idle check asks from c1, and the reconnected session asks
  // from c1 again, because what the check saw was not committed.
  EXPECT_EQ(h.src.cursors, (std::vector<std::string>{"", "c1", "c1"}));
  const std::string line = h.log.With("tolvansync: session error; reconnecting");
  EXPECT_NE(line.find("while the source has changes past the session's cursor"), std::string::npos) << line;
  EXPECT_EQ(h.sink->cur, "c2");
  // The event is delivered twice, to the check and to the new session; only the session's copy may
  // reach the sink.
  EXPECT_EQ(std::count(h.sink->calls.begin(), h.sink->calls.end(), "apply upsert k2"), 1);
}

TEST(RunnerDeadline, AnIdleLiveStreamStaysOpen) {
  // Two checks find the source idle; the third cannot reach it.
  Harness h({Script{.events = {synced("c1")}, .close = false}, Script{.events = {synced("c1")}},
             Script{.events = {synced("c1")}}, Script{.watchErr = kRefused}},
            std::make_shared<RecSink>(), Config{.ProgressDeadline = 50ms});
  ASSERT_TRUE(h.run().has_value());
  // Four watches but only one session: the last three entries are checks made from the committed
  // cursor.
  EXPECT_EQ(h.src.cursors, (std::vector<std::string>{"", "c1", "c1", "c1"}));
  EXPECT_EQ(h.log.Count("tolvansync: session error; reconnecting"), 1);
  EXPECT_NE(h.log.With("tolvansync: session error; reconnecting").find("a second watch failed"), std::string::npos);
}

TEST(RunnerDeadline, OneEventRepeatedIsAppliedOnceAndCut) {
  std::vector<WireWatchEvent> evs{synced("c1")};
  // Far more copies than needed: the first is applied, the following 64 are dropped and counted,
  // and the 64th of those cuts the session, leaving the rest unread.
  for (int i = 0; i < 200; i++) evs.push_back(up("k1", "[A = 1]", "c2"));
  // The long deadline leaves the repeat limit as the only thing that can end this session.
  Harness h({Script{.events = evs, .close = false}}, std::make_shared<RecSink>(), Config{.ProgressDeadline = 60s});
  ASSERT_TRUE(h.run().has_value());
  EXPECT_EQ(std::count(h.sink->calls.begin(), h.sink->calls.end(), "apply upsert k1"), 1);
  const std::string line = h.log.With("tolvansync: session error; reconnecting");
  EXPECT_NE(line.find("the source repeated one event 64 times in a row"), std::string::npos) << line;
  EXPECT_EQ(h.runner->Status().Repeats, kMaxRepeats);
}

TEST(RunnerDeadline, AFailedStreamIsASessionError) {
  // The session has already committed c1, yet the stream's failure must be logged as an error,
  // which a plain close would not be.
  Harness h({Script{.events = {synced("c1")}, .failWith = base::Error::New("dbrpc: watch: a reply with status 77")}},
            std::make_shared<RecSink>(), Config{.ProgressDeadline = 60s});
  ASSERT_TRUE(h.run().has_value());
  const std::string line = h.log.With("tolvansync: session error; reconnecting");
  EXPECT_NE(line.find("a reply with status 77"), std::string::npos) << line;
  EXPECT_EQ(h.runner->Status().StalledSessions, 0);
}

TEST(RunnerRows, RowsNoClientCouldWriteAndSystemRecordsAreNotCopied) {
  using namespace rovel::ast;
  struct bad {
    const char* what;
    std::string ad;
  };
  // Each record breaks the rules in one place: the attribute's name, its string value, or a name
  // inside its expression.
  const std::vector<bad> bads = {
      {"a name outside the identifiers", wireAdOf("C<usterId", std::make_shared<IntegerLiteral>(1))},
      {"a name with a byte past ASCII", wireAdOf("\xe0wner", std::make_shared<StringLiteral>("u"))},
      {"a string that is no UTF-8", wireAdOf("Owner", std::make_shared<StringLiteral>("Ke\x82y"))},
      {"a reference to a bad name",
       wireAdOf("Req", std::make_shared<AttributeReference>("Me\xffmory", ScopeNone))},
  };
  // The good row holds letters past ASCII inside a string, which is allowed as long as they are
  // valid UTF-8; in a name they are not.
  std::vector<WireWatchEvent> evs{reset(), up("good", "[Owner = \"u\"; Name = \"\u00e9t\u00e9\"]")};
  for (std::size_t i = 0; i < bads.size(); i++) evs.push_back({0, "bad" + std::to_string(i), bads[i].ad, ""});
  // Both the upsert and the delete of the system key have to be held back, which is why the status
  // counts two system rows.
  evs.push_back(up(kMarker, "[IdemAt = 5]"));
  evs.push_back(del(kMarker, "c0"));
  evs.push_back(synced("c1"));
  Harness h({Script{.events = evs}}, std::make_shared<RecSink>());
  ASSERT_TRUE(h.run().has_value());
  std::vector<std::string> upserts;
  for (const auto& c : h.sink->applied)
    if (c.Kind == replicate::kUpsert || c.Kind == replicate::kDelete) upserts.push_back(c.Kind + " " + c.Key);
  EXPECT_EQ(upserts, (std::vector<std::string>{"upsert good"}));
  EXPECT_EQ(h.runner->Status().RefusedRows, static_cast<std::int64_t>(bads.size()));
  EXPECT_EQ(h.runner->Status().SystemRows, 2);
  EXPECT_EQ(h.log.Count("tolvansync: refusing a row no client could write"), static_cast<int>(bads.size()));
  // The skipped rows still move the cursor on.
  EXPECT_EQ(h.sink->cur, "c1");
}

}  // namespace
}  // namespace tolvansync
