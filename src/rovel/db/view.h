// Materialized views: a grouped COUNT / SUM / AVG of one mutable base table,
// kept up to date by following the base table's redacted watch. Each live
// group is one record of the view's in-memory backing table. A view whose
// definition has a time-bucket group column (a positive BucketWidth) is
// continuous: once a bucket is older than its width plus a grace period, the
// tick task seals its groups into an archive table under the view's directory,
// raises the view's watermark (kept in "state.json") and drops them from the
// live set; later records of a sealed bucket are counted as late drops.
//
// The catalog creates, recovers, lists and drops views (catalog.h). Every
// method of View is safe from several threads at once. The view mutex guards
// the view's state; the run task holds it while applying one event, the tick
// task while sealing. Queries read the backing table and the archive without
// it (each guards itself).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "rovel/ast/ast.h"
#include "rovel/db/agg_rows.h"
#include "rovel/db/agg_types.h"
#include "rovel/db/db.h"

namespace rovel {
class Rovel;
}

namespace rovel::collections {
struct ScanStats;
}

namespace rovel::db {

class ArchiveTable;

// "count", "sum" or "avg".
using ViewAggFunc = std::string;

struct ViewGroupCol {
  std::string Attr;
  std::string Alias;
  std::int64_t BucketWidth = 0;  // seconds; above 0: a time-bucket column
  bool operator==(const ViewGroupCol&) const = default;
};

struct ViewMetric {
  ViewAggFunc Func;
  std::string Arg;  // an attribute, or "*" with count
  std::string Alias;
  bool operator==(const ViewMetric&) const = default;
};

struct ViewSpec {
  std::string BaseTable;
  std::vector<ViewGroupCol> Groups;
  std::vector<ViewMetric> Metrics;
  std::int64_t Cardinality = 0;  // most live groups
  std::string SelectText;        // kept and returned, never interpreted
  std::int64_t Grace = 0;        // seconds
  std::int64_t Retention = 0;    // seconds

  [[nodiscard]] base::Status Validate() const;
  bool IsContinuous() const;
  bool operator==(const ViewSpec&) const = default;
};

enum class ViewState : std::uint8_t { Building = 0, Active = 1, Stale = 2, Failed = 3 };
std::string_view ViewStateText(ViewState s);

// ---- files ----
inline constexpr std::string_view kViewDefFile = "view.json";
inline constexpr std::string_view kViewStateFile = "state.json";
// view.json: the view definition, two-space indented, zero Grace and Retention and zero
// bucket widths left out. A text that is no valid UTF-8 is refused.
[[nodiscard]] base::Result<std::string> encodeViewSpec(const ViewSpec& spec);
[[nodiscard]] base::Result<ViewSpec> decodeViewSpec(std::string_view text);
// <dir>/views/<name>/view.json, its directory made (0750) first.
[[nodiscard]] base::Status saveViewDef(base::Fs& fs, const std::string& dir,
                                       const std::string& name, const ViewSpec& spec);
// A read error unchanged; a decode error as "view <name>: <cause>".
[[nodiscard]] base::Result<ViewSpec> loadViewDef(base::Fs& fs, const std::string& dir,
                                                 const std::string& name);
// <directory>/state.json as {"watermark":N}, replaced durably.
[[nodiscard]] base::Status saveViewState(base::Fs& fs, const std::string& directory,
                                         std::int64_t watermark);
// The watermark of a state.json text.
[[nodiscard]] base::Result<std::int64_t> decodeViewState(std::string_view text);
// -1 when the file is missing.
[[nodiscard]] base::Result<std::int64_t> loadViewState(base::Fs& fs, const std::string& directory);

// ---- labels and group keys ----
// The text a value groups under: "" for undefined and error, true/false,
// decimal integers, reals in shortest form (1e+06), strings as they are,
// lists and records in their display text.
std::string viewLabel(const Value& v);
// The labels joined by the byte 0. Each label is escaped first (0x01 as
// 0x01 0x01, 0x00 as 0x01 0x02, and the empty label as 0x01 0x03), so the key
// is injective in the labels and never begins with the byte 0 (the keys of
// system records, which no query shows). Labels without those bytes keep
// their plain form.
std::string viewGroupKey(const std::vector<std::string>& labels);

class View : public std::enable_shared_from_this<View> {
 public:
  // A view in the building state over its backing table: nothing sealed, the
  // clock the current time, the bucket column and tick period taken from
  // the definition. fs: where state.json lives; none for the real file system.
  static std::shared_ptr<View> make(std::shared_ptr<DB> backing, ViewSpec spec,
                                    base::Fs* fs = nullptr);
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  ViewSpec Spec() const { return spec_; }
  std::shared_ptr<DB> Backing() const { return backing_; }
  std::pair<ViewState, std::optional<base::Error>> State() const;
  std::int64_t SeriesCount() const;
  // The base table's watch cursor at the last synced event; empty before.
  std::string Cursor() const;

