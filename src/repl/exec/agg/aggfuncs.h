// Client-side aggregate functions: what the executor computes itself when the server
// cannot aggregate a group. One call reduces one aggregate over the records of one
// group to a result text written as the server writes it (reals in the shortest
// round-trip form), so rows reduced here and rows from the server look alike.
//
// Also the seam to the row aggregation engine (`AggregateValues`), which the
// distribution aggregates (MEDIAN, STDDEV, the percentiles) and registered user
// aggregates run through. Until that engine is linked in, it checks its specs and then
// answers that it is not available yet.
//
// Everything here is a plain function without state, safe from any number of threads
// on data the caller does not change meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rovel/value.h"

namespace rovel {
class Rovel;
}

namespace repl {

// Aggregate function numbers, shared with the server's aggregate requests.
enum AggFunc : uint8_t {
  AggCount = 0,
  AggSum = 1,
  AggAvg = 2,
  AggMin = 3,
  AggMax = 4,
  AggCountDistinct = 5,
  AggUser = 6,
  AggList = 7,
  AggApproxCountDistinct = 8,
  AggMedian = 9,
  AggPercentile = 10,
  AggApproxMedian = 11,
  AggApproxPercentile = 12,
  AggStddev = 13,
};

// One aggregate handed to the aggregation engine.
struct AggSpec {
  AggFunc Func = AggCount;
  std::string Arg;       // "*", an attribute name, or an expression text
  std::string Filter;    // constraint text, empty for none
  std::string UserFunc;  // the registered name, for AggUser
  std::string Expr;      // the argument again when it is an expression, else empty
  double Param = 0;      // the fraction of the percentile kinds
};

// One grouping term handed to the aggregation engine.
struct GroupCol {
  std::string Attr;         // attribute name, or the bucketed text
  int64_t BucketWidth = 0;  // time-bucket width in seconds, 0 for none
  std::string Expr;         // evaluated per record instead of Attr; empty for none
};

// One result row of the aggregation engine.
struct AggRow {
  std::vector<std::string> Group;         // display texts of the group values
  std::vector<std::string> Values;        // display texts of the results, in spec order
  std::vector<rovel::Value> GroupValues;  // typed group values, when the answer has them
  std::vector<rovel::Value> TypedValues;  // typed results
  std::vector<int64_t> Elided;            // per aggregate, list values left out
};

// A row source feeds rows (one value per row attribute) to the callback until the
// callback answers false or the rows run out.
using AggRowSink = std::function<bool(std::vector<rovel::Value>)>;
using AggRowSource = std::function<void(const AggRowSink&)>;

// Aggregates the rows by the group columns. Without group columns the answer is one
// row. Refuses a percentile fraction outside [0, 1] and LIST(*) before reading any row;
// otherwise, until the engine is linked in, fails with "the aggregation engine is not
// available yet".
[[nodiscard]] base::Result<std::vector<AggRow>> AggregateValues(
    const AggRowSource& rows, const std::vector<std::string>& names,
    const std::vector<GroupCol>& groups, const std::vector<AggSpec>& specs);

// How an aggregate's argument is read from a record.
using AggArgReader = std::function<rovel::Value(const rovel::Rovel&)>;

// The function number of an aggregate name. Built-in names match as passed (the parser
// hands them over in upper case; "COUNT DISTINCT" is one name); a registered user
// aggregate of a distribution aggregate's name (any case) shadows that built-in; any
// other name is AggUser when registered, else AggCount.
AggFunc aggFunc(std::string_view name);

// A plain name (letters, digits, underscores, no leading digit) reads that attribute;
// any other text is parsed once as an expression and evaluated per record; a text that
// does not parse (such as "*") reads undefined for every record.
AggArgReader aggArgEval(std::string_view arg);

// The number of an integer (as a real) or a real; false for every other kind,
// numeric-looking strings included.
std::pair<double, bool> numValue(const rovel::Value& v);

// Whether an argument reads the attribute of that name: letters, digits and
// underscores, not beginning with a digit.
bool aggArgIsName(std::string_view arg);

// The order MIN and MAX keep: NaN above every other number.
bool aggRealLess(double a, double b);

// A real in the shortest form that reads back as the same 64-bit real.
std::string aggRealText(double d);

// The records (in order) the filter constraint matches; none when it does not compile.
std::vector<rovel::RovelPtr> filterAds(std::string_view filter,
                                       const std::vector<rovel::RovelPtr>& records);

// One client-side aggregate over one group: the function name (any case), its argument
// text, its FILTER text (empty for none), its parameter (the percentile fraction) and
// the group's records. An unknown name gives the empty text; SUM, AVG, MIN and MAX over
// no number give the empty text.
[[nodiscard]] base::Result<std::string> aggregateAds(std::string_view name, std::string_view arg,
                                                     std::string_view filter, double param,
                                                     const std::vector<rovel::RovelPtr>& records);

// A registered user aggregate over the group's records, through the engine. Fails with
// "aggregate NAME: cause".
[[nodiscard]] base::Result<std::string> userAggText(std::string_view name,
                                                    const AggArgReader& reader,
                                                    const std::vector<rovel::RovelPtr>& records);

// MEDIAN, STDDEV, PERCENTILE, APPROX_MEDIAN or APPROX_PERCENTILE (upper case) over the
// values, through the engine; the approximate forms are computed exactly. The empty
// text when there is no value. Fails with "NAME: cause", or "NAME is not a distribution
// aggregate" for another name.
[[nodiscard]] base::Result<std::string> distributionText(std::string_view name,
                                                         const std::vector<rovel::Value>& values,
                                                         double param);

}  // namespace repl
