// Type checking of function bodies in one pass over the bytes, with explicit
// operand and control stacks, so nesting depth costs heap bounded by the
// limits and never host stack.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "rovel/collections/wasm/internal.h"
#include "rovel/collections/wasm/reader.h"

namespace rovel::wasm {
namespace {

using base::Result;
using base::Status;

// A stack slot whose type is not known: the operand stack below an
// unconditional branch matches any type.
constexpr uint8_t kUnknown = 0;

// The type of a block in either of its encodings. With index set, single is ignored and the
// module's type gives parameters and results; without it there are no parameters.
struct BlockSig {
  // A type index, or none with at most one result.
  static constexpr uint32_t kNoIndex = UINT32_MAX;
  uint32_t index = kNoIndex;
  uint8_t single = kUnknown;  // the one result when index is kNoIndex; 0 for none
};

// Stands for "no instruction was emitted", so that callers of Emit know there is nothing to patch.
constexpr uint32_t kNoFix = UINT32_MAX;
// A forward branch to patch: an instruction's index, or with this bit an
// entry of Function::br_tables.
constexpr uint32_t kTableFix = 0x80000000u;

// One open block on the control stack. It holds what is needed to restore the operand stack at the
// block's end and to fill in branches whose destination is not yet known.
struct Ctrl {
  uint8_t op;  // 0x02 block, 0x03 loop, 0x04 if, 0x05 else; 0 the function itself
  BlockSig sig;
  // Size of vals_ under the block's parameters. Pop will not go below it, so a block cannot
  // consume values of the enclosing one.
  size_t height;
  // Set after an unconditional transfer of control. Pop then supplies kUnknown when the block's
  // own values run out, and Emit drops instructions.
  bool unreachable;
  uint32_t target;  // its entry in Function::blocks; kNoTarget for the function
  uint32_t words;   // frame words below the block's parameters
  uint32_t start_pc;  // a loop's first instruction
  uint32_t else_fix;  // an if's test, patched at its else or its end
  std::vector<uint32_t> fixups;  // forward branches to its end
};

constexpr uint32_t kNoTarget = UINT32_MAX;

// An unknown slot counts as one word. It turns up only in a block already marked unreachable, so
// the guess does not reach emitted code.
inline uint32_t SlotWords(uint8_t t) { return t == uint8_t(ValType::V128) ? 2 : 1; }

// Checks one body at a time and writes its pre-decoded form along the way. Three things move
// together: vals_ with the types, words_ with their size in the frame, and ctrls_ with the open
// blocks. The two vectors keep their capacity from one function to the next.
class Checker {
 public:
  Checker(const Module& m, const DecodeLimits& lim, std::vector<uint32_t>& declared_refs)
      : m_(m), lim_(lim), refs_(declared_refs) {}

  Status Function(Function& f);

 private:
  std::span<const ValType> Params(const BlockSig& s) const {
    if (s.index != BlockSig::kNoIndex) return m_.types[s.index].params;
    return {};
  }
  std::span<const ValType> Results(const BlockSig& s) const {
    if (s.index != BlockSig::kNoIndex) return m_.types[s.index].results;
    if (s.single == kUnknown) return {};
    // The span points into s itself, so the BlockSig must outlive it. For a signature held in
    // ctrls_, the span is good only until that stack changes.
    return {reinterpret_cast<const ValType*>(&s.single), 1};
  }
  // A branch to a loop goes back to its start and so carries the parameters; a branch to another
  // block goes to its end and carries the results.
  std::span<const ValType> LabelTypes(const Ctrl& c) const { return c.op == 0x03 ? Params(c.sig) : Results(c.sig); }

  base::Error Fail(std::string_view what) const { return r_->Fail(what); }

  Status Push(uint8_t t) {
    // The limit counts values, not words, so a v128 counts once here, though words_ grows by two.
    if (vals_.size() >= lim_.max_height)
      return std::unexpected(Fail(fmt::format("more than {} values on the operand stack", lim_.max_height)));
    vals_.push_back(t);
    max_height_ = std::max<size_t>(max_height_, vals_.size());
    words_ += SlotWords(t);
    max_words_ = std::max(max_words_, words_);
    return {};
  }
  Status Push(ValType t) { return Push(uint8_t(t)); }
  Status PushAll(std::span<const ValType> ts) {
    for (ValType t : ts) VELMAR_TRY(Push(t));
    return {};
  }
  Result<uint8_t> Pop() {
    const Ctrl& c = ctrls_.back();
    // At the block's floor nothing is removed. Unreachable code may therefore pop without end and
    // gets a slot that matches whatever is wanted.
    if (vals_.size() == c.height) {
      if (c.unreachable) return kUnknown;
      return std::unexpected(Fail("operand stack underflow"));
    }
    uint8_t t = vals_.back();
    vals_.pop_back();
    words_ -= SlotWords(t);
    return t;
  }
  Result<uint8_t> Pop(ValType want) {
    VELMAR_ASSIGN_OR_RETURN(uint8_t t, Pop());
    // An unknown slot passes as the wanted type. The type returned is the one found, which
    // br_table relies on to put slots back as they were.
    if (t != kUnknown && t != uint8_t(want))
      return std::unexpected(
          Fail(fmt::format("type mismatch: {} where {} is wanted", ValTypeName(ValType(t)), ValTypeName(want))));
    return t;
  }
  Status PopAll(std::span<const ValType> ts) {
    // The last type of the list is on top of the stack, so the list is popped from its end.
    for (size_t i = ts.size(); i-- > 0;) VELMAR_TRY(Pop(ts[i]));
    return {};
  }
  // The caller pops the parameters first, so that height and words are recorded without them; they
  // are then pushed again as the block's own. With i32 i64 on the stack and a block taking an i64,
  // height is 1.
  Status PushCtrl(uint8_t op, BlockSig sig, uint32_t target) {
    if (ctrls_.size() >= lim_.max_depth)
      return std::unexpected(Fail(fmt::format("blocks nested deeper than {}", lim_.max_depth)));
    Ctrl c{op, sig, vals_.size(), false, target, words_, 0, kNoFix, {}};
    ctrls_.push_back(std::move(c));
    max_depth_ = std::max<size_t>(max_depth_, ctrls_.size());
    return PushAll(Params(sig));
  }
  Result<Ctrl> PopCtrl() {
    if (ctrls_.empty()) return std::unexpected(Fail("end without a block"));
    // A copy, since Results may return a span into the signature while PopAll works, and the entry
    // is removed before the caller uses it.
    Ctrl c = ctrls_.back();
    VELMAR_TRY(PopAll(Results(c.sig)));
    // After the results are popped the block must be back at its starting height; a surplus value
    // is an error even in unreachable code.
    if (vals_.size() != c.height) return std::unexpected(Fail("values left on the stack at the end of a block"));
    words_ = c.words;
    ctrls_.pop_back();
    return c;
  }
  // Call this after the transferring instruction has popped its operands and been emitted. The
  // block's remaining values are dropped, and the mark lasts until the block is popped.
  void Unreachable() {
    vals_.resize(ctrls_.back().height);
    words_ = ctrls_.back().words;
    ctrls_.back().unreachable = true;
  }
  // Depth 0 is the innermost block, and the outermost label is the function itself. The pointer is
  // good only until ctrls_ is pushed or popped.
  Result<const Ctrl*> Label(uint32_t depth) {
    if (depth >= ctrls_.size()) return std::unexpected(Fail(fmt::format("unknown label {}", depth)));
    return &ctrls_[ctrls_.size() - 1 - depth];
  }

