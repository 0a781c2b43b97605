// The importer's cycle over fake jobqds and a fake archive, with the real
// cursor file.
#include "historyimport/importer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "base/temp_dir.h"
#include "oldad/oldad.h"
#include "plugins/runloop/log.h"
#include "rovel/collections/wire/format.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/expr.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace historyimport {
namespace {

using Records = std::vector<std::shared_ptr<rovel::Rovel>>;

// ProcId is fixed at 0, so cluster 5 has the key 5.0 in cursors and since values, and the
// GlobalJobId submit01.example.org#5.0#1 that fakeWriter::Has compares. A completion of 0 acts as
// an unset time in StampsAndEventTimes.
std::shared_ptr<rovel::Rovel> job(std::int64_t cluster, std::int64_t completion = 1700000000) {
  auto r = rovel::Rovel::New();
  r->InsertAttr("ClusterId", cluster);
  r->InsertAttr("ProcId", 0);
  r->InsertAttrString("GlobalJobId", "submit01.example.org#" + std::to_string(cluster) + ".0#1");
  r->InsertAttr("EnteredCurrentStatus", completion);
  return r;
}

// The run instance is fixed at 1, so two epochs of one cluster differ in key by type alone. A t of
// 0 makes a record whose write time does not count as set.
std::shared_ptr<rovel::Rovel> epoch(std::int64_t cluster, std::int64_t t, std::string type = "EPOCH") {
  auto r = rovel::Rovel::New();
  r->InsertAttr("ClusterId", cluster);
  r->InsertAttr("ProcId", 0);
  r->InsertAttr("RunInstanceID", 1);
  r->InsertAttrString("EpochAdType", type);
  r->InsertAttr("EpochWriteDate", t);
  return r;
}

// An expression that does not parse, or yields no boolean, counts as not holding, so a faulty
// constraint shows up as no match instead of an error.
bool holds(std::string_view expr, const rovel::Rovel& r) {
  auto e = rovel::parser::ParseExpr(expr);
  if (!e) return false;
  auto v = rovel::Expr(*e).Eval(&r).BoolValue();
  return v && *v;
}

// Jobqds whose histories the test writes, oldest first; read newest first,
// stopping before the since job (or where the since expression holds).
struct fakeSource : Source {
  std::map<std::string, Records> histories;
  // The error takes the place of the next record: a count of 3 on ten jobs delivers 10, 9 and 8
  // and fails at 7. A history with no record beyond the count ends normally.
  std::map<std::string, int> failAfter;  // deliver that many, then fail
  // Gets one entry per query, even one that delivers nothing, so size() counts the queries and
  // back() shows where the latest was told to stop.
  std::vector<std::string> sinces;
  base::Status History(const base::ContextPtr&, const JobqdRef& jq, std::string_view, std::string_view since,
                       std::int64_t limit, const RecordFn& fn) override {
    sinces.emplace_back(since);
    const Records& h = histories[jq.Name];
    int delivered = 0;
    for (auto it = h.rbegin(); it != h.rend(); ++it) {
      if (!since.empty()) {
        // A '<' marks an expression such as EpochWriteDate < 100; other values are compared as job
        // keys. The matching record itself is held back: since 3.0 over jobs 1 to 6 delivers 6, 5,
        // 4.
        if (since.find('<') != std::string_view::npos ? holds(since, **it) : jobKey(**it) == since) break;
      }
      // Comes before the injected failure, so a read that has reached its limit ends well even
      // when failAfter is due.
      if (limit > 0 && delivered >= limit) break;
      if (auto f = failAfter.find(jq.Name); f != failAfter.end() && delivered >= f->second) {
        return std::unexpected(base::Error::New("failed to receive history ad: connection reset"));
      }
      // Each query hands out fresh copies, as a jobqd does.
      auto copy = rovel::Rovel::FromAST((*it)->AST());
      VELMAR_TRY(fn(copy));
      delivered++;
    }
    return {};
  }
};

struct fakeDisc : Discovery {
  std::vector<JobqdRef> refs;
  base::Result<std::vector<JobqdRef>> Jobqds(const base::ContextPtr&, std::string_view, std::string_view) override {
    return refs;
  }
};

struct fakeWriter : Writer {
  std::map<std::string, Records, std::less<>> tables;
  std::set<std::string, std::less<>> readOnlyJobqds;
  base::Status Append(const base::ContextPtr&, std::string_view table, const rovel::Rovel& r) override {
    // Marker attributes choose the refusal, and the error returns before anything is stored.
    if (r.Lookup("Inexact")) return std::unexpected(base::Error::WithCauses("inexact", {oldad::ErrInexact}));
    if (r.Lookup("TooDeep")) return std::unexpected(rovel::wire::ErrValueTooDeep);
    // The refusal goes by the name inside the record, and job() sets none, so it takes effect only
    // because the importer stamps JobqdName before appending.
    if (readOnlyJobqds.contains(r.EvaluateAttrString("JobqdName").value_or(""))) {
      return std::unexpected(rovel::dbrpc::ErrTableReadOnly);
    }
    tables[std::string(table)].push_back(rovel::Rovel::FromAST(r.AST()));
    return {};
  }
  // Appended records are visible at once, so nothing is left to write out.
  base::Status Flush(const base::ContextPtr&, std::string_view) override { return {}; }
  // Has alone raises this count; HasMatch leaves it unchanged, so a test can tell probes by id
  // from constraint queries.
  int hasCalls = 0;
  base::Result<bool> Has(const base::ContextPtr&, std::string_view table, std::string_view id) override {
    hasCalls++;
    for (const auto& r : tables[std::string(table)]) {
      if (r->EvaluateAttrString("GlobalJobId").value_or("") == id) return true;
    }
    return false;
  }
  base::Result<bool> HasMatch(const base::ContextPtr&, std::string_view table, std::string_view c) override {
    for (const auto& r : tables[std::string(table)]) {
      if (holds(c, *r)) return true;
    }
    return false;
  }
  // Keeps the append order, which lets tests check that records arrive newest first; a record
  // without ClusterId shows as -1.
  std::vector<std::int64_t> clusters(std::string_view table) {
    std::vector<std::int64_t> out;
    for (const auto& r : tables[std::string(table)]) out.push_back(r->EvaluateAttrInt("ClusterId").value_or(-1));
    return out;
  }
};

struct fakeSkips : SkipStore {
  // Holds one entry per Save call, so tests can check the batching as well as the records.
  std::vector<Records> saved;
  base::Status Save(const Job&, std::string_view, const Records& records) override {
    saved.push_back(records);
    return {};
  }
};

// Wires one importer to the fakes and to a cursor file in a temporary directory. The importer is
// given raw pointers to the other members, so a rig must stay where it was built. dir comes before
// cur, and logFile before logger, because members are built in that order and destroyed in
// reverse.
struct rig {
  base::TempDir dir;
  std::unique_ptr<FileCursors> cur;
  fakeSource src;
  fakeDisc disc;
  fakeWriter w;
  fakeSkips skips;
  std::FILE* logFile = std::tmpfile();
  plugins::Logger logger{logFile, plugins::Level::Info};
  Importer imp;
  Job j;

