/*
 * Matches peer addresses and host or user names against policy patterns, and turns names into
 * addresses and back through one shared resolver. matchNetwork tries the pattern forms in a fixed
 * order and compares on the 16-byte form that ParseIP builds, in which IPv4 bits start at bit 96.
 * The default resolve functions fetch the resolver under gResolverMu but call it after that lock
 * is released. ptrCache stands apart from them: it is handed the reverse lookup as a callback and
 * keeps the answers for a limited time.
 */
#include "velmarkit/authz/hostmatch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <utf8proc.h>

namespace velmarkit::authz {
namespace {

// The 12 bytes in front of an IPv4 address in its mapped form; the four octets follow in bytes 12
// to 15, hence the offsets of 12 below.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr std::chrono::seconds kForwardDeadline{20};
constexpr std::chrono::seconds kReverseDeadline{5};

// One code point of s at i, or -1 for a byte that does not start valid UTF-8
// (then `len` is 1 and the byte is compared as itself).
std::int32_t NextRune(std::string_view s, std::size_t i, std::size_t& len) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    len = 1;
    return -1;
  }
  len = static_cast<std::size_t>(n);
  return cp;
}

// Two code points match if either their lower or their upper forms agree. The two lower-case Greek
// sigmas need the second test: they differ in lower case but share one capital.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t la = 0, lb = 0;
    std::int32_t ra = NextRune(a, i, la), rb = NextRune(b, j, lb);
    if (ra < 0 || rb < 0) {
      // Two invalid bytes both give -1, so the raw bytes decide; an invalid byte does not match a
      // valid code point.
      if (ra != rb || a[i] != b[j]) return false;
    } else if (ra != rb && utf8proc_tolower(ra) != utf8proc_tolower(rb) &&
               utf8proc_toupper(ra) != utf8proc_toupper(rb)) {
      return false;
    }
    // Each side advances by its own length, since letters that match can differ in size: k takes
    // one byte, the Kelvin sign three.
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

// Bytes that are not valid UTF-8 are copied unchanged, so a search in the result can still find
// them.
std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    std::int32_t r = NextRune(s, i, len);
    if (r < 0) {
      out.push_back(s[i]);
    } else {
      utf8proc_uint8_t buf[4];
      auto n = utf8proc_encode_char(utf8proc_tolower(r), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    i += len;
  }
  return out;
}

// Compares the leading bits one byte at a time. With bits = 20, two bytes are compared whole and
// the third under 0xff << 4, which is 0xf0; with bits = 0 nothing is compared and the result is
// true.
bool PrefixBitsEqual(const IP& a, const IP& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

std::mutex gResolverMu;  // guards gResolver
std::shared_ptr<NameLookup> gResolver;

// Creates the system resolver on first use, or again after SetResolver(nullptr). The returned
// shared_ptr keeps the resolver alive for a lookup still running when SetResolver installs
// another.
std::shared_ptr<NameLookup> PackageResolver() {
  std::lock_guard lock(gResolverMu);
  if (!gResolver) gResolver = SystemResolver();
  return gResolver;
}

using Names = base::Result<std::vector<std::string>>;

// The C resolver calls have no deadline of their own; run them on a helper
// thread and stop waiting when the deadline passes.
Names WithDeadline(std::function<Names()> work, std::chrono::milliseconds deadline) {
  // Shared with the helper thread, which may still need the promise after this function has timed
  // out and returned.
  auto promise = std::make_shared<std::promise<Names>>();
  std::future<Names> result = promise->get_future();
  // Detached because a blocked C call can't be cancelled: after a timeout the thread runs on until
  // the call returns, and its result is dropped. For the same reason work must own its data and
  // hold no references to the caller's locals.
  std::thread([promise, work = std::move(work)] { promise->set_value(work()); }).detach();
  if (result.wait_for(deadline) != std::future_status::ready)
    return std::unexpected(base::Error::New("authz: name lookup timed out"));
  return result.get();
}

// Both lookups copy their input into the closure, as the helper thread can outlive the call and
// the caller's string_view.
class SystemNameLookup final : public NameLookup {
 public:
  Names LookupAddr(std::string_view address, std::chrono::milliseconds deadline) override {
    std::optional<IP> ip = ParseIP(address);
    if (!ip) return std::unexpected(base::Errorf("authz: not an address: {}", address));
    return WithDeadline(
        [ip = *ip]() -> Names {
          sockaddr_storage ss{};
          socklen_t len = 0;
          if (ip.Is4()) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            // An IPv4 peer is looked up as AF_INET with its last four bytes, not as a mapped IPv6
            // address.
            std::memcpy(&sin->sin_addr, ip.bytes.data() + 12, 4);
            len = sizeof *sin;
          } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            std::memcpy(&sin6->sin6_addr, ip.bytes.data(), 16);
            len = sizeof *sin6;
          }
          char host[NI_MAXHOST];
          // NI_NAMEREQD turns a missing name into an error; without it getnameinfo would return
          // the numeric address as if it were a name.
          int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD);
          if (rc != 0) return std::unexpected(base::Errorf("authz: reverse lookup: {}", ::gai_strerror(rc)));
          return std::vector<std::string>{host};
        },
        deadline);
  }

  Names LookupHost(std::string_view host, std::chrono::milliseconds deadline) override {
    return WithDeadline(
        [host = std::string(host)]() -> Names {
          addrinfo hints{};
          // Without a socket type getaddrinfo can list the same address once for each type, giving
          // duplicates.
          hints.ai_socktype = SOCK_STREAM;
          addrinfo* res = nullptr;
          int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
          if (rc != 0) return std::unexpected(base::Errorf("authz: lookup {}: {}", host, ::gai_strerror(rc)));
          std::vector<std::string> out;
          for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
            char buf[INET6_ADDRSTRLEN];
            const void* src = a->ai_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
            if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
                ::inet_ntop(a->ai_family, src, buf, sizeof buf) != nullptr)
              out.emplace_back(buf);
          }
          ::freeaddrinfo(res);
          return out;
        },
        deadline);
  }
};

}  // namespace

