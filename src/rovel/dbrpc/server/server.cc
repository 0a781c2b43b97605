#include "rovel/dbrpc/server/server.h"

#include <fmt/format.h>

#include <deque>
#include <exception>

#include "base/bulk_turns.h"
#include "base/log.h"
#include "base/thread_sched.h"
#include "rovel/call_budget.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/dbrpc/authz.h"
#include "rovel/dbrpc/pool.h"
#include "rovel/dbrpc/query_log.h"
#include "rovel/dbrpc/snapshot_ops.h"

namespace rovel::dbrpc {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> gRequestPanics{0};

// Operations a Cancel may end: the counted streams.
bool cancellable(uint8_t code) { return replyKind(code) == ReplyKind::Stream; }

// The reads: a fault in one is contained to its request, and the user
// functions it calls share one budget. Writes are left out: a fault part way
// through one must not be answered as if it had not happened.
bool recoverable(uint8_t c) {
  return (c >= 8 && c <= 17) || (c >= 21 && c <= 25) || c == 31 || c == 32 || c == 35 || c == 37 || c == 42 ||
         c == 43 || c == 45 || c == 48 || c == 49 || (c >= 51 && c <= 84) || c == 88 || (c >= 90 && c <= 93) ||
         c == 98 || c == 99;
}

// Routed to the streamed reads, analytics and joins.
bool streamedOp(uint8_t c) {
  static constexpr uint8_t ops[] = {10, 11, 12, 14, 15, 22, 31, 35, 37, 43, 45, 52, 53, 54, 55, 56, 57,
                                    58, 59, 60, 61, 62, 63, 64, 65, 67, 69, 70, 71, 72, 73, 74, 75, 76,
                                    77, 78, 79, 80, 84, 85, 86, 87, 88, 90, 91, 92, 93, 94};
  for (uint8_t o : ops)
    if (o == c) return true;
  return false;
}

// The reads whose work grows with the data (scans, aggregates, joins, MATCH):
// one that walks much of a table computes only with a bulk turn
// (base/bulk_turns.h). Watches, which mostly wait, the explains and the
// writes take none.
bool bulkOp(uint8_t c) {
  switch (static_cast<op>(c)) {
    case op::Query: case op::MatchSorted: case op::Ordered: case op::Aggregate: case op::MatchTables:
    case op::ArchiveQuery: case op::QueryRaw: case op::QueryRawProj: case op::QueryAsOf:
    case op::AggregateBucketed: case op::QueryRawWire: case op::ArchiveAggregate: case op::QueryKeys:
    case op::AggregateFiltered: case op::ArchiveAggregateFiltered: case op::TxnQuery: case op::TxnQueryKeys:
    case op::QueryRawProjectRefs: case op::QueryRawProjRefsStats: case op::TopK: case op::TopKStats:
    case op::QueryRawProjSeq: case op::ArchiveAggregateStats: case op::QueryStats: case op::QueryRawWireOpts:
    case op::Join: case op::QueryValues: case op::JoinWire: case op::JoinChain: case op::JoinChainWire:
    case op::AggregateNamed: case op::ArchiveAggregateNamed: case op::AggregateTyped:
    case op::ArchiveAggregateTyped: case op::JoinAggregate: case op::JoinBand: case op::JoinBandWire:
    case op::TopKRows: case op::AggregateGroupExpr: case op::ArchiveAggregateGroupExpr: case op::AggregateExpr:
    case op::ArchiveAggregateExpr:
      return true;
    default:
      return false;
  }
}

// Operations that are bulk work whatever their size: run lowered from the start.
bool lowerAtStart(uint8_t c) {
  switch (static_cast<op>(c)) {
    case op::MatchTables: case op::Join: case op::JoinWire: case op::JoinChain: case op::JoinChainWire:
    case op::JoinAggregate: case op::JoinBand: case op::JoinBandWire:
      return true;
    default:
      return false;
  }
}

// The authorization rule an operation always needs.
std::optional<std::string_view> opRule(uint8_t c) {
  switch (c) {
    case 39: case 46: case 47: case 49: case 50: case 51: return OpName(c);
    default: return std::nullopt;
  }
}

// Short requests that run on the thread that read them: each finishes without
// waiting on a later request of its connection, so the connection's next
// message may wait for it. Streamed reads and the batch writes, whose
// requests overlap usefully, go to a worker instead.
bool inlineOp(uint8_t c) {
  switch (static_cast<op>(c)) {
    case op::Begin: case op::Commit: case op::Abort: case op::NewRovel: case op::DestroyRovel:
    case op::SetAttribute: case op::DeleteAttribute: case op::LookupRovel: case op::LookupAttr:
    case op::WatchStop: case op::CommitIdempotent: case op::KeyRead:
      return replyKind(c) == ReplyKind::Single;
    default:
      return false;
  }
}

// The streams that last until stopped: they hold their thread for good, so
// they are bounded apart from the running requests.
bool watchOp(uint8_t c) { return c == static_cast<uint8_t>(op::Watch) || c == static_cast<uint8_t>(op::WatchWire); }

// Replies of inline requests wait while more requests are already buffered,
// up to this many bytes, and then leave in one write. A larger frame is
// written at once.
constexpr size_t kHoldBytes = 64 * 1024;

int32_t frameStatus(std::string_view f) {
  if (f.size() < kRespHeadLen) return -1;
  uint32_t s = 0;
  for (int i = 11; i >= 8; --i) s = (s << 8) | static_cast<uint8_t>(f[i]);
  return static_cast<int32_t>(s);
}

uint64_t frameID(std::string_view f) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(f[i]);
  return v;
}

std::string endFrame(uint64_t id, bool counted, uint32_t frames) {
  std::string f = resp(id, kStatusEnd);
  if (counted) putU32(f, frames);
  return f;
}

}  // namespace

void Operations::streamed(Request& r, const FrameWriter& w) { w(resp(r.id, kStatusBadRequest)); }
std::string Operations::handle(Request& r) { return resp(r.id, kStatusBadRequest); }
void Operations::connEnded(uint64_t) {}
bool Operations::runsShort(uint8_t, std::string_view) { return false; }
std::optional<std::string> Operations::txnTable(uint64_t) { return std::nullopt; }
void Operations::stopWatch(uint64_t, uint64_t) {}
void Operations::setProposeHook(ProposeFunc, bool) {}

// Frames that wait to leave together in one write, in order.
struct heldFrames {
  std::vector<std::string> frames;
  size_t bytes = 0;
};

