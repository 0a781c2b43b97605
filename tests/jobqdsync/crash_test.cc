// The job mirror against a live queue log: a writer process appends
// transactions of generated jobs to the log, compacts it (with and without a
// saved copy of the old generation), replaces it and truncates it, while a
// mirror process follows it with JobSync and is killed with SIGKILL at random
// moments and started again. Once the log is idle the tables must equal this
// test's own fold of the log, no job_metrics sample may appear twice, and a
// restart with a usable position must resume without a rebuild.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/db/db.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "server/jobqdsync/job_sync.h"
#include "server/jobqdsync/queue_log.h"
#include "server/jobqdsync/routing.h"

namespace {

using namespace std::chrono_literals;

// Both the directory names under tables and the keys by which runMirror hands the tables to
// JobSync. The job_metrics archive is opened separately.
const char* const kTables[] = {"jobs", "users", "jobsets", "clusters", "header", "clusterprivate", "logmeta"};

// ---- The writer: a model of the daemon's queue and the log it writes ----

struct Record {
  std::string myType;
  std::vector<std::pair<std::string, std::string>> attrs;  // name, old-syntax value
  // Replaces a value in place, so an attribute keeps its position when the whole log is written
  // again.
  void set(const std::string& n, const std::string& v) {
    for (auto& a : attrs) {
      if (a.first == n) {
        a.second = v;
        return;
      }
    }
    attrs.emplace_back(n, v);
  }
  void del(const std::string& n) {
    std::erase_if(attrs, [&](const auto& a) { return a.first == n; });
  }
};

// Runs in a forked child. state_ is what the log must fold to: each operation changes it along
// with the text it appends, and the rewriting steps write the file anew from it. A failed file
// operation ends the process with status 2, which the test reports as a failed writer.
class Writer {
 public:
  // All choices, pauses included, are drawn from this one generator, so a seed fixes the sequence
  // of operations.
  Writer(std::string path, unsigned seed) : path_(std::move(path)), rng_(seed) {}

  void run(int rounds) {
    // raw opens the log without O_CREAT, so the file must exist before the first transaction.
    writeWhole(path_, false);
    for (int i = 0; i < rounds; i++) {
      // Of 100 rounds about 88 append, 4 compact keeping a copy, 3 compact without one, 2 replace
      // and 3 truncate.
      const int pick = static_cast<int>(rng_() % 100);
      if (pick < 88) {
        appendTransaction();
      } else if (pick < 92) {
        compact(true);
      } else if (pick < 95) {
        compact(false);
      } else if (pick < 97) {
        replace();
      } else {
        truncateInPlace();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 10));
    }
  }

 private:
  std::string value() {
    // Values in old syntax, among them strings with backslashes, one of which ends in a backslash,
    // and an expression. None has a line break, as an entry is one line.
    static const char* const kValues[] = {"1", "-7", "2.5", "\"plain\"", "\"two words\"", "\"C:\\new dir\"",
                                          "\"say \\\"hi\\\"\"", "\"ends in \\\"", "{ 1, \"a b\" }", "true",
                                          "undefined", "RequestMemory * 2"};
    return kValues[rng_() % std::size(kValues)];
  }
  std::string jobKey() {
    // Six clusters with eight procs give 48 keys, few enough that jobs are changed, destroyed and
    // created again under the same key.
    const int c = 1 + static_cast<int>(rng_() % 6);
    const int p = static_cast<int>(rng_() % 8);
    return fmt::format("{}.{}", c, p);
  }
  // The cluster record's key: job "3.5" gives "03.-1".
  static std::string clusterOf(const std::string& job) { return "0" + job.substr(0, job.find('.')) + ".-1"; }

