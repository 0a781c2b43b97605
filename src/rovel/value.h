// Values of the record language: the result of evaluating an expression. A Value is
// one of eight kinds held in four machine words (kind, one 64-bit payload word and a
// shared reference), passed and returned by value. Strings, lists and records are
// shared, never copied, when values are copied: a string taken from a string literal
// or from a record points into that node's bytes and only adds a reference.
//
// Values are immutable once made and may be copied, read and released from any
// number of threads at once. The only writes after construction are the two caches of
// list data (footprint, lazy-inside), published with atomic stores; racing writers
// store the same result. Strings are byte strings, normally UTF-8, never validated.
//
// Lists made by list literals are lazy: they keep their element expressions and the
// scope they were made in, and evaluate the elements on each request (Evaluator).
//
// The field layout is part of the interface: the compiled engine builds and reads
// values field by field.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"

namespace rovel {

class Rovel;
class Evaluator;
using RovelPtr = std::shared_ptr<const Rovel>;

// The kind code of a value. Other codes may occur in values built field by field;
// they print as "unknown" and behave as no kind at all.
enum class ValueType : int64_t {
  Undefined = 0,
  Error = 1,
  Boolean = 2,
  Integer = 3,
  Real = 4,
  String = 5,
  List = 6,
  Rovel = 7,
};

class ListData;

struct Value {
  // Fields, in order:
  //   valueType  the kind.
  //   intVal     boolean 0/1, the integer, the bit pattern of the real, or the byte
  //              length of a string; 0 otherwise.
  //   ref        string: the first byte (aliasing a handle on whatever owns the
  //              bytes; may be null when the length is 0); list: the ListData;
  //              record: the Rovel (may be null: a record value without a record);
  //              null otherwise.
  ValueType valueType = ValueType::Undefined;
  int64_t intVal = 0;
  std::shared_ptr<const void> ref;

  ValueType Type() const { return valueType; }
  bool IsUndefined() const { return valueType == ValueType::Undefined; }
  bool IsError() const { return valueType == ValueType::Error; }
  bool IsBool() const { return valueType == ValueType::Boolean; }
  bool IsInteger() const { return valueType == ValueType::Integer; }
  bool IsReal() const { return valueType == ValueType::Real; }
  bool IsNumber() const { return IsInteger() || IsReal(); }
  bool IsString() const { return valueType == ValueType::String; }
  bool IsList() const { return valueType == ValueType::List; }
  bool IsRovel() const { return valueType == ValueType::Rovel; }

  // Typed accessors: the payload, or an error with the message "value is not a ..."
  // for any other kind. None converts between kinds except NumberValue (integer to
  // real). The view of StringValue borrows from this value.
  base::Result<bool> BoolValue() const;
  base::Result<int64_t> IntValue() const;
  base::Result<double> RealValue() const;
  base::Result<double> NumberValue() const;
  base::Result<std::string_view> StringValue() const;
  // The elements, lazy ones evaluated by a fresh evaluator in the list's own scope
  // (a cyclic element gives that element the error value).
  base::Result<std::vector<Value>> ListValue() const;
  // The record; null for a record value without one.
  base::Result<RovelPtr> RovelValue() const;

  // Unchecked views for callers that have tested the kind.
  std::string_view StringView() const {
    return IsString() && intVal > 0
               ? std::string_view(static_cast<const char*>(ref.get()), static_cast<size_t>(intVal))
               : std::string_view();
  }
  double AsReal() const;  // the real of a real value (bit pattern in intVal)
  const ListData* listData() const {
    return IsList() ? static_cast<const ListData*>(ref.get()) : nullptr;
  }
  const Rovel* rovel() const { return IsRovel() ? static_cast<const Rovel*>(ref.get()) : nullptr; }
  RovelPtr rovelPtr() const;  // the record as an owning reference (null when none)

  // Number of elements: element expressions of a lazy list, values of a
  // materialized one; 0 for every other kind. Evaluates nothing.
  int64_t ListLen() const;

  // Display text: undefined, error, true, 42, 2.5, 1e+06, "a\tb", [1 "a" [2 3]], the
  // record's bracketed text without private attributes; "unknown" for other codes.
  // Nested lists of any depth print without recursion. A list's text longer than
  // ListTextBound() (a list that holds itself twice has one of endless length) is
  // cut there and ends in "...".
  std::string String() const;
  void AppendString(std::string& out) const;
  static size_t ListTextBound();

  // Estimated size in bytes, saturating at INT64_MAX: 8 per scalar, string length + 8,
  // record text (private attributes included) + 8, lists as their ListData says.
  int64_t Footprint() const;
};

// Constructors.
Value NewUndefinedValue();
Value NewErrorValue();
Value NewBoolValue(bool b);
Value NewIntValue(int64_t i);
Value NewRealValue(double f);
// A string that owns a copy of `s`.
Value NewStringValue(std::string s);
Value NewStringValue(std::string_view s);
Value NewStringValue(const char* s);
// A string over bytes that `owner` keeps alive (no copy): e.g. a literal node.
Value NewSharedStringValue(std::shared_ptr<const void> owner, std::string_view bytes);
// A materialized list over the given elements (taken over, not copied).
Value NewListValue(std::vector<Value> elements);
// A record value; a null record gives a record value without a record.
Value NewRovelValue(RovelPtr record);

// The evaluator's target binding kept by a lazy list (owning references, so that the
// list may outlive the evaluation that made it).
struct ListBinding {
  RovelPtr a;
  RovelPtr b;
  bool symmetric = false;
  bool present = false;
};

// The body of a list value. Complete at construction; afterwards only the two caches
// change, each once, from "not known" to its final value.
class ListData {
 public:
  // A materialized list.
  explicit ListData(std::vector<Value> values) : vals(std::move(values)) {}
  // A lazy list over element expressions (shared with the list literal node).
  ListData(std::shared_ptr<const std::vector<ast::ExprPtr>> elementExprs, RovelPtr scopeRecord,
           int64_t evalDepth, ListBinding binding)
      : exprs(std::move(elementExprs)),
        scope(std::move(scopeRecord)),
        depth(evalDepth),
        bind(std::move(binding)) {}
  ListData(const ListData&) = delete;
  ListData& operator=(const ListData&) = delete;
  ~ListData();

  bool IsLazy() const { return exprs != nullptr; }
  int64_t Len() const {
    return static_cast<int64_t>(exprs ? exprs->size() : vals.size());
  }

  // `footprintOf`: the cached footprint, computed (without recursion) on first use.
  int64_t footprintOf() const;
  // `captured`: true when no lazy list is anywhere inside this list.
  bool captured() const;

  std::vector<Value> vals;                                // materialized elements
  std::shared_ptr<const std::vector<ast::ExprPtr>> exprs;  // lazy elements; null when materialized
  RovelPtr scope;                                         // scope of the lazy elements
  int64_t depth = 0;                                      // evaluator depth at creation
  ListBinding bind;                                       // evaluator binding at creation
  mutable std::atomic<int64_t> footprint{0};              // footprint + 1; 0 = not known
  mutable std::atomic<int32_t> lazyInside{0};             // 0 not known, 1 none inside, 2 some
};

// Saturating arithmetic on footprints and work counters.
int64_t satAdd(int64_t a, int64_t b);
int64_t satMul(int64_t a, int64_t b);

}  // namespace rovel
