/*
 * Runs the row aggregation engine over small in-memory tables and compares its rows, typed values
 * and errors with results worked out independently. Input reaches the engine as a source that
 * pushes rows into a consumer until the consumer returns false. Some tests go through
 * AggregateValues, others through aggregateValues, which also takes a LIST bound and a group
 * bound, and others fold rows into partFold parts and merge them. Argument and group columns are
 * passed as indexes beside the specs, with -1 for an argument that has no column. Two settings
 * outlive a single test, the exact-value budget and the registered user aggregates, so the tests
 * that change them put them back.
 */
#include "rovel/collections/aggregate/row_engine.h"

#include <cmath>
#include <map>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/memory_budget.h"
#include "base/typed_error.h"
#include "rovel/builtins/builtins_number.h"
#include "rovel/collections/aggregate/ladder.h"
#include "rovel/collections/aggregate/user_agg.h"

namespace rovel::collections {
namespace {

using Rows = std::vector<std::vector<Value>>;

// The returned source owns its rows and does not consume them, so it can be run again and outlives
// the caller's table. It stops at the first row the consumer turns down, which is how an early end
// reaches the producer.
AggRowSource rowsOf(Rows rows) {
  return [rows = std::move(rows)](const AggRowConsumer& consume) {
    for (const auto& r : rows)
      if (!consume(r)) return;
  };
}

// Fills only the function, the argument and the fraction. Specs with a filter, a user aggregate's
// name or an expression are spelled out as AggSpec where they are needed, with those three in that
// order after the argument.
AggSpec spec(AggFunc f, std::string arg, double param = 0) { return AggSpec{f, std::move(arg), "", "", "", param}; }

// Makes a one-column table named x and aggregates it without groups. The index list must run
// parallel to aggs: -1 for "*", which reads no column, and 0 for x.
base::Result<std::vector<AggRow>> ungrouped(const std::vector<Value>& xs, const std::vector<AggSpec>& aggs) {
  Rows rows;
  for (const auto& x : xs) rows.push_back({x});
  std::vector<std::int64_t> argIdx;
  for (const auto& a : aggs) argIdx.push_back(a.Arg == "*" ? -1 : 0);
  return AggregateValues(rowsOf(rows), {"x"}, {}, {}, aggs, {}, argIdx);
}

// Every value kind the list built-ins treat differently.
Value randomValue(std::mt19937_64& rng) {
  // Seven of the nine draws pick a special kind; the draws 7 and 8 fall to the default, an integer
  // from -10 to 10.
  switch (rng() % 9) {
    case 0: return NewUndefinedValue();
    case 1: return NewBoolValue(rng() % 2 == 0);
    case 2: return NewRealValue(std::nan(""));
    // Steps of an eighth have exact binary forms, so sums of these small values do not depend on
    // rounding. The cast to a signed type comes before the subtraction, since an unsigned 0 - 1000
    // would wrap; a draw of 0 gives -1000 / 8 = -125.
    case 3: return NewRealValue(static_cast<double>(static_cast<std::int64_t>(rng() % 2001) - 1000) / 8);
    case 4: return NewIntValue(static_cast<std::int64_t>(rng()));  // wraps when summed
    case 5: return NewStringValue("s");
    case 6: return NewErrorValue();
    default: return NewIntValue(static_cast<std::int64_t>(rng() % 21) - 10);
  }
}

// Integer 1 and real 1.0 differ here, because the kind of a result is part of what is tested. NaN
// never equals itself under ==, so two NaN reals are matched explicitly. Other kinds are compared
// by their text.
bool sameValue(const Value& a, const Value& b) {
  if (a.Type() != b.Type()) return false;
  if (a.IsReal()) return std::isnan(a.AsReal()) ? std::isnan(b.AsReal()) : a.AsReal() == b.AsReal();
  return a.String() == b.String();
}

// The running states give exactly the built-ins' results over the whole list,
// without keeping the list.
TEST(RowEngine, RunningStatesEqualTheListBuiltins) {
  // The fixed seed makes a failing round number reproducible.
  std::mt19937_64 rng(83);
  const std::vector<AggSpec> aggs{spec(AggSum, "x"), spec(AggAvg, "x"), spec(AggMin, "x"), spec(AggMax, "x")};
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 6, so empty and one-element lists turn up often among the 3000 rounds.
    std::vector<Value> xs(rng() % 7);
    // Mostly numeric lists, so that errors do not hide the arithmetic.
    for (auto& x : xs) x = round % 3 == 0 ? randomValue(rng) : (rng() % 4 ? NewIntValue(static_cast<std::int64_t>(rng() % 9)) : randomValue(rng));
    auto out = ungrouped(xs, aggs);
    ASSERT_TRUE(out) << out.error().message();
    // The order must match aggs above, since results are paired by position.
    const Value want[] = {Sum(xs), Avg(xs), Min(xs), Max(xs)};
    for (int i = 0; i < 4; ++i) {
      const Value& got = (*out)[0].TypedValues[static_cast<std::size_t>(i)];
      ASSERT_TRUE(sameValue(got, want[i])) << "round " << round << " agg " << i << ": " << got.String() << " vs "
                                            << want[i].String();
    }
  }
}

// A table of single-aggregate queries, matched by result text. Some numbers: 2 and 4 have mean 3
// and squared deviations 1 + 1, divided by n - 1 = 1, which gives the square root of 2. Over 1 to
// 4 the median averages 2 and 3 to 2.5, while percentile 0.5 picks an element, 3. Integer 1, real
// 1.0 and the string "1" are two distinct values, since the numbers are one and the string is
// apart.
TEST(RowEngine, EdgeCases) {
  const auto undef = NewUndefinedValue();
  struct Case {
    const char* name;
    std::vector<Value> xs;
    AggSpec agg;
    std::string want;
  } cases[] = {
      {"count star counts undefined rows", {undef, undef, undef}, spec(AggCount, "*"), "3"},
      {"count attr skips undefined", {NewIntValue(1), undef, NewIntValue(3)}, spec(AggCount, "x"), "2"},
      {"count attr skips error", {NewIntValue(1), NewErrorValue()}, spec(AggCount, "x"), "1"},
      {"empty count", {}, spec(AggCount, "*"), "0"},
      {"empty sum is integer 0", {}, spec(AggSum, "x"), "0"},
      {"empty min", {}, spec(AggMin, "x"), "undefined"},
      {"empty count distinct", {}, spec(AggCountDistinct, "x"), "0"},
      {"empty median", {}, spec(AggMedian, "x"), "undefined"},
      {"empty stddev", {}, spec(AggStddev, "x"), "undefined"},
      {"count distinct by group text", {NewIntValue(1), NewRealValue(1.0), NewStringValue("1")},
       spec(AggCountDistinct, "x"), "2"},
      {"stddev of one", {NewIntValue(5)}, spec(AggStddev, "x"), "undefined"},
      {"stddev of 2 and 4", {NewIntValue(2), NewIntValue(4)}, spec(AggStddev, "x"), RealText(std::sqrt(2.0))},
      {"median even", {NewIntValue(1), NewIntValue(2), NewIntValue(3), NewIntValue(4)}, spec(AggMedian, "x"), "2.5"},
      {"median odd keeps kind", {NewIntValue(3), NewIntValue(1), NewIntValue(2)}, spec(AggMedian, "x"), "2"},
      {"percentile 0.5", {NewIntValue(1), NewIntValue(2), NewIntValue(3), NewIntValue(4)},
       spec(AggPercentile, "x", 0.5), "3"},
      {"percentile 0 and 1 pass", {NewIntValue(7), NewIntValue(1)}, spec(AggPercentile, "x", 1), "7"},
      {"approx median of 1", {NewIntValue(1)}, spec(AggApproxMedian, "x"), RealText(2 / (1 + 1.02020202020202))},
      {"approx count distinct of one", {NewIntValue(4), NewRealValue(4.0)}, spec(AggApproxCountDistinct, "x"), "1"},
      {"sum of a lone boolean", {NewBoolValue(true)}, spec(AggSum, "x"), "true"},
      {"sum with a string is error", {NewIntValue(1), NewStringValue("a")}, spec(AggSum, "x"), "error"},
  };
  for (const auto& c : cases) {
    auto out = ungrouped(c.xs, {c.agg});
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    // Without groups there is one row with an empty Group, even over an empty input, so Values[0]
    // below exists in the empty cases too.
    ASSERT_EQ(out->size(), 1u) << c.name;
    EXPECT_EQ((*out)[0].Values[0], c.want) << c.name;
    EXPECT_TRUE((*out)[0].Group.empty()) << c.name;
  }
}

// Whole messages are compared, so changing a wording in the engine means changing it here. The NaN
// fraction has its own case because NaN fails both < 0 and > 1; a range check written with those
// two comparisons would let it through.
TEST(RowEngine, Refusals) {
  const struct {
    AggSpec agg;
    const char* want;
  } cases[] = {
      {spec(AggCountDistinct, "*"), "COUNT(DISTINCT *) is not meaningful; name an attribute"},
      {spec(AggApproxCountDistinct, "*"), "APPROX_COUNT_DISTINCT(*) is not meaningful; name an attribute"},
      {spec(AggMedian, "*"), "a distribution aggregate over * is not meaningful; name an attribute or an expression"},
      {spec(AggPercentile, "x", 1.5), "a percentile's fraction must be in [0, 1], not 1.5"},
      {spec(AggApproxPercentile, "x", std::nan("")), "a percentile's fraction must be in [0, 1], not NaN"},
      {AggSpec{AggUser, "*", "", "p95", "", 0}, "p95(*) is not meaningful; name an attribute"},
      {AggSpec{AggUser, "x", "", "nosuchagg83", "", 0}, "db: no such aggregate: \"nosuchagg83\""},
  };
  for (const auto& c : cases) {
    auto out = ungrouped({NewIntValue(1)}, {c.agg});
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error().message(), c.want);
  }
  // AggregateValues has no parameter for a LIST bound and answers with a typed error. The bounded
  // form goes through aggregateValues, as in the next test.
  auto list = ungrouped({NewIntValue(1)}, {spec(AggList, "x")});
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), ErrListUnbounded));
}

