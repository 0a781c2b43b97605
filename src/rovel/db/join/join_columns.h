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
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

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
  mutable bool foldAbandoned = false;
};

// The columns compiled against one run's plan (its slots and projections).
class columnFiller {
 public:
  columnFiller(const joinPlan& plan, const std::vector<ast::ExprPtr>& exprs);
  size_t width() const { return cols_.size(); }
  // The columns read straight from a side's row when literal.
  size_t direct() const;
  // Fills out[0:width) for the current rows.
  void fill(const joinPlan& plan, const joinSlots& rows, Value* out) const;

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
