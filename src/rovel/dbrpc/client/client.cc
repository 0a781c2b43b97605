/*
 * Turns a call into a numbered frame, writes it and brings the answering frames back to the
 * caller. A send registers a pending entry under mu_, then writes under writeMu_ or parks the
 * frame in the thread's SendHold. Replies come in through readOne, and routeFrame puts them on the
 * entry's queue, where take or waitFrame picks them up. Reading is a role, reading_, that passes
 * between waiting callers and the reader thread; unserved_ tells the thread when it is needed. A
 * failed read or held write goes to failAll, which records the first cause and closes the queues
 * of the requests still pending.
 */
#include "rovel/dbrpc/client/client.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/typed_error.h"
#include "rovel/collections/wire/format.h"

namespace rovel::dbrpc {
namespace {

// The connection's end caused by err: "dbrpc: connection closed: " and its text.
base::Error connClosedBy(const base::Error& err) {
  // Both errors go in as causes, so a caller can test for ErrConnClosed as well as for what broke
  // the transport.
  return base::Error::WithCauses(fmt::format("{}: {}", ErrConnClosed.message(), err.message()), {ErrConnClosed, err});
}

using Clock = std::chrono::steady_clock;

struct Prefix {
  const base::Error* target;
  std::string_view prefix;
};
// Maps the start of a refusal text to the client's own error. No prefix here begins another, so at
// most one entry matches a message. The table holds addresses, so it does not need the errors to
// be constructed before it.
const Prefix kPrefixes[] = {
    {&ErrTableReadOnly, "read-only table "},
    {&ErrArchiveTable, "archive table "},
    {&ErrCursorExpired, "cursor expired: "},
    {&ErrSystemKey, "system key: "},
    {&ErrWireWritesUnsupported, "wire writes unsupported: "},
    {&ErrInternal, "internal error: "},
    {&rovel::wire::ErrValueTooDeep, "too deep: "},
    {&ErrFrameTooLarge, "frame too large: "},
    {&ErrStreamIncomplete, "stream incomplete: "},
    {&ErrNoSuchAggregate, "no such aggregate: "},
};

// Only the address matters: it is the context key under which WithRecvStats stores and newEntry
// looks up.
const char kRecvStatsKey = 0;

// Frames longer than this never carry a trace extension.
constexpr size_t kMaxExtFrame = 1044480;

}  // namespace

// The first entry that target matches decides: "cursor expired: x" is true for ErrCursorExpired
// and false for ErrInternal. A target outside the table gives false whatever the message says.
bool serverErrorIs(std::string_view msg, const base::Error& target) {
  for (const auto& p : kPrefixes)
    if (base::Is(target, *p.target)) return msg.starts_with(p.prefix);
  return false;
}

// The matching table error becomes a cause: Msg "archive table t" gives the text "dbrpc: archive
// table t" and passes base::Is for ErrArchiveTable. Without a matching prefix the error carries
// only its type and text.
base::Error ServerError::Error() const {
  std::string text = "dbrpc: " + Msg;
  for (const auto& p : kPrefixes)
    if (std::string_view(Msg).starts_with(p.prefix)) return base::MakeTypedError(*this, std::move(text), {*p.target});
  return base::MakeTypedError(*this, std::move(text));
}

const ServerError* AsServerError(const base::Error& err) { return base::As<ServerError>(err); }

std::string refusalMsg(const base::Error& err) {
  // The added prefix is the one kPrefixes lists, so the client that receives this text maps it
  // back to the same depth error.
  if (base::Is(err, rovel::wire::ErrValueTooDeep)) return "too deep: " + err.message();
  return err.message();
}

std::string systemKeyRefusal(op o, std::string_view key) {
  // A system key is one whose first byte is zero. The empty test comes first because key[0] may
  // not be read on an empty view.
  if (key.empty() || key[0] != '\0') return {};
  return fmt::format("system key: {} {}: clients may not write system keys", String(o), base::Quote(key));
}

base::Error statusErr(int32_t status, reader body) {
  if (status == kStatusBadRequest) return ErrBadRequest;
  if (status == kStatusError) {
    std::string msg = body.str();
    // An unreadable message still yields a ServerError, with an empty Msg and the text "dbrpc: ".
    if (body.failed()) msg.clear();
    return ServerError{std::move(msg)}.Error();
  }
  return base::Errorf("dbrpc: status {}", status);
}

base::ContextPtr WithRecvStats(const base::ContextPtr& ctx, std::shared_ptr<RecvStats> stats) {
  return base::Context::WithValue(ctx, &kRecvStatsKey, std::move(stats));
}

void pending::put(std::string frame) {
  std::unique_lock lock(qmu);
  // A writer blocked here holds the reader role, so nothing else is read from the transport until
  // this queue gets room or closes.
  qcv.wait(lock, [&] { return closed || q.size() < cap; });
  if (closed) return;
  q.push_back(std::move(frame));
  lock.unlock();
  // Writers waiting for room and takers waiting for frames share qcv, so waking just one could
  // wake the wrong side.
  qcv.notify_all();
}

void pending::close() {
  {
    // The flag changes under qmu so that a waiter between its check and its sleep cannot miss the
    // notification.
    std::lock_guard lock(qmu);
    closed = true;
  }
  qcv.notify_all();
}

bool pending::ready() {
  std::lock_guard lock(qmu);
  return !q.empty() || closed;
}

namespace {
// The hold of this thread's sends, if one lives.
thread_local Client::SendHold* tHold = nullptr;
// A held request stays small: a larger one leaves at once, after the held.
constexpr size_t kHoldFrameMax = 64 * 1024;
// And a hold keeps little: past this, what it holds leaves before the next.
constexpr size_t kHoldBytesMax = 256 * 1024;
static_assert(kHoldFrameMax < kTolvanMessageLimit, "a held request never fails as too large");
}  // namespace

// Gets a frame in two steps: readFor may read the transport until this entry is ready, then
// waitFrame takes what is queued or sleeps if another thread holds the reader role. The hold is
// released first, whichever client it belongs to; otherwise this thread could wait for the answer
// to a request it has not yet sent.
pending::Got pending::take(const base::ContextPtr& ctx, std::string& out) {
  // What this thread holds may be what the wait is for.
  if (tHold != nullptr) tHold->release();
  if (auto c = owner.lock()) c->readFor(ctx, *this);
  return waitFrame(ctx, out);
}

// Registers itself as the thread's hold unless one exists or c is null; in those cases owner_
// stays false and the destructor does nothing. Since tHold is per thread, a hold must be destroyed
// on the thread that made it.
Client::SendHold::SendHold(const std::shared_ptr<Client>& c) : c_(c) {
  if (tHold != nullptr || !c_) return;
  owner_ = true;
  tHold = this;
}

Client::SendHold::~SendHold() {
  if (!owner_) return;
  release();
  tHold = nullptr;
}

void Client::SendHold::release() {
  if (frames_.empty()) return;
  std::vector<std::string> frames;
  // Emptied before the write, so a failed batch is not kept and sent again by a later release.
  frames.swap(frames_);
  bytes_ = 0;
  base::Status st;
  {
    std::lock_guard lock(c_->writeMu_);
    st = c_->conn_->WriteMsgs(frames);
  }
  if (!st) {
    // failAll runs before Close so that closeErr_ keeps the write error as the cause; Close then
    // finds closeErr_ set and does not read. Both run after writeMu_ is let go.
    c_->failAll(st.error());
    (void)c_->Close();
  }
}

pending::Got pending::waitFrame(const base::ContextPtr& ctx, std::string& out) {
  base::Context::CallbackId cb = 0;
  const bool watch = ctx && ctx->CanEnd();
  if (watch) {
    // Taking qmu before notifying closes the gap in which the waiter has seen ctx still live but
    // is not yet asleep.
    cb = ctx->AddCallback([this] {
      std::lock_guard lock(qmu);
      qcv.notify_all();
    });
  }
  Got got;
  {
    std::unique_lock lock(qmu);
    qcv.wait(lock, [&] { return !q.empty() || closed || (watch && ctx->Done()); });
    // A queued frame wins over both a closed queue and an ended context, so frames that arrived
    // before the close are still delivered. After that, closed wins over Done.
    if (!q.empty()) {
      out = std::move(q.front());
      q.pop_front();
      got = Got::Frame;
    } else {
      got = closed ? Got::Closed : Got::Done;
    }
  }
  if (got == Got::Frame) qcv.notify_all();  // a writer may wait for room
  // Removed outside qmu, because the callback takes qmu itself, and before returning, because it
  // captures this.
  if (watch) ctx->RemoveCallback(cb);
  return got;
}

Client::Client(std::unique_ptr<MsgConn> conn) : conn_(std::move(conn)) {}

std::shared_ptr<Client> Client::NewClient(std::unique_ptr<MsgConn> conn, std::vector<Option> options) {
  std::shared_ptr<Client> c(new Client(std::move(conn)));
  for (auto& o : options) o(*c);
  // Worked out only after the options have run, since they are what sets peer_ and traceFn_.
  // Requiring traceFn_ here lets attachExt call it without a check.
  c->sendExt_ = c->traceFn_ && c->peer_.SupportsNewer("frameext");
  c->sendCancel_ = c->peer_.SupportsNewer("streamcancel");
  c->readFd_ = c->conn_->ReadFd();
  if (c->readFd_ >= 0) c->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread starts last, when the fields it reads are set. It gets a raw pointer because a
  // shared one would keep the client from being destroyed; the destructor joins it instead.
  c->readerThread_ = std::thread([raw = c.get()] { raw->readerLoop(); });
  return c;
}

Client::~Client() {
  (void)Close();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  readerCv_.notify_all();
  if (readerThread_.joinable()) readerThread_.join();
  // Closed only after the join, so the descriptor outlives the reader thread.
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Closes the transport, then takes the free reader role and reads until a read fails, because that
// failure is what runs failAll. The loop is needed because a read may still return a message,
// which is routed as usual. A second call finds closeErr_ set and skips the reading.
base::Status Client::Close() {
  auto st = conn_->Close();
  // Reading the closed transport fails everything in flight and every later
  // call, also when nobody was reading.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closeErr_) break;
      if (reading_) break;  // the reader sees the transport fail
      reading_ = true;
    }
    const bool ok = readOne();
    releaseRole();
    if (!ok) break;
  }
  return st;
}

