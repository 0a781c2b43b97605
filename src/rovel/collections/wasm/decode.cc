// The binary format's sections, in their order, each checked against the
// index spaces before it; function bodies are validated in validate.cc.
#include <fmt/format.h>

#include <set>
#include <string_view>

#include "rovel/collections/wasm/internal.h"
#include "rovel/collections/wasm/module.h"
#include "rovel/collections/wasm/reader.h"

namespace rovel::wasm {

// ReadValType turns an accepted byte straight into a ValType, so the enumerators must have these
// same byte values.
bool IsValType(uint8_t c) {
  return c == 0x7F || c == 0x7E || c == 0x7D || c == 0x7C || c == 0x7B || c == 0x70 || c == 0x6F;
}

bool IsRefType(ValType t) { return t == ValType::FuncRef || t == ValType::ExternRef; }

const char* ValTypeName(ValType t) {
  switch (t) {
    case ValType::I32: return "i32";
    case ValType::I64: return "i64";
    case ValType::F32: return "f32";
    case ValType::F64: return "f64";
    case ValType::V128: return "v128";
    case ValType::FuncRef: return "funcref";
    case ValType::ExternRef: return "externref";
  }
  return "?";
}

// Searches linearly and returns a pointer into exports, or null when the name is absent. Decoding
// refuses duplicate names, so the first match is the only one.
const Export* Module::FindExport(std::string_view name) const {
  for (const Export& e : exports)
    if (e.name == name) return &e;
  return nullptr;
}

namespace {

using base::Result;
using base::Status;

Result<ValType> ReadValType(Reader& r) {
  // The byte is checked before it is cast, so no ValType outside the enumerators leaves this
  // function.
  VELMAR_ASSIGN_OR_RETURN(uint8_t c, r.Byte());
  if (!IsValType(c)) return std::unexpected(r.Fail(fmt::format("bad value type 0x{:02x}", c)));
  return ValType(c);
}

Result<ValType> ReadRefType(Reader& r) {
  VELMAR_ASSIGN_OR_RETURN(uint8_t c, r.Byte());
  if (c != 0x70 && c != 0x6F) return std::unexpected(r.Fail(fmt::format("bad reference type 0x{:02x}", c)));
  return ValType(c);
}

// bound caps the minimum; with bound_max also the maximum (memories, whose
// format caps both; a table's maximum only limits growth, bounded when run).
Result<Limits> ReadLimits(Reader& r, uint32_t bound, const char* what, bool bound_max) {
  VELMAR_ASSIGN_OR_RETURN(uint8_t flag, r.Byte());
  // Flag 0 means a minimum only, flag 1 a minimum and a maximum.
  if (flag > 1) return std::unexpected(r.Fail(fmt::format("bad {} limits flag {}", what, flag)));
  Limits l;
  VELMAR_ASSIGN_OR_RETURN(l.min, r.U32());
  if (flag == 1) {
    VELMAR_ASSIGN_OR_RETURN(uint32_t max, r.U32());
    if (max < l.min) return std::unexpected(r.Fail(fmt::format("{} maximum {} below its minimum {}", what, max, l.min)));
    // With a bound of 65536, a memory maximum of 70000 is refused here, while a table with the
    // same numbers passes because bound_max is false.
    if (bound_max && max > bound)
      return std::unexpected(r.Fail(fmt::format("{} maximum {} above {}", what, max, bound)));
    // Reached only with flag 1, so a limit without a maximum keeps the default of max and can be
    // told from one that states it.
    l.max = max;
  }
  if (l.min > bound) return std::unexpected(r.Fail(fmt::format("{} minimum {} above {}", what, l.min, bound)));
  return l;
}

Result<TableType> ReadTableType(Reader& r, const DecodeLimits& lim) {
  TableType t;
  VELMAR_ASSIGN_OR_RETURN(t.elem, ReadRefType(r));
  VELMAR_ASSIGN_OR_RETURN(t.limits, ReadLimits(r, lim.max_table_size, "table", false));
  return t;
}

Result<GlobalType> ReadGlobalType(Reader& r) {
  GlobalType g;
  VELMAR_ASSIGN_OR_RETURN(g.type, ReadValType(r));
  VELMAR_ASSIGN_OR_RETURN(uint8_t m, r.Byte());
  // Checked before the comparison below, which would otherwise take any byte but 1 for immutable.
  if (m > 1) return std::unexpected(r.Fail(fmt::format("bad mutability {}", m)));
  g.mut = m == 1;
  return g;
}

// Run hands each known section to its method with a Reader limited to that section. The methods
// append to the module's index spaces (func_types, tables, memories, global_types), and later
// sections check their indexes against what is there so far. That works only because Run enforces
// the section order.
class Decoder {
 public:
  Decoder(Module& m, const DecodeLimits& lim) : m_(m), lim_(lim) {}

