// Test helper: a database server in a forked child process, serving the table
// in a directory as "ads" on a free loopback port, so that a test can kill it
// with SIGKILL at a moment of its choosing and reopen the directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rovel/db/db.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "tolvan/stream/net.h"

namespace rovel::dbrpc::testing {

struct ChildOptions {
  // The operations served (none: the default ones).
  std::function<std::shared_ptr<Operations>(const std::shared_ptr<MapCatalog>&)> ops;
  ServeOptions serve;
  // TMPDIR of the child, when set.
  std::string tmpDir;
};

// A served child process, killed and reaped on every way out.
class Child {
 public:
  Child(const std::string& dir, ChildOptions opts = {}) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      serve(dir, p[1], opts);
    }
    ::close(p[1]);
    if (::read(p[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(p[0]);
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int port() const { return port_; }
  // Waits for the child's end; its wait status.
  int wait() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  std::shared_ptr<Client> connect() {
    auto nc = tolvan::stream::Dial(base::Context::Background(), "127.0.0.1:" + std::to_string(port_),
                                   std::chrono::seconds(5));
    EXPECT_TRUE(nc.has_value());
    if (!nc) return nullptr;
    return Client::NewClient(NewStreamConn(std::shared_ptr<tolvan::stream::NetConn>(std::move(*nc))));
  }

 private:
  // Writes the port to fd and serves until killed.
  [[noreturn]] static void serve(const std::string& dir, int fd, const ChildOptions& opts) {
    if (!opts.tmpDir.empty()) ::setenv("TMPDIR", opts.tmpDir.c_str(), 1);
    db::TableConfig cfg;
    cfg.Dir = dir;
    auto d = db::DB::OpenConfig(std::move(cfg));
    if (!d) _exit(2);
    auto cat = std::make_shared<MapCatalog>();
    cat->Add("ads", *d);
    auto server = Server::New(cat, opts.ops ? opts.ops(cat) : nullptr);
    auto ln = tolvan::stream::Listener::Listen("127.0.0.1:0");
    if (!ln) _exit(3);
    const int port = (*ln)->port();
    if (::write(fd, &port, sizeof port) != sizeof port) _exit(4);
    ::close(fd);
    for (;;) {
      auto conn = (*ln)->Accept();
      if (!conn) _exit(5);
      std::shared_ptr<tolvan::stream::NetConn> nc = std::move(*conn);
      std::thread([server, nc, so = opts.serve] { (void)server->ServeConnOpts(NewStreamConn(nc), so); }).detach();
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace rovel::dbrpc::testing
