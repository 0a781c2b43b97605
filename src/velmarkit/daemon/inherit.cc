/*
 * Chooses a daemon's command listener from what the parent master left in the environment or from
 * the shared-port settings, and works out the address the daemon publishes. The inherit text is
 * split into fields, a descriptor number is picked out, and that descriptor is duplicated
 * close-on-exec before its original is closed and the copy wrapped in a listener.
 * Self-registration instead reads the configuration, finds the server's address and binds a new
 * named socket. An empty result means "try the next source", while an error means a source was
 * chosen and could not be used. The address functions at the end work only on text and settings.
 */
#include "velmarkit/daemon/inherit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/read_file.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "tolvan/addresses/addresses.h"
#include "tolvan/stream/net.h"
#include "velmarkit/config/config.h"
#include "velmarkit/daemon/session_persistence.h"
#include "velmarkit/master.h"
#include "velmarkit/sharedport/sharedport.h"

namespace velmarkit::daemon {
namespace {

constexpr std::chrono::seconds kSharedPortTimeout{10};

// Calling an empty std::function throws, so a caller that passes no callback gets its records
// through base::Log instead.
void emit(const LogFunc& log, base::LogLevel level, std::string msg, std::vector<base::LogAttr> attrs = {}) {
  if (log) {
    log(base::LogRecord{level, std::move(msg), std::move(attrs)});
  } else {
    base::Log(level, std::move(msg), std::move(attrs));
  }
}

std::string inheritValue() {
  // kInheritEnv is a string_view, which promises no terminating zero, hence the temporary string
  // for getenv. An unset and an empty variable both come back as empty text, and the callers treat
  // them alike.
  const char* v = std::getenv(std::string(kInheritEnv).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

// A decimal descriptor number: digits only, within int.
std::optional<int> parseDescriptor(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int v = 0;
  // from_chars takes no leading space or plus sign but does accept a minus, so negatives need
  // their own test. Comparing p with the end refuses trailing text: "3x" stops at the x. A number
  // beyond int, such as 2147483648, sets ec.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

bool isSharedPortToken(std::string_view f) {
  return f.size() >= kSharedPortTokenPrefix.size() && f.starts_with(kSharedPortTokenPrefix);
}

// A null configuration, an unset key and a blank value all give empty text, so callers need one
// test for "not configured".
std::string trimmedSetting(const config::ConfigGetter* cfg, std::string_view key) {
  if (cfg == nullptr) return {};
  auto v = cfg->Get(key);
  return v ? std::string(base::TrimSpace(*v)) : std::string();
}

sharedport::Options sharedPortOptions(const LogFunc& log) {
  sharedport::Options o;
  o.timeout = kSharedPortTimeout;
  // The callback holds its own copy of log, so the options stay valid after the caller's reference
  // is gone.
  o.logf = [log](const std::string& line) {
    emit(log, base::LogLevel::kWarn, "shared-port event", {{"msg", line}});
  };
  return o;
}

std::string errnoText(int e) { return std::strerror(e); }

// The address text of a bound socket: host:port for IP, the path for Unix.
std::string localAddressText(int fd) {
  // sockaddr_storage is large enough for each of the families handled below. A failed lookup gives
  // empty text, which Adopt accepts: the listener still works but has no address to show.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    // The kernel need not end sun_path with a zero, so the length it returned bounds the read. An
    // unnamed socket reports only the family, which makes max 0 and the text empty.
    size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(un->sun_path, ::strnlen(un->sun_path, std::min(max, sizeof un->sun_path)));
  }
  return {};
}

// A listening socket handed down by the parent master. The master may still
// hold the same socket, so Close never shuts it down (that would stop the
// master's listener too): accepting waits in poll beside a wake-up descriptor,
// and the socket is non-blocking so a connection another process took first
// costs one retry.
class InheritedListener final : public tolvan::stream::NetListener {
 public:
  // On failure fd still belongs to the caller, who must close it. On success the new object owns
  // both fd and the wake-up descriptor and closes them in its destructor.
  static base::Result<std::unique_ptr<InheritedListener>> Adopt(int fd) {
    int type = 0, listening = 0, domain = 0;
    socklen_t len = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return std::unexpected(base::Error::New(errnoText(errno)));
    // getsockopt writes the size it used back into len, so len is set again before each call.
    len = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
      return std::unexpected(base::Error::New(errnoText(errno)));
    }
    len = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) {
      return std::unexpected(base::Error::New(errnoText(errno)));
    }
    if (type != SOCK_STREAM || (domain != AF_INET && domain != AF_INET6 && domain != AF_UNIX)) {
      return std::unexpected(base::Error::New("not a stream socket"));
    }
    // SO_ACCEPTCONN tells a socket on which listen was called from one that is merely bound.
    // Without this test a bound socket would be adopted and could not accept anything.
    if (!listening) return std::unexpected(base::Error::New("not a listening socket"));
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      return std::unexpected(base::Error::New(errnoText(errno)));
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return std::unexpected(base::Error::New(errnoText(errno)));
    return std::unique_ptr<InheritedListener>(new InheritedListener(fd, wake, localAddressText(fd)));
  }

  // Gives up this process's descriptors; a copy held by the master keeps the socket listening. No
  // Accept may still be running here, since it would go on to use closed numbers.
  ~InheritedListener() override {
    ::close(fd_);
    ::close(wake_);
  }

  base::Result<std::unique_ptr<tolvan::stream::NetConn>> Accept() override {
    for (;;) {
      if (closed_.load()) return std::unexpected(tolvan::stream::ErrClosed);
      // The wake-up descriptor is what lets poll wait without a time limit: Close makes it
      // readable, and poll returns even when no client ever connects.
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::Error::New(fmt::format("accept: {}", errnoText(errno))));
      }
      // Checked again after the wait, because Close may have run meanwhile. A connection that
      // arrives together with Close is left in the queue for another holder of the socket.
      if (closed_.load()) return std::unexpected(tolvan::stream::ErrClosed);
      // Error and hang-up conditions also go on to accept4, which then reports the actual errno;
      // testing POLLIN alone would make the loop spin on them.
      if ((p[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return std::make_unique<tolvan::stream::NetConn>(c);
      // These failures concern one attempt and not the listener: the connection went to another
      // process, a signal arrived, or the client gave up first. The loop goes back to waiting;
      // other errors are returned to the caller.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return std::unexpected(base::Error::New(fmt::format("accept: {}", errnoText(errno))));
    }
  }

  void Close() override {
    // The exchange lets the first call through and makes later ones do nothing. The flag is set
    // before the write so that an Accept woken by it finds closed_ true.
    if (closed_.exchange(true)) return;
    // An eventfd takes exactly eight bytes. The counter is not read back anywhere, so the
    // descriptor stays readable and releases every Accept that is waiting, not just one.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  std::string Addr() const override { return addr_; }

 private:
  InheritedListener(int fd, int wake, std::string addr) : fd_(fd), wake_(wake), addr_(std::move(addr)) {}
  int fd_;
  int wake_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

struct HostPort {
  std::string host;
  std::string port;
};

// host:port or [host]:port; a bare host with more than one colon is refused.
std::optional<HostPort> splitHostPort(std::string_view s) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80". The port text
  // itself is not checked to be a number.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // This also refuses a host of just "[", so the substr below has at least two characters to
    // strip.
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  // Brackets are valid only as the outer pair removed above; one left inside the host or in the
  // port means the text was not host:port.
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(port)};
}

enum class IPFamily { kNone, kV4, kV6 };

struct IPInfo {
  IPFamily family = IPFamily::kNone;
  bool unspecified = false;
};

// Text that is neither kind of IP address, such as a host name or nothing at all, leaves family at
// kNone; deWildcard relies on that to tell names from addresses.
IPInfo classifyIP(const std::string& text) {
  IPInfo info;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    info.family = IPFamily::kV4;
    info.unspecified = v4.s_addr == 0;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      info.family = IPFamily::kV4;
      info.unspecified = v6.s6_addr[12] == 0 && v6.s6_addr[13] == 0 && v6.s6_addr[14] == 0 && v6.s6_addr[15] == 0;
    } else {
      info.family = IPFamily::kV6;
      info.unspecified = IN6_IS_ADDR_UNSPECIFIED(&v6);
    }
  }
  return info;
}

}  // namespace

