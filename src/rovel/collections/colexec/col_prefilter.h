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
  std::optional<bool> decide(const SegWindow& w, std::uint32_t off) override;
  // The row's verdict on the whole query (nullopt: not decided).
  std::optional<bool> test(const colSegment& cs, int row);
  // Whether a conjunct the columns decide rules the row out.
  bool rejects(const colSegment& cs, int row);

  std::unique_ptr<vm::Matcher> m;  // the whole query, or none
  std::vector<colConjunct> conj;

 private:
  // The block row of segment row r, the scope bound to its block.
  std::optional<int> bind(const colSegment& cs, int r);

  colEvalScope cs_;
  Resolver resolver_;
  const colSegment* seg_ = nullptr;
  const columnarBlock* blk_ = nullptr;
  int blkFirst_ = 0;
};

// The prefilter of a query, or none (no columnar mode, a parent-linked
// table, nothing the columns could decide).
std::unique_ptr<colPrefilter> newColPrefilter(const Collection& c, const std::shared_ptr<const vm::Query>& q);
// Keeps the registration of the prefilter maker in a statically linked
// program (the count chain calls it).
void linkColPrefilter();

}  // namespace rovel::collections