// One request's reply writer. Every field but failed is guarded by the
// connection's outMu.
struct reqWriter {
  uint64_t reqID = 0;
  base::CancelFunc cancel;
  bool stream = false;
  bool hold = false;  // an inline request's: its frames may wait in held_
  bool corked = false;  // a stream's frames wait in corkedOut for now
  heldFrames corkedOut;
  std::atomic<bool> failed{false};
  bool ended = false;
  bool cancelled = false;
  uint32_t frames = 0;
  int64_t bytes = 0;
  int32_t firstErr = 0;
  int dropped = 0;
  std::chrono::nanoseconds writeBlocked{0};
  // The first write's start and the last one's end: the traced request's
  // "write" phase.
  Clock::time_point writeFirst{};
  Clock::time_point writeLast{};
};

struct connsAlive {
  std::mutex mu;  // guards n
  std::condition_variable cv;
  int64_t n = 0;
};

namespace {

// Counts one connection object for as long as it lives.
class aliveToken {
 public:
  explicit aliveToken(std::shared_ptr<connsAlive> c) : c_(std::move(c)) {
    std::lock_guard lock(c_->mu);
    ++c_->n;
  }
  ~aliveToken() {
    std::lock_guard lock(c_->mu);
    if (--c_->n == 0) c_->cv.notify_all();
  }
  aliveToken(const aliveToken&) = delete;
  aliveToken& operator=(const aliveToken&) = delete;

 private:
  std::shared_ptr<connsAlive> c_;
};

TracedQuery tracedQueryOf(const QueryLog& l) {
  TracedQuery q;
  q.Op = l.Op;
  q.Table = l.Table;
  q.Limit = l.Limit;
  q.Rows = l.Rows;
  q.Projection = l.Projection;
  q.Duration = l.Duration;
  q.Scan = l.Scan;
  q.Scan.Phases = nullptr;  // the phases are copied whole below
  q.Columns = l.Columns.Counters;
  q.OrderAttr = l.OrderAttr;
  q.Desc = l.Desc;
  if (l.Phases) q.Phases = *l.Phases;
  return q;
}

}  // namespace

class serverConn : public std::enable_shared_from_this<serverConn> {
 public:
  serverConn(std::shared_ptr<Server> s, base::ContextPtr ctx, base::CancelFunc stop, ServeOptions opts,
             std::shared_ptr<MsgConn> conn)
      : alive_(s->alive_),
        s_(std::move(s)), ctx_(std::move(ctx)), stop_(std::move(stop)), opts_(std::move(opts)), conn_(std::move(conn)) {
    id_ = s_->nextConn_.fetch_add(1) + 1;
  }

  base::Status serve();

  // Whether the connection has had no request running and none arriving for
  // its idle time-out (never without one).
  bool idleTimed() const { return opts_.IdleTimeout.count() > 0; }
  const std::shared_ptr<MsgConn>& transport() const { return conn_; }
  bool idlePast(int64_t nowNs) const {
    return opts_.IdleTimeout.count() > 0 && busy_.load() == 0 && nowNs - lastActive_.load() > opts_.IdleTimeout.count();
  }
  // Whether a request runs on the reading thread with nobody reading (past:
  // and has done so for at least limitNs).
  bool runsUnread(int64_t nowNs, int64_t limitNs, bool& past) const {
    const uint64_t g = reading_.load(std::memory_order_acquire);
    if ((g & 1) == 0) return false;
    past = nowNs - runSince_.load(std::memory_order_relaxed) >= limitNs;
    return true;
  }
  // Gives the reading to a worker while the request that took it still runs.
  void handOffReading();

 private:
  void readLoop();
  void endRequest() {
    lastActive_.store(monoNs());
    busy_.fetch_sub(1);
    s_->endRequest(id_);
  }
  static int64_t monoNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void endLoop(base::Status st);
  // A request read while the session's running requests were at their cap.
  struct queuedReq {
    std::shared_ptr<std::string> frame;  // holds the bytes head views
    ReqHead head;
    base::ContextPtr ctx;
    std::shared_ptr<reqWriter> w;
    bool registered = false;
    bool waited = false;  // it waited in the queue, where a Cancel may have answered it
  };
  // Runs r, then the queued requests in turn while any wait: the thread
  // that ends a running request starts the next one at once.
  void runCounted(queuedReq r);
  // After a counted request ended: the next queued one in r, or false once
  // the queue is empty and this thread's run is counted out.
  bool takeQueued(queuedReq& r);
  // A thread a bulk request lowered hands r on to a worker at the normal
  // priority; true when it did.
  bool passOnRetiring(queuedReq& r);
  // Runs r on the reading thread; true when this thread reads on after it.
  bool runFirst(queuedReq r);
  void runRequest(const base::ContextPtr& reqCtx, ReqHead head, std::shared_ptr<reqWriter> w, bool registered,
                  bool waited = false);
  // Returns once the queue is below its bound or the connection has ended.
  void waitForRoom(std::unique_lock<std::mutex>& lock);
  void runInline(ReqHead& head);
  void dispatch(const base::ContextPtr& ctx, reqWriter& w, ReqHead& head);
  // queryLog null: the connection's logger.
  void route(const base::ContextPtr& ctx, uint64_t id, uint8_t code, reader payload, const FrameWriter& write,
             collections::QueryPhases* phases = nullptr, const std::function<void(QueryLog&)>* queryLog = nullptr,
             const std::function<void(bool)>* cork = nullptr);
  // Writes one frame; w may be null (the connection's default writer).
  void send(std::string frame, reqWriter* w);
  void writeLocked(std::string& frame, reqWriter* w, bool& closeConn, bool& cancelAfter);
  // Counts w's frame and keeps it in into (or drops it, w having failed or
  // been cancelled); writes into once it holds kHoldBytes. False when that
  // write failed.
  bool holdLocked(std::string frame, reqWriter& w, heldFrames& into, bool& closeConn);
  // Writes what out holds; false when the write failed (closeConn is set).
  bool flushLocked(heldFrames& out, bool& closeConn);
  // Holds w's frames in its corkedOut (on) or sends what it holds (off).
  void setCorked(reqWriter& w, bool on);
  void flushCorkedLocked(reqWriter& w, bool& closeConn);
  // Writes the held replies.
  void flushHeld();
  void finish(reqWriter& w, const base::ContextPtr& ctx);
  void cancelByClient(const std::shared_ptr<reqWriter>& w);
  void containFault(uint64_t id, uint8_t code, const std::string& what, const FrameWriter& write);
  // Ends a request whose user functions spent its budget, with that error.
  void stopOverBudget(uint64_t id, uint8_t code, const std::string& why, const FrameWriter& write);
  void refuseStart(uint64_t id, uint8_t code, const base::Error& err);

