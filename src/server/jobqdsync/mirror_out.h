// MirrorOut writes a job queue log from the mirrored queue tables again and
// again at a fixed period, so that a program expecting a jobqd queue log can
// read the queue as the database holds it. Each regeneration writes a
// temporary file beside the output ("<out>.tmp"), syncs it and renames it over
// the output: a reader sees the previous complete file or the new one.
//
// The temporary file is made fresh (never opened through a link, never an
// existing file truncated) with mode 0640: the jobs it holds may carry
// private attributes.
//
// Run and Regenerate belong to one thread; Status is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "server/jobqdsync/log_writer.h"
#include "server/jobqdsync/status.h"

namespace jobqdsync {

class MirrorOut final : public server::StatusSource {
 public:
  // An empty log sink means the process's logger.
  MirrorOut(QueueLogWriter writer, std::string outPath, std::chrono::nanoseconds interval, base::LogSink log = {});

  // Regenerates at once, then once every interval, until ctx ends; returns
  // ctx's error. A regeneration under way is finished first.
  [[nodiscard]] base::Status Run(const base::ContextPtr& ctx);
  [[nodiscard]] base::Status Regenerate();
  // All zero before the first success.
  SyncStatus Status() const override;
  const std::string& OutPath() const { return outPath_; }

 private:
  void log(base::LogLevel level, std::string message, std::vector<base::LogAttr> attrs);

  QueueLogWriter writer_;
  std::string outPath_;
  std::chrono::nanoseconds interval_;
  base::LogSink log_;
  std::atomic<std::shared_ptr<const SyncStatus>> status_;
};

}  // namespace jobqdsync