TEST(RowEngine, GroupsBucketsAndLists) {
  // 3 and 3.0 fall into one group with the integer as its typed value; a
  // string under a bucket column drops the row from every aggregate.
  Rows rows{{NewIntValue(3), NewIntValue(17)}, {NewRealValue(3.0), NewIntValue(19)},
            {NewIntValue(4), NewStringValue("late")}, {NewIntValue(4), NewIntValue(-1)}};
  // A width of 0 in the group column means grouping by the value itself. The trailing {0} and {-1}
  // are the index of the group column and the missing argument column of COUNT(*).
  auto out = AggregateValues(rowsOf(rows), {"g", "t"}, {{"g", 0, ""}}, {}, {spec(AggCount, "*")}, {0}, {-1});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].Group[0], "3");
  EXPECT_TRUE((*out)[0].GroupValues[0].IsInteger());
  EXPECT_EQ((*out)[0].Values[0], "2");
  // Width 5 groups by the bucket's start: 17 and 19 fall into 15, and -1 falls into -5. The start
  // is rounded down, not toward zero, which would have put -1 into 0. The row with "late" makes no
  // group.
  auto b = AggregateValues(rowsOf(rows), {"g", "t"}, {{"t", 5, ""}}, {}, {spec(AggCount, "*")}, {1}, {-1});
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[0].Group[0], "15");
  EXPECT_EQ((*b)[1].Group[0], "-5");
  // A bucket start outside 64 bits is no bucket, and nothing fails.
  Rows far{{NewRealValue(1e300)}, {NewIntValue(INT64_MAX)}, {NewIntValue(10)}};
  // The width is 2 to the 62nd, so 10 lies in the bucket starting at 0, the only group expected.
  // The real 1e300 is far beyond any 64-bit start.
  auto f = AggregateValues(rowsOf(far), {"t"}, {{"t", std::int64_t{1} << 62, ""}}, {}, {spec(AggCount, "*")}, {0}, {-1});
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].Group[0], "0");

  // LIST with a bound of 2 over 1, 2, 3.
  aggLayout l{{spec(AggCount, "*"), spec(AggList, "x")}, {}, {-1, 0}, {}};
  // The 2 is the LIST bound. The indexes for the aggregates come from the layout, which is used
  // again for the second call below.
  auto lst = aggregateValues(rowsOf({{NewIntValue(1)}, {NewIntValue(2)}, {NewIntValue(3)}}), {"x"}, {}, {}, 2, l);
  ASSERT_TRUE(lst);
  EXPECT_EQ((*lst)[0].Values[1], "{ 1,2 }");
  // When something was left out, Elided has one entry per aggregate: 0 for COUNT, and 1 for LIST,
  // which kept two of three values. When nothing was left out the vector is empty, not filled with
  // zeros, as the one-row call below shows.
  EXPECT_EQ((*lst)[0].Elided, (std::vector<std::int64_t>{0, 1}));
  auto lst3 = aggregateValues(rowsOf({{NewIntValue(1)}}), {"x"}, {}, {}, 2, l);
  ASSERT_TRUE(lst3);
  EXPECT_TRUE((*lst3)[0].Elided.empty());

  // Grouped over no rows: no rows; stopped before the first row, ungrouped: the empty row.
  auto none = AggregateValues(rowsOf({}), {"x"}, {{"x", 0, ""}}, {}, {spec(AggCount, "*")}, {0}, {-1});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The callback asks for a stop from the first time it is called. Stopping is not an error: the
  // answer is the row an empty input would give, with a count of 0.
  auto stopped = AggregateValues(rowsOf(rows), {"g"}, {}, [] { return true; }, {spec(AggCount, "*")}, {}, {-1});
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)[0].Values[0], "0");
}

