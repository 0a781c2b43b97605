// The strategy ladder of grouped aggregates: an ordered list of rungs, each of
// which answers the whole request exactly or declines it, ending in a rung that
// answers everything (the projected scan through the row engine). Also the
// rungs that are functions of a source rather than of a table: the ungrouped
// numeric-statistics rung, the grouped-vector rung over expression rows, and
// (column_rungs.h) the grouped column-statistics rungs.
//
// A declined rung costs its time under the "declined" phase; the answering
// rung's under "aggregate".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/collections/aggregate/row_engine.h"
#include "rovel/collections/columnar/num_col.h"
#include "rovel/value.h"

namespace rovel::collections {

struct QueryPhases;
struct ScanStats;
enum class AggTier : std::int64_t;

struct AggRequest {
  std::string Constraint;
  std::vector<GroupCol> GroupCols;
  std::vector<AggSpec> Aggs;
};

// (rows, answered, error): declining is ({}, false, no error).
struct AggAnswer {
  std::vector<AggRow> rows;
  bool answered = false;
  std::optional<base::Error> err;
};

class AggStrategy {
 public:
  virtual ~AggStrategy() = default;
  virtual AggAnswer Answer(const AggRequest& request) = 0;
  virtual std::string Name() const = 0;
};
using AggStrategyPtr = std::unique_ptr<AggStrategy>;

class aggRung final : public AggStrategy {
 public:
  aggRung(std::string name, std::function<AggAnswer(const AggRequest&)> fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  AggAnswer Answer(const AggRequest& request) override { return fn_(request); }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::function<AggAnswer(const AggRequest&)> fn_;
};
AggStrategyPtr makeRung(std::string name, std::function<AggAnswer(const AggRequest&)> fn);

// Runs the rungs in order; a request with an expression keeps only the rungs
// named "match-none" and "grouped-vector" and the last one. answeredBy, when
// given, receives the name of the rung that answered.
[[nodiscard]] base::Result<std::vector<AggRow>> runAggLadder(const std::vector<AggStrategyPtr>& rungs,
                                                             QueryPhases* phases, const AggRequest& request,
                                                             std::string* answeredBy = nullptr);
// The same, noting in stats (when given) the tier of the rung that
// answered, so that EXPLAIN ANALYZE and the query log name the path that ran.
[[nodiscard]] base::Result<std::vector<AggRow>> runAggLadderNoted(const std::vector<AggStrategyPtr>& rungs,
                                                                  ScanStats* stats, const AggRequest& request,
                                                                  std::string* answeredBy = nullptr);
// The tier of a rung by its name: counts and indexes, columns, vectors or
// the record scan.
AggTier tierOfRung(std::string_view name);

// Constant constraints: match-all holds for empty, "true", or an expression
// that reads no attribute and no whole record and evaluates to true;
// match-none for such an expression that evaluates to anything else.
bool IsMatchAll(std::string_view constraint);
bool IsMatchNone(std::string_view constraint);

struct matchAllMemo {
  std::string constraint;
  bool val = false;
  bool set = false;
  bool is(std::string_view c);
};


Value numAggTypedValue(AggFunc func, const NumStats& s);

// One COUNT, SUM, AVG, MIN or MAX over an attribute, no group columns, no
// filter, from the attribute's statistics; declines where they cannot be exact.
using NumStatsFn = std::function<std::pair<NumStats, bool>(const std::string& attr)>;
std::pair<std::vector<AggRow>, bool> ColumnarAggregate(const NumStatsFn& stats,
                                                       const std::vector<GroupCol>& groupCols,
                                                       const std::vector<AggSpec>& aggs);

// Rows of expression values evaluated from column blocks.
class ExprRowsSource {
 public:
  virtual ~ExprRowsSource() = default;
  // False (before the consumer is called) when the columns cannot answer.
  virtual bool EvalExprRows(std::string_view constraint, const std::vector<std::string>& exprs, bool redacted,
                            ScanStats* stats, const AggRowConsumer& consumer) = 0;
};

AggAnswer GroupedFromVectors(ExprRowsSource& source, bool redacted, ScanStats* stats, const AggStop& stop,
                             std::string_view constraint, const std::vector<GroupCol>& groupCols,
                             const std::vector<AggSpec>& aggs, base::MemoryAccount* mem = nullptr);

bool isNaNValue(const Value& v);
// Letters, digits and underscores, no leading digit, and not a word of the
// record language (is, my, isnt, true, error, false, parent, target, undefined).
bool plainAttrName(std::string_view name);

// The attributes a request names: group columns, arguments, and what the
// constraint, filters and expressions read.
std::vector<std::string> requestAttrs(const AggRequest& r);

}  // namespace rovel::collections
