// Which jobqd this server mirrors, by name and address: the advertised record
// and the heartbeat row carry both so that a federation hub can pair the
// server with its jobqd. The name comes from the configuration, else from the
// host and the account the server runs under; the address (and, unless the
// name is pinned, a better name) from the jobqd's address file, read afresh
// at every call because the jobqd rewrites it when it restarts.
//
// Pure functions of their arguments, safe from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmarkit/config/config.h"

namespace jobqdsync {

struct mirroredJobqd {
  std::string name;
  std::string rule;  // how the name came about, for the log
  bool pinned = false;
  std::string addrFile;

  // (name, address) as of now: the address file's first line, and its record's
  // Name when the name is not pinned.
  [[nodiscard]] std::pair<std::string, std::string> current() const;

  friend bool operator==(const mirroredJobqd&, const mirroredJobqd&) = default;
};

// The process's identity as runsAsVelmar and the name rule see it; tests
// replace it.
struct processIdentity {
  std::function<uid_t()> realUID;
  // The account id of a user name, nullopt when there is no such account.
  std::function<std::optional<uid_t>(const std::string&)> uidOf;
  // The user name of the process's account, empty when it cannot be found.
  std::function<std::string()> userName;
};
[[nodiscard]] processIdentity systemIdentity();

[[nodiscard]] mirroredJobqd resolveMirroredJobqd(const velmarkit::config::Config& cfg);
[[nodiscard]] mirroredJobqd resolveMirroredJobqd(const velmarkit::config::Config& cfg, const processIdentity& id);

// (name, rule) from the configured name, the host names, whether the server
// runs as the velmar account, and the process's user name.
[[nodiscard]] std::pair<std::string, std::string> jobqdDaemonName(std::string_view configured,
                                                                  std::string_view fullHost, std::string_view host,
                                                                  bool asVelmar, std::string_view user);

[[nodiscard]] bool runsAsVelmar(const velmarkit::config::Config& cfg, const processIdentity& id);

// The longest address-file line read; a longer one ends the reading.
inline constexpr std::size_t kAddressLineMax = 64 * 1024;

}  // namespace jobqdsync
