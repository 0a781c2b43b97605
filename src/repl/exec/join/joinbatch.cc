// The key-batch decision of the client-side pipeline: narrow the next side to the
// keys of the rows so far only when the rows skipped outweigh the constraint.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "repl/exec/exec.h"
#include "repl/exec/join/joinplace.h"
#include "repl/exec/join/joinplan.h"

namespace repl {

keyBatchDecision Executor::decideKeyBatch(const joinStep& step, const std::vector<joinTuple>& rows,
                                          const joinSide& side) {
  keyBatchDecision d;
  const std::vector<std::string> keys = step.keyLiterals(rows);
  d.keys = static_cast<int64_t>(keys.size());
  const std::string& alias = side.ref.Alias;
  if (keys.empty()) {
    d.why = !step.batchAttr.empty() && !rows.empty()
                ? fmt::format("the rows so far hold more than {} distinct {} value(s), which is more than one "
                              "constraint should carry",
                              maxBatchKeys, step.batchAttr)
                : "there is no single bare-attribute equality whose key values could narrow this scan";
    return d;
  }
  // A value compared with a key of the other kind is an error, and an error
  // ahead of the matching term makes the whole disjunction one, so a record
  // that matches a later key would be dropped.
  const auto isString = [](const std::string& lit) { return !lit.empty() && lit.front() == '"'; };
  if (std::any_of(keys.begin(), keys.end(), isString) && !std::all_of(keys.begin(), keys.end(), isString)) {
    d.why = fmt::format("{} is scanned whole: the rows so far hold {} values both as strings and as numbers, and "
                        "comparing a value with a key of the other kind is an error that would drop matching rows "
                        "from one constraint",
                        alias, step.batchAttr);
    return d;
  }
  if (!side.where.empty()) {
    d.constraint = step.batchConstraintFor(keys);
    d.why = fmt::format("narrowed {} to {} key(s) without pricing it: the side carries its own constraint, so a "
                        "whole-table count would overstate the scan being avoided",
                        alias, d.keys);
    return d;
  }
  std::tie(d.rows, d.rowsKnown) = cheapRowCount(side.ref.Table);
  if (!d.rowsKnown) {
    d.rows = 0;
    d.constraint = step.batchConstraintFor(keys);
    d.why = fmt::format("narrowed {} to {} key(s) without pricing it: its row count could not be had cheaply, so "
                        "there is no second number to weigh the constraint against",
                        alias, d.keys);
    return d;
  }
  std::tie(d.ndvState, d.ndv, d.estimate) = rightKeyNDV(step, side);
  const double sideRows = static_cast<double>(d.rows);
  d.readRows = d.ndv <= 0 ? 0 : std::min(static_cast<double>(d.keys) / d.ndv, 1.0) * sideRows;
  d.costRows = keyProbeCostRows(d.keys);
  const double skipped = sideRows - d.readRows;
  if (d.costRows > skipped) {
    d.why = fmt::format("{} is scanned whole: narrowing it to {} key(s) would skip about {:.0f} of its {} row(s), and "
                        "the constraint costs about {:.0f} rows' worth{}",
                        alias, d.keys, skipped, d.rows, d.costRows, d.ndvPhrase());
    return d;
  }
  d.constraint = step.batchConstraintFor(keys);
  d.why = fmt::format("{} is narrowed to {} key(s): that skips about {:.0f} of its {} row(s), against a constraint "
                      "costing about {:.0f} rows' worth{}",
                      alias, d.keys, skipped, d.rows, d.costRows, d.ndvPhrase());
  return d;
}

}  // namespace repl
