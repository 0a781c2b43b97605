// The operators' plain-HTTP endpoint: Prometheus scrapes /metrics, a
// start-up probe reads /startupz and, when switched on, the profiling routes
// answer under /debug/pprof/. It listens from early in the start-up, before
// the catalog opens, so /metrics answers with a placeholder until the
// metrics handler is installed.
//
// Threads: SetMetrics and Close may be called from any thread while requests
// are in flight; each request runs on a worker of the HTTP server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmarkit/config/config.h"

namespace httplib {
struct Request;
}

namespace velmarkit::logging {
class Logger;
}

namespace server {

// What a metrics handler answers.
struct HttpAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};
using MetricsHandler = std::function<HttpAnswer(const httplib::Request&)>;
// The start-up status line; called from request threads.
using StatusFunc = std::function<std::string()>;

struct obsState;

// The endpoint, or none: every method of none does nothing.
class obsServer {
 public:
  obsServer() = default;
  explicit obsServer(std::shared_ptr<obsState> s) : s_(std::move(s)) {}
  obsServer(obsServer&&) noexcept = default;
  obsServer& operator=(obsServer&&) noexcept;
  obsServer(const obsServer&) = delete;
  obsServer& operator=(const obsServer&) = delete;
  ~obsServer();

  [[nodiscard]] explicit operator bool() const { return s_ != nullptr; }

  // Installs the handler, then marks the endpoint ready (in that order, so a
  // probe that sees ready finds /metrics delegating).
  void SetMetrics(MetricsHandler handler);
  // Closes the listener and every open connection at once; requests in
  // progress are not drained. Idempotent.
  void Close();

 private:
  std::shared_ptr<obsState> s_;
};

// The endpoint the configuration asks for, or none when
// VELMARDB_METRICS_ADDRESS is empty. Never fails: a listener that cannot be
// bound is logged ("metrics endpoint failed") and the process goes on.
[[nodiscard]] obsServer startObservability(const velmarkit::config::Config& cfg,
                                           std::shared_ptr<velmarkit::logging::Logger> log, StatusFunc status);

// The program addresses of a symbol-lookup request: hexadecimal numbers
// (with or without 0x) separated by '+'. Tokens that are not such numbers are
// skipped; at most `limit` addresses are returned.
[[nodiscard]] std::vector<std::uintptr_t> parseSymbolAddresses(std::string_view text, std::size_t limit = 4096);

}  // namespace server
