// The two forms of a compiled record-language expression or script: the stack form
// `Program` (flat `Instr` list plus side tables), written by the expression and script
// compilers and run by the stack interpreter, and the register form `RegProgram`
// lowered from it. Also the charged-instruction sets, the step budget, the condition
// states branches turn on, and the run-time `Fault` of a script condition.
//
// Threads: a Program or RegProgram is immutable once built and may be read by any
// number of threads at once; everything here is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/value.h"

namespace rovel {
class Evaluator;
}

namespace rovel::vm {

inline constexpr int64_t defaultStepBudget = int64_t{1} << 22;  // 4,194,304

// Stack opcodes, numbered as the instruction set fixes them.
enum Opcode : uint8_t {
  OpConst = 0,
  OpTrue = 1,
  OpFalse = 2,
  OpUndefined = 3,
  OpError = 4,
  OpRef = 5,
  OpBinary = 6,
  OpUnary = 7,
  OpAndTest = 8,
  OpOrTest = 9,
  OpAnd = 10,
  OpOr = 11,
  OpElvis = 12,
  OpStrListMember = 13,
  OpJump = 14,
  OpBranch = 15,
  OpCall = 16,
  OpDelegate = 17,
  OpMember = 18,
  OpLoadLocal = 19,
  OpStoreLocal = 20,
  OpBranchStmt = 21,
  OpGoto = 22,
  OpFault = 23,
  OpAliasRef = 24,
  OpGuardContainer = 25,
  OpSubscript = 26,
  OpTernaryTest = 27,
  OpTernaryTrue = 28,
  OpTernaryFalse = 29,
  OpMakeList = 30,
  OpSelect = 31,
  OpStrcatStep = 32,
};

// Register opcodes.
enum RegOp : uint8_t {
  RegNop = 0,
  RegConst = 1,
  RegTrue = 2,
  RegFalse = 3,
  RegUndefined = 4,
  RegError = 5,
  RegRef = 6,
  RegBinary = 7,
  RegUnary = 8,
  RegAnd = 9,
  RegOr = 10,
  RegCall = 11,
  RegMember = 12,
  RegStrListMember = 13,
  RegDelegate = 14,
  RegMove = 15,
  RegAndTest = 16,
  RegOrTest = 17,
  RegJump = 18,
  RegFault = 19,
  RegBranch = 20,
  RegElvis = 21,
  RegGuardContainer = 22,
  RegSubscript = 23,
  RegTernaryTest = 24,
  RegTernaryTrue = 25,
  RegTernaryFalse = 26,
  RegMakeList = 27,
  RegSelect = 28,
  RegStrcatStep = 29,
};

// One 64-bit mask per form, tested once per instruction.
inline constexpr uint64_t kChargedStackOps =
    0xFFull | (1ull << 10) | (1ull << 11) | (1ull << 13) | (1ull << 16) | (1ull << 17) |
    (1ull << 18) | (1ull << 26) | (1ull << 30) | (1ull << 31) | (1ull << 32);
inline constexpr uint64_t kChargedRegOps =
    (0x3FFFull << 1) | (1ull << 23) | (1ull << 27) | (1ull << 28) | (1ull << 29);

inline constexpr bool isChargedOp(uint8_t op) { return op < 64 && ((kChargedStackOps >> op) & 1); }
inline constexpr bool isChargedRegOp(uint8_t op) { return op < 64 && ((kChargedRegOps >> op) & 1); }

struct Instr {
  Opcode Op = OpUndefined;
  int32_t A = 0;
};

struct RegInstr {
  RegOp Op = RegNop;
  int32_t Dst = 0;
  int32_t A = 0;
  int32_t B = 0;
  int32_t Imm = 0;
  int32_t Args = 0;
  int32_t T = 0;
};

// Condition states as branches number them: 0 true, 1 false, 2 undefined, 3 error.
enum CondState : int { kCondTrue = 0, kCondFalse = 1, kCondUndefined = 2, kCondError = 3 };

// `level` is where the tree evaluator meets the node: its nesting in the expression
// (1 for the root). Evaluating at that depth makes values that hold themselves meet
// the depth limit where they meet it in the tree evaluator.
struct refInfo {
  std::string name;  // as written
  std::shared_ptr<const ast::AttributeReference> node;
  ast::AttributeScope scope = ast::ScopeNone;
  bool curTime = false;
  int32_t level = 1;
};

struct aliasRef {
  int64_t alias = 0;
  std::string name;
  ast::ExprPtr node;  // the select expression it came from
  int32_t level = 1;
};

struct localBind {
  std::string name;
  int32_t reg = 0;
};

// The implementation of a script built-in: value and work.
struct StepResult {
  Value value;
  int64_t work = 0;
};
using scriptFn = StepResult (*)(Evaluator& ev, std::span<const Value> args);

struct funcInfo {
  std::string name;  // lower case
  int argc = 0;
  scriptFn fn = nullptr;  // null: the function library by name
  bool script = false;
};

struct condTargets {
  int32_t onFalse = 0;
  int32_t onUndef = 0;
  int32_t onError = 0;
  int32_t end = 0;
  bool loop = false;
  int32_t header = 0;
  int32_t trueEnd = 0;
};

enum class FaultClass : uint8_t { None = 0, Condition = 1 };
enum class FaultCause : uint8_t { Undefined = 1, ErrorValue = 2, NoTruth = 3 };

std::string String(FaultClass c);
std::string describe(FaultCause c);

struct faultSite {
  FaultClass klass = FaultClass::None;  // `class` in the documents
  std::string kind;                     // "if", "while", "for"
  int ord = 0;
};

struct Fault {
  FaultClass Class = FaultClass::None;
  FaultCause Cause = FaultCause::Undefined;
  std::string Where;

