#include "server/tracing/provider.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"
#include "server/tracing/export.h"
#include "server/tracing/request_span.h"
#include "tolvan/addresses/addresses.h"

namespace tracing {
namespace {

// The text of one part of a parsed URL; empty when it has none.
std::string urlPart(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

struct urlHandle {
  CURLU* u = curl_url();
  ~urlHandle() { curl_url_cleanup(u); }
};

std::string systemHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

base::Result<std::string> ResolveEndpoint(std::string_view raw) {
  const std::string quoted = base::Quote(RedactURL(raw));
  const std::string text(base::TrimSpace(raw));
  urlHandle h;
  if (h.u == nullptr) return std::unexpected(base::Errorf("tracing: endpoint {}: out of memory", quoted));
  const CURLUcode rc = text.find('\0') != std::string::npos
                           ? CURLUE_MALFORMED_INPUT
                           : curl_url_set(h.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return std::unexpected(
        base::Error::Wrap(fmt::format("tracing: endpoint {}", quoted), base::Error::New(curl_url_strerror(rc))));
  }
  // The parser takes "http:///x" for host "x"; a host must be written where
  // a host belongs.
  const auto [from, end] = authorityOf(text);
  std::string_view hostPort = std::string_view(text).substr(from, end - from);
  if (auto at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);
  const std::string scheme = base::AsciiLower(urlPart(h.u, CURLUPART_SCHEME));
  if ((scheme != "http" && scheme != "https") || from == 0 || hostPort.empty() || hostPort[0] == ':' ||
      urlPart(h.u, CURLUPART_HOST).empty())
    return std::unexpected(base::Errorf("tracing: endpoint {}: want an http:// or https:// URL with a host", quoted));
  constexpr std::string_view kTracesPath = "/v1/traces";
  std::string path = urlPart(h.u, CURLUPART_PATH);
  if (!path.ends_with(kTracesPath)) {
    if (path.ends_with('/')) path.pop_back();
    path += kTracesPath;
    if (curl_url_set(h.u, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK)
      return std::unexpected(base::Errorf("tracing: endpoint {}: cannot set the path", quoted));
  }
  std::string url = urlPart(h.u, CURLUPART_URL);
  if (url.empty()) return std::unexpected(base::Errorf("tracing: endpoint {}: cannot form the URL", quoted));
  return url;
}

Getenv ProcessEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::vector<ResourceAttr> resourceAttrs(std::string_view version, std::string_view host, const Getenv& getenv) {
  std::vector<ResourceAttr> out;
  out.push_back({"service.name", "velmardb"});
  if (!version.empty()) out.push_back({"service.version", std::string(version)});
  std::string hostName(host);
  if (hostName.empty()) hostName = systemHostName();
  if (!hostName.empty()) out.push_back({"host.name", std::move(hostName)});

  const std::string env = getenv("OTEL_RESOURCE_ATTRIBUTES").value_or("");
  std::vector<ResourceAttr> fromEnv;
  std::size_t start = 0;
  while (start <= env.size()) {
    const std::size_t comma = std::min(env.find(',', start), env.size());
    const std::string_view entry = std::string_view(env).substr(start, comma - start);
    start = comma + 1;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(entry.substr(0, eq));
    // A value with a malformed %XX escape is left out.
    auto value = tolvan::addresses::urlDecode(base::TrimSpace(entry.substr(eq + 1)));
    if (key.empty() || !value) continue;
    bool ours = false;
    for (const auto& a : out) ours = ours || a.Key == key;
    if (ours) continue;
    // A key written twice keeps its last value, in its first place.
    auto same = std::find_if(fromEnv.begin(), fromEnv.end(), [&](const ResourceAttr& a) { return a.Key == key; });
    if (same != fromEnv.end()) {
      same->Value = std::move(*value);
    } else {
      fromEnv.push_back({std::string(key), std::move(*value)});
    }
  }
  out.insert(out.end(), std::make_move_iterator(fromEnv.begin()), std::make_move_iterator(fromEnv.end()));
  return out;
}

Provider::Provider(std::string tracesURL, std::shared_ptr<BatchSpanProcessor> processor)
    : tracesURL_(std::move(tracesURL)),
      processor_(std::move(processor)),
      tracer_(std::make_shared<const Tracer>(processor_)),
      hook_(Hook(*this)) {}

base::Status Provider::Shutdown(const base::ContextPtr& ctx) { return processor_->Shutdown(ctx); }

base::Result<std::unique_ptr<Provider>> Start(std::string_view endpoint, std::string_view version,
                                              std::string_view host, std::function<void(const base::Error&)> onError,
                                              std::string token, const Getenv& getenv) {
  if (endpoint.empty()) return std::unexpected(base::Error::New("tracing: no endpoint"));
  VELMAR_ASSIGN_OR_RETURN(std::string url, ResolveEndpoint(endpoint));

  HTTPExporterOptions eo;
  eo.URL = url;
  eo.Token = std::move(token);
  eo.CAFile = getenv("OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE").value_or("");
  if (eo.CAFile.empty()) eo.CAFile = getenv("OTEL_EXPORTER_OTLP_CERTIFICATE").value_or("");
  if (!eo.CAFile.empty() && ::access(eo.CAFile.c_str(), R_OK) != 0) {
    return std::unexpected(base::Errorf("tracing: OTLP exporter: certificate file {}: {}", eo.CAFile,
                                        std::strerror(errno)));
  }
  eo.Resource = resourceAttrs(version, host, getenv);
  eo.Scope = std::string(kScopeName);
  auto processor = std::make_shared<BatchSpanProcessor>(std::make_shared<HTTPExporter>(std::move(eo)),
                                                        BatchOptionsFromEnv(getenv), std::move(onError));
  return std::make_unique<Provider>(std::move(url), std::move(processor));
}

rovel::dbrpc::TraceHook Hook(const Provider& provider) { return requestHook(provider.tracer()); }

}  // namespace tracing
