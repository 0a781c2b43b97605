#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/ranges.h>

#include "base/memory_budget.h"

#include "rovel/collections/wire/encode.h"
#include "rovel/db/join/join.h"
#include "rovel/db/join/join_read_plan.h"
#include "rovel/db/join/join_row.h"
#include "rovel/db/join/join_test_util.h"
#include "rovel/db/view.h"

namespace rovel::db {
namespace {

using Rows = std::vector<std::string>;

struct JoinRun : JoinCatalog {
  void SetUp() override {
    JoinCatalog::SetUp();
    // Archives keep their append order, so the expected rows can be written
    // in order; tables are read in their scan order (the differential test).
    archive("ta", {"[ id = 1; k = 1 ]", "[ id = 2; k = 2 ]", "[ id = 3; k = 3 ]"});
    archive("tb", {"[ n = 10; k = 1; v = 5 ]", "[ n = 11; k = 1; v = 7 ]", "[ n = 12; k = 3; v = 1 ]",
                 "[ n = 13; v = 9 ]", "[ n = 14; k = 3; v = 2 ]"});
    table("tc", {"[ m = 20; k = 1 ]"});
    table("empty", {});
  }

  JoinSpec spec(JoinKind kind, std::vector<std::string> cond = {}) {
    JoinSpec s;
    s.Kind = kind;
    s.Left = side("ta", "a");
    s.Right = side("tb", "b");
    if (kind != JoinCross) s.Equi = {{"k", "k"}};
    s.Cond = std::move(cond);
    return s;
  }
};

TEST_F(JoinRun, KindsGiveTheirRows) {
  struct tc {
    const char* name;
    JoinSpec spec;
    Rows want;
  } cases[] = {
      {"inner: partners in the order the side was read",
       spec(JoinInner),
       {"a{id=1,k=1} b{n=10,k=1,v=5}", "a{id=1,k=1} b{n=11,k=1,v=7}", "a{id=3,k=3} b{n=12,k=3,v=1}",
        "a{id=3,k=3} b{n=14,k=3,v=2}"}},
      {"left: a row without a partner once, without b",
       spec(JoinLeft),
       {"a{id=1,k=1} b{n=10,k=1,v=5}", "a{id=1,k=1} b{n=11,k=1,v=7}", "a{id=2,k=2}",
        "a{id=3,k=3} b{n=12,k=3,v=1}", "a{id=3,k=3} b{n=14,k=3,v=2}"}},
      {"left: partners failing ON count as none",
       spec(JoinLeft, {"b.v > 6"}),
       {"a{id=1,k=1} b{n=11,k=1,v=7}", "a{id=2,k=2}", "a{id=3,k=3}"}},
      {"semi: once per row with a partner", spec(JoinSemi), {"a{id=1,k=1}", "a{id=3,k=3}"}},
      {"anti: only rows without a partner", spec(JoinAnti), {"a{id=2,k=2}"}},
      {"anti with ON", spec(JoinAnti, {"b.v < 2"}), {"a{id=1,k=1}", "a{id=2,k=2}"}},
      {"cross: every pair",
       [] {
         JoinSpec s;
         s.Kind = JoinCross;
         s.Left = side("ta", "a", "id < 3", std::vector<std::string>{"id"});
         s.Right = side("tc", "c");
         return s;
       }(),
       {"a{id=1} c{m=20,k=1}", "a{id=2} c{m=20,k=1}"}},
      {"empty scan side", [this] {
         JoinSpec s = spec(JoinInner);
         s.Left = side("empty", "a");
         return s;
       }(), {}},
      {"WHERE over both sides", [this] {
         JoinSpec s = spec(JoinInner);
         s.Post = {"a.id + b.v == 8"};
         return s;
       }(), {"a{id=1,k=1} b{n=11,k=1,v=7}"}},
      {"projections, present, empty and absent", [this] {
         JoinSpec s = spec(JoinInner);
         s.Left.Project = std::vector<std::string>{};
         s.Right.Project = std::vector<std::string>{"V", "missing", "n"};
         s.Post = {"b.n != 11"};
         return s;
       }(), {"a{} b{V=5,n=10}", "a{} b{V=1,n=12}", "a{} b{V=2,n=14}"}},
  };
  for (const auto& c : cases) {
    JoinStats st;
    auto r = run(c.spec, {}, &st);
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.rows, c.want) << c.name;
    EXPECT_TRUE(r.end.Complete()) << c.name;
    EXPECT_EQ(st.Rows, static_cast<int64_t>(c.want.size())) << c.name;
    // The undefined key of n = 13 is never held in a bucket and so never paired.
    if (!c.spec.Equi.empty()) {
      EXPECT_LE(st.Pairs, 4) << c.name;
    }
  }
}

TEST_F(JoinRun, ChainOfThreeAndViewsAndArchives) {
  archive("arch", {"[ z = 1; k = 1 ]", "[ z = 2; k = 3 ]"});
  JoinSpec s;
  s.Left = side("ta", "a", "", std::vector<std::string>{"id"});
  s.Steps = {JoinStep{JoinInner, side("tb", "b", "", std::vector<std::string>{"n"}), {}, {{"k", "k"}}, {}},
             JoinStep{JoinLeft, side("arch", "z"), {"z.z != 2"}, {{"b.k", "k"}}, {}}};
  auto r = run(s);
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(r.rows, (Rows{"a{id=1} b{n=10} z{z=1,k=1}", "a{id=1} b{n=11} z{z=1,k=1}", "a{id=3} b{n=12}",
                          "a{id=3} b{n=14}"}));

  table("tv", {"[ k = 1 ]", "[ k = 1 ]", "[ k = 3 ]", "[ k = 3 ]", "[ v = 9 ]"});
  ViewSpec vs;
  vs.BaseTable = "tv";
  vs.Groups = {{"k", "k", 0}};
  vs.Metrics = {{"count", "*", "cnt"}};
  vs.Cardinality = 100;
  vs.SelectText = "SELECT k, COUNT(*) FROM tv GROUP BY k";
  ASSERT_TRUE(cat->CreateView("by_k", vs));
  JoinSpec v;
  v.Left = side("ta", "a", "", std::vector<std::string>{"id"});
  v.Right = side("by_k", "g", "", std::vector<std::string>{"cnt"});
  v.Equi = {{"string(k)", "k"}};  // the view's group values are texts
  auto rv = run(v);
  ASSERT_EQ(rv.err, "");
  EXPECT_EQ(rv.rows, (Rows{"a{id=1} g{cnt=2}", "a{id=3} g{cnt=2}"}));
}

TEST_F(JoinRun, SetUpFailuresComeBeforeAnyRead) {
  struct tc {
    const char* name;
    std::function<void(JoinSpec&)> change;
    std::string want;
  } cases[] = {
      {"missing scan table", [](JoinSpec& s) { s.Left.Table = "nope"; }, "no such table: nope"},
      {"missing step table", [](JoinSpec& s) { s.Right.Table = "gone"; }, "no such table: gone"},
      // A refusal of compilation wins over the missing table: no side was opened.
      {"refusal before opening",
       [](JoinSpec& s) {
         s.Right.Table = "gone";
         s.Right.Alias = "A";
       },
       "two sides of the join are named \"A\""},
      {"kind before everything",
       [](JoinSpec& s) {
         s.Left.Table = "nope";
         s.Kind = static_cast<JoinKind>(6);
       },
       "join: unknown join kind 6"},
  };
  for (const auto& c : cases) {
    JoinSpec s = spec(JoinInner);
    c.change(s);
    EXPECT_EQ(run(s).err, c.want) << c.name;
  }
  // A side constraint that does not parse fails the set-up, narrowed or not.
  JoinSpec bad = spec(JoinInner);
  bad.Right = side("tc", "c", "v >", std::vector<std::string>{"v"});
  EXPECT_TRUE(run(bad).err.starts_with("rovel-db: bad constraint \"v >\"")) << run(bad).err;
  EXPECT_TRUE(run(bad, {}, nullptr, true).err.starts_with("rovel-db: bad constraint \"v >\""));

  // Opening a source reads nothing: rows deleted after the set-up are not seen.
  table("late", {"[ k = 1 ]", "[ k = 3 ]"});
  JoinSpec s = spec(JoinInner);
  s.Right = side("late", "l");
  auto seq = Join(*cat, s, {}, nullptr);
  ASSERT_TRUE(seq);
  auto [late, ok] = cat->Table("late");
  ASSERT_TRUE(ok);
  ASSERT_TRUE(late->DeleteWhere("k == 3"));
  int n = 0;
  JoinEnd end = (*seq)([&](const RovelPtr&) { return ++n > 0; });
  EXPECT_TRUE(end.Complete());
  EXPECT_EQ(n, 1);
}

TEST_F(JoinRun, RunTimeLimitsEndTheSequence) {
  struct tc {
    const char* name;
    JoinSpec spec;
    JoinLimits limits;
    size_t rows;  // rows passed before the end
    std::string err;
  } cases[] = {
      {"held rows of one side", spec(JoinInner), {1, 0, 0, 0}, 0,
       "the join would hold more than 1 rows from b; narrow it with a constraint on that side"},
      {"held rows count across the stages",
       [] {
         JoinSpec s;
         s.Left = side("ta", "a");
         s.Steps = {JoinStep{JoinInner, side("tc", "c"), {}, {{"k", "k"}}, {}},
                    JoinStep{JoinInner, side("tc", "d"), {}, {{"c.k", "k"}}, {}}};
         return s;
       }(),
       {1, 0, 0, 0}, 0,
       "the join would hold more than 1 rows from d; narrow it with a constraint on that side"},
      {"output rows", spec(JoinInner), {0, 0, 0, 2}, 2,
       "the join produced more than 2 rows; narrow it with a constraint"},
      {"candidate pairs", spec(JoinInner), {0, 0, 3, 0}, 3,
       "the join examined more than 3 candidate pairs; it needs a more selective condition"},
  };
  for (const auto& c : cases) {
    // With a stats record and without one, the end state says why.
    for (bool withStats : {true, false}) {
      JoinStats st;
      auto r = run(c.spec, c.limits, withStats ? &st : nullptr);
      ASSERT_EQ(r.err, "") << c.name;
      EXPECT_EQ(r.rows.size(), c.rows) << c.name;
      ASSERT_TRUE(r.end.Err) << c.name;
      EXPECT_EQ(r.end.Err->message(), c.err) << c.name;
      EXPECT_FALSE(r.end.Complete());
      EXPECT_EQ(r.end.Rows, static_cast<int64_t>(c.rows));
      if (withStats) {
        ASSERT_TRUE(st.Err) << c.name;
        EXPECT_EQ(st.Err->message(), c.err);
      }
    }
  }
}

// A plain cross product is sized before it is paired: past the row limit it
// is refused with no row built; a condition, a constraint on the FROM side or
// a LIMIT leave it to the walk.
TEST_F(JoinRun, CrossProductPastTheRowLimitIsRefusedAtOnce) {
  struct tc {
    const char* name;
    std::string fromConstraint;
    std::vector<std::string> cond;
    int64_t limit;
    size_t rows;
    std::string err;
  } cases[] = {
      {"refused at once", "", {}, 0, 0,
       "the join would produce 15 rows (3 rows of a by 5 of b, every row paired with every row), more than the 10 "
       "it may; add a condition or narrow a side with a constraint"},
      {"a constraint", "id > 0", {}, 0, 10, "the join produced more than 10 rows; narrow it with a constraint"},
      {"a condition", "", {"b.n > 0"}, 0, 10, "the join produced more than 10 rows; narrow it with a constraint"},
      {"a limit", "", {}, 5, 5, ""},
  };
  for (const auto& c : cases) {
    JoinSpec s = spec(JoinCross, c.cond);
    s.Left.Constraint = c.fromConstraint;
    s.Limit = c.limit;
    JoinStats st;
    auto r = run(s, {0, 0, 0, 10}, &st);
    ASSERT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.rows.size(), c.rows) << c.name;
    EXPECT_EQ(r.end.Err ? r.end.Err->message() : "", c.err) << c.name;
    if (c.rows == 0) {
      EXPECT_EQ(st.Pairs, 0) << c.name;
      EXPECT_EQ(st.HashRows, 0) << c.name;  // sized from the counts: no side was read
    }
  }
  // Within the limit the product runs.
  auto all = run(spec(JoinCross), {0, 0, 0, 15});
  EXPECT_TRUE(all.end.Complete());
  EXPECT_EQ(all.rows.size(), 15u);
}

