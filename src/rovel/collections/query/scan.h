// Query scans: walks of every shard's visible records through pinned segment
// windows, deciding each record with a compiled query. A record is judged on
// its encoded form in place where the matcher can answer there (an inline-names
// store without sealed attributes), else it is decoded and run through the
// matcher. Records whose key begins with the byte 0 (system records) are never
// visited; unreadable records are counted by reason and passed over.
//
// A walk sees each shard as of its snapshot and holds no shard lock while
// visiting, so writes may go on meanwhile. With query parallelism above 1 the
// windows of all shards are shared out among scan workers (worker_group.h);
// their visits are handed to the record visitor one at a time, in no set
// order. A failure escaping a worker is raised again as a WorkerPanic. A store
// with reverseScan is walked serially, each shard's records newest first; a
// store whose records have parents is walked shard by shard in two passes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/shard/window.h"
#include "rovel/collections/wire/fn_ref.h"

namespace rovel::vm {
class Query;
}
namespace rovel::wire {
struct EntryLayout;
}

namespace rovel::collections {

struct projPlan;

// The attributes a serial consumer reads from each record the in-place
// matcher matched, resolved in the matcher's own pass over the record: valid
// only while the visitor runs for the record `rec` names. The nodes are the
// stored ones: a keyless reader's consumer hides what it may not see.
struct readAlong {
  std::vector<std::string> names;
  bool valid = false;
  std::string_view rec;
  std::vector<std::string_view> nodes;  // nodes[i] when found[i]
  std::vector<std::uint8_t> found;
};

struct ScanPlan {
  // None: every record matches.
  std::shared_ptr<const vm::Query> query;
  // The keyless reader: sealed attributes are withheld.
  bool keyless = false;
  ScanStats* stats = nullptr;
  // No column prefilter: every record is judged on its own bytes.
  bool noColDecide = false;
  // The attributes the consumer reads (none: all). A matching record of a
  // converted segment may then be handed on as its projection from columns,
  // holding at least these attributes with the whole record's values; the
  // plan must outlive the scan and is shared by its workers.
  const projPlan* proj = nullptr;
  // For a walk on one thread only: names read along with the match.
  readAlong* along = nullptr;
  // The query's zone scope, where scoped: made once for every shard a read
  // walks rather than again for each (readScope).
  std::shared_ptr<const zoneScope> scope = nullptr;
  bool scoped = false;
};

// A column prefilter of one scan task: decides a visited frame of a segment
// with a columnar form from its columns where they tell exactly (true: the
// record matches, false: it does not); nullopt leaves it to the record.
class colPrefilterBase {
 public:
  virtual ~colPrefilterBase() = default;
  virtual std::optional<bool> decide(const SegWindow& w, std::uint32_t off) = 0;
};
// Made once per scan task for its query (the columnar execution library
// registers the maker; null or none: no prefilter).
using colPrefilterMaker = std::unique_ptr<colPrefilterBase> (*)(const Collection& c,
                                                                const std::shared_ptr<const vm::Query>& q);
void setColPrefilterMaker(colPrefilterMaker m);
colPrefilterMaker currentColPrefilterMaker();

// One matching record: its key and its encoded record (inline or interned
// names as the store keeps them), valid until the visitor returns.
using WireVisitor = wire::FnRef<bool(std::string_view key, std::string_view rec)>;
using RecordVisitor = std::function<bool(const ast::RovelPtr& ad)>;
// Called with a visitor, visits records until the visitor answers false.
using Walk = std::function<void(const RecordVisitor& visit)>;

// Every live record, full reader.
Walk Scan(const Collection& c);
// The records the query matches, full / keyless reader.
Walk Query(const Collection& c, std::shared_ptr<const vm::Query> q);
Walk QueryRedacted(const Collection& c, std::shared_ptr<const vm::Query> q);
Walk queryAs(const Collection& c, std::shared_ptr<const vm::Query> q, bool keyless);

// The records the query matches as the texts render makes of them. render
// runs where a record is decoded, on the parallel workers when the walk runs
// there, so it must be safe to call from several threads at once.
using TextVisitor = std::function<bool(std::string_view text)>;
using TextWalk = std::function<void(const TextVisitor& visit)>;
using TextRender = std::function<std::string(const ast::RovelPtr& ad)>;
// The same text written from a record's encoded bytes into out, or false
// (out untouched) where render must make it from the tree.
using TextFromBytes = std::function<bool(std::string& out, std::string_view rec)>;
// fromBytes, when given, is tried first on the workers of a parallel scan and
// in the serial walk, keyless readers included unless the store seals values.
TextWalk queryTextAs(const Collection& c, std::shared_ptr<const vm::Query> q, bool keyless, TextRender render,
                     TextFromBytes fromBytes = {});

// One shard of a store whose records have parents, in two passes over one
// snapshot: the structural records are kept by key, then every other record is
// judged with its parent as its parent scope and handed on with the parent's
// attributes merged in. Structural records themselves are never visited; a
// child whose parent is not there is visited as it is. False when stopped.
bool scanShardChained(const Collection& c, std::size_t shard, const RecordVisitor& visit,
                      bool keyless, const ScanPlan& plan);

// The zone scope of a read: none when the table keeps no zone maps or the
// query gives nothing to test.
std::shared_ptr<const zoneScope> readScope(const Collection& c, const ScanPlan& plan);
// The shard's snapshot without the leading segments the zone prefix cuts
// (Collection::snapshotZoned), timed as the query phase "snapshot".
Collection::ZonedSnapshot snapshotZonedFor(QueryPhases* phases, const Collection& c, std::size_t shard,
                                           const zoneScope* scope);

// One shard at its current state; false when the visitor stopped. A store
// with reverseScan visits its newest windows and records first.
bool scanShard(const Collection& c, std::size_t shard, WireVisitor visit, const ScanPlan& plan);
// One shard as of an earlier commit sequence.
bool scanShardAt(const Collection& c, std::size_t shard, std::uint64_t seq, WireVisitor visit,
                 const ScanPlan& plan);
bool scanWindows(const Collection& c, std::uint64_t seq, const WindowSet& windows,
                 WireVisitor visit, const ScanPlan& plan);

// Every shard's matching records with `workers` scan workers over the shards'
// windows, in no set order. visit(worker, key, rec) is called from the worker threads
// (worker in [0, workers)), concurrently for different workers; false from any
// stops them all. False when stopped.
using ParallelVisitor =
    std::function<bool(int worker, std::string_view key, std::string_view rec)>;
bool scanAllParallel(const Collection& c, int workers, const ParallelVisitor& visit,
                     const ScanPlan& plan);

// One pinned segment window and the commit sequence of its shard's snapshot:
// the unit of work of a parallel scan.
struct scanTask {
  const SegWindow* win = nullptr;
  std::uint64_t s0 = 0;
};

// The scan tasks of every shard, in shard then window order, with their
// windows pinned until release (run on destruction at the latest).
class ScanTasks {
 public:
  ScanTasks() = default;
  ScanTasks(ScanTasks&&) = default;
  ScanTasks& operator=(ScanTasks&&) = delete;
  ScanTasks(const ScanTasks&) = delete;
  ~ScanTasks() { release(); }
  void release();

