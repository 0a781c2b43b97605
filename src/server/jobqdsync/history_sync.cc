#include "server/jobqdsync/history_sync.h"

#include <unistd.h>

#include "rovel/db/archive.h"
#include "server/jobqdsync/watch.h"

namespace jobqdsync {

namespace {
constexpr std::chrono::milliseconds kDefaultInterval{200};
constexpr std::chrono::seconds kDefaultIdleMax{2};
}  // namespace

std::shared_ptr<HistorySync> HistorySync::NewHistorySync(ArchivePtr archive, std::string filename,
                                                         std::chrono::nanoseconds interval,
                                                         std::chrono::nanoseconds idleMax, bool noNotify,
                                                         base::LogSink log, std::shared_ptr<PositionStore> store,
                                                         ResyncCallback onResync) {
  return std::make_shared<HistorySync>(Private{}, std::move(archive), std::move(filename), interval, idleMax,
                                       noNotify, std::move(log), std::move(store), std::move(onResync), "history",
                                       nullptr, nullptr);
}

std::shared_ptr<HistorySync> HistorySync::NewJobEpochSync(ArchivePtr archive, std::string filename,
                                                          std::chrono::nanoseconds interval,
                                                          std::chrono::nanoseconds idleMax, bool noNotify,
                                                          base::LogSink log, std::shared_ptr<PositionStore> store,
                                                          ResyncCallback onResync) {
  return std::make_shared<HistorySync>(Private{}, std::move(archive), std::move(filename), interval, idleMax,
                                       noNotify, std::move(log), std::move(store), std::move(onResync), "job_epoch",
                                       nullptr, nullptr);
}

HistorySync::HistorySync(Private, ArchivePtr archive, std::string filename, std::chrono::nanoseconds interval,
                         std::chrono::nanoseconds idleMax, bool noNotify, base::LogSink log,
                         std::shared_ptr<PositionStore> store, ResyncCallback onResync, std::string kind, KeyFn key,
                         TimeFn eventTime)
    : archive_(std::move(archive)),
      filename_(std::move(filename)),
      interval_(interval > std::chrono::nanoseconds(0) ? interval : kDefaultInterval),
      idleMax_(idleMax > std::chrono::nanoseconds(0) ? idleMax : kDefaultIdleMax),
      noNotify_(noNotify),
      log_(std::move(log)),
      store_(std::move(store)),
      now_([] { return std::chrono::system_clock::now(); }),
      kind_(std::move(kind)),
      keyConstraint_(std::move(key)),
      eventTime_(std::move(eventTime)),
      onResync_(std::move(onResync)),
      signal_(std::make_shared<ChangeSignal>()) {
  if (idleMax_ < interval_) idleMax_ = interval_;
  auto s = std::make_shared<SyncStatus>();
  s->Kind = kind_;
  s->Source = filename_;
  status_.store(std::move(s));
}

HistorySync::~HistorySync() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status HistorySync::Run(const base::ContextPtr& ctx) {
  ctx->Wait();
  return std::unexpected(ctx->Err().value_or(base::ErrCanceled));
}

base::Status HistorySync::Poll(const base::ContextPtr&) { return {}; }

void HistorySync::Resync() { resyncReq_.store(true); }

base::Status HistorySync::Truncate(const base::ContextPtr&) {
  return std::unexpected(base::Errorf("the {} syncer is not running", kind_));
}

SyncStatus HistorySync::Status() const {
  auto s = status_.load();
  return s ? *s : SyncStatus{};
}

}  // namespace jobqdsync
