/*
 * Tests how the mirror-out settings are resolved and how the manager starts, replaces and stops
 * its task. The manager tests run real tasks on a catalog and a temporary directory, then observe
 * them through Sources and the output file. Since the task works on its own thread, they poll its
 * status before looking at the file.
 */
#include "server/mirror_out_manager.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/db/catalog.h"

namespace server {
namespace {

using velmarkit::config::Config;

TEST(ResolveMirrorOutSettings, Table) {
  struct Case {
    std::optional<std::string> path, seconds;
    bool enabled;
    std::chrono::seconds interval;
  };
  // The interval is resolved even when the empty path leaves the mirror-out disabled. Zero,
  // negative and non-numeric counts all give the default.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false, std::chrono::seconds(30)},
      {"", "45", false, std::chrono::seconds(45)},
      {"/x/q.log", "0", true, std::chrono::seconds(30)},
      {"/x/q.log", "-5", true, std::chrono::seconds(30)},
      {"/x/q.log", "abc", true, std::chrono::seconds(30)},
      {"/x/q.log", "45", true, std::chrono::seconds(45)},
  };
  for (const auto& c : cases) {
    Config cfg;
    if (c.path) cfg.Set("VELMARDB_MIRROR_JOB_QUEUE_LOG", *c.path);
    if (c.seconds) cfg.Set("VELMARDB_MIRROR_JOB_QUEUE_INTERVAL_SECONDS", *c.seconds);
    auto s = resolveMirrorOutSettings(cfg);
    EXPECT_EQ(s.enabled, c.enabled) << c.path.value_or("unset");
    EXPECT_EQ(s.interval, c.interval) << c.seconds.value_or("unset");
    EXPECT_EQ(s.outPath, c.path.value_or(""));
  }
}

// Serves as a mark of regeneration: a new run replaces the file, which changes its inode. 0 means
// that the file is missing.
std::uint64_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Polls every 10 ms and gives up after two minutes. The steady clock keeps changes of the system
// time from cutting the wait short.
bool waitFor(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(MirrorOutManager, StartsRestartsOnlyOnChangeAndStops) {
  base::TempDir dir;
  auto catalog = *rovel::db::Catalog::OpenCatalogConfig({});
  mirrorOutManager m(base::Context::Background(), *catalog);
  Config off;
  ASSERT_TRUE(m.apply(off));
  EXPECT_TRUE(m.Sources().empty());

  const std::string out = dir.Join("deep/q.log");
  Config on;
  on.Set("VELMARDB_MIRROR_JOB_QUEUE_LOG", out);
  // An hour is far longer than the test, so a second inode can only come from a restarted task.
  on.Set("VELMARDB_MIRROR_JOB_QUEUE_INTERVAL_SECONDS", "3600");
  ASSERT_TRUE(m.apply(on));
  ASSERT_EQ(m.Sources().size(), 1u);
  ASSERT_TRUE(waitFor([&] { return m.Sources()[0]->Status().CaughtUp; }));
  EXPECT_TRUE(catalog->Table("jobs").second);
  EXPECT_TRUE(catalog->Table("logmeta").second);
  const auto first = inodeOf(out);
  ASSERT_NE(first, 0u);

  // Equal settings: the same task, no regeneration.
  auto source = m.Sources()[0];
  ASSERT_TRUE(m.apply(on));
  EXPECT_EQ(m.Sources()[0], source);
  EXPECT_EQ(inodeOf(out), first);

  // Only the interval changes: a fresh task that regenerates at once.
  on.Set("VELMARDB_MIRROR_JOB_QUEUE_INTERVAL_SECONDS", "7200");
  ASSERT_TRUE(m.apply(on));
  ASSERT_EQ(m.Sources().size(), 1u);
  EXPECT_NE(m.Sources()[0], source);
  ASSERT_TRUE(waitFor([&] { return m.Sources()[0]->Status().CaughtUp; }));
  EXPECT_NE(inodeOf(out), first);

  ASSERT_TRUE(m.apply(off));
  EXPECT_TRUE(m.Sources().empty());
}

TEST(MirrorOutManager, StatusIsZeroBeforeTheFirstRegeneration) {
  base::TempDir dir;
  auto catalog = *rovel::db::Catalog::OpenCatalogConfig({});
  mirrorOutManager m(base::Context::Background(), *catalog);
  // The output's directory cannot be made: a file stands in its place.
  { FILE* f = std::fopen(dir.Join("file").c_str(), "w"); std::fclose(f); }
  Config on;
  on.Set("VELMARDB_MIRROR_JOB_QUEUE_LOG", dir.Join("file/q.log"));
  // apply still succeeds, because the output is written by the task and not by this call. The
  // source is listed although it has produced nothing.
  ASSERT_TRUE(m.apply(on));
  ASSERT_EQ(m.Sources().size(), 1u);
  auto s = m.Sources()[0]->Status();
  EXPECT_EQ(s.Kind, "");
  EXPECT_FALSE(s.CaughtUp);
  m.stop();
  EXPECT_TRUE(m.Sources().empty());
}

}  // namespace
}  // namespace server
