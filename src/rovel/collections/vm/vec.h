// Columns of a batch for the vector engine: `Vec` (one value per row as states and
// payloads, a two-plane row mask, a raw plane of fixed-width integers, dictionary
// codes, or a constant), `ListColumn` (the list values of one attribute in a typed
// flattened form), `VecScratch` (the reusable state of one vector evaluation), and
// the interfaces through which columnar storage feeds the engine: `ColumnSource`,
// `ListColumnSource` and `DictResolver`.
//
// Threads: a Vec and a VecScratch serve one evaluation on one thread at a time. A
// ListColumn, a DictResolver and a raw plane are read-only while the engine uses
// them and may be shared between threads.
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
#include "rovel/evaluator.h"
#include "rovel/value.h"

namespace rovel::vm {

// Row state codes of a Vec in data form.
enum : uint8_t {
  kStInt = 0,
  kStReal = 1,
  kStBool = 2,
  kStUndef = 3,
  kStError = 4,
  kStString = 5,
  kStCode = 6,
};

// Mask states, as (Hi, Lo) bit pairs: 0 false, 1 true, 2 undefined, 3 error.
enum : uint8_t { kMaskFalse = 0, kMaskTrue = 1, kMaskUndef = 2, kMaskError = 3 };

inline constexpr int64_t MaskWords(int64_t n) { return n <= 0 ? 0 : (n + 63) / 64; }

struct DictRange {
  int64_t lo = 0;
  int64_t hi = 0;
  bool ok = false;
};

// A sorted string dictionary of a coded column. Entries are sorted by
// CompareStringsFold, so the entries equal to s (ignoring ASCII case) are one range.
class DictResolver {
 public:
  // The entry's string (valid while the resolver lives), false outside [0, Len()).
  virtual std::pair<std::string_view, bool> At(int64_t code) const = 0;
  virtual int64_t Len() const = 0;
  // [lo, hi): codes of the entries equal to s; a code below lo holds a smaller string
  // and one at or above hi a larger one. ok false when it cannot answer.
  virtual DictRange Range(std::string_view s) const = 0;

 protected:
  ~DictResolver() = default;
};

struct Vec {
  int64_t n = 0;
  std::vector<int64_t> I;
  std::vector<std::string> S;
  std::vector<uint8_t> St;
  std::vector<uint64_t> Hi;
  std::vector<uint64_t> Lo;
  // Raw plane, borrowed (kept alive by RawOwner when that is set); never written.
  std::span<const uint8_t> Raw;
  std::shared_ptr<const void> RawOwner;
  int64_t RawWidth = 0;
  bool RawUnsigned = false;
  bool RawReal = false;
  const DictResolver* Dict = nullptr;  // borrowed; resolves state-6 rows
  bool Const = false;
  bool Mask = false;

  int64_t Len() const { return n; }
  bool isRaw() const { return !Mask && !Raw.empty(); }
  void dropRaw() {
    Raw = {};
    RawOwner.reset();
  }

  // The widened raw word of row i (row 0 when constant).
  int64_t rawWord(int64_t i) const;

  Value value(int64_t i) const;
  Value valueData(int64_t i) const;
  struct cell {
    uint8_t state = kStUndef;
    int64_t bits = 0;
    std::string_view str;
  };
  // Row i as a state (0 integer, 1 real, 2 boolean, 3 undefined, 4 error, 5 string)
  // and payload, dictionary codes resolved.
  cell Cell(int64_t i) const;
  std::pair<std::string_view, bool> str(int64_t i) const;
  double Float(int64_t i) const;
  bool IsTrue(int64_t i) const;
  int64_t CountTrue(std::span<const uint64_t> sel) const;
  bool CopyElem(int64_t i, const Vec* src, int64_t j);
  void SetInt(int64_t i, int64_t v);
  void SetReal(int64_t i, double v);
  void SetString(int64_t i, std::string_view v);
  void SetBool(int64_t i, bool v);
  bool setValueData(int64_t i, const Value& v);
  // The mask state of row i in mask form.
  uint8_t maskState(int64_t i) const {
    auto w = static_cast<size_t>(i >> 6);
    int b = static_cast<int>(i & 63);
    return static_cast<uint8_t>((((Hi[w] >> b) & 1) << 1) | ((Lo[w] >> b) & 1));
  }

