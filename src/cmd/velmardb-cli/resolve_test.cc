/*
 * Checks which source of the address wins and what the errors say, with default-constructed
 * configurations. The fixture clears both environment variables before and after each test, since
 * they belong to the whole process and a leftover value would change the outcome.
 */
#include "cmd/velmardb-cli/resolve.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "velmarkit/config/config.h"

namespace cli {
namespace {

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override { clearEnv(); }
  void TearDown() override { clearEnv(); }
  static void clearEnv() {
    ::unsetenv("VELMARDB_ADDRESS_FILE");
    ::unsetenv("VELMARDB_HOST");
  }
};

TEST_F(ResolveTest, ResolveAddress) {
  const std::string advice =
      "set VELMARDB_ADDRESS_FILE or VELMARDB_HOST, in the environment or the Velmar configuration";
  const std::string both = "-addr and -pool/-name both name a daemon; pass one";
  const std::string noCollector =
      "cannot locate the velmardb daemon: no collector to ask (name one, or set COLLECTOR_HOST)";
  struct Case {
    const char* what;
    std::string addr, pool, name, envHost;
    std::string want, error;
  };
  // -addr beats the environment and keeps its blanks and brackets. -name does not fall back to
  // host7:1 when no collector is known, and a -pool of two blanks still counts as set, because
  // only an empty text means absent.
  const Case cases[] = {
      {"-addr unchanged", " <10.0.0.1:9> ", "", "", "host7:1", " <10.0.0.1:9> ", ""},
      {"-addr with -pool", "<a>", "cm01.example.org", "", "", "", both},
      {"-addr with -name", "<a>", "", "db1", "", "", both},
      {"the environment", "", "", "", "host7:1", "host7:1", ""},
      {"nothing to go by", "", "", "", "", "",
       "cannot locate the velmardb daemon: " + advice + " -- or pass -addr, or -pool/-name to find it through a collector"},
      {"-name without a collector", "", "", "db1", "host7:1", "", noCollector},
      {"blank -pool without a collector", "", "  ", "", "", "", noCollector},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, host7:1 from the case before would answer "nothing to go by".
    clearEnv();
    if (!c.envHost.empty()) ::setenv("VELMARDB_HOST", c.envHost.c_str(), 1);
    Flags f;
    f.addr = c.addr;
    f.pool = c.pool;
    f.name = c.name;
    auto got = resolveAddress(base::Context::Background(), velmarkit::config::Config(), f);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(ResolveTest, LocateDaemonKeepsTheCause) {
  ::setenv("VELMARDB_ADDRESS_FILE", "/nonexistent/velmardb-address", 1);
  auto got = locateDaemon(velmarkit::config::Config());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().ends_with(
      " -- or pass -addr, or -pool/-name to find it through a collector"));
  // The longer message must not replace the first error: it stays reachable as the cause, for
  // callers that need the reason without the advice about flags.
  ASSERT_TRUE(got.error().cause().has_value());
  // rfind from position 0 can match only at the start, so a result of 0 means the cause begins
  // with this text.
  EXPECT_EQ(got.error().cause()->message().rfind("cannot locate the velmardb daemon via VELMARDB_ADDRESS_FILE", 0), 0u);
}

}  // namespace
}  // namespace cli
