// The client watch adapter: follows a table of a remote database server
// through the database RPC client and hands the caller one stream of events
// with decoded records, whichever form of the watch the server offers. The
// wire form (records in the binary record format) is opened when the server
// has it; a server without it gets the older text form (record text), and
// only the Wire flag tells which one is in use.
//
// One converter thread per watch decodes records and queues the events (up
// to 64 wait for their reader); a record that cannot be decoded travels as
// the event's Err and never ends the stream. The stream ends (the queue is
// closed) when the RPC client's watch ends or the context ends; a watch that
// failed (the server's error, a reply no watch sends) leaves its reason in
// Events::Err. Cancelling
// the context stops only the conversion: the caller owns Stop and calls it
// to end the watch itself. Events are read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/watch_client.h"

namespace rovel {
class Rovel;
}

namespace rovel::watchfeed {

struct Event {
  std::uint8_t Kind = 0;  // as the server sent it: 0 upsert, 1 delete, 2 reset, 3 synced, 4 lagged
  std::string Key;
  std::shared_ptr<const Rovel> Ad;  // none without a record or when decoding failed
  std::string Cursor;               // resumes after this event, passed through
  std::optional<base::Error> Err;   // why this event's record could not be decoded
};

// The converted events: up to 64 wait for their reader. Next gives the
// next one (false once the stream is closed and drained, or its context
// ended); Put and Close are the converter's.
class Events : public base::BoundedQueue<Event> {
 public:
  static constexpr std::size_t kCap = 64;
  Events() : base::BoundedQueue<Event>(kCap) {}
  // Closes the queue with the reason the watch failed.
  void Fail(base::Error err) {
    Close([&] {
      std::lock_guard l(errMu_);
      if (!err_) err_ = std::move(err);
    });
  }
  // Why the watch failed; none for an orderly end (or one not yet reached).
  std::optional<base::Error> Err() {
    std::lock_guard l(errMu_);
    return err_;
  }

 private:
  std::mutex errMu_;  // guards err_
  std::optional<base::Error> err_;
};

// The two watches of a database RPC client that the adapter opens; the
// real one is RPCWatches, tests put a fake in its place.
class WatchClient {
 public:
  virtual ~WatchClient() = default;
  [[nodiscard]] virtual base::Result<dbrpc::WireWatch> WatchWireTable(const base::ContextPtr& ctx,
                                                                      std::string_view table,
                                                                      std::string_view cursor) = 0;
  [[nodiscard]] virtual base::Result<dbrpc::WatchHandle> WatchTable(const base::ContextPtr& ctx,
                                                                    std::string_view table,
                                                                    std::string_view cursor) = 0;
};

// The watches of a real client.
std::shared_ptr<WatchClient> RPCWatches(std::shared_ptr<dbrpc::Client> c);

// A running watch. Destroying it ends the conversion (waiting for the
// converter) but not the RPC client's watch: call Stop for that.
class Watching {
 public:
  Watching(std::shared_ptr<watchfeed::Events> events, std::function<void()> stop, bool wire,
           base::CancelFunc cancel, std::thread converter);
  ~Watching();
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

  std::shared_ptr<watchfeed::Events> Events;
  // The RPC client's stop function, passed through.
  std::function<void()> Stop;
  // True when the wire form is in use.
  bool Wire = false;

 private:
  base::CancelFunc cancel_;
  std::thread converter_;
};

// Opens the wire-form watch of table from cursor, or, when the server does
// not have it (dbrpc::ErrNoWireWatch), the text-form watch. Errors of the
// opening come back unchanged; no fallback follows any other error. The
// changes of system records (keys beginning with the byte 0: the store's
// bookkeeping, never a row) come only with systemRecords, which a replica
// of the whole table asks for.
[[nodiscard]] base::Result<std::unique_ptr<Watching>> Watch(const base::ContextPtr& ctx,
                                                            WatchClient& client,
                                                            std::string_view table,
                                                            std::string_view cursor,
                                                            bool systemRecords = false);
[[nodiscard]] base::Result<std::unique_ptr<Watching>> Watch(const base::ContextPtr& ctx,
                                                            const std::shared_ptr<dbrpc::Client>& c,
                                                            std::string_view table,
                                                            std::string_view cursor);

}  // namespace rovel::watchfeed
