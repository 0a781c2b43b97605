// Fused list functions of the vector engine: an attribute holding lists cannot live in
// a Vec, so when it is loaded only to be tested for being undefined or handed to one
// of a few list functions, the load and the call are computed together from the
// source's ListColumn. Rows the typed list form cannot hold come as exceptions and go
// through the record-language evaluator.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "rovel/collections/vm/program.h"
#include "rovel/collections/vm/vec.h"

namespace rovel::vm {

// Whether the OpRef at an index starts a fusable pattern: the fused name ("is",
// "isnt" or a function of the fused table), its argument count and the number of
// instructions it replaces.
struct listPattern {
  std::string_view name;
  int argc = 0;
  int64_t span = 0;
  bool fused = false;
};

// One entry per instruction and one for the end: whether any jump or condition lands
// there. Fusion never spans a jump target.
std::vector<bool> jumpTargets(const Program& p);
listPattern listFusion(const Program& p, int64_t at, const std::vector<bool>& targets);

// A test of elements against one value, built once per batch.
struct memberPred {
  uint8_t kind = 0;
  int64_t i = 0;
  double x = 0;
  bool b = false;
  std::vector<uint8_t> hitCode;  // strings: per dictionary entry
  bool hits(const ListColumn& lc, int64_t e) const;
};
// The predicate for `value` over lc's elements; false for pairings without one.
bool memberHit(bool identical, const ListColumn& lc, const Value& value, memberPred& out);

}  // namespace rovel::vm
