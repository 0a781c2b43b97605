// Output of an aggregate SELECT: from one group's key texts, typed key values and
// aggregate result texts, the result cells of every select item, the projected record
// and the HAVING decision. Expressions over aggregates and HAVING are evaluated here in
// every strategy; the parser has replaced each aggregate call inside them by a
// placeholder attribute "__agg_N" (N counting the calls of that one expression), which
// is bound, with the group columns, in a scratch record the expression is evaluated
// against.
//
// Also what every aggregate strategy shares: the aggregate call list of a statement,
// the specs sent to the server, the client-side reduction of one group, and the
// refusal of expressions over aggregates for callers that cannot carry them.
//
// A projector parses its expressions once; after `newAggProjector` it is only read, so
// one projector may serve several threads at once. The free functions hold no state.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "repl/exec/agg/aggfuncs.h"
#include "repl/exec/result.h"
#include "repl/parse/statement.h"
#include "rovel/expr.h"
#include "rovel/value.h"

namespace rovel {
class Rovel;
}

namespace repl {

// The aggregate calls of a statement in aggregate order: per item, its single
// aggregate (Agg set) or its expression's calls; then the HAVING calls.
std::vector<AggCall> aggCalls(const Statement& st);

// One spec per aggregate call, in aggregate order; absent when the statement has no
// aggregate at all.
std::optional<std::vector<AggSpec>> aggSpecsFor(const Statement& st);

// Reduces every aggregate call of the statement over the records of one group on the
// client, in aggregate order. The first failing aggregate's error is returned as it is.
[[nodiscard]] base::Result<std::vector<std::string>> reduceAggs(
    const Statement& st, const std::vector<rovel::RovelPtr>& records);

// Refuses the first select item that is an expression over aggregates, for a caller
// (named by feature) that can carry only the aggregates themselves.
[[nodiscard]] base::Status rejectAggExprs(const std::vector<SelectItem>& items, std::string_view feature);

// Binds a value text as a typed attribute: nothing for the empty text, else the first
// reading that works of a 64-bit integer, a real (inf and nan words included), a truth
// word, or a string with the surrounding double quotes removed.
void setLiteral(rovel::Rovel& record, std::string_view name, std::string_view text);

// The cell text of a group key: a double-quoted string key shows its content, any
// other text shows as it is.
std::string groupDisplay(std::string_view key);

// Dotted group columns (Job.Owner) gathered into nested records. Names compare without
// ASCII case, as record attribute names do; the first spelling is kept.
struct pathTree {
  std::vector<std::pair<std::string, std::string>> leaves;
  std::vector<std::pair<std::string, std::unique_ptr<pathTree>>> kids;

  // Files the value under the parts (at least one): the last part names a leaf, the
  // ones before it the nested trees on the way.
  void put(const std::vector<std::string>& parts, std::string_view value);
  // Binds every leaf with setLiteral, then every kid as a nested record of its name.
  void materialize(rovel::Rovel& record) const;
};

// One projected result row.
struct AggProjection {
  std::vector<std::string> cells;                // one per item
  std::shared_ptr<rovel::Rovel> record;          // null when a group value was untyped
};

struct aggProjector {
  std::vector<SelectItem> items;
  std::vector<std::optional<rovel::Expr>> compiled;  // set for expression items only
  std::vector<int> aggAt;                            // first aggregate of each item
  std::vector<int> groupAt;                          // group key position, -1 for none
  std::vector<std::string> groupCol;                 // names bound in scopes
  std::optional<rovel::Expr> having;
  int havingAt = 0;
  int havingNum = 0;
  const Statement* st = nullptr;  // the caller's statement, which outlives the projector

  // The result headers, in item order.
  std::vector<std::string> columns() const;
  // Whether HAVING accepts the group (always without HAVING). Only the boolean true
  // keeps it.
  bool keep(const std::vector<std::string>& groupKeys, const std::vector<std::string>& aggTexts) const;
  // The row's cells and, while every group item has a typed value, its record.
  AggProjection project(const std::vector<std::string>& groupKeys,
                        const std::vector<rovel::Value>& groupValues,
                        const std::vector<std::string>& aggTexts) const;
  // The scratch record an expression item is evaluated against.
  std::shared_ptr<rovel::Rovel> scope(size_t item, const std::vector<std::string>& groupKeys,
                                      const std::vector<std::string>& aggTexts) const;
  // Binds the group columns into the record (dotted names as nested records).
  void bindGroup(rovel::Rovel& record, const std::vector<std::string>& groupKeys) const;
};

// Builds the projector of a statement; `groupAt` and `groupCol` as the caller found
// them. Fails when an item expression or HAVING does not parse.
[[nodiscard]] base::Result<aggProjector> newAggProjector(const Statement& st, std::vector<int> groupAt,
                                                         std::vector<std::string> groupCol);

// The projector whose group columns are the non-aggregate items, in item order.
[[nodiscard]] base::Result<aggProjector> positionalGroupProjector(const Statement& s);

// Whether a client-side fallback over an archive is refused: it would evaluate
// expressions or distributions over every matching record of the archive.
bool archiveRefusesFallback(const Statement& s);

// ---- Shaping the result of an aggregate SELECT ----

// An empty SELECT result with the projector's columns.
Result newAggResult(const aggProjector& p);
// Appends one group's cells and, when it has one, its projected record.
void addAggRow(Result& res, const aggProjector& p, const std::vector<std::string>& keys,
               const std::vector<rovel::Value>& keyVals, const std::vector<std::string>& aggTexts);
// Keeps projected records for every row or for none; then ORDER BY and LIMIT.
[[nodiscard]] base::Result<Result> finishAggRows(Result res, const Statement& s);

}  // namespace repl
