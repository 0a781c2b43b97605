// Test helper: a database protocol server whose attribute type profiles and
// record-text query answer what the test sets, reached by a Client over a
// socket pair, so that an export can run without a store.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "arrowstream/export.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/transport.h"
#include "tolvan/stream/net.h"

namespace arrowstream::fake {

namespace dbrpc = rovel::dbrpc;

// A server that answers the attribute type profiles with a fixed report and
// the record-text query with fixed texts, and remembers what it was asked.
class FakeOps : public dbrpc::Operations {
 public:
  std::string profileJSON = R"({"profiles":[],"sampled":0})";
  std::string profileRefusal;  // not empty: the profile request is refused with it
  std::vector<std::string> texts;
  std::string queryRefusal;  // not empty: the query fails with it after the texts

  std::mutex mu;  // guards what follows
  std::vector<uint8_t> ops;
  std::string table, constraint;
  int32_t limit = -1;
  uint32_t sample = 0;
  size_t sent = 0;

  std::string handle(dbrpc::Request& r) override {
    std::lock_guard l(mu);
    ops.push_back(r.code);
    if (r.code != static_cast<uint8_t>(dbrpc::op::AttrTypes)) return dbrpc::resp(r.id, dbrpc::kStatusBadRequest);
    table = r.payload.str();
    sample = r.payload.u32();
    if (!profileRefusal.empty()) return dbrpc::respErr(r.id, profileRefusal);
    std::string f = dbrpc::resp(r.id, dbrpc::kStatusOK);
    dbrpc::putStr(f, profileJSON);
    return f;
  }
  void streamed(dbrpc::Request& r, const dbrpc::FrameWriter& w) override {
    {
      std::lock_guard l(mu);
      ops.push_back(r.code);
      if (r.code != static_cast<uint8_t>(dbrpc::op::Query)) return w(dbrpc::resp(r.id, dbrpc::kStatusBadRequest));
      table = r.payload.str();
      limit = r.payload.i32();
      constraint = r.payload.str();
    }
    for (const auto& t : texts) {
      if (r.ctx->Done()) return;
      std::string f = dbrpc::resp(r.id, dbrpc::kStatusItem);
      dbrpc::putStr(f, t);
      w(std::move(f));
      std::lock_guard l(mu);
      ++sent;
    }
    if (!queryRefusal.empty()) w(dbrpc::respErr(r.id, queryRefusal));
    w(dbrpc::resp(r.id, dbrpc::kStatusEnd));
  }
};

struct Served {
  std::shared_ptr<FakeOps> ops = std::make_shared<FakeOps>();
  std::shared_ptr<dbrpc::Server> server;
  std::shared_ptr<dbrpc::Client> client;
  std::thread serving;

  Served() {
    server = dbrpc::Server::New(nullptr, ops);
    server->CloseGrace = std::chrono::milliseconds(400);
    auto p = tolvan::stream::SocketPair();
    EXPECT_TRUE(p.has_value());
    std::shared_ptr<dbrpc::MsgConn> sside = dbrpc::NewStreamConn(std::move(p->first));
    client = dbrpc::Client::NewClient(dbrpc::NewStreamConn(std::move(p->second)),
                                      {dbrpc::Client::WithPeerSessionAttrs(server->SessionAttrs())});
    serving = std::thread([s = server, sside] { (void)s->ServeConnOpts(sside, {}); });
  }
  ~Served() {
    (void)client->Close();
    server->Close();
    serving.join();
  }
  std::pair<Result, base::Status> run(const Options& o, std::ostream& out) {
    return Export(base::Context::Background(), client, out, o);
  }
  std::vector<uint8_t> opsRun() {
    std::lock_guard l(ops->mu);
    return ops->ops;
  }
};

}  // namespace arrowstream::fake
