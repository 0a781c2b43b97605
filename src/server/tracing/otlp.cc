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
  // Plain ASCII, which nearly every text is, needs no decoding.
  while (from < s.size() && static_cast<unsigned char>(s[from]) < 0x80) ++from;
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

// The AnyValue message of v, in out.
void anyValueOf(std::string& out, const AttrValue& v) {
  out.clear();
  if (const auto* s = std::get_if<std::string>(&v)) {
    putText(out, anyValue::kString, *s);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    putUint(out, anyValue::kInt, static_cast<std::uint64_t>(*i));
  } else if (const auto* d = std::get_if<double>(&v)) {
    putFixed64(out, anyValue::kDouble, std::bit_cast<std::uint64_t>(*d));
  } else {
    putUint(out, anyValue::kBool, std::get<bool>(v) ? 1 : 0);
  }
}

// kv: where the KeyValue message is built.
void putKeyValue(std::string& out, std::uint32_t field, std::string_view key, std::string_view value,
                 std::string& kv) {
  kv.clear();
  putText(kv, keyValue::kKey, key);
  putBytes(kv, keyValue::kValue, value);
  putBytes(out, field, kv);
}

std::size_t varintSize(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// The size of a length-delimited field of n bytes.
std::size_t bytesFieldSize(std::uint32_t field, std::size_t n) {
  return varintSize((std::uint64_t{field} << 3) | kLength) + varintSize(n) + n;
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

}  // namespace

void ExportRequestEncoder::putSpan(const SpanData& s) {
  std::string& out = span_;
  out.clear();
  putBytes(out, span::kTraceID, idBytes(s.Context.Trace));
  putBytes(out, span::kSpanID, idBytes(s.Context.Span));
  if (!allZero(s.Parent)) putBytes(out, span::kParentSpanID, idBytes(s.Parent));
  putText(out, span::kName, s.Name);
  putUint(out, span::kKind, s.Kind == SpanKind::Server ? kKindServer : kKindInternal);
  putFixed64(out, span::kStart, unixNanos(s.Start));
  putFixed64(out, span::kEnd, unixNanos(s.End));
  for (const Attribute& a : s.Attrs) {
    anyValueOf(value_, a.Value);
    putKeyValue(out, span::kAttributes, a.Key, value_, kv_);
  }
  if (s.Status.Code == StatusCode::Error) {
    value_.clear();
    if (!s.Status.Description.empty()) putText(value_, status::kMessage, s.Status.Description);
    putUint(value_, status::kCode, kStatusError);
    putBytes(out, span::kStatus, value_);
  }
  putFixed32(out, span::kFlags, s.Context.Flags | kFlagHasIsRemote | (s.ParentRemote ? kFlagIsRemote : 0));
  putBytes(scoped_, scopeSpans::kSpans, out);
}

const std::string& ExportRequestEncoder::Encode(const std::vector<ResourceAttr>& resourceAttrs,
                                                std::string_view scopeName, std::span<const SpanData> spans) {
  std::string& res = resource_;
  res.clear();
  for (const ResourceAttr& a : resourceAttrs) {
    value_.clear();
    putText(value_, anyValue::kString, a.Value);
    putKeyValue(res, resource::kAttributes, a.Key, value_, kv_);
  }
  kv_.clear();
  putText(kv_, scope::kName, scopeName);
  scoped_.clear();
  putBytes(scoped_, scopeSpans::kScope, kv_);
  for (const SpanData& s : spans) putSpan(s);

  // The ResourceSpans message is written straight into the request, its
  // size reckoned beforehand, so that the spans are copied only once.
  out_.clear();
  putTag(out_, request::kResourceSpans, kLength);
  putVarint(out_, bytesFieldSize(resourceSpans::kResource, res.size()) +
                      bytesFieldSize(resourceSpans::kScopeSpans, scoped_.size()));
  putBytes(out_, resourceSpans::kResource, res);
  putBytes(out_, resourceSpans::kScopeSpans, scoped_);
  return out_;
}

std::string EncodeExportRequest(const std::vector<ResourceAttr>& resourceAttrs, std::string_view scopeName,
                                std::span<const SpanData> spans) {
  ExportRequestEncoder e;
  return e.Encode(resourceAttrs, scopeName, spans);
}

}  // namespace tracing
