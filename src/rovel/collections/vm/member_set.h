// Member sets: a membership test of a value against a list written out in the
// expression (`member` / `identicalMember` of a constant list, `stringListMember` of a
// string literal) is compiled into one instruction that probes a hash set built once
// at compile time, instead of building the list and scanning it for every record.
// Also the constant-list rule shared with the index probes.
//
// Threads: a set is immutable once built and may be probed from any number of
// threads at once; constListOf is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/value.h"

namespace rovel::vm {

// Heterogeneous lookup, so that probing with a view allocates nothing.
struct stringSetHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using stringSet = std::unordered_set<std::string, stringSetHash, std::equal_to<>>;

struct memberSet {
  bool identical = false;
  std::unordered_set<int64_t> ints;
  std::unordered_set<double> reals;
  std::unordered_set<double> intReals;  // integer and boolean elements as reals (member only)
  stringSet strs;                       // member: ASCII letters lowered
  // The strings again when there are only a few: compared in turn, which is cheaper
  // than hashing the probe.
  std::vector<std::string> fewStrs;
  bool boolTrue = false;
  bool boolFalse = false;
  bool hasUndef = false;
  bool hasError = false;

  // The set of the constant list's values, for `identicalMember` when `identical`.
  static memberSet build(bool identical, std::span<const Value> values);
  // The call's result for `v`, exactly as the tree evaluator's built-in gives it.
  Value eval(const Value& v) const;
};

struct strListSet {
  stringSet elems;  // as split and trimmed

  // The items of `text` cut at `delims` (empty: comma and blank).
  static strListSet build(std::string_view text, std::string_view delims);
  // A string (undefined as the empty string): whether it is an item; else error.
  Value eval(const Value& v) const;
};

// The values of a constant list (a list literal, parentheses looked through, of
// constant scalars), evaluated against no record; nullopt when it is not one.
std::optional<std::vector<Value>> constListOf(const ast::ExprPtr& expr);

}  // namespace rovel::vm
