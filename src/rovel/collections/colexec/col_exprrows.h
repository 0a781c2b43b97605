// Expression rows: the values of a list of expressions for every record
// that matches a constraint, without decoding records where the columns can
// give them. Blocks are filtered as the column export selects rows; an
// expression is evaluated as vectors over a block where at least a
// sixteenth of its rows match and the vectors can serve it exactly, and on
// each matching row's record otherwise (as the row engine evaluates it).
// Segments without a columnar form are read record by record.
//
// Threads: one call runs on its caller's task, the callback with it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rovel/value.h"

namespace rovel::vm {
class Query;
}

namespace rovel::collections {

class Collection;
struct ScanStats;

// Called once per matching record with one value per expression; the list
// is reused for the next record. Strings in it are the callee's own.
using ExprRowFn = std::function<bool(const std::vector<Value>& row)>;

struct exprRowsOptions {
  bool noVectors = false;  // tests: every expression on the records
};

// False when the call declines before visiting any record: no columnar
// mode or intern table, no query, parent-linked rows, an expression that
// does not compile; for a redacted caller also a private attribute in the
// constraint or an expression, a hidden sealed one, or a computed column
// over one. True otherwise, also when fn stopped the call.
bool EvalExprRows(const Collection& c, std::shared_ptr<const vm::Query> q, const std::vector<std::string>& exprs,
                  bool redacted, ScanStats* stats, const ExprRowFn& fn, const exprRowsOptions& opts = {});

}  // namespace rovel::collections
