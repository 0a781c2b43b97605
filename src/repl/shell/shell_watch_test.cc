/*
 * Checks the text of a live table tail, first through the row, heading and event helpers on string
 * streams, then through whole watches against a scripted server. For the latter, watchRun runs the
 * watch on a second thread that writes into a sharedText, while the test thread waits for a piece
 * of output before it makes the next change. That handshake, not sleeping, fixes the order of
 * events. A watch then ends by its limit, by the server, by a signal or by cancelling, and its
 * complete output is compared with the elapsed time masked.
 */
#include "repl/shell/shell_watch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "repl/exec/exec.h"
#include "repl/shell/shell_session.h"
#include "repl/parse/sql.h"
#include "repl/testing/scripted_server.h"
#include "rovel/collections/vm/query.h"
#include "rovel/db/db.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/watchfeed/watchfeed.h"

namespace repl {
namespace {

using testing::ScriptedServer;
using namespace std::chrono_literals;

// What runWatch writes, read by the test while the watch runs on another thread.
class sharedText : public std::streambuf {
 public:
  // Returns a copy made under the lock, so the caller can search it while the watch goes on
  // writing.
  std::string text() {
    std::lock_guard l(mu_);
    return s_;
  }
  // True once needle has been written; the limit is only there so that a broken
  // watch fails the test instead of hanging it.
  bool waitFor(const std::string& needle) {
    // The predicate is tested before the first wait, so text that is already there returns at
    // once. The lock is released while waiting; otherwise the writer could never add the needle.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return s_.find(needle) != std::string::npos; });
  }

 protected:
  // The buffer sets up no put area, so single characters arrive here one by one and are visible to
  // a waiter immediately, even before a flush.
  int overflow(int c) override {
    if (c != traits_type::eof()) {
      std::lock_guard l(mu_);
      s_.push_back(static_cast<char>(c));
    }
    cv_.notify_all();
    return c;
  }
  // Appends the block under one lock, so a waiter sees all of it or nothing. Returning n reports
  // everything as written; a smaller number would put the stream into a failed state.
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    {
      std::lock_guard l(mu_);
      s_.append(p, static_cast<std::size_t>(n));
    }
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;  // guards s_
  std::condition_variable cv_;
  std::string s_;
};

// A text that does not parse fails the test but still yields an empty Statement, so callers can
// dereference the result without a check.
std::unique_ptr<Statement> parsed(const std::string& text) {
  auto s = Parse(text);
  EXPECT_TRUE(s) << text << ": " << s.error().message();
  return s ? std::move(*s) : std::make_unique<Statement>();
}

// The summary's time varies; everything else is exact.
std::string withoutTime(std::string out) {
  // Replaces what stands between the last mark and the end of its line: "1 event(s) in 5ms"
  // becomes "1 event(s) in T". Text without a summary comes back unchanged.
  const std::string mark = " event(s) in ";
  const auto at = out.rfind(mark);
  if (at == std::string::npos) return out;
  const auto end = out.find('\n', at);
  return out.replace(at + mark.size(), end - at - mark.size(), "T");
}

// One watch running on its own thread over a scripted server.
class watchRun {
 public:
  // The watch starts in the constructor, so output may already exist when it returns. The reader
  // given to the session reports end of input at once. srv has to outlive the run; the tests
  // declare it first.
  watchRun(ScriptedServer& srv, const std::string& text)
      : exec_(NewExecutor(srv.Connect())),
        out_(&buf_),
        session_(*exec_, out_, [] { return base::Result<std::string>(std::unexpected(ErrEndOfInput)); }),
        stmt_(parsed(text)) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The thread holds its own copy of ctx, which therefore stays valid after the constructor's
    // locals are gone.
    thread_ = std::thread([this, ctx] {
      session_.runWatch(ctx, out_, *stmt_);
    });
  }
  // Cancelling before the join matters when a failed ASSERT leaves a test early: a watch without a
  // limit would otherwise keep the join waiting. After finish() the thread is no longer joinable
  // and the join is skipped.
  ~watchRun() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  bool waitFor(const std::string& needle) { return buf_.waitFor(needle); }
  // Waits for the watch to end by itself.
  std::string finish() {
    // Joining first makes the text complete, summary included. It may be called once per run,
    // since joining a thread twice throws.
    thread_.join();
    return withoutTime(buf_.text());
  }
  std::string cancel() {
    // Ends the watch with the "watch cancelled" reason. Events still on their way may be lost, so
    // tests wait for the last expected line before calling this.
    cancel_();
    return finish();
  }
  std::string text() { return buf_.text(); }

