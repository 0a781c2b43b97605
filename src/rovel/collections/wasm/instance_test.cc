/*
 * Runs small WebAssembly text modules through the interpreter and checks results, trap texts and
 * fuel against expected values. Make decodes and instantiates a module, and Call looks up an
 * export and uses one word buffer for both arguments and results, so the tables of cases hold raw
 * 64-bit words. Where a module has memory, tables or globals, the cases of a table share one
 * instance and see what earlier ones changed. The differential tests generate modules and
 * arguments, record each call with this side's answer, then let node replay the same calls in the
 * same order and compare the two line by line.
 */
#include "rovel/collections/wasm/instance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rovel/collections/wasm/wat_for_tests.h"

namespace rovel::wasm {
namespace {

using testing::Bytes;
using testing::Wat;

uint64_t F(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t D(double d) { return std::bit_cast<uint64_t>(d); }
uint64_t I(int32_t v) { return uint32_t(v); }
uint64_t L(int64_t v) { return uint64_t(v); }
const float kNaNf = std::numeric_limits<float>::quiet_NaN();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const float kInff = std::numeric_limits<float>::infinity();
const double kInf = std::numeric_limits<double>::infinity();

// One export per numeric instruction, named after it.
struct Op {
  const char* name;
  // Value types separated by a single space. OpsModule tells one parameter from two by whether a
  // space occurs, so a third type here would leave the body one local.get short.
  const char* params;
  const char* result;
};
// Serves twice: OpsModule turns each row into an export, and NumericInstructions looks a row up
// again by name to learn the result type. The names must stay unique, because a module may not
// export one name twice, and an instruction missing here is tested by neither NumericInstructions
// nor the differential test.
const std::vector<Op> kOps = {
    {"i32.add", "i32 i32", "i32"}, {"i32.sub", "i32 i32", "i32"}, {"i32.mul", "i32 i32", "i32"},
    {"i32.div_s", "i32 i32", "i32"}, {"i32.div_u", "i32 i32", "i32"}, {"i32.rem_s", "i32 i32", "i32"},
    {"i32.rem_u", "i32 i32", "i32"}, {"i32.and", "i32 i32", "i32"}, {"i32.or", "i32 i32", "i32"},
    {"i32.xor", "i32 i32", "i32"}, {"i32.shl", "i32 i32", "i32"}, {"i32.shr_s", "i32 i32", "i32"},
    {"i32.shr_u", "i32 i32", "i32"}, {"i32.rotl", "i32 i32", "i32"}, {"i32.rotr", "i32 i32", "i32"},
    {"i32.eq", "i32 i32", "i32"}, {"i32.ne", "i32 i32", "i32"}, {"i32.lt_s", "i32 i32", "i32"},
    {"i32.lt_u", "i32 i32", "i32"}, {"i32.gt_s", "i32 i32", "i32"}, {"i32.gt_u", "i32 i32", "i32"},
    {"i32.le_s", "i32 i32", "i32"}, {"i32.le_u", "i32 i32", "i32"}, {"i32.ge_s", "i32 i32", "i32"},
    {"i32.ge_u", "i32 i32", "i32"}, {"i32.clz", "i32", "i32"}, {"i32.ctz", "i32", "i32"},
    {"i32.popcnt", "i32", "i32"}, {"i32.eqz", "i32", "i32"}, {"i32.extend8_s", "i32", "i32"},
    {"i32.extend16_s", "i32", "i32"},
    {"i64.add", "i64 i64", "i64"}, {"i64.sub", "i64 i64", "i64"}, {"i64.mul", "i64 i64", "i64"},
    {"i64.div_s", "i64 i64", "i64"}, {"i64.div_u", "i64 i64", "i64"}, {"i64.rem_s", "i64 i64", "i64"},
    {"i64.rem_u", "i64 i64", "i64"}, {"i64.and", "i64 i64", "i64"}, {"i64.or", "i64 i64", "i64"},
    {"i64.xor", "i64 i64", "i64"}, {"i64.shl", "i64 i64", "i64"}, {"i64.shr_s", "i64 i64", "i64"},
    {"i64.shr_u", "i64 i64", "i64"}, {"i64.rotl", "i64 i64", "i64"}, {"i64.rotr", "i64 i64", "i64"},
    {"i64.eq", "i64 i64", "i32"}, {"i64.ne", "i64 i64", "i32"}, {"i64.lt_s", "i64 i64", "i32"},
    {"i64.lt_u", "i64 i64", "i32"}, {"i64.gt_s", "i64 i64", "i32"}, {"i64.gt_u", "i64 i64", "i32"},
    {"i64.le_s", "i64 i64", "i32"}, {"i64.le_u", "i64 i64", "i32"}, {"i64.ge_s", "i64 i64", "i32"},
    {"i64.ge_u", "i64 i64", "i32"}, {"i64.clz", "i64", "i64"}, {"i64.ctz", "i64", "i64"},
    {"i64.popcnt", "i64", "i64"}, {"i64.eqz", "i64", "i32"}, {"i64.extend8_s", "i64", "i64"},
    {"i64.extend16_s", "i64", "i64"}, {"i64.extend32_s", "i64", "i64"},
    {"f32.add", "f32 f32", "f32"}, {"f32.sub", "f32 f32", "f32"}, {"f32.mul", "f32 f32", "f32"},
    {"f32.div", "f32 f32", "f32"}, {"f32.min", "f32 f32", "f32"}, {"f32.max", "f32 f32", "f32"},
    {"f32.copysign", "f32 f32", "f32"}, {"f32.eq", "f32 f32", "i32"}, {"f32.ne", "f32 f32", "i32"},
    {"f32.lt", "f32 f32", "i32"}, {"f32.gt", "f32 f32", "i32"}, {"f32.le", "f32 f32", "i32"},
    {"f32.ge", "f32 f32", "i32"}, {"f32.abs", "f32", "f32"}, {"f32.neg", "f32", "f32"},
    {"f32.ceil", "f32", "f32"}, {"f32.floor", "f32", "f32"}, {"f32.trunc", "f32", "f32"},
    {"f32.nearest", "f32", "f32"}, {"f32.sqrt", "f32", "f32"},
    {"f64.add", "f64 f64", "f64"}, {"f64.sub", "f64 f64", "f64"}, {"f64.mul", "f64 f64", "f64"},
    {"f64.div", "f64 f64", "f64"}, {"f64.min", "f64 f64", "f64"}, {"f64.max", "f64 f64", "f64"},
    {"f64.copysign", "f64 f64", "f64"}, {"f64.eq", "f64 f64", "i32"}, {"f64.ne", "f64 f64", "i32"},
    {"f64.lt", "f64 f64", "i32"}, {"f64.gt", "f64 f64", "i32"}, {"f64.le", "f64 f64", "i32"},
    {"f64.ge", "f64 f64", "i32"}, {"f64.abs", "f64", "f64"}, {"f64.neg", "f64", "f64"},
    {"f64.ceil", "f64", "f64"}, {"f64.floor", "f64", "f64"}, {"f64.trunc", "f64", "f64"},
    {"f64.nearest", "f64", "f64"}, {"f64.sqrt", "f64", "f64"},
    {"i32.wrap_i64", "i64", "i32"}, {"i64.extend_i32_s", "i32", "i64"}, {"i64.extend_i32_u", "i32", "i64"},
    {"i32.trunc_f32_s", "f32", "i32"}, {"i32.trunc_f32_u", "f32", "i32"}, {"i32.trunc_f64_s", "f64", "i32"},
    {"i32.trunc_f64_u", "f64", "i32"}, {"i64.trunc_f32_s", "f32", "i64"}, {"i64.trunc_f32_u", "f32", "i64"},
    {"i64.trunc_f64_s", "f64", "i64"}, {"i64.trunc_f64_u", "f64", "i64"},
    {"i32.trunc_sat_f32_s", "f32", "i32"}, {"i32.trunc_sat_f32_u", "f32", "i32"},
    {"i32.trunc_sat_f64_s", "f64", "i32"}, {"i32.trunc_sat_f64_u", "f64", "i32"},
    {"i64.trunc_sat_f32_s", "f32", "i64"}, {"i64.trunc_sat_f32_u", "f32", "i64"},
    {"i64.trunc_sat_f64_s", "f64", "i64"}, {"i64.trunc_sat_f64_u", "f64", "i64"},
    {"f32.convert_i32_s", "i32", "f32"}, {"f32.convert_i32_u", "i32", "f32"}, {"f32.convert_i64_s", "i64", "f32"},
    {"f32.convert_i64_u", "i64", "f32"}, {"f64.convert_i32_s", "i32", "f64"}, {"f64.convert_i32_u", "i32", "f64"},
    {"f64.convert_i64_s", "i64", "f64"}, {"f64.convert_i64_u", "i64", "f64"}, {"f32.demote_f64", "f64", "f32"},
    {"f64.promote_f32", "f32", "f64"}, {"i32.reinterpret_f32", "f32", "i32"}, {"i64.reinterpret_f64", "f64", "i64"},
    {"f32.reinterpret_i32", "i32", "f32"}, {"f64.reinterpret_i64", "i64", "f64"},
};

// Builds one function per row of kOps whose body pushes its parameters in order and runs the
// instruction. For i32.add that gives the parameters i32 i32, the result i32 and the body
// "local.get 0 local.get 1 i32.add". All of them share one module, so a single row that does not
// parse or validate fails every user of it.
std::string OpsModule() {
  std::string s = "(module\n";
  for (const Op& o : kOps) {
    std::string params = o.params, body;
    // A space means two parameters: "i32 i32" gives 2 and "i32" gives 1.
    int n = params.find(' ') == std::string::npos ? 1 : 2;
    for (int i = 0; i < n; ++i) body += "local.get " + std::to_string(i) + " ";
    s += fmt::format("  (func (export \"{}\") (param {}) (result {}) {} {})\n", o.name, params, o.result, body, o.name);
  }
  return s + ")\n";
}

// Either inst is set and error is empty, or inst is null and error says why. Tests assert on inst
// and stream error into the failure message.
struct Ran {
  std::unique_ptr<Instance> inst;
  std::string error;
};

// Gives each instance a Runtime of its own, so limits set by one test do not reach another. The
// handle to that Runtime is not returned, which is why a test that closes the runtime has to build
// its instance by hand. The error is kept as text alone, so callers compare messages here and
// cannot ask base::Is.
Ran Make(const Bytes& b, RuntimeOptions o = {}, std::span<const HostImport> host = {},
         base::ContextPtr ctx = base::Context::Background(), uint64_t fuel = UINT64_MAX) {
  auto m = DecodeModule(b);
  // The prefix separates a module that failed to decode or validate from one that failed while
  // being instantiated; the latter keeps the instance's own message, which several tests compare
  // exactly.
  if (!m) return {nullptr, "decode: " + m.error().message()};
  auto rt = std::make_shared<Runtime>(o);
  auto in = Instance::Make(rt, std::make_shared<const Module>(std::move(*m)), host, ctx, fuel);
  if (!in) return {nullptr, in.error().message()};
  return {std::move(*in), ""};
}

// Calls an export; the results, or the error's text.
base::Result<std::vector<uint64_t>> Call(Instance& in, const std::string& name, std::vector<uint64_t> args,
                                          base::ContextPtr ctx = base::Context::Background()) {
  // An unknown name becomes an error like any failed call, so a misspelt export in a table of
  // cases shows up as a failure with the name in it and not as a call of some other function.
  auto f = in.ExportedFunc(name);
  if (!f) return std::unexpected(base::Error::New("no export " + name));
  const FuncType& t = in.module().TypeOfFunc(*f);
  // The callee reads its parameters from this buffer and writes its results over them, so it needs
  // room for the larger count: an export with 2 parameters and 8 results needs 8 words. The 1
  // keeps the buffer from being empty for functions with neither, and is spelled as size_t because
  // std::max over a list needs one type.
  std::vector<uint64_t> io(std::max({args.size(), t.results.size(), size_t(1)}));
  std::copy(args.begin(), args.end(), io.begin());
  VELMAR_TRY(in.Call(ctx, *f, io));
  // Cuts off argument words that outnumber the results. A function with three parameters and no
  // result would otherwise hand back its own arguments, and comparisons of whole vectors would
  // fail.
  io.resize(t.results.size());
  return io;
}

// Any type other than "f32" is read as a double, so callers have to rule out integer types first;
// the bits of an i64 could otherwise pass for a NaN. For f32 the upper half of the word is
// ignored.
bool IsNaNBits(uint64_t v, const std::string& type) {
  return type == "f32" ? std::isnan(std::bit_cast<float>(uint32_t(v))) : std::isnan(std::bit_cast<double>(v));
}

struct Case {
  const char* fn;
  std::vector<uint64_t> args;
  uint64_t want;       // the one result; any NaN matches a NaN
  const char* trap;    // the trap's text instead, or null
};

TEST(WasmRun, NumericInstructions) {
  Ran r = Make(Wat(OpsModule()));
  ASSERT_TRUE(r.inst) << r.error;
  // Shift counts are taken modulo the width: 1 shifted left by 33 is 1 shifted by 1, giving 2.
  // INT32_MIN / -1 overflows and traps, while the remainder of the same pair is 0. The
  // f32.convert_i64_u case with 0x8000008000000001 is 2^63 + 2^39 + 1; floats there lie 2^40
  // apart, so it is just above the midpoint and rounds up to 2^63 + 2^40. Going through a double
  // would drop the final 1, leave an exact tie and round down to 2^63.
  const std::vector<Case> cases = {
      {"i32.add", {I(INT32_MAX), I(1)}, I(INT32_MIN), nullptr},
      {"i32.sub", {I(0), I(1)}, I(-1), nullptr},
      {"i32.mul", {I(0x10000), I(0x10000)}, 0, nullptr},
      {"i32.div_s", {I(-7), I(2)}, I(-3), nullptr},
      {"i32.div_s", {I(1), I(0)}, 0, "integer divide by zero"},
      {"i32.div_s", {I(INT32_MIN), I(-1)}, 0, "integer overflow"},
      {"i32.div_u", {I(-1), I(2)}, I(0x7FFFFFFF), nullptr},
      {"i32.div_u", {I(1), I(0)}, 0, "integer divide by zero"},
      {"i32.rem_s", {I(INT32_MIN), I(-1)}, 0, nullptr},
      {"i32.rem_s", {I(-7), I(2)}, I(-1), nullptr},
      {"i32.rem_s", {I(7), I(0)}, 0, "integer divide by zero"},
      {"i32.rem_u", {I(-1), I(7)}, I(3), nullptr},
      {"i32.rem_u", {I(7), I(0)}, 0, "integer divide by zero"},
      {"i32.shl", {I(1), I(33)}, I(2), nullptr},
      {"i32.shr_s", {I(INT32_MIN), I(31)}, I(-1), nullptr},
      {"i32.shr_u", {I(INT32_MIN), I(63)}, I(1), nullptr},
      {"i32.rotl", {I(0x80000001), I(1)}, I(3), nullptr},
      {"i32.rotr", {I(3), I(33)}, I(0x80000001), nullptr},
      {"i32.lt_s", {I(-1), I(0)}, 1, nullptr},
      {"i32.lt_u", {I(-1), I(0)}, 0, nullptr},
      {"i32.ge_u", {I(-1), I(0)}, 1, nullptr},
      {"i32.clz", {I(0)}, 32, nullptr},
      {"i32.clz", {I(1)}, 31, nullptr},
      {"i32.ctz", {I(0)}, 32, nullptr},
      {"i32.popcnt", {I(-1)}, 32, nullptr},
      {"i32.eqz", {I(0)}, 1, nullptr},
      {"i32.extend8_s", {I(0x80)}, I(-128), nullptr},
      {"i32.extend16_s", {I(0x17FFF)}, I(0x7FFF), nullptr},
      {"i64.div_s", {L(INT64_MIN), L(-1)}, 0, "integer overflow"},
      {"i64.div_s", {L(1), L(0)}, 0, "integer divide by zero"},
      {"i64.rem_s", {L(INT64_MIN), L(-1)}, 0, nullptr},
      {"i64.div_u", {L(-1), L(2)}, L(INT64_MAX), nullptr},
      {"i64.rem_u", {L(5), L(0)}, 0, "integer divide by zero"},
      {"i64.shl", {L(1), L(65)}, L(2), nullptr},
      {"i64.shr_s", {L(INT64_MIN), L(63)}, L(-1), nullptr},
      {"i64.rotl", {L(INT64_MIN), L(1)}, L(1), nullptr},
      {"i64.clz", {L(0)}, 64, nullptr},
      {"i64.ctz", {L(INT64_MIN)}, 63, nullptr},
      {"i64.lt_s", {L(-1), L(0)}, 1, nullptr},
      {"i64.extend32_s", {L(0x80000000)}, L(-2147483648LL), nullptr},
      {"i64.eqz", {L(0)}, 1, nullptr},
      {"f32.add", {F(1.5f), F(2.25f)}, F(3.75f), nullptr},
      {"f32.div", {F(1), F(0)}, F(kInff), nullptr},
      {"f32.div", {F(0), F(0)}, F(kNaNf), nullptr},
      {"f32.min", {F(0.0f), F(-0.0f)}, F(-0.0f), nullptr},
      {"f32.max", {F(-0.0f), F(0.0f)}, F(0.0f), nullptr},
      {"f32.min", {F(1), F(kNaNf)}, F(kNaNf), nullptr},
      {"f32.max", {F(kNaNf), F(1)}, F(kNaNf), nullptr},
      {"f32.copysign", {F(2), F(-0.0f)}, F(-2), nullptr},
      {"f32.abs", {0xFFC00001}, 0x7FC00001, nullptr},  // the payload is kept
      {"f32.neg", {0x7FC00001}, 0xFFC00001, nullptr},
      {"f32.eq", {F(kNaNf), F(kNaNf)}, 0, nullptr},
      {"f32.ne", {F(kNaNf), F(kNaNf)}, 1, nullptr},
      {"f32.nearest", {F(2.5f)}, F(2), nullptr},
      {"f32.nearest", {F(3.5f)}, F(4), nullptr},
      {"f32.nearest", {F(-0.5f)}, F(-0.0f), nullptr},
      {"f32.ceil", {F(-0.5f)}, F(-0.0f), nullptr},
      {"f32.sqrt", {F(-1)}, F(kNaNf), nullptr},
      {"f64.min", {D(-0.0), D(0.0)}, D(-0.0), nullptr},
      {"f64.max", {D(kNaN), D(kInf)}, D(kNaN), nullptr},
      {"f64.nearest", {D(-2.5)}, D(-2.0), nullptr},
      {"f64.nearest", {D(4503599627370497.0)}, D(4503599627370497.0), nullptr},
      {"f64.floor", {D(-1.5)}, D(-2.0), nullptr},
      {"f64.trunc", {D(-1.5)}, D(-1.0), nullptr},
      {"f64.abs", {0xFFF8000000000001ull}, 0x7FF8000000000001ull, nullptr},
      {"f64.copysign", {D(1), D(-kNaN)}, D(-1), nullptr},
      {"i32.wrap_i64", {L(0x100000005LL)}, 5, nullptr},
      {"i64.extend_i32_s", {I(-1)}, L(-1), nullptr},
      {"i64.extend_i32_u", {I(-1)}, L(0xFFFFFFFF), nullptr},
      {"i32.trunc_f32_s", {F(-2147483648.0f)}, I(INT32_MIN), nullptr},
      {"i32.trunc_f32_s", {F(2147483648.0f)}, 0, "integer overflow"},
      {"i32.trunc_f32_s", {F(kNaNf)}, 0, "invalid conversion to integer"},
      {"i32.trunc_f32_u", {F(-0.9f)}, 0, nullptr},
      {"i32.trunc_f32_u", {F(-1.0f)}, 0, "integer overflow"},
      {"i32.trunc_f64_s", {D(-2147483648.9)}, I(INT32_MIN), nullptr},
      {"i32.trunc_f64_s", {D(-2147483649.0)}, 0, "integer overflow"},
      {"i32.trunc_f64_s", {D(2147483647.9)}, I(INT32_MAX), nullptr},
      {"i32.trunc_f64_u", {D(4294967295.9)}, I(-1), nullptr},
      {"i32.trunc_f64_u", {D(4294967296.0)}, 0, "integer overflow"},
      {"i64.trunc_f32_s", {F(-9223372036854775808.0f)}, L(INT64_MIN), nullptr},
      {"i64.trunc_f32_s", {F(9223372036854775808.0f)}, 0, "integer overflow"},
      {"i64.trunc_f64_u", {D(18446744073709549568.0)}, L(-2048), nullptr},
      {"i64.trunc_f64_u", {D(18446744073709551616.0)}, 0, "integer overflow"},
      {"i64.trunc_f64_s", {D(kInf)}, 0, "integer overflow"},
      {"i64.trunc_f64_u", {D(kNaN)}, 0, "invalid conversion to integer"},
      {"i32.trunc_sat_f32_s", {F(kNaNf)}, 0, nullptr},
      {"i32.trunc_sat_f32_s", {F(3e9f)}, I(INT32_MAX), nullptr},
      {"i32.trunc_sat_f32_s", {F(-3e9f)}, I(INT32_MIN), nullptr},
      {"i32.trunc_sat_f32_u", {F(-5)}, 0, nullptr},
      {"i32.trunc_sat_f64_u", {D(1e10)}, I(-1), nullptr},
      {"i64.trunc_sat_f64_s", {D(-kInf)}, L(INT64_MIN), nullptr},
      {"i64.trunc_sat_f64_u", {D(kInf)}, L(-1), nullptr},
      {"i64.trunc_sat_f32_u", {F(kNaNf)}, 0, nullptr},
      {"f32.convert_i32_u", {I(-1)}, F(4294967296.0f), nullptr},
      {"f32.convert_i64_s", {L(16777217)}, F(16777216.0f), nullptr},
      {"f32.convert_i64_u", {L(-1)}, F(18446744073709551616.0f), nullptr},
      // Rounds once, to nearest even, not through a double.
      {"f32.convert_i64_u", {L(0x8000008000000001ull)}, F(9223373136366403584.0f), nullptr},
      {"f64.convert_i64_u", {L(-1)}, D(18446744073709551616.0), nullptr},
      {"f64.convert_i32_s", {I(-5)}, D(-5), nullptr},
      {"f32.demote_f64", {D(1e300)}, F(kInff), nullptr},
      {"f64.promote_f32", {F(0.5f)}, D(0.5), nullptr},
      {"i32.reinterpret_f32", {F(-0.0f)}, I(INT32_MIN), nullptr},
      {"f64.reinterpret_i64", {L(0x7FF0000000000000LL)}, D(kInf), nullptr},
  };
  for (const Case& c : cases) {
    auto got = Call(*r.inst, c.fn, c.args);
    // The index is computed from the element's address, so the loop variable has to stay a
    // reference into cases; a copy would give a meaningless number.
    std::string where = std::string(c.fn) + " case " + std::to_string(&c - cases.data());
    if (c.trap) {
      ASSERT_FALSE(got.has_value()) << where;
      // Checks the identity as well as the text, since callers of the interpreter are meant to
      // recognise a trap with base::Is and not by its message.
      EXPECT_TRUE(base::Is(got.error(), ErrTrap)) << where;
      EXPECT_EQ(got.error().message(), std::string("wasm trap: ") + c.trap) << where;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << where << ": " << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    // Finds the row of the instruction for its result type. The pointer is set by the time it is
    // read: the call succeeded, so the export exists, and the exports come from kOps.
    const Op* op = nullptr;
    for (const Op& o : kOps)
      if (std::string(o.name) == c.fn) op = &o;
    std::string rt = op->result;
    // An expected NaN accepts any NaN, because the standard leaves the payload of arithmetic
    // results open. The abs and neg instructions are excepted and compared bit by bit, since they
    // may change the sign bit and nothing else: f32.abs of 0xFFC00001 has to give 0x7FC00001 with
    // its last bit kept.
    if ((rt == "f32" || rt == "f64") && IsNaNBits(c.want, rt) && !(std::string(c.fn).find("abs") != std::string::npos ||
                                                                    std::string(c.fn).find("neg") != std::string::npos))
      EXPECT_TRUE(IsNaNBits((*got)[0], rt)) << where;
    else
      EXPECT_EQ((*got)[0], c.want) << where;
  }
}

// Functions are numbered in order of appearance: $double is 0, $nothing is 1 and fib is 2, so the
// "call 2" inside fib is its recursion. A function added before fib, or an imported one, shifts
// these numbers. Table entries 0 and 1 are filled, 2 and 3 stay null, which gives the three ways
// an indirect call can fail: wrong type at 1, null at 2 and past the end at 4.
constexpr const char* kControl = R"((module
  (type $ii (func (param i32) (result i32)))
  (type $v (func))
  (table $t 4 funcref)
  (elem (table $t) (i32.const 0) func $double $nothing)
  (memory 1 2)
  (data (i32.const 16) "abc")
  (data $passive "xyz")
  (global $g (mut i32) (i32.const 7))
  (func $double (type $ii) local.get 0 i32.const 2 i32.mul)
  (func $nothing (type $v))
  (func (export "fib") (param i32) (result i32)
    local.get 0 i32.const 2 i32.lt_u
    if (result i32) local.get 0
    else local.get 0 i32.const 1 i32.sub call 2 local.get 0 i32.const 2 i32.sub call 2 i32.add end)
  (func (export "sum") (param i32) (result i64) (local i64)
    block loop
      local.get 0 i32.eqz br_if 1
      local.get 1 local.get 0 i64.extend_i32_u i64.add local.set 1
      local.get 0 i32.const 1 i32.sub local.set 0
      br 0 end end local.get 1)
  (func (export "switch") (param i32) (result i32)
    block block block local.get 0 br_table 0 1 2 end i32.const 10 return end i32.const 20 return end i32.const 30)
  (func (export "swap") (param i32 i32) (result i32 i32) local.get 1 local.get 0)
  (func (export "multi") (result i32)
    i32.const 5 i32.const 6
    block (param i32 i32) (result i32) i32.sub end)
  (func (export "loopparam") (result i32) (local i32)
    i32.const 0
    loop (param i32) (result i32) i32.const 1 i32.add local.tee 0 local.get 0 i32.const 5 i32.lt_u br_if 0 end)
  (func (export "indirect") (param i32 i32) (result i32) local.get 1 local.get 0 call_indirect (type $ii))
  (func (export "load") (param i32) (result i32) local.get 0 i32.load8_u)
  (func (export "load32") (param i32) (result i32) local.get 0 i32.load offset=4)
  (func (export "store64") (param i32) local.get 0 i64.const -1 i64.store)
  (func (export "grow") (param i32) (result i32) local.get 0 memory.grow)
  (func (export "size") (result i32) memory.size)
  (func (export "fill") (param i32 i32 i32) local.get 0 local.get 1 local.get 2 memory.fill)
  (func (export "copy") (param i32 i32 i32) local.get 0 local.get 1 local.get 2 memory.copy)
  (func (export "init") (param i32 i32 i32) local.get 0 local.get 1 local.get 2 memory.init $passive)
  (func (export "drop") data.drop $passive)
  (func (export "global") (result i32) global.get $g i32.const 1 i32.add global.set $g global.get $g)
  (func (export "select") (param i32) (result i64) i64.const 1 i64.const 2 local.get 0 select)
  (func (export "tgrow") (param i32) (result i32) ref.null func local.get 0 table.grow $t)
  (func (export "tsize") (result i32) table.size $t)
  (func (export "tnull") (param i32) (result i32) local.get 0 table.get $t ref.is_null)
  (func (export "tset") (param i32) local.get 0 ref.func $double table.set $t)
  (func (export "tfill") (param i32 i32) local.get 0 ref.func $double local.get 1 table.fill $t)
  (func (export "tcopy") (param i32 i32 i32) local.get 0 local.get 1 local.get 2 table.copy $t $t)
  (func (export "unreachable") unreachable)
  (func (export "nested") (param i32) (result i32)
    block (result i32) i32.const 1 local.get 0 br_if 0 drop i32.const 2 end))
)";

struct CallCase {
  const char* fn;
  std::vector<uint64_t> args;
  // The whole result list, compared with its length; empty both for functions without results and
  // for cases that trap, where it is not looked at.
  std::vector<uint64_t> want;
  const char* trap;
};

// One instance serves the whole table, so the order of cases is part of the test. Memory starts at
// one page: growing by 2 would pass the maximum of 2 and returns -1, growing by 1 returns the old
// size 1, and address 65536 becomes readable afterwards. A load of 4 bytes at 65528 with offset 4
// ends exactly at 65536, and 65529 is one byte too far. Copying slots 0 and 1 to 4 and 5 puts
// $nothing into slot 5, so the call through it that worked before now fails on the type.
TEST(WasmRun, ControlMemoryTables) {
  Ran r = Make(Wat(kControl));
  ASSERT_TRUE(r.inst) << r.error;
  // In order: later cases see what earlier ones did to memory and tables.
  const std::vector<CallCase> cases = {
      {"fib", {I(20)}, {I(6765)}, nullptr},
      {"sum", {I(100000)}, {L(5000050000LL)}, nullptr},
      {"switch", {I(0)}, {I(10)}, nullptr},
      {"switch", {I(1)}, {I(20)}, nullptr},
      {"switch", {I(2)}, {I(30)}, nullptr},
      {"switch", {I(99)}, {I(30)}, nullptr},
      {"swap", {I(1), I(2)}, {I(2), I(1)}, nullptr},
      {"multi", {}, {I(-1)}, nullptr},
      {"loopparam", {}, {I(5)}, nullptr},
      {"nested", {I(1)}, {I(1)}, nullptr},
      {"nested", {I(0)}, {I(2)}, nullptr},
      {"indirect", {I(0), I(21)}, {I(42)}, nullptr},
      {"indirect", {I(1), I(21)}, {}, "indirect call type mismatch"},
      {"indirect", {I(2), I(21)}, {}, "uninitialized element"},
      {"indirect", {I(4), I(21)}, {}, "undefined element"},
      {"load", {I(17)}, {I('b')}, nullptr},
      {"load", {I(65535)}, {I(0)}, nullptr},
      {"load", {I(65536)}, {}, "out of bounds memory access"},
      {"load32", {I(65528)}, {I(0)}, nullptr},
      {"load32", {I(65529)}, {}, "out of bounds memory access"},
      {"load32", {I(-1)}, {}, "out of bounds memory access"},  // the offset does not wrap
      {"store64", {I(65529)}, {}, "out of bounds memory access"},
      {"size", {}, {I(1)}, nullptr},
      {"grow", {I(2)}, {I(-1)}, nullptr},  // past the maximum of 2
      {"grow", {I(1)}, {I(1)}, nullptr},
      {"size", {}, {I(2)}, nullptr},
      {"load", {I(65536)}, {I(0)}, nullptr},
      {"grow", {I(0)}, {I(2)}, nullptr},
      {"fill", {I(100), I('q'), I(3)}, {}, nullptr},
      {"load", {I(102)}, {I('q')}, nullptr},
      {"fill", {I(131070), I(0), I(3)}, {}, "out of bounds memory access"},
      {"fill", {I(131072), I(0), I(0)}, {}, nullptr},  // empty at the very end is allowed
      {"copy", {I(200), I(16), I(3)}, {}, nullptr},
      {"load", {I(201)}, {I('b')}, nullptr},
      {"copy", {I(17), I(16), I(3)}, {}, nullptr},  // overlapping, as memmove
      {"load", {I(19)}, {I('c')}, nullptr},
      {"init", {I(300), I(1), I(2)}, {}, nullptr},
      {"load", {I(300)}, {I('y')}, nullptr},
      {"init", {I(300), I(2), I(2)}, {}, "out of bounds memory access"},
      {"drop", {}, {}, nullptr},
      {"init", {I(300), I(0), I(1)}, {}, "out of bounds memory access"},
      {"init", {I(300), I(0), I(0)}, {}, nullptr},
      {"global", {}, {I(8)}, nullptr},
      {"global", {}, {I(9)}, nullptr},
      {"select", {I(1)}, {L(1)}, nullptr},
      {"select", {I(0)}, {L(2)}, nullptr},
      {"tsize", {}, {I(4)}, nullptr},
      {"tnull", {I(0)}, {I(0)}, nullptr},
      {"tnull", {I(2)}, {I(1)}, nullptr},
      {"tnull", {I(4)}, {}, "out of bounds table access"},
      {"tgrow", {I(2)}, {I(4)}, nullptr},
      {"tsize", {}, {I(6)}, nullptr},
      {"tset", {I(5)}, {}, nullptr},
      {"indirect", {I(5), I(4)}, {I(8)}, nullptr},
      {"tfill", {I(2), I(2)}, {}, nullptr},
      {"indirect", {I(3), I(1)}, {I(2)}, nullptr},
      {"tfill", {I(5), I(2)}, {}, "out of bounds table access"},
      {"tcopy", {I(4), I(0), I(2)}, {}, nullptr},
      {"indirect", {I(5), I(1)}, {}, "indirect call type mismatch"},
      {"tcopy", {I(5), I(0), I(2)}, {}, "out of bounds table access"},
      {"unreachable", {}, {}, "unreachable"},
      {"fib", {I(10)}, {I(55)}, nullptr},  // a trap leaves the instance usable
  };
  for (const CallCase& c : cases) {
    std::string where = std::string(c.fn) + " case " + std::to_string(&c - cases.data());
    auto got = Call(*r.inst, c.fn, c.args);
    if (c.trap) {
      // The ASSERT forms leave the test at the first wrong outcome, which suits a table whose
      // later cases depend on the state the failed one should have produced.
      ASSERT_FALSE(got.has_value()) << where;
      EXPECT_EQ(got.error().message(), std::string("wasm trap: ") + c.trap) << where;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << where << ": " << got.error().message();
    // Compares complete vectors, so a function returning too many or too few values fails as well
    // as one returning wrong values.
    EXPECT_EQ(*got, c.want) << where;
  }
}

// Function numbers again matter: wide is function 2, so its "call 2" is itself. The count export
// decrements before it tests, so it needs an argument of at least 1; with 0 the counter wraps to
// 0xFFFFFFFF and the loop goes round about four billion times.
constexpr const char* kRunaway = R"((module
  (memory 1)
  (func $spin (export "spin") loop br 0 end)
  (func $deep (export "deep") (param i32) (result i32) local.get 0 i32.const 1 i32.add call $deep)
  (func (export "wide") (param i32) (result i32) (local i64 i64 i64 i64 i64 i64 i64 i64)
    local.get 0 i32.const 1 i32.add call 2)
  (func (export "count") (param i32) (result i32)
    loop local.get 0 i32.const 1 i32.sub local.tee 0 br_if 0 end local.get 0))
)";

TEST(WasmRun, BoundsOfWork) {
  RuntimeOptions o;
  // The two limits are set so that each recursion meets a different one. A frame of deep holds one
  // local and at most two operands, so 500 frames stay within about 1,500 values and the depth
  // runs out first. A frame of wide holds nine locals, so 2,000 values are used up after at most
  // 222 frames, well before 500 calls.
  o.max_call_depth = 500;
  o.max_stack_values = 2'000;
  Ran r = Make(Wat(kRunaway), o);
  ASSERT_TRUE(r.inst) << r.error;

  // Call depth and value stack end in traps, not host stack overflow.
  auto deep = Call(*r.inst, "deep", {I(0)});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "wasm trap: call stack exhausted");
  // Runs on the instance that has just trapped in deep, so it also shows that the frames and
  // values of an aborted call are given back. The message is the same for both limits and does not
  // tell which one was met.
  auto wide = Call(*r.inst, "wide", {I(0)});
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message(), "wasm trap: call stack exhausted");

  // Fuel is charged per back branch: 10 rounds take 9 taken branches.
  r.inst->SetFuel(9);
  EXPECT_TRUE(Call(*r.inst, "count", {I(10)}).has_value());
  // Exactly zero left shows that the call made from the host costs nothing: all 9 units went to
  // the 9 taken branches, and the tenth test falls through.
  EXPECT_EQ(r.inst->fuel(), 0u);
  r.inst->SetFuel(8);
  // With one unit less the ninth branch cannot be paid for, so the call fails although the loop
  // was one round from its end.
  auto out = Call(*r.inst, "count", {I(10)});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(base::Is(out.error(), ErrOutOfFuel));
  // Fuel does not refill by itself after running out, so every part of this test sets it before
  // calling.
  r.inst->SetFuel(1'000);
  auto spin = Call(*r.inst, "spin", {});
  ASSERT_FALSE(spin.has_value());
  EXPECT_TRUE(base::Is(spin.error(), ErrOutOfFuel));

  // Unlimited fuel: the deadline ends the loop, told apart from a cancel.
  r.inst->SetFuel(UINT64_MAX);
  // Nothing but the context can end spin now, since the fuel is practically endless and the loop
  // has no exit. If the deadline were not checked at back branches, the test would hang and not
  // fail.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto late = Call(*r.inst, "spin", {}, ctx);
  cancel();
  ASSERT_FALSE(late.has_value());
  // Both identities hold for one error: ErrAborted says the call was cut short, and the context's
  // own error says why.
  EXPECT_TRUE(base::Is(late.error(), ErrAborted));
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded));

  // A deadline given to the call itself ends it the same way.
  auto f = r.inst->ExportedFunc("spin");
  ASSERT_TRUE(f.has_value());
  // The spin export takes and returns nothing; the single word only gives the span something to
  // point at.
  uint64_t io = 0;
  // The context here has no deadline of its own, so an end by ErrDeadlineExceeded can come from
  // the extra argument alone.
  auto own = r.inst->Call(base::Context::Background(), *f, std::span<uint64_t>(&io, 1),
                          base::Context::Clock::now() + std::chrono::milliseconds(30));
  ASSERT_FALSE(own.has_value());
  EXPECT_TRUE(base::Is(own.error(), ErrAborted));
  EXPECT_TRUE(base::Is(own.error(), base::ErrDeadlineExceeded));

  // The cancel may land before the call starts or while it spins. Both orders give the same error,
  // because a context that has already ended is noticed at a check of the loop just as one that
  // ends later.
  auto [cctx, ccancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&] { ccancel(); });
  auto stopped = Call(*r.inst, "spin", {}, cctx);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable terminates the whole program.
  t.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrCanceled));
  // A cancel and a deadline both end a call as aborted, so the negative check is what proves that
  // callers can tell them apart.
  EXPECT_FALSE(base::Is(stopped.error(), base::ErrDeadlineExceeded));
}

