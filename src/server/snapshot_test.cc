/*
 * Tests snapshot names, pruning and digests on plain files, then snapshots and restores through a
 * real Service. The file-level tests create small files in a temporary directory and compare the
 * whole listing afterwards, so an unexpected deletion shows as well as a missed one. The service
 * tests share a fixture with three filled tables, write snapshots to a second directory, and check
 * them against their manifests, the backup statistics or a second service that restores them. Two
 * tests run a background thread and must join it before they look at the files.
 */
#include "server/snapshot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/read_file.h"
#include "base/temp_dir.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"
#include "server/manifest.h"
#include "server/service.h"
#include "velmarkit/logging/logger.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns names without the directory, subdirectories included but not entered. A set makes the
// comparison independent of the order the file system gives.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The stream is a temporary, so the file is closed when the statement ends and can be read at
// once. An existing file is truncated.
void touch(const std::string& path, const std::string& text = "x") { std::ofstream(path, std::ios::binary) << text; }

// Gives null after a recorded failure, so callers need their own ASSERT before using the service.
// The message operand is evaluated only when the check fails, which is why error() may stand
// there.
std::unique_ptr<Service> openService(const std::string& dir) {
  ServiceConfig c;
  c.Dir = dir;
  c.Authorize = [](const std::string&, const std::string&, const std::string&) { return true; };
  c.DisableMaintenance = true;
  auto s = Service::New(std::move(c));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// The ASSERTs return from this helper only; the calling test carries on after a failure here.
void put(Service& s, const std::string& table, const std::string& key, const std::string& text) {
  auto db = s.catalog().EnsureTable(table);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto r = rovel::parser::ParseRovel(text);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE((*db)->Put(key, *r).has_value());
}

// A missing table and a missing key both give false, so a false result alone does not show that
// the table exists.
bool has(Service& s, const std::string& table, const std::string& key) {
  auto [db, ok] = s.catalog().Table(table);
  return ok && db->Begin()->Has(key);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first case adds 900 ms to 06:07:08 to show that fractions are dropped and not rounded up.
// The last is the final second of 2024, where an error in any field would show.
TEST(SnapshotName, Cases) {
  struct Case {
    std::chrono::system_clock::time_point t;
    const char* want;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {std::chrono::system_clock::time_point(seconds(1709618828) + 900ms), "velmardb-20240305T060708Z.zuva"},
      {std::chrono::system_clock::time_point(seconds(0)), "velmardb-19700101T000000Z.zuva"},
      {std::chrono::system_clock::time_point(seconds(1735689599)), "velmardb-20241231T235959Z.zuva"},
  };
  for (const auto& c : cases) EXPECT_EQ(SnapshotName(c.t), c.want);
}

// A temporary of this process: it may be a snapshot being written, so it stays.
std::string ownTemp() { return fmt::format("velmardb-20240101T000000Z.zuva.tmp.{}-1", ::getpid()); }

// The directory is filled with snapshots, their manifests, look-alikes and temporaries, pruned
// once, and compared with exactly the names that should survive.
TEST(PruneSnapshots, KeepsTheNewestAndTouchesNothingElse) {
  struct Case {
    const char* name;
    int files;
    std::int64_t keep;
    int removed;  // the oldest this many go
  };
  const Case cases[] = {
      {"nine keep seven", 9, 7, 2},
      {"at most keep", 7, 7, 0},
      {"keep one", 3, 1, 2},
  };
  for (const auto& c : cases) {
    base::TempDir dir;
    std::vector<std::string> snaps;
    for (int i = 0; i < c.files; ++i) {
      // The day is one digit after a fixed zero, so a case can use at most 9 files. Higher i means
      // a later date and so a newer snapshot.
      snaps.push_back(fmt::format("velmardb-2024030{}T000000Z.zuva", i + 1));
      touch(dir.path() + "/" + snaps.back());
      touch(dir.path() + "/" + snaps.back() + ".manifest");
    }
    // An on-demand one counts alike; these others are never touched.
    const std::set<std::string> others = {ownTemp(), "velmardb-20240101.zuvax",
                                          "Velmardb-20240101T000000Z.zuva", "velmardb-20240101T000000Z.zuva.manifest",
                                          "velmardb-20200101T000000Z.zuva"};
    for (const auto& o : others) {
      // This entry has a valid snapshot name with the oldest date, so as a file it would be pruned
      // first. Made as a directory, it must be skipped and must not count towards keep.
      if (o == "velmardb-20200101T000000Z.zuva") {
        fs::create_directory(dir.path() + "/" + o);
      } else {
        touch(dir.path() + "/" + o);
      }
    }
    // Temporaries an earlier process left are removed as well.
    for (const char* t : {"velmardb-20240101T000000Z.zuva.tmp.1-1", "velmardb-20240101T000000Z.zuva.manifest.tmp.1-2"})
      touch(dir.path() + "/" + t);
    pruneSnapshots(dir.path(), c.keep, nullptr);
    // Starts from the untouched entries and adds the newest snapshots with their manifests. For
    // nine files with keep 7, i runs from 2, so the files dated March 3 to 9 stay. The manifest
    // without a snapshot stays too, as manifests go only along with their snapshot.
    std::set<std::string> want = others;
    for (int i = c.removed; i < c.files; ++i) {
      want.insert(snaps[i]);
      want.insert(snaps[i] + ".manifest");
    }
    EXPECT_EQ(listing(dir.path()), want) << c.name;
  }
}

TEST(DigestFile, KnownVectors) {
  base::TempDir dir;
  struct Case {
    std::string content;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(3 << 20, 'a'), nullptr},  // spans several reads
  };
  for (const auto& c : cases) {
    touch(dir.path() + "/f", c.content);
    auto d = digestFile(dir.path() + "/f");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->bytes, c.content.size());
    // Null marks the case without a fixed digest: the block-wise digest of the 3 MiB file is
    // compared with one update over the whole content, which would differ if a block were lost or
    // repeated.
    if (c.want != nullptr) {
      EXPECT_EQ(d->sha256, c.want);
    } else {
      Sha256 whole;
      whole.update(c.content);
      EXPECT_EQ(d->sha256, whole.hexDigest());
    }
  }
}

