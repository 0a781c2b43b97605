// A decoded and validated WebAssembly module: what the interpreter runs.
//
// Module bytes come from users, so decoding bounds everything the bytes can
// claim: counts against the bytes left, locals, parameters, block nesting and
// operand stack height against Limits. Function bodies stay as byte ranges of
// the module's own copy of its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace rovel::wasm {

// Value types by their binary codes.
enum class ValType : uint8_t {
  I32 = 0x7F,
  I64 = 0x7E,
  F32 = 0x7D,
  F64 = 0x7C,
  V128 = 0x7B,
  FuncRef = 0x70,
  ExternRef = 0x6F,
};

bool IsValType(uint8_t code);
bool IsRefType(ValType t);
const char* ValTypeName(ValType t);

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType&) const = default;
};

struct Limits {
  uint32_t min = 0;
  std::optional<uint32_t> max;
};

struct TableType {
  ValType elem = ValType::FuncRef;
  Limits limits;
};

struct GlobalType {
  ValType type = ValType::I32;
  bool mut = false;
};

enum class ExternKind : uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3 };

struct Import {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::Func;
  uint32_t func_type = 0;  // Func
  TableType table;         // Table
  Limits memory;           // Memory
  GlobalType global;       // Global
};

struct Export {
  std::string name;
  ExternKind kind = ExternKind::Func;
  uint32_t index = 0;
};

// A constant expression: one instruction before `end`.
struct ConstExpr {
  enum class Op : uint8_t { I32, I64, F32, F64, RefNull, RefFunc, GlobalGet, V128 };
  Op op = Op::I32;
  ValType type = ValType::I32;
  uint64_t bits = 0;   // the constant's bits (integers two's complement); a v128's low half
  uint32_t index = 0;  // RefFunc: function; GlobalGet: global
  uint64_t hi = 0;     // a v128's high half
};

struct Global {
  GlobalType type;
  ConstExpr init;
};

enum class SegmentMode : uint8_t { Active, Passive, Declarative };

struct ElemSegment {
  SegmentMode mode = SegmentMode::Active;
  uint32_t table = 0;
  ConstExpr offset;
  ValType type = ValType::FuncRef;
  std::vector<ConstExpr> init;  // ref.func, ref.null or global.get
};

struct DataSegment {
  SegmentMode mode = SegmentMode::Active;  // never Declarative
  uint32_t memory = 0;
  ConstExpr offset;
  uint32_t begin = 0;  // the bytes, as a range of Module::bytes
  uint32_t size = 0;
};

// Locals after the parameters, as runs of one type: a run's count can be
// large while its encoding is a few bytes, so they are never expanded here.
struct LocalRun {
  uint32_t count = 0;
  ValType type = ValType::I32;
};

// Where a block, loop or if of a body starts and where its else and end are
// (positions in Module::bytes), so that branches need no search at run time.
struct BlockTarget {
  uint32_t at = 0;       // the block, loop or if instruction
  uint32_t else_at = 0;  // its else, 0 when it has none
  uint32_t end_at = 0;   // its end
};

// One instruction of a body as the interpreter runs it, decoded once at load:
// `op` is the binary opcode for plain instructions, 0x100 + n for 0xFC n,
// 0x200 + n for 0xFD n, and the kOp values of code.h for branches and the
// forms that carry a resolved stack layout. Locals are word offsets in the
// frame (a v128 takes two words), branch targets are instruction indices.
struct Instr {
  uint16_t op = 0;
  uint32_t a = 0;
  uint64_t b = 0;
};

// A branch's destination: the instruction it continues at, the frame's word
// height it leaves below the values it carries, and how many words those are.
struct BranchTarget {
  uint32_t pc = 0;
  uint32_t height = 0;
  uint32_t arity = 0;
  bool loop = false;  // a back branch: it spends fuel and checks the context
};

struct Function {
  uint32_t type = 0;
  std::vector<LocalRun> locals;
  uint32_t num_locals = 0;   // parameters included
  uint32_t body_begin = 0;   // first instruction, in Module::bytes
  uint32_t body_end = 0;     // one past the final `end`
  uint32_t max_height = 0;   // most operand-stack values at once
  uint32_t max_depth = 0;    // deepest block nesting, the function's own included
  std::vector<BlockTarget> blocks;  // in the order the blocks start
  // The pre-decoded body, made by the validator.
  std::vector<Instr> code;
  std::vector<BranchTarget> br_tables;  // br_table entries, each table's default last
  std::vector<uint64_t> pool;           // 128-bit immediates, two words each
  uint32_t param_words = 0;
  uint32_t result_words = 0;
  uint32_t local_words = 0;  // parameters included
  uint32_t frame_words = 0;  // most words of locals and operands at once
};

// What a module may claim, checked while decoding.
struct DecodeLimits {
  uint32_t max_params = 128;      // parameters, and results, of one function type
  uint32_t max_locals = 50'000;   // locals of one function, parameters included
  uint32_t max_depth = 1'024;     // nested blocks in one function
  uint32_t max_height = 65'536;   // operand-stack values in one function
  uint32_t max_tables = 100;
  uint32_t max_table_size = 10'000'000;
  uint32_t max_segment_items = 10'000'000;
};

struct Module {
  std::vector<uint8_t> bytes;  // the module as given; bodies and data point here
  std::vector<FuncType> types;
  std::vector<Import> imports;
  // Index spaces: imported entries first, then the module's own.
  std::vector<uint32_t> func_types;  // function index -> type index
  std::vector<TableType> tables;
  std::vector<Limits> memories;
  std::vector<GlobalType> global_types;
  uint32_t num_imported_funcs = 0;
  uint32_t num_imported_tables = 0;
  uint32_t num_imported_memories = 0;
  uint32_t num_imported_globals = 0;

  std::vector<Function> functions;  // the module's own, after the imports
  std::vector<Global> globals;      // the module's own
  std::vector<Export> exports;
  std::optional<uint32_t> start;
  std::vector<ElemSegment> elems;
  std::vector<DataSegment> data;
  std::optional<uint32_t> data_count;

  const FuncType& TypeOfFunc(uint32_t func) const { return types[func_types[func]]; }
  const Export* FindExport(std::string_view name) const;
  std::span<const uint8_t> DataBytes(const DataSegment& d) const {
    return std::span<const uint8_t>(bytes).subspan(d.begin, d.size);
  }
};

// Decodes and validates a module in the binary format, with the features of
// WebAssembly 2.0 (bulk memory, multi-value, mutable globals, non-trapping
// float-to-int conversion, reference types, sign extension, 128-bit vectors).
base::Result<Module> DecodeModule(std::span<const uint8_t> bytes,
                                  const DecodeLimits& limits = {});

}  // namespace rovel::wasm
