// HistorySync tails one of the jobqd's append-only record files (the history
// file, one record per completed job, or the epoch-history file, one record per
// run of a job) and appends every record, once, to an archive table. A record
// is a run of old-syntax attribute lines ended by a banner line ("*** ...").
//
// It keeps going through restarts (a saved position naming the file by device,
// inode and a fingerprint of its first bytes), rotation of the file to siblings
// named after it, replacement of the file under its name, an archive emptied
// under it and a lost or untrustworthy position. After each it reads again with
// duplicate suppression against the archive, which ends at the first record
// the archive does not hold.
//
// The saved position never runs ahead of durable records: the archive is
// flushed before every save.
//
// Run, Poll and everything they reach belong to one thread. Status, Resync and
// Truncate are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "rovel/ast/ast.h"
#include "server/jobqdsync/position.h"
#include "server/jobqdsync/status.h"

namespace rovel::db {
class ArchiveTable;
}

namespace jobqdsync {

class ChangeSignal;

using ArchivePtr = std::shared_ptr<rovel::db::ArchiveTable>;

// What a syncer tells its owner when it had to re-read more than it meant to.
struct ResyncEvent {
  std::string Reason;  // "history-file-rotated-out-of-retention"
  std::int64_t OldestAvailableCompletion = 0;  // Unix seconds; 0: none found
};
using ResyncCallback = std::function<void(const ResyncEvent&)>;

// The saved position: the file (device, inode, size when opened), the first
// byte not yet archived (a record boundary), and a fingerprint of the file's
// first head_len bytes (SHA-256, 64 lowercase hex digits).
struct historyPos {
  fileIdentity File;
  std::int64_t Offset = 0;
  std::string Head;        // empty: none (left out of the text)
  std::int64_t HeadLen = 0;  // 0: none (left out of the text)
};
// {"file":{"dev":64,"ino":77,"size":900},"offset":880,"head":"…","head_len":4096}
std::string encode(const historyPos& p);
// Malformed text (and the empty text of a cleared position) is an error.
[[nodiscard]] base::Result<historyPos> decodeHistoryPos(std::string_view bytes);

// Splits bytes into history records. Lines end with 0x0A; a banner line is a
// complete line whose first four bytes are "*** ". Each record's text (its
// lines with their 0x0A, the banner excluded) is handed to onRecord; the bytes
// after the last banner line are the unfinished record, kept in `partial` and
// scanned again with the next bytes.
class recordSplitter {
 public:
  // Joins partial and data, hands every complete record to onRecord, and
  // leaves the unfinished rest in partial.
  static void split(std::string& partial, std::string_view data,
                    const std::function<void(std::string_view)>& onRecord);
};

// One member of a history file's chain: the file or a rotated sibling.
struct historyEntry {
  std::string path;
  fileIdentity id;
  std::chrono::system_clock::time_point mod;
};

// Stateless helpers (tests and the fuzz target use them).
std::string fingerprint(std::string_view bytes);
// Empty when offset is a record boundary of the file at path, else the reason.
std::string recordBoundaryProblem(const std::string& path, std::int64_t offset);
// The CompletionDate of the first record in the file's first 64 KiB.
std::optional<std::int64_t> firstCompletionDate(const std::string& path);
// The last complete record of the file, from at most its last 256 KiB.
std::optional<rovel::ast::RovelPtr> lastRecordAd(const std::string& path);
// The file and its existing siblings "<filename>.*", oldest first.
std::vector<historyEntry> historyChain(const std::string& filename);

class HistorySync final : public server::StatusSource {
 public:
  // An interval of 0 or less becomes 200 ms, an idleMax of 0 or less 2 s (and
  // never below the interval). An empty log sink means the process's logger;
  // no store means nothing is saved and a restart reads from the start.
  static std::shared_ptr<HistorySync> NewHistorySync(ArchivePtr archive, std::string filename,
                                                     std::chrono::nanoseconds interval,
                                                     std::chrono::nanoseconds idleMax, bool noNotify,
                                                     base::LogSink log, std::shared_ptr<PositionStore> store,
                                                     ResyncCallback onResync);
  // The same for the epoch-history file: kind "job_epoch".
  static std::shared_ptr<HistorySync> NewJobEpochSync(ArchivePtr archive, std::string filename,
                                                      std::chrono::nanoseconds interval,
                                                      std::chrono::nanoseconds idleMax, bool noNotify,
                                                      base::LogSink log, std::shared_ptr<PositionStore> store,
                                                      ResyncCallback onResync);
  ~HistorySync() override;
  HistorySync(const HistorySync&) = delete;
  HistorySync& operator=(const HistorySync&) = delete;

