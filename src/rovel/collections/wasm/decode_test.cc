/*
 * Tests DecodeModule from both sides: modules that must decode, with the structure they must
 * decode to, and inputs that break a rule and must be refused with a message holding a given
 * phrase. Well-formed input and bodies that break a typing rule are written as text and turned
 * into bytes by Wat. Input broken at the byte level is built by Raw, which frames sections, and by
 * OneFunc, which wraps one body in the sections a function needs. The table-driven tests match a
 * phrase of the message as well as the failure, so a case refused for another reason still counts
 * as a failed test. Nothing is executed here, so a module that would trap at run time can still be
 * a valid case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/collections/wasm/module.h"
#include "rovel/collections/wasm/wat_for_tests.h"

namespace rovel::wasm {
namespace {

using testing::Bytes;
using testing::Wat;

// Uses the default limits unless a test passes its own, as MalformedBytes does to lower the
// operand stack's height.
base::Result<Module> Decode(const Bytes& b, const DecodeLimits& lim = {}) { return DecodeModule(b, lim); }

// Appends v as unsigned LEB128: seven bits to a byte, lowest first, with the top bit set while
// more follow. For example 300 becomes 0xAC 0x02. The loop tests at its end so that zero still
// produces one byte, 0x00.
void Leb(Bytes& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(b | (v ? 0x80 : 0));
  } while (v);
}

// A module of hand-written sections: {id, contents}.
Bytes Raw(std::vector<std::pair<uint8_t, Bytes>> sections) {
  // The eight-byte preamble: the magic number and then version 1, low byte first. Sections start
  // at offset 8.
  Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  // Sections go out in the order given, with repeats kept, so that callers can build misordered
  // and duplicated ones. The size is computed from the contents, so the framing is right even
  // where the contents are wrong.
  for (auto& [id, body] : sections) {
    m.push_back(id);
    Leb(m, body.size());
    m.insert(m.end(), body.begin(), body.end());
  }
  return m;
}

// Type 0 () -> (), one function of that type with the given body (locals
// declaration included).
Bytes OneFunc(const Bytes& body) {
  // The code section's contents start with the number of bodies, and each body is preceded by its
  // own size in bytes.
  Bytes code = {1};
  // The size needs the variable-length form, since the nested body in MalformedBytes is 3302 bytes
  // long, well past the 127 that one byte can hold.
  Leb(code, body.size());
  code.insert(code.end(), body.begin(), body.end());
  // Section 1 declares one type, where 0x60 marks a function type and the two zeros say no
  // parameters and no results. Section 3 gives the one function type 0, and section 10 holds its
  // body.
  return Raw({{1, {1, 0x60, 0, 0}}, {3, {1, 0}}, {10, code}});
}

// The import takes function index 0, so the two defined functions have indices 1 and 2. The second
// stores 3 at the address in its third parameter, and at offset 8 from there it stores twice the
// i64 found at offset 8 of the first parameter, plus 1.
constexpr const char* kAbiModule = R"((module
  (import "rovel_udf" "fuel" (func $fuel (param i32)))
  (memory (export "memory") 1)
  (func (export "rovel_udf_abi_version") (result i32) i32.const 1)
  (func (export "rovel_udf_call") (param i32 i32 i32) (result i32)
    i32.const 1 call $fuel
    local.get 2 i32.const 3 i32.store
    local.get 2 local.get 0 i64.load offset=8 i64.const 2 i64.mul i64.const 1 i64.add i64.store offset=8
    i32.const 0))
)";

TEST(WasmDecode, AbiModule) {
  auto m = Decode(Wat(kAbiModule));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->imports.size(), 1u);
  EXPECT_EQ(m->imports[0].module, "rovel_udf");
  EXPECT_EQ(m->imports[0].name, "fuel");
  EXPECT_EQ(m->num_imported_funcs, 1u);
  // Counts defined functions without the import, so functions[1] is the function with index 2.
  EXPECT_EQ(m->functions.size(), 2u);
  ASSERT_NE(m->FindExport("rovel_udf_call"), nullptr);
  // An export's index counts imports first, and TypeOfFunc takes that same numbering, so nothing
  // is subtracted here.
  const FuncType& call = m->TypeOfFunc(m->FindExport("rovel_udf_call")->index);
  EXPECT_EQ(call.params, (std::vector<ValType>{ValType::I32, ValType::I32, ValType::I32}));
  EXPECT_EQ(call.results, (std::vector<ValType>{ValType::I32}));
  ASSERT_NE(m->FindExport("memory"), nullptr);
  EXPECT_EQ(m->FindExport("memory")->kind, ExternKind::Memory);
  EXPECT_EQ(m->memories.at(0).min, 1u);
  EXPECT_FALSE(m->memories.at(0).max.has_value());
  // While the second store is prepared, its address, the loaded i64 and a constant are on the
  // operand stack together, which makes three.
  EXPECT_GE(m->functions[1].max_height, 3u);
}

// Each module covers one group of features and has to pass validation as a whole. In the
// multi-value case a block takes the 1 beneath it as a parameter and leaves 1 and 2 for the add.
TEST(WasmDecode, ValidModules) {
  struct Case {
    const char* name;
    const char* wat;
  };
  // In the unreachable cases the code after unreachable, br or return may take operands of
  // whatever type it wants, which is why an i32.add with nothing pushed is valid there.
  const Case cases[] = {
      {"loop and br_table", R"((module (func (param i32) (result i32) (local i64 f64)
          (block $out (result i32)
            (loop $l
              (block $a (block $b
                (br_table $a $b $l (local.get 0))))
              (br $out (i32.const 7)))
            (i32.const 0)))))"},
      {"multi-value blocks and if with params", R"((module
          (type $pair (func (param i32) (result i32 i32)))
          (func (result i32)
            (i32.const 1)
            (block (type $pair) (param i32) (result i32 i32) (i32.const 2))
            (i32.add)
            (i32.const 1)
            (if (param i32) (result i32) (then (i32.const 3) (i32.add)) (else (i32.const 4) (i32.sub))))))"},
      {"references and tables", R"((module
          (type $t (func (result i32)))
          (table $f 2 10 funcref)
          (table $e 1 externref)
          (func $one (result i32) (i32.const 1))
          (elem (table $f) (i32.const 0) func $one)
          (elem declare func $one)
          (func (result i32)
            (drop (table.grow $f (ref.func $one) (i32.const 1)))
            (table.set $e (i32.const 0) (ref.null extern))
            (drop (ref.is_null (table.get $e (i32.const 0))))
            (table.fill $f (i32.const 0) (ref.null func) (i32.const 1))
            (drop (table.size $e))
            (call_indirect (type $t) (i32.const 0)))))"},
      {"bulk memory", R"((module (memory 1 2)
          (data $d "abc")
          (func
            (memory.init $d (i32.const 0) (i32.const 0) (i32.const 3))
            (data.drop $d)
            (memory.copy (i32.const 8) (i32.const 0) (i32.const 3))
            (memory.fill (i32.const 0) (i32.const 0) (i32.const 4))
            (drop (memory.grow (memory.size))))))"},
      {"conversions and sign extension", R"((module (func (param f64) (result i64)
          (i64.extend32_s (i64.trunc_sat_f64_s (local.get 0)))
          (i64.extend_i32_u (i32.extend8_s (i32.trunc_sat_f32_u (f32.demote_f64 (local.get 0)))))
          (i64.add))))"},
      {"globals", R"((module
          (import "env" "base" (global $b i32))
          (global $g (mut i32) (global.get $b))
          (global $r funcref (ref.null func))
          (func (global.set $g (i32.add (global.get $g) (global.get $b))))))"},
      {"unreachable code matches anything", R"((module
          (func (result i32) unreachable i32.add)
          (func (result f64) (block (result f64) (br 0 (f64.const 1)) (select)))
          (func (param i32) (result i32) (return (local.get 0)) (i64.eqz))))"},
      {"start function and typed select", R"((module (memory 1)
          (global $n (mut i32) (i32.const 0))
          (func $init (global.set $n (i32.const 1)))
          (start $init)
          (func (result externref) (select (result externref) (ref.null extern) (ref.null extern) (i32.const 1)))))"},
      {"loads and stores", R"((module (memory 1)
          (func (param i32)
            (i64.store32 (local.get 0) (i64.load16_u offset=2 align=2 (local.get 0)))
            (f64.store (local.get 0) (f64.load (local.get 0)))
            (i32.store8 (local.get 0) (i32.load8_s (local.get 0))))))"},
  };
  for (const Case& c : cases) {
    auto m = Decode(Wat(c.wat));
    // The message is read only when decoding failed, because a result that holds a value has no
    // error to ask for. EXPECT lets the remaining cases run after a failure.
    EXPECT_TRUE(m.has_value()) << c.name << ": " << (m ? "" : m.error().message());
  }
}

// Each block, loop and if records where it starts, its else and its end.
TEST(WasmDecode, BlockTargets) {
  // Blocks are listed in the order they open: the outer block, the loop in it, then the if. The
  // br_if targets label 1, which from inside the loop is the outer block.
  auto m = Decode(Wat(R"((module (func (param i32) (result i32)
      (block (loop (br_if 1 (local.get 0))))
      (if (result i32) (local.get 0) (then (i32.const 1)) (else (i32.const 2))))))"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const Function& f = m->functions.at(0);
  ASSERT_EQ(f.blocks.size(), 3u);
  // The opcodes of block, loop and if. Each recorded offset points into the module's bytes, so
  // reading the byte there shows whether it is the right one.
  const uint8_t want[] = {0x02, 0x03, 0x04};
  for (size_t i = 0; i < 3; ++i) {
    const BlockTarget& t = f.blocks[i];
    EXPECT_EQ(m->bytes.at(t.at), want[i]) << i;
    // 0x0B is the end opcode, so end_at points at the instruction itself and not past it.
    EXPECT_EQ(m->bytes.at(t.end_at), 0x0B) << i;
    EXPECT_LT(t.at, t.end_at) << i;
  }
  EXPECT_LT(f.blocks[1].end_at, f.blocks[0].end_at);  // the loop ends inside the block
  // Zero stands for no else. It can't be confused with a real one, as offset 0 belongs to the
  // magic number.
  EXPECT_EQ(f.blocks[0].else_at, 0u);
  EXPECT_EQ(m->bytes.at(f.blocks[2].else_at), 0x05);
  EXPECT_LT(f.blocks[2].else_at, f.blocks[2].end_at);
  EXPECT_EQ(f.max_depth, 3u);  // the function, the block and the loop
}

// Every case is a module in the text form whose flaw lies in its types, indices or alignment, not
// in its encoding. The phrase ties the case to the check that has to catch it.
TEST(WasmDecode, InvalidBodies) {
  struct Case {
    const char* name;
    const char* wat;
    const char* error;
  };
  // Several cases sit just past a bound. Inside one block the labels are 0 for the block and 1 for
  // the function, so br 2 is the first unknown one; an i32.load is naturally aligned to 4, so
  // align=8 is refused; and data.drop 1 names a second segment where there is one.
  const Case cases[] = {
      {"add of i64 as i32", "(module (func (result i32) (i32.add (i64.const 1) (i32.const 2))))", "type mismatch"},
      {"underflow", "(module (func (result i32) (i32.const 1) (i32.add)))", "underflow"},
      {"value left over", "(module (func (i32.const 1)))", "left on the stack"},
      {"missing result", "(module (func (result i32)))", "underflow"},
      {"immutable global set", "(module (global i32 (i32.const 0)) (func (global.set 0 (i32.const 1))))",
       "immutable"},
      {"unknown local", "(module (func (param i32) (drop (local.get 1))))", "unknown local"},
      {"unknown label", "(module (func (block (br 2))))", "unknown label"},
      {"undeclared ref.func", "(module (func $f) (func (drop (ref.func $f))))", "not declared"},
      {"select over references", "(module (func (drop (select (ref.null func) (ref.null func) (i32.const 0)))))",
       "references"},
      {"load without memory", "(module (func (drop (i32.load (i32.const 0)))))", "without a memory"},
      {"alignment above natural", "(module (memory 1) (func (drop (i32.load align=8 (i32.const 0)))))",
       "alignment"},
      {"if without else changing types",
       "(module (func (result i32) (if (result i32) (i32.const 1) (then (i32.const 2)))))", "without else"},
      {"call_indirect through externref",
       "(module (type $t (func)) (table 1 externref) (func (call_indirect (type $t) (i32.const 0))))", "externref"},
      {"br_table arities differ",
       "(module (func (block (result i32) (block (br_table 0 1 (i32.const 0) (i32.const 0)))) (drop)))",
       "arity"},
      {"data.drop without data count", "(module (memory 1) (data \"x\") (func (data.drop 1)))",
       "unknown data segment"},
      {"call with wrong argument", "(module (func $f (param f32)) (func (call $f (i32.const 0))))", "type mismatch"},
      {"vector add of i32", "(module (func (drop (i8x16.add (i32.const 0) (i32.const 0)))))", "type mismatch"},
      {"vector load without memory", "(module (func (drop (v128.load (i32.const 0)))))", "without a memory"},
      {"vector alignment above natural", "(module (memory 1) (func (drop (v128.load align=32 (i32.const 0)))))",
       "alignment"},
      {"lane load alignment above the lane", "(module (memory 1) (func (drop (v128.load16_lane align=4 0 "
       "(i32.const 0) (v128.const i64x2 0 0)))))", "alignment"},
      {"v128 global of i32", "(module (global v128 (i32.const 0)))", "want v128"},
  };
  for (const Case& c : cases) {
    auto m = Decode(Wat(c.wat, false));
    // ASSERT is needed because the next line reads the error, which exists only if decoding
    // failed. The first case that decodes therefore ends the test.
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_NE(m.error().message().find(c.error), std::string::npos) << c.name << ": " << m.error().message();
  }
}

// Cases are given as raw bytes, whole modules for the preamble and framing errors and Raw or
// OneFunc for what lies inside a section.
TEST(WasmDecode, MalformedBytes) {
  Bytes empty_type = {1, 0x60, 0, 0};
  // A body of 1100 empty-typed blocks, one inside the other, each closed by its own end, plus a
  // last end for the function. It is well formed apart from its depth.
  Bytes nested;
  nested.push_back(0);  // no locals
  for (int i = 0; i < 1100; ++i) nested.insert(nested.end(), {0x02, 0x40});
  for (int i = 0; i < 1100; ++i) nested.push_back(0x0B);
  nested.push_back(0x0B);
  // A hundred constants followed by a hundred drops. The stack climbs to 100 and comes back to
  // empty, so the body is valid and only its height can be refused.
  Bytes many_consts = {0};
  for (int i = 0; i < 100; ++i) many_consts.insert(many_consts.end(), {0x41, 0x00});
  for (int i = 0; i < 100; ++i) many_consts.push_back(0x1A);
  many_consts.push_back(0x0B);

  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  // Numbers are chosen one past a limit where there is one: 0x81 0x80 0x04 is 65537 pages, 0x81
  // 0xAD 0xE2 0x04 is 10000001 table entries, and 0x9A 0x01 is opcode 154. A 32-bit integer has at
  // most five bytes, and its fifth can hold four more bits, hence the too long and too large
  // cases.
  const Case cases[] = {
      {"empty", {}, "magic"},
      {"bad magic", {0x00, 0x61, 0x73, 0x6E, 0x01, 0, 0, 0}, "magic"},
      {"bad version", {0x00, 0x61, 0x73, 0x6D, 0x02, 0, 0, 0}, "version"},
      {"section past the end", {0x00, 0x61, 0x73, 0x6D, 0x01, 0, 0, 0, 1, 5, 1, 0x60}, "past the end"},
      {"truncated section size", {0x00, 0x61, 0x73, 0x6D, 0x01, 0, 0, 0, 1, 0x80}, "unexpected end"},
      {"count past the end", Raw({{1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}}), "past the"},
      {"integer too long", Raw({{1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}}}), "too long"},
      {"integer too large", Raw({{1, {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}}}), "too large"},
      {"function before type", Raw({{3, {0}}, {1, {0}}}), "out of order"},
      {"repeated section", Raw({{1, {0}}, {1, {0}}}), "out of order"},
      {"data count after code", Raw({{10, {0}}, {12, {0}}}), "out of order"},
      {"unknown section", Raw({{13, {}}}), "unknown section"},
      {"section longer than contents", Raw({{1, {0, 0}}}), "longer than"},
      {"bad type form", Raw({{1, {1, 0x61, 0, 0}}}), "form"},
      {"bad value type", Raw({{1, {1, 0x60, 1, 0x55, 0}}}), "value type"},
      {"function of unknown type", Raw({{1, empty_type}, {3, {1, 1}}}), "unknown type"},
      {"bodies fewer than functions", Raw({{1, empty_type}, {3, {2, 0, 0}}, {10, {1, 2, 0, 0x0B}}}),
       "bodies"},
      {"functions without code", Raw({{1, empty_type}, {3, {1, 0}}}), "without a code section"},
      {"too many locals", OneFunc({1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x7F, 0x0B}), "locals"},
      {"body without end", OneFunc({0, 0x01}), "unexpected end"},
      {"bytes after the end", OneFunc({0, 0x0B, 0x01}), "after the function's end"},
      {"else without if", OneFunc({0, 0x05, 0x0B}), "else without if"},
      {"unknown opcode", OneFunc({0, 0xFF, 0x0B}), "unknown instruction"},
      {"reserved vector opcode", OneFunc({0, 0xFD, 0x9A, 0x01, 0x0B}), "unknown instruction 0xfd 154"},
      {"vector opcode past 255", OneFunc({0, 0xFD, 0x80, 0x02, 0x0B}), "unknown instruction 0xfd 256"},
      {"truncated v128.const", OneFunc({0, 0xFD, 0x0C, 1, 2, 3}), "unexpected end"},
      {"vector lane past the lanes", OneFunc({0, 0xFD, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFD, 0x15, 16, 0x1A, 0x0B}),
       "lane index 16 of 16 lanes"},
      {"i64x2 lane 2", OneFunc({0, 0xFD, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFD, 0x1D, 2, 0x1A, 0x0B}), "lane index 2 of 2 lanes"},
      {"shuffle lane past 31", OneFunc({0, 0xFD, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFD, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFD, 0x0D, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1A, 0x0B}),
       "shuffle lane"},
      {"blocks nested too deep", OneFunc(nested), "nested deeper"},
      {"two memories", Raw({{5, {2, 0, 1, 0, 1}}}), "more than one memory"},
      {"memory too large", Raw({{5, {1, 0, 0x81, 0x80, 0x04}}}), "above 65536"},
      {"table too large", Raw({{4, {1, 0x70, 0, 0x81, 0xAD, 0xE2, 0x04}}}), "above 10000000"},
      {"memory maximum below minimum", Raw({{5, {1, 1, 2, 1}}}), "below its minimum"},
      {"duplicate export", Raw({{5, {1, 0, 1}}, {7, {2, 1, 'm', 2, 0, 1, 'm', 2, 0}}}), "duplicate export"},
      {"export of unknown index", Raw({{7, {1, 1, 'f', 0, 0}}}), "unknown index"},
      {"name not UTF-8", Raw({{5, {1, 0, 1}}, {7, {1, 1, 0xC0, 2, 0}}}), "UTF-8"},
      {"global init of wrong type", Raw({{6, {1, 0x7F, 0, 0x42, 0, 0x0B}}}), "constant expression of type"},
      {"global init of two instructions", Raw({{6, {1, 0x7F, 0, 0x41, 0, 0x41, 0, 0x0B}}}), "more than one"},
      {"data count disagrees", Raw({{5, {1, 0, 1}}, {12, {2}}, {11, {1, 1, 0}}}), "data count"},
      {"data past the end", Raw({{5, {1, 0, 1}}, {11, {1, 1, 9, 'x'}}}), "past the"},
      {"start with parameters", Raw({{1, {1, 0x60, 1, 0x7F, 0}}, {3, {1, 0}}, {8, {0}}, {10, {1, 2, 0, 0x0B}}}),
       "start function"},
  };
  for (const Case& c : cases) {
    auto m = Decode(c.bytes);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_NE(m.error().message().find(c.error), std::string::npos) << c.name << ": " << m.error().message();
  }
  // Within the limits the same shapes pass; past a small one they do not.
  DecodeLimits small;
  // Below the 100 words that many_consts needs, while the default limit lets the same body
  // through.
  small.max_height = 50;
  EXPECT_TRUE(Decode(OneFunc(many_consts)).has_value());
  auto m = Decode(OneFunc(many_consts), small);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().message().find("operand stack"), std::string::npos) << m.error().message();
}

// A module cut inside a section is refused, never read past; cut between
// sections it is a shorter module, valid unless its functions lost their code.
TEST(WasmDecode, EveryTruncationFails) {
  // The module must decode whole first, or the refusals below would prove nothing about
  // truncation.
  Bytes full = Wat(kAbiModule);
  ASSERT_TRUE(Decode(full).has_value());
  // Collects the offsets where a cut leaves whole sections. The first is 8, a preamble with no
  // sections at all.
  std::vector<size_t> ends = {8};
  for (size_t at = 8; at < full.size();) {
    // The byte at `at` is the section's id, so its size starts one byte later. The loop gathers
    // the LEB128 bytes that have the top bit set, and the line after it adds the last one.
    size_t size = 0, shift = 0, p = at + 1;
    for (; full[p] & 0x80; ++p, shift += 7) size |= size_t(full[p] & 0x7F) << shift;
    size |= size_t(full[p]) << shift;
    // p stands on the last byte of the size, so the contents start at p + 1 and the next section
    // follows them.
    at = p + 1 + size;
    ends.push_back(at);
  }
  for (size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + n);
    bool boundary = std::find(ends.begin(), ends.end(), n) != ends.end();
    auto m = Decode(cut);
    // This takes in the prefixes shorter than 8 bytes, where the preamble itself is cut.
    if (!boundary) {
      EXPECT_FALSE(m.has_value()) << "prefix of " << n << " bytes";
    } else if (!m) {
      // A cut between sections may fail for one reason: the section that declares functions is in
      // and the one with their bodies is not.
      EXPECT_NE(m.error().message().find("without a code section"), std::string::npos) << n;
    }
  }
}

// Custom sections have id 0 and are exempt from the order and no-repeat rules that MalformedBytes
// checks for the others, so one is placed before, between and after them.
TEST(WasmDecode, CustomSectionsAnywhere) {
  // The name's length, the name itself and three bytes of contents that the decoder has no meaning
  // for.
  Bytes custom = {4, 'n', 'o', 't', 'e', 1, 2, 3};
  auto m = Decode(Raw({{0, custom}, {1, {1, 0x60, 0, 0}}, {0, custom}, {3, {1, 0}}, {10, {1, 2, 0, 0x0B}}, {0, custom}}));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->functions.size(), 1u);
  EXPECT_FALSE(Decode(Raw({{0, {9, 'x'}}})).has_value());  // name past its section
  // A table's maximum may be the format's largest; only its minimum is capped.
  EXPECT_TRUE(Decode(Raw({{4, {1, 0x70, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}})).has_value());
}

}  // namespace
}  // namespace rovel::wasm
