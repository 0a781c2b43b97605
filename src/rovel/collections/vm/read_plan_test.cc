/*
 * Checks the seeds and the safety flag of the read plan, both through a parsed query and by
 * calling the walk directly.
 */
#include "rovel/collections/vm/read_plan.h"

#include <gtest/gtest.h>

#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"

namespace rovel::vm {
namespace {

struct PlanCase {
  const char* text;
  std::vector<std::string> seeds;
  bool safe;
};

TEST(VmReadPlan, Table) {
  const PlanCase cases[] = {
      {"x > 1 && y == 2", {"x", "y"}, true},
      {"x + X", {"x", "X"}, true},
      {"a.b > 1", {"a", "b"}, true},
      {"TARGET.x > MY.y", {"y"}, true},
      {"PARENT.p + .q + 1", {}, true},
      {"[ z = 1; w = z ].w", {"z", "w"}, true},
      {"f(x, eval(\"y\")) + z", {"x", "z"}, false},
      {"ifThenElse(a, b, { c, textMatchAll(\"q\") })", {"a", "b", "c"}, false},
      {"l[i] ?: (c ? d : e) + x", {"l", "i", "c", "d", "e", "x"}, true},
      {"-x + x", {"x"}, true},
  };
  // `TARGET.x`, `PARENT.p` and `.q` give no seeds. `eval` and `textMatchAll` clear the flag, even
  // nested inside other arguments, while names around them are still collected.
  for (const auto& c : cases) {
    auto q = Parse(c.text);
    ASSERT_TRUE(q.has_value()) << c.text;
    vm::ReadPlan p = (*q)->ReadPlan();
    EXPECT_EQ(p.Seeds, c.seeds) << c.text;
    EXPECT_EQ(p.PartialSafe, c.safe) << c.text;
    EXPECT_EQ(SelfRefs((*q)->Expr()), c.seeds) << c.text;
  }
}

TEST(VmReadPlan, ExtendsExistingSetAndDeepTrees) {
  // With `x` already in both the set and the plan, walking `x + y` must append only y.
  std::unordered_set<std::string> seen{"x"};
  vm::ReadPlan plan;
  plan.Seeds = {"x"};
  auto e = parser::ParseExpr("x + y");
  ASSERT_TRUE(e.has_value());
  walkPlan(e->get(), seen, plan);
  EXPECT_EQ(plan.Seeds, (std::vector<std::string>{"x", "y"}));

  // A chain far deeper than any recursion would survive.
  ast::ExprPtr deep = ast::NewAttributeReference("d", ast::ScopeNone);
  // 200000 nested parentheses need a walk that keeps its pending nodes off the call stack.
  for (int i = 0; i < 200000; ++i) deep = ast::Parenthesize(deep);
  EXPECT_EQ(SelfRefs(deep), (std::vector<std::string>{"d"}));
}

}  // namespace
}  // namespace rovel::vm
