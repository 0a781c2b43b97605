// The client of one pool's collectors: record queries (whole answers,
// projected, with options, as a stream), a watch of record changes, the
// location of one daemon, advertising a daemon's records and pings.
//
// Every operation opens a fresh authenticated Tolvan connection for its
// command, through the command trace hook, uses it for one exchange and
// closes it. Operations that need only one collector race the addresses
// (race.h), preferring the collector reached last; advertising reaches every
// collector. Errors are returned, never logged.
//
// An answer is one Tolvan message of many records: each record is bounded by
// the message size cap, the answer only by its limit, so a caller that
// cannot hold a whole table asks with a limit or streams.
//
// Threads: a Collector may be shared once WithConfig and WithRaceStagger
// have run; operations may then run concurrently. Streams and watches own a
// thread and a connection each, which outlive neither their answer nor
// their context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/record.h"
#include "velmarkit/collector/race.h"

namespace velmarkit::config {
class Config;
}
namespace velmarkit::tracehook {
class VelmarClient;
}
namespace tolvan::stream {
class StreamInterface;
}

namespace velmarkit::collector {

using tracehook::VelmarClient;

inline constexpr int64_t kCommandInvalidate = 59;
inline constexpr int64_t kCommandWatch = 74000;
inline constexpr int64_t kDefaultQueryLimit = 50;
inline constexpr int64_t kDefaultStreamBuffer = 100;
inline constexpr std::chrono::seconds kDefaultStreamWriteTimeout{5};

// Name, Machine, MyType, State, Activity, MyAddress.
[[nodiscard]] const std::vector<std::string>& DefaultCollectorProjection();

using QueryFetchOpts = int64_t;

struct QueryOptions {
  int64_t Limit = 0;                    // 0: 50; negative: no limit
  std::vector<std::string> Projection;  // empty: the default; exactly {"*"}: all
  std::string PageToken;                // carried, not sent
  QueryFetchOpts FetchOpts = 0;         // carried, not sent
  std::string Owner;                    // carried, not sent
  bool PrivateAttributes = false;

  [[nodiscard]] QueryOptions ApplyDefaults() const;
  [[nodiscard]] bool IsUnlimited() const { return Limit < 0; }
  [[nodiscard]] bool ShouldUseDefaultProjection() const { return Projection.empty(); }
  [[nodiscard]] bool ShouldUseAllAttributes() const { return Projection.size() == 1 && Projection[0] == "*"; }
  // nullopt for {"*"}, the caller's list when not empty, else defaults.
  [[nodiscard]] std::optional<std::vector<std::string>> GetEffectiveProjection(
      const std::vector<std::string>& defaults) const;
};

struct PageInfo {
  std::string NextPageToken;
  bool HasMoreResults = false;
  int64_t TotalReturned = 0;
};

struct StreamOptions {
  int64_t BufferSize = 0;                    // 0 or below: 100
  std::chrono::nanoseconds WriteTimeout{0};  // 0 or below: 5 s
  bool PrivateAttributes = false;