// Builds the instance without the Make helper because it needs the Runtime in hand to close it.
// The default fuel is unlimited and the context never ends, so closing is the one thing that can
// stop spin.
TEST(WasmRun, ClosingTheRuntimeEndsCalls) {
  auto m = DecodeModule(Wat(kRunaway));
  ASSERT_TRUE(m.has_value());
  auto rt = std::make_shared<Runtime>();
  auto in = Instance::Make(rt, std::make_shared<const Module>(std::move(*m)), {}, base::Context::Background());
  ASSERT_TRUE(in.has_value());
  // The pause lets spin get going, so that the close reaches a running call. Should the thread
  // start late or the call start slowly, the outcome is the same, because a closed runtime refuses
  // calls too. The assertions on the instance come before this thread exists, so they cannot
  // return past a joinable thread.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rt->Close();
  });
  auto spin = Call(**in, "spin", {});
  closer.join();
  ASSERT_FALSE(spin.has_value());
  EXPECT_TRUE(base::Is(spin.error(), ErrRuntimeClosed));
  // With 3 rounds count would finish at once on an open runtime. Its failure shows that closing is
  // lasting and that even a short call meets the check.
  auto again = Call(**in, "count", {I(3)});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrRuntimeClosed));
}

// The import takes function index 0 and f becomes 1, but f calls it by name. f passes its own
// argument on and then returns it, so a host function that fails must stop f before its last
// instruction.
TEST(WasmRun, HostImports) {
  Bytes b = Wat(R"((module
    (import "rovel_udf" "fuel" (func $fuel (param i32)))
    (func (export "f") (param i32) (result i32) local.get 0 call $fuel local.get 0))
  )");
  // The host function captures these by reference, so they are declared before the instance and
  // outlive it.
  int calls = 0;
  uint32_t last = 0;
  // The type is given as parameters and then results: one i32 in, nothing out. It has to equal the
  // type the module declares, or instantiation fails as the cases further down show.
  std::vector<HostImport> host = {{"rovel_udf", "fuel", {{ValType::I32}, {}}, [&](const base::ContextPtr&, std::span<uint64_t> io) -> base::Status {
                                     ++calls;
                                     // An i32 travels in the low half of the word, so the cast
                                     // takes the whole value.
                                     last = uint32_t(io[0]);
                                     // Returning an error is how a host function ends the guest's
                                     // call. The text comes back behind the prefix "wasm: host
                                     // function: ", and the instance's Call fails in place of
                                     // returning f's result.
                                     if (last == 13) return std::unexpected(base::Error::New("thirteen"));
                                     return {};
                                   }}};
  Ran r = Make(b, {}, host);
  ASSERT_TRUE(r.inst) << r.error;
  auto ok = Call(*r.inst, "f", {I(5)});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(last, 5u);
  auto bad = Call(*r.inst, "f", {I(13)});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "wasm: host function: thirteen");
  // One run for each of the two calls: the failing one is not tried again.
  EXPECT_EQ(calls, 2);

  // Imports the host lacks, or of another type, or not functions.
  std::vector<HostImport> wrong = {{"rovel_udf", "fuel", {{ValType::I64}, {}}, host[0].fn}};
  // The name matches but the host takes an i64 where the module declares an i32. The message about
  // types shows that names are matched first and a type conflict is not reported as an unknown
  // import.
  EXPECT_EQ(Make(b, {}, wrong).error, "wasm: import rovel_udf.fuel has another type than the host's");
  EXPECT_EQ(Make(b).error, "wasm: unknown import rovel_udf.fuel");
  EXPECT_EQ(Make(Wat(R"((module (import "env" "mem" (memory 1))))")).error,
            "wasm: import env.mem: the host offers only functions");
}

