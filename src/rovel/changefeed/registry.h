// The subscriber registry of the change feed: per table, each subscriber's
// highest acknowledgement and the time it was last seen. An entry is live for
// one lease after its last renewal or acknowledgement; the lowest
// acknowledgement of a table's live subscribers is that table's floor.
//
// MemRegistry is safe from any thread: every operation holds its one mutex
// for its whole run.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rovel::changefeed {

using Clock = std::chrono::system_clock;

struct SubStatus {
  std::string Subscriber;
  std::int64_t AckMillis = 0;
  Clock::time_point LastSeen;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Records an acknowledgement; acknowledgements only rise. False, recording
  // nothing, when the subscriber is new and the registry holds its most.
  virtual bool Ack(std::string_view table, std::string_view subscriber, std::int64_t ackMillis,
                   Clock::time_point now) = 0;
  // Whether the subscriber has a live entry for the table.
  virtual bool Has(std::string_view table, std::string_view subscriber, Clock::time_point now) = 0;
  // Removes every entry not seen within the lease; the number removed.
  virtual std::int64_t Evict(Clock::time_point now) = 0;
  // The smallest acknowledgement of the table's live entries, and whether
  // there is any; (0, false) without one.
  virtual std::pair<std::int64_t, bool> Floor(std::string_view table, Clock::time_point now) = 0;
  // Marks the subscriber seen without touching its acknowledgement.
  virtual void Renew(std::string_view table, std::string_view subscriber, Clock::time_point now) = 0;
  // The table's live entries, in no fixed order.
  virtual std::vector<SubStatus> Subscribers(std::string_view table, Clock::time_point now) = 0;
};

class MemRegistry final : public Registry {
 public:
  // A lease of zero or below means one hour; maxEntries of zero or below, kDefaultMaxEntries.
  explicit MemRegistry(Clock::duration lease = {}, std::int64_t maxEntries = 0)
      : leaseTTL_(lease), max_(maxEntries > 0 ? maxEntries : kDefaultMaxEntries) {}
  static constexpr std::int64_t kDefaultMaxEntries = 10000;

  bool Ack(std::string_view table, std::string_view subscriber, std::int64_t ackMillis,
           Clock::time_point now) override;
  bool Has(std::string_view table, std::string_view subscriber, Clock::time_point now) override;
  std::int64_t Evict(Clock::time_point now) override;
  std::pair<std::int64_t, bool> Floor(std::string_view table, Clock::time_point now) override;
  void Renew(std::string_view table, std::string_view subscriber, Clock::time_point now) override;
  std::vector<SubStatus> Subscribers(std::string_view table, Clock::time_point now) override;

  Clock::duration Lease() const;
  std::int64_t MaxEntries() const { return max_; }
  std::int64_t Entries();

 private:
  struct SubEntry {
    std::int64_t ack = 0;
    Clock::time_point seen;
  };
  using SubMap = std::map<std::string, SubEntry, std::less<>>;
  // The entry, made when there is room (expired entries go first); null when full.
  SubEntry* entryLocked(std::string_view table, std::string_view subscriber, Clock::time_point now);
  std::int64_t evictLocked(Clock::time_point now);

  const Clock::duration leaseTTL_;
  const std::int64_t max_;
  std::int64_t entries_ = 0;
  std::mutex mu_;  // guards tables_ and entries_
  std::map<std::string, SubMap, std::less<>> tables_;
};

}  // namespace rovel::changefeed