  rig() {
    cur = std::move(*FileCursors::New(dir.Join("c.json")));
    disc.refs = {{"q1", "<127.0.0.1:1>"}};
    imp.Disc = &disc;
    imp.Src = &src;
    imp.W = &w;
    imp.Cur = cur.get();
    imp.Log = &logger;
    imp.Skipped = &skips;
    // The fixed clock is later than the 1700000000 that job() uses by default, so a stamp taken
    // from the clock can be told from one taken from the record.
    imp.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)); };
    j.Name = "main";
    j.Pool = "cm.example.org";
    j.Source = "history";
    j.Table = "history";
  }
  ~rig() { std::fclose(logFile); }
  // Serves cycles that should end without an error; tests that expect one call RunJob themselves
  // to see the status.
  Stats cycle() {
    auto [stats, st] = imp.RunJob(base::Context::Background(), j);
    EXPECT_TRUE(st) << st.error().message();
    return stats;
  }
  // Buffered output must reach the file before it is read back from the start. Reading on to end
  // of file leaves the stream ready for more writing, so the log can be fetched repeatedly.
  std::string log() {
    std::fflush(logFile);
    std::rewind(logFile);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, logFile)) out.append(buf, n);
    return out;
  }
  std::string cursor(const std::string& jobqd = "q1") { return cur->Get(j.Name, jobqd).value_or("<none>"); }
};

