/*
 * Runs a small server on its own thread and answers history queries from records held in memory or
 * generated on demand. The constructor listens and starts the thread, and the server passes
 * command 515 to serve. That reads the query, copies the record pointers and faults under mu_, and
 * then scans and sends without the lock, so a test may add records or change faults during an
 * answer. The destructor must stop the thread and wait for running handlers before the members go.
 */
#include "standin_jobqd.h"

#include <fmt/format.h>

#include "rovel/expr.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/stream/stream.h"

namespace jobqd_standin {
namespace {

using namespace std::chrono_literals;

// 16 MiB, the most serve accepts for the query record it reads.
constexpr std::int64_t kRecordCap = 16 << 20;

// Undefined, an evaluation error and a value that is not boolean all count as false, as does a
// missing expression. Callers therefore test for presence first: without Requirements every record
// matches, which holds(nullptr) would deny.
bool holds(const rovel::ast::ExprPtr& e, const rovel::Rovel& r) {
  if (!e) return false;
  auto v = rovel::Expr(e).Eval(&r).BoolValue();
  return v && *v;
}

base::Status send(const base::ContextPtr& ctx, tolvan::stream::StreamInterface* st, const rovel::Rovel& r) {
  auto m = tolvan::message::Message::NewMessageForStream(st);
  VELMAR_TRY(tolvan::message::PutRovel(m, ctx, r));
  return m.FinishMessage(ctx);
}

}  // namespace

std::shared_ptr<rovel::Rovel> HistoryRecord(std::string_view schedd, std::int64_t cluster, std::int64_t proc,
                                            std::int64_t completion) {
  // For cluster 6, proc 0 on submit01.example.org the GlobalJobId is
  // "submit01.example.org#6.0#1700000000"; its last part is the same for all records.
  auto r = rovel::Rovel::New();
  r->InsertAttr("ClusterId", cluster);
  r->InsertAttr("ProcId", proc);
  r->InsertAttrString("GlobalJobId", fmt::format("{}#{}.{}#1700000000", schedd, cluster, proc));
  r->InsertAttrString("Owner", "alice");
  r->InsertAttrString("Cmd", "/usr/bin/sim");
  r->InsertAttr("JobStatus", 4);
  r->InsertAttr("CompletionDate", completion);
  r->InsertAttr("EnteredCurrentStatus", completion);
  return r;
}

StandInJobqd::StandInJobqd(Options opts) : opts_(std::move(opts)) {
  auto cfg = std::make_shared<tolvan::security::SecurityConfig>();
  cfg->AuthMethods = {"CLAIMTOBE"};
  cfg->Authentication = "PREFERRED";
  cfg->UIDDomain = "example.org";
  server_ = tolvan::server::Server::New(cfg);
  server_->HandshakeDeadline = 10s;
  server_->Authorizer = [](const std::string&, const std::string&, const std::string&) { return true; };
  server_->Handle(515, [this](const base::ContextPtr& ctx, tolvan::server::Conn& c) { return serve(ctx, c); },
                  {"READ"});
  // Listening before the thread starts means Addr() already names the real port, chosen by the
  // system for port 0, when the constructor returns. A failed listen throws from value().
  listener_ = tolvan::stream::Listener::Listen(opts_.listenAddr).value();
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
  thread_ = std::thread([this] { (void)server_->Serve(ctx_, *listener_); });
}

StandInJobqd::~StandInJobqd() {
  // Cancelling and closing end Serve so that join can return. Handlers use mu_ and the record
  // lists through this, hence WaitIdle before the members are destroyed.
  cancel_();
  listener_->Close();
  thread_.join();
  server_->WaitIdle();
}

void StandInJobqd::Add(std::shared_ptr<rovel::Rovel> record) {
  std::lock_guard lock(mu_);
  history_.push_back(std::move(record));
}

void StandInJobqd::AddEpoch(std::shared_ptr<rovel::Rovel> record) {
  std::lock_guard lock(mu_);
  epochs_.push_back(std::move(record));
}

void StandInJobqd::SetFaults(Faults f) {
  std::lock_guard lock(mu_);
  faults_ = std::move(f);
}

std::vector<std::shared_ptr<rovel::Rovel>> StandInJobqd::Queries() {
  std::lock_guard lock(mu_);
  return queries_;
}

base::Status StandInJobqd::serve(const base::ContextPtr& ctx, tolvan::server::Conn& c) {
  auto in = tolvan::message::Message::NewMessageFromStream(c.Stream.get());
  VELMAR_ASSIGN_OR_RETURN(auto q, tolvan::message::GetRovelWithMaxSize(in, ctx, kRecordCap));
  std::vector<std::shared_ptr<rovel::Rovel>> records;
  Faults f;
  {
    std::lock_guard lock(mu_);
    // Kept before anything is sent, so queries whose answer is broken off are seen by the test
    // too.
    queries_.push_back(q);
    const bool epoch = q->EvaluateAttrString("HistoryRecordSource").value_or("") == "JOB_EPOCH";
    records = epoch ? epochs_ : history_;
    f = faults_;
  }
  const auto requirements = q->lookupInternal("Requirements");
  const auto since = q->lookupInternal("Since");
  const std::int64_t limit = q->EvaluateAttrInt("NumJobMatches").value_or(50);
  std::int64_t matches = 0, scanned = 0;
  const bool generated = opts_.generate && q->EvaluateAttrString("HistoryRecordSource").value_or("").empty();
  const std::int64_t total = generated ? opts_.generated : static_cast<std::int64_t>(records.size());
  for (std::int64_t i = total; i >= 1; i--) {
    // Holds the pointer by value: a generated record has no other owner here, and r refers into
    // it.
    const std::shared_ptr<rovel::Rovel> held = generated ? opts_.generate(i) : records[static_cast<std::size_t>(i - 1)];
    const rovel::Rovel& r = *held;
    // Checked before counting, so with a limit of 3 AdCount is 3. A negative limit means none.
    if (limit >= 0 && matches >= limit) break;
    scanned++;
    // Since comes before Requirements, so a record that does not match can still end the scan. It
    // counts as scanned: "6.0" over ten clusters sends four and reports AdCount 5.
    if (since && holds(since, r)) break;
    if (requirements && !holds(requirements, r)) continue;
    // Breaks at the next match, not right after the last one sent; with no further match the
    // answer ends normally.
    if (f.breakAfter >= 0 && matches >= f.breakAfter) {
      return std::unexpected(base::Error::New("stand-in jobqd: broke the answer"));
    }
    if (f.perRecord > 0ms) std::this_thread::sleep_for(f.perRecord);
    VELMAR_TRY(send(ctx, c.Stream.get(), r));
    matches++;
    sent_++;
    if (opts_.fillerEvery > 0 && matches % opts_.fillerEvery == 0) {
      auto filler = rovel::Rovel::New();
      filler->InsertAttr("Owner", 1);
      VELMAR_TRY(send(ctx, c.Stream.get(), *filler));
    }
  }
  auto final = rovel::Rovel::New();
  final->InsertAttr("Owner", 0);
  final->InsertAttr("NumMatches", f.numMatches.value_or(matches));
  final->InsertAttr("AdCount", scanned);
  final->InsertAttr("MalformedAds", 0);
  final->InsertAttr("ErrorCode", f.errorCode);
  if (!f.errorString.empty()) final->InsertAttrString("ErrorString", f.errorString);
  return send(ctx, c.Stream.get(), *final);
}

}  // namespace jobqd_standin
