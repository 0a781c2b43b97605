// Differential tests of the shortcut rungs: each rung that answers gives the
// projected scan's rows and typed values. The sources stand in for the column
// engine over the same records: a numeric column holds integers, reals and
// booleans (flagged), and an attribute with any other kind is no numeric
// column, so the source declines.
#include "rovel/collections/aggregate/column_rungs.h"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "rovel/collections/aggregate/user_agg.h"
#include "rovel/collections/vm/script_module.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using Record = std::map<std::string, Value>;

// Evaluates text against a fresh record built from r. Text that does not parse gives an error
// value rather than failing the test, so holds treats it as no match.
Value eval(const Record& r, std::string_view text) {
  auto e = parser::ParseExpr(text);
  if (!e) return NewErrorValue();
  auto rec = Rovel::New();
  for (const auto& [k, v] : r) rec->InsertValue(k, v);
  return rec->EvaluateExpr(*e);
}
// Only a boolean true matches. An undefined result, as from "r > 1" on a record without r,
// excludes the record just as false does.
bool holds(const Record& r, std::string_view constraint) {
  if (IsMatchAll(constraint)) return true;
  const Value v = eval(r, constraint);
  return v.IsBool() && v.intVal != 0;
}
// An absent attribute reads as undefined, which the helpers below skip as a cell but keep as a
// group key.
Value get(const Record& r, const std::string& a) {
  auto it = r.find(a);
  return it == r.end() ? NewUndefinedValue() : it->second;
}

// Plays every source the rungs read from, over one list of records, and also computes the expected
// answer through scan. Because both sides see the same records, a difference points at the rung.
struct fakeColumns final : GroupStatsSource, GroupValuesSource, ExprRowsSource {
  std::vector<Record> recs;

