/*
 * Turns trace contexts into traceparent text and back, and carries them in a context. Parsing
 * checks length, version and dashes before it decodes the ids, and a failure at any step gives the
 * zero context with false. The hex helpers check no lengths of their own, so ParseTraceParent must
 * test the size first.
 */
#include "tolvan/rpctrace/rpctrace.h"

#include <memory>

namespace tolvan::rpctrace {
namespace {

// The address of this constant is the context key; its value plays no part.
constexpr char kTraceKey = 0;
constexpr char kHex[] = "0123456789abcdef";

// Upper-case digits give -1 like other foreign characters, since a traceparent is lower case.
int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Needs at least two characters. "a1" gives 10 * 16 + 1 = 161.
std::pair<uint8_t, bool> hexByte(std::string_view s) {
  int hi = hexNibble(s[0]), lo = hexNibble(s[1]);
  if (hi < 0 || lo < 0) return {0, false};
  return {static_cast<uint8_t>(hi * 16 + lo), true};
}

// Needs 2 * N characters. On failure out may be partly filled, so the caller has to drop it.
template <size_t N>
bool hexBytes(std::string_view s, std::array<uint8_t, N>& out) {
  for (size_t i = 0; i < N; i++) {
    auto [b, ok] = hexByte(s.substr(2 * i, 2));
    if (!ok) return false;
    out[i] = b;
  }
  return true;
}

template <size_t N>
bool allZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

bool TraceContext::IsValid() const { return !allZero(TraceID) && !allZero(SpanID); }

std::string TraceContext::TraceParent() const {
  std::string out = "00-";
  // The high half goes first: 0xa0 gives 'a', then '0'.
  for (uint8_t b : TraceID) (out += kHex[b >> 4]) += kHex[b & 15];
  out += '-';
  for (uint8_t b : SpanID) (out += kHex[b >> 4]) += kHex[b & 15];
  out += '-';
  (out += kHex[Flags >> 4]) += kHex[Flags & 15];
  return out;
}

std::pair<TraceContext, bool> ParseTraceParent(std::string_view t) {
  // 55 is 2 + 1 + 32 + 1 + 16 + 1 + 2. Version 00 must have exactly that length; a later version
  // may add fields after a further dash at index 55.
  if (t.size() < 55) return {};
  auto [version, ok] = hexByte(t.substr(0, 2));
  if (!ok || version == 0xff) return {};
  if (version == 0 && t.size() != 55) return {};
  if (version != 0 && t.size() > 55 && t[55] != '-') return {};
  if (t[2] != '-' || t[35] != '-' || t[52] != '-') return {};
  TraceContext tc;
  if (!hexBytes(t.substr(3, 32), tc.TraceID) || !hexBytes(t.substr(36, 16), tc.SpanID)) return {};
  auto [flags, fok] = hexByte(t.substr(53, 2));
  if (!fok) return {};
  tc.Flags = flags;
  if (!tc.IsValid()) return {};
  return {tc, true};
}

base::ContextPtr ContextWithTraceContext(const base::ContextPtr& ctx, const TraceContext& tc) {
  return base::Context::WithValue(ctx, &kTraceKey, std::make_shared<const TraceContext>(tc));
}

TraceContext TraceContextFrom(const base::ContextPtr& ctx) {
  const void* v = ctx->Value(&kTraceKey);
  return v ? *static_cast<const TraceContext*>(v) : TraceContext{};
}

std::string_view String(ErrorClass c) {
  switch (c) {
    case ErrorClass::kOK: return "ok";
    case ErrorClass::kDial: return "dial";
    case ErrorClass::kHandshake: return "handshake";
    case ErrorClass::kDenied: return "denied";
    case ErrorClass::kCanceled: return "canceled";
    case ErrorClass::kHandler: return "handler";
  }
  return "unknown";
}

}  // namespace tolvan::rpctrace
