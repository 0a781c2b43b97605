// Starting the Arrow Flight SQL endpoint from the server's settings (the keys
// beginning VELMARDB_FLIGHT_): the authenticator, the Arrow derivation options,
// the sessions, the service and its gRPC server on a TCP listener. Without
// VELMARDB_FLIGHT_ADDRESS there is no endpoint. Malformed numbers, kinds and
// declarations are logged and fall back; a wrong authentication setting or a
// listener that cannot bind fails the start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "arrowtype/decision.h"
#include "base/error.h"
#include "flightsvc/auth.h"
#include "flightsvc/server.h"
#include "flightsvc/sessions.h"

namespace velmarkit::config {
class ConfigGetter;
}
namespace velmarkit::logging {
class Logger;
}

namespace flightsvc {

// The authenticator the settings choose; refusals are start-up errors.
[[nodiscard]] base::Result<std::shared_ptr<const Authenticator>> flightAuthenticator(
    const velmarkit::config::ConfigGetter& cfg);
// The derivation options: default time attributes and exclusions, declared
// kinds, configured exclusions, strict mixed kinds.
arrowtype::Options flightDeriveOptions(const velmarkit::config::ConfigGetter& cfg, velmarkit::logging::Logger& log);
int64_t flightStreamMemory(const velmarkit::config::ConfigGetter& cfg, velmarkit::logging::Logger& log);
int64_t flightMaxStreams(const velmarkit::config::ConfigGetter& cfg, velmarkit::logging::Logger& log);
// The threads gRPC may run calls on (VELMARDB_FLIGHT_MAX_THREADS, default
// kDefaultMaxThreads, at least kMinThreads; 0 lifts the cap). A call beyond
// them is refused with RESOURCE_EXHAUSTED instead of taking a new thread.
inline constexpr int64_t kDefaultMaxThreads = 256;
inline constexpr int64_t kMinThreads = 8;
int64_t flightMaxThreads(const velmarkit::config::ConfigGetter& cfg, velmarkit::logging::Logger& log);
// The prepared-statement, upload and stall limits (VELMARDB_FLIGHT_MAX_PREPARED,
// ..._MAX_PREPARED_PER_OWNER, ..._MAX_UPLOAD, ..._UPLOAD_MEMORY, ..._STALL_TIMEOUT).
FlightLimits flightLimits(const velmarkit::config::ConfigGetter& cfg, velmarkit::logging::Logger& log);
std::chrono::seconds flightSchemaTTL(const velmarkit::config::ConfigGetter& cfg, velmarkit::logging::Logger& log);
// Empty: memory only.
std::string flightColumnTypesFile(const velmarkit::config::ConfigGetter& cfg, velmarkit::logging::Logger& log);

// A running endpoint; Stop (also run by the destructor) stops the gRPC server
// at once, then closes every session. Stopping twice does nothing more.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void Stop() = 0;
  // host:port actually listened on.
  virtual std::string Address() const = 0;
};

// Null without an address. catalog serves the loopback sessions; authorize
// must ask the policy for every level.
[[nodiscard]] base::Result<std::unique_ptr<Endpoint>> startFlightSQL(const velmarkit::config::ConfigGetter& cfg,
                                                                     std::shared_ptr<velmarkit::logging::Logger> log,
                                                                     std::shared_ptr<Catalog> catalog,
                                                                     Authorizer authorize, std::string version);

}  // namespace flightsvc
