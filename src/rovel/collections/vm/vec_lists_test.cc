// Fused list functions: a list attribute tested for being undefined or handed to a
// list function is computed from the typed list column, exceptions through the
// evaluator, and must agree row for row with the row interpreter.
#include "rovel/collections/vm/vec_lists.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "rovel/collections/vm/query.h"
#include "rovel/collections/vm/vec_eval.h"
#include "rovel/collections/vm/vec_test_source.h"
#include "rovel/record.h"

namespace rovel::vm {
namespace {

using testing::MemSource;

constexpr int64_t kRows = 70;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::string show(const Value& v) { return std::to_string(static_cast<int>(v.valueType)) + ":" + v.String(); }

Value ints(std::initializer_list<int64_t> xs) {
  std::vector<Value> v;
  for (int64_t x : xs) v.push_back(NewIntValue(x));
  return NewListValue(std::move(v));
}

Value strs(std::initializer_list<const char*> xs) {
  std::vector<Value> v;
  for (const char* x : xs) v.push_back(NewStringValue(x));
  return NewListValue(std::move(v));
}

struct Lists {
  MemSource src{kRows};
  std::vector<std::shared_ptr<Rovel>> recs;
};

// li: integer lists (empty, wrapping sums, absent rows, a string exception);
// lu: integer lists with an undefined element in some rows; lr: reals; lb: booleans;
// ls: strings; w: a plain integer column; t: a plain string column.
Lists makeLists() {
  Lists t;
  std::vector<Value> li, lu, lr, lb, ls, w, tv;
  for (int64_t r = 0; r < kRows; r++) {
    switch (r % 7) {
      case 0:
        li.push_back(ints({}));
        break;
      case 1:
        li.push_back(ints({kMax, 1, 5}));
        break;
      case 2:
        li.emplace_back();
        break;
      case 3:
        li.push_back(NewStringValue("x"));
        break;
      case 4:
        li.push_back(ints({3, -1, 3}));
        break;
      case 5:
        li.push_back(NewListValue({NewIntValue(1), NewRealValue(1.0)}));
        break;
      default:
        li.push_back(ints({r, r * 2}));
        break;
    }
    lu.push_back(r % 3 == 0 ? NewListValue({NewIntValue(r), Value{}}) : ints({r, 1}));
    lr.push_back(r % 4 == 0 ? Value{} : NewListValue({NewRealValue(1.0), NewRealValue(r * 0.5)}));
    lb.push_back(NewListValue({NewBoolValue(r % 2 == 0), NewBoolValue(r % 5 == 0)}));
    ls.push_back(r % 5 == 4 ? Value{} : r % 2 ? strs({"abc", "zz"}) : strs({"ABC", "m", "q"}));
    w.push_back(NewIntValue(r % 5));
    tv.push_back(NewStringValue(r % 2 ? "abc" : "m"));
  }
  t.src.list("li", li, 0);
  t.src.list("lu", lu, 0);
  t.src.list("lr", lr, 1);
  t.src.list("lb", lb, 2);
  t.src.list("ls", ls, 5);
  t.src.data("w", w);
  t.src.data("t", tv);
  for (int64_t r = 0; r < kRows; r++) {
    auto rec = Rovel::New();
    auto put = [&](const char* name, const std::vector<Value>& col) {
      const Value& v = col[static_cast<size_t>(r)];
      if (!v.IsUndefined()) rec->InsertValue(name, v);
    };
    put("li", li);
    put("lu", lu);
    put("lr", lr);
    put("lb", lb);
    put("ls", ls);
    put("w", w);
    put("t", tv);
    t.recs.push_back(std::move(rec));
  }
  return t;
}

TEST(VecLists, FusedFunctionsAgreeWithRowInterpreter) {
  Lists t = makeLists();
  VecScratch scratch;
  for (const char* text : {
           "size(li)", "isList(li)", "isUndefined(li)", "sum(li)", "avg(li)", "min(li)", "max(li)",
           "li is undefined", "li isnt undefined", "sum(lu)", "size(lu)", "max(lu)", "sum(lr)", "avg(lr)",
           "min(lr)", "member(1.0, lr)", "member(1, lr)", "member(3, li)", "identicalMember(3, li)",
           "member(w, li)", "member(true, lb)", "member(w, lb)", "member(\"ABC\", ls)", "identicalMember(\"ABC\", ls)",
           "member(t, ls)", "identicalMember(t, ls)", "member(\"nosuch\", ls)", "size(ls)", "isList(ls)",
           "size(li) > 2 && member(3, li)", "isList(li) ? size(li) : -1", "(size(lr) ?: 0) + w",
           "member(3, li) || ls is undefined", "member(1.0, li)", "size(nolist)",
       }) {
    auto q = Parse(text);
    ASSERT_TRUE(q.has_value()) << text;
    auto [res, ok] = VecEval(**q, &t.src, kRows, &scratch);
    ASSERT_TRUE(ok) << text;
    Matcher m = (*q)->Matcher();
    for (int64_t r = 0; r < kRows; r++) {
      ASSERT_EQ(show(res->value(r)), show(m.Eval(t.recs[static_cast<size_t>(r)].get())))
          << text << " row " << r << " in " << t.recs[static_cast<size_t>(r)]->String();
    }
  }
}

TEST(VecLists, FusionNeedsThePattern) {
  Lists t = makeLists();
  VecScratch scratch;
  // The literal first, a list function outside the table, and a list attribute used
  // as a value: the list is loaded as a plain column, which the source refuses.
  for (const char* text : {"undefined is li", "join(\",\", ls)", "li + 1", "li"}) {
    auto q = Parse(text);
    ASSERT_TRUE(q.has_value()) << text;
    EXPECT_FALSE(VecEval(**q, &t.src, kRows, &scratch).second) << text;
  }
}

TEST(VecLists, CallThatIsAJumpTargetDoesNotFuse) {
  // ref; OpCall with the OpCall the target of a short-circuit: not fused.
  Program p;
  p.code = {{OpTrue, 0}, {OpOrTest, 3}, {OpRef, 0}, {OpCall, 0}};
  p.funcs.push_back({"size", 1, nullptr, false});
  p.refs.push_back({"li", nullptr, ast::ScopeNone, false});
  auto targets = jumpTargets(p);
  EXPECT_TRUE(targets[3]);
  EXPECT_FALSE(listFusion(p, 2, targets).fused);
  p.code[1].A = 4;
  targets = jumpTargets(p);
  listPattern f = listFusion(p, 2, targets);
  EXPECT_TRUE(f.fused);
  EXPECT_EQ(f.name, "size");
  EXPECT_EQ(f.span, 2);
}

TEST(VecLists, ExceptionRowsGoThroughTheEvaluator) {
  Lists t = makeLists();
  VecScratch scratch;
  auto q = Parse("isList(li)");
  auto [res, ok] = VecEval(**q, &t.src, kRows, &scratch);
  ASSERT_TRUE(ok);
  EXPECT_EQ(res->value(3).String(), "false");  // the string "x"
  EXPECT_EQ(res->value(4).String(), "true");
  EXPECT_EQ(res->value(2).String(), "false");  // absent
}

TEST(VecLists, ScriptModeChargesElements) {
  Lists t = makeLists();
  auto p = std::make_shared<Program>(*(*Parse("size(li)"))->Program());
  p->script = true;
  VecScratch scratch;
  Evaluator ev;
  ASSERT_TRUE(execVec(*p, ev, &t.src, kRows, scratch, kRows << 22).second);
  EXPECT_EQ(scratch.laneWork[1], 4);  // three elements and the list
  EXPECT_EQ(scratch.laneWork[2], 0);  // absent
}

TEST(VecLists, MalformedOffsetsGiveUp) {
  MemSource src(2);
  src.list("l", {ints({1, 2}), ints({3})}, 0);
  VecScratch scratch;
  auto q = Parse("sum(l)");
  ASSERT_TRUE(VecEval(**q, &src, 2, &scratch).second);
  auto [lc, ok] = src.LoadListColumn("l", ast::ScopeNone);
  ASSERT_TRUE(ok);
  const_cast<ListColumn*>(lc)->Offs[8] = 200;  // row 1 ends past the elements
  EXPECT_FALSE(VecEval(**q, &src, 2, &scratch).second);
}

}  // namespace
}  // namespace rovel::vm
