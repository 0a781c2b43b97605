// Host and network matching for the authorization policy: the wildcard rule
// for user and host names, the network rules for peer addresses, forward and
// reverse name resolution through one replaceable resolver, and the small
// time-limited reverse-lookup cache a policy keeps.
//
// The matching functions keep no state and are safe from any thread. The
// resolver may be replaced (SetResolver) before policies are built; tests
// install a stand-in so no real name is ever resolved.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmarkit::authz {

// A peer address. IPv4 addresses are held in their IPv4-mapped IPv6 form, so
// an IPv4 address and its mapped form are one and the same value.
struct IP {
  std::array<std::uint8_t, 16> bytes{};
  [[nodiscard]] bool Is4() const;  // IPv4 or IPv4-mapped
  friend bool operator==(const IP&, const IP&) = default;
};

// A literal IPv4 or IPv6 address (no brackets, no zone); nullopt otherwise.
[[nodiscard]] std::optional<IP> ParseIP(std::string_view text);
// Dotted text for IPv4 (and mapped), the usual IPv6 text otherwise.
[[nodiscard]] std::string IPString(const IP& ip);

// The resolver: both calls give up after the deadline.
class NameLookup {
 public:
  virtual ~NameLookup() = default;
  [[nodiscard]] virtual base::Result<std::vector<std::string>> LookupAddr(std::string_view address,
                                                                          std::chrono::milliseconds deadline) = 0;
  [[nodiscard]] virtual base::Result<std::vector<std::string>> LookupHost(std::string_view host,
                                                                          std::chrono::milliseconds deadline) = 0;
};

// The system's resolver (getaddrinfo / getnameinfo run on a helper thread so
// the deadline holds).
[[nodiscard]] std::shared_ptr<NameLookup> SystemResolver();
// Replaces the package resolver used by the default resolution functions;
// nullptr restores the system resolver.
void SetResolver(std::shared_ptr<NameLookup> resolver);

// Whether text matches a host or user pattern: only the first "*" and a final
// "*" are wildcards. anycase compares under Unicode case folding.
[[nodiscard]] bool matchWildcard(std::string_view pattern, std::string_view text, bool anycase);
[[nodiscard]] bool hasPrefix(std::string_view text, std::string_view prefix, bool anycase);
[[nodiscard]] bool hasSuffix(std::string_view text, std::string_view suffix, bool anycase);
[[nodiscard]] long indexAnycase(std::string_view text, std::string_view part, bool anycase);

// Whether a peer address (absent allowed) matches a host pattern under the
// network rules.
[[nodiscard]] bool matchNetwork(std::string_view pattern, const std::optional<IP>& ip);

struct OctetWildcard {
  std::array<std::uint8_t, 4> mask{};
  std::array<std::uint8_t, 4> network{};
};
[[nodiscard]] std::optional<OctetWildcard> ipv4OctetWildcard(std::string_view pattern);

struct GroupWildcard {
  IP network;
  int prefixBits = 0;
};
[[nodiscard]] std::optional<GroupWildcard> ipv6GroupWildcard(std::string_view pattern);

// Whether the address is one of this machine's own (a UDP bind test).
[[nodiscard]] bool addrIsLocal(const IP& ip);

// Resolution through the package resolver: empty on any failure.
[[nodiscard]] std::vector<std::string> defaultForwardResolve(std::string_view host);
[[nodiscard]] std::vector<std::string> defaultReverseResolve(const std::optional<IP>& ip);

// A number of decimal digits only; nullopt otherwise (also on overflow).
[[nodiscard]] std::optional<std::uint64_t> parseUint(std::string_view text);

// One reverse name of a peer and whether it resolves forward to the peer's
// address again. A peer that controls its reverse zone can name itself after
// any host, so only confirmed names may grant access.
struct PeerName {
  std::string name;
  bool confirmed = false;
  friend bool operator==(const PeerName&, const PeerName&) = default;
};

using ReverseFunc = std::function<std::vector<PeerName>(const std::optional<IP>&)>;

// The reverse-lookup cache: failures are remembered like answers; at most
// kMaxEntries entries. Safe from any thread; the lock is never held across a
// resolution.
class ptrCache {
 public:
  static constexpr std::size_t kMaxEntries = 1024;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ptrCache(std::chrono::nanoseconds ttl, Clock now = nullptr);

  [[nodiscard]] std::vector<PeerName> lookup(const std::optional<IP>& ip, const ReverseFunc& resolve);
  [[nodiscard]] std::size_t size() const;

 private:
  struct ptrEntry {
    std::vector<PeerName> names;
    std::chrono::steady_clock::time_point at;
  };
  void evictLocked(std::chrono::steady_clock::time_point now);

  mutable std::mutex mu_;  // guards entries_
  std::map<std::string, ptrEntry, std::less<>> entries_;
  std::chrono::nanoseconds ttl_;
  Clock now_;
};

[[nodiscard]] std::unique_ptr<ptrCache> newPTRCache(std::chrono::nanoseconds ttl);

}  // namespace velmarkit::authz
