// Ranking windows (ROW_NUMBER, RANK, DENSE_RANK) and QUALIFY, computed on the
// client over every record that matches WHERE. Each window item is numbered on its
// own: records are split into partitions by the display texts of the partition
// attributes (first-seen order), sorted stably by their order keys, and numbered.
// Order keys are the display texts of the window's ORDER BY values, compared as
// result cells are, each read as a number once.
//
// Plain functions without state, safe from any number of threads on data the
// caller does not change meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "repl/parse/statement.h"
#include "repl/exec/values.h"
#include "rovel/value.h"

namespace repl {

// The ranks of every fetched record (in fetch order) under each window item. A
// select item that is not a window has no rank; its cell is empty.
struct windowTable {
  size_t records = 0;
  size_t windows = 0;
  std::vector<int> slot;       // per select item: its rank column, -1 for other items
  std::vector<int64_t> ranks;  // records x windows, one record's ranks after another

  int64_t rank(size_t rec, size_t item) const { return ranks[rec * windows + static_cast<size_t>(slot[item])]; }
  bool isWindow(size_t item) const { return slot[item] >= 0; }
  // The rank in decimal for a window item, the empty text otherwise.
  std::string cell(size_t rec, size_t item) const;
};

// The order keys of one window item: one key per record and ORDER BY term.
struct orderKeyTable {
  size_t terms = 0;
  std::vector<CellKey> keys;  // records x terms
  std::span<const CellKey> of(size_t rec) const { return {keys.data() + rec * terms, terms}; }
};

// Ranks every window item of the statement over the records.
[[nodiscard]] base::Result<windowTable> windowValues(const Statement& s, const std::vector<rovel::RovelPtr>& records);
// The display text of each term's value in each record; fails with "window ORDER BY
// %q: %w" for an expression that does not parse.
[[nodiscard]] base::Result<orderKeyTable> orderKeys(const std::vector<rovel::RovelPtr>& records,
                                                    const std::vector<OrderTerm>& terms);
// The display texts of the partition attributes joined with NUL; empty without any.
std::string partitionKey(const rovel::Rovel* record, const std::vector<std::string>& attrs);
// Whether a sorts before b: the first term whose keys differ decides.
bool keysLess(std::span<const CellKey> a, std::span<const CellKey> b, const std::vector<OrderTerm>& terms);
// Numbers one partition's records, given in sorted order, into the item's column.
void assignRanks(std::string_view fn, const std::vector<size_t>& sorted, const orderKeyTable& keys, size_t item,
                 windowTable& values);
// The positions of the records QUALIFY keeps, in order: all of them without
// QUALIFY; fails with "QUALIFY %q: %w" for a condition that does not parse.
[[nodiscard]] base::Result<std::vector<size_t>> qualifyKeep(const Statement& s,
                                                            const std::vector<rovel::RovelPtr>& records,
                                                            const windowTable& values);

}  // namespace repl