  aliveToken alive_;  // first, so it is released after every other member
  std::shared_ptr<Server> s_;
  base::ContextPtr ctx_;
  base::CancelFunc stop_;
  ServeOptions opts_;
  std::shared_ptr<MsgConn> conn_;
  uint64_t id_ = 0;
  std::atomic<int64_t> busy_{0};  // requests begun and not ended
  std::atomic<int64_t> lastActive_{monoNs()};  // steady-clock ns of the last request's arrival or end
  // Who reads: even while the read loop reads, odd while the thread that read
  // a request runs it and nobody reads. Each turn counts on, so that a late
  // hand-off of an earlier turn finds nothing to take.
  std::atomic<uint64_t> reading_{0};
  std::atomic<int64_t> runSince_{0};  // steady-clock ns at which the odd turn began
  std::atomic<uint64_t> handing_{0};  // the odd turn a hand-off was last asked for

  std::mutex outMu_;  // every transport write, every reply writer's state, held_
  heldFrames held_;  // replies of inline requests not yet written

  std::mutex doneMu_;  // guards done_
  std::condition_variable doneCv_;
  std::optional<base::Status> done_;  // how the read loop ended

  std::mutex qmu_;  // guards queue_, queuedBytes_, running_, watches_
  std::condition_variable roomCv_;  // the queue shrank
  std::deque<queuedReq> queue_;  // non-empty only while running_ is at its cap
  size_t queuedBytes_ = 0;
  int64_t running_ = 0;  // requests on threads of their own, watches apart
  int64_t watches_ = 0;  // watches running

  std::mutex rmu_;  // guards reqs_
  std::unordered_map<uint64_t, std::shared_ptr<reqWriter>> reqs_;

  // Malformed requests of this connection logged so far; a peer sending a
  // flood of them gets a bounded number of lines.
  std::atomic<int> refusalsLogged_{0};
  void logMalformed(uint64_t id, uint8_t code, size_t payloadBytes);

  // The connection's query logger: the user, then the statistics, then the hook.
  const std::function<void(QueryLog&)> logger_ = [this](QueryLog& l) {
    l.User = opts_.Peer;
    if (queryStats* st = s_->statsNow()) st->record(l);
    if (opts_.QueryLog) opts_.QueryLog(l);
  };

  // The connection's restore upload: touched only by the read task.
  restoreState restore_{*s_->cat_, opts_, [this](std::string f) { send(std::move(f), nullptr); }};
};

void serverConn::writeLocked(std::string& frame, reqWriter* w, bool& closeConn, bool& cancelAfter) {
  if (w && (w->failed.load() || w->cancelled)) {
    ++w->dropped;
    return;
  }
  if (w && w->stream && frame.size() == kRespHeadLen && frameStatus(frame) == kStatusEnd)
    putU32(frame, w->frames);
  const auto t0 = Clock::now();
  auto st = conn_->WriteMsg(frame);
  if (w) {
    const auto t1 = Clock::now();
    w->writeBlocked += t1 - t0;
    if (w->writeFirst == Clock::time_point{}) w->writeFirst = t0;
    w->writeLast = t1;
  }
  auto counted = [&](std::string_view f) {
    if (!w) return;
    ++w->frames;
    w->bytes += static_cast<int64_t>(f.size());
    const int32_t status = frameStatus(f);
    if (status == kStatusEnd) w->ended = true;
    if (status < 0 && w->firstErr == 0) w->firstErr = status;
  };
  if (st) {
    counted(frame);
    return;
  }
  if (w) {
    w->failed.store(true);
    cancelAfter = true;
  }
  if (base::Is(st.error(), ErrFrameTooLarge) && (w || frame.size() >= 8)) {
    const uint64_t id = w ? w->reqID : frameID(frame);
    base::LogWarn("dbrpc: reply frame refused by the transport; failing the request",
                  {{"req", std::to_string(id)},
                   {"bytes", std::to_string(frame.size())},
                   {"peer", opts_.Peer},
                   {"err", st.error().message()}});
    std::string errFrame = respErr(
        id, fmt::format("{}a {}-byte reply frame was refused by the transport ({}); the request failed rather "
                        "than answer without it",
                        "frame too large: ", frame.size(), st.error().message()));
    auto st2 = conn_->WriteMsg(errFrame);
    if (st2) {
      counted(errFrame);
      std::string end = endFrame(id, w && w->stream, w ? w->frames : 0);
      st2 = conn_->WriteMsg(end);
      if (st2) {
        counted(end);
        return;
      }
    }
    st = std::move(st2);
  }
  base::LogDebug("dbrpc: reply write failed; closing the connection",
                 {{"req", std::to_string(w ? w->reqID : frameID(frame))},
                  {"bytes", std::to_string(frame.size())},
                  {"peer", opts_.Peer},
                  {"err", st.error().message()}});
  closeConn = true;
}

bool serverConn::holdLocked(std::string frame, reqWriter& w, heldFrames& into, bool& closeConn) {
  if (w.failed.load() || w.cancelled) {
    ++w.dropped;
    return true;
  }
  ++w.frames;
  w.bytes += static_cast<int64_t>(frame.size());
  const int32_t status = frameStatus(frame);
  if (status == kStatusEnd) w.ended = true;
  if (status < 0 && w.firstErr == 0) w.firstErr = status;
  into.bytes += frame.size();
  into.frames.push_back(std::move(frame));
  return into.bytes < kHoldBytes || flushLocked(into, closeConn);
}

bool serverConn::flushLocked(heldFrames& out, bool& closeConn) {
  if (out.frames.empty()) return true;
  auto st = out.frames.size() == 1 ? conn_->WriteMsg(out.frames[0]) : conn_->WriteMsgs(out.frames);
  if (!st) {
    base::LogDebug("dbrpc: reply write failed; closing the connection",
                   {{"replies", std::to_string(out.frames.size())},
                    {"bytes", std::to_string(out.bytes)},
                    {"peer", opts_.Peer},
                    {"err", st.error().message()}});
    closeConn = true;
  }
  out.frames.clear();
  out.bytes = 0;
  return st.has_value();
}

void serverConn::flushCorkedLocked(reqWriter& w, bool& closeConn) {
  if (!flushLocked(w.corkedOut, closeConn)) w.failed.store(true);
}

void serverConn::setCorked(reqWriter& w, bool on) {
  bool closeConn = false;
  {
    base::BulkTurnPause pause;
    std::lock_guard lock(outMu_);
    w.corked = on;
    if (!on) flushCorkedLocked(w, closeConn);
  }
  if (closeConn) (void)conn_->Close();
}

void serverConn::flushHeld() {
  bool closeConn = false;
  {
    std::lock_guard lock(outMu_);
    flushLocked(held_, closeConn);
  }
  if (closeConn) (void)conn_->Close();
}

