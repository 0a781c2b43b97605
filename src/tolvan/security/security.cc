/*
 * Runs both ends of the handshake that authenticates and keys a stream. The client sends its
 * policy, the server replies with its choices, the chosen method runs, both ends key the stream at
 * the same point, and the server closes with a post-authentication record. New sessions go into
 * the session cache; a later connection naming one skips method and key exchange and derives a
 * fresh key from the cached key and two nonces. The two ends mirror each other message by message,
 * so a change to one needs its match in the other.
 */
#include "tolvan/security/security.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "base/format.h"
#include "base/hex.h"
#include "base/typed_error.h"
#include "rovel/record.h"
#include "tolvan/commands/commands.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/security/session_cache.h"
#include "tolvan/stream/stream.h"

namespace tolvan::security {
namespace {

// Caps what is read before the peer has proved anything: the policy records, the claimed name and
// the path of an FS challenge.
constexpr int64_t kPolicyLimit = 4096;
// The post-authentication record may be larger, as it carries the valid commands and the session
// attributes asked for.
constexpr int64_t kPostAuthLimit = 65536;
constexpr std::string_view kClaimToBe = "CLAIMTOBE";
constexpr std::string_view kFS = "FS";
// The last path component of an FS challenge: this prefix and 32 hex digits.
constexpr std::string_view kFSPrefix = "velmar_fs_";
constexpr size_t kFSNameHex = 32;
// This pair of codes serves twice: for the client's word on whether it made the directory, then
// for the server's verdict.
constexpr int64_t kFSDone = 1;
constexpr int64_t kFSFailed = 0;

constexpr std::array<std::string_view, 13> kLevels = {
    "ALLOW", "READ",    "WRITE",  "NEGOTIATOR", "ADMINISTRATOR",   "CONFIG",           "DAEMON",
    "SOAP",  "DEFAULT", "CLIENT", "ADVERTISE_MACHD", "ADVERTISE_JOBQD", "ADVERTISE_MASTER"};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Returns the table's upper-case spelling, so callers can compare with ==: "write" gives "WRITE",
// an unknown name nullopt.
std::optional<std::string> canonicalLevel(std::string_view level) {
  std::string u = upper(level);
  for (auto l : kLevels) {
    if (l == u) return u;
  }
  return std::nullopt;
}

// Items must not hold a comma: nothing escapes it, and splitComma would cut them there.
std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Blanks around items and empty items are dropped: "60, ,61" gives "60" and "61". After the last
  // item start becomes size + 1, which ends the loop.
  while (start <= s.size()) {
    size_t c = s.find(',', start);
    if (c == std::string_view::npos) c = s.size();
    std::string_view part = s.substr(start, c - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    start = c + 1;
  }
  return out;
}

// 3 REQUIRED, 2 PREFERRED, 1 OPTIONAL, 0 NEVER; unknown texts count as OPTIONAL.
int level(std::string_view s) {
  std::string u = upper(s);
  if (u == "REQUIRED") return 3;
  if (u == "PREFERRED") return 2;
  if (u == "NEVER") return 0;
  return 1;
}

// True when neither side says NEVER and at least one prefers or requires it: 2 and 1 give true, 1
// and 1 false, 3 and 0 false. That last conflict is not settled here but by the level checks late
// in the handshake.
bool choose(int a, int b) { return a != 0 && b != 0 && (a >= 2 || b >= 2); }
// Encryption and integrity share one sealed stream, so the stronger wish counts: NEVER with
// REQUIRED gives 3. The result is 0 only when both say NEVER.
int sealingLevel(const SecurityConfig& c) {
  int e = level(c.Encryption), i = level(c.Integrity);
  if (e == 0 && i == 0) return 0;
  return std::max(e, i);
}

// ---- X25519 and HKDF ----

struct KeyPair {
  // Owned by the pair and freed with it. Pass pairs by reference, since a copy would free the same
  // key again.
  EVP_PKEY* key = nullptr;
  std::string pub;
  ~KeyPair() { EVP_PKEY_free(key); }
};

// Expects an empty pair. The key belongs to kp as soon as it is made, so a failure further on
// leaves nothing to free here; pub receives the 32 raw bytes that go to the peer.
base::Status generate(KeyPair& kp) {
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  bool ok = pc && EVP_PKEY_keygen_init(pc) == 1 && EVP_PKEY_keygen(pc, &kp.key) == 1;
  EVP_PKEY_CTX_free(pc);
  if (!ok) return std::unexpected(base::Error::New("security: X25519 key generation failed"));
  size_t len = 32;
  kp.pub.assign(32, '\0');
  if (EVP_PKEY_get_raw_public_key(kp.key, reinterpret_cast<unsigned char*>(kp.pub.data()), &len) != 1 || len != 32) {
    return std::unexpected(base::Error::New("security: X25519 public key unavailable"));
  }
  return {};
}

// Returns 32 bytes. The info text keeps the uses apart: the same input under another info gives an
// unrelated key.
base::Result<std::string> hkdf(std::string_view ikm, std::string_view salt, std::string_view info) {
  // Fetched once: looking the algorithm up in the provider is most of the
  // cost of one derivation.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  std::string key(32, '\0');
  EVP_KDF_CTX* kc = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  char digest[] = "SHA256";
  // The parameters point into the caller's buffers and the local digest name without copying them,
  // so these must live until the derivation is done.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  bool ok = kc != nullptr && EVP_KDF_derive(kc, reinterpret_cast<unsigned char*>(key.data()), key.size(), params) == 1;
  EVP_KDF_CTX_free(kc);
  if (!ok) return std::unexpected(base::Error::New("security: HKDF-SHA256 failed"));
  return key;
}

// The salt is the client's public key followed by the server's, whichever of them is the peer's.
// Both ends must pass them in that order or they arrive at different keys.
base::Result<std::string> deriveKey(const KeyPair& own, std::string_view peerPub, std::string_view clientPub,
                                    std::string_view serverPub) {
  if (peerPub.size() != 32) return std::unexpected(base::Error::New("security: peer's ECDH public key is not 32 bytes"));
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(peerPub.data()), 32);
  if (!peer) return std::unexpected(base::Error::New("security: peer's ECDH public key refused"));
  std::string shared(32, '\0');
  size_t slen = 32;
  EVP_PKEY_CTX* dc = EVP_PKEY_CTX_new(own.key, nullptr);
  bool ok = dc && EVP_PKEY_derive_init(dc) == 1 && EVP_PKEY_derive_set_peer(dc, peer) == 1 &&
            EVP_PKEY_derive(dc, reinterpret_cast<unsigned char*>(shared.data()), &slen) == 1 && slen == 32;
  EVP_PKEY_CTX_free(dc);
  EVP_PKEY_free(peer);
  if (!ok) {
    OPENSSL_cleanse(shared.data(), shared.size());
    return std::unexpected(base::Error::New("security: X25519 key agreement failed"));
  }
  // The raw shared secret is used as input to HKDF only, and is wiped on the failure path above as
  // well as here.
  auto key = hkdf(shared, std::string(clientPub) + std::string(serverPub), "tolvan session key v1");
  OPENSSL_cleanse(shared.data(), shared.size());
  return key;
}

// The key of one resumed connection: fresh per connection (both sides add a
// nonce), so no two connections ever seal under the same key.
base::Result<std::string> resumedKey(std::string_view sessionKey, std::string_view clientNonce,
                                     std::string_view serverNonce) {
  // The length check also catches a nonce that was missing or not valid hex, since callers turn
  // those into an empty string.
  if (clientNonce.size() != 16 || serverNonce.size() != 16) {
    return std::unexpected(base::Error::New("security: resumption nonce is not 16 bytes"));
  }
  return hkdf(sessionKey, std::string(clientNonce) + std::string(serverNonce), "tolvan resumed session v1");
}

// Keys the stream from the key agreement, or freezes its digests without one.
// The session key is left in *keep for the session cache.
base::Status keyOrFreeze(stream::Stream* st, const KeyPair* own, std::string_view peerPub, std::string_view clientPub,
                         std::string_view serverPub, std::string* keep) {
  if (!own) {
    st->FinalizeDigests();
    return {};
  }
  VELMAR_ASSIGN_OR_RETURN(*keep, deriveKey(*own, peerPub, clientPub, serverPub));
  return st->SetSymmetricKey(*keep);
}

// Keys a resumed connection from the cached session key and both nonces.
base::Status keyResumed(stream::Stream* st, const SessionEntry& e, std::string_view clientNonce,
                        std::string_view serverNonce) {
  if (!e.KeyInfo()) {
    st->FinalizeDigests();
    return {};
  }
  // The cached key is input to the derivation and does not seal traffic itself. The derived key is
  // wiped once SetSymmetricKey returns, so the stream has to hold its own copy.
  VELMAR_ASSIGN_OR_RETURN(std::string key, resumedKey(e.KeyInfo()->Data, clientNonce, serverNonce));
  auto s = st->SetSymmetricKey(key);
  OPENSSL_cleanse(key.data(), key.size());
  return s;
}

std::string randomBytes(size_t n) {
  std::string b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  return b;
}

// Wipes a key when it goes out of scope, on every path.
struct Wiped {
  std::string key;
  Wiped() = default;
  // Copying is ruled out so that no duplicate of the key outlives the wipe.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(key.data(), key.size()); }
};

// A configuration's own cache comes before the one shared by the process. Storing and resuming
// must reach the same cache, or the session is not found.
std::shared_ptr<SessionCache> cacheOf(const SecurityConfig& c) { return c.Cache ? c.Cache : GetSessionCache(); }

// Stores a freshly negotiated session; its key (a secret) goes only here.
void storeSession(const SecurityConfig& c, const std::string& id, const std::string& addr, std::string& key,
                  const std::string& user, bool authenticated, const std::vector<int64_t>& valid,
                  std::chrono::seconds duration, std::chrono::seconds lease, const std::string& peerVersion) {
  // A later connection could not name a session without an id, so there is nothing to store.
  if (id.empty()) return;
  std::string cmds;
  for (int64_t v : valid) {
    if (!cmds.empty()) cmds += ',';
    cmds += std::to_string(v);
  }
  auto policy = rovel::Rovel::New();
  policy->InsertAttrString(kPolicyUser, user);
  policy->InsertAttrBool(kPolicyAuthenticated, authenticated);
  policy->InsertAttrString(kPolicyValidCommands, cmds);
  std::optional<KeyInfo> ki;
  // An unsealed session is stored without a key, and both handshakes decline to resume such an
  // entry.
  if (!key.empty()) ki = KeyInfo{key, "AES"};
  // Wipes the caller's key after the copy into ki; the caller must not use it after this call.
  OPENSSL_cleanse(key.data(), key.size());
  auto now = SessionEntry::Clock::now();
  // The peer states the duration: bounded, so the sum cannot overflow the clock.
  duration = std::min(duration, std::chrono::seconds(int64_t{100} * 365 * 86400));
  // A duration of zero or less is stored as the zero time point, not as an expiry of now.
  auto exp = duration.count() > 0 ? now + duration : SessionEntry::Clock::time_point{};
  auto e = NewSessionEntry(id, addr, std::move(ki), std::move(policy), exp, lease, "", now);
  if (!peerVersion.empty()) e->SetLastPeerVersion(peerVersion);
  cacheOf(c)->Store(std::move(e));
}

std::string randomSessionID() {
  std::string b(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), 16);
  return base::HexLower(b);
}

