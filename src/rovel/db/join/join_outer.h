// Outer-driven key batches: a two-side join whose inner side is a large
// archive table indexed on the join key runs without hashing that side whole.
// The scan side is read 64 rows at a time; each batch's distinct key values
// are looked up through the archive's index, only those inner records are
// staged in a small hash stage, and the batch's rows are walked through it.
//
// `planOuterDriven` decides (it never fails: every unmet condition declines
// and the join runs on the ordinary paths); `runJoinOuterDriven` runs it.
// Only one batch's scan rows and inner records are held at a time.
//
// Threads: a plan is read by the one task that runs the join; the archive is
// read through its read gate, batch by batch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/vm/query.h"
#include "rovel/db/join/join_compile.h"
#include "rovel/db/join/join_row.h"
#include "rovel/db/join/join_spec.h"

namespace rovel::db {

class ArchiveTable;
class Catalog;
class rowSink;
struct joinStage;

// The plan of an outer-driven join.
struct outerDriven {
  std::shared_ptr<ArchiveTable> arch;  // the inner side's archive table
  std::string keyAttr;                 // the inner side's join-key attribute
  std::string rowAttr;                 // the scan row's join-key attribute
  const joinStepPlan* step = nullptr;
  ast::ExprPtr where;  // the inner side's constraint; null when blank or "true"
  // Read the archive as a keyless reader: sealed values undefined, private
  // attributes left out.
  bool redacted = false;
};

// Why a plan was not taken is not reported; explain reads the decision only.
std::optional<outerDriven> planOuterDriven(Catalog& cat, const joinPlan& plan, const std::vector<JoinSide>& sides);

struct outerPairs {
  int64_t pairs = 0;
  int64_t outerRows = 0;
  bool ok = false;
};
outerPairs outerDrivenPairEstimate(Catalog& cat, const std::vector<JoinSide>& sides, const joinStepPlan& step,
                                   ArchiveTable& inner, const std::string& keyAttr);

// The distinct keys of a batch, each list in first-seen order: numbers equal
// to a 64-bit integer as integers, other numbers (fractions, NaN, beyond the
// integer range) as reals, strings lower-cased. A lookup compares strings
// as == does, folding ASCII letters only, so `lookups` holds every spelling
// that must be asked for to meet each string's key (keyFoldForms); when some
// key has too many, `whole` is set and the batch reads the side lowered
// instead of through the index.
struct batchKeySet {
  std::vector<int64_t> ints;
  std::vector<double> reals;
  std::vector<std::string> strings;
  std::vector<std::string> lookups;
  bool whole = false;
  bool intOnly() const { return reals.empty() && strings.empty(); }
  size_t size() const { return ints.size() + reals.size() + strings.size(); }
};
batchKeySet batchKeys(const outerDriven& driven, const std::vector<const joinRow*>& rows);

// member(attr, {ints..., reals..., strings...}), after `where &&` when given.
vm::QueryPtr mixedKeyQuery(const std::string& attr, const std::vector<int64_t>& ints,
                           const std::vector<double>& reals, const std::vector<std::string>& strings,
                           const ast::ExprPtr& where);

// The same membership with the strings asked of the attribute lowered
// (tolower lowers every code point, as the key does), which no index serves.
vm::QueryPtr loweredKeyQuery(const std::string& attr, const batchKeySet& ks, const ast::ExprPtr& where);

// The hash stage of one batch: the inner records whose key is among the
// batch's, bucketed by key. `keys`: the batch's distinct key count. Fails
// when the batch matches more than MaxHashRows inner records. The records
// are held in `arena`.
[[nodiscard]] base::Status outerStage(const joinPlan& plan, const outerDriven& driven,
                                      const std::vector<const joinRow*>& rows, JoinStats& stats,
                                      rowArena& arena, joinStage& stage, int64_t& keys);

struct outerRun {
  bool consumerStopped = false;
  bool limitReached = false;
};
// Runs the join over the scan side; rows go to `sink`, errors to stats.Err.
outerRun runJoinOuterDriven(const joinPlan& plan, const outerDriven& driven,
                            const std::function<void(const JoinRowFn&)>& scan, JoinStats& stats, rowSink& sink);

}  // namespace rovel::db
