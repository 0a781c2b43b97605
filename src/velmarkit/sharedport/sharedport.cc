/*
 * Wraps the Tolvan shared-port core in this package's Listener and forwards the two receiving
 * helpers to that core. Listen and AdoptFD both turn their options into the core's through
 * coreOptions, so both expect the same frame name that readPassSockHeader passes. AdoptFD first
 * checks the inherited descriptor and closes it when a check refuses it.
 */
#include "velmarkit/sharedport/sharedport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "tolvan/client/sharedport/fdpass.h"

namespace velmarkit::sharedport {
namespace {

// The shared-port server's own name for the head of the exchange.
constexpr const char* kFrameName = "TOLVAN";

// The timeout goes through unchanged, even at zero or below; no default is filled in here.
tolvan::sharedport::ListenerOptions coreOptions(Options opts) {
  tolvan::sharedport::ListenerOptions o;
  o.handshakeTimeout = opts.timeout;
  o.logf = std::move(opts.logf);
  o.frameName = kFrameName;
  return o;
}

// Words for a refusal message only: AF_INET with SOCK_STREAM gives "TCP listener", AF_UNIX with
// SOCK_SEQPACKET gives "Unix-domain seqpacket listener".
std::string listenerKind(int domain, int type) {
  const char* t = type == SOCK_STREAM ? "stream" : type == SOCK_SEQPACKET ? "seqpacket" : type == SOCK_DGRAM ? "datagram" : "other";
  switch (domain) {
    case AF_INET:
    case AF_INET6:
      return type == SOCK_STREAM ? "TCP listener" : fmt::format("IP {} socket", t);
    case AF_UNIX:
      return fmt::format("Unix-domain {} listener", t);
    default:
      return fmt::format("address family {} {} listener", domain, t);
  }
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& socketPath, Options opts) {
  VELMAR_ASSIGN_OR_RETURN(auto core, tolvan::sharedport::Listener::Listen(socketPath, coreOptions(std::move(opts))));
  return std::unique_ptr<Listener>(new Listener(std::move(core)));
}

base::Result<std::unique_ptr<Listener>> Listener::AdoptFD(int fd, Options opts) {
  if (fd < 0) return std::unexpected(base::Errorf("sharedport: invalid inherited fd {}", fd));
  auto wrapError = [fd](std::string_view why) {
    return std::unexpected(base::Errorf("sharedport: wrap inherited fd {}: {}", fd, why));
  };
  // Doubles as the test that the number is open at all. On failure there is nothing to close, so
  // this return alone skips the close.
  int fdFlags = ::fcntl(fd, F_GETFD);
  if (fdFlags < 0) return wrapError(std::strerror(errno));
  // Inherited without close-on-exec; child programs must not get it.
  (void)::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC);
  int domain = 0, type = 0, listening = 0;
  socklen_t len = sizeof(int);
  int e = 0;
  // getsockopt writes the result's size back into len, so len is reset before each further call. A
  // descriptor that is no socket fails at the first one.
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 ||
      (len = sizeof(int), ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len)) != 0 ||
      (len = sizeof(int), ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len)) != 0) {
    // Saved first because close may overwrite errno.
    e = errno;
    ::close(fd);
    return wrapError(std::strerror(e));
  }
  if (!listening) {
    ::close(fd);
    return wrapError("not a listening socket");
  }
  // Only listening sockets get this far, so the message can name the kind that was found.
  if (domain != AF_UNIX || type != SOCK_STREAM) {
    ::close(fd);
    return std::unexpected(base::Errorf("sharedport: inherited fd {} is not a Unix-domain listener (got {})", fd,
                                        listenerKind(domain, type)));
  }
  // The empty path is what SocketPath() later returns for an adopted socket.
  auto core = tolvan::sharedport::Listener::FromSocket(fd, "", coreOptions(std::move(opts)));
  if (!core) return wrapError(core.error().message());
  return std::unique_ptr<Listener>(new Listener(std::move(*core)));
}

base::Result<std::unique_ptr<tolvan::stream::NetConn>> ReceiveForwardedConn(int unixFd, base::SteadyTime deadline) {
  return tolvan::sharedport::receiveForwardedConn(unixFd, deadline);
}

base::Status readPassSockHeader(int fd, base::SteadyTime deadline) {
  return tolvan::sharedport::readPassSockHeader(fd, deadline, kFrameName);
}

}  // namespace velmarkit::sharedport
