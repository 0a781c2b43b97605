// A server over a directory table killed after applying an idempotent commit
// and before answering it: after a restart the client's retry with the same
// token is answered done and the writes are there once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/temp_dir.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/dbrpc/server.h"
#include "rovel/dbrpc/tx.h"
#include "rovel/dbrpc/txn_ops.h"
#include "tolvan/stream/net.h"

namespace rovel::dbrpc {
namespace {

// Serves the table in dir on a free loopback port, written to fd; with
// dieAfterCommit the process kills itself after its first idempotent commit.
[[noreturn]] void serveChild(const std::string& dir, int fd, bool dieAfterCommit) {
  db::TableConfig cfg;
  cfg.Dir = dir;
  auto d = db::DB::OpenConfig(std::move(cfg));
  if (!d) _exit(2);
  auto cat = std::make_shared<MapCatalog>();
  cat->Add("ads", *d);
  auto ops = std::make_shared<TxnOps>(cat);
  if (dieAfterCommit) ops->afterIdempotentCommit = [] { ::raise(SIGKILL); };
  auto server = Server::New(cat, ops);
  auto ln = tolvan::stream::Listener::Listen("127.0.0.1:0");
  if (!ln) _exit(3);
  const int port = (*ln)->port();
  if (::write(fd, &port, sizeof port) != sizeof port) _exit(4);
  ::close(fd);
  for (;;) {
    auto conn = (*ln)->Accept();
    if (!conn) _exit(5);
    std::shared_ptr<tolvan::stream::NetConn> nc = std::move(*conn);
    std::thread([server, nc] { (void)server->ServeConn(NewStreamConn(nc)); }).detach();
  }
}

// A served child process, killed and reaped on every way out.
struct Child {
  pid_t pid = -1;
  int port = 0;
  Child(const std::string& dir, bool dieAfterCommit) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      serveChild(dir, p[1], dieAfterCommit);
    }
    ::close(p[1]);
    if (::read(p[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(p[0]);
  }
  int wait() {
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) pid = -1;
    return status;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)wait();
    }
  }
  std::shared_ptr<Client> connect() {
    auto nc = tolvan::stream::Dial(base::Context::Background(), "127.0.0.1:" + std::to_string(port),
                                   std::chrono::seconds(5));
    EXPECT_TRUE(nc.has_value());
    if (!nc) return nullptr;
    return Client::NewClient(NewStreamConn(std::shared_ptr<tolvan::stream::NetConn>(std::move(*nc))));
  }
};

TEST(IdempotentCommitCrash, RetryAfterRestartAppliesOnce) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto bg = base::Context::Background();
  {
    Child first(dir.path(), true);
    ASSERT_GT(first.port, 0);
    auto c = first.connect();
    ASSERT_TRUE(c);
    auto tx = Begin(c, bg);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->NewRovel(bg, "job1", "Owner = \"alice\"\nCount = 1"));
    auto st = tx->CommitIdempotent(bg, "token-1");
    EXPECT_FALSE(st);  // the server died before answering
    const int status = first.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    (void)c->Close();
  }
  Child second(dir.path(), false);
  ASSERT_GT(second.port, 0);
  auto c = second.connect();
  ASSERT_TRUE(c);
  auto retry = Begin(c, bg);
  ASSERT_TRUE(retry.has_value());
  ASSERT_TRUE(retry->NewRovel(bg, "job1", "Owner = \"alice\"\nCount = 2"));
  ASSERT_TRUE(retry->NewRovel(bg, "job2", "Owner = \"bob\""));
  ASSERT_TRUE(retry->CommitIdempotent(bg, "token-1"));
  auto look = Begin(c, bg);
  ASSERT_TRUE(look.has_value());
  auto count = look->LookupAttr(bg, "job1", "Count");
  ASSERT_TRUE(count.has_value());
  EXPECT_TRUE(count->Found);
  EXPECT_EQ(count->Text, "1");
  auto job2 = look->LookupRovel(bg, "job2");
  ASSERT_TRUE(job2.has_value());
  EXPECT_FALSE(job2->Found);
  ASSERT_TRUE(look->Abort(bg));
  // A new token still commits.
  auto fresh = Begin(c, bg);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(fresh->NewRovel(bg, "job3", "Owner = \"carol\""));
  ASSERT_TRUE(fresh->CommitIdempotent(bg, "token-2"));
  (void)c->Close();
}

}  // namespace
}  // namespace rovel::dbrpc
