/*
 * Walks from a table's match roots through one record's references and turns the names it reaches
 * into interned ids for the encoder. The walk works on lower-cased names; the record's own
 * spelling comes back only when a name is interned. The result is a fresh id set, or the table's
 * current one when the walk finds nothing.
 */
#include "rovel/collections/store/hot_closure.h"

#include <unordered_map>
#include <unordered_set>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/read_plan.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

std::pair<std::vector<std::string>, bool> astClosure(const ast::Rovel& record,
                                                     const std::vector<std::string>& roots) {
  std::unordered_map<std::string, const ast::Expr*> byName;
  byName.reserve(record.Attributes.size());
  for (const auto& a : record.Attributes) byName[ast::LowerName(a->Name)] = a->Value.get();
  std::vector<std::string> stack;
  stack.reserve(roots.size());
  // Pushed in reverse so that the first root is popped, and so listed, first.
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back(ast::LowerName(*it));
  std::unordered_set<std::string> seen;
  std::vector<std::string> names;
  bool complete = true;
  // With root A over [A = B + 1; B = 2], a is popped and listed, b is pushed as its seed, and the
  // names are {a, b}. The seen set ends reference cycles.
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(name).second) continue;
    auto it = byName.find(name);
    if (it == byName.end()) continue;
    names.push_back(name);
    std::unordered_set<std::string> planSeen;
    vm::ReadPlan plan;
    vm::walkPlan(it->second, planSeen, plan);
    // Only the flag is lost: the walk goes on and still collects the names it can.
    if (!plan.PartialSafe) complete = false;
    for (const std::string& r : plan.Seeds) stack.push_back(ast::LowerName(r));
  }
  return {std::move(names), complete};
}

hotEncodeSet hotSetForEncode(Collection& c, const ast::Rovel& record) {
  hotEncodeSet out{c.hotSet(), false};
  if (c.matchRoots().empty()) return out;
  auto [names, complete] = astClosure(record, c.matchRoots());
  if (names.empty()) return out;
  // Interned as the record spells them: the first spelling interned is the
  // one every reader of the table gets back.
  std::unordered_map<std::string, std::string_view> spelled;
  for (const auto& a : record.Attributes) spelled[ast::LowerName(a->Name)] = a->Name;
  auto set = std::make_shared<wire::HotIDSet>();
  // The current set is shared and const, so the ids go into a copy.
  if (out.ids) *set = *out.ids;
  for (const std::string& n : names) {
    auto it = spelled.find(n);
    set->insert(c.intern().Intern(it != spelled.end() ? it->second : std::string_view(n)));
  }
  out.ids = std::move(set);
  out.closed = complete;
  return out;
}

}  // namespace rovel::collections