// ---- Reading the inherit variable ----

std::optional<SharedPortToken> extractSharedPortFromInherit(std::string_view inherit) {
  // The first field with the prefix decides the outcome: if it is malformed the search ends, even
  // when a later field would parse.
  for (std::string_view f : splitInheritFields(inherit)) {
    if (!isSharedPortToken(f)) continue;
    std::string_view rest = f.substr(kSharedPortTokenPrefix.size());
    size_t star = rest.find('*');
    if (star == std::string_view::npos) return std::nullopt;
    std::string_view fdText = rest.substr(star + 1);
    // Without a second "*" find gives npos and substr keeps everything. For "/s/p*5*extra*more"
    // star is 4, the text after it is "5*extra*more", and this cut leaves "5".
    fdText = fdText.substr(0, fdText.find('*'));
    auto fd = parseDescriptor(fdText);
    if (!fd) return std::nullopt;
    return SharedPortToken{*fd, std::string(rest.substr(0, star))};
  }
  return std::nullopt;
}

std::optional<int> parseSerializedFD(std::string_view serialized) {
  return parseDescriptor(serialized.substr(0, serialized.find('*')));
}

// Walks the fields by position. For "4242 a 0 2 5 1 7 0" the first list ends at once at index 2, j
// starts at 3, the pair "2 5" is skipped, and "1" at index 5 yields descriptor 7.
std::optional<int> extractInheritedCommandSocket(std::string_view inherit) {
  auto f = splitInheritFields(inherit);
  size_t n = f.size();
  if (n < 3) return std::nullopt;
  size_t i = 2;
  while (i + 1 < n && !f[i].starts_with('0')) i += 2;
  // The loop above also stops when the fields run out, so the terminator is tested once more. In
  // "4242 a 1 3 1 4" i goes 2, 4, 6 and reaches n without finding one.
  if (i >= n || !f[i].starts_with('0')) return std::nullopt;
  size_t j = i + 1;
  // The token stands alone and is not half of a pair. Stepping over it by one keeps j on the type
  // fields; a token further along the list shifts the pairing instead.
  if (j < n && isSharedPortToken(f[j])) ++j;
  while (j + 1 < n) {
    if (f[j].starts_with('0')) return std::nullopt;
    // The comparison is with the whole field, so a type of "10" is skipped as a pair. The first
    // "1" settles the result, even if its socket text does not parse.
    if (f[j] == "1") return parseSerializedFD(f[j + 1]);
    j += 2;
  }
  return std::nullopt;
}