  std::vector<scanTask> tasks;
  std::uint64_t bytes = 0;  // used arena bytes of all windows

 private:
  friend ScanTasks gatherTasksOnce(const Collection& c, const ScanPlan& plan);
  std::vector<Shard::Snapshot> snaps_;
  QueryPhases* phases_ = nullptr;
};
// A request's walk of at least parallelMinBytes first waits for the
// request's bulk turn when it has not asked for one yet (base/bulk_turns.h).
ScanTasks gatherTasksPruned(const Collection& c, const ScanPlan& plan);
// The same walk, for it: never waits for a bulk turn.
ScanTasks gatherTasksOnce(const Collection& c, const ScanPlan& plan);
// Claims the request's bulk turn, if it has not asked for one, when the
// windows the plan's zone scope leaves hold at least parallelMinBytes; it
// waits with nothing pinned. For a walk of the table that gathers no tasks
// first.
void claimBulkTurnForWalk(const Collection& c, const ScanPlan& plan);
// Counts the bytes of a walk that learns its size only as it goes (an
// index's candidates): once they reach parallelMinBytes the request's bulk
// turn is claimed, if it has not asked for one, waiting with the walk's
// windows pinned. A small walk never waits.
class bulkTally {
 public:
  explicit bulkTally(const Collection& c);
  void add(std::uint64_t bytes) {
    if (!on_) return;
    seen_ += bytes;
    if (seen_ >= min_) claim();
  }