 private:
  // The order of declaration counts: out_ writes to buf_, session_ uses exec_ and out_, and the
  // thread uses them all. Construction follows this order and destruction reverses it.
  std::unique_ptr<Executor> exec_;
  sharedText buf_;
  std::ostream out_;
  Session session_;
  std::unique_ptr<Statement> stmt_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST(WatchRowTest, PadsWithoutCutting) {
  struct Case {
    std::vector<std::string> cells;
    std::string want;
  };
  // In the four-cell row, "k1" gets 22 blanks to reach 24 plus the joining one, and "alice" gets 9
  // plus one. The last cell is padded too, but the trailing blanks are cut.
  const Case cases[] = {
      {{}, ""},
      {{"event"}, "event"},
      {{"event", "Key"}, "event  Key"},
      {{"UPSERT", "k1", "alice", "2"},
       "UPSERT k1                       alice          2"},
      {{"DELETE", "k1", "", ""}, "DELETE k1"},
      {{"longer-than-six", "a-key-of-more-than-24-chars-x", "a-value-over-14-chars", "x"},
       "longer-than-six a-key-of-more-than-24-chars-x a-value-over-14-chars x"},
      // Width counts characters, not bytes.
      {{"ÄÖÜ", "k", "é"}, "ÄÖÜ    k                        é"},
  };
  for (const auto& c : cases) EXPECT_EQ(watchRow(c.cells), c.want);
}

TEST(WatchHeaderTest, HeadingCells) {
  std::ostringstream star;
  watchHeader(star, *parsed("WATCH * FROM jobs"));
  EXPECT_EQ(star.str(), "");
  std::ostringstream cols;
  watchHeader(cols, *parsed("WATCH Owner, JobStatus FROM jobs"));
  EXPECT_EQ(cols.str(), "event  Key                      Owner          JobStatus\n");
}

// Without text the event carries no ad. Text that does not parse fails the test and also leaves
// the ad empty.
rovel::watchfeed::Event event(std::uint8_t kind, std::string key, const char* text) {
  rovel::watchfeed::Event ev;
  ev.Kind = kind;
  ev.Key = std::move(key);
  if (text) {
    auto tree = rovel::parser::ParseRovel(text);
    EXPECT_TRUE(tree) << text;
    if (tree) ev.Ad = rovel::Rovel::FromAST(*tree);
  }
  return ev;
}

TEST(WatchEmitTest, LinesPerEventKind) {
  auto owner = rovel::db::DB::ParseConstraint("Owner == \"alice\"");
  ASSERT_TRUE(owner);
  // Points into owner, which has to stay alive until the cases have run.
  const rovel::vm::Query* alice = owner->Query.get();
  // Has an error and no ad, so its case also shows that the error is reported ahead of "(no ad)".
  auto undecodable = event(0, "k4", nullptr);
  undecodable.Err = base::Error::New("decoding the wire ad for \"k4\": truncated");
  struct Case {
    const char* stmt;
    const rovel::vm::Query* where;
    rovel::watchfeed::Event ev;
    bool printed;
    std::string want;
  };
  // The first argument of event is the raw kind: 0 is an upsert and 1 a delete. The alice filter
  // drops both bob's record and one with no Owner at all, yet lets through upserts that have no ad
  // to test.
  const Case cases[] = {
      {"WATCH * FROM jobs", nullptr, event(0, "k1", "[ Owner = \"alice\"; N = 2 ]"), true,
       "UPSERT k1                       [N = 2; Owner = \"alice\"]\n"},
      {"WATCH * FROM jobs", nullptr, event(1, "k1", nullptr), true, "DELETE k1\n"},
      {"WATCH Owner, N FROM jobs", nullptr, event(1, "k1", nullptr), true, "DELETE k1\n"},
      // Deletes pass the filter whatever they carry.
      {"WATCH Owner FROM jobs", alice, event(1, "k1", "[ Owner = \"bob\" ]"), true, "DELETE k1\n"},
      {"WATCH Owner, N FROM jobs", nullptr, event(0, "k1", "[ Owner = \"alice\"; N = 2.5 ]"), true,
       "UPSERT k1                       alice          2.5\n"},
      {"WATCH Owner, Missing FROM jobs", nullptr, event(0, "k1", "[ Owner = \"alice\" ]"), true,
       "UPSERT k1                       alice          undefined\n"},
      {"WATCH Owner FROM jobs", alice, event(0, "k2", "[ Owner = \"bob\" ]"), false, ""},
      {"WATCH Owner FROM jobs", alice, event(0, "k2", "[ N = 1 ]"), false, ""},
      {"WATCH Owner FROM jobs", alice, event(0, "k3", nullptr), true, "UPSERT k3  (no ad)\n"},
      {"WATCH Owner FROM jobs", alice, undecodable, true,
       "UPSERT k4  (undecodable ad: decoding the wire ad for \"k4\": truncated)\n"},
      // A lagged notice or any other kind prints as an upsert.
      {"WATCH * FROM jobs", nullptr, event(4, "k5", nullptr), true, "UPSERT k5  (no ad)\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    // Result and text are checked together: a dropped event must return false and also leave the
    // stream empty.
    EXPECT_EQ(watchEmit(out, *parsed(c.stmt), c.where, c.ev), c.printed) << c.stmt << " " << c.ev.Key;
    EXPECT_EQ(out.str(), c.want) << c.stmt << " " << c.ev.Key;
  }
}

TEST(RunWatchTest, ReplaysFromTheBeginningThenGoesLive) {
  ScriptedServer srv;
  srv.AddTable("jobs");
  ASSERT_TRUE(srv.Put("jobs", "j1", "[ Key = \"j1\"; Owner = \"alice\" ]"));
  ASSERT_TRUE(srv.Put("jobs", "j2", "[ Key = \"j2\"; Owner = \"bob\" ]"));
  ASSERT_TRUE(srv.Put("jobs", "j3", "[ Key = \"j3\"; Owner = \"carol\" ]"));
  watchRun run(srv, "WATCH * FROM jobs SINCE BEGINNING");
  // j4 is stored only after the marker has appeared, so it must come through the live part and not
  // the replay.
  ASSERT_TRUE(run.waitFor("# --- now live ---\n")) << run.text();
  ASSERT_TRUE(srv.Put("jobs", "j4", "[ Key = \"j4\"; Owner = \"dave\" ]"));
  // Part of the line is enough to wait for: the watch thread completes the line and counts it
  // before it looks at the context again.
  ASSERT_TRUE(run.waitFor("j4")) << run.text();
  const std::string out = run.cancel();

  const std::string banner =
      "# replaying jobs from the beginning, then watching for changes (Ctrl+C to stop)\n";
  ASSERT_EQ(out.rfind(banner, 0), 0u) << out;
  // The replay's order is the store's; every record comes once, before the marker.
  const auto live = out.find("# --- now live ---\n");
  for (const char* line : {"UPSERT j1                       [Key = \"j1\"; Owner = \"alice\"]\n",
                           "UPSERT j2                       [Key = \"j2\"; Owner = \"bob\"]\n",
                           "UPSERT j3                       [Key = \"j3\"; Owner = \"carol\"]\n"}) {
    const auto at = out.find(line);
    // This also fails for a missing line, because npos is greater than any position. The next
    // check searches on from one past the match, so a repeated line is caught.
    EXPECT_LT(at, live) << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
  }
  const std::string tail =
      "# --- now live ---\n"
      "UPSERT j4                       [Key = \"j4\"; Owner = \"dave\"]\n"
      "# watch cancelled -- 4 event(s) in T\n";
  EXPECT_EQ(out.substr(live), tail) << out;
  // Seven lines: the banner, three replayed records, the marker, j4 and the summary.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 7) << out;
}

TEST(RunWatchTest, SinceNowShowsOnlyLaterChanges) {
  ScriptedServer srv;
  srv.AddTable("jobs");
  ASSERT_TRUE(srv.Put("jobs", "old", "[ Key = \"old\"; Owner = \"alice\" ]"));
  watchRun run(srv, "WATCH * FROM jobs");
  // The banner is printed after the head is read and the stream opened, so a record stored from
  // here on counts as a later change.
  ASSERT_TRUE(run.waitFor("(Ctrl+C to stop)\n"));
  ASSERT_TRUE(srv.Put("jobs", "new", "[ Key = \"new\"; Owner = \"bob\" ]"));
  ASSERT_TRUE(run.waitFor("UPSERT new")) << run.text();
  EXPECT_EQ(run.cancel(),
            "# watching jobs for changes (Ctrl+C to stop)\n"
            "UPSERT new                      [Key = \"new\"; Owner = \"bob\"]\n"
            "# watch cancelled -- 1 event(s) in T\n");
}

TEST(RunWatchTest, ProjectionFilterAndLimit) {
  ScriptedServer srv;
  auto jobs = srv.AddTable("jobs");
  ASSERT_TRUE(srv.Put("jobs", "gone", "[ Key = \"gone\"; Owner = \"bob\"; JobStatus = 1 ]"));
  // b1 fails the filter and does not use up the limit. a1 is the first event, and the delete of
  // "gone" is the second although that record belonged to bob, because deletes skip the filter.
  watchRun run(srv, "WATCH Owner, JobStatus FROM jobs WHERE Owner == \"alice\" LIMIT 2");
  ASSERT_TRUE(run.waitFor("JobStatus\n"));
  ASSERT_TRUE(srv.Put("jobs", "b1", "[ Key = \"b1\"; Owner = \"bob\"; JobStatus = 2 ]"));
  ASSERT_TRUE(srv.Put("jobs", "a1", "[ Key = \"a1\"; Owner = \"alice\"; JobStatus = 2 ]"));
  ASSERT_TRUE(run.waitFor("UPSERT a1"));
  ASSERT_TRUE(jobs->Delete("gone"));
  // No cancel here: the limit itself has to end the watch, or the join would not return.
  EXPECT_EQ(run.finish(),
            "# watching jobs for changes (Ctrl+C to stop)\n"
            "event  Key                      Owner          JobStatus\n"
            "UPSERT a1                       alice          2\n"
            "DELETE gone\n"
            "# watch limit reached -- 2 event(s) in T\n");
}

TEST(RunWatchTest, SetupFailuresPrintOneErrorAndNoBanner) {
  ScriptedServer srv;
  auto exec = NewExecutor(srv.Connect());
  std::ostringstream out;
  Session session(*exec, out, [] { return base::Result<std::string>(std::unexpected(ErrEndOfInput)); });
  session.runWatch(base::Context::Background(), out, *parsed("WATCH * FROM ads WHERE Owner =="));
  // rfind with position 0 tests for a prefix. The rest of the message is the parser's own wording
  // and is left open.
  EXPECT_EQ(out.str().rfind("error: bad WHERE constraint: rovel-db: bad constraint \"Owner ==\": ", 0), 0u)
      << out.str();
  EXPECT_EQ(out.str().find("# watching"), std::string::npos) << out.str();

  std::ostringstream missing;
  // This statement parses and has no constraint, so the failure comes from opening the watch on
  // the table.
  session.runWatch(base::Context::Background(), missing, *parsed("WATCH * FROM nosuch"));
  EXPECT_EQ(missing.str().rfind("error: ", 0), 0u) << missing.str();
  EXPECT_EQ(missing.str().find("# watching"), std::string::npos) << missing.str();
}

// A server whose watch sends a record that does not decode, the caught-up
// marker and a delete, then ends the stream.
TEST(RunWatchTest, StreamClosedByTheServer) {
  namespace dbrpc = rovel::dbrpc;
  ScriptedServer srv;
  srv.Ops().Answer(dbrpc::op::WatchWire, [](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
    // Builds one item frame; the fields must be appended in this order for the client to read them
    // back.
    auto item = [&](std::uint8_t kind, std::string_view key, std::string_view ad) {
      std::string f = dbrpc::resp(r.id, dbrpc::kStatusItem);
      dbrpc::putU8(f, kind);
      dbrpc::putStr(f, key);
      dbrpc::putStr(f, ad);
      dbrpc::putStr(f, "c");
      w(std::move(f));
    };
    item(0, "bad", "\xca\x01garbage");
    // Kind 3 is the caught-up marker. It prints the "now live" line without being counted, so
    // three items give 2 events in the summary.
    item(3, "", "");
    item(1, "k", "");
    // The end frame makes the client's Next return false with neither an interrupt nor a cancel,
    // which yields "watch stream closed".
    w(dbrpc::resp(r.id, dbrpc::kStatusEnd));
  });
  watchRun run(srv, "WATCH * FROM ads SINCE BEGINNING");
  const std::string out = run.finish();
  // Just the start and the end are compared, as the decoder's message stands between them.
  const std::string head =
      "# replaying ads from the beginning, then watching for changes (Ctrl+C to stop)\n"
      "UPSERT bad  (undecodable ad: decoding the wire ad for \"bad\": ";
  EXPECT_EQ(out.rfind(head, 0), 0u) << out;
  const std::string tail =
      ")\n"
      "# --- now live ---\n"
      "DELETE k\n"
      "# watch stream closed -- 2 event(s) in T\n";
  // Without this guard, a shorter output would make the subtraction below wrap around.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

// The session loop hands WATCH here and goes on with the next line after it.
TEST(RunWatchTest, SessionLoopRunsWatchThenContinues) {
  ScriptedServer srv;
  auto exec = NewExecutor(srv.Connect());
  sharedText buf;
  std::ostream out(&buf);
  // The limit ends the watch after one event. The answer to ".format" then proves that the loop
  // read on, and ".quit" ends it.
  std::vector<std::string> lines{"WATCH Owner FROM ads LIMIT 1", ".format", ".quit"};
  std::size_t next = 0;
  auto reader = [&]() -> base::Result<std::string> {
    if (next == lines.size()) return std::unexpected(ErrEndOfInput);
    return lines[next++];
  };
  // Run keeps this thread busy inside the watch, so the change has to come from another one, and
  // only once the heading shows that the stream is open.
  std::thread writer([&] {
    if (buf.waitFor("Owner\n")) {
      EXPECT_TRUE(srv.Put("ads", "a", "[ Key = \"a\"; Owner = \"alice\" ]"));
    }
  });
  auto st = repl::Run(base::Context::Background(), *exec, reader, out);
  // Joined before the ASSERT, which may return early; destroying a thread that is still joinable
  // terminates the program.
  writer.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(withoutTime(buf.text()),
            "# watching ads for changes (Ctrl+C to stop)\n"
            "event  Key                      Owner\n"
            "UPSERT a                        alice\n"
            "# watch limit reached -- 1 event(s) in T\n"
            "format: table\n");
}

// Atomic because the handler runs on whichever thread gets the signal while the test thread reads
// the count.
std::atomic<int> gPriorCalls{0};
void priorHandler(int) { gPriorCalls++; }

// Ctrl+C ends the watch and nothing else: the handler that was there before
// sees the signal too (a program's own handler still runs; the default action
// would end the program, so it is not taken) and is back afterwards.
TEST(RunWatchTest, InterruptStopsTheWatchAndRestoresTheHandler) {
  // With a null new action, sigaction only reads the current one, kept here to be put back at the
  // end.
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &saved), 0);
  for (void (*before)(int) : {&priorHandler, SIG_DFL}) {
    struct sigaction prior {};
    prior.sa_handler = before;
    sigemptyset(&prior.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &prior, nullptr), 0);
    gPriorCalls = 0;
    {
      ScriptedServer srv;
      watchRun run(srv, "WATCH * FROM ads");
      ASSERT_TRUE(run.waitFor("(Ctrl+C to stop)\n"));
      ASSERT_TRUE(srv.Put("ads", "a", "[ Key = \"a\" ]"));
      ASSERT_TRUE(run.waitFor("UPSERT a"));
      // raise signals the calling thread and returns after the handler has run. The handler thus
      // runs on neither the test's nor the watch's thread, and after the join gPriorCalls is
      // final.
      std::thread([] { raise(SIGINT); }).join();
      EXPECT_EQ(run.finish(),
                "# watching ads for changes (Ctrl+C to stop)\n"
                "UPSERT a                        [Key = \"a\"]\n"
                "# watch stopped -- 1 event(s) in T\n");
    }
    // Under SIG_DFL the count stays 0, and reaching this line shows that the default action did
    // not end the program.
    EXPECT_EQ(gPriorCalls.load(), before == SIG_DFL ? 0 : 1);
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, before);
    // Without SA_SIGINFO, sa_handler is the member in force, which gives the comparison above its
    // meaning.
    EXPECT_EQ(now.sa_flags & SA_SIGINFO, 0);
  }
  ASSERT_EQ(sigaction(SIGINT, &saved, nullptr), 0);
}

}  // namespace
}  // namespace repl