  Status Run();

 private:
  Status Types(Reader& r);
  Status Imports(Reader& r);
  Status Functions(Reader& r);
  Status Tables(Reader& r);
  Status Memories(Reader& r);
  Status Globals(Reader& r);
  Status Exports(Reader& r);
  Status Start(Reader& r);
  Status Elements(Reader& r);
  Status DataCount(Reader& r);
  Status Code(Reader& r);
  Status Data(Reader& r);

  // A constant expression of type want; global.get may name only imported
  // immutable globals.
  Result<ConstExpr> Const(Reader& r, ValType want);
  Status AddTable(Reader& r, TableType t);
  Status AddMemory(Reader& r, Limits l);
  Result<uint32_t> FuncIndex(Reader& r);

  // The module and the limits are held by reference and must outlive the decoder.
  Module& m_;
  const DecodeLimits& lim_;
  // Kept so that Code can compare the number of bodies, and Run can notice functions that never
  // got one.
  uint32_t declared_funcs_ = 0;  // from the function section
  bool saw_code_ = false;
  std::vector<uint32_t> own_types_;
};

// Imported and own tables both come through here, so the limit covers their sum.
Status Decoder::AddTable(Reader& r, TableType t) {
  if (m_.tables.size() >= lim_.max_tables)
    return std::unexpected(r.Fail(fmt::format("more than {} tables", lim_.max_tables)));
  m_.tables.push_back(t);
  return {};
}

// Shared by imports and the memory section, so an imported memory rules out one of the module's
// own.
Status Decoder::AddMemory(Reader& r, Limits l) {
  if (!m_.memories.empty()) return std::unexpected(r.Fail("more than one memory"));
  m_.memories.push_back(l);
  return {};
}

// The bound counts imported and declared functions together. Globals, start, elements and code
// come after the function section, so the space is complete when they call this.
Result<uint32_t> Decoder::FuncIndex(Reader& r) {
  VELMAR_ASSIGN_OR_RETURN(uint32_t f, r.U32());
  if (f >= m_.func_types.size()) return std::unexpected(r.Fail(fmt::format("unknown function {}", f)));
  return f;
}

Status Decoder::Types(Reader& r) {
  VELMAR_ASSIGN_OR_RETURN(uint32_t n, r.Count());
  m_.types.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    VELMAR_ASSIGN_OR_RETURN(uint8_t form, r.Byte());
    if (form != 0x60) return std::unexpected(r.Fail(fmt::format("bad function type form 0x{:02x}", form)));
    FuncType t;
    // Parameters and results have the same encoding and are read in this order. The limit applies
    // to each list separately.
    for (auto* list : {&t.params, &t.results}) {
      VELMAR_ASSIGN_OR_RETURN(uint32_t k, r.Count());
      // Tested before the reserve, so a refused count allocates nothing for the list.
      if (k > lim_.max_params)
        return std::unexpected(r.Fail(fmt::format("{} values in a function type, at most {}", k, lim_.max_params)));
      list->reserve(k);
      for (uint32_t j = 0; j < k; ++j) {
        VELMAR_ASSIGN_OR_RETURN(ValType v, ReadValType(r));
        list->push_back(v);
      }
    }
    m_.types.push_back(std::move(t));
  }
  return {};
}

// Imports come before the module's own definitions and therefore take the lowest indexes. The
// num_imported counters mark where the own ones begin: with two imported functions, the first
// declared one has index 2.
Status Decoder::Imports(Reader& r) {
  VELMAR_ASSIGN_OR_RETURN(uint32_t n, r.Count());
  m_.imports.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    Import im;
    VELMAR_ASSIGN_OR_RETURN(im.module, r.Name());
    VELMAR_ASSIGN_OR_RETURN(im.name, r.Name());
    VELMAR_ASSIGN_OR_RETURN(uint8_t kind, r.Byte());
    switch (kind) {
      case 0: {
        VELMAR_ASSIGN_OR_RETURN(im.func_type, r.U32());
        if (im.func_type >= m_.types.size())
          return std::unexpected(r.Fail(fmt::format("unknown type {}", im.func_type)));
        // func_types holds one type index per function, not the type itself.
        m_.func_types.push_back(im.func_type);
        ++m_.num_imported_funcs;
        break;
      }
      case 1: {
        VELMAR_ASSIGN_OR_RETURN(im.table, ReadTableType(r, lim_));
        VELMAR_TRY(AddTable(r, im.table));
        ++m_.num_imported_tables;
        break;
      }
      case 2: {
        // The bound is in pages of 64 KiB, so 65536 pages are the full 4 GiB of a 32-bit address
        // space.
        VELMAR_ASSIGN_OR_RETURN(im.memory, ReadLimits(r, 65536, "memory", true));
        VELMAR_TRY(AddMemory(r, im.memory));
        ++m_.num_imported_memories;
        break;
      }
      case 3: {
        VELMAR_ASSIGN_OR_RETURN(im.global, ReadGlobalType(r));
        m_.global_types.push_back(im.global);
        ++m_.num_imported_globals;
        break;
      }
      default:
        return std::unexpected(r.Fail(fmt::format("bad import kind {}", kind)));
    }
    // The switch has already refused kinds above 3, so the cast cannot give an unknown ExternKind.
    im.kind = ExternKind(kind);
    m_.imports.push_back(std::move(im));
  }
  return {};
}

