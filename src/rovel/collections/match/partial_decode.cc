/*
 * Builds a partial resource record for a match by following attribute references outward from the
 * worker's seeds until no new names turn up. closureDecode starts from an index of the whole
 * record, while hotClosureMatch starts from the hot attributes and fetches the rest by name
 * through topUpRef. Both use walkPlan to refuse expressions that need the full record and
 * walkSlotRefs to find the next names. They keep their state in the scratch fields of matchWorker,
 * so a worker handles one record at a time.
 */
#include "rovel/collections/match/partial_decode.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/match/match_candidate.h"
#include "rovel/collections/vm/read_plan.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/record.h"

namespace rovel::collections {

void walkSlotRefs(const ast::Expr* expr,
                  const std::function<void(std::string_view name, bool toJob)>& visit) {
  // An entry is a node to walk, or the name a selection reads once its record's
  // names are visited; a chain of selections stays on this stack.
  struct Item {
    const ast::Node* n;
    const std::string* selected;
  };
  std::vector<Item> stack{{expr, nullptr}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    if (it.selected != nullptr) {
      visit(*it.selected, false);
      continue;
    }
    const ast::Node* n = it.n;
    if (n == nullptr) continue;
    switch (n->kind()) {
      case ast::NodeKind::AttributeReference: {
        const auto& r = ast::As<ast::AttributeReference>(*n);
        if (r.Scope == ast::ScopeNone || r.Scope == ast::ScopeMy) visit(r.Name, false);
        if (r.Scope == ast::ScopeTarget) visit(r.Name, true);
        break;
      }
      case ast::NodeKind::SelectExpr: {
        const auto& s = ast::As<ast::SelectExpr>(*n);
        // The stack is last in, first out, so the name goes on before the record to be visited
        // after it. It is a pointer into the expression, which must not change during the walk.
        stack.push_back({nullptr, &s.Attr});
        stack.push_back({s.Record.get(), nullptr});
        break;
      }
      default:
        ast::ForEachChild(*n, [&](const ast::Node* c) { stack.push_back({c, nullptr}); });
        break;
    }
  }
}

std::vector<std::string> buildClosureSeeds(const std::vector<std::string>& rankRefs) {
  std::vector<std::string> seeds{"Requirements"};
  for (const std::string& r : rankRefs) {
    // Other repeated names are kept; the sets of visited names make a second visit harmless.
    if (ast::LowerName(r) != "requirements") seeds.push_back(r);
  }
  return seeds;
}

std::shared_ptr<Rovel> closureDecode(std::string_view rec, matchWorker& w) {
  const Collection& c = *w.table;
  if (c.Persistent() || !c.hasIntern()) return nullptr;
  const wire::InternTable& names = c.internTable();
  // The index holds views into rec, not copies, so its entries are good only while the bytes of
  // rec are.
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
    // A name without an id cannot be in a record keyed by ids, so it is dropped.
    if (ok && w.seenIDs.count(id) == 0) w.closureWork.push_back(id);
  };
  for (const std::string& s : w.closureSeeds) pushName(s);
  auto p = Rovel::New();
  bool giveUp = false;
  while (!w.closureWork.empty() && !giveUp) {
    const std::uint32_t id = w.closureWork.back();
    w.closureWork.pop_back();
    // An id can be queued twice before its first visit. This check also ends cycles such as A = B
    // with B = A.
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
      // The visitor cannot stop walkSlotRefs, so the flag turns the remaining calls into no-ops.
      if (giveUp) return;
      if (!toJob) {
        auto [rid, ok] = names.LookupID(ref);
        // The resource's own attribute comes first, so an unscoped name it has never reaches the
        // request.
        if (ok && w.nodeIdx.count(rid) != 0) {
          if (w.seenIDs.count(rid) == 0) w.closureWork.push_back(rid);
          return;
        }
      }
      // A TARGET. reference, or a name the resource lacks, reads the request.
      const std::string low = ast::LowerName(ref);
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

namespace {

const depAttr* findDep(const matchWorker& w, std::string_view lowerName) {
  // The binary search needs deps sorted by name and a lowercase argument.
  auto it = std::lower_bound(w.deps.begin(), w.deps.end(), lowerName,
                             [](const depAttr& d, std::string_view n) { return d.name < n; });
  if (it == w.deps.end() || it->name != lowerName) return nullptr;
  return &*it;
}

// Queues the resource names the request attribute reads; false when they
// cannot all be listed.
bool queueJobAttr(matchWorker& w, std::string_view name) {
  const depAttr* d = findDep(w, ast::LowerName(name));
  if (d == nullptr) return true;  // precomputed or absent: reads nothing of the resource
  if (d->opaque) return false;
  // Queued in reverse, so that the first name read is the first one popped.
  for (auto it = d->reads.rbegin(); it != d->reads.rend(); ++it) {
    w.hotWork.push_back(ast::LowerName(*it));
  }
  return true;
}

// Follows the queued names depth first: each resource name is looked at once,
// found in the partial record or looked up in the record by id and added.
bool drainTopUp(std::string_view rec, Rovel& p, matchWorker& w) {
  const Collection& c = *w.table;
  const wire::InternTable& names = c.internTable();
  const wire::Ad ad(rec);
  while (!w.hotWork.empty()) {
    std::string x = std::move(w.hotWork.back());
    w.hotWork.pop_back();
    // hotWalked lasts across top-ups of the same record, so a name followed earlier costs nothing
    // here.
    if (!w.hotWalked.insert(x).second) continue;
    ast::ExprPtr expr;
    if (auto it = w.hotPresent.find(x); it != w.hotPresent.end()) {
      expr = it->second;
    } else {
      auto [id, known] = names.LookupID(x);
      std::optional<std::string_view> node;
      if (known) node = ad.Lookup(id);
      if (!node) {
        // The resource lacks it: an unscoped read falls to the request.
        if (!queueJobAttr(w, x)) return false;
        continue;
      }
      auto decoded = w.ctx->decodeNode(*node);
      if (!decoded) continue;
      expr = std::move(*decoded);
      auto [canon, named] = names.Name(id);
      if (named) p.Insert(canon, expr);
      w.hotPresent.emplace(x, expr);
    }
    std::unordered_set<std::string> planSeen;
    vm::ReadPlan plan;
    vm::walkPlan(expr.get(), planSeen, plan);
    // By now p may have gained attributes and names may be marked as walked without being
    // followed. After a false result p has to be dropped, not topped up again.
    if (!plan.PartialSafe) return false;
    bool ok = true;
    walkSlotRefs(expr.get(), [&](std::string_view ref, bool toJob) {
      if (!ok) return;
      if (toJob) {
        ok = queueJobAttr(w, ref);
      } else {
        // No check for presence is needed here: if the resource lacks the name, the loop turns to
        // the request when it pops it.
        w.hotWork.push_back(ast::LowerName(ref));
      }
    });
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool topUpRef(std::string_view rec, Rovel& p, matchWorker& w, std::string_view name) {
  w.hotWork.clear();
  w.hotWork.push_back(ast::LowerName(name));
  return drainTopUp(rec, p, w);
}

bool topUpJobAttr(std::string_view rec, Rovel& p, matchWorker& w, std::string_view name) {
  w.hotWork.clear();
  if (!queueJobAttr(w, name)) return false;
  return drainTopUp(rec, p, w);
}

std::shared_ptr<Rovel> hotClosureMatch(std::string_view rec, matchWorker& w) {
  const Collection& c = *w.table;
  if (c.Persistent() || !c.hasIntern()) return nullptr;
  // The size test comes before any byte is read. The casts matter where char is signed: the byte
  // 0xCA would read as -54 and never equal 202.
  if (rec.size() < 3 || static_cast<std::uint8_t>(rec[0]) != 0xCA ||
      static_cast<std::uint8_t>(rec[1]) != 0x01 || (static_cast<std::uint8_t>(rec[2]) & 4) == 0) {
    return nullptr;
  }
  const wire::InternTable& names = c.internTable();
  // These two describe p and rec together, so they are reset here for each new record and not in
  // the top-up calls.
  w.hotPresent.clear();
  w.hotWalked.clear();
  auto p = Rovel::New();
  const bool walked = wire::Ad(rec).ForEachHot([&](std::uint32_t id, std::string_view node) {
    auto expr = w.ctx->decodeNode(node);
    // A hot attribute that does not decode is skipped; if the closure needs it, drainTopUp looks
    // it up again by id.
    if (!expr) return true;
    auto [canon, named] = names.Name(id);
    if (!named) return true;
    p->Insert(canon, *expr);
    w.hotPresent[ast::LowerName(canon)] = std::move(*expr);
    return true;
  });
  if (!walked) return nullptr;
  // The hot attributes are followed from the seeds like any other: a hot set
  // may also hold attributes outside the roots' closure, whose references
  // were not written hot.
  for (const std::string& s : w.closureSeeds) {
    if (!topUpRef(rec, *p, w, s)) return nullptr;
  }
  return p;
}

}  // namespace rovel::collections