  Result<BlockSig> ReadBlockType();
  Result<ValType> Local(uint32_t i, uint32_t& word) const;

  // Appends an instruction of the pre-decoded body unless the code is
  // unreachable; its index, or kNoFix.
  uint32_t Emit(uint16_t op, uint32_t a = 0, uint64_t b = 0) {
    // The type checks still run for dropped instructions; only the output is withheld.
    if (!live_) return kNoFix;
    f_->code.push_back({op, a, b});
    return uint32_t(f_->code.size() - 1);
  }
  uint32_t Words(std::span<const ValType> ts) const {
    uint32_t w = 0;
    for (ValType t : ts) w += ValWords(t);
    return w;
  }
  // Height and arity are in words, not values, so the pair says where in the frame the carried
  // values go and how many words to move. A forward target has pc 0 until Patch sets it.
  BranchTarget TargetOf(size_t ci) const {
    const Ctrl& c = ctrls_[ci];
    bool loop = c.op == 0x03;
    return {loop ? c.start_pc : 0, c.words, Words(LabelTypes(c)), loop};
  }
  // A branch to label depth (checked already).
  void Branch(uint16_t op, uint16_t loop_op, uint32_t depth) {
    // The fixup belongs to the destination block, not to the one containing the branch, because it
    // is resolved when the destination ends.
    size_t ci = ctrls_.size() - 1 - depth;
    BranchTarget t = TargetOf(ci);
    // Both numbers share the 64-bit operand, height in the low half: height 5 with arity 2 is
    // 0x0000000200000005.
    uint32_t at = Emit(t.loop ? loop_op : op, t.pc, uint64_t(t.height) | uint64_t(t.arity) << 32);
    if (at != kNoFix && !t.loop) ctrls_[ci].fixups.push_back(at);
  }
  // A numeric instruction; one whose right operand is the constant emitted
  // just before it takes the constant in, unless a branch lands between them.
  void EmitNumeric(uint8_t op) {
    if (live_ && FusesConstRhs(op) && !f_->code.empty() && f_->code.back().op == kOpConst &&
        barrier_ != f_->code.size()) {
      // The constant's instruction is rewritten in place and keeps its value. If a branch landed
      // between the two, one path would arrive without having run the constant; with the constant
      // at index 9, a barrier of 10 prevents the merge and the instruction is emitted on its own.
      f_->code.back().op = uint16_t(kOpConstRhs + op);
      return;
    }
    Emit(op);
  }
  // Run when a block ends, with the index of the next instruction. That index becomes the barrier,
  // since branches now land there.
  void Patch(const Ctrl& c, uint32_t target) {
    barrier_ = target;
    for (uint32_t fx : c.fixups) {
      // The top bit tells the two kinds of fixup apart: 0x80000003 is entry 3 of br_tables and 3
      // is instruction 3.
      if (fx & kTableFix)
        f_->br_tables[fx & ~kTableFix].pc = target;
      else
        f_->code[fx].a = target;
    }
    // Still set here only for an if without else: its false test then jumps straight to the end.
    // At an else the test is patched earlier, and the new entry starts with kNoFix.
    if (c.else_fix != kNoFix) f_->code[c.else_fix].a = target;
  }
  Status Unop(ValType in, ValType out) {
    VELMAR_TRY(Pop(in));
    return Push(out);
  }
  Status Binop(ValType in, ValType out) {
    VELMAR_TRY(Pop(in));
    VELMAR_TRY(Pop(in));
    return Push(out);
  }
  Status NeedMemory() {
    if (m_.memories.empty()) return std::unexpected(Fail("memory instruction without a memory"));
    return {};
  }
  Status MemArg(uint32_t natural_align);
  // MemArg must come first, because it leaves the offset in memoff_ for Emit. The same holds for
  // Store.
  Status Load(uint32_t align, ValType t) {
    VELMAR_TRY(MemArg(align));
    Emit(op_, memoff_);
    return Unop(ValType::I32, t);
  }
  Status Store(uint32_t align, ValType t) {
    VELMAR_TRY(MemArg(align));
    Emit(op_, memoff_);
    // The value lies above the address, so it is popped first.
    VELMAR_TRY(Pop(t));
    VELMAR_TRY(Pop(ValType::I32));
    return {};
  }
  Result<uint32_t> Table() {
    VELMAR_ASSIGN_OR_RETURN(uint32_t t, r_->U32());
    if (t >= m_.tables.size()) return std::unexpected(Fail(fmt::format("unknown table {}", t)));
    return t;
  }
  Status ZeroByte() {
    VELMAR_ASSIGN_OR_RETURN(uint8_t b, r_->Byte());
    if (b != 0) return std::unexpected(Fail("nonzero memory index"));
    return {};
  }
  Status Instr(uint8_t op);
  // Opens the block's record with the byte position of its opcode. The positions of its else and
  // end are filled in when those are met, through the index kept in Ctrl::target.
  uint32_t NewTarget() {
    f_->blocks.push_back({op_pos_, 0, 0});
    return uint32_t(f_->blocks.size() - 1);
  }
  Status Prefixed();
  Status Simd();
  Result<uint8_t> Lane(uint32_t lanes) {
    VELMAR_ASSIGN_OR_RETURN(uint8_t l, r_->Byte());
    if (l >= lanes) return std::unexpected(Fail(fmt::format("lane index {} of {} lanes", l, lanes)));
    return l;
  }
  // 16 immediate bytes into the function's pool; the pool index.
  Result<uint32_t> Bytes16() {
    uint64_t w[2];
    VELMAR_ASSIGN_OR_RETURN(w[0], r_->Fixed64());
    VELMAR_ASSIGN_OR_RETURN(w[1], r_->Fixed64());
    if (!live_) return 0;
    uint32_t at = uint32_t(f_->pool.size());
    f_->pool.push_back(w[0]);
    f_->pool.push_back(w[1]);
    return at;
  }

