// Numeric predicates on base-schema fields and the narrowing of a columnar
// block's candidate rows by them: comparisons compiled from a query's exact
// probes, lowered to integer tests where a whole block can be compared at
// once (wide vector kernels where the processor has them), the candidate
// bitset, and the record-level check for rows the columns cannot serve.
//
// Nothing here guesses: every operation answers exactly or reports that it
// cannot (false), and the caller declines its whole strategy. Predicates are
// read-only once built and may be shared by workers; a candSet and a
// predScratch belong to one worker.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/columnar/num_col.h"
#include "rovel/collections/vm/probe.h"
#include "rovel/collections/wire/access.h"

namespace rovel::collections {

// One comparison of a value x with a literal v. The negated operators are
// plain negations of the IEEE comparisons (true when either side is NaN).
struct numCmpFn {
  int code = 0;  // index into kNumCmpOps
  double v = 0;
  bool operator()(double x) const {
    switch (code) {
      case 0: return x < v;
      case 1: return x <= v;
      case 2: return x > v;
      case 3: return x >= v;
      case 4: return x == v;
      case 5: return x != v;
      case 6: return !(x < v);
      case 7: return !(x <= v);
      case 8: return !(x > v);
      default: return !(x >= v);
    }
  }
};
inline constexpr std::string_view kNumCmpOps[] = {"<", "<=", ">", ">=", "==", "!=", "!<", "!<=", "!>", "!>="};
// nullopt for any other operator text ("in", "is", "=?=" among them).
std::optional<numCmpFn> numCmp(std::string_view op, double v);

struct intTest {
  std::string op;  // "<", "<=", ">", ">=", "==", "!="
  std::int64_t lit = 0;
  bool operator==(const intTest&) const = default;
};
// The integer form of comparisons on an integer column, all or nothing.
std::optional<std::vector<intTest>> lowerIntTests(const std::vector<zoneTest>& tests);

// The field id of an attribute that is not interned.
inline constexpr std::uint32_t kNoAttrID = ~std::uint32_t{0};

struct fieldPred {
  std::uint32_t fieldID = 0;
  std::string name;             // the attribute as the query wrote it first
  std::vector<numCmpFn> cmps;   // conjunction, probe order
  std::vector<zoneTest> tests;  // one per comparison
  std::vector<intTest> ints;    // valid when intOK
  bool intOK = false;
  bool ct = false;  // exact only on records proven free of CurrentTime
  std::vector<vm::Probe> probes;
  bool eval(double x) const {
    for (const numCmpFn& c : cmps) {
      if (!c(x)) return false;
    }
    return true;
  }
};

// Candidate rows of one block: row r is bit r % 64 of word r / 64; bits at
// and past n are zero. Storage is reused and only grows.
struct candSet {
  std::vector<std::uint64_t> w;
  int n = 0;
  std::int64_t live = 0;
  void reset(int rows);
  void setAll(int rows);
  void andPlane(const std::vector<std::uint64_t>& plane);
  bool test(int r) const { return (w[static_cast<std::size_t>(r) / 64] >> (r % 64)) & 1; }
  void clear(int r);
  void recount();
  std::size_t words() const { return (static_cast<std::size_t>(n) + 63) / 64; }
};

// The cell of a block row read from its stored record, for the rows of a
// converted segment whose escaped value may sit in the record's remnant,
// which the columns cannot see (cell statuses as numCol::cell).
using rowCellFn = std::function<std::pair<colVal, int>(int row, std::uint32_t id, std::string_view name)>;

// An escaped cell: from the block's cold tail, else from the record.
std::pair<colVal, int> escapedCell(const columnarBlock& b, int r, std::uint32_t id, std::string_view name,
                                   BlockCache* cache, const rowCellFn& fallback);

struct predScratch {
  // Set per block by the caller; empty: undecided cells stay undecided.
  rowCellFn fallback;
  std::vector<std::int64_t> ints;
  std::vector<std::uint64_t> plane, alt;
  // Whether planes may be compared by the wide kernels (tests force the
  // scalar path to compare the two).
  bool simd = true;
  void size(int rows);
};

// Whether every field has a slot the block can read: a hot slot, or a cold
// one with a loadable cold stream.
bool numColsReadable(const columnarBlock& b, const std::vector<int>& fields, BlockCache* cache);

// Narrows cand to the rows whose field k value satisfies pred.
bool narrowByField(const columnarBlock& b, int k, BlockCache* cache, candSet& cand, predScratch& sc,
                   const fieldPred& pred);
// The plane of rows whose slot value passes every integer test (escaped
// rows' slots are meaningless here; callers correct them).
bool comparePlane(const columnarBlock& b, int k, BlockCache* cache, const std::vector<intTest>& ints,
                  predScratch& sc);
bool fixEscapedPlane(const columnarBlock& b, int k, BlockCache* cache, candSet& cand,
                     std::vector<std::uint64_t>& plane, const fieldPred& pred, const rowCellFn& fallback = nullptr);
bool narrowByRecord(const columnarBlock& b, int k, BlockCache* cache, const fieldPred& pred, candSet& cand,
                    predScratch& sc);
bool narrowByScan(const columnarBlock& b, int k, BlockCache* cache, candSet& cand, const fieldPred& pred,
                  const rowCellFn& fallback = nullptr);

// Whether no row of the block has its field k value outside the slot.
bool slotEscapeFree(const columnarBlock& b, int k);
// Whether row r's field k value lives outside its slot.
bool slotEscaped(const columnarBlock& b, int k, int r);
// Whether no row of cand has its field k value outside the slot.
bool candEscapeFree(const columnarBlock& b, int k, const candSet& cand);

// The value node of an attribute in a whole encoded record (interned ids or
// inline names); nullopt when absent.
std::optional<std::string_view> recordAttr(std::string_view rec, std::uint32_t id, std::string_view name);

// One predicate's verdict on its attribute's node (none: absent): 1 holds,
// 0 fails, -1 undecided (an expression).
int nodeVerdict(const fieldPred& p, std::optional<std::string_view> node);

// Whether a record satisfies every predicate, and whether that could be
// told without evaluating an expression (ok false: the caller declines).
std::pair<bool, bool> wirePredsMatch(std::string_view rec, const std::vector<fieldPred>& preds);

// The predicates' names prepared for records with inline names, which one
// pass over a record then finds together. Belongs to one worker.
struct predLookups {
  explicit predLookups(const std::vector<fieldPred>& preds);
  std::vector<wire::NameLookup::Key> keys;
  wire::NameLookup names;
  std::vector<wire::NameLookup::Status> found;
  std::vector<std::string_view> nodes;
};
// wirePredsMatch through prepared lookups (preds are the ones lk was made for).
std::pair<bool, bool> wirePredsMatch(std::string_view rec, const std::vector<fieldPred>& preds, predLookups& lk);

}  // namespace rovel::collections
