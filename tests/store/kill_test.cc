// Whole-process crashes: a writer program with several threads is killed with
// SIGKILL at random moments, over and over, on one store directory. After each
// kill the store is reopened and checked against what the writer reported:
// every acknowledged write is there with its last acknowledged value (or the
// value of the one operation in flight on that key), no deleted key is back,
// no key is counted twice. Between rounds the store is closed cleanly or
// abandoned, so reopening runs both from a directory snapshot and by rebuild.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"

namespace rovel::collections {
namespace {

constexpr int kThreads = 8;
constexpr int kKeysPerThread = 12;
constexpr int kRounds = 30;

// A started writer; killed and reaped on every way out.
class Writer {
 public:
  Writer(const std::string& dir, int round) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    const std::string r = std::to_string(round), t = std::to_string(kThreads),
                      k = std::to_string(kKeysPerThread);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Descriptor 3 is the report pipe; dup2 clears close-on-exec.
      if (p[1] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else if (::dup2(p[1], 3) != 3) {
        ::_exit(7);
      }
      ::execl(KILL_WRITER, KILL_WRITER, dir.c_str(), r.c_str(), t.c_str(), k.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(8);
    }
    ::close(p[1]);
    fd_ = p[0];
  }
  ~Writer() {
    kill();
    if (fd_ >= 0) ::close(fd_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  bool started() const { return pid_ > 0 && fd_ >= 0; }
  // Reads report lines until the deadline passes or the pipe ends.
  void readUntil(std::chrono::steady_clock::time_point deadline, std::string& into) {
    char buf[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<std::size_t>(n));
    }
  }
  // SIGKILL and reap; the exit status, or -1 when it was killed.
  int kill() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Everything still in the pipe once the writer is gone.
  void drain(std::string& into) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Per key: the last acknowledged state (-1: absent) and the operation in
// flight, if any.
struct KeyState {
  long acked = -1;
  std::optional<long> pending;
};

// Applies whole report lines; a torn last line is dropped.
void Apply(const std::string& report, std::map<std::string, KeyState>& keys, bool* ready) {
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no newline: cut off by the kill
    std::istringstream l(line);
    std::string kind, key;
    l >> kind;
    if (kind == "R") {
      *ready = true;
      continue;
    }
    l >> key;
    KeyState& k = keys[key];
    if (kind == "B") {
      long v = 0;
      l >> v;
      k.pending = v;
    } else if (kind == "A") {
      ASSERT_TRUE(k.pending) << key;
      k.acked = *k.pending;
      k.pending.reset();
    }
  }
}

long ValueOf(const Collection& c, const std::string& key) {
  auto r = c.Get(key);
  if (!r) return -1;
  if (!*r || (*r)->Attributes.size() != 1) return -2;
  return std::stol((*r)->Attributes[0]->Name.substr(1));
}

TEST(KillTest, EveryAcknowledgedWriteSurvivesSigkill) {
  testing::TempDir dir;
  const std::string store = dir / "store";
  std::map<std::string, KeyState> keys;
  for (int t = 0; t < kThreads; t++)
    for (int k = 0; k < kKeysPerThread; k++)
      keys["t" + std::to_string(t) + "-k" + std::to_string(k)];
  std::mt19937_64 rng(20261226);
  int acksSeen = 0;
  for (int round = 1; round <= kRounds; round++) {
    SCOPED_TRACE(round);
    std::string report;
    bool ready = false;
    {
      Writer w(store, round);
      ASSERT_TRUE(w.started());
      // Up to 5 s for the open, then a random stretch of writing.
      const auto start = std::chrono::steady_clock::now();
      while (!ready && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        w.readUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20), report);
        ready = report.find("R\n") != std::string::npos;
      }
      ASSERT_TRUE(ready) << "the writer did not open the store";
      w.readUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50 + rng() % 400),
                  report);
      ASSERT_EQ(w.kill(), -1) << "the writer ended by itself";
      w.drain(report);
    }
    for (auto& [k, s] : keys) s.pending.reset();  // ops of earlier rounds are settled below
    ready = false;
    Apply(report, keys, &ready);
    acksSeen += static_cast<int>(std::count(report.begin(), report.end(), 'A'));

    Options o;
    o.Shards = 4;
    o.SegmentSize = 16 << 10;
    o.Dir = store;
    auto opened = Open(o);
    ASSERT_TRUE(opened) << opened.error().message();
    Collection& c = **opened;
    std::int64_t present = 0;
    for (auto& [key, s] : keys) {
      const long v = ValueOf(c, key);
      if (v >= 0) present++;
      if (s.pending && v == *s.pending) {
        s.acked = v;  // the write in flight reached the disk
      } else {
        EXPECT_EQ(v, s.acked) << key;
      }
      s.pending.reset();
    }
    auto all = c.Keys();
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
    EXPECT_EQ(static_cast<std::int64_t>(all.size()), present);
    EXPECT_EQ(c.Len(), present);
    if (round % 2 == 0) {
      ASSERT_TRUE(c.Close());
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(acksSeen, kRounds * 10);
  RecordProperty("acknowledged", acksSeen);
}

}  // namespace
}  // namespace rovel::collections
