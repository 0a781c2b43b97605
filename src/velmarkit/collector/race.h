// Reaching one of a pool's collectors: the collector list text (entries
// separated by commas, a comma inside angle brackets belonging to its entry),
// the default collector port, and the race that dials every address a fixed
// stagger apart and keeps the first that completes its handshake.
//
// A race leaves behind only a draining thread, which closes every losing
// connection that completes anyway and ends with the last dial. Cancelling
// the race's contexts never touches the winner: a context governs the dial
// and handshake only, and the stream watches a context per operation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmarkit::collector {

inline constexpr std::string_view kDefaultCollectorPort = "9618";
inline constexpr std::chrono::milliseconds kDefaultRaceStagger{150};

// The entries of a collector list, each trimmed and given the default port
// where it has none; empty entries are dropped.
[[nodiscard]] std::vector<std::string> splitCollectorList(std::string_view text);
// address unchanged when it begins with "<" or splits into host and port,
// else address + ":9618".
[[nodiscard]] std::string addDefaultCollectorPort(std::string_view address);

// One dial's outcome.
template <typename Conn>
struct raceResult {
  std::unique_ptr<Conn> conn;  // null on failure
  std::string address;
  std::optional<base::Error> err;
  size_t index = 0;
};

template <typename Conn>
struct RaceWin {
  std::unique_ptr<Conn> conn;
  std::string address;
};

template <typename Conn>
using RaceDialFunc =
    std::function<base::Result<std::unique_ptr<Conn>>(const base::ContextPtr&, const std::string& address)>;

namespace internal {

// The result queue of one race: room for every result, so no dialling thread
// ever waits to deliver.
template <typename Conn>
struct RaceQueue {
  std::mutex mu;  // guards results and pending
  std::condition_variable cv;
  std::deque<raceResult<Conn>> results;
  size_t pending = 0;  // dials that have not delivered yet

  void deliver(raceResult<Conn> r) {
    {
      std::lock_guard lock(mu);
      results.push_back(std::move(r));
      pending--;
    }
    cv.notify_all();
  }
  // The next result; nullopt once every dial has delivered and all were taken.
  std::optional<raceResult<Conn>> next() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !results.empty() || pending == 0; });
    if (results.empty()) return std::nullopt;
    auto r = std::move(results.front());
    results.pop_front();
    return r;
  }
};

}  // namespace internal

// Dials addresses[i] after i * stagger (or at once when stagger is 0 or
// below), each with a context of its own derived from ctx, and returns the
// first connection that dial gives. All the contexts are cancelled when the
// race returns. Conn is any type with a Close() the race may call on losers.
// Fails with "no collector addresses to dial", or with
// "all N collector addresses failed: " and the failures, one per line in
// arrival order, each "address: cause".
template <typename Conn>
[[nodiscard]] base::Result<RaceWin<Conn>> raceDial(const base::ContextPtr& ctx, const std::vector<std::string>& addresses,
                                                   std::chrono::nanoseconds stagger, RaceDialFunc<Conn> dial) {
  if (addresses.empty()) return std::unexpected(base::Error::New("no collector addresses to dial"));
  auto queue = std::make_shared<internal::RaceQueue<Conn>>();
  queue->pending = addresses.size();
  std::vector<base::CancelFunc> cancels;
  cancels.reserve(addresses.size());
  auto sharedDial = std::make_shared<const RaceDialFunc<Conn>>(std::move(dial));
  for (size_t i = 0; i < addresses.size(); i++) {
    auto [child, cancel] = base::Context::WithCancel(ctx);
    cancels.push_back(cancel);
    std::thread([queue, sharedDial, child = child, address = addresses[i], i, stagger] {
      raceResult<Conn> r;
      r.address = address;
      r.index = i;
      if (i >= 1 && stagger > std::chrono::nanoseconds::zero() &&
          child->WaitFor(stagger * static_cast<int64_t>(i))) {
        r.err = child->Err().value_or(base::ErrCanceled);
        queue->deliver(std::move(r));
        return;
      }
      auto c = (*sharedDial)(child, address);
      if (c) {
        r.conn = std::move(*c);
      } else {
        r.err = c.error();
      }
      queue->deliver(std::move(r));
    }).detach();
  }
  auto cancelAll = [&] {
    for (auto& c : cancels) c();
  };
  std::vector<base::Error> failures;
  while (auto r = queue->next()) {
    if (r->conn) {
      cancelAll();
      std::thread([queue] {
        while (auto late = queue->next()) {
          if (late->conn) (void)late->conn->Close();
        }
      }).detach();
      return RaceWin<Conn>{std::move(r->conn), std::move(r->address)};
    }
    failures.push_back(base::Error::Wrap(r->address, r->err.value_or(base::Error::New("dial failed"))));
  }
  cancelAll();
  return std::unexpected(base::Error::Wrap(fmt::format("all {} collector addresses failed", addresses.size()),
                                           base::Error::Join(std::move(failures))));
}

}  // namespace velmarkit::collector
