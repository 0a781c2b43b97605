/*
 * Splits a request's attributes into those with a fixed value and those that wait for the
 * resource, and answers questions about both. jobValues drives it: collectJobReads lists what each
 * attribute reads, targetDependent spreads dependence along references between attributes, and the
 * remaining attributes are evaluated once. The resulting maps, keyed by lower-cased name, then
 * serve lookup, the read listings and slotFrameRef, which turns a request reference into one the
 * resource can evaluate.
 */
#include "rovel/collections/match/job_scope.h"

#include <algorithm>

#include "base/ascii.h"
#include "rovel/collections/match/match_walk.h"
#include "rovel/functions.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

bool isCurrentTimeName(std::string_view name) { return base::AsciiEqualFold(name, "currenttime"); }

// TARGET.CurrentTime is left out: it names an attribute of the other record, not the clock.
bool isCurrentTimeRef(const ast::AttributeReference& r) {
  return (r.Scope == ast::ScopeNone || r.Scope == ast::ScopeMy) && isCurrentTimeName(r.Name);
}

// Appends the names not yet in out (without regard to case), first spelling kept.
void addUnique(std::vector<std::string>& out, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const std::string& o) { return base::AsciiEqualFold(o, n); });
    if (!seen) out.push_back(n);
  }
}

}  // namespace

// Appends to reads and only ever raises its flags, so several expressions can be gathered into one
// entry. A null expr adds nothing.
void collectJobReads(const ast::Expr* expr, const std::function<bool(std::string_view)>& isJobAttr,
                     jobAttrReads& reads) {
  // An explicit stack, children pushed in reverse so that names come out in
  // order of appearance; request expressions may nest deeply.
  std::vector<const ast::Node*> stack{expr};
  auto push = [&](std::initializer_list<const ast::Node*> kids) {
    for (auto it = std::rbegin(kids); it != std::rend(kids); ++it) stack.push_back(*it);
  };
  while (!stack.empty()) {
    const ast::Node* n = stack.back();
    stack.pop_back();
    if (n == nullptr) continue;
    switch (n->kind()) {
      case ast::NodeKind::StringLiteral:
      case ast::NodeKind::ErrorLiteral:
      case ast::NodeKind::BooleanLiteral:
      case ast::NodeKind::RealLiteral:
      case ast::NodeKind::UndefinedLiteral:
      case ast::NodeKind::IntegerLiteral:
        break;
      case ast::NodeKind::AttributeReference: {
        const auto& r = ast::As<ast::AttributeReference>(*n);
        switch (r.Scope) {
          case ast::ScopeTarget:
            // Recorded even if the request has an attribute of the same name: in TARGET.Memory >=
            // Memory the first name is a resource read and the second a request read.
            reads.slot.push_back(r.Name);
            break;
          case ast::ScopeParent:
            break;
          case ast::ScopeMy:
            // The request's own attributes are tried before the clock, so a request that defines
            // CurrentTime gets an ordinary read. A MY. name that is neither adds nothing, as it
            // can only be undefined.
            if (isJobAttr(r.Name)) {
              reads.job.push_back(ast::LowerName(r.Name));
            } else if (isCurrentTimeName(r.Name)) {
              reads.clock = true;
            }
            break;
          default:
            // Unscoped names resolve in three steps: the request, then the clock, then the
            // resource. Only the last step can make a missing name a resource read.
            if (isJobAttr(r.Name)) {
              reads.job.push_back(ast::LowerName(r.Name));
            } else if (isCurrentTimeName(r.Name)) {
              reads.clock = true;
            } else {
              reads.slot.push_back(r.Name);
            }
            break;
        }
        break;
      }
      case ast::NodeKind::ConditionalExpr: {
        const auto& c = ast::As<ast::ConditionalExpr>(*n);
        push({c.Condition.get(), c.TrueExpr.get(), c.FalseExpr.get()});
        break;
      }
      case ast::NodeKind::SelectExpr:
        // Only the record operand is walked; the selected name is a field of its result, not a
        // reference.
        push({ast::As<ast::SelectExpr>(*n).Record.get()});
        break;
      case ast::NodeKind::ParenExpr:
        push({ast::As<ast::ParenExpr>(*n).Inner.get()});
        break;
      case ast::NodeKind::RecordLiteral: {
        const auto& rec = ast::As<ast::RecordLiteral>(*n).Record;
        // Inner values are walked with the same isJobAttr, so a name that the literal itself
        // defines is still listed as a request or resource read.
        if (rec) {
          for (auto it = rec->Attributes.rbegin(); it != rec->Attributes.rend(); ++it)
            stack.push_back((*it)->Value.get());
        }
        break;
      }
      case ast::NodeKind::SubscriptExpr: {
        const auto& s = ast::As<ast::SubscriptExpr>(*n);
        push({s.Container.get(), s.Index.get()});
        break;
      }
      case ast::NodeKind::ListLiteral: {
        const auto& l = ast::As<ast::ListLiteral>(*n);
        for (auto it = l.Elements.rbegin(); it != l.Elements.rend(); ++it) stack.push_back(it->get());
        break;
      }
      case ast::NodeKind::FunctionCall: {
        const auto& f = ast::As<ast::FunctionCall>(*n);
        // The arguments are walked all the same, so the names that can be seen are listed beside
        // the opaque flag.
        if (ReadsWholeAd(f.Name)) reads.opaque = true;
        for (auto it = f.Args.rbegin(); it != f.Args.rend(); ++it) stack.push_back(it->get());
        break;
      }
      case ast::NodeKind::UnaryOp:
        push({ast::As<ast::UnaryOp>(*n).Operand.get()});
        break;
      case ast::NodeKind::ElvisExpr: {
        const auto& e = ast::As<ast::ElvisExpr>(*n);
        push({e.Left.get(), e.Right.get()});
        break;
      }
      case ast::NodeKind::BinaryOp: {
        const auto& b = ast::As<ast::BinaryOp>(*n);
        push({b.Left.get(), b.Right.get()});
        break;
      }
      default:
        // A node kind not handled above may hide reads, so the list is declared incomplete instead
        // of silently short.
        reads.opaque = true;
        break;
    }
  }
}

