// Host-value mapping: stores C++ values (numbers, texts, flags, records,
// expressions, and composites built from sequences, string-keyed maps and described
// structs) as record attributes by turning them into syntax-tree expressions made of
// literals, list literals and record literals. Subsystems that fill records field by
// field (message headers, trace contexts, job attributes) use `Set`.
//
// Threads: every function here is a pure function of its arguments, except `Set`,
// which changes the record and so needs exclusive access to it (as Rovel::Insert
// does). Mapping shares record trees and held expressions with their owners, never
// copies them.
//
// How C++ kinds map (the result is always an expression):
//   std::nullptr_t, std::monostate           undefined literal (absent value)
//   bool                                     boolean literal
//   signed char, short, int, long, long long integer literal
//   the unsigned ones of those               integer literal; above INT64_MAX the
//                                            64-bit pattern read as signed (2^64-1 is -1)
//   float, double                            real literal (float widened)
//   std::string, std::string_view,
//   const char*/char* (null: undefined), char[N] (up to the first NUL)  string literal
//   rovel::Value                             its literal (valueToExpr)
//   rovel::Expr (by value)                   the held expression; empty: undefined
//   std::vector, std::span, std::array, T[N] list literal of the elements in order
//   std::map, std::unordered_map with std::string or std::string_view keys
//                                            record literal, one attribute per entry
//                                            in the map's iteration order
//   maps with other keys                     "maps must have string keys, got %v"
//   described structs (below)                record literal of the fields
//   anything else (char/wchar_t/charN_t, long double, __int128, std::complex,
//   std::deque, functions, void*, member pointers, ...)  "unsupported type: %v"
//
// References: T*, std::shared_ptr<T>, std::unique_ptr<T> and std::optional<T> are the
// reference step, applied once: null/nullopt gives the undefined literal; a reference
// to a Rovel gives a record literal sharing the record's tree (no tree: undefined);
// a reference to an Expr gives the held expression (empty: undefined); any other is
// dereferenced once. std::variant is the dynamic-value step, applied once after the
// reference step: valueless or holding std::monostate gives undefined, otherwise the
// held alternative. A reference to a reference, and a variant holding a reference,
// fail with "unsupported type: %v".
//
// %v and %T print a C++ spelling of the type: the keyword names of the fundamental
// types ("int", "unsigned long", "double"), "std::string", "std::string_view",
// "const char*", "std::vector<int>", "std::map<int, std::string>", "std::array<int, 3>",
// "int[3]", "std::span<int>", "std::optional<int>", "std::variant<int, std::string>",
// "int*", "const int*", "std::shared_ptr<rovel::Rovel>", "rovel::Value", "rovel::Expr";
// any other type prints as the compiler spells it (a struct as "ns::Point").
//
// Described structs: a struct opts in with a static member function `RovelFields()`
// returning a std::tuple of field descriptions in declaration order:
//
//   struct Job {
//     int64_t count = 0;
//     std::string name;
//     static constexpr auto RovelFields() {
//       return std::tuple{rovel::Field("Count", &Job::count, "count,omitempty"),
//                         rovel::Field("Name", &Job::name)};
//     }
//   };
//
// Field(declared name, member, rovel annotation = "", json annotation = ""): the
// rovel annotation is consulted first, then the json one (an empty annotation counts
// as none). An annotation reads name[,option]...: an empty name means the declared
// name, the option "omitempty" leaves the field out when isEmptyValue holds, other
// options are ignored, and the name "-" excludes the field. PrivateField(declared
// name, member) describes a non-public field, which is never mapped. A function
// rather than a static variable, so a struct can describe fields of its own type
// (std::vector<Node> inside Node). Embedded (base-class) structs are not lifted: list
// them as a field if they should appear, as a nested record.
//
// Depth: nested host containers are mapped by recursion bounded at kMaxHostDepth
// levels of sequence elements, map values and struct fields; deeper values (only
// reachable through self-referencing types) fail with "host value nested deeper than
// 256 levels".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/expr.h"
#include "rovel/record.h"
#include "rovel/value.h"

