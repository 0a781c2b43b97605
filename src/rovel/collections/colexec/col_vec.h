// Vector evaluation over columnar blocks: the column source of the vector
// engine over one block (blockVecSource) and the vector count built on it.
//
// The source fills a column straight from the block's streams where it can:
// escape-free narrow integers as the raw plane (when the processor has the
// wide kernels), other numbers as integer lanes, escape-free booleans as a
// bit plane, dictionary-coded strings as codes. Escaped cells, strings of
// the strings stream and attributes of record-shape groups are read row by
// row through the column scope. Whenever a cell cannot be given exactly the
// load fails, and the caller evaluates the block another way.
//
// List columns are read from the block's list stream; a column whose
// exception rows cannot all be read from their records is not given.
//
// The vector count evaluates each block with at least a quarter of its rows
// live as vectors, other blocks (and blocks the engine gives up on) through
// the column scope, and windows without a columnar form row by row; once it
// starts scanning it always answers.
//
// Threads: a source belongs to one task; the scratch pool and the block
// cache are shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovel/collections/colexec/col_scope.h"
#include "rovel/collections/vm/vec.h"

namespace rovel::collections {

// The dictionary of one string field of one block, as the engine reads it.
class blockDictSource final : public vm::DictResolver {
 public:
  blockDict d;
  std::pair<std::string_view, bool> At(std::int64_t code) const override;
  std::int64_t Len() const override { return d.Len(); }
  vm::DictRange Range(std::string_view s) const override;
};

class blockVecSource final : public vm::ColumnSource, public vm::ListColumnSource {
 public:
  blockVecSource(const Collection* c, BlockCache* bc);
  // Binds the block at position pos of seg (its group blocks with it).
  void bind(const colSegment* seg, const columnarBlock* b, int pos);
  bool LoadColumn(std::string_view name, ast::AttributeScope scope, vm::Vec* out) override;
  // The block's list column of the attribute, its exception rows' values
  // read from their records; not ok without a column, or when a row's value
  // cannot be given. The column lives until the next bind.
  std::pair<const vm::ListColumn*, bool> LoadListColumn(std::string_view name, ast::AttributeScope scope) override;
  BlockCache* cacheOf() const { return bc_; }
  // Tests force the scalar lanes in place of the raw plane.
  bool rawPlanes = true;
  // A computed column's value stands in for the expression a cell holds
  // (the consumer evaluates attributes). Only for scans that have ruled out
  // a computed value telling a keyless reader a sealed one.
  bool computedValues = false;
  // Rows whose values no caller reads (a bit per row; null: none): their
  // cells may load as anything, so that a row the columns cannot give, such
  // as a system record, neither fails the load nor keeps its column off the
  // whole-block paths. Kept across binds.
  const std::vector<std::uint64_t>* skip = nullptr;

 private:
  struct colRef {
    std::string name;
    std::uint32_t id = 0;
    bool known = false;
    const adSchema* schema = nullptr;
    int idx = -1;
  };
  colRef& resolveRef(std::string_view name);
  // Whether row r is in skip.
  bool skipped(int r) const;
  // No row outside skip has field f escaped.
  bool escapeFree(int f) const;
  // Every row's slot of field f holds the row's value (see computedValues).
  bool slotsClean(int f) const;
  // Field f's computed column when computed values are taken, else null.
  const computedCol* computedOf(int f) const;
  // Row r's slot of field f holds the row's value; cc: computedOf(f).
  bool slotHolds(int f, int r, const computedCol* cc) const;
  bool numberLoad(int f, vm::Vec* out);
  bool boolLoad(int f, vm::Vec* out);
  bool stringLoad(int f, vm::Vec* out);
  // Every row (or only the escaped ones) of field f through the column
  // scope; f < 0: the attribute name.
  bool rowsLoad(std::string_view name, vm::Vec* out, int f, bool escapedOnly);

  const Collection* c_;
  BlockCache* bc_;
  const columnarBlock* blk_ = nullptr;
  colEvalScope scope_;
  std::vector<colRef> refs_;
  std::map<int, std::unique_ptr<blockDictSource>> dicts_;
  std::vector<BlockCache::Bytes> holds_;
  // List columns of the bound block by list index (null: not usable), and
  // the dictionary strings of each.
  std::map<int, std::unique_ptr<vm::ListColumn>> lists_;
  std::map<int, std::vector<std::string>> listScratch_;
};

// A vector scratch state from the process-wide pool, and its return (its
// string lanes cleared first).
std::unique_ptr<vm::VecScratch> takeVecScratch();
void giveVecScratch(std::unique_ptr<vm::VecScratch> s);

struct vecCountOptions {
  // Tests: every block goes through the engine, and a block it gives up on
  // declines the count (windows without a columnar form of their own, the
  // active ones too, are read as rows).
  bool vectorsOnly = false;
  bool rawPlanes = true;
  // Tests: the number of workers, taking no query slot (0: as the table's
  // query slots allow).
  int forceWorkers = 0;
};

std::pair<std::int64_t, bool> VectorEvalCount(const Collection& c, const std::shared_ptr<const vm::Query>& q);
std::pair<std::int64_t, bool> vectorEvalCountAs(const Collection& c, std::shared_ptr<const vm::Query> q,
                                                bool redacted);
// The vector count of an already redacted query.
std::pair<std::int64_t, bool> vectorCount(const Collection& c, const std::shared_ptr<const vm::Query>& q, bool keyless,
                                          const vecCountOptions& opts = {});

}  // namespace rovel::collections
