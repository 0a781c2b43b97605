#include "server/tracing/otlp.h"

#include <gtest/gtest.h>

#include "server/tracing/otlp_test_reader.h"

namespace tracing {
namespace {

using testing::decodeRequest;
using testing::idText;
using testing::pbAttr;

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a;
  a.fill(b);
  return a;
}

WallTime at(std::int64_t ns) { return WallTime(std::chrono::nanoseconds(ns)); }

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string repeatHex(std::string_view byte, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += byte;
  return out;
}

// The whole request of one small span, byte for byte: the field numbers,
// wire types, nesting lengths, the 64-bit little-endian times, the
// ten-byte varint of a negative integer and the span flags.
TEST(EncodeExportRequest, GoldenBytesOfOneSpan) {
  SpanData s;
  s.Context = SpanContext{filled<16>(0x11), filled<8>(0x22), 0x01, false};
  s.Parent = filled<8>(0x33);
  s.ParentRemote = true;
  s.Name = "n";
  s.Kind = SpanKind::Server;
  s.Start = at(1);
  s.End = at(2);
  s.Attrs.push_back({"k", std::int64_t{-1}});
  const std::vector<SpanData> spans{s};

  const std::string span = "0a10" + repeatHex("11", 16) + "1208" + repeatHex("22", 8) + "2208" + repeatHex("33", 8) +
                           "2a016e" + "3002" + "390100000000000000" + "410200000000000000" +
                           "4a10" "0a016b" "120b" "18ffffffffffffffffff01" + "850101030000";
  const std::string scoped = "0a03" "0a0173" "1255" + span;
  const std::string want = "0a60" "0a00" "125c" + scoped;
  EXPECT_EQ(EncodeExportRequest({}, "s", spans), unhex(want));
}

TEST(EncodeExportRequest, DecodesToTheSpansResourceAndScope) {
  SpanData s;
  s.Context = SpanContext{filled<16>(0xab), filled<8>(0xcd), 0x01, false};
  s.Parent = filled<8>(0xef);
  s.ParentRemote = true;
  s.Name = "dbrpc.query";
  s.Kind = SpanKind::Server;
  s.Start = at(1'700'000'000'000'000'001);
  s.End = at(1'700'000'000'500'000'000);
  s.Attrs = {{"dbrpc.status", std::string("bad_request")},
             {"dbrpc.response.frames", std::int64_t{3}},
             {"dbrpc.write_blocked_ms", 1.25},
             {"dbrpc.query.order_desc", true},
             {"dbrpc.query.limit", std::int64_t{0}},
             {"dbrpc.query.order_desc", false}};
  s.Status = SpanStatus{StatusCode::Error, "bad_request"};

  SpanData child;
  child.Context = SpanContext{filled<16>(0xab), filled<8>(0x01), 0x01, false};
  child.Parent = s.Context.Span;
  child.Name = "dbrpc.phase.parse";
  child.Start = at(5);
  child.End = at(6);
  const std::vector<SpanData> spans{s, child};

  const std::vector<ResourceAttr> res{{"service.name", "velmardb"}, {"host.name", "submit01.example.org"}};
  auto got = decodeRequest(EncodeExportRequest(res, "scope-a", spans));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->resource, (std::vector<pbAttr>{{"service.name", std::string("velmardb")},
                                                {"host.name", std::string("submit01.example.org")}}));
  EXPECT_EQ(got->scope, "scope-a");
  ASSERT_EQ(got->spans.size(), 2u);

  const auto& r = got->spans[0];
  EXPECT_EQ(r.traceID, idText(s.Context.Trace));
  EXPECT_EQ(r.spanID, idText(s.Context.Span));
  EXPECT_EQ(r.parentID, idText(s.Parent));
  EXPECT_EQ(r.name, "dbrpc.query");
  EXPECT_EQ(r.kind, 2u);
  EXPECT_EQ(r.start, 1'700'000'000'000'000'001u);
  EXPECT_EQ(r.end, 1'700'000'000'500'000'000u);
  EXPECT_EQ(r.flags, 0x301u);
  ASSERT_EQ(r.attrs.size(), s.Attrs.size());
  for (std::size_t i = 0; i < s.Attrs.size(); ++i) {
    EXPECT_EQ(r.attrs[i].key, s.Attrs[i].Key) << i;
    EXPECT_EQ(r.attrs[i].value, s.Attrs[i].Value) << i;
  }
  EXPECT_EQ(r.statusCode, 2u);
  EXPECT_EQ(r.statusMessage, "bad_request");

  const auto& c = got->spans[1];
  EXPECT_EQ(c.parentID, idText(s.Context.Span));
  EXPECT_EQ(c.kind, 1u);
  EXPECT_EQ(c.flags, 0x101u) << "a local parent is known not to be remote";
  EXPECT_FALSE(c.statusCode.has_value()) << "an unset status is left out";
  EXPECT_TRUE(c.attrs.empty());
}

TEST(EncodeExportRequest, RootSpanHasNoParentField) {
  SpanData s;
  s.Context = SpanContext{filled<16>(1), filled<8>(2), 0x01, false};
  s.Name = "root";
  auto got = decodeRequest(EncodeExportRequest({}, "s", std::vector<SpanData>{s}));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->spans.size(), 1u);
  EXPECT_TRUE(got->spans[0].parentID.empty());
}

TEST(EncodeExportRequest, TextsThatAreNotUTF8GetReplacementCharacters) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xc3", "\xEF\xBF\xBD"},                                    // cut short
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SpanData s;
    s.Context = SpanContext{filled<16>(1), filled<8>(2), 0x01, false};
    s.Name = c.in;
    s.Attrs.push_back({"dbrpc.query.order_attr", c.in});
    auto got = decodeRequest(EncodeExportRequest({{"host.name", c.in}}, "s", std::vector<SpanData>{s}));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->spans.size(), 1u);
    EXPECT_EQ(got->spans[0].name, c.want);
    ASSERT_EQ(got->spans[0].attrs.size(), 1u);
    EXPECT_EQ(got->spans[0].attrs[0].value, AttrValue(c.want));
    ASSERT_EQ(got->resource.size(), 1u);
    EXPECT_EQ(got->resource[0].value, AttrValue(c.want));
  }
}

}  // namespace
}  // namespace tracing
