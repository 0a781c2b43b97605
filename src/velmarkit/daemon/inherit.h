// Where a daemon's command listener comes from when it is not a plain bind,
// and the address the daemon publishes for itself.
//
// The parent master describes what it hands down in VELMAR_INHERIT: white-space
// separated fields, the parent pid and the master's address first, then a list
// of inherited sockets (type and serialized socket pairs, ended by a field that
// begins with "0"), an optional "SharedPort:<path>*<fd>" token, and a list of
// command sockets in the same pair form. A daemon behind the pool's shared-port
// server either adopts the endpoint socket named by that token or registers an
// endpoint of its own in the daemon socket directory; otherwise it may adopt an
// inherited command socket. An adopted descriptor is duplicated close-on-exec
// and the original closed, so child programs never see it.
//
// Everything here runs once at start-up in the task that picks the listener,
// except AdvertisedDaemonAddress and AdvertisedAddress, which are pure
// functions of their arguments and safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace tolvan::stream {
class NetListener;
}
namespace velmarkit::config {
class ConfigGetter;
}
namespace velmarkit::sharedport {
class Listener;
}

namespace velmarkit::daemon {

using LogFunc = std::function<void(const base::LogRecord&)>;

inline constexpr std::string_view kInheritEnv = "VELMAR_INHERIT";
inline constexpr std::string_view kSharedPortTokenPrefix = "SharedPort:";
// The largest shared-port server ad file read (a small local file).
inline constexpr size_t kMaxSharedPortAdBytes = size_t{1} << 20;

// ---- Reading the inherit variable ----

struct SharedPortToken {
  int fd = -1;
  std::string socketPath;
};
// The first field beginning with "SharedPort:": the socket path up to the
// first "*" and the descriptor after it (a decimal of 0 or more, up to the
// next "*" or the end). Nullopt when absent or malformed.
[[nodiscard]] std::optional<SharedPortToken> extractSharedPortFromInherit(std::string_view inherit);
// The first stream socket ("1") of the command-socket list that follows the
// inherited-socket list and the optional shared-port token.
[[nodiscard]] std::optional<int> extractInheritedCommandSocket(std::string_view inherit);
// The decimal descriptor at the start of a serialized socket, up to "*".
[[nodiscard]] std::optional<int> parseSerializedFD(std::string_view serialized);
// The last component of the socket path; "<unknown>" when there is none.
[[nodiscard]] std::string endpointNameFromPath(std::string_view socketPath);

// ---- Listener sources ----

struct SharedPortSource {
  std::unique_ptr<sharedport::Listener> listener;
  std::string endpoint;
  std::string advertised;  // self-registered endpoints only
};

// The shared-port endpoint inherited through VELMAR_INHERIT. Nullopt when the
// variable is unset or lacks the token (the latter with a warning); an error
// when the named descriptor cannot be adopted, which ends start-up.
[[nodiscard]] base::Result<std::optional<SharedPortSource>> resolveSharedPortListener(const LogFunc& log);
// The command socket inherited through VELMAR_INHERIT, or null (with a warning
// when it names a descriptor that is not a listening stream socket).
[[nodiscard]] std::unique_ptr<tolvan::stream::NetListener> resolveInheritedListener(const LogFunc& log);
// Registers an endpoint of our own with the local shared-port server. Nullopt
// (with a warning saying why) when shared port is off or not usable here; an
// error when the endpoint socket cannot be made.
[[nodiscard]] base::Result<std::optional<SharedPortSource>> selfRegisterSharedPort(const config::ConfigGetter* cfg,
                                                                                 std::string_view subsystem,
                                                                                 const LogFunc& log);

// SUBSYS_USE_SHARED_PORT, else USE_SHARED_PORT, else true.
[[nodiscard]] bool sharedPortEnabled(const config::ConfigGetter* cfg, std::string_view subsystem);
// DAEMON_SOCKET_DIR unless unset, empty or "auto"; else $(LOCK)/daemon_sock;
// empty without LOCK.
[[nodiscard]] std::string daemonSocketDir(const config::ConfigGetter* cfg);
// MyAddress of the record in SHARED_PORT_DAEMON_AD_FILE.
[[nodiscard]] base::Result<std::string> sharedPortServerAddress(const config::ConfigGetter* cfg);
// "<subsystem>_<pid>_<4 hex digits>", subsystem in lower case ("daemon" when empty).
[[nodiscard]] std::string generateEndpointName(std::string_view subsystem);

// ---- Published addresses ----

// address with sock=name, without angle brackets; nullopt when the name is
// empty or the address has no host or port.
[[nodiscard]] std::optional<std::string> deriveAdvertisedDaemonAddress(std::string_view address,
                                                                       std::string_view name);
// address with alias=HOST_ALIAS unless it has an alias already or HOST_ALIAS
// is empty or holds "#".
[[nodiscard]] std::string WithHostAlias(std::string_view address, const config::ConfigGetter* cfg);
// A wildcard host:port (0.0.0.0, ::, or no host) with the host replaced by the
// first usable of TCP_FORWARDING_HOST, IPV6_ADDRESS or IPV4_ADDRESS, IP_ADDRESS
// and FULL_HOSTNAME; anything else unchanged.
[[nodiscard]] std::string deWildcard(std::string_view address, const config::ConfigGetter* cfg);
// Trimmed, and one enclosing pair of angle brackets removed.
[[nodiscard]] std::string trimAngle(std::string_view text);

// What the daemon knows about where it is reached, read under its lock.
struct ListenerIdentity {
  std::string sharedPortName;        // empty: not behind the shared port
  std::string sharedPortAdvertised;  // set by self-registration
  std::string masterAddress;         // empty: no master link
  std::string commandListenerAddr;   // empty: no command listener (or no address)
};
// The shared-port address of the daemon, when it is behind the shared port.
[[nodiscard]] std::optional<std::string> AdvertisedDaemonAddress(const ListenerIdentity& id,
                                                                 const config::ConfigGetter* cfg);
// The shared-port address, else the command listener's address made
// publishable; empty when there is neither.
[[nodiscard]] std::string AdvertisedAddress(const ListenerIdentity& id, const config::ConfigGetter* cfg);

}  // namespace velmarkit::daemon
