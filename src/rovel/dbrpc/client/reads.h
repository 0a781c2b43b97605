// Client reads in the record-text form: constraint queries (whole, streamed,
// or as of a past time), matchmaking of a request record against a table,
// reads in the order of an ordered view, the change watch with its stop
// protocol and head cursor, and attribute type profiles. The calls without a
// table argument read the table "ads".
//
// Every call is safe from many threads at once on one Client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "rovel/dbrpc/client/client.h"

namespace rovel::dbrpc {

struct OrderedRow {
  uint64_t Signature = 0;
  std::string AdText;
};

// A store watch event: kind 0 upsert, 1 delete, 2 reset, 3 synced.
struct WatchEvent {
  uint8_t Kind = 0;
  std::string Key;
  std::string AdText;  // empty when the event carries no record
  std::string Cursor;  // a watch resumed from it continues after this event
};

// The value counts of one attribute's sampled values.
struct AttrValueCounts {
  std::string Classes;  // the JSON value as sent (empty when absent)
  std::string Dominant;
  int64_t Ints = 0;
  int64_t IntMin = 0;
  int64_t IntMax = 0;
  int64_t IntsLossyAsFloat = 0;
  int64_t Reals = 0;
  int64_t RealNaNs = 0;
  double RealMin = 0;
  double RealMax = 0;
};

struct AttrTypeProfile {
  std::string Name;
  int64_t Present = 0;
  AttrValueCounts Counts;
  std::optional<AttrValueCounts> Evaluated;  // the counts after evaluation, when asked for
};

struct AttrTypeReport {
  std::vector<AttrTypeProfile> Profiles;
  int64_t Sampled = 0;
};

// Decodes an attribute type report's JSON text (unknown keys ignored).
base::Result<AttrTypeReport> decodeAttrTypeReport(std::string_view json);
// The profiles a connection may see: without private access, those of
// private attribute names are left out.
std::vector<AttrTypeProfile> filterPrivateProfiles(std::vector<AttrTypeProfile> profiles, bool includePrivate);

// The events of one watch: up to 64 wait for their reader. Closed once, by
// the watch's delivery task; Err tells why a watch ended when the server
// refused or failed it (none for a watch that was stopped).
class WatchEvents {
 public:
  // The next event; false once the queue is closed and drained, or ctx ended.
  bool Next(const base::ContextPtr& ctx, WatchEvent& out);
  std::optional<base::Error> Err();
  bool Closed();

  // The delivery side.
  bool put(const base::ContextPtr& ctx, WatchEvent ev);  // false: ctx ended while waiting for room
  void close(std::optional<base::Error> err);

 private:
  static constexpr size_t kCap = 64;
  base::BoundedQueue<WatchEvent> q_{kCap};
  std::mutex errMu_;  // guards err_; set under the queue's lock as it closes
  std::optional<base::Error> err_;
};

struct WatchHandle {
  std::shared_ptr<WatchEvents> Events;
  // Stops the watch; runs once however often and from wherever it is called.
  std::function<void()> Stop;
};

[[nodiscard]] base::Result<std::vector<std::string>> QueryTable(const std::shared_ptr<Client>& c,
                                                                const base::ContextPtr& ctx, std::string_view table,
                                                                std::string_view constraint, int32_t limit);
[[nodiscard]] inline base::Result<std::vector<std::string>> Query(const std::shared_ptr<Client>& c,
                                                                  const base::ContextPtr& ctx,
                                                                  std::string_view constraint) {
  return QueryTable(c, ctx, "ads", constraint, 0);
}
[[nodiscard]] inline base::Result<std::vector<std::string>> QueryLimit(const std::shared_ptr<Client>& c,
                                                                       const base::ContextPtr& ctx,
                                                                       std::string_view constraint, int32_t limit) {
  return QueryTable(c, ctx, "ads", constraint, limit);
}
// Each record text to onItem; false stops early.
[[nodiscard]] base::Status QueryTableStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                            std::string_view table, std::string_view constraint, int32_t limit,
                                            const std::function<bool(std::string_view)>& onItem);
[[nodiscard]] base::Result<std::vector<std::string>> QueryAsOfTable(const std::shared_ptr<Client>& c,
                                                                    const base::ContextPtr& ctx,
                                                                    std::string_view table,
                                                                    std::string_view constraint, int32_t limit,
                                                                    std::chrono::system_clock::time_point at);
// Best rank first.
[[nodiscard]] base::Result<std::vector<std::string>> MatchSortedTable(const std::shared_ptr<Client>& c,
                                                                      const base::ContextPtr& ctx,
                                                                      std::string_view table,
                                                                      std::string_view request, int32_t limit);
[[nodiscard]] inline base::Result<std::vector<std::string>> MatchSorted(const std::shared_ptr<Client>& c,
                                                                        const base::ContextPtr& ctx,
                                                                        std::string_view request, int32_t limit) {
  return MatchSortedTable(c, ctx, "ads", request, limit);
}
[[nodiscard]] base::Result<std::vector<OrderedRow>> OrderedTable(const std::shared_ptr<Client>& c,
                                                                 const base::ContextPtr& ctx, std::string_view table,
                                                                 int32_t view, std::string_view partition);
[[nodiscard]] inline base::Result<std::vector<OrderedRow>> Ordered(const std::shared_ptr<Client>& c,
                                                                   const base::ContextPtr& ctx, int32_t view,
                                                                   std::string_view partition) {
  return OrderedTable(c, ctx, "ads", view, partition);
}

// A running watch from cursor (empty: without one). A watch the server
// refuses ends its events with the refusal as Err.
[[nodiscard]] base::Result<WatchHandle> WatchTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                             std::string_view table, std::string_view cursor);
[[nodiscard]] inline base::Result<WatchHandle> Watch(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                  std::string_view cursor) {
  return WatchTable(c, ctx, "ads", cursor);
}
// The head cursor; none when the table's is empty.
[[nodiscard]] base::Result<std::optional<std::string>> WatchHead(const std::shared_ptr<Client>& c,
                                                                 const base::ContextPtr& ctx, std::string_view table);
// WatchHead in two halves, so that the request can travel beside others: the
// request sent without waiting, then its reply read (the caller's to take
// once; a call never taken is cancelled by the caller). The caller makes a
// call that waits right after sending, which reads this reply too.
[[nodiscard]] base::Result<StreamCall> SendWatchHead(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                     std::string_view table);
[[nodiscard]] base::Result<std::optional<std::string>> WatchHeadReplyOf(const std::shared_ptr<Client>& c,
                                                                        const base::ContextPtr& ctx,
                                                                        const StreamCall& call);

[[nodiscard]] base::Result<AttrTypeReport> AttrTypeProfiles(const std::shared_ptr<Client>& c,
                                                            const base::ContextPtr& ctx, std::string_view table,
                                                            uint32_t sample);
[[nodiscard]] base::Result<AttrTypeReport> AttrTypeProfilesEvaluated(const std::shared_ptr<Client>& c,
                                                                     const base::ContextPtr& ctx,
                                                                     std::string_view table, uint32_t sample);

inline const base::Error ErrEvalTypesUnavailable =
    base::Error::Sentinel("dbrpc: evaluated attribute type profiles unavailable");

}  // namespace rovel::dbrpc