// Rows whose groups come in runs, interleaved, and in runs again (the last
// group's key is asked first only while it keeps answering): every group's
// count and sum is what a map of the keys gives, in order of first appearance.
TEST(RowEngine, RunsAndInterleavedGroupsCountAlike) {
  std::mt19937_64 rng(29);
  Rows rows;
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> want;
  // Appends one row and keeps the expected count, sum and order of first appearance in step with
  // it.
  auto add = [&](int g, std::int64_t v) {
    // 7 and 7.0 are one group; strings that differ in case are two.
    const Value key = g % 3 == 0 ? NewIntValue(g) : g % 3 == 1 ? NewRealValue(g - 1) : NewStringValue(g % 2 ? "G" : "g");
    // The expected group text, written by hand so that it does not rest on the engine's own
    // formatting. With g = 6 the key is the integer 6 and with g = 7 the real 6.0, both "6"; g = 5
    // gives "G" and g = 8 gives "g", quoted as strings are. The 40 values of g make no more than
    // 16 groups.
    const std::string text = g % 3 == 2 ? (g % 2 ? "\"G\"" : "\"g\"") : std::to_string(g % 3 == 0 ? g : g - 1);
    // This test must come before want[text], which creates the entry; after it, contains would be
    // true for a new key and order would stay empty.
    if (!want.contains(text)) order.push_back(text);
    want[text].first++;
    want[text].second += v;
    rows.push_back({key, NewIntValue(v)});
  };
  for (int phase = 0; phase < 6; phase++) {
    for (int i = 0; i < 3000; i++) {
      const bool runs = phase % 2 == 0;
      // Even phases give 200 rows in a row to one g: phase 2 starts with g = 2, then g = 3 and g =
      // 4. The last two are the integer 3 and the real 3.0, so one group's run also goes on across
      // a change of the key's kind. Odd phases draw g at random.
      add(runs ? static_cast<int>(i / 200 + phase) % 40 : static_cast<int>(rng() % 40), static_cast<std::int64_t>(rng() % 100));
    }
  }
  auto out = AggregateValues(rowsOf(rows), {"g", "v"}, {{"g", 0, ""}}, {}, {spec(AggCount, "*"), spec(AggSum, "v")},
                             {0}, {-1, 1});
  ASSERT_TRUE(out) << out.error().message();
  // Checked before the loop, which indexes the result by positions in order.
  ASSERT_EQ(out->size(), order.size());
  for (std::size_t i = 0; i < order.size(); i++) {
    EXPECT_EQ((*out)[i].Group[0], order[i]);
    EXPECT_EQ((*out)[i].Values[0], std::to_string(want[order[i]].first)) << order[i];
    EXPECT_EQ((*out)[i].Values[1], std::to_string(want[order[i]].second)) << order[i];
  }
}

