/*
 * Exercises the restore log against real temporary directories, either through a restore or by
 * planting "restore.pending" or its ".tmp" by hand to mimic what a crash leaves. Tests that plant
 * a file do so with the table closed, because it is the following open that has to deal with it.
 * Results are judged by comparing key-to-text maps taken with content() and by checking which log
 * files remain.
 */
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/db.h"
#include "rovel/db/snapshot.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

std::shared_ptr<DB> openDir(const std::string& dir) {
  TableConfig c;
  c.Dir = dir;
  auto d = DB::OpenConfig(std::move(c));
  EXPECT_TRUE(d.has_value()) << d.error().message();
  return d ? *d : nullptr;
}

// Keys run from k0 to k(n-1), so 50 "old" and 300 "new" records share k0 to k49 and differ there
// only in gen. A comparison after a restore thus notices both kept old values and missing new
// keys.
void fill(DB& d, int n, std::string_view gen) {
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(d.Put("k" + std::to_string(i),
                      *parser::ParseRovel("[ n = " + std::to_string(i) + "; gen = \"" + std::string(gen) + "\" ]")));
}

// Collecting into a sorted map makes two tables comparable whatever order the store visits its
// records in.
std::map<std::string, std::string> content(DB& d) {
  std::map<std::string, std::string> m;
  d.store().ForEachAd([&](std::string k, ast::RovelPtr ad) {
    m[k] = v1Text(ad);
    return true;
  });
  return m;
}

// A snapshot of an in-memory table of n records, and that table's content.
std::pair<std::string, std::map<std::string, std::string>> snapshotOf(int n, std::string_view gen) {
  auto d = DB::OpenConfig(TableConfig{});
  EXPECT_TRUE(d.has_value());
  fill(**d, n, gen);
  std::ostringstream out;
  EXPECT_TRUE((*d)->Snapshot(out));
  return {out.str(), content(**d)};
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(RestoreLog, RestoreLeavesNoLogBehind) {
  base::TempDir dir;
  auto [bytes, want] = snapshotOf(300, "new");
  {
    auto d = openDir(dir.path());
    fill(*d, 50, "old");
    std::istringstream in(bytes);
    ASSERT_TRUE(d->Restore(in));
    EXPECT_EQ(content(*d), want);
    ASSERT_TRUE(d->Close());
  }
  EXPECT_FALSE(exists(dir.Join("restore.pending")));
  EXPECT_FALSE(exists(dir.Join("restore.pending.tmp")));
  // Reopening shows that the restored content reached the directory and not just the memory of the
  // first table.
  auto d = openDir(dir.path());
  EXPECT_EQ(content(*d), want);
}

TEST(RestoreLog, FailedRestoreLeavesTableAndNoLog) {
  base::TempDir dir;
  auto d = openDir(dir.path());
  fill(*d, 50, "old");
  const auto before = content(*d);
  auto [bytes, want] = snapshotOf(300, "new");
  // Losing only the last three bytes puts the damage at the very end, so the table stays unchanged
  // only if the whole stream is checked before anything is replaced.
  std::istringstream in(bytes.substr(0, bytes.size() - 3));
  EXPECT_FALSE(d->Restore(in));
  EXPECT_EQ(content(*d), before);
  EXPECT_FALSE(exists(dir.Join("restore.pending")));
  EXPECT_FALSE(exists(dir.Join("restore.pending.tmp")));
}

TEST(RestoreLog, OpenFinishesAPendingRestore) {
  base::TempDir dir;
  {
    auto d = openDir(dir.path());
    fill(*d, 50, "old");
    ASSERT_TRUE(d->Close());
  }
  auto [bytes, want] = snapshotOf(300, "new");
  // A complete snapshot under the final name, with the old records still in place, is the state
  // between the rename and the replacement.
  writeFile(dir.Join("restore.pending"), bytes);
  auto d = openDir(dir.path());
  EXPECT_EQ(content(*d), want);
  EXPECT_FALSE(exists(dir.Join("restore.pending")));
}

TEST(RestoreLog, OpenDropsACopyThatNeverBecamePending) {
  base::TempDir dir;
  std::map<std::string, std::string> before;
  {
    auto d = openDir(dir.path());
    fill(*d, 50, "old");
    before = content(*d);
    ASSERT_TRUE(d->Close());
  }
  // These bytes are no whole snapshot; the open succeeds because it unlinks the ".tmp" without
  // reading it.
  writeFile(dir.Join("restore.pending.tmp"), "ZUVASNP2 half a copy");
  auto d = openDir(dir.path());
  EXPECT_EQ(content(*d), before);
  EXPECT_FALSE(exists(dir.Join("restore.pending.tmp")));
}

TEST(RestoreLog, DamagedPendingRestoreRefusesTheOpen) {
  base::TempDir dir;
  {
    auto d = openDir(dir.path());
    fill(*d, 5, "old");
    ASSERT_TRUE(d->Close());
  }
  writeFile(dir.Join("restore.pending"), "not a snapshot");
  TableConfig c;
  c.Dir = dir.path();
  auto d = DB::OpenConfig(std::move(c));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "db: finishing an interrupted restore: db: not a snapshot (bad magic)");
}

}  // namespace
}  // namespace rovel::db
