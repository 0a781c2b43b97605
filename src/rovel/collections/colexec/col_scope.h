// Row-by-row evaluation of a compiled query over the slots of a columnar
// block: every attribute reference of one row is answered from its column
// slot, its cold tail or its record-shape group block (colEvalScope). Where
// the columns cannot give the exact value (an escaped expression, unreadable
// block data, an attribute the row's remnant may hold), the scope marks that
// it fell back, and the caller judges that one row on its stored record
// (rowMatch). Built on them: the scoped count of a table (ColumnarEvalCount),
// the block pruning tests of a query (prunePlan) and the test whether a
// secondary index would narrow a query better than a column pass.
//
// Threads: a scope, a rowMatch and their matchers belong to one task; the
// block cache behind them is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/collections/colexec/field_pred.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/query/scan.h"
#include "rovel/evaluator.h"
#include "rovel/value.h"

namespace rovel::vm {
class Query;
class Matcher;
}  // namespace rovel::vm

namespace rovel::collections {

class Collection;
struct SegWindow;
struct schemaScanState;

// A group attribute's binding: the group's index (-1: no group has it) and
// the field index in that group's schema.
struct groupBind {
  int gi = -1;
  int fi = 0;
};

// The resolver of attribute references from one row of one block. (The
// columnar library's colScope is the narrower slot reader of reassembly.)
class colEvalScope {
 public:
  colEvalScope(const Collection* c, BlockCache* bc) : c(c), bc(bc) {}
  colEvalScope(const colEvalScope&) = delete;
  colEvalScope& operator=(const colEvalScope&) = delete;

  const columnarBlock* blk = nullptr;
  int k = 0;
  const Collection* c;
  BlockCache* bc;
  bool fellBack = false;
  // What the segment's columnar form says about attributes outside its
  // slots (set by setGroups): they may live in the row's remnant, which of
  // them do (none: any may), and whether every name is interned.
  bool schemaOnly = false;
  const remnantSet* remnants = nullptr;
  bool namesInterned = true;

  // Makes the block current; drops the block's loaded streams.
  void setBlock(const columnarBlock* b);
  // Binds the record-shape group blocks of block position pos of seg (may
  // be null) and the segment's rules for attributes outside the slots.
  void setGroups(const colSegment* seg, int pos);

  // Field index, -1 (interned, no field of the block's schema) or -2
  // (unknown to the intern table).
  int bindField(std::string_view name);
  Value resolve(std::string_view name, ast::AttributeScope sc);
  Value resolveAttr(std::string_view name, ast::AttributeScope sc);
  Value slotValue(int i);
  std::optional<std::int64_t> slotInt(int i);
  bool slotBool(int i);
  std::optional<std::string_view> slotString(int i);
  Value fromColdTail(std::uint32_t id);
  void fallBack() { fellBack = true; }
  // The resolver handed to a matcher; it refers to this scope.
  Resolver resolver();

  // Record-shape groups.
  std::pair<Value, bool> resolveGroup(std::string_view name);
  std::optional<groupBind> bindGroupField(std::string_view name);
  colEvalScope& groupScope(int gi, const colGroupBlock& gb);
  Value resolveField(int fi);

  // Whether the row's stored record may hold the attribute outside the
  // columns (its remnant, or a value a column copy left out).
  bool remnantMayHold(std::uint32_t id) const;

 private:
  // Whether the escaped cell's value may sit where this build reads none
  // (computed columns, held values).
  bool unreadExtras() const;

  struct boundName {
    std::string name;
    int idx = -2;
    std::uint32_t id = 0;
  };
  // The bound name, its field index and intern id.
  const boundName& bound(std::string_view name);
  std::vector<boundName> bind_;
  const adSchema* bindFor_ = nullptr;
  bool strLoaded_ = false, numLoaded_ = false, dictsLoaded_ = false;
  std::optional<BlockCache::Bytes> strs_;
  std::optional<blockDicts> dicts_;
  BlockCache::Bytes hold_;
  const colSegment* seg_ = nullptr;
  std::unordered_set<std::uint32_t> remIDs_;
  const colSegment* remFor_ = nullptr;
  // Groups of the current block position.
  const std::vector<colGroup>* groups_ = nullptr;
  std::vector<const colGroupBlock*> gblocks_;
  std::vector<std::pair<std::string, groupBind>> bindG_;
  std::vector<const adSchema*> bindGFor_;
  bool bindGSet_ = false;
  std::vector<std::unique_ptr<colEvalScope>> gscope_;
};

// The per-schema block pruning tests of one query.
struct prunePlan {
  const adSchema* schema = nullptr;
  std::vector<int> idxs;
  std::vector<fieldPred> preds;  // each with one zone test
  std::vector<strProbe> strEq;
  bool valid = false;

