// The database protocol's server on 127.0.0.1 for the benchmarks: a listener
// whose connections are served on threads of their own for as long as the
// process lives, and clients dialled to it.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/server/server.h"
#include "tolvan/stream/net.h"

namespace bench {

// A fresh directory under $TMPDIR (or /tmp) named after the benchmark.
inline std::string TempDir(const char* name) {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + name + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Listens on a free loopback port and serves every connection with opts.
inline std::unique_ptr<tolvan::stream::Listener> ServeLoopback(std::shared_ptr<rovel::dbrpc::Server> server,
                                                               rovel::dbrpc::ServeOptions opts = {}) {
  auto ln = tolvan::stream::Listener::Listen("127.0.0.1:0");
  if (!ln) std::abort();
  tolvan::stream::Listener* l = ln->get();
  std::thread([l, server, opts] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      std::shared_ptr<tolvan::stream::NetConn> conn = std::move(*c);
      std::thread([server, conn, opts] { (void)server->ServeConnOpts(rovel::dbrpc::NewStreamConn(conn), opts); })
          .detach();
    }
  }).detach();
  return std::move(*ln);
}

inline std::shared_ptr<rovel::dbrpc::Client> DialLoopback(const rovel::dbrpc::Server& server,
                                                          const std::string& addr) {
  auto c = tolvan::stream::Dial(base::Context::Background(), addr, std::chrono::seconds(2));
  if (!c) std::abort();
  return rovel::dbrpc::Client::NewClient(
      rovel::dbrpc::NewStreamConn(std::shared_ptr<tolvan::stream::NetConn>(std::move(*c))),
      {rovel::dbrpc::Client::WithPeerSessionAttrs(server.SessionAttrs())});
}

}  // namespace bench