// Both ends are included, oldest first as fakeSource expects: jobs(1, 3) is 1, 2, 3.
Records jobs(std::int64_t from, std::int64_t to) {
  Records out;
  for (std::int64_t i = from; i <= to; i++) out.push_back(job(i));
  return out;
}

TEST(ImporterCycle, EdgeCases) {
  struct tc {
    const char* what;
    Records history;     // oldest first
    Records archived;    // already in the table
    // A value above 0 also switches the test to the checks for the limit, and wantTable is then
    // ignored.
    std::int64_t maxPerCycle = 0;
    std::vector<std::int64_t> wantTable;
    std::string wantCursor;
  };
  // The newest record lacks ProcId and so has no full job key. It must neither be archived nor
  // become the cursor, which stays at 3.0.
  auto noProc = rovel::Rovel::New();
  noProc->InsertAttr("ClusterId", 99);
  Records withNoProc = jobs(1, 3);
  withNoProc.push_back(noProc);
  // Seeded rows come first in the table. With 2 archived out of 1 to 5, the read brings 5, 4 and 3
  // and ends at 2, giving 2, 5, 4, 3. Under a limit of 100, jobs 250 down to 151 are taken and the
  // cursor still moves to 250.0.
  std::vector<tc> cases = {
      {"empty history", {}, {}, 0, {}, "<none>"},
      {"archive holds the newest", jobs(1, 3), {job(3)}, 0, {3}, "3.0"},
      {"archive holds an older one", jobs(1, 5), {job(2)}, 0, {2, 5, 4, 3}, "5.0"},
      {"empty archive", jobs(1, 3), {}, 0, {3, 2, 1}, "3.0"},
      {"a record without ProcId", withNoProc, {}, 0, {3, 2, 1}, "3.0"},
      {"per-cycle limit", jobs(1, 250), {}, 100, {}, "250.0"},
  };
  for (const auto& c : cases) {
    rig r;
    r.src.histories["q1"] = c.history;
    for (const auto& a : c.archived) {
      a->InsertAttrString("JobqdName", "q1");
      r.w.tables["history"].push_back(a);
    }
    r.j.MaxPerCycle = c.maxPerCycle;
    Stats s = r.cycle();
    EXPECT_EQ(s.Jobqds, 1) << c.what;
    EXPECT_EQ(s.Failures, 0) << c.what;
    if (c.maxPerCycle > 0) {
      EXPECT_EQ(r.w.tables["history"].size(), 100u) << c.what;
      EXPECT_EQ(r.w.clusters("history").front(), 250) << c.what;
      EXPECT_NE(r.log().find("historyimport: read stopped at the per-cycle limit"), std::string::npos) << r.log();
      EXPECT_NE(r.log().find("jobqd=q1"), std::string::npos) << r.log();
    } else {
      EXPECT_EQ(r.w.clusters("history"), c.wantTable) << c.what;
    }
    EXPECT_EQ(r.cursor(), c.wantCursor) << c.what;
    // Even a read stopped by the limit counts as complete; the mark belongs to imports that failed
    // part way.
    EXPECT_FALSE(r.cur->Unfinished("main", "q1")) << c.what;
  }
}

