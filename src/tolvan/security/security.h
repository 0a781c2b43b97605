// The security layer's types, hooks, errors and level rules, with a stand-in
// Authenticator whose handshake is described in handshake.md beside this file.
//
// Configurations are plain values; copy them per connection. Hooks may be called
// from many connection threads at once and must be safe for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tolvan/rpctrace/rpctrace.h"

namespace tolvan::message {
class Message;
}
namespace tolvan::stream {
class Stream;
}

namespace tolvan::security {

// (user, peer, authenticated, encrypted) -> (user, command numbers the session may run).
using PostAuthPolicyFunc = std::function<std::pair<std::string, std::vector<int64_t>>(
    const std::string& user, const std::string& peer, bool authenticated, bool encrypted)>;
// command -> the level names of which one suffices.
using CommandPermsFunc = std::function<std::vector<std::string>(int64_t)>;

// The cache of negotiated sessions (session_cache.h); null in a
// configuration means the process-wide one.
class SessionCache;

// Reads a credential file (token, key or password file) for the handshake.
class CredentialReader {
 public:
  virtual ~CredentialReader() = default;
  [[nodiscard]] virtual base::Result<std::string> ReadCredential(const std::string& name) = 0;
};
// Lists a credential directory (token and signing-key directories).
class CredentialDirLister {
 public:
  virtual ~CredentialDirLister() = default;
  [[nodiscard]] virtual base::Result<std::vector<std::string>> ListCredentialDir(const std::string& dir) = 0;
};
// Runs a function with the batch system's service identity.
class VelmarPrivRunner {
 public:
  virtual ~VelmarPrivRunner() = default;
  [[nodiscard]] virtual base::Status RunAsVelmar(const std::function<base::Status()>& fn) = 0;
};

// "issuer,subject" of a verified SciToken -> (user name, found).
using SciTokensMapperFunc = std::function<std::pair<std::string, bool>(std::string_view)>;
// The trace context to hand the peer during the handshake, when there is one.
using TraceContextFunc = std::function<std::pair<rpctrace::TraceContext, bool>(const base::ContextPtr&)>;

struct SecurityConfig {
  // "REQUIRED", "PREFERRED", "OPTIONAL" or "NEVER".
  std::string Authentication = "OPTIONAL";
  std::string Encryption = "OPTIONAL";
  std::string Integrity = "OPTIONAL";
  // Methods offered (client, in order of preference) or accepted (server):
  // "FS" (the client proves its Unix user by creating a directory the server
  // names; peers on this host only) and "CLAIMTOBE" (the client names itself).
  // A server takes the first method of the client's list that it lists too
  // and can do.
  std::vector<std::string> AuthMethods;
  std::string UIDDomain;
  std::string User;  // client: the name a CLAIMTOBE client gives
  int64_t Command = 0;
  int64_t AuthCommand = 0;
  std::string PeerName;
  std::string ServerName;
  std::string SessionID;
  std::string ECDHPublicKey;
  bool DelegatedCredential = false;
  // Client: the levels to which it limits its session (absent: no limits).
  std::optional<std::vector<std::string>> AuthorizationLimits;
  std::string RemoteVersion;  // the version text this side sends; in a peer's record, the peer's
  std::string TraceParent;    // client: trace context to hand the server
  // Server: attributes handed to a client that names them. Client: the names
  // it asks for; the answers land in SecurityNegotiation::SessionAttrs.
  std::map<std::string, std::string> SessionAttrs;
  std::vector<std::string> WantSessionAttrs;
  std::chrono::seconds SessionDuration{86400};
  std::chrono::seconds SessionLease{3600};
  PostAuthPolicyFunc PostAuthPolicy;
  CommandPermsFunc CommandPerms;
  std::shared_ptr<SessionCache> Cache;

  // Filled from the configuration by the client library's builders.
  std::vector<std::string> CryptoMethods;  // "AES", "3DES", "BLOWFISH"
  std::string FSLocalDir;
  std::string FSRemoteDir;
  std::optional<bool> FSRootToVelmar;
  std::string VelmarUsername;
  std::shared_ptr<::tolvan::security::VelmarPrivRunner> VelmarPrivRunner;
  std::string CertFile;
  std::string KeyFile;
  std::string CAFile;
  std::string CADir;
  std::optional<bool> UseDefaultCAs;
  std::shared_ptr<CredentialReader> Credentials;  // null: the process-wide default reader
  std::string TokenDir;
  std::string TokenFile;
  std::string TokenPoolSigningKeyFile;
  std::string TokenSigningKeyDir;
  int64_t TokenMaxAge = 0;  // seconds; 0: not configured (the handshake reads SEC_TOKEN_MAX_AGE)
  std::string TrustDomain;
  SciTokensMapperFunc SciTokensMapper;  // server: null accepts no SciToken
  std::vector<std::string> SciTokensServerAudience;
  std::vector<std::string> SciTokensForeignTokenIssuers;
  std::string Token;  // the caller's bearer token; a secret, never printed
  TraceContextFunc TraceContext;
};

// The process-wide credential reader used when a configuration names none
// (an atomic reference; null until installed).
void SetDefaultCredentialReader(std::shared_ptr<CredentialReader> reader);
[[nodiscard]] std::shared_ptr<CredentialReader> DefaultCredentialReader();

// The library's default authentication methods: FS, IDTOKENS, KERBEROS,
// SCITOKENS, SSL (its built-in list, restricted to the methods it knows).
[[nodiscard]] std::vector<std::string> DefaultAuthMethods();

// The user a verified SciToken authenticates: the configuration's mapper
// applied to "issuer,subject", qualified with UIDDomain. Without a mapper
// every SciToken is refused.
[[nodiscard]] base::Result<std::string> MapSciToken(const SecurityConfig& config, std::string_view issuer,
                                                    std::string_view subject);

struct SecurityNegotiation {
  std::shared_ptr<const SecurityConfig> ClientConfig;  // the peer's policy record (server side)
  std::shared_ptr<const SecurityConfig> ServerConfig;  // the server's reply (client side)
  bool Authentication = false;
  bool Encryption = false;
  std::string Method;
  std::string User;
  std::string SessionID;
  bool Resumed = false;  // a cached session was resumed: no key exchange ran
  std::optional<std::vector<std::string>> AuthorizationLimits;
  std::vector<int64_t> ValidCommands;
  std::map<std::string, std::string> SessionAttrs;
  rpctrace::TraceContext Trace;
};

// ---- Errors ----

// Wrapped by a command hook's error to make the handshake answer CMD_NOT_FOUND.
inline const base::Error ErrCommandNotFound = base::Error::Sentinel("security: command not found");

struct CommandRefusedError {
  std::string ReturnCode;
  int64_t Command = 0;
  base::Error Err;
  std::shared_ptr<const SecurityNegotiation> Negotiation;
};
struct SessionResumptionError {
  std::string SessionID;
  std::string Reason;
  std::optional<base::Error> Cause;
};
struct DelegatedCredentialError {
  std::string Reason;
  std::optional<base::Error> Err;
};
// The peer refused the command after authentication (client side).
struct AuthorizationError {
  AuthorizationError() = default;
  AuthorizationError(std::string returnCode, int64_t command) : ReturnCode(std::move(returnCode)), Command(command) {}