  // "%s fault at %s: %s" of the class text, Where and the cause text.
  std::string Error() const;
};
// The text of a possibly missing fault: empty for none.
std::string FaultError(const Fault* f);

// Member sets are defined with their lookups; programs only hold them.
struct memberSet;
struct strListSet;

// Lower-cased alias name to alias position.
using AliasIndex = std::unordered_map<std::string, int64_t>;

// What the interpreter runs for an OpBinary / OpUnary operand, resolved once at
// compile time so that no operator text is parsed per record.
struct opKind {
  enum Kind : uint8_t { kBinary, kUnary, kPlusAssign, kUnknown } kind = kUnknown;
  uint8_t code = 0;  // ast::BinaryOperator or ast::UnaryOperator
};

struct Program {
  std::vector<Instr> code;
  std::vector<Value> consts;
  std::vector<std::string> ops;
  std::vector<refInfo> refs;
  std::vector<aliasRef> aliasRefs;
  std::vector<ast::ExprPtr> nodes;
  std::vector<int32_t> nodeLevels;  // beside `nodes`: the nesting of each (see refInfo)
  std::vector<std::vector<localBind>> nodeLocals;
  std::vector<funcInfo> funcs;
  std::vector<condTargets> conds;
  std::vector<std::string> selAttrs;
  std::vector<std::shared_ptr<const memberSet>> members;
  std::vector<std::shared_ptr<const strListSet>> strLists;
  std::vector<faultSite> faultSites;
  std::vector<std::string> locals;
  std::vector<int32_t> vops;
  std::vector<int32_t> refSlots;
  int32_t nColSlots = 0;
  bool hasStatements = false;
  bool script = false;
  bool hasLoopJump = false;
  bool hasTailCall = false;
  std::vector<std::string> readAttrs;
  ast::ExprPtr expr;
  std::shared_ptr<const AliasIndex> aliases;
  int64_t now = 0;
  bool foldNow = false;
  // One entry per `ops` entry (same index).
  std::vector<opKind> opKinds;

  int64_t Len() const { return static_cast<int64_t>(code.size()); }
  const std::vector<std::string>& ReadAttrs() const { return readAttrs; }
  Fault faultAt(int32_t site, const Value& offending) const;
  // Appends an operator text to `ops` (and its resolved kind); returns its index.
  // `outside` marks a text outside the language kept from a stored record: it stays
  // unknown (and so evaluates as the tree does) even when it reads like "+=".
  int32_t addOp(std::string_view text, bool unary, bool outside = false);
};

struct RegProgram {
  std::vector<RegInstr> code;
  std::vector<std::vector<int32_t>> args;
  std::vector<condTargets> conds;
  int32_t nregs = 0;
  int32_t res = -1;
  std::shared_ptr<const Program> src;
  std::vector<int32_t> localRegs;
  std::vector<std::vector<localBind>> nodeLocals;

  int64_t Len() const { return static_cast<int64_t>(code.size()); }
  int32_t NumRegs() const { return nregs; }
  const std::shared_ptr<const Program>& Source() const { return src; }
};

// Condition state of a value (see CondState).
int conditionState(const Value& v);

// The nesting of delegated node i; 1 where the program does not say.
inline int32_t nodeLevel(const Program& p, size_t i) { return i < p.nodeLevels.size() ? p.nodeLevels[i] : 1; }

// Entry i: charged instructions among the first i; one entry more than `code`.
std::vector<int32_t> vopPrefix(const std::vector<Instr>& code);

// Column slots: references (not CurrentTime) whose lower-case name and scope occur
// more than once share a slot, numbered by first occurrence; others get -1.
std::pair<std::vector<int32_t>, int32_t> colSlots(const std::vector<refInfo>& refs);

}  // namespace rovel::vm