  // ---- continuous views ----
  // With a bucket column and a directory: makes the directory (0755), takes
  // the watermark from state.json and from the newest bucket start already in
  // the archive, whichever is larger, and opens or creates the archive in
  // <directory>/archive. Otherwise nothing.
  [[nodiscard]] base::Status initContinuous(const std::string& directory);
  // Seals every live group whose bucket ended at least grace seconds before
  // now (Unix seconds).
  void Seal(std::int64_t now);
  std::pair<std::shared_ptr<ArchiveTable>, bool> SealedArchive() const;
  std::int64_t LateDrops() const;
  std::int64_t Watermark() const;
  [[nodiscard]] base::Result<Seq<ast::RovelPtr>> SealedQuery(std::string_view constraint);
  // Top-k over live and sealed groups together.
  [[nodiscard]] base::Result<std::vector<Row>> TopK(std::string_view constraint, const NameList& attrs,
                                                    std::string_view orderAttr, bool desc,
                                                    std::int64_t k);
  // stats receives this query's statistics alone.
  [[nodiscard]] base::Result<std::vector<Row>> TopKStats(std::string_view constraint,
                                                         const NameList& attrs,
                                                         std::string_view orderAttr, bool desc,
                                                         std::int64_t k,
                                                         collections::ScanStats* stats);
  // This query's statistics are added to stats, and its phase recorder used.
  [[nodiscard]] base::Result<std::vector<Row>> TopKWithStats(std::string_view constraint,
                                                             const NameList& attrs,
                                                             std::string_view orderAttr, bool desc,
                                                             std::int64_t k,
                                                             collections::ScanStats* stats);
  // A grouped aggregate over the group records, live and sealed.
  [[nodiscard]] base::Result<std::vector<AggRow>> AggregateColsStats(
      std::string_view constraint, const std::vector<GroupCol>& groupCols,
      const std::vector<AggSpec>& aggs, collections::ScanStats* stats,
      const std::function<bool()>& stop);

  // ---- tasks ----
  // Starts the run task on base's watch and waits for its first report (the
  // initial build caught up, or why it could not); on success starts the
  // tick task of a continuous view.
  [[nodiscard]] base::Status start(std::shared_ptr<DB> baseTable);
  // Marks a view that cannot follow its base table (recovery).
  void markStale(base::Error why);
  void markFailed(base::Error why);
  // Both end the view's tasks and wait for them; stop then closes the backing
  // table and the archive, discard drops them. Whichever comes first runs,
  // once.
  void stop();
  void discard();

  // The current time in whole Unix seconds (tests replace it before start).
  std::function<std::int64_t()> nowFn;
  std::chrono::nanoseconds tickEvery{0};

  // ---- internal steps, visible to tests ----
  struct MetricInput {
    bool defined = false;
    double val = 0;
  };
  struct Contribution {
    bool valid = false;
    std::string groupKey;
    std::vector<std::string> labels;
    std::vector<MetricInput> inputs;
    std::int64_t bucketStart = 0;
  };
  Contribution contributionOf(const Rovel& record) const;
  // The group's row as the backing table and the archive hold it.
  ast::RovelPtr groupRecord(const std::string& groupKey) const;  // mu_ held

 private:
  View() = default;
  struct MetricAcc {
    std::int64_t rows = 0;
    std::int64_t defN = 0;
    double sum = 0;
  };
  struct GroupAcc {
    std::vector<std::string> labels;
    std::int64_t members = 0;
    std::vector<MetricAcc> accs;
  };
  enum class Applied { Ok, Failed };

  // All with mu_ held.
  [[nodiscard]] base::Status addToGroup(const Contribution& c);
  void removeFromGroup(const Contribution& c);
  void render(const std::string& groupKey);
  [[nodiscard]] base::Status applyUpsert(const std::string& key, const ast::RovelPtr& record);
  void applyDelete(const std::string& key);
  void sealLocked(std::int64_t now);

  void runTask(std::shared_ptr<DB> baseTable);
  void tickLoop();
  void report(std::optional<base::Error> err);
  void endTasks();
  base::Result<std::vector<Row>> topKUnion(std::string_view constraint, const NameList& attrs,
                                           std::string_view orderAttr, bool desc, std::int64_t k,
                                           collections::ScanStats* stats);

  ViewSpec spec_;
  std::shared_ptr<DB> backing_;
  base::Fs* fs_ = nullptr;
  int bucketIdx_ = -1;
  std::int64_t bucketWidth_ = 0;
  std::int64_t grace_ = 0;

  mutable std::mutex mu_;  // the view mutex: guards every field below
  ViewState state_ = ViewState::Building;
  std::optional<base::Error> failErr_;
  std::unordered_map<std::string, Contribution> contrib_;
  std::unordered_map<std::string, GroupAcc> groups_;
  std::string cursor_;
  std::shared_ptr<ArchiveTable> archive_;
  std::int64_t watermark_ = -1;
  std::int64_t lateDrops_ = 0;
  std::string stateDir_;

  // Tasks. ctx_ ends them; the first report of the run task goes to reported_.
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::mutex reportMu_;  // guards reported_ and firstReport_
  std::condition_variable reportCv_;
  bool reported_ = false;
  std::optional<base::Error> firstReport_;
  std::thread runThread_;
  std::thread tickThread_;
  std::once_flag stopOnce_;
};

}  // namespace rovel::db
