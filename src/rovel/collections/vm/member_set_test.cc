/*
 * Tests the constant-list membership instructions from expression text to result. Lookups compiles
 * and runs calls and compares result texts, WhichCallsQualify looks only for the opcode in the
 * compiled code, and the last two tests inspect the built sets and the values constListOf returns.
 * Results and opcode choice are checked apart because a call that does not qualify can still give
 * the right answer by the ordinary route.
 */
#include "rovel/collections/vm/member_set.h"

#include <gtest/gtest.h>

#include "rovel/collections/vm/compiler.h"
#include "rovel/collections/vm/interp.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::vm {
namespace {

// A text that fails to parse is recorded as a failure and compiled as a null tree.
std::shared_ptr<Program> compileText(std::string_view text) {
  auto e = parser::ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text;
  return compileProgramAliases(e ? *e : nullptr, nullptr);
}

bool hasOp(const Program& p, Opcode op) {
  for (const Instr& in : p.code) {
    if (in.Op == op) return true;
  }
  return false;
}

// The type number in front keeps values of different types apart even when their texts agree.
std::string show(const Value& v) { return std::to_string(static_cast<int>(v.valueType)) + ":" + v.String(); }

std::shared_ptr<Rovel> record(std::string_view text) {
  auto t = parser::ParseRovel(text);
  EXPECT_TRUE(t.has_value()) << text;
  return Rovel::FromAST(t ? *t : nullptr);
}

TEST(VmMemberSet, Lookups) {
  // Supplies a list and a nested record as probes; neither is a scalar, so both forms of the test
  // answer error for them.
  auto rec = record("[ l = { 1 }; x = [ a = 1 ] ]");
  // The expected texts cover the type rules: true matches 1 and false matches 0.0 for member,
  // while identicalMember keeps 2.0 and 2 apart. The NaN case has a call inside its list, which
  // constListOf rejects, so its answer does not come from a memberSet. The lists hold at most one
  // string each, so a set answers string probes by comparing in turn.
  struct Case {
    const char* text;
    const char* want;  // the value's text
  } cases[] = {
      {"member(1, { true })", "true"},
      {"identicalMember(1, { true })", "false"},
      {"member(true, { 1 })", "true"},
      {"member(false, { 0.0 })", "true"},
      {"identicalMember(true, { true })", "true"},
      {"identicalMember(false, { true })", "false"},
      {"member(2.0, { 2 })", "true"},
      {"member(2, { 2.5 })", "false"},
      {"member(2, { 2.0 })", "true"},
      {"identicalMember(2.0, { 2 })", "false"},
      {"identicalMember(2.0, { 2.0 })", "true"},
      {"member(-0.0, { 0.0 })", "true"},
      {"member(\"ABC\", { \"abc\" })", "true"},
      {"member(\"abc\", { \"ABC\" })", "true"},
      {"identicalMember(\"ABC\", { \"abc\" })", "false"},
      {"identicalMember(\"abc\", { \"abc\" })", "true"},
      {"member(\"ÄBC\", { \"äbc\" })", "false"},
      {"member(strcat(\"XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\", \"Y\"), "
       "{ \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxy\" })",
       "true"},
      {"member(undefined, { 1, undefined })", "undefined"},
      {"identicalMember(undefined, { 1, undefined })", "true"},
      {"identicalMember(undefined, { 1 })", "false"},
      {"member(error, { error })", "error"},
      {"identicalMember(error, { error })", "true"},
      {"member(l, { 1 })", "error"},
      {"member(x, { 1 })", "error"},
      {"identicalMember(l, { 1 })", "error"},
      {"member(1, { \"1\" })", "false"},
      {"member(real(\"NaN\"), { real(\"NaN\") })", "false"},
      {"member(1, { -1, -(-1) })", "true"},
      {"MEMBER(3, ((({ 1, 2, 3 }))))", "true"},
      {"stringListMember(\"a\", \"a, b ,c\")", "true"},
      {"stringListMember(\"b\", \"a, b ,c\")", "true"},
      {"stringListMember(\"c\", \"a, b ,c\")", "true"},
      {"stringListMember(\"A\", \"a, b ,c\")", "false"},
      {"stringListMember(undefined, \"a, b ,c\")", "false"},
      {"stringListMember(1, \"a, b ,c\")", "error"},
      {"stringListMember(\"a b\", \"a b;c\", \";\")", "true"},
      {"stringListMember(\"a\", \"a b;c\", (\"\"))", "true"},
  };
  for (const auto& c : cases) {
    auto p = compileText(c.text);
    EXPECT_EQ(vm::Run(*p, rec.get()).String(), c.want) << c.text;
  }
}

TEST(VmMemberSet, WhichCallsQualify) {
  // taken says whether op must appear. The empty list qualifies, while { 1 + 1 } does not although
  // its value is constant, because elements are judged by form. A name that differs, such as
  // stringListIMember, or a wrong argument count also rules a call out.
  struct Case {
    const char* text;
    Opcode op;
    bool taken;
  } cases[] = {
      {"member(a, { 1, \"x\", 2.5, true, undefined, error })", OpMember, true},
      {"identicalmember(a, ({ -1 }))", OpMember, true},
      {"member(a, {})", OpMember, true},
      {"member(a, b)", OpMember, false},
      {"member(a, { 1, b })", OpMember, false},
      {"member(a, { { 1 } })", OpMember, false},
      {"member(a, { [ x = 1 ] })", OpMember, false},
      {"member(a, { 1 + 1 })", OpMember, false},
      {"member(a, { 1 }, 2)", OpMember, false},
      {"member(a, { 1 })", OpStrListMember, false},
      {"stringListMember(a, \"x,y\")", OpStrListMember, true},
      {"stringListMember(a, (\"x,y\"), \",\")", OpStrListMember, true},
      {"stringListMember(a, b)", OpStrListMember, false},
      {"stringListMember(a, \"x\", b)", OpStrListMember, false},
      {"stringListMember(a)", OpStrListMember, false},
      {"stringListIMember(a, \"x\")", OpStrListMember, false},
  };
  // Only compiles, so a, b and the other names need no record behind them.
  for (const auto& c : cases) {
    auto p = compileText(c.text);
    EXPECT_EQ(hasOp(*p, c.op), c.taken) << c.text;
  }
}

TEST(VmMemberSet, SetsAreBuiltOnceAtCompileTime) {
  auto p = compileText("member(a, { 1, 2, \"Xy\" }) || identicalMember(a, { true }) || stringListMember(s, \"p q\")");
  ASSERT_EQ(p->members.size(), 2u);
  ASSERT_EQ(p->strLists.size(), 1u);
  const memberSet& m = *p->members[0];
  EXPECT_FALSE(m.identical);
  EXPECT_EQ(m.ints.size(), 2u);
  // The elements 1 and 2 are stored twice, as integers and as 1.0 and 2.0 for real probes.
  EXPECT_EQ(m.intReals.size(), 2u);
  EXPECT_TRUE(m.strs.contains(std::string_view("xy")));
  const memberSet& i = *p->members[1];
  EXPECT_TRUE(i.identical);
  EXPECT_TRUE(i.boolTrue);
  EXPECT_FALSE(i.boolFalse);
  // The element true went to boolTrue; stored as 1 it would let the integer 1 match.
  EXPECT_TRUE(i.ints.empty());
  EXPECT_EQ(p->strLists[0]->elems.size(), 2u);
  // The same program over many records: one set each, shared.
  for (const char* r : {"[ a = 1 ]", "[ a = \"XY\" ]", "[ s = \"q\" ]", "[ a = true ]"}) {
    auto rec = record(r);
    // The records reach true by different ways: 1 is in the first set, "XY" matches "xy" there,
    // and true matches its 1. With only s given, a is undefined and the first two tests do not
    // yield true, so the string list decides.
    EXPECT_EQ(show(vm::Run(*p, rec.get())), "2:true") << r;
  }
}

TEST(VmMemberSet, ConstListOf) {
  // The element -"a" evaluates to error yet the list is accepted, since error is a scalar value. {
  // 1 + 2 } is refused before any evaluation, and a bare 1 is no list.
  struct Case {
    const char* text;
    bool ok;
    const char* values;  // the values' texts joined by |
  } cases[] = {
      {"{ 1, \"a\", 2.5, true, undefined, error }", true, "1|\"a\"|2.5|true|undefined|error"},
      {"(({ -1, !false, +(2) }))", true, "-1|true|2"},
      {"{}", true, ""},
      {"{ -\"a\" }", true, "error"},
      {"{ a }", false, ""},
      {"{ 1 + 2 }", false, ""},
      {"{ { 1 } }", false, ""},
      {"1", false, ""},
  };
  for (const auto& c : cases) {
    auto e = parser::ParseExpr(c.text);
    ASSERT_TRUE(e.has_value()) << c.text;
    auto got = constListOf(*e);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    // A refused list has no values to join; its ok flag was already checked.
    if (!got) continue;
    std::string joined;
    // The separator goes before each element but the first, so the empty list joins to an empty
    // text.
    for (size_t i = 0; i < got->size(); ++i) joined += (i ? "|" : "") + (*got)[i].String();
    EXPECT_EQ(joined, c.values) << c.text;
  }
}

}  // namespace
}  // namespace rovel::vm
