// Sending batches of ended spans to a collector. SpanExporter is what the
// batch processor drives; HTTPExporter posts each batch as one OTLP protobuf
// request over HTTP or HTTPS with libcurl.
//
// The export URL may carry a user and password; it is sent as given, and
// every error text shows it with the password as "***". The bearer token is
// sent in the Authorization header only and appears in no error.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/tracing/otlp.h"
#include "server/tracing/trace.h"

namespace tracing {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Delivers one batch, retrying what may succeed later, until it is
  // delivered, refused for good, or ctx ends. Called by one task at a time.
  [[nodiscard]] virtual base::Status Export(const base::ContextPtr& ctx, std::span<const SpanData> spans) = 0;
};

struct HTTPExporterOptions {
  std::string URL;    // the full export URL, path included
  std::string Token;  // empty: no Authorization header
  // A PEM file of certificate authorities to trust for https; empty: the
  // system's.
  std::string CAFile;
  std::vector<ResourceAttr> Resource;
  std::string Scope;  // the instrumentation scope of every span
  // One request's limit, connecting included.
  std::chrono::milliseconds Timeout{10000};
  // The first wait before a retry; each later one doubles, up to MaxBackoff.
  // A collector's Retry-After of seconds replaces the wait, up to MaxBackoff.
  std::chrono::milliseconds Backoff{5000};
  std::chrono::milliseconds MaxBackoff{30000};
};

struct curlEasyCleanup {
  void operator()(void* handle) const;
};

// Export is called by one thread at a time (the batch processor's worker):
// it reuses its buffers and its handle.
class HTTPExporter final : public SpanExporter {
 public:
  explicit HTTPExporter(HTTPExporterOptions opts);
  // Answers of 429, 502, 503 and 504 and failures to connect or to get an
  // answer in time are retried while ctx lasts (no retry is begun that the
  // deadline would cut off); any other answer outside 2xx fails the batch
  // at once.
  [[nodiscard]] base::Status Export(const base::ContextPtr& ctx, std::span<const SpanData> spans) override;

 private:
  HTTPExporterOptions opts_;
  std::string shownURL_;
  // Kept from batch to batch: the encoder's buffers and the handle's open
  // connection to the collector.
  ExportRequestEncoder encoder_;
  std::unique_ptr<void, curlEasyCleanup> handle_;
};

// url with the password of its user part, if any, shown as "***": the form
// of an export URL in log lines and errors.
[[nodiscard]] std::string RedactURL(std::string_view url);

// Where the authority of url (user part, host and port) stands: from after
// "://" (or the start, without one) up to the first "/", "?" or "#".
struct urlAuthority {
  std::size_t from = 0;
  std::size_t end = 0;
};
[[nodiscard]] urlAuthority authorityOf(std::string_view url);

}  // namespace tracing