// The post-authentication record carries each session attribute asked for
// under this prefix, apart from the record's own fields.
const std::string kSessionAttrPrefix = "SessionAttr_";

// A missing attribute and an empty one both give "". Where the difference matters, Lookup has to
// be asked first.
std::string str(const rovel::Rovel& r, std::string_view name) { return r.EvaluateAttrString(name).value_or(""); }

SecurityConfig policyFromRecord(const rovel::Rovel& r) {
  SecurityConfig c;
  c.Command = r.EvaluateAttrInt("Command").value_or(0);
  c.AuthCommand = r.EvaluateAttrInt("AuthCommand").value_or(0);
  c.Authentication = str(r, "Authentication");
  c.Encryption = str(r, "Encryption");
  c.Integrity = str(r, "Integrity");
  c.AuthMethods = splitComma(str(r, "AuthMethods"));
  // Bad hex ends up as an empty key, which fails the test for 32 bytes and so counts as no key
  // offered.
  c.ECDHPublicKey = base::FromHexLower(str(r, "ECDHPublicKey")).value_or("");
  // Presence matters: without the attribute the limits stay unset and permit everything, while an
  // empty one gives an empty list, which permits almost nothing.
  if (r.Lookup("LimitAuthorization")) c.AuthorizationLimits = splitComma(str(r, "LimitAuthorization"));
  c.TraceParent = str(r, "TraceParent");
  c.RemoteVersion = str(r, "RemoteVersion");
  c.SessionID = str(r, "Sid");
  c.WantSessionAttrs = splitComma(str(r, "WantSessionAttrs"));
  return c;
}