void serverConn::send(std::string frame, reqWriter* w) {
  bool closeConn = false, cancelAfter = false;
  {
    // A client that reads slowly holds the write up: the turn goes on meanwhile.
    base::BulkTurnPause pause;
    std::lock_guard lock(outMu_);
    // A stream's end is written as it comes, which counts the frames before it.
    if (w && w->corked && frame.size() < kHoldBytes && frameStatus(frame) != kStatusEnd) {
      if (!holdLocked(std::move(frame), *w, w->corkedOut, closeConn)) w->failed.store(true);
    } else if (w && w->corked && w->stream && !w->corkedOut.frames.empty() && frame.size() == kRespHeadLen &&
               frameStatus(frame) == kStatusEnd && !w->failed.load() && !w->cancelled) {
      // The end leaves in the same write as the frames held before it, so
      // the client wakes once for a short reply. It counts those frames, as
      // writeLocked's end does.
      putU32(frame, w->frames);
      holdLocked(std::move(frame), *w, w->corkedOut, closeConn);
      flushCorkedLocked(*w, closeConn);
    } else if (w && w->hold && frame.size() < kHoldBytes) {
      holdLocked(std::move(frame), *w, held_, closeConn);
    } else {
      // A large frame follows the frames its request holds.
      if (w && w->hold) flushLocked(held_, closeConn);
      if (w) flushCorkedLocked(*w, closeConn);
      writeLocked(frame, w, closeConn, cancelAfter);
    }
  }
  if (closeConn) (void)conn_->Close();
  if (cancelAfter && w && w->cancel) w->cancel();
}

void serverConn::finish(reqWriter& w, const base::ContextPtr& ctx) {
  bool closeConn = false, cancelAfter = false;
  {
    std::lock_guard lock(outMu_);
    if (w.ended || w.cancelled || w.failed.load()) return;
    flushCorkedLocked(w, closeConn);
    if (w.firstErr == 0) {
      std::string e = respErr(
          w.reqID, ctx->Done() ? "stream incomplete: the server stopped the stream before its last frame (shutting "
                                 "down or closing the connection)"
                               : "stream incomplete: the server ended the stream before its last frame");
      writeLocked(e, &w, closeConn, cancelAfter);
    }
    std::string end = resp(w.reqID, kStatusEnd);
    writeLocked(end, &w, closeConn, cancelAfter);
  }
  if (closeConn) (void)conn_->Close();
  if (cancelAfter && w.cancel) w.cancel();
}

void serverConn::cancelByClient(const std::shared_ptr<reqWriter>& w) {
  bool closeConn = false;
  {
    std::lock_guard lock(outMu_);
    if (w->failed.load() || w->ended || w->cancelled) return;
    // The frames it holds were counted: they leave before the end that counts them.
    flushCorkedLocked(*w, closeConn);
    w->cancelled = true;
    auto st = conn_->WriteMsg(endFrame(w->reqID, w->stream, w->frames));
    if (!st) {
      base::LogDebug("dbrpc: cancel's end frame failed; closing the connection",
                     {{"req", std::to_string(w->reqID)}, {"peer", opts_.Peer}, {"err", st.error().message()}});
      closeConn = true;
    } else {
      w->ended = true;
    }
  }
  if (closeConn) (void)conn_->Close();
  if (w->cancel) w->cancel();
}

void serverConn::containFault(uint64_t id, uint8_t code, const std::string& what, const FrameWriter& write) {
  gRequestPanics.fetch_add(1);
  base::LogError("dbrpc: request panicked; failing the request and continuing",
                 {{"op", std::string(OpName(code))},
                  {"req", std::to_string(id)},
                  {"peer", opts_.Peer},
                  {"panic", what},
                  {"stack", "(not available)"}});
  write(respErr(id, fmt::format("internal error: panic serving {}: {}", OpName(code), what)));
  write(resp(id, kStatusEnd));
}

void serverConn::logMalformed(uint64_t id, uint8_t code, size_t payloadBytes) {
  constexpr int kMaxLogged = 100;
  const int n = refusalsLogged_.fetch_add(1, std::memory_order_relaxed);
  if (n < kMaxLogged) {
    base::LogWarn("dbrpc: malformed request refused",
                  {{"op", std::string(OpName(code))},
                   {"code", std::to_string(code)},
                   {"req", std::to_string(id)},
                   {"payload_bytes", std::to_string(payloadBytes)},
                   {"peer", opts_.Peer}});
  } else if (n == kMaxLogged) {
    base::LogWarn("dbrpc: further malformed requests of this connection are not logged", {{"peer", opts_.Peer}});
  }
}

void serverConn::stopOverBudget(uint64_t id, uint8_t code, const std::string& why, const FrameWriter& write) {
  base::LogWarn("dbrpc: request stopped: its user functions spent the query's budget",
                {{"op", std::string(OpName(code))}, {"req", std::to_string(id)}, {"peer", opts_.Peer}, {"err", why}});
  write(respErr(id, why));
  write(resp(id, kStatusEnd));
}

void serverConn::refuseStart(uint64_t id, uint8_t code, const base::Error& err) {
  base::LogWarn("dbrpc: request could not start; refusing it",
                {{"op", std::string(OpName(code))}, {"req", std::to_string(id)}, {"peer", opts_.Peer},
                 {"err", err.message()}});
  send(respErr(id, "internal error: " + err.message()), nullptr);
  if (cancellable(code)) send(endFrame(id, true, 1), nullptr);
}

void serverConn::route(const base::ContextPtr& ctx, uint64_t id, uint8_t code, reader payload,
                       const FrameWriter& write, collections::QueryPhases* phases,
                       const std::function<void(QueryLog&)>* queryLog, const std::function<void(bool)>* cork) {
  if (code == 0 || code > kMaxOp) {
    write(resp(id, kStatusBadRequest));
    return;
  }
  Request r{ctx, id, code, payload, opts_.IncludePrivate, opts_.Privileged, opts_.Administrator, opts_.Peer, id_,
            &opts_.TableWritable, queryLog ? queryLog : &logger_,
            // The query log names the path and the records read.
            s_->queryStatsOn() || static_cast<bool>(opts_.QueryLog), phases, cork};
  if (code == static_cast<uint8_t>(op::WatchStop)) {
    s_->ops_->stopWatch(id_, payload.u64());
    write(resp(id, kStatusOK));
    return;
  }
  if (code == static_cast<uint8_t>(op::QueryStats)) {
    write(serveQueryStats(id, payload, s_->statsNow(), opts_.Privileged, opts_.Administrator));
    return;
  }
  if (joinOpLeadsWithLayout(code)) {
    const uint8_t layout = r.payload.u8();
    if (r.payload.failed() || (layout != 2 && layout != 3)) {
      write(resp(id, kStatusBadRequest));
      return;
    }
    r.payload = payload;  // the handler reads the layout itself
    if (code == 83) {
      write(s_->ops_->handle(r));
      return;
    }
  }
  if (code == 76 || code == 77) {
    write(s_->ops_->handle(r));
    return;
  }
  if (streamedOp(code) || joinOpLeadsWithLayout(code)) {
    s_->ops_->streamed(r, write);
    return;
  }
  if (code == static_cast<uint8_t>(op::Snapshot)) {
    streamSnapshot(*s_->cat_, authz{opts_.Privileged, opts_.Administrator}, ctx, id, payload, write);
    return;
  }
  write(s_->ops_->handle(r));
}

