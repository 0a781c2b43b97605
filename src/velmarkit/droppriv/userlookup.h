// Resolving a user name to its IDs, group name, home directory and shell from
// the source this machine uses for accounts: the system user database over
// varlink, the sources the name-service switch lists for passwd (the SSSD
// responder, the local files), or the local files alone. One strategy is
// chosen per process and wrapped in a cache (DefaultLookup). All lookups are
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace sssdclient {
class Client;
}

namespace velmarkit::droppriv {

struct UserInfo {
  std::uint32_t UID = 0;
  std::uint32_t GID = 0;
  std::string Username;
  std::string Groupname;
  std::string HomeDir;
  std::string Shell;
};

// When a lookup gives up; nullopt: no deadline of the caller's.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The user does not exist in the source. Test with IsUserNotFound.
inline const base::Error ErrUserNotFound = base::Error::Sentinel("user not found");
[[nodiscard]] base::Error UserNotFound(std::string_view username);  // "user not found: <name>"
[[nodiscard]] bool IsUserNotFound(const base::Error& err);
inline const base::Error ErrStrategyNotAvailable = base::Error::Sentinel("strategy not available");

class LookupStrategy {
 public:
  virtual ~LookupStrategy() = default;
  [[nodiscard]] virtual base::Result<UserInfo> LookupUser(Deadline deadline, std::string_view name) = 0;
  [[nodiscard]] virtual std::string Name() const = 0;
};

// The first strategy that finds the user wins; otherwise the last one's error.
class ChainedLookupStrategy : public LookupStrategy {
 public:
  explicit ChainedLookupStrategy(std::vector<std::shared_ptr<LookupStrategy>> strategies)
      : strategies_(std::move(strategies)) {}
  base::Result<UserInfo> LookupUser(Deadline deadline, std::string_view name) override;
  std::string Name() const override;
  [[nodiscard]] const std::vector<std::shared_ptr<LookupStrategy>>& strategies() const { return strategies_; }

 private:
  std::vector<std::shared_ptr<LookupStrategy>> strategies_;
};

class NSSLookupStrategy final : public ChainedLookupStrategy {
 public:
  using ChainedLookupStrategy::ChainedLookupStrategy;
  std::string Name() const override { return "nss:" + ChainedLookupStrategy::Name(); }
};

// The local password and group files.
class FilesLookupStrategy final : public LookupStrategy {
 public:
  explicit FilesLookupStrategy(std::string passwdPath = "/etc/passwd", std::string groupPath = "/etc/group")
      : passwd_(std::move(passwdPath)), group_(std::move(groupPath)) {}
  base::Result<UserInfo> LookupUser(Deadline deadline, std::string_view name) override;
  std::string Name() const override { return "files"; }

 private:
  std::string passwd_;
  std::string group_;
};

// The SSSD responder through one client kept for the life of the strategy.
class SSSDLookupStrategy final : public LookupStrategy {
 public:
  explicit SSSDLookupStrategy(std::unique_ptr<sssdclient::Client> client);
  ~SSSDLookupStrategy() override;
  base::Result<UserInfo> LookupUser(Deadline deadline, std::string_view name) override;
  std::string Name() const override { return "sssd"; }

 private:
  std::unique_ptr<sssdclient::Client> client_;
};

// The system user database service over varlink, one connection per lookup.
class SystemdUserDBLookupStrategy final : public LookupStrategy {
 public:
  static constexpr const char* kSocket = "/run/systemd/userdb/io.systemd.UserDatabase";
  // How long a lookup waits when the caller sets no deadline.
  static constexpr std::chrono::seconds kDefaultWait{5};

  explicit SystemdUserDBLookupStrategy(std::string socketPath = kSocket) : socketPath_(std::move(socketPath)) {}
  base::Result<UserInfo> LookupUser(Deadline deadline, std::string_view name) override;
  std::string Name() const override { return "systemd-userdbd-varlink"; }

 private:
  std::string socketPath_;
};

// A strategy behind a cache of found users (failures are not cached).
class CachedLookup final : public LookupStrategy {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  CachedLookup(std::shared_ptr<LookupStrategy> strategy, std::chrono::nanoseconds ttl, Clock now = nullptr);
  base::Result<UserInfo> LookupUser(Deadline deadline, std::string_view name) override;
  std::string Name() const override { return strategy_->Name(); }
  void ClearCache();
  [[nodiscard]] const std::shared_ptr<LookupStrategy>& strategy() const { return strategy_; }

 private:
  struct cacheEntry {
    UserInfo info;
    std::chrono::steady_clock::time_point expiresAt;
  };
  std::shared_ptr<LookupStrategy> strategy_;
  std::chrono::nanoseconds cacheTTL_;
  Clock now_;
  mutable std::shared_mutex mu_;  // guards cache_
  std::unordered_map<std::string, cacheEntry> cache_;
};

[[nodiscard]] std::shared_ptr<CachedLookup> NewCachedLookup(std::shared_ptr<LookupStrategy> strategy,
                                                            std::chrono::nanoseconds ttl);

// The recognised sources ("sss", "files") listed for database in a switch
// file; "files" alone when no line decides.
[[nodiscard]] base::Result<std::vector<std::string>> ParseNSSwitchDB(const std::string& path,
                                                                     std::string_view database);
[[nodiscard]] base::Result<std::vector<std::string>> ParseNSSwitch(const std::string& path);

// Where the strategies look; the defaults are the system's.
struct LookupPaths {
  std::string userdbSocket = SystemdUserDBLookupStrategy::kSocket;
  std::string nsswitch = "/etc/nsswitch.conf";
  std::string sssSocket;  // empty: the SSSD client's default
  std::string passwd = "/etc/passwd";
  std::string group = "/etc/group";
};

// The switch strategy from the given files (not remembered).
[[nodiscard]] base::Result<std::shared_ptr<LookupStrategy>> newNSSLookupFrom(const LookupPaths& paths);
// The switch strategy of this machine; the switch file is read once per process.
[[nodiscard]] base::Result<std::shared_ptr<LookupStrategy>> NewNSSLookup();
[[nodiscard]] base::Result<std::shared_ptr<LookupStrategy>> NewSystemdUserDBLookup();
[[nodiscard]] base::Result<std::shared_ptr<LookupStrategy>> newSSSDLookupAt(const std::string& socketPath);
[[nodiscard]] base::Result<std::shared_ptr<LookupStrategy>> NewSSSDLookup();

// The user database if its socket exists, else the switch strategy, else the
// local files.
[[nodiscard]] std::shared_ptr<LookupStrategy> selectBestStrategy(const LookupPaths& paths);

// The process-wide lookup (chosen on first use, cached for 60 s).
[[nodiscard]] std::shared_ptr<CachedLookup> DefaultLookup();
[[nodiscard]] base::Result<UserInfo> LookupUser(Deadline deadline, std::string_view name);

}  // namespace velmarkit::droppriv
