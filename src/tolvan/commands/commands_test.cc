#include "tolvan/commands/commands.h"

#include <gtest/gtest.h>

namespace tolvan::commands {
namespace {

TEST(Commands, Names) {
  EXPECT_EQ(GetCommandName(60010), "CMD_AUTHENTICATE");
  EXPECT_EQ(GetCommandName(60040), "");
  EXPECT_EQ(GetCommandName(5), "QUERY_MACHD_ADS");
  EXPECT_EQ(GetCommandName(519), "QUERY_JOB_ADS_WITH_AUTH");
  ASSERT_NE(Lookup(20), nullptr);
  EXPECT_EQ(Lookup(20)->Type, kCommandCollectorQuery);
  EXPECT_EQ(Lookup(416)->Description, "Start negotiation cycle");
}

}  // namespace
}  // namespace tolvan::commands