namespace rovel {

inline constexpr int kMaxHostDepth = 256;

// ---- Struct descriptions ----

template <class T, class M>
struct FieldInfo {
  std::string_view name;  // the declared name
  M T::*member;
  std::string_view rovelTag;  // annotation under "rovel"; empty: none
  std::string_view jsonTag;   // annotation under "json"; empty: none
  bool exported;
};

template <class T, class M>
constexpr FieldInfo<T, M> Field(std::string_view name, M T::*member, std::string_view rovelTag = {},
                                std::string_view jsonTag = {}) {
  return {name, member, rovelTag, jsonTag, true};
}

template <class T, class M>
constexpr FieldInfo<T, M> PrivateField(std::string_view name, M T::*member) {
  return {name, member, {}, {}, false};
}

template <class T>
concept DescribedStruct = requires {
  T::RovelFields();
};

// The attribute name and omit-empty option of one annotation ("" means none).
struct FieldTag {
  std::string name;
  bool omitEmpty = false;
  bool operator==(const FieldTag&) const = default;
};
FieldTag parseTag(std::string_view annotation, std::string_view fieldName);

template <class T, class M>
FieldTag parseStructTag(const FieldInfo<T, M>& field) {
  return parseTag(!field.rovelTag.empty() ? field.rovelTag : field.jsonTag, field.name);
}

// ---- Type names for messages ----

namespace host_detail {

template <class T>
std::string_view compilerName() {
  std::string_view p = __PRETTY_FUNCTION__;
  size_t b = p.find("T = ");
  if (b == std::string_view::npos) return "?";
  b += 4;
  size_t e = p.find_first_of(";]", b);
  return p.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

template <class T>
struct TypeName {
  static std::string get() { return std::string(compilerName<T>()); }
};

}  // namespace host_detail

// The C++ spelling of T that %v and %T print.
template <class T>
std::string HostTypeName() {
  return host_detail::TypeName<T>::get();
}

namespace host_detail {

#define ROVEL_HOST_NAME(type, text)           \
  template <>                                 \
  struct TypeName<type> {                     \
    static std::string get() { return text; } \
  }
ROVEL_HOST_NAME(bool, "bool");
ROVEL_HOST_NAME(char, "char");
ROVEL_HOST_NAME(signed char, "signed char");
ROVEL_HOST_NAME(unsigned char, "unsigned char");
ROVEL_HOST_NAME(short, "short");
ROVEL_HOST_NAME(unsigned short, "unsigned short");
ROVEL_HOST_NAME(int, "int");
ROVEL_HOST_NAME(unsigned int, "unsigned int");
ROVEL_HOST_NAME(long, "long");
ROVEL_HOST_NAME(unsigned long, "unsigned long");
ROVEL_HOST_NAME(long long, "long long");
ROVEL_HOST_NAME(unsigned long long, "unsigned long long");
ROVEL_HOST_NAME(float, "float");
ROVEL_HOST_NAME(double, "double");
ROVEL_HOST_NAME(long double, "long double");
ROVEL_HOST_NAME(std::string, "std::string");
ROVEL_HOST_NAME(std::string_view, "std::string_view");
ROVEL_HOST_NAME(std::nullptr_t, "std::nullptr_t");
ROVEL_HOST_NAME(std::monostate, "std::monostate");
ROVEL_HOST_NAME(Rovel, "rovel::Rovel");
ROVEL_HOST_NAME(Expr, "rovel::Expr");
ROVEL_HOST_NAME(Value, "rovel::Value");
#undef ROVEL_HOST_NAME

template <class T>
struct TypeName<const T> {
  static std::string get() { return "const " + HostTypeName<T>(); }
};
template <class T>
struct TypeName<T*> {
  static std::string get() { return HostTypeName<T>() + "*"; }
};
template <class T, size_t N>
struct TypeName<T[N]> {
  static std::string get() { return HostTypeName<T>() + "[" + std::to_string(N) + "]"; }
};
template <class T, class A>
struct TypeName<std::vector<T, A>> {
  static std::string get() { return "std::vector<" + HostTypeName<T>() + ">"; }
};
template <class T, size_t N>
struct TypeName<std::array<T, N>> {
  static std::string get() {
    return "std::array<" + HostTypeName<T>() + ", " + std::to_string(N) + ">";
  }
};
template <class T, size_t N>
struct TypeName<std::span<T, N>> {
  static std::string get() {
    return "std::span<" + HostTypeName<T>() +
           (N == std::dynamic_extent ? std::string() : ", " + std::to_string(N)) + ">";
  }
};
template <class K, class V, class C, class A>
struct TypeName<std::map<K, V, C, A>> {
  static std::string get() {
    return "std::map<" + HostTypeName<K>() + ", " + HostTypeName<V>() + ">";
  }
};
template <class K, class V, class H, class E, class A>
struct TypeName<std::unordered_map<K, V, H, E, A>> {
  static std::string get() {
    return "std::unordered_map<" + HostTypeName<K>() + ", " + HostTypeName<V>() + ">";
  }
};
template <class T>
struct TypeName<std::optional<T>> {
  static std::string get() { return "std::optional<" + HostTypeName<T>() + ">"; }
};
template <class T>
struct TypeName<std::shared_ptr<T>> {
  static std::string get() { return "std::shared_ptr<" + HostTypeName<T>() + ">"; }
};
template <class T, class D>
struct TypeName<std::unique_ptr<T, D>> {
  static std::string get() { return "std::unique_ptr<" + HostTypeName<T>() + ">"; }
};
template <class... Ts>
struct TypeName<std::variant<Ts...>> {
  static std::string get() {
    std::string out = "std::variant<";
    bool first = true;
    ((out += (first ? "" : ", ") + HostTypeName<Ts>(), first = false), ...);
    return out + ">";
  }
};

// ---- Classification ----

template <class T>
inline constexpr bool isCharType =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

template <class T>
inline constexpr bool isHostInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !isCharType<T> && sizeof(T) <= 8;

template <class T>
inline constexpr bool isHostFloat = std::is_same_v<T, float> || std::is_same_v<T, double>;

template <class T>
inline constexpr bool isCString = std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
inline constexpr bool isAbsent =
    std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::monostate>;

// The reference kinds: pointee type, null test and dereference.
template <class T>
struct RefTraits {
  static constexpr bool value = false;
};
template <class T>
requires(!std::is_function_v<T> && !std::is_void_v<T> &&
         !std::is_same_v<std::remove_cv_t<T>, char>) struct RefTraits<T*> {
  static constexpr bool value = true;
  using Pointee = std::remove_cv_t<T>;
  static bool isNull(T* p) { return p == nullptr; }
  static const Pointee& deref(T* p) { return *p; }
};
template <class T>
requires(!std::is_void_v<T>) struct RefTraits<std::shared_ptr<T>> {
  static constexpr bool value = true;
  using Pointee = std::remove_cv_t<T>;
  static bool isNull(const std::shared_ptr<T>& p) { return p == nullptr; }
  static const Pointee& deref(const std::shared_ptr<T>& p) { return *p; }
};
template <class T, class D>
struct RefTraits<std::unique_ptr<T, D>> {
  static constexpr bool value = true;
  using Pointee = std::remove_cv_t<T>;
  static bool isNull(const std::unique_ptr<T, D>& p) { return p == nullptr; }
  static const Pointee& deref(const std::unique_ptr<T, D>& p) { return *p; }
};
template <class T>
struct RefTraits<std::optional<T>> {
  static constexpr bool value = true;
  using Pointee = std::remove_cv_t<T>;
  static bool isNull(const std::optional<T>& p) { return !p.has_value(); }
  static const Pointee& deref(const std::optional<T>& p) { return *p; }
};

template <class T>
inline constexpr bool isRef = RefTraits<T>::value;

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
struct MapTraits {
  static constexpr bool value = false;
};
template <class K, class V, class C, class A>
struct MapTraits<std::map<K, V, C, A>> {
  static constexpr bool value = true;
  using Key = K;
};
template <class K, class V, class H, class E, class A>
struct MapTraits<std::unordered_map<K, V, H, E, A>> {
  static constexpr bool value = true;
  using Key = K;
};

// Sequences; `fixed` is the declared length of a fixed-size one, -1 for growable ones.
template <class T>
struct SeqTraits {
  static constexpr bool value = false;
};
template <class T, class A>
struct SeqTraits<std::vector<T, A>> {
  static constexpr bool value = true;
  static constexpr long long fixed = -1;
};
template <class T, size_t N>
struct SeqTraits<std::array<T, N>> {
  static constexpr bool value = true;
  static constexpr long long fixed = static_cast<long long>(N);
};
template <class T, size_t N>
requires(!std::is_same_v<std::remove_cv_t<T>, char>) struct SeqTraits<T[N]> {
  static constexpr bool value = true;
  static constexpr long long fixed = static_cast<long long>(N);
};
template <class T, size_t N>
struct SeqTraits<std::span<T, N>> {
  static constexpr bool value = true;
  static constexpr long long fixed = N == std::dynamic_extent ? -1 : static_cast<long long>(N);
};

template <class T>
struct IsCharArray : std::false_type {};
template <size_t N>
struct IsCharArray<char[N]> : std::true_type {};

template <class T>
std::string_view charArrayText(const T& a) {
  return std::string_view(a, strnlen(a, std::extent_v<T>));
}

// ---- Non-template pieces (host.cc) ----

base::Error unsupported(const std::string& typeName);
base::Error badMapKey(const std::string& keyTypeName);
base::Error tooDeep();
base::Error wrapElement(size_t index, base::Error cause);
base::Error wrapKey(std::string_view key, base::Error cause);
base::Error wrapField(std::string_view declaredName, base::Error cause);
base::Error wrapSet(const std::string& typeName, base::Error cause);
ast::ExprPtr intLiteral(int64_t v);
ast::ExprPtr realLiteral(double v);
ast::ExprPtr boolLiteral(bool v);
ast::ExprPtr stringLiteral(std::string_view v);
ast::ExprPtr listLiteral(std::vector<ast::ExprPtr> elements);
ast::ExprPtr recordLiteral(std::vector<ast::AssignmentPtr> attributes);
ast::AssignmentPtr assignment(std::string_view name, ast::ExprPtr value);
ast::ExprPtr recordOf(const Rovel& r);  // shares the tree; undefined without one
ast::ExprPtr exprOf(const Expr& e);     // the held expression; undefined when empty

using Mapped = base::Result<ast::ExprPtr>;

template <class T>
Mapped marshalAt(const T& v, int depth);

template <class T>
int64_t asInt64(T v) {
  // Conversion to int64_t is modular from C++20 on: unsigned values above INT64_MAX
  // take their 64-bit pattern as signed, as intended.
  if constexpr (std::is_signed_v<T>)
    return static_cast<int64_t>(v);
  else
    return static_cast<int64_t>(static_cast<uint64_t>(v));
}

template <class T>
Mapped marshalSequence(const T& seq, int depth) {
  std::vector<ast::ExprPtr> out;
  out.reserve(std::size(seq));
  size_t i = 0;
  for (const auto& e : seq) {
    using E = std::remove_cvref_t<decltype(e)>;
    Mapped m = marshalAt<E>(e, depth + 1);
    if (!m) return std::unexpected(wrapElement(i, std::move(m.error())));
    out.push_back(std::move(*m));
    ++i;
  }
  return listLiteral(std::move(out));
}

template <class T>
Mapped marshalMap(const T& map, int depth) {
  using K = typename MapTraits<T>::Key;
  if constexpr (!std::is_same_v<K, std::string> && !std::is_same_v<K, std::string_view>) {
    (void)map;
    (void)depth;
    return std::unexpected(badMapKey(HostTypeName<K>()));
  } else {
    std::vector<ast::AssignmentPtr> out;
    out.reserve(map.size());
    for (const auto& [key, value] : map) {
      Mapped m = marshalAt(value, depth + 1);
      if (!m) return std::unexpected(wrapKey(key, std::move(m.error())));
      out.push_back(assignment(key, std::move(*m)));
    }
    return recordLiteral(std::move(out));
  }
}

template <class T>
bool isEmptyAt(const T& v);

template <class T>
Mapped marshalStructAt(const T& v, int depth) {
  std::vector<ast::AssignmentPtr> out;
  std::optional<base::Error> failed;
  auto one = [&](const auto& field) {
    if (failed || !field.exported) return;
    FieldTag tag = parseStructTag(field);
    if (tag.name == "-") return;
    const auto& value = v.*(field.member);
    if (tag.omitEmpty && isEmptyAt(value)) return;
    Mapped m = marshalAt(value, depth + 1);
    if (!m) {
      failed = wrapField(field.name, std::move(m.error()));
      return;
    }
    out.push_back(assignment(tag.name, std::move(*m)));
  };
  std::apply([&](const auto&... fields) { (one(fields), ...); }, T::RovelFields());
  if (failed) return std::unexpected(std::move(*failed));
  return recordLiteral(std::move(out));
}

// The row of the kind table, after the reference and dynamic-value steps.
template <class T>
Mapped kindRow(const T& v, int depth) {
  if constexpr (isAbsent<T>) {
    return ast::Undefined();
  } else if constexpr (std::is_same_v<T, bool>) {
    return boolLiteral(v);
  } else if constexpr (isHostInteger<T>) {
    return intLiteral(asInt64(v));
  } else if constexpr (isHostFloat<T>) {
    return realLiteral(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return stringLiteral(v);
  } else if constexpr (isCString<T>) {
    return v ? stringLiteral(v) : ast::Undefined();
  } else if constexpr (IsCharArray<T>::value) {
    return stringLiteral(charArrayText(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    return valueToExpr(v);
  } else if constexpr (std::is_same_v<T, Expr>) {
    return exprOf(v);
  } else if constexpr (SeqTraits<T>::value) {
    return marshalSequence(v, depth);
  } else if constexpr (MapTraits<T>::value) {
    return marshalMap(v, depth);
  } else if constexpr (DescribedStruct<T>) {
    return marshalStructAt(v, depth);
  } else {
    (void)v;
    (void)depth;
    return std::unexpected(unsupported(HostTypeName<T>()));
  }
}

// The dynamic-value step, then the kind row.
template <class T>
Mapped afterRef(const T& v, int depth) {
  if constexpr (IsVariant<T>::value) {
    if (v.valueless_by_exception()) return ast::Undefined();
    return std::visit([&](const auto& held) { return kindRow(held, depth); }, v);
  } else {
    return kindRow(v, depth);
  }
}

template <class T>
Mapped marshalAt(const T& v, int depth) {
  if (depth > kMaxHostDepth) return std::unexpected(tooDeep());
  if constexpr (isRef<T>) {
    using R = RefTraits<T>;
    using P = typename R::Pointee;
    if (R::isNull(v)) return ast::Undefined();
    if constexpr (std::is_same_v<P, Rovel>) {
      return recordOf(R::deref(v));
    } else if constexpr (std::is_same_v<P, Expr>) {
      return exprOf(R::deref(v));
    } else {
      return afterRef(R::deref(v), depth);
    }
  } else {
    return afterRef(v, depth);
  }
}

template <class T>
bool isEmptyAt(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (isHostInteger<T> || isHostFloat<T>) {
    return v == 0;  // -0.0 included, NaN not
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.empty();
  } else if constexpr (isCString<T>) {
    return v == nullptr || *v == '\0';
  } else if constexpr (IsCharArray<T>::value) {
    return charArrayText(v).empty();
  } else if constexpr (MapTraits<T>::value) {
    return v.empty();
  } else if constexpr (SeqTraits<T>::value) {
    if constexpr (SeqTraits<T>::fixed >= 0)
      return SeqTraits<T>::fixed == 0;
    else
      return std::size(v) == 0;
  } else if constexpr (isRef<T>) {
    return RefTraits<T>::isNull(v);
  } else if constexpr (IsVariant<T>::value) {
    return v.valueless_by_exception() || std::holds_alternative<std::monostate>(v);
  } else if constexpr (isAbsent<T>) {
    return true;
  } else {
    (void)v;
    return false;
  }
}

template <class T, class P>
inline constexpr bool isRefTo = [] {
  if constexpr (isRef<T>)
    return std::is_same_v<typename RefTraits<T>::Pointee, P>;
  else
    return false;
}();

}  // namespace host_detail

// ---- The mapping ----

// The expression of a host value (the kind table above); fails only on composite
// paths: "slice element %d: %w", "map key %q: %w", "field %s: %w", and below them
// "unsupported type: %v" or "maps must have string keys, got %v".
template <class T>
[[nodiscard]] base::Result<ast::ExprPtr> marshalValue(const T& value) {
  return host_detail::marshalAt(value, 0);
}

// The record literal of a described struct.
template <DescribedStruct T>
[[nodiscard]] base::Result<ast::ExprPtr> marshalStruct(const T& value) {
  return host_detail::marshalStructAt(value, 0);
}

// The omit-empty test: false, zero numbers (-0.0 too, NaN not), empty texts, maps
// and growable sequences, fixed-size sequences of declared length zero, null
// references, empty variants; false for structs and every other kind.
template <class T>
[[nodiscard]] bool isEmptyValue(const T& value) {
  return host_detail::isEmptyAt(value);
}

// Stores `value` as the attribute `name` of `record` (Rovel::Insert: an existing
// attribute keeps its spelling and position). Decided in this order: an absent value
// gives the undefined literal; a reference to a record inserts a record literal over
// its tree (null or treeless: an empty record literal, unlike the nested case);
// scalars give their literals; a reference to an Expr goes through InsertExpr (null:
// nothing changes; an empty holder: the attribute is listed but absent); a Value goes
// through InsertValue; everything else through marshalValue, whose failure is
// returned as "failed to marshal value of type %T: %w" with nothing inserted.
template <class T>
[[nodiscard]] base::Status Set(Rovel& record, std::string_view name, const T& value) {
  using namespace host_detail;
  if constexpr (isAbsent<T>) {
    record.Insert(name, ast::Undefined());
  } else if constexpr ((isRefTo<T, Rovel>)) {
    record.InsertAttrRovel(name,
                           RefTraits<T>::isNull(value) ? nullptr : &RefTraits<T>::deref(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    record.InsertAttrBool(name, value);
  } else if constexpr (isHostInteger<T>) {
    record.InsertAttr(name, asInt64(value));
  } else if constexpr (isHostFloat<T>) {
    record.InsertAttrFloat(name, static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    record.InsertAttrString(name, std::string(value));
  } else if constexpr (isCString<T>) {
    if (value)
      record.InsertAttrString(name, std::string(value));
    else
      record.Insert(name, ast::Undefined());
  } else if constexpr (IsCharArray<T>::value) {
    record.InsertAttrString(name, std::string(charArrayText(value)));
  } else if constexpr ((isRefTo<T, Expr>)) {
    record.InsertExpr(name, RefTraits<T>::isNull(value) ? nullptr : &RefTraits<T>::deref(value));
  } else if constexpr (std::is_same_v<T, Expr>) {
    record.InsertExpr(name, &value);
  } else if constexpr (std::is_same_v<T, Value>) {
    record.InsertValue(name, value);
  } else {
    base::Result<ast::ExprPtr> e = marshalValue(value);
    if (!e) return std::unexpected(wrapSet(HostTypeName<T>(), std::move(e.error())));
    record.Insert(name, std::move(*e));
  }
  return {};
}

}  // namespace rovel
