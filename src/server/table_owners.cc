/*
 * Keeps which writers own which tables and answers, per client session, whether a table may be
 * written. Changes edit plain maps under a mutex and then publish an immutable snapshot of them
 * through an atomic pointer; the lookups by table and the write gates read that snapshot, so they
 * never wait for that mutex and see one consistent state. A gate loads the snapshot on each call
 * and so follows later changes. Table names match without regard to ASCII case, owner names
 * exactly. A registry without state ignores changes and lets every write through.
 */
#include "server/table_owners.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include <fmt/ranges.h>

#include "base/ascii.h"
#include "base/format.h"
#include "velmarkit/authz/policy.h"
#include "velmarkit/config/config.h"

namespace server {
namespace {

// The rule of an identity-owned table: which authenticated users may write it.
struct identityMatcher {
  std::vector<std::string> entries;
  std::shared_ptr<velmarkit::authz::Policy> policy;  // WRITE allowed to entries only
  bool anyHost = false;                              // the peer address is not consulted

  [[nodiscard]] bool admits(const Peer& peer) const {
    // Refused before the policy is asked, so even an entry of "*" cannot admit a client without an
    // authenticated identity.
    if (!peer.Authenticated || peer.User.empty() || peer.User == "unauthenticated@unmapped") return false;
    return policy->Authorize("WRITE", anyHost ? std::string_view() : std::string_view(peer.Addr), peer.User);
  }
};

using MatcherPtr = std::shared_ptr<const identityMatcher>;

base::Result<MatcherPtr> newIdentityMatcher(const std::vector<std::string>& identities) {
  std::string joined = fmt::format("{}", fmt::join(identities, ", "));
  // A getter that answers ALLOW_WRITE only, so every other setting keeps its default.
  velmarkit::config::MapGetter onlyAllowWrite{{"ALLOW_WRITE", joined}};
  auto policy = velmarkit::authz::NewPolicy(onlyAllowWrite, "");
  if (!policy) return std::unexpected(base::Error::Wrap("parsing identities " + base::Quote(joined), policy.error()));
  auto m = std::make_shared<identityMatcher>();
  m->entries = identities;
  m->policy = std::move(*policy);
  // True only when each entry is "*" or has an "@" and no "/": "ops@site" qualifies, "ops" and
  // "ops@site/host" do not. One entry of the other kind makes admits pass the peer's address for
  // the whole list.
  m->anyHost = std::all_of(identities.begin(), identities.end(), [](const std::string& id) {
    return id == "*" || (id.find('@') != std::string::npos && id.find('/') == std::string::npos);
  });
  return MatcherPtr(std::move(m));
}

struct ownersSnapshot {
  std::unordered_map<std::string, std::vector<std::string>> tables;  // lower-case table -> sorted owners
  std::unordered_map<std::string, std::string> sessions;             // session id -> owner
  std::unordered_map<std::string, MatcherPtr> idents;                // lower-case table -> rule
};

using SnapshotPtr = std::shared_ptr<const ownersSnapshot>;

}  // namespace

struct TableOwners::State {
  std::mutex mu;  // guards the three maps below and every publication
  // Tables keep the spelling the owner gave; they are lower-cased when compared or published. An
  // owner without tables has no entry.
  std::map<std::string, std::vector<std::string>> byOwner;
  std::unordered_map<std::string, std::string> sessions;
  std::map<std::string, std::unordered_map<std::string, MatcherPtr>> idents;
  // Starts with an empty snapshot, so load never returns null.
  std::atomic<SnapshotPtr> snap{std::make_shared<const ownersSnapshot>()};

  // The first table of tables that another owner holds, as ErrTableHeld.
  [[nodiscard]] base::Status conflictLocked(const std::string& owner, const std::vector<std::string>& tables) const {
    for (const auto& [other, held] : byOwner) {
      // An owner's own tables are no conflict, so it can claim a changed list that overlaps its
      // old one.
      if (other == owner) continue;
      for (const auto& table : tables) {
        std::string want = base::AsciiLower(table);
        for (const auto& h : held) {
          if (base::AsciiLower(h) == want) {
            return std::unexpected(base::Error::WithCauses(
                ErrTableHeld.message() + ": " + base::Quote(table) + " is held by " + other, {ErrTableHeld}));
          }
        }
      }
    }
    return {};
  }

  // Replaces the owner's whole list, an empty one releasing everything. Its identity rules go too,
  // or users admitted by an earlier ClaimIdentities would keep access to tables now held by a
  // plain writer. Snapshot readers see nothing of this until publishLocked runs.
  void setLocked(const std::string& owner, const std::vector<std::string>& tables) {
    if (tables.empty()) {
      byOwner.erase(owner);
    } else {
      byOwner[owner] = tables;
    }
    idents.erase(owner);
  }