Client::Option Client::WithPeerSessionAttrs(SessionAttrMap attrs) {
  return [attrs = std::move(attrs)](Client& c) { c.peer_ = PeerInfo::FromAttrs(attrs); };
}
Client::Option Client::WithTraceSource(TraceFn fn) {
  return [fn = std::move(fn)](Client& c) { c.traceFn_ = fn; };
}
Client::Option Client::WithObserver(std::function<void(const CallStats&)> fn) {
  return [fn = std::move(fn)](Client& c) { c.Observer = fn; };
}

std::shared_ptr<pending> Client::newEntry(const base::ContextPtr& ctx, uint64_t id, bool stream, bool callerWaits) {
  auto e = std::make_shared<pending>();
  e->id = id;
  e->stream = stream;
  e->owner = weak_from_this();
  // A caller that waits at once reads for itself where it can wait for input
  // and still leave when its context ends.
  e->needsReader = !callerWaits || (ctx && ctx->CanEnd() && wakeFd_ < 0);
  // One slot is enough for a single call, because routeFrame erases its entry on the first frame
  // and so put finds room. A stream may lag 256 frames behind before put blocks the reading.
  e->cap = stream ? 256 : 1;
  if (ctx) {
    if (const void* v = ctx->Value(&kRecvStatsKey)) {
      // The value was stored as shared_ptr<RecvStats>; keep it alive by aliasing
      // the context that holds it.
      e->recv = std::shared_ptr<RecvStats>(ctx, const_cast<RecvStats*>(static_cast<const RecvStats*>(v)));
    }
  }
  return e;
}

