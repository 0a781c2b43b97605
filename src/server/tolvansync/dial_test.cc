/*
 * Checks the token file override on a plain security config, and the error text of a dial that
 * cannot connect.
 */
#include "server/tolvansync/dial.h"

#include <gtest/gtest.h>

#include "tolvan/security/security.h"
#include "velmarkit/config/config.h"

namespace server {
namespace {

// The empty name comes first to show that the directory survives it; a real name then sets the
// file and clears the directory.
TEST(OnlyToken, NarrowsTheTokenMethodToOneFile) {
  tolvan::security::SecurityConfig sec;
  sec.TokenDir = "/etc/velmar/tokens.d";
  sec.TokenFile = "";
  onlyToken(sec, "");
  EXPECT_EQ(sec.TokenDir, "/etc/velmar/tokens.d");
  EXPECT_EQ(sec.TokenFile, "");
  onlyToken(sec, "/var/lib/velmar/federate.token");
  EXPECT_EQ(sec.TokenDir, "");
  EXPECT_EQ(sec.TokenFile, "/var/lib/velmar/federate.token");
}

TEST(DbSessionDial, ConnectFailureNamesTheLabelAndTheAddress) {
  velmarkit::config::Config cfg;
  // Port 1 on loopback: nothing listens there.
  auto dial = dbSessionDial(base::Context::Background(), cfg, "<127.0.0.1:1>", "federate", "");
  // The deadline bounds the test should the connection attempt hang instead of being refused.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
  auto s = dial(ctx);
  cancel();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("federate: connecting to <127.0.0.1:1>: ")) << s.error().message();
}

}  // namespace
}  // namespace server