// A directory that does not exist yet is no problem worth a record: both functions must return
// without logging and without creating it.
TEST(PruneSnapshots, MissingDirectoryIsSilent) {
  base::TempDir dir;
  velmarkit::logging::Config c;
  c.OutputPath = dir.path() + "/log";
  c.DefaultLevel = 3;
  c.SkipGlobalInstall = true;
  auto log = velmarkit::logging::Logger::New(&c);
  ASSERT_TRUE(log.has_value());
  pruneSnapshots(dir.path() + "/none", 1, log->get());
  removeSnapshotTemps(dir.path() + "/none", log->get());
  // value_or makes a log file that was never created count as empty.
  EXPECT_EQ(base::ReadFile(dir.path() + "/log").value_or(""), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/none"));
}

// The accepted cases cover a plain snapshot and a numbered one's manifest. The rest each break one
// part: no temporary suffix, a missing pid or counter, a non-digit in the pid, a pid above
// 2147483647, or a target that is not a snapshot name.
TEST(SnapshotTempOwner, NamesOnlyTheTemporariesOfSnapshotsAndManifests) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> owner;
  };
  const Case cases[] = {
      {"velmardb-20240101T000000Z.zuva.tmp.4321-7", 4321},
      {"velmardb-20240101T000000Z-2.zuva.manifest.tmp.9-1", 9},
      {"velmardb-20240101T000000Z.zuva", std::nullopt},
      {"velmardb-20240101T000000Z.zuva.tmp.", std::nullopt},
      {"velmardb-20240101T000000Z.zuva.tmp.12", std::nullopt},
      {"velmardb-20240101T000000Z.zuva.tmp.-3", std::nullopt},
      {"velmardb-20240101T000000Z.zuva.tmp.1x-3", std::nullopt},
      {"velmardb-20240101T000000Z.zuva.tmp.99999999999-1", std::nullopt},
      {"other.zuva.tmp.1-1", std::nullopt},
      {"velmardb-20240101T000000Z.zuvax.tmp.1-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(snapshotTempOwner(c.name), c.owner) << c.name;
}

// A service with the tables "ads", "jobs" and "empty"; the last has its only row deleted again, so
// snapshots must cope with a table without rows. svc is declared after the directories and is
// therefore destroyed before they are removed.
class SnapshotService : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = openService(dbDir.path());
    ASSERT_NE(svc, nullptr);
    put(*svc, "ads", "a1", "[ Owner = \"alice\" ]");
    put(*svc, "jobs", "j1", "[ Owner = \"bob\"; Cmd = \"/bin/true\" ]");
    put(*svc, "empty", "e", "[ x = 1 ]");
    auto db = svc->catalog().Table("empty").first;
    ASSERT_TRUE(db->Delete("e").has_value());
  }

  base::TempDir dbDir;
  base::TempDir snapDir;
  std::unique_ptr<Service> svc;
};

