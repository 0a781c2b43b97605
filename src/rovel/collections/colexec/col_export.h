// Column export: for every record a compiled query matches, the values of a
// list of named attributes as typed column batches of at most 4096 rows.
// Where a segment has a columnar form, rows are selected block by block (by
// the vector engine, or row by row through the column scope where it cannot
// run or few rows are visible) and cells come from column vectors; what the
// columns cannot supply is read from the row's record, as the row scan
// reads it. Segments without a columnar form are read record by record.
//
// Threads: the scan and its callback run on the caller's task; the block
// cache and the vector scratch pool are shared.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "rovel/collections/colexec/col_batch.h"
#include "rovel/collections/colexec/col_scope.h"
#include "rovel/collections/colexec/col_vec.h"
#include "rovel/collections/store/collection.h"

namespace rovel::vm {
class Query;
}

namespace rovel::collections {

inline constexpr int kColumnBatchRows = 4096;

// Answers false to stop the scan.
using ColumnBatchFn = std::function<bool(const ColumnBatch&)>;

// Whether a column scan can run: a columnar mode and an intern table, a
// query runnable through a resolver alone, at least one attribute.
bool ColumnsServable(const Collection& c, const vm::Query* q, const NameList& attrs);

// (statistics, ran). False, with zero statistics and no callback, when the
// scan cannot run; true also when the callback stopped it.
std::pair<ColumnScanStats, bool> ScanColumns(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                                             const NameList& attrs, const ColumnBatchFn& fn);
// For a reader that may not see private or sealed attributes: their cells
// are missing, and the query reads them as hidden. Declines where a computed
// column would show a sealed value.
std::pair<ColumnScanStats, bool> ScanColumnsRedacted(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                                                     const NameList& attrs, const ColumnBatchFn& fn);

// Whether scanColumns would run for this reader (a redacted scan also
// declines on a private attribute in the query, or a computed column over a
// sealed value).
bool columnScanRuns(const Collection& c, const std::shared_ptr<const vm::Query>& q, const NameList& attrs,
                    bool redacted);

// The selection of one block's matching rows, shared by the passes that
// select rows block by block.
enum class blockPick { pruned, empty, vectors, scope, churn };
struct blockScratch {
  blockScratch(const Collection& c, BlockCache* bc);
  ~blockScratch();
  blockScratch(const blockScratch&) = delete;
  blockScratch& operator=(const blockScratch&) = delete;
  colEvalScope scope;
  blockVecSource src;
  std::unique_ptr<vm::VecScratch> vs;
  candSet cand;
  std::vector<std::string_view> dicts;
  bool whole = false;  // every frame of the current window is visible
};
// The block's visible rows the side's query selects, ascending: by the
// vector engine where at least a quarter of the rows are visible (unless
// noVectors), else through the scope, a row it cannot judge on its record.
blockPick selectBlockRows(evalSide& side, const colSegment& cs, int bi, int first, std::uint64_t s,
                          const SegWindow& w, std::vector<int>& sel, blockScratch& sc, bool noVectors);

struct columnScanOptions {
  // Tests: judge every block row by row through the column scope.
  bool noVectors = false;
};
std::pair<ColumnScanStats, bool> scanColumns(const Collection& c, std::shared_ptr<const vm::Query> q,
                                             const NameList& attrs, bool redacted, const ColumnBatchFn& fn,
                                             const columnScanOptions& opts = {});

}  // namespace rovel::collections