  // Looks at the whole table, not just the matching rows: the single string under "s" makes a SUM
  // over that column decline for any constraint.
  bool numericColumn(const std::string& a) const {
    for (const auto& r : recs) {
      const Value v = get(r, a);
      if (!(v.IsUndefined() || v.IsNumber() || v.IsBool())) return false;
    }
    return true;
  }
  // The group of a record: key values, or none when a bucket column has no bucket.
  std::optional<std::vector<Value>> keyOf(const Record& r, const std::vector<GroupSpec>& specs) const {
    std::vector<Value> key;
    for (const auto& s : specs) {
      Value v = get(r, s.Attr);
      // A width above zero replaces the value by its bucket number. A value without a bucket drops
      // the record from the grouping altogether, rather than putting it under undefined.
      if (s.BucketWidth > 0) {
        auto b = bucketKeyValue(v, s.BucketWidth);
        if (!b) return std::nullopt;
        v = NewIntValue(*b);
      }
      key.push_back(v);
    }
    return key;
  }
  static std::string raw(const std::vector<Value>& key) {
    std::string s;
    for (const auto& v : key) s += v.String() + std::string(1, '\0') + std::to_string(int(v.Type())) + "|";
    return s;  // exact kinds: 2 and 2.0 stay two groups, as a column engine may give them
  }
  // Adds one cell as a column engine would: undefined is not counted, and a boolean counts as 0 or
  // 1 but raises AnyBool so the rung can decline.
  static void addCell(NumStats& s, const Value& v) {
    if (v.IsUndefined()) return;
    if (v.IsBool()) s.AnyBool = true;
    const double x = v.IsReal() ? v.AsReal() : static_cast<double>(v.IsBool() ? (v.intVal != 0) : v.intVal);
    if (v.IsReal()) s.AnyReal = true;
    if (std::isnan(x)) s.AnyNaN = true;
    const std::int64_t i = v.IsBool() ? (v.intVal != 0) : v.intVal;
    // The first cell sets both bounds; starting from zero would give a wrong minimum for a column
    // holding only positive values.
    if (s.N == 0) {
      s.Min = s.Max = x;
      s.IntMin = s.IntMax = i;
    } else {
      if (x < s.Min) s.Min = x;
      if (x > s.Max) s.Max = x;
      s.IntMin = std::min(s.IntMin, i);
      s.IntMax = std::max(s.IntMax, i);
    }
    s.N++;
    s.Sum += x;
    // Wraps on purpose: 3, INT64_MAX and 5 in the "ann" group run past the signed range, which the
    // unsigned addition makes well defined.
    s.IntSum = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.IntSum) + static_cast<std::uint64_t>(i));
  }

  // One pass that groups the matching records in order of first appearance. With empty specs all
  // records share the empty key, so there is one group, or none when no record matches.
  GroupStatsResult stats(std::string_view constraint, const std::vector<GroupSpec>& specs,
                         const std::vector<GroupAggCol>& cols, const std::vector<std::string>& filters) {
    for (const auto& c : cols)
      if (!numericColumn(c.Attr)) return {{}, false};
    std::vector<GroupStats> out;
    std::map<std::string, std::size_t> at;
    for (const auto& r : recs) {
      if (!holds(r, constraint)) continue;
      auto key = keyOf(r, specs);
      if (!key) continue;
      // emplace leaves an existing entry alone, so it yields either the group's old index or, for
      // a new key, the slot that the push below fills.
      auto [it, fresh] = at.emplace(raw(*key), out.size());
      if (fresh) out.push_back(GroupStats{*key, 0, std::vector<NumStats>(cols.size()),
                                          std::vector<std::int64_t>(filters.size())});
      GroupStats& g = out[it->second];
      g.Count++;
      // A filtered count depends only on its own filter, and each column's cells only on theirs;
      // Count above takes every matching record.
      for (std::size_t f = 0; f < filters.size(); ++f) g.CountOf[f] += holds(r, filters[f]);
      for (std::size_t c = 0; c < cols.size(); ++c)
        if (cols[c].Filter.empty() || holds(r, cols[c].Filter)) addCell(g.Stats[c], get(r, cols[c].Attr));
    }
    return {out, true};
  }
  GroupStatsResult GroupStatsAllAggs(const std::vector<GroupSpec>& s, const std::vector<GroupAggCol>& c,
                                     const std::vector<std::string>& f) override {
    return stats("", s, c, f);
  }
  GroupStatsResult GroupStatsConstraintAggs(std::string_view k, const std::vector<GroupSpec>& s,
                                            const std::vector<GroupAggCol>& c,
                                            const std::vector<std::string>& f) override {
    return stats(k, s, c, f);
  }

  GroupValuesResult values(std::string_view constraint, const std::vector<GroupSpec>& specs,
                           const std::vector<GroupAggCol>& cols, const std::vector<std::string>& filters,
                           const NewSinkFn& newSink, const MergeSinksFn& merge) {
    for (const auto& c : cols)
      if (!numericColumn(c.Attr)) return {{}, false};
    // Two workers over alternate records, merged as a parallel engine would.
    std::vector<GroupValues> out;
    std::map<std::string, std::size_t> at;
    // Worker 0 takes records 0, 2, 4 and so on, worker 1 takes the odd ones. A group present in
    // both gets two sinks, so the merge function under test is really called.
    for (int worker = 0; worker < 2; ++worker) {
      std::map<std::string, GroupValues> mine;
      std::vector<std::string> order;
      for (std::size_t i = static_cast<std::size_t>(worker); i < recs.size(); i += 2) {
        const Record& r = recs[i];
        if (!holds(r, constraint)) continue;
        auto key = keyOf(r, specs);
        if (!key) continue;
        auto [it, fresh] = mine.try_emplace(raw(*key));
        if (fresh) {
          // Each worker makes its own sink for a group, even if the other worker already has one
          // for the same key.
          it->second = GroupValues{*key, 0, newSink(), std::vector<std::int64_t>(filters.size())};
          order.push_back(it->first);
        }
        it->second.Count++;
        for (std::size_t f = 0; f < filters.size(); ++f) it->second.CountOf[f] += holds(r, filters[f]);
        for (std::size_t c = 0; c < cols.size(); ++c) {
          const Value v = get(r, cols[c].Attr);
          if (v.IsUndefined() || !(cols[c].Filter.empty() || holds(r, cols[c].Filter))) continue;
          // The fields are the real, the integer and the kind. Only the field that fits the kind
          // is filled, the other stays 0, so a sink has to look at the kind before reading.
          NumValue n;
          if (v.IsReal()) {
            n = {v.AsReal(), 0, 1};
          } else if (v.IsBool()) {
            n = {0, v.intVal != 0, 2};
          } else {
            n = {0, v.intVal, 0};
          }
          it->second.Sink->AddNum(c, n);
        }
      }
      // Walks the keys in the order they were first seen. The map itself would give them sorted by
      // text, and the tests compare rows in order.
      for (const auto& k : order) {
        auto& g = mine[k];
        if (auto it = at.find(k); it != at.end()) {
          out[it->second].Count += g.Count;
          for (std::size_t f = 0; f < filters.size(); ++f) out[it->second].CountOf[f] += g.CountOf[f];
          merge(out[it->second].Sink, g.Sink);
        } else {
          at.emplace(k, out.size());
          // Copies the group, but the sink is held by a shared pointer, so later merges into out
          // reach the same sink.
          out.push_back(g);
        }
      }
    }
    return {out, true};
  }
  GroupValuesResult GroupValuesAllAggs(const std::vector<GroupSpec>& s, const std::vector<GroupAggCol>& c,
                                       const NewSinkFn& n, const MergeSinksFn& m,
                                       const std::vector<std::string>& f) override {
    return values("", s, c, f, n, m);
  }
  GroupValuesResult GroupValuesConstraintAggs(std::string_view k, const std::vector<GroupSpec>& s,
                                              const std::vector<GroupAggCol>& c, const std::vector<std::string>& f,
                                              const NewSinkFn& n, const MergeSinksFn& m) override {
    return values(k, s, c, f, n, m);
  }

  // The expression source for the vector rung. A consumer that returns false has had enough rows,
  // which ends the loop but is still a successful read. The flag and the scan statistics are
  // ignored.
  bool EvalExprRows(std::string_view constraint, const std::vector<std::string>& exprs, bool, ScanStats*,
                    const AggRowConsumer& consumer) override {
    for (const auto& r : recs) {
      if (!holds(r, constraint)) continue;
      std::vector<Value> row;
      for (const auto& e : exprs) row.push_back(eval(r, e));
      if (!consumer(row)) break;
    }
    return true;
  }

  // Ungrouped statistics for one unfiltered attribute. When no record matches there is no group to
  // index, so empty statistics are returned and still count as an answer.
  std::pair<NumStats, bool> numStats(std::string_view constraint, const std::string& attr) {
    auto [g, ok] = stats(constraint, {}, {{attr, ""}}, {});
    if (!ok) return {{}, false};
    return {g.empty() ? NumStats{} : g[0].Stats[0], true};
  }

  // The projected scan: what every rung must equal.
  base::Result<std::vector<AggRow>> scan(const AggRequest& req) {
    // The layout says which attributes the request needs and where each group key and argument
    // sits in a row; rows are built in that column order.
    const AggLayout l = AggProjection(req.GroupCols, req.Aggs);
    const AggRowSource rows = [&](const AggRowConsumer& consume) {
      for (const auto& r : recs) {
        if (!holds(r, req.Constraint)) continue;
        std::vector<Value> row;
        for (const auto& c : l.cols) row.push_back(get(r, c));
        if (!consume(row)) return;
      }
    };
    return AggregateValues(rows, l.cols, req.GroupCols, {}, req.Aggs, l.groupIdx, l.argIdx);
  }
};