  void ensureInts();
  void toMask();
  void toData();
  void materialize();
  // Every row the mask state `s` (planes sized, tail bits clear); mask form.
  void fillMaskConst(uint8_t s);
  // Clears the bits of rows at or beyond n in the last word of both planes.
  void clearTail();
};

// The little-endian element of `width` bytes (1 to 8) at p, sign-extended unless
// isUnsigned.
int64_t widenTyped(const uint8_t* p, int64_t width, bool isUnsigned);
// A Vec of n rows, every row undefined; no planes.
std::unique_ptr<Vec> NewVec(int64_t n);
// The same with both planes.
std::unique_ptr<Vec> NewColumnVec(int64_t n);
// True when the processor has the wide comparison kernels for raw planes of this
// width (1, 2 or 4 bytes with AVX2); loaders supply raw planes only then.
bool RawColumnUseful(int64_t width);
// Resizes *v to n rows in place when its capacities suffice (flags cleared, contents
// left), else replaces it by a new Vec of zeroed rows (state 0).
void fitVec(std::unique_ptr<Vec>& v, int64_t n);
bool copyVec(Vec* dst, const Vec* src);
// undefined 2, error 3, a boolean 0 or 1; false for any other kind.
std::pair<uint8_t, bool> valueToMaskState(const Value& v);

// The list values of one attribute over a batch.
struct ListColumn {
  int64_t N = 0;
  std::vector<uint8_t> Present;  // bit per row
  std::vector<uint8_t> Offs;     // N + 1 little-endian u32
  uint8_t Kind = 0;              // 0 integers, 1 reals, 2 booleans, 5 dictionary strings
  std::vector<uint8_t> Fixed;
  std::vector<uint8_t> Bits;
  std::vector<std::string> Dict;
  std::vector<uint8_t> Codes;
  int64_t CodeWidth = 1;
  std::vector<uint8_t> Valid;  // empty: every element valid
  std::unordered_map<int64_t, Value> Except;
  std::vector<uint8_t> Other;

  bool Has(int64_t r) const;
  std::pair<uint32_t, uint32_t> Bounds(int64_t r) const;
  Value Elem(int64_t e) const;
  int64_t code(int64_t e) const;
  bool defined(int64_t e) const;
};

class ColumnSource {
 public:
  // Fills `out` (already sized to the batch, flags cleared) with the attribute's value
  // in every row; false when the column cannot be supplied.
  virtual bool LoadColumn(std::string_view name, ast::AttributeScope scope, Vec* out) = 0;

 protected:
  ~ColumnSource() = default;
};

class ListColumnSource {
 public:
  virtual std::pair<const ListColumn*, bool> LoadListColumn(std::string_view name,
                                                            ast::AttributeScope scope) = 0;

 protected:
  ~ListColumnSource() = default;
};

// A row mask of MaskWords(n) words, row r at bit r % 64 of word r / 64. Masks are
// held by pointer so that the regions that borrow one see it where it was made.
using RowMask = std::vector<uint64_t>;
using MaskPtr = std::unique_ptr<RowMask>;

// One open path: the live mask narrowed until instruction `end`.
struct pathRegion {
  int32_t end = 0;
  RowMask* saved = nullptr;  // live mask before the path (null: every row)
  bool savedAll = true;
  int64_t savedCount = 0;
  MaskPtr owned;  // released when the path closes; may be null
};

// One value conditional awaiting its join: an elvis (cond and tern clear), the branch
// of ifThenElse (cond), or a ternary (cond and tern).
struct blendPending {
  int64_t target = 0;
  int64_t base = 0;
  bool cond = false;
  bool tern = false;
  int32_t bounds[5] = {};
  MaskPtr masks[4];
  int64_t nextPath = 0;
};

// One statement if awaiting its join.
struct predPending {
  int32_t elseAt = 0;
  int32_t end = 0;
  uint8_t arm = 0;  // 1 once the else arm has begun
  MaskPtr thenMask;
  MaskPtr elseMask;
  RowMask* outer = nullptr;  // live mask at entry, shared
};

// One running while loop.
struct loopRegion {
  int32_t header = 0;
  int32_t end = 0;
  RowMask* outer = nullptr;  // live mask at entry, shared
  bool outerAll = true;
  int64_t outerCount = 0;
  MaskPtr owned;  // the mask of the current trip
  int64_t iterCost = 0;
  int64_t trips = 0;
  int64_t chargeIn = 0;
};

struct condTargets;  // program.h

// The reusable working state of one vector evaluation.
struct VecScratch {
  std::vector<std::unique_ptr<Vec>> stack;  // entries beyond depth kept for reuse
  int64_t depth = 0;
  int64_t n = 0;
  bool script = false;

  int64_t perRecord = 0;
  std::vector<int64_t> laneWork;
  int64_t maxLaneWork = 0;
  bool laneDirty = false;