TEST_F(SnapshotService, WritesFileAndManifest) {
  const std::string path = snapDir.path() + "/velmardb-20240305T060708Z.zuva";
  ASSERT_TRUE(svc->SnapshotToFile(path).has_value());

  // The exact listing also shows that no temporary file is left once the call has returned.
  EXPECT_EQ(listing(snapDir.path()),
            (std::set<std::string>{"velmardb-20240305T060708Z.zuva", "velmardb-20240305T060708Z.zuva.manifest"}));
  const std::string bytes = readAll(path);
  EXPECT_EQ(bytes.substr(0, 8), "ZUVACAT1");
  for (const auto& p : {path, path + ".manifest"}) {
    struct stat sb {};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0);
    // Only permission bits outside 0640 are refused, because the umask may clear more: 0600
    // passes, 0644 fails on its last bit.
    EXPECT_EQ(sb.st_mode & 0777 & ~0640u, 0u) << p;
  }

  auto m = ReadManifest(path);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Format, 1);
  EXPECT_EQ(m->File, "velmardb-20240305T060708Z.zuva");
  // Size and digest are taken again from the file on disk, so the manifest is compared with what
  // was really stored.
  EXPECT_EQ(m->Bytes, static_cast<std::int64_t>(bytes.size()));
  auto d = digestFile(path);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(m->SHA256, d->sha256);
  EXPECT_EQ(m->SHA256.size(), 64u);
  // The table without rows is listed as well, and the names come in sorted order.
  EXPECT_EQ(m->Tables, (std::vector<std::string>{"ads", "empty", "jobs"}));
  EXPECT_TRUE(m->SkippedArchives.empty());

  BackupStats st = svc->backupStats();
  EXPECT_EQ(st.Total, 1u);
  EXPECT_EQ(st.Failures, 0u);
  EXPECT_EQ(st.LastBytes, static_cast<std::int64_t>(bytes.size()));
  EXPECT_TRUE(st.LastError.empty());
}

// An archive table does not make the snapshot fail, but the manifest has to name it so that a
// reader knows the file lacks it.
TEST_F(SnapshotService, ArchivesAreListedAsSkipped) {
  ASSERT_TRUE(svc->catalog().CreateArchiveTable("history", {}).has_value());
  const std::string path = snapDir.path() + "/s.zuva";
  ASSERT_TRUE(svc->SnapshotToFile(path).has_value());
  auto m = ReadManifest(path);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->SkippedArchives, std::vector<std::string>{"history"});
}

// Total counts attempts, failed ones included, so it reaches 2. A later success clears LastError
// but leaves Failures at 1.
TEST_F(SnapshotService, FailureIsCountedUntilTheNextSuccess) {
  ASSERT_FALSE(svc->SnapshotToFile(snapDir.path() + "/no/such/dir/s.zuva").has_value());
  BackupStats st = svc->backupStats();
  EXPECT_EQ(st.Total, 1u);
  EXPECT_EQ(st.Failures, 1u);
  EXPECT_FALSE(st.LastError.empty());
  // A default time_point is the epoch, so any other value shows that the failure time was
  // recorded.
  EXPECT_NE(st.LastFailure, std::chrono::system_clock::time_point{});

  ASSERT_TRUE(svc->SnapshotToFile(snapDir.path() + "/s.zuva").has_value());
  st = svc->backupStats();
  EXPECT_EQ(st.Total, 2u);
  EXPECT_EQ(st.Failures, 1u);
  EXPECT_TRUE(st.LastError.empty());
}

