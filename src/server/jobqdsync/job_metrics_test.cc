/*
 * Drives a JobSync by hand over a real log file in a temporary directory and reads the samples
 * back from the archive. A test appends to the log or replaces it, polls once, then checks the
 * archive and the counters in Status(). The archive, the jobs table and the files with the saved
 * position and mark belong to the Fixture, not to the JobSync, so a second start() acts as a
 * restart over the same state.
 */
#include "server/jobqdsync/job_metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/db/db.h"
#include "rovel/record.h"
#include "server/jobqdsync/job_sync.h"

namespace jobqdsync {
namespace {

void appendFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

std::vector<std::shared_ptr<rovel::Rovel>> samples(rovel::db::ArchiveTable& a) {
  std::vector<std::shared_ptr<rovel::Rovel>> out;
  auto seq = a.Query("true");
  EXPECT_TRUE(seq.has_value());
  (*seq)([&](const rovel::ast::RovelPtr& r) { return out.push_back(rovel::Rovel::FromAST(r)), true; });
  return out;
}

TEST(JobMetricsConfig, ExtraAndDerived) {
  EXPECT_EQ(splitMetricAttrs({" Foo ", "foo", "FOO", "", "Bar"}), (std::vector<std::string>{"Foo", "Bar"}));
  // Two of the six columns clash with built-in names, the second despite its case, and one does
  // not parse; these three are reported. An empty name or a blank expression is dropped without a
  // problem entry, which leaves one column and three problems.
  auto [cols, problems] = compileDerived({{"SampleBaseline", "1"}, {"cpuutil", "2"}, {"Ok", "CpuUtil * 2"},
                                          {"Bad", "(("}, {"", "1"}, {"Empty", " "}});
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0].name, "Ok");
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0], "SampleBaseline (name is already a built-in column)");
  EXPECT_EQ(problems[1], "cpuutil (name is already a built-in column)");
  EXPECT_EQ(problems[2].rfind("Bad = \"((\" (", 0), 0u) << problems[2];
  EXPECT_EQ(encodeMark({3, 40, 0}), R"({"seq":3,"offset":40})");
  EXPECT_EQ(decodeMark(R"({"seq":3,"offset":40,"ts":9})")->TS, 9);
  EXPECT_FALSE(decodeMark("x").has_value());
}

// The directory is declared first and thus destroyed last, after the archive whose files lie in
// it.
struct Fixture {
  Fixture() {
    archive = *rovel::db::openArchiveTable(dir.Join("job_metrics"), std::nullopt, {});
    jobs = *rovel::db::DB::OpenConfig({});
    path = dir.Join("job_queue.log");
  }
  std::unique_ptr<JobSync> start() {
    JobSyncConfig c;
    c.Path = path;
    c.NoNotify = true;
    c.Store = std::make_shared<FileStore>(dir.Join("jobs.pos"));
    c.Metrics.Archive = archive;
    // The flush mark has a file of its own, so a test can move the log position back and leave the
    // mark where it was.
    c.Metrics.MarkStore = std::make_shared<FileStore>(dir.Join("jobmetrics.pos"));
    c.Metrics.Derived = {{"Twice", "CpuUtil * 2"}};
    c.Metrics.Now = [] { return std::int64_t{5000}; };
    return std::make_unique<JobSync>(jobs, c);
  }
  base::TempDir dir;
  std::shared_ptr<rovel::db::ArchiveTable> archive;
  std::shared_ptr<rovel::db::DB> jobs;
  std::string path;
};

base::Status poll(JobSync& js) { return js.Poll(base::Context::Background()); }

