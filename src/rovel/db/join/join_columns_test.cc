/*
 * Checks that join columns read straight from the side rows hold the same values as the expression
 * tree evaluated over the joined record. The fixture fills two tables, and compare() runs one spec
 * twice, once with a column consumer and once with a record consumer, then compares both results
 * as text, row by row. It also compiles the spec to count the columns that took the direct route.
 * Further tests cover redacted attributes and how selectedSideAttr recognises an `alias.name`
 * text.
 */
#include "rovel/db/join/join_columns.h"

#include <gtest/gtest.h>

#include "rovel/db/join/join_stream.h"
#include "rovel/db/join/join_test_util.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

// The type number goes in front of the text so that values which print alike but differ in type do
// not compare equal.
std::string shown(const Value& v) { return fmt::format("{}:{}", static_cast<int>(v.Type()), v.String()); }

struct JoinColumnsTest : JoinCatalog {
  void SetUp() override {
    JoinCatalog::SetUp();
    std::vector<std::string> jobs;
    // 5 and 8 are coprime, so 40 rows meet each pairing of attribute set and owner exactly once; i
    // = 7, 15, 23, 31 and 39 belong to o7.
    for (int i = 0; i < 40; ++i) {
      std::string extra;
      switch (i % 5) {
        case 0: extra = "Mem = Cpus * 2; u = 5"; break;  // an expression; an attribute named like a side
        case 1: extra = "Mem = undefined; Note = error"; break;
        case 2: extra = "Mem = 1.5; NOTE = \"n\""; break;
        case 3: extra = "Mem = true; _velmar_priv_Key = \"k\"; ClaimId = \"c\""; break;
        default: extra = "Mem = {1, 2}; Sub = [a = 1]"; break;
      }
      // Owner o7 has no user: the left join leaves u empty for it.
      jobs.push_back(fmt::format("[ Owner = \"o{}\"; Cpus = {}; {} ]", i % 8, i % 3, extra));
    }
    table("jobs", jobs);
    std::vector<std::string> users;
    for (int i = 0; i < 7; ++i) {
      // Owners are O0 to O6 here and o0 to o6 in the jobs, so a match depends on key strings
      // ignoring case. Each owner appears once, so a job meets at most one user.
      users.push_back(fmt::format("[ Owner = \"O{}\"; Group = \"g{}\"; Level = Group; Rank = {} ]", i, i % 3, i));
    }
    table("users", users);
  }

  static std::vector<ast::ExprPtr> parse(const std::vector<std::string>& texts) {
    std::vector<ast::ExprPtr> out;
    for (const auto& t : texts) {
      auto e = parser::ParseExpr(t);
      EXPECT_TRUE(e) << t;
      // A text that fails to parse still adds an entry, so out stays index for index with texts.
      out.push_back(e ? *e : nullptr);
    }
    return out;
  }

  // Each row's columns as the walk fills them, and as the tree evaluates them
  // over Join's own record of the same row.
  void compare(const std::string& name, const JoinSpec& spec, const std::vector<std::string>& texts,
               joinStreamOptions opts, size_t wantDirect) {
    SCOPED_TRACE(name);
    const auto exprs = parse(texts);
    // fast and tree are compared by position, so both runs must deliver their rows in the same
    // order.
    opts.orderFree = false;
    std::vector<std::vector<std::string>> fast, tree;
    {
      auto run = joinStream(*cat, spec, kDefaultJoinLimits, nullptr, opts);
      ASSERT_TRUE(run) << run.error().message();
      joinColumnsOut cols;
      cols.exprs = exprs;
      const JoinColumnsConsumer take = [&](std::span<Value> row) {
        std::vector<std::string> r;
        for (const auto& v : row) r.push_back(shown(v));
        fast.push_back(std::move(r));
        return true;
      };
      cols.consume = &take;
      joinOutput out;
      out.columns = &cols;
      const JoinEnd end = (*run)(out);
      ASSERT_FALSE(end.Err) << end.Err->message();
    }
    {
      auto run = joinStream(*cat, spec, kDefaultJoinLimits, nullptr, opts);
      ASSERT_TRUE(run) << run.error().message();
      const JoinConsumer take = [&](const RovelPtr& rec) {
        std::vector<std::string> r;
        for (const auto& e : exprs) r.push_back(shown(rec->EvaluateExpr(e)));
        tree.push_back(std::move(r));
        return true;
      };
      joinOutput out;
      out.records = &take;
      const JoinEnd end = (*run)(out);
      ASSERT_FALSE(end.Err) << end.Err->message();
    }
    // Two empty results would compare equal and prove nothing.
    EXPECT_FALSE(fast.empty());
    EXPECT_EQ(fast, tree);
    auto plan = compileJoin(kDefaultJoinLimits, spec);
    ASSERT_TRUE(plan) << plan.error().message();
    // The results would also agree if the tree had evaluated every column, so the number that skip
    // it is checked separately.
    EXPECT_EQ(columnFiller(**plan, exprs).direct(), wantDirect);
  }
};