void Client::attachExt(const base::ContextPtr& ctx, std::string& frame) {
  // Byte 8 holds the operation code, so a frame of 8 bytes or fewer has none to look at.
  if (frame.size() <= 8 || frame.size() > kMaxExtFrame) return;
  const uint8_t code = static_cast<uint8_t>(frame[8]) & 0x7f;
  if (code == 12 || code == 26 || code == 27 || code == 28 || code == 60) return;
  auto tc = traceFn_(ctx);
  if (!tc || !tc->IsValid() || !tc->Sampled()) return;
  appendTraceExt(frame, *tc);
}

base::Status Client::writeFrame(std::string_view frame, std::chrono::nanoseconds* wait,
                                std::chrono::nanoseconds* send) {
  // Splits the time at the moment the lock is won: 2 ms queueing for writeMu_ and 1 ms in WriteMsg
  // give wait 2 ms and send 1 ms. Either pointer may be null.
  const auto t0 = Clock::now();
  std::lock_guard lock(writeMu_);
  const auto t1 = Clock::now();
  auto st = conn_->WriteMsg(frame);
  if (wait) *wait = t1 - t0;
  if (send) *send = Clock::now() - t1;
  return st;
}

base::Result<Client::Sent> Client::sendIDTimed(const base::ContextPtr& ctx, uint64_t id, const FrameFn& frameFn,
                                               const std::shared_ptr<pending>& entry) {
  {
    // The check and the insert share one hold of mu_, under which failAll sets closeErr_ and
    // empties pending_. A request is therefore either refused here or swept there, and cannot be
    // left waiting. Registering before the write means even an immediate reply finds its entry.
    std::lock_guard lock(mu_);
    if (closeErr_) return std::unexpected(*closeErr_);
    pending_[id] = entry;
    if (entry->needsReader) {
      ++unserved_;
      if (!reading_) readerCv_.notify_one();
    }
  }
  std::string frame = frameFn(id);
  if (sendExt_) attachExt(ctx, frame);
  Sent s;
  s.code = frame.size() >= kReqHeadLen ? static_cast<uint8_t>(frame[8]) & 0x7f : 0;
  // Set before the frame is written, because routeFrame uses it to decide whether an error frame
  // ends the stream.
  entry->code = s.code;
  SendHold* hold = tHold != nullptr && tHold->c_.get() == this ? tHold : nullptr;
  if (hold != nullptr && frame.size() <= kHoldFrameMax) {
    // With 250 KiB held, a 10 KiB frame would make 260, over the 256 KiB limit, so the 250 leave
    // first and the new frame starts the next batch.
    if (hold->bytes_ + frame.size() > kHoldBytesMax) hold->release();
    hold->bytes_ += frame.size();
    hold->frames_.push_back(std::move(frame));
    s.end = Clock::now();
    return s;
  }
  if (hold != nullptr) hold->release();  // the held go first
  auto st = writeFrame(frame, &s.writeWait, &s.send);
  s.end = Clock::now();
  if (!st) {
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id);
      // failAll may already have taken the entry out, so it is looked up again and compared before
      // erasing.
      if (it != pending_.end() && it->second == entry) erasePending(it);
    }
    // Any other write failure ends the connection for every call, this one
    // included, which fails as the connection's end does.
    if (base::Is(st.error(), ErrFrameTooLarge)) return std::unexpected(st.error());
    (void)Close();
    return std::unexpected(connClosedBy(st.error()));
  }
  return s;
}

