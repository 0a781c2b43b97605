// Backups of the real velmardb program as an administrator takes and trusts
// them: on-demand snapshots through the backup command, verification of good,
// truncated and manifest-less snapshots, a restart that restores exactly what
// a snapshot holds (once), a server killed in the middle of a snapshot, and
// the backup and sync control commands refused below the DAEMON level.
// Every process started is killed and reaped also when a check fails.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"
#include "server/backup_command.h"
#include "server/sync_command.h"
#include "tolvan/security/security.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::ExitCode;
using velmardb_home::Home;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;
namespace fs = std::filesystem;

const base::ContextPtr kCtx = base::Context::Background();

std::string jobKey(int i) { return "job" + std::to_string(i) + ".submit02.example.org"; }
std::string jobText(int i, int version, std::size_t pad = 0) {
  return "Owner = \"bob\"\nProcId = " + std::to_string(i) + "\nVersion = " + std::to_string(version) +
         "\nArgs = \"" + std::string(pad, 'a') + "\"\n";
}

// Writes jobs from..to-1 at version in batched transactions.
base::Status putJobs(const std::shared_ptr<dbrpc::Client>& c, int from, int to, int version, std::size_t pad = 0) {
  constexpr int kPerTx = 500;
  for (int lo = from; lo < to; lo += kPerTx) {
    auto tx = dbrpc::Begin(c, kCtx);
    if (!tx) return std::unexpected(tx.error());
    std::vector<dbrpc::AdKV> ads;
    for (int i = lo; i < std::min(to, lo + kPerTx); i++) ads.push_back({jobKey(i), jobText(i, version, pad)});
    auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, ads, 0);
    if (err) return std::unexpected(*err);
    if (!rejects.empty()) return std::unexpected(base::Error::New("rejected: " + rejects.front().Err));
    VELMAR_TRY(tx->Commit(kCtx));
  }
  return {};
}

// Every record of the default table as key -> its Version.
std::map<std::string, std::int64_t> versions(const std::shared_ptr<dbrpc::Client>& c) {
  std::map<std::string, std::int64_t> out;
  auto keys = dbrpc::QueryKeysTable(c, kCtx, "ads", "true");
  EXPECT_TRUE(keys.has_value()) << (keys ? "" : keys.error().message());
  if (!keys) return out;
  for (const auto& k : *keys) out[k] = -1;
  for (std::int64_t v : {1, 2}) {
    auto rows = dbrpc::QueryKeysTable(c, kCtx, "ads", "Version == " + std::to_string(v));
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& k : *rows) out[k] = v;
    }
  }
  return out;
}

std::map<std::string, std::int64_t> wantVersions(int from, int to, int version) {
  std::map<std::string, std::int64_t> out;
  for (int i = from; i < to; i++) out[jobKey(i)] = version;
  return out;
}

std::string me() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? std::string(pw->pw_name) : std::string();
}

// The local user proved by FS, or (unauthenticated) a session that merely
// claims a name the server does not take.
tolvan::security::SecurityConfig asUser(bool local) {
  tolvan::security::SecurityConfig cc;
  cc.AuthMethods = {local ? "FS" : "CLAIMTOBE"};
  cc.User = local ? "" : "mallory";
  cc.Authentication = "OPTIONAL";
  cc.Encryption = "PREFERRED";
  cc.Integrity = "PREFERRED";
  return cc;
}

std::string text(const rovel::Rovel& r, const char* attr) { return r.EvaluateAttrString(attr).value_or("<none>"); }
bool okOf(const rovel::Rovel& r) { return r.EvaluateAttrBool("Ok").value_or(false); }
std::int64_t num(const rovel::Rovel& r, const char* attr) { return r.EvaluateAttrInt(attr).value_or(-1); }

unsigned modeOf(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 ? (sb.st_mode & 0777) : 0;
}

// The names in dir, or none when it does not exist.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

bool isFinalSnapshotName(const std::string& name) {
  return name.starts_with("velmardb-") && name.ends_with(".zuva");
}

class BackupProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = std::make_unique<Home>(VELMARDB_PATH, tmp_.path());
    snaps_ = tmp_.Join("snapshots");
    configure("");
  }

  // The local user, proved by FS, reads and writes, and is DAEMON when
  // daemonUser is empty (else daemonUser is); an unauthenticated session
  // reads and writes only.
  void configure(const std::string& extra, const std::string& daemonUser = "") {
    const std::string local = me() + "@example.org/127.0.0.1";
    std::string text = "SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n";
    if (::geteuid() == 0) text += "FS_ROOT_TO_VELMAR = false\n";
    text += "ALLOW_READ = " + local + ", unauthenticated@unmapped/127.0.0.1\n";
    text += "ALLOW_WRITE = " + local + ", unauthenticated@unmapped/127.0.0.1\n";
    text += "ALLOW_DAEMON = " + (daemonUser.empty() ? local : daemonUser + "/127.0.0.1") + "\n";
    text += "VELMARDB_SNAPSHOT_DIR = " + snaps_ + "\n";
    home_->configure(text + extra);
  }

  std::shared_ptr<dbrpc::Client> start(Process& p) {
    home_->clearAddress();
    p = home_->start();
    EXPECT_TRUE(p.running());
    addr_ = home_->waitAddress(p);
    EXPECT_FALSE(addr_.empty()) << "no address file; out:\n" << home_->out() << "\nlog:\n" << home_->log();
    if (addr_.empty()) return nullptr;
    auto c = velmardb_home::Connect(addr_, "", {"FS"});
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message()) << "\nlog:\n" << home_->log();
    return c ? *c : nullptr;
  }

  int terminate(Process& p) {
    p.signal(SIGTERM);
    return ExitCode(p.wait(60s));
  }

  std::shared_ptr<rovel::Rovel> backup(const std::string& action, const std::string& path) {
    auto r = server::askBackup(kCtx, addr_, asUser(true), action, path);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : rovel::Rovel::New();
  }

  base::TempDir tmp_;
  std::unique_ptr<Home> home_;
  std::string snaps_;
  std::string addr_;
};

TEST_F(BackupProgram, BackupsAndVerification) {
  Process p;
  auto c = start(p);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(putJobs(c, 0, 50, 1).has_value());

  // Two default backups land in the snapshot directory under distinct names.
  auto first = backup("", "");
  ASSERT_TRUE(okOf(*first)) << text(*first, "Error");
  const std::string firstFile = text(*first, "File");
  EXPECT_EQ(firstFile.rfind(snaps_ + "/velmardb-", 0), 0u) << firstFile;
  EXPECT_GT(num(*first, "Bytes"), 0);
  EXPECT_EQ(text(*first, "SHA256").size(), 64u);
  EXPECT_EQ(text(*first, "Tables"), "ads");
  EXPECT_EQ(text(*first, "SkippedArchives"), "");
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(firstFile)), num(*first, "Bytes"));
  // They hold every record, private attributes too: not for everyone to read.
  EXPECT_EQ(modeOf(firstFile), 0640u);
  EXPECT_EQ(modeOf(firstFile + ".manifest"), 0640u);
  EXPECT_EQ(modeOf(snaps_), 0750u);

  auto second = backup("backup", "");
  ASSERT_TRUE(okOf(*second)) << text(*second, "Error");
  const std::string secondFile = text(*second, "File");
  EXPECT_NE(secondFile, firstFile);

  // An explicit path outside the database directory; one inside is refused.
  const std::string elsewhere = tmp_.Join("elsewhere/mine.zuva");
  auto explicitOne = backup("backup", elsewhere);
  EXPECT_TRUE(okOf(*explicitOne)) << text(*explicitOne, "Error");
  EXPECT_TRUE(fs::exists(elsewhere));
  auto inside = backup("backup", home_->dbDir() + "/velmardb.lock");
  EXPECT_FALSE(okOf(*inside));
  EXPECT_NE(text(*inside, "Error").find("is inside the database directory"), std::string::npos)
      << text(*inside, "Error");
  EXPECT_TRUE(fs::exists(home_->dbDir() + "/velmardb.lock"));
  auto relative = backup("backup", "snapshots/x.zuva");
  EXPECT_EQ(text(*relative, "Error"), "Path must be absolute, got \"snapshots/x.zuva\"");
  auto unknown = backup("Backup", "");
  EXPECT_EQ(text(*unknown, "Error"), "unknown backup action \"Backup\" (want backup or verify)");

  auto allGood = backup("verify", "");
  EXPECT_TRUE(okOf(*allGood)) << text(*allGood, "Detail");
  EXPECT_EQ(num(*allGood, "Checked"), 2);
  EXPECT_EQ(num(*allGood, "Good"), 2);

  // Damage: the second backup loses its last 10 bytes; a copy of the first
  // without a manifest stands for a snapshot written before manifests.
  const auto size = fs::file_size(secondFile);
  fs::resize_file(secondFile, size - 10);
  const std::string bare = snaps_ + "/velmardb-20000101T000000Z.zuva";
  fs::copy_file(firstFile, bare);
  auto mixed = backup("verify", "");
  EXPECT_FALSE(okOf(*mixed));
  EXPECT_FALSE(mixed->Lookup("Error").has_value());
  EXPECT_EQ(num(*mixed, "Checked"), 3);
  EXPECT_EQ(num(*mixed, "Good"), 1);
  EXPECT_EQ(num(*mixed, "Bad"), 1);
  EXPECT_EQ(num(*mixed, "Unverifiable"), 1);
  const std::string detail = text(*mixed, "Detail");
  const std::string secondName = fs::path(secondFile).filename().string();
  EXPECT_NE(detail.find("DAMAGED      " + secondName + ": size is " + std::to_string(size - 10) +
                        " bytes, manifest says " + std::to_string(size)),
            std::string::npos)
      << detail;
  EXPECT_NE(detail.find("unverifiable velmardb-20000101T000000Z.zuva: no manifest beside this snapshot"),
            std::string::npos)
      << detail;
  EXPECT_NE(detail.find("ok           " + fs::path(firstFile).filename().string()), std::string::npos) << detail;

  auto one = backup("verify", firstFile);
  EXPECT_TRUE(okOf(*one));
  EXPECT_EQ(num(*one, "Good"), 1);
  auto missing = backup("verify", snaps_ + "/velmardb-gone.zuva");
  EXPECT_FALSE(okOf(*missing));
  EXPECT_NE(text(*missing, "Error").find("no such file or directory"), std::string::npos) << text(*missing, "Error");

  EXPECT_EQ(terminate(p), 0) << home_->log();
}

