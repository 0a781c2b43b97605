/*
 * Tests the trace context's text form, its way through a context, and the error class names. The
 * round trip fixes the exact text, and the table takes one valid text and spoils a single property
 * per row.
 */
#include "tolvan/rpctrace/rpctrace.h"

#include <gtest/gtest.h>

namespace tolvan::rpctrace {
namespace {

TEST(TraceContext, RoundTrip) {
  TraceContext tc;
  // The bytes run from 0xa0 to 0xaf, so both hex halves and the byte order show in the text.
  for (int i = 0; i < 16; i++) tc.TraceID[i] = static_cast<uint8_t>(0xa0 + i);
  for (int i = 0; i < 8; i++) tc.SpanID[i] = static_cast<uint8_t>(i + 1);
  tc.Flags = 1;
  std::string t = tc.TraceParent();
  EXPECT_EQ(t, "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0102030405060708-01");
  auto [back, ok] = ParseTraceParent(t);
  EXPECT_TRUE(ok);
  EXPECT_EQ(back, tc);
  EXPECT_TRUE(back.Sampled());
  auto ctx = ContextWithTraceContext(base::Context::Background(), tc);
  EXPECT_EQ(TraceContextFrom(ctx), tc);
  // A context without the value gives the zero trace context, which is not valid.
  EXPECT_FALSE(TraceContextFrom(base::Context::Background()).IsValid());
}

TEST(TraceContext, Parse) {
  const std::string ok00 = "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0102030405060708-01";
  // Changing the second character makes version 01, which may carry "-abcd" after the flags but
  // not "xabcd"; version 00 may carry nothing more.
  std::string v01 = ok00;
  v01[1] = '1';
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {ok00, true},
      {v01, true},
      {ok00 + "-", false},
      {v01 + "-abcd", true},
      {v01 + "xabcd", false},
      {"ff" + ok00.substr(2), false},
      {"00-00000000000000000000000000000000-0102030405060708-01", false},
      {"00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0000000000000000-01", false},
      {"00-A0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0102030405060708-01", false},
      {ok00.substr(0, 54), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTraceParent(c.text).second, c.ok) << c.text;
}

TEST(ErrorClass, Texts) {
  EXPECT_EQ(String(ErrorClass::kOK), "ok");
  EXPECT_EQ(String(ErrorClass::kHandler), "handler");
  EXPECT_EQ(String(static_cast<ErrorClass>(6)), "unknown");
}

}  // namespace
}  // namespace tolvan::rpctrace
