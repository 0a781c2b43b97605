/*
 * Turns framed message streams into byte-oriented connections and hands incoming ones to whoever
 * accepts them. DeliverWait wraps a stream, queues it and blocks until Accept takes it or the
 * layer closes; Dial wraps an outgoing stream directly. A connection buffers one received message
 * for reads of any size and sends each write as one message. Closing it fires the DoneSignal that
 * DeliverWait returned, so the deliverer can wait for the connection's end. Accept, DeliverWait,
 * Close and the destructor share one mutex and condition variable.
 */
#include "ha/consistent/stream_layer.h"

#include <algorithm>
#include <cstring>

#include "tolvan/stream/stream.h"

namespace consistent {

namespace ts = tolvan::stream;

// The most one frame carries: a frame's wire length includes the sealing
// overhead, the larger one on a direction's first sealed frame.
static constexpr size_t kFramePayload = ts::kMaxFrameLength - ts::kFirstSealOverhead;

bool DoneSignal::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool DoneSignal::Wait(const base::ContextPtr& ctx) const {
  // Added before the lock is taken: a context that has ended runs it at once.
  auto id = ctx->AddCallback([this] {
    // Taking the lock keeps this wake-up from falling between the waiter's test of its condition
    // and its sleep, where it would be lost.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  bool closed = false;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || ctx->Done(); });
    // When the signal and the context end together, the signal wins and the result is true.
    closed = closed_;
  }
  // The callback captures this, so it must not stay registered after the wait. The lock it takes
  // has been released by now.
  ctx->RemoveCallback(id);
  return closed;
}

void DoneSignal::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

streamConn::streamConn(StreamPtr s, stringAddr local, stringAddr remote)
    : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}

streamConn::~streamConn() { (void)Close(); }

// A zero time gives a context without a deadline and leaves cancel empty, which is why callers
// test cancel before calling it. A passed deadline gives null, and a future one a context with its
// cancel function.
base::ContextPtr streamConn::deadlineContext(TimePoint t, base::CancelFunc* cancel) const {
  if (t == TimePoint{}) return base::Context::Background();
  // The context's timer would fire a moment later; a passed deadline fails now.
  if (t <= Clock::now()) return nullptr;
  auto [ctx, c] = base::Context::WithDeadline(base::Context::Background(), t);
  *cancel = std::move(c);
  return ctx;
}

// Serves buffered bytes first and receives a new message only when none are left, so a passed
// deadline does not hold back buffered data. A 10-byte message read with n = 4 comes out as 4, 4
// and 2 bytes.
base::Result<size_t> streamConn::Read(char* buf, size_t n) {
  std::lock_guard lk(rmu_);
  if (rpos_ >= rbuf_.size()) {
    rbuf_.clear();
    rpos_ = 0;
    TimePoint deadline;
    {
      // The deadline is copied under its own lock, so setting one does not wait for a blocked
      // read; the new value counts from the next receive.
      std::lock_guard dl(dmu_);
      deadline = readDeadline_;
    }
    base::CancelFunc cancel;
    auto ctx = deadlineContext(deadline, &cancel);
    if (!ctx) return std::unexpected(base::ErrDeadlineExceeded);
    // Frames up to the one that ends the message, refused past 16 MiB.
    auto msg = s_->ReceiveCompleteMessage(ctx);
    if (cancel) cancel();
    if (!msg) return std::unexpected(std::move(msg).error());
    rbuf_ = std::move(*msg);
  }
  const size_t k = std::min(n, rbuf_.size() - rpos_);
  if (k > 0) std::memcpy(buf, rbuf_.data() + rpos_, k);
  rpos_ += k;
  if (rpos_ == rbuf_.size()) {
    // Do not hold a large message's memory until the next read.
    rbuf_ = std::string();
    rpos_ = 0;
  }
  return k;
}

base::Result<size_t> streamConn::Write(std::string_view data) {
  if (data.size() > ts::kMaxMessageLength) {
    return std::unexpected(
        base::Errorf("message too large: {} bytes (max {})", data.size(), ts::kMaxMessageLength));
  }
  // Held over the whole loop, so frames of two concurrent writes cannot mix within one message.
  std::lock_guard lk(wmu_);
  TimePoint deadline;
  {
    std::lock_guard dl(dmu_);
    deadline = writeDeadline_;
  }
  base::CancelFunc cancel;
  auto ctx = deadlineContext(deadline, &cancel);
  if (!ctx) return std::unexpected(base::ErrDeadlineExceeded);
  base::Status st;
  // The loop below would send nothing for empty data, so an empty message goes out here.
  if (data.empty()) {
    st = s_->SendMessage(ctx, data);
  } else {
    for (size_t off = 0; off < data.size() && st; off += kFramePayload) {
      const std::string_view piece = data.substr(off, kFramePayload);
      // Only the piece that reaches the end of data carries the end flag. Two full payloads plus 5
      // bytes make three frames, flagged 0, 0 and 1; an exact multiple flags its last full frame.
      st = s_->sendMessageWithEnd(ctx, piece, off + piece.size() == data.size() ? 1 : 0);
    }
  }
  if (cancel) cancel();
  if (!st) {
    // The peer may hold part of a message; nothing sent later could follow it.
    (void)Close();
    return std::unexpected(std::move(st).error());
  }
  return data.size();
}

// Only the first call closes the stream and reports its result; later calls, the destructor's
// included, return success. It takes neither the read nor the write lock, so Write can call it
// while holding its own.
base::Status streamConn::Close() {
  base::Status result;
  std::call_once(closeOnce_, [&] {
    done_->close();
    if (s_) result = s_->Close();
  });
  return result;
}

base::Status streamConn::SetDeadline(TimePoint t) {
  std::lock_guard lk(dmu_);
  readDeadline_ = t;
  writeDeadline_ = t;
  return {};
}

base::Status streamConn::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(dmu_);
  readDeadline_ = t;
  return {};
}

