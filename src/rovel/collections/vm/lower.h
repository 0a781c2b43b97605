// Register lowering: a stack Program becomes a RegProgram in which every value the
// stack would hold has a register, jump and condition targets are register-code
// indexes, and paths that meet with different values are joined by register moves.
// A control-flow graph with dominators decides beforehand which local slots must be
// reset to undefined at the start because some path reads them before any store.
//
// Threads: pure functions of their arguments; the result is immutable once returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "rovel/collections/vm/program.h"

namespace rovel::vm {

// The control-flow graph of a program of m instructions: one node per instruction
// and node m for the end.
struct cfg {
  int32_t n = 0;
  std::vector<std::vector<int32_t>> succs;
  std::vector<std::vector<int32_t>> preds;
  std::vector<bool> reach;
  // Node-major bit sets of `words` words: bit j of node i set when j dominates i.
  std::vector<uint64_t> domSet;
  int32_t words = 0;

  void computeDominators();
  bool dominates(int32_t j, int32_t i) const {
    return (domSet[static_cast<size_t>(i) * static_cast<size_t>(words) + static_cast<size_t>(j >> 6)] >> (j & 63)) & 1;
  }
};

// The successors of instruction i, written into `out` (reused).
void stackSuccs(const Program& p, int32_t i, std::vector<int32_t>& out);
// A graph over m instructions whose successors `succ` gives, with reachability from
// node 0 and dominators.
cfg buildCFG(int32_t m, const std::function<void(int32_t, std::vector<int32_t>&)>& succ);
// One entry per local slot: some reachable read of the slot is not dominated by a
// store to it.
std::vector<bool> localsNeedingInit(const Program& p);
// The register form; the slots marked in needInit are reset to undefined first. An
// error only for a malformed program, which the compilers never produce.
[[nodiscard]] base::Result<std::shared_ptr<RegProgram>> lowerWithInit(std::shared_ptr<const Program> p,
                                                                      const std::vector<bool>& needInit);

}  // namespace rovel::vm