  void resolve(const Collection& c, const vm::Query& q, const adSchema& s);
  // Whether the block may hold a matching row by its zones and dictionaries.
  bool mayMatch(const columnarBlock& b, BlockCache* cache, std::vector<std::string_view>& scratch) const;
};

std::vector<strProbe> strEqProbes(const Collection& c, const vm::Query& q, const adSchema& s);
std::pair<std::vector<int>, std::vector<fieldPred>> zonePrunableTests(const Collection& c, const vm::Query& q,
                                                                      const adSchema& s);
// Whether a secondary index of the table could narrow the query.
bool indexCanPrune(const Collection& c, const vm::Query& q);

// The row-level evaluator of one query: judges one stored record the way
// the table's row scan does.
class rowMatch {
 public:
  rowMatch(const Collection& c, std::shared_ptr<const vm::Query> q, bool keyless);
  bool match(std::uint64_t s, const SegWindow& w, std::uint32_t off);
  // Every visible matching record of the window.
  std::int64_t countWindow(std::uint64_t s, const SegWindow& w);

 private:
  TaskWalker walker_;
};

// One evaluation side: the query as written or its CurrentTime-folded twin.
struct evalSide {
  std::shared_ptr<const vm::Query> q;
  std::unique_ptr<vm::Matcher> m;
  std::unique_ptr<rowMatch> rm;
  prunePlan plan;
};
struct evalSides {
  evalSide orig;
  std::optional<evalSide> fold;
  zoneScope zones;
  // The side for a window: the folded one where no record reads CurrentTime.
  evalSide& forWindow(const SegWindow& w);
};
evalSides newEvalSides(const Collection& c, const std::shared_ptr<const vm::Query>& q, bool redacted);

// The matching visible rows of one block (first segment row b), each judged
// through the scope or, where it fell back, on its record.
// Whether the frame is a user record (system records are never counted).
bool userFrame(const SegWindow& w, std::uint32_t off);
// The segment row of a frame, none when no block row maps to it.
std::optional<int> rowOfFrame(const colSegment& cs, std::uint32_t off);
// Every visible frame of the window that no block row maps to (delta
// records, which a column copy gives no row).
void forEachUncovered(const colSegment& cs, const SegWindow& w, std::uint64_t s,
                      const std::function<void(std::uint32_t)>& fn);
// The matching visible rows of a block judged on their records alone.
std::int64_t countBlockRows(rowMatch& rm, const colSegment& cs, const columnarBlock& blk, int b, std::uint64_t s,
                            const SegWindow& w);

std::int64_t countBlockScoped(colEvalScope& scope, vm::Matcher& m, rowMatch& rm, const colSegment& cs,
                              const columnarBlock& blk, int b, std::uint64_t s, const SegWindow& w);

// The count of one block of a window (nullopt declines the whole count).
using blockCounter = std::function<std::optional<std::int64_t>(evalSide& side, const colSegment& cs, int bi, int first,
                                                               std::uint64_t s, const SegWindow& w)>;
// Every shard's windows at their snapshots: windows the zone maps exclude
// skipped, windows without a columnar form (or all, with recordsOnly) and
// frames without a block row judged on their records, each block a side's
// prune plan leaves counted by block.
// One window of countWindows at snapshot s (scratch: the prune plan's); an
// active window is read through its column copy (col_active.h) unless
// activeCopies is false.
std::optional<std::int64_t> countWindow(const Collection& c, evalSides& sides, BlockCache* cache, bool recordsOnly,
                                        const blockCounter& block, std::uint64_t s, const SegWindow& w,
                                        std::vector<std::string_view>& scratch, bool activeCopies = true);
std::optional<std::int64_t> countWindows(const Collection& c, evalSides& sides, BlockCache* cache, bool recordsOnly,
                                         const blockCounter& block);

// The redacted query for a keyless reader, or null when a keyless count
// must decline (a private attribute read, a sealed computed attribute).
std::shared_ptr<const vm::Query> keylessCountQuery(const Collection& c, const std::shared_ptr<const vm::Query>& q);
// The columnar mode when the table's columns may answer a count at all.
std::shared_ptr<const schemaScanState> countableState(const Collection& c);

// The count of a column-safe query through the scope (ok false: declined).
std::pair<std::int64_t, bool> ColumnarEvalCount(const Collection& c, const std::shared_ptr<const vm::Query>& q);
std::pair<std::int64_t, bool> columnarEvalCountAs(const Collection& c, std::shared_ptr<const vm::Query> q,
                                                  bool redacted);
// The scoped count of an already redacted query (keyless: its fallback
// rows are read as a keyless reader reads them); recordsOnly judges every
// row on its record (tests compare the two).
std::pair<std::int64_t, bool> scopedCount(const Collection& c, const std::shared_ptr<const vm::Query>& q, bool keyless,
                                          bool recordsOnly);

}  // namespace rovel::collections
