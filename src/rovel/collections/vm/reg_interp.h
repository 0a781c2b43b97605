// The register interpreter: runs a RegProgram (the lowered form of a script or an
// expression) against one record within a step budget. Besides the value it reports
// whether the budget held and, when a statement condition stopped the script, which
// condition it was (a Fault). Script functions call execReg directly with their own
// registers (parameters already written) and evaluator.
//
// Threads: any number of runs may share one RegProgram; the registers, report and
// evaluator of a run belong to it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "rovel/collections/vm/program.h"
#include "rovel/evaluator.h"
#include "rovel/value.h"

namespace rovel::vm {

// Written at every exit of execReg: the fault site (-1 when no fault stopped the
// run) and the condition value that caused it.
struct FaultReport {
  int32_t site = -1;
  Value offending;
};

struct RegResult {
  Value value;
  bool ok = true;  // false only when the budget was exhausted
  int64_t steps = 0;
};

// Runs `rp` with `regs` (at least rp.nregs values; callers put arguments into the
// parameter registers first). Charged instructions and their work count against
// `budget`; so does every backward jump, so that a loop of uncharged instructions
// still ends. Throws the evaluator's cyclic-reference signal through.
RegResult execReg(const RegProgram& rp, Evaluator& ev, std::span<Value> regs, int64_t budget,
                  FaultReport& report);

// A fresh evaluator for the record (no pinned time), fresh registers, and execReg;
// a cyclic reference gives (error, false).
std::pair<Value, bool> RunRegistersLimited(const RegProgram& rp, const Rovel* record,
                                           int64_t budget = defaultStepBudget);

struct FaultRun {
  Value value;
  bool ok = true;
  std::optional<Fault> fault;
};
FaultRun RunRegistersFault(const RegProgram& rp, const Rovel* record, int64_t budget = defaultStepBudget);

}  // namespace rovel::vm
