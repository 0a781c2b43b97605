/*
 * Runs one server process per node and makes the client calls against them. A node's home, process
 * and pause flag sit at the same index in three vectors, and its configuration has to be written
 * before start launches it. DBClient opens its session on first use and drops it when a call
 * fails, so the next call dials again. AskLeader and ApplyBatch instead send control requests
 * through Exchange and keep no session.
 */
#include "cluster.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "ha/consistent/consistent.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"
#include "server/control_record.h"

namespace hatest {
namespace {

using namespace std::chrono_literals;
namespace dbrpc = rovel::dbrpc;

constexpr int64_t kControlCommand = 74003;

std::string Tail(const std::string& text, std::size_t n = 3000) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

// Both kinds of client claim the same user, "alice", who is also the Owner in RecordText. The
// method must stay among those that configure enables on the servers.
tolvan::security::SecurityConfig ClientSecurity(int64_t command) {
  tolvan::security::SecurityConfig cc;
  cc.AuthMethods = {"CLAIMTOBE"};
  cc.User = "alice";
  cc.Command = command;
  cc.Authentication = "OPTIONAL";
  cc.Encryption = "PREFERRED";
  cc.Integrity = "PREFERRED";
  return cc;
}

base::Result<std::shared_ptr<rovel::Rovel>> Exchange(const base::ContextPtr& ctx, const std::string& addr,
                                                     const rovel::Rovel& request) {
  return server::askControl(ctx, addr, kControlCommand, ClientSecurity(kControlCommand), request, 5s);
}

}  // namespace

Cluster::Cluster(Network& net, std::string program, std::string root)
    : net_(net), program_(std::move(program)), root_(std::move(root)) {
  for (int i = 0; i < net.size(); i++) {
    const std::string dir = root_ + "/node" + std::to_string(i);
    std::filesystem::create_directories(dir);
    homes_.push_back(std::make_unique<velmardb_home::Home>(program_, dir));
    // An empty process holds the slot, so index i is valid in all three vectors before start.
    procs_.emplace_back();
    paused_.push_back(false);
  }
}

// A test that returns early, as on a failed ASSERT, never reaches stopAll; its servers end here.
Cluster::~Cluster() {
  for (auto& p : procs_) p.kill();
}

std::string Cluster::addr(int i) const { return net_.addr(i) + ":" + std::to_string(kPort); }

int Cluster::indexOf(const std::string& a) const {
  for (int i = 0; i < size(); i++) {
    if (addr(i) == a) return i;
  }
  return -1;
}

// extra comes last, after the shared access settings.
void Cluster::configure(int i, const std::string& extra) {
  const std::string who = "*/10.77.0.*";
  homes_[i]->configure("SEC_DEFAULT_AUTHENTICATION_METHODS = CLAIMTOBE\nSEC_CLIENT_AUTHENTICATION_METHODS = CLAIMTOBE\n"
                       "ALLOW_READ = " + who + "\nALLOW_WRITE = " + who + "\nALLOW_DAEMON = " + who +
                       "\nALLOW_ADMINISTRATOR = " + who + "\n" + extra);
}

bool Cluster::start(int i) {
  velmardb_home::Home& h = *homes_[i];
  // On a restart, the address left by the previous run would otherwise end the wait below before
  // the new server is up.
  h.clearAddress();
  // A node killed while paused still has its flag set, but the new process is not stopped.
  paused_[i] = false;
  procs_[i] = net_.run(i, program_, {"velmardb", "-listen", addr(i)},
                       velmardb_home::ChildEnv({"VELMAR_CONFIG=" + h.configPath()}), h.outPath());
  if (!procs_[i].running()) return false;
  return !h.waitAddress(procs_[i], 300s, 20ms).empty();
}

void Cluster::kill(int i) { procs_[i].kill(); }

// The kernel keeps a stopped process's sockets open, so peers meet silence rather than a closed
// connection.
void Cluster::pause(int i) {
  procs_[i].signal(SIGSTOP);
  paused_[i] = true;
}

void Cluster::resume(int i) {
  procs_[i].signal(SIGCONT);
  paused_[i] = false;
}

std::vector<int> Cluster::stopAll() {
  std::vector<int> bad;
  for (int i = 0; i < size(); i++) {
    if (!procs_[i].running()) continue;
    // A stopped process does not act on SIGTERM until it is continued, so waiting for it would run
    // out the time.
    if (paused_[i]) resume(i);
    procs_[i].signal(SIGTERM);
  }
  // Waiting starts only after the signals are sent, so the nodes shut down side by side instead of
  // one after another.
  for (int i = 0; i < size(); i++) {
    if (!procs_[i].running()) continue;
    if (velmardb_home::ExitCode(procs_[i].wait(120s)) != 0) bad.push_back(i);
  }
  return bad;
}

std::string Cluster::tails() const {
  std::string out;
  for (int i = 0; i < size(); i++) {
    out += "---- node " + std::to_string(i) + " log:\n" + Tail(homes_[i]->log()) + "\n---- node " +
           std::to_string(i) + " output:\n" + Tail(homes_[i]->out(), 1500) + "\n";
  }
  return out;
}

// KeyIn and ValueIn search for this exact spelling, so change them together. The key is inserted
// unescaped and must hold no double quote.
std::string RecordText(const std::string& key, int64_t v) {
  return "Owner = \"alice\"\nK = \"" + key + "\"\nV = " + std::to_string(v) + "\n";
}

std::string KeyIn(const std::string& text) {
  const std::size_t at = text.find("K = \"");
  if (at == std::string::npos) return "";
  // The 5 skips K = and the opening quote. With K = "first" at position 0, the closing quote is at
  // 10 and the length is 10 - 0 - 5 = 5.
  const std::size_t end = text.find('"', at + 5);
  return end == std::string::npos ? "" : text.substr(at + 5, end - at - 5);
}

std::optional<int64_t> ValueIn(const std::string& text) {
  const std::size_t at = text.find("V = ");
  if (at == std::string::npos) return std::nullopt;
  // atoll stops at the first character that is not a digit, so "V = 42" followed by a newline
  // gives 42.
  return std::atoll(text.c_str() + at + 4);
}

base::Status DBClient::connect() {
  if (c_) return {};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit_);
  auto nc = tolvan::stream::Dial(ctx, addr_, limit_);
  if (!nc) {
    cancel();
    return std::unexpected(nc.error());
  }
  auto st = std::make_shared<tolvan::stream::Stream>(std::shared_ptr<tolvan::stream::NetConn>(std::move(*nc)));
  tolvan::security::SecurityConfig cc = ClientSecurity(velmardb_home::kDBCommand);
  cc.WantSessionAttrs = dbrpc::ClientSessionAttrNames();
  tolvan::security::Authenticator a(cc, st.get());
  auto neg = a.ClientHandshake(ctx);
  cancel();
  if (!neg) return std::unexpected(neg.error());
  // The connection outlives this call, so it gets the background context; ctx covers only dialling
  // and the handshake and is already cancelled.
  c_ = dbrpc::Client::NewClient(dbrpc::NewTolvanConn(base::Context::Background(), st),
                                {dbrpc::Client::WithPeerSessionAttrs(neg->SessionAttrs)});
  return {};
}