// Renders rows for comparison, with the numeric type beside each value, so an integer 2 and a real
// 2.0 differ even where their texts agree. Row order matters too. typedGroups adds the typed group
// keys to the comparison.
std::string texts(const std::vector<AggRow>& rows, bool typedGroups) {
  std::string out;
  for (const auto& r : rows) {
    for (const auto& g : r.Group) out += g + "|";
    if (typedGroups)
      for (const auto& g : r.GroupValues) out += g.String() + "#" + std::to_string(int(g.Type())) + "|";
    out += "=";
    for (std::size_t i = 0; i < r.Values.size(); ++i)
      out += r.Values[i] + "#" + std::to_string(int(r.TypedValues[i].Type())) + "|";
    out += "\n";
  }
  return out;
}

// A small table of awkward cases: a missing Owner, Owner as 2 and as 2.0, a string, an error
// value, an integer at the 64-bit limit and a real of 1e300. withNaN changes just one cell, the r
// of the record whose Owner is the integer 2.
fakeColumns table(bool withNaN) {
  fakeColumns t;
  const Value nan = NewRealValue(std::nan(""));
  t.recs = {
      {{"Owner", NewStringValue("ann")}, {"n", NewIntValue(3)}, {"r", NewRealValue(1.5)}, {"b", NewBoolValue(true)}},
      {{"Owner", NewStringValue("bob")}, {"n", NewIntValue(-7)}, {"r", NewRealValue(2)}, {"s", NewStringValue("x")}},
      {{"Owner", NewIntValue(2)}, {"n", NewIntValue(11)}, {"r", withNaN ? nan : NewRealValue(0.25)}},
      {{"Owner", NewRealValue(2.0)}, {"n", NewIntValue(4)}, {"e", NewErrorValue()}},
      {{"n", NewIntValue(12)}, {"r", NewRealValue(-3)}, {"b", NewBoolValue(false)}},
      {{"Owner", NewStringValue("ann")}, {"r", NewRealValue(8)}, {"n", NewIntValue(INT64_MAX)}},
      {{"Owner", NewStringValue("ann")}, {"n", NewIntValue(5)}, {"r", NewRealValue(1e300)}},
  };
  return t;
}

