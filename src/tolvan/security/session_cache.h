// The process-wide cache of negotiated security sessions. A handshake stores
// every session it negotiates here, and a client that names a session id
// resumes that session (with its key) instead of running a new key exchange.
// A parent process can hand sessions to its child in the environment: the
// first use of the cache imports them, marked inherited.
//
// Every call is safe from several threads: the cache has a reader-writer lock,
// and each entry guards its one mutable field with its own mutex.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace rovel {
class Rovel;
}

namespace tolvan::security {

struct KeyInfo {
  std::string Data;  // key material: a secret, never printed
  std::string Protocol;
};

// What a minted session gives its minter: the id to invalidate it by, and the
// claim a child reads from its environment.
struct MintedSession {
  std::string ID;
  std::string Claim;
};

class SessionEntry {
 public:
  using Clock = std::chrono::system_clock;

  const std::string& ID() const { return id_; }
  const std::string& Addr() const { return addr_; }
  const std::optional<::tolvan::security::KeyInfo>& KeyInfo() const { return keyInfo_; }
  // The negotiated policy; may be null.
  const std::shared_ptr<const rovel::Rovel>& Policy() const { return policy_; }
  // The zero time point (the epoch) means the session never expires.
  Clock::time_point Expiration() const { return expiration_; }
  std::chrono::seconds Lease() const { return lease_; }
  const std::string& Tag() const { return tag_; }
  Clock::time_point Created() const { return created_; }
  std::string LastPeerVersion() const;
  void SetLastPeerVersion(std::string v);
  bool IsInherited() const { return inherited_; }
  bool IsExpired() const { return IsExpiredAt(Clock::now()); }
  bool IsExpiredAt(Clock::time_point now) const {
    return expiration_ != Clock::time_point{} && now > expiration_;
  }

 private:
  friend std::shared_ptr<SessionEntry> NewSessionEntry(std::string, std::string, std::optional<tolvan::security::KeyInfo>,
                                                       std::shared_ptr<const rovel::Rovel>, Clock::time_point,
                                                       std::chrono::seconds, std::string, Clock::time_point);
  friend std::vector<std::shared_ptr<SessionEntry>> parseInheritedSessions(std::string_view value);
  friend base::Result<MintedSession> MintInheritableSessionWithLimits(std::string_view,
                                                                      const std::optional<std::vector<std::string>>&,
                                                                      const std::vector<int64_t>&);

  std::string id_;
  std::string addr_;
  std::optional<tolvan::security::KeyInfo> keyInfo_;
  std::shared_ptr<const rovel::Rovel> policy_;
  Clock::time_point expiration_{};
  std::chrono::seconds lease_{0};
  std::string tag_;
  Clock::time_point created_{};
  bool inherited_ = false;
  mutable std::mutex mu_;  // guards lastPeerVersion_
  std::string lastPeerVersion_;
};

// An entry that is not inherited.
std::shared_ptr<SessionEntry> NewSessionEntry(std::string id, std::string addr, std::optional<KeyInfo> keyInfo,
                                              std::shared_ptr<const rovel::Rovel> policy,
                                              SessionEntry::Clock::time_point expiration, std::chrono::seconds lease,
                                              std::string tag, SessionEntry::Clock::time_point created);

class SessionCache {
 public:
  // Every cached entry, in no fixed order.
  std::vector<std::shared_ptr<SessionEntry>> Snapshot() const;
  // Stores or replaces the entry under its id; expired entries are swept.
  void Store(std::shared_ptr<SessionEntry> entry);
  // The unexpired entry of that id, or null.
  std::shared_ptr<SessionEntry> Lookup(std::string_view id) const;
  // An unexpired entry with this tag and peer address whose policy lists the
  // command (decimal text) among its ValidCommands.
  std::pair<std::shared_ptr<SessionEntry>, bool> LookupByCommand(std::string_view tag, std::string_view addr,
                                                                 std::string_view command) const;
  size_t Size() const;
  // Removes the session of that id (and with it every command it served);
  // whether there was one.
  bool Invalidate(std::string_view id);

 private:
  void sweepLocked(SessionEntry::Clock::time_point now);

  mutable std::shared_mutex mu_;  // guards entries_ and lastSweep_
  std::unordered_map<std::string, std::shared_ptr<SessionEntry>> entries_;
  SessionEntry::Clock::time_point lastSweep_{};
};

// The process-wide cache, made on first use; the first use imports the
// sessions passed in VELMAR_INHERIT and VELMAR_PRIVATE_INHERIT (the private
// variable is then removed from the environment).
std::shared_ptr<SessionCache> GetSessionCache();
// A new cache holding the environment's sessions (what the first use of
// GetSessionCache runs); clears VELMAR_PRIVATE_INHERIT.
std::shared_ptr<SessionCache> importSessionCache();

// The policy record attributes a cached session keeps.
inline constexpr std::string_view kPolicyUser = "User";
inline constexpr std::string_view kPolicyAuthenticated = "Authenticated";
inline constexpr std::string_view kPolicyValidCommands = "ValidCommands";

// Inherited-session claims: "SessionKey:" followed by fields joined by '*':
// id, address (hex), key data (hex), key protocol, expiration (Unix seconds,
// 0 for none), user (hex), valid commands (comma-separated decimals). Entries
// are separated by white space; other words are not sessions and are skipped,
// as are malformed claims. The result is marked inherited.
std::vector<std::shared_ptr<SessionEntry>> parseInheritedSessions(std::string_view value);
// The claim of an entry, as a parent hands it to its child.
std::string FormatInheritedSession(const SessionEntry& e);

// A session that this process hands to a child it starts: a fresh key and id,
// the parent's identity ("velmar@parent"), the given commands (none: any) for
// peerAddr, stored in the process-wide cache and marked inherited. limits, when
// given, bound the session's authorization levels. The claim is what the child
// reads from VELMAR_PRIVATE_INHERIT; it holds the key, so it goes only into
// the child's environment.
base::Result<MintedSession> MintInheritableSessionWithLimits(std::string_view peerAddr,
                                                             const std::optional<std::vector<std::string>>& limits,
                                                             const std::vector<int64_t>& commands);

}  // namespace tolvan::security
