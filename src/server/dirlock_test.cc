/*
 * Exercises the directory lock on real files in temporary directories. Contention between
 * processes uses LockHolder, a forked child that takes the lock, reports over a pipe and then
 * sleeps until killed; contention within one process calls lockDatabaseDir twice. The tests
 * compare the refusal text, the id left in the file and the modes of what was created.
 */
#include "server/dirlock.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/read_file.h"
#include "base/temp_dir.h"

namespace server {
namespace {

// A file that cannot be read gives a marker text, so the comparison fails with a readable
// difference.
std::string readFile(const std::string& path) { return base::ReadFile(path).value_or("<unreadable>"); }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // Zero stands for a failed stat and matches none of the modes expected below.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Spelled out in full instead of built from kLockFileName, so a change to the name or the wording
// makes the tests fail.
std::string heldMessage(const std::string& dir) {
  return "another velmardb process is already using database dir \"" + dir +
         "\" (lock velmardb.lock is held); refusing to start a second instance (two daemons on one "
         "directory would corrupt it)";
}

// A child process that takes the lock and holds it until killed.
class LockHolder {
 public:
  // Returns once the child has reported, so a lock it reports is already held. If pipe or fork
  // fails, pid_ is -1 and locked() stays false.
  explicit LockHolder(const std::string& dir) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      auto release = lockDatabaseDir(dir);
      char ok = release.has_value() ? 'y' : 'n';
      [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
      // The child stays in this loop, so release keeps its lock and the child does not run on into
      // the test's own code.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    // The parent has closed its write end, so a child that dies early ends this read with 0 bytes
    // instead of leaving it blocked.
    if (pid_ > 0 && ::read(ready[0], &ok, 1) == 1) locked_ = ok == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() { kill(); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The wait above lets the child, and its lock, be gone before kill returns. Clearing pid_
    // keeps the destructor from signalling an id that was already reaped.
    pid_ = -1;
  }
  [[nodiscard]] bool locked() const { return locked_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST(LockDatabaseDir, SecondHolderIsRefusedAndTheFirstKeepsTheLock) {
  base::TempDir tmp;
  std::string dir = tmp.Join("db");
  LockHolder first(dir);
  ASSERT_TRUE(first.locked());
  auto second = lockDatabaseDir(dir);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), heldMessage(dir));
  // The refused attempt opened the same file but left the holder's id in place.
  EXPECT_EQ(readFile(dir + "/velmardb.lock"), std::to_string(first.pid()) + "\n");
}

TEST(LockDatabaseDir, StaleLockFileOfAKilledHolderIsTakenOver) {
  base::TempDir tmp;
  std::string dir = tmp.Join("db");
  LockHolder first(dir);
  ASSERT_TRUE(first.locked());
  first.kill();
  auto release = lockDatabaseDir(dir);
  ASSERT_TRUE(release.has_value()) << release.error().message();
  EXPECT_EQ(readFile(dir + "/velmardb.lock"), std::to_string(::getpid()) + "\n");
  (*release)();
}

TEST(LockDatabaseDir, SecondAttemptInTheSameProcessIsRefusedUntilReleased) {
  base::TempDir tmp;
  auto release = lockDatabaseDir(tmp.path());
  ASSERT_TRUE(release.has_value());
  auto again = lockDatabaseDir(tmp.path());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), heldMessage(tmp.path()));
  (*release)();
  (*release)();  // a second call is harmless
  auto after = lockDatabaseDir(tmp.path());
  ASSERT_TRUE(after.has_value());
  (*after)();
  // The file stays, unlocked, with the last holder's id.
  EXPECT_EQ(readFile(tmp.Join("velmardb.lock")), std::to_string(::getpid()) + "\n");
}

TEST(LockDatabaseDir, MissingDirectoryAndParentsAreCreatedWithTheirModes) {
  base::TempDir tmp;
  // The umask takes bits away from the modes given to mkdir and open; 022 removes none from 0750
  // or 0640, while 077 would leave 0700 and 0600.
  mode_t old = ::umask(022);
  std::string dir = tmp.Join("a/b/db");
  auto release = lockDatabaseDir(dir);
  ::umask(old);
  ASSERT_TRUE(release.has_value()) << release.error().message();
  EXPECT_EQ(modeOf(tmp.Join("a")), 0750u);
  EXPECT_EQ(modeOf(dir), 0750u);
  EXPECT_EQ(modeOf(dir + "/velmardb.lock"), 0640u);
  (*release)();
}

TEST(LockDatabaseDir, InMemoryDatabaseTakesNoLock) {
  auto release = lockDatabaseDir("");
  ASSERT_TRUE(release.has_value());
  (*release)();
}

TEST(LockDatabaseDir, UnusableDirectoryAndLockFileGiveTheirTexts) {
  base::TempDir tmp;
  std::string file = tmp.Join("plain");
  std::ofstream(file) << "x";
  // The path runs through a regular file, which makeDirs reports as ENOTDIR.
  auto underFile = lockDatabaseDir(file + "/db");
  ASSERT_FALSE(underFile.has_value());
  // rfind at position 0 tests for a prefix; the system's own error text after it is left
  // unchecked.
  EXPECT_EQ(underFile.error().message().rfind("preparing database dir \"" + file + "/db\": ", 0), 0u)
      << underFile.error().message();

  // A directory standing where the lock file belongs cannot be opened for writing.
  std::string dir = tmp.Join("db");
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((dir + "/velmardb.lock").c_str(), 0750), 0);
  auto blocked = lockDatabaseDir(dir);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message().rfind("opening database lock \"" + dir + "/velmardb.lock\": ", 0), 0u)
      << blocked.error().message();
}

}  // namespace
}  // namespace server
