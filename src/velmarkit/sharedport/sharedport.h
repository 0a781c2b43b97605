// The daemon's side of the pool's shared port: a network listener whose Accept
// returns the connections that the local shared-port server passes to it as
// descriptors over a Unix-domain socket. It is made on a new socket path
// (Listen) or from a listening Unix-domain descriptor inherited from the parent
// master (AdoptFD); either way the accepted connections go to a command server
// like any other. The receiving core is the Tolvan endpoint's; this package adds
// adoption and the daemon's options.
//
// Threads: one accept thread and one thread per pass-socket exchange. Accept and
// Close are safe from any thread, Close also repeatedly and concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/unix_socket.h"
#include "tolvan/client/sharedport/sharedport.h"
#include "tolvan/stream/net.h"

namespace velmarkit::sharedport {

using LogFunc = tolvan::sharedport::LogFunc;
using tolvan::sharedport::ErrListenerClosed;

struct Options {
  // Deadline of one pass-socket exchange; 10 s when 0 or less.
  std::chrono::nanoseconds timeout{0};
  // Per-connection failures, one formatted line each; discarded when empty.
  LogFunc logf;
};

class Listener final : public tolvan::stream::NetListener {
 public:
  // Creates the socket's directory (0700, with parents), replaces a stale
  // socket at the path (any other kind of file there is refused and left as it
  // is), listens, sets the socket file to 0700 and starts accepting.
  static base::Result<std::unique_ptr<Listener>> Listen(const std::string& socketPath, Options opts = {});
  // Takes over `fd`, a listening Unix-domain stream socket inherited from the
  // parent master. The descriptor is the listener's from here on; on failure
  // it has been closed (unless it was not open at all).
  static base::Result<std::unique_ptr<Listener>> AdoptFD(int fd, Options opts = {});

  // A passed connection; once closed, the accept failure that ended the
  // listener or ErrListenerClosed.
  base::Result<std::unique_ptr<tolvan::stream::NetConn>> Accept() override { return core_->Accept(); }
  // Stops accepting, removes the socket file (Listen only), closes connections
  // still being handed over, waits for every exchange and releases every
  // descriptor of the listener. Returns no error; idempotent.
  void Close() override { core_->Close(); }
  // The Unix socket's local address.
  std::string Addr() const override { return core_->Addr(); }
  // The path Listen created; empty for an adopted descriptor.
  const std::string& SocketPath() const { return core_->SocketPath(); }

 private:
  explicit Listener(std::unique_ptr<tolvan::sharedport::Listener> core) : core_(std::move(core)) {}
  std::unique_ptr<tolvan::sharedport::Listener> core_;
};

// Receives the passed descriptor from one front-end connection (waiting until
// `deadline`) as a connection; only a stream socket is accepted.
base::Result<std::unique_ptr<tolvan::stream::NetConn>> ReceiveForwardedConn(int unixFd, base::SteadyTime deadline);

// Reads and checks the pass-socket head that precedes the descriptor.
base::Status readPassSockHeader(int fd, base::SteadyTime deadline);

}  // namespace velmarkit::sharedport
