/*
 * These tests run MirrorOut against real files in a temporary directory, with small job tables
 * filled through put. They check the written text, the published status and what is left at the
 * output and temporary names, after both successful and refused regenerations. The last one drives
 * Run on a second thread and stops it through its context.
 */
#include "server/jobqdsync/mirror_out.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"
#include "server/jobqdsync/queue_log.h"

namespace jobqdsync {
namespace {

using rovel::db::DB;

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void put(DB& t, std::string_view key, std::string_view bracketed) {
  auto tx = t.Begin();
  tx->NewRovel(key, *rovel::parser::ParseRovel(bracketed));
  // A fatal assertion in a helper only returns from the helper; the calling test goes on, though
  // it is marked as failed.
  ASSERT_TRUE(tx->Commit().has_value());
}

// Gives each test its own empty job and user tables. MirrorOut receives a copy of w, yet rows put
// into w.Jobs later still reach it, because both copies refer to the same database.
struct Tables {
  Tables() {
    w.Jobs = *DB::OpenConfig({});
    w.Users = *DB::OpenConfig({});
  }
  QueueLogWriter w;
};

TEST(MirrorOut, WritesTheTablesAndPublishesItsStatus) {
  base::TempDir dir;
  Tables t;
  put(*t.w.Jobs, "1.0", "[ Owner = \"alice\"; JobStatus = 2 ]");
  const std::string out = dir.Join("new/sub/job_queue.log");
  MirrorOut m(t.w, out, std::chrono::seconds(30));
  // Before the first regeneration Status has no snapshot to copy and returns a default one.
  EXPECT_EQ(m.Status().Kind, "");
  EXPECT_FALSE(m.Status().CaughtUp);
  ASSERT_TRUE(m.Regenerate());
  const std::string text = readAll(out);
  auto s = m.Status();
  EXPECT_EQ(s.Kind, "job_queue.log(out)");
  EXPECT_EQ(s.Source, out);
  EXPECT_EQ(s.Offset, static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(s.FileSize, s.Offset);
  EXPECT_TRUE(s.CaughtUp);
  EXPECT_TRUE(server::isSet(s.LastSync));
  EXPECT_NE(text.find("alice"), std::string::npos);
  // Read back by the queue-log reader.
  Parser p(out);
  ASSERT_TRUE(p.Open());
  int entries = 0;
  while (p.ReadEntry()) entries++;
  // A lower bound, so the test does not fix how many entries the writer spends on one job.
  EXPECT_GE(entries, 3);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Clears the bits 0640 allows and expects nothing to remain: 0600 under a strict umask passes,
  // while 0644 would leave 04 and fail.
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);  // no access for others, whatever the umask
  EXPECT_NE(::access((out + ".tmp").c_str(), F_OK), 0);
}

TEST(MirrorOut, EmptyTablesGiveTheHeaderAlone) {
  base::TempDir dir;
  Tables t;
  MirrorOut m(t.w, dir.Join("q.log"), std::chrono::seconds(30));
  ASSERT_TRUE(m.Regenerate());
  const std::string text = readAll(dir.Join("q.log"));
  // The exact match also fixes the timestamp at 0, so the header does not vary with the time of
  // the run.
  EXPECT_EQ(text, "107 1 CreationTimestamp 0\n");
}

TEST(MirrorOut, LinkAtTheTemporaryNameIsRefused) {
  base::TempDir dir;
  Tables t;
  put(*t.w.Jobs, "1.0", "[ Secret = \"s3\" ]");
  const std::string victim = dir.Join("victim");
  { std::ofstream(victim) << "precious"; }
  const std::string out = dir.Join("q.log");
  ASSERT_EQ(::symlink(victim.c_str(), (out + ".tmp").c_str()), 0);
  MirrorOut m(t.w, out, std::chrono::seconds(30));
  auto st = m.Regenerate();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(out + ".tmp"), std::string::npos) << st.error().message();
  EXPECT_EQ(readAll(victim), "precious");
  // The refusal comes before anything is written or renamed, so no output file appears either.
  EXPECT_NE(::access(out.c_str(), F_OK), 0);
  // A stale regular file there (a run cut short) is replaced, and a hard link
  // to another file does not carry the write into it.
  ASSERT_EQ(::unlink((out + ".tmp").c_str()), 0);
  // Both names now share one file, so opening the temporary name with truncation would wipe
  // victim. Removing the name first leaves victim whole.
  ASSERT_EQ(::link(victim.c_str(), (out + ".tmp").c_str()), 0);
  ASSERT_TRUE(m.Regenerate());
  EXPECT_EQ(readAll(victim), "precious");
  EXPECT_NE(readAll(out).find("s3"), std::string::npos);
}

TEST(MirrorOut, FailedRegenerationKeepsThePreviousFileAndStatus) {
  base::TempDir dir;
  Tables t;
  put(*t.w.Jobs, "1.0", "[ A = 1 ]");
  const std::string out = dir.Join("q.log");
  MirrorOut m(t.w, out, std::chrono::seconds(30));
  ASSERT_TRUE(m.Regenerate());
  const std::string before = readAll(out);
  const auto status = m.Status();
  // The doubled backslash hands the parser an escape, not a raw line break. Regeneration must fail
  // on this job after the temporary file has been created, which exercises the cleanup checked
  // below.
  put(*t.w.Jobs, "2.0", "[ B = \"line\\nbreak\" ]");
  EXPECT_FALSE(m.Regenerate().has_value());
  EXPECT_EQ(readAll(out), before);
  EXPECT_NE(::access((out + ".tmp").c_str(), F_OK), 0);
  EXPECT_EQ(m.Status().Offset, status.Offset);
  // An unchanged time shows that the failed run stored no new snapshot.
  EXPECT_EQ(m.Status().LastSync, status.LastSync);
  MirrorOut none(t.w, "", std::chrono::seconds(1));
  auto st = none.Regenerate();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "jobqdsync: MirrorOut requires an output path");
}

TEST(MirrorOut, RunRegeneratesAtOnceAndEndsWithItsContext) {
  base::TempDir dir;
  Tables t;
  const std::string out = dir.Join("q.log");
  // With an hour between ticks, only the regeneration at the start of Run can set the status
  // before the two-minute deadline.
  MirrorOut m(t.w, out, std::chrono::hours(1));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Status result;
  std::thread th([&, c = ctx] { result = m.Run(c); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!server::isSet(m.Status().LastSync) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This must not be a fatal assertion: returning here would destroy a thread that is still
  // joinable, which terminates the process.
  EXPECT_TRUE(server::isSet(m.Status().LastSync));
  cancel();
  // The join comes before result is read, because the other thread writes it without a lock.
  th.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace jobqdsync