bool IP::Is4() const { return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin()); }

std::optional<IP> ParseIP(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IP ip;
  if (s.find(':') == std::string::npos) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), ip.bytes.begin());
    if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data() + 12) != 1) return std::nullopt;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

// A mapped address prints as dotted IPv4, so ptrCache, which uses this text as its key, has one
// entry for both spellings.
std::string IPString(const IP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.Is4())
    ::inet_ntop(AF_INET, ip.bytes.data() + 12, buf, sizeof buf);
  else
    ::inet_ntop(AF_INET6, ip.bytes.data(), buf, sizeof buf);
  return buf;
}

std::shared_ptr<NameLookup> SystemResolver() { return std::make_shared<SystemNameLookup>(); }

void SetResolver(std::shared_ptr<NameLookup> resolver) {
  std::lock_guard lock(gResolverMu);
  gResolver = std::move(resolver);
}

bool hasPrefix(std::string_view text, std::string_view prefix, bool anycase) {
  if (!anycase) return text.starts_with(prefix);
  return text.size() >= prefix.size() && EqualFold(text.substr(0, prefix.size()), prefix);
}

bool hasSuffix(std::string_view text, std::string_view suffix, bool anycase) {
  if (!anycase) return text.ends_with(suffix);
  // The size test must come first: for a shorter text the unsigned subtraction would wrap and
  // substr would throw.
  return text.size() >= suffix.size() && EqualFold(text.substr(text.size() - suffix.size()), suffix);
}

// Returns -1 when part is absent; an empty part is found at 0. matchWildcard looks only at the
// sign.
long indexAnycase(std::string_view text, std::string_view part, bool anycase) {
  std::size_t at = anycase ? LowerUnicode(text).find(LowerUnicode(part)) : text.find(part);
  return at == std::string::npos ? -1 : static_cast<long>(at);
}

// The first star splits the pattern; a final star in the remainder turns the suffix test into a
// search. "a*b*" means starts with a, then contains b, while in "a*b*c" the second star is
// literal, so the text must end in "b*c".
bool matchWildcard(std::string_view pattern, std::string_view text, bool anycase) {
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return anycase ? EqualFold(text, pattern) : text == pattern;
  std::string_view prefix = pattern.substr(0, star);
  std::string_view rest = pattern.substr(star + 1);
  bool contain = false;
  if (rest.ends_with('*')) {
    rest.remove_suffix(1);
    contain = true;
  }
  if (!hasPrefix(text, prefix, anycase)) return false;
  // The prefix is cut off before the rest is tested, so the two can't share characters: "ab*b"
  // does not match "ab".
  text.remove_prefix(prefix.size());
  if (rest.empty()) return true;
  if (contain) return indexAnycase(text, rest, anycase) >= 0;
  return hasSuffix(text, rest, anycase);
}

std::optional<std::uint64_t> parseUint(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked, so a value over 64 bits is refused and does not wrap. Leading zeros
    // are accepted: "0032" gives 32.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

std::optional<OctetWildcard> ipv4OctetWildcard(std::string_view pattern) {
  if (!pattern.ends_with(".*")) return std::nullopt;
  std::string_view head = pattern.substr(0, pattern.size() - 2);
  if (head.empty() || head.find('*') != std::string_view::npos) return std::nullopt;
  OctetWildcard w;
  int parts = 0;
  while (true) {
    std::size_t dot = head.find('.');
    std::string_view part = head.substr(0, dot);
    auto v = parseUint(part);
    // The parts == 3 test refuses a fourth octet and also keeps the index into the four-byte
    // arrays in range. An empty part, as in "1..*", fails in parseUint.
    if (!v || *v > 255 || parts == 3) return std::nullopt;
    w.network[parts] = static_cast<std::uint8_t>(*v);
    w.mask[parts] = 255;
    ++parts;
    if (dot == std::string_view::npos) break;
    head.remove_prefix(dot + 1);
  }
  return w;
}

std::optional<GroupWildcard> ipv6GroupWildcard(std::string_view pattern) {
  std::size_t star = pattern.find('*');
  std::size_t colon = pattern.rfind(':');
  if (star == std::string_view::npos || colon == std::string_view::npos || star != colon + 1) return std::nullopt;
  std::string text(pattern);
  // Replacing the star with a colon makes a parseable address: "2001:db8:*" becomes "2001:db8::".
  // Its two colons in the pattern mean two fixed groups, so 32 prefix bits.
  text[star] = ':';
  auto ip = ParseIP(text);
  if (!ip || ip->Is4()) return std::nullopt;
  int bits = 16 * static_cast<int>(std::count(pattern.begin(), pattern.end(), ':'));
  if (bits > 128) return std::nullopt;
  return GroupWildcard{*ip, bits};
}

// Binds to port 0, leaving the choice of port to the system; no packet is sent. A socket that
// can't be opened counts as not local.
bool addrIsLocal(const IP& ip) {
  const bool v4 = ip.Is4();
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  if (v4) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, ip.bytes.data() + 12, 4);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  } else {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    std::memcpy(&sin6.sin6_addr, ip.bytes.data(), 16);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
  }
  ::close(fd);
  return rc == 0;
}