void serverConn::dispatch(const base::ContextPtr& reqCtx, reqWriter& w, ReqHead& head) {
  const uint64_t id = head.id;
  const uint8_t code = head.code;
  base::ContextPtr ctx = reqCtx;
  FrameWriter write = [this, raw = &w](std::string f) { send(std::move(f), raw); };
  const std::function<void(bool)> cork = [this, raw = &w](bool on) { setCorked(*raw, on); };
  if (head.ext.malformed) {
    write(resp(id, kStatusBadRequest));
    logMalformed(id, code, head.payload.remaining());
    return;
  }
  TraceFinish finishTrace;
  if (head.ext.hasTrace) {
    ctx = tolvan::rpctrace::ContextWithTraceContext(ctx, head.ext.trace);
    if (opts_.TraceRequest)
      finishTrace = opts_.TraceRequest(ctx, TracedRequest{std::string(OpName(code)), opts_.Peer, head.ext.trace});
  }
  // Only a request whose span will be finished times its phases, in a record
  // that lives here for the request's whole run.
  std::optional<collections::QueryPhases> phaseRecord;
  if (finishTrace) phaseRecord.emplace();
  collections::QueryPhases* phases = phaseRecord ? &*phaseRecord : nullptr;
  // A finished request's query, kept for its finisher: the record is copied
  // and then handed on unchanged to the connection's logger.
  struct tracedQuery {
    std::mutex mu;  // guards query
    std::optional<TracedQuery> query;
  } traced;
  std::function<void(QueryLog&)> traceLog;
  if (finishTrace) {
    // Two pointers, so the function keeps them without allocating.
    traceLog = [this, t = &traced](QueryLog& l) {
      {
        std::lock_guard lock(t->mu);
        t->query = tracedQueryOf(l);
      }
      logger_(l);
    };
  }
  const std::function<void(QueryLog&)>* queryLog = finishTrace ? &traceLog : nullptr;
  auto run = [&] {
    // The read-only connection gate, then the table write gate.
    if (opts_.ReadOnly && isMutating(code)) {
      write(respErr(id, readOnlyConnRefusal(code)));
      return;
    }
    const authz a{opts_.Privileged, opts_.Administrator};
    if (opts_.TableWritable) {
      auto target = tableWriteTarget(code, head.payload, a, [this](uint64_t t) { return s_->txnTable(t); });
      if (target && !opts_.TableWritable(target->table)) {
        write(respTableReadOnly(id, target->table, target->desc));
        return;
      }
    }
    // Operations with an authorization rule of their own are checked here,
    // after the write gates, so that nothing runs above the caller's level
    // whatever the operation's handler does.
    if (auto rule = opRule(code)) {
      if (auto st = a.authorize(*rule); !st) {
        write(respErr(id, st.error().message()));
        return;
      }
    }
    if (code == static_cast<uint8_t>(op::Admin)) {
      reader p = head.payload;
      (void)p.strView();
      std::string_view action = p.strView();
      if (!p.failed()) {
        if (auto st = a.authorizeAdmin(action); !st) {
          write(respErr(id, st.error().message()));
          return;
        }
      }
    }
    if (!recoverable(code)) {
      route(ctx, id, code, head.payload, write, phases, queryLog, &cork);
      return;
    }
    // The user functions this request calls share one budget; once it is
    // spent the request ends with the error naming the function.
    // It ends with the request, which stops per-record work no scan sees.
    rovel::CallBudget budget(rovel::CurrentCallBudgetLimits(), ctx);
    rovel::CallBudget::Scope inBudget(&budget);
    try {
      route(ctx, id, code, head.payload, write, phases, queryLog, &cork);
      // A handler that ended its workers on the budget replied with the error.
      if (std::string spent = budget.Spent(); !spent.empty())
        base::LogWarn("dbrpc: request stopped: its user functions spent the query's budget",
                      {{"op", std::string(OpName(code))}, {"req", std::to_string(id)}, {"peer", opts_.Peer},
                       {"err", spent}});
    } catch (const rovel::UserFunctionLimit& e) {
      stopOverBudget(id, code, e.what(), write);
    } catch (const std::exception& e) {
      if (std::string spent = budget.Spent(); !spent.empty()) {
        stopOverBudget(id, code, spent, write);
      } else if (ctx && ctx->Done()) {
        // Its work stopped because the request ended (RequestEnded, raised
        // again from a scan worker): no fault, and the reply may find nobody.
        write(respErr(id, std::string(rovel::kRequestEndedText)));
        write(resp(id, kStatusEnd));
      } else {
        containFault(id, code, e.what(), write);
      }
    } catch (...) {
      containFault(id, code, "unknown fault", write);
    }
  };
  run();
  int32_t firstErr = 0;
  {
    std::lock_guard lock(outMu_);
    firstErr = w.firstErr;
  }
  if (firstErr == kStatusBadRequest) logMalformed(id, code, head.payload.remaining());
  if (finishTrace) {
    // The reply an inline request holds leaves before its span is finished,
    // as it would leave after the request without one: finishing the span
    // is not the client's wait. The held frames are counted already.
    if (w.hold && !conn_->InputPending()) flushHeld();
    TraceResult res;
    Clock::time_point writeFirst, writeLast;
    {
      std::lock_guard lock(outMu_);
      writeFirst = w.writeFirst;
      writeLast = w.writeLast;
      res.Frames = static_cast<int>(w.frames);
      res.Bytes = w.bytes;
      res.Dropped = w.dropped;
      res.WriteBlocked = w.writeBlocked;
      switch (w.firstErr) {
        case 0: res.Status = TraceStatus::OK; break;
        case kStatusBadRequest: res.Status = TraceStatus::BadRequest; break;
        case kStatusConflict: res.Status = TraceStatus::Conflict; break;
        case kStatusNotFound: res.Status = TraceStatus::Missing; break;
        default: res.Status = TraceStatus::Error; break;
      }
      if (res.Status == TraceStatus::OK && w.failed.load()) res.Status = TraceStatus::Error;
      if (res.Status == TraceStatus::OK && w.cancelled) res.Status = TraceStatus::Cancelled;
    }
    {
      std::lock_guard lock(traced.mu);
      if (traced.query) {
        res.HasQuery = true;
        res.Query = std::move(*traced.query);
      }
    }
    // The reply writes, spread over the request's frames, count as one
    // phase of their blocked time. Frames written after the query's record
    // was logged count too.
    if (res.HasQuery && res.WriteBlocked.count() > 0)
      collections::QueryPhases::Add(&res.Query.Phases, collections::Phase::Write, writeFirst, writeLast,
                                    res.WriteBlocked);
    finishTrace(res);
  }
}

