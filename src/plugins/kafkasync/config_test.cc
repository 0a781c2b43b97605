/*
 * Checks the configuration through its public functions: defaults and accepted spellings, the
 * exact text of each refusal, and how a password is found. Error messages are compared in full, so
 * rewording one in the parser or validator means changing it here as well. The password cases use
 * a temporary file and the process environment.
 */
#include "plugins/kafkasync/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/temp_dir.h"

namespace kafkasync {
namespace {

TEST(KafkaConfig, DefaultsAndForms) {
  // The capital T in "Table" exercises key matching without regard to case, and the missing
  // numbers exercise the defaults.
  auto c = ParseConfig(R"({"Table":"jobs","brokers":["b:9092"],"topic":"t","flushInterval":1500000000})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->table, "jobs");  // keys match without regard to case
  EXPECT_EQ(c->batchSize, 500);
  EXPECT_EQ(c->flushInterval, 1500000000);
  EXPECT_EQ(c->partitions, 1);
  EXPECT_EQ(c->replicationFactor, 1);
  EXPECT_TRUE(c->ManagesTopic());
  EXPECT_TRUE(c->Compacts());
  EXPECT_EQ(ParseConfig(R"({"table":"j","brokers":["b"],"topic":"t","flushInterval":"1.5s"})")->flushInterval,
            1500000000);
  // A boolean is neither a number nor a string, so decoding fails and the message carries the
  // decoder's prefix, unlike the refusals that come from Validate.
  auto bad = ParseConfig(R"({"table":"j","brokers":["b"],"topic":"t","flushInterval":true})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "kafka exporter config: invalid duration true");
  Config m;
  m.table = "j";
  m.brokers = {"a:1", "b:2"};
  m.topic = "t";
  // Marshal keeps -5 because it omits only 0, while Validate below turns it into 500.
  m.batchSize = -5;
  m.manageTopic = true;
  m.compact = false;
  m.tls = TLSConfig{};
  EXPECT_EQ(m.Marshal(),
            R"({"table":"j","brokers":["a:1","b:2"],"topic":"t","batchSize":-5,"manageTopic":true,"compact":false,"tls":{}})");
  EXPECT_EQ(m.Validate().first.batchSize, 500);
  // The default for compact is true, so getting false back shows that the explicit value was
  // stored.
  EXPECT_EQ(ParseConfig(m.Marshal())->compact, false);
}

// Each document passes the checks that run before the one it is meant to trip, since Validate
// reports just the first failure. An empty object, for instance, stops at the table although
// brokers and topic are missing too.
TEST(KafkaConfig, Refusals) {
  struct tc {
    std::string json, err;
  } cases[] = {
      {R"({})", "kafka exporter: table must be set"},
      {R"({"table":"j","brokers":[]})", "kafka exporter: at least one broker must be set"},
      {R"({"table":"j","brokers":["b"]})", "kafka exporter: topic must be set"},
      {R"({"table":"j","brokers":["b"],"topic":"t","sasl":{"username":"u"}})",
       "kafka exporter: SASL needs a password source (passwordFile or passwordEnv); passwords are never stored in "
       "the config"},
      {R"({"table":"j","brokers":["b"],"topic":"t","sasl":{"username":"u","passwordFile":"f","passwordEnv":"E"}})",
       "kafka exporter: set only one of SASL passwordFile or passwordEnv"},
      {R"({"table":"j","brokers":["b"],"topic":"t","sasl":{"username":"u","passwordEnv":"E","mechanism":"plain"}})",
       "kafka exporter: unsupported SASL mechanism \"plain\" (want PLAIN, SCRAM-SHA-256, or SCRAM-SHA-512)"},
      {R"({"table":"j","brokers":["b"],"topic":"t","sasl":{"passwordEnv":"E"}})",
       "kafka exporter: SASL username must be set"},
      {R"({"table":"j","brokers":["b"],"topic":"t","tls":{"certFile":"c"}})",
       "kafka exporter: mutual TLS needs both certFile and keyFile"},
  };
  for (const auto& c : cases) {
    auto got = ParseConfig(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().message(), c.err) << c.json;
  }
  // Leaving out the mechanism is accepted, unlike naming an unknown one.
  EXPECT_TRUE(ParseConfig(R"({"table":"j","brokers":["b"],"topic":"t","sasl":{"username":"u","passwordEnv":"E"}})"));
}

TEST(KafkaConfig, Passwords) {
  base::TempDir dir;
  const std::string f = dir.path() + "/pw";
  std::ofstream(f) << "s3cret\n";
  // The file ends in a line feed, which must not become part of the password.
  EXPECT_EQ((SASLConfig{"", "u", f, ""}.ResolvePassword().value()), "s3cret");
  ::setenv("KAFKASYNC_TEST_PW", "", 1);
  // A variable set to nothing is a valid source; the next case shows that an unset one is not.
  EXPECT_EQ((SASLConfig{"", "u", "", "KAFKASYNC_TEST_PW"}.ResolvePassword().value()), "");
  auto unset = SASLConfig{"", "u", "", "KAFKASYNC_TEST_UNSET"}.ResolvePassword();
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().message(), "SASL passwordEnv \"KAFKASYNC_TEST_UNSET\" is not set in the exporter's environment");
}

}  // namespace
}  // namespace kafkasync
