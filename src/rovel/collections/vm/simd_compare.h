// Comparison of a numeric column with an integer literal, written straight into a row
// mask of 64 rows per word (row r at bit r % 64 of word r / 64). Raw planes of 1-, 2-
// and 4-byte integers are compared in place with wide vector instructions, chosen at
// run time (AVX2, or AVX-512 where the processor has it); the scalar forms give the
// same answers for integer arrays, short tails and whatever the kernels decline.
//
// Threads: every function here is pure; the processor features are read once.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace rovel::vm {

struct Vec;

// Base comparisons of an element x with the literal c.
enum CmpBase : int { kBaseLess = 0, kBaseGreater = 1, kBaseEqual = 2 };

// Operator code ("<" 0, "<=" 1, ">" 2, ">=" 3, "==" 4, "!=" 5) of a text; -1 for others.
int cmpOpCode(std::string_view op);
// The base comparison of an operator code and whether its result is inverted.
CmpBase cmpBaseOf(int code, bool* inverted);
// Complements the first MaskWords(n) words, clearing rows at or beyond n.
void invertMask(std::span<uint64_t> out, int64_t n);

// Wide kernels exist on this processor (AVX2 with its register state saved).
bool simdAvailable();
// Forgets the kept answer of the processor.
void simdRedetect();
// The kernel targets (Highway's target bits) compiled here that the processor
// runs; with simdSetTargetsForTest, those it was given.
int64_t simdProcessorTargets();
// Tests: the kernels run as if the processor ran only targets (Highway's bits);
// 0 asks the processor again.
void simdSetTargetsForTest(int64_t targets);
// The name of the vector instruction set the kernels run on ("AVX2", "AVX3", ...).
const char* simdTargetName();

// Raw plane against c by a wide kernel; false when none applies (no AVX2, width 3 or
// 5 to 8, a literal outside the element type's range). Writes MaskWords(n) words.
bool simdBaseMask(CmpBase base, const uint8_t* raw, int64_t width, bool isUnsigned, int64_t c,
                  int64_t n, uint64_t* out);
// The scalar reference of simdBaseMask for any width 1 to 8.
void scalarBaseMaskRaw(CmpBase base, const uint8_t* raw, int64_t width, bool isUnsigned, int64_t c,
                       int64_t n, uint64_t* out);
void scalarBaseMaskInts(CmpBase base, const int64_t* ints, int64_t c, int64_t n, uint64_t* out);
// Bits (row r at bit r - wordStart) of rows from `from` while below n and below
// wordStart + 64, each read and extended from the raw plane.
uint64_t scalarTailInt(CmpBase base, const uint8_t* raw, int64_t width, bool isUnsigned, int64_t c,
                       int64_t from, int64_t n, int64_t wordStart);

// Row r's bit set when a <= codes[r] < b (dictionary code ranges); wide kernels where
// the processor has them. Writes MaskWords(n) words.
void codesInRange(const int64_t* codes, int64_t n, int64_t a, int64_t b, uint64_t* out);

// False when op is not a comparison, width is outside 1 to 8, the plane or the output
// is too short, or no kernel applies; no scalar fallback.
bool CompareRawPlane(std::string_view op, std::span<const uint8_t> raw, int64_t width, bool isUnsigned,
                     int64_t c, int64_t n, std::span<uint64_t> out);
// The scalar comparison of n integers with c.
bool CompareIntsPlane(std::string_view op, std::span<const int64_t> ints, int64_t c, int64_t n,
                      std::span<uint64_t> out);
// The engine's form: a raw Vec compared with c becomes a true/false mask. False, v
// unchanged, when its width or plane is unusable.
bool simdCompareRaw(int code, Vec* v, int64_t c);

}  // namespace rovel::vm