void serverConn::runRequest(const base::ContextPtr& reqCtx, ReqHead head, std::shared_ptr<reqWriter> w,
                            bool registered, bool waited) {
  bool cancelled = false;
  if (waited) {
    // Answered already by a Cancel while it waited, so never run. Only a
    // request that waited asks: the lock is the connection's writes'.
    std::lock_guard lock(outMu_);
    cancelled = w->cancelled;
  }
  if (!cancelled) {
    // Asked for once the read proves large (a scan's walk, ClaimBulkTurn).
    base::BulkTurn turn(base::BulkTurns::Server(), bulkOp(head.code) ? reqCtx : nullptr, false, bulkPeer(opts_));
    // A join or MATCH is bulk work however it ends: it yields to short
    // requests from its start, where that costs no new thread after (most
    // are refused at once, or small).
    if (lowerAtStart(head.code)) base::LowerBulkRequest(true);
    dispatch(reqCtx, *w, head);
  }
  if (w->stream) finish(*w, reqCtx);
  if (registered) {
    std::lock_guard lock(rmu_);
    auto it = reqs_.find(w->reqID);
    if (it != reqs_.end() && it->second == w) reqs_.erase(it);
  }
  w->cancel();
  endRequest();
}

void serverConn::runCounted(queuedReq r) {
  for (;;) {
    runRequest(r.ctx, std::move(r.head), std::move(r.w), r.registered, r.waited);
    r = queuedReq{};
    if (!takeQueued(r) || passOnRetiring(r)) return;
  }
}

bool serverConn::takeQueued(queuedReq& r) {
  std::lock_guard lock(qmu_);
  if (queue_.empty()) {
    --running_;
    return false;
  }
  r = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= r.frame->size();
  roomCv_.notify_all();
  return true;
}

bool serverConn::passOnRetiring(queuedReq& r) {
  if (!base::ThreadRetiring()) return false;
  auto next = std::make_shared<queuedReq>(std::move(r));
  if (runTask([self = shared_from_this(), next] { self->runCounted(std::move(*next)); })) return true;
  r = std::move(*next);
  return false;
}

// Most requests end sooner than a worker could wake to read the next
// message, so the thread that read one runs it and then reads on: no
// thread woken and put back to sleep for each request. One that runs past
// the server's hand-off limit has its reading given to a worker by the
// server's hand-off loop (handOffReading), so that a Cancel or the session's
// next request waits at most about that long to be read; its thread then
// serves the queue as a counted request's does.
bool serverConn::runFirst(queuedReq r) {
  const uint64_t turn = reading_.load(std::memory_order_relaxed) + 1;
  runSince_.store(monoNs(), std::memory_order_relaxed);
  reading_.store(turn, std::memory_order_release);
  runRequest(r.ctx, std::move(r.head), std::move(r.w), r.registered, r.waited);
  r = queuedReq{};
  uint64_t expect = turn;
  if (reading_.compare_exchange_strong(expect, turn + 1, std::memory_order_acq_rel)) {
    {
      // Nothing is queued: only the reader fills the queue, and that is us.
      std::lock_guard lock(qmu_);
      --running_;
    }
    // A thread a bulk request lowered reads no further.
    if (base::ThreadRetiring() && runTask([self = shared_from_this()] { self->readLoop(); })) return false;
    return true;
  }
  if (takeQueued(r) && !passOnRetiring(r)) runCounted(std::move(r));
  return false;
}

void serverConn::handOffReading() {
  const uint64_t turn = reading_.load(std::memory_order_acquire);
  if ((turn & 1) == 0 || handing_.exchange(turn) == turn) return;
  // Failing to start a worker leaves the reading where it is; the next tick asks again.
  auto st = runTask([self = shared_from_this(), turn] {
    uint64_t expect = turn;
    if (self->reading_.compare_exchange_strong(expect, turn + 1, std::memory_order_acq_rel)) self->readLoop();
  });
  if (!st) handing_.store(0);
}

void serverConn::waitForRoom(std::unique_lock<std::mutex>& lock) {
  auto room = [&] {
    return (queue_.size() < opts_.QueueFrames && queuedBytes_ < opts_.QueueBytes) || ctx_->Done();
  };
  if (room()) return;
  lock.unlock();
  auto woken = ctx_->AddCallback([this] {
    std::lock_guard l(qmu_);
    roomCv_.notify_all();
  });
  lock.lock();
  roomCv_.wait(lock, room);
  lock.unlock();
  ctx_->RemoveCallback(woken);
  lock.lock();
}

// Nothing can cancel a single-reply request, so it runs under the
// connection's context, which ends with the connection.
void serverConn::runInline(ReqHead& head) {
  reqWriter w;
  w.reqID = head.id;
  w.hold = true;
  dispatch(ctx_, w, head);
  endRequest();
}

base::Status serverConn::serve() {
  // The caller's thread only waits: the reading thread may go on to run a
  // request, and the connection must end when its transport does.
  if (auto st = runTask([self = shared_from_this()] { self->readLoop(); }); !st) endLoop(std::unexpected(st.error()));
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [&] { return done_.has_value(); });
  return *done_;
}

void serverConn::endLoop(base::Status st) {
  // The end of the connection: requests still running see its context end.
  flushHeld();
  restore_.abortRestore();
  s_->removeConn(this);
  stop_();
  s_->ops_->connEnded(id_);
  std::lock_guard lock(doneMu_);
  done_ = std::move(st);
  doneCv_.notify_all();
}