TEST(RowEngine, GroupBoundStopsAtTheFirstGroupBeyondIt) {
  Rows rows;
  for (int i = 0; i < 10; ++i) rows.push_back({NewIntValue(i % 5)});
  int seen = 0;
  // The count goes up before the row is handed over, so the row on which the engine refuses is
  // counted as well.
  const AggRowSource counted = [&](const AggRowConsumer& c) {
    for (const auto& r : rows) {
      ++seen;
      if (!c(r)) return;
    }
  };
  aggLayout l{{spec(AggCount, "*")}, {0}, {-1}, {}};
  l.maxGroups = 3;
  // The keys are 0, 1, 2, 3, 4, 0 and so on, so with a bound of 3 the key 3 in the fourth row is
  // the first that does not fit.
  auto over = aggregateValues(counted, {"g"}, {{"g", 0, ""}}, {}, 0, l);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrTooManyGroups));
  EXPECT_EQ(seen, 4);  // the fourth row made the fourth group; nothing was read after it
  // The bound itself is allowed: five groups under a bound of 5 pass, and later rows of known
  // groups do not count against it.
  l.maxGroups = 5;
  auto fits = aggregateValues(counted, {"g"}, {{"g", 0, ""}}, {}, 0, l);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->size(), 5u);
}

TEST(RowEngine, ExactBudgetCountsOverGroupsAndAggregates) {
  // The budget is a global shared with the other tests in this process, so the old value is kept
  // and must be written back on whatever way the test leaves.
  const std::int64_t saved = maxExactValues.load();
  EXPECT_EQ(saved, 10'000'000);  // the process's budget; lowered here to test its edge
  maxExactValues = 10;
  Rows rows;
  for (int i = 0; i < 5; ++i) rows.push_back({NewIntValue(i % 2), NewIntValue(i)});
  // Two MEDIANs over 5 rows in two groups keep 10 values: allowed.
  auto ok = AggregateValues(rowsOf(rows), {"g", "x"}, {{"g", 0, ""}}, {},
                            {spec(AggMedian, "x"), spec(AggPercentile, "x", 0.5)}, {0}, {1, 1});
  // EXPECT and not ASSERT, because a failed ASSERT would return at once and leave the budget at 10
  // for the tests that follow.
  EXPECT_TRUE(ok);
  // With a sixth row the two aggregates would keep 6 * 2 = 12 values, more than the 10 allowed.
  // The limit counts over both groups and both aggregates; no single state comes near it.
  rows.push_back({NewIntValue(0), NewIntValue(9)});
  auto over = AggregateValues(rowsOf(rows), {"g", "x"}, {{"g", 0, ""}}, {},
                              {spec(AggMedian, "x"), spec(AggPercentile, "x", 0.5)}, {0}, {1, 1});
  // Restored before the first ASSERT, which may leave the function.
  maxExactValues = saved;
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrExactBudget));
  EXPECT_EQ(over.error().message(),
            "an exact MEDIAN/PERCENTILE would keep more values than it may (10); use APPROX_MEDIAN / "
            "APPROX_PERCENTILE, or narrow the query");
}

// Accepts any input except the integer 13, on which it throws. The result is a constant 1, so
// accumulators have no state and Merge has nothing to do.
struct throwingAgg final : Aggregate {
  struct acc final : Accumulator {
    void Add(const Value& v) override {
      if (v.IsInteger() && v.intVal == 13) throw std::runtime_error("unlucky");
    }
    void Merge(Accumulator&) override {}
    Value Result() override { return NewIntValue(1); }
  };
  std::unique_ptr<Accumulator> NewAccumulator() const override { return std::make_unique<acc>(); }
};

