// The trace context that travels with a command (a W3C traceparent value, sent
// in the handshake attribute "TraceParent") and the classes in which a command's
// outcome is reported to tracing hooks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"

namespace tolvan::rpctrace {

struct TraceContext {
  std::array<uint8_t, 16> TraceID{};
  std::array<uint8_t, 8> SpanID{};
  uint8_t Flags = 0;

  // Neither id is all zero.
  bool IsValid() const;
  bool Sampled() const { return (Flags & 1) != 0; }
  // "00-<32 hex>-<16 hex>-<2 hex>", lower case, 55 characters.
  std::string TraceParent() const;
  friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

// The context of a traceparent text, or (zero, false) when it is not one.
std::pair<TraceContext, bool> ParseTraceParent(std::string_view text);

// A derived context holding tc; TraceContextFrom reads it back (zero when none).
base::ContextPtr ContextWithTraceContext(const base::ContextPtr& ctx, const TraceContext& tc);
TraceContext TraceContextFrom(const base::ContextPtr& ctx);

enum class ErrorClass : uint8_t { kOK = 0, kDial = 1, kHandshake = 2, kDenied = 3, kCanceled = 4, kHandler = 5 };
std::string_view String(ErrorClass c);

}  // namespace tolvan::rpctrace
