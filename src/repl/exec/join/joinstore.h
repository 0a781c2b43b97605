// Joins paired in the store and join aggregates: the join request made from a
// two-table plan, the shape of a join aggregate, whether the store can reduce a
// statement, and the grouping of joined rows here. The executor's members that
// send and read these requests are declared with the other join members in exec.h.
//
// Every function here is without state and safe from any thread on data the caller
// does not change meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "repl/exec/agg/aggfuncs.h"
#include "repl/exec/join/join_spec.h"
#include "repl/parse/statement.h"

namespace repl {

class Executor;
struct joinPlan;

// The request kind of a grammar kind: left and cross as they are, inner otherwise.
joinreq::JoinKind serverJoinKind(JoinKind k);

// The request of a two-table plan (its first step); Limit 0.
JoinSpec joinSpecOf(const joinPlan& plan);

// Whether the statement groups or aggregates: HAVING, GROUP BY, or an item with
// an aggregate.
bool joinAggregates(const Statement& s);

// One grouping term of joined rows: the text evaluated on each joined record and
// the name it is bound under for HAVING.
struct joinGroupTerm {
  std::string text;
  std::string name;
  int64_t bucketWidth = 0;  // a time bucket of this width in seconds; 0 for none
};
// The GROUP BY terms, each read as the plain select item it names when there is
// one; without GROUP BY the plain select items in item order.
std::vector<joinGroupTerm> joinGroupTerms(const Statement& s);
// Per select item, the group term its cells come from; -1 for aggregate items.
std::vector<int> joinGroupAt(const Statement& s, const std::vector<std::string>& groupTexts);

// The group columns (one per grouping term) and the aggregates of a join aggregate.
std::pair<std::vector<GroupCol>, std::vector<AggSpec>> joinAggShape(const Statement& s);

// Empty when the store can reduce the statement's joined rows, else why not.
std::string unsendableJoinAggWhy(Executor& e, const Statement& s);

// The attribute references of a HAVING expression in a join: bare names and
// alias.attribute selections, each once (without regard to case), in order of
// first appearance. Empty for a text that does not compile.
std::vector<std::string> joinExprRefs(std::string_view text);

}  // namespace repl
