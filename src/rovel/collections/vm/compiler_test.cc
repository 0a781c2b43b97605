/*
 * Pins down what the compiler emits for given expression texts: opcode sequences, jump targets,
 * the reference and constant tables, and refusal texts. Text goes through parse and compileText
 * for plain expressions, or through compileScript, which drives the compiler class directly with
 * its script switches on. Some tests also run the program, to tie the shape to a value. Jump
 * targets are absolute instruction indexes counted from 0, so a change to an emitted sequence also
 * moves the numbers expected in Targets.
 */
#include "rovel/collections/vm/compiler.h"

#include <gtest/gtest.h>

#include "rovel/collections/vm/interp.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/test_deep.h"

namespace rovel::vm {
namespace {

ast::ExprPtr parse(std::string_view text) {
  auto e = parser::ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text;
  // A parse failure is recorded but does not stop the test: the null tree goes on and compiles to
  // a program yielding undefined.
  return e ? *e : nullptr;
}

std::shared_ptr<Program> compileText(std::string_view text) {
  return compileProgramAliases(parse(text), nullptr);
}

// Drops the operands, so a comparison shows the shape only; targets and table indexes need their
// own checks.
std::vector<Opcode> opcodes(const Program& p) {
  std::vector<Opcode> out;
  for (const Instr& in : p.code) out.push_back(in.Op);
  return out;
}

// A chain of unary minus around a literal, of the given height.
ast::ExprPtr chain(int height) {
  // The literal is height 1 and each turn adds one, so chain(999) holds 998 minus signs.
  ast::ExprPtr e = std::make_shared<ast::IntegerLiteral>(1);
  for (int i = 1; i < height; ++i) e = std::make_shared<ast::UnaryOp>(ast::UnaryOperator::Neg, e);
  return e;
}

// The wrong argument count or an unknown name turns a call into one OpDelegate, arguments
// included: ifThenElse compiles with three arguments but not with two or four. In `-1` the minus
// stays a separate OpUnary after the constant.
TEST(VmCompiler, Shapes) {
  struct Case {
    std::string text;
    std::vector<Opcode> ops;
  } cases[] = {
      {"a && b", {OpRef, OpAndTest, OpRef, OpAnd}},
      {"a || b", {OpRef, OpOrTest, OpRef, OpOr}},
      {"x[1]", {OpRef, OpGuardContainer, OpConst, OpSubscript}},
      {"a ?: 2", {OpRef, OpElvis, OpConst}},
      {"c ? 1 : 2", {OpRef, OpTernaryTest, OpConst, OpTernaryTrue, OpConst, OpTernaryFalse}},
      {"ifThenElse(c, 1, 2)",
       {OpRef, OpBranch, OpConst, OpJump, OpConst, OpJump, OpUndefined, OpJump, OpError}},
      {"ifThenElse(c, 1)", {OpDelegate}},
      {"ifThenElse(c, 1, 2, 3)", {OpDelegate}},
      {"size(s) + -1", {OpRef, OpCall, OpConst, OpUnary, OpBinary}},
      {"size(s, 2)", {OpDelegate}},
      {"nosuchfunction(1)", {OpDelegate}},
      {"[ a = 1 ].a", {OpDelegate}},
      {"{1, 2}", {OpDelegate}},
      {"true =?= error", {OpTrue, OpError, OpBinary}},
      {"undefined", {OpUndefined}},
  };
  for (const Case& c : cases) {
    auto p = compileText(c.text);
    EXPECT_EQ(opcodes(*p), c.ops) << c.text;
    EXPECT_EQ(p->vops.size(), p->code.size() + 1) << c.text;
  }
}

TEST(VmCompiler, Targets) {
  auto p = compileText("a && b");
  // The code fills indexes 0 to 3, so 4 is one past the end: the short circuit skips both the
  // right operand and OpAnd.
  EXPECT_EQ(p->code[1].A, 4);
  p = compileText("x[1]");
  EXPECT_EQ(p->code[1].A, 4);
  p = compileText("c ? 1 : 2");
  ASSERT_EQ(p->conds.size(), 1u);
  const condTargets& t = p->conds[0];
  // An undefined condition enters at the true arm, index 2, whereas an error goes to 6, past both
  // arms.
  EXPECT_EQ(t.onUndef, 2);
  EXPECT_EQ(t.trueEnd, 3);
  EXPECT_EQ(t.onFalse, 4);
  EXPECT_EQ(t.onError, 6);
  EXPECT_EQ(t.end, 6);
  // Reassigning p can free the earlier program, and t refers into it, so t must not be read from
  // here on.
  p = compileText("ifThenElse(c, 1, 2)");
  const condTargets& b = p->conds[0];
  EXPECT_EQ(b.onFalse, 4);
  EXPECT_EQ(b.onUndef, 6);
  EXPECT_EQ(b.onError, 8);
  EXPECT_EQ(b.end, 9);
  // The three jumps after the true, false and undefined arms all leave for 9; the error arm at 8
  // is last and simply falls through.
  for (int j : {3, 5, 7}) EXPECT_EQ(p->code[static_cast<size_t>(j)].A, 9);
}

TEST(VmCompiler, HeightLimit) {
  EXPECT_EQ(astHeight(nullptr), 1);
  // Parentheses count as a level, an attribute name does not: call, parentheses, plus, record,
  // inner plus, literal make 6.
  EXPECT_EQ(astHeight(parse("f(a, (b + [c = 1 + 2]))").get()), 6);
  auto deep = compileProgramAliases(chain(1000), nullptr);
  EXPECT_EQ(opcodes(*deep), (std::vector<Opcode>{OpDelegate}));
  auto ok = compileProgramAliases(chain(999), nullptr);
  EXPECT_EQ(ok->code.size(), 999u);
  // 999 minus signs around 1 give -1, and the 998 below give 1, so the sign also proves none was
  // lost.
  EXPECT_EQ(vm::Run(*deep, nullptr).String(), "-1");
  EXPECT_EQ(vm::Run(*ok, nullptr).String(), "1");
  // Height and reads walk iteratively: a very deep tree is fine.
  auto huge = chain(200000);
  EXPECT_EQ(astHeight(huge.get()), 200000);
  EXPECT_EQ(compileProgramAliases(huge, nullptr)->code.size(), 1u);
}

// Every deep shape, ten times as high as the compiler emits and as high as hostile
// requests built it, is handed whole to the tree evaluator, and the program's value
// is the tree's.
TEST(VmCompiler, DeepShapesAreDelegatedWhole) {
  auto rec = Rovel::FromAST(*parser::ParseRovel("[x = [a = 1]]"));
  // Records and lists are reduced to their kind, so for them only the kind is compared, not the
  // contents.
  auto show = [](const Value& v) { return v.IsRovel() ? std::string("record") : v.IsList() ? "list" : v.String(); };
  for (const auto& k : deep::Kinds()) {
    for (size_t n : {size_t{10 * maxCompileHeight}, deep::HostileSize(k.name)}) {
      const ast::ExprPtr tree = parse(k.make(n, "x"));
      auto p = compileProgramAliases(tree, nullptr);
      EXPECT_EQ(opcodes(*p), (std::vector<Opcode>{OpDelegate})) << k.name << " " << n;
      EXPECT_EQ(show(vm::Run(*p, rec.get())), show(Expr(tree).Eval(rec.get()))) << k.name << " " << n;
    }
  }
}

// Names are kept as written and in order of first appearance, so Foo and foo both stay while a
// repeated a counts once. A selection such as r.x reads r, not x.
TEST(VmCompiler, ReadAttrs) {
  struct Case {
    std::string text;
    std::vector<std::string> reads;
  } cases[] = {
      {"Foo + foo", {"Foo", "foo"}},
      {"MY.Foo", {}},
      {"a + a + b", {"a", "b"}},
      {"r.x + TARGET.y + z", {"r", "z"}},
      {"[ q = w ].q", {"w"}},
      {"f(c, {d, e}) ? g : h", {"c", "d", "e", "g", "h"}},
  };
  for (const Case& c : cases) EXPECT_EQ(compileText(c.text)->ReadAttrs(), c.reads) << c.text;
}

TEST(VmCompiler, RefsAndConsts) {
  auto p = compileText("a + a + 1 + 1 + CURRENTTIME");
  ASSERT_EQ(p->refs.size(), 3u);
  EXPECT_EQ(p->consts.size(), 2u);
  EXPECT_TRUE(p->refs[2].curTime);
  // Each mention gets its own entry in refs, but both mentions of a share slot 0. The time
  // reference has no slot, shown by -1, which leaves one column slot.
  EXPECT_EQ(p->refSlots, (std::vector<int32_t>{0, 0, -1}));
  EXPECT_EQ(p->nColSlots, 1);
}

TEST(VmCompiler, AliasRefs) {
  auto idx = std::make_shared<AliasIndex>(AliasIndex{{"t", 1}});
  auto p = compileProgramAliases(parse("T.x + u.x"), idx);
  // T finds the alias t despite its case; u is not in the index, so its selection is delegated.
  EXPECT_EQ(opcodes(*p), (std::vector<Opcode>{OpAliasRef, OpDelegate, OpBinary}));
  ASSERT_EQ(p->aliasRefs.size(), 1u);
  EXPECT_EQ(p->aliasRefs[0].alias, 1);
  EXPECT_EQ(p->aliasRefs[0].name, "x");
}

struct ScriptCompile {
  std::shared_ptr<Program> p;
  std::optional<CompileRefusal> refusal;
};

// The script switch is set on both the compiler and the Program, before emit. A refusal does not
// stop emission, so the program and the refusal are returned together.
ScriptCompile compileScript(std::string_view text) {
  compiler c;
  c.script = true;
  c.noAd = true;
  c.p->script = true;
  c.isScriptFunc = [](std::string_view n) { return n == "myfunc"; };
  c.emit(parse(text));
  return {c.p, c.capture};
}

TEST(VmCompiler, ScriptMode) {
  auto e = compileScript("strcat()");
  EXPECT_EQ(opcodes(*e.p), (std::vector<Opcode>{OpConst}));
  EXPECT_EQ(vm::Run(*e.p, nullptr).String(), "\"\"");

  auto s = compileScript("strcat(\"a\", undefined, \"b\")");
  EXPECT_EQ(opcodes(*s.p), (std::vector<Opcode>{OpConst, OpConst, OpStrcatStep, OpUndefined,
                                                 OpStrcatStep, OpConst, OpStrcatStep}));
  // One leading constant plus an argument and a step for each of three arguments make 7
  // instructions, so the first step's target is the end.
  EXPECT_EQ(s.p->code[2].A, 7);
  Value v = vm::Run(*s.p, nullptr);
  EXPECT_TRUE(v.IsUndefined()) << v.String();
  EXPECT_EQ(vm::Run(*compileScript("strcat(\"a\", 1, \"b\")").p, nullptr).String(), "\"a1b\"");

  auto q = compileScript("sqrt(1, 2)");
  // The refused call leaves an OpError in its place, so the code still has a value there.
  EXPECT_EQ(opcodes(*q.p), (std::vector<Opcode>{OpError}));
  ASSERT_TRUE(q.refusal.has_value());
  const auto* arity = std::get_if<ScriptBuiltinArityError>(&*q.refusal);
  ASSERT_NE(arity, nullptr);
  EXPECT_EQ(arity->Func, "sqrt");
  EXPECT_EQ(arity->Min, 1);
  EXPECT_EQ(arity->Max, 1);
  EXPECT_EQ(arity->Got, 2);
  EXPECT_EQ(refusalText(*q.refusal), "vm: script: sqrt takes 1 argument(s), and this call passes 2");

  auto sel = compileScript("[ a = 1 ].a");
  // In plain mode this whole text is one OpDelegate; here only the record literal is delegated and
  // the selection is an instruction.
  EXPECT_EQ(opcodes(*sel.p), (std::vector<Opcode>{OpDelegate, OpSelect}));
  EXPECT_EQ(vm::Run(*sel.p, nullptr).String(), "1");

  auto list = compileScript("{1, 1 + 1}");
  EXPECT_EQ(opcodes(*list.p), (std::vector<Opcode>{OpConst, OpConst, OpConst, OpBinary, OpMakeList}));
  EXPECT_EQ(vm::Run(*list.p, nullptr).String(), "[1 2]");

  // The record literal is delegated, and the tree evaluator has no script functions, so a call
  // inside it must be refused.
  auto call = compileScript("[ x = myfunc(1) ].x");
  ASSERT_TRUE(call.refusal.has_value());
  EXPECT_NE(captureDetail(*call.refusal).find(" calls myfunc, but this construct"), std::string::npos)
      << captureDetail(*call.refusal);
}

TEST(VmCompiler, RefusalTexts) {
  ScriptBuiltinArityError wide{"append", 2, 3, 1};
  EXPECT_EQ(wide.detail(),
            "append takes 2 to 3 argument(s), and this call passes 1");
  LocalCaptureError lc{"n", "{n}"};
  std::string t = lc.Error();
  // rfind from position 0 matches only at the start, so this checks the prefix and opening words.
  EXPECT_EQ(t.rfind("vm: script: {n} reads the local \"n\" from a list literal", 0), 0u) << t;
  EXPECT_NE(t.find("write MY.n if"), std::string::npos);
  EXPECT_NE(t.find("`x = {n}` is refused"), std::string::npos);
  CompileRefusal sc = ScriptCallCaptureError{"f", "e"};
  EXPECT_EQ(refusalError(sc).message(),
            "vm: script: e calls f, but this construct is evaluated against the ad, where a script "
            "function or a script built-in does not exist; call it from a statement and use the "
            "local instead");
}

TEST(VmCompiler, Locals) {
  // The compiler keeps only a pointer to this map, so it must live until emit is done.
  std::unordered_map<std::string, int32_t> locals{{"n", 0}};
  compiler c;
  c.locals = &locals;
  c.p->locals = {"n"};
  c.emit(parse("N + MY.n"));
  // N matches the local n whatever its case, while the scoped MY.n bypasses locals and stays a
  // record reference.
  EXPECT_EQ(opcodes(*c.p), (std::vector<Opcode>{OpLoadLocal, OpRef, OpBinary}));
  // A local read before any store is undefined.
  EXPECT_TRUE(vm::Run(*c.p, nullptr).IsUndefined());
}

}  // namespace
}  // namespace rovel::vm
