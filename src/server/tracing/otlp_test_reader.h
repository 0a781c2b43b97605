// A small protobuf reader for the tests of the export request: it splits a
// message into its fields, so a test can decode what the exporter sent and
// compare it with the spans it started from.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/tracing/trace.h"

namespace tracing::testing {

struct pbField {
  std::uint32_t number = 0;
  std::uint32_t wire = 0;
  std::uint64_t scalar = 0;  // varint, fixed64 and fixed32 values
  std::string bytes;         // length-delimited values
};

// The fields of a message in their order; nothing when it is malformed.
inline std::optional<std::vector<pbField>> pbParse(std::string_view in) {
  std::vector<pbField> out;
  std::size_t i = 0;
  auto varint = [&](std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (i >= in.size()) return false;
      const auto b = static_cast<unsigned char>(in[i++]);
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  auto fixed = [&](std::uint64_t& v, std::size_t n) {
    if (in.size() - i < n) return false;
    v = 0;
    for (std::size_t k = 0; k < n; ++k) v |= std::uint64_t{static_cast<unsigned char>(in[i + k])} << (8 * k);
    i += n;
    return true;
  };
  while (i < in.size()) {
    std::uint64_t tag = 0;
    if (!varint(tag)) return std::nullopt;
    pbField f;
    f.number = static_cast<std::uint32_t>(tag >> 3);
    f.wire = static_cast<std::uint32_t>(tag & 7);
    bool ok = false;
    switch (f.wire) {
      case 0: ok = varint(f.scalar); break;
      case 1: ok = fixed(f.scalar, 8); break;
      case 5: ok = fixed(f.scalar, 4); break;
      case 2: {
        std::uint64_t n = 0;
        ok = varint(n) && n <= in.size() - i;
        if (ok) {
          f.bytes = std::string(in.substr(i, n));
          i += n;
        }
        break;
      }
      default: break;
    }
    if (!ok) return std::nullopt;
    out.push_back(std::move(f));
  }
  return out;
}

// The fields numbered n, in order.
inline std::vector<pbField> pbAll(const std::vector<pbField>& m, std::uint32_t n) {
  std::vector<pbField> out;
  for (const auto& f : m)
    if (f.number == n) out.push_back(f);
  return out;
}

inline std::optional<pbField> pbOne(const std::vector<pbField>& m, std::uint32_t n) {
  auto all = pbAll(m, n);
  if (all.size() != 1) return std::nullopt;
  return all[0];
}

// An attribute value as it was sent.
inline std::optional<AttrValue> pbAnyValue(const std::string& bytes) {
  auto m = pbParse(bytes);
  if (!m || m->size() != 1) return std::nullopt;
  const pbField& f = (*m)[0];
  switch (f.number) {
    case 1: return AttrValue{f.bytes};
    case 2: return AttrValue{f.scalar != 0};
    case 3: return AttrValue{static_cast<std::int64_t>(f.scalar)};
    case 4: {
      double d;
      std::memcpy(&d, &f.scalar, sizeof d);
      return AttrValue{d};
    }
    default: return std::nullopt;
  }
}

// A decoded key and value.
struct pbAttr {
  std::string key;
  AttrValue value;
  bool operator==(const pbAttr&) const = default;
};

inline std::vector<pbAttr> pbAttrs(const std::vector<pbField>& m, std::uint32_t n) {
  std::vector<pbAttr> out;
  for (const auto& f : pbAll(m, n)) {
    auto kv = pbParse(f.bytes);
    if (!kv) continue;
    auto key = pbOne(*kv, 1);
    auto value = pbOne(*kv, 2);
    if (!key || !value) continue;
    if (auto v = pbAnyValue(value->bytes)) out.push_back({key->bytes, *v});
  }
  return out;
}

// One exported span, decoded.
struct decodedSpan {
  std::string traceID, spanID, parentID, name;
  std::uint64_t kind = 0, start = 0, end = 0, flags = 0;
  std::vector<pbAttr> attrs;
  std::optional<std::uint64_t> statusCode;
  std::string statusMessage;
};

// What an export request carried.
struct decodedRequest {
  std::vector<pbAttr> resource;
  std::string scope;
  std::vector<decodedSpan> spans;
};

// The request's single resource and scope with their spans; nothing when
// the request has another shape or does not parse.
inline std::optional<decodedRequest> decodeRequest(std::string_view body) {
  auto req = pbParse(body);
  if (!req) return std::nullopt;
  auto rsField = pbOne(*req, 1);
  if (!rsField) return std::nullopt;
  auto rs = pbParse(rsField->bytes);
  if (!rs) return std::nullopt;
  decodedRequest out;
  if (auto res = pbOne(*rs, 1)) {
    auto resMsg = pbParse(res->bytes);
    if (!resMsg) return std::nullopt;
    out.resource = pbAttrs(*resMsg, 1);
  }
  auto ssField = pbOne(*rs, 2);
  if (!ssField) return std::nullopt;
  auto ss = pbParse(ssField->bytes);
  if (!ss) return std::nullopt;
  if (auto sc = pbOne(*ss, 1)) {
    auto scMsg = pbParse(sc->bytes);
    if (!scMsg) return std::nullopt;
    if (auto name = pbOne(*scMsg, 1)) out.scope = name->bytes;
  }
  for (const auto& sf : pbAll(*ss, 2)) {
    auto s = pbParse(sf.bytes);
    if (!s) return std::nullopt;
    decodedSpan d;
    auto text = [&](std::uint32_t n) {
      auto f = pbOne(*s, n);
      return f ? f->bytes : std::string();
    };
    auto num = [&](std::uint32_t n) {
      auto f = pbOne(*s, n);
      return f ? f->scalar : 0;
    };
    d.traceID = text(1);
    d.spanID = text(2);
    d.parentID = text(4);
    d.name = text(5);
    d.kind = num(6);
    d.start = num(7);
    d.end = num(8);
    d.flags = num(16);
    d.attrs = pbAttrs(*s, 9);
    if (auto st = pbOne(*s, 15)) {
      auto stMsg = pbParse(st->bytes);
      if (!stMsg) return std::nullopt;
      auto code = pbOne(*stMsg, 3);
      d.statusCode = code ? code->scalar : 0;
      if (auto msg = pbOne(*stMsg, 2)) d.statusMessage = msg->bytes;
    }
    out.spans.push_back(std::move(d));
  }
  return out;
}

template <std::size_t N>
std::string idText(const std::array<std::uint8_t, N>& id) {
  return {reinterpret_cast<const char*>(id.data()), N};
}

}  // namespace tracing::testing