TEST(RowEngine, FailingUserAggregateGivesUdafPanic) {
  ASSERT_TRUE(ReplaceAggregate("boom83", std::make_shared<throwingAgg>()));
  ASSERT_TRUE(ReplaceAggregate("calm83", std::make_shared<throwingAgg>()));
  // Both names stand for the same class and see the same column, so either could throw on 13. The
  // error text names both user aggregates of the query, not just one, followed by the exception's
  // own words.
  const std::vector<AggSpec> aggs{AggSpec{AggUser, "x", "", "boom83", "", 0},
                                  AggSpec{AggUser, "x", "", "calm83", "", 0}};
  auto ok = ungrouped({NewIntValue(1)}, aggs);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)[0].Values, (std::vector<std::string>{"1", "1"}));
  auto bad = ungrouped({NewIntValue(1), NewIntValue(13)}, aggs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "aggregate \"boom83, calm83\" panicked: unlucky");
  UnregisterAggregate("boom83");
  UnregisterAggregate("calm83");
}

TEST(RowEngine, FiltersAndExpressions) {
  Rows rows{{NewStringValue("a"), NewIntValue(2), NewIntValue(20)},
            {NewStringValue("b"), NewUndefinedValue(), NewIntValue(5)},
            {NewStringValue("a"), NewRealValue(1.5), NewIntValue(5)}};
  // The sum takes only rows whose Memory is above 10, while the average is over an expression and
  // has no filter. In group "a!" the sum sees just the 2, and the average is (4 + 3) / 2 = 3.5. In
  // "b!" no row passes the filter and Cpus is undefined, so both give 0.
  std::vector<AggSpec> aggs{AggSpec{AggSum, "Cpus", "Memory > 10", "", "", 0},
                            AggSpec{AggAvg, "", "", "", "Cpus * 2", 0}};
  // A group column given as an expression has no column to point at, hence the group index -1; the
  // same holds for the argument index of the average.
  auto out = AggregateValues(rowsOf(rows), {"Owner", "Cpus", "Memory"}, {{"", 0, "strcat(Owner, \"!\")"}}, {}, aggs,
                             {-1}, {1, -1});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].Group[0], "\"a!\"");
  EXPECT_EQ((*out)[0].Values, (std::vector<std::string>{"2", "3.5"}));
  EXPECT_EQ((*out)[1].Values, (std::vector<std::string>{"0", "0"}));
  auto bad = AggregateValues(rowsOf(rows), {"x"}, {}, {}, {AggSpec{AggCount, "*", "x >", "", "", 0}}, {}, {-1});
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix. Only the engine's own part of the message is fixed;
  // the rest describes why the filter could not be read.
  EXPECT_EQ(bad.error().message().rfind("aggregate filter \"x >\": ", 0), 0u) << bad.error().message();
}

// Expression rows made from plain rows: the row's columns in the order of the
// requested names.
class fakeExprRows final : public ExprRowsSource {
 public:
  explicit fakeExprRows(Rows rows) : rows_(std::move(rows)) {}
  // The constraint and the requested names are ignored, so the rows must already hold the columns
  // in the order the engine asks for, here k before v. An early stop by the consumer still reports
  // true.
  bool EvalExprRows(std::string_view, const std::vector<std::string>&, bool, ScanStats*,
                    const AggRowConsumer& consumer) override {
    for (const auto& r : rows_)
      if (!consumer(r)) break;
    return true;
  }

 private:
  Rows rows_;
};

