// The Arrow Flight SQL service of the database server. It answers the Flight
// SQL commands it serves (catalog listings, plain and prepared statements) and
// refuses every other call with Unimplemented; each call is authenticated and
// reaches the database only through a session of its own (sessions.h).
//
// Shared state, each with its own lock: the schema cache (at most 64 tables,
// entries live for the schema lifetime), the column-type memory, the stream
// slots and the prepared-statement registry. Settings are fixed before the
// service is registered with a gRPC server; after that every method may run
// from many gRPC threads at once.
//
// No gRPC header is needed to hold a Server: the service it registers is
// reached through Service().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "flightsvc/sessions.h"
#include "flightsvc/type_memory.h"

namespace grpc {
class Service;
}

namespace flightsvc {

inline constexpr int64_t kDefaultStreamMemory = int64_t{64} << 20;
inline constexpr int64_t kDefaultMaxStreams = 64;

// What one caller may hold; every limit is finite unless set to 0.
struct FlightLimits {
  int64_t MaxPrepared = 4096;          // prepared statements held, all owners together
  int64_t MaxPreparedPerOwner = 64;    // held by one identity (an anonymous caller: its address)
  int64_t MaxUpload = int64_t{64} << 20;       // parameter bytes of one DoPut
  int64_t UploadMemory = int64_t{256} << 20;   // parameter bytes of all DoPut calls in progress
  // A result stream whose reader takes no batch, or an upload that sends
  // nothing, for this long is ended.
  std::chrono::seconds StallTimeout{60};
};

struct ServerSettings {
  int64_t StreamBudget = 0;  // Arrow bytes one result stream may hold; 0 or less: no limit
  int64_t MaxStreams = 0;    // concurrent result streams; 0 or less: unlimited
  FlightLimits Limits;
  std::chrono::seconds SchemaTTL{0};  // 0: no schema cache
  std::string ColumnTypesFile;        // empty: column types in memory only
  LineFunc Warn, Note;
  std::string Version;  // the server program's version; empty: "unknown"
  int64_t SampleMax = 0;  // records sampled per derivation; 0 or less: 10000
};

class ServerImpl;

class Server {
 public:
  // Refuses missing sessions with "flightsvc: no sessions".
  [[nodiscard]] static base::Result<std::shared_ptr<Server>> New(std::shared_ptr<Sessions> sessions,
                                                                 ServerSettings settings);
  ~Server();

  // The gRPC service "arrow.flight.protocol.FlightService"; lives as long as this.
  grpc::Service* Service();
  ServerImpl& impl() { return *impl_; }

 private:
  Server() = default;
  std::unique_ptr<ServerImpl> impl_;
};

}  // namespace flightsvc
