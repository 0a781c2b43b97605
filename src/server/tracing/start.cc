#include "server/tracing/start.h"

#include <chrono>

#include <fmt/format.h>

#include "server/settings.h"
#include "server/startup_timer.h"
#include "server/tracing/export.h"
#include "server/tracing/provider.h"
#include "server/tracing/token_file.h"
#include "velmarkit/logging/logger.h"

namespace server {
namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(5);

TracingStart off() { return TracingStart{nullptr, {}, [] {}}; }

}  // namespace

TracingStart startTracing(const velmarkit::config::Config& cfg, std::shared_ptr<velmarkit::logging::Logger> log) {
  const std::string endpoint = cfg.Get("VELMARDB_OTEL_ENDPOINT").value_or("");
  if (endpoint.empty()) return off();

  std::string token;
  if (const std::string file = cfg.Get("VELMARDB_OTEL_TOKEN_FILE").value_or(""); !file.empty()) {
    auto read = tracing::ReadTokenFile(file);
    if (!read) {
      log->Error(0, "tracing disabled: VELMARDB_OTEL_TOKEN_FILE unusable", "file", file, "err", read.error());
      return off();
    }
    token = std::move(*read);
  }
  const bool bearer = !token.empty();

  const std::string version = buildIdentity().first;
  const std::string host = cfg.Get("FULL_HOSTNAME").value_or("");
  auto onError = [log](const base::Error& err) { log->Warn(0, "tracing export error", "err", err); };
  auto started = tracing::Start(endpoint, version, host, onError, std::move(token));
  if (!started) {
    log->Error(0, "tracing disabled: VELMARDB_OTEL_ENDPOINT unusable", "endpoint", tracing::RedactURL(endpoint),
               "err", started.error());
    return off();
  }
  std::shared_ptr<tracing::Provider> provider = std::move(*started);

  std::vector<std::string> peers = splitAttrList(cfg.Get("VELMARDB_OTEL_TRUSTED_PEERS").value_or(""));
  const std::string shownURL = tracing::RedactURL(provider->TracesURL());
  log->Info(0, "OpenTelemetry tracing enabled for requests a trusted peer sampled", "export", shownURL,
            "bearer_token", bearer, "trusted_peers", fmt::format("{}", fmt::join(peers, ",")));
  if (peers.empty()) {
    log->Warn(0,
              "tracing is enabled but VELMARDB_OTEL_TRUSTED_PEERS is empty: no peer's trace context is honoured, so "
              "nothing will be recorded");
  }
  if (bearer && provider->TracesURL().starts_with("http://")) {
    log->Warn(0, "VELMARDB_OTEL_TOKEN_FILE is set but the endpoint is http://: the bearer token is sent unencrypted",
              "export", shownURL);
  }
  auto shutdown = [provider, log] {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kShutdownDeadline);
    if (auto st = provider->Shutdown(ctx); !st) log->Warn(0, "tracing shutdown", "err", st.error());
    cancel();
  };
  return TracingStart{provider->TraceRequest(), std::move(peers), std::move(shutdown)};
}

}  // namespace server
