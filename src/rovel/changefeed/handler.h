// The HTTP change feed: consumers follow one table's changes as a stream of
// server-sent events (GET /changefeed/v1/subscribe) and report how far they
// have durably consumed (/changefeed/v1/ack). Mutable tables and archive
// tables are served; each subscription is one long-lived response fed from
// the table's watch, resumable from the cursor carried in its events.
//
// The handler's state is read-only once built; Subscribe and Ack may run on
// any number of connection threads at once. The catalog must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "rovel/changefeed/registry.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace rovel::db {
class Catalog;
}

namespace rovel::changefeed {

struct Grant {
  std::string Src;         // echoed in events
  std::string Subscriber;  // the name acknowledgements are recorded under
  bool Privileged = false;  // may constrain on private attributes; sees sealed values
};

using GrantAuthorizer = std::function<std::pair<Grant, bool>(const httplib::Request&)>;
// (src, subscriber, allowed); the grant is never privileged.
using Authorizer =
    std::function<std::tuple<std::string, std::string, bool>(const httplib::Request&)>;

struct ServerOptions {
  GrantAuthorizer Authorize;  // takes precedence over Auth
  Authorizer Auth;
  std::shared_ptr<changefeed::Registry> Registry;  // none: a MemRegistry, default lease
  std::chrono::nanoseconds Heartbeat{0};           // <= 0: 15 s
  std::string AgeAttr;  // integer attribute holding a record's Unix seconds; empty: none
};

inline constexpr std::string_view kSubscribePath = "/changefeed/v1/subscribe";
inline constexpr std::string_view kAckPath = "/changefeed/v1/ack";
// Events waiting between a watch and its writer.
inline constexpr std::size_t kEventQueueCapacity = 64;
// The largest acknowledgement body read; beyond it the answer is 413.
inline constexpr std::size_t kMaxAckBody = 64 * 1024;
// Longer subscriber names are refused: the registry keeps each one it takes.
inline constexpr std::size_t kMaxSubscriberName = 1024;

// The (table, subscriber) pairs with a subscription open now.
class OpenSubscriptions {
 public:
  void enter(const std::string& table, const std::string& subscriber);
  void leave(const std::string& table, const std::string& subscriber);
  bool has(const std::string& table, const std::string& subscriber);

 private:
  std::mutex mu_;  // guards n_
  std::map<std::pair<std::string, std::string>, int> n_;
};

// An acknowledgement's body: keys it does not know are ignored, a missing or
// null key reads as empty or 0.
struct AckRequest {
  std::string Subscriber;
  std::string Table;
  std::int64_t AckMillis = 0;
};
// Fails on anything but a JSON object with these members of these types.
[[nodiscard]] base::Result<AckRequest> DecodeAck(std::string_view body);

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  // ctx ends every open subscription when it ends (the server's shutdown).
  static std::shared_ptr<Handler> New(db::Catalog* catalog, ServerOptions options,
                                      base::ContextPtr ctx = base::Context::Background());

  // Routes both paths, for every method, on the server.
  void Mount(httplib::Server& server);

  void Subscribe(const httplib::Request& req, httplib::Response& res) const;
  void Ack(const httplib::Request& req, httplib::Response& res) const;

  const std::shared_ptr<changefeed::Registry>& registry() const { return opts_.Registry; }
  std::chrono::nanoseconds heartbeat() const { return opts_.Heartbeat; }

  struct PassKey {
    explicit PassKey() = default;
  };
  Handler(PassKey, db::Catalog* catalog, ServerOptions options, base::ContextPtr ctx);

 private:
  std::pair<Grant, bool> grant(const httplib::Request& req) const;

  db::Catalog* catalog_;
  ServerOptions opts_;
  base::ContextPtr ctx_;
  std::shared_ptr<OpenSubscriptions> open_ = std::make_shared<OpenSubscriptions>();
};

}  // namespace rovel::changefeed