// The data cases sit on the edge of one page: "ab" at 65534 fills the last two bytes, 65534 and
// 65535, while at 65535 its second byte would lie at 65536, outside. The element segment at 1
// misses a table of one entry in the same way. Bad segments and a trapping start function surface
// as traps, limits of the runtime as plain errors.
TEST(WasmRun, Instantiation) {
  RuntimeOptions small;
  small.max_memory_pages = 4;
  small.max_table_entries = 10;
  struct {
    const char* wat;
    const char* error;  // null: instantiates
  } cases[] = {
      {"(module (memory 4))", nullptr},
      {"(module (memory 5))", "wasm: a memory of 5 pages, more than the limit of 4"},
      {"(module (table 11 funcref))", "wasm: a table of 11 entries, more than the limit of 10"},
      {"(module (memory 1) (data (i32.const 65535) \"ab\"))", "wasm trap: out of bounds memory access"},
      {"(module (memory 1) (data (i32.const 65534) \"ab\"))", nullptr},
      {"(module (table 1 funcref) (func $f) (elem (i32.const 1) func $f))", "wasm trap: out of bounds table access"},
      {"(module (func $s unreachable) (start $s))", "wasm trap: unreachable"},
      {"(module (func $s loop br 0 end) (start $s))", "wasm: out of fuel"},
  };
  for (const auto& c : cases) {
    // Every case gets the same finite fuel, which the looping start function needs in order to
    // end; the others use little or none of it.
    Ran r = Make(Wat(c.wat), small, {}, base::Context::Background(), 1'000'000);
    if (!c.error) {
      EXPECT_TRUE(r.inst) << c.wat << ": " << r.error;
    } else {
      // If a module instantiates although an error is expected, the error text is empty and this
      // comparison fails, so no separate check of inst is needed.
      EXPECT_EQ(r.error, c.error) << c.wat;
    }
  }
  // The memory grows up to the runtime's page limit, not the module's.
  Ran g = Make(Wat("(module (memory (export \"memory\") 1) (func (export \"g\") (param i32) (result i32) local.get 0 memory.grow))"), small);
  ASSERT_TRUE(g.inst) << g.error;
  // From 1 page, growing by 4 would make 5, over the limit of 4, and gives -1 with nothing
  // changed. That is why growing by 3 afterwards still reports 1 as the old size and lands exactly
  // on the limit.
  EXPECT_EQ(*Call(*g.inst, "g", {I(4)}), std::vector<uint64_t>{I(-1)});
  EXPECT_EQ(*Call(*g.inst, "g", {I(3)}), std::vector<uint64_t>{I(1)});
  // The host's own way of growing meets the same limit as the guest's instruction: the memory is
  // at 4 pages now, so even one more is refused.
  EXPECT_EQ(g.inst->GrowMemory(1), std::nullopt);
  // The host's accessors see the same bounds.
  uint32_t v = 0;
  // Four pages are 262,144 bytes, so this writes the last four, 262,140 to 262,143. One byte
  // further on, the read below would need byte 262,144 and is refused as a whole.
  EXPECT_TRUE(g.inst->WriteU32(4 * 65536 - 4, 77));
  EXPECT_TRUE(g.inst->ReadU32(4 * 65536 - 4, v));
  EXPECT_EQ(v, 77u);
  EXPECT_FALSE(g.inst->ReadU32(4 * 65536 - 3, v));
  uint64_t w = 0;
  // The end of this range is 4294967295 + 8, which in 32 bits wraps round to 7 and would look like
  // an address inside the memory. The refusal shows that the sum is formed in a wider type.
  EXPECT_FALSE(g.inst->ReadU64(UINT32_MAX, w));

  // A start function runs under the instantiation's deadline.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(30));
  // Uses the default fuel, so the start function's loop can be ended by the context alone. The
  // text names the abort and not the deadline behind it.
  Ran late = Make(Wat("(module (func $s loop br 0 end) (start $s))"), {}, {}, ctx);
  cancel();
  EXPECT_EQ(late.error, "wasm: call aborted");
}

}  // namespace
}  // namespace rovel::wasm

