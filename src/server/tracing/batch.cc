#include "server/tracing/batch.h"

#include <charconv>

#include "base/bounded_queue.h"

namespace tracing {
namespace {

// A positive integer of at most nine digits, or nothing.
std::optional<std::int64_t> positive(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 9) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

BatchOptions BatchOptionsFromEnv(const std::function<std::optional<std::string>(const char*)>& getenv) {
  BatchOptions o;
  if (auto v = positive(getenv("OTEL_BSP_MAX_QUEUE_SIZE"))) o.MaxQueueSize = static_cast<std::size_t>(*v);
  if (auto v = positive(getenv("OTEL_BSP_SCHEDULE_DELAY"))) o.ScheduleDelay = std::chrono::milliseconds(*v);
  if (auto v = positive(getenv("OTEL_BSP_EXPORT_TIMEOUT"))) o.ExportTimeout = std::chrono::milliseconds(*v);
  if (auto v = positive(getenv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE"))) o.MaxExportBatchSize = static_cast<std::size_t>(*v);
  o.MaxExportBatchSize = std::min(o.MaxExportBatchSize, o.MaxQueueSize);
  return o;
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts,
                                       std::function<void(const base::Error&)> onError)
    : exporter_(std::move(exporter)), opts_(opts), onError_(std::move(onError)) {
  std::tie(stopCtx_, cancelStop_) = base::Context::WithCancel(base::Context::Background());
  worker_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  cancelStop_();
  worker_.join();
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  {
    std::lock_guard l(mu_);
    if (stopping_ || queue_.size() >= opts_.MaxQueueSize) {
      ++dropped_;
      return;
    }
    if (queue_.empty()) oldest_ = std::chrono::steady_clock::now();
    queue_.push_back(std::move(span));
    // The task waits for a full batch or the delay; only the first span and
    // a full batch change what it waits for.
    if (queue_.size() != 1 && queue_.size() != opts_.MaxExportBatchSize) return;
  }
  cv_.notify_all();
}

void BatchSpanProcessor::run() {
  // The spans being exported. It trades places with the queue, so that once
  // a batch or two have passed neither grows again and taking a batch moves
  // no span.
  std::vector<SpanData> batch;
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
    if (!stopping_) {
      cv_.wait_until(l, oldest_ + opts_.ScheduleDelay,
                     [&] { return stopping_ || queue_.size() >= opts_.MaxExportBatchSize; });
    }
    if (queue_.empty()) {
      if (stopping_) break;
      continue;
    }
    if (stopping_ && stopCtx_->Done()) break;
    const std::size_t n = std::min(queue_.size(), opts_.MaxExportBatchSize);
    if (n == queue_.size()) {
      batch.swap(queue_);
    } else {
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
      queue_.erase(queue_.begin(), queue_.begin() + n);
    }
    // The rest waits from now, so a long export does not make it overdue.
    oldest_ = std::chrono::steady_clock::now();
    auto deadline = base::Context::Clock::now() + opts_.ExportTimeout;
    if (drainDeadline_) deadline = std::min(deadline, *drainDeadline_);
    l.unlock();
    auto [ctx, cancel] = base::Context::WithDeadline(stopCtx_, deadline);
    base::Status st = exporter_->Export(ctx, batch);
    cancel();
    batch.clear();
    if (!st && onError_) onError_(st.error());
    l.lock();
  }
  done_ = true;
  l.unlock();
  cv_.notify_all();
}

base::Status BatchSpanProcessor::Shutdown(const base::ContextPtr& ctx) {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    if (!drainDeadline_) drainDeadline_ = ctx->Deadline();
  }
  cv_.notify_all();
  std::unique_lock l(mu_);
  base::WaitOrDone(ctx, mu_, cv_, l, [&] { return done_; });
  if (done_) return {};
  l.unlock();
  // Abandon the export in progress; the task ends without the rest.
  cancelStop_();
  return std::unexpected(base::Error::Wrap("tracing: shutdown", ctx->Err().value_or(base::ErrCanceled)));
}

std::int64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard l(mu_);
  return dropped_;
}

}  // namespace tracing