std::string endpointNameFromPath(std::string_view socketPath) {
  size_t slash = socketPath.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == socketPath.size()) return "<unknown>";
  return std::string(socketPath.substr(slash + 1));
}

// ---- Listener sources ----

base::Result<std::optional<SharedPortSource>> resolveSharedPortListener(const LogFunc& log) {
  std::string inherit = inheritValue();
  if (inherit.empty()) return std::nullopt;
  auto token = extractSharedPortFromInherit(inherit);
  if (!token) {
    emit(log, base::LogLevel::kWarn, "VELMAR_INHERIT lacks SharedPort: token; falling back to standalone bind",
         {{"hint", "ensure QV_DAEMON_LIST includes this daemon and USE_SHARED_PORT = true"}});
    return std::nullopt;
  }
  std::string endpoint = endpointNameFromPath(token->socketPath);
  // Once a token has been found, failure is an error and not a fallback, and the message names the
  // original descriptor number and the endpoint.
  auto fail = [&](base::Error cause) {
    return std::unexpected(base::Error::Wrap(
        fmt::format("adopt inherited shared-port fd {} (endpoint {})", token->fd, endpoint), std::move(cause)));
  };
  // The copy is made before the original is closed, so the socket stays open throughout.
  // F_DUPFD_CLOEXEC sets the flag in the same step, leaving no moment at which a child could
  // inherit the copy.
  int fd = ::fcntl(token->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(base::Error::New(errnoText(errno)));
  ::close(token->fd);
  auto listener = sharedport::Listener::AdoptFD(fd, sharedPortOptions(log));
  if (!listener) return fail(listener.error());
  emit(log, base::LogLevel::kInfo, "accepting shared-port forwarded connections",
       {{"endpoint", endpoint}, {"inherited_fd", std::to_string(token->fd)}});
  // The advertised address stays empty here, since an inherited endpoint is published through the
  // master's address in AdvertisedDaemonAddress.
  return SharedPortSource{std::move(*listener), std::move(endpoint), {}};
}

std::unique_ptr<tolvan::stream::NetListener> resolveInheritedListener(const LogFunc& log) {
  std::string inherit = inheritValue();
  if (inherit.empty()) return nullptr;
  auto inherited = extractInheritedCommandSocket(inherit);
  if (!inherited) return nullptr;
  // A number that is not open is passed over without a warning, unlike one that is open but turns
  // out to be unsuitable.
  if (::fcntl(*inherited, F_GETFD) < 0) return nullptr;
  auto warn = [&](const std::string& why) {
    emit(log, base::LogLevel::kWarn, "inherited command socket not adoptable; falling back to standalone bind",
         {{"fd", std::to_string(*inherited)}, {"error", why}});
  };
  int fd = ::fcntl(*inherited, F_DUPFD_CLOEXEC, 0);
  // Saved at once because the close that follows may overwrite errno.
  int dupErr = errno;
  ::close(*inherited);
  if (fd < 0) {
    warn(errnoText(dupErr));
    return nullptr;
  }
  auto listener = InheritedListener::Adopt(fd);
  // Adopt leaves the copy with us when it fails, so it is closed here. The original is already
  // gone, so a refused socket does not stay open in this process.
  if (!listener) {
    ::close(fd);
    warn(listener.error().message());
    return nullptr;
  }
  emit(log, base::LogLevel::kInfo, "adopted inherited command socket from velmar_master",
       {{"fd", std::to_string(*inherited)}, {"addr", (*listener)->Addr()}});
  return std::move(*listener);
}

base::Result<std::optional<SharedPortSource>> selfRegisterSharedPort(const config::ConfigGetter* cfg,
                                                                   std::string_view subsystem, const LogFunc& log) {
  // A null configuration ends here quietly, although sharedPortEnabled alone would answer true for
  // it: without settings there is neither a directory nor a server address to use.
  if (cfg == nullptr || !sharedPortEnabled(cfg, subsystem)) return std::nullopt;
  std::string dir = daemonSocketDir(cfg);
  if (dir.empty()) {
    emit(log, base::LogLevel::kWarn,
         "shared-port self-registration skipped: no DAEMON_SOCKET_DIR available; falling back to standalone bind");
    return std::nullopt;
  }
  auto server = sharedPortServerAddress(cfg);
  if (!server) {
    emit(log, base::LogLevel::kWarn, "shared-port self-registration skipped; falling back to standalone bind",
         {{"reason", server.error().message()}});
    return std::nullopt;
  }
  // The name is made before the address because the address carries it. All checks that can lead
  // to a fallback come before Listen, so falling back leaves no socket file behind.
  std::string name = generateEndpointName(subsystem);
  auto advertised = deriveAdvertisedDaemonAddress(*server, name);
  if (!advertised) {
    emit(log, base::LogLevel::kWarn,
         "shared-port self-registration skipped: shared_port server address unusable; falling back to standalone bind",
         {{"server_address", *server}});
    return std::nullopt;
  }
  std::string path = dir + "/" + name;
  auto listener = sharedport::Listener::Listen(path, sharedPortOptions(log));
  if (!listener) return std::unexpected(base::Error::Wrap(fmt::format("bind shared-port socket {}", path), listener.error()));
  return SharedPortSource{std::move(*listener), std::move(name), std::move(*advertised)};
}

bool sharedPortEnabled(const config::ConfigGetter* cfg, std::string_view subsystem) {
  if (cfg == nullptr) return true;
  if (!subsystem.empty()) {
    // A key that is set decides even when its value is empty, which counts as false; only an unset
    // key passes the question on to the next one.
    if (auto v = cfg->Get(base::AsciiUpper(subsystem) + "_USE_SHARED_PORT")) return configTruthy(*v);
  }
  if (auto v = cfg->Get("USE_SHARED_PORT")) return configTruthy(*v);
  return true;
}

std::string daemonSocketDir(const config::ConfigGetter* cfg) {
  std::string dir = trimmedSetting(cfg, "DAEMON_SOCKET_DIR");
  // The comparison with "auto" is case-sensitive, so "AUTO" is taken as a directory name.
  if (!dir.empty() && dir != "auto") return dir;
  std::string lock = trimmedSetting(cfg, "LOCK");
  if (lock.empty()) return {};
  return lock.back() == '/' ? lock + "daemon_sock" : lock + "/daemon_sock";
}

base::Result<std::string> sharedPortServerAddress(const config::ConfigGetter* cfg) {
  std::string path = trimmedSetting(cfg, "SHARED_PORT_DAEMON_AD_FILE");
  if (path.empty()) return std::unexpected(base::Error::New("SHARED_PORT_DAEMON_AD_FILE not configured"));
  auto text = base::ReadFile(path, kMaxSharedPortAdBytes);
  if (!text) return std::unexpected(base::Error::Wrap(fmt::format("reading shared_port server ad {}", path), text.error()));
  auto ad = rovel::ParseOld(*text);
  if (!ad) return std::unexpected(base::Error::Wrap(fmt::format("parsing shared_port server ad {}", path), ad.error()));
  auto addr = (*ad)->EvaluateAttrString("MyAddress");
  // A missing attribute and a blank one both end as empty text and share the error below. Angle
  // brackets are kept, and the callers deal with them.
  std::string trimmed = addr ? std::string(base::TrimSpace(*addr)) : std::string();
  if (trimmed.empty()) return std::unexpected(base::Errorf("shared_port server ad {} has no MyAddress", path));
  return trimmed;
}

std::string generateEndpointName(std::string_view subsystem) {
  std::string sub = base::AsciiLower(base::TrimSpace(subsystem));
  if (sub.empty()) sub = "daemon";
  unsigned char b[2] = {0, 0};
  // If the generator fails, the suffix becomes 0000 and the pid alone tells the names of running
  // processes apart.
  if (RAND_bytes(b, 2) != 1) b[0] = b[1] = 0;
  // The two-digit padding keeps the suffix at four characters: bytes 0x0a and 0x3f give
  // "velmardb_4242_0a3f" for pid 4242.
  return fmt::format("{}_{}_{:02x}{:02x}", sub, ::getpid(), b[0], b[1]);
}

// ---- Published addresses ----

std::string trimAngle(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  // The length test keeps front and back off empty text. Both brackets must be there: "<a:1" stays
  // as it is.
  if (s.size() >= 2 && s.front() == '<' && s.back() == '>') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

std::optional<std::string> deriveAdvertisedDaemonAddress(std::string_view address, std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto parsed = tolvan::addresses::ParseAddress(address);
  if (parsed.err || parsed.info.Host.empty() || parsed.info.Port.empty()) return std::nullopt;
  return trimAngle(tolvan::addresses::WithParam(address, "sock", name));
}

std::string WithHostAlias(std::string_view address, const config::ConfigGetter* cfg) {
  // Each path that adds nothing returns the address exactly as given, brackets and spaces
  // included; only an address that gains an alias loses its brackets.
  if (cfg == nullptr || base::TrimSpace(address).empty()) return std::string(address);
  auto parsed = tolvan::addresses::ParseAddress(address);
  if (!parsed.err && parsed.info.Params.count("alias") != 0) return std::string(address);
  std::string alias = trimmedSetting(cfg, "HOST_ALIAS");
  if (alias.empty() || alias.find('#') != std::string::npos) return std::string(address);
  return trimAngle(tolvan::addresses::WithParam(address, "alias", alias));
}

std::string deWildcard(std::string_view address, const config::ConfigGetter* cfg) {
  auto hp = splitHostPort(address);
  if (!hp) return std::string(address);
  IPInfo host = classifyIP(hp->host);
  // An empty host is let through although it is not an IP address. A host name or a specific
  // address is already publishable and is returned untouched.
  if (!hp->host.empty() && (host.family == IPFamily::kNone || !host.unspecified)) return std::string(address);
  const char* familyKey = host.family == IPFamily::kV6 ? "IPV6_ADDRESS" : "IPV4_ADDRESS";
  for (const char* key : {"TCP_FORWARDING_HOST", familyKey, "IP_ADDRESS", "FULL_HOSTNAME"}) {
    std::string value = trimmedSetting(cfg, key);
    if (value.empty()) continue;
    IPInfo v = classifyIP(value);
    // The family must match only when both sides are IP addresses. A host name fits either family,
    // and an address without a host accepts whichever value comes first.
    if (v.family != IPFamily::kNone && host.family != IPFamily::kNone && v.family != host.family) continue;
    // Brackets depend on the colon and not on the family, so a mapped value that classifyIP calls
    // IPv4 is bracketed too.
    if (value.find(':') != std::string::npos) return "[" + value + "]:" + hp->port;
    return value + ":" + hp->port;
  }
  return std::string(address);
}

std::optional<std::string> AdvertisedDaemonAddress(const ListenerIdentity& id, const config::ConfigGetter* cfg) {
  if (id.sharedPortName.empty()) return std::nullopt;
  // An address from self-registration wins over one derived from the master, because it already
  // carries this endpoint's name.
  if (!id.sharedPortAdvertised.empty()) return WithHostAlias(id.sharedPortAdvertised, cfg);
  if (!id.masterAddress.empty()) {
    if (auto a = deriveAdvertisedDaemonAddress(id.masterAddress, id.sharedPortName)) return WithHostAlias(*a, cfg);
  }
  return std::nullopt;
}

std::string AdvertisedAddress(const ListenerIdentity& id, const config::ConfigGetter* cfg) {
  if (auto a = AdvertisedDaemonAddress(id, cfg); a && !a->empty()) return *a;
  if (id.commandListenerAddr.empty()) return {};
  return WithHostAlias(deWildcard(id.commandListenerAddr, cfg), cfg);
}

}  // namespace velmarkit::daemon