namespace rovel::wasm {
namespace {

// Programs whose every argument is safe to run anywhere: loops and recursion
// are bounded by masks, memory and tables by their maxima.
constexpr const char* kDiff = R"((module
  (type $ii (func (param i32) (result i32)))
  (table $t 4 100 funcref)
  (elem (table $t) (i32.const 0) func $dbl $neg)
  (memory 1 3)
  (data (i32.const 8) "\01\02\03\04\05\06\07\08")
  (func $dbl (type $ii) local.get 0 i32.const 1 i32.shl)
  (func $neg (type $ii) i32.const 0 local.get 0 i32.sub)
  (func $fib (export "fib") (param i32) (result i32)
    local.get 0 i32.const 15 i32.and local.tee 0 i32.const 2 i32.lt_u
    if (result i32) local.get 0
    else local.get 0 i32.const 1 i32.sub call $fib local.get 0 i32.const 2 i32.sub call $fib i32.add end)
  (func (export "hash") (param i64) (result i64) (local i32)
    loop
      local.get 0 i64.const 0x9E3779B97F4A7C15 i64.mul local.get 0 i64.const 29 i64.shr_u i64.xor local.set 0
      local.get 1 i32.const 1 i32.add local.tee 1 i32.const 64 i32.lt_u br_if 0 end
    local.get 0)
  (func (export "sum") (param i32) (result i64) (local i64)
    local.get 0 i32.const 0xFFF i32.and local.set 0
    block loop local.get 0 i32.eqz br_if 1
      local.get 1 local.get 0 i64.extend_i32_u i64.add local.set 1
      local.get 0 i32.const 1 i32.sub local.set 0 br 0 end end local.get 1)
  (func (export "switch") (param i32) (result i32)
    block block block local.get 0 br_table 0 1 2 end i32.const 10 return end i32.const 20 return end i32.const 30)
  (func (export "indirect") (param i32 i32) (result i32) local.get 1 local.get 0 call_indirect (type $ii))
  (func (export "load8") (param i32) (result i32) local.get 0 i32.load8_s offset=3)
  (func (export "load64") (param i32) (result i64) local.get 0 i64.load)
  (func (export "load16") (param i32) (result i64) local.get 0 i64.load16_s offset=65530)
  (func (export "store") (param i32 i64) (result i64) local.get 0 local.get 1 i64.store32 local.get 0 i64.load32_u)
  (func (export "grow") (param i32) (result i32) local.get 0 memory.grow)
  (func (export "fill") (param i32 i32 i32) (result i32) local.get 0 local.get 1 local.get 2 memory.fill memory.size)
  (func (export "copy") (param i32 i32 i32) (result i32) local.get 0 local.get 1 local.get 2 memory.copy i32.const 0 i32.load)
  (func (export "tgrow") (param i32) (result i32) ref.null func local.get 0 table.grow $t)
  (func (export "divs") (param i32 i32 i64 i64) (result i32 i64)
    local.get 0 local.get 1 i32.rem_s local.get 2 local.get 3 i64.div_u)
  (func (export "mixed") (param f64 i32) (result f32 i64)
    local.get 0 f32.demote_f64 local.get 1 f32.convert_i32_u f32.mul
    local.get 0 i64.trunc_sat_f64_s local.get 1 i64.extend_i32_s i64.rotl))
)";