bool matchNetwork(std::string_view pattern, const std::optional<IP>& ip) {
  if (pattern == "*" || pattern == "*/*") return true;
  if (!ip) return false;
  if (EqualFold(pattern, "{:local_ips:}")) return addrIsLocal(*ip);
  if (std::size_t slash = pattern.find('/'); slash != std::string_view::npos) {
    auto net = ParseIP(pattern.substr(0, slash));
    if (!net) return false;
    std::string_view after = pattern.substr(slash + 1);
    if (auto bits = parseUint(after)) {
      // An IPv4 prefix is counted after the 96 mapped bits: /8 compares 104 bits. A number out of
      // range, such as /33, is refused here and not tried as a mask.
      if (net->Is4()) return *bits <= 32 && ip->Is4() && PrefixBitsEqual(*net, *ip, 96 + static_cast<int>(*bits));
      return *bits <= 128 && PrefixBitsEqual(*net, *ip, static_cast<int>(*bits));
    }
    // Not a plain number, so it must be a dotted mask such as 255.255.0.0. Both addresses are
    // masked, so host bits set in the pattern make no difference.
    auto mask = after.find(':') == std::string_view::npos ? ParseIP(after) : std::nullopt;
    if (!mask || !net->Is4() || !ip->Is4()) return false;
    for (int i = 12; i < 16; ++i)
      if ((ip->bytes[i] & mask->bytes[i]) != (net->bytes[i] & mask->bytes[i])) return false;
    return true;
  }
  // A colon tells the two star forms apart: without one the pattern is read as IPv4 octets, with
  // one as IPv6 groups.
  if (pattern.find('*') != std::string_view::npos) {
    if (pattern.find(':') == std::string_view::npos) {
      auto w = ipv4OctetWildcard(pattern);
      if (!w || !ip->Is4()) return false;
      for (int i = 0; i < 4; ++i)
        if ((ip->bytes[12 + i] & w->mask[i]) != w->network[i]) return false;
      return true;
    }
    auto w = ipv6GroupWildcard(pattern);
    return w && !ip->Is4() && PrefixBitsEqual(w->network, *ip, w->prefixBits);
  }
  // What is left is a literal address; a host name fails to parse and gives false, with no lookup
  // made.
  if (auto literal = ParseIP(pattern)) return *literal == *ip;
  return false;
}

std::vector<std::string> defaultForwardResolve(std::string_view host) {
  auto r = PackageResolver()->LookupHost(host, kForwardDeadline);
  return r ? std::move(*r) : std::vector<std::string>{};
}

std::vector<std::string> defaultReverseResolve(const std::optional<IP>& ip) {
  if (!ip) return {};
  auto r = PackageResolver()->LookupAddr(IPString(*ip), kReverseDeadline);
  if (!r) return {};
  for (std::string& name : *r)
    if (name.ends_with('.')) name.pop_back();
  return std::move(*r);
}

ptrCache::ptrCache(std::chrono::nanoseconds ttl, Clock now) : ttl_(ttl), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::unique_ptr<ptrCache> newPTRCache(std::chrono::nanoseconds ttl) { return std::make_unique<ptrCache>(ttl); }

std::size_t ptrCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<PeerName> ptrCache::lookup(const std::optional<IP>& ip, const ReverseFunc& resolve) {
  if (ttl_.count() <= 0 || !ip) return resolve(ip);
  std::string key = IPString(*ip);
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && now_() - it->second.at < ttl_) return it->second.names;
  }
  std::vector<PeerName> names = resolve(ip);
  std::lock_guard lock(mu_);
  auto now = now_();
  if (entries_.size() >= kMaxEntries) evictLocked(now);
  entries_[key] = ptrEntry{names, now};
  return names;
}

void ptrCache::evictLocked(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.at >= ttl_; });
  if (entries_.size() >= kMaxEntries) entries_.clear();
}

}  // namespace velmarkit::authz
