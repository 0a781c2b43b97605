/*
 * Collects a small set of attributes by following references from a few seeds. closureDecode
 * indexes the record's encoded nodes by intern id, then works through a stack of ids: each one
 * present is decoded, inserted, and scanned by walkSlotRefs for further names to push. The index,
 * the seen set and the stack belong to the worker and are cleared for each record, so one worker
 * can run only one call at a time.
 */
#include "rovel/collections/partial_decode.h"

#include <unordered_set>

#include "rovel/collections/collection.h"
#include "rovel/collections/match_candidate.h"
#include "rovel/collections/vm/read_plan.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/record.h"

namespace rovel::collections {

void walkSlotRefs(const ast::Expr* expr,
                  const std::function<void(std::string_view name, bool toJob)>& visit) {
  std::vector<const ast::Node*> stack{expr};
  while (!stack.empty()) {
    const ast::Node* n = stack.back();
    stack.pop_back();
    if (n == nullptr) continue;
    switch (n->kind()) {
      case ast::NodeKind::AttributeReference: {
        const auto& r = ast::As<ast::AttributeReference>(*n);
        if (r.Scope == ast::ScopeNone || r.Scope == ast::ScopeMy) visit(r.Name, false);
        if (r.Scope == ast::ScopeTarget) visit(r.Name, true);
        break;
      }
      // The nested call finishes the record expression before its attribute is reported. The
      // attribute counts as a plain name whatever the record is, so a.b may also pull in a
      // top-level b, which costs a decode but loses nothing.
      case ast::NodeKind::SelectExpr: {
        const auto& s = ast::As<ast::SelectExpr>(*n);
        walkSlotRefs(s.Record.get(), visit);
        visit(s.Attr, false);
        break;
      }
      default:
        ast::ForEachChild(*n, [&](const ast::Node* c) { stack.push_back(c); });
        break;
    }
  }
}

std::vector<std::string> buildClosureSeeds(const std::vector<std::string>& rankRefs) {
  std::vector<std::string> seeds{"Requirements"};
  for (const std::string& r : rankRefs) {
    if (ast::LowerName(r) != "requirements") seeds.push_back(r);
  }
  return seeds;
}

// With Requirements = Memory > TARGET.Need and a dep "need" that reads Disk, the stack goes from
// Requirements to Memory and Disk; Need itself is not looked up in the resource.
std::shared_ptr<Rovel> closureDecode(std::string_view rec, matchWorker& w) {
  const Collection& c = *w.table;
  if (c.Persistent() || !c.hasIntern()) return nullptr;
  const wire::InternTable& names = c.internTable();
  w.nodeIdx.clear();
  const bool walked = wire::Ad(rec).ForEach([&](std::uint32_t id, std::string_view node) {
    w.nodeIdx[id] = node;
    return true;
  });
  if (!walked) return nullptr;
  w.seenIDs.clear();
  w.closureWork.clear();
  auto pushName = [&](std::string_view name) {
    auto [id, ok] = names.LookupID(name);
    if (ok && w.seenIDs.count(id) == 0) w.closureWork.push_back(id);
  };
  for (const std::string& s : w.closureSeeds) pushName(s);
  auto p = Rovel::New();
  bool giveUp = false;
  while (!w.closureWork.empty() && !giveUp) {
    const std::uint32_t id = w.closureWork.back();
    w.closureWork.pop_back();
    // An id can be stacked twice before it is first popped, since pushes only test seenIDs; this
    // insert is what stops repeats and reference cycles.
    if (!w.seenIDs.insert(id).second) continue;
    auto it = w.nodeIdx.find(id);
    if (it == w.nodeIdx.end()) continue;
    auto expr = w.ctx->decodeNode(it->second);
    if (!expr) continue;
    auto [name, known] = names.Name(id);
    if (known) p->Insert(name, *expr);
    std::unordered_set<std::string> seen;
    vm::ReadPlan plan;
    vm::walkPlan(expr->get(), seen, plan);
    if (!plan.PartialSafe) return nullptr;
    walkSlotRefs(expr->get(), [&](std::string_view ref, bool toJob) {
      // The visitor cannot end the walk early, so once giveUp is set the remaining calls do
      // nothing.
      if (giveUp) return;
      if (!toJob) {
        auto [rid, ok] = names.LookupID(ref);
        if (ok && w.nodeIdx.count(rid) != 0) {
          if (w.seenIDs.count(rid) == 0) w.closureWork.push_back(rid);
          return;
        }
      }
      // A TARGET. reference, or a name the resource lacks, reads the request.
      const std::string low = ast::LowerName(ref);
      // Names in deps are matched against the lowered reference, so they must be stored in lower
      // case. A name without an entry adds nothing.
      for (const depAttr& d : w.deps) {
        if (d.name != low) continue;
        if (d.opaque) {
          giveUp = true;
          return;
        }
        for (const std::string& r : d.reads) pushName(r);
        return;
      }
    });
  }
  if (giveUp) return nullptr;
  return p;
}

}  // namespace rovel::collections