  const Module& m_;
  const DecodeLimits& lim_;
  // Must be sorted, because ref.func looks its operand up by binary search.
  std::vector<uint32_t>& refs_;  // sorted function indices that ref.func may name
  // Set by Function to a reader on its own stack frame, so it is valid only while that call runs.
  Reader* r_ = nullptr;
  struct Function* f_ = nullptr;
  uint32_t op_pos_ = 0;  // where the current instruction starts
  uint16_t op_ = 0;      // the current instruction's opcode as Function::code has it
  bool live_ = true;     // the current instruction is reachable
  // EmitNumeric compares it with the index of the next instruction. It is set at a loop's start,
  // at an else and at a block's end.
  size_t barrier_ = SIZE_MAX;  // the last instruction index a branch may land on
  uint32_t memoff_ = 0;  // the last memory argument's offset
  uint32_t words_ = 0;   // frame words: locals and operands
  uint32_t max_words_ = 0;
  std::vector<uint32_t> param_words_;  // each parameter's word offset
  std::vector<uint32_t> run_words_;    // each local run's first word offset
  std::vector<uint32_t> labels_;       // a br_table's labels
  std::vector<uint8_t> vals_;
  std::vector<Ctrl> ctrls_;
  // Types that br_table popped for one label, the top one first, waiting to be pushed back.
  std::vector<uint8_t> scratch_;
  std::vector<uint32_t> run_ends_;  // index one past each local run
  // The deepest the operand stack got, in values; max_words_ is the same peak in words and
  // includes the locals.
  size_t max_height_ = 0;
  size_t max_depth_ = 0;
};

// The first byte is looked at without being consumed, because it may be the start of an index.
// Read as a signed number, 0x40 and the one-byte value types are negative (0x7F is -1), so they
// cannot be mistaken for an index.
Result<BlockSig> Checker::ReadBlockType() {
  if (r_->done()) return std::unexpected(Fail("unexpected end"));
  uint8_t b = m_.bytes[r_->pos()];
  if (b == 0x40) {
    VELMAR_TRY(r_->Skip(1));
    return BlockSig{};
  }
  if (IsValType(b)) {
    VELMAR_TRY(r_->Skip(1));
    return BlockSig{BlockSig::kNoIndex, b};
  }
  // Signed 33-bit, so that the full unsigned 32-bit range of indices can be written as positive
  // numbers.
  VELMAR_ASSIGN_OR_RETURN(int64_t idx, r_->S33());
  if (idx < 0 || uint64_t(idx) >= m_.types.size())
    return std::unexpected(Fail(fmt::format("bad block type {}", idx)));
  return BlockSig{uint32_t(idx), kUnknown};
}

// Finds a local's type and, in word, its offset in the frame. Parameters come first with one entry
// each; the other locals are kept as runs of one type.
Result<ValType> Checker::Local(uint32_t i, uint32_t& word) const {
  if (i >= f_->num_locals) return std::unexpected(Fail(fmt::format("unknown local {}", i)));
  const FuncType& t = m_.types[f_->type];
  if (i < t.params.size()) {
    word = param_words_[i];
    return t.params[i];
  }
  // Runs are many when the body is long, so look the run up by halves.
  auto it = std::upper_bound(run_ends_.begin(), run_ends_.end(), i);
  // upper_bound finds the first run ending after i, so empty runs are passed over. With two i32
  // parameters and runs of 3 i32 and 2 v128, run_ends_ is {5, 7} and run_words_ {2, 5}: local 6 is
  // in run 1, one past its first, at word 5 + 1 * 2 = 7.
  size_t r = size_t(it - run_ends_.begin());
  uint32_t first = r == 0 ? uint32_t(t.params.size()) : run_ends_[r - 1];
  ValType vt = f_->locals[r].type;
  word = run_words_[r] + (i - first) * ValWords(vt);
  return vt;
}

Status Checker::MemArg(uint32_t natural_align) {
  VELMAR_TRY(NeedMemory());
  VELMAR_ASSIGN_OR_RETURN(uint32_t align, r_->U32());
  // Kept in a member, as callers emit it after this returns. It must be used before the next
  // memory argument is read.
  VELMAR_ASSIGN_OR_RETURN(memoff_, r_->U32());
  // Both sides are exponents of two: a 4-byte access has natural alignment 2, so a stated 3 is
  // refused while smaller ones pass.
  if (align > natural_align) return std::unexpected(Fail(fmt::format("alignment 2^{} above natural", align)));
  return {};
}

Status Checker::Prefixed() {
  using V = ValType;
  VELMAR_ASSIGN_OR_RETURN(uint32_t sub, r_->U32());
  switch (sub) {
    // Saturating float-to-int conversions.
    case 0: case 1: Emit(kOpPrefixFC + sub); return Unop(V::F32, V::I32);
    case 2: case 3: Emit(kOpPrefixFC + sub); return Unop(V::F64, V::I32);
    case 4: case 5: Emit(kOpPrefixFC + sub); return Unop(V::F32, V::I64);
    case 6: case 7: Emit(kOpPrefixFC + sub); return Unop(V::F64, V::I64);
    // The code section precedes the data section in the binary, so the number of segments has to
    // come from the separate data count section.
    case 8: {  // memory.init
      VELMAR_ASSIGN_OR_RETURN(uint32_t d, r_->U32());
      VELMAR_TRY(ZeroByte());
      VELMAR_TRY(NeedMemory());
      if (!m_.data_count) return std::unexpected(Fail("memory.init without a data count section"));
      if (d >= *m_.data_count) return std::unexpected(Fail(fmt::format("unknown data segment {}", d)));
      for (int i = 0; i < 3; ++i) VELMAR_TRY(Pop(V::I32));
      Emit(kOpPrefixFC + 8, d);
      return {};
    }
    case 9: {  // data.drop
      VELMAR_ASSIGN_OR_RETURN(uint32_t d, r_->U32());
      if (!m_.data_count) return std::unexpected(Fail("data.drop without a data count section"));
      if (d >= *m_.data_count) return std::unexpected(Fail(fmt::format("unknown data segment {}", d)));
      Emit(kOpPrefixFC + 9, d);
      return {};
    }
    // Copy names two memories and fill one, so copy reads one more zero byte and then shares the
    // rest. Both take three i32 operands.
    case 10:  // memory.copy
      VELMAR_TRY(ZeroByte());
      [[fallthrough]];
    case 11:  // memory.fill
      VELMAR_TRY(ZeroByte());
      VELMAR_TRY(NeedMemory());
      VELMAR_TRY(Pop(V::I32));
      VELMAR_TRY(Pop(V::I32));
      VELMAR_TRY(Pop(V::I32));
      Emit(kOpPrefixFC + sub);
      return {};
    // The immediates come as segment then table, and are emitted in that order as a and b. Indices
    // are checked before they are used to compare the types.
    case 12: {  // table.init elem table
      VELMAR_ASSIGN_OR_RETURN(uint32_t e, r_->U32());
      VELMAR_ASSIGN_OR_RETURN(uint32_t t, Table());
      if (e >= m_.elems.size()) return std::unexpected(Fail(fmt::format("unknown element segment {}", e)));
      if (m_.elems[e].type != m_.tables[t].elem) return std::unexpected(Fail("table.init of another type"));
      for (int i = 0; i < 3; ++i) VELMAR_TRY(Pop(V::I32));
      Emit(kOpPrefixFC + 12, e, t);
      return {};
    }
    case 13: {  // elem.drop
      VELMAR_ASSIGN_OR_RETURN(uint32_t e, r_->U32());
      if (e >= m_.elems.size()) return std::unexpected(Fail(fmt::format("unknown element segment {}", e)));
      Emit(kOpPrefixFC + 13, e);
      return {};
    }
    case 14: {  // table.copy dst src
      VELMAR_ASSIGN_OR_RETURN(uint32_t dst, Table());
      VELMAR_ASSIGN_OR_RETURN(uint32_t src, Table());
      if (m_.tables[dst].elem != m_.tables[src].elem) return std::unexpected(Fail("table.copy between types"));
      for (int i = 0; i < 3; ++i) VELMAR_TRY(Pop(V::I32));
      Emit(kOpPrefixFC + 14, dst, src);
      return {};
    }
    // The operands are the initial reference and, on top of it, the i32 count, so the count is
    // popped first. The reference must have the table's own element type.
    case 15: {  // table.grow
      VELMAR_ASSIGN_OR_RETURN(uint32_t t, Table());
      VELMAR_TRY(Pop(V::I32));
      VELMAR_TRY(Pop(m_.tables[t].elem));
      Emit(kOpPrefixFC + 15, t);
      return Push(V::I32);
    }
    case 16: {  // table.size
      VELMAR_ASSIGN_OR_RETURN(uint32_t t, Table());
      Emit(kOpPrefixFC + 16, t);
      return Push(V::I32);
    }
    case 17: {  // table.fill
      VELMAR_ASSIGN_OR_RETURN(uint32_t t, Table());
      VELMAR_TRY(Pop(V::I32));
      VELMAR_TRY(Pop(m_.tables[t].elem));
      VELMAR_TRY(Pop(V::I32));
      Emit(kOpPrefixFC + 17, t);
      return {};
    }
    default:
      return std::unexpected(Fail(fmt::format("unknown instruction 0xfc {}", sub)));
  }
}

// The 128-bit vector instructions (0xFD n). Their pre-decoded form is
// kOpPrefixFD + n with a: a memory offset or a pool index, b: a lane.
Status Checker::Simd() {
  using V = ValType;
  VELMAR_ASSIGN_OR_RETURN(uint32_t sub, r_->U32());
  // The mask only keeps the opcode within its block. The switch below tests sub unmasked, so 256
  // is refused and not taken for 0.
  const uint16_t op = uint16_t(kOpPrefixFD + (sub & 0xFF));
  auto un = [&](V in, V out) -> Status {
    Emit(op);
    return Unop(in, out);
  };
  auto bin = [&]() -> Status {
    Emit(op);
    return Binop(V::V128, V::V128);
  };
  switch (sub) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 92: case 93: {
      // Largest permitted alignment exponent by instruction: 4 for the 16-byte load, 3 for the six
      // that read 8 bytes, then 0 to 3 for the splats of 1 to 8 bytes.
      static constexpr uint8_t kAlign[11] = {4, 3, 3, 3, 3, 3, 3, 0, 1, 2, 3};
      VELMAR_TRY(MemArg(sub <= 10 ? kAlign[sub] : sub == 92 ? 2 : 3));
      Emit(op, memoff_);
      return Unop(V::I32, V::V128);
    }
    case 11:
      VELMAR_TRY(MemArg(4));
      Emit(op, memoff_);
      VELMAR_TRY(Pop(V::V128));
      VELMAR_TRY(Pop(V::I32));
      return {};
    case 84: case 85: case 86: case 87: case 88: case 89: case 90: case 91: {
      uint32_t log = (sub - 84) & 3;  // lane width 2^log bytes
      VELMAR_TRY(MemArg(log));
      // The lane index follows the memory argument in the bytes. For sub 86, log is 2, which
      // allows alignment up to 2^2 and lanes 0 to 3.
      VELMAR_ASSIGN_OR_RETURN(uint8_t l, Lane(16u >> log));
      Emit(op, memoff_, l);
      VELMAR_TRY(Pop(V::V128));
      VELMAR_TRY(Pop(V::I32));
      // The load forms give back the changed vector; the store forms leave nothing.
      return sub < 88 ? Push(V::V128) : Status{};
    }
    case 12: {
      VELMAR_ASSIGN_OR_RETURN(uint32_t at, Bytes16());
      Emit(op, at);
      return Push(V::V128);
    }
    case 13: {  // shuffle
      VELMAR_ASSIGN_OR_RETURN(uint32_t at, Bytes16());
      if (live_)
        for (int i = 0; i < 16; ++i)
          if (uint8_t(f_->pool[at + size_t(i / 8)] >> (8 * (i % 8))) >= 32)
            return std::unexpected(Fail("shuffle lane index past 31"));
      Emit(op, at);
      return Binop(V::V128, V::V128);
    }
    // The 8- and 16-bit lanes have no scalar type of their own, so their splats take an i32.
    case 15: case 16: case 17: return un(V::I32, V::V128);
    case 18: return un(V::I64, V::V128);
    case 19: return un(V::F32, V::V128);
    case 20: return un(V::F64, V::V128);
    case 21: case 22: case 23: case 24: case 25: case 26: case 27: case 28: case 29: case 30: case 31: case 32:
    case 33: case 34: {
      // Both tables are indexed by sub - 21, for the lane count and the scalar type: 29 looks at
      // entry 8 and finds 2 lanes of i64.
      static constexpr uint8_t kLanes[14] = {16, 16, 16, 8, 8, 8, 4, 4, 2, 2, 4, 4, 2, 2};
      static constexpr V kType[14] = {V::I32, V::I32, V::I32, V::I32, V::I32, V::I32, V::I32,
                                      V::I32, V::I64, V::I64, V::F32, V::F32, V::F64, V::F64};
      VELMAR_ASSIGN_OR_RETURN(uint8_t l, Lane(kLanes[sub - 21]));
      Emit(op, 0, l);
      V t = kType[sub - 21];
      bool replace = sub == 23 || sub == 26 || sub == 28 || sub == 30 || sub == 32 || sub == 34;
      if (!replace) return Unop(V::V128, t);
      // For replacement the scalar was pushed after the vector, so it is popped first.
      VELMAR_TRY(Pop(t));
      VELMAR_TRY(Pop(V::V128));
      return Push(V::V128);
    }
    case 82: {  // bitselect
      Emit(op);
      for (int i = 0; i < 3; ++i) VELMAR_TRY(Pop(V::V128));
      return Push(V::V128);
    }
    case 83: case 99: case 100: case 131: case 132: case 163: case 164: case 195: case 196:
      return un(V::V128, V::I32);
    case 107: case 108: case 109: case 139: case 140: case 141: case 171: case 172: case 173: case 203: case 204:
    case 205:
      // Shifts are not binary vector instructions: the count is a single i32 on top of the vector.
      Emit(op);
      VELMAR_TRY(Pop(V::I32));
      return Unop(V::V128, V::V128);
    case 77: case 94: case 95: case 96: case 97: case 98: case 103: case 104: case 105: case 106: case 116:
    case 117: case 122: case 124: case 125: case 126: case 127: case 128: case 129: case 135: case 136:
    case 137: case 138: case 148: case 160: case 161: case 167: case 168: case 169: case 170: case 192:
    case 193: case 199: case 200: case 201: case 202: case 224: case 225: case 227: case 236: case 237:
    case 239: case 248: case 249: case 250: case 251: case 252: case 253: case 254: case 255:
      return un(V::V128, V::V128);
    default:
      break;
  }
  // The binary ones, (v128 v128) -> v128.
  bool binary = sub == 14 || (sub >= 35 && sub <= 76) || (sub >= 78 && sub <= 81) || sub == 101 || sub == 102 ||
                (sub >= 110 && sub <= 115) || (sub >= 118 && sub <= 121) || sub == 123 || sub == 130 ||
                sub == 133 || sub == 134 || (sub >= 142 && sub <= 147) || (sub >= 149 && sub <= 153) ||
                (sub >= 155 && sub <= 159) || sub == 174 || sub == 177 || (sub >= 181 && sub <= 186) ||
                (sub >= 188 && sub <= 191) || sub == 206 || sub == 209 || (sub >= 213 && sub <= 223) ||
                (sub >= 228 && sub <= 235) || (sub >= 240 && sub <= 247);
  // Numbers in none of the lists, such as 154 and 187, end in the error below.
  if (binary) return bin();
  return std::unexpected(Fail(fmt::format("unknown instruction 0xfd {}", sub)));
}

Status Checker::Instr(uint8_t op) {
  using V = ValType;
  // The numeric instructions, by ranges of one signature; they take no
  // immediates, so the pre-decoded body keeps their opcodes.
  if (op >= 0x45 && op <= 0xC4) EmitNumeric(op);
  if (op == 0x45) return Unop(V::I32, V::I32);
  if (op >= 0x46 && op <= 0x4F) return Binop(V::I32, V::I32);
  if (op == 0x50) return Unop(V::I64, V::I32);
  if (op >= 0x51 && op <= 0x5A) return Binop(V::I64, V::I32);
  if (op >= 0x5B && op <= 0x60) return Binop(V::F32, V::I32);
  if (op >= 0x61 && op <= 0x66) return Binop(V::F64, V::I32);
  if (op >= 0x67 && op <= 0x69) return Unop(V::I32, V::I32);
  if (op >= 0x6A && op <= 0x78) return Binop(V::I32, V::I32);
  if (op >= 0x79 && op <= 0x7B) return Unop(V::I64, V::I64);
  if (op >= 0x7C && op <= 0x8A) return Binop(V::I64, V::I64);
  if (op >= 0x8B && op <= 0x91) return Unop(V::F32, V::F32);
  if (op >= 0x92 && op <= 0x98) return Binop(V::F32, V::F32);
  if (op >= 0x99 && op <= 0x9F) return Unop(V::F64, V::F64);
  if (op >= 0xA0 && op <= 0xA6) return Binop(V::F64, V::F64);
  // The conversions from 0xA7 to 0xC4 were already emitted at the top of this function, so these
  // cases check types only. The cases after them emit their own instruction.
  switch (op) {
    case 0xA7: return Unop(V::I64, V::I32);
    case 0xA8: case 0xA9: return Unop(V::F32, V::I32);
    case 0xAA: case 0xAB: return Unop(V::F64, V::I32);
    case 0xAC: case 0xAD: return Unop(V::I32, V::I64);
    case 0xAE: case 0xAF: return Unop(V::F32, V::I64);
    case 0xB0: case 0xB1: return Unop(V::F64, V::I64);
    case 0xB2: case 0xB3: return Unop(V::I32, V::F32);
    case 0xB4: case 0xB5: return Unop(V::I64, V::F32);
    case 0xB6: return Unop(V::F64, V::F32);
    case 0xB7: case 0xB8: return Unop(V::I32, V::F64);
    case 0xB9: case 0xBA: return Unop(V::I64, V::F64);
    case 0xBB: return Unop(V::F32, V::F64);
    case 0xBC: return Unop(V::F32, V::I32);
    case 0xBD: return Unop(V::F64, V::I64);
    case 0xBE: return Unop(V::I32, V::F32);
    case 0xBF: return Unop(V::I64, V::F64);
    case 0xC0: case 0xC1: return Unop(V::I32, V::I32);
    case 0xC2: case 0xC3: case 0xC4: return Unop(V::I64, V::I64);

    // The first argument is the natural alignment as an exponent of the bytes accessed, not of the
    // type: an i64 load of one byte passes 0.
    case 0x28: return Load(2, V::I32);
    case 0x29: return Load(3, V::I64);
    case 0x2A: return Load(2, V::F32);
    case 0x2B: return Load(3, V::F64);
    case 0x2C: case 0x2D: return Load(0, V::I32);
    case 0x2E: case 0x2F: return Load(1, V::I32);
    case 0x30: case 0x31: return Load(0, V::I64);
    case 0x32: case 0x33: return Load(1, V::I64);
    case 0x34: case 0x35: return Load(2, V::I64);
    case 0x36: return Store(2, V::I32);
    case 0x37: return Store(3, V::I64);
    case 0x38: return Store(2, V::F32);
    case 0x39: return Store(3, V::F64);
    case 0x3A: return Store(0, V::I32);
    case 0x3B: return Store(1, V::I32);
    case 0x3C: return Store(0, V::I64);
    case 0x3D: return Store(1, V::I64);
    case 0x3E: return Store(2, V::I64);
    case 0x3F:  // memory.size
      VELMAR_TRY(ZeroByte());
      VELMAR_TRY(NeedMemory());
      Emit(op);
      return Push(V::I32);
    case 0x40:  // memory.grow
      VELMAR_TRY(ZeroByte());
      VELMAR_TRY(NeedMemory());
      Emit(op);
      return Unop(V::I32, V::I32);

    case 0x41: {
      VELMAR_ASSIGN_OR_RETURN(int32_t v, r_->S32());
      // The cast to unsigned comes before the widening to 64 bits, so -1 is kept as
      // 0x00000000FFFFFFFF and not sign-extended.
      Emit(kOpConst, 0, uint32_t(v));
      return Push(V::I32);
    }
    case 0x42: {
      VELMAR_ASSIGN_OR_RETURN(int64_t v, r_->S64());
      Emit(kOpConst, 0, uint64_t(v));
      return Push(V::I64);
    }
    case 0x43: {
      // Float constants are carried as raw bits, so a NaN keeps its payload.
      VELMAR_ASSIGN_OR_RETURN(uint32_t v, r_->Fixed32());
      Emit(kOpConst, 0, v);
      return Push(V::F32);
    }
    case 0x44: {
      VELMAR_ASSIGN_OR_RETURN(uint64_t v, r_->Fixed64());
      Emit(kOpConst, 0, v);
      return Push(V::F64);
    }

    case 0x00:  // unreachable
      Emit(op);
      Unreachable();
      return {};
    case 0x01: return {};  // nop
    case 0x02:
    case 0x03: {
      VELMAR_ASSIGN_OR_RETURN(BlockSig sig, ReadBlockType());
      VELMAR_TRY(PopAll(Params(sig)));
      VELMAR_TRY(PushCtrl(op, sig, NewTarget()));
      // A block or loop emits no instruction of its own, so its start is simply the index of the
      // next one.
      ctrls_.back().start_pc = uint32_t(f_->code.size());
      // Branches return to the loop's start, so a constant pushed before it as a parameter must
      // not be merged with the loop's first instruction.
      if (op == 0x03) barrier_ = f_->code.size();
      return {};
    }
    case 0x04: {
      VELMAR_ASSIGN_OR_RETURN(BlockSig sig, ReadBlockType());
      VELMAR_TRY(Pop(V::I32));
      VELMAR_TRY(PopAll(Params(sig)));
      VELMAR_TRY(PushCtrl(op, sig, NewTarget()));
      // Emitted with the target still open and remembered in the new entry. If the if itself is in
      // dropped code this is kNoFix, and later steps skip the patch.
      ctrls_.back().else_fix = Emit(kOpBrUnless);
      return {};
    }
    case 0x05: {  // else
      // The entry pushed below has op 0x05, so a second else for the same if fails here.
      if (ctrls_.empty() || ctrls_.back().op != 0x04) return std::unexpected(Fail("else without if"));
      VELMAR_ASSIGN_OR_RETURN(Ctrl c, PopCtrl());
      f_->blocks[c.target].else_at = op_pos_;
      // The then branch goes on at the end; the test jumps to what follows.
      uint32_t j = Emit(kOpJump);
      if (j != kNoFix) c.fixups.push_back(j);
      // Taken after the jump has been added, so a false test lands on the else branch's first
      // instruction and not on the jump.
      if (c.else_fix != kNoFix) f_->code[c.else_fix].a = uint32_t(f_->code.size());
      barrier_ = f_->code.size();
      // A fresh entry starts the else branch with the same parameters and height, and as reachable
      // even if the then branch was not.
      VELMAR_TRY(PushCtrl(0x05, c.sig, c.target));
      // Branches out of the then branch wait for the same end, so they move to the new entry;
      // PushCtrl starts with an empty list.
      ctrls_.back().fixups = std::move(c.fixups);
      return {};
    }
    case 0x0B: {  // end
      VELMAR_ASSIGN_OR_RETURN(Ctrl c, PopCtrl());
      // An if without else passes its parameters through as its results.
      if (c.op == 0x04) {
        auto p = Params(c.sig), q = Results(c.sig);
        if (!std::equal(p.begin(), p.end(), q.begin(), q.end()))
          return std::unexpected(Fail("if without else whose parameters differ from its results"));
      }
      // For the function's own block this index is that of the kOpReturn appended below, so
      // branches to the outermost label land on the return.
      Patch(c, uint32_t(f_->code.size()));
      if (c.op != 0) {
        f_->blocks[c.target].end_at = op_pos_;
        // The block is already popped, so its results go onto the enclosing block's stack.
        VELMAR_TRY(PushAll(Results(c.sig)));
      } else {
        // Reached or not, the function's end is where its branches go.
        f_->code.push_back({kOpReturn, 0, 0});
      }
      return {};
    }
    case 0x0C: {  // br
      VELMAR_ASSIGN_OR_RETURN(uint32_t l, r_->U32());
      VELMAR_ASSIGN_OR_RETURN(const Ctrl* c, Label(l));
      VELMAR_TRY(PopAll(LabelTypes(*c)));
      Branch(kOpBr, kOpBrLoop, l);
      Unreachable();
      return {};
    }
    case 0x0D: {  // br_if
      VELMAR_ASSIGN_OR_RETURN(uint32_t l, r_->U32());
      VELMAR_ASSIGN_OR_RETURN(const Ctrl* c, Label(l));
      VELMAR_TRY(Pop(V::I32));
      auto ts = LabelTypes(*c);
      VELMAR_TRY(PopAll(ts));
      Branch(kOpBrIf, kOpBrIfLoop, l);
      // The carried values stay when the branch is not taken. They are pushed with the label's
      // types, so an unknown slot becomes known here.
      return PushAll(ts);
    }
    case 0x0E: {  // br_table
      VELMAR_ASSIGN_OR_RETURN(uint32_t n, r_->Count());
      VELMAR_TRY(Pop(V::I32));
      size_t start = r_->pos();
      // The default label comes last; read past the others to find it.
      for (uint32_t i = 0; i < n; ++i) VELMAR_TRY(r_->U32());
      VELMAR_ASSIGN_OR_RETURN(uint32_t dl, r_->U32());
      VELMAR_ASSIGN_OR_RETURN(const Ctrl* d, Label(dl));
      size_t arity = LabelTypes(*d).size();
      size_t end = r_->pos();
      // A second reader goes over the same labels once the default's arity is known, so r_ stays
      // at the end of the instruction.
      Reader again(std::span<const uint8_t>(m_.bytes), start, end);
      labels_.clear();
      for (uint32_t i = 0; i < n; ++i) {
        VELMAR_ASSIGN_OR_RETURN(uint32_t l, again.U32());
        labels_.push_back(l);
        VELMAR_ASSIGN_OR_RETURN(const Ctrl* c, Label(l));
        auto ts = LabelTypes(*c);
        if (ts.size() != arity) return std::unexpected(Fail("br_table targets of different arity"));
        // Pop and push back what was there, so unknown slots stay unknown.
        scratch_.clear();
        for (size_t k = ts.size(); k-- > 0;) {
          VELMAR_ASSIGN_OR_RETURN(uint8_t t, Pop(ts[k]));
          scratch_.push_back(t);
        }
        // scratch_ holds the top type first, so walking it backwards restores the original order.
        // Each label is thus checked against the same stack.
        for (size_t k = scratch_.size(); k-- > 0;) VELMAR_TRY(Push(scratch_[k]));
      }
      VELMAR_TRY(PopAll(LabelTypes(*d)));
      labels_.push_back(dl);
      if (live_) {
        // The entries are laid out in a row with the default last: with n = 2 the labels are at
        // first and first + 1 and the default at first + 2.
        uint32_t first = uint32_t(f_->br_tables.size());
        for (uint32_t l : labels_) {
          size_t ci = ctrls_.size() - 1 - l;
          BranchTarget t = TargetOf(ci);
          // The size before the push is the index the entry is about to get, so this line must
          // stay ahead of the push_back.
          if (!t.loop) ctrls_[ci].fixups.push_back(kTableFix | uint32_t(f_->br_tables.size()));
          f_->br_tables.push_back(t);
        }
        Emit(kOpBrTable, first, n);
      }
      Unreachable();
      return {};
    }
    case 0x0F:  // return
      VELMAR_TRY(PopAll(m_.types[f_->type].results));
      Emit(kOpReturn);
      Unreachable();
      return {};
    case 0x10: {  // call
      VELMAR_ASSIGN_OR_RETURN(uint32_t fi, r_->U32());
      if (fi >= m_.func_types.size()) return std::unexpected(Fail(fmt::format("unknown function {}", fi)));
      const FuncType& t = m_.TypeOfFunc(fi);
      VELMAR_TRY(PopAll(t.params));
      Emit(op, fi);
      return PushAll(t.results);
    }
    case 0x11: {  // call_indirect type table
      VELMAR_ASSIGN_OR_RETURN(uint32_t ti, r_->U32());
      VELMAR_ASSIGN_OR_RETURN(uint32_t tab, Table());
      if (ti >= m_.types.size()) return std::unexpected(Fail(fmt::format("unknown type {}", ti)));
      if (m_.tables[tab].elem != V::FuncRef) return std::unexpected(Fail("call_indirect through a table of externref"));
      // The table index was pushed after the arguments, so it comes off first.
      VELMAR_TRY(Pop(V::I32));
      VELMAR_TRY(PopAll(m_.types[ti].params));
      Emit(op, ti, tab);
      return PushAll(m_.types[ti].results);
    }
    case 0x1A: {  // drop
      VELMAR_ASSIGN_OR_RETURN(uint8_t t, Pop());
      Emit(kOpDrop, SlotWords(t));
      return {};
    }
    case 0x1B: {  // select
      VELMAR_TRY(Pop(V::I32));
      VELMAR_ASSIGN_OR_RETURN(uint8_t a, Pop());
      VELMAR_ASSIGN_OR_RETURN(uint8_t b, Pop());
      // An unknown slot may pass for a number. References are refused, because the form without a
      // type covers numbers and vectors only.
      bool a_num = a == kUnknown || !IsRefType(ValType(a));
      bool b_num = b == kUnknown || !IsRefType(ValType(b));
      if (!a_num || !b_num) return std::unexpected(Fail("select without a type over references"));
      if (a != b && a != kUnknown && b != kUnknown) return std::unexpected(Fail("select over two types"));
      Emit(kOpSelect, SlotWords(a == kUnknown ? b : a));
      // If one side is unknown the other decides the result; if both are, the result stays
      // unknown.
      return Push(a == kUnknown ? b : a);
    }
    case 0x1C: {  // select t
      VELMAR_ASSIGN_OR_RETURN(uint32_t n, r_->U32());
      if (n != 1) return std::unexpected(Fail("select with other than one type"));
      VELMAR_ASSIGN_OR_RETURN(uint8_t tb, r_->Byte());
      if (!IsValType(tb)) return std::unexpected(Fail(fmt::format("bad value type 0x{:02x}", tb)));
      VELMAR_TRY(Pop(V::I32));
      VELMAR_TRY(Pop(ValType(tb)));
      VELMAR_TRY(Pop(ValType(tb)));
      Emit(kOpSelect, SlotWords(tb));
      return Push(tb);
    }
    case 0x20: case 0x21: case 0x22: {  // local.get, set, tee
      VELMAR_ASSIGN_OR_RETURN(uint32_t i, r_->U32());
      uint32_t w = 0;
      VELMAR_ASSIGN_OR_RETURN(ValType t, Local(i, w));
      bool wide = t == V::V128;
      // The operand is the local's word offset, not its index, so running the body needs no lookup
      // of types. A v128 has separate opcodes because it moves two words.
      Emit(op == 0x20 ? (wide ? kOpLocalGet128 : kOpLocalGet)
                      : op == 0x21 ? (wide ? kOpLocalSet128 : kOpLocalSet) : (wide ? kOpLocalTee128 : kOpLocalTee),
           w);
      if (op == 0x20) return Push(t);
      VELMAR_TRY(Pop(t));
      // tee pops and pushes again, which checks the type while the value stays.
      return op == 0x22 ? Push(t) : Status{};
    }
    case 0x23: case 0x24: {  // global.get, set
      VELMAR_ASSIGN_OR_RETURN(uint32_t g, r_->U32());
      if (g >= m_.global_types.size()) return std::unexpected(Fail(fmt::format("unknown global {}", g)));
      const GlobalType& gt = m_.global_types[g];
      bool wide = gt.type == V::V128;
      Emit(op == 0x23 ? (wide ? kOpGlobalGet128 : kOpGlobalGet) : (wide ? kOpGlobalSet128 : kOpGlobalSet), g);
      if (op == 0x23) return Push(gt.type);
      if (!gt.mut) return std::unexpected(Fail(fmt::format("global.set of immutable global {}", g)));
      VELMAR_TRY(Pop(gt.type));
      return {};
    }
    case 0x25: {  // table.get
      VELMAR_ASSIGN_OR_RETURN(uint32_t t, Table());
      Emit(op, t);
      return Unop(V::I32, m_.tables[t].elem);
    }
    case 0x26: {  // table.set
      VELMAR_ASSIGN_OR_RETURN(uint32_t t, Table());
      Emit(op, t);
      VELMAR_TRY(Pop(m_.tables[t].elem));
      VELMAR_TRY(Pop(V::I32));
      return {};
    }
    case 0xD0: {  // ref.null
      VELMAR_ASSIGN_OR_RETURN(uint8_t tb, r_->Byte());
      if (tb != 0x70 && tb != 0x6F) return std::unexpected(Fail(fmt::format("bad reference type 0x{:02x}", tb)));
      // A null reference is the constant 0; ref.func below stores its index plus one, so function
      // 0 is distinct from null.
      Emit(kOpConst, 0, 0);
      return Push(tb);
    }
    case 0xD1: {  // ref.is_null
      VELMAR_ASSIGN_OR_RETURN(uint8_t t, Pop());
      if (t != kUnknown && !IsRefType(ValType(t))) return std::unexpected(Fail("ref.is_null of a number"));
      Emit(op);
      return Push(V::I32);
    }
    case 0xD2: {  // ref.func
      VELMAR_ASSIGN_OR_RETURN(uint32_t fi, r_->U32());
      if (fi >= m_.func_types.size()) return std::unexpected(Fail(fmt::format("unknown function {}", fi)));
      if (!std::binary_search(refs_.begin(), refs_.end(), fi))
        return std::unexpected(Fail(fmt::format("ref.func of function {}, not declared", fi)));
      Emit(kOpConst, 0, uint64_t(fi) + 1);
      return Push(V::FuncRef);
    }
    case 0xFC: return Prefixed();
    case 0xFD: return Simd();
    default:
      return std::unexpected(Fail(fmt::format("unknown instruction 0x{:02x}", op)));
  }
}

// Checks one body and fills in its pre-decoded form and its sizes. State left by the previous body
// is reset here, including after no more than a partial run.
Status Checker::Function(struct Function& f) {
  Reader r(std::span<const uint8_t>(m_.bytes), f.body_begin, f.body_end);
  r_ = &r;
  f_ = &f;
  vals_.clear();
  ctrls_.clear();
  run_ends_.clear();
  const FuncType& ft = m_.types[f.type];
  uint32_t at = uint32_t(ft.params.size());
  // Each entry is the running total including the parameters, so the ends can be compared directly
  // with a local's index.
  for (const LocalRun& run : f.locals) run_ends_.push_back(at += run.count);
  // Word offsets of the locals: a v128 takes two words. Counts are bounded by
  // max_locals, so the sums stay far below 2^32.
  param_words_.clear();
  run_words_.clear();
  uint32_t w = 0;
  for (ValType t : ft.params) {
    param_words_.push_back(w);
    w += ValWords(t);
  }
  f.param_words = w;
  for (const LocalRun& run : f.locals) {
    run_words_.push_back(w);
    w += run.count * ValWords(run.type);
  }
  f.local_words = w;
  f.result_words = Words(ft.results);
  // The operands lie directly above the locals in the frame, so counting starts at their size and
  // the peak covers both.
  words_ = max_words_ = w;
  f.code.clear();
  barrier_ = SIZE_MAX;
  f.br_tables.clear();
  f.pool.clear();
  max_height_ = 0;
  max_depth_ = 0;
  // The function is the outermost block, ended by its final `end`.
  f.blocks.clear();
  // Pushed by hand, because PushCtrl would put the parameters on the operand stack, whereas they
  // are locals here. With op 0 a branch to this label carries the function's results.
  ctrls_.push_back({0, BlockSig{}, 0, false, kNoTarget, words_, 0, kNoFix, {}});
  BlockSig fsig{f.type, kUnknown};
  ctrls_.back().sig = fsig;
  max_depth_ = 1;
  // The loop stops when the final end pops the function's entry. A body that runs out of bytes
  // first fails in r.Byte().
  while (!ctrls_.empty()) {
    op_pos_ = uint32_t(r.pos());
    VELMAR_ASSIGN_OR_RETURN(uint8_t op, r.Byte());
    // Decided before the instruction runs, so a branch that makes the rest unreachable is still
    // emitted itself.
    live_ = !ctrls_.back().unreachable;
    op_ = op;
    VELMAR_TRY(Instr(op));
  }
  if (!r.done()) return std::unexpected(r.Fail("instructions after the function's end"));
  f.max_height = uint32_t(max_height_);
  f.max_depth = uint32_t(max_depth_);
  f.frame_words = max_words_;
  return {};
}

}  // namespace