TEST(JobMetricsSampling, RunSeriesTerminalAndReplay) {
  Fixture f;
  appendFile(f.path, "107 1 CreationTimestamp 77\n");
  auto js = f.start();
  ASSERT_TRUE(poll(*js).has_value());  // nothing saved: a rebuild of the header alone

  struct Step {
    std::string lines;
    size_t samples;  // total in the archive after the pass
    std::string trigger;
  };
  // Each step is one poll and, with no transaction records in the log, one commit. The count is
  // the total so far, while the trigger is looked up in the whole archive; a repeated one, such as
  // the second status, shows through the count.
  const std::vector<Step> steps = {
      {"101 1.0\n103 1.0 JobStatus 1\n103 1.0 NumShadowStarts 1\n", 0, ""},  // idle, no previous: no sample
      {"103 1.0 JobStatus 2\n103 1.0 StatsLastUpdateTimeStarter 100\n103 1.0 RemoteUserCpu 10\n103 1.0 RemoteSysCpu 0\n"
       "103 1.0 RequestMemory 100\n103 1.0 MemoryUsage 50\n",
       1, "status"},
      {"103 1.0 StatsLastUpdateTimeStarter 110\n103 1.0 RemoteUserCpu 30\n", 2, "periodic"},
      {"103 1.0 RemoteUserCpu 30\n", 2, ""},  // unchanged value
      {"103 1.0 HoldReason \"held\"\n", 3, "status"},  // running: not terminal yet
      {"103 1.0 JobStatus 5\n", 4, "terminal"},
      {"103 1.0 StatsLastUpdateTimeStarter 200\n", 4, ""},  // after the run's end
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.lines);
    appendFile(f.path, s.lines);
    ASSERT_TRUE(poll(*js).has_value());
    auto got = samples(*f.archive);
    ASSERT_EQ(got.size(), s.samples);
    if (!s.trigger.empty()) {
      bool found = false;
      for (const auto& r : got) found |= r->EvaluateAttrString("SampleTrigger") == s.trigger;
      EXPECT_TRUE(found) << s.trigger;
    }
  }
  auto got = samples(*f.archive);
  std::shared_ptr<rovel::Rovel> first, second;
  for (const auto& r : got) {
    if (r->EvaluateAttrInt("SampleTime") == 100) first = r;
    if (r->EvaluateAttrString("SampleTrigger") == "periodic") second = r;
  }
  ASSERT_TRUE(first && second);
  // The run's first sample has nothing to measure from, so it is marked as the baseline and
  // carries no interval. MemUtil is MemoryUsage 50 over RequestMemory 100, and NumShadowStarts 1
  // gives run 0.
  EXPECT_EQ(first->EvaluateAttrBool("SampleBaseline"), true);
  EXPECT_FALSE(first->Lookup("SampleInterval"));
  EXPECT_EQ(first->EvaluateAttrReal("MemUtil"), 0.5);
  EXPECT_EQ(first->EvaluateAttrInt("RunInstanceID"), 0);
  EXPECT_EQ(first->EvaluateAttrInt("LogSeq"), 1);
  EXPECT_EQ(first->EvaluateAttrInt("ClusterId"), 1);
  // Starter time went from 100 to 110 and user CPU from 10 to 30, so CpuUtil is 20 / 10 = 2 and
  // the derived Twice is 4.
  EXPECT_EQ(second->EvaluateAttrReal("SampleInterval"), 10.0);
  EXPECT_EQ(second->EvaluateAttrString("SampleIntervalClock"), "starter");
  EXPECT_EQ(second->EvaluateAttrReal("CpuUtil"), 2.0);
  EXPECT_EQ(second->EvaluateAttrReal("Twice"), 4.0);
  EXPECT_FALSE(second->Lookup("SampleBaseline"));
  auto m = js->Status().Metrics;
  EXPECT_EQ(m.Appended, 4);
  EXPECT_EQ(m.Unchanged, 1);
  EXPECT_EQ(m.AfterEnd, 1);

  // A restart that replays the stretch (its saved position lost) appends nothing twice.
  js->Stop();
  js.reset();
  // Only the offset is changed in the file that Stop() left. Identity and sequence still match, so
  // restore() resumes from there and no rebuild is counted.
  FileStore pos(f.dir.Join("jobs.pos"));
  auto saved = decodeJobPosition(**pos.Load());
  saved->Offset = 27;  // just after the header
  ASSERT_TRUE(pos.Save(encode(*saved)).has_value());
  js = f.start();
  // The next pass reads the old stretch again plus a new run. The mark keeps the four old samples
  // from being appended again, and the second shadow start brings the fifth.
  appendFile(f.path, "103 1.0 NumShadowStarts 2\n103 1.0 JobStatus 2\n");
  ASSERT_TRUE(poll(*js).has_value());
  EXPECT_EQ(js->Status().Reconciles, 0);
  got = samples(*f.archive);
  EXPECT_EQ(got.size(), 5u) << "only the new run's sample is appended";
  std::set<std::string> ids;
  for (const auto& r : got) {
    const std::string id = fmt::format("{}|{}|{}|{}", *r->EvaluateAttrInt("RunInstanceID"), *r->EvaluateAttrInt("SampleTime"),
                                       *r->EvaluateAttrString("SampleTrigger"), *r->EvaluateAttrInt("LogOffset"));
    EXPECT_TRUE(ids.insert(id).second) << "sample twice: " << id;
  }
}

}  // namespace
}  // namespace jobqdsync