base::Result<Reply> Client::callCtx(const base::ContextPtr& ctx, const FrameFn& frameFn) {
  const uint64_t id = nextID();
  auto entry = newEntry(ctx, id, false, true);
  VELMAR_ASSIGN_OR_RETURN(Sent sent, sendIDTimed(ctx, id, frameFn, entry));
  std::string frame;
  const auto got = entry->take(ctx, frame);
  if (got == pending::Got::Done) {
    // With the entry gone, a late reply matches no id and routeFrame drops it.
    cancelPending(id);
    return std::unexpected(*ctx->Err());
  }
  // Reported for a reply and for a closed queue, but not when ctx ended. For a held request both
  // write times are zero and the wait counts from when it was parked.
  if (Observer) Observer(CallStats{sent.code, sent.writeWait, sent.send, Clock::now() - sent.end});
  if (got == pending::Got::Closed) {
    std::lock_guard lock(mu_);
    return std::unexpected(entry->broken ? *entry->broken : closeErr_ ? *closeErr_ : ErrConnClosed);
  }
  VELMAR_ASSIGN_OR_RETURN(auto head, respHeader(frame));
  return Reply{head.status, std::move(frame)};
}

base::Result<StreamCall> Client::callStream(const base::ContextPtr& ctx, const FrameFn& frameFn, bool callerWaits) {
  const uint64_t id = nextID();
  auto entry = newEntry(ctx, id, true, callerWaits);
  VELMAR_TRY(sendIDTimed(ctx, id, frameFn, entry));
  return StreamCall{id, std::move(entry)};
}