base::Status sendRecord(const base::ContextPtr& ctx, stream::Stream* s, const rovel::Rovel& r) {
  auto m = message::Message::NewMessageForStream(s);
  VELMAR_TRY(message::PutRovel(m, ctx, r));
  return m.FinishMessage(ctx);
}

base::Result<std::shared_ptr<rovel::Rovel>> readRecord(const base::ContextPtr& ctx, stream::Stream* s, int64_t limit) {
  auto m = message::Message::NewMessageFromStream(s);
  return message::GetRovelWithMaxSize(m, ctx, limit);
}

// ---- FS: proof of the Unix user by a directory made on request ----

bool listsMethod(const std::vector<std::string>& methods, std::string_view m) {
  // Folds the case of the list's entries but not of m, so m must be upper case already.
  return std::any_of(methods.begin(), methods.end(), [&](const std::string& x) { return upper(x) == m; });
}

FSPeerFacts systemPeerFacts(const stream::Stream& s) {
  FSPeerFacts f;
  const auto& conn = s.GetConnection();
  // Without a connection or a readable address the facts are returned as first built, with nothing
  // learned from the socket.
  if (!conn) return f;
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(conn->fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return f;
  if (sa.ss_family == AF_UNIX) {
    f.Local = true;
    ucred cred{};
    socklen_t clen = sizeof cred;
    // The kernel's own record of the user at the other end of a Unix socket. TCP offers none, so
    // Uid stays unset there and the directory's owner alone names the user.
    if (::getsockopt(conn->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 && clen == sizeof cred) f.Uid = cred.uid;
  } else if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    f.Local = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    const auto& a = in6->sin6_addr;
    f.Local = IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return f;
}

std::optional<FSDirFacts> systemLstat(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, where stat would report the directory behind it and hide that
  // the peer made a link.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FSDirFacts f;
  f.Directory = S_ISDIR(st.st_mode);
  f.Symlink = S_ISLNK(st.st_mode);
  f.Links = static_cast<uint64_t>(st.st_nlink);
  f.Owner = static_cast<uint32_t>(st.st_uid);
  // The change time, since a file's owner can set its modification time at will but not this one.
  f.Changed = std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
  return f;
}

// The clock file times are stamped from: a time read from it before the
// challenge is never later than the ctime of a directory made after it.
std::chrono::nanoseconds fileClockNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::optional<std::string> userNameOf(uint32_t uid) {
  passwd pw{};
  passwd* res = nullptr;
  std::array<char, 4096> buf{};
  // The reentrant call is used because handshakes may run in several threads. No entry, an empty
  // name and an entry too big for the buffer all count as no name.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr || res->pw_name == nullptr ||
      res->pw_name[0] == '\0') {
    return std::nullopt;
  }
  return std::string(res->pw_name);
}

// A client makes only directories the server could have named: an absolute
// path without "." or ".." parts whose last part is a challenge name.
bool plausibleChallenge(std::string_view path) {
  // A NUL inside the text would end the path early for mkdir, so the path checked and the path
  // made would differ.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  std::string_view base = path.substr(path.rfind('/') + 1);
  // The length must match exactly: the prefix and 32 digits, not one more or less.
  if (!base.starts_with(kFSPrefix) || base.size() != kFSPrefix.size() + kFSNameHex) return false;
  for (char c : base.substr(kFSPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Starts behind the leading slash and tests each part: "/a/../velmar_fs_..." passes "a" and
  // stops at "..".
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

base::Status sendInt(const base::ContextPtr& ctx, stream::Stream* s, int64_t v) {
  auto m = message::Message::NewMessageForStream(s);
  VELMAR_TRY(m.PutInt(ctx, v));
  return m.FinishMessage(ctx);
}

base::Result<int64_t> readInt(const base::ContextPtr& ctx, stream::Stream* s) {
  auto m = message::Message::NewMessageFromStream(s);
  return m.GetInt(ctx);
}

// Whether the directory the peer says it made proves the peer's user: a
// real directory (not a link), empty, changed no earlier than the challenge,
// owned by the socket's peer when the socket names one.
bool fsDirProves(const std::optional<FSDirFacts>& d, const FSPeerFacts& peer, std::chrono::nanoseconds challenged) {
  // Nothing is known of the path when d is empty, which covers a client that says it made a
  // directory and did not.
  if (!d || !d->Directory || d->Symlink) return false;
  // A directory without subdirectories normally has two links, its name and its own "."; some file
  // systems report 1 throughout. A third link means a subdirectory.
  if (d->Links < 1 || d->Links > 2) return false;
  // Refuses a directory that was there before the challenge. Equal times pass, because the coarse
  // clock can stand still between the challenge and the mkdir.
  if (d->Changed < challenged) return false;
  return !peer.Uid || *peer.Uid == d->Owner;
}

// The server's side of FS: names a fresh directory, waits for the client's
// word, checks and removes what was made. The user it proves ("name@domain"),
// or nullopt when it proves none; an error only when the stream fails.
base::Result<std::optional<std::string>> serverFS(const base::ContextPtr& ctx, stream::Stream* s,
                                                   const SecurityConfig& policy, const FSPeerFacts& peer,
                                                   const FSProbe& probe) {
  // Trailing slashes are trimmed so that exactly one is put before the name: "/var/x/" gives
  // "/var/x/velmar_fs_...". For "/" the directory part is left empty.
  std::string dir = policy.FSLocalDir.empty() ? std::string("/tmp") : policy.FSLocalDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string path =
      (dir == "/" ? std::string() : dir) + "/" + std::string(kFSPrefix) + base::HexLower(randomBytes(kFSNameHex / 2));
  // Must be read before the path is sent. Read later, it could be past the change time of a
  // directory made at once, and an honest client would fail.
  const auto challenged = fileClockNow();
  {
    auto m = message::Message::NewMessageForStream(s);
    VELMAR_TRY_CTX(m.PutString(ctx, path), "security: send FS challenge");
    VELMAR_TRY_CTX(m.FinishMessage(ctx), "security: send FS challenge");
  }
  VELMAR_ASSIGN_OR_RETURN_CTX(int64_t answer, readInt(ctx, s), "security: read FS answer");
  std::optional<std::string> user;
  // Another answer leaves user empty but still leads to the verdict below, which the client waits
  // for in either case.
  if (answer == kFSDone) {
    auto d = probe.Lstat ? probe.Lstat(path) : systemLstat(path);
    const bool proves = fsDirProves(d, peer, challenged);
    // Removed whether or not it proves anything, but a link or a plain file is left alone. The
    // facts in d were taken before, so the owner can still be used afterwards.
    if (d && d->Directory && !d->Symlink) (void)::rmdir(path.c_str());
    if (proves) {
      // When the option is unset, root is mapped: owner 0 becomes the configured service user, or
      // "velmar" without one.
      if (d->Owner == 0 && policy.FSRootToVelmar.value_or(true)) {
        user = policy.VelmarUsername.empty() ? std::string("velmar") : policy.VelmarUsername;
      } else {
        // An owner without an account name proves no user, even though the directory itself
        // passed.
        user = userNameOf(d->Owner);
      }
    }
  }
  if (user) user = canonicalFQU(*user, policy.UIDDomain);
  // The verdict goes out after the checks and the removal, so the client's own clean-up cannot
  // take the directory away before the server has looked.
  VELMAR_TRY_CTX(sendInt(ctx, s, user ? kFSDone : kFSFailed), "security: send FS verdict");
  return user;
}

// The client's side of FS: makes the directory named, says whether it could,
// and reads whether the server took it as proof. The directory is removed
// again on every way out once the server has looked.
base::Result<bool> clientFS(const base::ContextPtr& ctx, stream::Stream* s) {
  auto m = message::Message::NewMessageFromStream(s);
  VELMAR_ASSIGN_OR_RETURN_CTX(std::string path, m.GetStringWithMaxSize(ctx, kPolicyLimit),
                              "security: read FS challenge");
  // Declared before the exchange, so a failed send or read below also removes the directory. With
  // an empty path it does nothing.
  struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
      if (!path.empty()) (void)::rmdir(path.c_str());
    }
  } made;
  // mkdir fails if the name exists, so a done answer means this call made the directory. An
  // implausible path is answered like a failed mkdir, and nothing is created.
  bool done = plausibleChallenge(path) && ::mkdir(path.c_str(), 0700) == 0;
  // Set only after success, so that the clean-up does not remove a directory someone else made. If
  // the server removed it first, the second rmdir fails without effect.
  if (done) made.path = path;
  VELMAR_TRY_CTX(sendInt(ctx, s, done ? kFSDone : kFSFailed), "security: send FS answer");
  VELMAR_ASSIGN_OR_RETURN_CTX(int64_t verdict, readInt(ctx, s), "security: read FS verdict");
  // Both must hold: a server's "proved" counts for nothing when no directory was made.
  return done && verdict == kFSDone;
}

}  // namespace

// ---- Errors ----

base::Error MakeCommandRefusedError(CommandRefusedError e) {
  std::string text = fmt::format("security: command {} refused ({}): {}", e.Command, e.ReturnCode, e.Err.message());
  // Copied out first, because e is moved in the same call that takes the cause.
  base::Error cause = e.Err;
  return base::MakeTypedError(std::move(e), std::move(text), {cause});
}

base::Error MakeSessionResumptionError(SessionResumptionError e) {
  std::string text = e.Reason;
  if (e.Cause) {
    base::Error cause = *e.Cause;
    // The cause's text is joined on and the cause is also passed as the wrapped error. Without a
    // cause the text is the reason alone.
    return base::MakeTypedError(std::move(e), text + ": " + cause.message(), {cause});
  }
  return base::MakeTypedError(std::move(e), std::move(text));
}

base::Error MakeDelegatedCredentialError(DelegatedCredentialError e) {
  std::string text = e.Reason;
  if (e.Err) text += " (" + e.Err->message() + ")";
  text += ", and this host's own tokens may not be used in its place";
  if (e.Err) {
    base::Error cause = *e.Err;
    return base::MakeTypedError(std::move(e), std::move(text), {cause});
  }
  return base::MakeTypedError(std::move(e), std::move(text));
}

base::Error MakeAuthorizationError(AuthorizationError e) {
  std::string text = fmt::format("security: server refused command {} ({})", e.Command, e.ReturnCode);
  return base::MakeTypedError(std::move(e), std::move(text));
}

// ---- Levels ----

std::vector<std::string> ImpliedPermissions(std::string_view lvl) {
  auto c = canonicalLevel(lvl);
  if (!c) return {};
  // The level itself comes first, then those it implies. The list is written out in full and not
  // followed from level to level, which is why ADMINISTRATOR names both WRITE and READ.
  std::vector<std::string> out{*c};
  if (*c == "ADMINISTRATOR" || *c == "DAEMON") {
    out.push_back("WRITE");
    out.push_back("READ");
  } else if (*c == "WRITE" || *c == "NEGOTIATOR" || *c == "CONFIG" || *c == "ADVERTISE_MACHD" ||
             *c == "ADVERTISE_JOBQD" || *c == "ADVERTISE_MASTER") {
    out.push_back("READ");
  }
  return out;
}

bool AuthorizationLimitsPermit(const std::optional<std::vector<std::string>>& limits,
                               const std::vector<std::string>& levels) {
  // No limits at all permits everything; an empty list is a limit and permits only a command open
  // at ALLOW.
  if (!limits) return true;
  // The limits are widened, not the levels asked about: a limit of WRITE permits a READ command,
  // but a limit of READ does not permit a WRITE one.
  std::vector<std::string> widened;
  for (const auto& l : *limits) {
    for (auto& p : ImpliedPermissions(l)) widened.push_back(std::move(p));
  }
  // One matching level is enough, and names outside the table are skipped.
  for (const auto& lv : levels) {
    auto c = canonicalLevel(lv);
    if (!c) continue;
    if (*c == "ALLOW") return true;
    if (std::find(widened.begin(), widened.end(), *c) != widened.end()) return true;
  }
  return false;
}

bool IsInheritedOnlyUser(std::string_view user) { return user == kParentUser || user == kFamilyUser; }

std::string canonicalFQU(std::string_view user, std::string_view domain) {
  size_t at = user.rfind('@');
  if (at != std::string_view::npos) {
    std::string out(user);
    for (size_t i = at + 1; i < out.size(); i++) {
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return out;
  }
  // Without a domain to add, the bare name is returned unchanged.
  if (domain.empty()) return std::string(user);
  std::string d(domain);
  for (char& ch : d) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return std::string(user) + "@" + d;
}

// ---- Authenticator ----

std::unique_ptr<Authenticator> NewAuthenticator(SecurityConfig config, stream::Stream* s) {
  return std::make_unique<Authenticator>(std::move(config), s);
}

// Expects the command number to have been read from m, with the policy record next. A refusal is
// sent to the client before it is returned as an error, whereas a failed FS proof is no error in
// itself. The hooks run in a fixed order: ServerConfigForCommand, FS.Peer, FS.Lstat,
// PostAuthPolicy, AuthorizeCommand.
base::Result<SecurityNegotiation> Authenticator::ServerHandshakeWithMessage(const base::ContextPtr& ctx,
                                                                            message::Message& m, int64_t command) {
  if (command != commands::CMD_AUTHENTICATE) {
    return std::unexpected(
        base::Errorf("expected CMD_AUTHENTICATE command ({}), got {}", commands::CMD_AUTHENTICATE, command));
  }
  auto peerRec = message::GetRovelWithMaxSize(m, ctx, kPolicyLimit);
  if (!peerRec) return std::unexpected(base::Error::Wrap("security: read peer policy", peerRec.error()));
  auto peer = std::make_shared<SecurityConfig>(policyFromRecord(**peerRec));
  // A copy for this handshake, so that the hook can replace it for one command and leave config_
  // as it was. When the hook returns nothing, the copy stands.
  SecurityConfig policy = config_;
  if (ServerConfigForCommand) {
    if (auto c = ServerConfigForCommand(peer->Command)) policy = std::move(*c);
  }

  SecurityNegotiation neg;
  neg.ClientConfig = peer;
  neg.AuthorizationLimits = peer->AuthorizationLimits;
  neg.SessionAttrs = policy.SessionAttrs;
  if (WantTraceContext) {
    auto [tc, ok] = rpctrace::ParseTraceParent(peer->TraceParent);
    // A malformed trace text is ignored, as it has no bearing on whether the session may proceed.
    if (ok) neg.Trace = tc;
  }
  // A client naming a session resumes it: no key exchange and no method run,
  // the cached session's key and identity carry over.
  const bool resuming = !peer->SessionID.empty();
  // Stays null when the session is unknown or cannot be resumed, which the reply reports as
  // Resumed "NO".
  std::shared_ptr<SessionEntry> resumed;
  std::string clientNonce, serverNonce;
  bool resumedAuth = false;
  std::string resumedUser;
  if (resuming) {
    // Bad hex becomes an empty nonce, and the length test below then treats the session as not
    // resumable.
    clientNonce = base::FromHexLower(str(**peerRec, "ResumeNonce")).value_or("");
    resumed = cacheOf(policy)->Lookup(peer->SessionID);
    // Only a session with a key can be resumed: the id alone travels in the
    // clear on an unsealed connection, and must not stand in for a login.
    if (resumed && (clientNonce.size() != 16 || !resumed->KeyInfo())) resumed = nullptr;
    serverNonce = randomBytes(16);
    if (resumed && resumed->Policy()) {
      resumedAuth = resumed->Policy()->EvaluateAttrBool(kPolicyAuthenticated).value_or(false);
      resumedUser = str(*resumed->Policy(), kPolicyUser);
    }
  }
  // A resumed session is not negotiated again: it is sealed because it has a key. A new one needs
  // agreement of both levels and a 32-byte public key; without the key it goes on unsealed, and
  // the level check below deals with that.
  bool seal = resuming ? (resumed && resumed->KeyInfo())
                       : choose(sealingLevel(policy), sealingLevel(*peer)) && peer->ECDHPublicKey.size() == 32;
  // The first method of the client's list that this side lists and can do;
  // FS only for a peer on this host.
  FSPeerFacts fsPeer;
  if (!resuming && choose(level(policy.Authentication), level(peer->Authentication))) {
    bool fsKnown = false;
    for (const auto& want : peer->AuthMethods) {
      const std::string m = upper(want);
      if (!listsMethod(policy.AuthMethods, m)) continue;
      if (m == kFS) {
        // The peer is looked up at most once, even if FS is listed twice, and the same facts are
        // passed on to serverFS for the owner check.
        if (!fsKnown) fsPeer = FS.Peer ? FS.Peer(*stream_) : systemPeerFacts(*stream_);
        fsKnown = true;
        if (!fsPeer.Local) continue;
      } else if (m != kClaimToBe) {
        // A method both sides list but this handshake cannot run is passed over, not refused. If
        // none is left, Method stays empty and the reply says "NO".
        continue;
      }
      neg.Method = m;
      break;
    }
  }
  KeyPair kp;
  if (seal && !resuming) VELMAR_TRY(generate(kp));
  auto reply = rovel::Rovel::New();
  // For a new session "YES" means a method will now be tried, not that it has succeeded. For a
  // resumed one it repeats what the cached session had proved.
  reply->InsertAttrString("Authentication", (resuming ? resumedAuth : !neg.Method.empty()) ? "YES" : "NO");
  reply->InsertAttrString("Encryption", seal ? "YES" : "NO");
  reply->InsertAttrString("AuthMethod", neg.Method);
  if (seal && !resuming) reply->InsertAttrString("ECDHPublicKey", base::HexLower(kp.pub));
  if (resuming) {
    reply->InsertAttrString("Resumed", resumed ? "YES" : "NO");
    reply->InsertAttrString("ResumeNonce", base::HexLower(serverNonce));
  }
  reply->InsertAttrString("RemoteVersion", policy.RemoteVersion);
  // On resumption the post-authentication record follows the reply with no
  // word from the client between them: both leave in one write, and whatever
  // way the handshake ends, what was held goes out.
  struct FlushOnExit {
    stream::Stream* s = nullptr;
    const base::ContextPtr* ctx = nullptr;
    ~FlushOnExit() {
      if (s) (void)s->FlushHeld(*ctx);
    }
  } flushOnExit;
  if (resuming) {
    stream_->HoldWrites();
    flushOnExit.ctx = &ctx;
    flushOnExit.s = stream_;
  }
  VELMAR_TRY_CTX(sendRecord(ctx, stream_, *reply), "security: send policy reply");
  // The client learns of this from the held reply, which flushOnExit sends during this return, so
  // it can tell a forgotten session from a broken connection.
  if (resuming && !resumed) {
    return std::unexpected(
        MakeSessionResumptionError(SessionResumptionError{peer->SessionID, "session not found in cache", std::nullopt}));
  }

  std::string user;
  if (resuming) {
    user = resumedUser;
    neg.Authentication = resumedAuth;
  } else if (neg.Method == kFS) {
    VELMAR_ASSIGN_OR_RETURN(auto proved, serverFS(ctx, stream_, policy, fsPeer, FS));
    // A failed proof lets the handshake go on unauthenticated; the hook or the level check below
    // decides whether that is enough.
    neg.Authentication = proved.has_value();
    if (proved) user = std::move(*proved);
  } else if (!neg.Method.empty()) {
    auto um = message::Message::NewMessageFromStream(stream_);
    auto name = um.GetStringWithMaxSize(ctx, kPolicyLimit);
    if (!name) return std::unexpected(base::Error::Wrap("security: read claimed name", name.error()));
    if (name->empty()) return std::unexpected(base::Error::New("security: CLAIMTOBE: empty user name"));
    // The claimed name is taken as stated, with only its domain added or lowered.
    user = canonicalFQU(*name, policy.UIDDomain);
    neg.Authentication = true;
  }
  Wiped sessionKey;
  if (resuming) {
    // Keying comes after the method's messages and before the post-authentication record. The
    // client keys at the same point; a shift on one side would leave the other unable to read the
    // next message.
    VELMAR_TRY(keyResumed(stream_, *resumed, clientNonce, serverNonce));
  } else {
    VELMAR_TRY(keyOrFreeze(stream_, seal ? &kp : nullptr, peer->ECDHPublicKey, peer->ECDHPublicKey, kp.pub,
                           &sessionKey.key));
  }
  neg.Encryption = seal;
  stream_->SetAuthenticated(neg.Authentication);

  std::vector<int64_t> valid;
  // An unauthenticated session gets the fixed name, whatever was found before.
  neg.User = neg.Authentication ? user : std::string(kUnauthenticatedUser);
  // The hook sees the name before mapping, which is empty if nothing was proved, and its answer
  // replaces both the user and the valid commands.
  if (policy.PostAuthPolicy) {
    auto [mapped, cmds] = policy.PostAuthPolicy(user, stream_->GetPeerAddr(), neg.Authentication, neg.Encryption);
    neg.User = std::move(mapped);
    valid = std::move(cmds);
  }
  neg.ValidCommands = valid;
  // A resumed session keeps its id; a new one gets 16 random bytes written as 32 hex digits.
  neg.SessionID = resuming ? peer->SessionID : randomSessionID();
  neg.Resumed = resuming;

  std::optional<base::Error> refusal;
  const bool inherited = resuming && resumed && resumed->IsInherited();
  // Tested after the mapping, so neither a claimed name nor a mapped one can take a reserved
  // identity. Only resuming an inherited entry may carry it.
  if (neg.Authentication && IsInheritedOnlyUser(neg.User) && !inherited) {
    refusal = base::Errorf("security: user name {} is reserved for inherited sessions", base::Quote(neg.User));
  } else if (AuthorizeCommand) {
    // The hook replaces the level check in the other branch, so a hook that cares about levels
    // must look at neg itself.
    if (auto a = AuthorizeCommand(neg); !a) refusal = a.error();
  } else {
    // Without a command hook the policy's required levels are enforced here.
    bool fallsShort = (level(policy.Authentication) == 3 && !neg.Authentication) ||
                      (sealingLevel(policy) == 3 && !neg.Encryption);
    if (fallsShort) refusal = base::Error::New("security: session does not meet the required security level");
  }
  std::string code = "AUTHORIZED";
  // A hook reports an unknown command by returning an error that wraps ErrCommandNotFound; other
  // errors are sent as "DENIED".
  if (refusal) code = base::Is(*refusal, ErrCommandNotFound) ? "CMD_NOT_FOUND" : "DENIED";
  std::vector<std::string> validText;
  for (int64_t c : valid) validText.push_back(std::to_string(c));
  auto post = rovel::Rovel::New();
  post->InsertAttrString("ReturnCode", code);
  post->InsertAttrString("User", neg.User);
  post->InsertAttrString("Sid", neg.SessionID);
  post->InsertAttrString("ValidCommands", joinComma(validText));
  post->InsertAttr("SessionDuration", policy.SessionDuration.count());
  post->InsertAttr("SessionLease", policy.SessionLease.count());
  // Only an authorized session learns the attributes it asked for.
  if (!refusal) {
    for (const auto& name : peer->WantSessionAttrs) {
      auto it = policy.SessionAttrs.find(name);
      if (it != policy.SessionAttrs.end()) post->InsertAttrString(kSessionAttrPrefix + name, it->second);
    }
  }
  // The result is kept and not returned at once, because a refusal below is the more useful error
  // even when sending it failed.
  auto sent = sendRecord(ctx, stream_, *post);
  // The guard is disarmed first and the flush done here, where its result can be checked; the
  // guard's destructor would drop it.
  if (sent && flushOnExit.s) {
    flushOnExit.s = nullptr;
    sent = stream_->FlushHeld(ctx);
  }
  if (refusal) {
    int64_t cmd = peer->Command;
    // These two commands only wrap another one, so the error names the command carried in
    // AuthCommand.
    if (cmd == commands::CMD_AUTHENTICATE || cmd == commands::CMD_SEC_QUERY) cmd = peer->AuthCommand;
    return std::unexpected(MakeCommandRefusedError(
        CommandRefusedError{code, cmd, *refusal, std::make_shared<const SecurityNegotiation>(neg)}));
  }
  VELMAR_TRY_CTX(sent, "security: send post-authentication record");
  // Reached only once the session is authorized and the record sent, so a refused session is not
  // cached.
  if (resuming) {
    resumed->SetLastPeerVersion(peer->RemoteVersion);
  } else {
    // The name stored is the one before PostAuthPolicy. Resumption runs it through the hook again,
    // so a mapped name stored here would be mapped twice.
    storeSession(policy, neg.SessionID, stream_->GetPeerAddr(), sessionKey.key, user, neg.Authentication, valid,
                 policy.SessionDuration, policy.SessionLease, peer->RemoteVersion);
  }
  return neg;
}

// With a SessionID set, the cached session is resumed or the call fails; it does not fall back to
// a full handshake by itself. Errors of type SessionResumptionError let the caller tell this case
// apart.
base::Result<SecurityNegotiation> Authenticator::ClientHandshake(const base::ContextPtr& ctx) {
  std::shared_ptr<SessionEntry> resume;
  std::string clientNonce;
  if (!config_.SessionID.empty()) {
    resume = cacheOf(config_)->Lookup(config_.SessionID);
    if (!resume) {
      return std::unexpected(MakeSessionResumptionError(
          SessionResumptionError{config_.SessionID, "pre-registered session not found in cache", std::nullopt}));
    }
    // Caught before anything is sent, since the server would not resume a session without a key
    // either.
    if (!resume->KeyInfo()) {
      return std::unexpected(MakeSessionResumptionError(
          SessionResumptionError{config_.SessionID, "cached session has no key to resume with", std::nullopt}));
    }
    clientNonce = randomBytes(16);
  }
  KeyPair kp;
  // False only when both encryption and integrity are NEVER. No public key is sent then, which
  // also keeps the server from sealing.
  bool mayseal = sealingLevel(config_) != 0;
  if (mayseal && !resume) VELMAR_TRY(generate(kp));
  auto pol = rovel::Rovel::New();
  pol->InsertAttr("Command", config_.Command);
  pol->InsertAttr("AuthCommand", config_.AuthCommand);
  pol->InsertAttrString("Authentication", config_.Authentication);
  pol->InsertAttrString("Encryption", config_.Encryption);
  pol->InsertAttrString("Integrity", config_.Integrity);
  pol->InsertAttrString("AuthMethods", joinComma(config_.AuthMethods));
  if (mayseal && !resume) pol->InsertAttrString("ECDHPublicKey", base::HexLower(kp.pub));
  if (resume) {
    pol->InsertAttrString("Sid", resume->ID());
    pol->InsertAttrString("ResumeNonce", base::HexLower(clientNonce));
  }
  if (config_.AuthorizationLimits) pol->InsertAttrString("LimitAuthorization", joinComma(*config_.AuthorizationLimits));
  if (!config_.TraceParent.empty()) pol->InsertAttrString("TraceParent", config_.TraceParent);
  pol->InsertAttrString("RemoteVersion", config_.RemoteVersion);
  if (!config_.WantSessionAttrs.empty()) pol->InsertAttrString("WantSessionAttrs", joinComma(config_.WantSessionAttrs));
  {
    auto m = message::Message::NewMessageForStream(stream_);
    VELMAR_TRY_CTX(m.PutInt(ctx, commands::CMD_AUTHENTICATE), "security: send command");
    VELMAR_TRY_CTX(message::PutRovel(m, ctx, *pol), "security: send policy");
    VELMAR_TRY_CTX(m.FinishMessage(ctx), "security: send policy");
  }
  VELMAR_ASSIGN_OR_RETURN_CTX(auto reply, readRecord(ctx, stream_, kPolicyLimit), "security: read policy reply");
  SecurityNegotiation neg;
  auto server = std::make_shared<SecurityConfig>();
  server->RemoteVersion = str(*reply, "RemoteVersion");
  server->ECDHPublicKey = base::FromHexLower(str(*reply, "ECDHPublicKey")).value_or("");
  neg.ServerConfig = server;
  neg.Method = str(*reply, "AuthMethod");
  bool seal = str(*reply, "Encryption") == "YES";
  // A server has to respect NEVER; going on would also fail, as no key pair was generated.
  if (seal && !mayseal) return std::unexpected(base::Error::New("security: server chose encryption this side refused"));
  Wiped sessionKey;
  bool triedAuth = false;
  if (resume) {
    if (str(*reply, "Resumed") != "YES") {
      return std::unexpected(MakeSessionResumptionError(
          SessionResumptionError{resume->ID(), "the server does not know the session", std::nullopt}));
    }
    // The entry is known to have a key by now, so this demands that the server says "YES" and a
    // resumed session cannot slip into running unsealed.
    if (seal != resume->KeyInfo().has_value()) {
      return std::unexpected(base::Error::New("security: resumed session's sealing does not match the server's"));
    }
    // No method runs on resumption, so a name the server may have put in the reply is discarded.
    neg.Method.clear();
    neg.Authentication = str(*reply, "Authentication") == "YES";
    auto serverNonce = base::FromHexLower(str(*reply, "ResumeNonce")).value_or("");
    VELMAR_TRY(keyResumed(stream_, *resume, clientNonce, serverNonce));
  } else if (!neg.Method.empty()) {
    const std::string method = upper(neg.Method);
    // The server may choose only from what this side listed, and only a method this code can run.
    // Otherwise a server could ask for a user name from a client that never offered CLAIMTOBE.
    if ((method != kClaimToBe && method != kFS) || !listsMethod(config_.AuthMethods, method)) {
      return std::unexpected(base::Errorf("security: server chose method {} this side did not offer", neg.Method));
    }
    triedAuth = true;
    if (method == kFS) {
      // False means the proof failed, not that the exchange broke; the server's final record tells
      // whether it accepts the session anyway.
      VELMAR_ASSIGN_OR_RETURN(neg.Authentication, clientFS(ctx, stream_));
    } else {
      auto m = message::Message::NewMessageForStream(stream_);
      VELMAR_TRY_CTX(m.PutString(ctx, config_.User), "security: send claimed name");
      VELMAR_TRY_CTX(m.FinishMessage(ctx), "security: send claimed name");
      // CLAIMTOBE has no verdict message. If the server rejects the name it ends the handshake,
      // and the read of the final record fails.
      neg.Authentication = true;
    }
  }
  if (!resume) {
    // The client's key comes before the server's, as in the server's own call, because their order
    // is part of the derivation.
    VELMAR_TRY(keyOrFreeze(stream_, seal ? &kp : nullptr, server->ECDHPublicKey, kp.pub, server->ECDHPublicKey,
                           &sessionKey.key));
  }
  neg.Encryption = seal;
  // Read after keying, so on a sealed session a successful read also shows that both ends derived
  // the same key.
  VELMAR_ASSIGN_OR_RETURN_CTX(auto post, readRecord(ctx, stream_, kPostAuthLimit),
                              "security: read post-authentication record");
  std::string code = str(*post, "ReturnCode");
  if (code != "AUTHORIZED") {
    AuthorizationError refused;
    refused.ReturnCode = code;
    refused.Command = config_.Command;
    refused.User = str(*post, "User");
    refused.Method = neg.Method;
    refused.Encrypted = neg.Encryption;
    // Lets the caller tell a refusal after an attempted login from one where no method was tried.
    refused.TriedAuthentication = triedAuth || neg.Authentication;
    refused.TriedAuthKnown = true;
    refused.ValidCommands = str(*post, "ValidCommands");
    return std::unexpected(MakeAuthorizationError(std::move(refused)));
  }
  // This side's own requirements, checked independently of what the server accepted. They come
  // after the return code, so that a refusal by the server is reported as such.
  if ((level(config_.Authentication) == 3 && !neg.Authentication) || (sealingLevel(config_) == 3 && !neg.Encryption)) {
    return std::unexpected(base::Error::New("security: session lacks the security level this side requires"));
  }
  neg.User = str(*post, "User");
  neg.SessionID = str(*post, "Sid");
  for (const auto& c : splitComma(str(*post, "ValidCommands"))) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), v);
    // Takes an entry only if the whole text is a number: "60" is kept, while "60x" is dropped
    // without an error.
    if (ec == std::errc() && p == c.data() + c.size()) neg.ValidCommands.push_back(v);
  }
  // Attributes the server did not send are left out of the map, so a missing one differs from an
  // empty one.
  for (const auto& name : config_.WantSessionAttrs)
    if (post->Lookup(kSessionAttrPrefix + name)) neg.SessionAttrs[name] = str(*post, kSessionAttrPrefix + name);
  neg.AuthorizationLimits = config_.AuthorizationLimits;
  neg.Resumed = resume != nullptr;
  stream_->SetAuthenticated(neg.Authentication);
  if (resume) {
    resume->SetLastPeerVersion(server->RemoteVersion);
  } else {
    // Stored under the configured peer name when there is one, otherwise under the stream's
    // address. The lifetimes come from the server's record, and a missing one counts as 0.
    storeSession(config_, neg.SessionID, config_.PeerName.empty() ? stream_->GetPeerAddr() : config_.PeerName,
                 sessionKey.key, neg.User, neg.Authentication, neg.ValidCommands,
                 std::chrono::seconds(post->EvaluateAttrInt("SessionDuration").value_or(0)),
                 std::chrono::seconds(post->EvaluateAttrInt("SessionLease").value_or(0)), server->RemoteVersion);
  }
  return neg;
}