// The held rows draw from the server's memory budget: past one query's share
// the join is refused naming the setting, and the charge is returned after.
TEST_F(JoinRun, HeldRowsDrawFromTheMemoryBudget) {
  base::MemoryBudget& b = base::MemoryBudget::Server();
  struct restore {
    base::MemoryBudget& b;
    ~restore() {
      b.SetLimit(0);
      b.SetQueryShare(0);
    }
  } r{b};
  b.SetQueryShare(8 << 10);
  const std::string wide(3000, 'x');
  std::vector<std::string> recs;
  for (int i = 0; i < 8; ++i) recs.push_back(fmt::format("[ k = 1; pad = \"{}\"; i = {} ]", wide, i));
  table("wide", recs);
  JoinSpec s = spec(JoinInner);
  s.Right = side("wide", "w");
  auto refused = run(s);
  ASSERT_EQ(refused.err, "");
  EXPECT_TRUE(refused.rows.empty());
  ASSERT_TRUE(refused.end.Err);
  const std::string& m = refused.end.Err->message();
  EXPECT_TRUE(m.starts_with("join: holding the rows of w: ")) << m;
  EXPECT_NE(m.find("VELMARDB_QUERY_MEMORY"), std::string::npos) << m;
  EXPECT_TRUE(base::Is(*refused.end.Err, base::ErrMemoryBudget));
  EXPECT_EQ(b.Used(), 0);
  b.SetQueryShare(0);
  auto ok = run(s);
  EXPECT_TRUE(ok.end.Complete());
  EXPECT_EQ(ok.rows.size(), 8u);
  EXPECT_EQ(b.Used(), 0);
}