// Every path that grows a group table or a DISTINCT set charges the request's
// account: a small budget refuses a request over many distinct keys with an
// error naming the setting that refused, the same request passes with room,
// and everything drawn is returned after both.
TEST(RowEngine, GroupsAndDistinctSetsDrawFromTheMemoryAccount) {
  constexpr int kRows = 20000;
  // The first table makes one group per row; the second makes a single group with 20000 distinct
  // texts, so that its memory goes into the DISTINCT set and not into the group table.
  Rows distinctKeys, oneKey;
  for (int i = 0; i < kRows; ++i) {
    distinctKeys.push_back({NewStringValue(fmt::format("key{:06}", i)), NewIntValue(i)});
    oneKey.push_back({NewStringValue("all"), NewStringValue(fmt::format("text{:06}", i))});
  }
  using Run = std::function<base::Result<std::vector<AggRow>>(base::MemoryAccount&)>;
  const std::vector<GroupCol> byKey{{"k", 0, ""}};
  const Run serialGroups = [&](base::MemoryAccount& mem) {
    return AggregateValues(rowsOf(distinctKeys), {"k", "v"}, byKey, {}, {spec(AggSum, "v")}, {0}, {1}, &mem);
  };
  const Run serialDistinct = [&](base::MemoryAccount& mem) {
    return AggregateValues(rowsOf(oneKey), {"k", "v"}, byKey, {}, {spec(AggCountDistinct, "v")}, {0}, {1}, &mem);
  };
  // Four parts of one request share its account, then merge in order.
  const auto parts = [&](const Rows& rows, AggSpec agg) {
    // agg is captured by value because it is a parameter of the outer lambda and is gone when the
    // run starts. The rows are captured by reference and live as long as the test.
    return [&rows, agg](base::MemoryAccount& mem) -> base::Result<std::vector<AggRow>> {
      // The parts hold the address of this counter, so it is declared before them and destroyed
      // after them.
      std::atomic<std::int64_t> kept{0};
      std::vector<std::unique_ptr<partFold>> ps;
      for (int p = 0; p < 4; ++p) {
        auto made = partFold::make({"k", "v"}, {{"k", 0, ""}}, {agg}, {0}, {1}, &kept, &mem);
        if (!made) return std::unexpected(made.error());
        ps.push_back(std::move(*made));
      }
      // The rows are split into contiguous quarters: 0 to 4999 go to part 0, 5000 to 9999 to part
      // 1, and so on. Together with merging in the same order this keeps groups in order of first
      // appearance. Feeding ends at the first refused row.
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (!ps[i * 4 / rows.size()]->add(rows[i])) break;
      for (int p = 1; p < 4; ++p) ps[0]->mergeLater(*ps[static_cast<std::size_t>(p)]);
      // The merge runs even after a refused row, and only part 0 is asked for a refusal before it
      // finishes.
      if (ps[0]->refused()) return std::unexpected(*ps[0]->refused());
      return ps[0]->finish();
    };
  };
  const Run vectors = [&](base::MemoryAccount& mem) -> base::Result<std::vector<AggRow>> {
    fakeExprRows source(distinctKeys);
    AggAnswer a = GroupedFromVectors(source, false, nullptr, {}, "true", byKey, {spec(AggSum, "v")}, &mem);
    if (a.err) return std::unexpected(*a.err);
    // A source that declines is neither an error nor an answer. Turning it into an error keeps it
    // from passing as an empty result, and its text fails the checks for a memory refusal too.
    if (!a.answered) return std::unexpected(base::Error::New("declined"));
    return std::move(a.rows);
  };
  struct Case {
    const char* name;
    Run run;
    std::size_t groups;
  };
  const Case cases[] = {
      {"serial groups", serialGroups, kRows},
      {"serial distinct set", serialDistinct, 1},
      {"parts' groups", parts(distinctKeys, spec(AggSum, "v")), kRows},
      {"parts' distinct sets", parts(oneKey, spec(AggCountDistinct, "v")), 1},
      {"expression rows", vectors, kRows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Past one query's share.
    {
      // The whole budget of 64 MiB is far above the share of 256 KiB, so it is the share that
      // refuses, and the error must name that setting.
      base::MemoryBudget b(int64_t{64} << 20);
      b.SetQueryShare(256 << 10);
      {
        // The inner block ends the account's life before Used is read, so a charge that was not
        // given back would show there.
        base::MemoryAccount mem(b, "aggregate");
        auto out = c.run(mem);
        ASSERT_FALSE(out);
        EXPECT_TRUE(base::Is(out.error(), base::ErrMemoryBudget)) << out.error().message();
        EXPECT_NE(out.error().message().find("VELMARDB_QUERY_MEMORY"), std::string::npos) << out.error().message();
        EXPECT_LE(mem.Charged(), 256 << 10);
      }
      EXPECT_EQ(b.Used(), 0);
    }
    // Past the whole budget, most of which another request holds.
    {
      base::MemoryBudget b(int64_t{2} << 20);
      // The share equals the whole budget, so it cannot be the first limit hit. The other request
      // holds 3 * 512 KiB = 1.5 MiB of the 2 MiB, which leaves 512 KiB for this one.
      b.SetQueryShare(int64_t{2} << 20);
      b.SetWait(std::chrono::milliseconds(1));
      auto other = b.TryReserve(int64_t{3} << 19, "another request");
      ASSERT_TRUE(other);
      {
        base::MemoryAccount mem(b, "aggregate");
        auto out = c.run(mem);
        ASSERT_FALSE(out);
        EXPECT_NE(out.error().message().find("VELMARDB_MEMORY_BUDGET"), std::string::npos) << out.error().message();
        const auto* why = base::As<base::MemoryRefused>(out.error());
        ASSERT_NE(why, nullptr);
        EXPECT_EQ(why->Setting, "VELMARDB_MEMORY_BUDGET");
      }
      // Only the other request's 1.5 MiB remain, as its reservation is still alive here.
      EXPECT_EQ(b.Used(), int64_t{3} << 19);
    }
    // With room.
    {
      base::MemoryBudget b(int64_t{256} << 20);
      b.SetQueryShare(int64_t{256} << 20);
      {
        base::MemoryAccount mem(b, "aggregate");
        auto out = c.run(mem);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->size(), c.groups);
        if (c.groups == 1) {
          EXPECT_EQ((*out)[0].Values[0], std::to_string(kRows));
        }
        // Shows that the run charged the account at all; without this, a path that ignored the
        // account would pass this block.
        EXPECT_GT(mem.Peak(), 0);
      }
      EXPECT_EQ(b.Used(), 0);
    }
  }
}

}  // namespace
}  // namespace rovel::collections

