// Script modules: a Rovel Script text of `def` functions, parsed once, from which any
// function (with every function it calls expanded inline) compiles into a
// `ScriptFunc`: a pure function of its arguments that runs on the register
// interpreter with a fixed step budget. A compiled function reaches no record, so it
// may be registered as a user function of the record language.
//
// Threads: a ScriptModule is immutable after parsing and a ScriptFunc after
// compiling; Compile and Call may be used from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "rovel/collections/vm/script_compiler.h"
#include "rovel/collections/vm/script_lexer.h"
#include "rovel/collections/vm/script_parser.h"
#include "rovel/functions.h"
#include "rovel/value.h"

namespace rovel::vm {

inline const base::Error ErrScriptReachesAd =
    base::Error::Sentinel("vm: script function reaches the ad and cannot be registered");

class ScriptFunc : public std::enable_shared_from_this<ScriptFunc> {
 public:
  const std::string& Name() const { return name_; }
  int Arity() const { return arity_; }
  const vm::Program& Program() const { return sp_->Program(); }
  const ScriptProgram& scriptProgram() const { return *sp_; }
  const std::vector<int32_t>& paramRegs() const { return paramRegs_; }
  // The function's value for `args`; the error value for a wrong argument count, an
  // exhausted budget, a faulting condition or a cyclic evaluation.
  Value Call(std::span<const Value> args) const { return CallLimited(args, budget_); }
  // The same within another step budget.
  Value CallLimited(std::span<const Value> args, int64_t budget) const;
  // A function value that calls Call, for a function registry; it keeps this alive.
  rovel::Func Func() const;

 private:
  friend class ScriptModule;
  std::string name_;
  int arity_ = 0;
  std::shared_ptr<const ScriptProgram> sp_;
  std::vector<int32_t> paramRegs_;
  int64_t budget_ = defaultStepBudget;
};

class ScriptModule {
 public:
  // Compiles the named function (case-insensitive).
  [[nodiscard]] base::Result<std::shared_ptr<const ScriptFunc>> Compile(std::string_view name) const;
  const std::vector<std::string>& names() const { return names_; }

 private:
  friend base::Result<std::shared_ptr<const ScriptModule>> ParseScriptModule(std::string_view text);
  explicit ScriptModule(std::string text) : pos_(std::move(text)) {}
  posIndex pos_;
  std::vector<stmtPtr> defs_;
  std::unordered_map<std::string, stmtPtr> byFn_;
  std::vector<std::string> names_;
};

// Parses a module. A syntax error's text is ScriptSyntaxError::Error() of it.
[[nodiscard]] base::Result<std::shared_ptr<const ScriptModule>> ParseScriptModule(std::string_view text);

}  // namespace rovel::vm