TEST_F(JoinRun, HashBytesCountTheBytesReallyHeld) {
  const std::string wide(3000, 'x');
  std::vector<std::string> recs;
  for (int i = 0; i < 4; ++i) recs.push_back(fmt::format("[ k = 1; pad = \"{}\"; i = {} ]", wide, i));
  table("wide", recs);
  for (bool narrowed : {true, false}) {
    JoinSpec s = spec(JoinInner);
    s.Right = side("wide", "w");
    if (narrowed) s.Right.Project = std::vector<std::string>{"pad"};
    JoinStats st;
    auto r = run(s, {0, 7000, 0, 0}, &st);
    ASSERT_EQ(r.err, "");
    EXPECT_TRUE(r.rows.empty());
    ASSERT_TRUE(r.end.Err);
    const std::string& m = r.end.Err->message();
    EXPECT_TRUE(m.starts_with("the join would hold about ")) << m;
    EXPECT_NE(m.find(" bytes from w (3 rows of ~"), std::string::npos) << m;
    EXPECT_TRUE(m.ends_with("); narrow it with a constraint on that side")) << m;
    EXPECT_EQ(st.HashRows, 3);
    EXPECT_GT(st.HashBytes, 7000);
    // Under the limit the same rows pass.
    JoinStats st2;
    auto ok = run(s, {0, 100000, 0, 0}, &st2);
    EXPECT_TRUE(ok.end.Complete());
    EXPECT_EQ(ok.rows.size(), 4u);
  }
}

