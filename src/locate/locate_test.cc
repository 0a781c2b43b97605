#include "locate/locate.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace locate {
namespace {

class AddressFilePathTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("VELMARDB_ADDRESS_FILE"); }
  void TearDown() override { ::unsetenv("VELMARDB_ADDRESS_FILE"); }
};

TEST_F(AddressFilePathTest, EnvironmentWinsOverConfiguration) {
  velmarkit::config::Config cfg;
  cfg.Set("VELMARDB_ADDRESS_FILE", "/srv/conf/addr");
  cfg.Set("LOG", "/var/log/velmar");
  ::setenv("VELMARDB_ADDRESS_FILE", "  /run/env/addr \t", 1);
  EXPECT_EQ(AddressFilePath(cfg), "/run/env/addr");
}

TEST_F(AddressFilePathTest, BlankEnvironmentFallsBackToTheKey) {
  velmarkit::config::Config cfg;
  cfg.Set("VELMARDB_ADDRESS_FILE", " /srv/conf/addr ");
  ::setenv("VELMARDB_ADDRESS_FILE", "   ", 1);
  EXPECT_EQ(AddressFilePath(cfg), "/srv/conf/addr");
}

TEST_F(AddressFilePathTest, LogDirectoryThenNothing) {
  velmarkit::config::Config cfg;
  cfg.Set("LOG", " /var/log/velmar ");
  EXPECT_EQ(AddressFilePath(cfg), "/var/log/velmar/.velmardb_address");
  velmarkit::config::Config none;
  EXPECT_EQ(AddressFilePath(none), "");
}

}  // namespace
}  // namespace locate