  void raw(std::string_view text) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) _exit(2);
    // Sometimes a line arrives in two writes, so the mirror may see half of it.
    size_t cut = text.size();
    // Falls between 1 and size - 1, so neither part is empty.
    if (text.size() > 4 && rng_() % 4 == 0) cut = 1 + rng_() % (text.size() - 1);
    if (::write(fd, text.data(), cut) != static_cast<ssize_t>(cut)) _exit(2);
    if (cut < text.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 5));
      if (::write(fd, text.data() + cut, text.size() - cut) != static_cast<ssize_t>(text.size() - cut)) _exit(2);
    }
    ::close(fd);
  }

  // Builds one transaction of one to five operations between a 105 and a 106 line. 101 creates a
  // record, 102 destroys it, 103 sets an attribute and 104 deletes one.
  void appendTransaction() {
    std::string t = "105\n";
    const int ops = 1 + static_cast<int>(rng_() % 5);
    for (int i = 0; i < ops; i++) {
      const std::string key = jobKey();
      const std::string ck = clusterOf(key);
      const int op = static_cast<int>(rng_() % 10);
      // An unknown key must be created first. With op 0 a job that exists is created again by a
      // second 101 line without a 102, and loses the attributes it had.
      if (!state_.contains(key) || op == 0) {
        if (!state_.contains(ck)) {
          // A cluster gets its attributes before any of its jobs exist, and
          // keeps them.
          Record& c = state_[ck];
          c.myType = "Job";
          c.set("Owner", "\"user" + std::to_string(rng_() % 3) + "\"");
          c.set("Cmd", "\"/bin/run me\"");
          t += "101 " + ck + " Job\n103 " + ck + " Owner " + c.attrs[0].second + "\n103 " + ck + " Cmd " +
               c.attrs[1].second + "\n";
        }
        Record& r = state_[key];
        r = Record{"Job", {}};
        t += "101 " + key + " Job Machine\n";
        // Type and target type are kept as one text, so wholeLog repeats the same "101 key Job
        // Machine" line.
        r.myType = "Job Machine";
        for (const char* n : {"JobStatus", "NumShadowStarts"}) {
          const std::string v = n == std::string("JobStatus") ? "2" : "1";
          r.set(n, v);
          t += "103 " + key + " " + n + " " + v + "\n";
        }
      } else if (op < 6) {
        const std::string n = "A" + std::to_string(rng_() % 4);
        const std::string v = value();
        state_[key].set(n, v);
        t += "103 " + key + " " + n + " " + v + "\n";
      } else if (op < 7) {
        const std::string n = "StatsLastUpdateTimeStarter";
        // Counts up from 1000 and is not reset when the log is replaced, so no value occurs twice.
        const std::string v = std::to_string(1000 + clock_++);
        state_[key].set(n, v);
        t += "103 " + key + " " + n + " " + v + "\n";
      } else if (op < 9) {
        // The attribute may not be there; the 104 line is written all the same and must then
        // change nothing.
        const std::string n = "A" + std::to_string(rng_() % 4);
        state_[key].del(n);
        t += "104 " + key + " " + n + "\n";
      } else {
        // The cluster record stays, even when this was its last job.
        state_.erase(key);
        t += "102 " + key + "\n";
      }
    }
    t += "106\n";
    if (rng_() % 10 == 0) t += "# a comment\n\n";
    raw(t);
  }

  // The state as a fresh log: a 107 line with the generation number, then the records without
  // transaction marks. Cluster keys start with 0 and sort before job keys in the map, so a
  // cluster's attributes precede its jobs, which take them over when created.
  std::string wholeLog() {
    std::string out = fmt::format("107 {} CreationTimestamp {}\n", seq_, seq_ * 10);
    for (const auto& [k, r] : state_) {
      out += "101 " + k + (r.myType.empty() ? "" : " " + r.myType) + "\n";
      for (const auto& [n, v] : r.attrs) out += "103 " + k + " " + n + " " + v + "\n";
    }
    return out;
  }

  // Writes beside the log and renames over it, so a reader finds the old file or the complete new
  // one, never a part.
  void writeWhole(const std::string& to, bool keepCopy) {
    const std::string tmp = path_ + ".tmp";
    {
      // The block closes the stream, so the text is written out before the rename.
      std::ofstream f(tmp, std::ios::trunc | std::ios::binary);
      f << wholeLog();
    }
    // A hard link keeps the old file after the rename. The caller has already raised seq_, so
    // going from generation 1 to 2 saves job_queue.log.1.
    if (keepCopy) (void)::link(path_.c_str(), (path_ + "." + std::to_string(seq_ - 1)).c_str());
    if (::rename(tmp.c_str(), to.c_str()) != 0) _exit(2);
  }

  void compact(bool keepCopy) {
    seq_++;
    writeWhole(path_, keepCopy);
  }

  // The new log holds nothing but its 107 line. The old records vanish without any 102 lines, so
  // the mirror must drop them because the generation changed.
  void replace() {
    seq_++;
    state_.clear();
    writeWhole(path_, false);
  }

  // Rewrites the same file rather than a new one. For a few milliseconds a reader may find it
  // empty or ending in the middle of a line, and shorter than the position it had reached.
  void truncateInPlace() {
    seq_++;
    const std::string text = wholeLog();
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) _exit(2);
    const size_t half = text.size() / 2;
    if (::write(fd, text.data(), half) != static_cast<ssize_t>(half)) _exit(2);
    std::this_thread::sleep_for(3ms);
    if (::write(fd, text.data() + half, text.size() - half) != static_cast<ssize_t>(text.size() - half)) _exit(2);
    ::close(fd);
  }

  std::string path_;
  std::mt19937 rng_;
  std::map<std::string, Record> state_;
  std::int64_t seq_ = 1;
  std::int64_t clock_ = 0;
};