TEST_F(JoinRun, LimitAndConsumerStop) {
  // The counters are those of the serial walk: lanes walk a few chunks ahead
  // of the consumer and count what they walked.
  tuning.lanes = false;
  // Limit is tested between scan rows: all three partners of the first row.
  table("many", {"[ k = 1 ]", "[ k = 1 ]", "[ k = 1 ]", "[ k = 2 ]"});
  JoinSpec s = spec(JoinInner);
  s.Right = side("many", "m");
  s.Limit = 1;
  JoinStats st;
  auto r = run(s, {}, &st);
  EXPECT_EQ(r.rows.size(), 3u);
  EXPECT_TRUE(r.end.LimitReached);
  EXPECT_FALSE(r.end.Err);
  EXPECT_EQ(st.ScanRows, 1);

  // A consumer's stop ends the run at once, without an error.
  s.Limit = 0;
  JoinStats st2;
  auto stopped = run(s, {}, &st2, false, 2);
  EXPECT_EQ(stopped.rows.size(), 2u);
  EXPECT_TRUE(stopped.end.Stopped);
  EXPECT_FALSE(stopped.end.Err);
  EXPECT_FALSE(st2.Err);
  EXPECT_EQ(st2.ScanRows, 1);
  EXPECT_EQ(st2.Pairs, 2);
}