  std::string ReturnCode;
  int64_t Command = 0;
  // What the refusing handshake had settled, for callers that report why.
  std::string User;
  std::string Method;
  bool Encrypted = false;
  bool TriedAuthentication = false;  // a method ran; meaningful when TriedAuthKnown
  bool TriedAuthKnown = false;
  std::string ValidCommands;  // comma-separated, as the server sent them
};

base::Error MakeCommandRefusedError(CommandRefusedError e);
base::Error MakeSessionResumptionError(SessionResumptionError e);
base::Error MakeDelegatedCredentialError(DelegatedCredentialError e);
base::Error MakeAuthorizationError(AuthorizationError e);

// ---- Levels ----

inline constexpr std::string_view kUnauthenticatedUser = "unauthenticated@unmapped";
// The identities of sessions a parent daemon hands its children and of the
// pool's family session. Only an inherited session may carry them: a peer that
// authenticates afresh under one of these names is refused, so a daemon may
// trust them without consulting its policy.
inline constexpr std::string_view kParentUser = "velmar@parent";
inline constexpr std::string_view kFamilyUser = "velmar@family";
[[nodiscard]] bool IsInheritedOnlyUser(std::string_view user);

// The level's canonical name and the chain it implies; empty for an unknown name.
std::vector<std::string> ImpliedPermissions(std::string_view level);
bool AuthorizationLimitsPermit(const std::optional<std::vector<std::string>>& limits,
                               const std::vector<std::string>& levels);
std::string canonicalFQU(std::string_view user, std::string_view domain);

// ---- Authenticator ----

// What the FS method learns from the host about a peer and the directory it
// made. The Authenticator asks the system unless a hook is set (tests do).
struct FSPeerFacts {
  bool Local = false;           // a loopback address or a Unix-domain socket
  std::optional<uint32_t> Uid;  // the peer's uid, when the socket tells it
};
struct FSDirFacts {
  bool Directory = false;
  bool Symlink = false;
  uint64_t Links = 0;
  uint32_t Owner = 0;
  std::chrono::nanoseconds Changed{0};  // ctime, since the epoch
};
struct FSProbe {
  std::function<FSPeerFacts(const stream::Stream&)> Peer;
  // lstat(2) of a path; nullopt when there is nothing there.
  std::function<std::optional<FSDirFacts>(const std::string&)> Lstat;
};

class Authenticator {
 public:
  Authenticator(SecurityConfig config, stream::Stream* s) : config_(std::move(config)), stream_(s) {}

  // Server: the policy for a requested command; nullopt: the bound configuration.
  std::function<std::optional<SecurityConfig>(int64_t)> ServerConfigForCommand;
  // Server: decides after authentication whether the requested command may run.
  std::function<base::Status(const SecurityNegotiation&)> AuthorizeCommand;
  bool WantTraceContext = false;
  // Server: the FS method's view of the host.
  FSProbe FS;

  // Server side, on a message opened by the caller and positioned after `command`.
  base::Result<SecurityNegotiation> ServerHandshakeWithMessage(const base::ContextPtr& ctx, message::Message& m,
                                                               int64_t command);
  // Client side for the configuration's Command; sends the command number itself.
  base::Result<SecurityNegotiation> ClientHandshake(const base::ContextPtr& ctx);

 private:
  SecurityConfig config_;
  stream::Stream* stream_;
};

std::unique_ptr<Authenticator> NewAuthenticator(SecurityConfig config, stream::Stream* s);

// Readies the crypto library as a program's first handshake would (its
// configuration read, its algorithms loaded, its random generator seeded),
// so that a program about to connect can do it on a thread of its own while
// it reads its settings and finds the server. Safe from any thread, any
// number of times; keys nothing.
void PrepareHandshakeCrypto();

// Frees the crypto library's state of the calling thread (its random
// generators), which it otherwise frees only as the thread exits. A detached
// thread that handshakes calls it before it signals that it is done, so that
// nothing of it is left when a program ends right after.
void ReleaseThreadCrypto();

}  // namespace tolvan::security
