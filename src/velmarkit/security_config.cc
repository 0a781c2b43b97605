/*
 * Builds security records from configuration keys and keeps the process-wide default configuration
 * and rate-limit managers. Levels and method lists pass through secSetting, which walks the
 * fallback chain, and then through the map functions, which reduce free text to known words. The
 * server record starts as a client record and is then overlaid with server keys, so a change to
 * GetSecurityConfig reaches both sides. Outgoing commands prefer the record in the request context
 * and fall back to the daemon's own only after a check. The shared state at the end is guarded by
 * atomics and one mutex.
 */
#include "velmarkit/security_config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/ascii.h"
#include "velmarkit/authz/policy.h"
#include "velmarkit/certmap.h"
#include "velmarkit/config/config.h"
#include "velmarkit/credentials.h"
#include "velmarkit/ratelimit/ratelimit.h"

namespace velmarkit {

namespace {

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }
std::string upper(std::string_view s) { return base::AsciiUpper(s); }
std::string lower(std::string_view s) { return base::AsciiLower(s); }

// A null configuration reads like one with no keys set, which lets the builders run without
// checking for it.
std::optional<std::string> get(const config::ConfigGetter* cfg, std::string_view key) {
  return cfg != nullptr ? cfg->Get(key) : std::nullopt;
}

// The trimmed value, empty when unset.
std::string getTrimmed(const config::ConfigGetter* cfg, std::string_view key) {
  auto v = get(cfg, key);
  return v ? trim(*v) : std::string();
}

bool getBool(const config::Config* cfg, std::string_view key, bool def) {
  return cfg != nullptr ? cfg->GetBool(key, def) : def;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

bool hasAuthMethod(const SecurityConfig& r, std::string_view m) {
  return std::find(r.AuthMethods.begin(), r.AuthMethods.end(), m) != r.AuthMethods.end();
}
// SCITOKENS belongs to both groups: it needs the TLS trust settings as well as a token.
bool usesTLS(const SecurityConfig& r) { return hasAuthMethod(r, "SSL") || hasAuthMethod(r, "SCITOKENS"); }
bool usesTokens(const SecurityConfig& r) { return hasAuthMethod(r, "TOKEN") || hasAuthMethod(r, "SCITOKENS"); }

// A regular, non-empty file owned by euid that nobody else may write.
bool privateTokenFile(const std::string& path, std::uint32_t euid) {
  struct stat st {};
  // lstat looks at the link itself, so a symlink fails the regular-file test instead of being
  // followed to its target.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == euid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size > 0;
}

// Looser than privateTokenFile: links are followed, and owner and mode are not looked at.
bool usableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

std::vector<std::string> sciTokensServerAudience(const config::Config* cfg) {
  auto v = get(cfg, "SCITOKENS_SERVER_AUDIENCE");
  return v ? config::SplitConfigList(*v) : std::vector<std::string>{};
}

// A configured list replaces the default issuer rather than adding to it. Turning foreign token
// types off gives an empty list whatever the issuer key says.
std::vector<std::string> sciTokensForeignTokenIssuers(const config::Config* cfg) {
  if (!getBool(cfg, "SEC_SCITOKENS_ALLOW_FOREIGN_TOKEN_TYPES", true)) return {};
  auto v = get(cfg, "SEC_SCITOKENS_FOREIGN_TOKEN_ISSUERS");
  if (!v) return {std::string(kDefaultForeignTokenIssuer)};
  return config::SplitConfigList(*v);
}

// from_chars does not accept a leading plus, so it is removed first. The whole text must be
// consumed: 3600 parses, while 3600s, an empty text or a value beyond 64 bits gives nullopt.
std::optional<std::int64_t> parseDecimal(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

// ---- Scoped lookup, levels and methods ----

std::tuple<std::string, std::string, bool> secSetting(const config::ConfigGetter* getter, std::string_view context,
                                                      std::string_view name) {
  if (getter == nullptr) return {"", "", false};
  for (const std::string& p : authz::FallbackChain(upper(context))) {
    std::string key = "SEC_" + p + "_" + std::string(name);
    auto v = getter->Get(key);
    // A blank value counts as unset and the walk goes on to the next member of the chain. The
    // value is returned untrimmed, so callers that compare it must trim it themselves.
    if (v && !trim(*v).empty()) return {*v, p, true};
  }
  return {"", "", false};
}

std::string getSecurityLevel(const config::ConfigGetter* cfg, std::string_view context, std::string_view name) {
  auto [value, where, found] = secSetting(cfg, context, name);
  return found ? value : "OPTIONAL";
}

// Unknown words become OPTIONAL rather than an error, so a misspelt REQUIRED does not enforce
// anything.
std::string mapSecurityLevel(std::string_view text) {
  std::string t = upper(trim(text));
  if (t == "NEVER" || t == "PREFERRED" || t == "REQUIRED") return t;
  return "OPTIONAL";
}

std::string getDefaultAuthMethods() { return join(tolvan::security::DefaultAuthMethods()); }

// Case and spaces are ignored, so "fs, token" matches, but the order counts and "TOKEN,FS" does
// not. getSecurityMethods treats a match as if the key were unset.
bool isStaleAuthDefault(std::string_view text) {
  std::string t;
  for (char c : text)
    if (c != ' ') t.push_back(c);
  return upper(t) == "FS,TOKEN";
}

// The list comes back unchanged when it already names the method in any case. An empty list gives
// the method alone, without a leading comma.
std::string appendMethod(std::string_view list, std::string_view method) {
  auto items = config::SplitConfigList(list);
  for (const auto& it : items)
    if (upper(it) == upper(method)) return std::string(list);
  if (items.empty()) return std::string(method);
  return std::string(list) + "," + std::string(method);
}

std::string getSecurityMethods(const config::ConfigGetter* cfg, std::string_view context, std::string_view name) {
  auto [value, where, found] = secSetting(cfg, context, name);
  // A value found for a specific context is final. One found only under DEFAULT goes through the
  // branches below, where a stale method list is replaced and ANONYMOUS may be added.
  if (found && where != "DEFAULT") return value;
  if (name == "CRYPTO_METHODS") {
    std::string v = getTrimmed(cfg, "SEC_DEFAULT_CRYPTO_METHODS");
    return v.empty() ? "AES" : *get(cfg, "SEC_DEFAULT_CRYPTO_METHODS");
  }
  if (name == "AUTHENTICATION_METHODS") {
    std::string list = getDefaultAuthMethods();
    auto v = get(cfg, "SEC_DEFAULT_AUTHENTICATION_METHODS");
    if (v && !trim(*v).empty() && !isStaleAuthDefault(*v)) list = *v;
    if (context == "CLIENT" || context == "READ") list = appendMethod(list, "ANONYMOUS");
    return list;
  }
  return "";
}

// Keeps the order of the text, drops unknown words and does not remove duplicates:
// "IDTOKENS,foo,TOKEN" gives TOKEN twice. Several spellings share one method, and ANONYMOUS
// becomes NONE.
std::vector<std::string> mapAuthMethods(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"FS", "FS"},         {"FS_REMOTE", "FS"},       {"SSL", "SSL"},
      {"TOKEN", "TOKEN"},   {"TOKENS", "TOKEN"},       {"IDTOKEN", "TOKEN"},
      {"IDTOKENS", "TOKEN"}, {"SCITOKEN", "SCITOKENS"}, {"SCITOKENS", "SCITOKENS"},
      {"KERBEROS", "KERBEROS"}, {"PASSWORD", "PASSWORD"}, {"ANONYMOUS", "NONE"},
  };
  std::vector<std::string> out;
  for (const auto& item : config::SplitConfigList(text)) {
    std::string u = upper(item);
    for (const auto& [word, method] : kTable) {
      if (u == word) {
        out.emplace_back(method);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> mapCryptoMethods(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& item : config::SplitConfigList(text)) {
    std::string u = upper(item);
    if (u == "AES" || u == "3DES" || u == "BLOWFISH") out.push_back(std::move(u));
  }
  return out;
}

// ---- Small readers ----

std::string velmarUsername(const config::ConfigGetter* cfg) {
  std::string v = getTrimmed(cfg, "VELMAR_USER");
  return v.empty() ? "velmar" : v;
}

std::string fsAuthDir(const config::ConfigGetter* cfg, std::string_view key) { return getTrimmed(cfg, key); }

std::string configUIDDomain(const config::ConfigGetter* cfg) { return getTrimmed(cfg, "UID_DOMAIN"); }

// An unset or blank key gives nullopt, which stays distinct from an explicit no. Any text outside
// the accepted words reads as false.
std::optional<bool> fsRootToVelmar(const config::ConfigGetter* cfg) {
  std::string v = lower(getTrimmed(cfg, "FS_ROOT_TO_VELMAR"));
  if (v.empty()) return std::nullopt;
  return v == "1" || v == "t" || v == "y" || v == "on" || v == "yes" || v == "true";
}

// All three fields are overwritten even when their keys are unset. The server record relies on
// this, since otherwise it would keep the trust settings already filled in for the client side.
void applySSLTrust(const config::Config* cfg, SecurityConfig& record, std::string_view side) {
  std::string prefix = "AUTH_SSL_" + std::string(side);
  record.CAFile = get(cfg, prefix + "_CAFILE").value_or("");
  record.CADir = get(cfg, prefix + "_CADIR").value_or("");
  record.UseDefaultCAs = getBool(cfg, prefix + "_USE_DEFAULT_CAS", true);
}

ProcessFacts ProcessFacts::Current() {
  ProcessFacts f;
  f.euid = static_cast<std::uint32_t>(::geteuid());
  f.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    f.home = home;
  } else {
    struct passwd pw {};
    struct passwd* res = nullptr;
    char buf[4096];
    // A return of 0 with a null res means that the user has no entry. The strings of pw point into
    // buf, so the directory is copied while buf is still alive; on failure home stays empty.
    if (::getpwuid_r(f.euid, &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_dir != nullptr)
      f.home = res->pw_dir;
  }
  return f;
}

std::string chooseTokenDir(const config::ConfigGetter* cfg, const ProcessFacts& facts) {
  std::string dir = getTrimmed(cfg, "SEC_TOKEN_DIRECTORY");
  if (!dir.empty()) return dir;
  auto inherit = facts.getenv ? facts.getenv("VELMAR_INHERIT") : std::nullopt;
  // Root, and a process with a non-empty VELMAR_INHERIT, use the system directory and never a home
  // directory. If that key is unset the result is empty, with no further fallback.
  if (facts.euid == 0 || (inherit && !inherit->empty())) return getTrimmed(cfg, "SEC_TOKEN_SYSTEM_DIRECTORY");
  if (facts.home.empty()) return "";
  return facts.home + "/.velmar/tokens.d";
}

std::string discoverBearerTokenFile(const ProcessFacts& facts) {
  auto env = [&](const char* name) { return facts.getenv ? facts.getenv(name) : std::nullopt; };
  // A file the user named explicitly is taken as named.
  if (auto named = env("BEARER_TOKEN_FILE"); named && usableFile(*named)) return *named;
  // For effective user 1000 the name is bt_u1000. A runtime directory whose file does not qualify
  // does not end the search; the temporary directory is tried next.
  std::string name = "bt_u" + std::to_string(facts.euid);
  if (auto runtime = env("XDG_RUNTIME_DIR")) {
    std::string p = *runtime + "/" + name;
    if (privateTokenFile(p, facts.euid)) return p;
  }
  std::string p = facts.tmpDir + "/" + name;
  if (privateTokenFile(p, facts.euid)) return p;
  return "";
}

// ---- Records ----

SecurityConfig GetSecurityConfig(const config::Config* cfg, int64_t command, std::string_view context) {
  std::string ctxName = context.empty() ? "CLIENT" : std::string(context);
  SecurityConfig r;
  r.VelmarUsername = velmarUsername(cfg);
  r.FSRootToVelmar = fsRootToVelmar(cfg);
  r.FSLocalDir = fsAuthDir(cfg, "FS_LOCAL_DIR");
  r.FSRemoteDir = fsAuthDir(cfg, "FS_REMOTE_DIR");
  r.UIDDomain = configUIDDomain(cfg);
  r.Command = command;
  // The cache and the runner belong to the process and are shared by the records, unlike the plain
  // values around them.
  r.Credentials = ProcessCredentialCache();
  r.VelmarPrivRunner = ProcessPrivRunner();
  r.Authentication = mapSecurityLevel(getSecurityLevel(cfg, ctxName, "AUTHENTICATION"));
  r.Encryption = mapSecurityLevel(getSecurityLevel(cfg, ctxName, "ENCRYPTION"));
  r.Integrity = mapSecurityLevel(getSecurityLevel(cfg, ctxName, "INTEGRITY"));
  r.AuthMethods = mapAuthMethods(getSecurityMethods(cfg, ctxName, "AUTHENTICATION_METHODS"));
  r.CryptoMethods = mapCryptoMethods(getSecurityMethods(cfg, ctxName, "CRYPTO_METHODS"));
  if (hasAuthMethod(r, "SSL")) {
    if (auto v = get(cfg, "AUTH_SSL_CLIENT_CERTFILE")) r.CertFile = *v;
    if (auto v = get(cfg, "AUTH_SSL_CLIENT_KEYFILE")) r.KeyFile = *v;
  }
  if (usesTLS(r)) applySSLTrust(cfg, r, "CLIENT");
  ProcessFacts facts;
  // The environment and the user database are read only when a token method is in use. SCITOKENS
  // counts as one, so facts is filled before the bearer-token search below needs it.
  bool needFacts = usesTokens(r);
  if (needFacts) facts = ProcessFacts::Current();
  if (usesTokens(r)) r.TokenDir = chooseTokenDir(cfg, facts);
  if (hasAuthMethod(r, "SCITOKENS")) {
    std::string f = getTrimmed(cfg, "SCITOKENS_FILE");
    // A configured file is taken without a check that it exists; discovery runs only when the key
    // is blank.
    r.TokenFile = !f.empty() ? f : discoverBearerTokenFile(facts);
  }
  return r;
}

SecurityConfig GetServerSecurityConfig(std::shared_ptr<const config::Config> cfg, int64_t command,
                                       std::string_view context) {
  const config::Config* c = cfg.get();
  SecurityConfig r = GetSecurityConfig(c, command, context.empty() ? "DEFAULT" : context);
  if (usesTLS(r)) {
    // An unset server key leaves the client's file in place, if SSL put one there. The trust
    // settings below are replaced as a whole instead.
    if (auto v = get(c, "AUTH_SSL_SERVER_CERTFILE")) r.CertFile = *v;
    if (auto v = get(c, "AUTH_SSL_SERVER_KEYFILE")) r.KeyFile = *v;
    applySSLTrust(c, r, "SERVER");
  }
  if (usesTokens(r)) {
    if (auto v = get(c, "SEC_TOKEN_POOL_SIGNING_KEY_FILE")) r.TokenPoolSigningKeyFile = *v;
    if (auto v = get(c, "SEC_PASSWORD_DIRECTORY")) r.TokenSigningKeyDir = *v;
    if (auto v = get(c, "SEC_TOKEN_MAX_AGE")) {
      // Text that is not a whole number leaves TokenMaxAge at its initial value.
      if (auto n = parseDecimal(trim(*v))) r.TokenMaxAge = *n;
    }
    auto trust = get(c, "TRUST_DOMAIN");
    if (trust && !trust->empty()) {
      r.TrustDomain = *trust;
    } else if (auto uid = get(c, "UID_DOMAIN")) {
      r.TrustDomain = *uid;
    }
  }
  if (c != nullptr && certificateMapFileKey(*c)) {
    // The lambda holds its own reference to the configuration, so the mapper can consult it after
    // the caller has let go of cfg.
    r.SciTokensMapper = SciTokensMapper([cfg] { return cfg; });
  }
  r.SciTokensServerAudience = sciTokensServerAudience(c);
  r.SciTokensForeignTokenIssuers = sciTokensForeignTokenIssuers(c);
  r.Credentials = ProcessCredentialCache();
  return r;
}

SecurityConfig loadClientSecurityDefaults(const config::Config* cfg, int64_t command, std::string_view context,
                                          std::string_view peerName) {
  // Owns the default configuration while cfg points into it; without this reference the raw
  // pointer could dangle if the default were replaced.
  std::shared_ptr<const config::Config> fallback;
  if (cfg == nullptr) {
    fallback = getDefaultConfig();
    cfg = fallback.get();
  }
  if (cfg != nullptr) {
    SecurityConfig r = GetSecurityConfig(cfg, command, context);
    if (r.PeerName.empty()) r.PeerName = std::string(peerName);
    return r;
  }
  // Reached only when no default configuration loads either. The fixed record keeps every level at
  // OPTIONAL.
  SecurityConfig r;
  r.AuthMethods = {"SSL", "TOKEN", "FS"};
  r.Authentication = r.Encryption = r.Integrity = "OPTIONAL";
  r.CryptoMethods = {"AES"};
  r.Command = command;
  r.PeerName = std::string(peerName);
  r.Credentials = ProcessCredentialCache();
  return r;
}

base::Result<SecurityConfig> GetSecurityConfigOrDefault(const base::ContextPtr& ctx, const config::Config* cfg,
                                                        int64_t command, std::string_view context,
                                                        std::string_view peerName) {
  auto [carried, found] = GetSecurityConfigFromContext(ctx);
  if (found) {
    // Renewal has three outcomes: an error ends the call, a new record replaces the carried one,
    // and an empty result means that the carried one is still used.
    auto renewed = renewSecurityConfig(ctx);
    if (!renewed) return std::unexpected(renewed.error());
    SecurityConfig r = *renewed ? std::move(**renewed) : std::move(carried);
    r.Command = command;
    if (r.PeerName.empty()) r.PeerName = std::string(peerName);
    if (CredentialOriginFromContext(ctx).first == CredentialOrigin::User) r.DelegatedCredential = true;
    return r;
  }
  // This must come before the daemon's own record is built: a request whose context does not
  // permit the fallback ends here with an error.
  VELMAR_TRY(checkDaemonFallbackAllowed(ctx, command, context, peerName));
  return loadClientSecurityDefaults(cfg, command, context, peerName);
}

// ---- Process-wide state ----

namespace {

std::atomic<std::shared_ptr<const config::Config>>& defaultConfigSlot() {
  static std::atomic<std::shared_ptr<const config::Config>> slot;
  return slot;
}

// A failed load stores nothing, so the next call tries again. Threads that arrive together may
// each load a copy, and the last store stays in the slot.
std::shared_ptr<const config::Config> loadDefaultConfig() {
  auto cfg = config::New();
  if (!cfg) return nullptr;
  auto shared = std::make_shared<const config::Config>(std::move(*cfg));
  defaultConfigSlot().store(shared);
  return shared;
}

// The weak reference lets a configuration be destroyed while its entry remains, and it also tells
// whether the entry still belongs to the object at that address.
struct managerEntry {
  std::weak_ptr<const config::Config> config;
  std::shared_ptr<ratelimit::Manager> manager;
};

struct managerTable {
  std::mutex mu;  // guards entries
  std::map<const config::Config*, managerEntry> entries;
};

managerTable& managers() {
  // Never destroyed, so code that runs during static destruction can still use the table.
  static managerTable* t = new managerTable;
  return *t;
}

std::shared_ptr<ratelimit::Manager> getRateLimitManager() {
  static std::atomic<std::shared_ptr<ratelimit::Manager>> process;
  if (auto m = process.load()) return m;
  auto cfg = getDefaultConfig();
  if (!cfg) return nullptr;
  std::shared_ptr<ratelimit::Manager> made = ratelimit::ConfigFromVelmar(cfg.get());
  std::shared_ptr<ratelimit::Manager> expected;
  // When another thread stored its manager first, the failed exchange loads that one into
  // expected. Returning it keeps all callers on the same buckets; two managers would each grant
  // the full rate.
  if (!process.compare_exchange_strong(expected, made)) return expected;
  return made;
}

}  // namespace

std::shared_ptr<const config::Config> getDefaultConfig() {
  if (auto cfg = defaultConfigSlot().load()) return cfg;
  return loadDefaultConfig();
}

std::shared_ptr<ratelimit::Manager> rateLimitManagerFor(const std::shared_ptr<const config::Config>& cfg) {
  if (!cfg) return getRateLimitManager();
  managerTable& t = managers();
  {
    std::lock_guard lock(t.mu);
    auto it = t.entries.find(cfg.get());
    // The address alone is not enough, because a new configuration may be allocated where a
    // destroyed one was. The entry counts only if its weak reference still leads to this very
    // object.
    if (it != t.entries.end() && it->second.config.lock() == cfg) return it->second.manager;
  }
  // Built outside the lock; the first insertion wins.
  std::shared_ptr<ratelimit::Manager> made = ratelimit::ConfigFromVelmar(cfg.get());
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(cfg.get());
  // Looked up again because another thread may have inserted a manager while the lock was free. In
  // that case made is dropped and the callers share one set of buckets.
  if (it != t.entries.end() && it->second.config.lock() == cfg) return it->second.manager;
  // Entries of destroyed configurations go whenever a new one comes in.
  std::erase_if(t.entries, [](const auto& e) { return e.second.config.expired(); });
  t.entries.insert_or_assign(cfg.get(), managerEntry{cfg, made});
  return made;
}

}  // namespace velmarkit