// ---- The mirror process ----

std::atomic<bool> gStop{false};
// Just sets the flag; a signal handler may do very little, so cancelling is left to the stopper
// thread.
void onTerm(int) { gStop.store(true); }

// The body of a forked child. It leaves through _exit, so the exit handlers and buffered output
// inherited from the test process are not run a second time. Status 3 means that a table could not
// be opened, 0 an orderly end.
[[noreturn]] void runMirror(const std::string& dir, bool createOnly = false) {
  ::signal(SIGTERM, onTerm);
  std::map<std::string, std::shared_ptr<rovel::db::DB>> t;
  for (const char* name : kTables) {
    rovel::db::TableConfig c;
    c.Dir = dir + "/tables/" + name;
    auto db = rovel::db::DB::OpenConfig(c);
    if (!db) {
      std::fprintf(stderr, "open %s: %s\n", name, db.error().message().c_str());
      _exit(3);
    }
    t[name] = *db;
  }
  auto archive = rovel::db::openArchiveTable(dir + "/tables/job_metrics", std::nullopt, {});
  if (!archive) {
    std::fprintf(stderr, "open job_metrics: %s\n", archive.error().message().c_str());
    _exit(3);
  }
  if (createOnly) _exit(0);
  jobqdsync::JobSyncConfig cfg;
  cfg.Path = dir + "/job_queue.log";
  // Short intervals let many polls and position saves fit into a life that may last just 50 ms.
  cfg.Interval = 10ms;
  cfg.IdleMax = 50ms;
  cfg.Users = t["users"];
  cfg.Jobsets = t["jobsets"];
  cfg.Clusters = t["clusters"];
  cfg.Header = t["header"];
  cfg.ClusterPrivate = t["clusterprivate"];
  cfg.LogMeta = t["logmeta"];
  cfg.Store = std::make_shared<jobqdsync::FileStore>(dir + "/jobqdsync/jobs.pos");
  // Changes made since the last save are not covered by the stored position, so a kill in between
  // makes the next life meet them again.
  cfg.SaveInterval = 30ms;
  cfg.Metrics.Archive = *archive;
  cfg.Metrics.MarkStore = std::make_shared<jobqdsync::FileStore>(dir + "/jobqdsync/jobmetrics.pos");
  jobqdsync::JobSync js(t["jobs"], cfg);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Turns the flag into a cancelled context, which ends both Run and the reporter.
  std::thread stopper([&, c = cancel] {
    while (!gStop.load()) std::this_thread::sleep_for(5ms);
    c();
  });
  std::thread reporter([&, c = ctx] {
    while (!c->Done()) {
      const jobqdsync::SyncStatus s = js.Status();
      // Written aside and renamed, so the test never reads half a status. Of the last error just
      // the length is passed on, 0 meaning none, which keeps the line to plain numbers.
      const std::string tmp = dir + "/status.tmp";
      {
        std::ofstream f(tmp, std::ios::trunc);
        f << ::getpid() << " " << s.Offset << " " << s.FileSize << " " << s.CaughtUp << " " << s.Reconciles << " "
          << s.LastError.size() << "\n";
      }
      (void)::rename(tmp.c_str(), (dir + "/status").c_str());
      std::this_thread::sleep_for(20ms);
    }
  });
  (void)js.Run(ctx);
  stopper.join();
  reporter.join();
  _exit(0);
}

