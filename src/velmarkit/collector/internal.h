// What the collector's operations share: the collector's state, which
// racing dials and stream threads hold alive past their caller, and the
// reading of a query answer.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolvan/message/message.h"
#include "velmarkit/collector/collector.h"

namespace tolvan::stream {
class Stream;
}

namespace velmarkit::collector {

struct Collector::State : std::enable_shared_from_this<Collector::State> {
  std::string address;                 // the list text as given
  std::vector<std::string> addresses;  // split, with default ports, shuffled once
  std::chrono::nanoseconds raceStagger{0};
  std::shared_ptr<const config::Config> cfg;
  mutable std::mutex mu;  // guards preferred
  std::string preferred;

  [[nodiscard]] std::vector<std::string> orderedAddrs() const;
  void notePreferred(const std::string& addr);
  [[nodiscard]] base::Status waitRateLimit(const base::ContextPtr& ctx) const;
  // Security settings, then the connection; no preferred address noted.
  [[nodiscard]] base::Result<std::unique_ptr<VelmarClient>> connect(const base::ContextPtr& ctx,
                                                                   const std::string& address,
                                                                   int64_t command) const;
  [[nodiscard]] base::Result<std::unique_ptr<VelmarClient>> dialAndAuthenticate(const base::ContextPtr& ctx,
                                                                               int64_t command);
};

namespace internal {

// The query record as one message, flushed as its last frame.
[[nodiscard]] base::Status sendQuery(const base::ContextPtr& ctx, tolvan::stream::Stream& st,
                                     const rovel::Rovel& query);

// The (more flag, record) pairs of one answer message. Each record is bounded
// by the message size cap; the answer by the limit only.
class AnswerReader {
 public:
  // limit: stop after that many records when above 0.
  AnswerReader(tolvan::stream::StreamInterface* st, int64_t limit);
  // The next record; null at the end of the answer.
  [[nodiscard]] base::Result<std::shared_ptr<rovel::Rovel>> Next(const base::ContextPtr& ctx);

 private:
  tolvan::message::Message m_;
  int64_t limit_;
  int64_t read_ = 0;
  bool done_ = false;
};

// One event of a watch answer: a header record and, for an upsert, the
// record. m is a decode message whose size cap was lifted; each record is
// bounded by the message size cap.
[[nodiscard]] base::Result<WatchEvent> readWatchEvent(const base::ContextPtr& ctx, tolvan::message::Message& m);

}  // namespace internal
}  // namespace velmarkit::collector
