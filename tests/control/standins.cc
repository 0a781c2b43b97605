#include "standins.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "server/control_record.h"
#include "tolvan/security/security.h"

namespace control_standins {

using namespace std::chrono_literals;

void Requests::add(const rovel::Rovel& request) {
  // A copy over the request's tree, which no one changes once received.
  auto copy = rovel::Rovel::FromAST(request.AST());
  // The copy is made before locking, so the mutex is held just for the append.
  std::lock_guard l(mu_);
  seen_.push_back(std::move(copy));
}

// Returns a copy of the list, so a test can walk it while requests still arrive; the records
// themselves are shared.
std::vector<std::shared_ptr<rovel::Rovel>> Requests::all() const {
  std::lock_guard l(mu_);
  return seen_;
}

// Gives an empty record, not null, when nothing has arrived, so callers may dereference the
// result.
std::shared_ptr<rovel::Rovel> Requests::last() const {
  std::lock_guard l(mu_);
  return seen_.empty() ? rovel::Rovel::New() : seen_.back();
}

CommandHost::CommandHost() {
  auto sc = std::make_shared<tolvan::security::SecurityConfig>();
  sc->AuthMethods = {"CLAIMTOBE", "FS"};
  sc->Authentication = "OPTIONAL";
  sc->Encryption = "OPTIONAL";
  sc->Integrity = "OPTIONAL";
  sc->UIDDomain = "example.org";
  server_ = tolvan::server::Server::New(sc);
  server_->HandshakeDeadline = 10s;
  // Says yes to every question, so the levels named at registration, such as DAEMON or WRITE, do
  // not turn a test's client away.
  server_->Authorizer = [](const std::string&, const std::string&, const std::string&) { return true; };
  // Port 0 lets the system pick a free port, which is why the address is read back from the
  // listener.
  auto l = tolvan::stream::Listener::Listen("127.0.0.1:0");
  if (!l) return;  // addr() stays empty and the test says so
  listener_ = std::move(*l);
  addr_ = listener_->Addr();
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
  // Started last, because the thread uses the context and the listener set just above.
  serving_ = std::thread([this] { (void)server_->Serve(ctx_, *listener_); });
}

// The order matters: cancelling ends Serve, without which the join would block, and the wait for
// idle comes once no more connections are accepted. After a failed listen there is neither a
// cancel function nor a thread, hence the two checks.
CommandHost::~CommandHost() {
  if (cancel_) cancel_();
  if (serving_.joinable()) serving_.join();
  server_->WaitIdle();
}

namespace {

// A missing attribute, or one that is not a string, reads as empty, so handlers treat both like an
// empty value.
std::string text(const rovel::Rovel& r, std::string_view attr) { return r.EvaluateAttrString(attr).value_or(""); }

std::shared_ptr<rovel::Rovel> okReply(std::string note) {
  auto r = rovel::Rovel::New();
  r->InsertAttrBool("Ok", true);
  r->InsertAttrString("Note", std::move(note));
  return r;
}

std::shared_ptr<rovel::Rovel> failReply(std::string err) {
  auto r = rovel::Rovel::New();
  r->InsertAttrBool("Ok", false);
  r->InsertAttrString("Error", std::move(err));
  return r;
}

// The coordinator's reply form, with Result and ErrorString where the scheduler's has Ok and
// Error. An empty err leaves ErrorString out.
std::shared_ptr<rovel::Rovel> resultReply(bool ok, std::string err) {
  auto r = rovel::Rovel::New();
  r->InsertAttrBool("Result", ok);
  if (!err.empty()) r->InsertAttrString("ErrorString", std::move(err));
  return r;
}

}  // namespace

std::shared_ptr<Scheduler> Scheduler::New(CommandHost& host) {
  auto s = std::make_shared<Scheduler>();
  server::registerControlRecord(host.server(), kScheduleCommand, {"DAEMON"}, "schedule control",
                                [s](const rovel::Rovel& req) { return s->handle(req); });
  return s;
}

std::set<std::string> Scheduler::names() const {
  std::lock_guard l(mu_);
  std::set<std::string> out;
  for (const auto& [n, _] : schedules_) out.insert(n);
  return out;
}

// One lock spans the lookup and the change, so of two creates of the same name arriving together
// one is refused. Action words are matched exactly, in lower case.
std::shared_ptr<rovel::Rovel> Scheduler::handle(const rovel::Rovel& request) {
  requests.add(request);
  const std::string action = text(request, "Action");
  const std::string name = text(request, "Name");
  std::lock_guard l(mu_);
  if (action == "create") {
    if (name.empty()) return failReply("a schedule needs a name");
    if (schedules_.contains(name)) return failReply("schedule " + base::Quote(name) + " already exists");
    schedules_[name] = text(request, "Every");
    return okReply("schedule " + base::Quote(name) + " created, every " + schedules_[name]);
  }
  if (action == "drop") {
    // The erase count doubles as the existence check: 0 means there was nothing to drop.
    if (schedules_.erase(name) == 0) return failReply("no schedule named " + base::Quote(name));
    return okReply("schedule " + base::Quote(name) + " dropped");
  }
  // Changes nothing and reports the count: with two schedules, "adopted 2 schedules".
  if (action == "adopt") return okReply("adopted " + std::to_string(schedules_.size()) + " schedules");
  return failReply("unknown schedule action " + base::Quote(action) + " (want create, drop or adopt)");
}

std::shared_ptr<Coordinator> Coordinator::New(CommandHost& host) {
  auto c = std::make_shared<Coordinator>();
  server::registerControlRecord(host.server(), kConsistentCommand, {"WRITE"}, "consistent control",
                                [c](const rovel::Rovel& req) { return c->HandleControlAs(req); });
  return c;
}

// A non-empty address turns redirects on; an empty one turns them off again.
void Coordinator::follow(std::string leaderAddr, std::string leaderID) {
  std::lock_guard l(mu_);
  leaderAddr_ = std::move(leaderAddr);
  leaderID_ = std::move(leaderID);
}

void Coordinator::own(std::string table) {
  std::lock_guard l(mu_);
  owned_.insert(std::move(table));
}

std::vector<std::string> Coordinator::applied() const {
  std::lock_guard l(mu_);
  return applied_;
}

// A batch is taken whole or not at all: every op is checked before the text is appended to the
// applied list.
std::shared_ptr<rovel::Rovel> Coordinator::HandleControlAs(const rovel::Rovel& request) {
  requests.add(request);
  const std::string op = text(request, "ControlOp");
  if (op != "apply") return resultReply(false, "unknown ControlOp " + base::Quote(op));
  const std::string batch = text(request, "Batch");
  // The false argument turns parse exceptions off; bad JSON comes back as a discarded value,
  // tested first below.
  nlohmann::json doc = nlohmann::json::parse(batch, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("ops") || !doc["ops"].is_array())
    return resultReply(false, "decoding batch: not a batch");
  std::lock_guard l(mu_);
  for (const auto& o : doc["ops"]) {
    // Must precede the lookup of "t", since value() throws on anything but an object.
    if (!o.is_object()) return resultReply(false, "decoding batch: an op is not an object");
    if (o.contains("w")) return resultReply(false, "batch ops may not carry wire records on this command");
    // An op without "t" counts as one on "ads", so owning "ads" also refuses {"ops":[{}]}.
    const std::string table = o.value("t", std::string("ads"));
    if (owned_.contains(table))
      return resultReply(false, "read-only table " + base::Quote(table) + ": another writer owns it");
  }
  // Comes after the op checks, so a bad batch or an owned table is refused even while following a
  // leader.
  if (!leaderAddr_.empty()) {
    auto r = resultReply(false, "");
    r->InsertAttrBool("Redirect", true);
    r->InsertAttrString("LeaderAddress", leaderAddr_);
    r->InsertAttrString("LeaderID", leaderID_);
    return r;
  }
  applied_.push_back(batch);
  return resultReply(true, "");
}

std::shared_ptr<Scripted> Scripted::New(CommandHost& host, int64_t command) {
  auto s = std::make_shared<Scripted>();
  server::registerControlRecord(host.server(), command, {"DAEMON"}, "scripted control",
                                [s](const rovel::Rovel& req) { return s->handle(req); });
  return s;
}

// Stays in force for all later requests until replaced. The pointer is kept, so later changes to
// the record show in replies.
void Scripted::reply(std::shared_ptr<rovel::Rovel> r) {
  std::lock_guard l(mu_);
  reply_ = std::move(r);
}

void Scripted::hold() {
  std::lock_guard l(mu_);
  held_ = true;
}

void Scripted::release() {
  std::lock_guard l(mu_);
  held_ = false;
  cv_.notify_all();
}

std::shared_ptr<rovel::Rovel> Scripted::handle(const rovel::Rovel& request) {
  requests.add(request);
  std::unique_lock l(mu_);
  // Waiting gives up the mutex, so the test can call reply() or release() meanwhile, and the reply
  // sent is the one set when the wait ends. After 30 seconds it answers even if still held, so a
  // missing release cannot hang the run.
  cv_.wait_for(l, 30s, [&] { return !held_; });
  return reply_;
}

}  // namespace control_standins