base::Status streamConn::SetWriteDeadline(TimePoint t) {
  std::lock_guard lk(dmu_);
  writeDeadline_ = t;
  return {};
}

StreamLayer::StreamLayer(std::string advertise, DialFunc dial)
    : advertise_{std::move(advertise)}, dial_(std::move(dial)) {}

StreamLayer::~StreamLayer() {
  (void)Close();
  // Threads released by Close still use the mutex and condition variable, so destruction waits
  // until they have counted themselves out.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return waiters_ == 0; });
}

base::Result<std::shared_ptr<streamConn>> StreamLayer::Accept() {
  std::unique_lock lk(mu_);
  ++waiters_;
  cv_.wait(lk, [&] { return closed_ || !pending_.empty(); });
  --waiters_;
  if (closed_) {
    cv_.notify_all();
    return std::unexpected(ErrLayerClosed);
  }
  std::shared_ptr<HandOver> h = std::move(pending_.front());
  pending_.pop_front();
  // The waiting deliverer holds its own reference to h, so it can still read this flag after the
  // queue has dropped the entry.
  h->taken = true;
  // Acceptors, deliverers and the destructor wait on the same condition variable, so waking just
  // one could pick the wrong thread.
  cv_.notify_all();
  return h->conn;
}

base::Status StreamLayer::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  // Each waiting hand-over sees it was not taken and closes its connection.
  pending_.clear();
  cv_.notify_all();
  return {};
}

base::Result<std::shared_ptr<streamConn>> StreamLayer::Dial(const std::string& addr,
                                                            std::chrono::nanoseconds timeout) {
  if (!dial_) return std::unexpected(base::Error::New("consistent: no dialer configured"));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
  auto s = dial_(ctx, addr, timeout);
  // The context covers only the dial; later reads and writes follow the connection's own
  // deadlines.
  cancel();
  if (!s) return std::unexpected(std::move(s).error());
  if (!*s) return std::unexpected(base::Error::New("consistent: dialer returned no stream for " + addr));
  return std::make_shared<streamConn>(*std::move(s), advertise_, stringAddr{addr});
}

base::Result<std::shared_ptr<DoneSignal>> StreamLayer::DeliverWait(StreamPtr s) {
  if (!s) return std::unexpected(base::Error::New("consistent: no stream to hand over"));
  std::string remote = s->GetPeerAddr();
  if (remote.empty() && s->GetConnection()) remote = s->GetConnection()->RemoteAddr();
  auto conn = std::make_shared<streamConn>(std::move(s), advertise_, stringAddr{std::move(remote)});
  {
    std::unique_lock lk(mu_);
    if (!closed_) {
      auto h = std::make_shared<HandOver>(HandOver{.conn = conn});
      pending_.push_back(h);
      cv_.notify_all();
      ++waiters_;
      cv_.wait(lk, [&] { return h->taken || closed_; });
      --waiters_;
      cv_.notify_all();
      // Tested before closed_, so a connection accepted just before the layer closed still counts
      // as delivered. Otherwise control falls through to close the connection, as it does when the
      // layer was closed from the start.
      if (h->taken) return conn->Done();
    }
  }
  (void)conn->Close();
  return std::unexpected(ErrLayerClosed);
}

}  // namespace consistent