base::Status DBClient::put(const std::string& key, int64_t v) {
  if (auto st = connect(); !st) return st;
  // The clock starts after connect, which has a limit_ of its own, so a call that must dial can
  // take up to twice limit_.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit_);
  // The lambda gives the early returns one exit, where the context is cancelled and a failed
  // session dropped.
  base::Status st = [&]() -> base::Status {
    auto tx = dbrpc::BeginTable(c_, ctx, table_);
    if (!tx) return std::unexpected(tx.error());
    if (auto s = tx->NewRovel(ctx, key, RecordText(key, v)); !s) return s;
    return tx->Commit(ctx);
  }();
  cancel();
  if (!st) c_.reset();
  return st;
}

base::Result<Values> DBClient::readAll() {
  if (auto st = connect(); !st) return std::unexpected(st.error());
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit_);
  auto out = [&]() -> base::Result<Values> {
    Values vals;
    auto tx = dbrpc::BeginTable(c_, ctx, table_);
    if (!tx) return std::unexpected(tx.error());
    // The constraint "true" matches all records; the lookups then run in the same transaction as
    // this listing.
    auto [keys, err] = tx->KeysWhere(ctx, "true");
    if (err) return std::unexpected(*err);
    for (const std::string& k : keys) {
      auto got = tx->LookupRovel(ctx, k);
      if (!got) return std::unexpected(got.error());
      // A key whose record is not found is left out, while a record without a value stays in the
      // map as nullopt.
      if (got->Found) vals[k] = ValueIn(got->Text);
    }
    (void)tx->Abort(ctx);
    return vals;
  }();
  cancel();
  if (!out) c_.reset();
  return out;
}

base::Result<std::vector<std::string>> DBClient::archive(const std::string& name) {
  if (auto st = connect(); !st) return std::unexpected(st.error());
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit_);
  auto out = dbrpc::ArchiveQuery(c_, ctx, name, "true", 0);
  cancel();
  if (!out) c_.reset();
  return out;
}

// Asks this one node and follows no redirect, so the answer is its own view, which may differ from
// another node's during a fault. A reply without the attribute gives an empty string, not an
// error.
base::Result<std::string> AskLeader(const std::string& addr, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  auto req = rovel::Rovel::New();
  req->InsertAttrString("ControlOp", "leader");
  auto reply = Exchange(ctx, addr, *req);
  cancel();
  if (!reply) return std::unexpected(reply.error());
  return (*reply)->EvaluateAttrString("LeaderAddress").value_or("");
}

base::Status ApplyBatch(const std::string& addr, const consistent::Batch& b, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  // Exchange carries each request with its own 5s, while the one ctx bounds the whole chain of
  // redirects by limit.
  consistent::ControlClient cc{addr, Exchange, consistent::kDefaultMaxRedirects, {}};
  base::Status st = cc.Apply(ctx, b);
  cancel();
  return st;
}

}  // namespace hatest