TEST_F(BackupProgram, RestartRestoresExactlyTheSnapshotOnce) {
  Process p;
  auto c = start(p);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(putJobs(c, 0, 40, 1).has_value());
  const std::string file = tmp_.Join("restore/velmardb-restore.zuva");
  auto b = backup("backup", file);
  ASSERT_TRUE(okOf(*b)) << text(*b, "Error");

  // After the snapshot: new records, changed ones, removed ones.
  ASSERT_TRUE(putJobs(c, 40, 60, 2).has_value());
  ASSERT_TRUE(putJobs(c, 0, 10, 2).has_value());
  auto del = dbrpc::DeleteWhereTable(c, kCtx, "ads", "ProcId >= 30 && ProcId < 40");
  ASSERT_TRUE(del.has_value()) << del.error().message();
  c.reset();
  ASSERT_EQ(terminate(p), 0) << home_->log();

  configure("VELMARDB_RESTORE_FILE = " + file + "\n");
  c = start(p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(versions(c), wantVersions(0, 40, 1));
  EXPECT_EQ(home_->countLines({"restored database from snapshot"}), 1) << home_->log();
  EXPECT_FALSE(fs::exists(file));
  int aside = 0;
  for (const auto& name : listing(tmp_.Join("restore"))) aside += name.starts_with("velmardb-restore.zuva.restored-");
  EXPECT_EQ(aside, 1);

  // A write after the restore survives the next start, which restores nothing.
  ASSERT_TRUE(putJobs(c, 100, 101, 2).has_value());
  c.reset();
  ASSERT_EQ(terminate(p), 0) << home_->log();
  c = start(p);
  ASSERT_NE(c, nullptr);
  auto want = wantVersions(0, 40, 1);
  want[jobKey(100)] = 2;
  EXPECT_EQ(versions(c), want);
  EXPECT_EQ(home_->countLines({"restored database from snapshot"}), 1);
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

TEST_F(BackupProgram, KillDuringASnapshotLeavesNoFileUnderAFinalName) {
  Process p;
  auto c = start(p);
  ASSERT_NE(c, nullptr);
  // Enough data that a snapshot takes a while to write.
  int records = 0;
  bool caught = false;
  for (int round = 0; round < 4 && !caught; round++) {
    const int more = 20000 << round;
    ASSERT_TRUE(putJobs(c, records, records + more, 1, 400).has_value());
    records += more;
    for (const auto& name : listing(snaps_)) fs::remove(snaps_ + "/" + name);

    auto done = std::async(std::launch::async, [this] {
      return server::askBackup(kCtx, addr_, asUser(true), "backup", "");
    });
    // Freeze the server the moment the temporary file shows, so what is on
    // disk can be looked at before the kill.
    bool sawTemp = false;
    velmardb_home::WaitFor(
        [&] {
          for (const auto& name : listing(snaps_)) sawTemp = sawTemp || name.find(".tmp") != std::string::npos;
          return sawTemp || done.wait_for(0s) == std::future_status::ready;
        },
        60s, 1ms);
    p.signal(SIGSTOP);
    std::set<std::string> frozen = listing(snaps_);
    bool finalThere = false;
    for (const auto& n : frozen) finalThere = finalThere || isFinalSnapshotName(n);
    if (!sawTemp || finalThere) {
      // The snapshot was too quick to catch: more data, another round.
      p.signal(SIGCONT);
      auto r = done.get();
      ASSERT_TRUE(r.has_value() && okOf(**r));
      continue;
    }
    caught = true;
    p.kill();
    EXPECT_FALSE(done.get().has_value());
    for (const auto& n : listing(snaps_)) EXPECT_FALSE(isFinalSnapshotName(n)) << n;
  }
  ASSERT_TRUE(caught) << "no snapshot was slow enough to be caught while written";

  // The restarted server has everything and finds no snapshot to verify; the
  // temporary file left by the kill is not taken for one.
  c = start(p);
  ASSERT_NE(c, nullptr);
  auto keys = dbrpc::QueryKeysTable(c, kCtx, "ads", "true");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->size(), static_cast<std::size_t>(records));
  auto v = backup("verify", "");
  EXPECT_TRUE(okOf(*v));
  EXPECT_EQ(num(*v, "Checked"), 0);
  auto fresh = backup("backup", "");
  EXPECT_TRUE(okOf(*fresh)) << text(*fresh, "Error");
  auto again = backup("verify", "");
  EXPECT_TRUE(okOf(*again));
  EXPECT_EQ(num(*again, "Good"), 1);
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

TEST_F(BackupProgram, ControlCommandsNeedTheDaemonLevel) {
  // The local user may write but is not DAEMON; an unauthenticated session
  // is neither.
  configure("", "alice@example.org");
  Process p;
  auto c = start(p);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(putJobs(c, 0, 3, 1).has_value());
  for (bool local : {true, false}) {
    auto b = server::askBackup(kCtx, addr_, asUser(local), "backup", "");
    ASSERT_FALSE(b.has_value()) << local;
    EXPECT_NE(b.error().message().find("refused command 74007 (DENIED)"), std::string::npos) << b.error().message();
    EXPECT_FALSE(server::askBackup(kCtx, addr_, asUser(local), "verify", "").has_value()) << local;
    auto s = server::askSync(kCtx, addr_, asUser(local), "owner", "ads", "");
    ASSERT_FALSE(s.has_value()) << local;
    EXPECT_NE(s.error().message().find("refused command 74004 (DENIED)"), std::string::npos) << s.error().message();
  }
  EXPECT_TRUE(listing(snaps_).empty());
  c.reset();
  ASSERT_EQ(terminate(p), 0) << home_->log();

  configure("");
  c = start(p);
  ASSERT_NE(c, nullptr);
  // At DAEMON: what a server without mirroring, replication or a hub answers.
  struct Case {
    std::string action, target, args;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"owner", "ads", "", true, "table \"ads\" is not owned by a writer in this daemon"},
      {"", "history", "", false, "jobqd-sync is not configured on this daemon"},
      {"resync", "nosuch", "", false,
       "no such managed exporter \"nosuch\" (is it registered and managed by this daemon?)"},
      {"truncate", "ads", "", false, "table \"ads\" is not owned by a writer in this daemon; truncate it directly"},
      {"retention.set", "ads", "1 1 Age nan", false,
       "table \"ads\" is not owned by a writer in this daemon; retention.set it directly"},
      {"retire", "ap1", "", false, "this daemon is not a federation hub"},
      {"Owner", "ads", "", false,
       "unknown sync action \"Owner\" (want resync, truncate, rotate, retention.set, owner, or retire)"},
  };
  for (const auto& cs : cases) {
    auto r = server::askSync(kCtx, addr_, asUser(true), cs.action, cs.target, cs.args);
    ASSERT_TRUE(r.has_value()) << cs.action << ": " << r.error().message();
    EXPECT_EQ(okOf(**r), cs.ok) << cs.action;
    EXPECT_EQ(text(**r, cs.ok ? "Note" : "Error"), cs.text) << cs.action;
  }
  auto b = backup("backup", "");
  EXPECT_TRUE(okOf(*b)) << text(*b, "Error");
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

}  // namespace