// Argument words for a type: edge values first, then pseudo-random ones.
uint64_t Arg(ValType t, uint64_t& seed, int i) {
  // One step of a linear congruential generator, wrapping modulo 2^64. The seed is passed by
  // reference and shared by all arguments of a run, so the sequence depends on the order of
  // exports and parameters: adding an export changes the arguments of those after it, but two runs
  // of the same program stay identical.
  seed = seed * 6364136223846793005ull + 1442695040888963407ull;
  // The low bits of such a generator repeat after short periods, so they are dropped. 53 bits are
  // left, which the shifts below divide among several choices.
  uint64_t r = seed >> 11;
  static const std::vector<uint64_t> i32s = {0, 1, I(-1), I(INT32_MIN), I(INT32_MAX), 2, 31, 32, 65535, 65536};
  static const std::vector<uint64_t> i64s = {0, 1, L(-1), L(INT64_MIN), L(INT64_MAX), 63, 64, 0xFFFFFFFF};
  // Values around the limits of integer conversion: 2147483648 is the first float too large for
  // i32, and -2147483904 the first one below its minimum, as floats there lie 256 apart. Zeros of
  // both signs, infinities, a NaN and the smallest denormal cover the rest.
  static const std::vector<uint64_t> f32s = {F(0), F(-0.0f), F(1.5f), F(-2.5f), F(kInff), F(-kInff), 0x7FC00000,
                                              F(2147483648.0f), F(4294967296.0f), F(-2147483904.0f), F(1e-45f),
                                              F(9223372036854775808.0f)};
  // Doubles can hold halves near the 32-bit limits: 2147483647.5 and -2147483648.5 still truncate
  // into range and must not trap, as 4294967295.5 must not for the unsigned conversion. The last
  // literal has no exact double and becomes 2^64, one past the largest u64.
  static const std::vector<uint64_t> f64s = {D(0), D(-0.0), D(0.5), D(-1.5), D(kInf), D(-kInf), 0x7FF8000000000000ull,
                                              D(2147483647.5), D(-2147483648.5), D(4294967295.5), D(1e300), D(5e-324),
                                              D(18446744073709551615.0)};
  auto pick = [&](const std::vector<uint64_t>& v) { return i < int(v.size()) * 2 && (r & 1) ? v[(r >> 1) % v.size()] : 0; };
  switch (t) {
    // The random words are shifted right by 0 to 27 places, which spreads them over all
    // magnitudes. Without that nearly every i32 used as an address would be out of bounds, and the
    // loads and stores would be compared by their traps alone.
    case ValType::I32: return (r & 3) ? uint32_t(r >> 8) >> (r % 28) : pick(i32s);
    // The draw has 53 bits, so the multiplication is what fills the upper ones. The shift stays
    // below 60 and thus below the width, where shifting would be undefined.
    case ValType::I64: return (r & 3) ? (r * 0x9E3779B97F4A7C15ull) >> (r % 60) : pick(i64s);
    case ValType::F32: {
      if (r & 1) return pick(f32s);
      // The remainder is cast to signed before the subtraction, or values below a million would
      // wrap to huge ones. A remainder of 1,000,500 and a divisor of 4 give 500 / 4 = 125; the
      // quotients lie between -1e6 and 1e6, mostly with a fraction.
      float f = float(int64_t(r % 2000001) - 1000000) / float(1 + (r >> 40) % 1000);
      return F(f);
    }
    case ValType::F64: {
      if (r & 1) return pick(f64s);
      // Bit 50 of the draw decides whether the quotient is scaled by 1e12, so 5 may become 5e12.
      // The unscaled values exercise conversions that fit an i32, the scaled ones conversions that
      // overflow it and still fit an i64.
      double d = double(int64_t(r % 20000001) - 10000000) / double(1 + (r >> 40) % 10000) * ((r >> 50) & 1 ? 1e12 : 1);
      return D(d);
    }
    default: return 0;
  }
}

// An empty list is written as "-" because the harness splits on commas, and splitting an empty
// string gives one empty name and not zero names. Two parameters come out as "i32,i32".
std::string TypeList(std::span<const ValType> ts) {
  std::string s;
  for (ValType t : ts) s += (s.empty() ? "" : ",") + std::string(ValTypeName(t));
  return s.empty() ? "-" : s;
}

// Must print a word exactly as fromJS in the harness does, since the two sides are compared as
// text. Integers are unsigned decimals, so an i32 of -1 is 4294967295 on both sides; floats are
// the decimal value of their bits, and any NaN becomes "nan" so that payloads do not matter.
std::string Word(ValType t, uint64_t v) {
  if (t == ValType::F32 && std::isnan(std::bit_cast<float>(uint32_t(v)))) return "nan";
  if (t == ValType::F64 && std::isnan(std::bit_cast<double>(v))) return "nan";
  return std::to_string(v);
}

// Replays the recorded calls on one instance, in file order, so memory and tables go through the
// same states as here. Words are read as BigInt, because a JavaScript number cannot hold all
// 64-bit values, and floats are rebuilt from their bits through a DataView. A single result is
// wrapped in an array, as several results already arrive in one. A WebAssembly.RuntimeError is
// written as "trap"; any other exception is thrown again, which makes node exit with a failure and
// stops the test.
constexpr const char* kHarness = R"(
const fs = require('fs');
const [, , wasmPath, callsPath] = process.argv;
const inst = new WebAssembly.Instance(new WebAssembly.Module(fs.readFileSync(wasmPath)), {});
const dv = new DataView(new ArrayBuffer(8));
function toJS(t, s) {
  const b = BigInt(s);
  if (t === 'i32') return Number(BigInt.asIntN(32, b));
  if (t === 'i64') return BigInt.asIntN(64, b);
  if (t === 'f32') { dv.setUint32(0, Number(b & 0xffffffffn), true); return dv.getFloat32(0, true); }
  dv.setBigUint64(0, b, true); return dv.getFloat64(0, true);
}
function fromJS(t, v) {
  if (t === 'i32') return String(v >>> 0);
  if (t === 'i64') return String(BigInt.asUintN(64, v));
  if (Number.isNaN(v)) return 'nan';
  if (t === 'f32') { dv.setFloat32(0, v, true); return String(dv.getUint32(0, true)); }
  dv.setFloat64(0, v, true); return String(dv.getBigUint64(0, true));
}
const out = [];
for (const line of fs.readFileSync(callsPath, 'utf8').split('\n')) {
  if (!line) continue;
  const [name, ps, rs, as] = line.split('\t');
  const pt = ps === '-' ? [] : ps.split(','), rt = rs === '-' ? [] : rs.split(',');
  const args = as === '-' ? [] : as.split(',').map((a, i) => toJS(pt[i], a));
  try {
    let r = inst.exports[name](...args);
    if (rt.length === 1) r = [r];
    if (rt.length === 0) r = [];
    out.push(r.length ? r.map((v, i) => fromJS(rt[i], v)).join(',') : '-');
  } catch (e) {
    if (!(e instanceof WebAssembly.RuntimeError)) throw e;
    out.push('trap');
  }
}
fs.writeFileSync(callsPath + '.out', out.join('\n') + '\n');
)";

struct DiffCounts {
  // The field compared counts every call, including those that trapped; nans counts calls with at
  // least one NaN result, not the NaNs themselves. The tests demand minimum values, so a run that
  // compared next to nothing cannot pass.
  int compared = 0, traps = 0, nans = 0;
};
// An argument for parameter k of export fn.
using ArgFn = std::function<uint64_t(const std::string& fn, ValType t, size_t k, uint64_t& seed, int i)>;

