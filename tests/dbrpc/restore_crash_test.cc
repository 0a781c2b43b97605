// A server killed with SIGKILL at moments spread over a table restore it is
// applying: after each kill the table reopens with either its old contents or
// the uploaded ones, never a mix of the two.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "base/temp_dir.h"
#include "rovel/collections/collection.h"
#include "rovel/db/db.h"
#include "rovel/db/snapshot.h"
#include "rovel/dbrpc/server.h"
#include "rovel/dbrpc/snapshot_client.h"
#include "rovel/dbrpc/txn_ops.h"
#include "rovel/parser/parser.h"
#include "tolvan/stream/net.h"

namespace rovel::dbrpc {
namespace {

// Serves the table in dir as "ads" on a free loopback port, written to fd;
// spools go to spoolDir.
[[noreturn]] void serveChild(const std::string& dir, const std::string& spoolDir, int fd) {
  ::setenv("TMPDIR", spoolDir.c_str(), 1);
  db::TableConfig cfg;
  cfg.Dir = dir;
  auto d = db::DB::OpenConfig(std::move(cfg));
  if (!d) _exit(2);
  auto cat = std::make_shared<MapCatalog>();
  cat->Add("ads", *d);
  auto server = Server::New(cat);
  auto ln = tolvan::stream::Listener::Listen("127.0.0.1:0");
  if (!ln) _exit(3);
  const int port = (*ln)->port();
  if (::write(fd, &port, sizeof port) != sizeof port) _exit(4);
  ::close(fd);
  for (;;) {
    auto conn = (*ln)->Accept();
    if (!conn) _exit(5);
    std::shared_ptr<tolvan::stream::NetConn> nc = std::move(*conn);
    ServeOptions opts;
    opts.Privileged = true;
    std::thread([server, nc, opts] { (void)server->ServeConnOpts(NewStreamConn(nc), opts); }).detach();
  }
}

// A served child process, killed and reaped on every way out.
struct Child {
  pid_t pid = -1;
  int port = 0;
  Child(const std::string& dir, const std::string& spoolDir) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      serveChild(dir, spoolDir, p[1]);
    }
    ::close(p[1]);
    if (::read(p[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(p[0]);
  }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    (void)::waitpid(pid, &status, 0);
    pid = -1;
  }
  ~Child() { kill(); }
  std::shared_ptr<Client> connect() {
    auto nc = tolvan::stream::Dial(base::Context::Background(), "127.0.0.1:" + std::to_string(port),
                                   std::chrono::seconds(5));
    EXPECT_TRUE(nc.has_value());
    if (!nc) return nullptr;
    return Client::NewClient(NewStreamConn(std::shared_ptr<tolvan::stream::NetConn>(std::move(*nc))));
  }
};

constexpr int kOld = 3000, kNew = 5000;

// A snapshot of n records, every one of generation gen.
std::string snapshotOf(int n, std::string_view gen) {
  auto d = db::DB::OpenConfig(db::TableConfig{});
  EXPECT_TRUE(d.has_value());
  for (int i = 0; i < n; ++i) {
    auto r = parser::ParseRovel("[ Owner = \"alice\"; N = " + std::to_string(i) + "; Gen = \"" + std::string(gen) +
                                "\"; Pad = \"" + std::string(100, 'x') + "\" ]");
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE((*d)->Put("job" + std::to_string(i), *r));
  }
  std::ostringstream out;
  EXPECT_TRUE((*d)->Snapshot(out));
  return out.str();
}

// The generation of every record in dir, by count.
std::map<std::string, int> generations(const std::string& dir) {
  db::TableConfig cfg;
  cfg.Dir = dir;
  auto d = db::DB::OpenConfig(std::move(cfg));
  EXPECT_TRUE(d.has_value()) << d.error().message();
  std::map<std::string, int> gens;
  if (!d) return gens;
  (*d)->store().ForEachAd([&](std::string, ast::RovelPtr ad) {
    const std::string text = db::v1Text(ad);
    const bool o = text.find("\"old\"") != std::string::npos, n = text.find("\"new\"") != std::string::npos;
    gens[o == n ? "?" : o ? "old" : "new"]++;
    return true;
  });
  EXPECT_TRUE((*d)->Close());
  return gens;
}

TEST(RestoreCrash, KilledRestoreLeavesOldOrNew) {
  base::TempDir dir, spool;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_FALSE(spool.path().empty());
  const std::map<std::string, std::string> snaps = {{"old", snapshotOf(kOld, "old")}, {"new", snapshotOf(kNew, "new")}};
  const std::map<std::string, int> sizes = {{"old", kOld}, {"new", kNew}};
  {
    db::TableConfig cfg;
    cfg.Dir = dir.path();
    auto d = db::DB::OpenConfig(std::move(cfg));
    ASSERT_TRUE(d.has_value());
    std::istringstream in(snaps.at("old"));
    ASSERT_TRUE((*d)->Restore(in));
    ASSERT_TRUE((*d)->Close());
  }
  std::string current = "old";
  auto bg = base::Context::Background();
  // One restore run to its end gives the time the kills are spread over.
  std::chrono::nanoseconds full{0};
  {
    Child child(dir.path(), spool.path());
    ASSERT_GT(child.port, 0);
    auto c = child.connect();
    ASSERT_TRUE(c);
    std::istringstream in(snaps.at("new"));
    const auto t0 = std::chrono::steady_clock::now();
    auto st = RestoreTable(c, bg, "ads", in);
    full = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(st.has_value()) << st.error().message();
    (void)c->Close();
    child.kill();
    current = "new";
    EXPECT_EQ(generations(dir.path()), (std::map<std::string, int>{{"new", kNew}}));
  }
  constexpr int kRuns = 12;
  int sawOld = 0, sawNew = 0;
  for (int i = 0; i < kRuns; ++i) {
    const std::string target = current == "old" ? "new" : "old";
    const auto delay = full * (i + 1) / kRuns * 3 / 2;
    SCOPED_TRACE("run " + std::to_string(i) + ", kill after " + std::to_string(delay.count() / 1000) + " us");
    Child child(dir.path(), spool.path());
    ASSERT_GT(child.port, 0);
    auto c = child.connect();
    ASSERT_TRUE(c);
    std::thread upload([&] {
      std::istringstream in(snaps.at(target));
      (void)RestoreTable(c, bg, "ads", in);
    });
    std::this_thread::sleep_for(delay);
    child.kill();
    upload.join();
    (void)c->Close();
    auto gens = generations(dir.path());
    ASSERT_EQ(gens.size(), 1u) << "a mix of generations";
    const std::string got = gens.begin()->first;
    ASSERT_TRUE(got == "old" || got == "new") << got;
    current = got;
    EXPECT_EQ(gens.begin()->second, sizes.at(current));
    (current == "old" ? sawOld : sawNew)++;
  }
  std::cout << "restore took " << full.count() / 1000 << " us; after the kills: " << sawOld << " old, " << sawNew
            << " new\n";
}

}  // namespace
}  // namespace rovel::dbrpc
