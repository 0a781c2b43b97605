// The consensus engine's connections over Tolvan streams: the group opens no
// port of its own; its traffic rides on connections of the transport command
// to the ordinary command address. A StreamLayer dials peers through a dial
// function and accepts the connections that the command's handler hands over
// (DeliverWait). Each connection (streamConn) sends every Write as one whole
// Tolvan message (spread over as many frames as it needs, at most 16 MiB) and
// reads the received messages back as one byte stream.
//
// Threads: every call of both classes is safe from any thread. Reads are
// serialised by the connection, and so are writes (frames of two messages
// never interleave); a read and a write may run at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tolvan::stream {
class Stream;
}

namespace consistent {

// The layer's refusal once closed (Accept, and a hand-over still waiting).
inline const base::Error ErrLayerClosed = base::Error::Sentinel("consistent: raft stream layer closed");

using StreamPtr = std::shared_ptr<tolvan::stream::Stream>;
// Opens a Tolvan stream of the transport command to a peer.
using DialFunc = std::function<base::Result<StreamPtr>(const base::ContextPtr& ctx, const std::string& addr,
                                                       std::chrono::nanoseconds timeout)>;

// A network address given as a string; its network is "tolvan".
struct stringAddr {
  std::string addr;
  [[nodiscard]] std::string Network() const { return "tolvan"; }
  [[nodiscard]] const std::string& String() const { return addr; }
  bool operator==(const stringAddr&) const = default;
};

// Closed once, when its connection closes; waiters wake then.
class DoneSignal {
 public:
  [[nodiscard]] bool Closed() const;
  // Blocks until closed or ctx ends; true when closed.
  bool Wait(const base::ContextPtr& ctx) const;
  void close();

 private:
  mutable std::mutex mu_;  // guards closed_
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

class streamConn {
 public:
  using Clock = std::chrono::steady_clock;
  // The zero time point means no deadline.
  using TimePoint = Clock::time_point;

  streamConn(StreamPtr s, stringAddr local, stringAddr remote);
  ~streamConn();
  streamConn(const streamConn&) = delete;
  streamConn& operator=(const streamConn&) = delete;

  // Up to n bytes of the received byte stream. When nothing is left of the
  // last message, receives the next whole one first (within the read
  // deadline); an empty message gives 0 bytes and no error.
  [[nodiscard]] base::Result<size_t> Read(char* buf, size_t n);
  // Sends data as one message (within the write deadline); the count is the
  // whole length. Above 16 MiB: "message too large: ...", nothing sent. A
  // failed send closes the connection: a torn message cannot be continued.
  [[nodiscard]] base::Result<size_t> Write(std::string_view data);
  // Closes Done and the stream, once; the first call returns the stream's
  // close error, later ones succeed.
  base::Status Close();
  [[nodiscard]] std::shared_ptr<DoneSignal> Done() const { return done_; }
  [[nodiscard]] const stringAddr& LocalAddr() const { return local_; }
  [[nodiscard]] const stringAddr& RemoteAddr() const { return remote_; }

  // Take effect at the next receive or send.
  base::Status SetDeadline(TimePoint t);
  base::Status SetReadDeadline(TimePoint t);
  base::Status SetWriteDeadline(TimePoint t);

 private:
  // The context of one receive or send: Background without a deadline, null
  // when it has passed.
  base::ContextPtr deadlineContext(TimePoint t, base::CancelFunc* cancel) const;

  StreamPtr s_;
  stringAddr local_, remote_;
  std::once_flag closeOnce_;
  std::shared_ptr<DoneSignal> done_ = std::make_shared<DoneSignal>();
  std::mutex rmu_;  // serialises reads; guards rbuf_ and rpos_
  std::string rbuf_;
  size_t rpos_ = 0;  // bytes of rbuf_ already read
  std::mutex wmu_;   // serialises writes, so the frames of one message stay together
  mutable std::mutex dmu_;  // guards the two deadlines
  TimePoint readDeadline_{}, writeDeadline_{};
};

class StreamLayer {
 public:
  StreamLayer(std::string advertise, DialFunc dial);
  ~StreamLayer();
  StreamLayer(const StreamLayer&) = delete;
  StreamLayer& operator=(const StreamLayer&) = delete;

  // The next handed-over connection; blocks until one comes or the layer
  // closes (then ErrLayerClosed).
  [[nodiscard]] base::Result<std::shared_ptr<streamConn>> Accept();
  // Closes the layer once; later calls do nothing. Hand-overs still waiting
  // close their connections and fail.
  base::Status Close();
  [[nodiscard]] stringAddr Addr() const { return advertise_; }
  // A connection to addr through the dial function, whose context ends after
  // timeout. Without one: "consistent: no dialer configured".
  [[nodiscard]] base::Result<std::shared_ptr<streamConn>> Dial(const std::string& addr,
                                                               std::chrono::nanoseconds timeout);
  // Wraps an accepted stream as a connection and hands it to Accept, waiting
  // until it is taken; returns the connection's Done signal. If the layer
  // closes first, closes the connection and fails with ErrLayerClosed.
  [[nodiscard]] base::Result<std::shared_ptr<DoneSignal>> DeliverWait(StreamPtr s);

 private:
  struct HandOver {
    std::shared_ptr<streamConn> conn;
    bool taken = false;
  };

  stringAddr advertise_;
  DialFunc dial_;
  std::mutex mu_;  // guards closed_ and pending_
  std::condition_variable cv_;  // a hand-over arrived or was taken, or the layer closed
  bool closed_ = false;
  std::deque<std::shared_ptr<HandOver>> pending_;  // waiting hand-overs, oldest first
  int waiters_ = 0;  // calls blocked on cv_; the destructor waits for them to leave
};

}  // namespace consistent
