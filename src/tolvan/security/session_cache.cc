/*
 * Holds negotiated sessions by id and passes sessions between processes as text claims. A parent
 * mints a session, keeps the entry in its process-wide cache and gets back the claim to hand on; a
 * child's first GetSessionCache() call parses the claims in its environment into a cache of its
 * own. The map is guarded by a reader-writer lock, and entries are shared pointers, so one that
 * was looked up outlives its removal. Expired entries are dropped by a sweep that Store() starts,
 * so lookups check expiry themselves.
 */
#include "tolvan/security/session_cache.h"

#include <cstdlib>
#include <charconv>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/hex.h"
#include "rovel/record.h"

namespace tolvan::security {
namespace {

// Claims are bounded so that a hostile environment cannot make the import
// allocate without limit; real claims are a few hundred bytes.
constexpr size_t kMaxClaim = 8192;
// Counts accepted claims per parsed value, not per cache: the two variables of an import can give
// up to 2048 entries.
constexpr size_t kMaxInherited = 1024;
constexpr std::string_view kClaimPrefix = "SessionKey:";
// The nanosecond clock ends in 2262; a later expiration cannot be held.
constexpr int64_t kMaxExpiration = 9000000000;
// The identity of a session handed down by the parent daemon.
constexpr std::string_view kInheritedParentUser = "velmar@parent";

// Checks characters only, so an empty list and stray commas as in "5,,7" pass; listsCommand()
// skips the empty pieces.
bool isDecimalList(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == ',')) return false;
  }
  return true;
}

// Keeps empty pieces, so n separators give n + 1 pieces: "a**b" split at '*' is "a", "", "b". The
// claim parser counts on this to keep its fields in place. The pieces point into s and must not
// outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Compares text, not numbers: a listed "07" does not match "7". A policy without the attribute
// lists nothing.
bool listsCommand(const rovel::Rovel& policy, std::string_view command) {
  std::string cmds = policy.EvaluateAttrString(kPolicyValidCommands).value_or("");
  for (auto c : split(cmds, ',')) {
    if (!c.empty() && c == command) return true;
  }
  return false;
}

}  // namespace

// Returns a copy made under the lock, so a SetLastPeerVersion() on another thread cannot change
// the string in the caller's hands.
std::string SessionEntry::LastPeerVersion() const {
  std::lock_guard lock(mu_);
  return lastPeerVersion_;
}

void SessionEntry::SetLastPeerVersion(std::string v) {
  std::lock_guard lock(mu_);
  lastPeerVersion_ = std::move(v);
}

std::shared_ptr<SessionEntry> NewSessionEntry(std::string id, std::string addr, std::optional<KeyInfo> keyInfo,
                                              std::shared_ptr<const rovel::Rovel> policy,
                                              SessionEntry::Clock::time_point expiration, std::chrono::seconds lease,
                                              std::string tag, SessionEntry::Clock::time_point created) {
  auto e = std::make_shared<SessionEntry>();
  e->id_ = std::move(id);
  e->addr_ = std::move(addr);
  e->keyInfo_ = std::move(keyInfo);
  e->policy_ = std::move(policy);
  e->expiration_ = expiration;
  e->lease_ = lease;
  e->tag_ = std::move(tag);
  e->created_ = created;
  return e;
}

// Copies the pointers, not the entries, so the caller can walk the result without holding the
// lock. Entries that have expired but are not yet swept are included.
std::vector<std::shared_ptr<SessionEntry>> SessionCache::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<SessionEntry>> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e);
  return out;
}

// The caller must hold mu_ exclusively, as this erases from the map.
void SessionCache::sweepLocked(SessionEntry::Clock::time_point now) {
  // A full sweep costs the whole table, so it runs at most once a second:
  // storing many sessions in a row (a restore) stays linear.
  if (now - lastSweep_ < std::chrono::seconds(1)) return;
  lastSweep_ = now;
  std::erase_if(entries_, [&](const auto& kv) { return kv.second->IsExpiredAt(now); });
}

// An entry with the same id is replaced; whoever holds the old pointer keeps the old entry. The
// sweep runs before the insertion, so it does not judge the new entry.
void SessionCache::Store(std::shared_ptr<SessionEntry> entry) {
  if (!entry) return;
  auto now = SessionEntry::Clock::now();
  std::unique_lock lock(mu_);
  sweepLocked(now);
  std::string id = entry->ID();
  entries_.insert_or_assign(std::move(id), std::move(entry));
}