// The table is not empty, but its one row belongs to q2. All five jobs must go in without a single
// Has call, so the importer has to settle for the jobqd as a whole that there is nothing to
// compare with.
TEST(ImporterCycle, NoProbesWhenTheArchiveHoldsNothingOfTheJobqd) {
  rig r;
  auto other = job(1);
  other->InsertAttrString("JobqdName", "q2");
  r.w.tables["history"].push_back(other);
  r.src.histories["q1"] = jobs(1, 5);
  Stats s = r.cycle();
  EXPECT_EQ(s.Imported, 5);
  EXPECT_EQ(r.w.hasCalls, 0);
}

// The first cycle leaves cursor 3.0; the second passes it as since and gets 6, 5, 4. Each cycle
// appends newest first, hence the table order 3, 2, 1, 6, 5, 4.
TEST(ImporterCycle, WithACursorOnlyNewerRecordsArrive) {
  rig r;
  r.src.histories["q1"] = jobs(1, 3);
  r.cycle();
  r.src.histories["q1"] = jobs(1, 6);
  Stats s = r.cycle();
  EXPECT_EQ(s.Imported, 3);
  EXPECT_EQ(r.src.sinces.back(), "3.0");
  EXPECT_EQ(r.w.clusters("history"), (std::vector<std::int64_t>{3, 2, 1, 6, 5, 4}));
  EXPECT_EQ(r.cursor(), "6.0");
}

// Reading newest first puts b in t[0] and a in t[1]. With no usable time, b takes the clock's; a
// has EnteredCurrentStatus 0 and falls back to CompletionDate. The stale JobqdName on b is
// replaced by the jobqd it was read from.
TEST(ImporterCycle, StampsAndEventTimes) {
  rig r;
  auto a = job(1, 0);
  a->InsertAttr("CompletionDate", 1700000000);
  auto b = job(2, 0);
  b->InsertAttrString("JobqdName", "stale");
  r.src.histories["q1"] = {a, b};
  r.cycle();
  const auto& t = r.w.tables["history"];
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]->EvaluateAttrInt("EnteredHistoryTime"), 1800000000);  // both times 0
  EXPECT_EQ(t[0]->EvaluateAttrString("JobqdName"), "q1");
  EXPECT_EQ(t[1]->EvaluateAttrInt("EnteredHistoryTime"), 1700000000);
}

// A refused record does not fail the cycle. The inexact one goes to the skip store, the too deep
// one is just counted, and the cursor moves past both: 3.0 is the key of a record that was not
// archived.
TEST(ImporterCycle, RefusedRecordsAreSkippedAndCounted) {
  rig r;
  auto inexact = job(2);
  inexact->InsertAttr("Inexact", 1);
  auto deep = job(3);
  deep->InsertAttr("TooDeep", 1);
  r.src.histories["q1"] = {job(1), inexact, deep};
  Stats s = r.cycle();
  EXPECT_EQ(s.Imported, 1);
  EXPECT_EQ(s.SkippedNotExact, 1);
  EXPECT_EQ(s.SkippedTooDeep, 1);
  ASSERT_EQ(r.skips.saved.size(), 1u);
  ASSERT_EQ(r.skips.saved[0].size(), 1u);
  EXPECT_EQ(r.skips.saved[0][0]->EvaluateAttrInt("ClusterId"), 2);
  EXPECT_EQ(r.cursor(), "3.0");
}