// Checks the bodies in order and stops at the first that fails. Besides checking, it fills in the
// pre-decoded body, block records and frame sizes of each function it passes.
base::Status ValidateCode(Module& m, const DecodeLimits& limits) {
  // Functions that ref.func may name: those referenced outside function
  // bodies, in globals, element segments and exports.
  std::vector<uint32_t> refs;
  for (const Global& g : m.globals)
    if (g.init.op == ConstExpr::Op::RefFunc) refs.push_back(g.init.index);
  for (const ElemSegment& s : m.elems)
    for (const ConstExpr& e : s.init)
      if (e.op == ConstExpr::Op::RefFunc) refs.push_back(e.index);
  for (const Export& e : m.exports)
    if (e.kind == ExternKind::Func) refs.push_back(e.index);
  // Sorted for the binary search in ref.func; duplicates, as from a function both exported and
  // listed in a segment, are dropped.
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());

  Checker c(m, limits, refs);
  for (size_t i = 0; i < m.functions.size(); ++i) {
    auto st = c.Function(m.functions[i]);
    // Imported functions come first in the index space, so their number is added to name the
    // function as the module does: with 3 imports the first body is function 3.
    if (!st) return std::unexpected(base::Error::Wrap(fmt::format("wasm: function {}", m.num_imported_funcs + i), st.error()));
  }
  return {};
}

}  // namespace rovel::wasm
