// The federation settings of the Velmar configuration, resolved into one
// record: whether this server is a federation hub, what it discovers and
// federates, its periods, where it keeps its files and how its archives are
// shaped. The record's signature tells two resolutions apart, so that a
// reconfiguration restarts the hub only when something it uses changed.
// Also here: the refusal of a hub together with jobqd sync, and the token
// file the hub's connections offer.
//
// All functions are pure readings of the configuration, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/federate/discovery.h"
#include "server/federate/hub_tables.h"

namespace velmarkit::config {
class Config;
}

namespace federate {

struct federationSettings {
  bool enabled = false;
  std::string jobqdConstraint;     // trimmed
  std::string collectorHost;       // trimmed
  std::vector<Spoke> staticSpokes;  // in configured order
  NameList tables;                 // hub tables, in configured order
  // Whole seconds; zero only when federation is off.
  std::chrono::seconds retireAfter{0};
  std::chrono::seconds freshThreshold{0};
  std::chrono::seconds discoverInterval{0};
  std::chrono::seconds stateInterval{0};
  // How long a spoke's stream may give nothing usable before its session is
  // cut and dialled again (VELMARDB_FEDERATE_PROGRESS_DEADLINE).
  std::chrono::seconds progressDeadline{0};
  std::string databaseDir;  // possibly empty
  ArchiveOptions archive;
  std::string signature;  // empty when federation is off
};

struct resolvedFederation {
  federationSettings settings;
  // "KEY=raw value" for each value that did not parse and fell back.
  std::vector<std::string> unparseable;
};

// The settings of cfg. Errors: a static spoke without an address, a jobqd
// constraint without a collector host. When neither a constraint nor a
// static spoke is configured no other key is read.
[[nodiscard]] base::Result<resolvedFederation> resolveFederationSettings(const velmarkit::config::Config& cfg);

// The refusal of enabled settings together with VELMARDB_SYNC_JOBQD.
[[nodiscard]] base::Status checkFederationExclusive(const federationSettings& settings,
                                                    const velmarkit::config::Config& cfg);

// VELMARDB_FEDERATE_TOKEN_FILE trimmed; "" for no configuration.
[[nodiscard]] std::string federateTokenFile(const velmarkit::config::Config* cfg);

}  // namespace federate
