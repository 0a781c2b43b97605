// The remote history query: one jobqd daemon's job history (or epoch,
// transfer, daemon or machine history) read over Tolvan command 515. The
// client sends one query record; the jobqd answers with one record per
// message, newest first when asked, and ends with a final record (Owner 0)
// that carries the outcome and the match count. Records with Owner 1 are
// fillers the jobqd sends while it scans; they are neither delivered nor
// counted. The scan stops at the first record, newest first, for which the
// query's Since holds, and that record is not sent.
//
// A query runs on a reader task of its own that alone writes the result
// queue and owns the connection; the caller's context is the only means to
// stop it. A caller that stops reading early cancels its context and then
// keeps receiving until the queue is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "rovel/ast/ast.h"

namespace rovel {
class Rovel;
}

namespace velmarkit {

inline constexpr std::int64_t kHistoryCommand = 515;

struct HistoryScanStats {
  bool Reported = false;  // the final record carried AdCount
  std::int64_t RecordsScanned = 0;
  std::int64_t Matches = 0;
  std::int64_t MalformedAds = 0;
  std::int64_t ScanLimit = 0;
  bool ScanLimitReached = false;
};

struct HistoryQueryOptions {
  std::string Source;  // "HISTORY" (empty), "JOB_EPOCH", "TRANSFER", "DAEMON" or "MACHD"
  std::int64_t Limit = 0;      // 0: 50; negative: no limit
  std::int64_t ScanLimit = 0;  // 0: 10000; negative: no limit
  std::vector<std::string> Projection;  // exactly {"*"}: every attribute; empty: the source's default
  bool Backwards = false;      // always set by ApplyDefaults
  bool StreamResults = false;  // always set by ApplyDefaults
  std::string Since;  // an expression, a cluster id, or cluster.proc
  std::vector<std::string> TransferTypes;  // "INPUT", "OUTPUT", "CHECKPOINT"
  std::vector<std::string> AdTypeFilter;
  bool ReadFromDirectory = false;
  std::string DaemonSubsystem;
  HistoryScanStats* Stats = nullptr;  // filled when the query ends well

  [[nodiscard]] HistoryQueryOptions ApplyDefaults() const;
  // The projection to send; empty means every attribute.
  [[nodiscard]] std::vector<std::string> GetEffectiveProjection() const;
};

struct StreamOptions {
  std::int64_t BufferSize = 0;  // queue capacity; 0 or less: 100
  // Cumulative time the reader may wait to queue records; 0 or less: 5 s.
  std::chrono::nanoseconds WriteTimeout{0};
};

// Exactly one of the two is set.
struct HistoryAdResult {
  std::shared_ptr<rovel::Rovel> Ad;
  std::optional<base::Error> Err;
};
using HistoryQueue = base::BoundedQueue<HistoryAdResult>;

// A handle on one jobqd.
class Jobqd {
 public:
  Jobqd(std::string name, std::string address) : name_(std::move(name)), address_(std::move(address)) {}
  static Jobqd NewJobqd(std::string name, std::string address) { return Jobqd(std::move(name), std::move(address)); }

  const std::string& Name() const { return name_; }
  const std::string& Address() const { return address_; }

  // Starts the query; an error means none was started. Otherwise the queue
  // gets the records, then at most one error element, and is closed.
  [[nodiscard]] base::Result<std::shared_ptr<HistoryQueue>> QueryHistoryStream(
      const base::ContextPtr& ctx, std::string_view constraint, const HistoryQueryOptions* opts = nullptr,
      const StreamOptions* stream = nullptr) const;

 private:
  std::string name_;
  std::string address_;
};

// The query record for constraint and opts (defaults applied by the caller).
[[nodiscard]] base::Result<std::shared_ptr<rovel::Rovel>> createHistoryQueryAd(std::string_view constraint,
                                                                              const HistoryQueryOptions& opts);
// The Since expression: "ClusterId == C", "ClusterId == C && ProcId == P",
// or the text itself parsed as an expression.
[[nodiscard]] base::Result<rovel::ast::ExprPtr> parseSinceExpr(std::string_view since);
// The statistics of a final record, for the options' scan limit and limit.
[[nodiscard]] HistoryScanStats historyScanStats(const rovel::Rovel& final, const HistoryQueryOptions& opts);
// The final record's verdict after count delivered records.
[[nodiscard]] base::Status finishHistory(const rovel::Rovel& final, std::int64_t count);

}  // namespace velmarkit