namespace jobqdsync {
namespace {

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::trunc | std::ios::binary);
  f << text;
}

const char* kRunning =
    "107 1 CreationTimestamp 77\n101 1.0\n103 1.0 JobStatus 2\n103 1.0 NumShadowStarts 1\n"
    "103 1.0 StatsLastUpdateTimeStarter 100\n";

// The daemon compacts after appending what the tailer has not read yet.
TEST(JobSyncGenerations, UnreadRestIsSampledFromTheSavedCopy) {
  for (bool withCopy : {true, false}) {
    SCOPED_TRACE(withCopy);
    Fixture f;
    writeFile(f.path, kRunning);
    auto js = f.start();
    ASSERT_TRUE(poll(*js).has_value());  // the first start rebuilds, without samples
    appendFile(f.path, "103 1.0 StatsLastUpdateTimeStarter 110\n");
    ASSERT_TRUE(poll(*js).has_value());
    ASSERT_EQ(samples(*f.archive).size(), 1u);
    const std::string unread = "103 1.0 StatsLastUpdateTimeStarter 120\n";
    appendFile(f.path, unread);
    // The old generation is kept as job_queue.log.1 (a hard link, as a daemon
    // might) or dropped; the new log replaces it under the same name.
    if (withCopy) {
      // A hard link keeps the inode, and so the file identity the sync remembers, reachable after
      // the rename takes the first name away.
      ASSERT_EQ(::link(f.path.c_str(), (f.path + ".1").c_str()), 0);
    }
    const std::string tmp = f.path + ".new";
    // The new log has sequence 2 and already holds the value 120, so a rebuild reaches the right
    // state but appends no sample for the step from 110 to 120.
    writeFile(tmp, "107 2 CreationTimestamp 78\n101 1.0\n103 1.0 JobStatus 2\n103 1.0 NumShadowStarts 1\n"
                   "103 1.0 StatsLastUpdateTimeStarter 120\n");
    ASSERT_EQ(::rename(tmp.c_str(), f.path.c_str()), 0);
    ASSERT_TRUE(poll(*js).has_value());
    const auto m = js->Status().Metrics;
    if (withCopy) {
      EXPECT_EQ(samples(*f.archive).size(), 2u) << "the unread record was sampled before the rebuild";
      EXPECT_EQ(m.UnsampledBytes, 0);
    } else {
      EXPECT_EQ(samples(*f.archive).size(), 1u);
      // With the old file gone its unread line cannot be sampled, and just its length is counted.
      EXPECT_EQ(m.UnsampledBytes, static_cast<std::int64_t>(unread.size()));
    }
    EXPECT_EQ(js->Status().Reconciles, 2);
  }
}

TEST(JobSyncGenerations, TouchedLogIsNotRebuilt) {
  Fixture f;
  writeFile(f.path, kRunning);
  auto js = f.start();
  ASSERT_TRUE(poll(*js).has_value());
  appendFile(f.path, "103 1.0 X 1\n");
  ASSERT_TRUE(poll(*js).has_value());
  // Access and modification times move without a byte changing, so the poll has to compare
  // contents to see that no rebuild is needed.
  struct timespec ts[2] = {{12345, 0}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), ts, 0), 0);
  ASSERT_TRUE(poll(*js).has_value());
  EXPECT_EQ(js->Status().Reconciles, 1) << "only the first start rebuilt";
}

}  // namespace
}  // namespace jobqdsync
