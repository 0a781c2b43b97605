/*
 * Drives the session store against real SQLite files in temporary directories, checking what its
 * calls return and, by raw SQL on the store's own handle, which rows they leave behind. Tests of
 * persistence save through one store, let its scope close it, and open the same path again with
 * the same or other signing keys. A capturing logger stands in for the process logger where
 * warnings matter. The last test forks a process that saves without pause, kills it, and checks
 * that the file reopens to one whole save.
 */
#include "velmarkit/sessioncache/sqlite/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/temp_dir.h"

namespace velmarkit::sessioncache::sqlite {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The four differ in ID and material, with lengths from 16 to 40 bytes. The log test spells out
// kA's material again as 32 'a's, so change both together.
const SigningKey kA{"POOL", std::string(32, 'a')};
const SigningKey kB{"backup", std::string(40, 'b')};
const SigningKey kC{"third", std::string(16, 'c')};
const SigningKey kD{"lonely", std::string(24, 'd')};

// The callback keeps a pointer to this object, so declare it before the store that uses it; it is
// then destroyed after that store.
struct Captured {
  std::mutex mu;  // guards lines
  std::vector<base::LogRecord> lines;
  LogFunc fn() {
    return [this](const base::LogRecord& r) {
      std::lock_guard l(mu);
      lines.push_back(r);
    };
  }
  size_t count(std::string_view msg) {
    std::lock_guard l(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const auto& r) { return r.message == msg; });
  }
};

// The same arguments give equal records, which lets a loaded record be compared with a freshly
// built one. The "secret-key-material" prefix is what the log test searches for.
SessionRecord rec(std::string id, Clock::time_point exp = {}) {
  SessionRecord r;
  r.ID = std::move(id);
  r.Addr = "<127.0.0.1:9618>";
  r.KeyData = "secret-key-material-" + r.ID;
  r.KeyProtocol = "AES";
  r.PolicyText = "[User = \"alice@example.org\"]";
  r.Expiration = exp;
  r.LeaseSecs = 60;
  r.PeerVersion = "v1";
  return r;
}

// Returns the first column of the first row, so it also reads single values. No row, or a
// statement that failed to prepare, gives -1.
int64_t count(Store& s, const char* sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(s.SharedDB(), sql, -1, &st, nullptr), SQLITE_OK);
  int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

// Drops order and duplicates, so a record loaded twice would not show up here.
std::set<std::string> ids(const std::vector<SessionRecord>& v) {
  std::set<std::string> out;
  for (const auto& r : v) out.insert(r.ID);
  return out;
}

auto bg() { return base::Context::Background(); }