// After stopSnapshots a request is refused with an error and counted as a failure, and not even a
// temporary file may remain.
TEST_F(SnapshotService, StoppedServiceWritesNothing) {
  svc->stopSnapshots();
  const std::string path = snapDir.path() + "/s.zuva";
  auto st = svc->SnapshotToFile(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(listing(snapDir.path()).empty());
  EXPECT_EQ(svc->backupStats().Failures, 1u);
}

// Closes the service while another thread writes snapshots without pause. A snapshot caught by the
// close may fail, but must not leave a partial file or a final name without its manifest.
TEST_F(SnapshotService, CloseDuringSnapshotsLeavesOnlyWholeOnes) {
  // Enough data that a snapshot spans several writes.
  auto db = svc->catalog().EnsureTable("bulk");
  ASSERT_TRUE(db.has_value());
  // 3000 rows with 900 bytes of padding each come to about 2.7 MB.
  for (int i = 0; i < 3000; ++i) {
    auto r = rovel::parser::ParseRovel(fmt::format("[ Owner = \"alice\"; Pad = \"{}\"; N = {} ]", std::string(900, 'p'), i));
    ASSERT_TRUE((*db)->Put(fmt::format("k{}", i), *r).has_value());
  }
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Results are ignored on purpose: attempts are expected to fail once the service closes. Each
    // one gets its own number, so none replaces an earlier file.
    for (int i = 0; !done.load(); ++i) (void)svc->SnapshotToFile(fmt::format("{}/s{}.zuva", snapDir.path(), i));
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(svc->Close().has_value());
  // Set only after Close has returned, so the writer can still be calling into the closed service.
  // The join must come before the listing, which would otherwise race with it.
  done = true;
  writer.join();
  // Every file under a final name is complete and matches its manifest.
  for (const auto& name : listing(snapDir.path())) {
    ASSERT_EQ(name.find(".tmp"), std::string::npos) << name;
    if (name.ends_with(".manifest")) continue;
    auto m = ReadManifest(snapDir.path() + "/" + name);
    ASSERT_TRUE(m.has_value()) << name;
    auto d = digestFile(snapDir.path() + "/" + name);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->sha256, m->SHA256) << name;
    // The fixture's three tables and "bulk".
    EXPECT_EQ(m->Tables.size(), 4u) << name;
  }
}

