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
#include <string_view>

#include "rovel/ast/ast.h"
#include "rovel/collections/collection.h"
#include "rovel/collections/window.h"
#include "rovel/collections/wire/fn_ref.h"

namespace rovel::vm {
class Query;
}

namespace rovel::collections {

// Counters a scan fills when asked to.
struct ScanStats {
  std::int64_t SegmentsTotal = 0;
  std::int64_t SegmentsPruned = 0;
  std::int64_t SegmentsScanned = 0;
  std::int64_t RecordsVisited = 0;
  // Decided, rejected, matched or projected from a segment's columns: this
  // store keeps no columnar form, so these stay 0.
  std::int64_t RecordsColumnDecided = 0;
  std::int64_t RecordsConjunctRejected = 0;
  std::int64_t RecordsNarrowMatched = 0;
  std::int64_t RecordsClosureReassembled = 0;
  std::int64_t RecordsReassembled = 0;
  std::int64_t RowsMatched = 0;
  void add(const ScanStats& o);
};

struct ScanPlan {
  // None: every record matches.
  std::shared_ptr<const vm::Query> query;
  // The keyless reader: sealed attributes are withheld.
  bool keyless = false;
  ScanStats* stats = nullptr;
};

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

// One shard of a store whose records have parents, in two passes over one
// snapshot: the structural records are kept by key, then every other record is
// judged with its parent as its parent scope and handed on with the parent's
// attributes merged in. Structural records themselves are never visited; a
// child whose parent is not there is visited as it is. False when stopped.
bool scanShardChained(const Collection& c, std::size_t shard, const RecordVisitor& visit,
                      bool keyless, const ScanPlan& plan);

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

}  // namespace rovel::collections