// Shortens the specs below. The fourth field names a user aggregate and the last is the percentile
// parameter; neither is needed here.
AggSpec agg(AggFunc f, std::string arg, std::string filter = "", std::string expr = "") {
  return AggSpec{f, std::move(arg), std::move(filter), "", std::move(expr), 0};
}

// Mixes shapes the rungs take with shapes they must leave alone: filters, buckets, two keys,
// booleans, strings, a median, expressions and requests with no group. The vector is static, so
// the address of an element gives its index in the failure messages.
const std::vector<AggRequest>& requests() {
  static const std::vector<AggRequest> r = {
      {"", {{"Owner", 0, ""}}, {agg(AggCount, "*"), agg(AggSum, "n"), agg(AggAvg, "n"), agg(AggMin, "n"), agg(AggMax, "n")}},
      {"", {{"Owner", 0, ""}}, {agg(AggSum, "r"), agg(AggAvg, "r"), agg(AggCount, "r")}},
      {"", {{"Owner", 0, ""}}, {agg(AggMin, "r"), agg(AggMax, "r")}},
      {"", {{"Owner", 0, ""}}, {agg(AggSum, "b")}},
      {"", {{"Owner", 0, ""}}, {agg(AggSum, "s")}},
      {"", {{"Owner", 0, ""}}, {agg(AggCount, "e")}},
      {"n > 3", {{"n", 5, ""}}, {agg(AggCount, "*", "r > 1"), agg(AggCount, "*"), agg(AggSum, "r", "n < 12"),
                                  agg(AggAvg, "r", "n < 12"), agg(AggSum, "n", "r > 1")}},
      {"true", {{"Owner", 0, ""}, {"n", 10, ""}}, {agg(AggMax, "r"), agg(AggCount, "*", "Owner == \"ann\"")}},
      {"", {{"Owner", 0, ""}}, {agg(AggMedian, "n")}},
      {"", {}, {agg(AggSum, "n")}},
      {"Owner =!= undefined", {}, {agg(AggMin, "r")}},
      {"", {}, {agg(AggAvg, "b")}},
      {"", {}, {agg(AggCount, "r")}},
      {"", {{"", 0, "n % 2"}}, {agg(AggSum, "", "", "n * 2"), agg(AggCount, "*", "n > 3"), agg(AggMin, "r")}},
      {"", {{"Owner", 0, ""}}, {agg(AggApproxCountDistinct, "n"), agg(AggStddev, "", "", "r + n"), agg(AggMax, "", "", "r")}},
      {"", {{"MY.Owner", 0, ""}}, {agg(AggCount, "*")}},
  };
  return r;
}

