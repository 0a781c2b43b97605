// Usable index probes: the one form in which every index reader takes a
// predicate, and the conversions of literal values into index keys that the
// planner, the zone probes and the columnar engine share.
//
// A usable probe is a plain value made for one query; readers never change
// it. All functions here are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/value.h"

namespace rovel::collections {

// The text-search form of a probe, filled by the text index rules.
struct textUsable {
  std::vector<std::string> keys;
  std::vector<std::string> exact;
  std::vector<std::string> prefixes;
  std::string label;
};

struct usableProbe {
  // The attribute's id in the table's name space, and its name as the query
  // wrote it (planners and explain that work by name read it).
  std::uint32_t attrID = 0;
  std::string attr;
  // Categorical keys (svals) rather than numbers (fvals).
  bool cat = false;
  // After coalescing: the lower-bound operator, or the upper one when the
  // range has no lower bound.
  std::string op;
  std::vector<std::string> svals;
  std::vector<double> fvals;  // a range's bound is the first
  std::string hiOp;           // upper operator of a two-sided range
  double hiVal = 0;
  bool unsat = false;
  // Some literal was an integer beyond 2^53 - 1: the float keys are rounded
  // and the probe's answer is never final.
  bool inexact = false;
  // Served only through a composite index.
  bool compOnly = false;
  std::shared_ptr<const textUsable> text;
};

// A string gives itself, a boolean "true" or "false"; other kinds nothing.
std::optional<std::string> catExact(const Value& v);
// catExact, lower-cased.
std::optional<std::string> catFold(const Value& v);
// The key of a string as the categorical postings fold it: ASCII letters
// lowered, every other byte kept. The record language compares strings with
// exactly this folding, so a key holds the records equal to it and no other
// (a Unicode lowering would merge É and é, which compare unequal, and drop
// records from the answers of !=).
std::string foldKey(std::string_view s);
// An integer or real as a float, a boolean as 1 or 0; other kinds nothing.
std::optional<double> numericFloat(const Value& v);

struct floatOp {
  std::string op;
  bool inexact = false;
  bool usable = true;
};
// The operator to use on float keys for literals that may hold integers the
// float keys cannot represent exactly.
floatOp floatKeyOp(std::string_view op, const std::vector<Value>& values);

// The empty-band half of the contradiction rule: a two-sided range whose
// lower bound lies above its upper one, or meets it with a strict side.
bool emptyBand(const usableProbe& p);
// unsat or an empty band: the probe matches nothing.
bool matchesNothing(const usableProbe& p);

}  // namespace rovel::collections
