// The explanation of a match plan, as the table layer and the database
// protocol hand it to clients in JSON: the slot predicate the request's
// Requirements becomes over a resource, every index probe of it with what the
// index estimates, the plan chosen (empty, indexed, serial or parallel scan)
// and the conjuncts in the order their estimates suggest.
//
// Threads: computed per call; safe from any thread while the request record is
// held exclusively (its target link is cleared and restored).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/collections/query/scan_plan.h"

namespace rovel {
class Rovel;
}

namespace rovel::collections {

class Collection;
class jobScope;

struct ProbeExplain {
  std::string Attr;
  std::string Op;
  bool Indexed = false;
  std::string Kind;  // "text", "categorical" or "value"; empty when none
  bool HasSelectivity = false;
  double Selectivity = 0;
  std::int64_t EstCandidates = 0;
  bool Coalesced = false;
};

struct ConjunctExplain {
  std::string Text;
  bool Probed = false;
  bool Indexed = false;
  bool HasSelectivity = false;
  double TrueFrac = 0;
  bool ResourceSide = false;
};

struct MatchExplain {
  bool HasRequirements = false;
  std::string SlotPredicate;
  std::vector<ProbeExplain> Probes;
  std::int64_t IndexUsable = 0;
  std::string Plan;
  std::int64_t Parallelism = 0;
  std::int64_t Shards = 0;
  std::int64_t TotalResources = 0;
  std::vector<ConjunctExplain> EvalOrder;
};

// The JSON object, keys in field order: "probes" is null when empty,
// "evalOrder" left out when empty, and "kind", "selectivity",
// "estCandidates", "coalesced" and "resourceSide" left out at their zero.
std::string ToJSON(const MatchExplain& e);

// The plan a match of job would take, with the resource constraint (expression
// text; blank or malformed: none) folded in.
MatchExplain ExplainMatch(const Collection& c, const std::shared_ptr<Rovel>& job,
                          std::string_view constraint);

// Display forms: TARGET. references without scope, request references in the
// resource's frame, everything else as written.
ast::ExprPtr displayRewrite(const ast::ExprPtr& expr, const jobScope* scope);
// The pieces of expr at && (through any parentheses), the first of each text.
std::vector<ast::ExprPtr> dedupConjuncts(const ast::ExprPtr& expr);
// The texts of the folded display form's distinct conjuncts, joined by " && ".
std::string slotDisplayExpr(const ast::ExprPtr& expr, const jobScope* scope);
std::vector<ConjunctExplain> conjunctExplains(const Collection& c, const ast::ExprPtr& expr,
                                              const jobScope* scope);
void meldTargetConstraint(const Collection& c, MatchExplain& explain, std::string_view constraint);

// The kept probe of the same attribute when the planner merged the probe with
// another into a different range (the explanation marked coalesced), else the
// probe itself. kept is keyed by lower-cased attribute name.
usableProbe applyMerge(const std::unordered_map<std::string, usableProbe>& kept,
                       ProbeExplain& explain, const usableProbe& probe);

}  // namespace rovel::collections
