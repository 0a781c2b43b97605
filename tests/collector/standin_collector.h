// A stand-in for a pool collector, on loopback, speaking only the exchanges
// the collector client relies on:
//   queries      one query record in; (1, record) pairs of the configured
//                answer, then 0, in one message;
//   updates      a record (and a private companion when the message holds
//                one), then further messages of (command, record); one ack
//                integer per record when acks are configured;
//   watches      command 74000: a request record in; the configured events
//                (header, and for an upsert the record) in one message;
//   no-ops       60011 and 60020 to 60029, and the security query 60040,
//                answered by the command server itself.
// Every record received is kept for the test to look at.
//
// With ServeHeld, queries are answered as a pool collector would instead:
// from the records it holds (those the test puts, and the ads daemons send
// it, which an invalidation removes again) of the query's target type, that
// satisfy the query's Requirements, projected to its Projection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rovel/record.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/net.h"

namespace velmarkit::standins {

struct CollectorOptions {
  // Held before the handshake of every connection.
  std::chrono::milliseconds handshakeDelay{0};
  // Levels granted; null grants every level.
  std::function<bool(const std::string& level, const std::string& user)> authorize;
  // Commands left unregistered (a daemon with no command at that level).
  std::vector<int64_t> unregistered;
  std::string listenAddr = "127.0.0.1:0";
};

struct CollectorReceived {
  int64_t command = 0;
  std::shared_ptr<rovel::Rovel> record;
  std::shared_ptr<rovel::Rovel> privateRecord;
  std::string user;
  bool leadingCommand = false;  // the record's message began with its command
};

struct CollectorWatchEvent {
  int64_t kind = 0;
  std::string key;
  std::string cursor;
  std::shared_ptr<rovel::Rovel> ad;
};

class StandInCollector {
 public:
  explicit StandInCollector(CollectorOptions opts = {});
  ~StandInCollector();
  StandInCollector(const StandInCollector&) = delete;
  StandInCollector& operator=(const StandInCollector&) = delete;

  [[nodiscard]] std::string Addr() const { return listener_->Addr(); }

  // What queries are answered with; breakAfter >= 0 drops the connection
  // after that many records instead of ending the answer.
  void SetAnswer(std::vector<std::shared_ptr<rovel::Rovel>> ads, int breakAfter = -1);
  // The answer as ready-made frames (payload, last), sent as they are.
  void SetRawAnswer(std::vector<std::pair<std::string, bool>> frames);
  // One ack per record received, in order; past the end of the list, 1.
  // Without a call no ack is sent.
  void SetAcks(std::vector<int64_t> acks);
  void SetWatchEvents(std::vector<CollectorWatchEvent> events);

  // Queries answered from the held records (true) or the configured answer.
  void ServeHeld(bool on);
  // Holds ad under its MyType and Name, replacing the one held there.
  void Hold(std::shared_ptr<rovel::Rovel> ad);
  // Drops the held record of that MyType and Name; whether there was one.
  bool Drop(const std::string& myType, const std::string& name);
  // The held records, in the order they were first held.
  [[nodiscard]] std::vector<std::shared_ptr<rovel::Rovel>> Held();

  [[nodiscard]] std::vector<CollectorReceived> Received();
  // Waits until pred holds for the records received so far.
  bool WaitFor(const std::function<bool(const std::vector<CollectorReceived>&)>& pred,
               std::chrono::milliseconds limit);
  [[nodiscard]] int Connections() const { return connections_.load(); }
  [[nodiscard]] int OpenConnections() const { return open_.load(); }
  [[nodiscard]] std::chrono::steady_clock::time_point FirstConnectionAt();

 private:
  base::Status query(const base::ContextPtr& ctx, tolvan::server::Conn& c);
  base::Status update(const base::ContextPtr& ctx, tolvan::server::Conn& c);
  base::Status watch(const base::ContextPtr& ctx, tolvan::server::Conn& c);
  void push(CollectorReceived r);
  // Under mu_.
  void holdLocked(std::shared_ptr<rovel::Rovel> ad);
  void invalidateLocked(const rovel::Rovel& q);
  std::vector<std::shared_ptr<rovel::Rovel>> answerHeldLocked(const rovel::Rovel& q) const;

  CollectorOptions opts_;
  std::unique_ptr<tolvan::server::Server> server_;
  std::unique_ptr<tolvan::stream::Listener> listener_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> warming_{true};  // the constructor's probe connection is not counted
  std::atomic<bool> warmed_{false};

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<std::shared_ptr<rovel::Rovel>> answer_;
  int breakAfter_ = -1;
  std::vector<std::pair<std::string, bool>> rawAnswer_;
  std::optional<std::vector<int64_t>> acks_;
  size_t acksUsed_ = 0;
  std::vector<CollectorWatchEvent> events_;
  std::vector<CollectorReceived> received_;
  bool serveHeld_ = false;
  std::vector<std::shared_ptr<rovel::Rovel>> held_;
  std::optional<std::chrono::steady_clock::time_point> firstConnection_;
};

// The frames (payload, last) of a whole answer of ads: (1, record) pairs,
// then 0, as one message.
[[nodiscard]] std::vector<std::pair<std::string, bool>> AnswerFrames(
    const std::vector<std::shared_ptr<rovel::Rovel>>& ads);

}  // namespace velmarkit::standins
