/*
 * Runs the scheduler's adoption logic against a real catalog, trust store and log file in a
 * temporary directory, with the clock, the statement runner and the claim callback replaced by
 * test versions. Tests first write rows, a meta record and a trusted token, then ask for the
 * scheduler, which is built on first use. They check the four refusal classes and their exact
 * messages, ADOPT SCHEDULES and its refusals, DROP SCHEDULE on a held table, and the recovery once
 * a foreign table is gone or emptied. Claim and run counters show which steps were reached.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fault_fs.h"
#include "base/temp_dir.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/record.h"
#include "schedule/meta_testing.h"
#include "schedule/record.h"
#include "schedule/scheduler.h"
#include "schedule/trust.h"
#include "velmarkit/logging/logger.h"

namespace schedule {

// Reads the scheduler's private state for the checks below.
struct SchedulerTestPeer {
  // Copies the due times while holding mu_, so a test can compare the copy with a later one after
  // a tick. It takes the lock itself and must not be called with mu_ held.
  static std::map<std::string, Time> nextDue(Scheduler& s) {
    std::lock_guard lock(s.mu_);
    std::map<std::string, Time> out;
    for (const auto& [key, e] : s.entries_) out[key] = e->nextDue;
    return out;
  }
  static std::string foreign(Scheduler& s) {
    std::lock_guard lock(s.mu_);
    return s.foreign_;
  }
};

namespace {

using rovel::db::Catalog;
using namespace std::chrono_literals;

// The injected clock starts here and no test advances it; the tests that need a later time pass it
// to Tick instead. Expected due times can therefore be written as exact offsets from this value.
const Time kT0 = Time(std::chrono::seconds(1'800'000'000));
// The two tokens only need to be different and not empty. Putting one in the meta record and the
// other in the trust store produces a mismatch.
const std::string kTokA = "0123456789abcdef0123456789abcdef";
const std::string kTokB = "fedcba9876543210fedcba9876543210";
// Spelled out again because the constant in adoption.cc is local to that file. A change of wording
// there must be repeated here, or the message checks fail.
const std::string kAdvice =
    "inspect its rows (SELECT * FROM schedules); if they are this daemon's schedules, ADOPT SCHEDULES keeps "
    "them";
const std::string kForeignMsg =
    "a table named schedules already exists and holds rows this scheduler did not write; drop or rename that "
    "table, then retry";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every and EveryText state the same interval in two forms and have to be changed together. The
// due times expected further down rely on the interval being one hour.
Definition hourly(const std::string& name, const std::string& target, const std::string& statement) {
  Definition d;
  d.Name = name;
  d.Every = 1h;
  d.EveryText = "1h";
  d.Statement = statement;
  d.Target = target;
  d.Source = "history";
  d.Dialect = "ansi";
  d.CreatedBy = "alice";
  d.CreatedAt = kT0 - 48h;
  return d;
}

// The statement groups by Owner, which is also the primary key that keyedTarget sets. The two must
// agree for the schedule to be usable.
Definition summaryInto(const std::string& name, const std::string& target) {
  return hourly(name, target,
                "INSERT INTO " + target + " SELECT Owner, count(*) AS Jobs FROM history GROUP BY Owner");
}

using metatest::metaWith;

// A database directory with a catalog, a trust store over the same directory,
// a log file and a scheduler over all three with an injected clock and runner.
struct Fixture {
  // Members are initialized in the order declared: dir and logPath are built from tmp, and trust
  // is later built with fs. Moving tmp below them would use it before it exists. Destruction runs
  // the other way, so the directory goes last.
  base::TempDir tmp;
  std::string dir = tmp.Join("db");
  std::string logPath = tmp.Join("velmardb.log");
  base::FaultFs fs{base::PosixFs()};  // the trust store's file system
  std::unique_ptr<Catalog> cat;
  std::shared_ptr<TrustStore> trust;
  std::shared_ptr<velmarkit::logging::Logger> logger;
  std::shared_ptr<Scheduler> sched;
  // These are atomic because the callbacks given to the scheduler use them while the test's own
  // thread reads them, as in the wait for two runs.
  std::atomic<Time::rep> clock{kT0.time_since_epoch().count()};
  std::atomic<int> runs{0};
  std::atomic<int> claims{0};
  // While set, every claim is refused with this error; resetting it lets claims succeed again.
  std::optional<base::Error> claimFails;

  // With withFile false the trust store gets an empty path and keeps its token in memory only,
  // which changes the place named in the mismatch message.
  explicit Fixture(bool withFile = true) {
    std::filesystem::create_directories(dir);
    rovel::db::CatalogConfig c;
    c.Dir = dir;
    auto opened = Catalog::OpenCatalogConfig(std::move(c));
    if (!opened) ADD_FAILURE() << opened.error().message();
    cat = std::move(*opened);
    trust = std::make_shared<TrustStore>(withFile ? dir : std::string(), fs);
    velmarkit::logging::Config lc;
    lc.OutputPath = logPath;
    lc.DefaultLevel = 2;
    lc.SkipGlobalInstall = true;
    auto made = velmarkit::logging::Logger::New(&lc);
    if (!made) ADD_FAILURE() << made.error().message();
    logger = *made;
  }
  // The scheduler holds a raw pointer to the catalog and callbacks that capture this fixture, so
  // it is closed and released before the catalog is closed.
  ~Fixture() {
    if (sched) sched->Close();
    sched.reset();
    if (cat) { EXPECT_TRUE(cat->Close()); }
  }

  // Built on the first call and reused afterwards, so a test can prepare tables, record and token
  // beforehand. A scheduler that a test stores in sched itself is returned as it is.
  Scheduler& scheduler() {
    if (sched) return *sched;
    Config cfg;
    cfg.Catalog = cat.get();
    // Counts the run and reports zero rows without executing the statement, so targets stay empty
    // and only the number of runs can be checked.
    cfg.Run = [this](const base::ContextPtr&, const Definition&, const repl::Statement&) -> base::Result<int64_t> {
      runs++;
      return 0;
    };
    cfg.Now = [this] { return Time(Duration(clock.load())); };
    cfg.Logger = logger;
    // The counter goes up before the refusal is decided, so claims includes refused attempts. A
    // count of zero proves that the code stopped before asking.
    cfg.Claim = [this]() -> base::Status {
      claims++;
      if (claimFails) return std::unexpected(*claimFails);
      return {};
    };
    cfg.Trust = trust;
    sched = Scheduler::New(std::move(cfg));
    return *sched;
  }

  std::shared_ptr<rovel::db::DB> table(std::string_view name) {
    auto t = cat->CreateTable(name);
    if (!t) ADD_FAILURE() << t.error().message();
    return *t;
  }
  // The row key is separate from def.Name, which lets tests write rows whose key and name differ.
  // The table is created on the first call and opened again on later ones.
  void putRow(const std::string& key, const Definition& def, const Status& st = {}) {
    auto txn = table(kSchedulesTable)->Begin();
    txn->NewRovel(key, ad(def, st)->AST());
    ASSERT_TRUE(txn->Commit());
  }
  void putMeta(const std::shared_ptr<rovel::Rovel>& m) {
    auto txn = table(kMetaTable)->Begin();
    txn->NewRovel(kMetaKey, m->AST());
    ASSERT_TRUE(txn->Commit());
  }
  // Reads the record straight from the catalog rather than through the scheduler, so it shows what
  // was really stored. No table and no record both give nullopt, while a record without a token
  // gives an empty AdoptionToken.
  std::optional<Meta> meta() {
    auto [t, ok] = cat->Table(kMetaTable);
    if (!ok) return std::nullopt;
    auto tree = t->LookupRovel(kMetaKey);
    if (!tree || !*tree) return std::nullopt;
    return metaFromAd(*rovel::Rovel::FromAST(*tree));
  }
  std::vector<std::string> rowKeys() {
    auto [t, ok] = cat->Table(kSchedulesTable);
    if (!ok) return {};
    return t->Keys();
  }
  // A target the validator accepts: mutable, keyed by what the summary groups by.
  void keyedTarget(std::string_view name) {
    auto t = table(name);
    ASSERT_TRUE(t->SetPrimaryKey({"Owner"}));
  }
  // One row is enough, since it only has to make the source table and its columns exist for the
  // statement to be checked against.
  void historySource() {
    auto txn = table("history")->Begin();
    auto r = rovel::Rovel::New();
    r->InsertAttrString("Owner", "alice");
    r->InsertAttr("RemoteWallClockTime", 10);
    txn->NewRovel("submit01.example.org#1.0", r->AST());
    ASSERT_TRUE(txn->Commit());
  }
  std::string log() { return readAll(logPath); }
};

// ---- AdoptionState over a real catalog and trust store ----

struct StateCase {
  std::string name;
  bool withFile;      // the trust store keeps a file in the database directory
  bool schedules;     // a schedules table exists
  int rows;           // ordinary rows in it
  bool systemRow;     // plus one row under a system key
  int meta;           // 0: no meta table, 1: meta table without record, 2: record
  // nullopt writes a record without the attribute and an empty string writes an empty one; both
  // must end in "no_token".
  std::optional<std::string> metaToken;  // the record's AdoptionToken
  std::string trusted;                   // the token the store holds ("": none set)
  std::string cls;
};

// Each case gets a fresh fixture, and the state is built up in the order table, rows, system key,
// meta record, trusted token before the scheduler exists. The cases with an empty table show that
// a missing or wrong token does not matter until there are ordinary rows.
TEST(AdoptionState, Classes) {
  const std::vector<StateCase> cases = {
      {"no schedules table", true, false, 0, false, 0, std::nullopt, "", ""},
      {"empty table, no meta", true, true, 0, false, 0, std::nullopt, "", ""},
      {"only a system key, no meta", true, true, 0, true, 0, std::nullopt, "", ""},
      {"empty table, tokenless meta", true, true, 0, false, 2, std::nullopt, "", ""},
      {"empty table, mismatched meta", true, true, 0, true, 2, kTokB, kTokA, ""},
      {"rows, no meta table", true, true, 2, false, 0, std::nullopt, "", "foreign"},
      {"rows, meta table without record", true, true, 1, false, 1, std::nullopt, "", "foreign"},
      {"rows, tokenless meta", true, true, 1, false, 2, std::nullopt, kTokA, "no_token"},
      {"rows, empty token", true, true, 1, false, 2, std::string(), kTokA, "no_token"},
      {"rows, token, trust file missing", true, true, 1, false, 2, kTokA, "", "trust_file"},
      {"rows, other token", true, true, 1, true, 2, kTokB, kTokA, "mismatch"},
      {"rows, other token, memory store", false, true, 1, false, 2, kTokB, kTokA, "mismatch"},
      {"rows, trusted token", true, true, 3, true, 2, kTokA, kTokA, ""},
      {"rows, trusted token, memory store", false, true, 1, false, 2, kTokA, kTokA, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.withFile);
    if (c.schedules) f.table(kSchedulesTable);
    for (int i = 0; i < c.rows; i++) f.putRow("s" + std::to_string(i), summaryInto("s" + std::to_string(i), "t"));
    if (c.systemRow) {
      auto txn = f.table(kSchedulesTable)->Begin();
      // The length is given because the literal starts with a NUL; without it the string would end
      // there and the key would be empty instead of a system key.
      txn->NewRovel(std::string("\0sys", 4), rovel::Rovel::New()->AST());
      ASSERT_TRUE(txn->Commit());
    }
    if (c.meta >= 1) f.table(kMetaTable);
    if (c.meta == 2) f.putMeta(metaWith(c.metaToken));
    // Leaving the store without a token is what makes it report a problem. The same record token
    // kTokA gives "trust_file" when nothing is set here and an empty class when kTokA is set.
    if (!c.trusted.empty()) { ASSERT_TRUE(f.trust->Set(c.trusted)); }

    auto& s = f.scheduler();
    const auto [cls, message] = s.AdoptionState();
    EXPECT_EQ(cls, c.cls);
    EXPECT_EQ(s.Adoptable(), message);
    EXPECT_EQ(s.HasMetaRecord(), c.meta == 2);
    if (c.cls.empty()) { EXPECT_EQ(message, ""); }
    if (c.cls == "foreign") { EXPECT_EQ(message, kForeignMsg); }
    if (c.cls == "no_token") {
      EXPECT_EQ(message,
                "the schedule_meta record of the schedules table carries no adoption token (it was written by "
                "v0.33 or v0.34, or not by this daemon), so its schedules are not run; " +
                    kAdvice);
    }
    if (c.cls == "trust_file") {
      // The problem text is taken from the store, so this test fixes only the sentence around it
      // and the fact that it is not empty.
      const auto problem = f.trust->Problem();
      ASSERT_NE(problem, "");
      EXPECT_EQ(message, "the daemon's record of which schedule_meta it trusts is unusable (" + problem +
                             "), so the schedules table's schedules are not run; " + kAdvice);
    }
    if (c.cls == "mismatch") {
      const std::string where = c.withFile ? f.trust->Path() : "the daemon's trust store";
      EXPECT_EQ(message, "the schedule_meta record's adoption token does not match " + where +
                             ", so the schedules table's schedules are not run; " + kAdvice);
    }
  }
}

TEST(AdoptionState, TokenOfAnotherKindCountsAsNone) {
  Fixture f;
  f.putRow("a", summaryInto("a", "t"));
  auto m = metaWith(std::nullopt);
  // An integer where a string is expected must not be compared with the trusted token; the string
  // evaluation finds no value, so the class is the same as for a missing token.
  m->InsertAttr("AdoptionToken", 42);
  f.putMeta(m);
  ASSERT_TRUE(f.trust->Set(kTokA));
  EXPECT_EQ(f.scheduler().AdoptionState().first, "no_token");
}

TEST(AdoptionState, NotAdoptedClassesInReportingOrder) {
  EXPECT_EQ(NotAdoptedClasses(), (std::vector<std::string>{"foreign", "no_token", "trust_file", "mismatch"}));
}

// ---- ADOPT SCHEDULES ----

TEST(Adopt, AlreadyTheSchedulersLeavesTheTokenAlone) {
  Fixture f;
  f.putRow("a", summaryInto("a", "t"));
  // Stamping writes matching tokens to the record and the store, as an earlier adoption would
  // have. Adopt must then return before the claim, so no claim is counted and the record, with its
  // creation time and token, stays equal to the copy taken before.
  ASSERT_TRUE(stampMeta(*f.table(kMetaTable), *f.trust, kT0 - 24h));
  const auto before = f.meta();
  ASSERT_TRUE(before);
  auto note = f.scheduler().Adopt("alice");
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_EQ(*note, "ADOPT SCHEDULES: the schedules table is already this scheduler's");
  EXPECT_EQ(f.meta(), before);
  EXPECT_EQ(f.trust->Token(), before->AdoptionToken);
  EXPECT_EQ(f.claims.load(), 0);
}

// Three rows cover the cases after adoption: alpha is overdue, beta has never run and gamma has a
// statement that does not parse. All three are loaded and counted, but only the first two may run.
TEST(Adopt, HeldTableWithOneUnusableRow) {
  Fixture f;
  Status ran;
  ran.LastStart = kT0 - 3h;  // overdue by two intervals
  ran.LastFinish = kT0 - 3h + 5s;
  ran.LastSuccess = ran.LastFinish;
  ran.Runs = 4;
  f.putRow("alpha", summaryInto("alpha", "t1"), ran);
  f.putRow("beta", summaryInto("beta", "t2"));  // never ran
  f.putRow("gamma", hourly("gamma", "t3", "this is not a statement"), ran);
  // The old creation time is set so that the check below can prove adoption keeps it while
  // replacing the token.
  f.putMeta(metaWith(kTokB, 1700000000));
  ASSERT_TRUE(f.trust->Set(kTokA));
  f.historySource();
  f.keyedTarget("t1");
  f.keyedTarget("t2");

  auto& s = f.scheduler();
  EXPECT_EQ(s.AdoptionState().first, "mismatch");
  EXPECT_TRUE(s.Snapshots().empty());  // held: loaded with no entries

  auto note = s.Adopt("alice");
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_EQ(*note,
            "ADOPT SCHEDULES: 3 schedule(s) in schedules are now this scheduler's (1 unusable; they keep their "
            "definitions and status, and each runs next one interval from now)");
  EXPECT_EQ(f.claims.load(), 1);

  const auto m = f.meta();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->CreatedAt, Time(std::chrono::seconds(1700000000)));
  // The new token must equal neither old one: adoption makes a fresh token rather than accepting
  // the record's or writing the store's into it.
  EXPECT_NE(m->AdoptionToken, kTokB);
  EXPECT_NE(m->AdoptionToken, kTokA);
  EXPECT_EQ(f.trust->Token(), m->AdoptionToken);
  EXPECT_EQ(s.AdoptionState(), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(SchedulerTestPeer::foreign(s), "");

  const auto due = SchedulerTestPeer::nextDue(s);
  ASSERT_EQ(due.size(), 3u);
  // Alpha last started at kT0 - 3h and would be due at kT0 - 2h; adoption moves it to kT0 + 1h.
  // Beta gets the same time although it has no earlier run.
  EXPECT_EQ(due.at("alpha"), kT0 + 1h);
  EXPECT_EQ(due.at("beta"), kT0 + 1h);
  const auto snaps = s.Snapshots();
  ASSERT_EQ(snaps.size(), 3u);
  // The entries come in key order, so the indexes 0, 1 and 2 are alpha, beta and gamma.
  EXPECT_EQ(snaps[0].Stat.Runs, 4);  // status kept
  EXPECT_EQ(snaps[1].Unusable, "");
  EXPECT_NE(snaps[2].Unusable, "");

  const auto log = f.log();
  EXPECT_NE(log.find("schedules adopted"), std::string::npos) << log;
  EXPECT_NE(log.find("by=alice"), std::string::npos) << log;
  EXPECT_NE(log.find("unusable=1"), std::string::npos) << log;

  // Nothing is due before one interval has passed; then both usable ones run.
  s.Tick(kT0 + 30min);
  // Halfway through the interval nothing may start, so the whole map of due times must be
  // unchanged.
  EXPECT_EQ(SchedulerTestPeer::nextDue(s), due);
  // This is exactly the due time, so the limit itself counts as due.
  s.Tick(kT0 + 1h);
  // Runs finish outside this thread, so the loop polls for at most 1200 times 100 ms, two minutes,
  // and leaves as soon as both have been counted.
  for (int i = 0; i < 1200 && f.runs.load() < 2; i++) std::this_thread::sleep_for(100ms);
  s.Close();
  EXPECT_EQ(f.runs.load(), 2);
}

TEST(Adopt, Refusals) {
  {
    SCOPED_TRACE("no schedules table");
    Fixture f;
    auto note = f.scheduler().Adopt("alice");
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error().message(), "there is no schedules table to adopt");
  }
  {
    SCOPED_TRACE("foreign");
    Fixture f;
    f.putRow("a", summaryInto("a", "t"));
    auto note = f.scheduler().Adopt("alice");
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error().message(),
              "the schedules table was not created by a scheduler (schedule_meta holds no record of it) and is "
              "writable by any session, so it cannot be adopted; drop or rename it, or empty it, and CREATE "
              "SCHEDULE takes the name");
    // The refusal comes before the claim and before the meta table is opened, so a foreign table
    // does not gain a record by the attempt.
    EXPECT_FALSE(f.meta());
    EXPECT_EQ(f.claims.load(), 0);
  }
  {
    SCOPED_TRACE("claim refused");
    Fixture f;
    f.putRow("a", summaryInto("a", "t"));
    f.putMeta(metaWith(std::nullopt));
    f.claimFails = base::Error::New("owned by the replicator");
    auto note = f.scheduler().Adopt("alice");
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error().message(), "claiming the schedules table: owned by the replicator");
    // The claim is asked for before stamping, so a refusal leaves the record without a token and
    // the class unchanged.
    EXPECT_EQ(f.meta()->AdoptionToken, "");
    EXPECT_EQ(f.scheduler().AdoptionState().first, "no_token");
  }
  {
    SCOPED_TRACE("not writable");
    Fixture f;
    f.putRow("a", summaryInto("a", "t"));
    f.putMeta(metaWith(std::nullopt));
    // Run, Claim, Now and Logger are left out because Adopt must return at its first check, before
    // it would need them.
    Config cfg;
    cfg.Catalog = f.cat.get();
    cfg.Trust = f.trust;
    cfg.Active = [] { return false; };
    f.sched = Scheduler::New(std::move(cfg));
    auto note = f.sched->Adopt("alice");
    ASSERT_FALSE(note);
    EXPECT_TRUE(base::Is(note.error(), ErrNotWritable));
  }
}

TEST(Adopt, TrustStoreFailureLeavesTheTableHeld) {
  Fixture f;
  f.putRow("a", summaryInto("a", "t"));
  f.putMeta(metaWith(std::nullopt));
  auto& s = f.scheduler();
  // Makes the trust store's rename fail, so the new token cannot be recorded there. Adoption has
  // to stop without leaving a token in the meta record that the store does not know.
  f.fs.FailCalls(base::FaultFs::Op::kRename, EIO);
  auto note = s.Adopt("alice");
  ASSERT_FALSE(note);
  // rfind with position 0 tests for a prefix only; the rest of the message comes from the failed
  // file operation and is left open.
  EXPECT_EQ(note.error().message().rfind("recording the schedule_meta token: ", 0), 0u) << note.error().message();
  EXPECT_EQ(f.claims.load(), 1);  // the claim stays
  EXPECT_EQ(f.meta()->AdoptionToken, "");
  EXPECT_EQ(s.AdoptionState().first, "no_token");
  EXPECT_TRUE(s.Snapshots().empty());

  // Once renames work again, the same scheduler can adopt the table; the failed attempt left
  // nothing that blocks a second one.
  f.fs.Heal();
  note = s.Adopt("alice");
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_EQ(s.Snapshots().size(), 1u);
}

// ---- DROP SCHEDULE on a held or foreign table ----

TEST(DropHeld, RemovesEveryRowOfTheNameInAnyCase) {
  Fixture f;
  f.putRow("nightly", summaryInto("nightly", "t1"));
  // Key and Name differ in case from each other and from the first row. The keys are compared
  // exactly by the table, so all three rows exist side by side, while the drop ignores case and
  // must find them all.
  f.putRow("Nightly", summaryInto("NIGHTLY", "t2"));  // written by hand under its own key
  auto nameless = summaryInto("", "t3");
  f.putRow("NightLY", nameless);  // no Name: the key stands for it
  f.putRow("other", summaryInto("other", "t4"));
  f.putMeta(metaWith(std::nullopt));

  auto& s = f.scheduler();
  auto note = s.Drop("nightly");
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_EQ(*note,
            "DROP SCHEDULE nightly (its 3 rows removed from the schedules table, which is still not adopted; it "
            "never ran here)");
  EXPECT_EQ(f.rowKeys(), (std::vector<std::string>{"other"}));
  // One row is left, so the record without a token still matters and the table stays held after
  // the drop.
  EXPECT_EQ(s.AdoptionState().first, "no_token");  // still held
  EXPECT_NE(f.log().find("schedule dropped from the held schedules table"), std::string::npos);
  EXPECT_NE(f.log().find("rows=3"), std::string::npos);

  note = s.Drop("OTHER");
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_EQ(*note,
            "DROP SCHEDULE OTHER (its row removed from the schedules table, which is still not adopted; it never "
            "ran here)");
  EXPECT_TRUE(f.rowKeys().empty());

  note = s.Drop("missing");
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().message(), "no such schedule: missing");
}

TEST(DropHeld, TwoRowsSharingANameInDifferentCase) {
  Fixture f;
  f.putRow("weekly", summaryInto("weekly", "t1"));
  f.putRow("Weekly", summaryInto("Weekly", "t2"));
  f.putRow("keep", summaryInto("keep", "t3"));
  f.putMeta(metaWith(kTokB));
  ASSERT_TRUE(f.trust->Set(kTokA));
  // The name is given in a third spelling that matches neither row exactly, so both are found only
  // by the comparison that ignores case.
  auto note = f.scheduler().Drop("WEEKLY");
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_NE(note->find("its 2 rows"), std::string::npos) << *note;
  EXPECT_EQ(f.rowKeys(), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(f.meta()->AdoptionToken, kTokB);  // the mark is not touched
}

TEST(DropHeld, ForeignTableIsNeverTouched) {
  Fixture f;
  f.putRow("a", summaryInto("a", "t1"));
  f.putRow("b", summaryInto("b", "t2"));
  // Unlike a held table, a foreign one is refused before any row is looked up. The message is the
  // one from the re-examination, and rows, record and claim count show that nothing was changed.
  auto note = f.scheduler().Drop("a");
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().message(), "schedules are unavailable: " + kForeignMsg);
  EXPECT_EQ(f.rowKeys().size(), 2u);
  EXPECT_FALSE(f.meta());
  EXPECT_EQ(f.claims.load(), 0);
}

// ---- re-examination of a foreign table ----

TEST(Recheck, CreateAfterTheForeignTableIsDropped) {
  Fixture f;
  f.putRow("a", summaryInto("a", "t1"));
  f.historySource();
  f.keyedTarget("summary");
  auto& s = f.scheduler();
  const std::string stmt = "INSERT INTO summary SELECT Owner, count(*) AS Jobs FROM history GROUP BY Owner";

  // The first call finds the foreign table and stores the message in foreign_; the later call
  // depends on that state to trigger the re-examination.
  auto refused = s.Create("hourly", "1h", stmt, "ansi", "alice");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "schedules are unavailable: " + kForeignMsg);
  EXPECT_EQ(SchedulerTestPeer::foreign(s), kForeignMsg);
  EXPECT_EQ(f.claims.load(), 0);

  ASSERT_TRUE(f.cat->DropTable(kSchedulesTable));
  // With the table gone, the same scheduler recovers without a restart: it claims the name, clears
  // foreign_, reloads and then creates the schedule, after which record and store hold the same
  // token.
  auto note = s.Create("hourly", "1h", stmt, "ansi", "alice");
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_EQ(f.claims.load(), 1);
  EXPECT_EQ(SchedulerTestPeer::foreign(s), "");
  EXPECT_NE(f.log().find("the schedules table is free; schedules are enabled"), std::string::npos) << f.log();
  EXPECT_EQ(f.rowKeys(), (std::vector<std::string>{"hourly"}));
  EXPECT_EQ(s.AdoptionState().first, "");
  ASSERT_TRUE(f.meta());
  EXPECT_EQ(f.trust->Token(), f.meta()->AdoptionToken);
}

TEST(Recheck, ClaimRefusedKeepsTheTableUnavailable) {
  Fixture f;
  f.putRow("a", summaryInto("a", "t1"));
  auto& s = f.scheduler();
  EXPECT_TRUE(s.Snapshots().empty());  // the load finds the table foreign
  EXPECT_EQ(SchedulerTestPeer::foreign(s), kForeignMsg);

  // Emptied by a user: free, but the claim is refused.
  {
    // Removing the only row leaves the table in place with a length of zero, which AdoptionState
    // treats as free.
    auto txn = f.table(kSchedulesTable)->Begin();
    txn->DestroyRovel("a");
    ASSERT_TRUE(txn->Commit());
  }
  f.claimFails = base::Error::New("held by a session");
  auto note = s.Drop("a");
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().message(), "schedules are unavailable: claiming the schedules table: held by a session");
  // The stored message stays although the table is free, because the scheduler does not hold the
  // claim. That is what makes the next call try again.
  EXPECT_EQ(SchedulerTestPeer::foreign(s), kForeignMsg);

  f.claimFails.reset();
  note = s.Drop("a");
  ASSERT_FALSE(note);
  // The error has changed: the claim succeeded and schedules are enabled, so the drop now fails
  // only because the row no longer exists.
  EXPECT_EQ(note.error().message(), "no such schedule: a");
  EXPECT_EQ(SchedulerTestPeer::foreign(s), "");
  // One refused attempt and one granted attempt.
  EXPECT_EQ(f.claims.load(), 2);
}

}  // namespace
}  // namespace schedule