base::Result<StreamCall> Client::sendSingle(const base::ContextPtr& ctx, const FrameFn& frameFn, bool callerWaits) {
  const uint64_t id = nextID();
  auto entry = newEntry(ctx, id, false, callerWaits);
  VELMAR_TRY(sendIDTimed(ctx, id, frameFn, entry));
  return StreamCall{id, std::move(entry)};
}

base::Result<Reply> Client::singleReply(const base::ContextPtr& ctx, const StreamCall& call) {
  std::string frame;
  const pending::Got got = call.entry->take(ctx, frame);
  // After a frame this finds nothing, since routeFrame erased the entry on arrival.
  cancelPending(call.id);
  if (got != pending::Got::Frame) return std::unexpected(closeErr());
  VELMAR_ASSIGN_OR_RETURN(auto head, respHeader(frame));
  return Reply{head.status, std::move(frame)};
}

base::Error Client::closeErr() {
  std::lock_guard lock(mu_);
  return closeErr_ ? *closeErr_ : ErrConnClosed;
}

base::Status Client::streamEnd(const std::shared_ptr<pending>& entry) {
  std::lock_guard lock(mu_);
  // Final once the queue has closed: routeFrame and failAll set broken before they call close.
  if (entry->broken) return std::unexpected(*entry->broken);
  return {};
}

base::Status Client::streamEachTrailer(const base::ContextPtr& ctx, const FrameFn& frameFn,
                                       const std::function<bool(std::string_view)>& onItem, int32_t trailerStatus,
                                       const std::function<void(reader&)>& onTrailer) {
  VELMAR_ASSIGN_OR_RETURN(auto call, callStream(ctx, frameFn, true));
  std::string frame;
  for (;;) {
    const auto got = call.entry->take(ctx, frame);
    if (got == pending::Got::Done) {
      // Returning alone would leave a stream whose queue fills at 256 frames and then blocks the
      // reader for other calls.
      abandon(call.entry);
      return std::unexpected(*ctx->Err());
    }
    if (got == pending::Got::Closed) return streamEnd(call.entry);
    auto head = respHeader(frame);
    if (!head) {
      abandon(call.entry);
      return std::unexpected(head.error());
    }
    if (head->status == kStatusItem) {
      std::string_view item = head->body.strView();
      if (head->body.failed()) {
        abandon(call.entry);
        return std::unexpected(ErrShortFrame);
      }
      // The view is good only during the callback, as the next take overwrites frame; a callback
      // that keeps items must copy them, as streamCtx does. Stopping early counts as success.
      if (!onItem(item)) {
        abandon(call.entry);
        return {};
      }
    } else if (head->status == kStatusError || head->status == kStatusBadRequest) {
      // Only the end frame follows, and it closes the queue without waiting
      // for room; the uncounted streams end with the error frame itself.
      return std::unexpected(statusErr(head->status, head->body));
    } else if (trailerStatus != 0 && head->status == trailerStatus && onTrailer) {
      onTrailer(head->body);
    }
  }
}

base::Result<std::vector<std::string>> Client::streamCtx(const base::ContextPtr& ctx, const FrameFn& frameFn,
                                                         std::vector<std::string>* partial) {
  std::vector<std::string> items;
  auto st = streamEachTrailer(ctx, frameFn, [&](std::string_view s) {
    items.emplace_back(s);
    return true;
  });
  if (!st) {
    // Filled only on failure, with the items that arrived before it; on success partial is left
    // untouched.
    if (partial) *partial = std::move(items);
    return std::unexpected(st.error());
  }
  return items;
}