// Only the types arrive here. The bodies follow in the code section and are matched to these
// entries by position.
Status Decoder::Functions(Reader& r) {
  VELMAR_ASSIGN_OR_RETURN(uint32_t n, r.Count());
  declared_funcs_ = n;
  for (uint32_t i = 0; i < n; ++i) {
    VELMAR_ASSIGN_OR_RETURN(uint32_t t, r.U32());
    if (t >= m_.types.size()) return std::unexpected(r.Fail(fmt::format("unknown type {}", t)));
    m_.func_types.push_back(t);
  }
  return {};
}

Status Decoder::Tables(Reader& r) {
  VELMAR_ASSIGN_OR_RETURN(uint32_t n, r.Count());
  for (uint32_t i = 0; i < n; ++i) {
    VELMAR_ASSIGN_OR_RETURN(TableType t, ReadTableType(r, lim_));
    VELMAR_TRY(AddTable(r, t));
  }
  return {};
}

Status Decoder::Memories(Reader& r) {
  VELMAR_ASSIGN_OR_RETURN(uint32_t n, r.Count());
  for (uint32_t i = 0; i < n; ++i) {
    // The memory bounds here have to stay the same as those for imported memories, or the two
    // would accept different modules.
    VELMAR_ASSIGN_OR_RETURN(Limits l, ReadLimits(r, 65536, "memory", true));
    VELMAR_TRY(AddMemory(r, l));
  }
  return {};
}