// Runs every export of a module on generated arguments here and in node's
// WebAssembly, in the same order, and compares results and traps (any NaN
// matches any NaN, as the standard leaves payloads open).
void CompareWithNode(const base::TempDir& dir, const std::string& text, const ArgFn& arg, DiffCounts& n) {
  Bytes b = Wat(text);
  RuntimeOptions o;
  o.max_table_entries = 10'000'000;
  Ran r = Make(b, o);
  ASSERT_TRUE(r.inst) << r.error;
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before node opens it. The same holds for the list of calls written further down.
  std::ofstream(dir.Join("m.wasm"), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  // Grow in step, one line each per call; the comparison at the end relies on line n of both
  // belonging to the same call.
  std::string calls, ours;
  // A constant start makes every run use the same arguments, so a difference found once can be
  // reproduced.
  uint64_t seed = 42;
  for (const Export& e : r.inst->module().exports) {
    if (e.kind != ExternKind::Func) continue;
    const FuncType& t = r.inst->module().TypeOfFunc(e.index);
    for (int i = 0; i < 40; ++i) {
      std::vector<uint64_t> args;
      std::string as;
      // Each word goes both into the vector for the call here and, in decimal, into the text for
      // node, so the two sides cannot receive different arguments.
      for (size_t k = 0; k < t.params.size(); ++k) {
        args.push_back(arg(e.name, t.params[k], k, seed, i));
        as += (as.empty() ? "" : ",") + std::to_string(args.back());
      }
      // Four fields separated by tabs: name, parameter types, result types, arguments. For i32.add
      // on 1 and 2 they are "i32.add", "i32,i32", "i32" and "1,2". The harness takes the types
      // from here and does not ask the module for them.
      calls += e.name + "\t" + TypeList(t.params) + "\t" + TypeList(t.results) + "\t" + (as.empty() ? "-" : as) + "\n";
      // Called at once, in the order the lines are written. Exports such as grow, store or global
      // change the instance, so any other order would make later answers differ from node's.
      auto got = Call(*r.inst, e.name, args);
      std::string line;
      if (!got) {
        // The line becomes "trap" for every error, so without this check a refused call or an
        // aborted one would agree with a trap on node's side and go unnoticed.
        EXPECT_TRUE(base::Is(got.error(), ErrTrap)) << got.error().message();
        line = "trap";
      } else {
        for (size_t k = 0; k < got->size(); ++k) line += (k ? "," : "") + Word(t.results[k], (*got)[k]);
        // A call without results still writes a line, with the same "-" the harness uses, so that
        // the lines stay aligned.
        if (line.empty()) line = "-";
      }
      ours += line + "\n";
    }
  }
  std::ofstream(dir.Join("calls.txt")) << calls;
  std::string cmd = "node " + dir.Join("harness.js") + " " + dir.Join("m.wasm") + " " + dir.Join("calls.txt");
  // Fails when node cannot run the harness or the harness throws, for example because node rejects
  // the module. The ASSERT leaves this helper but not the test that called it, which goes on to
  // its next module.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream theirs_in(dir.Join("calls.txt.out"));
  std::string theirs((std::istreambuf_iterator<char>(theirs_in)), {});
  std::istringstream a(ours), bb(theirs), c(calls);
  std::string la, lb, lc;
  // Driven by the list of calls, not by the answers. If node wrote fewer lines, the missing ones
  // read as empty strings, and since no line of ours is empty they count as differences.
  while (std::getline(c, lc)) {
    std::getline(a, la);
    std::getline(bb, lb);
    EXPECT_EQ(la, lb) << lc;
    ++n.compared;
    n.traps += la == "trap";
    n.nans += la.find("nan") != std::string::npos;
  }
}

TEST(WasmDifferential, AgainstNode) {
  // The shell's exit status is nonzero when there is no such program, and the test is then skipped
  // and not failed.
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  // Lives through both comparisons: the harness is written once, while the module and the list of
  // calls are overwritten by the second.
  base::TempDir dir;
  std::ofstream(dir.Join("harness.js")) << kHarness;
  DiffCounts n;
  // Arg needs neither the export's name nor the parameter's position, so the adapter drops them;
  // VecArg uses both and fits ArgFn as it is.
  ArgFn arg = [](const std::string&, ValType t, size_t, uint64_t& seed, int i) { return Arg(t, seed, i); };
  for (const std::string& text : {OpsModule(), std::string(kDiff)}) CompareWithNode(dir, text, arg, n);
  // The 136 instructions and 15 exports of kDiff at 40 calls each make 6,040 comparisons. The
  // floors on traps and NaNs make sure that the generated arguments really reach those paths and
  // do not just agree on ordinary values.
  EXPECT_GT(n.compared, 5'000);
  EXPECT_GT(n.traps, 100);
  EXPECT_GT(n.nans, 50);
}

// The 128-bit vector instructions, each behind an export of i64 halves so
// that node's side can call it too: (shape, lane type of the inputs, whether
// float lanes of the result are made canonical NaNs before they are compared).
struct VecOp {
  const char* name;
  char shape;       // b binary, u unary, s shift, t to i32, x bitselect
  // Used by VecArg alone, to fill the i64 halves with fitting lanes. The generated code does not
  // depend on it.
  const char* in;   // lanes of the arguments
  const char* out;  // "f32" or "f64": NaN lanes of the result become canonical
};
// The last column is set where a float result may be a NaN computed by the instruction.
// Comparisons yield masks of ones and zeros, and conversions from integers cannot yield a NaN, so
// those rows leave it empty and are compared bit by bit.
const std::vector<VecOp> kVecOps = {
    {"i8x16.swizzle", 'b', "i8", ""},
    {"i8x16.eq", 'b', "i8", ""}, {"i8x16.ne", 'b', "i8", ""}, {"i8x16.lt_s", 'b', "i8", ""},
    {"i8x16.lt_u", 'b', "i8", ""}, {"i8x16.gt_s", 'b', "i8", ""}, {"i8x16.gt_u", 'b', "i8", ""},
    {"i8x16.le_s", 'b', "i8", ""}, {"i8x16.le_u", 'b', "i8", ""}, {"i8x16.ge_s", 'b', "i8", ""},
    {"i8x16.ge_u", 'b', "i8", ""},
    {"i16x8.eq", 'b', "i16", ""}, {"i16x8.ne", 'b', "i16", ""}, {"i16x8.lt_s", 'b', "i16", ""},
    {"i16x8.lt_u", 'b', "i16", ""}, {"i16x8.gt_s", 'b', "i16", ""}, {"i16x8.gt_u", 'b', "i16", ""},
    {"i16x8.le_s", 'b', "i16", ""}, {"i16x8.le_u", 'b', "i16", ""}, {"i16x8.ge_s", 'b', "i16", ""},
    {"i16x8.ge_u", 'b', "i16", ""},
    {"i32x4.eq", 'b', "i32", ""}, {"i32x4.ne", 'b', "i32", ""}, {"i32x4.lt_s", 'b', "i32", ""},
    {"i32x4.lt_u", 'b', "i32", ""}, {"i32x4.gt_s", 'b', "i32", ""}, {"i32x4.gt_u", 'b', "i32", ""},
    {"i32x4.le_s", 'b', "i32", ""}, {"i32x4.le_u", 'b', "i32", ""}, {"i32x4.ge_s", 'b', "i32", ""},
    {"i32x4.ge_u", 'b', "i32", ""},
    {"f32x4.eq", 'b', "f32", ""}, {"f32x4.ne", 'b', "f32", ""}, {"f32x4.lt", 'b', "f32", ""},
    {"f32x4.gt", 'b', "f32", ""}, {"f32x4.le", 'b', "f32", ""}, {"f32x4.ge", 'b', "f32", ""},
    {"f64x2.eq", 'b', "f64", ""}, {"f64x2.ne", 'b', "f64", ""}, {"f64x2.lt", 'b', "f64", ""},
    {"f64x2.gt", 'b', "f64", ""}, {"f64x2.le", 'b', "f64", ""}, {"f64x2.ge", 'b', "f64", ""},
    {"v128.not", 'u', "i64", ""}, {"v128.and", 'b', "i64", ""}, {"v128.andnot", 'b', "i64", ""},
    {"v128.or", 'b', "i64", ""}, {"v128.xor", 'b', "i64", ""}, {"v128.bitselect", 'x', "i64", ""},
    {"v128.any_true", 't', "i8", ""},
    {"f32x4.demote_f64x2_zero", 'u', "f64", "f32"}, {"f64x2.promote_low_f32x4", 'u', "f32", "f64"},
    {"i8x16.abs", 'u', "i8", ""}, {"i8x16.neg", 'u', "i8", ""}, {"i8x16.popcnt", 'u', "i8", ""},
    {"i8x16.all_true", 't', "i8", ""}, {"i8x16.bitmask", 't', "i8", ""},
    {"i8x16.narrow_i16x8_s", 'b', "i16", ""}, {"i8x16.narrow_i16x8_u", 'b', "i16", ""},
    {"f32x4.ceil", 'u', "f32", "f32"}, {"f32x4.floor", 'u', "f32", "f32"}, {"f32x4.trunc", 'u', "f32", "f32"},
    {"f32x4.nearest", 'u', "f32", "f32"},
    {"i8x16.shl", 's', "i8", ""}, {"i8x16.shr_s", 's', "i8", ""}, {"i8x16.shr_u", 's', "i8", ""},
    {"i8x16.add", 'b', "i8", ""}, {"i8x16.add_sat_s", 'b', "i8", ""}, {"i8x16.add_sat_u", 'b', "i8", ""},
    {"i8x16.sub", 'b', "i8", ""}, {"i8x16.sub_sat_s", 'b', "i8", ""}, {"i8x16.sub_sat_u", 'b', "i8", ""},
    {"f64x2.ceil", 'u', "f64", "f64"}, {"f64x2.floor", 'u', "f64", "f64"},
    {"i8x16.min_s", 'b', "i8", ""}, {"i8x16.min_u", 'b', "i8", ""}, {"i8x16.max_s", 'b', "i8", ""},
    {"i8x16.max_u", 'b', "i8", ""}, {"f64x2.trunc", 'u', "f64", "f64"}, {"i8x16.avgr_u", 'b', "i8", ""},
    {"i16x8.extadd_pairwise_i8x16_s", 'u', "i8", ""}, {"i16x8.extadd_pairwise_i8x16_u", 'u', "i8", ""},
    {"i32x4.extadd_pairwise_i16x8_s", 'u', "i16", ""}, {"i32x4.extadd_pairwise_i16x8_u", 'u', "i16", ""},
    {"i16x8.abs", 'u', "i16", ""}, {"i16x8.neg", 'u', "i16", ""}, {"i16x8.q15mulr_sat_s", 'b', "i16", ""},
    {"i16x8.all_true", 't', "i16", ""}, {"i16x8.bitmask", 't', "i16", ""},
    {"i16x8.narrow_i32x4_s", 'b', "i32", ""}, {"i16x8.narrow_i32x4_u", 'b', "i32", ""},
    {"i16x8.extend_low_i8x16_s", 'u', "i8", ""}, {"i16x8.extend_high_i8x16_s", 'u', "i8", ""},
    {"i16x8.extend_low_i8x16_u", 'u', "i8", ""}, {"i16x8.extend_high_i8x16_u", 'u', "i8", ""},
    {"i16x8.shl", 's', "i16", ""}, {"i16x8.shr_s", 's', "i16", ""}, {"i16x8.shr_u", 's', "i16", ""},
    {"i16x8.add", 'b', "i16", ""}, {"i16x8.add_sat_s", 'b', "i16", ""}, {"i16x8.add_sat_u", 'b', "i16", ""},
    {"i16x8.sub", 'b', "i16", ""}, {"i16x8.sub_sat_s", 'b', "i16", ""}, {"i16x8.sub_sat_u", 'b', "i16", ""},
    {"f64x2.nearest", 'u', "f64", "f64"}, {"i16x8.mul", 'b', "i16", ""},
    {"i16x8.min_s", 'b', "i16", ""}, {"i16x8.min_u", 'b', "i16", ""}, {"i16x8.max_s", 'b', "i16", ""},
    {"i16x8.max_u", 'b', "i16", ""}, {"i16x8.avgr_u", 'b', "i16", ""},
    {"i16x8.extmul_low_i8x16_s", 'b', "i8", ""}, {"i16x8.extmul_high_i8x16_s", 'b', "i8", ""},
    {"i16x8.extmul_low_i8x16_u", 'b', "i8", ""}, {"i16x8.extmul_high_i8x16_u", 'b', "i8", ""},
    {"i32x4.abs", 'u', "i32", ""}, {"i32x4.neg", 'u', "i32", ""}, {"i32x4.all_true", 't', "i32", ""},
    {"i32x4.bitmask", 't', "i32", ""},
    {"i32x4.extend_low_i16x8_s", 'u', "i16", ""}, {"i32x4.extend_high_i16x8_s", 'u', "i16", ""},
    {"i32x4.extend_low_i16x8_u", 'u', "i16", ""}, {"i32x4.extend_high_i16x8_u", 'u', "i16", ""},
    {"i32x4.shl", 's', "i32", ""}, {"i32x4.shr_s", 's', "i32", ""}, {"i32x4.shr_u", 's', "i32", ""},
    {"i32x4.add", 'b', "i32", ""}, {"i32x4.sub", 'b', "i32", ""}, {"i32x4.mul", 'b', "i32", ""},
    {"i32x4.min_s", 'b', "i32", ""}, {"i32x4.min_u", 'b', "i32", ""}, {"i32x4.max_s", 'b', "i32", ""},
    {"i32x4.max_u", 'b', "i32", ""}, {"i32x4.dot_i16x8_s", 'b', "i16", ""},
    {"i32x4.extmul_low_i16x8_s", 'b', "i16", ""}, {"i32x4.extmul_high_i16x8_s", 'b', "i16", ""},
    {"i32x4.extmul_low_i16x8_u", 'b', "i16", ""}, {"i32x4.extmul_high_i16x8_u", 'b', "i16", ""},
    {"i64x2.abs", 'u', "i64", ""}, {"i64x2.neg", 'u', "i64", ""}, {"i64x2.all_true", 't', "i64", ""},
    {"i64x2.bitmask", 't', "i64", ""},
    {"i64x2.extend_low_i32x4_s", 'u', "i32", ""}, {"i64x2.extend_high_i32x4_s", 'u', "i32", ""},
    {"i64x2.extend_low_i32x4_u", 'u', "i32", ""}, {"i64x2.extend_high_i32x4_u", 'u', "i32", ""},
    {"i64x2.shl", 's', "i64", ""}, {"i64x2.shr_s", 's', "i64", ""}, {"i64x2.shr_u", 's', "i64", ""},
    {"i64x2.add", 'b', "i64", ""}, {"i64x2.sub", 'b', "i64", ""}, {"i64x2.mul", 'b', "i64", ""},
    {"i64x2.eq", 'b', "i64", ""}, {"i64x2.ne", 'b', "i64", ""}, {"i64x2.lt_s", 'b', "i64", ""},
    {"i64x2.gt_s", 'b', "i64", ""}, {"i64x2.le_s", 'b', "i64", ""}, {"i64x2.ge_s", 'b', "i64", ""},
    {"i64x2.extmul_low_i32x4_s", 'b', "i32", ""}, {"i64x2.extmul_high_i32x4_s", 'b', "i32", ""},
    {"i64x2.extmul_low_i32x4_u", 'b', "i32", ""}, {"i64x2.extmul_high_i32x4_u", 'b', "i32", ""},
    {"f32x4.abs", 'u', "f32", "f32"}, {"f32x4.neg", 'u', "f32", "f32"}, {"f32x4.sqrt", 'u', "f32", "f32"},
    {"f32x4.add", 'b', "f32", "f32"}, {"f32x4.sub", 'b', "f32", "f32"}, {"f32x4.mul", 'b', "f32", "f32"},
    {"f32x4.div", 'b', "f32", "f32"}, {"f32x4.min", 'b', "f32", "f32"}, {"f32x4.max", 'b', "f32", "f32"},
    {"f32x4.pmin", 'b', "f32", "f32"}, {"f32x4.pmax", 'b', "f32", "f32"},
    {"f64x2.abs", 'u', "f64", "f64"}, {"f64x2.neg", 'u', "f64", "f64"}, {"f64x2.sqrt", 'u', "f64", "f64"},
    {"f64x2.add", 'b', "f64", "f64"}, {"f64x2.sub", 'b', "f64", "f64"}, {"f64x2.mul", 'b', "f64", "f64"},
    {"f64x2.div", 'b', "f64", "f64"}, {"f64x2.min", 'b', "f64", "f64"}, {"f64x2.max", 'b', "f64", "f64"},
    {"f64x2.pmin", 'b', "f64", "f64"}, {"f64x2.pmax", 'b', "f64", "f64"},
    {"i32x4.trunc_sat_f32x4_s", 'u', "f32", ""}, {"i32x4.trunc_sat_f32x4_u", 'u', "f32", ""},
    {"f32x4.convert_i32x4_s", 'u', "i32", ""}, {"f32x4.convert_i32x4_u", 'u', "i32", ""},
    {"i32x4.trunc_sat_f64x2_s_zero", 'u', "f64", ""}, {"i32x4.trunc_sat_f64x2_u_zero", 'u', "f64", ""},
    {"f64x2.convert_low_i32x4_s", 'u', "i32", ""}, {"f64x2.convert_low_i32x4_u", 'u', "i32", ""},
};

// Makes a v128 from i64 parameters p and p + 1.
std::string V128Of(int p) {
  // Splats the first parameter into both lanes and then overwrites the upper one, so p ends up as
  // the low half and p + 1 as the high half. The value stays on the stack, and the trailing space
  // lets the caller append the next piece of code directly.
  return fmt::format("local.get {} i64x2.splat local.get {} i64x2.replace_lane 1 ", p, p + 1);
}
// Returns the v128 on the stack as two i64, through local l; NaN lanes made
// canonical first when canon names a float lane type.
std::string Halves(int l, const std::string& canon) {
  // Expects the v128 on top of the stack and l to be the index of a v128 local, which comes after
  // the parameters. Storing it first is needed because it is read several times.
  std::string s = fmt::format("local.set {} ", l);
  if (canon == "f32" || canon == "f64") {
    std::string shape = canon == "f32" ? "f32x4" : "f64x2";
    std::string nan = canon == "f32" ? "v128.const i32x4 0x7fc00000 0x7fc00000 0x7fc00000 0x7fc00000"
                                     : "v128.const i64x2 0x7ff8000000000000 0x7ff8000000000000";
    // A lane equals itself unless it is a NaN, so the comparison gives all ones for ordinary lanes
    // and zeros for NaNs; bitselect then keeps the lane where the mask is one and takes the
    // constant elsewhere. This has to happen inside the guest: the result leaves as i64 halves,
    // and neither Word nor the harness would recognise a NaN in those.
    s += fmt::format("local.get {0} {1} local.get {0} local.get {0} {2}.eq v128.bitselect local.set {0} ", l, nan,
                     shape);
  }
  // Lane 0 comes first, so the results are the low half and then the high half, the order in which
  // V128Of takes them.
  return s + fmt::format("local.get {0} i64x2.extract_lane 0 local.get {0} i64x2.extract_lane 1", l);
}

std::string VecOpsModule() {
  std::string s = "(module\n";
  for (const VecOp& o : kVecOps) {
    std::string params, body;
    // The index of the v128 local, equal to the number of parameters, as locals are numbered after
    // them: two for one vector, four for two, six for three, and three for a vector with a shift
    // count. Changing a parameter list without this number makes Halves store into a parameter of
    // another type.
    int l = 0;
    switch (o.shape) {
      case 'u': params = "i64 i64"; body = V128Of(0); l = 2; break;
      case 'b': params = "i64 i64 i64 i64"; body = V128Of(0) + V128Of(2); l = 4; break;
      case 'x': params = "i64 i64 i64 i64 i64 i64"; body = V128Of(0) + V128Of(2) + V128Of(4); l = 6; break;
      // The shift count is a plain i32 and goes on the stack after the vector. Its values are not
      // limited to the lane width, so the reduction modulo that width is tested too.
      case 's': params = "i64 i64 i32"; body = V128Of(0) + "local.get 2 "; l = 3; break;
      case 't': params = "i64 i64"; body = V128Of(0); break;
    }
    // These instructions give an i32, which can cross to the host as it is, so they need neither a
    // local nor Halves.
    if (o.shape == 't') {
      s += fmt::format("  (func (export \"{}\") (param {}) (result i32) {} {})\n", o.name, params, body, o.name);
    } else {
      s += fmt::format("  (func (export \"{}\") (param {}) (result i64 i64) (local v128) {} {} {})\n", o.name, params,
                       body, o.name, Halves(l, o.out));
    }
  }
  return s + ")\n";
}

// Lanes, memory, constants and shuffles, by hand.
constexpr const char* kVecMisc = R"((module
  (memory 1)
  (data (i32.const 0) "\01\ff\80\7f\00\10\20\30\40\50\60\70\80\90\a0\b0\c0\d0\e0\f0")
  (global $g (mut v128) (v128.const i32x4 1 2 3 4))
  (func (export "splat_i32") (param i32) (result i64 i64) (local v128) local.get 0 i8x16.splat local.set 1
    local.get 1 i64x2.extract_lane 0 local.get 1 i64x2.extract_lane 1)
  (func (export "splat16") (param i32) (result i64 i64) (local v128) local.get 0 i16x8.splat local.set 1
    local.get 1 i64x2.extract_lane 0 local.get 1 i64x2.extract_lane 1)
  (func (export "splat32") (param i32) (result i64 i64) (local v128) local.get 0 i32x4.splat local.set 1
    local.get 1 i64x2.extract_lane 0 local.get 1 i64x2.extract_lane 1)
  (func (export "splatf64") (param f64) (result i64 i64) (local v128) local.get 0 f64x2.splat local.set 1
    local.get 1 f64x2.abs local.set 1
    local.get 1 i64x2.extract_lane 0 local.get 1 i64x2.extract_lane 1)
  (func (export "lanes") (param i64 i64) (result i32 i32 i32 i32 i32 i64 f32 f64)
    (local v128) local.get 0 i64x2.splat local.get 1 i64x2.replace_lane 1 local.set 2
    local.get 2 i8x16.extract_lane_s 3 local.get 2 i8x16.extract_lane_u 15
    local.get 2 i16x8.extract_lane_s 5 local.get 2 i16x8.extract_lane_u 1
    local.get 2 i32x4.extract_lane 2 local.get 2 i64x2.extract_lane 1
    local.get 2 f32x4.extract_lane 1 local.get 2 f64x2.extract_lane 0)
  (func (export "replace") (param i64 i64 i32 i64) (result i64 i64) (local v128)
    local.get 0 i64x2.splat local.get 1 i64x2.replace_lane 1
    local.get 2 i8x16.replace_lane 9 local.get 2 i16x8.replace_lane 2 local.get 2 i32x4.replace_lane 3
    local.get 3 i64x2.replace_lane 0 local.set 4
    local.get 4 i64x2.extract_lane 0 local.get 4 i64x2.extract_lane 1)
  (func (export "loads") (param i32) (result i64 i64) (local v128)
    local.get 0 i32.const 0x1ffff i32.and local.tee 0 v128.load offset=1
    local.get 0 v128.load8x8_s i8x16.add
    local.get 0 v128.load16x4_u offset=2 i16x8.add
    local.get 0 v128.load32x2_s i32x4.add
    local.get 0 v128.load8_splat offset=3 i8x16.add
    local.get 0 v128.load16_splat i16x8.sub
    local.get 0 v128.load32_splat i32x4.mul
    local.get 0 v128.load64_splat i64x2.add
    local.get 0 v128.load32_zero offset=7 v128.xor
    local.get 0 v128.load64_zero v128.or local.set 1
    local.get 1 i64x2.extract_lane 0 local.get 1 i64x2.extract_lane 1)
  (func (export "lanemem") (param i32 i64 i64) (result i64 i64) (local v128)
    local.get 0 i32.const 0x1ffff i32.and local.set 0
    local.get 0 local.get 1 i64x2.splat local.get 2 i64x2.replace_lane 1 v128.store offset=16
    local.get 0 local.get 0 v128.load offset=16 v128.load8_lane offset=5 3 local.set 3
    local.get 0 local.get 3 v128.load16_lane 7 local.set 3
    local.get 0 local.get 3 v128.load32_lane 1 local.set 3
    local.get 0 local.get 3 v128.load64_lane offset=8 1 local.set 3
    local.get 0 local.get 3 v128.store8_lane offset=40 15 local.get 0 local.get 3 v128.store16_lane 1
    local.get 0 local.get 3 v128.store32_lane offset=1 3 local.get 0 local.get 3 v128.store64_lane offset=100 0
    local.get 0 i64.load offset=0 local.get 0 i64.load offset=100)
  (func (export "shuffle") (param i64 i64 i64 i64) (result i64 i64) (local v128)
    local.get 0 i64x2.splat local.get 1 i64x2.replace_lane 1 local.get 2 i64x2.splat local.get 3 i64x2.replace_lane 1
    i8x16.shuffle 31 0 17 2 19 4 21 6 23 8 25 10 27 12 29 14 local.set 4
    local.get 4 i64x2.extract_lane 0 local.get 4 i64x2.extract_lane 1)
  (func (export "global") (param i64) (result i64 i64)
    global.get $g local.get 0 i64x2.splat i64x2.add global.set $g
    global.get $g i64x2.extract_lane 0 global.get $g i64x2.extract_lane 1)
  (func (export "select") (param i32 i64) (result i64) (local v128 v128)
    local.get 1 i64x2.splat local.set 2 i64.const 7 i64x2.splat local.set 3
    local.get 2 local.get 3 local.get 0 select i64x2.extract_lane 1)
  (func (export "blocks") (param i64 i32) (result i64) (local v128)
    local.get 0 i64x2.splat
    block (param v128) (result v128)
      local.get 1 br_if 0 i64.const 3 i64x2.splat i64x2.mul end
    loop (param v128) (result v128)
      i64.const 1 i64x2.splat i64x2.add local.tee 2 local.get 2 i64x2.extract_lane 0 i64.const 100 i64.lt_u br_if 0 end
    i64x2.extract_lane 1))
)";

