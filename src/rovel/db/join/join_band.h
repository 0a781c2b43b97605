// Band joins: a step whose side must lie within bounds computed from the row
// joined so far. A step with bands and no equality key holds its side sorted
// by the first band's value, and each walked row takes its window of
// candidates by two binary searches; further bands, and every band of a step
// that also has equality keys, filter candidates one by one.
//
// Band and bound values are 64-bit reals (booleans as 1 and 0); anything else,
// and NaN, is no number and matches nothing. Nothing here fails at run time.
//
// Threads: a sorted stage is read-only; evaluation takes matchers from the
// plan's pools, so several walks may window one stage at once.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "rovel/db/join/join_compile.h"
#include "rovel/db/join/join_row.h"
#include "rovel/value.h"

namespace rovel::db {

struct joinStage;

// A boolean as 1 or 0, an integer or real as its value; nothing for any other
// value. NaN passes as a number (callers that compare reject it).
std::optional<double> numericKey(const Value& v);

// One end of a band for the current rows: a plain side attribute read
// straight from its row, else the aliased form, else the tree over the
// step's row-half scope; false when the end is absent or gives no number.
bool bandBound(const bandPlan& band, bool upper, const joinPlan& plan, const joinStepPlan& step,
               const joinSlots& rows, const AliasResolver& resolve, double& out);

// Sorts a loaded stage that has bands and no equality key by its first band's
// value (`all` and `bandVals` together), marks it banded and returns the rows
// without a usable value, in arrival order (they can never match).
std::vector<const joinRow*> sortBand(joinStage& stage);

// The window all[lo:hi] of a banded stage for the current rows; false when
// empty.
bool bandWindow(const joinStage& stage, const joinPlan& plan, const joinSlots& rows,
                const AliasResolver& resolve, size_t& lo, size_t& hi);

// Whether the step's bands from `from` on all hold for the candidate in the
// step's slot.
bool bandsHold(const joinPlan& plan, const joinStepPlan& step, const joinSlots& rows,
               const AliasResolver& resolve, size_t from);

}  // namespace rovel::db
