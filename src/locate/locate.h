// Finding the running velmardb server. The server writes its address file at
// AddressFilePath and the shell and child programs read it from there, so both
// sides use this one rule. Clients look in the environment first
// (VELMARDB_ADDRESS_FILE, VELMARDB_HOST), then in the Velmar configuration,
// or ask a pool's collector for the daemons advertising records of type
// VelmarDB.
//
// Every function is safe to call from several threads at once; the
// environment is only read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "velmarkit/config/config.h"

namespace rovel {
class Rovel;
}

namespace locate {

// Appended to the environment and configuration errors.
inline constexpr std::string_view kAdvice =
    "set VELMARDB_ADDRESS_FILE or VELMARDB_HOST, in the environment or the Velmar configuration";

// The environment variable VELMARDB_ADDRESS_FILE, trimmed, when not empty;
// otherwise the configured VELMARDB_ADDRESS_FILE, else $(LOG)/.velmardb_address,
// else "" (no address file).
[[nodiscard]] std::string AddressFilePath(const velmarkit::config::Config& cfg);

// The first non-blank line of the file, trimmed. Errors "reading address file
// <path>: <cause>" and "address file <path> is empty".
[[nodiscard]] base::Result<std::string> ReadAddressFile(const std::string& path);

// A local daemon's address, found later by resolve: the address file when one
// is named and readable, else the host.
struct LocalDaemon {
  std::function<base::Result<std::string>()> resolve;
  std::string path;  // the address file, "" for none
  std::string host;  // the fallback (or only) address, "" for none
  // The host alone, "address file <path>", or "address file <path> (fallback <host>)".
  std::string description;
};

// The address-file path (the client library's AddressFilePath for subsystem)
// and the configured <subsystem>_HOST, trimmed; fails when neither is set.
[[nodiscard]] base::Result<LocalDaemon> LocalDaemonAddress(const velmarkit::config::Config& cfg,
                                                           std::string_view subsystem);

// The environment (VELMARDB_ADDRESS_FILE, VELMARDB_HOST) when either is set,
// else the configuration.
[[nodiscard]] base::Result<std::string> Daemon(const velmarkit::config::Config& cfg);

// The address file at path when it reads, else host; fails only when the file
// does not read and host is empty.
[[nodiscard]] base::Result<std::string> fromEnvironment(const std::string& path, const std::string& host);

// Asks the collector (pool, else the configured COLLECTOR_HOST) for the one
// velmardb daemon that name picks (all when name is empty).
[[nodiscard]] base::Result<std::string> DaemonInPool(const base::ContextPtr& ctx,
                                                     const velmarkit::config::Config& cfg, std::string_view pool,
                                                     std::string_view name);

// The collector constraint for name: empty for every daemon; for "n@m" Name is
// the whole text or Name is n at Machine m; otherwise Name or Machine is name.
// Values are string literals the record parser reads back unchanged.
[[nodiscard]] std::string PoolConstraint(std::string_view name);

// The MyAddress of the one record; an error for none, several, or one without
// an address.
[[nodiscard]] base::Result<std::string> pickDaemon(const std::vector<std::shared_ptr<rovel::Rovel>>& records,
                                                   std::string_view collector, std::string_view name);

// The descriptions of all records, in ascending byte order.
[[nodiscard]] std::vector<std::string> candidateNames(const std::vector<std::shared_ptr<rovel::Rovel>>& records);
// The first of Name, Machine, MyAddress that is a non-blank string, trimmed;
// else "(unnamed)".
[[nodiscard]] std::string describeCandidate(const rovel::Rovel& record);

}  // namespace locate