 private:
  void claim();
  bool on_ = false;
  std::uint64_t min_ = 0;
  std::uint64_t seen_ = 0;
};


// Every record version of one window visible at s0 (system records left
// out), in arena order: visit(body, codec) gets the stored body (a delta
// merged into a whole record) and the codec it is still compressed with.
// body lies in the window or in a scratch buffer the next record reuses. A
// record that cannot be read is counted and skipped. False when stopped.
using BodyVisitor = wire::FnRef<bool(std::string_view body, const Codec* codec)>;
using KeyedBodyVisitor =
    wire::FnRef<bool(std::string_view key, std::string_view body, const Codec* codec)>;
bool forEachVisibleWindow(const Collection& c, std::uint64_t s0, bool keyless, BodyVisitor visit,
                          const SegWindow& win);
// The same with the record's key, empty when the frame would run past the
// window's data.
bool forEachVisibleWindowKeyed(const Collection& c, std::uint64_t s0, bool keyless,
                               KeyedBodyVisitor visit, const SegWindow& win);

class scanVisitState;
// One worker's walker over scan tasks: its own matcher, buffers and record
// counters (segments are counted when the tasks are gathered). Windows are
// walked in arena order, or newest record first.
class TaskWalker {
 public:
  TaskWalker(const Collection& c, const ScanPlan& plan, bool newestFirst);
  ~TaskWalker();
  TaskWalker(const TaskWalker&) = delete;
  TaskWalker& operator=(const TaskWalker&) = delete;
  // The task's matching records; false when the visitor stopped.
  bool walk(const scanTask& t, WireVisitor visit);
  // The one data frame at off of w, read at s0 and judged; visit gets it when
  // it matches. False when the visitor stopped.
  bool visitRef(std::uint64_t s0, const SegWindow& w, std::uint32_t off, WireVisitor visit);
  // On: visitRef loads the segment state of a window once for the frames it
  // reads there, as a window's walk does, instead of at every frame (each
  // load of an atomic shared pointer takes a spin lock). For one walk over
  // one pinned window set at a time: windows are told apart by address. Off
  // (and forgotten) when the walk ends.
  void refsByWindow(bool on);
  const ScanStats& stats() const;
  // While visit runs for a record read from held decoded bodies
  // (scan_bodies.h), where its entries lie; null otherwise.
  const wire::EntryLayout* layout() const;

 private:
  ScanPlan plan_;  // statistics cleared: the walker counts for itself
  std::unique_ptr<scanVisitState> st_;
};

// The tasks in order on the calling thread, each matching record decoded and
// handed to visit; false when the visitor stopped.
bool scanTasksSerial(const Collection& c, const std::vector<scanTask>& tasks,
                     const RecordVisitor& visit, const ScanPlan& plan);

// Every matching record, decoded (full or keyless as the plan says), handed to
// visit on the calling thread. With a free query slot, two tasks
// and 1 MiB of windows it runs on parallel workers, in no set order; otherwise
// serially. A failure escaping a worker is raised here as a WorkerPanic once
// the workers have ended, the slots are given back and the windows released.
void runParallelQuery(const Collection& c, const RecordVisitor& visit, const ScanPlan& plan);

// A matching record decoded for a record visitor (full or keyless), or none,
// counted as unreadable, when it cannot be.
std::optional<ast::RovelPtr> decodeRecord(const Collection& c, bool keyless, std::string_view rec);

// What a worker makes of one matching record: the record to hand on, or none
// to skip it. runParallelQuery decodes.
using RecordProducer =
    std::function<std::optional<ast::RovelPtr>(std::string_view key, std::string_view rec)>;
void runParallelQueryWith(const Collection& c, const RecordVisitor& visit, const ScanPlan& plan,
                          const RecordProducer& produce);

}  // namespace rovel::collections
