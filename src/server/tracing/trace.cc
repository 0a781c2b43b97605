#include "server/tracing/trace.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace tracing {
namespace {

template <std::size_t N>
bool allZero(const std::array<std::uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

// A non-zero id from a generator of the calling thread, so that concurrent
// requests never contend for one.
SpanID newSpanID() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seed);
  }();
  SpanID id;
  do {
    const std::uint64_t v = gen();
    std::memcpy(id.data(), &v, id.size());
  } while (allZero(id));
  return id;
}

}  // namespace

bool SpanContext::IsValid() const { return !allZero(Trace) && !allZero(Span); }

WallTime SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void Span::SetStatus(StatusCode code, std::string description) {
  if (!IsRecording()) return;
  data_.Status.Code = code;
  data_.Status.Description = code == StatusCode::Error ? std::move(description) : std::string();
}

void Span::SetAttributes(std::span<Attribute> attrs) {
  if (!IsRecording()) return;
  // Exactly the room needed: the span keeps its list until it is exported.
  data_.Attrs.reserve(data_.Attrs.size() + attrs.size());
  data_.Attrs.insert(data_.Attrs.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
}

void Span::End(WallTime at) {
  if (ended_) return;
  ended_ = true;
  if (!recording_ || !processor_) return;
  data_.End = at;
  processor_->OnEnd(std::move(data_));
}

Tracer::Tracer(std::shared_ptr<SpanProcessor> processor, std::function<WallTime()> now)
    : processor_(std::move(processor)), now_(std::move(now)) {}

Span Tracer::Start(std::string name, const SpanContext& parent, WallTime start, StartOptions opts) const {
  Span s;
  s.recording_ = parent.IsValid() && parent.Sampled();
  if (!s.recording_) return s;
  s.processor_ = processor_;
  s.data_.Context = SpanContext{parent.Trace, newSpanID(), parent.Flags, false};
  s.data_.Parent = parent.Span;
  s.data_.ParentRemote = parent.Remote;
  s.data_.Name = std::move(name);
  s.data_.Kind = opts.Kind;
  s.data_.Start = start;
  s.data_.Attrs = std::move(opts.Attrs);
  return s;
}

Span Tracer::StartChild(std::string name, const Span& parent, WallTime start, SpanKind kind) const {
  if (!parent.IsRecording()) return Span();
  return Start(std::move(name), parent.Context(), start, StartOptions{kind, {}});
}

void Recorder::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  if (capacity_ == 0) {
    ++dropped_;
    return;
  }
  if (spans_.size() == capacity_) {
    spans_.pop_front();
    ++dropped_;
  }
  spans_.push_back(std::move(span));
}

std::vector<SpanData> Recorder::Spans() const {
  std::lock_guard lock(mu_);
  return {spans_.begin(), spans_.end()};
}

std::vector<SpanData> Recorder::Take() {
  std::lock_guard lock(mu_);
  std::vector<SpanData> out(std::make_move_iterator(spans_.begin()), std::make_move_iterator(spans_.end()));
  spans_.clear();
  return out;
}

std::int64_t Recorder::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace tracing