  // Rebuilds the whole snapshot from the maps. Storing it while mu is held keeps snapshots in the
  // order of the changes.
  void publishLocked() {
    auto s = std::make_shared<ownersSnapshot>();
    for (const auto& [owner, tables] : byOwner) {
      for (const auto& table : tables) {
        auto& owners = s->tables[base::AsciiLower(table)];
        if (std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(owner);
      }
    }
    for (auto& [table, owners] : s->tables) std::sort(owners.begin(), owners.end());
    s->sessions = sessions;
    for (const auto& [owner, rules] : idents) {
      // No two owners can bring a rule for the same table: ClaimIdentities refuses a table held by
      // another, and Set drops the rules of its owner.
      for (const auto& [table, rule] : rules) s->idents[table] = rule;
    }
    snap.store(std::move(s));
  }

  [[nodiscard]] SnapshotPtr load() const { return snap.load(); }
};

TableOwners TableOwners::NewTableOwners() {
  TableOwners t;
  t.state_ = std::make_shared<State>();
  return t;
}

void TableOwners::Set(const std::string& owner, const std::vector<std::string>& tables) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->setLocked(owner, tables);
  state_->publishLocked();
}

base::Status TableOwners::Claim(const std::string& owner, const std::vector<std::string>& tables) const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  // Check and change share one lock, so of two rival claims only one succeeds. A conflict returns
  // before anything is changed.
  VELMAR_TRY(state_->conflictLocked(owner, tables));
  state_->setLocked(owner, tables);
  state_->publishLocked();
  return {};
}

base::Status TableOwners::ClaimIdentities(const std::string& owner,
                                          const std::map<std::string, std::vector<std::string>>& rules) const {
  if (!state_) return {};
  std::vector<std::string> tables;
  std::unordered_map<std::string, MatcherPtr> matchers;
  for (const auto& [table, identities] : rules) {
    if (identities.empty()) continue;
    // Rules are parsed before the lock is taken and before the maps are touched, so a bad entry
    // leaves the registry as it was.
    auto m = newIdentityMatcher(identities);
    if (!m) return std::unexpected(base::Error::Wrap("owner of table " + base::Quote(table), m.error()));
    tables.push_back(table);
    matchers[base::AsciiLower(table)] = std::move(*m);
  }
  std::sort(tables.begin(), tables.end());
  std::lock_guard lock(state_->mu);
  VELMAR_TRY(state_->conflictLocked(owner, tables));
  if (tables.empty()) {
    state_->byOwner.erase(owner);
    state_->idents.erase(owner);
  } else {
    state_->byOwner[owner] = std::move(tables);
    state_->idents[owner] = std::move(matchers);
  }
  state_->publishLocked();
  return {};
}

std::vector<std::string> TableOwners::Held(const std::string& owner) const {
  if (!state_) return {};
  // Reads the guarded map and not the snapshot, which keeps neither lists by owner nor the given
  // spelling.
  std::lock_guard lock(state_->mu);
  auto it = state_->byOwner.find(owner);
  return it == state_->byOwner.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> TableOwners::Owners(std::string_view table) const {
  if (!state_) return {};
  auto s = state_->load();
  auto it = s->tables.find(base::AsciiLower(table));
  return it == s->tables.end() ? std::vector<std::string>{} : it->second;
}

bool TableOwners::Owned(std::string_view table) const {
  if (!state_) return false;
  auto s = state_->load();
  auto it = s->tables.find(base::AsciiLower(table));
  return it != s->tables.end() && !it->second.empty();
}

std::vector<std::string> TableOwners::Identities(std::string_view table) const {
  if (!state_) return {};
  auto s = state_->load();
  auto it = s->idents.find(base::AsciiLower(table));
  return it == s->idents.end() ? std::vector<std::string>{} : it->second->entries;
}

void TableOwners::GrantSession(const std::string& sessionID, const std::string& owner) const {
  if (!state_ || sessionID.empty()) return;
  std::lock_guard lock(state_->mu);
  // A session acts for one owner; a second grant replaces the first. It names the owner, not
  // tables, so it covers whatever that owner holds at the time of a write.
  state_->sessions[sessionID] = owner;
  state_->publishLocked();
}

void TableOwners::RevokeSession(const std::string& sessionID) const {
  if (!state_ || sessionID.empty()) return;
  std::lock_guard lock(state_->mu);
  state_->sessions.erase(sessionID);
  state_->publishLocked();
}

namespace {

// One session's gate: its identity decisions, kept as long as the gate.
struct gateCache {
  std::mutex mu;  // guards decisions; never held while a policy decides
  // Keyed by the rule itself, which the entry keeps alive, so a replaced rule
  // can never be mistaken for its successor.
  std::map<MatcherPtr, bool> decisions;
};

}  // namespace

// The gate shares the state, so it may outlive this object. It allows an unowned table, then a
// session granted to one of the owners; otherwise the table's identity rule decides, and without a
// rule the write is refused. If history-import and replication both hold a table, a session
// granted to replication passes.
std::function<bool(std::string_view)> TableOwners::WriteGate(Peer peer) const {
  if (!state_) return [](std::string_view) { return true; };
  auto cache = std::make_shared<gateCache>();
  return [state = state_, cache, peer = std::move(peer)](std::string_view table) {
    auto s = state->load();
    std::string key = base::AsciiLower(table);
    auto owners = s->tables.find(key);
    if (owners == s->tables.end() || owners->second.empty()) return true;
    if (!peer.SessionID.empty()) {
      if (auto sess = s->sessions.find(peer.SessionID); sess != s->sessions.end()) {
        const auto& list = owners->second;
        if (std::find(list.begin(), list.end(), sess->second) != list.end()) return true;
      }
    }
    auto rule = s->idents.find(key);
    if (rule == s->idents.end()) return false;
    {
      std::lock_guard lock(cache->mu);
      if (auto hit = cache->decisions.find(rule->second); hit != cache->decisions.end()) return hit->second;
    }
    bool ok = rule->second->admits(peer);
    // The lock was free while the policy decided, so two threads may arrive here with the same
    // rule; emplace then keeps the first entry.
    std::lock_guard lock(cache->mu);
    cache->decisions.emplace(rule->second, ok);
    return ok;
  };
}

}  // namespace server
