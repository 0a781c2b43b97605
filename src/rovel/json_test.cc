/*
 * Tests turning records into JSON text and back, mostly by comparing whole strings. Two helpers
 * reduce either direction to one string with failures folded in, so a table row can expect a value
 * or a message. Later cases look at failed decodes, the nesting limit that reader and writer
 * share, and round trips in which the output of one side is fed to the other.
 */
#include "rovel/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "rovel/record.h"
#include "rovel/test_util.h"
#include "rovel/text.h"

namespace rovel {
namespace {

using testing::Record;

std::string JSON(std::string_view recordText, bool withPrivate = false) {
  auto r = Record(recordText);
  auto j = withPrivate ? MarshalJSONWithPrivate(*r) : MarshalJSON(*r);
  return j ? *j : "ERROR: " + j.error().message();
}

// The decoded record's bracketed text, or "ERROR: message".
std::string FromJSON(std::string_view json) {
  auto r = Rovel::New();
  auto st = UnmarshalJSON(*r, json);
  if (!st) return "ERROR: " + st.error().message();
  // Private names are printed too, so a decoded private attribute would show up in a comparison.
  return r->StringWithPrivate();
}

TEST(RovelJson, WritesGoldenText) {
  // Undefined becomes null, and a value without a JSON form of its own becomes a string
  // "/Expr(...)/" that holds its expression text, with both slashes escaped.
  EXPECT_EQ(JSON("[a = 1; b = 2.5; c = \"x\"; d = undefined; e = {1, 2}; f = [g = true]; h = x + 1]"),
            R"({"a":1,"b":2.5,"c":"x","d":null,"e":[1,2],"f":{"g":true},"h":"\/Expr((x + 1))\/"})");
  // Here -1 is an operator applied to 1 and so is written as an expression string, as is error.
  // The real 2.0 is written as 2, which reads back as an integer. Keys come out sorted, whatever
  // their order in the record.
  EXPECT_EQ(JSON("[z = error; n = -1; r = 1e-7; big = 1e21; w = 2.0; s = \"<a&b>\"]"),
            R"({"big":1e+21,"n":"\/Expr((-1))\/","r":1e-7,"s":"\u003ca\u0026b\u003e","w":2,"z":"\/Expr(error)\/"})");
  // Nested records in canonical order, nested private names left out too.
  EXPECT_EQ(JSON("[o = [b = 1; A = 2; ClaimId = 3]]"), R"({"o":{"A":2,"b":1}})");
  // The private flag reaches nested records as well as the outer one.
  EXPECT_EQ(JSON("[o = [ClaimId = 3]]", true), R"({"o":{"ClaimId":3}})");
  EXPECT_EQ(JSON("[TransferKey = \"k\"; _velmar_privX = 1; a = 1]"), R"({"a":1})");
  auto bare = Rovel::NewView(nullptr);
  EXPECT_EQ(*MarshalJSON(*bare), "{}");
}

TEST(RovelJson, EscapesStrings) {
  auto r = Rovel::New();
  r->InsertAttrString("s", std::string("q\"\\\n\t\x01\x7f\xe2\x80\xa8\xff\xc3\xa9\0", 14));
  r->InsertAttrString("m", "/Expr(plain)/");
  EXPECT_EQ(*MarshalJSON(*r),
            "{\"m\":\"\\/Expr(plain)\\/\",\"s\":\"q\\\"\\\\\\n\\t\\u0001\x7f\\u2028\\ufffd\xc3\xa9\\u0000\"}");
}

TEST(RovelJson, RefusesNonFiniteRealsWithNesting) {
  auto r = Rovel::New();
  // The record accepts a NaN; the refusal comes when it is written, since JSON has no number for
  // it.
  r->InsertAttrFloat("a", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(MarshalJSON(*r).error().message(), "json: unsupported value: NaN");
  auto outer = Rovel::New();
  auto mid = Rovel::New();
  mid->InsertAttrRovel("inner", r.get());
  outer->InsertAttrRovel("mid", mid.get());
  // Each enclosing attribute puts its name in front as the error passes outward, so the message
  // reads as a path from the outside in.
  EXPECT_EQ(MarshalJSON(*outer).error().message(),
            "failed to marshal attribute mid: failed to marshal attribute inner: json: unsupported value: NaN");
}

TEST(RovelJson, Decodes) {
  // A whole number that fits int64_t becomes an integer, so 1.0 reads as 1. Numbers go through
  // double: 9007199254740993 is 2^53 + 1 and rounds to 9007199254740992, while 9223372036854775807
  // rounds to 2^63, no longer fits, and stays a real. For a repeated key the last value wins and
  // the earlier one is not parsed, so the bad "/Expr(+)/" does no harm. Names differing in case
  // are one attribute: "a" and "A" leave a single entry.
  struct Case {
    std::string_view json, want;
  } cases[] = {
      {R"({"a": 1.0})", "[a = 1]"},
      {R"({"a": 1.5})", "[a = 1.5]"},
      {R"({"a": 1e300})", "[a = 1e+300]"},
      {R"({"a": 9007199254740993})", "[a = 9007199254740992]"},
      {R"({"a": 9223372036854775807})", "[a = 9.223372036854776e+18]"},
      {R"({"a": -9223372036854775808})", "[a = -9223372036854775808]"},
      {R"({"a": "\/Expr(x + 1)\/"})", "[a = (x + 1)]"},
      {R"({"a": "/Expr(x + 1)/"})", "[a = (x + 1)]"},
      {R"({"a": "/Expr()/"})", "ERROR: failed to unmarshal attribute a: failed to parse expression \"\": "},
      {R"({"a": "/Expr)/"})", "[a = \"/Expr)/\"]"},
      {R"({"B": 1, "a": 2})", "[a = 2; B = 1]"},
      {R"({"a": 1, "A": 2})", "[A = 1]"},
      {R"({"a": 1, "a": 2})", "[a = 2]"},
      {R"({"a": "/Expr(+)/", "a": 3})", "[a = 3]"},
      {R"({"o": {"z": null, "Y": [true, "s"]}})", "[o = [Y = {true, \"s\"}; z = undefined]]"},
      {R"([1])", "ERROR: json: the document is not an object"},
      {R"("s")", "ERROR: json: the document is not an object"},
      {R"({"a": )", "ERROR: json: invalid JSON"},
  };
  for (const auto& c : cases) {
    const std::string got = FromJSON(c.json);
    // An error row gives only the start of the message, because detail from the parsers may
    // follow.
    if (c.want.starts_with("ERROR: ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.json << " gave " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.json;
    }
  }
}

TEST(RovelJson, DecodeErrorsWrapCauses) {
  auto r = Record("[keep = 1]");
  auto st = UnmarshalJSON(*r, R"({"ok": 1, "a": {"n": ["/Expr(+)/"]}})");
  ASSERT_FALSE(st.has_value());
  const std::string& m = st.error().message();
  // The bad expression sits in a list under n, yet the message names just the top-level attribute
  // a.
  EXPECT_TRUE(m.starts_with("failed to unmarshal attribute a: failed to parse expression \"+\": parse error"))
      << m;
  // The causes stay reachable as objects, two links deep, besides being joined into the text.
  ASSERT_TRUE(st.error().cause().has_value());
  ASSERT_TRUE(st.error().cause()->cause().has_value());
  EXPECT_EQ(r->String(), "[keep = 1]");  // unchanged on failure

  // A private attribute's text never reaches the message, nor the offending
  // token of a malformed document.
  st = UnmarshalJSON(*r, R"({"ClaimId": "/Expr(secret +)/"})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().find("secret"), std::string::npos) << st.error().message();
  st = UnmarshalJSON(*r, R"({"ClaimId": secret})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().find("secret"), std::string::npos) << st.error().message();
}

TEST(RovelJson, BoundsNesting) {
  // The brackets are not closed, and still the depth error is reported rather than invalid JSON,
  // so the limit must act while the opening brackets are being read.
  std::string deep(kMaxJSONNesting + 5, '[');
  auto r = Rovel::New();
  auto st = UnmarshalJSON(*r, "{\"a\":" + deep);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("json: nesting deeper than")) << st.error().message();

  // The outer object counts as a level: with a limit of 1000, it and 998 lists make 999.
  std::string ok = "{\"a\":" + std::string(kMaxJSONNesting - 2, '[') + std::string(kMaxJSONNesting - 2, ']') + "}";
  ASSERT_TRUE(UnmarshalJSON(*r, ok).has_value());
  // Writing a deep tree back walks its own stack.
  auto j = MarshalJSON(*r);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, ok);
}

TEST(RovelJson, WritesNestedRecords) {
  // Each nested record pushes a frame that holds its own sorted entries; frames
  // move as the stack grows.
  EXPECT_EQ(JSON("[a = [b = [c = 1]]]"), R"({"a":{"b":{"c":1}}})");
  // The entry z after the deep branch shows that the outer record's remaining entries survive the
  // return from the nested frames.
  EXPECT_EQ(JSON("[a = [b = [c = [d = [e = {[f = 1], [g = [h = 2]]}]]]]; z = [y = 3]]"),
            R"({"a":{"b":{"c":{"d":{"e":[{"f":1},{"g":{"h":2}}]}}}},"z":{"y":3}})");
  auto r = Rovel::New();
  const std::string nested = R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{"i":1}}}}}}}}})";
  ASSERT_TRUE(UnmarshalJSON(*r, nested).has_value());
  EXPECT_EQ(*MarshalJSON(*r), nested);
}

