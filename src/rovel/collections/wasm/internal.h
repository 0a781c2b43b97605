// What decode.cc, validate.cc and instance.cc share.
#pragma once

#include <cmath>

#include "rovel/collections/wasm/module.h"

namespace rovel::wasm {

// Validates every function body of m, fills its max_height and max_depth and
// decodes it into the instructions the interpreter runs (Function::code).
base::Status ValidateCode(Module& m, const DecodeLimits& limits);

// Opcodes of pre-decoded instructions beyond the binary ones (Instr::op).
// Branches carry a: the target instruction, b: height | arity << 32.
enum : uint16_t {
  kOpPrefixFC = 0x100,  // + the 0xFC sub-opcode
  kOpPrefixFD = 0x200,  // + the 0xFD sub-opcode
  kOpBr = 0x300,
  kOpBrLoop,      // a branch back to a loop's start
  kOpBrIf,
  kOpBrIfLoop,
  kOpBrUnless,    // an if's test: to a when the condition is zero
  kOpJump,        // to a, the stack as it is (the end of an if's then branch)
  kOpBrTable,     // a: first entry in Function::br_tables, b: entries before the default
  kOpReturn,
  kOpConst,       // pushes b
  kOpConst128,    // pushes pool[a], pool[a + 1]
  kOpDrop,        // a: words
  kOpSelect,      // a: words of each value
  kOpLocalGet,    // a: word offset in the frame
  kOpLocalSet,
  kOpLocalTee,
  kOpLocalGet128,
  kOpLocalSet128,
  kOpLocalTee128,
  kOpGlobalGet,   // a: the global
  kOpGlobalSet,
  kOpGlobalGet128,
  kOpGlobalSet128,
  kOpEnd,
  // + a binary integer opcode: the same with a constant (b) as its right
  // operand, fused from the constant that came just before it.
  kOpConstRhs = 0x400,
  kOpTableSize = 0x500,  // above every opcode
};

// Whether an integer opcode may take its right operand from a constant.
inline bool FusesConstRhs(uint8_t op) {
  return (op >= 0x46 && op <= 0x4F) || (op >= 0x51 && op <= 0x5A) || (op >= 0x6A && op <= 0x6C) ||
         (op >= 0x71 && op <= 0x78) || (op >= 0x7C && op <= 0x7E) || (op >= 0x83 && op <= 0x8A);
}

// Runs a vector instruction (op kOpPrefixFD + n) on the value stack; a trap's
// message, or nullptr. mem and msize are the memory as it is now, pool the
// function's 128-bit immediates.
const char* RunSimd(const Instr& in, uint64_t*& sp, uint8_t* mem, uint64_t msize, const uint64_t* pool);

// The float operations whose results the standard fixes beyond the host's
// own: min and max order -0 below +0 and pass NaN on.
template <class F>
F FMin(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <class F>
F FMax(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
// Round half to even, whatever the host's rounding mode.
template <class F>
F Nearest(F a) {
  if (std::isnan(a) || std::isinf(a)) return a + a;
  F r = std::round(a);
  if (std::fabs(a - std::trunc(a)) == F(0.5)) r = F(2) * std::round(a / F(2));
  if (r == 0) return std::copysign(F(0), a);
  return r;
}

inline uint32_t ValWords(ValType t) { return t == ValType::V128 ? 2 : 1; }

}  // namespace rovel::wasm
