/*
 * Carries credentials and their origin through a context, and caches credential files for the
 * process. The With... functions store typed values under private keys; the readers cast them
 * back, so each key must go with one type. An attached config can be renewed shortly before its
 * token expires, and a call marked as made for a user is refused the daemon's own credential. File
 * reads go through a locked cache that Reload empties, and one shared instance serves the whole
 * process.
 */
#include "velmarkit/credentials.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/typed_error.h"
#include "velmarkit/droppriv/droppriv.h"
#include "velmarkit/root_file.h"

namespace velmarkit {

namespace {

// Context keys private to this file.
const char kConfigKey = 0;
// The address of each constant is the key; the three need to be distinct objects, not to hold
// distinct values.
const char kRenewerKey = 0;
const char kOriginKey = 0;

// A null config inside this wrapper means "explicitly none", which hides a config attached further
// out.
struct carriedConfig {
  std::shared_ptr<const SecurityConfig> config;
};
// Remembers which config the renewer belongs to, so that it is not applied to another one.
struct boundRenewer {
  std::shared_ptr<const SecurityConfig> config;
  SecurityConfigRenewer renew;
};
struct credentialOriginValue {
  CredentialOrigin origin = CredentialOrigin::Unset;
  std::string reason;
};

const carriedConfig* carried(const base::ContextPtr& ctx) {
  return ctx ? static_cast<const carriedConfig*>(ctx->Value(&kConfigKey)) : nullptr;
}

// Unpadded base64url; nullopt on any other character or a dangling sextet.
std::optional<std::string> decodeRawURLBase64(std::string_view in) {
  // Each character carries 6 bits, so a single one left over after groups of four cannot fill a
  // byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // For "TQ" the values 19 and 16 give 1232 over 12 bits: the top 8 are 77, "M", and the low 4
    // are zero. "TR" gives 1233, whose leftover bit is 1, so it is refused. Bits shifted out of
    // the top were already emitted.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, as strict decoders require.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

class velmarPrivRunner final : public tolvan::security::VelmarPrivRunner {
 public:
  base::Status RunAsVelmar(const std::function<base::Status()>& fn) override { return droppriv::RunAsVelmar(fn); }
};

// Installs the process cache as the security layer's default reader when the
// library starts.
[[maybe_unused]] const bool installed = [] {
  // The accessor builds the cache on first use, so this works whatever the order of static
  // initialisation. Sharing that instance also lets ReloadCredentials reach the default reader.
  tolvan::security::SetDefaultCredentialReader(ProcessCredentialCache());
  return true;
}();

}  // namespace

std::string_view String(CredentialOrigin origin) {
  switch (origin) {
    case CredentialOrigin::User: return "user";
    case CredentialOrigin::Daemon: return "daemon";
    default: return "unset";
  }
}

std::string ErrDaemonFallbackRefused::Error() const {
  return Reason + " had no credential to present to " + (PeerName.empty() ? "an Velmar daemon" : PeerName) +
         ", and the server will not use its own in the caller's place; this is a bug in the server";
}

// Puts an empty config over any the context carries, so the caller's config is no longer found,
// and then records the daemon origin and reason.
base::ContextPtr WithDaemonCredential(const base::ContextPtr& ctx, std::string reason) {
  auto c = base::Context::WithValue(ctx, &kConfigKey, std::make_shared<const carriedConfig>());
  return base::Context::WithValue(
      c, &kOriginKey, std::make_shared<const credentialOriginValue>(credentialOriginValue{CredentialOrigin::Daemon,
                                                                                         std::move(reason)}));
}

// Marks the origin alone; a config already carried stays visible.
base::ContextPtr WithUserCredential(const base::ContextPtr& ctx, std::string reason) {
  return base::Context::WithValue(
      ctx, &kOriginKey,
      std::make_shared<const credentialOriginValue>(credentialOriginValue{CredentialOrigin::User, std::move(reason)}));
}

base::ContextPtr WithSecurityConfig(const base::ContextPtr& ctx, std::shared_ptr<const SecurityConfig> config) {
  return base::Context::WithValue(ctx, &kConfigKey, std::make_shared<const carriedConfig>(carriedConfig{std::move(config)}));
}

// The renewer takes effect only while the context carries this same config object, so pass the
// same shared pointer to WithSecurityConfig.
base::ContextPtr WithSecurityConfigRenewer(const base::ContextPtr& ctx, std::shared_ptr<const SecurityConfig> config,
                                           SecurityConfigRenewer renew) {
  return base::Context::WithValue(ctx, &kRenewerKey,
                                  std::make_shared<const boundRenewer>(boundRenewer{std::move(config), std::move(renew)}));
}

// A null context and an unmarked one both give Unset with an empty reason.
std::pair<CredentialOrigin, std::string> CredentialOriginFromContext(const base::ContextPtr& ctx) {
  auto* v = ctx ? static_cast<const credentialOriginValue*>(ctx->Value(&kOriginKey)) : nullptr;
  if (v == nullptr) return {CredentialOrigin::Unset, ""};
  return {v->origin, v->reason};
}

std::pair<SecurityConfig, bool> GetSecurityConfigFromContext(const base::ContextPtr& ctx) {
  const carriedConfig* c = carried(ctx);
  if (c == nullptr || c->config == nullptr) return {SecurityConfig{}, false};
  return {*c->config, true};
}

base::Status checkDaemonFallbackAllowed(const base::ContextPtr& ctx, int64_t command, std::string_view contextName,
                                        std::string_view peerName) {
  auto [origin, reason] = CredentialOriginFromContext(ctx);
  // Refusal applies to the User origin alone; a context marked Daemon or not marked at all passes.
  if (origin != CredentialOrigin::User) return {};
  ErrDaemonFallbackRefused e{origin, std::move(reason), command, std::string(contextName), std::string(peerName)};
  // Built first, because e is moved from in the next statement.
  std::string msg = e.Error();
  return std::unexpected(base::MakeTypedError(std::move(e), std::move(msg)));
}

// An empty optional means "keep the current config", a value is the replacement, and an error
// means that renewal was due but failed.
base::Result<std::optional<SecurityConfig>> renewSecurityConfig(const base::ContextPtr& ctx) {
  const carriedConfig* c = carried(ctx);
  auto* r = ctx ? static_cast<const boundRenewer*>(ctx->Value(&kRenewerKey)) : nullptr;
  // Compares pointers, not contents. A config attached later with WithSecurityConfig therefore
  // does not pick up an outer renewer meant for another identity.
  if (c == nullptr || c->config == nullptr || r == nullptr || r->config != c->config || !r->renew) {
    return std::nullopt;
  }
  if (!tokenExpiresWithin(c->config->Token, std::chrono::seconds(30), std::chrono::system_clock::now())) {
    return std::nullopt;
  }
  auto renewed = r->renew(ctx);
  if (!renewed) return std::unexpected(base::Error::Wrap("renewing the caller's credential", renewed.error()));
  // A renewer may succeed with a null pointer; that becomes an error here, before the dereference
  // below.
  if (*renewed == nullptr) return std::unexpected(base::Error::New("renewing the caller's credential: no credential"));
  return **renewed;
}

// Reads "exp" from the middle part of a three-part token. Anything it cannot read, such as another
// number of dots, bad base64 or JSON, or a missing or fractional "exp", gives false, so such a
// token never triggers renewal.
bool tokenExpiresWithin(std::string_view token, std::chrono::nanoseconds window,
                        std::chrono::system_clock::time_point now) {
  std::size_t a = token.find('.');
  if (a == std::string_view::npos) return false;
  std::size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return false;
  auto payload = decodeRawURLBase64(token.substr(a + 1, b - a - 1));
  if (!payload) return false;
  // The false argument turns off exceptions; bad input yields a discarded value.
  nlohmann::json j = nlohmann::json::parse(*payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("exp");
  if (it == j.end() || !(it->is_number_integer() || it->is_number_unsigned())) return false;
  // A larger number would not fit the signed type read next.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
  std::int64_t exp = it->get<std::int64_t>();
  // Compare whole seconds first so no product can overflow.
  auto limit = now + window;
  std::int64_t limitSec =
      std::chrono::duration_cast<std::chrono::seconds>(limit.time_since_epoch()).count();
  auto limitNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(limit.time_since_epoch()).count() -
                    limitSec * 1000000000;
  // duration_cast truncates toward zero, so times before the epoch need a step down: -1.5 s gives
  // -1 with a negative remainder, corrected to -2.
  if (limitNanos < 0) {
    limitSec -= 1;
  }
  // The bound is inclusive. With a 30 s window and "exp" 1030, a clock at 1000 gives true, while
  // 999.9 floors to 1029 and gives false.
  return limitSec >= exp;
}

// Hits need only the shared lock. On a miss the file is read with no lock held, so a slow read
// does not block others; two threads may both read it, and the last to finish is kept. Failures
// are not cached, and a cached entry stays until Reload.
base::Result<std::string> CredentialCache::ReadCredential(const std::string& path) {
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(path);
    if (it != cache_.end()) return it->second;
  }
  auto bytes = readFileAsRoot(path, privs_);
  if (!bytes) return std::unexpected(base::Error::Wrap("reading credential " + path, bytes.error()));
  std::unique_lock lock(mu_);
  cache_.insert_or_assign(path, *bytes);
  return std::move(*bytes);
}

// Goes to the directory every time, without the cache. It returns bare names in the order readdir
// gives them.
base::Result<std::vector<std::string>> CredentialCache::ListCredentialDir(const std::string& dir) {
  auto fd = openAsRoot(dir, O_RDONLY | O_DIRECTORY, nullptr, privs_);
  if (!fd) return std::unexpected(base::Error::Wrap("listing credential directory " + dir, fd.error()));
  // On success the stream owns the descriptor and closedir releases it; on failure it must be
  // closed by hand.
  DIR* d = ::fdopendir(*fd);
  if (d == nullptr) {
    // Saved at once, since close may change errno.
    int e = errno;
    ::close(*fd);
    return std::unexpected(base::Error::Wrap("listing credential directory " + dir, base::Error::New(std::strerror(e))));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; a cleared errno is what tells them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) {
        return std::unexpected(
            base::Error::Wrap("listing credential directory " + dir, base::Error::New(std::strerror(err))));
      }
      break;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  return names;
}

void CredentialCache::Reload() {
  std::map<std::string, std::string, std::less<>> old;
  {
    std::unique_lock lock(mu_);
    // Swapping keeps the exclusive lock short, and the overwriting then works on a private map.
    // ReadCredential hands out copies, so strings already returned are not affected.
    old.swap(cache_);
  }
  // Overwrite the forgotten secrets before their memory is released.
  for (auto& [path, bytes] : old) std::fill(bytes.begin(), bytes.end(), '\0');
}

std::shared_ptr<CredentialCache> NewCredentialCache() { return std::make_shared<CredentialCache>(); }

const std::shared_ptr<CredentialCache>& ProcessCredentialCache() {
  // A function-local static is initialised once even when several threads arrive together.
  static const std::shared_ptr<CredentialCache> cache = NewCredentialCache();
  return cache;
}

void ReloadCredentials() { ProcessCredentialCache()->Reload(); }

const std::shared_ptr<tolvan::security::VelmarPrivRunner>& ProcessPrivRunner() {
  static const std::shared_ptr<tolvan::security::VelmarPrivRunner> runner = std::make_shared<velmarPrivRunner>();
  return runner;
}

}  // namespace velmarkit
