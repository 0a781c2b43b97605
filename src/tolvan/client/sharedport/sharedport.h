// The shared-port arrangement: a front end that accepts TCP connections on one
// port and passes each to a local endpoint named in the connection's first
// request.
//
// SharedPortClient (client side) connects to the front end, names the endpoint
// and then speaks Tolvan with it over the same connection. Listener (endpoint
// side) is a Unix-domain socket on which the front end passes accepted
// connections as descriptors; it offers them through Accept, so any server that
// takes a stream::NetListener can serve it.
//
// Threads: a SharedPortClient may be used from several threads once set up.
// Listener: one accept thread and one thread per front-end connection; Accept
// and Close are safe from any thread, Close also repeatedly and concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/unix_socket.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"

namespace tolvan::sharedport {

inline constexpr int64_t SHARED_PORT_CONNECT = 75;
inline constexpr int64_t SHARED_PORT_PASS_SOCK = 76;
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};

// Passes stream::ErrClosed, so a server's accept loop ends on it.
inline const base::Error ErrListenerClosed =
    base::Error::WithCauses("sharedport: listener closed", {stream::ErrClosed});

// Called on the raw socket before it connects.
using DialControlFunc = std::function<base::Status(const std::string& network, const std::string& address, int fd)>;

class SharedPortClient {
 public:
  explicit SharedPortClient(std::string clientName) : clientName_(std::move(clientName)) {}

  stream::KeepAliveConfig KeepAlive;
  DialControlFunc DialControl;

  base::Result<std::unique_ptr<stream::Stream>> ConnectViaSharedPort(const base::ContextPtr& ctx,
                                                                     const std::string& hostPort,
                                                                     const std::string& id,
                                                                     std::chrono::nanoseconds timeout) const;
  base::Result<std::unique_ptr<stream::Stream>> ConnectToVelmarAddress(const base::ContextPtr& ctx,
                                                                       const std::string& address,
                                                                       std::chrono::nanoseconds timeout) const;
  const std::string& clientName() const { return clientName_; }

  base::Result<std::unique_ptr<stream::NetConn>> dial(const base::ContextPtr& ctx, const std::string& hostPort,
                                                      std::chrono::nanoseconds timeout) const;
  base::Status sendSharedPortRequest(const base::ContextPtr& ctx, stream::Stream& s, const std::string& id,
                                     std::chrono::nanoseconds timeout) const;

 private:
  std::string clientName_;
};

// The deadline field of the request: whole seconds, -1 for none.
int64_t requestDeadline(std::chrono::nanoseconds timeout);

// Receives one already formatted line per handler failure.
using LogFunc = std::function<void(const std::string&)>;

struct ListenerOptions {
  // Deadline of one front-end exchange; kDefaultHandshakeTimeout when 0 or less.
  std::chrono::nanoseconds handshakeTimeout{0};
  // Handler failures; discarded when empty.
  LogFunc logf;
  // How failure texts name the pass-socket head ("read Tolvan frame header").
  std::string frameName = "Tolvan";
};

class Listener final : public stream::NetListener {
 public:
  // Makes the socket's directory (0700), replaces a stale socket at the path
  // (anything else at the path is refused and left alone), binds, listens and
  // starts accepting.
  static base::Result<std::unique_ptr<Listener>> Listen(const std::string& socketPath, ListenerOptions opts);
  static base::Result<std::unique_ptr<Listener>> Listen(const std::string& socketPath,
                                                        std::chrono::nanoseconds handshakeTimeout, LogFunc logf) {
    return Listen(socketPath, ListenerOptions{handshakeTimeout, std::move(logf)});
  }
  // Starts accepting on `fd`, a listening Unix stream socket the caller has
  // checked, owned by the listener from here on (closed also on failure).
  // socketPath, when not empty, is the file Close removes.
  static base::Result<std::unique_ptr<Listener>> FromSocket(int fd, std::string socketPath, ListenerOptions opts);
  ~Listener() override;

  // A passed connection; after Close the terminal accept error or ErrListenerClosed.
  base::Result<std::unique_ptr<stream::NetConn>> Accept() override;
  // Stops accepting, removes the socket file, waits for every handler and
  // releases the listener's descriptors. Not from a handler's log function.
  void Close() override;
  // The socket's path ("@name" for an abstract one).
  std::string Addr() const override { return addr_; }
  const std::string& SocketPath() const { return socketPath_; }

  struct State;  // shared with the handler threads; defined in the .cc

 private:
  Listener(std::string path, int fd, ListenerOptions opts);
  void acceptLoop();
  void closeSocket();

  std::string socketPath_;
  std::string addr_;
  std::shared_ptr<State> st_;
  std::mutex threadMu_;  // guards acceptThread_ and the release of the descriptors
  std::thread acceptThread_;
};

// The pass-socket head and payload as an endpoint reads them from `fd`;
// frameName as in ListenerOptions.
base::Status readPassSockHeader(int fd, base::SteadyTime deadline, std::string_view frameName = "Tolvan");

}  // namespace tolvan::sharedport
