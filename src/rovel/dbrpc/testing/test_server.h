// Test helpers: a server with recording operations, reached by a Client over
// either transport.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/bulk_turns.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/server/server.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"

namespace rovel::dbrpc::testing {

// Diagnostics (16) echoes its payload; Explain (17) throws; ListTables (21)
// sleeps the payload's u32 milliseconds and answers with it; Query (10) writes
// the payload's u32 count of items, every payload u32 ms apart, until
// cancelled, with a bulk turn; Ordered (14) writes nothing; PrimaryKey (84) answers a reply of
// the payload's u32 bytes. Everything else answers done and is recorded.
class RecordingOps : public Operations {
 public:
  std::mutex mu;  // guards ran
  std::multiset<uint8_t> ran;
  std::atomic<int> produced{0};

  void note(uint8_t c) {
    std::lock_guard l(mu);
    ran.insert(c);
  }
  bool didRun(uint8_t c) {
    std::lock_guard l(mu);
    return ran.contains(c);
  }
  void streamed(Request& r, const FrameWriter& w) override {
    note(r.code);
    if (r.code == 10) {
      base::ClaimBulkTurn();  // as a scan of a large table does
      const uint32_t n = r.payload.u32();
      const uint32_t gap = r.payload.u32();
      for (uint32_t i = 0; i < n && !r.ctx->Done(); ++i) {
        std::string f = resp(r.id, kStatusItem);
        putStr(f, "item" + std::to_string(i));
        w(std::move(f));
        produced.fetch_add(1);
        if (gap) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
      }
      if (!r.ctx->Done()) w(resp(r.id, kStatusEnd));
      return;
    }
    if (r.code == 14) return;
    if (r.code == 84) {
      std::string f = resp(r.id, kStatusOK);
      f.append(r.payload.u32(), 'p');
      w(std::move(f));
      return;
    }
    w(resp(r.id, replyKind(r.code) == ReplyKind::Single ? kStatusOK : kStatusEnd));
  }
  std::string handle(Request& r) override {
    note(r.code);
    if (r.code == 16) {
      std::string f = resp(r.id, kStatusOK);
      f += r.payload.rest();
      return f;
    }
    if (r.code == 17) throw std::runtime_error("boom");
    if (r.code == 21) {
      const uint32_t ms = r.payload.u32();
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::string f = resp(r.id, kStatusOK);
      putU32(f, ms);
      return f;
    }
    return resp(r.id, kStatusOK);
  }
};

enum class Transport { Stream, Tolvan };
inline const char* TransportName(Transport t) { return t == Transport::Stream ? "Stream" : "Tolvan"; }

// A server serving one connection in its own thread, and a client on it.
struct Loopback {
  std::shared_ptr<RecordingOps> ops = std::make_shared<RecordingOps>();
  std::shared_ptr<Server> server;
  std::shared_ptr<MsgConn> serverSide;
  std::shared_ptr<Client> client;
  std::thread serving;
  base::Status served;

  Loopback(Transport t, ServeOptions opts = {}, std::vector<Client::Option> copts = {},
           std::shared_ptr<Catalog> cat = nullptr) {
    server = Server::New(std::move(cat), ops);
    server->CloseGrace = std::chrono::milliseconds(400);
    auto p = tolvan::stream::SocketPair();
    EXPECT_TRUE(p.has_value());
    std::shared_ptr<tolvan::stream::NetConn> a = std::move(p->first), b = std::move(p->second);
    std::unique_ptr<MsgConn> cside;
    if (t == Transport::Stream) {
      serverSide = NewStreamConn(a);
      cside = NewStreamConn(b);
    } else {
      auto sa = std::make_shared<tolvan::stream::Stream>(a);
      auto sb = std::make_shared<tolvan::stream::Stream>(b);
      sa->FinalizeDigests();
      sb->FinalizeDigests();
      serverSide = NewTolvanConn(base::Context::Background(), sa);
      cside = NewTolvanConn(base::Context::Background(), sb);
    }
    if (copts.empty())
      copts.push_back(Client::WithPeerSessionAttrs(server->SessionAttrs()));
    client = Client::NewClient(std::move(cside), std::move(copts));
    serving = std::thread([this, opts] { served = server->ServeConnOpts(serverSide, opts); });
  }
  ~Loopback() {
    (void)client->Close();
    server->Close();
    serving.join();
  }
};

}  // namespace rovel::dbrpc::testing
