// The server's span model: what one traced operation records (ids, name,
// kind, wall-clock times, typed attributes, status) and the tracer that
// starts spans and hands every ended one to a processor. An exporter
// serializes the ended spans; Recorder keeps the newest of them in memory.
//
// Sampling follows the parent: a span is recording only when its parent
// context is sampled. A span that is not recording costs no attributes and is
// never handed on.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tracing {

using TraceID = std::array<std::uint8_t, 16>;
using SpanID = std::array<std::uint8_t, 8>;
// Nanoseconds since the Unix epoch.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A span's place in a trace. Flags bit 0 is the sampled flag.
struct SpanContext {
  TraceID Trace{};
  SpanID Span{};
  std::uint8_t Flags = 0;
  bool Remote = false;  // it came from a caller

  // Neither id is all zero.
  bool IsValid() const;
  bool Sampled() const { return (Flags & 1) != 0; }
};

enum class SpanKind : std::uint8_t { Internal, Server };

using AttrValue = std::variant<std::string, std::int64_t, double, bool>;
// Key refers to text that lives as long as the process (a literal or a table
// made once): attribute keys are never built per span.
struct Attribute {
  std::string_view Key;
  AttrValue Value;
};

enum class StatusCode : std::uint8_t { Unset, Error };
struct SpanStatus {
  StatusCode Code = StatusCode::Unset;
  std::string Description;  // set with Error only
};

// An ended span, as processors receive it.
struct SpanData {
  SpanContext Context;
  SpanID Parent{};  // all zero: a root span
  bool ParentRemote = false;
  std::string Name;
  SpanKind Kind = SpanKind::Internal;
  WallTime Start{};
  WallTime End{};
  std::vector<Attribute> Attrs;  // in the order they were added
  SpanStatus Status;
};

// Receives every ended, recording span. Called from the task that ended the
// span, possibly from many at once.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
};

struct StartOptions {
  SpanKind Kind = SpanKind::Internal;
  std::vector<Attribute> Attrs;
};

class Tracer;

// The system clock's time.
WallTime SystemNow();

// A started span; ended once (later calls do nothing). Move-only. Not safe
// for concurrent use: one task owns a span until it ends it.
class Span {
 public:
  Span() = default;
  Span(Span&&) noexcept = default;
  Span& operator=(Span&&) noexcept = default;
  ~Span() = default;

  bool IsRecording() const { return recording_ && !ended_; }
  const SpanContext& Context() const { return data_.Context; }
  WallTime StartTime() const { return data_.Start; }

  void SetStatus(StatusCode code, std::string description);
  // Appends attrs to the span's, in their order, moving them out of attrs.
  void SetAttributes(std::span<Attribute> attrs);
  void SetAttributes(std::vector<Attribute> attrs) { SetAttributes(std::span<Attribute>(attrs)); }
  void End(WallTime at);

 private:
  friend class Tracer;
  std::shared_ptr<SpanProcessor> processor_;
  SpanData data_;
  bool recording_ = false;
  bool ended_ = false;
};

// Starts spans with random span ids. Safe for concurrent use.
class Tracer {
 public:
  explicit Tracer(std::shared_ptr<SpanProcessor> processor, std::function<WallTime()> now = SystemNow);

  // A child of parent, in its trace: recording when parent is valid and
  // sampled.
  Span Start(std::string name, const SpanContext& parent, WallTime start, StartOptions opts) const;
  // A child of a local span, recording when it is.
  Span StartChild(std::string name, const Span& parent, WallTime start, SpanKind kind) const;
  WallTime Now() const { return now_(); }

 private:
  std::shared_ptr<SpanProcessor> processor_;
  std::function<WallTime()> now_;
};

// Keeps the newest Capacity ended spans and counts those it let go. Safe for
// concurrent use.
class Recorder final : public SpanProcessor {
 public:
  explicit Recorder(std::size_t capacity) : capacity_(capacity) {}
  void OnEnd(SpanData span) override;
  // The kept spans, oldest first.
  std::vector<SpanData> Spans() const;
  // The kept spans, oldest first, leaving none kept.
  std::vector<SpanData> Take();
  // Spans let go to stay within the capacity.
  std::int64_t Dropped() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards spans_ and dropped_
  std::deque<SpanData> spans_;
  std::int64_t dropped_ = 0;
};

}  // namespace tracing
