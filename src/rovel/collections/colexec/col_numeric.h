// Counts, numeric statistics and value streams of a table answered from the
// column slots of its sealed segments, where a query is a conjunction of
// numeric comparisons on base-schema fields. Every entry point answers
// exactly or declines (false, no message) and the caller runs its row scan.
//
// Windows without a columnar form, and blocks whose columns cannot serve,
// are read record by record at the same snapshot; a value that is an
// expression declines. Tables whose rows inherit attributes from a parent
// decline, since the columns hold only a row's own attributes. The redacted
// forms decline whenever the query or the attribute is one a keyless reader
// may not see.
//
// Threads: any number of calls at once. Statistics and value passes run on
// up to queryPar workers when query slots are free and the pass is large
// enough (aggMinBytes); a failure in a worker is raised in the caller once
// every worker has ended, the slots are given back and the windows released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "rovel/collections/colexec/field_pred.h"
#include "rovel/collections/columnar/num_col.h"
#include "rovel/collections/query/scan.h"

namespace rovel::vm {
class Query;
}

namespace rovel::collections {

class Collection;
struct adSchema;
struct SegWindow;

// Whether every record frame of a sealed window is visible at s: nothing
// damaged, ended or written after s. Its blocks are then marked visible
// whole, without reading a frame.
bool wholeWindowVisible(const SegWindow& w, std::uint64_t s);

// One predicate per field of a query made of exact numeric comparisons on
// integer or real fields of the schema, in order of first appearance.
std::optional<std::vector<fieldPred>> numPredsOnFields(const Collection& c, const vm::Query& q, const adSchema& s);
// The same over any interned attribute takes accepts, whatever the columns
// hold: what a record-level check of the query needs. With rest, the plain
// attribute probes that are no numeric comparison go there instead of
// failing the whole (the caller judges them or declines). With inlineNames
// an attribute no record was interned with is taken too, with the field id
// kNoAttrID, for records that hold their names inline (no interned record
// holds it).
std::optional<std::vector<fieldPred>> numPredsOf(const Collection& c, const vm::Query& q,
                                                 const std::function<bool(std::uint32_t id)>& takes,
                                                 std::vector<vm::Probe>* rest = nullptr, bool inlineNames = false);
// The same, retried on the query's CurrentTime-folded form when every
// segment is proven free of CurrentTime (the predicates are then marked ct).
std::optional<std::vector<fieldPred>> numPredsCT(const Collection& c, const vm::Query& q, const adSchema& s);

// The count of live rows satisfying every predicate. Blocks of sealed
// windows without damaged or ended frames are marked visible whole unless
// wholeBlocks is false (tests compare the two).
std::pair<std::int64_t, bool> schemaScanCountMulti(const Collection& c, const std::vector<fieldPred>& preds,
                                                   BlockCache* cache, bool wholeBlocks = true);
// The count of rows matching a compiled query, when it is made of numeric
// comparisons on schema fields.
std::pair<std::int64_t, bool> CountNumericQuery(const Collection& c, const vm::Query& q);
std::pair<std::int64_t, bool> CountNumericQueryRedacted(const Collection& c, const vm::Query& q);

// Statistics of attr over the rows matching q (null: every row).
std::pair<NumStats, bool> NumStatsQuery(const Collection& c, const vm::Query* q, std::string_view attr);
std::pair<NumStats, bool> NumStatsQueryRedacted(const Collection& c, const vm::Query* q, std::string_view attr);
// NumStatsQuery, also saying whether some matching row holds a value that
// is not a number (which the statistics leave out but a row scan's COUNT,
// MIN or MAX would see).
struct checkedStats {
  NumStats stats;
  bool nonNumeric = false;
};
std::pair<checkedStats, bool> NumStatsChecked(const Collection& c, const vm::Query* q, std::string_view attr,
                                              bool redacted);

// Streams every value of attr over the matching rows to sinks made by
// newSink (once per worker, in the calling thread, before any value);
// done runs after all workers, only when the answer is complete.
using NumValueSink = std::function<void(const NumValue&)>;
using NumSinkFactory = std::function<NumValueSink()>;
bool NumValuesQuery(const Collection& c, const vm::Query* q, std::string_view attr, const NumSinkFactory& newSink,
                    const std::function<void()>& done);
bool NumValuesQueryRedacted(const Collection& c, const vm::Query* q, std::string_view attr,
                            const NumSinkFactory& newSink, const std::function<void()>& done);

using colValSink = std::function<void(const colVal&)>;

// Parallel passes: the worker count a test may force (0: the table's own
// choice by query slots and aggMinBytes).
struct valuePassOptions {
  int forceWorkers = 0;
  bool simd = true;  // false: planes compared by the scalar path
  // false: every row's frame is checked, also where a window is visible whole
  bool wholeBlocks = true;
  // When given, counts the matching rows whose value is not a number.
  std::atomic<std::int64_t>* nonNumeric = nullptr;
  // A serial pass in a caller's order, for callers whose sink can tell that
  // the rest cannot matter: order sorts the tasks, stopBefore ends the walk
  // before a task, skipBlock passes over a block before its aggregated
  // column is read (given the block and the column's field index).
  std::function<void(std::vector<scanTask>&)> order = nullptr;
  std::function<bool(const scanTask&)> stopBefore = nullptr;
  std::function<bool(const columnarBlock&, int)> skipBlock = nullptr;
  // Answers a task from outside the pass (on the worker that took it): true
  // when it gave the sink what the pass would need of the task, which the
  // pass then skips; false leaves the task to the pass, the sink untouched.
  std::function<bool(const scanTask&, const colValSink&)> answerTask = nullptr;
  // answerTask is asked of every task on the caller's thread first, and only
  // the tasks it leaves start workers: for an answer that costs a few
  // postings per window, starting the workers costs more than the answers.
  bool answerFirst = false;
};
bool valuesPar(const Collection& c, std::uint32_t aggID, std::string_view attr, const std::vector<fieldPred>& preds,
               BlockCache* cache, const std::function<colValSink()>& newSink, const std::function<void()>& done,
               const valuePassOptions& opts = {});

// The numbers of attr over every record that can decide a k-th best: each
// window whose current value index of attr covers all of it gives, from its
// postings, its `best` best visible numbers (largest first when desc) or as
// many as it holds, every other window each of its values as NumValuesQuery
// does. Booleans are never given from postings; a value past 2^53, which the
// postings hold as a double, is given as the next double on the worse side,
// so that the k-th best of what the sinks get is never better than the true
// one. redacted declines where the keyless reader may not see attr. A
// table without a columnar schema is answered too: its windows not answered
// from postings are read as records.
// fromPostings, when given, counts the windows answered from postings.
bool NumBestValues(const Collection& c, std::string_view attr, bool desc, std::int64_t best, bool redacted,
                   const NumSinkFactory& newSink, const std::function<void()>& done,
                   std::atomic<std::int64_t>* fromPostings = nullptr);

// NumValuesQuery with pass options.
bool numValuesQueryAs(const Collection& c, const vm::Query* q, std::string_view attr, const NumSinkFactory& newSink,
                      const std::function<void()>& done, const valuePassOptions& opts);

}  // namespace rovel::collections
