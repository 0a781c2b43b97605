// The Kafka side of the exporter: records as the session builds them, and
// the producer over librdkafka. The producer is idempotent (the broker drops
// a retried duplicate and keeps a partition's records in the order sent, so
// a retry never reorders a key's records), waits for all in-sync replicas,
// compresses batches with snappy, and creates the topic when the
// configuration manages it. Produce sends a whole list and returns once
// every record was acknowledged or failed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugins/kafkasync/config.h"

namespace kafkasync {

struct Header {
  std::string Key;
  std::string Value;
};

struct Record {
  std::string Key;
  std::optional<std::string> Value;  // none for a tombstone
  std::vector<Header> Headers;
};

class Producer {
 public:
  virtual ~Producer() = default;
  virtual void Close() = 0;
  // The first failure in the list's order; nothing for an empty list.
  [[nodiscard]] virtual base::Status Produce(const base::ContextPtr& ctx, const std::vector<Record>& records) = 0;
};

// What the broker answered a topic creation: an error code (0 for none)
// and text for the request and for each topic.
struct topicAnswer {
  struct err {
    int code = 0;
    std::string message;
  };
  err request;
  std::vector<err> topics;
};
[[nodiscard]] base::Status ensureTopicOutcome(std::string_view topic, const topicAnswer& a);

[[nodiscard]] base::Result<std::unique_ptr<Producer>> NewProducer(const base::ContextPtr& ctx, const Config& cfg);

}  // namespace kafkasync
