// Network connections under the Tolvan stream: a byte-stream socket (TCP or
// Unix-domain) with an absolute read/write deadline, a listener, and dialing.
//
// Close and Shutdown may be called from any thread, also while another thread
// is blocked in Read or Write on the same connection: both only shut the socket
// down (the blocked call then fails); the descriptor itself is released when the
// connection object is destroyed, so it is never reused under a blocked thread.
// Otherwise one thread reads and one writes at a time. Every descriptor is
// opened close-on-exec.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tolvan::stream {

// The end of input before any byte of a read.
inline const base::Error ErrEOF = base::Error::Sentinel("EOF");
// The end of input inside a read that had begun.
inline const base::Error ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");
// A read or write that passed the connection's deadline.
inline const base::Error ErrTimeout = base::Error::Sentinel("i/o timeout");
// I/O on a connection after Close.
inline const base::Error ErrClosed = base::Error::Sentinel("use of closed network connection");

class NetConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of a connected stream socket.
  explicit NetConn(int fd);
  ~NetConn();
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  // Fills buf completely: ErrEOF when the input ends before the first byte,
  // ErrUnexpectedEOF when it ends later; ErrTimeout past the deadline.
  base::Status ReadFull(char* buf, size_t n);
  // Up to n bytes (at least one), as they arrive.
  base::Result<size_t> ReadSome(char* buf, size_t n);
  // Writes all n bytes; returns the count written.
  base::Result<size_t> Write(const char* buf, size_t n);
  // Shuts the socket down both ways; the first call succeeds, later ones too.
  base::Status Close();
  // Unblocks readers and writers without marking the connection closed.
  void Shutdown();
  bool closed() const { return closed_.load(); }
  // Bytes already read ahead from the socket: a read of at most this many never blocks.
  size_t Buffered() const { return rend_ - rpos_; }

  // host:port of the peer, or "" for a socket without one (Unix-domain).
  const std::string& RemoteAddr() const { return remote_; }
  bool IsTCP() const { return tcp_; }
  int fd() const { return fd_; }
  // One absolute point for reads and writes; nullopt clears it.
  void SetDeadline(std::optional<Clock::time_point> when);

 private:
  base::Status waitFor(short events);

  int fd_;
  bool tcp_ = false;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> deadline_{0};  // 0: none; else time_since_epoch count
  // Read-ahead so a small frame costs one system call, not two.
  std::unique_ptr<char[]> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
};

// Anything that hands out accepted connections: a TCP listener, or an endpoint
// that receives connections passed to it by another process.
class NetListener {
 public:
  virtual ~NetListener() = default;
  // The next connection; an error once closed (ErrClosed for a TCP listener).
  virtual base::Result<std::unique_ptr<NetConn>> Accept() = 0;
  // Wakes a blocked Accept and refuses further ones. Any thread.
  virtual void Close() = 0;
  virtual std::string Addr() const = 0;
};

class Listener final : public NetListener {
 public:
  // Listens on "host:port" (TCP; port 0 picks a free one).
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view addr);
  ~Listener() override;
  // The next connection; ErrClosed once Close was called.
  base::Result<std::unique_ptr<NetConn>> Accept() override;
  void Close() override;
  // "127.0.0.1:port" as bound.
  std::string Addr() const override { return addr_; }
  int port() const { return port_; }

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_;
  std::atomic<bool> closed_{false};
  std::string addr_;
  int port_ = 0;
};

// Called on each raw socket before it connects: network ("tcp4" or "tcp6"), the
// numeric address being tried, the descriptor. An error skips that address.
using DialControlFunc = std::function<base::Status(const std::string& network, const std::string& address, int fd)>;

// Connects to "host:port" (a numeric IPv4 or IPv6 address, or a name) within the
// context and the time-out.
base::Result<std::unique_ptr<NetConn>> Dial(const base::ContextPtr& ctx, std::string_view addr,
                                            std::chrono::milliseconds timeout, const DialControlFunc& control = {});

// A connected pair of Unix-domain stream sockets, for tests and in-process peers.
base::Result<std::pair<std::unique_ptr<NetConn>, std::unique_ptr<NetConn>>> SocketPair();

}  // namespace tolvan::stream