// An expired entry reads as absent but stays in the map, since a shared lock does not allow
// erasing it.
std::shared_ptr<SessionEntry> SessionCache::Lookup(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end() || it->second->IsExpired()) return nullptr;
  return it->second;
}

// Walks the whole table and returns the first match in the map's order, so with several matching
// sessions the caller must not count on a particular one. The time is read once, so every entry is
// judged against the same instant.
std::pair<std::shared_ptr<SessionEntry>, bool> SessionCache::LookupByCommand(std::string_view tag,
                                                                             std::string_view addr,
                                                                             std::string_view command) const {
  auto now = SessionEntry::Clock::now();
  std::shared_lock lock(mu_);
  for (const auto& [id, e] : entries_) {
    if (e->Tag() != tag || e->Addr() != addr || e->IsExpiredAt(now) || !e->Policy()) continue;
    if (listsCommand(*e->Policy(), command)) return {e, true};
  }
  return {nullptr, false};
}

// Counts expired entries too, until a sweep removes them.
size_t SessionCache::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

bool SessionCache::Invalidate(std::string_view id) {
  std::unique_lock lock(mu_);
  return entries_.erase(std::string(id)) > 0;
}

// Reads blank-separated claims of seven fields: id, address, key, protocol, expiration, user,
// commands, with address, key and user in hex. "SessionKey:s1*6131***0*75*5,7" is session s1 at
// address "a1" with no key, no expiration, user "u" and commands 5 and 7. A malformed claim is
// skipped and the others still count.
std::vector<std::shared_ptr<SessionEntry>> parseInheritedSessions(std::string_view value) {
  std::vector<std::shared_ptr<SessionEntry>> out;
  size_t i = 0;
  while (i < value.size() && out.size() < kMaxInherited) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n')) i++;
    size_t start = i;
    while (i < value.size() && value[i] != ' ' && value[i] != '\t' && value[i] != '\n') i++;
    std::string_view word = value.substr(start, i - start);
    // Blanks at the end of the value leave an empty word, which fails the prefix test and lets the
    // loop end.
    if (!word.starts_with(kClaimPrefix) || word.size() > kMaxClaim) continue;
    auto f = split(word.substr(kClaimPrefix.size()), '*');
    if (f.size() != 7 || f[0].empty()) continue;
    auto addr = base::FromHexLower(f[1]);
    auto key = base::FromHexLower(f[2]);
    auto user = base::FromHexLower(f[5]);
    int64_t exp = 0;
    auto [p, ec] = std::from_chars(f[4].data(), f[4].data() + f[4].size(), exp);
    // from_chars stops at the first character that is no digit, so p must have reached the field's
    // end: "12x" is refused. It also accepts a minus sign, hence the test for negative values.
    if (!addr || !key || !user || ec != std::errc() || p != f[4].data() + f[4].size() || exp < 0 ||
        exp > kMaxExpiration || !isDecimalList(f[6])) {
      continue;
    }
    auto policy = rovel::Rovel::New();
    policy->InsertAttrString(kPolicyUser, *user);
    policy->InsertAttrBool(kPolicyAuthenticated, !user->empty());
    policy->InsertAttrString(kPolicyValidCommands, std::string(f[6]));
    std::optional<KeyInfo> ki;
    // Without key bytes the entry gets no KeyInfo at all, and the protocol field is dropped with
    // it.
    if (!key->empty()) ki = KeyInfo{std::move(*key), std::string(f[3])};
    auto e = NewSessionEntry(std::string(f[0]), std::move(*addr), std::move(ki), std::move(policy),
                             exp == 0 ? SessionEntry::Clock::time_point{}
                                      : SessionEntry::Clock::time_point{std::chrono::seconds(exp)},
                             std::chrono::seconds(0), "", SessionEntry::Clock::now());
    e->inherited_ = true;
    out.push_back(std::move(e));
  }
  return out;
}