// The second service holds a row in "ads" that the snapshot lacks and a table the snapshot does
// not know. Restoring replaces the tables in the file as a whole, so "stale" disappears, while
// "kept" survives.
TEST_F(SnapshotService, RestoreOnStartupRestoresOnceAndMovesTheFileAside) {
  const std::string path = snapDir.path() + "/restore.zuva";
  ASSERT_TRUE(svc->SnapshotToFile(path).has_value());

  base::TempDir otherDir;
  auto other = openService(otherDir.path());
  ASSERT_NE(other, nullptr);
  put(*other, "ads", "stale", "[ Owner = \"carol\" ]");
  put(*other, "kept", "k", "[ Owner = \"dave\" ]");
  auto r = other->RestoreOnStartup(path);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(has(*other, "ads", "a1"));
  EXPECT_FALSE(has(*other, "ads", "stale"));
  EXPECT_TRUE(has(*other, "jobs", "j1"));
  EXPECT_TRUE(has(*other, "kept", "k")) << "a table the file does not hold is left alone";

  EXPECT_FALSE(fs::exists(path));
  bool aside = false;
  for (const auto& name : listing(snapDir.path())) {
    // The added suffix is 16 characters long, the length of a compactUTC time such as
    // "20240305T060708Z".
    if (name.starts_with("restore.zuva.restored-") && name.size() == std::string("restore.zuva.restored-").size() + 16) {
      aside = true;
    }
  }
  EXPECT_TRUE(aside);

  // With the file moved aside, a second start finds nothing to restore and reports false.
  // Otherwise each restart would undo the changes made since.
  auto again = other->RestoreOnStartup(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

// Each damaged input must be refused with its own message, leave the file in place and leave the
// target's data unchanged.
TEST_F(SnapshotService, RestoreRefusals) {
  const std::string good = snapDir.path() + "/good.zuva";
  ASSERT_TRUE(svc->SnapshotToFile(good).has_value());
  const std::string bytes = readAll(good);
  const std::string manifest = readAll(good + ".manifest");

  struct Case {
    const char* name;
    std::string content;
    bool withManifest;
    std::string wantErr;
  };
  std::string flipped = bytes;
  // Flipping one bit keeps the size the same, so the size in the manifest still matches and only
  // the digest can reveal it. The truncated case is the opposite and is reported by its size.
  flipped[flipped.size() / 2] ^= 0x01;
  const Case cases[] = {
      {"not a snapshot", "hello world", false, "db: not a catalog snapshot (bad magic)"},
      {"truncated, manifest beside", bytes.substr(0, bytes.size() - 10), true, "but its manifest records"},
      {"flipped byte, manifest beside", flipped, true, "does not match the SHA-256"},
      {"damaged manifest", bytes, true, "is not a snapshot manifest"},
  };
  base::TempDir otherDir;
  auto other = openService(otherDir.path());
  ASSERT_NE(other, nullptr);
  put(*other, "ads", "mine", "[ Owner = \"erin\" ]");
  for (const auto& c : cases) {
    const std::string path = snapDir.path() + "/case.zuva";
    touch(path, c.content);
    // The path is reused, so a manifest from the previous case has to go first. Removing a file
    // that does not exist is no error for fs::remove.
    fs::remove(path + ".manifest");
    if (c.withManifest) touch(path + ".manifest", std::string(c.name) == "damaged manifest" ? "Bytes = 1\n" : manifest);
    auto r = other->RestoreOnStartup(path);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message().find(c.wantErr), std::string::npos) << c.name << ": " << r.error().message();
    EXPECT_TRUE(fs::exists(path)) << c.name << ": the file stays where it is";
    EXPECT_TRUE(has(*other, "ads", "mine")) << c.name;
    // "a1" exists only in the snapshot; finding it would mean part of the file was applied before
    // the refusal.
    EXPECT_FALSE(has(*other, "ads", "a1")) << c.name;
  }
}

// No configured path and a path without a file are both normal starts: success with the value
// false, not an error.
TEST_F(SnapshotService, RestoreOnStartupWithoutFile) {
  for (const std::string& path : {std::string(), snapDir.path() + "/missing.zuva"}) {
    auto r = svc->RestoreOnStartup(path);
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_FALSE(*r);
  }
}

// Both calls run on the test's own thread with a context that is not yet cancelled, so they must
// return by themselves. An interval of zero must not even create the directory.
TEST_F(SnapshotService, PeriodicTaskWithoutDirOrIntervalDoesNothing) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  svc->RunPeriodicSnapshots(ctx, "", 1s, 7);
  svc->RunPeriodicSnapshots(ctx, snapDir.path() + "/p", 0s, 7);
  EXPECT_FALSE(fs::exists(snapDir.path() + "/p"));
  EXPECT_EQ(svc->backupStats().Total, 0u);
  cancel();
}

TEST_F(SnapshotService, PeriodicTaskWritesAndPrunes) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  const std::string dir = snapDir.path() + "/periodic/nested";
  std::thread task([&, c = ctx] { svc->RunPeriodicSnapshots(c, dir, 100ms, 1); });
  // Waits at most 200 * 50 ms = 10 s for three snapshots, so a stuck task fails the checks below
  // instead of hanging this loop.
  for (int i = 0; i < 200 && svc->backupStats().Total < 3; ++i) std::this_thread::sleep_for(50ms);
  cancel();
  // After the join no snapshot or pruning is in progress, so the statistics and the listing are
  // final.
  task.join();
  EXPECT_GE(svc->backupStats().Total, 3u);
  EXPECT_EQ(svc->backupStats().Failures, 0u);
  std::set<std::string> names = listing(dir);
  // With keep 1, one snapshot and its manifest remain. The snapshot's name is a prefix of the
  // manifest's and so comes first in the set.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(isSnapshotName(*names.begin()));
  struct stat sb {};
  ASSERT_EQ(::stat(dir.c_str(), &sb), 0);
  // The task creates the nested directory itself. As with the files, the umask may take bits away,
  // but none outside 0750 may be set.
  EXPECT_EQ(sb.st_mode & 0777 & ~0750u, 0u);
}

}  // namespace
}  // namespace server
