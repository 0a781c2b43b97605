// Test helpers: a server of the streamed reads over in-memory tables, its
// clients on socket pairs, and raw stream calls that keep every frame.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "rovel/db/db.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/dbrpc/testing/txn_test_util.h"
#include "rovel/parser/parser.h"
#include "tolvan/stream/net.h"

namespace rovel::dbrpc::testing {

// Runs streamed database reads end to end in one process: tables opened with a default config are
// filled through a catalogue, and clients read them over socket pairs served by background
// threads. A raw call sends one request and keeps the reply frames in arrival order, so a test can
// check items, error text and the way the stream ended. A second fixture builds on the first and
// puts another server over the same tables, through a catalogue that adds a view, its sealed
// archive and an archive table.
inline base::ContextPtr ctxBG() { return base::Context::Background(); }

struct ReadServer {
  // Must stay ahead of ops, whose initializer reads it. The server, ReadOps and TxnOps share this
  // one catalogue.
  std::shared_ptr<MapCatalog> cat = std::make_shared<MapCatalog>();
  std::shared_ptr<ReadOps> ops = std::make_shared<ReadOps>(cat, std::make_shared<TxnOps>(cat));
  std::shared_ptr<Server> server;
  std::vector<std::thread> serving;

  ReadServer() {
    // The table that put writes to when no name is given.
    add("ads");
    server = Server::New(cat, ops);
    server->CloseGrace = std::chrono::milliseconds(400);
  }
  ~ReadServer() {
    // Close comes before the joins, which wait for the serving threads to return; destroying a
    // thread that is still joinable would end the process.
    server->Close();
    for (auto& t : serving) t.join();
  }
  std::shared_ptr<db::DB> add(const std::string& name) {
    auto d = db::DB::OpenConfig(db::TableConfig{});
    EXPECT_TRUE(d.has_value());
    cat->Add(name, *d);
    return *d;
  }
  std::shared_ptr<db::DB> table(std::string_view name) {
    // The name must already be in the catalogue as a DBTable, because the result of the cast is
    // dereferenced at once.
    return std::dynamic_pointer_cast<DBTable>(cat->Table(name))->db;
  }
  void put(std::string_view key, std::string_view text, std::string_view name = "ads") {
    auto rec = parser::ParseRovel(text);
    // A failed ASSERT returns from put only, so the calling test runs on.
    ASSERT_TRUE(rec.has_value()) << text;
    ASSERT_TRUE(table(name)->Put(key, *rec).has_value());
  }
  std::shared_ptr<Client> connect(ServeOptions opts = {}) { return connectTo(server, serving, std::move(opts)); }
};

// Every frame of one streamed call, and how the stream ended.
struct Frames {
  // Parallel to body: entry i of both belongs to the same frame.
  std::vector<int32_t> status;
  std::vector<std::string> body;  // behind the head
  base::Status end;
  std::vector<std::string> items() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < status.size(); ++i)
      if (status[i] == kStatusItem) {
        reader r(body[i]);
        out.push_back(r.str());
      }
    return out;
  }
  // Text of the first error frame, or "" if none came.
  std::string error() const {
    for (size_t i = 0; i < status.size(); ++i)
      if (status[i] == kStatusError) {
        reader r(body[i]);
        return r.str();
      }
    return "";
  }
};

// fill appends the payload; stopAfter items: a Cancel is sent then.
inline Frames rawStream(const std::shared_ptr<Client>& c, op o, const std::function<void(std::string&)>& fill,
                        int cancelAfter = -1) {
  Frames out;
  auto call = c->callStream(ctxBG(), [&](uint64_t id) {
    std::string f = req(id, o);
    // The head with the call's id is already in f, so fill must only append.
    fill(f);
    return f;
  });
  EXPECT_TRUE(call.has_value());
  if (!call) return out;
  std::string f;
  int items = 0;
  // Any result but a frame ends the loop; streamEnd then tells why.
  while (call->entry->take(ctxBG(), f) == pending::Got::Frame) {
    auto h = respHeader(f);
    EXPECT_TRUE(h.has_value());
    if (!h) break;
    out.status.push_back(h->status);
    out.body.emplace_back(h->body.rest());
    // Only item frames are counted, and equality sends the Cancel once: with cancelAfter = 2 it
    // goes out at the second item, and the loop keeps collecting what still arrives. The default
    // -1 never matches.
    if (h->status == kStatusItem && ++items == cancelAfter) c->cancelStream(call->entry);
  }
  out.end = c->streamEnd(call->entry);
  return out;
}