// A short request runs on the thread that read it, with no hand-off; its
// reply waits while further requests are already buffered, so that replies
// ready together leave in one write. For any other request the thread that
// read it runs it and hands the reading on to a worker, so the request starts
// without waiting for a thread to wake while the next message is read at once
// all the same. A session has at most MaxRunning such requests on threads
// (and MaxWatches watches besides): past it a request waits in the queue for
// a running one to end, and past the queue's bound the next message waits
// unread, so one session's pipeline cannot take the server's threads.
void serverConn::readLoop() {
  for (;;) {
    if (!conn_->InputPending()) flushHeld();
    auto msg = conn_->ReadMsg();
    if (!msg) return endLoop(std::unexpected(msg.error()));
    lastActive_.store(monoNs());
    if (!s_->beginRequest(id_)) return endLoop(std::unexpected(ErrServerClosed));
    busy_.fetch_add(1);
    auto frame = std::make_shared<std::string>(std::move(*msg));
    auto head = reqHeaderExt(*frame);
    if (!head) {
      // Too short for its operation byte. With its id the request is
      // answered as a bad one; without, nothing could tell the client which
      // of its requests failed, so the connection ends.
      if (frame->size() >= 8) {
        send(resp(frameID(*frame), kStatusBadRequest), nullptr);
        endRequest();
        continue;
      }
      base::LogWarn("dbrpc: request frame too short to hold a request id; closing the connection",
                    {{"bytes", std::to_string(frame->size())}, {"peer", opts_.Peer}});
      endRequest();
      (void)conn_->Close();
      return endLoop(std::unexpected(base::Error::Wrap(
          fmt::format("dbrpc: a {}-byte request frame holds no request id", frame->size()), ErrShortFrame)));
    }
    if (!opts_.Refuse.empty()) {
      // A session past a cap: its first request learns why, then it ends.
      send(respErr(head->id, opts_.Refuse), nullptr);
      endRequest();
      (void)conn_->Close();
      return endLoop(std::unexpected(base::Error::New(opts_.Refuse)));
    }
    const uint8_t code = head->code;
    if (code == 26 || code == 27 || code == 28) {
      // Applied here, in arrival order, before the next message is read.
      if (head->ext.malformed)
        send(resp(head->id, kStatusBadRequest), nullptr);
      else
        restore_.handleRestore(head->id, code, head->payload);
      endRequest();
      continue;
    }
    if (code == static_cast<uint8_t>(op::Cancel)) {
      const uint64_t target = head->payload.u64();
      std::shared_ptr<reqWriter> w;
      if (!head->payload.failed()) {
        std::lock_guard lock(rmu_);
        if (auto it = reqs_.find(target); it != reqs_.end()) w = it->second;
      }
      if (!w) {
        endRequest();
        continue;
      }
      auto self = shared_from_this();
      auto st = runTask([self, w] {
        self->cancelByClient(w);
        self->endRequest();
      });
      if (!st) {
        cancelByClient(w);
        endRequest();
      }
      continue;
    }
    // A request the operations call short this time runs here too: a key
    // proof already built, answered before the key read sent after it, so
    // that the two stand at heads with few commits between them.
    if (!head->ext.malformed && (inlineOp(code) || (replyKind(code) == ReplyKind::Single &&
                                                    s_->ops_->runsShort(code, head->payload.rest())))) {
      runInline(*head);  // frame holds the bytes head views
      continue;
    }
    auto [reqCtx, cancel] = base::Context::WithCancel(ctx_);
    auto w = std::make_shared<reqWriter>();
    w->reqID = head->id;
    w->cancel = cancel;
    w->stream = cancellable(code);
    bool registered = false;
    if (!head->ext.malformed && w->stream) {
      std::lock_guard lock(rmu_);
      registered = reqs_.emplace(head->id, w).second;
    }
    const uint64_t id = head->id;
    flushHeld();
    const bool watch = watchOp(code) && !head->ext.malformed;
    {
      std::unique_lock lock(qmu_);
      if (watch && watches_ >= opts_.MaxWatches) {
        const int64_t open = watches_;
        lock.unlock();
        if (registered) {
          // Answered here: a later Cancel of its id has nothing to end.
          std::lock_guard rlock(rmu_);
          reqs_.erase(id);
        }
        cancel();
        send(respErr(id, fmt::format("this session has {} watches open, its most (VELMARDB_SESSION_WATCHES = {}); "
                                     "stop one first",
                                     open, opts_.MaxWatches)),
             nullptr);
        endRequest();
        continue;
      }
      if (!watch && running_ >= opts_.MaxRunning) {
        queuedBytes_ += frame->size();
        queue_.push_back(queuedReq{frame, std::move(*head), reqCtx, std::move(w), registered, true});
        waitForRoom(lock);
        continue;
      }
      ++(watch ? watches_ : running_);
    }
    if (!watch) {
      if (runFirst(queuedReq{frame, std::move(*head), reqCtx, std::move(w), registered})) continue;
      return;
    }
    // A watch keeps its thread for good: the reading goes on elsewhere at once.
    auto st = runTask([self = shared_from_this()] { self->readLoop(); });
    if (st) {
      runRequest(reqCtx, std::move(*head), std::move(w), registered);  // frame holds the bytes head views
      std::lock_guard lock(qmu_);
      --watches_;
      return;
    }
    {
      std::lock_guard lock(qmu_);
      --watches_;
    }
    if (registered) {
      std::lock_guard lock(rmu_);
      reqs_.erase(id);
    }
    cancel();
    refuseStart(id, code, st.error());
    endRequest();
  }
}

Server::Server(std::shared_ptr<Catalog> cat, std::shared_ptr<Operations> ops)
    : cat_(std::move(cat)),
      ops_(ops ? std::move(ops) : std::make_shared<Operations>()),
      alive_(std::make_shared<connsAlive>()) {}

Server::~Server() {
  // Loops of a server never closed: stop them here.
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(shutMu_);
    stops.swap(stopBG_);
  }
  for (auto& s : stops) s();
  joinBG();
}

std::shared_ptr<Server> Server::New(std::shared_ptr<Catalog> cat, std::shared_ptr<Operations> ops) {
  return std::shared_ptr<Server>(new Server(cat ? std::move(cat) : std::make_shared<EmptyCatalog>(), std::move(ops)));
}

const base::ContextPtr& Server::root() {
  std::call_once(rootOnce_, [this] {
    auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
    rootCtx_ = std::move(ctx);
    rootStop_ = std::move(stop);
  });
  return rootCtx_;
}

// Both sides use sequentially consistent operations: either the request sees
// closingNow_ and backs out, or Close's sum sees the request.
bool Server::beginRequest(size_t stripe) {
  std::atomic<int64_t>& n = inflight_[stripe % kInflightStripes].n;
  n.fetch_add(1);
  if (!closingNow_.load()) return true;
  endRequest(stripe);
  return false;
}

