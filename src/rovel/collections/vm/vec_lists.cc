/*
 * Recognises a list attribute's load followed by a test or call, and computes the pair straight
 * from the list column. The flags from jumpTargets feed listFusion, which names the pattern;
 * listCall then pushes a result vector and fills it row by row. Simple cases read the typed planes
 * directly, while the others build list values and call the evaluator. Exception rows are written
 * last, over whatever the loops left there. A false from any step means that the engine gives up
 * on the batch.
 */
#include "rovel/collections/vm/vec_lists.h"

#include <bit>
#include <cstring>

#include "rovel/functions.h"
#include "rovel/operators.h"

namespace rovel::vm {

namespace {

struct fusedFn {
  std::string_view name;
  int argc;
};
// Names are matched exactly, so they stay in lower case. A name without a branch of its own in
// listCall, such as avg, is computed by listGeneric.
constexpr fusedFn kFusedListFunctions[] = {
    {"size", 1}, {"islist", 1}, {"isundefined", 1}, {"sum", 1},           {"avg", 1},
    {"min", 1},  {"max", 1},    {"member", 2},      {"identicalmember", 2},
};

// Elements the typed planes hold, so that no offset reads past them.
int64_t elemCount(const ListColumn& lc) {
  switch (lc.Kind) {
    case 0:
    case 1:
      return static_cast<int64_t>(lc.Fixed.size() / 8);
    case 2:
      // Counts whole bytes, so this is an upper bound: ten elements in two bytes count as 16.
      return static_cast<int64_t>(lc.Bits.size()) * 8;
    case 5:
      return lc.CodeWidth > 0 ? static_cast<int64_t>(lc.Codes.size()) / lc.CodeWidth : 0;
    default:
      // For other kinds no elements are readable, so rowBounds accepts no range that ends above 0.
      return 0;
  }
}

// Row r's element range, checked against the planes; false for a malformed column.
bool rowBounds(const ListColumn& lc, int64_t r, int64_t elems, int64_t& b, int64_t& e) {
  auto [x, y] = lc.Bounds(r);
  b = x;
  e = y;
  return b <= e && e <= elems;
}

// Expects a range that rowBounds has accepted; b == e gives an empty list, which is not the same
// as undefined.
Value rowList(const ListColumn& lc, int64_t b, int64_t e) {
  std::vector<Value> xs;
  xs.reserve(static_cast<size_t>(e - b));
  for (int64_t k = b; k < e; k++) xs.push_back(lc.Elem(k));
  return NewListValue(std::move(xs));
}

}  // namespace

std::vector<bool> jumpTargets(const Program& p) {
  const size_t len = p.code.size();
  // The extra entry stands for a jump to just past the last instruction, which ends the program.
  std::vector<bool> t(len + 1, false);
  auto mark = [&](int64_t x) {
    if (x >= 0 && static_cast<size_t>(x) <= len) t[static_cast<size_t>(x)] = true;
  };
  for (const Instr& in : p.code) {
    switch (in.Op) {
      case OpAndTest:
      case OpOrTest:
      case OpElvis:
      case OpJump:
      case OpGoto:
        mark(in.A);
        break;
      case OpBranch:
      case OpBranchStmt:
      case OpTernaryTest:
      case OpTernaryTrue:
      case OpTernaryFalse:
        if (in.A >= 0 && static_cast<size_t>(in.A) < p.conds.size()) {
          const condTargets& c = p.conds[static_cast<size_t>(in.A)];
          // Targets that are negative or beyond the end are dropped by mark, so a condition need
          // not use all five.
          for (int64_t x : {c.onFalse, c.onUndef, c.onError, c.end, c.header}) mark(x);
        }
        break;
      default:
        break;
    }
  }
  return t;
}

listPattern listFusion(const Program& p, int64_t at, const std::vector<bool>& targets) {
  const auto len = static_cast<int64_t>(p.code.size());
  auto target = [&](int64_t i) { return i >= 0 && static_cast<size_t>(i) < targets.size() && targets[static_cast<size_t>(i)]; };
  // Matches load, undefined, binary operator in that order, so `li is undefined` fuses but
  // `undefined is li` does not. A jump to the second or third instruction would arrive in the
  // middle of the pattern, so it rules fusion out; a jump to `at` itself does no harm.
  if (at + 2 < len && p.code[static_cast<size_t>(at + 1)].Op == OpUndefined &&
      p.code[static_cast<size_t>(at + 2)].Op == OpBinary && !target(at + 1) && !target(at + 2)) {
    // A negative operand turns into a huge index here and fails the size check that follows.
    auto k = static_cast<size_t>(p.code[static_cast<size_t>(at + 2)].A);
    if (k < p.opKinds.size() && p.opKinds[k].kind == opKind::kBinary) {
      auto op = static_cast<ast::BinaryOperator>(p.opKinds[k].code);
      if (op == ast::BinaryOperator::Is) return {"is", 1, 3, true};
      if (op == ast::BinaryOperator::Isnt) return {"isnt", 1, 3, true};
    }
  }
  if (at + 1 < len && p.code[static_cast<size_t>(at + 1)].Op == OpCall && !target(at + 1)) {
    auto k = static_cast<size_t>(p.code[static_cast<size_t>(at + 1)].A);
    // An entry that has its own fn is not fused; it may not be the builtin that the name suggests.
    if (k < p.funcs.size() && !p.funcs[k].fn) {
      const funcInfo& f = p.funcs[k];
      for (const fusedFn& e : kFusedListFunctions) {
        if (f.name == e.name && f.argc == e.argc) return {e.name, e.argc, 2, true};
      }
    }
  }
  return {};
}

bool memberPred::hits(const ListColumn& lc, int64_t e) const {
  switch (kind) {
    case 0:
    case 1: {
      int64_t w;
      // Copied with memcpy because the plane is a byte array with no promise of alignment.
      std::memcpy(&w, lc.Fixed.data() + e * 8, 8);
      return kind == 0 ? w == i : std::bit_cast<double>(w) == x;
    }
    case 2:
      // Element 10 is bit 2 of byte 1: 10 >> 3 is 1 and 10 & 7 is 2.
      return (((lc.Bits[static_cast<size_t>(e >> 3)] >> (e & 7)) & 1) != 0) == b;
    default: {
      int64_t c = lc.code(e);
      return c >= 0 && static_cast<size_t>(c) < hitCode.size() && hitCode[static_cast<size_t>(c)];
    }
  }
}

bool memberHit(bool identical, const ListColumn& lc, const Value& value, memberPred& out) {
  out.kind = lc.Kind;
  switch (lc.Kind) {
    case 5:
      if (!value.IsString()) return false;
      out.hitCode.assign(lc.Dict.size(), 0);
      for (size_t c = 0; c < lc.Dict.size(); c++) {
        std::string_view s = value.StringView();
        // Strings are compared once per dictionary entry, then each element needs only a lookup.
        // For `abc` and the entries `ABC`, `x`, `abc` the flags are 1, 0, 1, or 0, 0, 1 when
        // identical.
        out.hitCode[c] = identical ? lc.Dict[c] == s : CompareStringsFold(lc.Dict[c], s) == 0;
      }
      return true;
    case 0:
      // The types must match exactly; an integer against a column of reals is left to the
      // evaluator's own comparison rules.
      if (value.valueType != ValueType::Integer) return false;
      out.i = value.intVal;
      return true;
    case 1:
      if (value.valueType != ValueType::Real) return false;
      out.x = value.AsReal();
      return true;
    case 2:
      if (value.valueType != ValueType::Boolean) return false;
      out.b = value.intVal != 0;
      return true;
    default:
      return false;
  }
}

bool VecScratch::listCall(Evaluator& ev, std::string_view name, int argc, const ListColumn& lc) {
  // N rows need N + 1 offsets of four bytes, so three rows need 16 bytes.
  if (static_cast<int64_t>(lc.Offs.size()) < (lc.N + 1) * 4) return false;
  Vec* first = nullptr;
  if (argc == 2) {
    if (depth < 1) return false;
    // The first argument must be fetched before push, which makes the result vector the new top.
    first = top();
    first->ensureInts();
    first->toData();
  }
  Vec* out = push();
  out->Dict = nullptr;
  const int64_t elems = elemCount(lc);
  bool ok = true;
  if (name == "is" || name == "isundefined" || name == "isnt" || name == "islist") {
    const bool whenPresent = name == "isnt" || name == "islist";
    // A row without a list gives true for `is` and `isundefined`, false for `isnt` and `islist`.
    for (int64_t r = 0; r < n; r++) out->SetBool(r, lc.Has(r) == whenPresent);
  } else if (name == "size" || (name == "sum" && lc.Kind == 0 && lc.Valid.empty())) {
    const bool size = name == "size";
    for (int64_t r = 0; r < n && ok; r++) {
      int64_t b, e;
      if (!lc.Has(r)) {
        out->St[static_cast<size_t>(r)] = kStUndef;
      } else if (!rowBounds(lc, r, elems, b, e)) {
        ok = false;
      } else if (size) {
        out->SetInt(r, e - b);
      } else {
        uint64_t sum = 0;  // the language's integer sum wraps
        for (int64_t k = b; k < e; k++) {
          int64_t w;
          std::memcpy(&w, lc.Fixed.data() + k * 8, 8);
          // Added as unsigned, where overflow is defined: the largest integer plus 1 becomes the
          // smallest.
          sum += static_cast<uint64_t>(w);
        }
        out->SetInt(r, static_cast<int64_t>(sum));
      }
    }
  } else if (name == "member" || name == "identicalmember") {
    ok = first && listMember(ev, name == "identicalmember", lc, *first, *out);
  } else {
    ok = listGeneric(ev, name, lc, first, *out);
  }
  if (!ok) return false;
  out->Const = false;
  out->Mask = false;
  out->dropRaw();
  if (!lc.Except.empty() && !listExceptions(ev, name, lc, first, *out)) return false;
  if (argc == 2) {
    // The result takes the argument's place and the argument is popped, so a call with two
    // arguments leaves the depth unchanged and one with a single argument adds one.
    std::swap(stack[static_cast<size_t>(depth - 2)], stack[static_cast<size_t>(depth - 1)]);
    depth--;
  }
  return true;
}

bool VecScratch::listMember(Evaluator& ev, bool identical, const ListColumn& lc, Vec& v, Vec& out) {
  memberPred pred;
  // One predicate can serve the batch only when the value is the same in every row, so row 0 of a
  // constant stands for all.
  if (!v.Const || !memberHit(identical, lc, v.valueData(0), pred)) {
    return listGeneric(ev, identical ? "identicalmember" : "member", lc, &v, out);
  }
  const int64_t elems = elemCount(lc);
  for (int64_t r = 0; r < n; r++) {
    if (!lc.Has(r)) {
      out.St[static_cast<size_t>(r)] = kStUndef;
      continue;
    }
    int64_t b, e;
    if (!rowBounds(lc, r, elems, b, e)) return false;
    bool hit = false;
    if (lc.Kind == 0 && lc.Valid.empty()) {
      // The common case, integers without gaps, without a test per element kind.
      const uint8_t* p = lc.Fixed.data();
      for (int64_t k = b; k < e && !hit; k++) {
        int64_t x;
        std::memcpy(&x, p + k * 8, 8);
        hit = x == pred.i;
      }
    } else {
      // An element that is a gap is skipped before its stored bytes are looked at, so leftover
      // bytes cannot count as a hit.
      for (int64_t k = b; k < e && !hit; k++) hit = lc.defined(k) && pred.hits(lc, k);
    }
    out.SetBool(r, hit);
  }
  return true;
}

bool VecScratch::listGeneric(Evaluator& ev, std::string_view name, const ListColumn& lc, const Vec* v, Vec& out) {
  const int64_t elems = elemCount(lc);
  std::vector<Value> args;
  for (int64_t r = 0; r < n; r++) {
    args.clear();
    if (v) args.push_back(v->valueData(r));
    int64_t b, e;
    if (!lc.Has(r)) {
      // A missing list is passed as undefined, so the function itself decides the result.
      args.emplace_back();
    } else if (!rowBounds(lc, r, elems, b, e)) {
      return false;
    } else {
      args.push_back(rowList(lc, b, e));
    }
    // Fails when the result does not fit in a vector cell, and then the whole batch is given up.
    if (!out.setValueData(r, ApplyFunction(ev, name, args))) return false;
  }
  return true;
}

bool VecScratch::listExceptions(Evaluator& ev, std::string_view name, const ListColumn& lc, const Vec* v,
                                Vec& out) {
  std::vector<Value> args;
  for (const auto& [row, value] : lc.Except) {
    if (row < 0 || row >= n) return false;
    Value res;
    if (name == "is" || name == "isnt") {
      // `is` and `isnt` are operators, not functions, so they cannot go through ApplyFunction. A
      // string in place of a list gives false for `is` and true for `isnt`.
      res = ev.ApplyBinaryOp(name == "is" ? ast::BinaryOperator::Is : ast::BinaryOperator::Isnt, value, Value{});
    } else {
      args.clear();
      if (v) args.push_back(v->valueData(row));
      args.push_back(value);
      res = ApplyFunction(ev, name, args);
    }
    if (!out.setValueData(row, res)) return false;
  }
  return true;
}

}  // namespace rovel::vm
