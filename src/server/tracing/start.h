// Request tracing as the server's start-up turns it on: from the
// configuration to the request hook that the database service hands to
// sessions of trusted peers, and the shutdown that flushes what is queued.
// Tracing that cannot be used is logged and stays off; it never stops the
// server from starting.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rovel/dbrpc/server/server.h"
#include "velmarkit/config/config.h"

namespace velmarkit::logging {
class Logger;
}

namespace server {

struct TracingStart {
  rovel::dbrpc::TraceHook hook;    // empty when tracing is off
  std::vector<std::string> peers;  // the identities whose trace context is honoured
  std::function<void()> shutdown;  // flushes within 5 seconds; does nothing when off
};

// Reads VELMARDB_OTEL_ENDPOINT, VELMARDB_OTEL_TOKEN_FILE,
// VELMARDB_OTEL_TRUSTED_PEERS and FULL_HOSTNAME. The export URL is logged
// with any password as "***"; the token never.
[[nodiscard]] TracingStart startTracing(const velmarkit::config::Config& cfg,
                                        std::shared_ptr<velmarkit::logging::Logger> log);

}  // namespace server