TEST(SessionStore, NeedsASigningKey) {
  base::TempDir d;
  auto s = Open(d.Join("s.db"), {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "sessioncache: persistence requires at least one signing key (SEC_PASSWORD_DIRECTORY)");
}

TEST(SessionStore, SaveWritesOnlyChangesAndDeletesOmitted) {
  base::TempDir d;
  auto path = d.Join("s.db");
  {
    auto s = Open(path, {kA});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    std::vector<SessionRecord> v = {rec("s1"), rec("s2"), rec("s3")};
    ASSERT_TRUE((*s)->Save(bg(), v).has_value());
    // SQLite's counter runs from the opening of the connection, so only the difference between two
    // readings says what a Save wrote.
    int before = sqlite3_total_changes((*s)->SharedDB());
    ASSERT_TRUE((*s)->Save(bg(), v).has_value());
    EXPECT_EQ(sqlite3_total_changes((*s)->SharedDB()), before);  // nothing written
    // Autocommit being on shows that a Save with nothing to write left no transaction open.
    EXPECT_TRUE(sqlite3_get_autocommit((*s)->SharedDB()));
  }
  auto s = Open(path, {kA});
  ASSERT_TRUE(s.has_value());
  auto loaded = (*s)->Load(bg());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(ids(*loaded), (std::set<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(loaded->front(), rec(loaded->front().ID));
  // This store has only loaded the rows, not written them, and must still recognize s1 and s3 as
  // unchanged. Rewriting them too would make the difference 3 instead of 1.
  int before = sqlite3_total_changes((*s)->SharedDB());
  ASSERT_TRUE((*s)->Save(bg(), {rec("s1"), rec("s3")}).has_value());
  EXPECT_EQ(sqlite3_total_changes((*s)->SharedDB()) - before, 1);  // exactly the one deletion
  EXPECT_EQ(count(**s, "SELECT COUNT(*) FROM session WHERE id = 's2'"), 0);
  EXPECT_EQ(count(**s, "SELECT COUNT(*) FROM session"), 2);
}

TEST(SessionStore, ExpirationAtLoad) {
  base::TempDir d;
  auto s = Open(d.Join("s.db"), {kA});
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Save(bg(), {rec("never"), rec("past", Clock::now() - 10s), rec("future", Clock::now() + 1h)}).has_value());
  auto loaded = (*s)->Load(bg());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(ids(*loaded), (std::set<std::string>{"never", "future"}));
  EXPECT_EQ(count(**s, "SELECT COUNT(*) FROM session"), 3);  // skipped, not deleted
  // The default time point is stored as 0, which Load takes as no expiration, not as a moment in
  // 1970.
  EXPECT_EQ(count(**s, "SELECT expiration FROM session WHERE id = 'never'"), 0);
}

TEST(SessionStore, KeyRowsAcrossReopens) {
  base::TempDir d;
  auto path = d.Join("s.db");
  {
    auto s = Open(path, {kA, kB});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(count(**s, "SELECT COUNT(*) FROM master_key"), 2);
    ASSERT_TRUE((*s)->Save(bg(), {rec("s1")}).has_value());
  }
  {
    // B's row opens the master key, which is then sealed for C as well. The master key itself
    // stays the same, so s1 remains readable.
    auto s = Open(path, {kB, kC});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(count(**s, "SELECT COUNT(*) FROM master_key"), 3);  // A's row stays, C's added
    auto loaded = (*s)->Load(bg());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(ids(*loaded), std::set<std::string>{"s1"});
  }
  Captured log;
  // D matches none of the three rows. Open still succeeds, but drops the old key rows and the
  // sessions sealed under the lost master key.
  auto s = Open(path, {kD}, log.fn());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(log.count("session cache: cannot recover the master key from any available signing key; flushing the "
                      "cache and re-initializing"),
            1u);
  EXPECT_EQ(count(**s, "SELECT COUNT(*) FROM master_key"), 1);
  EXPECT_EQ(count(**s, "SELECT COUNT(*) FROM master_key WHERE key_id = 'lonely'"), 1);
  EXPECT_EQ(count(**s, "SELECT COUNT(*) FROM session"), 0);
  EXPECT_TRUE((*s)->Load(bg())->empty());
  EXPECT_EQ(count(**s, "SELECT COUNT(*) FROM session_cache_db_version"), 1);  // migrated once
}

TEST(SessionStore, SigningKeyWithoutMaterial) {
  base::TempDir d;
  auto s = Open(d.Join("s.db"), {SigningKey{"empty", ""}});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "signing key \"empty\" has no material");
}

TEST(SessionStore, CorruptedCiphertextIsSkippedWithoutSecretsInLog) {
  base::TempDir d;
  auto path = d.Join("s.db");
  {
    auto s = Open(path, {kA});
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE((*s)->Save(bg(), {rec("good"), rec("flipped")}).has_value());
    // The length stays the same, so the row has to be rejected by GCM authentication and not by a
    // size check.
    ASSERT_EQ(sqlite3_exec((*s)->SharedDB(),
                           // The fifth byte is made different from what it was: a random
                           // nonce holds 0xff there once in 256 runs.
                           "UPDATE session SET ciphertext = substr(ciphertext, 1, 4) || "
                           "CASE WHEN substr(ciphertext, 5, 1) = x'ff' THEN x'00' ELSE x'ff' END || "
                           "substr(ciphertext, 6) WHERE id = 'flipped'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  Captured log;
  auto s = Open(path, {kA}, log.fn());
  ASSERT_TRUE(s.has_value());
  auto loaded = (*s)->Load(bg());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(ids(*loaded), std::set<std::string>{"good"});
  ASSERT_EQ(log.count("session cache: failed to decrypt a session record; skipping"), 1u);
  for (const auto& l : log.lines) {
    std::string text = base::FormatLogRecord(l);
    EXPECT_EQ(text.find("secret-key-material"), std::string::npos) << text;
    EXPECT_EQ(text.find(std::string(32, 'a')), std::string::npos) << text;
  }
}

TEST(SessionStore, SealAndUnseal) {
  base::TempDir d;
  auto s = Open(d.Join("s.db"), {kA});
  ASSERT_TRUE(s.has_value());
  auto blob = (*s)->Seal("private data");
  ASSERT_TRUE(blob.has_value());
  // 12 nonce bytes, 12 bytes of "private data" and a 16-byte tag make 40.
  EXPECT_EQ(blob->size(), 12 + 12 + 16u);
  EXPECT_EQ(*(*s)->Unseal(*blob), "private data");
  // One byte less than a nonce, so it is refused for its length.
  auto shortBlob = (*s)->Unseal(std::string(11, 'x'));
  ASSERT_FALSE(shortBlob.has_value());
  EXPECT_EQ(shortBlob.error().message(), "sessioncache: sealed blob too short (11 bytes)");
  std::string bad = *blob;
  // The last byte belongs to the tag; one flipped bit there must fail authentication.
  bad.back() ^= 1;
  EXPECT_FALSE((*s)->Unseal(bad).has_value());
}

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SessionStore, FilesAreOwnerOnly) {
  base::TempDir d;
  auto path = d.Join("s.db");
  // Under this umask a file created with 0666 would become 0644, so 0600 cannot come from the
  // environment. The umask is process-wide and is restored before an ASSERT can leave the test.
  mode_t old = ::umask(022);
  auto s = Open(path, {kA});
  ::umask(old);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Save(bg(), {rec("s1")}).has_value());
  EXPECT_EQ(modeOf(path), 0600u);
  // Checked while the store is open, since SQLite normally removes the side files when the last
  // connection closes.
  EXPECT_EQ(modeOf(path + "-wal"), 0600u);
  EXPECT_EQ(modeOf(path + "-shm"), 0600u);
}

TEST(SessionStore, PlantedLinkIsRefused) {
  base::TempDir d;
  auto victim = d.Join("victim");
  std::ofstream(victim) << "not a database";
  ::chmod(victim.c_str(), 0644);
  auto path = d.Join("s.db");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  auto s = Open(path, {kA});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("opening session db: ")) << s.error().message();
  // Still 0644, so no permission change went through the link to its target.
  EXPECT_EQ(modeOf(victim), 0644u);
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "not a database");
  EXPECT_EQ(::access((victim + "-wal").c_str(), F_OK), -1);
}

