// The stack interpreter: runs a stack Program against the record of an evaluator
// within a step budget and returns one value. `Run` serves one-off evaluations;
// callers that evaluate many records (a matcher) keep one Evaluator and one value
// stack and call `exec` per record, so that the common path allocates nothing for
// the stack. Budget exhaustion and cyclic references end a run with the error value;
// nothing is thrown out of either call.
//
// Threads: any number of runs may share one Program. An Evaluator and a value stack
// belong to one run at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "rovel/collections/vm/program.h"
#include "rovel/evaluator.h"
#include "rovel/value.h"

namespace rovel::vm {

struct ExecResult {
  Value value;
  int64_t steps = 0;
  bool ok = true;  // false only when the budget was exhausted
};

// Answers a program's attribute references (by index into its `refs`) in place of the
// evaluator, for runs over records that are not trees.
class RefAnswers {
 public:
  virtual Value ref(int32_t index) = 0;

 protected:
  ~RefAnswers() = default;
};

// Runs `p` with `ev`'s record, scopes and callbacks, references answered by `answers`
// when given. `stack` is scratch: its contents are ignored, its storage reused and
// left holding whatever the run left on it.
ExecResult exec(const Program& p, Evaluator& ev, std::vector<Value>& stack,
                int64_t budget = defaultStepBudget, RefAnswers* answers = nullptr);

// A fresh evaluator for `record` with the program's pinned time and the default
// budget; an exhausted budget yields the error value.
Value Run(const Program& p, const Rovel* record);

}  // namespace rovel::vm