TEST_F(JoinRun, ASequenceRunsOnce) {
  auto seq = Join(*cat, spec(JoinInner), {}, nullptr);
  ASSERT_TRUE(seq);
  int n = 0;
  EXPECT_TRUE((*seq)([&](const RovelPtr&) { return ++n > 0; }).Complete());
  JoinEnd again = (*seq)([&](const RovelPtr&) { return ++n > 0; });
  ASSERT_TRUE(again.Err);
  EXPECT_EQ(again.Err->message(), "join: the row sequence was already run");
  EXPECT_EQ(n, 4);
}

TEST(JoinRows, ArenaAndWireAccess) {
  rowArena arena;
  const std::string small(100, 'a');
  const std::string big(70000, 'b');
  const joinRow* r1 = arena.holdWire(small);
  EXPECT_EQ(arena.lastChunkSize(), rowArena::kChunk);
  const joinRow* r2 = arena.holdWire(big);
  EXPECT_EQ(arena.chunkCount(), 2u);
  EXPECT_EQ(arena.lastChunkSize(), 70000u);
  EXPECT_EQ(r1->wire(), small);
  EXPECT_EQ(r2->wire(), big);
  for (int i = 0; i < 1100; ++i) arena.holdDecoded(Rovel::New());  // several row blocks
  EXPECT_EQ(r1->wire(), small);

  std::string enc;
  ASSERT_TRUE(wire::EncodeInline(enc, parseRec("[ lit = 4; s = \"Ab\"; e = lit + 1 ]").get()));
  joinRow w(enc);
  auto [lit, litDecided] = w.attr("LIT");
  EXPECT_TRUE(litDecided);
  EXPECT_EQ(lit.String(), "4");
  EXPECT_EQ(w.attr("s").first.String(), "\"Ab\"");
  auto [missing, missingDecided] = w.attr("nope");
  EXPECT_TRUE(missingDecided);
  EXPECT_TRUE(missing.IsUndefined());
  auto [e, eDecided] = w.attr("e");
  EXPECT_FALSE(eDecided);
  EXPECT_EQ(w.eval("e").String(), "5");
  EXPECT_TRUE(w.attr("e").second);  // decoded once, now answered from the record
  // A decoded row projects expressions, which read the projected record.
  EXPECT_EQ(recordText(*w.member(std::vector<std::string>{"E", "lit"})), "E=5,lit=4");
  // An undecoded one cuts the wire form: e without lit reads undefined.
  joinRow fresh(enc);
  EXPECT_EQ(recordText(*fresh.member(std::vector<std::string>{"E", "s"})), "E=undefined,s=\"Ab\"");
  EXPECT_FALSE(fresh.attr("e").second);  // still not decoded

  joinRow bad(std::string_view("\xCA\x01"));
  EXPECT_EQ(bad.record()->Size(), 0u);
}

}  // namespace
}  // namespace rovel::db

