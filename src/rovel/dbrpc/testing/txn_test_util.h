// Test helpers: a server of transaction operations over in-memory tables,
// with any number of client connections on socket pairs.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "tolvan/stream/net.h"

namespace rovel::dbrpc::testing {

// A client on a socket pair whose other end server serves in a thread kept in serving.
inline std::shared_ptr<Client> connectTo(const std::shared_ptr<Server>& server, std::vector<std::thread>& serving,
                                         ServeOptions opts = {}) {
  auto p = tolvan::stream::SocketPair();
  EXPECT_TRUE(p.has_value());
  std::shared_ptr<MsgConn> sside = NewStreamConn(std::move(p->first));
  auto c = Client::NewClient(NewStreamConn(std::move(p->second)),
                             {Client::WithPeerSessionAttrs(server->SessionAttrs())});
  serving.emplace_back([server, sside, opts] { (void)server->ServeConnOpts(sside, opts); });
  return c;
}

struct TxnServer {
  std::shared_ptr<MapCatalog> cat = std::make_shared<MapCatalog>();
  std::shared_ptr<TxnOps> ops = std::make_shared<TxnOps>(cat);
  std::shared_ptr<Server> server;
  std::vector<std::thread> serving;

  TxnServer() {
    auto d = db::DB::OpenConfig(db::TableConfig{});
    EXPECT_TRUE(d.has_value());
    cat->Add("ads", *d);
    server = Server::New(cat, ops);
    server->CloseGrace = std::chrono::milliseconds(400);
  }
  ~TxnServer() {
    server->Close();
    for (auto& t : serving) t.join();
  }
  std::shared_ptr<db::DB> table(std::string_view name) {
    return std::dynamic_pointer_cast<DBTable>(cat->Table(name))->db;
  }
  std::shared_ptr<Client> connect(ServeOptions opts = {}) { return connectTo(server, serving, std::move(opts)); }
};

inline base::ContextPtr bg() { return base::Context::Background(); }

// A raw call: the reply's status and body.
inline Reply call(const std::shared_ptr<Client>& c, op o, const std::function<void(std::string&)>& fill) {
  auto rep = c->callCtx(bg(), [&](uint64_t id) {
    std::string f = req(id, o);
    fill(f);
    return f;
  });
  EXPECT_TRUE(rep.has_value());
  return rep ? *rep : Reply{};
}

// Whether a committed record of the table "ads" has the key.
inline bool committed(TxnServer& s, std::string_view key) {
  auto t = s.table("ads")->Begin();
  const bool has = t->LookupRovel(key).has_value();
  t->Abort();
  return has;
}

}  // namespace rovel::dbrpc::testing