// Accepts exactly one instruction followed by the end byte 0x0B, then compares its type with the
// wanted one. Nothing is evaluated: reading a global or naming a function is recorded by index for
// later.
Result<ConstExpr> Decoder::Const(Reader& r, ValType want) {
  ConstExpr e;
  VELMAR_ASSIGN_OR_RETURN(uint8_t op, r.Byte());
  switch (op) {
    case 0x41: {
      VELMAR_ASSIGN_OR_RETURN(int32_t v, r.S32());
      // Going through uint32_t keeps the upper half zero: -1 is stored as 0x00000000FFFFFFFF, not
      // as 64 set bits.
      e = {ConstExpr::Op::I32, ValType::I32, uint64_t(uint32_t(v)), 0};
      break;
    }
    case 0x42: {
      VELMAR_ASSIGN_OR_RETURN(int64_t v, r.S64());
      e = {ConstExpr::Op::I64, ValType::I64, uint64_t(v), 0};
      break;
    }
    case 0x43: {
      // Floats are kept as their raw bits, so NaN payloads and the sign of zero survive.
      VELMAR_ASSIGN_OR_RETURN(uint32_t v, r.Fixed32());
      e = {ConstExpr::Op::F32, ValType::F32, v, 0};
      break;
    }
    case 0x44: {
      VELMAR_ASSIGN_OR_RETURN(uint64_t v, r.Fixed64());
      e = {ConstExpr::Op::F64, ValType::F64, v, 0};
      break;
    }
    case 0xFD: {
      VELMAR_ASSIGN_OR_RETURN(uint32_t sub, r.U32());
      // 0xFD is a prefix shared by the vector instructions, so the number after it must be read to
      // know which one it is; only the 128-bit constant is allowed.
      if (sub != 12) return std::unexpected(r.Fail(fmt::format("instruction 0xfd {} in a constant expression", sub)));
      VELMAR_ASSIGN_OR_RETURN(uint64_t lo, r.Fixed64());
      VELMAR_ASSIGN_OR_RETURN(uint64_t hi, r.Fixed64());
      e = {ConstExpr::Op::V128, ValType::V128, lo, 0, hi};
      break;
    }
    case 0xD0: {
      // The null takes the type named by its own operand, so a funcref null does not pass where
      // externref is wanted.
      VELMAR_ASSIGN_OR_RETURN(ValType t, ReadRefType(r));
      e = {ConstExpr::Op::RefNull, t, 0, 0};
      break;
    }
    case 0xD2: {
      VELMAR_ASSIGN_OR_RETURN(uint32_t f, FuncIndex(r));
      e = {ConstExpr::Op::RefFunc, ValType::FuncRef, 0, f};
      break;
    }
    case 0x23: {
      VELMAR_ASSIGN_OR_RETURN(uint32_t g, r.U32());
      // Testing against the imports rather than the size of global_types keeps own globals out
      // even in element and data offsets, which are read after those globals were added.
      if (g >= m_.num_imported_globals)
        return std::unexpected(r.Fail(fmt::format("constant expression reads global {}, not an imported one", g)));
      if (m_.global_types[g].mut)
        return std::unexpected(r.Fail(fmt::format("constant expression reads mutable global {}", g)));
      e = {ConstExpr::Op::GlobalGet, m_.global_types[g].type, 0, g};
      break;
    }
    default:
      return std::unexpected(r.Fail(fmt::format("instruction 0x{:02x} in a constant expression", op)));
  }
  VELMAR_ASSIGN_OR_RETURN(uint8_t end, r.Byte());
  if (end != 0x0B) return std::unexpected(r.Fail("constant expression of more than one instruction"));
  if (e.type != want)
    return std::unexpected(r.Fail(fmt::format("constant expression of type {}, want {}", ValTypeName(e.type),
                                              ValTypeName(want))));
  return e;
}

// Each initial value must have exactly the type its global declares, since Const is asked for that
// type.
Status Decoder::Globals(Reader& r) {
  VELMAR_ASSIGN_OR_RETURN(uint32_t n, r.Count());
  m_.globals.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    Global g;
    VELMAR_ASSIGN_OR_RETURN(g.type, ReadGlobalType(r));
    VELMAR_ASSIGN_OR_RETURN(g.init, Const(r, g.type.type));
    m_.globals.push_back(g);
  }
  // Added after all inits: a global's init may not read the module's own.
  for (const Global& g : m_.globals) m_.global_types.push_back(g.type);
  return {};
}

// An index is checked against the space of its kind, which holds imports as well, so an imported
// item can be exported again.
Status Decoder::Exports(Reader& r) {
  VELMAR_ASSIGN_OR_RETURN(uint32_t n, r.Count());
  std::set<std::string_view> names;
  m_.exports.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    Export e;
    VELMAR_ASSIGN_OR_RETURN(e.name, r.Name());
    VELMAR_ASSIGN_OR_RETURN(uint8_t kind, r.Byte());
    VELMAR_ASSIGN_OR_RETURN(e.index, r.U32());
    size_t bound;
    switch (kind) {
      case 0: bound = m_.func_types.size(); break;
      case 1: bound = m_.tables.size(); break;
      case 2: bound = m_.memories.size(); break;
      case 3: bound = m_.global_types.size(); break;
      default: return std::unexpected(r.Fail(fmt::format("bad export kind {}", kind)));
    }
    if (e.index >= bound) return std::unexpected(r.Fail(fmt::format("export {:?} of unknown index {}", e.name, e.index)));
    e.kind = ExternKind(kind);
    m_.exports.push_back(std::move(e));
  }
  // Done in a second pass because the set stores views of the names. The strings must have reached
  // their final place in exports first; moving a short string would leave its view pointing at the
  // old object.
  for (const Export& e : m_.exports)
    if (!names.insert(e.name).second) return std::unexpected(r.Fail(fmt::format("duplicate export {:?}", e.name)));
  return {};
}