// Results are ignored here: a handshake calls the same functions and reports their errors itself.
void PrepareHandshakeCrypto() {
  // A key pair of its own, dropped: the first key generation is what loads
  // the library's configuration and providers and seeds its generator. The
  // derivation fetches its algorithm once for the process.
  KeyPair kp;
  (void)generate(kp);
  (void)hkdf("ready", "", "");
}

// Frees what the library keeps for the calling thread, so it must be called on that thread, once
// its handshakes are done.
void ReleaseThreadCrypto() { OPENSSL_thread_stop(); }

// ---- Credential reader, default methods, SciTokens mapping ----

namespace {
std::atomic<std::shared_ptr<CredentialReader>>& defaultReader() {
  // A static inside the function is built on first use, so code run during static initialization
  // can already set a reader. The atomic pointer allows replacing it while other threads load it,
  // and a loaded reader stays alive as long as its user holds it.
  static std::atomic<std::shared_ptr<CredentialReader>> reader;
  return reader;
}
}  // namespace

void SetDefaultCredentialReader(std::shared_ptr<CredentialReader> reader) { defaultReader().store(std::move(reader)); }

std::shared_ptr<CredentialReader> DefaultCredentialReader() { return defaultReader().load(); }

// Filters the built-in list by the known names and keeps its order. PASSWORD is not among the
// known ones, so the result is FS, IDTOKENS, KERBEROS, SCITOKENS, SSL. Of these, the handshake
// above runs only FS and passes over the rest.
std::vector<std::string> DefaultAuthMethods() {
  static constexpr std::string_view kBuiltIn[] = {"FS", "IDTOKENS", "PASSWORD", "KERBEROS", "SCITOKENS", "SSL"};
  static constexpr std::string_view kKnown[] = {"FS",       "SSL",       "NONE",     "TOKEN",
                                                "IDTOKENS", "KERBEROS",  "CLAIMTOBE", "SCITOKENS"};
  std::vector<std::string> out;
  for (std::string_view m : kBuiltIn) {
    std::string up;
    for (char c : m) {
      if (c == ' ' || c == '\t') continue;
      up.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    if (std::find(std::begin(kKnown), std::end(kKnown), up) != std::end(kKnown)) out.push_back(std::move(up));
  }
  return out;
}

base::Result<std::string> MapSciToken(const SecurityConfig& config, std::string_view issuer,
                                      std::string_view subject) {
  if (!config.SciTokensMapper) {
    return std::unexpected(base::Error::New("no SCITOKENS mapping is configured, so no SciToken is accepted"));
  }
  std::string principal;
  principal.reserve(issuer.size() + 1 + subject.size());
  // The mapper is asked for issuer and subject joined by a comma, with no blank: "iss" and "sub"
  // give "iss,sub". Its rules have to be written in that form.
  principal.append(issuer).append(",").append(subject);
  auto [name, found] = config.SciTokensMapper(principal);
  // An empty name counts as no match; otherwise canonicalFQU would turn it into a user with only a
  // domain, such as "@example.org".
  if (!found || name.empty()) {
    return std::unexpected(base::Error::New("the SciToken's issuer and subject map to no user"));
  }
  return canonicalFQU(name, config.UIDDomain);
}

}  // namespace tolvan::security
