/*
 * Checks the exact text that records, expressions and values are written as, and that bracketed,
 * old and JSON texts read back as equal records. Tables of cases send source text through the
 * helpers ParseE, Record and Eval and compare both syntaxes side by side; trees and names that
 * need exact contents are built by hand. Corpus supplies the two round-trip tests with the same
 * records, to which each adds cases of its own. Refusals by the old syntax are pinned down to the
 * message, since callers see the reason there.
 */
#include "rovel/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/format.h"
#include "rovel/json.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"
#include "rovel/test_util.h"

namespace rovel {
namespace {

using testing::Eval;
using testing::ParseE;
using testing::Record;

TEST(RovelText, RealForms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    const char* bracketed;
    const char* old;
  } cases[] = {
      {2.5, "2.500000000000000E+00", "2.5"},
      {100.0, "1.000000000000000E+02", "100.0"},
      {-0.00025, "-2.500000000000000E-04", "-0.00025"},
      {1e16, "1.000000000000000E+16", "1E+16"},
      {1e20, "1.000000000000000E+20", "1E+20"},
      {0.1, "1.000000000000000E-01", "0.1"},
      {1e-5, "1.000000000000000E-05", "1E-05"},
      {123456789012345678.0, "1.234567890123457E+17", "1.234567890123457E+17"},
      {1.5e300, "1.500000000000000E+300", "1.5E+300"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {inf, "real(\"INF\")", "real(\"INF\")"},
      {-inf, "real(\"-INF\")", "real(\"-INF\")"},
      {std::nan(""), "real(\"NaN\")", "real(\"NaN\")"},
  };
  // Comparing texts rather than numbers is what makes the last rows meaningful: NaN never equals
  // itself, and 0.0 == -0.0 holds although their texts differ.
  for (const auto& c : cases) {
    EXPECT_EQ(rovelReal(c.x), c.bracketed) << c.x;
    EXPECT_EQ(rovelRealOld(c.x), c.old) << c.x;
  }
}

TEST(RovelText, ExpressionText) {
  struct Case {
    const char* in;
    const char* bracketed;
    const char* old;
  } cases[] = {
      {"a + b * c", "a + b * c", "a + b * c"},
      {"(a + b) * c", "(a + b) * c", "(a + b) * c"},
      {"x ?: y", "x ?: y", "x ?: y"},
      {"c ? 1 : 2", "c ? 1 : 2", "c ? 1 : 2"},
      {"f(1, 2)", "f(1,2)", "f(1,2)"},
      {"{1, 2}", "{ 1,2 }", "{ 1,2 }"},
      {"{}", "{  }", "{  }"},
      {"[a = 1; b = 2]", "[ a = 1; b = 2 ]", "[ a = 1; b = 2 ]"},
      {"[]", "[  ]", "[  ]"},
      {"-5", "-5", "-5"},
      {"-x", " -x", " -x"},
      {"a * -b", "a *  -b", "a *  -b"},
      {"!x && ~y", " !x &&  ~y", " !x &&  ~y"},
      {"-2.5", "-2.500000000000000E+00", "-2.5"},
      {"-0.0", "-0.0", "-0.0"},
      {"2.5", "2.500000000000000E+00", "2.5"},
      {"100.0", "1.000000000000000E+02", "100.0"},
      {"3 .x", "3 .x", "3 .x"},
      {"a.b[1]", "a.b[1]", "a.b[1]"},
      {"MY.a + TARGET.b + PARENT.c + .d", "MY.a + TARGET.b + PARENT.c + .d", "MY.a + TARGET.b + PARENT.c + .d"},
      {"'a b' isnt x", "'a b' isnt x", "'a b' isnt x"},
      {"x =?= y", "x is y", "x is y"},
      {"a >>> 2 >= 1", "a >>> 2 >= 1", "a >>> 2 >= 1"},
      {"undefined || error", "undefined || error", "undefined || error"},
      {"\"a\\tb\xC3\xA9\"", "\"a\\tb\\303\\251\"", "\"a\tb\xC3\xA9\""},
      {"\"q\\\"\\\\\"", "\"q\\\"\\\\\"", "\"q\\\"\\\""},
  };
  for (const auto& c : cases) {
    Expr e(ParseE(c.in));
    EXPECT_EQ(e.Unparse(), c.bracketed) << c.in;
    EXPECT_EQ(e.UnparseOld(), c.old) << c.in;
  }
  // Minus over the literal -5 (a negative integer built by hand).
  auto minusMinus5 = std::make_shared<ast::UnaryOp>(ast::UnaryOperator::Neg, std::make_shared<ast::IntegerLiteral>(-5));
  // The blank and the first minus come from the operator, the second minus from the literal
  // itself.
  EXPECT_EQ(unparseExprString(minusMinus5.get()), " --5");
  auto minusZero = std::make_shared<ast::UnaryOp>(ast::UnaryOperator::Neg, std::make_shared<ast::IntegerLiteral>(0));
  // Minus over the integer 0 collapses to a plain 0, with neither the sign nor the leading blank
  // of other unary operators.
  EXPECT_EQ(unparseExprString(minusZero.get()), "0");
  EXPECT_EQ(unparseExprString(nullptr), "error");
  EXPECT_EQ(unparseExprString(std::make_shared<ast::Rovel>().get()), "error");

  std::string buf;
  // The explicit length 9 keeps the final NUL byte; built from the pointer alone, the string would
  // end before it.
  unparseString(buf, std::string("\x07\x08\x0B\x0C\x0D\x0A\x7F\x01\x00", 9));
  EXPECT_EQ(buf, "\"\\a\\b\\v\\f\\r\\n\\177\\001\\000\"");
}

// Operators outside the language (read from stored records) are written in a form
// that no reader takes, so the text never reads back as another expression.
TEST(RovelText, OperatorTextsOutsideTheLanguage) {
  auto one = std::make_shared<const ast::IntegerLiteral>(1);
  auto x = ast::NewAttributeReference("x", ast::ScopeNone);
  ast::ExprPtr bin = std::make_shared<const ast::BinaryOp>(std::string_view("&&!"), one, x);
  ast::ExprPtr un = std::make_shared<const ast::UnaryOp>(std::string_view("\nb = 1"), x);
  // The foreign operator text is written as "#" and a quoted string. The quoting matters for the
  // unary one: its raw line feed would start a new line in old text, and "b = 1" would then read
  // as an attribute.
  EXPECT_EQ(unparseExprString(bin.get()), "1 #\"&&!\" x");
  EXPECT_EQ(unparseExprStringOld(un.get()), " #\"\\nb = 1\"x");
  EXPECT_EQ(bin->String(), "(1 #\"&&!\" x)");
  // All three writers are tried against both readers, because text from one form may end up in
  // front of either parser.
  for (const std::string& text : {unparseExprString(bin.get()), unparseExprStringOld(un.get()), bin->String()}) {
    EXPECT_FALSE(ParseExprOld(text).has_value()) << text;
    EXPECT_FALSE(Parse("[ a = " + text + " ]").has_value()) << text;
  }
  // A record holding one keeps it apart from the same record with another text.
  auto r1 = Rovel::New();
  auto r2 = Rovel::New();
  r1->Insert("a", bin);
  r2->Insert("a", std::make_shared<const ast::BinaryOp>(std::string_view("=~"), one, x));
  // Both trees have an operator outside the language over the same operands, so equality has to
  // look at the operator text itself.
  EXPECT_FALSE(r1->Equal(*r2));
}

// A holder without an expression is written "undefined", unlike a null expression given to
// unparseExprString, which is written "error".
TEST(RovelText, HolderWithoutExpression) {
  Expr none;
  EXPECT_EQ(none.String(), "undefined");
  EXPECT_EQ(none.Unparse(), "undefined");
  EXPECT_EQ(none.UnparseOld(), "undefined");
  EXPECT_TRUE(none.Equal(Expr()));
  EXPECT_TRUE(Equal(&none, &none));
  // The free Equal takes pointers: an empty holder is still a holder, so it differs from a null
  // pointer, while two null pointers are equal.
  EXPECT_FALSE(Equal(&none, nullptr));
  EXPECT_TRUE(Equal(nullptr, nullptr));
  // String adds parentheses around each operation, which Unparse does not.
  EXPECT_EQ(Expr(ParseE("a+b")).String(), "(a + b)");
}

TEST(RovelText, ValueText) {
  EXPECT_EQ(UnparseValue(NewListValue({NewIntValue(1), NewStringValue("x")})), "{ 1,\"x\" }");
  // Evaluating a list literal leaves its elements unevaluated, so the text shows the expression a
  // + 1 and not a result.
  EXPECT_EQ(UnparseValue(Eval("{a + 1, \"\xC3\xA9\"}")), "{ a + 1,\"\\303\\251\" }");
  EXPECT_EQ(UnparseValue(NewRovelValue(Rovel::New())), "[  ]");
  // A record value without a record is written like an empty record.
  EXPECT_EQ(UnparseValue(NewRovelValue(nullptr)), "[  ]");
  EXPECT_EQ(UnparseValue(NewRealValue(1.5)), "1.500000000000000E+00");
  EXPECT_EQ(UnparseValue(NewBoolValue(true)), "true");
  EXPECT_EQ(UnparseValue(NewErrorValue()), "error");
  // Attributes are listed by name without regard to case, which puts ClaimId after b. Private
  // attributes are not left out of this form.
  EXPECT_EQ(UnparseValue(NewRovelValue(Record("[b = 1; a = {2}; ClaimId = 3]"))), "[ a = { 2 }; b = 1; ClaimId = 3 ]");
  // One element of an unknown kind leaves the whole list without a text, rather than with a
  // partial one.
  EXPECT_EQ(UnparseValue(NewListValue({Value{static_cast<ValueType>(12), 0, nullptr}})), std::nullopt);
}

TEST(RovelText, RecordTextAndPrivateAttributes) {
  auto r = Record("[b = \"x\"; a = 1 + 2; ClaimId = \"c\"; _velmar_privKey = 1; TransferKey = 2]");
  EXPECT_EQ(r->String(), "[a = (1 + 2); b = \"x\"]");
  // The order shows that names are compared in lower case: "_" sorts before "a" but after "Z", so
  // folding to upper case would put _velmar_privKey last.
  EXPECT_EQ(r->StringWithPrivate(),
            "[_velmar_privKey = 1; a = (1 + 2); b = \"x\"; ClaimId = \"c\"; TransferKey = 2]");
  EXPECT_EQ(Record("[ClaimId = 1]")->String(), "[]");
  // Quotes stay where the bare name would read as something else: one holds a blank, the other is
  // a literal of the language.
  EXPECT_EQ(Record("['a b' = 1; 'true' = 2]")->String(), "['a b' = 1; 'true' = 2]");
  // An unindexed record lists in written order without duplicates.
  auto v = Rovel::NewView(*parser::ParseRovel("[z = 1; y = 2; z = 3]"));
  // The repeated z keeps its first position but takes its last value, 3.
  EXPECT_EQ(v->String(), "[z = 3; y = 2]");

  // Private names match in any case, and the _velmar_priv prefix matches whatever follows it.
  for (const char* n : {"ClaimId", "CLAIMIDLIST", "TransferKey", "_VELMAR_PRIVate", "capability", "childclaimids"}) {
    EXPECT_TRUE(IsPrivateAttribute(n)) << n;
  }
  // Near misses: a listed name with something added, a prefix one letter short, and the prefix
  // away from the start of the name.
  for (const char* n : {"ClaimIds2", "claim", "_velmar_pri", "x_velmar_priv", "Owner", "cl\xC3\xA4imid"}) {
    EXPECT_FALSE(IsPrivateAttribute(n)) << n;
  }
  // The two groups are separate: claimids belongs to the first only, and the bare prefix is enough
  // for the second.
  EXPECT_TRUE(IsPrivateAttributeV1("claimids"));
  EXPECT_FALSE(IsPrivateAttributeV2("claimids"));
  EXPECT_TRUE(IsPrivateAttributeV2("_velmar_priv"));
}


TEST(RovelOldText, Golden) {
  // These lambdas hide the functions of the same name and dereference the result at once, so they
  // fit only records that the old syntax can hold.
  auto MarshalOld = [](const Rovel& r) { return *rovel::MarshalOld(r); };
  auto MarshalOldWithPrivate = [](const Rovel& r) { return *rovel::MarshalOldWithPrivate(r); };
  EXPECT_EQ(MarshalOld(*Record("[a = 1; b = \"x\"]")), "a = 1\nb = \"x\"");
  EXPECT_EQ(MarshalOld(*Record("[]")), "");
  EXPECT_EQ(MarshalOld(*Rovel::NewView(nullptr)), "");
  // The name 1x needs quotes in bracketed text but stands bare here, because an old line takes
  // everything before "=" as the name.
  EXPECT_EQ(MarshalOld(*Record("['1x' = 2.5; r = 100.0; e = 1e16; s = \"q\\\"\\\\\"]")),
            "1x = 2.5\ne = 1E+16\nr = 100.0\ns = \"q\\\"\\\"");
  EXPECT_EQ(MarshalOld(*Record("[ClaimId = 1]")), "");
  EXPECT_EQ(MarshalOldWithPrivate(*Record("[ClaimId = 1]")), "ClaimId = 1");
  EXPECT_EQ(MarshalOld(*Record("[n = real(\"-INF\"); z = -0.0; x = (a + b) * -c]")),
            "n = real(\"-INF\")\nx = (a + b) *  -c\nz = -0.0");
}

TEST(RovelText, ParseWrappers) {
  auto r = Parse("[a = 1; A = 2]");
  ASSERT_TRUE(r.has_value());
  // A and a are one attribute: the first spelling stays and the last value wins.
  EXPECT_EQ((*r)->String(), "[a = 2]");
  EXPECT_FALSE(Parse("[a = ]").has_value());
  // Adjacent strings are joined when a record is read, but the reader of a single expression
  // refuses them, as checked below.
  auto o = ParseOld("B = 1\na = \"x\" \"y\"");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ((*o)->String(), "[a = \"xy\"; B = 1]");
  auto e = ParseExprOld(" \"a\\\"b\" ");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Unparse(), "\"a\\\"b\"");
  EXPECT_FALSE(ParseExprOld("\"a\" \"b\"").has_value());
  // Valid UTF-8 passes through Quote unchanged, while a control byte and the lone \xff become \x
  // escapes.
  EXPECT_EQ(Quote("a\"b\\c\td\xc3\xa9\x01\xff"), "\"a\\\"b\\\\c\\td\xc3\xa9\\x01\\xff\"");
}

// Records that every text form must carry back unchanged.
std::vector<std::shared_ptr<Rovel>> Corpus() {
  std::vector<std::shared_ptr<Rovel>> out;
  out.push_back(Record("[a = 1; b = -7; c = 2.5; d = 1e-300; e = true; f = undefined; g = error]"));
  out.push_back(Record("[l = {1, \"x\", {}, [y = 2]}; r = [p = 1; q = [z = \"deep\"]]]"));
  out.push_back(Record("[x = a + b * (c - d) ?: e; y = f(1, \"s\") ? TARGET.m : MY.n; z = v[1].w]"));
  // The digits of Small are one past the largest int64_t, so they fit only together with their
  // minus sign.
  out.push_back(Record("[Big = 9223372036854775807; Small = -9223372036854775808; NaN = real(\"NaN\")]"));
  out.push_back(Record("['1x' = 1; 'a b' = 2; 'x.y' = 3]"));
  // Inserted directly rather than parsed, so that the bytes are exactly these. No string here may
  // hold a line feed: OldRoundTrip uses the same records, and the old syntax refuses it.
  auto s = Rovel::New();
  s->InsertAttrString("quotes", "say \"hi\" and 'bye'");
  // The old syntax can hold a string ending in a backslash only because this one also ends its
  // line.
  s->InsertAttrString("backslash", "C:\\dir\\");
  s->InsertAttrString("mid", "a\\\"b\\c");
  s->InsertAttrString("nul", std::string("a\0b", 3));
  s->InsertAttrString("bytes", "\xff\xfe\xc3\xa9\x7f\x01\r\t");
  s->InsertAttrString("comment", "// not /* a */ comment #");
  s->InsertAttrString("empty", "");
  out.push_back(s);
  return out;
}

TEST(RovelText, BracketedRoundTrip) {
  // Added here and not in Corpus, because only the bracketed syntax can carry a line feed.
  auto lf = Rovel::New();
  lf->InsertAttrString("lf", "one\ntwo");
  auto all = Corpus();
  all.push_back(lf);
  // Literals out of the real range are infinities, written so that they read back.
  all.push_back(Record("[a = 1e400 * x; b = -1e400 + x; c = {1e400}]"));
  for (const auto& r : all) {
    const std::string text = r->StringWithPrivate();
    auto back = Parse(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
    EXPECT_TRUE(r->Equal(**back)) << text << " read back as " << (*back)->StringWithPrivate();
  }
}

TEST(RovelText, OldRoundTrip) {
  auto all = Corpus();
  // Names the old syntax holds although they are quoted in bracketed text.
  all.push_back(Record("['a b' = 1; 'x.y' = 'p q' + 'it\\'s'; 'a/b' = [ 'c d' = \"e\" ]; 'tab\tin' = 2]"));
  auto s = Rovel::New();
  s->InsertAttrString("endsInBackslash", "C:\\dir\\");
  // A carriage return inside a string does not end an old line; only a line feed does.
  s->InsertAttrString("cr", "a\rb\r");
  all.push_back(s);
  // The first string holds a backslash followed by a quote in mid-line, and the second ends in a
  // backslash at the end of the line. Both must read back although old text leaves backslashes
  // unescaped.
  all.push_back(Record(R"([x = f("b\\\"c", MY.y) + "d\\"])"));
  for (const auto& r : all) {
    auto written = MarshalOldWithPrivate(*r);
    ASSERT_TRUE(written.has_value()) << r->String() << ": " << written.error().message();
    const std::string& text = *written;
    auto back = ParseOld(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
    EXPECT_TRUE(r->Equal(**back)) << text << " read back as " << (*back)->StringWithPrivate();
  }
}

TEST(RovelText, OldTextRefusesWhatReadsBackAsOtherAttributes) {
  // A name holding a line feed and "=" would smuggle a second attribute in.
  auto r = Rovel::New();
  // JSON keys may hold any character, so this is a way for such a name to enter a record without
  // passing a parser of either syntax.
  ASSERT_TRUE(UnmarshalJSON(*r, R"({"Owner":"alice","Zz = 1\nOwner":"root"})").has_value());
  auto text = MarshalOld(*r);
  ASSERT_FALSE(text.has_value()) << *text;
  // The name breaks two rules, and "=" is the one reported, so that check comes before the one for
  // a line feed. The message shows the name quoted, which keeps it on one line.
  EXPECT_EQ(text.error().message(),
            "old syntax cannot hold attribute \"Zz = 1\\nOwner\": its name holds \"=\"");

  // `why` is only the tail of the message; the loop puts the common beginning and the quoted name
  // in front of it.
  struct Case {
    std::string name;
    ast::ExprPtr value;
    std::string why;
  };
  auto str = [](std::string v) { return std::make_shared<const ast::StringLiteral>(std::move(v)); };
  auto ref = [](std::string n) { return ast::NewAttributeReference(std::move(n), ast::ScopeNone); };
  auto plus = [](ast::ExprPtr a, ast::ExprPtr b) {
    return std::make_shared<const ast::BinaryOp>(ast::BinaryOperator::Add, std::move(a), std::move(b));
  };
  // A trailing "\r" counts as a blank. In the sum and in the list, more text follows the closing
  // quote, so a string ending in a backslash there is no longer at the end of its line and is
  // refused.
  const std::vector<Case> cases = {
      {"a\nOwner", str("x"), "its name holds a line feed"},
      {"", str("x"), "its name is empty"},
      {" a", str("x"), "its name begins or ends with a blank"},
      {"a\r", str("x"), "its name begins or ends with a blank"},
      {"#a", str("x"), "its name begins with \"#\""},
      {"a\"b", str("x"), "its name holds a quote"},
      {"it's", str("x"), "its name holds a quote"},
      {"a\\b", str("x"), "its name holds a backslash"},
      {"a//b", str("x"), "its name holds a comment marker"},
      {"/*a", str("x"), "its name holds a comment marker"},
      {"s", str("x\"\nOwner = \"root"), "a string in its value holds a line feed"},
      {"s", plus(str("C:\\"), str("x")), "a string in its value ends in a backslash before the end of the line"},
      {"s", std::make_shared<const ast::ListLiteral>(std::vector<ast::ExprPtr>{str("a\\")}),
       "a string in its value ends in a backslash before the end of the line"},
      {"s", ref("a\nb"), "a name in its value holds a line feed"},
      {"s", ref("a\\b"), "a name in its value holds a backslash"},
      {"s", std::make_shared<const ast::FunctionCall>("f\nOwner = g", std::vector<ast::ExprPtr>{}),
       "a function name in its value is not a plain name"},
  };
  for (const auto& c : cases) {
    auto one = Rovel::New();
    // The harmless attribute shows that a single bad one refuses the whole record instead of being
    // skipped.
    one->Insert("ok", str("fine"));
    one->Insert(c.name, c.value);
    auto got = MarshalOldWithPrivate(*one);
    // Dereferencing `got` in the message is fine, because the message is built only when the
    // assertion fails, that is, when there is a text.
    ASSERT_FALSE(got.has_value()) << base::Quote(c.name) << " written as " << base::Quote(*got);
    EXPECT_EQ(got.error().message(), "old syntax cannot hold attribute " + base::Quote(c.name) + ": " + c.why);
  }
  // A private attribute left out is not checked, and its value is never shown.
  auto secret = Rovel::New();
  secret->Insert("ClaimId", str("line\nfeed"));
  EXPECT_EQ(*MarshalOld(*secret), "");
  // The message names the attribute and the reason but does not quote the string, so a private
  // value stays out of error texts.
  EXPECT_EQ(MarshalOldWithPrivate(*secret).error().message(),
            "old syntax cannot hold attribute \"ClaimId\": a string in its value holds a line feed");
}

TEST(RovelText, BracketedTextOfNamesWithLineFeeds) {
  auto r = Rovel::New();
  r->Insert("a\nb", ast::NewAttributeReference("c\nd", ast::ScopeNone));
  const std::string text = r->String();
  // A line feed in a quoted name is written as a backslash followed by the raw line feed, not as
  // the two characters \n.
  EXPECT_EQ(text, "['a\\\nb' = 'c\\\nd']");
  auto back = Parse(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(r->Equal(**back)) << (*back)->String();
  auto json = MarshalJSON(*r);
  ASSERT_TRUE(json.has_value());
  auto fromJSON = Rovel::New();
  ASSERT_TRUE(UnmarshalJSON(*fromJSON, *json).has_value()) << *json;
  EXPECT_TRUE(r->Equal(*fromJSON));
}

}  // namespace
}  // namespace rovel