void Server::endRequest(size_t stripe) {
  inflight_[stripe % kInflightStripes].n.fetch_sub(1);
  // Only Close waits; once it has begun, every end wakes it to sum again. The
  // lock keeps the wake from falling between its sum and its wait.
  if (closingNow_.load()) {
    std::lock_guard lock(inflightMu_);
    inflightCv_.notify_all();
  }
}

int64_t Server::inflightSum() const {
  int64_t sum = 0;
  for (size_t i = 0; i < kInflightStripes; ++i) sum += inflight_[i].n.load();
  return sum;
}

bool Server::waitInflight(std::chrono::nanoseconds limit) {
  std::unique_lock lock(inflightMu_);
  return inflightCv_.wait_for(lock, limit, [&] { return inflightSum() == 0; });
}

std::optional<std::string> Server::txnTable(uint64_t id) const { return ops_->txnTable(id); }

void Server::EnableQueryStats(QueryStatsOptions opts) {
  auto st = std::make_shared<queryStats>(opts);
  std::lock_guard lock(statsMu_);
  statsKept_.push_back(st);
  statsNow_.store(st.get(), std::memory_order_release);
}

void Server::DisableQueryStats() {
  std::lock_guard lock(statsMu_);
  statsNow_.store(nullptr, std::memory_order_release);
}

std::shared_ptr<queryStats> Server::stats() const {
  std::lock_guard lock(statsMu_);
  if (statsNow_.load(std::memory_order_relaxed) == nullptr) return nullptr;
  return statsKept_.back();
}

void Server::addStopBG(std::function<void()> stop) {
  {
    std::lock_guard lock(shutMu_);
    if (!closing_) {
      stopBG_.push_back(std::move(stop));
      return;
    }
  }
  // Close has run the stops already: a loop started now (by a connection
  // that arrived as it closed) is stopped at once, or Close would wait on it.
  stop();
}

int64_t Server::RequestPanics() { return gRequestPanics.load(); }
void Server::countPanic() { gRequestPanics.fetch_add(1); }

SessionAttrMap Server::SessionAttrs() const {
  const CatalogJoins j = cat_->Joins();
  std::vector<Feature> out;
  for (const auto& f : ServerFeatures()) {
    bool keep = true;
    if (f == "join" || f == "joinstats") keep = j.Join;
    else if (f == "joinwire") keep = j.JoinWire;
    else if (f == "joinchain") keep = j.Join && j.JoinsChains;
    else if (f == "joinchainwire") keep = j.JoinWire && j.JoinsChains;
    else if (f == "joinexplain") keep = j.ExplainJoin;
    else if (f == "joinagg") keep = j.JoinAggregate;
    else if (f == "joinband") keep = j.Join && j.JoinsBands;
    else if (f == "wirewrites") keep = !propose_ || proposeWire_;
    if (keep) out.push_back(f);
  }
  return sessionAttrsFor(out);
}

base::Status Server::ServeConnOpts(std::shared_ptr<MsgConn> conn, ServeOptions opts) {
  auto [ctx, stop] = base::Context::WithCancel(root());
  auto sc = std::make_shared<serverConn>(shared_from_this(), ctx, stop, std::move(opts), conn);
  {
    std::lock_guard lock(shutMu_);
    if (closing_) {
      stop();
      return std::unexpected(ErrServerClosed);
    }
    conns_[sc.get()] = sc;
  }
  std::call_once(handOffOnce_, [this] {
    startBG([this](std::shared_ptr<stopQueue> q) {
      // Ticks often only while some request runs unread, and never so often
      // that the look over every connection takes more than a twentieth of
      // a processor (with thousands of sessions it may take a while).
      std::chrono::nanoseconds wait = kHandOffTick;
      while (!q->waitFor(wait)) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool busy = handOffLong();
        const auto took = std::chrono::steady_clock::now() - t0;
        wait = std::max<std::chrono::nanoseconds>(busy ? kHandOffTick : kHandOffIdleTick, 20 * took);
      }
    });
  });
  if (sc->idleTimed()) {
    std::call_once(sweepOnce_, [this] {
      startBG([this](std::shared_ptr<stopQueue> q) {
        while (!q->waitFor(std::chrono::seconds(1))) closeIdle();
      });
    });
  }
  return sc->serve();
}

bool Server::handOffLong() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kHandOffAfter).count();
  std::vector<std::shared_ptr<serverConn>> due;
  bool any = false;
  {
    std::lock_guard lock(shutMu_);
    for (auto& [c, w] : conns_) {
      bool past = false;
      if (auto sc = w.lock(); sc && sc->runsUnread(now, limit, past)) {
        any = true;
        if (past) due.push_back(std::move(sc));
      }
    }
  }
  for (auto& sc : due) sc->handOffReading();
  return any;
}

void Server::closeIdle() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::vector<std::shared_ptr<MsgConn>> idle;
  {
    std::lock_guard lock(shutMu_);
    for (auto& [c, w] : conns_)
      if (auto sc = w.lock(); sc && sc->idlePast(now)) idle.push_back(sc->transport());
  }
  for (auto& t : idle) (void)t->Close();
}

void Server::removeConn(serverConn* c) {
  std::lock_guard lock(shutMu_);
  conns_.erase(c);
}

void Server::close() {
  std::vector<std::function<void()>> stops;
  std::vector<std::shared_ptr<MsgConn>> transports;
  {
    std::lock_guard lock(shutMu_);
    closing_ = true;
    closingNow_.store(true);
    stops.swap(stopBG_);
    for (auto& [c, w] : conns_)
      if (auto sc = w.lock()) transports.push_back(sc->transport());
  }
  for (auto& s : stops) s();
  for (const auto& name : cat_->Tables())
    if (auto t = cat_->Table(name)) t->StopMaintenance();
  for (const auto& name : cat_->ArchiveTables())
    if (auto a = cat_->ArchiveTable(name)) a->StopMaintenance();
  joinBG();
  root();
  rootStop_();
  const std::chrono::nanoseconds g = CloseGrace > std::chrono::nanoseconds(0) ? CloseGrace : std::chrono::seconds(5);
  const auto half = g / 2;
  const bool drained = waitInflight(half);
  for (auto& t : transports) (void)t->Close();
  if (!drained) (void)waitInflight(g - half);
  // Let the connections' last tasks drop the server here, so the catalogue is
  // not closed later on a pool worker, perhaps while the program exits.
  std::unique_lock lock(alive_->mu);
  alive_->cv.wait_for(lock, g, [&] { return alive_->n == 0; });
}

void Server::Close() { std::call_once(closeOnce_, [this] { close(); }); }

}  // namespace rovel::dbrpc