// The index may name an imported function too, since both share one index space.
Status Decoder::Start(Reader& r) {
  VELMAR_ASSIGN_OR_RETURN(uint32_t f, FuncIndex(r));
  const FuncType& t = m_.TypeOfFunc(f);
  if (!t.params.empty() || !t.results.empty())
    return std::unexpected(r.Fail("start function takes or returns values"));
  m_.start = f;
  return {};
}

// For the flags, bit 0 means not active, bit 1 an explicit table index (or, with bit 0,
// declarative) and bit 2 items given as expressions. So 0 is active on the default table with
// plain function indexes, 3 is declarative, and 5 is passive with a reference type and
// expressions.
Status Decoder::Elements(Reader& r) {
  VELMAR_ASSIGN_OR_RETURN(uint32_t n, r.Count());
  m_.elems.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    ElemSegment s;
    VELMAR_ASSIGN_OR_RETURN(uint32_t flags, r.U32());
    if (flags > 7) return std::unexpected(r.Fail(fmt::format("bad element segment flags {}", flags)));
    bool passive_or_decl = flags & 1, explicit_table = flags & 2, exprs = flags & 4;
    if (!passive_or_decl) {
      s.mode = SegmentMode::Active;
      if (explicit_table) {
        VELMAR_ASSIGN_OR_RETURN(s.table, r.U32());
      }
      // Also checked when the table is implied, so an active segment needs an existing table even
      // if it has no items.
      if (s.table >= m_.tables.size()) return std::unexpected(r.Fail(fmt::format("unknown table {}", s.table)));
      VELMAR_ASSIGN_OR_RETURN(s.offset, Const(r, ValType::I32));
    } else {
      s.mode = explicit_table ? SegmentMode::Declarative : SegmentMode::Passive;
    }
    // Flags 0 and 4 imply funcref; the others name the kind or type.
    if (passive_or_decl || explicit_table) {
      if (exprs) {
        VELMAR_ASSIGN_OR_RETURN(s.type, ReadRefType(r));
      } else {
        VELMAR_ASSIGN_OR_RETURN(uint8_t kind, r.Byte());
        // Kind 0 stands for functions, so the segment's type stays at its default.
        if (kind != 0) return std::unexpected(r.Fail(fmt::format("bad element kind {}", kind)));
      }
    }
    VELMAR_ASSIGN_OR_RETURN(uint32_t k, r.Count());
    // This limit is tested before the reserve, so an excessive count does not lead to a large
    // allocation.
    if (k > lim_.max_segment_items)
      return std::unexpected(r.Fail(fmt::format("{} elements in a segment, at most {}", k, lim_.max_segment_items)));
    s.init.reserve(k);
    for (uint32_t j = 0; j < k; ++j) {
      if (exprs) {
        VELMAR_ASSIGN_OR_RETURN(ConstExpr e, Const(r, s.type));
        s.init.push_back(e);
      } else {
        VELMAR_ASSIGN_OR_RETURN(uint32_t f, FuncIndex(r));
        // A plain index is stored as the same RefFunc expression that Const produces, so readers
        // of init meet a single form.
        s.init.push_back({ConstExpr::Op::RefFunc, ValType::FuncRef, 0, f});
      }
    }
    // Passive and declarative segments have no table to agree with. For active ones the index was
    // checked above, so the lookup stays in range.
    if (s.mode == SegmentMode::Active && m_.tables[s.table].elem != s.type)
      return std::unexpected(r.Fail("element segment's type differs from its table's"));
    m_.elems.push_back(std::move(s));
  }
  return {};
}

// The count comes before the code so that bodies naming a data segment can be checked before the
// data section is read. It stays unset when the section is absent.
Status Decoder::DataCount(Reader& r) {
  VELMAR_ASSIGN_OR_RETURN(uint32_t n, r.U32());
  m_.data_count = n;
  return {};
}

