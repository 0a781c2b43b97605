// The batch span processor: ended spans wait in a bounded queue and one
// background task hands them to an exporter in batches, so a request never
// waits for an export. A full queue drops the span (counted), never blocks.
//
// A batch leaves when the queue holds a full batch or when the oldest waiting
// span has waited ScheduleDelay; each export may take up to ExportTimeout.
// Shutdown exports what is queued within the caller's deadline and stops;
// spans ended after it are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/tracing/export.h"
#include "server/tracing/trace.h"

namespace tracing {

struct BatchOptions {
  std::size_t MaxQueueSize = 2048;
  std::chrono::milliseconds ScheduleDelay{5000};
  std::chrono::milliseconds ExportTimeout{30000};
  std::size_t MaxExportBatchSize = 512;
};

// The defaults adjusted by OTEL_BSP_MAX_QUEUE_SIZE, OTEL_BSP_SCHEDULE_DELAY
// (milliseconds), OTEL_BSP_EXPORT_TIMEOUT (milliseconds) and
// OTEL_BSP_MAX_EXPORT_BATCH_SIZE as getenv reports them. A value that is not
// a positive integer keeps its default; a batch larger than the queue is cut
// to the queue's size.
[[nodiscard]] BatchOptions BatchOptionsFromEnv(
    const std::function<std::optional<std::string>(const char*)>& getenv);

class BatchSpanProcessor final : public SpanProcessor {
 public:
  // onError receives each batch's export failure, from the background task.
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts,
                     std::function<void(const base::Error&)> onError = nullptr);
  // Stops the background task, abandoning an export still running.
  ~BatchSpanProcessor() override;
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Safe from any thread; returns at once.
  void OnEnd(SpanData span) override;

  // Exports every queued span and stops. When ctx ends first, the export in
  // progress is abandoned and the context's error returned. Later calls
  // return at once.
  [[nodiscard]] base::Status Shutdown(const base::ContextPtr& ctx);

  // Spans dropped because the queue was full or the processor had stopped.
  [[nodiscard]] std::int64_t Dropped() const;

 private:
  void run();

  const std::shared_ptr<SpanExporter> exporter_;
  const BatchOptions opts_;
  const std::function<void(const base::Error&)> onError_;
  // Ended when Shutdown's deadline passes or on destruction: every export
  // derives from it.
  base::ContextPtr stopCtx_;
  base::CancelFunc cancelStop_;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;  // queue_ grew, or stopping_/done_ changed
  std::vector<SpanData> queue_;
  std::chrono::steady_clock::time_point oldest_{};  // when the front of queue_ arrived
  std::int64_t dropped_ = 0;
  bool stopping_ = false;  // no span is taken any more; drain and end
  bool done_ = false;      // the background task has ended
  // Shutdown's deadline, which the exports of the drain keep.
  std::optional<base::Context::Clock::time_point> drainDeadline_;

  std::thread worker_;
};

}  // namespace tracing