// Here q1 is imported, the first append for q2 is refused and q3 is not queried, so Jobqds is 1
// after two queries. The context given to RunLoop is never cancelled, so the same error is what
// makes it return.
TEST(ImporterCycle, ReadOnlyEndsTheCycleAndTheLoop) {
  rig r;
  r.disc.refs = {{"q1", "a"}, {"q2", "b"}, {"q3", "c"}};
  r.src.histories["q1"] = jobs(1, 2);
  r.src.histories["q2"] = jobs(3, 4);
  r.src.histories["q3"] = jobs(5, 6);
  r.w.readOnlyJobqds = {"q2"};
  auto [stats, st] = r.imp.RunJob(base::Context::Background(), r.j);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), rovel::dbrpc::ErrTableReadOnly));
  EXPECT_EQ(st.error().message(), "importing into \"history\": append: dbrpc: table is read-only");
  EXPECT_EQ(stats.Jobqds, 1);
  EXPECT_EQ(stats.Failures, 1);
  EXPECT_EQ(r.src.sinces.size(), 2u) << "the third jobqd is left alone";
  auto loop = r.imp.RunLoop(base::Context::Background(), r.j);
  ASSERT_FALSE(loop);
  EXPECT_TRUE(base::Is(loop.error(), rovel::dbrpc::ErrTableReadOnly));
}

TEST(ImporterCycle, CancelledBetweenJobqds) {
  rig r;
  r.disc.refs = {{"q1", "a"}, {"q2", "b"}};
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  r.src.histories["q1"] = jobs(1, 2);
  fakeSource& src = r.src;
  // Cancels once the inner query has returned, so the records of q1 are all delivered and the
  // cancellation falls before the query to q2.
  struct cancelling : Source {
    fakeSource* inner;
    base::CancelFunc cancel;
    base::Status History(const base::ContextPtr& c, const JobqdRef& jq, std::string_view k, std::string_view s,
                         std::int64_t l, const RecordFn& fn) override {
      auto st = inner->History(c, jq, k, s, l, fn);
      cancel();
      return st;
    }
  } wrap;
  wrap.inner = &src;
  wrap.cancel = cancel;
  r.imp.Src = &wrap;
  // The cancellation comes back as an error, yet q1 still counts as done.
  auto [stats, st] = r.imp.RunJob(ctx, r.j);
  ASSERT_FALSE(st);
  EXPECT_EQ(stats.Jobqds, 1);
  EXPECT_EQ(src.sinces.size(), 1u);
}

// An import cut short leaves its mark; the next run finishes it without
// stopping at the records already archived and without appending twice.
TEST(ImporterCycle, AnImportCutShortIsFinishedLater) {
  struct tc {
    const char* what;
    bool withCursor;
  };
  for (const tc c : {tc{"first import", false}, tc{"with a cursor", true}}) {
    rig r;
    if (c.withCursor) {
      r.src.histories["q1"] = jobs(1, 2);
      r.cycle();
    }
    r.src.histories["q1"] = jobs(1, 10);
    // The failed run archives 10, 9 and 8 but leaves the cursor where it was. If the next run
    // stopped at the first archived record, it would end at 10 and lose the jobs from 7 downwards.
    r.src.failAfter["q1"] = 3;
    auto [s1, st1] = r.imp.RunJob(base::Context::Background(), r.j);
    EXPECT_EQ(s1.Failures, 1) << c.what;
    EXPECT_TRUE(r.cur->Unfinished("main", "q1")) << c.what;
    EXPECT_EQ(r.cursor(), c.withCursor ? "2.0" : "<none>") << c.what;

    r.src.failAfter.clear();
    Stats s2 = r.cycle();
    EXPECT_EQ(s2.Failures, 0) << c.what;
    // The two runs append separate stretches, so the clusters are sorted before comparing; a
    // duplicate or a gap still shows.
    std::vector<std::int64_t> got = r.w.clusters("history");
    std::sort(got.begin(), got.end());
    std::vector<std::int64_t> want;
    for (int i = 1; i <= 10; i++) want.push_back(i);
    EXPECT_EQ(got, want) << c.what << ": every record once";
    EXPECT_EQ(r.cursor(), "10.0") << c.what;
    EXPECT_FALSE(r.cur->Unfinished("main", "q1")) << c.what;
  }
}

