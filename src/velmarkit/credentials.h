// Whose credential an outgoing connection presents, and how credential files
// are read.
//
// A context may carry a security configuration prepared for one caller, a
// renewer bound to that very configuration, and the credential's origin (a
// user's, the daemon's, or unset). The client security builder uses a carried
// configuration, renewed when its token is about to expire; without one it
// falls back to the daemon's own credentials only when the origin allows it.
//
// The process credential cache reads each credential file (token, key and
// password files only root may read) once with root's rights and keeps it in
// memory until ReloadCredentials, which the daemon calls on reconfiguration.
// Files above kMaxRootFileBytes are refused. Nothing here logs, and no error
// holds a credential's bytes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tolvan/security/security.h"

namespace velmarkit::droppriv {
class Manager;
}

namespace velmarkit {

using tolvan::security::SecurityConfig;

enum class CredentialOrigin : int { Unset = 0, User = 1, Daemon = 2 };
// "unset", "user", "daemon"; any other value gives "unset".
[[nodiscard]] std::string_view String(CredentialOrigin origin);

// A renewal: the new configuration (null: none came back) or an error.
using SecurityConfigRenewer =
    std::function<base::Result<std::shared_ptr<const SecurityConfig>>(const base::ContextPtr&)>;

// Detail of the refusal to use the daemon's credential in a user's place
// (found with base::As<ErrDaemonFallbackRefused>).
struct ErrDaemonFallbackRefused {
  CredentialOrigin Origin = CredentialOrigin::Unset;
  std::string Reason;
  int64_t Command = 0;
  std::string Context;
  std::string PeerName;
  [[nodiscard]] std::string Error() const;
};

// A context with an explicit empty configuration (hiding any an outer context
// carried) and the origin daemon with reason.
[[nodiscard]] base::ContextPtr WithDaemonCredential(const base::ContextPtr& ctx, std::string reason);
// Work done on a user's behalf: the origin user with reason.
[[nodiscard]] base::ContextPtr WithUserCredential(const base::ContextPtr& ctx, std::string reason);
// A context carrying config (null: an explicit empty one).
[[nodiscard]] base::ContextPtr WithSecurityConfig(const base::ContextPtr& ctx,
                                                  std::shared_ptr<const SecurityConfig> config);
// A context carrying a renewer bound to config (the same object the context carries).
[[nodiscard]] base::ContextPtr WithSecurityConfigRenewer(const base::ContextPtr& ctx,
                                                         std::shared_ptr<const SecurityConfig> config,
                                                         SecurityConfigRenewer renew);

[[nodiscard]] std::pair<CredentialOrigin, std::string> CredentialOriginFromContext(const base::ContextPtr& ctx);
// A copy of the carried configuration and true, or an all-zero one and false.
[[nodiscard]] std::pair<SecurityConfig, bool> GetSecurityConfigFromContext(const base::ContextPtr& ctx);

// None when the daemon's own credentials may be used, else the refusal.
[[nodiscard]] base::Status checkDaemonFallbackAllowed(const base::ContextPtr& ctx, int64_t command,
                                                      std::string_view contextName, std::string_view peerName);
// A renewed configuration, nullopt (keep the carried one), or an error.
[[nodiscard]] base::Result<std::optional<SecurityConfig>> renewSecurityConfig(const base::ContextPtr& ctx);
// Whether a compact JSON Web Token's "exp" falls within window of now; false
// for anything that is not such a token.
[[nodiscard]] bool tokenExpiresWithin(std::string_view token, std::chrono::nanoseconds window,
                                      std::chrono::system_clock::time_point now);

// Credential files read once with root's rights and kept until Reload. Safe
// for concurrent use.
class CredentialCache final : public tolvan::security::CredentialReader,
                              public tolvan::security::CredentialDirLister {
 public:
  // privs: whose root rights open files (null: the process-wide manager).
  explicit CredentialCache(droppriv::Manager* privs = nullptr) : privs_(privs) {}

  [[nodiscard]] base::Result<std::string> ReadCredential(const std::string& path) override;
  [[nodiscard]] base::Result<std::vector<std::string>> ListCredentialDir(const std::string& dir) override;
  void Reload();

 private:
  droppriv::Manager* privs_;
  std::shared_mutex mu_;  // guards cache_
  std::map<std::string, std::string, std::less<>> cache_;
};

[[nodiscard]] std::shared_ptr<CredentialCache> NewCredentialCache();
// The process-wide cache, installed as the security layer's default reader.
[[nodiscard]] const std::shared_ptr<CredentialCache>& ProcessCredentialCache();
void ReloadCredentials();

// The service-identity runner the security configurations carry.
[[nodiscard]] const std::shared_ptr<tolvan::security::VelmarPrivRunner>& ProcessPrivRunner();

}  // namespace velmarkit
