/*
 * Tests the backup command by passing request records straight to a backupController and reading
 * the reply records, without a network connection. A fake snapshot function writes a small body
 * with a matching manifest, and other lambdas count calls, block or fail, so each test controls
 * what the controller sees. The files lie in a temporary directory with a database directory and a
 * snapshot directory side by side. Further tests cover the choice of unique snapshot names and the
 * permission under which the command is registered.
 */
#include "server/backup_command.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/temp_dir.h"
#include "rovel/record.h"
#include "server/manifest.h"
#include "server/service.h"
#include "server/snapshot.h"
#include "tolvan/server/server.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// 8 + 1000 = 1008 bytes, the size the replies and manifests below must show.
const std::string kBody = "ZUVACAT1" + std::string(1000, 'r');

void writeFile(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // when the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool exists(const std::string& path) {
  struct stat sb {};
  // lstat does not follow links, so a link counts as existing even when its target is gone.
  return ::lstat(path.c_str(), &sb) == 0;
}

// Stands in for the service: writes kBody and its manifest, as a snapshot does.
base::Status fakeSnapshot(const std::string& path) {
  writeFile(path, kBody);
  // The digest is taken from the file just written, so the manifest matches and a later
  // verification finds the snapshot good.
  auto d = digestFile(path);
  if (!d) return std::unexpected(d.error());
  Manifest m;
  m.Format = 1;
  // The manifest holds the bare file name, without its directory.
  m.File = path.substr(path.find_last_of('/') + 1);
  m.Bytes = static_cast<std::int64_t>(d->bytes);
  m.SHA256 = d->sha256;
  m.Tables = {"ads", "jobs"};
  m.SkippedArchives = {"history"};
  return writeManifest(path, m);
}

// nullopt leaves the attribute out, while an empty string puts it in with an empty value; the
// tests use both forms.
std::shared_ptr<rovel::Rovel> request(std::optional<std::string> action, std::optional<std::string> path) {
  auto r = rovel::Rovel::New();
  if (action) r->InsertAttrString("Action", *action);
  if (path) r->InsertAttrString("Path", *path);
  return r;
}

std::string text(const rovel::Rovel& r, const char* attr) { return r.EvaluateAttrString(attr).value_or("<none>"); }
bool okOf(const rovel::Rovel& r) { return r.EvaluateAttrBool("Ok").value_or(false); }
std::int64_t num(const rovel::Rovel& r, const char* attr) { return r.EvaluateAttrInt(attr).value_or(-1); }

class BackupControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the database directory is created. The snapshot directory stays missing, so a test can
    // see a backup make it, and a test that verifies it has to create it first.
    dir = tmp.Join("snapshots");
    dbDir = tmp.Join("db");
    ASSERT_EQ(::mkdir(dbDir.c_str(), 0750), 0);
  }
  base::TempDir tmp;
  std::string dir;
  std::string dbDir;
};

// The time is fixed, so the name is known: second 1709618828 is 2024-03-05 06:07:08 UTC. The plain
// name comes first, then the suffixes from -1 upwards.
TEST(UniqueSnapshotPath, AvoidsExistingNames) {
  base::TempDir tmp;
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1709618828));
  EXPECT_EQ(uniqueSnapshotPath(tmp.path(), t), tmp.Join("velmardb-20240305T060708Z.zuva"));
  writeFile(tmp.Join("velmardb-20240305T060708Z.zuva"), "x");
  EXPECT_EQ(uniqueSnapshotPath(tmp.path(), t), tmp.Join("velmardb-20240305T060708Z-1.zuva"));
  writeFile(tmp.Join("velmardb-20240305T060708Z-1.zuva"), "x");
  writeFile(tmp.Join("velmardb-20240305T060708Z-3.zuva"), "x");
  // The lowest free number is taken, not the one after the highest: with -1 and -3 present the
  // answer is -2.
  EXPECT_EQ(uniqueSnapshotPath(tmp.path(), t), tmp.Join("velmardb-20240305T060708Z-2.zuva"));
  for (int i = 2; i <= 999; ++i) writeFile(tmp.Join("velmardb-20240305T060708Z-" + std::to_string(i) + ".zuva"), "x");
  // With the plain name and -1 to -999 all taken, the search gives up and returns the plain name,
  // although that file exists.
  EXPECT_EQ(uniqueSnapshotPath(tmp.path(), t), tmp.Join("velmardb-20240305T060708Z.zuva"));
}

