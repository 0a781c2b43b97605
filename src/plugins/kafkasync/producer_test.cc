/*
 * Checks the producer against librdkafka's in-process mock cluster and, without a broker, the
 * mapping of topic creation answers to a status. The first test sends one batch through Produce,
 * closes the producer, then reads the topic back and compares it index by index. The second feeds
 * hand-made answers to ensureTopicOutcome and compares the error text.
 */
#include "plugins/kafkasync/producer.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/kafkasync/testing_mock.h"

namespace kafkasync {
namespace {

TEST(KafkaProducer, ProducesInOrderWithHeaders) {
  mockCluster mc;
  Config c;
  c.table = "jobs";
  c.brokers = {mc.bootstraps()};
  c.topic = "jobs-topic";
  c.manageTopic = false;
  // With a single partition the topic has one total order across all five keys. Kafka orders
  // records only within a partition, so with more of them the index-by-index comparison below
  // would not hold.
  ASSERT_EQ(rd_kafka_mock_topic_create(mc.cluster(), "jobs-topic", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  auto [v, st] = c.Validate();
  ASSERT_TRUE(st.has_value());
  auto p = NewProducer(base::Context::Background(), v);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  std::vector<Record> recs;
  for (int i = 0; i < 50; ++i) {
    recs.push_back({"k" + std::to_string(i % 5), std::to_string(i), {{"vyx-version", std::to_string(i)}}});
  }
  // A record with no value is a tombstone; it has to come back as nullopt, not as an empty string.
  recs.push_back({"k0", std::nullopt, {}});
  // Retried sends keep the order: the broker refuses the first produce
  // requests with retriable errors.
  rd_kafka_mock_push_request_errors(mc.cluster(), 0 /* Produce */, 3, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS,
                                    RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION, RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT);
  ASSERT_TRUE((*p)->Produce(base::Context::Background(), recs).has_value());
  (*p)->Close();
  auto got = mc.consumeAll("jobs-topic", recs.size());
  ASSERT_EQ(got.size(), recs.size());
  for (std::size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(got[i].key, recs[i].Key);
    EXPECT_EQ(got[i].value, recs[i].Value);
  }
  EXPECT_EQ(got[3].headers, (std::vector<std::pair<std::string, std::string>>{{"vyx-version", "3"}}));
}

// The mock cluster of this librdkafka answers no topic creation, so the
// exporter's reading of the answers is tested on its own.
TEST(KafkaProducer, EnsureTopicAnswers) {
  struct tc {
    topicAnswer a;
    std::string err;
  } cases[] = {
      {{{0, ""}, {{0, ""}}}, ""},
      {{{36, "Topic 't1' already exists."}, {}}, ""},
      {{{0, ""}, {{36, "exists"}}}, ""},
      {{{0, ""}, {{29, "Topic authorization failed"}}}, "kafka: ensuring topic \"t1\": Topic authorization failed"},
      {{{-185, "timed out"}, {}}, "kafka: ensuring topic \"t1\": timed out"},
  };
  for (const auto& c : cases) {
    auto st = ensureTopicOutcome("t1", c.a);
    // An empty err stands for success: "already exists" passes both as the request's own answer
    // and as the topic's.
    EXPECT_EQ(st.has_value(), c.err.empty()) << c.err;
    if (!st) {
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace kafkasync