  [[nodiscard]] StreamOptions ApplyStreamDefaults() const;
};
[[nodiscard]] StreamOptions ApplyStreamDefaults(const StreamOptions* opts);

// One item of a query stream: exactly one of Ad and Err is set.
struct AdResult {
  std::shared_ptr<rovel::Rovel> Ad;
  std::optional<base::Error> Err;
};

struct WatchEvent {
  int64_t Kind = 0;  // the Tolvan watch kind
  std::string Key;
  std::shared_ptr<rovel::Rovel> Ad;  // only for an upsert
  std::string Cursor;                // opaque bytes
};

using DaemonType = std::string;

struct DaemonLocation {
  std::string Name;
  std::string Address;
  std::string Pool;
};

// A bounded queue between one producing thread and its consumer, closed by
// the producer when it ends. Safe from any thread.
template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // The next item; nullopt once closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    return takeLocked(lock);
  }
  // As Receive, giving up after timeout (nullopt; see Closed).
  std::optional<T> ReceiveFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    return takeLocked(lock);
  }
  [[nodiscard]] bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  [[nodiscard]] size_t Capacity() const { return capacity_; }
  // The final error the producer could not hand over because the queue was
  // full (a consumer that stopped reading); nullopt when none was dropped.
  [[nodiscard]] std::optional<base::Error> DroppedError() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

  // The producer's side. Waits for room until `until` or the end of ctx;
  // true when the item went in.
  bool pushUntil(T& item, const base::ContextPtr& ctx, std::chrono::steady_clock::time_point until) {
    // Registered before the lock is taken: a context that has already ended
    // runs the callback at once, in this thread.
    auto id = ctx->AddCallback([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_until(lock, until, [&] { return items_.size() < capacity_ || ctx->Done(); }) &&
              items_.size() < capacity_;
    if (ok) items_.push_back(std::move(item));
    lock.unlock();
    ctx->RemoveCallback(id);
    cv_.notify_all();
    return ok;
  }
  // Puts item in only when there is room now.
  bool tryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }
  void setDropped(base::Error err) {
    std::lock_guard lock(mu_);
    dropped_ = std::move(err);
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::optional<T> takeLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_, closed_ and dropped_
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::optional<base::Error> dropped_;
};

// ---- Advertising ----

struct AdvertiseOptions {
  int64_t Command = 0;  // 0: by the record's MyType
  bool WithAck = false;
  bool UseTCP = false;  // always set by Advertise: there is no datagram path
  std::shared_ptr<rovel::Rovel> PrivateAd;
};

// The detail of an advertisement that some of several collectors refused.
struct AdvertiseError {
  std::vector<std::string> Succeeded;         // sorted
  std::map<std::string, base::Error> Failed;  // by collector address

  [[nodiscard]] std::string Error() const;
  [[nodiscard]] bool AllFailed() const { return Succeeded.empty(); }
  // The failed errors in address order.
  [[nodiscard]] std::vector<base::Error> Unwrap() const;
};
// The error value of e: its text, its detail, every failure as a cause.
[[nodiscard]] base::Error MakeAdvertiseError(AdvertiseError e);

// ---- Pings ----

struct PingOptions {
  int64_t CheckPermission = 0;  // the level's no-op command, 60020 to 60029
  int64_t Command = 0;          // the no-op command to ping with; 0: 60011
};

struct PingResult {
  std::string AuthMethod;
  std::string User;
  std::string SessionID;
  std::string ValidCommands;
  bool Encryption = false;
  bool Authentication = false;
  bool Authorized = false;
  std::string Permission;
  std::string Reason;
  bool CommandNotFound = false;
};

// The handshake command of a ping.
[[nodiscard]] base::Result<int64_t> pingCommand(const PingOptions& opts);
// "READ" ... "ADVERTISE_MASTER", or "UNKNOWN(n)".
[[nodiscard]] std::string permissionName(int64_t command);
// The AuthorizationSucceeded value of a security query's reply.
[[nodiscard]] base::Result<bool> readSecQueryResult(const base::ContextPtr& ctx, tolvan::stream::StreamInterface& st);
// A handshake refusal as a ping result; nullopt when err is not one.
[[nodiscard]] std::optional<PingResult> secQueryRefusal(const PingOptions& opts, const base::Error& err);

// ---- Tables ----

[[nodiscard]] int64_t getCommandForAdType(std::string_view adType);
[[nodiscard]] std::string getTargetTypeForAdType(std::string_view adType);
// The update command for a record: by its MyType, upper-cased.
[[nodiscard]] int64_t getCommandForAdvertise(const rovel::Rovel& record);
// The record type that LocateDaemon asks for.
[[nodiscard]] std::string adTypeForDaemon(std::string_view daemonType);

// The query record; limit is sent only when above 0.
[[nodiscard]] base::Result<std::shared_ptr<rovel::Rovel>> createQueryAd(
    std::string_view adType, std::string_view constraint, int64_t limit,
    const std::optional<std::vector<std::string>>& projection, bool privateAttributes);

// The user name the context carries for the rate limits ("" for none).
[[nodiscard]] std::string GetAuthenticatedUserFromContext(const base::ContextPtr& ctx);
// A child of ctx carrying user.
[[nodiscard]] base::ContextPtr WithAuthenticatedUser(const base::ContextPtr& ctx, std::string user);

// The path of a subsystem's address file, or "".
[[nodiscard]] std::string AddressFilePath(const config::Config& cfg, std::string_view subsystem);

// MyAddress "<127.0.0.1:0>" when the record has none.
[[nodiscard]] base::Status ensureMyAddress(rovel::Rovel& record);
[[nodiscard]] base::Status copyMyAddressToPrivateAd(const rovel::Rovel& pub, rovel::Rovel* priv);

class Collector {
 public:
  // address: the COLLECTOR_HOST text. A longer list is shuffled once.
  [[nodiscard]] static std::shared_ptr<Collector> NewCollector(std::string address);

  // Both belong before the collector is shared.
  Collector& WithConfig(std::shared_ptr<const config::Config> cfg);
  Collector& WithRaceStagger(std::chrono::nanoseconds d);  // negative: 150 ms

  [[nodiscard]] const std::string& Address() const;
  [[nodiscard]] std::vector<std::string> Addresses() const;
  [[nodiscard]] std::chrono::nanoseconds raceStagger() const;

  // The records read before a failure come with it.
  struct Answer {
    std::vector<std::shared_ptr<rovel::Rovel>> Ads;
    std::optional<base::Error> Err;
  };
  [[nodiscard]] Answer QueryAds(const base::ContextPtr& ctx, std::string_view adType, std::string_view constraint);
  [[nodiscard]] Answer QueryAdsWithProjection(const base::ContextPtr& ctx, std::string_view adType,
                                              std::string_view constraint, const std::vector<std::string>& projection);
  [[nodiscard]] base::Result<std::pair<std::vector<std::shared_ptr<rovel::Rovel>>, PageInfo>> QueryAdsWithOptions(
      const base::ContextPtr& ctx, std::string_view adType, std::string_view constraint,
      const QueryOptions* options);
  [[nodiscard]] base::Result<std::shared_ptr<Queue<AdResult>>> QueryAdsStream(
      const base::ContextPtr& ctx, std::string_view adType, std::string_view constraint,
      const std::vector<std::string>& projection, int64_t limit, const StreamOptions* streamOptions);
  [[nodiscard]] base::Result<std::shared_ptr<Queue<WatchEvent>>> WatchAds(const base::ContextPtr& ctx,
                                                                         std::string_view adType,
                                                                         std::string_view constraint,
                                                                         std::string_view cursor);
  [[nodiscard]] base::Result<DaemonLocation> LocateDaemon(const base::ContextPtr& ctx, const DaemonType& daemonType,
                                                          std::string_view name);

  [[nodiscard]] base::Status Advertise(const base::ContextPtr& ctx, const std::shared_ptr<rovel::Rovel>& record,
                                       AdvertiseOptions* options);
  [[nodiscard]] std::vector<std::optional<base::Error>> AdvertiseMultiple(
      const base::ContextPtr& ctx, const std::vector<std::shared_ptr<rovel::Rovel>>& records,
      const AdvertiseOptions* options);

  [[nodiscard]] base::Result<PingResult> Ping(const base::ContextPtr& ctx);
  [[nodiscard]] base::Result<PingResult> PingWithOptions(const base::ContextPtr& ctx, const PingOptions* options);

  // ---- Parts shared by the operations ----
  struct State;
  [[nodiscard]] std::vector<std::string> orderedAddrs() const;
  void notePreferred(const std::string& addr);
  [[nodiscard]] std::vector<std::string> advertiseAddrs() const;
  [[nodiscard]] base::Result<std::unique_ptr<VelmarClient>> dialAddress(const base::ContextPtr& ctx,
                                                                       const std::string& address, int64_t command);
  [[nodiscard]] base::Result<std::unique_ptr<VelmarClient>> dialAndAuthenticate(const base::ContextPtr& ctx,
                                                                               int64_t command);
  [[nodiscard]] base::Status advertiseTo(const base::ContextPtr& ctx, const std::string& address, int64_t command,
                                         const rovel::Rovel& record, const AdvertiseOptions& options);
  [[nodiscard]] std::vector<std::optional<base::Error>> advertiseMultipleTo(
      const base::ContextPtr& ctx, const std::string& address,
      const std::vector<std::shared_ptr<rovel::Rovel>>& records, const AdvertiseOptions* options);

  explicit Collector(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  [[nodiscard]] base::Status waitRateLimit(const base::ContextPtr& ctx) const;
  [[nodiscard]] Answer queryAdsInternal(const base::ContextPtr& ctx, std::string_view adType,
                                        std::string_view constraint, const QueryOptions* options,
                                        const std::optional<std::vector<std::string>>& projection);

  std::shared_ptr<State> state_;
};

}  // namespace velmarkit::collector