// A value nested `levels` deep: lists, or records of one attribute k.
ast::ExprPtr Nested(int levels, bool records) {
  // Wraps from the inside out: 0 levels gives the bare 1, 2 levels of lists give {{1}}. Building
  // the tree directly avoids parsing text this deep.
  ast::ExprPtr v = std::make_shared<const ast::IntegerLiteral>(1);
  for (int i = 0; i < levels; i++) {
    if (records) {
      v = std::make_shared<const ast::RecordLiteral>(std::make_shared<const ast::Rovel>(
          std::vector<ast::AssignmentPtr>{std::make_shared<const ast::AttributeAssignment>("k", v)}));
    } else {
      v = std::make_shared<const ast::ListLiteral>(std::vector<ast::ExprPtr>{v});
    }
  }
  return v;
}

TEST(RovelJson, RefusesToWriteWhatItCannotRead) {
  // The deepest nesting the reader takes is written and read back; one level more
  // is refused by both, with the reader's message.
  for (bool records : {false, true}) {
    // The record itself is one level, so kMaxJSONNesting - 1 levels below it land exactly on the
    // limit and kMaxJSONNesting goes one past it.
    for (int levels : {kMaxJSONNesting - 1, kMaxJSONNesting, 5000}) {
      auto r = Rovel::New();
      r->Insert("a", Nested(levels, records));
      auto j = MarshalJSON(*r);
      if (levels < kMaxJSONNesting) {
        ASSERT_TRUE(j.has_value()) << j.error().message();
        auto back = Rovel::New();
        ASSERT_TRUE(UnmarshalJSON(*back, *j).has_value());
        EXPECT_EQ(*MarshalJSON(*back), *j);
        continue;
      }
      ASSERT_FALSE(j.has_value());
      // The text is searched for, not compared from the start, because enclosing attributes put
      // their names in front; the failure output is cut to 200 characters for the same reason.
      EXPECT_NE(j.error().message().find("json: nesting deeper than 1000 levels"), std::string::npos)
          << j.error().message().substr(0, 200);
      // The writer has refused this tree, so the same document is put together by hand for the
      // reader.
      std::string doc = "{\"a\":";
      for (int i = 0; i < levels; i++) doc += records ? "{\"k\":" : "[";
      doc += "1";
      doc += std::string(levels, records ? '}' : ']');
      doc += "}";
      EXPECT_FALSE(UnmarshalJSON(*Rovel::New(), doc).has_value());
    }
  }
}

TEST(RovelJson, KeepsLinksAndRoundTrips) {
  auto parent = Rovel::New();
  auto r = Record("[x = 1]");
  ASSERT_TRUE(r->SetParent(parent));
  // Decoding replaces the attributes, so x is gone, but the link to the parent stays.
  ASSERT_TRUE(UnmarshalJSON(*r, R"({"y": 2})").has_value());
  EXPECT_EQ(r->GetParent(), parent);
  EXPECT_EQ(r->String(), "[y = 2]");

  // No real here is a whole number: 2.0 would come back as the integer 2 and the records would
  // differ. The call in g travels as expression text and is parsed again.
  auto src = Record(
      "[a = 1; b = -2.25; c = \"q\\\"\\\\\\n\\t\"; d = {1, [e = \"x\"]}; f = undefined;"
      " g = f(x, \"y\") + 1; h = true]");
  auto j = MarshalJSON(*src);
  ASSERT_TRUE(j.has_value());
  auto back = Rovel::New();
  ASSERT_TRUE(UnmarshalJSON(*back, *j).has_value()) << *j;
  EXPECT_TRUE(src->Equal(*back)) << src->String() << " vs " << back->String();
}

}  // namespace
}  // namespace rovel