namespace rovel::collections {
namespace {

// A part given a row n times at once answers as one given it n times over:
// counts alone are added at once, anything else row by row, and no rows at
// all leave the part without a group.
// Counts alone fold by group without touching the groups' states until they
// are read: over parts merged in order, with groups keyed by strings of every
// short length that differ in one byte only (first, middle or last), longer
// ones, integers and no value, each group's count and its place of first
// appearance are the ones counted here, for one COUNT(*) and for two.
TEST(RowEngine, CountsAloneOverPartsEqualTheRowsCounted) {
  std::vector<Value> keys;
  std::vector<std::string> texts;
  for (std::size_t n = 0; n <= 17; n++) {
    std::string s(n, 'x');
    keys.push_back(NewStringValue(s));
    texts.push_back("\"" + s + "\"");
    for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      // For n = 0 there is no byte to change, and n - 1 has wrapped to a huge index, so the loop
      // must end before using it. For n = 1 the three places are the same one, and for n = 2 the
      // middle and the last coincide.
      if (n == 0) break;
      std::string t = s;
      t[at] = 'y';  // n below 3 spells some twice: one group each
      keys.push_back(NewStringValue(t));
      texts.push_back("\"" + t + "\"");
    }
  }
  keys.push_back(NewIntValue(120));
  texts.push_back("120");
  keys.push_back(NewIntValue(-120));
  texts.push_back("-120");
  keys.push_back(NewUndefinedValue());
  texts.push_back("undefined");
  std::mt19937_64 rng(41);
  Rows rows;
  std::vector<std::string> order;
  std::map<std::string, std::int64_t> want;
  for (int i = 0; i < 5000; i++) {
    // Runs of one group, then groups interleaved.
    const std::size_t k = i < 2500 ? (i / 50) % keys.size() : rng() % keys.size();
    // Looked up by text and not by k, since some entries of keys are equal and must count as one
    // group.
    if (!want.contains(texts[k])) order.push_back(texts[k]);
    want[texts[k]]++;
    rows.push_back({keys[k]});
  }
  for (const std::size_t counts : {1, 2}) {
    SCOPED_TRACE(counts);
    const std::vector<AggSpec> aggs(counts, spec(AggCount, "*"));
    const std::vector<std::int64_t> argIdx(counts, -1);
    std::atomic<std::int64_t> kept{0};
    // Parts of many rows, of one row and of the interleaved tail.
    const std::size_t cuts[] = {0, 1700, 1701, 4000, rows.size()};
    std::vector<std::unique_ptr<partFold>> parts;
    for (int p = 0; p < 4; p++) {
      auto made = partFold::make({"k"}, {{"k", 0, ""}}, aggs, {0}, argIdx, &kept);
      ASSERT_TRUE(made);
      parts.push_back(std::move(*made));
    }
    for (std::size_t p = 0; p < parts.size(); p++)
      for (std::size_t r = cuts[p]; r < cuts[p + 1]; r++) ASSERT_TRUE(parts[p]->add(rows[r]));
    // Parts are merged in row order, because a group's place in the result is that of its first
    // appearance.
    for (std::size_t p = 1; p < parts.size(); p++) parts[0]->mergeLater(*parts[p]);
    auto merged = parts[0]->finish();
    // The same rows in a single pass, held to the same expectations, so a failure tells whether
    // folding or merging went wrong.
    auto whole = AggregateValues(rowsOf(rows), {"k"}, {{"k", 0, ""}}, {}, aggs, {0}, argIdx);
    for (const auto* out : {&merged, &whole}) {
      ASSERT_TRUE(*out) << (*out).error().message();
      ASSERT_EQ((*out)->size(), order.size());
      for (std::size_t i = 0; i < order.size(); i++) {
        EXPECT_EQ((**out)[i].Group[0], order[i]);
        for (std::size_t a = 0; a < counts; a++)
          EXPECT_EQ((**out)[i].Values[a], std::to_string(want[order[i]])) << order[i];
      }
    }
  }
}

// Compares addRows with repeated add in two settings: a part alone (once against each), and a part
// merged after one that has already seen the row (first with later against plusOne). The cases
// cover COUNT(*) alone, counts with and without a group, and counts beside states that need the
// value.
TEST(RowEngine, RowsAddedAtOnceFoldAsAddedOneByOne) {
  const std::vector<Value> row{NewStringValue("a"), NewIntValue(7)};
  struct Case {
    const char* name;
    std::vector<AggSpec> aggs;
    bool grouped;
  };
  const Case cases[] = {
      {"count", {spec(AggCount, "*")}, false},
      {"two counts", {spec(AggCount, "*"), spec(AggCount, "*")}, false},
      {"grouped count", {spec(AggCount, "*")}, true},
      {"count of a column", {spec(AggCount, "v")}, false},
      {"count beside a sum", {spec(AggCount, "*"), spec(AggSum, "v")}, false},
  };
  // Flattens a row to its group texts, a bar and its values, so that one comparison covers the
  // number of rows, their order and their content. An ungrouped count of 5 becomes "|5,".
  auto texts = [](const std::vector<AggRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
      std::string t;
      for (const auto& g : r.Group) t += g + ",";
      t += "|";
      for (const auto& v : r.Values) t += v + ",";
      out.push_back(std::move(t));
    }
    return out;
  };
  for (const Case& c : cases) {
    for (const std::int64_t n : {0, 1, 5, 1000}) {
      SCOPED_TRACE(fmt::format("{} x{}", c.name, n));
      std::vector<GroupCol> groups;
      if (c.grouped) groups.push_back({"k", 0, ""});
      std::vector<std::int64_t> argIdx;
      for (const auto& a : c.aggs) argIdx.push_back(a.Arg == "*" ? -1 : 1);
      std::atomic<std::int64_t> kept{0};
      auto once = partFold::make({"k", "v"}, groups, c.aggs, {0}, argIdx, &kept);
      auto each = partFold::make({"k", "v"}, groups, c.aggs, {0}, argIdx, &kept);
      auto later = partFold::make({"k", "v"}, groups, c.aggs, {0}, argIdx, &kept);
      ASSERT_TRUE(once && each && later);
      ASSERT_TRUE((*once)->addRows(row, n));
      for (std::int64_t i = 0; i < n; ++i) ASSERT_TRUE((*each)->add(row));
      // Merged after a part that saw the row once more.
      ASSERT_TRUE((*later)->addRows(row, n));
      auto first = partFold::make({"k", "v"}, groups, c.aggs, {0}, argIdx, &kept);
      ASSERT_TRUE(first && (*first)->add(row));
      (*first)->mergeLater(**later);
      auto a = (*once)->finish();
      auto b = (*each)->finish();
      auto m = (*first)->finish();
      ASSERT_TRUE(a && b && m);
      EXPECT_EQ(texts(*a), texts(*b));
      // Compared beside the texts so that addRows with n = 0 has to leave as many groups as a part
      // that was given nothing.
      EXPECT_EQ((*once)->groups(), (*each)->groups());
      auto plusOne = partFold::make({"k", "v"}, groups, c.aggs, {0}, argIdx, &kept);
      ASSERT_TRUE(plusOne);
      // Runs to n inclusive, giving n + 1 rows, as the merged pair saw the row once in first and n
      // times in later: 6 rows for n = 5.
      for (std::int64_t i = 0; i <= n; ++i) ASSERT_TRUE((*plusOne)->add(row));
      auto p = (*plusOne)->finish();
      ASSERT_TRUE(p);
      EXPECT_EQ(texts(*m), texts(*p));
    }
  }
}


