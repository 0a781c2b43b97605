// The client of the wire-form watch: follows one table's changes with each
// record in the binary record format with inline names. A server that does
// not know the operation, or ends the stream before its first change, gives
// ErrNoWireWatch so that the caller falls back to the text-form watch.
//
// The events arrive on a bounded queue (64 undelivered events) that one
// reader task fills and closes; stop ends the watch, acts once, and may be
// called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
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
#include "rovel/dbrpc/client/client.h"

namespace rovel {
class Rovel;
}

namespace rovel::dbrpc {

inline const base::Error ErrNoWireWatch = base::Error::Sentinel("dbrpc: server does not support the wire-form watch");

struct WireWatchEvent {
  uint8_t Kind = 0;
  std::string Key;
  std::string Ad;      // inline-names wire form; empty without a record
  std::string Cursor;  // opaque; resumes after this event
};

// A bounded queue of events with close.
class WireWatchEvents {
 public:
  static constexpr size_t kCap = 64;
  // False when the context ended first (the event is not queued) or the
  // queue was dropped by its consumer.
  bool put(const base::ContextPtr& ctx, WireWatchEvent ev);
  void close();
  // Closes the queue with the reason the stream failed.
  void fail(base::Error err);
  // The next event; false once the queue is closed and empty or ctx ended.
  bool Next(const base::ContextPtr& ctx, WireWatchEvent& out);
  // Why the stream failed (a reply with a status a watch never sends, or
  // one that does not parse, or the server's error); none for an orderly end.
  std::optional<base::Error> Err();

 private:
  base::BoundedQueue<WireWatchEvent> q_{kCap};
  std::mutex errMu_;  // guards err_
  std::optional<base::Error> err_;
};

// The error of a watch reply that is neither an item nor the server's error:
// the stream cannot be trusted past it.
[[nodiscard]] base::Error unexpectedWatchReply(std::optional<int32_t> status);

struct WireWatch {
  std::shared_ptr<WireWatchEvents> Events;
  std::function<void()> Stop;
};

base::Result<WireWatch> WatchWireTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                       std::string_view table, std::string_view cursor);
inline base::Result<WireWatch> WatchWire(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                         std::string_view cursor) {
  return WatchWireTable(c, ctx, "ads", cursor);
}

// The record of an event's Ad: none for empty bytes; a decoding error as it is.
base::Result<std::shared_ptr<Rovel>> DecodeWatchAd(std::string_view bytes);

// Parses one item body and queues it; false when ctx ended first (stop has
// then been called).
bool deliverWireWatch(const base::ContextPtr& ctx, WireWatchEvents& events, reader body,
                      const std::function<void()>& stop);

}  // namespace rovel::dbrpc