// Splits the section into bodies and reads only their local declarations. The instructions are not
// decoded here; their range is recorded for ValidateCode.
Status Decoder::Code(Reader& r) {
  saw_code_ = true;
  VELMAR_ASSIGN_OR_RETURN(uint32_t n, r.Count());
  if (n != declared_funcs_)
    return std::unexpected(r.Fail(fmt::format("{} function bodies for {} functions", n, declared_funcs_)));
  m_.functions.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    Function& f = m_.functions[i];
    // Body i belongs to the i-th function after the imports: with two imports, body 0 takes
    // func_types[2].
    f.type = m_.func_types[m_.num_imported_funcs + i];
    VELMAR_ASSIGN_OR_RETURN(uint32_t size, r.U32());
    if (size > r.left()) return std::unexpected(r.Fail(fmt::format("function body of {} bytes past the end", size)));
    // The reader runs over the whole module rather than a slice, so its positions are module
    // offsets and can be stored as they are.
    Reader body(std::span<const uint8_t>(m_.bytes), r.pos(), r.pos() + size);
    // Moves past the body before it is read, so the next one starts at the declared size however
    // much of this one is consumed.
    VELMAR_TRY(r.Skip(size));
    VELMAR_ASSIGN_OR_RETURN(uint32_t runs, body.Count());
    // Parameters share the index space of the locals, so they count first: two parameters and a
    // run of three make five. The sum has 64 bits because a single run may claim nearly 2^32
    // locals, which could wrap a 32-bit total past the limit.
    uint64_t total = m_.types[f.type].params.size();
    f.locals.reserve(runs);
    for (uint32_t j = 0; j < runs; ++j) {
      LocalRun run;
      VELMAR_ASSIGN_OR_RETURN(run.count, body.U32());
      VELMAR_ASSIGN_OR_RETURN(run.type, ReadValType(body));
      total += run.count;
      if (total > lim_.max_locals)
        return std::unexpected(body.Fail(fmt::format("more than {} locals", lim_.max_locals)));
      // Empty runs are legal but add nothing, so they are dropped.
      if (run.count) f.locals.push_back(run);
    }
    f.num_locals = uint32_t(total);
    // The narrowing loses nothing, since DecodeModule refuses modules whose offsets would not fit
    // 32 bits.
    f.body_begin = uint32_t(body.pos());
    f.body_end = uint32_t(body.end());
  }
  return {};
}

// Flag 1 is passive; 0 and 2 are active, and 2 also names the memory. An active segment needs an
// existing memory even when it holds no bytes.
Status Decoder::Data(Reader& r) {
  VELMAR_ASSIGN_OR_RETURN(uint32_t n, r.Count());
  if (m_.data_count && *m_.data_count != n)
    return std::unexpected(r.Fail(fmt::format("{} data segments, the data count says {}", n, *m_.data_count)));
  m_.data.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    DataSegment d;
    VELMAR_ASSIGN_OR_RETURN(uint32_t flags, r.U32());
    if (flags > 2) return std::unexpected(r.Fail(fmt::format("bad data segment flags {}", flags)));
    if (flags == 1) {
      d.mode = SegmentMode::Passive;
    } else {
      if (flags == 2) {
        VELMAR_ASSIGN_OR_RETURN(d.memory, r.U32());
      }
      if (d.memory >= m_.memories.size()) return std::unexpected(r.Fail(fmt::format("unknown memory {}", d.memory)));
      VELMAR_ASSIGN_OR_RETURN(d.offset, Const(r, ValType::I32));
    }
    VELMAR_ASSIGN_OR_RETURN(d.size, r.Count());
    // The contents are not copied: begin and size point into the module's own bytes, which must
    // therefore be kept unchanged.
    d.begin = uint32_t(r.pos());
    VELMAR_TRY(r.Skip(d.size));
    m_.data.push_back(d);
  }
  return {};
}

// The order known sections must come in; the data count sits between the
// elements and the code.
int SectionRank(uint8_t id) {
  // Ranks differ from ids only from 10 on: the ids 9, 12, 10, 11 get the ranks 9, 10, 11, 12, so
  // Run can demand a plain increase.
  switch (id) {
    case 1: return 1;   // type
    case 2: return 2;   // import
    case 3: return 3;   // function
    case 4: return 4;   // table
    case 5: return 5;   // memory
    case 6: return 6;   // global
    case 7: return 7;   // export
    case 8: return 8;   // start
    case 9: return 9;   // element
    case 12: return 10; // data count
    case 10: return 11; // code
    case 11: return 12; // data
    default: return -1;
  }
}

