/*
 * Alias selections are recorded while compiling, as entries of the program's aliasRefs, and
 * answered when evalAliased runs the program with its callbacks installed. Delegation also has two
 * halves: scanDelegatedLocals finds the bindings at compile time, and evalDelegated serves them
 * from the registers at run time, so both must agree on how names are folded. Hiding works on the
 * tree alone and needs no evaluator. The scan keeps its own stack, so the height of a tree does
 * not use up the call stack.
 */
#include "rovel/collections/vm/alias.h"

#include <unordered_map>
#include <unordered_set>

#include "rovel/ast/rebuild.h"
#include "rovel/collections/vm/interp.h"
#include "rovel/operators.h"

namespace rovel::vm {

using ast::As;
using ast::NodeKind;

namespace {

bool isAscii(std::string_view s) {
  for (char c : s) {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative there and
    // pass as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Names compared as locals are folded, without allocating for ASCII names.
bool sameNameFold(std::string_view a, std::string_view b) {
  // Folding ASCII keeps the length, so names of different sizes differ without a comparison. With
  // a non-ASCII byte in either name both are lowered in full, as the keys of the locals are.
  if (isAscii(a) && isAscii(b)) return a.size() == b.size() && CompareStringsFold(a, b) == 0;
  return ast::LowerName(a) == ast::LowerName(b);
}

// Removes the callbacks a call installed, also when a cyclic abort unwinds.
struct callbackGuard {
  // Held by reference, so the evaluator must outlive the guard. The two flags say which callbacks
  // to clear; they are set to null, not put back to what was installed before the call.
  Evaluator& ev;
  bool resolvers = false;
  bool partial = false;
  ~callbackGuard() {
    if (resolvers) {
      ev.SetResolver(nullptr);
      ev.SetAliasResolver(nullptr);
    }
    if (partial) ev.SetPartialResolver(nullptr);
  }
};

// Rebuilds the tree with the hidden references replaced; iterative, so a tree of any
// height is safe. Each record opens a scope of the names it defines, which shadow
// hidden names for the references inside it.
class hider {
 public:
  explicit hider(const HideFn& hide) : hide_(hide) {}
  bool changed = false;

  // The first callback runs on the way down and the second once the children are done, which is
  // what pairs each opened scope with its closing. In [ y = [ secret = 1 ]; z = secret ] the inner
  // scope is closed before z is reached, so z's reference is replaced.
  ast::ExprPtr rewrite(const ast::ExprPtr& tree) {
    return ast::Rebuild(
        tree, [this](const ast::ExprPtr& n) { return enter(n); },
        [this](const ast::ExprPtr& n, std::span<const ast::ExprPtr> kids) {
          if (n->kind() == NodeKind::Rovel) closeScope();
          return ast::WithChildren(n, kids);
        });
  }

 private:
  std::optional<ast::ExprPtr> enter(const ast::ExprPtr& n) {
    switch (n->kind()) {
      case NodeKind::AttributeReference: {
        const auto& r = As<ast::AttributeReference>(*n);
        // The scope of the reference is not looked at, so MY.secret is hidden like secret. The
        // predicate gets the name as written, while the shadow test folds it.
        if (hide_(r.Name) && !shadowed(r.Name)) {
          changed = true;
          return ast::Undefined();
        }
        return n;
      }
      case NodeKind::Rovel: {
        // A set, so a record that defines a name twice or in two casings counts it once, and
        // closing the scope takes off exactly what opening it added.
        std::unordered_set<std::string> names;
        for (const auto& a : As<ast::Rovel>(*n).Attributes) {
          if (a) names.insert(ast::LowerName(a->Name));
        }
        for (const std::string& name : names) ++open_[name];
        scopes_.emplace_back(names.begin(), names.end());
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  }

  void closeScope() {
    for (const std::string& name : scopes_.back()) {
      // The name is known to be present, since enter counted it when the scope was opened. Counts
      // that reach 0 are erased because shadowed tests for presence, not for a positive count.
      if (auto it = open_.find(name); --it->second == 0) open_.erase(it);
    }
    scopes_.pop_back();
  }

  // The test for emptiness saves lowering the name when no open record defines anything.
  bool shadowed(std::string_view name) const { return !open_.empty() && open_.contains(ast::LowerName(name)); }

  const HideFn& hide_;
  // The names each open record defines, and how many open records define each name,
  // so that a reference's lookup does not grow with the nesting.
  std::vector<std::vector<std::string>> scopes_;
  std::unordered_map<std::string, int> open_;
};

}  // namespace

std::shared_ptr<const AliasIndex> aliasIndexOf(std::span<const std::string> aliases) {
  if (aliases.empty()) return nullptr;
  auto idx = std::make_shared<AliasIndex>();
  // emplace leaves an existing key alone, so the first position wins: for a, b, B the name b stays
  // at 1.
  for (size_t i = 0; i < aliases.size(); ++i) idx->emplace(ast::LowerName(aliases[i]), static_cast<int64_t>(i));
  return idx;
}

std::vector<AliasRef> aliasRefsOf(const Program* p) {
  std::vector<AliasRef> out;
  if (!p) return out;
  out.reserve(p->aliasRefs.size());
  for (const aliasRef& r : p->aliasRefs) out.push_back({r.alias, r.name});
  return out;
}

bool aliasedProgram(const Program* p) { return p && !p->aliasRefs.empty(); }
bool aliasNativeProgram(const Program* p) { return p && p->nodes.empty(); }

std::pair<Value, bool> evalAliased(const Program& p, Evaluator& ev, std::vector<Value>& stack,
                                   AliasResolver aliasResolver, Resolver resolver) {
  // Refused before the guard exists and before the scope is cleared, so the evaluator keeps its
  // record and its callbacks.
  if (!p.nodes.empty()) return {Value{}, false};
  callbackGuard guard{ev, true, false};
  // The guard removes callbacks only; after a run the evaluator is left without a record, and a
  // caller that needs one must set it again.
  ev.SetScope(nullptr);
  ev.SetResolver(std::move(resolver));
  ev.SetAliasResolver(std::move(aliasResolver));
  // exec turns a cyclic-reference signal into the error value itself.
  ExecResult r = exec(p, ev, stack, defaultStepBudget);
  return {std::move(r.value), true};
}

std::pair<ast::ExprPtr, bool> hideExpr(const ast::ExprPtr& tree, const HideFn& hide) {
  // An empty predicate hides nothing; calling it would throw, so the tree is handed back as it is.
  if (!tree || !hide) return {tree, false};
  hider h(hide);
  ast::ExprPtr out = h.rewrite(tree);
  return {std::move(out), h.changed};
}

DelegatedLocals scanDelegatedLocals(const ast::ExprPtr& node,
                                    const std::unordered_map<std::string, int32_t>& locals) {
  DelegatedLocals out;
  struct Item {
    const ast::Expr* n;
    // True where a local can still be bound. It turns false below a list element, a record
    // attribute or the first argument of a per-record call, and stays false for everything
    // beneath.
    bool capture;
  };
  // Pre-order, children in written order: pushed in reverse.
  std::vector<Item> stack{{node.get(), true}};
  std::vector<Item> kids;
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (!it.n) continue;
    kids.clear();
    auto add = [&](const ast::ExprPtr& c, bool capture) { kids.push_back({c.get(), capture}); };
    switch (it.n->kind()) {
      case NodeKind::AttributeReference: {
        const auto& r = As<ast::AttributeReference>(*it.n);
        if (r.Scope != ast::ScopeNone) break;
        auto found = locals.find(ast::LowerName(r.Name));
        if (found == locals.end()) break;
        if (it.capture) {
          bool listed = false;
          // x and X are one local, so only the first spelling met is listed.
          for (const localBind& b : out.binds) listed = listed || sameNameFold(b.name, r.Name);
          if (!listed) out.binds.push_back({r.Name, found->second});
        } else if (!out.capture) {
          // Only the first such read is kept, and the text is that of the whole delegated node,
          // not of the inner construct.
          out.capture = LocalCaptureError{r.Name, node->String()};
        }
        break;
      }
      case NodeKind::SubscriptExpr:
        add(As<ast::SubscriptExpr>(*it.n).Container, it.capture);
        add(As<ast::SubscriptExpr>(*it.n).Index, it.capture);
        break;
      case NodeKind::ConditionalExpr: {
        const auto& c = As<ast::ConditionalExpr>(*it.n);
        add(c.Condition, it.capture);
        add(c.TrueExpr, it.capture);
        add(c.FalseExpr, it.capture);
        break;
      }
      case NodeKind::UnaryOp:
        add(As<ast::UnaryOp>(*it.n).Operand, it.capture);
        break;
      case NodeKind::BinaryOp:
        add(As<ast::BinaryOp>(*it.n).Left, it.capture);
        add(As<ast::BinaryOp>(*it.n).Right, it.capture);
        break;
      case NodeKind::SelectExpr:
        add(As<ast::SelectExpr>(*it.n).Record, it.capture);
        break;
      case NodeKind::ElvisExpr:
        add(As<ast::ElvisExpr>(*it.n).Left, it.capture);
        add(As<ast::ElvisExpr>(*it.n).Right, it.capture);
        break;
      case NodeKind::ParenExpr:
        add(As<ast::ParenExpr>(*it.n).Inner, it.capture);
        break;
      case NodeKind::ListLiteral:
        for (const auto& e : As<ast::ListLiteral>(*it.n).Elements) add(e, false);
        break;
      case NodeKind::RecordLiteral: {
        const auto& r = As<ast::RecordLiteral>(*it.n);
        if (!r.Record) break;
        for (const auto& a : r.Record->Attributes) {
          if (a) add(a->Value, false);
        }
        break;
      }
      case NodeKind::FunctionCall: {
        const auto& f = As<ast::FunctionCall>(*it.n);
        std::string lower = ast::LowerName(f.Name);
        // These evaluate their first argument in a record's context of its own. In countMatches(x
        // > 1, y) the x is therefore reported as captured, while y is bound as usual.
        bool perRecord = lower == "countmatches" || lower == "evalineachcontext";
        for (size_t i = 0; i < f.Args.size(); ++i) add(f.Args[i], it.capture && !(perRecord && i == 0));
        break;
      }
      default:
        break;
    }
    stack.insert(stack.end(), kids.rbegin(), kids.rend());
  }
  return out;
}

Value evalDelegated(Evaluator& ev, const ast::ExprPtr& node, std::span<const localBind> binds,
                    std::span<const Value> registers) {
  if (binds.empty()) return ev.Evaluate(node);
  callbackGuard guard{ev, false, true};
  // The lambda holds views of the bindings and registers, not copies; the guard takes it away
  // before this call returns.
  ev.SetPartialResolver([binds, registers](std::string_view name, ast::AttributeScope scope) {
    if (scope != ast::ScopeNone) return PartialAnswer{};
    for (const localBind& b : binds) {
      if (!sameNameFold(b.name, name)) continue;
      auto slot = static_cast<size_t>(b.reg);
      // A slot outside the registers is still marked as answered, so the result is undefined and
      // not the record's attribute of the same name.
      return PartialAnswer{b.reg >= 0 && slot < registers.size() ? registers[slot] : Value{}, true};
    }
    return PartialAnswer{};
  });
  return ev.Evaluate(node);
}

bool compiler::emitAliasSelect(const ast::ExprPtr& node) {
  const auto& s = As<ast::SelectExpr>(*node);
  // False means nothing was emitted and the caller must compile the node another way. The base
  // must be a bare name: (a).x has a parenthesis node there and MY.a.x another selection, so
  // neither is an alias reference.
  if (!aliases || aliases->empty() || !s.Record || s.Record->kind() != NodeKind::AttributeReference) return false;
  const auto& r = As<ast::AttributeReference>(*s.Record);
  if (r.Scope != ast::ScopeNone) return false;
  auto it = aliases->find(ast::LowerName(r.Name));
  if (it == aliases->end()) return false;
  // The instruction carries the position of the entry just added, so the push must come first.
  p->aliasRefs.push_back({it->second, s.Attr, node, level});
  put(OpAliasRef, static_cast<int32_t>(p->aliasRefs.size() - 1));
  return true;
}

}  // namespace rovel::vm
