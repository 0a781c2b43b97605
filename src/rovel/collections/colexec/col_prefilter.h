// The column prefilter of the record visitor: before a visited record of a
// segment with a columnar form is decoded, its block row is evaluated
// through the column scope. The whole query when every attribute it reads
// is a base-schema field (a decided row is taken or skipped without reading
// its record); otherwise each conjunct that reads only schema fields, and a
// row that one of them decides not true is skipped. Anything the columns
// cannot decide exactly is left to the record.
//
// Threads: a prefilter, its scope and its matchers belong to one scan task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rovel/collections/colexec/col_scope.h"
#include "rovel/collections/colexec/col_vec.h"
#include "rovel/collections/query/scan.h"

namespace rovel::collections {

// The ids of the attributes the query reads, when it names every one and
// each is a field of the schema.
std::optional<std::vector<std::uint32_t>> schemaSeedIDs(const Collection& c, const vm::Query& q, const adSchema& s);

class colPrefilter final : public colPrefilterBase {
 public:
  struct colConjunct {
    std::unique_ptr<vm::Matcher> m;
    std::vector<std::uint32_t> ids;
    bool inBlk = false;
  };

  colPrefilter(const Collection& c, BlockCache* bc);
  ~colPrefilter() override;
  colPrefilter(const colPrefilter&) = delete;
  colPrefilter& operator=(const colPrefilter&) = delete;
  std::optional<bool> decide(const SegWindow& w, std::uint32_t off) override;
  // The row's verdict on the whole query (nullopt: not decided).
  std::optional<bool> test(const colSegment& cs, int row);
  // Whether a conjunct the columns decide rules the row out.
  bool rejects(const colSegment& cs, int row);

  std::unique_ptr<vm::Matcher> m;  // the whole query, or none
  std::shared_ptr<const vm::Query> q;  // m's query
  // Rows of one block tested through the scope before the whole block is
  // evaluated as vectors: a block's vectors cost about as much as a few
  // dozen rows through the scope, and an index walk tests only a few rows.
  int vectorAfter = 64;
  std::int64_t vectorVerdicts = 0;  // rows decided by their block's vectors
  std::vector<colConjunct> conj;

 private:
  // The block row of segment row r, the scope bound to its block.
  std::optional<int> bind(const colSegment& cs, int r);
  // The segment row of a frame; frames are mostly visited in order, so the
  // row after the last one is tried before a search.
  std::optional<int> rowOf(const colSegment& cs, std::uint32_t off);
  // Evaluates the whole query over the bound block as vectors into
  // verdict_ (false: the engine cannot decide every row).
  bool blockVerdicts();

  colEvalScope cs_;
  Resolver resolver_;
  const colSegment* seg_ = nullptr;
  const columnarBlock* blk_ = nullptr;
  int blkFirst_ = 0;
  int blkPos_ = 0;
  const colSegment* lastSeg_ = nullptr;
  int lastRow_ = -1;
  // Whole-query verdicts of the bound block, tried once (vectorAfter).
  int tested_ = 0;
  bool vecTried_ = false, vecOK_ = false;
  std::vector<std::uint64_t> verdict_;
  std::vector<std::uint64_t> sysRows_;  // the block's system rows: no verdict
  const SegWindow* win_ = nullptr;      // the window of the frame decided
  // The columnar form of the window last decided.
  const SegWindow* formWin_ = nullptr;
  const Segment* formSeg_ = nullptr;
  std::uint64_t formUsed_ = 0;
  std::shared_ptr<const colSegment> form_;
  std::unique_ptr<blockVecSource> src_;
  std::unique_ptr<vm::VecScratch> scratch_;
};

// The prefilter of a query, or none (no columnar mode, a parent-linked
// table, nothing the columns could decide).
std::unique_ptr<colPrefilter> newColPrefilter(const Collection& c, const std::shared_ptr<const vm::Query>& q);
// Keeps the registration of the prefilter maker in a statically linked
// program (the count chain calls it).
void linkColPrefilter();

}  // namespace rovel::collections
