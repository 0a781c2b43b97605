// The ALLOW/DENY authorization policy: built once from the configuration's
// ALLOW_<LEVEL> and DENY_<LEVEL> lists (with subsystem variants and the
// fallback chain), then only read. It decides whether a user connecting from
// a peer address holds a permission level; it answers yes or no and writes
// no messages. Decisions may run from any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "velmarkit/authz/hostmatch.h"
#include "velmarkit/config/config.h"

namespace velmarkit::authz {

using ConfigGetter = config::ConfigGetter;
using Perm = std::string;

// The ten levels a policy holds an entry for, in building order.
inline constexpr const char* kPerms[] = {"READ",   "WRITE",           "NEGOTIATOR",      "ADMINISTRATOR",
                                         "CONFIG", "DAEMON",          "ADVERTISE_MACHD", "ADVERTISE_JOBQD",
                                         "ADVERTISE_MASTER", "DEFAULT"};

// The level itself, its fallbacks, ending with DEFAULT.
[[nodiscard]] std::vector<std::string> FallbackChain(std::string_view perm);
// The levels that imply perm directly.
[[nodiscard]] std::vector<std::string> directlyImpliedBy(std::string_view perm);
// Whether two identities (name@domain) are the same user: names exactly,
// domains without regard to case.
[[nodiscard]] bool SameUser(std::string_view a, std::string_view b);
// 1/t/y/yes/true and 0/f/n/no/false in any case; unset or other: def.
[[nodiscard]] bool configBool(const ConfigGetter& getter, std::string_view key, bool def);

// Temporary grants consulted before a level's entry. A key is a user, a
// user "/" address, or an address alone.
class Holes {
 public:
  [[nodiscard]] bool Allows(std::string_view perm, const std::optional<IP>& ip, std::string_view user) const;
  void Open(std::string_view perm, std::string key);
  void Close(std::string_view perm, const std::string& key);

 private:
  mutable std::shared_mutex mu_;  // guards table_
  std::unordered_map<std::string, std::unordered_map<std::string, int>> table_;
};

class Policy {
 public:
  // Allow or refuse perm to user at addr ("host:port", "[v6]:port" or a bare
  // host; a host part that is no literal address makes the address absent).
  [[nodiscard]] bool Authorize(std::string_view perm, std::string_view addr, std::string_view user) const;
  [[nodiscard]] bool Verify(std::string_view perm, const std::optional<IP>& ip, std::string_view user) const;

  [[nodiscard]] Holes& holes() { return holes_; }
  [[nodiscard]] const std::string& subsys() const { return subsys_; }

  // A host pattern with the user patterns listed for it, in listed order.
  struct HostUsers {
    std::string host;
    std::vector<std::string> users;
  };
  struct permEntry {
    int behavior = 0;  // 0 tables, 1 everyone, 2 no one, 3 everyone but the deny table
    std::vector<HostUsers> allowUsers;
    std::vector<HostUsers> denyUsers;
    std::string allowKnob;
    std::string denyKnob;
  };
  [[nodiscard]] const permEntry* entry(std::string_view perm) const;

 private:
  friend base::Result<std::shared_ptr<Policy>> NewPolicy(const ConfigGetter& getter, std::string_view subsys);
  struct PeerNames;

  Policy();
  void buildEntry(const ConfigGetter& getter, const std::string& perm);
  void fillTable(std::string_view value, std::vector<HostUsers>& table) const;
  [[nodiscard]] bool verify(std::string_view perm, const std::optional<IP>& ip, std::string_view user,
                            PeerNames& names) const;

  std::string subsys_;
  std::unordered_map<std::string, permEntry> entries_;
  Holes holes_;
  bool usePoolUsernameEquiv_ = true;
  std::function<std::vector<std::string>(std::string_view)> forwardResolve_;
  std::function<std::vector<std::string>(const std::optional<IP>&)> reverseResolve_;
  std::unique_ptr<ptrCache> dns_;
};

// Builds a policy from getter (read during the call only). The error is
// always empty; it is kept for callers that treat building as fallible.
[[nodiscard]] base::Result<std::shared_ptr<Policy>> NewPolicy(const ConfigGetter& getter, std::string_view subsys);

}  // namespace velmarkit::authz