// Each argument of a vector export: lanes of its input type, edge values
// half the time.
uint64_t VecArg(const std::string& fn, ValType t, size_t k, uint64_t& seed, int i) {
  // Scalars, such as shift counts and addresses, come from Arg and advance the same seed.
  if (t != ValType::I64) return Arg(t, seed, i);
  std::string in = "i64";
  // Exports of kVecMisc are not in the list and keep "i64", that is, one 64-bit lane per argument.
  for (const VecOp& o : kVecOps)
    if (fn == o.name) in = o.in;
  if (fn == "replace" && k == 1) in = "f32";
  // The same generator as in Arg, drawn once per lane and not once per word, so the eight bytes of
  // an i8 argument are independent of each other.
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 11;
  };
  // Compared with the list in Arg this adds 0.5, 2.5 and -0.5, the ties on which rounding to
  // nearest even shows, and a negative NaN with a payload, which tells apart code that
  // canonicalises NaNs from code that passes them on.
  static const std::vector<uint64_t> f32s = {F(0), F(-0.0f), F(1.5f), F(-2.5f), F(kInff), F(-kInff), 0x7FC00000,
                                              F(2147483648.0f), F(4294967296.0f), F(-2147483904.0f), F(1e-45f),
                                              F(0.5f), F(2.5f), F(-0.5f), 0xFFC00001};
  static const std::vector<uint64_t> f64s = {D(0), D(-0.0), D(0.5), D(-1.5), D(kInf), D(-kInf), 0x7FF8000000000000ull,
                                              D(2147483647.5), D(-2147483648.5), D(4294967295.5), D(1e300), D(5e-324),
                                              D(-2.5), 0xFFF8000000000001ull};
  int width = in == "i8" ? 8 : in == "i16" ? 16 : (in == "i32" || in == "f32") ? 32 : 64;
  uint64_t w = 0;
  // Fills the word from the lowest lane upwards: eight rounds for i8, four for i16, two for 32-bit
  // lanes and one for 64-bit lanes.
  for (int at = 0; at < 64; at += width) {
    uint64_t r = next();
    uint64_t lane;
    // The full width is a case of its own because shifting a 64-bit value by 64 is undefined.
    uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
    if (in == "f32") {
      // The low bit of the draw chooses between an edge value and a quotient, here between -1000
      // and 1000, and the remaining bits pick which one.
      lane = (r & 1) ? f32s[(r >> 1) % f32s.size()] : F(float(int64_t(r % 2001) - 1000) / float(1 + (r >> 30) % 7));
    } else if (in == "f64") {
      lane = (r & 1) ? f64s[(r >> 1) % f64s.size()] : D(double(int64_t(r % 20001) - 10000) / double(1 + (r >> 30) % 9));
    } else {
      // The last two entries are the largest and smallest signed 64-bit values. Cut down to a
      // narrow lane they would be just all ones and zero, so they are replaced by the limits of
      // that width: for i8 by 0x7F and 0x80. All ones needs no such step, as it stays -1 at any
      // width.
      static const uint64_t edges[] = {0, 1, 2, ~0ull, ~0ull >> 1, ~(~0ull >> 1)};
      uint64_t e = edges[(r >> 1) % 6];
      // Signed edges of the lane's width: its maximum and minimum.
      if (e == ~0ull >> 1) e = mask >> 1;
      if (e == ~(~0ull >> 1)) e = (mask >> 1) + 1;
      lane = (r & 1) ? e : (r >> 8);
    }
    // Masked before it is shifted into place; surplus high bits of a lane would otherwise be mixed
    // into the lanes above it.
    w |= (lane & mask) << at;
  }
  return w;
}

TEST(WasmDifferential, VectorInstructionsAgainstNode) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  base::TempDir dir;
  std::ofstream(dir.Join("harness.js")) << kHarness;
  DiffCounts n;
  // The second module reuses the directory and the harness, and its state starts fresh on both
  // sides because CompareWithNode makes a new instance and a new node process.
  for (const std::string& text : {VecOpsModule(), std::string(kVecMisc)}) CompareWithNode(dir, text, VecArg, n);
  // The 192 instructions and the 12 exports of kVecMisc at 40 calls each make 8,160. The first
  // module alone would give 7,680, so the floor also notices when the second was not compared.
  EXPECT_GT(n.compared, 8'000);
  EXPECT_GT(n.traps, 10);  // out-of-bounds vector loads and stores
}

