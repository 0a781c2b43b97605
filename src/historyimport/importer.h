// The importer of one import job. Every interval it asks the pool's
// collector for the jobqds and, one jobqd after the other, streams that
// jobqd's history newest first, stamps each record with JobqdName and
// EnteredHistoryTime, appends it to the job's archive table and moves the
// jobqd's cursor to the newest record read. With a cursor the jobqd stops
// its scan at the cursor's job; without one the import stops at the first
// record the archive already holds. Epoch jobs keep instead the newest
// EpochWriteDate read and the records read at that time, and ask only for
// records not older.
//
// An import cut short (a kill, a lost connection, a jobqd gone) must not
// leave the archive with only its newest records while the next run stops
// at them, nor append records twice. So before its first append a run marks
// the jobqd's import unfinished in the cursor file, and a run that finds the
// mark reads down to the cursor (or the end of the history) skipping every
// record the archive holds; moving the cursor clears the mark.
//
// Records refused as nesting too deeply are skipped and counted; those that
// the append cannot carry exactly are skipped, counted and kept for the
// skipped-record drop box. A read that stops at the job's MaxPerCycle logs a
// warning naming the jobqd: older new records are not asked for again.
//
// Thread safety: one task runs RunLoop and every cycle; the history query
// runs its reader task inside the query client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "historyimport/cursors.h"
#include "historyimport/jobs.h"
#include "historyimport/skipped.h"
#include "historyimport/writer.h"

namespace rovel {
class Rovel;
}
namespace plugins {
class Logger;
}

namespace historyimport {

struct JobqdRef {
  std::string Name;
  std::string Address;
};

class Discovery {
 public:
  virtual ~Discovery() = default;
  [[nodiscard]] virtual base::Result<std::vector<JobqdRef>> Jobqds(const base::ContextPtr& ctx, std::string_view pool,
                                                                   std::string_view constraint) = 0;
};

using RecordFn = std::function<base::Status(const std::shared_ptr<rovel::Rovel>&)>;

class Source {
 public:
  virtual ~Source() = default;
  // Streams the jobqd's records newest first to fn; the first error of the
  // query or of fn (after which the query is stopped), none at the end.
  [[nodiscard]] virtual base::Status History(const base::ContextPtr& ctx, const JobqdRef& jobqd,
                                             std::string_view constraint, std::string_view since,
                                             std::int64_t limit, const RecordFn& fn) = 0;
};

// The pool's collector, asked for "Jobqd" records afresh each cycle.
class CollectorDiscovery final : public Discovery {
 public:
  base::Result<std::vector<JobqdRef>> Jobqds(const base::ContextPtr& ctx, std::string_view pool,
                                             std::string_view constraint) override;
};

// Reads a jobqd's history with the remote history query.
class JobqdHistorySource final : public Source {
 public:
  std::string HistorySource;  // "" for the job history, "JOB_EPOCH"
  std::int64_t BufferSize = 0;
  std::chrono::nanoseconds WriteTimeout{0};

  base::Status History(const base::ContextPtr& ctx, const JobqdRef& jobqd, std::string_view constraint,
                       std::string_view since, std::int64_t limit, const RecordFn& fn) override;
};

struct Stats {
  std::int64_t Jobqds = 0;    // imported without error
  std::int64_t Failures = 0;  // whose import failed
  std::int64_t Imported = 0;
  std::int64_t SkippedTooDeep = 0;
  std::int64_t SkippedNotExact = 0;
};

class Importer {
 public:
  Discovery* Disc = nullptr;
  Source* Src = nullptr;
  Writer* W = nullptr;
  Cursors* Cur = nullptr;
  plugins::Logger* Log = nullptr;  // null: standard error at info level
  std::function<std::chrono::system_clock::time_point()> Now;  // null: the wall clock
  SkipStore* Skipped = nullptr;  // may be null
  std::function<void(const Stats&, const std::optional<base::Error>&)> OnCycle;

  // Cycles until ctx ends (its error) or the table is read-only to the
  // importer (that error).
  [[nodiscard]] base::Status RunLoop(const base::ContextPtr& ctx, const Job& job);
  // One cycle.
  [[nodiscard]] std::pair<Stats, base::Status> RunJob(const base::ContextPtr& ctx, const Job& job);

  struct skips {
    std::int64_t tooDeep = 0;
    std::int64_t notExact = 0;
    std::vector<std::shared_ptr<rovel::Rovel>> keep;
  };
  struct result {
    std::int64_t imported = 0;
    skips skipped;
    base::Status err;
  };
  [[nodiscard]] result importJobqd(const base::ContextPtr& ctx, const JobqdRef& jobqd, const Job& job);
  [[nodiscard]] result importEpochJobqd(const base::ContextPtr& ctx, const JobqdRef& jobqd, const Job& job);

 private:
  plugins::Logger& log();
  std::int64_t nowUnix() const;
  // True when the error was taken as a skip.
  bool skipRefused(const Job& job, std::string_view jobqd, std::string_view key,
                   const std::shared_ptr<rovel::Rovel>& record, skips& tally, const base::Error& err);
  base::Status saveSkipped(const Job& job, std::string_view jobqd, const skips& tally);
  void warnLimit(const Job& job, std::string_view jobqd, std::int64_t read);
  base::Status appendOne(const base::ContextPtr& ctx, const Job& job, std::string_view jobqd, std::string_view key,
                         const std::shared_ptr<rovel::Rovel>& rec, std::optional<std::int64_t> eventTime,
                         bool& marked, result& res);
};

inline const base::Error ErrAlreadyArchived = base::Error::Sentinel("historyimport: reached already-archived records");

// "%d.%d" of ClusterId and ProcId, "" unless both are integers.
[[nodiscard]] std::string jobKey(const rovel::Rovel& r);
// EnteredCurrentStatus, else CompletionDate, when an integer above 0.
[[nodiscard]] std::optional<std::int64_t> historyEventTime(const rovel::Rovel& r);
[[nodiscard]] std::optional<std::int64_t> epochEventTime(const rovel::Rovel& r);
// Sets JobqdName and EnteredHistoryTime (eventTime, else now) in place; an
// existing attribute keeps its position.
void stamp(rovel::Rovel& r, std::string_view jobqd, std::optional<std::int64_t> eventTime, std::int64_t now);
// "<jobqd>#<job key>#<RunInstanceID>#<EpochAdType>".
[[nodiscard]] std::string epochKey(std::string_view jobqd, const rovel::Rovel& r);
[[nodiscard]] std::pair<std::int64_t, std::vector<std::string>> decodeEpochCursor(std::string_view text);
[[nodiscard]] std::string encodeEpochCursor(std::int64_t t, const std::vector<std::string>& keys);

}  // namespace historyimport