// A claim reserves a name in memory before its file exists, so a and b differ within the same
// second. Merely asking for a unique path respects claims but makes none.
TEST(UniqueSnapshotPath, ClaimedNamesAreTakenUntilReleased) {
  base::TempDir tmp;
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1709618828));
  const std::string plain = tmp.Join("velmardb-20240305T060708Z.zuva");
  {
    // A periodic snapshot and a backup in one second, neither file written yet.
    snapshotPathClaim a = claimSnapshotPath(tmp.path(), t);
    snapshotPathClaim b = claimSnapshotPath(tmp.path(), t);
    EXPECT_EQ(a.path(), plain);
    EXPECT_EQ(b.path(), tmp.Join("velmardb-20240305T060708Z-1.zuva"));
    EXPECT_EQ(uniqueSnapshotPath(tmp.path(), t), tmp.Join("velmardb-20240305T060708Z-2.zuva"));
    // Moving hands the claim over and empties a, so the plain name stays reserved through moved
    // alone.
    snapshotPathClaim moved = std::move(a);
    EXPECT_TRUE(a.path().empty());
    EXPECT_EQ(moved.path(), plain);
  }
  // All claims ended with the block and no file was written, so the plain name is free again.
  EXPECT_EQ(uniqueSnapshotPath(tmp.path(), t), plain);
}