// Rows folded into the group addFind gave for an earlier row of the same
// group values answer as rows each added whole.
TEST(RowEngine, RowsFoldedIntoAFoundGroupAsAddedWhole) {
  const std::vector<AggSpec> aggs{spec(AggCount, "*"), spec(AggSum, "v"), spec(AggMax, "v"), spec(AggCount, "v")};
  const Rows rows{{NewStringValue("a"), NewIntValue(3)},  {NewStringValue("b"), NewIntValue(-2)},
                  {NewStringValue("a"), NewUndefinedValue()}, {NewStringValue("a"), NewIntValue(9)},
                  {NewIntValue(1), NewIntValue(4)},       {NewStringValue("b"), NewIntValue(5)}};
  std::atomic<std::int64_t> kept{0};
  auto found = partFold::make({"k", "v"}, {{"k", 0, ""}}, aggs, {0}, {1, 1, 1, 1}, &kept);
  auto whole = partFold::make({"k", "v"}, {{"k", 0, ""}}, aggs, {0}, {1, 1, 1, 1}, &kept);
  ASSERT_TRUE(found && whole);
  std::map<std::string, std::uint32_t> groupOf;
  for (const auto& r : rows) {
    ASSERT_TRUE((*whole)->add(r));
    // The one key that is not a string, the integer 1, goes under the name "int", which no string
    // key in the table uses.
    const std::string k = r[0].IsString() ? std::string(r[0].StringView()) : "int";
    if (auto it = groupOf.find(k); it != groupOf.end()) {
      // The group is given by number, so the key in the row is not what selects it. The caller has
      // to pass the number addFind returned for the same key.
      ASSERT_TRUE((*found)->addTo(it->second, r));
      continue;
    }
    // Starts as the no-group mark so that the check after the call shows that addFind really set
    // it.
    std::uint32_t g = partFold::kNoGroup;
    ASSERT_TRUE((*found)->addFind(r, g));
    ASSERT_NE(g, partFold::kNoGroup);
    groupOf[k] = g;
  }
  EXPECT_EQ(groupOf.size(), 3u);
  // Three groups exist, so 7 names none and the call returns false. The comparison below also
  // shows that this refused row changed nothing in the part.
  EXPECT_FALSE((*found)->addTo(7, rows[0]));  // no such group
  auto a = (*found)->finish();
  auto b = (*whole)->finish();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), b->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    EXPECT_EQ((*a)[i].Group, (*b)[i].Group);
    EXPECT_EQ((*a)[i].Values, (*b)[i].Values);
  }
}

}  // namespace
}  // namespace rovel::collections