// A catalogue with a view "v" over the table "backing" whose sealed archive is
// the table "sealed", and an archive table "arch".
class viewCatalog final : public Catalog, public ViewSealer {
 public:
  explicit viewCatalog(std::shared_ptr<MapCatalog> m) : m_(std::move(m)) {}
  std::shared_ptr<CatalogTable> Table(std::string_view name) override {
    // These names are hidden from direct lookup; the view and archive methods reach them through
    // m_ instead.
    if (name == "backing" || name == "sealed" || name == "archdata") return nullptr;
    return m_->Table(name);
  }
  std::vector<std::string> Tables() override { return m_->Tables(); }
  std::shared_ptr<CatalogArchive> ArchiveTable(std::string_view name) override {
    if (name != "arch") return nullptr;
    return std::make_shared<archive>(m_->Table("archdata"));
  }
  std::vector<std::string> ArchiveTables() override { return {"arch"}; }
  std::shared_ptr<CatalogTable> ViewBacking(std::string_view name) override {
    return name == "v" ? m_->Table("backing") : nullptr;
  }
  ViewSealer* viewSealer() override { return this; }
  std::shared_ptr<TableReader> SealedArchive(std::string_view view) override {
    if (view != "v") return nullptr;
    auto t = m_->Table("sealed");
    // The aliasing constructor points at the reader but shares ownership of t, so the table lives
    // as long as the returned pointer.
    return std::shared_ptr<TableReader>(t, t->Reader());
  }

 private:
  struct archive final : CatalogArchive {
    explicit archive(std::shared_ptr<CatalogTable> t) : t_(std::move(t)) {}
    void StopMaintenance() override {}
    TableReader* Reader() override { return t_->Reader(); }
    // Keeps the table alive behind the raw pointer that Reader hands out.
    std::shared_ptr<CatalogTable> t_;
  };
  std::shared_ptr<MapCatalog> m_;
};

struct ViewServer : ReadServer {
  std::shared_ptr<viewCatalog> vcat;
  std::shared_ptr<Server> vserver;
  ViewServer() {
    add("backing");
    add("sealed");
    add("archdata");
    vcat = std::make_shared<viewCatalog>(cat);
    vserver = Server::New(vcat, std::make_shared<ReadOps>(vcat, nullptr));
    vserver->CloseGrace = std::chrono::milliseconds(400);
    // The n ranges don't overlap, so a value shows its source: 0 to 2 backing, 10 and 11 sealed,
    // 100 archdata. put looks names up in cat, not vcat, so the hidden tables can be filled.
    for (int i = 0; i < 3; ++i) put("l" + std::to_string(i), "[ n = " + std::to_string(i) + " ]", "backing");
    for (int i = 0; i < 2; ++i) put("s" + std::to_string(i), "[ n = " + std::to_string(10 + i) + " ]", "sealed");
    put("a0", "[ n = 100 ]", "archdata");
  }
  ~ViewServer() { vserver->Close(); }
  std::shared_ptr<Client> vconnect() {
    auto p = tolvan::stream::SocketPair();
    EXPECT_TRUE(p.has_value());
    std::shared_ptr<MsgConn> sside = NewStreamConn(std::move(p->first));
    auto c = Client::NewClient(NewStreamConn(std::move(p->second)));
    serving.emplace_back([this, sside] { (void)vserver->ServeConnOpts(sside, {}); });
    return c;
  }
};

}  // namespace rovel::dbrpc::testing