// Edge cases of the vector instructions with their exact results.
TEST(WasmRun, VectorInstructions) {
  struct VecCase {
    const char* expr;  // a v128, or with i32 set an i32
    bool i32;
    uint64_t lo, hi;   // the i32 in lo
    const char* trap;
  };
  // Lane 0 is the lowest part of lo. In the first case 127 + 1 and 100 + 100 saturate at 0x7F, and
  // -128 - 1 and -100 - 100 at 0x80, which read from the top lane down gives 0x807F807F. The
  // rounded product of two -32768 is 32768, one more than an i16 holds, hence 0x7FFF. In the dot
  // product the two squares add up to 2^31 and wrap to 0x80000000 without saturating. A shift by
  // 17 on 16-bit lanes shifts by 1.
  const std::vector<VecCase> cases = {
      {"(i8x16.add_sat_s (v128.const i8x16 127 -128 100 -100 0 0 0 0 0 0 0 0 0 0 0 0) "
       "(v128.const i8x16 1 -1 100 -100 0 0 0 0 0 0 0 0 0 0 0 0))", false, 0x807f807f, 0, nullptr},
      {"(i8x16.narrow_i16x8_u (v128.const i16x8 -1 256 255 128 0 1 -32768 32767) (v128.const i64x2 0 0))", false,
       0xFF00010080FFFF00ull, 0, nullptr},
      {"(i16x8.q15mulr_sat_s (v128.const i16x8 -32768 -32768 -32768 -32768 -32768 -32768 -32768 -32768) "
       "(v128.const i16x8 -32768 -32768 -32768 -32768 -32768 -32768 -32768 -32768))", false,
       0x7FFF7FFF7FFF7FFFull, 0x7FFF7FFF7FFF7FFFull, nullptr},
      {"(f32x4.min (v128.const f32x4 0 -0 1 -1) (v128.const f32x4 -0 0 2 -2))", false, 0x8000000080000000ull,
       0xC00000003F800000ull, nullptr},
      {"(f32x4.nearest (v128.const f32x4 2.5 3.5 -0.5 -2.5))", false, 0x4080000040000000ull, 0xC000000080000000ull,
       nullptr},
      {"(i32x4.trunc_sat_f32x4_u (v128.const f32x4 -1 4294967296 nan 3.9))", false, 0xFFFFFFFF00000000ull,
       0x0000000300000000ull, nullptr},
      {"(i8x16.bitmask (v128.const i8x16 -1 0 -1 0 0 0 0 0 0 0 0 0 0 0 0 -128))", true, 0x8005, 0, nullptr},
      {"(i8x16.swizzle (v128.const i8x16 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25) "
       "(v128.const i8x16 0 15 16 255 1 2 3 4 5 6 7 8 9 10 11 12))", false, 0x0E0D0C0B0000190Aull,
       0x161514131211100Full, nullptr},
      {"(i8x16.shuffle 31 30 0 1 16 17 2 3 4 5 6 7 8 9 10 11 (v128.const i8x16 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15) "
       "(v128.const i8x16 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31))", false, 0x0302111001001E1Full,
       0x0B0A090807060504ull, nullptr},
      {"(i32x4.dot_i16x8_s (v128.const i16x8 -32768 -32768 1 2 3 4 5 6) (v128.const i16x8 -32768 -32768 1 1 1 1 1 1))",
       false, 0x0000000380000000ull, 0x0000000B00000007ull, nullptr},
      {"(i64x2.extmul_high_i32x4_u (v128.const i32x4 0 0 -1 2) (v128.const i32x4 0 0 -1 3))", false,
       0xFFFFFFFE00000001ull, 6, nullptr},
      {"(i8x16.popcnt (v128.const i8x16 -1 0 1 3 0 0 0 0 0 0 0 0 0 0 0 0))", false, 0x02010008, 0, nullptr},
      {"(i16x8.extadd_pairwise_i8x16_s (v128.const i8x16 -128 -128 127 127 1 -1 0 0 0 0 0 0 0 0 0 0))", false,
       0x0000000000FEFF00ull, 0, nullptr},
      {"(i8x16.abs (v128.const i8x16 -128 -1 5 0 0 0 0 0 0 0 0 0 0 0 0 0))", false, 0x050180, 0, nullptr},
      {"(i16x8.shr_s (v128.const i16x8 -4 8 0 0 0 0 0 0) (i32.const 17))", false, 0x0004FFFE, 0, nullptr},
      {"(f64x2.pmin (v128.const f64x2 nan 1) (v128.const f64x2 0 nan))", false, 0x7FF8000000000000ull,
       0x3FF0000000000000ull, nullptr},
      {"(v128.any_true (v128.const i64x2 0 0))", true, 0, 0, nullptr},
      {"(i32x4.all_true (v128.const i32x4 1 2 3 0))", true, 0, 0, nullptr},
      {"(v128.load8x8_s (i32.const 0))", false, 0x007FFF80FFFF0001ull, 0x0030002000100000ull, nullptr},
      {"(v128.load (i32.const 65520))", false, 0, 0, nullptr},
      {"(v128.load (i32.const 65521))", false, 0, 0, "out of bounds memory access"},
      {"(v128.load offset=65521 (i32.const 0))", false, 0, 0, "out of bounds memory access"},
      {"(v128.load64_lane 1 (i32.const 65528) (v128.const i64x2 0 0))", false, 0, 0, nullptr},
      {"(v128.load64_lane 1 (i32.const 65529) (v128.const i64x2 0 0))", false, 0, 0, "out of bounds memory access"},
      {"(v128.load32_zero (i32.const 1))", false, 0x007F80FF, 0, nullptr},
  };
  std::string s = "(module (memory 1) (data (i32.const 0) \"\\01\\ff\\80\\7f\\00\\10\\20\\30\")\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    const VecCase& c = cases[i];
    // Both branches give every export the same signature, no parameters and two i64, so one
    // comparison serves all cases. An i32 is widened without sign and paired with a constant 0,
    // which is why its cases have hi set to 0.
    if (c.i32)
      s += fmt::format("  (func (export \"c{}\") (result i64 i64) {} i64.extend_i32_u i64.const 0)\n", i, c.expr);
    else
      s += fmt::format("  (func (export \"c{}\") (result i64 i64) (local v128) {} {})\n", i, c.expr, Halves(0, ""));
  }
  Ran r = Make(Wat(s + ")"));
  ASSERT_TRUE(r.inst) << r.error;
  for (size_t i = 0; i < cases.size(); ++i) {
    const VecCase& c = cases[i];
    // The exports are named after the position in the table, so both loops must walk it in the
    // same order. All cases share one memory, but no expression here writes to it.
    auto got = Call(*r.inst, "c" + std::to_string(i), {});
    if (c.trap) {
      ASSERT_FALSE(got.has_value()) << c.expr;
      EXPECT_EQ(got.error().message(), std::string("wasm trap: ") + c.trap) << c.expr;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.expr << ": " << got.error().message();
    EXPECT_EQ(*got, (std::vector<uint64_t>{c.lo, c.hi})) << c.expr;
  }

  // A v128 never crosses to the host.
  Ran v = Make(Wat("(module (func (export \"v\") (param v128) (result v128) local.get 0))"));
  // The module itself is accepted and instantiated; what is refused is the call from the host, so
  // guests may use v128 in functions that stay inside.
  ASSERT_TRUE(v.inst) << v.error;
  auto f = v.inst->ExportedFunc("v");
  // Two words, as many as a v128 takes, so that the refusal cannot come from a buffer that is too
  // small. The instance is called directly because the Call helper counts one word per value.
  std::vector<uint64_t> io(2);
  auto st = v.inst->Call(base::Context::Background(), *f, io);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "wasm: a v128 cannot pass between the host and the guest");
}

// The pre-decoded bodies: results and fuel (taken back branches and calls)
// of control flow, as counted by hand.
TEST(WasmRun, PreDecodedControlAndFuel) {
  Ran r = Make(Wat(R"((module
    (type $ii (func (param i32) (result i32)))
    (table 2 funcref)
    (elem (i32.const 0) func $inc $trap)
    (func $inc (type $ii) local.get 0 i32.const 1 i32.add)
    (func $trap (type $ii) unreachable)
    (func (export "count") (param i32) (result i32) (local i32)
      loop local.get 1 i32.const 1 i32.add local.set 1 local.get 1 local.get 0 i32.lt_u br_if 0 end local.get 1)
    (func (export "nested") (param i32) (result i32) (local i32 i32)
      block loop
        local.get 1 local.get 0 i32.ge_u br_if 1
        i32.const 0 local.set 2
        loop local.get 2 i32.const 1 i32.add local.tee 2 i32.const 3 i32.lt_u br_if 0 end
        local.get 1 i32.const 1 i32.add local.set 1 br 0 end end
      local.get 1 local.get 2 i32.add)
    (func (export "table") (param i32) (result i32) (local i32)
      loop block block block
        local.get 1 i32.const 1 i32.add local.set 1
        local.get 0 i32.const 1 i32.sub local.tee 0 br_table 3 0 1 2
      end local.get 1 i32.const 1 i32.add return
      end local.get 1 i32.const 10 i32.add return
      end local.get 1 i32.const 100 i32.add return
      end i32.const -1)
    (func (export "carry") (param i32) (result i32 i32)
      i32.const 7
      block (param i32) (result i32 i32) i32.const 8 local.get 0 br_if 0 drop i32.const 9 end)
    (func (export "ifs") (param i32) (result i32)
      local.get 0 if (result i32) local.get 0 i32.const 1 i32.and if (result i32) i32.const 11 else i32.const 12 end
      else i32.const 13 end)
    (func (export "calls") (param i32) (result i32)
      block loop local.get 0 i32.eqz br_if 1
        local.get 0 i32.const 1 i32.sub local.set 0 local.get 0 i32.const 0 call_indirect (type $ii) drop br 0 end end
      local.get 0 call $inc)
    (func (export "trapin") (param i32) (result i32)
      local.get 0 i32.const 1 call_indirect (type $ii))
    (func (export "barrier") (param i32) (result i32) (local i32)
      local.get 0 i32.const 3
      loop (param i32 i32) (result i32)
        i32.add local.tee 1
        local.get 1 i32.const 50 i32.lt_u
        if (param i32) (result i32) i32.const 7 br 1 end end)
    (func (export "ifadd") (param i32) (result i32)
      i32.const 10 local.get 0 if (result i32) i32.const 1 else i32.const 2 end i32.add)
    (func (export "dead") (param i32) (result i32)
      block (result i32) local.get 0 br 0 unreachable i32.add br_table 0 0 end))
  )"));
  ASSERT_TRUE(r.inst) << r.error;
  struct FuelCase {
    const char* fn;
    std::vector<uint64_t> args;
    std::vector<uint64_t> want;
    uint64_t fuel;      // spent
    const char* trap;
  };
  // Calls count one unit, taken back branches one, forward branches nothing, and the host's own
  // call is free, as count of 0 shows. With 1, table first picks target 3, the loop, for one unit;
  // the index then wraps to 0xFFFFFFFF and takes the default, adding 100 to the counter of 2. With
  // 0, barrier starts at 0 + 3 and adds 7 until it reaches 52, which is 7 back branches.
  const std::vector<FuelCase> cases = {
      {"count", {I(10)}, {I(10)}, 9, nullptr},
      {"count", {I(0)}, {I(1)}, 0, nullptr},
      // 4 outer rounds and a last test; each inner loop of 3 rounds takes 2 back branches.
      {"nested", {I(4)}, {I(7)}, 4 + 4 * 2, nullptr},
      {"table", {I(1)}, {I(102)}, 1, nullptr},  // once round the loop, then the default
      {"table", {I(2)}, {I(2)}, 0, nullptr},
      {"table", {I(3)}, {I(11)}, 0, nullptr},
      {"table", {I(4)}, {I(101)}, 0, nullptr},
      {"table", {I(0)}, {I(101)}, 0, nullptr},
      {"carry", {I(1)}, {I(7), I(8)}, 0, nullptr},
      {"carry", {I(0)}, {I(7), I(9)}, 0, nullptr},
      {"ifs", {I(3)}, {I(11)}, 0, nullptr},
      {"ifs", {I(2)}, {I(12)}, 0, nullptr},
      {"ifs", {I(0)}, {I(13)}, 0, nullptr},
      // 5 indirect calls, 5 back branches, one direct call.
      {"calls", {I(5)}, {I(1)}, 11, nullptr},
      {"trapin", {I(1)}, {}, 1, "unreachable"},
      {"dead", {I(42)}, {I(42)}, 0, nullptr},
      // A constant before a label is not taken into the instruction after it.
      {"barrier", {I(0)}, {I(52)}, 7, nullptr},
      {"ifadd", {I(1)}, {I(11)}, 0, nullptr},
      {"ifadd", {I(0)}, {I(12)}, 0, nullptr},
  };
  for (const FuelCase& c : cases) {
    std::string where = std::string(c.fn) + " case " + std::to_string(&c - cases.data());
    // Refilled for every case, so each difference measures one call and does not depend on the
    // cases before it.
    r.inst->SetFuel(1'000);
    auto got = Call(*r.inst, c.fn, c.args);
    // Checked before the outcome, so the fuel of trapping calls is verified as well: trapin pays
    // one unit for its indirect call and then meets unreachable.
    EXPECT_EQ(1'000 - r.inst->fuel(), c.fuel) << where;
    if (c.trap) {
      ASSERT_FALSE(got.has_value()) << where;
      EXPECT_EQ(got.error().message(), std::string("wasm trap: ") + c.trap) << where;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << where << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << where;
  }
  // Fuel that runs out exactly at the last back branch.
  r.inst->SetFuel(8);
  // Ten rounds need 9 back branches, and 8 units pay for all but the last. Fuel must therefore be
  // checked at the branch that finds none left, not some branches later.
  auto out = Call(*r.inst, "count", {I(10)});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(base::Is(out.error(), ErrOutOfFuel));
}

}  // namespace
}  // namespace rovel::wasm
