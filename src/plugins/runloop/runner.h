// The exporter run loop and the common part of the resume state. Over one
// database connection a Runner loads the exporter's stored state, runs one
// watch session of its kind from the stored cursor, and when the session ends
// in error waits with back-off (0.5 s doubling to 30 s) and starts over from
// the stored state. The kind's resync condition (the watch ended, or the
// server dropped the watcher) restarts at once and clears the count; after
// maxFailures consecutive failures the Runner gives up and returns the error
// to the command shell, which reconnects.
//
// The state is the exporter's only durable memory; each kind encodes its own
// record (its keys in its order) with the helpers below for the shared parts:
// the cursor in padded standard base64 and the status beat that the server
// reads to judge whether the child is alive.
//
// A Runner runs in one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "plugins/runloop/log.h"

namespace plugins {

// The "status" object of a state.
struct Status {
  std::int64_t beat = 0;  // Unix seconds of the last write; 0 means no status
  std::uint64_t docsIndexed = 0;
  std::uint64_t docsSkipped = 0;
  std::int64_t inFlight = 0;
  bool operator==(const Status&) const = default;
};

// Writers and readers of the shared members. Readers refuse a member of the
// wrong type; absent members keep their zero value.
void putCursor(nlohmann::ordered_json& j, std::string_view cursor);
void putStatus(nlohmann::ordered_json& j, const Status& s);
[[nodiscard]] base::Result<std::string> readCursor(const nlohmann::json& j);
[[nodiscard]] base::Result<Status> readStatus(const nlohmann::json& j);
[[nodiscard]] base::Result<std::uint64_t> readU64(const nlohmann::json& j, std::string_view key);
[[nodiscard]] base::Result<std::int64_t> readI64(const nlohmann::json& j, std::string_view key);
// The bytes parsed as one JSON object ("%s: decoding state: ..." on failure).
[[nodiscard]] base::Result<nlohmann::json> parseStateObject(std::string_view prefix, std::string_view bytes);

[[nodiscard]] std::int64_t unixNow();

// What a kind gives the loop: loading its state, and one session from it.
class Exporter {
 public:
  virtual ~Exporter() = default;
  [[nodiscard]] virtual base::Status loadState(const base::ContextPtr& ctx) = 0;
  [[nodiscard]] virtual base::Status session(const base::ContextPtr& ctx) = 0;
};

// Waits d or until ctx ends; true when the full wait passed.
using SleepFunc = std::function<bool(const base::ContextPtr&, std::chrono::nanoseconds)>;
[[nodiscard]] bool sleepCtx(const base::ContextPtr& ctx, std::chrono::nanoseconds d);

struct RunnerOptions {
  std::string name;                 // the exporter's name
  std::string prefix;               // "kafkasync", "archivedropbox"
  base::Error resync = base::Error::New("watch resync");  // the kind's resync sentinel
  Logger* log = nullptr;            // none logs nowhere
  int maxFailures = 20;             // 0 or less never gives up
  SleepFunc sleep = sleepCtx;
};

class Runner {
 public:
  explicit Runner(RunnerOptions opts) : opts_(std::move(opts)) {}
  // Runs until ctx ends (no error when a session ended because of it, the
  // context's error when it ended elsewhere) or the Runner gives up.
  [[nodiscard]] base::Status Run(const base::ContextPtr& ctx, Exporter& exporter);

 private:
  [[nodiscard]] base::Status countFailure(const base::ContextPtr& ctx, const base::Error& err);
  void log(Level level, std::string_view what, const Fields& fields);

  RunnerOptions opts_;
  int failures_ = 0;
  std::chrono::nanoseconds backoff_{std::chrono::milliseconds(500)};
};

}  // namespace plugins
