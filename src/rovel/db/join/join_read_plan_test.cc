/*
 * Checks how a join spec becomes one attribute list per side, and the name set and text walkers
 * those lists rest on. The first test builds a spec per case, runs planJoinRead on it and compares
 * the entries as vectors, so the order and spelling of names count as well as their presence. The
 * expected lists run from condition attributes through equality halves to the projection. The
 * second test calls addSideRefs, attrSet and addRowHalfRefs directly, without a plan around them.
 */
#include "rovel/db/join/join_read_plan.h"

#include <gtest/gtest.h>

#include "rovel/db/join/join_spec.h"
#include "rovel/db/join/join_test_util.h"

namespace rovel::db {
namespace {

using Names = std::vector<std::string>;
using Entry = std::optional<Names>;

// An absent entry means read whole, which is not the same as a list that is present but empty.
Entry whole() { return std::nullopt; }

TEST(JoinReadPlan, Table) {
  const Names none{std::string(kJoinReadsNothing)};
  struct tc {
    const char* name;
    std::function<JoinSpec()> spec;
    std::vector<Entry> want;
  } cases[] = {
      {"no projections: every side whole",
       [] {
         JoinSpec s;
         s.Left = side("t", "a");
         s.Right = side("u", "b");
         s.Equi = {{"k", "k"}};
         return s;
       },
       {whole(), whole()}},
      {"semi side that nothing reads",
       [] {
         JoinSpec s;
         s.Kind = JoinSemi;
         s.Left = side("t", "a");
         s.Right = side("u", "b");
         // Neither this term nor an equality names b, and a semi join outputs nothing from its
         // right side, so b gets only the reads-nothing name. The left side has no projection and
         // stays whole although a.v is named.
         s.Cond = {"a.v > 1"};
         return s;
       },
       {whole(), none}},
      {"semi side read by its equality and ON",
       [] {
         JoinSpec s;
         s.Kind = JoinAnti;
         s.Left = side("t", "a", "", Names{"id"});
         s.Right = side("u", "b");
         s.Equi = {{"k", "K2"}};
         s.Cond = {"b.w > a.v"};
         return s;
       },
       {Names{"v", "k", "id"}, Names{"w", "K2"}}},
      {"condition attributes first, then the projection, case folded",
       [] {
         JoinSpec s;
         s.Left = side("t", "a", "", Names{"cpus", "Name"});
         // Present but empty: the output takes nothing from b, yet the equality still needs its k,
         // so the entry is k and not the reads-nothing name.
         s.Right = side("u", "b", "", Names{});
         s.Post = {"a.Cpus > 2"};
         s.Equi = {{"a.k", "k"}};
         return s;
       },
       {Names{"Cpus", "k", "Name"}, Names{"k"}}},
      {"computed table half: that side whole",
       [] {
         JoinSpec s;
         s.Left = side("t", "a", "", Names{"x"});
         s.Right = side("u", "b", "", Names{"y"});
         s.Equi = {{"k", "k + 1"}};
         return s;
       },
       {Names{"k", "x"}, whole()}},
      {"CurrentTime as table half: that side whole",
       [] {
         JoinSpec s;
         s.Left = side("t", "a", "", Names{"x"});
         s.Right = side("u", "b", "", Names{"y"});
         s.Equi = {{"k", "CurrentTime"}};
         return s;
       },
       {Names{"k", "x"}, whole()}},
      {"computed first row half without alias: side 0 whole",
       [] {
         JoinSpec s;
         s.Left = side("t", "a", "", Names{"x"});
         s.Right = side("u", "b", "", Names{"y"});
         // Only side 0 is joined at this point, so the computed half costs that side its list
         // while b keeps k and y.
         s.Equi = {{"k * 2", "k"}};
         return s;
       },
       {whole(), Names{"k", "y"}}},
      {"later row half naming no side: earlier sides whole",
       [] {
         JoinSpec s;
         s.Left = side("t", "a", "", Names{"x"});
         // By the second step both a and b are joined, so its bare k could belong to either and
         // both lose their lists. The table half belongs to c alone, which keeps k and z.
         s.Steps = {JoinStep{JoinInner, side("u", "b", "", Names{"y"}), {}, {{"k", "k"}}, {}},
                    JoinStep{JoinInner, side("w", "c", "", Names{"z"}), {}, {{"k", "k"}}, {}}};
         return s;
       },
       {whole(), whole(), Names{"k", "z"}}},
      {"later aliased row half",
       [] {
         JoinSpec s;
         s.Left = side("t", "a", "", Names{"x"});
         // Side b collects y from the second step's condition, k from its own equality and j from
         // the later b.j; its projected y is already there.
         s.Steps = {JoinStep{JoinInner, side("u", "b", "", Names{"y"}), {}, {{"k", "k"}}, {}},
                    JoinStep{JoinLeft, side("w", "c"), {"c.q == b.y"}, {{"b.j", "j"}}, {}}};
         return s;
       },
       {Names{"k", "x"}, Names{"y", "k", "j"}, whole()}},
      {"a WHERE term that does not compile: every side whole",
       [] {
         JoinSpec s;
         s.Left = side("t", "a", "", Names{"x"});
         s.Right = side("u", "b", "", Names{"y"});
         s.Post = {"a.x >"};
         return s;
       },
       {whole(), whole()}},
      {"both spellings: two absent entries",
       [] {
         JoinSpec s;
         s.Left = side("t", "a", "", Names{"x"});
         s.Steps = {JoinStep{JoinInner, side("u", "b"), {}, {}, {}}};
         s.Cond = {"true"};
         return s;
       },
       {whole(), whole()}},
  };
  for (const auto& c : cases) EXPECT_EQ(planJoinRead(c.spec()), c.want) << c.name;
}

TEST(JoinReadPlan, SideRefs) {
  struct tc {
    std::string text;
    bool ok;
    Names added;
  } cases[] = {
      {"", true, {}},        {"  ", true, {}},          {"Cpus", true, {"Cpus"}},
      {"(MY.cpus)", true, {"cpus"}}, {"CURRENTTIME", false, {}}, {"TARGET.x", false, {}},
      {"x + 1", false, {}},  {"3", false, {}},          {"r.x", false, {}},
      {"x +", false, {}},
  };
  for (const auto& c : cases) {
    // A new set for each text, so that a refused text is also seen to add no name.
    attrSet s;
    EXPECT_EQ(addSideRefs(s, c.text), c.ok) << c.text;
    EXPECT_EQ(s.names, c.added) << c.text;
  }
  attrSet s;
  s.add("Cpus");
  s.add("cpus");
  s.add("Name");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(s.names, (Names{"Cpus", "Name"}));
  EXPECT_EQ(s.unionWith(std::nullopt), std::nullopt);
  EXPECT_EQ(attrSet{}.unionWith(Names{}), (Names{std::string(kJoinReadsNothing)}));
  EXPECT_EQ(s.unionWith(Names{"NAME", "x"}), (Names{"Cpus", "Name", "x"}));

  std::vector<attrSet> sets(2);
  const std::vector<std::string> aliases{"a", "b"};
  EXPECT_TRUE(addRowHalfRefs(sets, aliases, "a.x + b.y"));
  EXPECT_EQ(sets[0].names, Names{"x"});
  EXPECT_EQ(sets[1].names, Names{"y"});
  // The sets carry over between calls: the bare lo goes to the first set, behind the x that the
  // call above left there.
  EXPECT_TRUE(addRowHalfRefs(sets, aliases, "lo + 1"));
  EXPECT_EQ(sets[0].names, (Names{"x", "lo"}));
  EXPECT_FALSE(addRowHalfRefs(sets, aliases, "lo +"));
}

}  // namespace
}  // namespace rovel::db