void Client::abandon(const std::shared_ptr<pending>& entry) {
  {
    std::unique_lock lock(entry->qmu);
    if (entry->closed) return;  // nothing more will arrive
  }
  // Draining starts before the cancel is written, so this queue cannot block the reader meanwhile.
  // The entry stays in pending_ until the stream's end or the connection's.
  drain(entry);
  if (sendCancel_) cancelStream(entry);
}

void Client::drain(const std::shared_ptr<pending>& entry) {
  // The reader thread reads for it: a draining thread that read itself would
  // hold the client open for as long as the stream runs.
  leaveToReader(*entry);
  // The thread owns a share of the entry, so the queue outlives the caller. With no context, the
  // loop ends only when the queue closes.
  std::thread([entry] {
    std::string drop;
    while (entry->waitFrame(nullptr, drop) == pending::Got::Frame) {
    }
  }).detach();
}

base::Status Client::sendRaw(std::string_view frame) {
  {
    std::lock_guard lock(mu_);
    if (closeErr_) return std::unexpected(*closeErr_);
  }
  auto st = writeFrame(frame, nullptr, nullptr);
  if (st || base::Is(st.error(), ErrFrameTooLarge)) return st;
  (void)Close();
  return std::unexpected(connClosedBy(st.error()));
}

void Client::cancelStream(const std::shared_ptr<pending>& entry) {
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(entry->id);
    if (it == pending_.end() || it->second != entry) return;
  }
  // The cancel has an id of its own but no entry, so any reply to it is dropped by routeFrame.
  std::string frame = req(nextID(), op::Cancel);
  putU64(frame, entry->id);
  (void)writeFrame(frame, nullptr, nullptr);
}

void Client::cancelPending(uint64_t id) {
  std::lock_guard lock(mu_);
  if (auto it = pending_.find(id); it != pending_.end()) erasePending(it);
}

void Client::erasePending(std::unordered_map<uint64_t, std::shared_ptr<pending>>::iterator it) {
  // Call with mu_ held. The count must drop with the entry, or the reader thread would go on
  // reading for a request that no longer exists.
  if (it->second->needsReader) --unserved_;
  pending_.erase(it);
}

void Client::releaseRole() {
  std::lock_guard lock(mu_);
  reading_ = false;
  // Callers that found the role taken have marked themselves unserved and sleep on their queues,
  // so the thread must be woken to read for them.
  if (unserved_ > 0 || closeErr_ || stopping_) readerCv_.notify_one();
}

void Client::leaveToReader(pending& e) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(e.id);
  // The needsReader test keeps an entry from being counted twice, and an answered or replaced
  // entry is not counted at all.
  if (it == pending_.end() || it->second.get() != &e || e.needsReader) return;
  e.needsReader = true;
  ++unserved_;
  if (!reading_) readerCv_.notify_one();
}

// Reads one message per turn until e is ready, since a message may belong to another request. The
// role is given back after each message, so the reader thread can take over. It returns without a
// result; waitFrame finds out what happened.
void Client::readFor(const base::ContextPtr& ctx, pending& e) {
  const bool canEnd = ctx && ctx->CanEnd();
  if (canEnd && wakeFd_ < 0) {
    leaveToReader(e);
    return;
  }
  while (!e.ready()) {
    {
      std::lock_guard lock(mu_);
      if (closeErr_) return;
      if (reading_) {
        // Someone else reads: leave it to them, and to the reader thread after.
        auto it = pending_.find(e.id);
        if (it != pending_.end() && it->second.get() == &e && !e.needsReader) {
          e.needsReader = true;
          ++unserved_;
        }
        return;
      }
      reading_ = true;
    }
    // The reader before us may have routed the frame after the check above
    // and before we took its role: reading on would wait for one more.
    if (e.ready() || (canEnd && !conn_->InputPending() && !waitInput(ctx))) {
      releaseRole();
      return;
    }
    const bool ok = readOne();
    releaseRole();
    if (!ok) return;
  }
}

