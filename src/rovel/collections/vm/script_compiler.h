// The script compiler: a `Script` compiles Rovel Script statements into one stack
// program through the expression compiler, expanding calls of script functions
// inline (a self call in tail position becomes a jump back to the function's entry),
// then lowers it to register form; the pair is a `ScriptProgram`, run by the register
// interpreter. Statement operations record the first error instead of returning it.
//
// Threads: a Script is used by one thread; a ScriptProgram is immutable and may be run
// by many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/vm/compiler.h"
#include "rovel/collections/vm/program.h"
#include "rovel/collections/vm/reg_interp.h"

namespace rovel::vm {

// The most function expansions one script may contain, the entry function's included.
inline constexpr int kMaxExpansions = 256;

struct Vec;
struct VecScratch;
class ColumnSource;

using bodyFn = std::function<void()>;

struct funcDef {
  std::string name;
  std::vector<std::string> params;
  bodyFn body;
  bool active = false;
};

struct inlineFrame {
  std::string prefix;
  int32_t retReg = 0;
  std::vector<int32_t> retJumps;
  std::vector<int32_t> bodyRegs;
  funcDef* fd = nullptr;
  std::vector<int32_t> paramRegs;
  int32_t entry = 0;
  int32_t firstLocal = 0;
  std::vector<int32_t> tailJumps;
  int tails = 0;
};

class ScriptProgram {
 public:
  ScriptProgram(std::shared_ptr<const vm::RegProgram> rp, std::shared_ptr<const vm::Program> p)
      : rp_(std::move(rp)), p_(std::move(p)) {}
  Value Run(const Rovel* record) const { return RunLimited(record, defaultStepBudget).first; }
  std::pair<Value, bool> RunLimited(const Rovel* record, int64_t budget) const {
    return RunRegistersLimited(*rp_, record, budget);
  }
  FaultRun RunWithFault(const Rovel* record) const { return RunRegistersFault(*rp_, record, defaultStepBudget); }
  // The script over n rows of `source` by the vector engine, budget n x 4,194,304;
  // (null, false) when the script delegates to the tree evaluator or the engine gives
  // up. The result belongs to the scratch (one kept per thread when none is given).
  std::pair<Vec*, bool> VecEval(ColumnSource* source, int64_t n, VecScratch* scratch) const;
  const vm::Program& Program() const { return *p_; }
  const vm::RegProgram& RegProgram() const { return *rp_; }
  const std::vector<std::string>& Locals() const { return p_->locals; }
  std::string String() const;

 private:
  std::shared_ptr<const vm::RegProgram> rp_;
  std::shared_ptr<const vm::Program> p_;
};

class Script {
 public:
  Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  void Let(const std::string& name, const ast::ExprPtr& expr);
  void If(const ast::ExprPtr& cond, bodyFn then, bodyFn els);
  void While(const ast::ExprPtr& cond, bodyFn body);
  void For(const std::string& name, const ast::ExprPtr& seq, bodyFn body);
  void Break();
  void Continue();
  void Result(const ast::ExprPtr& expr);
  void Return(const ast::ExprPtr& expr);  // expr may be null

  void flush();
  void setEmitting(bool on) { emitting_ = on; }
  void emitExpr(const ast::ExprPtr& expr);

  void defineFunc(const std::string& name, const std::vector<std::string>& params, bodyFn body);
  bool expandCall(const ast::FunctionCall& call);
  bool isScriptFuncOrBuiltin(std::string_view lowerName) const;
  // Expands a function; with no arguments the parameter slots are left unfilled.
  std::vector<int32_t> inlineFunc(funcDef& def, const std::vector<ast::ExprPtr>* args);
  funcDef* findFunc(std::string_view name);
  void markResult() { hasRes_ = true; }

  // Finishes the script; `paramSlots` are filled by the caller before each run.
  [[nodiscard]] base::Result<std::shared_ptr<const ScriptProgram>> compile(const std::vector<int32_t>& paramSlots);
  std::vector<std::string> scriptReads() const;

  const std::optional<base::Error>& err() const { return err_; }
  // Records an error and returns true when compiling has gone deeper into the stack
  // than a script may take (nested blocks inside nested expansions).
  bool tooDeep();
  const std::optional<CompileRefusal>& capture() const { return c_.capture; }

 private:
  struct loopFrame {
    int32_t header = 0;
    std::vector<int32_t> breaks;
  };
  void stage(std::function<void()> op);
  void fail(std::string msg);
  int32_t newLocal(const std::string& display);
  int32_t faultSite(const char* kind);
  void loopJump(bool isBreak);
  void selfTailCall(const ast::FunctionCall& call);

  const char* stackBase_;
  compiler c_;
  std::unordered_map<std::string, int32_t> byName_;
  bool hasRes_ = false;
  std::optional<base::Error> err_;
  std::vector<std::function<void()>> staged_;
  bool emitting_ = false;
  std::unordered_map<std::string, std::unique_ptr<funcDef>> funcs_;
  std::vector<std::string> inlining_;
  inlineFrame* fn_ = nullptr;
  int expansions_ = 0;
  int loopDepth_ = 0;
  std::vector<loopFrame> loops_;
};

}  // namespace rovel::vm