// Checks the header, then walks the sections and passes each to its method. Two checks wait until
// the end, because a section that never appears cannot report its own absence.
Status Decoder::Run() {
  std::span<const uint8_t> all(m_.bytes);
  Reader r(all, 0, all.size());
  static constexpr uint8_t kHeader[8] = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  // The magic number and the version are compared separately, so that a module of another version
  // gets its own message. The length test comes first, so both comparisons stay within the bytes.
  if (all.size() < 8 || !std::equal(kHeader, kHeader + 4, all.begin()))
    return std::unexpected(r.Fail("not a WebAssembly module (no magic number)"));
  if (!std::equal(kHeader + 4, kHeader + 8, all.begin() + 4))
    return std::unexpected(r.Fail("unsupported binary format version"));
  VELMAR_TRY(r.Skip(8));
  // The lowest rank is 1, so any known section may come first.
  int last = 0;
  while (!r.done()) {
    VELMAR_ASSIGN_OR_RETURN(uint8_t id, r.Byte());
    VELMAR_ASSIGN_OR_RETURN(uint32_t size, r.U32());
    if (size > r.left()) return std::unexpected(r.Fail(fmt::format("section {} of {} bytes past the end", id, size)));
    // A reader of its own keeps a method from running into the next section, whatever counts the
    // contents claim. The outer reader then skips the whole section at once, so the loop goes on
    // correctly after a custom section too.
    Reader s(all, r.pos(), r.pos() + size);
    VELMAR_TRY(r.Skip(size));
    if (id == 0) {
      VELMAR_TRY(s.Name());  // a custom section: its name, then anything
      // Custom sections leave last untouched, so they may stand anywhere and repeat.
      continue;
    }
    int rank = SectionRank(id);
    if (rank < 0) return std::unexpected(s.Fail(fmt::format("unknown section {}", id)));
    // An equal rank is a repeat and a lower one is out of order: once the code (rank 11) is read,
    // a data count (rank 10) is refused.
    if (rank <= last) return std::unexpected(s.Fail(fmt::format("section {} out of order or repeated", id)));
    last = rank;
    Status st;
    switch (id) {
      case 1: st = Types(s); break;
      case 2: st = Imports(s); break;
      case 3: st = Functions(s); break;
      case 4: st = Tables(s); break;
      case 5: st = Memories(s); break;
      case 6: st = Globals(s); break;
      case 7: st = Exports(s); break;
      case 8: st = Start(s); break;
      case 9: st = Elements(s); break;
      case 12: st = DataCount(s); break;
      case 10: st = Code(s); break;
      case 11: st = Data(s); break;
    }
    VELMAR_TRY(st);
    // A method must use up its section exactly; leftover bytes are an error rather than being
    // ignored.
    if (!s.done()) return std::unexpected(s.Fail(fmt::format("section {} longer than its contents", id)));
  }
  // Code compares the counts only when its section is present. A module without functions may
  // leave it out.
  if (!saw_code_ && declared_funcs_ != 0)
    return std::unexpected(r.Fail(fmt::format("{} functions without a code section", declared_funcs_)));
  // Catches a data count without a data section: a count of 2 meets an empty list here, whereas
  // Data would never have run.
  if (m_.data_count && m_.data.size() != *m_.data_count)
    return std::unexpected(r.Fail(fmt::format("{} data segments, the data count says {}", m_.data.size(), *m_.data_count)));
  return {};
}

}  // namespace

base::Result<Module> DecodeModule(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  // Bodies and data segments are recorded as 32-bit offsets, which this limit keeps valid.
  if (bytes.size() > UINT32_MAX) return std::unexpected(base::Error::New("wasm: module larger than 4 GiB"));
  Module m;
  // The module takes its own copy before decoding, because its segments and bodies refer to these
  // bytes by offset; the caller's buffer is not needed afterwards.
  m.bytes.assign(bytes.begin(), bytes.end());
  Decoder d(m, limits);
  VELMAR_TRY(d.Run());
  // Runs only after all sections are decoded, when every index space a body may refer to is
  // complete.
  VELMAR_TRY(ValidateCode(m, limits));
  return m;
}

}  // namespace rovel::wasm
