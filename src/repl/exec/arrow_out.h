// Arrow column decisions for SELECT results: one Arrow field per selected column,
// from the measured types of the table's attributes and the shape of each select
// item (an aggregate, a time bucket, a window function or an expression has a type
// of its own), and the values of a result row in those columns. The shell's Arrow
// output goes through Executor::WriteArrow; the Flight SQL service calls these
// with decisions of its own.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "arrowtype/decision.h"
#include "base/error.h"
#include "repl/exec/result.h"
#include "repl/parse/statement.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/value.h"

namespace repl {

// Measured decisions by lower-case name (of two names equal but for case, the
// later one).
using measuredIndex = std::map<std::string, arrowtype::Decision, std::less<>>;
measuredIndex indexMeasured(const std::vector<arrowtype::Decision>& measured);

// One decision per select item, in item order, after checking the GROUP BY,
// ORDER BY and HAVING references against the measured columns.
[[nodiscard]] base::Result<std::vector<arrowtype::Decision>> ArrowDecisions(
    const Statement& s, const std::vector<arrowtype::Decision>& measured);
// The decision of one select item, before it is renamed to its heading.
[[nodiscard]] base::Result<arrowtype::Decision> arrowColumn(const measuredIndex& measured, const SelectItem& item);
// The typed measured decision of one attribute; clause names where it was read.
[[nodiscard]] base::Result<arrowtype::Decision> sourceColumn(std::string_view name, const measuredIndex& measured,
                                                             std::string_view clause);
// Refuses a plain attribute term that is not a typed source column.
[[nodiscard]] base::Status checkReferenced(const measuredIndex& measured, std::string_view clause,
                                           const SelectItem& item);
// Any aggregate whose upper-case name begins with COUNT.
bool isCount(const SelectItem& item);

// Fills values (one per decision, in order) for one row of the result: the row's
// record where it holds the column, else the cell text read in the column's type.
void ArrowRowValues(const Result& r, size_t row, const std::vector<arrowtype::Decision>& decisions,
                    std::vector<rovel::Value>& values);
// The value of one display text in a column.
rovel::Value ArrowCellValue(std::string_view text, const arrowtype::Decision& d);

// The server's attribute type profiles as the type derivation reads them.
std::vector<arrowtype::Profile> profilesOf(const std::vector<rovel::dbrpc::AttrTypeProfile>& profiles);

}  // namespace repl