// The cursor format comes first: a number among the keys is dropped on decoding, and text that is
// no cursor decodes to time 0. Three cycles then run on one rig, each starting from the cursor the
// one before it left.
TEST(EpochImport, EdgeCases) {
  EXPECT_EQ(encodeEpochCursor(100, {"a", "b"}), R"({"t":100,"keys":["a","b"]})");
  EXPECT_EQ(encodeEpochCursor(0, {}), R"({"t":0,"keys":[]})");
  auto [t, keys] = decodeEpochCursor(R"({"t":7,"keys":["x",3]})");
  EXPECT_EQ(t, 7);
  EXPECT_EQ(keys, std::vector<std::string>{"x"});
  EXPECT_EQ(decodeEpochCursor("garbage").first, 0);
  EXPECT_EQ(epochKey("q1", *epoch(5, 100, "TRANSFER")), "q1#5.0#1#TRANSFER");

  rig r;
  r.j.Source = "epoch";
  r.j.Table = "epoch_history";
  auto zero = epoch(9, 0);
  auto none = rovel::Rovel::New();
  none->InsertAttr("ClusterId", 10);
  r.src.histories["q1"] = {zero, epoch(1, 100), epoch(2, 100), epoch(3, 100, "OTHER"), none};
  Stats s = r.cycle();
  // Four of the five arrive: none has neither ProcId nor write time and is left out, while zero is
  // appended.
  EXPECT_EQ(s.Imported, 4);
  EXPECT_EQ(r.src.sinces.back(), "");
  // The cursor holds the newest write time and the keys of the records at that time, so zero does
  // not appear in it.
  EXPECT_EQ(r.cursor(), R"({"t":100,"keys":["q1#1.0#1#EPOCH","q1#2.0#1#EPOCH","q1#3.0#1#OTHER"]})");
  // The oldest record, zero, is read last and takes its time from the clock.
  EXPECT_EQ(r.w.tables["epoch_history"].back()->EvaluateAttrInt("EnteredHistoryTime"), 1800000000);

  // Cursor t 100: the held keys are skipped, a new one at 100 and a newer
  // one are appended.
  r.src.histories["q1"] = {epoch(1, 100), epoch(2, 100), epoch(3, 100, "OTHER"), epoch(4, 100), epoch(5, 120)};
  s = r.cycle();
  EXPECT_EQ(s.Imported, 2);
  // The bound is strict, so records at exactly 100 are read again and told apart by key. Stopping
  // at 100 itself would lose epoch 4, which was written at the same time as the held ones.
  EXPECT_EQ(r.src.sinces.back(), "EpochWriteDate < 100");
  // Once the time moves on to 120, the keys held for 100 are dropped.
  EXPECT_EQ(r.cursor(), R"({"t":120,"keys":["q1#5.0#1#EPOCH"]})");

  // Only records without a write time: the cursor stays.
  r.src.histories["q1"] = {none};
  s = r.cycle();
  EXPECT_EQ(s.Imported, 0);
  EXPECT_EQ(r.cursor(), R"({"t":120,"keys":["q1#5.0#1#EPOCH"]})");
}

TEST(EpochImport, AnImportCutShortIsFinishedLater) {
  rig r;
  r.j.Source = "epoch";
  r.j.Table = "epoch_history";
  Records h;
  // The first run archives epochs 10, 9, 8 and 7 before it fails; the second must add just the
  // other six to reach 10 rows.
  for (int i = 1; i <= 10; i++) h.push_back(epoch(i, 100 + i));
  r.src.histories["q1"] = h;
  r.src.failAfter["q1"] = 4;
  auto [s1, st1] = r.imp.RunJob(base::Context::Background(), r.j);
  EXPECT_EQ(s1.Failures, 1);
  EXPECT_TRUE(r.cur->Unfinished("main", "q1"));
  r.src.failAfter.clear();
  r.cycle();
  EXPECT_EQ(r.w.tables["epoch_history"].size(), 10u) << "every record once";
  EXPECT_FALSE(r.cur->Unfinished("main", "q1"));
}

}  // namespace
}  // namespace historyimport
