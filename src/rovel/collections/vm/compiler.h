// The expression compiler: turns a syntax tree into a stack Program. Constructs with
// a rule (literals, references, operators, the logical, conditional, Elvis and
// subscript forms, strict function calls) become instructions; every other subtree
// is handed whole to the tree evaluator through one OpDelegate. Compiling a plain
// expression never fails. The script compiler drives the same emitter with its
// switches, locals and hooks, and reads back the first compile refusal recorded.
//
// Threads: a `compiler` is used by one thread; the Program it returns is immutable
// and shareable. compileProgramAliases, astHeight and collectReads are safe from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/vm/program.h"

namespace rovel::vm {

// A tree whose height reaches this is delegated whole (so emission recurses at most
// this deep).
inline constexpr int maxCompileHeight = 1000;

struct LocalCaptureError {
  std::string Local;
  std::string Expr;
  std::string detail() const;
  std::string Error() const { return "vm: script: " + detail(); }
};
struct ScriptCallCaptureError {
  std::string Func;
  std::string Expr;
  std::string detail() const;
  std::string Error() const { return "vm: script: " + detail(); }
};
struct ScriptBuiltinArityError {
  std::string Func;
  int Min = 0;
  int Max = 0;
  int Got = 0;
  std::string detail() const;
  std::string Error() const { return "vm: script: " + detail(); }
};

// A compile refusal: one of the three kinds above.
using CompileRefusal = std::variant<LocalCaptureError, ScriptCallCaptureError, ScriptBuiltinArityError>;
std::string refusalText(const CompileRefusal& r);  // the full text, with its prefix
// The refusal as an error value carrying its full text.
base::Error refusalError(const CompileRefusal& r);
// The detail text (without the prefix).
std::string captureDetail(const CompileRefusal& r);

class compiler {
 public:
  std::shared_ptr<Program> p = std::make_shared<Program>();
  const std::unordered_map<std::string, int32_t>* locals = nullptr;
  std::shared_ptr<const AliasIndex> aliases;
  std::optional<CompileRefusal> capture;
  std::function<bool(const ast::FunctionCall&)> inlineCall;
  std::function<bool(std::string_view)> isScriptFunc;
  bool noAd = false;
  bool script = false;
  int32_t level = 0;  // nesting of the node being emitted (1: the root)

  // Appends code that leaves the node's value on the stack. Recursion is bounded by
  // the height of the tree, which callers keep below maxCompileHeight.
  void emit(const ast::ExprPtr& node);
  void delegate(const ast::ExprPtr& node);
  // Hooks tried before the ordinary forms; each returns whether it took the node.
  bool emitMember(const ast::FunctionCall& call);         // member_set.cc
  bool emitStrListMember(const ast::FunctionCall& call);  // member_set.cc
  bool emitAliasSelect(const ast::ExprPtr& selection);    // alias.cc
  int32_t addRef(std::string_view name, ast::AttributeScope scope);
  int32_t addFunc(std::string_view name, int argc);

  // Appends an instruction; returns its index.
  int32_t put(Opcode op, int32_t a = 0);
  int32_t here() const { return static_cast<int32_t>(p->code.size()); }
  void patch(int32_t at, int32_t target) { p->code[static_cast<size_t>(at)].A = target; }

 private:
  void refuse(CompileRefusal r) {
    if (!capture) capture = std::move(r);
  }
  void emitCall(const ast::FunctionCall& call, const ast::ExprPtr& node);
  void emitConst(Value v);
};

// Compiles a query expression (script switches off). A null tree gives a program
// that yields undefined.
std::shared_ptr<Program> compileProgramAliases(const ast::ExprPtr& tree,
                                               std::shared_ptr<const AliasIndex> aliases);

// Height of a tree (absent and leaf nodes 1). Iterative: safe for any depth.
int64_t astHeight(const ast::Expr* tree);
// Appends each unscoped reference name, as written, not yet in `seen`. Iterative.
void collectReads(const ast::Expr* tree, std::unordered_set<std::string>& seen,
                  std::vector<std::string>& list);

}  // namespace rovel::vm
