// The table ownership registry. Writers inside the server (job queue
// mirroring, federation, replication, history import, user functions,
// schedules, identity-owned tables) claim the tables they maintain; a second
// owner for a table is refused. Every write of a database session passes the
// session's write gate: an unowned table is writable by any session allowed to
// write, an owned one only by a session granted to one of its owners or whose
// identity is one of the table's configured identities.
//
// TableOwners is a handle: copies share one registry, and a default-made
// handle is an absent registry, on which changes do nothing and succeed,
// queries answer empty or false, and every table is writable.
//
// Thread safety: any operation from any thread. Changes and Held take the
// registry's mutex; Owners, Owned, Identities and the write gates read the
// published snapshot with one atomic load and never wait for a change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace server {

// Every ownership conflict wraps this error.
inline const base::Error ErrTableHeld =
    base::Error::Sentinel("table is already maintained by another writer in this daemon");

// The session a write gate judges.
struct Peer {
  std::string SessionID;  // the security session id
  std::string User;
  std::string Addr;  // the peer's address
  bool Authenticated = false;
};

class TableOwners {
 public:
  // An absent registry.
  TableOwners() = default;

  // A live, empty registry.
  [[nodiscard]] static TableOwners NewTableOwners();

  [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }

  // Replaces owner's tables without a conflict check (an empty list removes
  // the owner) and drops its identity rules.
  void Set(const std::string& owner, const std::vector<std::string>& tables) const;
  // Set after the conflict check; on conflict nothing changes.
  [[nodiscard]] base::Status Claim(const std::string& owner, const std::vector<std::string>& tables) const;
  // Claims the tables with a non-empty identity list, each with its identity
  // rule; none at all removes the owner.
  [[nodiscard]] base::Status ClaimIdentities(const std::string& owner,
                                             const std::map<std::string, std::vector<std::string>>& rules) const;

  // The owner's tables as it named them.
  [[nodiscard]] std::vector<std::string> Held(const std::string& owner) const;
  // The table's owners, sorted.
  [[nodiscard]] std::vector<std::string> Owners(std::string_view table) const;
  [[nodiscard]] bool Owned(std::string_view table) const;
  // The table's identity list as configured.
  [[nodiscard]] std::vector<std::string> Identities(std::string_view table) const;

  // Lets the session write the owner's tables (nothing for an empty id).
  void GrantSession(const std::string& sessionID, const std::string& owner) const;
  void RevokeSession(const std::string& sessionID) const;

  // The session's write test: whether it may modify a table. Identity
  // decisions are cached for the life of the gate (one session).
  [[nodiscard]] std::function<bool(std::string_view table)> WriteGate(Peer peer) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace server