  std::unique_ptr<Evaluator> ev;
  std::vector<uint64_t> codeBits;
  std::vector<Value> argbuf;
  std::vector<blendPending> blends;

  std::vector<std::unique_ptr<Vec>> locals;
  std::vector<bool> localsSet;

  // Live state: `live` null means every row. baseLive is set once predicates are
  // initialised (programs with statements).
  RowMask* live = nullptr;
  MaskPtr baseLive;
  MaskPtr faulted;
  std::vector<predPending> preds;
  std::vector<MaskPtr> maskPool;  // free row masks
  bool liveAll = true;
  bool anyFault = false;
  std::vector<pathRegion> paths;
  int64_t liveCount = 0;
  int64_t charge = 0;
  int64_t spanStart = 0;
  std::vector<int32_t> vopsBuf;
  std::vector<loopRegion> loops;

  std::vector<std::unique_ptr<Vec>> colCache;
  std::vector<bool> colValid;
  std::vector<bool> colCheap;

  // Drops every string the stack's Vecs hold; the Vecs stay for reuse.
  void Release();
  Vec* push();
  void reset(int64_t rows);
  Vec* top() { return stack[static_cast<size_t>(depth - 1)].get(); }

  // Control flow (vec_control.cc). Operations that return an index give -1 when the
  // evaluation must give up; `vops` are the program's charged-instruction prefixes.
  MaskPtr takeMask();
  void releaseMask(MaskPtr& m);
  bool isLive(int64_t row) const {
    return !live || ((*live)[static_cast<size_t>(row >> 6)] >> (row & 63)) & 1;
  }
  void setLive(RowMask* m);
  void flush(std::span<const int32_t> vops, int64_t t);
  void resetPredicates();
  void initPredicates();
  void openPathAs(std::span<const int32_t> vops, int64_t at, int32_t end, RowMask* mask, MaskPtr owned);
  void endPaths(std::span<const int32_t> vops, int64_t at);
  // The next index and whether to continue there instead of at `at`.
  std::pair<int64_t, bool> condPathAt(std::span<const int32_t> vops, int64_t at);
  bool applyBlends(int64_t at);
  bool blend(blendPending& p);
  // Short-circuit test at I with target A on the top of the stack.
  int64_t shortCircuit(std::span<const int32_t> vops, int64_t at, int32_t target, bool isAnd);
  int64_t elvisTest(std::span<const int32_t> vops, int64_t at, int32_t target);
  // ifThenElse (tern false) or ternary test at I; false gives up.
  bool openValueCond(int64_t at, const condTargets& c, bool tern);
  int64_t enterIf(std::span<const int32_t> vops, int64_t at, const condTargets& c);
  int64_t beginElseArm();
  int64_t joinIf();
  int64_t jmpVoid(std::span<const int32_t> vops, int64_t at, int32_t target);
  int64_t stepLoop(std::span<const int32_t> vops, int64_t at, const condTargets& c);
  int64_t endLoop();
  bool maskedStore(int32_t slot);
  void applyFaults(Vec& result);
  // Fused list functions (vec_lists.cc). For argc 2 the first argument is the top of
  // the stack and the result takes its slot; for argc 1 the result is pushed. False
  // gives up the evaluation.
  bool listCall(Evaluator& ev, std::string_view name, int argc, const ListColumn& lc);
  bool listMember(Evaluator& ev, bool identical, const ListColumn& lc, Vec& v, Vec& out);
  bool listGeneric(Evaluator& ev, std::string_view name, const ListColumn& lc, const Vec* v, Vec& out);
  bool listExceptions(Evaluator& ev, std::string_view name, const ListColumn& lc, const Vec* v, Vec& out);

  // Rows of v that are undefined, bits at or beyond n clear.
  static void undefinedPlanes(const Vec& v, RowMask& out, int64_t n);
  // Each row below n into t, f, u or e by its condition state.
  static void condStatePlanes(const Vec& v, int64_t n, RowMask& t, RowMask& f, RowMask& u, RowMask& e);

 private:
  // The blend of values that are all in mask form, into out's planes.
  bool blendMasks(blendPending& p, Vec* first, Vec* const* arms, int64_t count, Vec& out);
  // A path over `rows` from at + 1 to target when it has a row; otherwise continues
  // at target, the instructions between run for no row.
  int64_t pathOrSkip(std::span<const int32_t> vops, int64_t at, int32_t target, MaskPtr rows);
  // Rows of the popped statement condition `c` (mask form) that are live and
  // undefined or error join `faulted`; pending predicates lose them.
  void markFaults(const Vec& c);
};

}  // namespace rovel::vm
