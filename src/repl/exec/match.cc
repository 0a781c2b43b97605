// MATCH: the server pairs the request records of one table with the resource
// records of another; the executor only builds the two constraints and hands
// the statement's settings over in one call.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "rovel/collections/match/match_explain.h"
#include "rovel/dbrpc/server/explain_client.h"
#include "rovel/dbrpc/client/match_client.h"

namespace repl {

namespace dbrpc = rovel::dbrpc;

namespace {

// Resources whose State is anything but the string "Claimed", an undefined
// State included: what NOPREEMPT leaves to be matched.
constexpr std::string_view kUnclaimed = "State =!= \"Claimed\"";

// The key enters the constraint only as a string literal, so no key text can
// change what the constraint means.
std::string requestConstraint(const Statement& s, std::string_view keyAttr) {
  if (s.Key.empty()) return s.Where;
  std::string eq = std::string(keyAttr) + " == " + quoteRovel(s.Key);
  if (s.Where.empty()) return eq;
  return "(" + s.Where + ") && " + eq;
}

std::string resourceConstraint(const Statement& s) {
  if (!s.NoPreempt) return s.TargetWhere;
  if (s.TargetWhere.empty()) return std::string(kUnclaimed);
  return "(" + s.TargetWhere + ") && (" + std::string(kUnclaimed) + ")";
}

// The protocol carries the limit in 32 bits; a larger one asks for more
// requests than a table can answer, so it is held at the largest one sent.
int32_t wireLimit(int64_t limit) {
  return static_cast<int32_t>(std::clamp<int64_t>(limit, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

base::Result<Result> Executor::execMatch(const Statement& s) {
  dbrpc::MatchRows got = dbrpc::MatchTables(c, ctx(), s.Table, s.MatchResource, keyAttr,
                                            requestConstraint(s, keyAttr), resourceConstraint(s),
                                            wireLimit(s.Limit), s.MatchUsing);
  if (!got.Err) return std::unexpected(got.Err.error());
  Result r;
  r.IsSelect = true;
  r.Columns = {"Request", "Resource", "Rank"};
  r.Rows.reserve(got.Rows.size());
  for (auto& row : got.Rows)
    r.Rows.push_back({std::move(row.Request), std::move(row.Resource), std::move(row.Rank)});
  return r;
}

base::Result<rovel::collections::MatchExplain> Executor::MatchExplain(const Statement& s) {
  return dbrpc::MatchExplain(c, ctx(), s.Table, requestConstraint(s, keyAttr), s.MatchResource,
                             resourceConstraint(s));
}

}  // namespace repl