// Inverts the reads into "who reads me" edges and spreads outwards from the attributes that depend
// directly. With A = TARGET.X, B = A + 1 and C = 3, a is the seed, b follows through
// dependents[a], and c stays out. The map's keys must be lower-cased, since the names in job are.
std::unordered_set<std::string> targetDependent(
    const std::unordered_map<std::string, jobAttrReads>& reads) {
  std::unordered_map<std::string, std::vector<std::string>> dependents;
  for (const auto& [a, r] : reads) {
    for (const auto& b : r.job) dependents[b].push_back(a);
  }
  std::unordered_set<std::string> set;
  std::vector<std::string> work;
  for (const auto& [a, r] : reads) {
    if (!r.slot.empty() || r.opaque || r.clock) {
      set.insert(a);
      work.push_back(a);
    }
  }
  while (!work.empty()) {
    const std::string m = std::move(work.back());
    work.pop_back();
    auto it = dependents.find(m);
    if (it == dependents.end()) continue;
    for (const auto& d : it->second) {
      // Queued only on first insertion, so attributes that refer to each other in a circle do not
      // loop.
      if (set.insert(d).second) work.push_back(d);
    }
  }
  return set;
}

jobScope jobValues(Rovel& job) {
  jobScope s;
  const ast::RovelPtr tree = job.AST();
  if (!tree) return s;
  // All names go in before any expression is read. Otherwise a reference to an attribute defined
  // further down would be taken for a resource read.
  for (const auto& a : tree->Attributes) s.reads.emplace(ast::LowerName(a->Name), jobAttrReads{});
  auto isJobAttr = [&s](std::string_view name) {
    return s.reads.count(ast::LowerName(name)) != 0;
  };
  // Attributes whose names differ only in case share one entry, which gathers the reads of both.
  for (const auto& a : tree->Attributes)
    collectJobReads(a->Value.get(), isJobAttr, s.reads[ast::LowerName(a->Name)]);
  s.dep = targetDependent(s.reads);
  // Precomputed values must not see a resource left linked from an earlier match.
  RovelPtr target = job.GetTarget();
  job.SetTarget(nullptr);
  for (const auto& a : tree->Attributes) {
    std::string low = ast::LowerName(a->Name);
    // Leaving these out of vals is what lets lookup report them as dependent.
    if (s.dep.count(low) != 0) continue;
    s.vals[std::move(low)] = job.evaluateAttr(a->Name, false);
  }
  job.SetTarget(std::move(target));
  return s;
}

// The kind carries what the value cannot: an attribute that evaluates to undefined is
// kPrecomputed, while a missing one gives the same value with kAbsent.
std::pair<Value, jobScope::LookupKind> jobScope::lookup(std::string_view name) const {
  const std::string low = ast::LowerName(name);
  if (auto it = vals.find(low); it != vals.end()) return {it->second, kPrecomputed};
  if (dep.count(low) != 0) return {NewUndefinedValue(), kDependent};
  return {NewUndefinedValue(), kAbsent};
}

std::pair<Value, jobScope::LookupKind> lookupJob(const jobScope* scope, std::string_view name) {
  if (scope == nullptr) return {NewUndefinedValue(), jobScope::kAbsent};
  return scope->lookup(name);
}

