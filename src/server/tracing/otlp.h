// The OTLP trace export request in its protobuf binary form: ended spans
// under one resource and one instrumentation scope, as a collector's
// /v1/traces endpoint takes them. Only what the server's spans carry is
// written: ids, parent, name, kind, times, attributes, status and flags.
//
// Texts that are not valid UTF-8 have each bad byte replaced by U+FFFD: a
// collector refuses a whole request over one bad string, so one request's
// attribute must not lose the batch.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/tracing/trace.h"

namespace tracing {

// One attribute of the resource that produced the spans.
struct ResourceAttr {
  std::string Key;
  std::string Value;
};

// Encodes export requests in buffers that keep their room from one request
// to the next, so that a steady stream of batches allocates nothing. Not
// safe for concurrent use.
class ExportRequestEncoder {
 public:
  // The serialized export request of spans; valid until the next call.
  [[nodiscard]] const std::string& Encode(const std::vector<ResourceAttr>& resource, std::string_view scopeName,
                                          std::span<const SpanData> spans);

 private:
  // Appends the Span message of s to scoped_.
  void putSpan(const SpanData& s);

  std::string out_;       // the request
  std::string resource_;  // the Resource message
  std::string scoped_;    // the ScopeSpans message
  std::string span_;      // one Span message
  std::string kv_;        // one KeyValue message, or the scope's
  std::string value_;     // one AnyValue or Status message
};

// The serialized export request of spans.
[[nodiscard]] std::string EncodeExportRequest(const std::vector<ResourceAttr>& resource, std::string_view scopeName,
                                              std::span<const SpanData> spans);

}  // namespace tracing