// A forked process, killed and reaped when the test ends however it ends.
struct Proc {
  pid_t pid = -1;
  Proc() = default;
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() { kill(SIGKILL); }
  void kill(int sig) {
    // kill with pid -1 would signal every process it may, and with 0 the whole process group, so
    // an empty or already reaped Proc must stop here.
    if (pid <= 0) return;
    ::kill(pid, sig);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // Waits for the exit; its status.
  int wait() {
    // The raw status of waitpid, not the exit code: it is 0 just when the process exited normally
    // with code 0, which is what the tests compare with.
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return st;
  }
};

// ---- The test's own fold of the log ----

using Rows = std::map<std::string, std::map<std::string, std::string>>;  // key -> lower name -> text

std::string lower(std::string s) {
  // tolower is undefined for negative char values, hence the unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Parsing and printing again gives the form dumpTable reads from the tables, so spacing and the
// old escaping do not count as differences.
std::string canon(std::string_view oldText) {
  auto e = rovel::parser::ParseExprOld(oldText);
  return e ? rovel::unparseExprString(e->get()) : "<unparseable>";
}

// Replays the log into plain maps. The parser and the key routing come from jobqdsync, but the
// operations are applied here, so a wrong update by JobSync shows up as a difference.
std::map<std::string, Rows> fold(const std::string& path) {
  std::map<std::string, Rows> out;
  jobqdsync::Parser p(path);
  EXPECT_TRUE(p.Open().has_value());
  auto tableOf = [](const std::string& key) -> std::string {
    switch (jobqdsync::routeTable(key)) {
      case jobqdsync::Table::Jobs: return "jobs";
      case jobqdsync::Table::Clusters: return "clusters";
      case jobqdsync::Table::Header: return "header";
      case jobqdsync::Table::Users: return "users";
      case jobqdsync::Table::Jobsets: return "jobsets";
      case jobqdsync::Table::ClusterPrivate: return "clusterprivate";
      default: return "";
    }
  };
  for (;;) {
    auto e = p.ReadEntry();
    if (!e) {
      // Reading must end with the end of the log; any other error fails the test as well as ending
      // the fold.
      EXPECT_TRUE(base::Is(e.error(), jobqdsync::ErrEOF)) << e.error().message();
      break;
    }
    const std::string t = tableOf(e->Key);
    if (t.empty()) continue;
    Rows& rows = out[t];
    switch (e->OpType) {
      case jobqdsync::OpType::NewRovel: {
        auto& r = rows[e->Key];
        // Assigning the whole row drops the attributes of an earlier record with the same key, as
        // a second 101 line requires.
        r = {{"key", "\"" + e->Key + "\""}};
        if (!e->MyType.empty()) r["mytype"] = "\"" + e->MyType + "\"";
        if (!e->TargetType.empty()) r["targettype"] = "\"" + e->TargetType + "\"";
        // A job takes over its cluster's attributes at creation. Later changes to the cluster
        // would not reach it here, but the writer sets them once, before the first job.
        if (t == "jobs") {
          auto ck = jobqdsync::clusterKeyOf(e->Key);
          auto& clusters = out["clusters"];
          if (ck && clusters.contains(*ck)) {
            // emplace leaves existing names alone, so the job keeps its own key and types.
            for (const auto& [n, v] : clusters[*ck]) r.emplace(n, v);
          }
        }
        break;
      }
      case jobqdsync::OpType::DestroyRovel: rows.erase(e->Key); break;
      case jobqdsync::OpType::SetAttribute: rows[e->Key][lower(e->Name)] = canon(e->Value); break;
      case jobqdsync::OpType::DeleteAttribute: rows[e->Key].erase(lower(e->Name)); break;
      default: break;
    }
  }
  return out;
}

Rows dumpTable(rovel::db::DB& t) {
  Rows out;
  for (const std::string& k : t.Keys()) {
    auto rec = t.LookupRovel(k);
    // A key without a readable record is left out, so the comparison reports an expected row as
    // missing.
    if (!rec || !*rec) continue;
    auto& r = out[k];
    for (const auto& a : (*rec)->Attributes) {
      r[lower(a->Name)] = a->Value ? rovel::unparseExprString(a->Value.get()) : "undefined";
    }
  }
  return out;
}

// The fields stand in the order in which the reporter in runMirror writes them; both must change
// together.
struct MirrorStatus {
  long pid = 0;
  std::int64_t offset = 0, size = 0;
  int caughtUp = 0;
  std::int64_t reconciles = 0;
  size_t errLen = 0;
};

std::optional<MirrorStatus> readStatus(const std::string& dir) {
  std::ifstream f(dir + "/status");
  MirrorStatus s;
  // A missing or incomplete file gives nullopt, which the waiting loop takes as not ready yet.
  if (!(f >> s.pid >> s.offset >> s.size >> s.caughtUp >> s.reconciles >> s.errLen)) return std::nullopt;
  return s;
}

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  // -1 for a file that cannot be examined, which the kill loop uses to see whether a position has
  // been saved yet.
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Starts the mirror and waits, up to a generous limit, until it reports that
// it has read the whole idle log without error.
void startCaughtUp(Proc& m, const std::string& dir, const std::string& log) {
  ::unlink((dir + "/status").c_str());
  m.pid = ::fork();
  ASSERT_GE(m.pid, 0);
  if (m.pid == 0) runMirror(dir);
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto s = readStatus(dir);
    // The pid ties the status to this process and not to an earlier one. The offset is compared
    // with the file's size as it is now, which settles because the writer has ended.
    if (s && s->pid == m.pid && s->caughtUp && s->errLen == 0 && s->offset == fileSize(log)) return;
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "the mirror did not catch up";
}

TEST(JobqdsyncCrash, MirrorFollowsALiveLogThroughKills) {
  base::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string log = dir + "/job_queue.log";
  // Chooses the moments of the kills, apart from the writer's fixed seed.
  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());

  // The tables and the archive are created once, by a mirror process that is
  // not killed: creating them is the sync manager's work, not the mirror's.
  {
    Proc create;
    create.pid = ::fork();
    ASSERT_GE(create.pid, 0);
    if (create.pid == 0) runMirror(dir, true);
    ASSERT_EQ(create.wait(), 0);
  }
  Proc writer;
  writer.pid = ::fork();
  ASSERT_GE(writer.pid, 0);
  if (writer.pid == 0) {
    // Runs alongside the mirror lives below. Its pauses of 0 to 9 ms alone make 1500 rounds last
    // nearly 7 s.
    Writer(log, 12345).run(1500);
    _exit(0);
  }
  int kills = 0;
  for (;;) {
    int st = 0;
    const pid_t done = ::waitpid(writer.pid, &st, WNOHANG);
    if (done == writer.pid) {
      // Already reaped by this waitpid, so the destructor must not signal a number the system may
      // have given to another process.
      writer.pid = -1;
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "writer failed";
      break;
    }
    Proc mirror;
    mirror.pid = ::fork();
    ASSERT_GE(mirror.pid, 0);
    if (mirror.pid == 0) runMirror(dir);
    // A life lasts between 50 and 749 ms before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 700));
    // Until some life has saved a position, each runs on until one does: on a
    // loaded machine every life could otherwise die in its first rebuild, and
    // the kills would never meet tailing or its samples.
    for (int i = 0; i < 3000 && fileSize(dir + "/jobqdsync/jobs.pos") < 0; i++)
      std::this_thread::sleep_for(20ms);
    // Also reaps the process, so the next mirror does not start while this one still has the
    // tables open.
    mirror.kill(SIGKILL);
    kills++;
  }
  // Guards against a run that proves little because the writer ended almost at once.
  EXPECT_GT(kills, 3);

  {
    Proc mirror;
    startCaughtUp(mirror, dir, log);
    ::kill(mirror.pid, SIGTERM);
    // Status 0 shows that Run returned after SIGTERM and both helper threads were joined.
    EXPECT_EQ(mirror.wait(), 0);
  }
  // A restart over the unchanged log resumes from its position.
  {
    Proc mirror;
    startCaughtUp(mirror, dir, log);
    auto s = readStatus(dir);
    ASSERT_TRUE(s.has_value());
    // The count is that of the new process, so a single rebuild since its start would show.
    EXPECT_EQ(s->reconciles, 0) << "a usable position resumes without a rebuild";
    ::kill(mirror.pid, SIGTERM);
    EXPECT_EQ(mirror.wait(), 0);
  }

  // Writer and mirrors have ended by now, so log and tables no longer change and can be compared.
  const auto want = fold(log);
  for (const char* name : kTables) {
    // logmeta has no counterpart in the fold, which never yields a table of that name.
    if (std::string(name) == "logmeta") continue;
    SCOPED_TRACE(name);
    rovel::db::TableConfig c;
    c.Dir = dir + "/tables/" + name;
    auto t = rovel::db::DB::OpenConfig(c);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    const Rows got = dumpTable(**t);
    // A table the log never touched is expected to be empty, not skipped.
    const Rows expect = want.contains(name) ? want.at(name) : Rows{};
    // Together with the lookup of each expected key this also catches rows that should have been
    // deleted.
    EXPECT_EQ(got.size(), expect.size());
    for (const auto& [k, r] : expect) {
      auto it = got.find(k);
      if (it == got.end()) {
        ADD_FAILURE() << "missing " << k;
        continue;
      }
      EXPECT_EQ(it->second, r) << k;
    }
  }
  auto archive = rovel::db::openArchiveTable(dir + "/tables/job_metrics", std::nullopt, {});
  ASSERT_TRUE(archive.has_value());
  auto seq = (*archive)->Query("true");
  ASSERT_TRUE(seq.has_value());
  std::set<std::string> ids;
  size_t n = 0;
  (*seq)([&](const rovel::ast::RovelPtr& r) {
    auto s = rovel::Rovel::NewView(r);
    // Names a sample by its job, run, time and trigger and by the log position it came from. A
    // sample taken again from the same entry after a kill gives the same text; a missing attribute
    // reads as "?" or -1.
    const std::string id =
        fmt::format("{}|{}|{}|{}|{}|{}", s->EvaluateAttrString("Key").value_or("?"),
                    s->EvaluateAttrInt("RunInstanceID").value_or(-1), s->EvaluateAttrInt("SampleTime").value_or(-1),
                    s->EvaluateAttrString("SampleTrigger").value_or("?"), s->EvaluateAttrInt("LogSeq").value_or(-1),
                    s->EvaluateAttrInt("LogOffset").value_or(-1));
    EXPECT_TRUE(ids.insert(id).second) << "sample appended twice: " << id;
    n++;
    return true;
  });
  // Without any samples the check for duplicates would pass and show nothing.
  EXPECT_GT(n, 0u);
  RecordProperty("kills", kills);
  RecordProperty("samples", static_cast<int>(n));
}

}  // namespace