// Plain side attributes read from the rows equal the tree over the composite
// record, for every kind of value and every way a name can miss.
TEST_F(JoinColumnsTest, DirectColumnsEqualTheTreeOverTheCompositeRecord) {
  // Of these 19 texts, `j.Cpus + 1`, `u.Rank > 2` and the bare `j` are not plain selections, and
  // one more stays with the tree, which leaves the 15 direct columns each case expects.
  const std::vector<std::string> texts = {
      "j.Cpus", "J.cpus", "(j.Owner)", "j.Mem", "j.Note", "j.note", "j.Missing", "u.Group", "U.GROUP",
      "u.Level",  // an expression reading its own record
      "u.Rank", "u.Owner", "j.u",  // a name the composite itself answers
      "j.Sub", "j.Cpus + 1", "u.Rank > 2", "j._velmar_priv_Key", "j.ClaimId", "j"};
  struct tc {
    const char* name;
    NameListOpt jp, up;
    JoinKind kind;
    bool narrow, redacted;
    size_t direct;
  };
  // Some projections leave out Owner, the join key, or attributes that the columns ask for; both
  // forms must then answer alike for a name outside the projection.
  const tc cases[] = {
      {"whole records, inner", std::nullopt, std::nullopt, JoinInner, false, false, 15},
      {"whole records, left", std::nullopt, std::nullopt, JoinLeft, false, false, 15},
      {"projected, narrowed, left",
       std::vector<std::string>{"CPUS", "Owner", "Mem", "Note", "Sub", "_velmar_priv_Key", "ClaimId"},
       std::vector<std::string>{"group", "Level"}, JoinLeft, true, false, 15},
      {"projected, read whole", std::vector<std::string>{"Cpus", "Mem"}, std::vector<std::string>{"Rank"},
       JoinInner, false, false, 15},
      {"redacted, projected", std::vector<std::string>{"Cpus", "Mem", "_velmar_priv_Key", "ClaimId"},
       std::vector<std::string>{"Group", "Rank"}, JoinLeft, true, true, 15},
      {"redacted, whole", std::nullopt, std::nullopt, JoinInner, true, true, 15},
  };
  for (const auto& c : cases) {
    JoinSpec s;
    s.Left = side("jobs", "j", "", c.jp);
    s.Right = side("users", "u", "", c.up);
    s.Kind = c.kind;
    s.Equi = {{"Owner", "Owner"}};
    joinStreamOptions opts;
    opts.narrowReads = c.narrow;
    opts.redacted = c.redacted;
    compare(c.name, s, texts, opts, c.direct);
  }
}

// A redacted run sees no private value through a direct column: the same
// columns over records that never had the attributes.
TEST_F(JoinColumnsTest, RedactedDirectColumnsSeeNoPrivateValue) {
  const auto exprs = parse({"j._velmar_priv_Key", "j.ClaimId", "j.Cpus"});
  JoinSpec s;
  s.Left = side("jobs", "j", "", std::vector<std::string>{"Cpus", "_velmar_priv_Key", "ClaimId"});
  s.Right = side("users", "u", "", std::vector<std::string>{"Group"});
  s.Equi = {{"Owner", "Owner"}};
  joinStreamOptions opts;
  opts.redacted = true;
  auto run = joinStream(*cat, s, kDefaultJoinLimits, nullptr, opts);
  ASSERT_TRUE(run) << run.error().message();
  joinColumnsOut cols;
  cols.exprs = exprs;
  int rows = 0;
  const JoinColumnsConsumer take = [&](std::span<Value> row) {
    ++rows;
    // Only jobs with i % 5 == 3 hold the two attributes. Seven of those have a user (i = 23 is
    // o7's), and they are the rows that make these checks matter.
    EXPECT_TRUE(row[0].IsUndefined());
    EXPECT_TRUE(row[1].IsUndefined());
    EXPECT_TRUE(row[2].IsInteger());
    return true;
  };
  cols.consume = &take;
  joinOutput out;
  out.columns = &cols;
  EXPECT_FALSE((*run)(out).Err);
  // 40 jobs less the five of o7, which match no user.
  EXPECT_EQ(rows, 35);
}

TEST(JoinColumnsCompile, SelectedSideAttr) {
  const std::vector<std::string> aliases = {"j", "Users"};
  struct tc {
    const char* text;
    int side;
    const char* attr;
  };
  // Aliases match in any case, while the attribute comes back as written. A deeper selection, a
  // scope prefix, a subscript, a bare name and arithmetic all give side -1.
  const tc cases[] = {{"j.Cpus", 0, "Cpus"},       {"USERS.group", 1, "group"}, {"((j).Cpus)", 0, "Cpus"},
                      {"x.Cpus", -1, ""},          {"j.Cpus.x", -1, ""},        {"MY.j.Cpus", -1, ""},
                      {"j[\"Cpus\"]", -1, ""},     {"Cpus", -1, ""},            {"j.Cpus + 0", -1, ""}};
  for (const auto& c : cases) {
    auto e = parser::ParseExpr(c.text);
    ASSERT_TRUE(e) << c.text;
    auto [side, attr] = selectedSideAttr(e->get(), aliases);
    EXPECT_EQ(side, c.side) << c.text;
    if (c.side >= 0) {
      EXPECT_EQ(attr, c.attr) << c.text;
    }
  }
}

}  // namespace
}  // namespace rovel::db