// Every rung that answers equals the projected scan; the rungs that decline
// leave the request to the scan. Over both tables, and counting that each
// shortcut rung answered something, so the test cannot pass by declining.
TEST(ColumnRungs, EveryAnsweringRungEqualsTheProjectedScan) {
  int groupedAnswers = 0, columnarAnswers = 0, vectorAnswers = 0;
  for (bool withNaN : {false, true}) {
    fakeColumns t = table(withNaN);
    for (const auto& req : requests()) {
      // The reference answer has to exist for every request, including those that no shortcut rung
      // takes.
      auto want = t.scan(req);
      ASSERT_TRUE(want) << want.error().message();
      const std::string wantText = texts(*want, true);
      // A decline is not a failure here; it only means there is nothing to compare.
      auto [g, gok] = GroupedFromColumns(t, req.Constraint, req.GroupCols, req.Aggs);
      if (gok) {
        groupedAnswers++;
        EXPECT_EQ(texts(g, true), wantText) << "grouped-columns, request " << &req - &requests()[0] << " nan " << withNaN;
      }
      auto [c, cok] = ColumnarAggregate([&](const std::string& a) { return t.numStats(req.Constraint, a); },
                                        req.GroupCols, req.Aggs);
      if (cok) {
        columnarAnswers++;
        EXPECT_EQ(texts(c, true), wantText) << "columnar-aggregate, request " << &req - &requests()[0];
      }
      auto v = GroupedFromVectors(t, false, nullptr, {}, req.Constraint, req.GroupCols, req.Aggs);
      // An error is told apart from a decline: the vector rung may decline, but it must not fail
      // on these requests.
      ASSERT_FALSE(v.err);
      if (v.answered) {
        vectorAnswers++;
        EXPECT_EQ(texts(v.rows, true), wantText) << "grouped-vector, request " << &req - &requests()[0];
      }
    }
  }
  // Sixteen requests over two tables make 32 tries per rung. The floors sit well below that
  // because many shapes are meant to decline.
  EXPECT_GE(groupedAnswers, 8);
  EXPECT_GE(columnarAnswers, 4);
  EXPECT_GE(vectorAnswers, 10);
  // The shapes that must decline.
  fakeColumns t = table(true);
  EXPECT_FALSE(GroupedFromColumns(t, "", {{"Owner", 0, ""}}, {agg(AggMin, "r")}).second);  // NaN under MIN
  // The same NaN column under SUM is answered, because only MIN and MAX decline on NaN.
  EXPECT_TRUE(GroupedFromColumns(t, "", {{"Owner", 0, ""}}, {agg(AggSum, "r")}).second);
  EXPECT_FALSE(GroupedFromColumns(t, "", {{"Owner", 0, ""}}, {agg(AggSum, "b")}).second);  // booleans
  // Four group columns, one more than the rung accepts. The attributes need not exist, as the
  // count is checked before the source is asked.
  EXPECT_FALSE(GroupedFromColumns(t, "", {{"a", 0, ""}, {"b", 0, ""}, {"c", 0, ""}, {"d", 0, ""}},
                                  {agg(AggCount, "*")}).second);
  // A negative bucket width is refused by the shape check.
  EXPECT_FALSE(GroupedFromColumns(t, "", {{"n", -1, ""}}, {agg(AggCount, "*")}).second);
  EXPECT_FALSE(GroupedFromVectors(t, false, nullptr, {}, "", {{"Owner", 0, ""}}, {agg(AggMin, "r")}).answered);
  EXPECT_FALSE(GroupedFromVectors(t, false, nullptr, {}, "", {{"true", 0, ""}}, {agg(AggCount, "*")}).answered);
}

// 2 and 2.0 from the source are one group with merged statistics.
TEST(ColumnRungs, EqualGroupTextsMerge) {
  // The source gives two groups here: Owner 2 with n = 11 and Owner 2.0 with n = 4.
  fakeColumns t = table(false);
  auto [rows, ok] = GroupedFromColumns(t, "", {{"Owner", 0, ""}}, {agg(AggCount, "*"), agg(AggSum, "n")});
  ASSERT_TRUE(ok);
  int twos = 0;
  for (const auto& r : rows)
    if (r.Group[0] == "2") {
      twos++;
      // Two rows and 11 + 4 = 15, so both the counts and the sums were merged.
      EXPECT_EQ(r.Values, (std::vector<std::string>{"2", "15"}));
      // The integer 2 comes first in the table, and the merged group keeps the typed value of its
      // first member.
      EXPECT_TRUE(r.GroupValues[0].IsInteger());
    }
  // Without the fold there would be two rows with the text "2".
  EXPECT_EQ(twos, 1);
}

// A user-defined sum. It needs merge because cells reach it through more than one accumulator, and
// a sum gives the same result however the cells are split.
constexpr const char* kSum =
    "def init():\n  return 0\n"
    "def add(s, v):\n  return s + v\n"
    "def merge(a, b):\n  return a + b\n"
    "def result(s):\n  return s\n";

