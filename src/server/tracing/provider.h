// Request tracing as the server runs it: the export endpoint resolved from
// the configured text, the resource that names this server in every trace,
// a tracer whose ended spans go through the batch processor to the OTLP HTTP
// exporter, and the request hook over that tracer.
//
// Spans are only ever children of a caller's sampled context (the tracer's
// parent-based sampling); the server starts no trace of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/dbrpc/server/server.h"
#include "server/tracing/batch.h"
#include "server/tracing/otlp.h"
#include "server/tracing/trace.h"

namespace tracing {

// The instrumentation scope of every span the server exports.
inline constexpr std::string_view kScopeName = "velmardb/tracing";

// The export URL of an endpoint text: trimmed, an http or https URL with a
// host, with "/v1/traces" appended to its path unless the path ends with it
// (one trailing "/" of the path is dropped first). Errors quote the text with
// any password shown as "***".
[[nodiscard]] base::Result<std::string> ResolveEndpoint(std::string_view raw);

using Getenv = std::function<std::optional<std::string>(const char*)>;
// The process environment.
[[nodiscard]] Getenv ProcessEnv();

// The resource attributes: service.name "velmardb", service.version (left
// out when empty), host.name (host, else the system's host name, left out
// when both are empty), over the entries of OTEL_RESOURCE_ATTRIBUTES
// ("key=value" separated by commas, values percent-encoded; entries that are
// not of that form are skipped), ours winning on a clash.
[[nodiscard]] std::vector<ResourceAttr> resourceAttrs(std::string_view version, std::string_view host,
                                                      const Getenv& getenv);

class Provider {
 public:
  Provider(std::string tracesURL, std::shared_ptr<BatchSpanProcessor> processor);

  // The resolved export URL, as sent (a password in it included).
  [[nodiscard]] const std::string& TracesURL() const { return tracesURL_; }
  [[nodiscard]] rovel::dbrpc::TraceHook TraceRequest() const { return hook_; }
  [[nodiscard]] std::shared_ptr<const Tracer> tracer() const { return tracer_; }
  // Flushes the queued spans and stops exporting, within ctx.
  [[nodiscard]] base::Status Shutdown(const base::ContextPtr& ctx);

 private:
  std::string tracesURL_;
  std::shared_ptr<BatchSpanProcessor> processor_;
  std::shared_ptr<const Tracer> tracer_;
  rovel::dbrpc::TraceHook hook_;
};

// Tracing to endpoint. onError receives each batch that could not be
// exported (from the export task); token, when not empty, is sent as a
// bearer token with every export. The batch settings follow OTEL_BSP_*, and
// OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE (or OTEL_EXPORTER_OTLP_CERTIFICATE)
// names the authorities an https collector's certificate is checked against.
[[nodiscard]] base::Result<std::unique_ptr<Provider>> Start(std::string_view endpoint, std::string_view version,
                                                            std::string_view host,
                                                            std::function<void(const base::Error&)> onError,
                                                            std::string token, const Getenv& getenv = ProcessEnv());

// The request hook over the provider's tracer.
[[nodiscard]] rovel::dbrpc::TraceHook Hook(const Provider& provider);

}  // namespace tracing
