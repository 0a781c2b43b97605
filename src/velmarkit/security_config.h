// Security configuration: the Velmar configuration turned into the
// SecurityConfig that one side of a Tolvan handshake works from.
//
// Every setting of a security context is looked up under SEC_<context>_<name>
// and then along the permission fallback chain, ending at DEFAULT. Client
// records (GetSecurityConfig) serve the commands a program sends; the server
// record (GetServerSecurityConfig) serves its command port; the collector and
// master clients go through GetSecurityConfigOrDefault, which prefers a record
// the caller placed in the request context.
//
// The builders never fail and share nothing between records but the
// credential cache, the privilege runner and the mapper. All calls are safe
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tolvan/security/security.h"

namespace velmarkit::config {
class Config;
class ConfigGetter;
}  // namespace velmarkit::config
namespace velmarkit::ratelimit {
class Manager;
}

namespace velmarkit {

using tolvan::security::SecurityConfig;

// The outside token issuer trusted by default for foreign token types.
inline constexpr std::string_view kDefaultForeignTokenIssuer = "https://tokens.example.org";

// A client-side record for command in context (empty: "CLIENT"). cfg may be null.
[[nodiscard]] SecurityConfig GetSecurityConfig(const config::Config* cfg, int64_t command, std::string_view context);
// The server-side record (context empty: "DEFAULT"); its SciTokens mapper,
// when a certificate map is configured, consults cfg.
[[nodiscard]] SecurityConfig GetServerSecurityConfig(std::shared_ptr<const config::Config> cfg, int64_t command,
                                                     std::string_view context);
// The record for one outgoing command of the collector and master clients:
// the context's record (renewed when due), else the daemon's own when the
// context's origin allows it, from cfg or the process default configuration.
[[nodiscard]] base::Result<SecurityConfig> GetSecurityConfigOrDefault(const base::ContextPtr& ctx,
                                                                      const config::Config* cfg, int64_t command,
                                                                      std::string_view context,
                                                                      std::string_view peerName);
[[nodiscard]] SecurityConfig loadClientSecurityDefaults(const config::Config* cfg, int64_t command,
                                                        std::string_view context, std::string_view peerName);

// Scoped lookup: (value as stored, chain member where found, found).
[[nodiscard]] std::tuple<std::string, std::string, bool> secSetting(const config::ConfigGetter* getter,
                                                                    std::string_view context, std::string_view name);
[[nodiscard]] std::string getSecurityLevel(const config::ConfigGetter* cfg, std::string_view context,
                                           std::string_view name);
[[nodiscard]] std::string getSecurityMethods(const config::ConfigGetter* cfg, std::string_view context,
                                             std::string_view name);
[[nodiscard]] std::string mapSecurityLevel(std::string_view text);
[[nodiscard]] std::vector<std::string> mapAuthMethods(std::string_view text);
[[nodiscard]] std::vector<std::string> mapCryptoMethods(std::string_view text);
[[nodiscard]] std::string getDefaultAuthMethods();
[[nodiscard]] bool isStaleAuthDefault(std::string_view text);
[[nodiscard]] std::string appendMethod(std::string_view list, std::string_view method);

[[nodiscard]] std::string velmarUsername(const config::ConfigGetter* cfg);
[[nodiscard]] std::string fsAuthDir(const config::ConfigGetter* cfg, std::string_view key);
[[nodiscard]] std::string configUIDDomain(const config::ConfigGetter* cfg);
[[nodiscard]] std::optional<bool> fsRootToVelmar(const config::ConfigGetter* cfg);
// side: "CLIENT" or "SERVER".
void applySSLTrust(const config::Config* cfg, SecurityConfig& record, std::string_view side);

// What the token choices read of the process; tests pass their own.
struct ProcessFacts {
  std::uint32_t euid = 0;
  std::function<std::optional<std::string>(const char*)> getenv;
  std::string home;  // the user's home directory, empty when unknown
  std::string tmpDir = "/tmp";
  [[nodiscard]] static ProcessFacts Current();
};
// The token directory for a record, empty for none.
[[nodiscard]] std::string chooseTokenDir(const config::ConfigGetter* cfg, const ProcessFacts& facts);
// The first usable bearer-token file: $BEARER_TOKEN_FILE, then bt_u<euid> in
// $XDG_RUNTIME_DIR and in /tmp. The last two count only when they are regular
// files owned by the effective user and writable by nobody else, so another
// local user cannot plant a token there. Empty when none qualifies.
[[nodiscard]] std::string discoverBearerTokenFile(const ProcessFacts& facts);

// The process default configuration, loaded on first successful use.
[[nodiscard]] std::shared_ptr<const config::Config> getDefaultConfig();
// The rate-limit manager of cfg (null: the process-wide one, itself null
// while no default configuration loads). A replaced configuration does not
// keep its manager alive.
[[nodiscard]] std::shared_ptr<ratelimit::Manager> rateLimitManagerFor(const std::shared_ptr<const config::Config>& cfg);

}  // namespace velmarkit
