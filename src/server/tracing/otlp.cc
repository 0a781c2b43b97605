#include "server/tracing/otlp.h"

#include <bit>
#include <cstdint>

#include <utf8proc.h>

namespace tracing {
namespace {

// Protobuf wire types.
enum Wire : std::uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

// Field numbers of the messages written.
namespace request {
constexpr std::uint32_t kResourceSpans = 1;
}
namespace resourceSpans {
constexpr std::uint32_t kResource = 1, kScopeSpans = 2;
}
namespace resource {
constexpr std::uint32_t kAttributes = 1;
}
namespace scopeSpans {
constexpr std::uint32_t kScope = 1, kSpans = 2;
}
namespace scope {
constexpr std::uint32_t kName = 1;
}
namespace span {
constexpr std::uint32_t kTraceID = 1, kSpanID = 2, kParentSpanID = 4, kName = 5, kKind = 6, kStart = 7, kEnd = 8,
                        kAttributes = 9, kStatus = 15, kFlags = 16;
}
namespace status {
constexpr std::uint32_t kMessage = 2, kCode = 3;
}
namespace keyValue {
constexpr std::uint32_t kKey = 1, kValue = 2;
}
namespace anyValue {
constexpr std::uint32_t kString = 1, kBool = 2, kInt = 3, kDouble = 4;
}

// Span kinds and status codes as the messages number them.
constexpr std::uint64_t kKindInternal = 1, kKindServer = 2;
constexpr std::uint64_t kStatusError = 2;
// Span flags past the trace flags: the parent's remoteness is known, and it
// is remote.
constexpr std::uint32_t kFlagHasIsRemote = 0x100, kFlagIsRemote = 0x200;

void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void putTag(std::string& out, std::uint32_t field, Wire wire) { putVarint(out, (std::uint64_t{field} << 3) | wire); }

void putBytes(std::string& out, std::uint32_t field, std::string_view bytes) {
  putTag(out, field, kLength);
  putVarint(out, bytes.size());
  out.append(bytes);
}

// Where the first byte of s from `from` on that does not begin a valid UTF-8
// sequence stands; s.size() when there is none.
std::size_t validUpTo(std::string_view s, std::size_t from) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  while (from < s.size()) {
    utf8proc_int32_t cp;
    const auto n = utf8proc_iterate(p + from, static_cast<utf8proc_ssize_t>(s.size() - from), &cp);
    if (n < 0) return from;
    from += static_cast<std::size_t>(n);
  }
  return from;
}

// s with each byte that does not begin a valid UTF-8 sequence as U+FFFD.
void putText(std::string& out, std::uint32_t field, std::string_view s) {
  std::size_t bad = validUpTo(s, 0);
  if (bad == s.size()) return putBytes(out, field, s);
  std::string fixed(s.substr(0, bad));
  while (bad < s.size()) {
    fixed += "\xEF\xBF\xBD";
    const std::size_t end = validUpTo(s, bad + 1);
    fixed.append(s.substr(bad + 1, end - bad - 1));
    bad = end;
  }
  putBytes(out, field, fixed);
}

void putUint(std::string& out, std::uint32_t field, std::uint64_t v) {
  putTag(out, field, kVarint);
  putVarint(out, v);
}

void putFixed64(std::string& out, std::uint32_t field, std::uint64_t v) {
  putTag(out, field, kFixed64);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putFixed32(std::string& out, std::uint32_t field, std::uint32_t v) {
  putTag(out, field, kFixed32);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

template <std::size_t N>
std::string_view idBytes(const std::array<std::uint8_t, N>& id) {
  return {reinterpret_cast<const char*>(id.data()), N};
}

std::string anyValueOf(const AttrValue& v) {
  std::string out;
  if (const auto* s = std::get_if<std::string>(&v)) {
    putText(out, anyValue::kString, *s);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    putUint(out, anyValue::kInt, static_cast<std::uint64_t>(*i));
  } else if (const auto* d = std::get_if<double>(&v)) {
    putFixed64(out, anyValue::kDouble, std::bit_cast<std::uint64_t>(*d));
  } else {
    putUint(out, anyValue::kBool, std::get<bool>(v) ? 1 : 0);
  }
  return out;
}

void putKeyValue(std::string& out, std::uint32_t field, std::string_view key, const std::string& value) {
  std::string kv;
  putText(kv, keyValue::kKey, key);
  putBytes(kv, keyValue::kValue, value);
  putBytes(out, field, kv);
}

std::uint64_t unixNanos(WallTime t) {
  const auto n = t.time_since_epoch().count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

template <std::size_t N>
bool allZero(const std::array<std::uint8_t, N>& a) {
  for (auto b : a)
    if (b != 0) return false;
  return true;
}

std::string spanMessage(const SpanData& s) {
  std::string out;
  putBytes(out, span::kTraceID, idBytes(s.Context.Trace));
  putBytes(out, span::kSpanID, idBytes(s.Context.Span));
  if (!allZero(s.Parent)) putBytes(out, span::kParentSpanID, idBytes(s.Parent));
  putText(out, span::kName, s.Name);
  putUint(out, span::kKind, s.Kind == SpanKind::Server ? kKindServer : kKindInternal);
  putFixed64(out, span::kStart, unixNanos(s.Start));
  putFixed64(out, span::kEnd, unixNanos(s.End));
  for (const Attribute& a : s.Attrs) putKeyValue(out, span::kAttributes, a.Key, anyValueOf(a.Value));
  if (s.Status.Code == StatusCode::Error) {
    std::string st;
    if (!s.Status.Description.empty()) putText(st, status::kMessage, s.Status.Description);
    putUint(st, status::kCode, kStatusError);
    putBytes(out, span::kStatus, st);
  }
  putFixed32(out, span::kFlags, s.Context.Flags | kFlagHasIsRemote | (s.ParentRemote ? kFlagIsRemote : 0));
  return out;
}

}  // namespace

std::string EncodeExportRequest(const std::vector<ResourceAttr>& resourceAttrs, std::string_view scopeName,
                                std::span<const SpanData> spans) {
  std::string res;
  for (const ResourceAttr& a : resourceAttrs) {
    std::string v;
    putText(v, anyValue::kString, a.Value);
    putKeyValue(res, resource::kAttributes, a.Key, v);
  }
  std::string sc;
  putText(sc, scope::kName, scopeName);

  std::string scoped;
  putBytes(scoped, scopeSpans::kScope, sc);
  for (const SpanData& s : spans) putBytes(scoped, scopeSpans::kSpans, spanMessage(s));

  std::string rs;
  putBytes(rs, resourceSpans::kResource, res);
  putBytes(rs, resourceSpans::kScopeSpans, scoped);

  std::string out;
  putBytes(out, request::kResourceSpans, rs);
  return out;
}

}  // namespace tracing
