// Running a join here and rendering its rows: the plain functions beside the
// executor's join members (the refusals before planning, literals of key values,
// star expansion over the joined rows, ordering of joined records).
//
// A joined record holds one attribute per table alias, each the nested record of
// that table's row; a table a LEFT JOIN did not match is absent from it. Every
// function here is without state and safe from any thread on data the caller does
// not change meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "repl/parse/statement.h"
#include "rovel/value.h"

namespace repl {

struct joinPlan;

// Fixed numbers of a join paired here.
inline constexpr int64_t kJoinMaxSideRows = 500000;
inline constexpr int64_t kJoinMaxRows = 1000000;
inline constexpr int64_t kJoinPairBudget = 20000000;

// The shapes a join refuses before it is planned (window functions, QUALIFY).
[[nodiscard]] base::Status refuseUnsupportedJoin(const Statement& s);

// The attribute names of one table over all joined rows: each once (compared
// without case, in the form seen first), sorted in byte order.
std::vector<std::string> sideAttrs(const std::vector<rovel::RovelPtr>& records, std::string_view alias);
// "alias.name" for every table's names, tables in side order.
std::vector<std::string> joinStarColumns(const std::vector<rovel::RovelPtr>& records, const joinPlan& plan);
// The items with every star (lone or qualified) replaced by one item per column.
std::vector<SelectItem> expandJoinStars(const std::vector<SelectItem>& items,
                                        const std::vector<rovel::RovelPtr>& records, const joinPlan& plan);
// The value of a path text ("b.x") on a record; undefined when it does not parse.
rovel::Value evalPath(const rovel::Rovel* record, std::string_view path);
// Stable sort by ORDER BY terms; on an error nothing is moved.
[[nodiscard]] base::Status sortJoinAds(std::vector<rovel::RovelPtr>& records, const std::vector<OrderTerm>& terms);

}  // namespace repl
