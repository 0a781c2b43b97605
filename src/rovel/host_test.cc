/*
 * Tests the conversion of C++ host values into expression trees, both stored in a record through
 * Set and built directly by marshalValue and marshalStruct. Many checks turn the result or the
 * error into text, so that successes and failures fit the same tables of cases. Structs take part
 * by listing their fields in a static RovelFields, whose annotations decide names and omission.
 * Where sharing matters, tree pointers are compared instead of text. The tests build their own
 * records and share no mutable state, so their order does not matter.
 */
#include "rovel/host.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "rovel/test_util.h"

namespace hosttest {
// Named, so that its type name in messages is stable.
struct Args {
  // The complex alternative has no conversion, which lets a test place a failure at a chosen
  // element: {1, 2, complex} fails at slice element 2.
  std::vector<std::variant<int, std::complex<double>>> args;
  static constexpr auto RovelFields() {
    // Error paths use the first argument, "Args", not the annotation "args": the expected messages
    // say "field Args: ...".
    return std::tuple{rovel::Field("Args", &Args::args, "args")};
  }
};
}  // namespace hosttest

namespace rovel {
namespace {

using hosttest::Args;

using testing::ParseE;

// The compact text of the attribute's expression as listed; "<missing>" when not there.
std::string Attr(const Rovel& r, std::string_view name) {
  // Both arms of the conditional give a vector by value, so the loop walks a temporary that lives
  // until the loop ends. A null attrs() gives no iterations.
  for (const auto& a : r.attrs() ? r.attrs()->Attributes : std::vector<ast::AssignmentPtr>{}) {
    // Normalizing both names makes the match independent of spelling: "owner" finds an attribute
    // written "Owner".
    if (normalizeName(a->Name) == normalizeName(name))
      return a->Value ? a->Value->String() : "<null>";
  }
  return "<missing>";
}

// Each call starts from an empty record, so the cases of a table cannot affect one another. The
// stored expression is read back unevaluated; a failed Set yields its message, which begins by
// naming the whole host type.
template <class T>
std::string SetAndShow(const T& v) {
  auto r = Rovel::New();
  base::Status s = Set(*r, "a", v);
  if (!s) return "error: " + s.error().message();
  return Attr(*r, "a");
}

// Bypasses Set, so an error here lacks the "failed to marshal value of type" prefix. It also
// supplies the expected text for reals, which keeps their printed form out of the tables.
template <class T>
std::string MarshalText(const T& v) {
  auto e = marshalValue(v);
  return e ? (*e)->String() : "error: " + e.error().message();
}

// Unsigned 64-bit values keep their bits and are read as signed: 2^64-1 gives -1, 2^63 gives the
// smallest int64_t, and 2^63-1 stays itself. The 8-bit integer types print as numbers, not
// characters.
TEST(HostSet, Scalars) {
  const char* cs = "c";
  const char* nullText = nullptr;
  // Eight bytes with two in use: the expected "ab" shows that the text ends at the first NUL, not
  // at the array's size.
  char arr[8] = "ab";
  struct Case {
    std::string got, want;
  } cases[] = {
      {SetAndShow(std::numeric_limits<uint64_t>::max()), "-1"},
      {SetAndShow(uint64_t{9223372036854775808u}), "-9223372036854775808"},
      {SetAndShow(uint64_t{9223372036854775807u}), "9223372036854775807"},
      {SetAndShow(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {SetAndShow(int8_t{-5}), "-5"},
      {SetAndShow(uint8_t{255}), "255"},
      {SetAndShow(int16_t{-32768}), "-32768"},
      {SetAndShow(uint16_t{65535}), "65535"},
      {SetAndShow(uint32_t{4000000000u}), "4000000000"},
      {SetAndShow(7), "7"},
      {SetAndShow(1.5f), MarshalText(1.5)},
      {SetAndShow(2.25), MarshalText(2.25)},
      {SetAndShow(true), "true"},
      {SetAndShow(std::string("x")), "\"x\""},
      {SetAndShow(std::string_view("y")), "\"y\""},
      {SetAndShow(cs), "\"c\""},
      {SetAndShow(nullText), "undefined"},
      {SetAndShow(arr), "\"ab\""},
      {SetAndShow("lit"), "\"lit\""},
      {SetAndShow(nullptr), "undefined"},
      {SetAndShow(std::monostate{}), "undefined"},
      {SetAndShow(NewIntValue(3)), "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The real literal keeps the value; the float is widened exactly.
  auto e = marshalValue(1.5f);
  // ASSERT ends the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(e);
  ASSERT_EQ((*e)->kind(), ast::NodeKind::RealLiteral);
  EXPECT_EQ(ast::As<ast::RealLiteral>(**e).Value, 1.5);
  // NaN compares unequal even to itself, so the check goes through isnan instead of EXPECT_EQ.
  auto nan = marshalValue(std::nan(""));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(ast::As<ast::RealLiteral>(**nan).Value));
}

TEST(HostSet, ReplacesKeepingSpellingAndPosition) {
  auto r = testing::Record("[Owner = 1; b = 2]");
  ASSERT_TRUE(Set(*r, "OWNER", std::string("me")));
  ASSERT_TRUE(Set(*r, "c", std::vector<int>{1, 2}));
  std::vector<std::string> written;
  // Names are read straight from the tree: Attr normalizes them and would not notice "Owner"
  // turning into "OWNER".
  for (const auto& a : r->tree()->Attributes) written.push_back(a->Name);
  EXPECT_EQ(written, (std::vector<std::string>{"Owner", "b", "c"}));
  EXPECT_EQ(Attr(*r, "owner"), "\"me\"");
  // An evaluated list prints as "[1 2]", while the list expression stored for it prints in braces
  // with commas.
  EXPECT_EQ(r->EvaluateAttr("c").String(), "[1 2]");
}

struct Job {
  int64_t count = 0;
  std::string name;
  int secret = 9;
  static constexpr auto RovelFields() {
    return std::tuple{Field("Count", &Job::count, "count,omitempty"), Field("Name", &Job::name),
                      PrivateField("secret", &Job::secret)};
  }
};

TEST(HostStruct, OmitEmptyAndPrivateFields) {
  auto r = Rovel::New();
  // The zero count is dropped by omitempty. The secret is 1, so its absence comes from being
  // private, not from being empty.
  ASSERT_TRUE(Set(*r, "a", Job{0, "x", 1}));
  auto e = r->lookupInternal("a");
  ASSERT_TRUE(e);
  ASSERT_EQ(e->kind(), ast::NodeKind::RecordLiteral);
  const auto& attrs = ast::As<ast::RecordLiteral>(*e).Record->Attributes;
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0]->Name, "Name");
  EXPECT_EQ(r->EvaluateAttr("a").rovel()->EvaluateAttr("Name").String(), "\"x\"");

  // The empty name is still written because its field lacks omitempty. A count of 3 is kept under
  // its annotated name, and the order follows RovelFields.
  ASSERT_TRUE(Set(*r, "b", Job{3, "", 1}));
  EXPECT_EQ(r->EvaluateAttr("b").rovel()->GetAttributes(),
            (std::vector<std::string>{"count", "Name"}));
}

struct Inner {
  int v = 1;
  static constexpr auto RovelFields() { return std::tuple{Field("V", &Inner::v)}; }
};

// The distinct defaults show in the output which member a value came from; d is zero so that
// omitempty has something to drop.
struct Tagged {
  int a = 1;
  int b = 2;
  int c = 3;
  int d = 0;
  Inner inner;
  const Rovel* rec = nullptr;
  const Expr* ex = nullptr;
  static constexpr auto RovelFields() {
    return std::tuple{Field("A", &Tagged::a, "", "ja"),        // json used when rovel is empty
                      Field("B", &Tagged::b, "rb", "jb"),      // rovel wins
                      Field("C", &Tagged::c, "-"),             // excluded
                      Field("D", &Tagged::d, ",omitempty,x"),  // own name, omitted
                      Field("Inner", &Tagged::inner),          // nested, not lifted
                      Field("Rec", &Tagged::rec),
                      Field("Ex", &Tagged::ex)};
  }
};

TEST(HostStruct, NamesNestingAndNullReferences) {
  auto e = marshalStruct(Tagged{});
  ASSERT_TRUE(e) << e.error().message();
  const auto& attrs = ast::As<ast::RecordLiteral>(**e).Record->Attributes;
  std::vector<std::string> got;
  for (const auto& a : attrs) got.push_back(a->Name + "=" + a->Value->String());
  // C and D are gone, while the null Rec and Ex stay listed as undefined, since their fields do
  // not ask for omission.
  EXPECT_EQ(got, (std::vector<std::string>{"ja=1", "rb=2", "Inner=[V = 1]", "Rec=undefined",
                                           "Ex=undefined"}));
}

TEST(HostSet, RecordReferences) {
  auto inner = testing::Record("[x = 5]");
  auto r = Rovel::New();
  ASSERT_TRUE(Set(*r, "a", inner));
  // The cast matters: an untyped nullptr is stored as undefined, but a null of record type becomes
  // an empty record.
  ASSERT_TRUE(Set(*r, "b", static_cast<const Rovel*>(nullptr)));
  ASSERT_TRUE(Set(*r, "c", std::shared_ptr<const Rovel>()));
  EXPECT_EQ(r->EvaluateAttr("a").rovel()->EvaluateAttr("x").String(), "5");
  // A null record reference is an empty record at the top, undefined when nested.
  EXPECT_EQ(Attr(*r, "b"), "[]");
  EXPECT_EQ(Attr(*r, "c"), "[]");
  EXPECT_EQ(MarshalText(std::vector<const Rovel*>{nullptr}), "{undefined}");

  // Nested records share the record's tree rather than copying it.
  struct Holder {
    RovelPtr rec;
    static constexpr auto RovelFields() { return std::tuple{Field("Rec", &Holder::rec)}; }
  };
  auto e = marshalValue(Holder{inner});
  ASSERT_TRUE(e);
  // This reference points into the tree that e holds, so e must outlive it.
  const auto& f = ast::As<ast::RecordLiteral>(**e).Record->Attributes.at(0)->Value;
  ASSERT_EQ(f->kind(), ast::NodeKind::RecordLiteral);
  // Compares pointers, so a copy with equal content would fail.
  EXPECT_EQ(ast::As<ast::RecordLiteral>(*f).Record, inner->tree());
}

TEST(HostSet, ExpressionHolders) {
  auto r = testing::Record("[a = 1]");
  // A null holder pointer succeeds without changing anything: the old value 1 and the size of 1
  // both remain.
  EXPECT_TRUE(Set(*r, "a", static_cast<const Expr*>(nullptr)));
  EXPECT_EQ(Attr(*r, "a"), "1");
  EXPECT_EQ(r->Size(), 1u);

  Expr held(ParseE("x + 2"));
  ASSERT_TRUE(Set(*r, "b", &held));
  // The record holds the holder's own tree, whether Set was given a pointer or the holder itself.
  EXPECT_EQ(r->lookupInternal("b"), held.AST());
  ASSERT_TRUE(Set(*r, "c", held));
  EXPECT_EQ(r->lookupInternal("c"), held.AST());
  // An empty holder leaves the attribute listed but absent.
  Expr empty;
  ASSERT_TRUE(Set(*r, "d", &empty));
  EXPECT_FALSE(r->Lookup("d"));
  // Counts a, b, c and also d, which Lookup does not find.
  EXPECT_EQ(r->Size(), 4u);

  // Inside a list, empty and null holders become undefined instead of being dropped, so later
  // elements keep their positions.
  auto nested = marshalValue(std::vector<const Expr*>{&held, &empty, nullptr});
  ASSERT_TRUE(nested);
  const auto& elems = ast::As<ast::ListLiteral>(**nested).Elements;
  EXPECT_EQ(elems[0], held.AST());
  EXPECT_EQ(elems[1]->String(), "undefined");
  EXPECT_EQ(elems[2]->String(), "undefined");
}

// Lists print in braces and string-keyed maps as records, so an empty vector gives "{}" and an
// empty map "[]". std::map puts "A" before "b" by byte order; the unordered map has a single key,
// so its iteration order cannot matter.
TEST(HostMarshal, Composites) {
  int three = 3;
  std::array<int, 2> fixed{4, 5};
  int carr[2] = {6, 7};
  // The span only views these elements, so the vector has to live through the table's
  // construction.
  std::vector<int> backing{8, 9};
  struct Case {
    std::string got, want;
  } cases[] = {
      {MarshalText(std::vector<std::variant<int, std::string>>{1, "t"}), "{1, \"t\"}"},
      {MarshalText(std::vector<std::vector<int>>{{1}, {}}), "{{1}, {}}"},
      {MarshalText(fixed), "{4, 5}"},
      {MarshalText(carr), "{6, 7}"},
      {MarshalText(std::span<const int>(backing)), "{8, 9}"},
      {MarshalText(std::vector<bool>{true, false}), "{true, false}"},
      {MarshalText(std::map<std::string, int>{{"b", 2}, {"A", 1}}), "[A = 1; b = 2]"},
      {MarshalText(std::map<std::string_view, int>{{"k", 1}}), "[k = 1]"},
      {MarshalText(std::unordered_map<std::string, int>{{"k", 1}}), "[k = 1]"},
      {MarshalText(std::map<std::string, int>{}), "[]"},
      {MarshalText(&three), "3"},
      {MarshalText(std::make_shared<int>(4)), "4"},
      {MarshalText(std::make_unique<std::string>("u")), "\"u\""},
      {MarshalText(std::optional<int>()), "undefined"},
      {MarshalText(std::optional<int>(5)), "5"},
      {MarshalText(static_cast<int*>(nullptr)), "undefined"},
      {MarshalText(std::variant<std::monostate, int>()), "undefined"},
      {MarshalText(std::vector<int>{}), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A message names the whole host type, then the path from the outside in, then the cause. In the
// second case element 0 converts and element 1, an int*, does not: a pointer is followed at the
// top but not inside a variant, an optional or another pointer.
TEST(HostSet, Failures) {
  int three = 3;
  // Passing &p gives an int**: one step of following leaves an int*, which is refused.
  int* p = &three;
  struct Case {
    std::string got, want;
  } cases[] = {
      {SetAndShow(std::map<int, std::string>{{1, "x"}}),
       "error: failed to marshal value of type std::map<int, std::string>: maps must have "
       "string keys, got int"},
      {SetAndShow(std::vector<std::variant<int, int*>>{1, &three}),
       "error: failed to marshal value of type std::vector<std::variant<int, int*>>: slice "
       "element 1: unsupported type: int*"},
      {SetAndShow(Args{{1, 2, std::complex<double>(1, 1)}}),
       "error: failed to marshal value of type hosttest::Args: field Args: "
       "slice element 2: unsupported type: std::complex<double>"},
      {SetAndShow(std::map<std::string, std::vector<char>>{{"a\tb", {'x'}}}),
       "error: failed to marshal value of type std::map<std::string, std::vector<char>>: map "
       "key \"a\\tb\": slice element 0: unsupported type: char"},
      {SetAndShow(&p), "error: failed to marshal value of type int**: unsupported type: int*"},
      {SetAndShow(std::optional<int*>(&three)),
       "error: failed to marshal value of type std::optional<int*>: unsupported type: int*"},
      {SetAndShow(std::variant<int, std::optional<int>>(std::optional<int>(1))),
       "error: failed to marshal value of type std::variant<int, std::optional<int>>: "
       "unsupported type: std::optional<int>"},
      {SetAndShow(std::deque<int>{1}),
       "error: failed to marshal value of type " + HostTypeName<std::deque<int>>() +
           ": unsupported type: " + HostTypeName<std::deque<int>>()},
      {SetAndShow(1.0L),
       "error: failed to marshal value of type long double: unsupported type: long double"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // The cause stays testable through every wrapping, and nothing is inserted.
  auto r = Rovel::New();
  auto s = Set(*r, "a", Args{{std::complex<double>()}});
  ASSERT_FALSE(s);
  ASSERT_TRUE(s.error().cause());
  // The cause holds the path and the reason without the prefix that Set adds.
  EXPECT_EQ(s.error().cause()->message(),
            "field Args: slice element 0: unsupported type: "
            "std::complex<double>");
  EXPECT_EQ(r->Size(), 0u);
}

// The type contains itself through a vector, so values can nest to a depth known only at run time.
struct Node {
  std::vector<Node> kids;
  static constexpr auto RovelFields() { return std::tuple{Field("Kids", &Node::kids)}; }
};

// Builds a root with the given number of descendants, one below the other; Chain(0) is a lone node
// with no kids.
Node Chain(int levels) {
  Node root;
  Node* at = &root;
  for (int i = 0; i < levels; ++i) {
    at->kids.emplace_back();
    // The pointer stays valid because each kids vector receives just one element and so never
    // reallocates afterwards.
    at = &at->kids.back();
  }
  return root;
}

TEST(HostMarshal, DepthIsBounded) {
  // Each chain level is a field and a slice element (two levels of nesting), and the
  // last node's empty Kids one more: 127 levels reach depth 255, 128 reach 257.
  EXPECT_TRUE(marshalValue(Chain(kMaxHostDepth / 2 - 1)));
  auto deep = marshalValue(Chain(kMaxHostDepth / 2));
  ASSERT_FALSE(deep);
  // Searched for anywhere in the text, since the message opens with the path to the failing value.
  EXPECT_NE(deep.error().message().find("host value nested deeper than 256 levels"),
            std::string::npos);
  // With start position 0, rfind can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(deep.error().message().rfind("field Kids: slice element 0: ", 0), 0u);
}

// The first piece is taken as a name even if it reads "omitempty", and an empty one falls back to
// "Field". Later pieces count only on an exact match; others are ignored. A "-" comes back as a
// plain name, so leaving the field out is up to the caller.
TEST(HostTags, ParseTag) {
  struct Case {
    std::string_view annotation;
    FieldTag want;
  } cases[] = {
      {"", {"Field", false}},
      {"name", {"name", false}},
      {"name,omitempty", {"name", true}},
      {",omitempty", {"Field", true}},
      {"name,string,omitempty", {"name", true}},
      {"name,omitemptyx", {"name", false}},
      {"omitempty", {"omitempty", false}},
      {"-", {"-", false}},
      {"-,", {"-", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTag(c.annotation, "Field"), c.want) << c.annotation;
  EXPECT_EQ(parseStructTag(Field("F", &Inner::v, "", "j,omitempty")), (FieldTag{"j", true}));
  // Name and option come from the same annotation: once "r" is chosen, the omitempty of the second
  // one is ignored too.
  EXPECT_EQ(parseStructTag(Field("F", &Inner::v, "r", "j,omitempty")), (FieldTag{"r", false}));
}

// Containers are judged by length, not content, so an array of two zeros is not empty while
// array<0> is. Pointers are judged by being null, so one to a zero is not empty. A variant holding
// 0, a struct and an undefined Value all count as present.
TEST(HostEmpty, IsEmptyValue) {
  int x = 0;
  struct Case {
    bool got, want;
    const char* what;
  } cases[] = {
      {isEmptyValue(false), true, "false"},
      {isEmptyValue(true), false, "true"},
      {isEmptyValue(0), true, "0"},
      {isEmptyValue(uint8_t{1}), false, "1"},
      {isEmptyValue(-0.0), true, "-0.0"},
      {isEmptyValue(0.0f), true, "0.0f"},
      {isEmptyValue(std::nan("")), false, "NaN"},
      {isEmptyValue(std::string()), true, "empty string"},
      {isEmptyValue(std::string_view("a")), false, "string"},
      {isEmptyValue(static_cast<const char*>(nullptr)), true, "null text"},
      {isEmptyValue(std::map<std::string, int>{}), true, "empty map"},
      {isEmptyValue(std::map<int, int>{{1, 1}}), false, "map"},
      {isEmptyValue(std::array<int, 0>{}), true, "array<0>"},
      {isEmptyValue(std::array<int, 2>{}), false, "array<2> of zeros"},
      {isEmptyValue(std::vector<int>{}), true, "empty vector"},
      {isEmptyValue(std::vector<int>{0}), false, "vector"},
      {isEmptyValue(std::span<const int>()), true, "empty span"},
      {isEmptyValue(static_cast<int*>(nullptr)), true, "null pointer"},
      {isEmptyValue(&x), false, "pointer to zero"},
      {isEmptyValue(std::optional<int>()), true, "nullopt"},
      {isEmptyValue(std::shared_ptr<int>()), true, "null shared_ptr"},
      {isEmptyValue(static_cast<const Rovel*>(nullptr)), true, "null record"},
      {isEmptyValue(std::variant<std::monostate, int>()), true, "empty variant"},
      {isEmptyValue(std::variant<std::monostate, int>(0)), false, "variant holding 0"},
      {isEmptyValue(Inner{}), false, "struct"},
      {isEmptyValue(NewUndefinedValue()), false, "Value"},
  };
  // Many cases expect the same boolean, so the label is what identifies a failing one.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
}  // namespace rovel