// The inverse of parseInheritedSessions(); field order and encoding must change in both together.
// Id, protocol and commands are written as they are, so they must hold no '*' or blank. The result
// contains the session key in hex and is as secret as the key.
std::string FormatInheritedSession(const SessionEntry& e) {
  std::string user, cmds;
  if (e.Policy()) {
    user = e.Policy()->EvaluateAttrString(kPolicyUser).value_or("");
    cmds = e.Policy()->EvaluateAttrString(kPolicyValidCommands).value_or("");
  }
  int64_t exp = 0;
  if (e.Expiration() != SessionEntry::Clock::time_point{}) {
    // Whole seconds only: a fraction is cut off. The unset time stays 0, which the parser turns
    // back into an unset time.
    exp = std::chrono::duration_cast<std::chrono::seconds>(e.Expiration().time_since_epoch()).count();
  }
  std::string out(kClaimPrefix);
  out += e.ID();
  out += '*';
  out += base::HexLower(e.Addr());
  out += '*';
  if (e.KeyInfo()) out += base::HexLower(e.KeyInfo()->Data);
  out += '*';
  if (e.KeyInfo()) out += e.KeyInfo()->Protocol;
  out += '*';
  out += std::to_string(exp);
  out += '*';
  out += base::HexLower(user);
  out += '*';
  out += cmds;
  return out;
}

// Absent limits leave LimitAuthorization out of the policy, whereas an empty list writes it as an
// empty string. When no random bytes can be had, the call fails before anything is stored.
base::Result<MintedSession> MintInheritableSessionWithLimits(std::string_view peerAddr,
                                                             const std::optional<std::vector<std::string>>& limits,
                                                             const std::vector<int64_t>& commands) {
  std::string key(32, '\0');
  std::string rawID(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(rawID.data()), static_cast<int>(rawID.size())) != 1) {
    // The second RAND_bytes call may be the one that failed, with the key already filled in.
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(
        base::Error::Wrap("mint session: generating key", base::Error::New("no random bytes available")));
  }
  std::string cmds;
  for (int64_t c : commands) {
    if (!cmds.empty()) cmds += ',';
    cmds += std::to_string(c);
  }
  auto policy = rovel::Rovel::New();
  policy->InsertAttrString(kPolicyUser, std::string(kInheritedParentUser));
  policy->InsertAttrBool(kPolicyAuthenticated, true);
  policy->InsertAttrString(kPolicyValidCommands, cmds);
  policy->InsertAttrString("Encryption", "YES");
  policy->InsertAttrString("Integrity", "YES");
  policy->InsertAttrString("CryptoMethods", "AES");
  if (limits) {
    std::string joined;
    for (const auto& l : *limits) {
      if (!joined.empty()) joined += ',';
      joined += l;
    }
    policy->InsertAttrString("LimitAuthorization", joined);
  }
  auto e = NewSessionEntry(base::HexLower(rawID), std::string(peerAddr), KeyInfo{key, "AES"}, std::move(policy),
                           SessionEntry::Clock::time_point{}, std::chrono::seconds(0), "", SessionEntry::Clock::now());
  // The entry was built from a copy of the key, so this wipes only the local one. It has to come
  // after that copy is made.
  OPENSSL_cleanse(key.data(), key.size());
  e->inherited_ = true;
  // The claim must be formatted before the next statement moves e into the cache.
  MintedSession out{e->ID(), FormatInheritedSession(*e)};
  GetSessionCache()->Store(std::move(e));
  return out;
}

// VELMAR_PRIVATE_INHERIT is stored second, so its entry wins when both variables name the same id.
// Entries copy what they need out of the environment text, which is why the variable can be
// removed afterwards.
std::shared_ptr<SessionCache> importSessionCache() {
  auto c = std::make_shared<SessionCache>();
  for (const char* var : {"VELMAR_INHERIT", "VELMAR_PRIVATE_INHERIT"}) {
    const char* v = std::getenv(var);
    if (!v) continue;
    for (auto& e : parseInheritedSessions(v)) c->Store(std::move(e));
  }
  // The private variable carries session keys: no grandchild may see it.
  ::unsetenv("VELMAR_PRIVATE_INHERIT");
  return c;
}

// The first call does the import, and other threads calling meanwhile wait for it. It happens once
// per process, so a later change to VELMAR_INHERIT has no effect.
std::shared_ptr<SessionCache> GetSessionCache() {
  // Never destroyed: entries hold records whose release uses thread-local
  // state that is gone by the time static objects are destroyed at exit.
  static const auto* cache = new std::shared_ptr<SessionCache>(importSessionCache());
  return *cache;
}

}  // namespace tolvan::security
