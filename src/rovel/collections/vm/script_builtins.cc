/*
 * Implements the built-in functions and the split that scripts use, returning values together with
 * the work to be charged for them. append, attrs and sort share one order of tests: an undefined
 * first argument gives undefined, then a wrong type gives an error, both at no work, and only then
 * is a new list built. Sorting numbers relies on an exact order of integers and reals in which NaN
 * comes first.
 */
#include "rovel/collections/vm/script_builtins.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/collections/vm/steps.h"
#include "rovel/functions.h"
#include "rovel/operators.h"
#include "rovel/record.h"

namespace rovel::vm {

namespace {

// n x (bits needed to write n): the charge of sorting n items.
int64_t sortWork(int64_t n) { return satMul(n, static_cast<int64_t>(std::bit_width(static_cast<uint64_t>(n)))); }

// A sort key. isInt tells which of the other two fields counts; integers are not turned into
// doubles, because 9007199254740993 would then tie with 9007199254740992.0.
struct num {
  bool isInt = false;
  int64_t i = 0;
  double r = 0;
};

// NaN is below other numbers and equal to itself, which gives stable_sort the consistent order it
// requires; a plain < would not, as NaN compares false with everything.
int cmpNum(const num& a, const num& b) {
  if (a.isInt && b.isInt) return (a.i > b.i) - (a.i < b.i);
  if (a.isInt) return cmpIntReal(a.i, b.r);
  if (b.isInt) return -cmpIntReal(b.i, a.r);
  bool an = std::isnan(a.r), bn = std::isnan(b.r);
  if (an || bn) return an && bn ? 0 : an ? -1 : 1;
  return (a.r > b.r) - (a.r < b.r);
}

bool isBlank(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

}  // namespace

int cmpIntReal(int64_t i, double x) {
  if (std::isnan(x)) return 1;
  // The range is tested before the cast, because converting a double outside int64_t is undefined
  // behavior. -2^63 itself fits, so the lower test is strict.
  if (x >= 9223372036854775808.0) return -1;
  if (x < -9223372036854775808.0) return 1;
  double t = std::trunc(x);
  auto ti = static_cast<int64_t>(t);
  if (i != ti) return i < ti ? -1 : 1;
  // The whole parts are equal, so the fraction decides: 2 against 2.5 leaves 0.5 and gives -1, -2
  // against -2.5 leaves -0.5 and gives 1.
  double frac = x - t;
  if (frac > 0) return -1;
  if (frac < 0) return 1;
  return 0;
}

// Callers must pass two arguments. The appended value may be anything, undefined included, and the
// work is the new length plus what capturing the list reports.
StepResult builtinAppend(Evaluator& ev, std::span<const Value> args) {
  const Value& l = args[0];
  if (l.IsUndefined()) return {Value{}, 0};
  if (!l.IsList()) return {NewErrorValue(), 0};
  auto elems = ev.ListElements(l);
  if (!elems) return {NewErrorValue(), 0};
  std::vector<Value> all = std::move(*elems);
  all.push_back(args[1]);
  int64_t n = static_cast<int64_t>(all.size());
  StepResult c = captured(ev, NewListValue(std::move(all)));
  return {std::move(c.value), satAdd(n, c.work)};
}

StepResult builtinAttrs(Evaluator&, std::span<const Value> args) {
  const Value& v = args[0];
  if (v.IsUndefined()) return {Value{}, 0};
  const Rovel* r = v.rovel();
  if (!r) return {NewErrorValue(), 0};
  std::vector<std::pair<std::string, std::string>> keyed;  // fold, name
  for (std::string& name : r->GetAttributes()) {
    // The folded key is made first, since the name is moved right after.
    std::string fold = ast::LowerName(name);
    keyed.emplace_back(std::move(fold), std::move(name));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Value> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(NewStringValue(std::move(k.second)));
  int64_t n = static_cast<int64_t>(out.size());
  return {NewListValue(std::move(out)), sortWork(n)};
}

StepResult builtinConcat(Evaluator& ev, std::span<const Value> args) { return concatValues(ev, args[0], args[1]); }

// The first element picks string or number order, and an element of another kind makes the whole
// result an error. Equal keys keep their input order.
StepResult builtinSort(Evaluator& ev, std::span<const Value> args) {
  const Value& v = args[0];
  if (v.IsUndefined()) return {Value{}, 0};
  if (!v.IsList()) return {NewErrorValue(), 0};
  auto got = ev.ListElements(v);
  if (!got) return {NewErrorValue(), 0};
  std::vector<Value> elems = std::move(*got);
  if (elems.empty()) return {NewListValue({}), 0};
  const auto n = static_cast<int64_t>(elems.size());
  if (elems[0].IsString()) {
    for (const Value& e : elems) {
      if (!e.IsString()) return {NewErrorValue(), 0};
    }
    std::stable_sort(elems.begin(), elems.end(), [](const Value& a, const Value& b) {
      return CompareStringsFold(a.StringView(), b.StringView()) < 0;
    });
    return {NewListValue(std::move(elems)), sortWork(n)};
  }
  std::vector<std::pair<num, size_t>> keys;
  keys.reserve(elems.size());
  for (size_t k = 0; k < elems.size(); k++) {
    const Value& e = elems[k];
    if (e.IsInteger() || e.IsBool()) {
      keys.push_back({{true, e.intVal, 0}, k});
    } else if (e.IsReal()) {
      keys.push_back({{false, 0, e.AsReal()}, k});
    } else {
      return {NewErrorValue(), 0};
    }
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return cmpNum(a.first, b.first) < 0; });
  std::vector<Value> out;
  out.reserve(elems.size());
  // Each index occurs once in keys, so its element can be moved out instead of copied.
  for (const auto& k : keys) out.push_back(std::move(elems[k.second]));
  return {NewListValue(std::move(out)), sortWork(n)};
}

StepResult builtinSqrt(Evaluator& ev, std::span<const Value> args) {
  const Value powArgs[2] = {args[0], NewRealValue(0.5)};
  return {ApplyFunction(ev, "pow", powArgs), 0};
}

// A run of delimiters holding k non-blank ones gives k - 1 empty tokens: "a,,b" has one, "a , b"
// none. With an empty delimiter string the text stays one token, and empty text gives an empty
// list.
std::optional<StepResult> scriptSplit(std::span<const Value> args) {
  if (args.empty() || args.size() > 2 || !args[0].IsString()) return std::nullopt;
  if (args.size() == 2 && !args[1].IsString()) return std::nullopt;
  std::string_view text = args[0].StringView();
  std::string_view delims = args.size() == 2 ? args[1].StringView() : std::string_view(", \t\r\n\v\f");
  bool isDelim[256] = {};
  for (char c : delims) isDelim[static_cast<unsigned char>(c)] = true;
  // Tokens as (start, length); an empty token has length 0.
  std::vector<std::pair<size_t, size_t>> toks;
  // An estimate of the list's size, 8 plus, for each token, its length and 8 more, so that an
  // oversized list is refused before its values are built.
  int64_t size = 8;
  auto add = [&](size_t at, size_t len) {
    size = satAdd(size, static_cast<int64_t>(len) + 8);
    toks.emplace_back(at, len);
    return size <= kScriptValueCap;
  };
  size_t i = 0;
  while (i < text.size()) {
    if (!isDelim[static_cast<unsigned char>(text[i])]) {
      size_t j = i;
      while (j < text.size() && !isDelim[static_cast<unsigned char>(text[j])]) j++;
      if (!add(i, j - i)) return StepResult{NewErrorValue(), kUnlimitedWork};
      i = j;
      continue;
    }
    int64_t hard = 0;
    while (i < text.size() && isDelim[static_cast<unsigned char>(text[i])]) {
      if (!isBlank(static_cast<unsigned char>(text[i]))) hard++;
      i++;
    }
    for (int64_t k = 1; k < hard; k++) {
      if (!add(i, 0)) return StepResult{NewErrorValue(), kUnlimitedWork};
    }
  }
  std::vector<Value> out;
  out.reserve(toks.size());
  for (auto [at, len] : toks) out.push_back(NewStringValue(text.substr(at, len)));
  return StepResult{NewListValue(std::move(out)), inputsWork(args)};
}

}  // namespace rovel::vm