TEST_F(BackupControl, BackupReplies) {
  backupController c(fakeSnapshot, dir, dbDir);
  // No Action is a backup into the snapshot directory, made when missing.
  auto r = c.handle(*request(std::nullopt, std::nullopt));
  ASSERT_TRUE(okOf(*r)) << text(*r, "Error");
  const std::string file = text(*r, "File");
  // rfind with position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(file.rfind(dir + "/velmardb-", 0), 0u) << file;
  EXPECT_TRUE(isSnapshotName(file.substr(dir.size() + 1)));
  EXPECT_TRUE(exists(file));
  EXPECT_EQ(num(*r, "Bytes"), 1008);
  EXPECT_EQ(text(*r, "SHA256").size(), 64u);
  EXPECT_EQ(text(*r, "Tables"), "ads,jobs");
  EXPECT_EQ(text(*r, "SkippedArchives"), "history");
  EXPECT_GE(r->EvaluateAttrReal("DurationSeconds").value_or(-1), 0.0);
  EXPECT_FALSE(r->Lookup("Error").has_value());
  struct stat sb {};
  ASSERT_EQ(::stat(dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0750u);

  // A second default backup never replaces the first.
  auto again = c.handle(*request("backup", "  "));
  ASSERT_TRUE(okOf(*again));
  EXPECT_NE(text(*again, "File"), file);
  EXPECT_TRUE(exists(file));

  // Without a manifest to read back, only the three always-present attributes.
  backupController bare([](const std::string& p) { writeFile(p, kBody); return base::Status{}; }, dir, dbDir);
  auto plain = bare.handle(*request("backup", tmp.Join("plain.zuva")));
  ASSERT_TRUE(okOf(*plain));
  EXPECT_EQ(text(*plain, "File"), tmp.Join("plain.zuva"));
  EXPECT_FALSE(plain->Lookup("Bytes").has_value());
  EXPECT_FALSE(plain->Lookup("Tables").has_value());
}

// Each request must be turned down before the snapshot function is called, which calls == 0 shows.
// The expected text is searched for within the error, so a case may give just a part of it.
TEST_F(BackupControl, Refusals) {
  struct Case {
    const char* what;
    std::string snapDir;
    std::shared_ptr<rovel::Rovel> req;
    std::string err;
  };
  const Case cases[] = {
      {"capitalised action", dir, request("Backup", std::nullopt),
       "unknown backup action \"Backup\" (want backup or verify)"},
      {"no directory for the default backup", "", request(std::nullopt, std::nullopt),
       "no snapshot directory is configured (VELMARDB_SNAPSHOT_DIR); pass an explicit Path"},
      {"no directory for the default verify", "", request("verify", std::nullopt),
       "no snapshot directory is configured (VELMARDB_SNAPSHOT_DIR); pass an explicit Path"},
      {"relative backup path", dir, request("backup", "snapshots/x.zuva"),
       "Path must be absolute, got \"snapshots/x.zuva\""},
      {"relative verify path", dir, request("verify", "snapshots/x.zuva"),
       "Path must be absolute, got \"snapshots/x.zuva\""},
      {"relative snapshot directory", "snapshots", request("backup", std::nullopt),
       "Path must be absolute, got \"snapshots/"},
      {"a store file", dir, request("backup", dbDir + "/velmardb.lock"),
       "Path \"" + dbDir + "/velmardb.lock\" is inside the database directory \"" + dbDir + "\""},
      {"deep in the store", dir, request("backup", dbDir + "/tables/ads/x.zuva"), "is inside the database directory"},
      {"the store itself", dir, request("backup", dbDir), "is inside the database directory"},
      {"through ..", dir, request("backup", tmp.Join("other/../db/x.zuva")), "is inside the database directory"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    backupController ctl([&calls](const std::string& p) { ++calls; return fakeSnapshot(p); }, c.snapDir, dbDir);
    auto r = ctl.handle(*c.req);
    EXPECT_FALSE(okOf(*r)) << c.what;
    EXPECT_NE(text(*r, "Error").find(c.err), std::string::npos) << c.what << ": " << text(*r, "Error");
    EXPECT_EQ(calls, 0) << c.what;
    // A failure reply is Ok and Error only.
    EXPECT_EQ(r->tree()->Attributes.size(), 2u) << c.what;
  }
  // The checks come before any directory is created, so the refused deep path and the one through
  // ".." leave nothing behind.
  EXPECT_FALSE(exists(dbDir + "/tables"));
  EXPECT_FALSE(exists(tmp.Join("other")));
}

TEST_F(BackupControl, PathThroughALinkIntoTheStoreIsRefused) {
  // The link stands outside the store by name, so only resolving it shows that the target lies
  // inside. The lock file does not exist, and the existing part of the path is enough.
  ASSERT_EQ(::symlink(dbDir.c_str(), tmp.Join("link").c_str()), 0);
  backupController c(fakeSnapshot, dir, dbDir);
  auto r = c.handle(*request("backup", tmp.Join("link/velmardb.lock")));
  EXPECT_FALSE(okOf(*r));
  EXPECT_NE(text(*r, "Error").find("is inside the database directory"), std::string::npos) << text(*r, "Error");
  // A sibling whose name merely begins like the store is not inside it.
  auto beside = c.handle(*request("backup", tmp.Join("db2/x.zuva")));
  EXPECT_TRUE(okOf(*beside)) << text(*beside, "Error");
}

TEST_F(BackupControl, ExplicitPathReplacesAFileOutsideTheStore) {
  const std::string target = tmp.Join("out/mine.zuva");
  ASSERT_EQ(::mkdir(tmp.Join("out").c_str(), 0750), 0);
  writeFile(target, "old");
  // An empty snapshot directory is no obstacle here, since the explicit path means no default is
  // needed.
  backupController c(fakeSnapshot, "", dbDir);
  // The blanks and the newline around the path are trimmed, and File in the reply shows the
  // trimmed form.
  auto r = c.handle(*request("backup", "  " + target + "\n"));
  ASSERT_TRUE(okOf(*r)) << text(*r, "Error");
  EXPECT_EQ(text(*r, "File"), target);
  EXPECT_EQ(num(*r, "Bytes"), 1008);
}

// The first snapshot blocks on a condition variable until the test releases it, which holds the
// controller in the middle of a backup while other requests are tried.
TEST_F(BackupControl, OneBackupAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  int calls = 0;
  backupController c(
      [&](const std::string& p) {
        std::unique_lock lock(mu);
        ++calls;
        // Only the first call blocks, so the backup made after the release runs straight through.
        if (calls == 1) {
          entered = true;
          cv.notify_all();
          // Waiting gives up mu, so the test thread can take it to see entered and later to set
          // release.
          cv.wait(lock, [&] { return release; });
        }
        return fakeSnapshot(p);
      },
      dir, dbDir);
  auto first = std::async(std::launch::async, [&] { return c.handle(*request("backup", tmp.Join("a.zuva"))); });
  {
    std::unique_lock lock(mu);
    // Makes sure the first backup is already inside the snapshot function, and thus has set the
    // flag, before the second is sent. The limit keeps a failure from hanging the test.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  auto second = c.handle(*request("backup", tmp.Join("b.zuva")));
  EXPECT_FALSE(okOf(*second));
  EXPECT_EQ(text(*second, "Error"), "a backup is already running on this daemon");
  // Verification runs beside a backup.
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  // Runs while the first snapshot is still blocked, so a verify that waited for the backup would
  // hang here.
  auto v = c.handle(*request("verify", std::nullopt));
  EXPECT_TRUE(okOf(*v)) << text(*v, "Error");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // get waits for the first reply, and the flag is cleared before that reply is built, so the
  // third backup cannot meet it.
  EXPECT_TRUE(okOf(*first.get()));
  auto third = c.handle(*request("backup", tmp.Join("c.zuva")));
  EXPECT_TRUE(okOf(*third)) << text(*third, "Error");
}

// The function fails on its first call only. The second backup can succeed only if the failure
// cleared the in-flight flag.
TEST_F(BackupControl, FailedBackupRepliesAndClearsTheFlag) {
  int calls = 0;
  backupController c(
      [&](const std::string& p) -> base::Status {
        if (++calls == 1) return std::unexpected(base::Error::New("server: writing snapshot: no space left on device"));
        return fakeSnapshot(p);
      },
      dir, dbDir);
  auto r = c.handle(*request(std::nullopt, std::nullopt));
  EXPECT_FALSE(okOf(*r));
  EXPECT_EQ(text(*r, "Error"), "server: writing snapshot: no space left on device");
  EXPECT_TRUE(okOf(*c.handle(*request(std::nullopt, std::nullopt))));
}

TEST_F(BackupControl, VerifyReplies) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  backupController c(fakeSnapshot, dir, dbDir);

  // An empty directory.
  auto none = c.handle(*request("verify", std::nullopt));
  EXPECT_TRUE(okOf(*none));
  EXPECT_EQ(num(*none, "Checked"), 0);
  EXPECT_EQ(text(*none, "Detail"), "");

  ASSERT_TRUE(fakeSnapshot(dir + "/velmardb-20240101T000000Z.zuva").has_value());
  ASSERT_TRUE(fakeSnapshot(dir + "/velmardb-20240102T000000Z.zuva").has_value());
  // Cuts 10 of the 1008 bytes and leaves the manifest as it was, which makes this file the damaged
  // one. The next file is written without a manifest and so is unverifiable.
  ASSERT_EQ(::truncate((dir + "/velmardb-20240102T000000Z.zuva").c_str(), 998), 0);
  writeFile(dir + "/velmardb-20240103T000000Z.zuva", kBody);

  auto r = c.handle(*request("verify", ""));
  // Ok is false because of the damaged file, but there is no Error: that attribute tells a command
  // that failed from a verification that found damage.
  EXPECT_FALSE(okOf(*r));
  EXPECT_FALSE(r->Lookup("Error").has_value());
  EXPECT_EQ(num(*r, "Checked"), 3);
  EXPECT_EQ(num(*r, "Good"), 1);
  EXPECT_EQ(num(*r, "Bad"), 1);
  EXPECT_EQ(num(*r, "Unverifiable"), 1);
  // The lines come newest first by the time in the name, here 3, 2 and 1 January.
  EXPECT_EQ(text(*r, "Detail"),
            "unverifiable velmardb-20240103T000000Z.zuva: no manifest beside this snapshot; it cannot be verified "
            "(written before manifests, or the manifest was lost)\n"
            "DAMAGED      velmardb-20240102T000000Z.zuva: size is 998 bytes, manifest says 1008 -- the file is "
            "truncated or was modified\n"
            "ok           velmardb-20240101T000000Z.zuva (1008 bytes)\n");

  // One explicit file.
  auto one = c.handle(*request("verify", dir + "/velmardb-20240101T000000Z.zuva"));
  EXPECT_TRUE(okOf(*one));
  EXPECT_EQ(num(*one, "Checked"), 1);
  EXPECT_EQ(num(*one, "Good"), 1);

  // Only unverifiable files do not fail the reply.
  auto unv = c.handle(*request("verify", dir + "/velmardb-20240103T000000Z.zuva"));
  EXPECT_TRUE(okOf(*unv));
  EXPECT_EQ(num(*unv, "Unverifiable"), 1);

  // A single file whose manifest has no Format line fails the command.
  writeFile(dir + "/velmardb-20240103T000000Z.zuva.manifest", "Bytes = 1\n");
  auto noFormat = c.handle(*request("verify", dir + "/velmardb-20240103T000000Z.zuva"));
  EXPECT_FALSE(okOf(*noFormat));
  EXPECT_EQ(text(*noFormat, "Error"),
            "server: " + dir + "/velmardb-20240103T000000Z.zuva.manifest is not a snapshot manifest");

  // A path that does not exist fails with the file system's text.
  auto missing = c.handle(*request("verify", tmp.Join("gone.zuva")));
  EXPECT_FALSE(okOf(*missing));
  EXPECT_NE(text(*missing, "Error").find("no such file or directory"), std::string::npos) << text(*missing, "Error");
}

// Checks the registration alone; no request is sent. An empty database directory in the config and
// the empty paths are enough for that.
TEST(BackupControlRegistration, DaemonOnly) {
  ServiceConfig cfg;
  cfg.Authorize = [](const std::string&, const std::string&, const std::string&) { return true; };
  cfg.DisableMaintenance = true;
  auto svc = Service::New(std::move(cfg));
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  auto commands = tolvan::server::Server::New(std::make_shared<tolvan::security::SecurityConfig>());
  // The handler refers to the service, and commands is declared after svc, so it is destroyed
  // first and the reference never outlives its target.
  registerBackupControl(*commands, **svc, "", "");
  EXPECT_EQ(commands->CommandPerms(kBackupCommand), std::vector<std::string>{"DAEMON"});
  EXPECT_TRUE((*svc)->Close().has_value());
}

}  // namespace
}  // namespace server
