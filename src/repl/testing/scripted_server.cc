#include "repl/testing/scripted_server.h"

#include "rovel/db/db.h"
#include "rovel/dbrpc/server/inspect_ops.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/transport.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/parser/parser.h"
#include "tolvan/stream/net.h"

namespace repl::testing {

ScriptFn NameListReply(std::vector<std::string> names) {
  return [names = std::move(names)](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
    std::string f = dbrpc::resp(r.id, dbrpc::kStatusOK);
    dbrpc::putU32(f, static_cast<uint32_t>(names.size()));
    for (const auto& n : names) dbrpc::putStr(f, n);
    w(std::move(f));
  };
}

void ScriptedOps::Refuse(dbrpc::op o) {
  std::lock_guard l(mu_);
  answers_.erase(static_cast<uint8_t>(o));
  refused_.insert(static_cast<uint8_t>(o));
}

void ScriptedOps::Answer(dbrpc::op o, ScriptFn fn) {
  std::lock_guard l(mu_);
  refused_.erase(static_cast<uint8_t>(o));
  answers_[static_cast<uint8_t>(o)] = std::move(fn);
}

void ScriptedOps::Serve(dbrpc::op o) {
  std::lock_guard l(mu_);
  refused_.erase(static_cast<uint8_t>(o));
  answers_.erase(static_cast<uint8_t>(o));
}

void ScriptedOps::AfterServed(dbrpc::op o, std::function<void()> fn) {
  std::lock_guard l(mu_);
  if (fn)
    after_[static_cast<uint8_t>(o)] = std::move(fn);
  else
    after_.erase(static_cast<uint8_t>(o));
}

std::vector<Recorded> ScriptedOps::Requests() {
  std::lock_guard l(mu_);
  return log_;
}

std::vector<Recorded> ScriptedOps::RequestsOf(dbrpc::op o) {
  std::lock_guard l(mu_);
  std::vector<Recorded> out;
  for (const auto& r : log_)
    if (r.Op == o) out.push_back(r);
  return out;
}

void ScriptedOps::ClearRequests() {
  std::lock_guard l(mu_);
  log_.clear();
}

std::optional<ScriptFn> ScriptedOps::take(const dbrpc::Request& r, bool& refused) {
  std::lock_guard l(mu_);
  dbrpc::reader copy = r.payload;
  log_.push_back({static_cast<dbrpc::op>(r.code), std::string(copy.rest())});
  refused = refused_.contains(r.code);
  auto it = answers_.find(r.code);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

void ScriptedOps::streamed(dbrpc::Request& r, const dbrpc::FrameWriter& w) {
  bool refused = false;
  auto fn = take(r, refused);
  if (refused) {
    w(dbrpc::resp(r.id, dbrpc::kStatusBadRequest));
    return;
  }
  if (fn) {
    (*fn)(r, w);
    return;
  }
  next_->streamed(r, w);
}

std::string ScriptedOps::handle(dbrpc::Request& r) {
  bool refused = false;
  auto fn = take(r, refused);
  if (refused) return dbrpc::resp(r.id, dbrpc::kStatusBadRequest);
  if (fn) {
    std::string out;
    (*fn)(r, [&out](std::string f) { out = std::move(f); });
    return out;
  }
  std::string out = next_->handle(r);
  std::function<void()> after;
  {
    std::lock_guard l(mu_);
    if (auto it = after_.find(r.code); it != after_.end()) after = it->second;
  }
  if (after) after();
  return out;
}

ScriptedServer::ScriptedServer() : cat_(std::make_shared<dbrpc::MapCatalog>()) {
  auto txn = std::make_shared<dbrpc::TxnOps>(cat_);
  auto inspect = std::make_shared<dbrpc::InspectOps>(cat_, txn);
  auto reads = std::make_shared<dbrpc::ReadOps>(cat_, inspect);
  ops_ = std::make_shared<ScriptedOps>(reads);
  AddTable("ads");
  server_ = dbrpc::Server::New(cat_, ops_);
  server_->CloseGrace = std::chrono::milliseconds(400);
}

ScriptedServer::~ScriptedServer() {
  for (auto& c : clients_) (void)c->Close();
  server_->Close();
  for (auto& t : serving_) t.join();
}

std::shared_ptr<rovel::db::DB> ScriptedServer::AddTable(const std::string& name) {
  auto d = rovel::db::DB::OpenConfig(rovel::db::TableConfig{});
  if (!d) return nullptr;
  cat_->Add(name, *d);
  return *d;
}

std::shared_ptr<rovel::db::DB> ScriptedServer::Table(std::string_view name) {
  auto t = std::dynamic_pointer_cast<dbrpc::DBTable>(cat_->Table(name));
  return t ? t->db : nullptr;
}

bool ScriptedServer::Put(std::string_view table, std::string_view key, std::string_view text) {
  auto d = Table(table);
  if (!d) return false;
  auto rec = rovel::parser::ParseRovel(text);
  if (!rec) return false;
  return d->Put(key, *rec).has_value();
}

std::shared_ptr<dbrpc::Client> ScriptedServer::Connect(const std::vector<dbrpc::Feature>* features,
                                                       bool administrator) {
  dbrpc::ServeOptions opts;
  opts.Administrator = administrator;
  return connectWith(features, opts);
}

std::shared_ptr<dbrpc::Client> ScriptedServer::ConnectDaemon() {
  dbrpc::ServeOptions opts;
  opts.Privileged = true;
  opts.Administrator = true;
  return connectWith(nullptr, opts);
}

std::shared_ptr<dbrpc::Client> ScriptedServer::connectWith(const std::vector<dbrpc::Feature>* features,
                                                           const dbrpc::ServeOptions& opts) {
  auto p = tolvan::stream::SocketPair();
  if (!p) return nullptr;
  std::shared_ptr<dbrpc::MsgConn> sside = dbrpc::NewStreamConn(std::move(p->first));
  auto attrs = features ? dbrpc::sessionAttrsFor(*features) : server_->SessionAttrs();
  auto c = dbrpc::Client::NewClient(dbrpc::NewStreamConn(std::move(p->second)),
                                    {dbrpc::Client::WithPeerSessionAttrs(std::move(attrs))});
  serving_.emplace_back([s = server_, sside, opts] { (void)s->ServeConnOpts(sside, opts); });
  clients_.push_back(c);
  return c;
}

}  // namespace repl::testing