namespace rovel::db {
namespace {

// Keys whose wire and decoded forms, or whose hash keys and == answers, could
// part: case, the Kelvin sign (lowers to k, but == folds ASCII only),
// accented letters, integers and reals, booleans and integers, integers
// beyond 2^53, undefined, error and lists. The narrowed join (wire rows, keys
// read in place, the keyed equality left to the key match where both keys
// are exact) must give exactly the rows of the whole-record join.
struct JoinKeyForms : JoinCatalog {};

TEST_F(JoinKeyForms, NarrowedRowsMatchWholeRecords) {
  const std::vector<std::string> tricky = {
      "\"k\"", "\"K\"", "\"\xe2\x84\xaa\"", "\"\xc3\x89t\xc3\xa9\"", "\"\xc3\xa9t\xc3\xa9\"", "\"Node1.Example.org\"",
      "\"node1.example.ORG\"", "3", "3.0", "true", "1", "9007199254740992", "9007199254740993",
      "9007199254740992.0", "undefined", "error", "{ 1, 2 }", "\"\"", "x + 0"};
  std::vector<std::string> ascii = {"\"k\"", "\"K\"", "\"node1.example.org\"", "\"NODE1.EXAMPLE.ORG\"", "3", "1",
                                    "9007199254740992", "\"\""};
  // Strings only, so that either side held is one of strings: the Kelvin
  // sign then meets k in the hash and only == can part them.
  const std::vector<std::string> text = {"\"k\"", "\"\xe2\x84\xaa\"", "\"\xc3\x89T\xc3\x89\"", "\"\xc3\xa9t\xc3\xa9\"",
                                         "\"\xc3\xa9T\xc3\xa9\"", "\"Node1.Example.org\""};
  auto records = [](const std::vector<std::string>& vals, const char* attr) {
    std::vector<std::string> out;
    for (size_t i = 0; i < vals.size(); ++i)
      out.push_back(fmt::format("[ id = {}; x = 1; {} = {} ]", i, attr, vals[i]));
    return out;
  };
  // Every pairing of a tricky or all-exact side with either side's role.
  table("probe_tricky", records(tricky, "Machine"));
  table("probe_ascii", records(ascii, "Machine"));
  table("build_tricky", records(tricky, "Name"));
  table("build_ascii", records(ascii, "Name"));
  table("probe_text", records(text, "Machine"));
  table("build_text", records(text, "Name"));
  struct tc {
    const char* left;
    const char* right;
    std::vector<std::string> cond;
  } cases[] = {
      {"probe_tricky", "build_tricky", {"j.Machine == m.Name"}},
      {"probe_tricky", "build_ascii", {"j.Machine == m.Name"}},
      {"probe_ascii", "build_tricky", {"j.Machine == m.Name"}},
      {"probe_ascii", "build_ascii", {"j.Machine == m.Name"}},
      {"probe_ascii", "build_ascii", {"m.Name == j.Machine"}},
      {"probe_ascii", "build_ascii", {"j.Machine == m.Name", "m.id != 2"}},
      {"probe_tricky", "build_ascii", {"j.Machine == m.Name", "j.id != 0"}},
      {"probe_ascii", "build_ascii", {"j.Machine is m.Name"}},
      {"probe_text", "build_ascii", {"j.Machine == m.Name"}},
      {"probe_ascii", "build_text", {"j.Machine == m.Name"}},
      {"probe_text", "build_text", {"j.Machine == m.Name"}},
  };
  for (const auto& c : cases) {
    for (JoinKind kind : {JoinInner, JoinLeft, JoinSemi, JoinAnti}) {
      JoinSpec s;
      s.Kind = kind;
      // Projected sides: only then are the sides read narrowed, as wire rows.
      s.Left = side(c.left, "j", "", std::vector<std::string>{"id", "Machine"});
      s.Right = side(c.right, "m");
      if (kind == JoinInner || kind == JoinLeft) s.Right.Project = std::vector<std::string>{"id", "Name"};
      s.Equi = {{"Machine", "Name"}};
      s.Cond = c.cond;
      const std::string what = fmt::format("{} {} {} kind {}", c.left, c.right, fmt::join(c.cond, " && "),
                                           static_cast<int>(kind));
      auto narrowed = run(s);
      auto whole = run(s, {}, nullptr, true);
      ASSERT_TRUE(narrowed.err.empty()) << what << ": " << narrowed.err;
      ASSERT_TRUE(whole.err.empty()) << what << ": " << whole.err;
      std::sort(narrowed.rows.begin(), narrowed.rows.end());
      std::sort(whole.rows.begin(), whole.rows.end());
      EXPECT_EQ(narrowed.rows, whole.rows) << what;
      if (kind == JoinInner && c.cond.size() == 1 && std::string(c.left) == "probe_ascii" &&
          std::string(c.right) == "build_ascii" && c.cond[0].find("==") != std::string::npos) {
        // k and K meet (both ways), the two node names meet, 3, 1, 2^53 and "" meet themselves.
        EXPECT_EQ(narrowed.rows.size(), 12u) << what;
      }
    }
  }
}

}  // namespace
}  // namespace rovel::db
