// The change feed as the server program runs it: its settings read from the
// daemon's configuration, bearer-token access, archive retention tied to the
// feed's age attribute, a listener of its own, and the floor task that turns
// the subscribers' lowest acknowledgement of each archive table into that
// archive's collection floor once a period.
//
// ChangeFeed's calls are safe from any thread; destroying it stops it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rovel/changefeed/handler.h"
#include "rovel/changefeed/registry.h"

namespace rovel::db {
class Catalog;
}

namespace rovel::changefeed {

inline constexpr std::string_view kAddressKey = "VELMARDB_CHANGEFEED_ADDRESS";
inline constexpr std::string_view kTokenKey = "VELMARDB_CHANGEFEED_TOKEN";
inline constexpr std::string_view kPrivilegedTokenKey = "VELMARDB_CHANGEFEED_PRIVILEGED_TOKEN";
inline constexpr std::string_view kAgeAttrKey = "VELMARDB_CHANGEFEED_AGE_ATTR";
inline constexpr std::string_view kMinAgeKey = "VELMARDB_CHANGEFEED_MIN_AGE_SECONDS";
inline constexpr std::string_view kLeaseKey = "VELMARDB_CHANGEFEED_LEASE_SECONDS";
inline constexpr std::string_view kAddressFileKey = "VELMARDB_CHANGEFEED_ADDRESS_FILE";
// Subscribers the registry holds at most (default MemRegistry::kDefaultMaxEntries).
inline constexpr std::string_view kMaxSubscribersKey = "VELMARDB_CHANGEFEED_MAX_SUBSCRIBERS";
// VELMARDB_CHANGEFEED_REQUEST_TIMEOUT (10 s), ..._MAX_CONNECTIONS (256) and
// ..._MAX_CONNECTIONS_PER_PEER (32) bound the listener (base/http_guard.h).

// The daemon's configuration as the feed reads it: a key's text, empty when
// the key is not set.
using ConfigLookup = std::function<std::string(std::string_view key)>;

// The start-up's integer reader: a key's base-10 value, 0 when missing or
// unreadable.
std::int64_t ConfigInt(const ConfigLookup& config, std::string_view key);

// Whether the header is exactly "Bearer " + token, in time that depends on the
// lengths only. An empty token never matches.
bool bearerMatches(std::string_view header, std::string_view token);

// Grants the query's src and subscriber to a request whose Authorization
// header carries one of the tokens, privileged for the privileged token.
GrantAuthorizer changeFeedAuthorizer(std::string privilegedToken, std::string token);

// The feed's handler; fails when a privileged token equals the token.
[[nodiscard]] base::Result<std::shared_ptr<Handler>> changeFeedHandler(
    db::Catalog* catalog, std::string token, std::string privilegedToken,
    std::shared_ptr<Registry> registry, std::string ageAttr,
    base::ContextPtr ctx = base::Context::Background(),
    std::chrono::nanoseconds heartbeat = std::chrono::nanoseconds::zero());

// One pass of the floor task at time now: evicts expired subscribers and
// sets each archive table's collection floor (seconds) from its live
// subscribers' lowest acknowledgement, 0 when none holds it. Without an age
// attribute, or with setFloors false, no floor is set.
void changeFeedFloorPass(db::Catalog* catalog, Registry& registry, std::string_view ageAttr,
                         bool setFloors, Clock::time_point now);

struct ChangeFeedOptions {
  ConfigLookup Config;
  db::Catalog* Catalog = nullptr;  // outlives the feed
  std::chrono::nanoseconds FloorPeriod{std::chrono::seconds(60)};
  // The subscriptions' heartbeat; zero or below: the handler's 15 s.
  std::chrono::nanoseconds Heartbeat{0};
};

class ChangeFeed {
 public:
  ~ChangeFeed();
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // The actual listen address, "host:port".
  const std::string& Address() const { return addr_; }
  const std::shared_ptr<Registry>& registry() const { return registry_; }
  // Closes the listener and every open connection at once and ends the
  // floor task; waits for them. Idempotent.
  void Stop();

  struct Impl;
  ChangeFeed(std::unique_ptr<Impl> impl, std::string addr, std::shared_ptr<Registry> registry);

 private:
  std::unique_ptr<Impl> impl_;
  std::string addr_;
  std::shared_ptr<Registry> registry_;
};

// The server's start-up step. No address configured, or a listener that
// cannot be opened (logged), gives no feed and no error; the only error is a
// privileged token equal to the token. The feed stops when ctx ends or the
// returned object goes.
[[nodiscard]] base::Result<std::unique_ptr<ChangeFeed>> startChangeFeed(
    base::ContextPtr ctx, const ChangeFeedOptions& options);

}  // namespace rovel::changefeed