// Walks request references depth first, collecting resource names on the way. The clock flag is
// not consulted, so an attribute that reads only CurrentTime yields an empty list that counts as
// complete. A visited set passed in is extended.
std::pair<std::vector<std::string>, bool> jobScope::closeReads(
    const jobAttrReads& r, std::unordered_set<std::string>* visited) const {
  std::unordered_set<std::string> fresh;
  if (visited == nullptr) visited = &fresh;
  bool complete = !r.opaque;
  std::vector<std::string> out;
  addUnique(out, r.slot);
  std::vector<std::string> stack = r.job;
  while (!stack.empty()) {
    const std::string name = stack.back();
    // Attributes outside dep already have their value and read nothing from the resource, so they
    // are dropped here. The visited check ends cycles.
    if (visited->count(name) == 0 && dep.count(name) != 0) {
      visited->insert(name);
      stack.pop_back();
      auto it = reads.find(name);
      if (it == reads.end()) continue;
      addUnique(out, it->second.slot);
      if (it->second.opaque) complete = false;
      stack.insert(stack.end(), it->second.job.begin(), it->second.job.end());
    } else {
      stack.pop_back();
    }
  }
  return {std::move(out), complete};
}

std::pair<std::vector<std::string>, bool> jobScope::slotReads(const ast::ExprPtr& expr) const {
  jobAttrReads r;
  collectJobReads(
      expr.get(), [this](std::string_view n) { return reads.count(ast::LowerName(n)) != 0; }, r);
  return closeReads(r, nullptr);
}

std::pair<std::vector<std::string>, bool> jobScope::attrSlotReads(std::string_view name) const {
  const std::string low = ast::LowerName(name);
  auto it = reads.find(low);
  // A name the request lacks needs nothing, which is a complete answer and not an unknown one.
  if (it == reads.end()) return {{}, true};
  // Starting with the attribute itself marked keeps a cycle back to it from walking it twice.
  std::unordered_set<std::string> visited{low};
  return closeReads(it->second, &visited);
}

std::vector<depAttr> jobScope::depAttrs() const {
  std::vector<depAttr> out;
  for (const auto& name : dep) {
    auto [names, complete] = attrSlotReads(name);
    out.push_back(depAttr{name, std::move(names), !complete});
  }
  // dep is a hash set with no fixed iteration order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end(),
            [](const depAttr& a, const depAttr& b) { return a.name < b.name; });
  return out;
}

ast::ExprPtr valueToLiteral(const Value& v) {
  if (!(v.IsBool() || v.IsNumber() || v.IsString())) return nullptr;
  return valueToExpr(v);
}

// Expects a reference that is not TARGET.-scoped; the scope is not checked, and such a name would
// be looked up in the request like the others.
std::pair<ast::ExprPtr, bool> slotFrameRef(const ast::AttributeReference& ref,
                                           const jobScope* scope) {
  auto targetRef = [&] { return ast::NewAttributeReference(ref.Name, ast::ScopeTarget); };
  if (ref.Scope == ast::ScopeParent) return {ast::Undefined(), false};
  auto [v, kind] = lookupJob(scope, ref.Name);
  switch (kind) {
    case jobScope::kPrecomputed:
      // Scalars are folded in as literals, so Memory = 2048 turns a reference to Memory into 2048.
      // Undefined and error have no literal from valueToLiteral and are handled next.
      if (auto lit = valueToLiteral(v)) return {lit, false};
      if (v.IsUndefined()) return {ast::Undefined(), false};
      if (v.IsError()) return {ast::Error(), false};
      // A list or record stays with the request: read through the target.
      return {targetRef(), false};
    case jobScope::kDependent:
      return {targetRef(), false};
    case jobScope::kAbsent:
      break;
  }
  // Reached only when the request has no CurrentTime of its own. It must precede the MY. case,
  // which would turn MY.CurrentTime into undefined.
  if (isCurrentTimeRef(ref)) return {targetRef(), false};
  if (ref.Scope == ast::ScopeMy) return {ast::Undefined(), false};
  // The one result that reads the resource: an unscoped name the request does not have.
  return {ast::NewAttributeReference(ref.Name, ast::ScopeNone), true};
}

bool refersToJob(const ast::Expr* expr) {
  return anyMatchNode(expr, true, [](const ast::Node& n) {
    return n.kind() == ast::NodeKind::RecordLiteral ||
           (n.kind() == ast::NodeKind::AttributeReference &&
            ast::As<ast::AttributeReference>(n).Scope == ast::ScopeTarget);
  });
}

}  // namespace rovel::collections
