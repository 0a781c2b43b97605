/*
 * Runs a collector on loopback with its own command server and serving thread, and lets a test
 * script what it answers. A connection passes the admission callback, then its command number
 * picks the query, update or watch handler, or one that does nothing. The three handlers store
 * what arrives in received_, and cv_ wakes a test blocked in WaitFor. Setters and handlers share
 * their state under mu_; handlers copy what they need while holding it and write to the client
 * after letting it go. The constructor ends with a probe connection that is kept out of the
 * counters, and the destructor stops serving before the shared state goes.
 */
#include "standin_collector.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/stream/stream.h"
#include "tolvan/watch/watch.h"

namespace velmarkit::standins {
namespace {

using namespace std::chrono_literals;

// One handler serves this whole list. The number does not influence the answer; it is only noted
// in the received entry, and the record's TargetType says what is wanted.
constexpr int64_t kQueryCommands[] = {48, 56, 71, 6, 5, 7, 43, 46, 12, 20, 78, 9, 50, 10, 74};
// Whether a record is held or withdraws another is decided in update by its MyType, not by which
// of these commands brought it.
constexpr int64_t kUpdateCommands[] = {0, 1, 2, 11, 19, 42, 45, 49, 55, 58, 59, 70, 77};
// 16 << 20 is 16777216, the size limit given to each read of a client's record.
constexpr int64_t kRecordCap = 16 << 20;

// Works on a copy. The cast to unsigned char is needed because std::tolower is undefined for a
// negative char, which bytes above 127 can be.
std::string folded(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// An attribute without a string value reads as empty, so two records of one type that both lack a
// Name count as the same record in holdLocked.
std::string stringAttr(const rovel::Rovel& r, std::string_view name) { return r.EvaluateAttrString(name).value_or(""); }

// Whether a record of MyType myType answers a query for target type target:
// a jobqd advertises itself under either of its two type names.
bool typeMatches(const std::string& target, const std::string& myType) {
  // Case is folded on both sides. The target "any" matches every record, whatever its type.
  const std::string t = folded(target), m = folded(myType);
  if (t == "any" || t == m) return true;
  const auto jobqd = [](const std::string& n) { return n == "scheduler" || n == "jobqd"; };
  // Both names must belong to the pair: target "Scheduler" takes a "Jobqd" record but not a
  // "VelmarDB" one.
  return jobqd(t) && jobqd(m);
}

// Records every frame written, for AnswerFrames.
class Recorder final : public tolvan::stream::StreamInterface {
 public:
  bool IsEncrypted() const override { return false; }
  base::Result<std::pair<std::string, bool>> ReadFrame(const base::ContextPtr&) override {
    return std::unexpected(base::Error::New("recorder: nothing to read"));
  }
  base::Status WriteFrame(const base::ContextPtr&, std::string_view payload, bool last) override {
    // The payload is only a view of the caller's bytes, so it is copied to outlive the call.
    frames.emplace_back(std::string(payload), last);
    return {};
  }
  std::vector<std::pair<std::string, bool>> frames;
};

// Writes 1 before each record and 0 after the last, all in one message. With two records and
// breakAfter 1, the client gets 1 and the first record, and then the error return takes the place
// of the rest. The default of -1 never breaks.
base::Status writeAnswer(const base::ContextPtr& ctx, tolvan::stream::StreamInterface* st,
                         const std::vector<std::shared_ptr<rovel::Rovel>>& ads, int breakAfter) {
  auto m = tolvan::message::Message::NewMessageForStream(st);
  for (size_t i = 0; i < ads.size(); i++) {
    // Tested before record i is written, so a breakAfter of 0 sends no record at all.
    if (breakAfter >= 0 && static_cast<int>(i) == breakAfter) {
      // Whatever is buffered goes out, then the connection drops mid-answer.
      VELMAR_TRY(m.FlushFrame(ctx, false));
      return std::unexpected(base::Error::New("stand-in collector: broke the answer"));
    }
    VELMAR_TRY(m.PutInt(ctx, 1));
    VELMAR_TRY(tolvan::message::PutRovel(m, ctx, *ads[i]));
  }
  // Reached when breakAfter is not below the number of records, such as 5 with two records. The
  // closing 0 must be left out here as well, or the client would take the answer for complete.
  if (breakAfter >= 0) {
    VELMAR_TRY(m.FlushFrame(ctx, false));
    return std::unexpected(base::Error::New("stand-in collector: broke the answer"));
  }
  VELMAR_TRY(m.PutInt(ctx, 0));
  return m.FinishMessage(ctx);
}

}  // namespace

std::vector<std::pair<std::string, bool>> AnswerFrames(const std::vector<std::shared_ptr<rovel::Rovel>>& ads) {
  // Uses the same writer as a live answer, so a test can take these frames, alter them and hand
  // them to SetRawAnswer.
  Recorder r;
  (void)writeAnswer(base::Context::Background(), &r, ads, -1);
  return std::move(r.frames);
}

StandInCollector::StandInCollector(CollectorOptions opts) : opts_(std::move(opts)) {
  auto cfg = std::make_shared<tolvan::security::SecurityConfig>();
  cfg->AuthMethods = {"CLAIMTOBE"};
  cfg->Authentication = "PREFERRED";
  cfg->UIDDomain = "example.org";
  server_ = tolvan::server::Server::New(cfg);
  server_->HandshakeDeadline = 10s;
  // The callback gets its own copy of the function instead of reaching through this.
  auto authorize = opts_.authorize;
  server_->Authorizer = [authorize](const std::string& level, const std::string&, const std::string& user) {
    return !authorize || authorize(level, user);
  };
  // The returned function undoes the admission when the connection ends, which keeps open_ equal
  // to the connections still there.
  server_->AdmitConnection = [this](tolvan::stream::NetConn&) -> base::Result<std::function<void()>> {
    // The constructor's probe leaves here, before the time and the counters are touched, so a new
    // collector reports 0 connections. Its release sets warmed_, which the constructor waits for.
    if (warming_.load()) return std::function<void()>([this] { warmed_ = true; });
    {
      std::lock_guard lock(mu_);
      // Only the first counted connection sets the time, and it does so before handshakeDelay is
      // slept.
      if (!firstConnection_) firstConnection_ = std::chrono::steady_clock::now();
    }
    connections_++;
    open_++;
    // Sleeping outside mu_ leaves the setters usable meanwhile, and the connection already shows
    // in both counters.
    if (opts_.handshakeDelay > 0ms) std::this_thread::sleep_for(opts_.handshakeDelay);
    return std::function<void()>([this] { open_--; });
  };
  // Asked for the no-op commands alone; the query, update and watch commands are registered
  // without it.
  auto registered = [this](int64_t c) {
    return std::find(opts_.unregistered.begin(), opts_.unregistered.end(), c) == opts_.unregistered.end();
  };
  for (int64_t c : kQueryCommands) {
    server_->Handle(c, [this](const base::ContextPtr& ctx, tolvan::server::Conn& conn) { return query(ctx, conn); },
                    {"READ"});
  }
  for (int64_t c : kUpdateCommands) {
    server_->Handle(c, [this](const base::ContextPtr& ctx, tolvan::server::Conn& conn) { return update(ctx, conn); },
                    {"ALLOW"});
  }
  server_->Handle(74000, [this](const base::ContextPtr& ctx, tolvan::server::Conn& conn) { return watch(ctx, conn); },
                  {"READ"});
  // Entry i is the level of command 60020 + i, so 60022 needs NEGOTIATOR. The ten entries and the
  // bounds of the loop below must change together.
  static const char* kLevels[] = {"READ", "WRITE", "NEGOTIATOR", "ADMINISTRATOR", "OWNER",
                                  "CONFIG", "DAEMON", "ADVERTISE_MACHD", "ADVERTISE_JOBQD", "ADVERTISE_MASTER"};
  auto nop = [](const base::ContextPtr&, tolvan::server::Conn&) -> base::Status { return {}; };
  if (registered(60011)) server_->Handle(60011, nop, {"ALLOW"});
  for (int64_t c = 60020; c <= 60029; c++) {
    if (registered(c)) server_->Handle(c, nop, {kLevels[c - 60020]});
  }
  // With port 0 in the default address the system picks a free port, so several collectors can run
  // at once; Addr() tells which one it was.
  listener_ = tolvan::stream::Listener::Listen(opts_.listenAddr).value();
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
  // The thread uses server_, listener_ and ctx_, so all three must be set before it starts.
  thread_ = std::thread([this] { (void)server_->Serve(ctx_, *listener_); });
  // Serve opens descriptors of its own before it accepts; a connection that
  // has come and gone shows they exist, so that a test counting descriptors
  // begins after them.
  auto probe = tolvan::stream::Dial(ctx_, listener_->Addr(), 10s);
  if (probe) {
    (void)(*probe)->Close();
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!warmed_.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }
  // Cleared even when the probe failed or the wait ran out, so that later connections are counted.
  warming_ = false;
}

StandInCollector::~StandInCollector() {
  // The order matters. Cancelling and closing give Serve its reason to return, the join waits for
  // that, and WaitIdle then waits for handlers, which still use mu_, cv_ and the lists of this
  // object.
  cancel_();
  listener_->Close();
  thread_.join();
  server_->WaitIdle();
}

void StandInCollector::SetAnswer(std::vector<std::shared_ptr<rovel::Rovel>> ads, int breakAfter) {
  std::lock_guard lock(mu_);
  answer_ = std::move(ads);
  breakAfter_ = breakAfter;
  // Raw frames win over records in query, so they must go for the new answer to take effect.
  rawAnswer_.clear();
}

void StandInCollector::SetRawAnswer(std::vector<std::pair<std::string, bool>> frames) {
  std::lock_guard lock(mu_);
  rawAnswer_ = std::move(frames);
}

void StandInCollector::SetAcks(std::vector<int64_t> acks) {
  std::lock_guard lock(mu_);
  acks_ = std::move(acks);
  // The new list starts at its first entry. An empty list differs from no call at all: each record
  // is then acked with 1.
  acksUsed_ = 0;
}

void StandInCollector::SetWatchEvents(std::vector<CollectorWatchEvent> events) {
  std::lock_guard lock(mu_);
  events_ = std::move(events);
}

void StandInCollector::ServeHeld(bool on) {
  std::lock_guard lock(mu_);
  serveHeld_ = on;
}

void StandInCollector::Hold(std::shared_ptr<rovel::Rovel> ad) {
  std::lock_guard lock(mu_);
  holdLocked(std::move(ad));
}

// Types are compared by name alone, so "scheduler" does not drop a record of type "jobqd",
// although an invalidation would.
bool StandInCollector::Drop(const std::string& myType, const std::string& name) {
  std::lock_guard lock(mu_);
  const auto before = held_.size();
  std::erase_if(held_, [&](const std::shared_ptr<rovel::Rovel>& h) {
    return folded(stringAttr(*h, "MyType")) == folded(myType) && folded(stringAttr(*h, "Name")) == folded(name);
  });
  return held_.size() != before;
}

std::vector<std::shared_ptr<rovel::Rovel>> StandInCollector::Held() {
  std::lock_guard lock(mu_);
  // The list is a copy, but its pointers lead to the records the collector itself holds.
  return held_;
}

void StandInCollector::holdLocked(std::shared_ptr<rovel::Rovel> ad) {
  // Entries of held_ are dereferenced without a check elsewhere, so a null one must not get in.
  if (!ad) return;
  const std::string type = folded(stringAttr(*ad, "MyType")), name = folded(stringAttr(*ad, "Name"));
  for (auto& h : held_) {
    if (folded(stringAttr(*h, "MyType")) == type && folded(stringAttr(*h, "Name")) == name) {
      // Replacing in place keeps the record's position, and with it the order of later answers.
      h = std::move(ad);
      return;
    }
  }
  held_.push_back(std::move(ad));
}

// An invalidation names the type and the daemon whose record goes.
void StandInCollector::invalidateLocked(const rovel::Rovel& q) {
  const std::string target = stringAttr(q, "TargetType"), name = folded(stringAttr(q, "Name"));
  // Without this return, an invalidation with no Name would remove the held records that have none
  // either.
  if (name.empty()) return;
  std::erase_if(held_, [&](const std::shared_ptr<rovel::Rovel>& h) {
    return typeMatches(target, stringAttr(*h, "MyType")) && folded(stringAttr(*h, "Name")) == name;
  });
}

// Goes through the held records in order and tests type, then Requirements, then projects. The
// caller must hold mu_.
std::vector<std::shared_ptr<rovel::Rovel>> StandInCollector::answerHeldLocked(const rovel::Rovel& q) const {
  const std::string target = stringAttr(q, "TargetType");
  const auto requirements = q.Lookup("Requirements");
  std::vector<std::string> projection;
  {
    std::string list = stringAttr(q, "Projection");
    // Commas become blanks, so "Name,MyAddress" and "Name MyAddress" both give two names, and
    // reading with >> yields no empty ones.
    for (auto& ch : list) ch = ch == ',' ? ' ' : ch;
    std::istringstream in(list);
    for (std::string n; in >> n;) projection.push_back(n);
  }
  const int64_t limit = q.EvaluateAttrInt("LimitResults").value_or(0);
  std::vector<std::shared_ptr<rovel::Rovel>> out;
  for (const auto& h : held_) {
    // Counts accepted records, not examined ones: with a limit of 2 and the first, third and
    // fourth matching, the first and third are returned. Zero, a negative number or no
    // LimitResults means no limit.
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    if (!typeMatches(target, stringAttr(*h, "MyType"))) continue;
    if (requirements) {
      // Evaluated with the whole held record in view. A result that is not a boolean, such as
      // undefined, excludes the record just as false does.
      auto ok = h->EvaluateExpr(requirements->AST()).BoolValue();
      if (!ok || !*ok) continue;
    }
    if (projection.empty()) {
      out.push_back(h);
      continue;
    }
    // The projection is built as a new record because the held one must stay whole; names it lacks
    // are simply left out.
    auto p = rovel::Rovel::New();
    for (const auto& n : projection) {
      if (auto e = h->Lookup(n)) p->InsertExpr(n, &*e);
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<CollectorReceived> StandInCollector::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

// pred runs with mu_ held, so it must look at its argument only; calling Received or another
// locking method from it would deadlock. The result is false if the limit passes first.
bool StandInCollector::WaitFor(const std::function<bool(const std::vector<CollectorReceived>&)>& pred,
                               std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(received_); });
}

std::chrono::steady_clock::time_point StandInCollector::FirstConnectionAt() {
  std::lock_guard lock(mu_);
  // The clock's epoch stands for no connection so far.
  return firstConnection_.value_or(std::chrono::steady_clock::time_point{});
}

void StandInCollector::push(CollectorReceived r) {
  {
    std::lock_guard lock(mu_);
    received_.push_back(std::move(r));
  }
  cv_.notify_all();
}

base::Status StandInCollector::query(const base::ContextPtr& ctx, tolvan::server::Conn& c) {
  auto in = tolvan::message::Message::NewMessageFromStream(c.Stream.get());
  VELMAR_ASSIGN_OR_RETURN(auto q, tolvan::message::GetRovelWithMaxSize(in, ctx, kRecordCap));
  // Recorded before the answer is written, so a test can wait for a query even if its answer is
  // broken off.
  push(CollectorReceived{c.Command, q, nullptr, c.AuthorizationUser(), false});
  std::vector<std::shared_ptr<rovel::Rovel>> ads;
  std::vector<std::pair<std::string, bool>> raw;
  int breakAfter = -1;
  {
    // A SetAnswer made after this block affects the next query, not the one being answered.
    std::lock_guard lock(mu_);
    if (serveHeld_) {
      ads = answerHeldLocked(*q);
    } else {
      ads = answer_;
      raw = rawAnswer_;
      breakAfter = breakAfter_;
    }
  }
  if (!raw.empty()) {
    for (const auto& [payload, last] : raw) VELMAR_TRY(c.Stream->WriteFrame(ctx, payload, last));
    return {};
  }
  return writeAnswer(ctx, c.Stream.get(), ads, breakAfter);
}

// Takes records until the client stops. The first message holds just the record, since its command
// was read before this handler ran; each later one starts with a command of its own.
base::Status StandInCollector::update(const base::ContextPtr& ctx, tolvan::server::Conn& c) {
  int64_t command = c.Command;
  bool first = true;
  for (;;) {
    auto in = tolvan::message::Message::NewMessageFromStream(c.Stream.get());
    bool leading = false;
    if (!first) {
      auto cmd = in.GetInt(ctx);
      if (!cmd) return {};  // the client is done with the connection
      command = *cmd;
      leading = true;
    }
    auto rec = tolvan::message::GetRovelWithMaxSize(in, ctx, kRecordCap);
    // Failing on the first record is an error, but after that it counts as the client having left.
    if (!rec) return first ? std::unexpected(rec.error()) : base::Status{};
    std::shared_ptr<rovel::Rovel> priv;
    // Anything left in the message after the record is its private companion. A failed peek is
    // taken as there being none.
    auto end = in.PeekEndOfMessage(ctx);
    if (end && !*end) {
      VELMAR_ASSIGN_OR_RETURN(priv, tolvan::message::GetRovelWithMaxSize(in, ctx, kRecordCap));
    }
    // The ack is chosen with the record's arrival, so a test that waits for
    // the record sees every ack of it already taken.
    std::optional<int64_t> ack;
    {
      std::lock_guard lock(mu_);
      // With acks 5 and 7, the records get 5, 7, 1, 1 and so on. The count belongs to the
      // collector, so it runs on across connections.
      if (acks_) ack = acksUsed_ < acks_->size() ? (*acks_)[acksUsed_++] : 1;
      if (serveHeld_) {
        // A record of MyType "Query" is a withdrawal; any other is an ad to hold.
        if (folded(stringAttr(**rec, "MyType")) == "query") {
          invalidateLocked(**rec);
        } else {
          holdLocked(*rec);
        }
      }
      received_.push_back(CollectorReceived{command, *rec, priv, c.AuthorizationUser(), leading});
    }
    cv_.notify_all();
    if (ack) {
      auto out = tolvan::message::Message::NewMessageForStream(c.Stream.get());
      VELMAR_TRY(out.PutInt(ctx, *ack));
      VELMAR_TRY(out.FinishMessage(ctx));
    }
    first = false;
  }
}

base::Status StandInCollector::watch(const base::ContextPtr& ctx, tolvan::server::Conn& c) {
  auto in = tolvan::message::Message::NewMessageFromStream(c.Stream.get());
  VELMAR_ASSIGN_OR_RETURN(auto req, tolvan::message::GetRovelWithMaxSize(in, ctx, kRecordCap));
  push(CollectorReceived{c.Command, req, nullptr, c.AuthorizationUser(), false});
  std::vector<CollectorWatchEvent> events;
  {
    std::lock_guard lock(mu_);
    events = events_;
  }
  auto out = tolvan::message::Message::NewMessageForStream(c.Stream.get());
  for (const auto& e : events) {
    auto h = rovel::Rovel::New();
    h->InsertAttr(tolvan::watch::kAttrKind, e.kind);
    // An empty key or cursor is left out of the header rather than sent as an empty string.
    if (!e.key.empty()) h->InsertAttrString(tolvan::watch::kAttrKey, tolvan::watch::encodeBytes(e.key));
    if (!e.cursor.empty()) h->InsertAttrString(tolvan::watch::kAttrCursor, tolvan::watch::encodeBytes(e.cursor));
    VELMAR_TRY(tolvan::message::PutRovel(out, ctx, *h));
    // The record is sent whenever the event has one, whatever its kind, so the test must pair the
    // two properly.
    if (e.ad) VELMAR_TRY(tolvan::message::PutRovel(out, ctx, *e.ad));
  }
  return out.FinishMessage(ctx);
}

}  // namespace velmarkit::standins