bool Client::waitInput(const base::ContextPtr& ctx) {
  // The eventfd stays readable until it is read, so a context that ends between the Done check and
  // poll still wakes the poll.
  const auto cb = ctx->AddCallback([fd = wakeFd_] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  pollfd fds[2] = {{readFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  bool input = false;
  while (!ctx->Done()) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // A failed poll, a hang-up or an error is for the read to report.
    if (n < 0 || fds[0].revents != 0) {
      input = true;
      break;
    }
    // A wake-up left by an earlier caller's context: cleared, then looked at again.
    std::uint64_t v;
    (void)!::read(wakeFd_, &v, sizeof v);
  }
  ctx->RemoveCallback(cb);
  return input;
}

void Client::readerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    readerCv_.wait(lock, [&] { return stopping_ || closeErr_ || (!reading_ && unserved_ > 0); });
    if (stopping_ || closeErr_) return;
    reading_ = true;
    // mu_ is dropped while reading, so that sends can register and routeFrame can take it.
    lock.unlock();
    const bool ok = readOne();
    lock.lock();
    reading_ = false;
    if (!ok) return;
  }
}

bool Client::readOne() {
  auto msg = conn_->ReadMsg();
  if (!msg) {
    failAll(msg.error());
    return false;
  }
  routeFrame(std::move(*msg));
  return true;
}

void Client::routeFrame(std::string frame) {
  {
    if (frame.size() < 8) return;
    uint64_t id = 0;
    // The id is little-endian: bytes 01 02 followed by six zeros give 0x0201, or 513.
    for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<uint8_t>(frame[i]);
    int32_t status = 0;
    if (frame.size() >= kRespHeadLen) {
      uint32_t s = 0;
      for (int i = 11; i >= 8; --i) s = (s << 8) | static_cast<uint8_t>(frame[i]);
      // Read as signed, so four FF bytes give -1.
      status = static_cast<int32_t>(s);
    }
    std::shared_ptr<pending> e;
    bool end = false;
    bool closeAfter = false;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;
      e = it->second;
      const bool full = frame.size() >= kRespHeadLen;
      end = e->stream && full && status == kStatusEnd;
      // An uncounted stream refused by the server ends with its error frame.
      const bool refusedUncounted = e->stream && full && replyKind(e->code) == ReplyKind::StreamNoCount &&
                                    (status == kStatusError || status == kStatusBadRequest);
      if (!e->stream || end || refusedUncounted) erasePending(it);
      if (end) {
        // The end frame may carry the number of frames sent before it in bytes 12 to 15. With 5
        // there and 4 counted, the stream is marked incomplete and streamEnd reports it. A shorter
        // end frame has no count, and nothing is compared.
        if (frame.size() >= 16 && !e->broken) {
          uint32_t n = 0;
          for (int i = 15; i >= 12; --i) n = (n << 8) | static_cast<uint8_t>(frame[i]);
          if (n != e->frames)
            e->broken = base::Error::WithCauses(
                fmt::format("{}: the server sent {} frames before its terminator, {} arrived",
                            ErrStreamIncomplete.message(), n, e->frames),
                {ErrStreamIncomplete});
        }
      } else {
        ++e->frames;
      }
      closeAfter = refusedUncounted;
    }
    if (e->recv) {
      e->recv->frames.fetch_add(1);
      e->recv->bytes.fetch_add(static_cast<int64_t>(frame.size()));
    }
    if (end) {
      e->close();
      return;
    }
    // Runs without mu_, because put may block for room and the taker's side needs mu_ too. A
    // refused stream is closed only afterwards, since put drops frames once the queue is closed.
    e->put(std::move(frame));
    if (closeAfter) e->close();
  }
}

void Client::failAll(const base::Error& err) {
  std::unordered_map<uint64_t, std::shared_ptr<pending>> entries;
  {
    std::lock_guard lock(mu_);
    // The first cause stays, so a later failure does not change what callers are told.
    if (!closeErr_) closeErr_ = connClosedBy(err);
    entries.swap(pending_);
    // The whole map was taken at once without erasePending, so the count is reset here.
    unserved_ = 0;
    for (auto& [id, e] : entries) e->broken = *closeErr_;
  }
  readerCv_.notify_all();
  // Closed after mu_ is released and after broken is set, so a woken caller can lock mu_ and read
  // its reason.
  for (auto& [id, e] : entries) e->close();
}

}  // namespace rovel::dbrpc