// Save number g holds sessions g-0 .. g-(g % 37 + 5), each carrying g.
std::vector<SessionRecord> generation(int g) {
  std::vector<SessionRecord> v;
  // The bound is inclusive: g = 1 gives 1 % 37 + 5 = 6, hence 7 records, and sizes range from 6 to
  // 42. IDs contain g, so consecutive saves share none and a half-applied save would show as a
  // mixture.
  for (int i = 0; i <= g % 37 + 5; i++) {
    auto r = rec(std::to_string(g) + "-" + std::to_string(i));
    r.PeerVersion = std::to_string(g);
    v.push_back(std::move(r));
  }
  return v;
}

TEST(SessionStore, KilledWhileSavingReopensToOneCompletedSave) {
  base::TempDir d;
  auto path = d.Join("s.db");
  std::mt19937 rng(20261226);
  int start = 1;
  bool saved = false;
  for (int round = 0; round < 12; round++) {
    // The parent has no store open here, as its own is closed at the end of each round; SQLite
    // connections must not be carried across a fork.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = Open(path, {kA}, [](const base::LogRecord&) {});
      // _exit skips the exit handlers and buffered output inherited from the parent. The distinct
      // codes tell which call failed.
      if (!s) ::_exit(2);
      if (!(*s)->Load(bg())) ::_exit(3);
      for (int g = start;; g++) {
        if (!(*s)->Save(bg(), generation(g))) ::_exit(4);
      }
    }
    // Waits from 20 to just under 170 ms, so the kill can land in opening, loading or some later
    // save.
    std::this_thread::sleep_for(std::chrono::microseconds(20000 + rng() % 150000));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaping the child first ensures it is gone, along with its file locks, before the file is
    // reopened.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;

    Captured log;
    auto s = Open(path, {kA}, log.fn());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto loaded = (*s)->Load(bg());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(log.lines.size(), 0u);
    // A generation has at least 6 records, so an empty result means no save has completed yet;
    // once one has, empty means loss.
    if (loaded->empty()) {
      EXPECT_FALSE(saved) << "a completed save was lost in round " << round;
      continue;  // killed before its first save completed
    }
    saved = true;
    // One record names the generation, and the whole set must then match it, with no row missing
    // or left from another save.
    int g = std::stoi(loaded->front().PeerVersion);
    EXPECT_EQ(ids(*loaded), ids(generation(g))) << "round " << round;
    for (const auto& r : *loaded) EXPECT_EQ(r.PeerVersion, std::to_string(g));
    // Numbers the next child's saves well above the one just read, so its IDs are new. If it dies
    // before completing a save, the same g is read again.
    start = g + 1000;
  }
}

}  // namespace
}  // namespace velmarkit::sessioncache::sqlite
