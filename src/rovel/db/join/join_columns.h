// Join output as columns: each joined row becomes a fixed list of values, one
// per column expression over the row `Join` would return (j.Cpus reads
// attribute Cpus of the side aliased j), computed on the task that walks the
// row, a lane's included.
//
// A column that is exactly `alias.attr` is read straight from that side's row
// while the attribute holds a literal: no composite record is built and no
// tree is evaluated. Everything else, and such a column whose attribute holds
// an expression (which may read other attributes in the record's scope), is
// evaluated over the composite record, built at most once per row. Both give
// the same value: a projected side offers only its projected names, an empty
// slot gives undefined, names are compared without regard to case. Names
// whose meaning depends on the composite's own scope (another side's alias,
// CurrentTime, bytes beyond ASCII, which records and wire lookups fold
// differently) always take the composite route.
//
// Internal to the join engine. Threads: a compiled filler is read-only and
// may fill rows on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "rovel/ast/ast.h"
#include "rovel/db/join/join_compile.h"
#include "rovel/db/join/join_walk.h"
#include "rovel/value.h"

namespace rovel::collections {
class partFold;
}

namespace rovel::db {

// Takes one row of column values, valid during the call only (the consumer
// may move them out).
using JoinColumnsConsumer = std::function<bool(std::span<Value> row)>;

// What a caller asks of a columns run: the parsed expressions, in column
// order, and where the rows go.
struct joinColumnsOut {
  std::vector<ast::ExprPtr> exprs;
  const JoinColumnsConsumer* consume = nullptr;
  // Set when the rows are only folded: lanes fold each chunk of scan rows
  // into a part of its own (`part`), and the parts reach `merge` in scan
  // order, on the caller's task, instead of their rows reaching `consume`.
  // A part whose add refuses a row ends the run with the lanes' fold marked
  // abandoned (`foldAbandoned`); rows walked outside the lanes still go to
  // `consume`.
  std::function<std::unique_ptr<collections::partFold>()> part;
  std::function<bool(collections::partFold&)> merge;
  // Asked on the caller's task while the store's workers fold the rows:
  // false ends the run as a false merge does.
  std::function<bool()> goOn;
  // The fold only counts the joined rows (no groups, every aggregate an
  // unfiltered COUNT(*)): a part may be given many rows at once
  // (partFold::addRows), and a scan row that a key match alone decides is
  // counted by its bucket's size instead of being walked.
  bool countsRows = false;
  // The columns the fold groups by, as indexes into exprs.
  std::vector<int64_t> groupCols;
  mutable bool foldAbandoned = false;
};

// The columns compiled against one run's plan (its slots and projections).
class columnFiller {
 public:
  columnFiller(const joinPlan& plan, const std::vector<ast::ExprPtr>& exprs);
  size_t width() const { return cols_.size(); }
  // The columns read straight from a side's row when literal.
  size_t direct() const;
  // The side whose row column i is read from when literal, or -1 when it is
  // evaluated over the composite record (or always undefined).
  int slotSide(size_t i) const {
    return i < cols_.size() && cols_[i].kind == col::how::slot ? static_cast<int>(cols_[i].side) : -1;
  }
  // Fills out[0:width) for the current rows.
  void fill(const joinPlan& plan, const joinSlots& rows, Value* out) const { fill(plan, rows, out, nullptr, nullptr); }

  // What one walk keeps of its held rows' columns: for each column read
  // from a held side, the value of every single row of its bucket
  // (bucketIndex::singles) made the first time a probe meets it, so that
  // later probes read neither the row nor a lookup of the name in it. The
  // kept strings' bytes are copied into chunks that one owner of this walk's
  // own holds, so that every copy of such a value counts a reference on one
  // line that no other walk writes (and the values outlive the walk safely).
  // Equal strings are kept once, each row holding a four-byte number of its
  // value: a column of few distinct values (a group's name) is read from a
  // small array rather than from one value per row.
  // Owned by the walk's task.
  class heldValues {
   public:
    // The most rows of one side kept.
    static constexpr uint32_t kMaxRows = 1u << 16;
    // Whether column col of the held row numbered ord was kept as a literal
    // (the same value for every probe that meets the row).
    bool keptLiteral(size_t col, uint32_t ord) const {
      return col < cols_.size() && ord < cols_[col].at.size() && cols_[col].at[ord] >= 2;
    }

   private:
    friend class columnFiller;
    struct col {
      // Per row number: 0 not made yet, 1 not a literal, else 2 + its place in vals.
      std::vector<uint32_t> at;
      std::vector<Value> vals;
      // A kept string's place in vals, by its bytes in `bytes_` (which never
      // move and live as long as this).
      absl::flat_hash_map<std::string_view, uint32_t> strs;
      // For the rows not kept: the keys their found literals were last
      // found over, and the column's place among them.
      const wire::NameLookup::Key* foundKeys = nullptr;
      std::ptrdiff_t foundAt = -1;
    };
    struct chunks {
      static constexpr size_t kChunk = 65536;
      std::vector<std::unique_ptr<char[]>> held, big;
      size_t used = kChunk;  // of the last of held
    };
    // v as a value of this walk's own, its string bytes in `bytes_`, kept
    // in k: its number there (as `at` holds it).
    uint32_t keep(col& k, Value v);
    std::vector<col> cols_;
    std::shared_ptr<chunks> bytes_;
  };
  // fill, reading the held sides' columns of the rows numbered in `held`
  // (joinWalk::held) through `kept`.
  void fill(const joinPlan& plan, const joinSlots& rows, Value* out, const std::vector<uint32_t>* held,
            heldValues* kept) const;

 private:
  struct col {
    enum class how : uint8_t { tree, slot, undefined };
    how kind = how::tree;
    size_t side = 0;
    std::string attr;
    wire::NameLookup::Key key;  // attr prepared for the rows' lookups
    ast::ExprPtr expr;
  };
  std::vector<col> cols_;
};

// The sink of a serial walk: each row's columns filled and handed on.
class columnSink final : public rowSink {
 public:
  columnSink(const columnFiller& filler, const JoinColumnsConsumer& consume)
      : filler_(filler), consume_(consume), row_(filler.width()) {}
  bool build(const joinPlan& plan, const joinSlots& rows) override {
    filler_.fill(plan, rows, row_.data());
    return true;
  }
  bool emit() override { return consume_(std::span<Value>(row_)); }

 private:
  const columnFiller& filler_;
  const JoinColumnsConsumer& consume_;
  std::vector<Value> row_;
};

}  // namespace rovel::db
