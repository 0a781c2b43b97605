/*
 * Tests of the broker dial's helpers and of how a dial ends. The route, version, text and id tests
 * call pure functions and need no network. The last test runs a real Dial against a loopback port
 * with a slow socket hook, then reads the shared counter of running attempts.
 */
#include "tolvan/qrb/qrb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "tolvan/addresses/addresses.h"
#include "tolvan/security/security.h"

namespace tolvan::qrb {
namespace {

TEST(QRB, NestedRoutes) {
  struct Case {
    std::string raw, entry, qrbid, route;
    bool ok;
  };
  // In the second row blanks are trimmed and the empty hop between two # signs is dropped, so the
  // route is "42" alone.
  const Case cases[] = {
      {"<10.0.0.5:4080>#17#42#9", "10.0.0.5:4080", "17", "42 9", true},
      {" <10.0.0.5:4080> # 17 # # 42 ", "10.0.0.5:4080", "17", "42", true},
      {"10.0.0.5:4080#17", "10.0.0.5:4080", "17", "", true},
      {"#17#42", "", "17", "42", false},
      {"a:1#", "a:1", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = splitFlatEntryAndRoute(c.raw);
    EXPECT_EQ(r.ok, c.ok) << c.raw;
    // The parts are compared just for accepted routes; for a refused one the row's other columns
    // are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(r.entry, c.entry) << c.raw;
    EXPECT_EQ(r.qrbid, c.qrbid) << c.raw;
    EXPECT_EQ(r.route, c.route) << c.raw;
  }
}

TEST(QRB, StreamingVersions) {
  // The first relaying version is 25.13.0, so 25.12.9 falls just short. Text without a version
  // counts as too old.
  EXPECT_FALSE(brokerSupportsStreaming("$VelmarVersion: 25.12.9 2026-01-02 $"));
  EXPECT_TRUE(brokerSupportsStreaming("$VelmarVersion: 25.13.0 2026-01-02 $"));
  EXPECT_TRUE(brokerSupportsStreaming("$VelmarVersion: 26.0.0 2026-01-02 $"));
  EXPECT_FALSE(brokerSupportsStreaming(""));
  EXPECT_FALSE(brokerSupportsStreaming("no version"));
}

TEST(QRB, TextsAndIds) {
  EXPECT_EQ(String(DialMode::Standard), "standard");
  EXPECT_EQ(String(DialMode::Streaming), "streaming");
  EXPECT_EQ(String(DialMode::Nested), "nested");
  EXPECT_EQ(String(DialMode{0}), "unknown");
  EXPECT_EQ(MakeStreamingUnsupportedError({"b:1", "25.1.0"}).message(),
            "qrb: broker b:1 (version \"25.1.0\") does not support streaming mode required to reach a private target");
  auto a = GenerateConnectID().value(), b = GenerateConnectID().value();
  // Forty hex digits spell 20 bytes.
  EXPECT_EQ(a.size(), 40u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  auto ad = NewAd({{"S", std::string("x")}, {"B", true}, {"U", uint64_t{7}}});
  EXPECT_EQ(ad->EvaluateAttrString("S"), "x");
  EXPECT_EQ(ad->EvaluateAttrBool("B"), true);
  // An unsigned value is read back through the signed integer getter.
  EXPECT_EQ(ad->EvaluateAttrInt("U"), 7);
}

// A dial that gives up leaves no attempt thread behind, even one held up in the
// caller's own socket hook past the dial's time-out.
TEST(QRB, DialEndsItsAttemptsBeforeReturning) {
  using namespace std::chrono_literals;
  DialOptions o;
  o.Security = std::make_shared<security::SecurityConfig>();
  o.Timeout = 50ms;
  // The hook sleeps 300 ms against a time-out of 50 ms. A Dial that returned at its time-out would
  // leave this attempt counted, and the check for 0 below would fail.
  o.DialControl = [](const std::string&, const std::string&, int) -> base::Status {
    std::this_thread::sleep_for(300ms);
    return std::unexpected(base::Error::New("held up"));
  };
  auto c = Dial(base::Context::Background(), {addresses::QRBContact{"127.0.0.1:1", "42", "<127.0.0.1:1>#42"}}, o);
  ASSERT_FALSE(c);
  EXPECT_EQ(DialAttemptsRunning(), 0);
}

}  // namespace
}  // namespace tolvan::qrb