  // Tails until ctx ends; returns ctx's error.
  [[nodiscard]] base::Status Run(const base::ContextPtr& ctx);
  // One poll step; its error becomes the status's LastError.
  [[nodiscard]] base::Status Poll(const base::ContextPtr& ctx);
  // The next poll re-reads the current file from the start, with duplicate
  // suppression. Returns at once.
  void Resync();
  // Empties the archive and re-reads the current file, inside Run's thread;
  // returns once done. Errors when Run does not take the request before ctx
  // ends (nothing truncated) or is not running.
  [[nodiscard]] base::Status Truncate(const base::ContextPtr& ctx);
  SyncStatus Status() const override;

  const std::string& Kind() const { return kind_; }
  const std::string& Filename() const { return filename_; }
  // Tests replace the wall clock.
  void setNow(std::function<SysTime()> now) { now_ = std::move(now); }

  // The duplicate key and the event time of a record, by kind.
  using KeyFn = std::function<std::optional<std::string>(const rovel::ast::Rovel&)>;
  using TimeFn = std::function<std::optional<std::int64_t>(const rovel::ast::Rovel&)>;

 private:
  struct Private {};

 public:
  HistorySync(Private, ArchivePtr archive, std::string filename, std::chrono::nanoseconds interval,
              std::chrono::nanoseconds idleMax, bool noNotify, base::LogSink log,
              std::shared_ptr<PositionStore> store, ResyncCallback onResync, std::string kind, KeyFn key,
              TimeFn eventTime);

 private:
  base::Status poll(const base::ContextPtr& ctx);
  base::Status restore(const base::ContextPtr& ctx);
  void processRecords(std::string_view data);
  void appendRecord(std::string_view text);
  bool alreadyArchived(const rovel::ast::Rovel& rec);
  base::Status openCurrent(std::int64_t start);
  base::Status drainToEOF(const base::ContextPtr& ctx);
  void closeFile();
  base::Status flushArchive();
  void checkpoint();
  void rewindToHead(bool withDedup);
  void truncateAndRewind();
  void drainChain(const base::ContextPtr& ctx, const std::vector<historyEntry>& chain, size_t start,
                  std::int64_t startOffset);
  base::Status drainRotatedFile(const base::ContextPtr& ctx, const std::string& path, std::int64_t off);
  bool fileFullyArchived(const std::string& path);
  void reportRetentionGap(const std::vector<historyEntry>& chain);
  void publishStatus(bool drained);
  void noteResult(const base::Status& st);
  void log(base::LogLevel level, std::string message, std::vector<base::LogAttr> attrs = {});
  // Waits for a truncation request, a change signal or ctx (Run's helper).
  bool takeTruncate();

  ArchivePtr archive_;
  std::string filename_;
  std::chrono::nanoseconds interval_, idleMax_;
  bool noNotify_;
  base::LogSink log_;
  std::shared_ptr<PositionStore> store_;
  std::function<SysTime()> now_;
  std::string kind_;
  KeyFn keyConstraint_;
  TimeFn eventTime_;
  ResyncCallback onResync_;

  int fd_ = -1;
  fileIdentity fi_;
  std::int64_t offset_ = 0;
  std::string head_;
  std::int64_t headLen_ = 0;
  std::string partial_;
  bool dedup_ = false;
  bool started_ = false;
  bool warnedNoFile_ = false;
  std::int64_t lastArchiveCount_ = 0;
  std::int64_t resyncs_ = 0;
  SysTime lastResync_{};
  SysTime lastSync_{};

  std::atomic<std::shared_ptr<const SyncStatus>> status_;
  std::atomic<std::int64_t> tooDeep_{0};
  std::atomic<bool> resyncReq_{false};

  // The truncation handshake: a caller posts a request and waits until Run
  // takes it (or its own context ends, or Run has left) and then until it is
  // done. Guarded by truncMu_.
  std::mutex truncMu_;
  std::condition_variable truncCv_;
  std::uint64_t truncPosted_ = 0;  // requests posted and not withdrawn
  std::uint64_t truncTaken_ = 0;
  std::uint64_t truncDone_ = 0;
  bool running_ = false;
  bool exited_ = false;
  std::shared_ptr<ChangeSignal> signal_;
};

}  // namespace jobqdsync