TEST(ColumnRungs, UserAggregatesFromCells) {
  auto m = vm::ParseScriptModule(kSum);
  ASSERT_TRUE(m);
  // The two aggregates share one script and differ in the last argument: the first accepts column
  // cells, the second does not and must make the rungs decline.
  auto col = ScriptAggregate::New(**m, "", "", "", "", true);
  auto row = ScriptAggregate::New(**m, "", "", "", "", false);
  ASSERT_TRUE(col && row);
  ASSERT_TRUE(ReplaceAggregate("cellsum83", *col));
  ASSERT_TRUE(ReplaceAggregate("rowsum83", *row));
  fakeColumns t = table(false);
  t.recs.erase(t.recs.begin() + 5);  // no wrapping sums: the script adds in another order
  const AggSpec user{AggUser, "n", "", "cellsum83", "", 0};

  // The three aggregates take the three branches of the row loop: a filtered count, a plain count
  // and a user result. "n > 0" drops "bob" with his -7.
  AggRequest grouped{"n > 0", {{"Owner", 0, ""}}, {agg(AggCount, "*", "n > 4"), agg(AggCount, "*"), user}};
  auto want = t.scan(grouped);
  ASSERT_TRUE(want) << want.error().message();
  // Both kinds of merging happen here. The cells 3 and 5 of "ann" come from different workers and
  // are merged by the source, giving 8; the groups 2 and 2.0 are merged by the rung, giving 15.
  auto got = GroupedUserFromColumns(t, grouped.Constraint, grouped.GroupCols, grouped.Aggs);
  ASSERT_FALSE(got.err);
  ASSERT_TRUE(got.answered);
  // Compares texts and value types without the typed group keys; the loop below checks that one is
  // present per row.
  EXPECT_EQ(texts(got.rows, false), texts(*want, false));
  // Typed group values, as the row engine and the statistics rung give them.
  ASSERT_EQ(got.rows.size(), want->size());
  for (std::size_t i = 0; i < got.rows.size(); i++) EXPECT_EQ(got.rows[i].GroupValues.size(), 1u) << i;

  // Only counts, a row-only aggregate, or a filtered user aggregate in the ungrouped rung: declined.
  EXPECT_FALSE(GroupedUserFromColumns(t, "", {{"Owner", 0, ""}}, {agg(AggCount, "*")}).answered);
  EXPECT_FALSE(GroupedUserFromColumns(t, "", {{"Owner", 0, ""}}, {AggSpec{AggUser, "n", "", "rowsum83", "", 0}}).answered);
  const NumValuesFn values = [&](const std::string& attr, const std::function<NumWorker()>& newWorker,
                                 const std::function<void()>& finish) {
    NumWorker w1 = newWorker(), w2 = newWorker();
    int i = 0;
    for (const auto& r : t.recs) {
      const Value v = get(r, attr);
      if (v.IsInteger()) (i++ % 2 ? w1 : w2)(NumValue{0, v.intVal, 0});
    }
    // Must come after the last cell and before returning: it merges 26 from w2 into the 2 of w1,
    // and the rung then reads 28 from that first accumulator.
    finish();
    return true;
  };
  auto one = ColumnarUserAggregate(values, {}, {user});
  ASSERT_TRUE(one.answered);
  auto oneWant = t.scan(AggRequest{"", {}, {user}});
  ASSERT_TRUE(oneWant);
  EXPECT_EQ(texts(one.rows, false), texts(*oneWant, false));
  // The cells arrive without the rest of their record, so the ungrouped rung has no way to apply a
  // filter and declines.
  EXPECT_FALSE(ColumnarUserAggregate(values, {}, {AggSpec{AggUser, "n", "n > 1", "cellsum83", "", 0}}).answered);
  EXPECT_FALSE(ColumnarUserAggregate(values, {}, {AggSpec{AggUser, "n", "", "rowsum83", "", 0}}).answered);

  // A worker that fails turns into the aggregation's error, not a crash.
  const NumValuesFn failing = [](const std::string&, const std::function<NumWorker()>&,
                                 const std::function<void()>&) -> bool { throw std::runtime_error("worker died"); };
  auto bad = ColumnarUserAggregate(failing, {}, {user});
  ASSERT_TRUE(bad.err);
  // The message names the aggregate and keeps the text of the exception, so both parts are
  // checked.
  EXPECT_EQ(bad.err->message(), "aggregate \"cellsum83\" panicked: worker died");
  // Aggregates are registered by name outside this test's own objects, so they are taken out again
  // once the checks are done.
  UnregisterAggregate("cellsum83");
  UnregisterAggregate("rowsum83");
}

}  // namespace
}  // namespace rovel::collections
