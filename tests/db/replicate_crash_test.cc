// A table fed by a replication sink from another table's watch, in a
// follower process killed with SIGKILL while it applies changes, again and
// again while the source keeps changing. Each new follower resumes from the
// cursor file the last one committed; the source never resets in between.
// After the last kill this process resumes once more and the copy must equal
// the source, record for record.
//
// The source lives in this process and serves each follower's watch over a
// socket pair: a request is the cursor to resume from, the answer the watch's
// events up to an end mark (after some live changes, or a lagged event).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/temp_dir.h"
#include "rovel/collections/store/watch.h"
#include "rovel/db/db.h"
#include "rovel/db/replicate/replicate.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::replicate {
namespace {

using collections::WatchEvent;
using collections::WatchKind;

constexpr int kFollowers = 3;
constexpr int kLiveChangesPerWatch = 40;
constexpr char kEventTag = 'E';
constexpr char kEndTag = 'X';

// ---- framing over a stream socket ----

bool writeAll(int fd, std::string_view b) {
  while (!b.empty()) {
    const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool readAll(int fd, char* dst, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, dst, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    dst += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void putStr(std::string& out, std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(s);
}

bool readStr(int fd, std::string& s) {
  std::uint32_t n = 0;
  if (!readAll(fd, reinterpret_cast<char*>(&n), sizeof n) || n > (64u << 20)) return false;
  s.assign(n, '\0');
  return readAll(fd, s.data(), n);
}

// ---- the follower process ----

db::TableConfig followerTable(const std::string& dir) {
  db::TableConfig c;
  c.Dir = dir;
  return c;
}

// Runs until its socket closes or it is killed; never returns.
[[noreturn]] void followerMain(int fd, const std::string& dstDir, const std::string& cursorPath) {
  char go = 0;
  if (!readAll(fd, &go, 1)) _exit(0);  // not needed this run
  auto dst = db::DB::OpenConfig(followerTable(dstDir));
  if (!dst) _exit(2);
  auto store = std::make_shared<FileCursorStore>(cursorPath);
  auto sink = NewTableSink(*dst, "main", store);
  if (!sink) _exit(3);
  std::uint64_t ver = 0;
  for (;;) {
    std::string req;
    putStr(req, (*sink)->Cursor());
    if (!writeAll(fd, req)) _exit(0);
    for (;;) {
      char tag = 0;
      if (!readAll(fd, &tag, 1)) _exit(0);
      if (tag == kEndTag) break;
      std::string kind, key, ad, cursor;
      if (tag != kEventTag || !readStr(fd, kind) || !readStr(fd, key) || !readStr(fd, ad) ||
          !readStr(fd, cursor))
        _exit(4);
      WatchEvent e;
      e.Kind = static_cast<WatchKind>(kind.empty() ? 0 : kind[0]);
      e.Key = key;
      e.Cursor = cursor;
      if (!ad.empty()) {
        auto tree = parser::ParseRovel(ad);
        if (!tree) _exit(5);
        e.Ad = *tree;
      }
      auto [c, ok] = ChangeFromWatch(e, "main", ++ver);
      if (!ok) continue;
      if (!(*sink)->Apply(c)) _exit(6);
    }
  }
}

// ---- the source's side ----

struct Served {
  std::atomic<int> watches{0};
  std::atomic<int> resumedWithReset{0};
  std::atomic<int> resumed{0};
};

// Serves one follower's watch requests until its socket fails.
void serve(int fd, db::DB& src, Served& stats) {
  for (;;) {
    std::string cursor;
    if (!readStr(fd, cursor)) return;
    stats.watches++;
    if (!cursor.empty()) stats.resumed++;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto w = src.Watch(ctx, cursor);
    if (!w) return;
    bool ok = true;
    int live = -1;
    (*w)([&](const WatchEvent& e) {
      if (e.Kind == WatchKind::Reset && !cursor.empty()) stats.resumedWithReset++;
      std::string f(1, kEventTag);
      putStr(f, std::string(1, static_cast<char>(e.Kind)));
      putStr(f, e.Key);
      putStr(f, e.Ad ? Rovel::FromAST(e.Ad)->String() : "");
      putStr(f, e.Cursor);
      if (!writeAll(fd, f)) return ok = false;
      if (e.Kind == WatchKind::Synced) live = 0;
      else if (live >= 0 && ++live >= kLiveChangesPerWatch) return false;
      return true;
    });
    cancel();
    if (!ok || !writeAll(fd, std::string(1, kEndTag))) return;
  }
}

ast::RovelPtr record(int key, int n) {
  return *parser::ParseRovel("[ Src = \"main\"; k = " + std::to_string(key) +
                             "; n = " + std::to_string(n) + "; pad = \"" +
                             std::string(static_cast<std::size_t>(n % 50), 'x') + "\" ]");
}

std::map<std::string, std::string> contents(db::DB& d) {
  std::map<std::string, std::string> m;
  for (const auto& k : d.Keys()) {
    auto r = d.LookupRovel(k);
    m[k] = r ? Rovel::FromAST(*r)->String() : "<gone>";
  }
  return m;
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

TEST(ReplicationCrash, CopyEqualsSourceAfterKilledFollowers) {
  base::TempDir root;
  const std::string dstDir = root.Join("copy");
  const std::string cursorPath = root.Join("copy.cursor");

  // The followers are forked while this process has one thread, so that
  // each starts from a consistent process image.
  ASSERT_EQ(threadCount(), 1);
  struct Follower {
    pid_t pid = -1;
    int fd = -1;
  };
  std::vector<Follower> followers;
  for (int i = 0; i < kFollowers; i++) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(sv[0]);
      for (const auto& f : followers) ::close(f.fd);
      followerMain(sv[1], dstDir, cursorPath);
    }
    ::close(sv[1]);
    followers.push_back({pid, sv[0]});
  }
  // Every follower is stopped and reaped on every way out.
  struct Reaper {
    std::vector<Follower>& fs;
    ~Reaper() {
      for (auto& f : fs) {
        if (f.fd >= 0) ::close(f.fd);
        if (f.pid > 0) {
          ::kill(f.pid, SIGKILL);
          ::waitpid(f.pid, nullptr, 0);
        }
      }
    }
  } reaper{followers};

  auto src = db::DB::OpenConfig(db::TableConfig{});
  ASSERT_TRUE(src) << src.error().message();
  std::atomic<bool> stopWriter{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    std::mt19937 rng(42);
    for (int i = 0; !stopWriter.load(); i++) {
      const int key = static_cast<int>(rng() % 300);
      const std::string k = "job" + std::to_string(key);
      if (rng() % 4 == 0)
        (void)(*src)->Delete(k);
      else
        (void)(*src)->Put(k, record(key, i));
      writes++;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joinWriter{stopWriter, writer};

  Served served;
  std::mt19937 rng(7);
  for (auto& f : followers) {
    std::thread server([&] { serve(f.fd, **src, served); });
    const int before = served.watches.load();
    ASSERT_TRUE(writeAll(f.fd, "g"));
    // Killed only once it has resumed from a cursor of its own, at some
    // moment of the next watch.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (served.watches.load() < before + 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(served.watches.load(), before + 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    ASSERT_EQ(::kill(f.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(f.pid, &status, 0), f.pid);
    f.pid = -1;
    // Killed, not exited: an exit would mean the follower failed.
    EXPECT_TRUE(WIFSIGNALED(status)) << "follower exited with " << WEXITSTATUS(status);
    server.join();  // its socket has no reader any more
    ::close(f.fd);
    f.fd = -1;
  }
  stopWriter = true;
  writer.join();

  EXPECT_GT(served.watches.load(), kFollowers);
  EXPECT_GT(served.resumed.load(), 0);
  EXPECT_EQ(served.resumedWithReset.load(), 0);
  EXPECT_GT(writes.load(), 100);

  // The last resume, here: catch up from the committed cursor to synced.
  auto dst = db::DB::OpenConfig(followerTable(dstDir));
  ASSERT_TRUE(dst) << dst.error().message();
  auto store = std::make_shared<FileCursorStore>(cursorPath);
  auto sink = NewTableSink(*dst, "main", store);
  ASSERT_TRUE(sink);
  const std::string committed = (*sink)->Cursor();
  ASSERT_FALSE(committed.empty());
  auto w = (*src)->Watch(nullptr, committed);
  ASSERT_TRUE(w);
  bool sawReset = false, sawSynced = false;
  std::uint64_t ver = 0;
  (*w)([&](const WatchEvent& e) {
    if (e.Kind == WatchKind::Reset) sawReset = true;
    auto [c, ok] = ChangeFromWatch(e, "main", ++ver);
    if (!ok) return false;
    EXPECT_TRUE((*sink)->Apply(c));
    if (c.Kind == kSynced) sawSynced = true;
    return !sawSynced;
  });
  EXPECT_TRUE(sawSynced);
  EXPECT_FALSE(sawReset);
  EXPECT_EQ(*store->Load(), (*sink)->Cursor());
  EXPECT_EQ(contents(**dst), contents(**src));
  ASSERT_TRUE((*dst)->Close());
}

}  // namespace
}  // namespace rovel::replicate
