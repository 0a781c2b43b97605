/*
 * Checks the archive's categorical counts, its aggregate ladder, top-k queries and top rows per
 * group against slower references. Most tests build an archive of predictable job records with
 * jobs, then compare a fast path with a projected scan, a full sort or counts worked out from the
 * record formula. Results are turned into text first, so one comparison covers groups, values and
 * order. Tests that care which path ran also check the rung name, the tier or the recorded steps,
 * since equal rows alone would not show it.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/temp_dir.h"
#include "rovel/collections/aggregate/agg_scan.h"
#include "rovel/collections/aggregate/ladder.h"
#include "rovel/collections/aggregate/row_engine.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/value_order.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"
#include "rovel/db/agg_rows.h"
#include "rovel/db/archive.h"
#include "rovel/db/db.h"
#include "rovel/db/topk_rows.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid record.
ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

// A record whose attribute holds the literal real x (NaN and infinities
// have no literal text).
ast::RovelPtr recReal(std::string_view owner, std::string_view attr, double x) {
  std::vector<ast::AssignmentPtr> a;
  a.push_back(std::make_shared<ast::AttributeAssignment>("Owner", std::make_shared<ast::StringLiteral>(std::string(owner))));
  a.push_back(std::make_shared<ast::AttributeAssignment>(std::string(attr), std::make_shared<ast::RealLiteral>(x)));
  return std::make_shared<const ast::Rovel>(std::move(a));
}

// "Dave" is upper case on purpose: it comes last in this list but first in byte order, which lets
// IndexRowsAreInKeyOrder tell the two orders apart.
const char* kOwners[] = {"alice", "bob", "carol", "Dave"};
const char* kStatus[] = {"run", "idle", "held"};

// The directory is declared before the table because members are destroyed in reverse order, so
// the fixture lets go of the table before its files are removed.
struct fixture {
  base::TempDir root;
  std::shared_ptr<ArchiveTable> t;
  int n = 0;
};

// An archive of n job records over small segments, indexed on Owner and
// Status, zoned on Ts; sealed and indexed when reindex.
std::unique_ptr<fixture> jobs(int n, bool reindex = true) {
  auto f = std::make_unique<fixture>();
  ArchiveConfig cfg;
  // Owner and Status get the index that categorical counts need, while Cpus gets a value index,
  // which must not serve them. The zones on Ts and Mem are for the bucketed counts and the top-k
  // walks.
  cfg.CategoricalAttrs = {"Owner", "Status"};
  cfg.ValueAttrs = {"Cpus"};
  cfg.ZoneAttrs = {"Ts", "Mem"};
  // Small segments make a few hundred records span several of them, so that paths working segment
  // by segment are exercised.
  cfg.SegmentSize = 4096;
  auto t = openArchiveTable(f->root.Join("a"), std::nullopt, cfg);
  EXPECT_TRUE(t.has_value()) << t.error().message();
  f->t = *t;
  // Record 7, for example, has Owner "Dave" (7 % 4 = 3), Status "held" ((7 / 3) % 3 = 2), Ts 7,
  // Mem 57.5 (259 % 101 = 57) and Cpus 2. Ts is unique and rising, while Mem repeats every 101
  // records and so gives ties. The references below rely on these formulas.
  for (int i = 0; i < n; i++) {
    std::string r = "[ Owner = \"" + std::string(kOwners[i % 4]) + "\"; Status = \"" + kStatus[(i / 3) % 3] +
                    "\"; Ts = " + std::to_string(i) + "; Mem = " + std::to_string((i * 37) % 101) +
                    ".5; Cpus = " + std::to_string(i % 5) + " ]";
    EXPECT_TRUE(f->t->Append(rec(r)).has_value());
  }
  f->n = n;
  // Runs after the appends so that it covers them all; records that a test appends later come on
  // top of it.
  if (reindex) (void)f->t->store().Reindex();
  return f;
}

// An owner with no kept record is absent from the map rather than zero. An empty keep counts every
// record.
std::map<std::string, std::int64_t> refCounts(int n, std::function<bool(int)> keep = {}) {
  std::map<std::string, std::int64_t> m;
  for (int i = 0; i < n; i++)
    if (!keep || keep(i)) m[kOwners[i % 4]]++;
  return m;
}

TEST(CatCounts, AnswersExactlyWithAndWithoutIndexes) {
  for (bool reindex : {false, true}) {
    auto f = jobs(400, reindex);
    // Lower case is deliberate: the index was configured as "Owner", and attribute names are
    // matched without regard to case.
    auto [got, ok] = f->t->CategoricalGroupCounts("owner");
    ASSERT_TRUE(ok) << reindex;
    EXPECT_EQ(got, refCounts(400)) << reindex;
    // A value index alone does not serve.
    EXPECT_FALSE(f->t->CategoricalGroupCounts("Cpus").second);
    // An attribute no record has declines instead of giving an empty map.
    EXPECT_FALSE(f->t->CategoricalGroupCounts("Nope").second);
  }
}

TEST(CatCounts, OneRecordWithoutAStringMakesEveryFormDecline) {
  // The first record has no Owner at all, and the second has one that is an integer. Neither can
  // be counted under a string key, so an answer would silently lose a row.
  for (const char* odd : {"[ Ts = 5; Status = \"run\" ]", "[ Owner = 5; Ts = 5 ]"}) {
    auto f = jobs(200);
    // Appended after jobs has reindexed, so the check also has to take in records newer than the
    // index.
    ASSERT_TRUE(f->t->Append(rec(odd)).has_value());
    EXPECT_FALSE(f->t->CategoricalGroupCounts("Owner").second) << odd;
    EXPECT_FALSE(f->t->CategoricalGroupCountsBucketed("Owner", "Ts", 10).second) << odd;
    EXPECT_FALSE(f->t->CategoricalGroupCountsWhere("Owner", "Ts > 3").second) << odd;
  }
}

TEST(CatCounts, BucketedEdgeCases) {
  auto f = jobs(300);
  auto [got, ok] = f->t->CategoricalGroupCountsBucketed("Owner", "Ts", 10);
  ASSERT_TRUE(ok);
  std::map<std::int64_t, std::map<std::string, std::int64_t>> want;
  // Integer division gives the lower bound of the bucket, since i is not negative: 37 / 10 * 10 =
  // 30.
  for (int i = 0; i < 300; i++) want[(i / 10) * 10][kOwners[i % 4]]++;
  EXPECT_EQ(got, want);
  for (bool bad : {true}) {
    (void)bad;
    // A width of zero or below gives no buckets, and a bucket attribute that no record has cannot
    // be placed, so these decline.
    EXPECT_FALSE(f->t->CategoricalGroupCountsBucketed("Owner", "Ts", 0).second);
    EXPECT_FALSE(f->t->CategoricalGroupCountsBucketed("Owner", "Ts", -10).second);
    EXPECT_FALSE(f->t->CategoricalGroupCountsBucketed("Owner", "NeverSeen", 10).second);
  }
  // -1 falls into -10; NaN, infinities and a quotient beyond 64 bits are
  // counted in no bucket; a boolean is 1.
  ASSERT_TRUE(f->t->Append(rec("[ Owner = \"alice\"; Ts = -1 ]")).has_value());
  ASSERT_TRUE(f->t->Append(rec("[ Owner = \"alice\"; Ts = true ]")).has_value());
  ASSERT_TRUE(f->t->Append(recReal("bob", "Ts", std::nan(""))).has_value());
  ASSERT_TRUE(f->t->Append(recReal("bob", "Ts", std::numeric_limits<double>::infinity())).has_value());
  ASSERT_TRUE(f->t->Append(recReal("bob", "Ts", 1e300)).has_value());
  auto [more, ok2] = f->t->CategoricalGroupCountsBucketed("Owner", "Ts", 10);
  ASSERT_TRUE(ok2);
  // Buckets round down rather than towards zero: -1 / 10 floors to -1, which makes the lower bound
  // -10.
  want[-10]["alice"]++;
  // The boolean true counts as 1 and so lands in bucket 0. The three records of bob add nothing to
  // want, as their values fit no bucket.
  want[0]["alice"]++;
  EXPECT_EQ(more, want);
  // A string bucket value declines.
  ASSERT_TRUE(f->t->Append(rec("[ Owner = \"alice\"; Ts = \"x\" ]")).has_value());
  // Unlike NaN, which is skipped, a single string makes the whole answer decline.
  EXPECT_FALSE(f->t->CategoricalGroupCountsBucketed("Owner", "Ts", 10).second);
}

TEST(CatCounts, BucketOfLargeQuotientsIsNone) {
  EXPECT_EQ(collections::catBucketOf(-1, 10), -10);
  EXPECT_EQ(collections::catBucketOf(29.5, 10), 20);
  EXPECT_FALSE(collections::catBucketOf(1e300, 1));
  // The lowest 64-bit integer is about -9.22e18, so this quotient is just out of range on the
  // negative side.
  EXPECT_FALSE(collections::catBucketOf(-9.3e18, 1));
  EXPECT_FALSE(collections::catBucketOf(std::nan(""), 10));
}

TEST(CatCounts, ConjunctiveRanges) {
  // ok says whether the expression is a conjunction of plain ranges; first is the expected first
  // range and is unused when ok is false.
  struct tc {
    const char* expr;
    bool ok;
    const char* first;  // "attr op val"
  };
  // A constant on the left is flipped, so "5 < x" becomes "x > 5", and parentheses are dropped.
  // Inequality, a comparison of two attributes, an "or", a scoped name, a bare constant and the
  // identity operator all decline. So does 9007199254740992, which is 2^53: from there on,
  // neighbouring integers can share one double.
  const tc cases[] = {
      {"x > 5 && y <= 3", true, "x > 5"}, {"5 < x", true, "x > 5"},    {"(x == 2)", true, "x == 2"},
      {"2.5 >= x", true, "x <= 2.5"},     {"x != 5", false, ""},        {"x > y", false, ""},
      {"x > 5 || y < 3", false, ""},      {"MY.x > 5", false, ""},      {"true", false, ""},
      {"x > 9007199254740992", false, ""}, {"x =?= 5", false, ""},
  };
  for (const auto& c : cases) {
    auto q = vm::Parse(c.expr);
    ASSERT_TRUE(q) << c.expr;
    // Kept in a variable because conjunctiveRanges takes a raw pointer, and e owns the tree while
    // the ranges are read.
    auto e = (*q)->Expr();
    auto got = collections::conjunctiveRanges(e.get());
    ASSERT_EQ(got.has_value(), c.ok) << c.expr;
    if (!got) continue;
    std::ostringstream os;
    // Only the first range is compared, so for "x > 5 && y <= 3" the second part is not checked
    // here.
    os << (*got)[0].attr << " " << (*got)[0].op << " " << (*got)[0].val;
    EXPECT_EQ(os.str(), c.first) << c.expr;
  }
}

TEST(CatCounts, WhereEqualsTheScan) {
  auto f = jobs(500);
  struct tc {
    const char* c;
    std::function<bool(int)> keep;
  };
  // Each constraint is paired with the same condition on the record number. Ts is the number
  // itself, and Mem repeats the formula from jobs, so the two must change together. "Ts < 0"
  // covers a valid range that matches nothing: it still answers.
  const tc cases[] = {
      {"Ts > 100 && Ts <= 300", [](int i) { return i > 100 && i <= 300; }},
      {"5 < Ts", [](int i) { return i > 5; }},
      {"(Ts == 2)", [](int i) { return i == 2; }},
      {"Ts >= 0", [](int) { return true; }},
      {"Ts < 0", [](int) { return false; }},
      {"Mem >= 50 && Ts < 400", [](int i) { return (i * 37) % 101 + 0.5 >= 50 && i < 400; }},
  };
  for (const auto& c : cases) {
    auto [got, ok] = f->t->CategoricalGroupCountsWhere("Owner", c.c);
    ASSERT_TRUE(ok) << c.c;
    auto want = refCounts(500, c.keep);
    // The counts list only values seen matching.
    std::erase_if(want, [](const auto& kv) { return kv.second == 0; });
    // Dropping zero entries from the answer leaves the index free to list an owner with a count of
    // zero, while a missing or extra nonzero count still fails.
    std::erase_if(got, [](const auto& kv) { return kv.second == 0; });
    EXPECT_EQ(got, want) << c.c;
  }
  // These cover shapes that are not simple ranges, a constraint that does not parse, and an
  // attribute no record has. Each must decline rather than answer with a guess.
  for (const char* c : {"Ts != 5", "Ts > Mem", "Ts > 5 || Ts < 3", "MY.Ts > 5", "true", "Ts >", "Never > 1"})
    EXPECT_FALSE(f->t->CategoricalGroupCountsWhere("Owner", c).second) << c;
}

TEST(CatCounts, OnlyAnAppendOnlyStoreAnswers) {
  // With updates, an older version still indexed could count for a record
  // that lacks the attribute now.
  auto db = DB::OpenConfig(TableConfig{});
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->AddIndex({"Owner"}, {}));
  ASSERT_TRUE((*db)->Put("k1", rec("[ Owner = \"alice\" ]")));
  ASSERT_TRUE((*db)->Put("k2", rec("[ Owner = \"bob\" ]")));
  (void)(*db)->store().Reindex();
  // Written after Reindex, so the index was built while k1 still held "alice". Now only k2 has an
  // Owner, and a count taken from that index would be one too high.
  ASSERT_TRUE((*db)->Put("k1", rec("[ Cpus = 1 ]")));
  EXPECT_FALSE((*db)->store().categoricalGroupCounts("Owner").second);
}

// ---- the archive ladder ----

AggSpec agg(AggFunc f, std::string arg, std::string filter = "") {
  // The fields are set by position, so this line depends on the order of members in AggSpec.
  return AggSpec{f, std::move(arg), std::move(filter), "", "", 0};
}
// Width 0 groups by the value itself. A column grouped by an expression is written with an empty
// name, as in col("", 0, "Ts % 3").
GroupCol col(std::string attr, std::int64_t width = 0, std::string expr = "") {
  GroupCol g;
  g.Attr = std::move(attr);
  g.BucketWidth = width;
  g.Expr = std::move(expr);
  return g;
}

// One line per row: the group texts, "=", the value texts, then the typed values, so a count of 50
// for alice reads "alice"|=50|50| with the key in quotes. Both value lists are included, so a rung
// that fills one of them differently is caught.
std::string texts(const std::vector<AggRow>& rows) {
  std::string out;
  for (const auto& r : rows) {
    for (const auto& g : r.Group) out += g + "|";
    out += "=";
    for (const auto& v : r.Values) out += v + "|";
    for (const auto& v : r.TypedValues) out += v.String() + "|";
    out += "\n";
  }
  return out;
}

// The projected scan's answer, the rows in group order.
std::string scanTexts(ArchiveTable& t, const std::string& constraint, const std::vector<GroupCol>& g,
                      const std::vector<AggSpec>& a, bool redacted) {
  // Builds the reference from the projection and the row engine directly, without going through
  // the ladder, so it does not depend on which rung answers.
  const auto l = AggProjection(g, a);
  // Match-all constraints may be empty or oddly written, and the scan needs text that parses.
  const std::string text = collections::IsMatchAll(constraint) ? "true" : constraint;
  auto scan = redacted ? t.QueryProjectRedacted(text, l.cols) : t.QueryProject(text, l.cols);
  EXPECT_TRUE(scan) << constraint;
  if (!scan) return "";
  auto rows = AggregateValues(*scan, l.cols, g, {}, a, l.groupIdx, l.argIdx);
  EXPECT_TRUE(rows) << constraint;
  if (!rows) return "";
  // A scan's groups come in another order than those of an index, so both sides are sorted before
  // they are compared.
  std::sort(rows->begin(), rows->end(), [](const AggRow& x, const AggRow& y) { return x.Group < y.Group; });
  return texts(*rows);
}

// Takes the rows by value so that sorting them leaves the caller's answer in its own order.
std::string sortedTexts(std::vector<AggRow> rows) {
  std::sort(rows.begin(), rows.end(), [](const AggRow& x, const AggRow& y) { return x.Group < y.Group; });
  return texts(rows);
}

TEST(ArchiveLadder, RungAndTierPerRequestShape) {
  auto f = jobs(300);
  // Adds one record with a private attribute and an owner of its own. It has a string Owner, so
  // the categorical counts still answer.
  ASSERT_TRUE(f->t->Append(rec("[ Owner = \"erin\"; Status = \"run\"; Ts = 1000; Mem = 1.5; _velmar_priv_tok = \"t\" ]"))
                  .has_value());
  using T = collections::AggTier;
  const auto star = std::vector<AggSpec>{agg(AggCount, "*")};
  // Rung and tier are both expected values, since several rungs report the same tier.
  struct tc {
    std::string constraint;
    std::vector<GroupCol> groups;
    std::vector<AggSpec> aggs;
    bool redacted;
    const char* rung;
    T tier;
  };
  // The segments are not converted here, so the grouped column rungs decline. That is why "Ts >
  // 100" by Owner reaches index-constrained, and why its redacted twin, barred from that rung,
  // falls to the scan. A filter, a count of an attribute or a second aggregate is not a plain
  // COUNT(*) and also ends at the scan.
  const std::vector<tc> cases = {
      {"", {}, star, false, "index-unconstrained", T::Index},
      {" TRUE ", {}, star, false, "index-unconstrained", T::Index},
      {"1 == 1", {}, star, false, "index-unconstrained", T::Index},
      {"false", {}, star, false, "match-none", T::MatchNone},
      {"undefined", {}, star, false, "match-none", T::MatchNone},
      {"1", {}, star, false, "match-none", T::MatchNone},
      {"\"s\"", {}, star, false, "match-none", T::MatchNone},
      {"", {col("Owner")}, star, false, "index-unconstrained", T::Index},
      {"", {col("Owner")}, star, true, "index-unconstrained", T::Index},
      {"Ts > 100", {col("Owner")}, star, false, "index-constrained", T::Index},
      {"Ts > 100", {col("Owner")}, star, true, "projected-scan", T::Scan},
      {"", {col("Owner"), col("Ts", 100)}, star, false, "index-unconstrained", T::Index},
      {"", {col("Ts", 100), col("Owner")}, star, false, "index-unconstrained", T::Index},
      {"Ts > 5", {col("Owner"), col("Ts", 100)}, star, false, "projected-scan", T::Scan},
      {"", {col("Ts", 10), col("Mem", 10)}, star, false, "projected-scan", T::Scan},
      {"", {col("Owner"), col("Status")}, star, false, "projected-scan", T::Scan},
      {"Ts > 5", {}, star, false, "count-constraint", T::Columnar},
      {"", {}, {agg(AggCount, "*", "Ts > 5")}, false, "projected-scan", T::Scan},
      {"", {col("Owner")}, {agg(AggCount, "Ts")}, false, "projected-scan", T::Scan},
      {"", {col("Owner")}, {agg(AggCount, "*"), agg(AggSum, "Ts")}, false, "projected-scan", T::Scan},
      // A redacted caller naming a private attribute gets the redacted scan.
      {"", {col("_velmar_priv_tok")}, star, true, "projected-scan", T::Scan},
      {"", {col("_velmar_priv_tok")}, star, false, "projected-scan", T::Scan},
      {"_velmar_priv_tok =!= undefined", {}, star, true, "projected-scan", T::Scan},
      // An expression: only match-none, grouped-vector and the scan.
      {"", {col("", 0, "Ts % 3")}, star, false, "projected-scan", T::Scan},
      {"false", {col("", 0, "Ts % 3")}, star, false, "match-none", T::MatchNone},
  };
  for (const auto& c : cases) {
    // A new record for each case, so that a tier left from the case before cannot pass for this
    // one's.
    collections::ScanStats stats;
    std::string rung;
    auto got = f->t->aggregateColsAs(c.constraint, c.groups, c.aggs, &stats, {}, c.redacted, &rung);
    ASSERT_TRUE(got) << c.constraint << ": " << got.error().message();
    EXPECT_EQ(rung, c.rung) << c.constraint << " groups " << c.groups.size() << " redacted " << c.redacted;
    EXPECT_EQ(stats.Tier, c.tier) << c.constraint << " " << rung;
    // Differential: every rung equals the projected scan.
    EXPECT_EQ(sortedTexts(*got), scanTexts(*f->t, c.constraint, c.groups, c.aggs, c.redacted))
        << c.constraint << " " << rung;
    // Without a record nothing is recorded and nothing fails.
    auto again = f->t->aggregateColsAs(c.constraint, c.groups, c.aggs, nullptr, {}, c.redacted, nullptr);
    // Repeats the request with no record and no place for the rung name, the way the plain entry
    // points call it, and compares the unsorted texts so that the row order must be the same too.
    ASSERT_TRUE(again);
    EXPECT_EQ(texts(*again), texts(*got));
  }
}

// Once the archive's segments have columns, grouped statistics beside an
// exact median of integers come from one pass over them; a real attribute's
// median and an expression key from their expression rows. Each equals the
// projected scan, plain and redacted.
TEST(ArchiveLadder, GroupedMedianOfIntegersFromColumns) {
  auto f = jobs(3000);
  // Comes before the conversion in the next line, so that the appended records are synced first.
  ASSERT_TRUE(f->t->store().syncAll());
  // Without this call the column sources decline and the cases below would name other rungs.
  ASSERT_TRUE(f->t->BuildAndEnableSchemaScan(4096, 4));
  const std::vector<GroupCol> byOwner = {col("Owner")};
  // Each case has several aggregates or one that is not COUNT(*), which keeps it from the index
  // rungs even though the constraint is empty. What decides the rung is then the kind of aggregate
  // and key: Cpus and Ts are integers, Mem is real.
  const struct {
    std::vector<GroupCol> groups;
    std::vector<AggSpec> aggs;
    const char* rung;
  } cases[] = {
      // Counts and sums by a string key come from the columns' statistics.
      {byOwner, {agg(AggCount, "*"), agg(AggSum, "Cpus")}, "grouped-columns"},
      {{col("Ts", 500)}, {agg(AggMin, "Mem"), agg(AggMax, "Cpus")}, "grouped-columns"},
      {byOwner, {agg(AggCount, "*"), agg(AggSum, "Cpus"), agg(AggAvg, "Cpus"), agg(AggMedian, "Cpus")},
       "grouped-distribution-columns"},
      {{col("Ts", 500)}, {agg(AggMedian, "Ts"), agg(AggMax, "Cpus")}, "grouped-distribution-columns"},
      // A real attribute's median and an expression key come from the
      // expression rows of the columns.
      {byOwner, {agg(AggMedian, "Mem")}, "grouped-vector"},
      {{col("", 0, "Ts % 3")}, {agg(AggCount, "*"), agg(AggSum, "Cpus")}, "grouped-vector"},
  };
  for (const auto& c : cases) {
    // These records hold no private attribute, so a redacted reader must get the same rung and the
    // same rows as a plain one.
    for (bool redacted : {false, true}) {
      std::string rung;
      auto got = f->t->aggregateColsAs("", c.groups, c.aggs, nullptr, {}, redacted, &rung);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(rung, c.rung) << redacted;
      EXPECT_EQ(sortedTexts(*got), scanTexts(*f->t, "", c.groups, c.aggs, redacted)) << rung;
    }
  }
}

TEST(ArchiveLadder, IndexRowsAreInKeyOrder) {
  auto f = jobs(200);
  auto got = f->t->AggregateCols("", {col("Owner")}, {agg(AggCount, "*")});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4u);
  // Byte order: upper case first.
  EXPECT_EQ((*got)[0].Group[0], "\"Dave\"");
  // The capital D sorts before the lower-case letters, so "alice" comes second.
  EXPECT_EQ((*got)[1].Group[0], "\"alice\"");
  // 200 records shared among four owners give 50 each.
  EXPECT_EQ((*got)[0].Values[0], "50");
  auto two = f->t->AggregateCols("", {col("Ts", 100), col("Owner")}, {agg(AggCount, "*")});
  ASSERT_TRUE(two);
  // Ts runs from 0 to 199, which at width 100 makes two buckets of four owners each.
  ASSERT_EQ(two->size(), 8u);
  EXPECT_EQ((*two)[0].Group[0], "0");
  EXPECT_EQ((*two)[0].Group[1], "\"Dave\"");
  // The last row is in bucket 100: the rows run by bucket first and by owner within it.
  EXPECT_EQ((*two)[7].Group[0], "100");
  // The typed bucket value must be an integer, not a real or the text of one.
  EXPECT_TRUE((*two)[7].GroupValues[0].IsInteger());
}

TEST(ArchiveLadder, BadConstraintIsTheArchiveError) {
  auto f = jobs(10);
  // The constraint ends after the operator, so nothing can compile it. The earlier rungs pass it
  // on and the scan turns it into this error.
  auto got = f->t->AggregateCols("Ts >", {col("Owner")}, {agg(AggCount, "*")});
  ASSERT_FALSE(got);
  // rfind with position 0 finds the prefix only at the very start, so this tests "begins with" and
  // leaves the parser's own wording open.
  EXPECT_EQ(got.error().message().rfind("archive: parsing constraint: ", 0), 0u) << got.error().message();
}

// ---- top-k ----

std::vector<Row> plainTopK(ArchiveTable& t, const std::string& constraint, const NameList& attrs,
                           const std::string& order, bool desc, std::int64_t k) {
  // The order attribute is added to the projection when the caller did not ask for it. orderIndex
  // says where it sits, and added tells topKResult to drop it from the rows again.
  const auto p = withOrderAttr(attrs, order);
  auto scan = t.QueryProject(base::TrimSpace(constraint).empty() ? "true" : constraint, p.attrs);
  EXPECT_TRUE(scan);
  return topKResult(*scan, p.orderIndex, desc, k, p.added);
}

// Rows stay in the order given, unlike in sortedTexts, because the ranking is part of what the
// top-k tests check.
std::string rowsText(const std::vector<Row>& rows) {
  std::string out;
  for (const auto& r : rows) {
    for (const auto& v : r) out += v.String() + ",";
    out += "\n";
  }
  return out;
}

TEST(ArchiveTopK, ZoneWalkEqualsAPlainHeapScan) {
  auto f = jobs(600);
  // Ties, and rows that never rank.
  for (const char* r : {"[ Owner = \"zed\"; Ts = 599; Mem = 100.5 ]", "[ Owner = \"zed\"; Ts = \"late\" ]",
                        "[ Owner = \"zed\"; Ts = true ]", "[ Owner = \"zed\" ]"})
    ASSERT_TRUE(f->t->Append(rec(r)).has_value());
  // NaN cannot be written as a literal, so this record is built from a tree. Like the string and
  // the missing value above, it must not rank.
  ASSERT_TRUE(f->t->Append(recReal("zed", "Ts", std::nan(""))).has_value());
  struct tc {
    std::string constraint;
    NameList attrs;
    std::string order;
  };
  // "ts" beside the order attribute "Ts" tests that the two names count as one column. The empty
  // list asks for rows with no columns at all, where only their number can differ.
  const std::vector<tc> cases = {
      {"", {"Owner"}, "Ts"},
      {"", {"Owner", "ts"}, "Ts"},
      {"Owner == \"alice\"", {"Owner", "Mem"}, "Ts"},
      {"", {"Owner", "Ts"}, "Mem"},
      {"Status == \"held\"", {}, "Mem"},
  };
  int walked = 0;
  for (const auto& c : cases) {
    for (bool desc : {true, false}) {
      // 0 asks for nothing, and 65537 is one past the largest k for which a cutoff is sought, so
      // that path ranks without narrowing. It also exceeds the number of records, so every row
      // that ranks comes back.
      for (std::int64_t k : {0, 1, 5, 50, 65537}) {
        collections::QueryPhases phases;
        collections::ScanStats stats;
        // The steps are recorded only through this pointer, and they are the only sign of which
        // path ran.
        stats.Phases = &phases;
        auto got = f->t->TopKWithStats(c.constraint, c.attrs, c.order, desc, k, &stats);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(rowsText(*got), rowsText(plainTopK(*f->t, c.constraint, c.attrs, c.order, desc, k)))
            << c.constraint << " by " << c.order << " desc " << desc << " k " << k;
        for (const auto& s : collections::QueryPhases::RecordedSteps(&phases))
          if (s.Step == collections::Step::TopkZoneWalk && s.Outcome == collections::StepOutcome::None) walked++;
        // Nothing in these records is private, so the redacted form must give identical rows.
        auto red = f->t->TopKRedacted(c.constraint, c.attrs, c.order, desc, k);
        ASSERT_TRUE(red);
        EXPECT_EQ(rowsText(*red), rowsText(*got));
      }
    }
  }
  // Without this the comparison could pass with the zone walk declining every time and nothing but
  // the heap being tested.
  EXPECT_GT(walked, 0);
}

TEST(ArchiveTopK, ParallelHeapEqualsTheSerialHeap) {
  auto f = jobs(3000);
  // This record and the next hold a string and NaN in the order attribute, and both kinds of heap
  // must leave them out.
  ASSERT_TRUE(f->t->Append(rec("[ Owner = \"zed\"; Mem = \"high\" ]")).has_value());
  ASSERT_TRUE(f->t->Append(recReal("zed", "Mem", std::nan(""))).has_value());
  const std::int64_t minBytes = collections::aggParallelMinBytes.load();
  // Lowers the size from which a scan is split, so that this small archive qualifies. The setting
  // is shared by the whole process, so the old value is put back at the end.
  collections::aggParallelMinBytes.store(0);
  int parallel = 0;
  for (const char* c : {"", "Owner == \"bob\"", "Ts > 1000 && Cpus < 3"}) {
    for (bool desc : {true, false}) {
      // 5000 is more than the archive holds, so the heaps have to return all ranking rows without
      // being full.
      for (std::int64_t k : {1, 7, 100, 5000}) {
        const auto p = withOrderAttr({"Owner", "Ts"}, "Mem");
        auto q = vm::Parse(*c ? c : "true");
        ASSERT_TRUE(q);
        // A null query stands for every row. The result is empty when the store does not run the
        // query in parallel, so the comparison below is conditional.
        auto fast = collections::parallelTopK(f->t->store(), *c ? *q : nullptr, p.attrs, p.orderIndex, desc, k,
                                              false, nullptr);
        if (fast) {
          parallel++;
          // Mem was not asked for, so withOrderAttr put it last. parallelTopK returns it with the
          // row, while plainTopK has already dropped it.
          for (auto& r : *fast) r.pop_back();
          EXPECT_EQ(rowsText(*fast), rowsText(plainTopK(*f->t, c, {"Owner", "Ts"}, "Mem", desc, k)))
              << c << " desc " << desc << " k " << k;
        }
        // The public call is checked while the threshold is still 0, so it may take the parallel
        // path as well.
        auto got = f->t->TopK(c, {"Owner", "Ts"}, "Mem", desc, k);
        ASSERT_TRUE(got);
        EXPECT_EQ(rowsText(*got), rowsText(plainTopK(*f->t, c, {"Owner", "Ts"}, "Mem", desc, k))) << c;
      }
    }
  }
  collections::aggParallelMinBytes.store(minBytes);
  // One processor gives the store no second query slot: nothing to compare.
  if (f->t->store().querySlots() > 1) {
    EXPECT_GT(parallel, 0);
  }
}

// The best k by a full scan sorted exactly (numbers only, NaN left out),
// earlier rows first on ties: a reference that shares no code with the heaps.
std::vector<Row> sortedTopK(ArchiveTable& t, const std::string& constraint, const NameList& attrs,
                            const std::string& order, bool desc, std::int64_t k) {
  const auto p = withOrderAttr(attrs, order);
  auto scan = t.QueryProject(constraint.empty() ? "true" : constraint, p.attrs);
  EXPECT_TRUE(scan);
  std::vector<Row> rows;
  (*scan)([&](const Row& r) {
    // Leaves out what cannot rank: values that are not numbers, and NaN, for which no ordering
    // would hold and the sort would have undefined behaviour.
    const Value& v = r[p.orderIndex];
    if (v.IsNumber() && !(v.IsReal() && std::isnan(v.AsReal()))) rows.push_back(r);
    return true;
  });
  // A stable sort keeps rows with equal values in scan order, which is the tie rule the heaps have
  // to match.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    const int c = collections::CompareValues(a[p.orderIndex], b[p.orderIndex]);
    return desc ? c > 0 : c < 0;
  });
  // A negative k is raised to 0 before the cast, as it would otherwise become a huge unsigned
  // size.
  if (static_cast<std::int64_t>(rows.size()) > k) rows.resize(static_cast<std::size_t>(std::max<std::int64_t>(k, 0)));
  if (p.added)
    for (auto& r : rows) r.pop_back();
  return rows;
}

// Integers past 2^53, many of which one double holds, and reals among them
// rank exactly on every path: the zone walk, the parallel heap, the serial
// heap, the column cutoff where the columns give one, and a cutoff's narrowing.
TEST(ArchiveTopK, IntegersPastADoublesRangeRankExactly) {
  auto f = std::make_unique<fixture>();
  ArchiveConfig cfg;
  cfg.CategoricalAttrs = {"Owner"};
  cfg.ZoneAttrs = {"Big"};
  cfg.SegmentSize = 4096;
  auto t = openArchiveTable(f->root.Join("a"), std::nullopt, cfg);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  f->t = *t;
  // 2^53 is where doubles stop telling all integers apart: 2^53 + 1 has no double of its own and
  // rounds to a neighbour.
  constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;
  for (int i = 0; i < 1500; i++) {
    const std::string head = "[ Owner = \"" + std::string(kOwners[i % 4]) + "\"; Ts = " + std::to_string(i) + "; ";
    // Offsets are even, so each real is exact on both sides of 2^53. For i = 3 it is 2^53 + 2 * 13
    // - 40 = 2^53 - 14. These records have no Ts, so the constraint "Ts > 700" leaves them out.
    if (i % 7 == 3) {
      ASSERT_TRUE(f->t->Append(recReal(kOwners[i % 4], "Big", static_cast<double>(kTwo53 + 2 * ((i * 31) % 40) - 40)))
                      .has_value());
      continue;
    }
    // Mostly positive, a band of negatives, a few small numbers.
    std::int64_t v = kTwo53 + (i * 7919) % 97 - 48;
    if (i % 11 == 5) v = -v;
    // Overrides the negation above when both apply; the small numbers run from 0 to 4.
    if (i % 13 == 6) v = i % 5;
    ASSERT_TRUE(f->t->Append(rec(head + "Big = " + std::to_string(v) + " ]")).has_value());
  }
  (void)f->t->store().Reindex();
  const std::int64_t minBytes = collections::aggParallelMinBytes.load();
  int walked = 0;
  // Run twice, before and after the segments get their columns, because the conversion opens other
  // paths for the same queries. The expected rows are the same both times.
  auto check = [&] {
    for (const char* c : {"", "Owner == \"bob\"", "Ts > 700"}) {
      for (bool desc : {true, false}) {
        for (std::int64_t k : {1, 3, 17, 200}) {
          SCOPED_TRACE(std::string(c) + (desc ? " desc " : " asc ") + std::to_string(k));
          const std::string want = rowsText(sortedTopK(*f->t, c, {"Owner", "Ts"}, "Big", desc, k));
          auto got = f->t->TopK(c, {"Owner", "Ts"}, "Big", desc, k);
          ASSERT_TRUE(got) << got.error().message();
          EXPECT_EQ(rowsText(*got), want);
          auto red = f->t->TopKRedacted(c, {"Owner", "Ts"}, "Big", desc, k);
          ASSERT_TRUE(red) << red.error().message();
          EXPECT_EQ(rowsText(*red), want);
          collections::QueryPhases phases;
          collections::ScanStats stats;
          stats.Phases = &phases;
          auto counted = f->t->TopKWithStats(c, {"Owner", "Ts"}, "Big", desc, k, &stats);
          ASSERT_TRUE(counted) << counted.error().message();
          EXPECT_EQ(rowsText(*counted), want);
          for (const auto& st : collections::QueryPhases::RecordedSteps(&phases)) {
            if (st.Step == collections::Step::TopkZoneWalk && st.Outcome == collections::StepOutcome::None) walked++;
          }
          // The threshold is lowered only around the direct call, so the public calls above run
          // with the normal setting.
          collections::aggParallelMinBytes.store(0);
          const auto p = withOrderAttr({"Owner", "Ts"}, "Big");
          auto q = vm::Parse(*c ? c : "true");
          ASSERT_TRUE(q);
          auto fast = collections::parallelTopK(f->t->store(), *c ? *q : nullptr, p.attrs, p.orderIndex, desc, k,
                                                false, nullptr);
          collections::aggParallelMinBytes.store(minBytes);
          if (fast) {
            for (auto& r : *fast) r.pop_back();
            EXPECT_EQ(rowsText(*fast), want) << "parallel";
          }
          const Cutoff cut = numericCutoff(f->t->store(), *c ? q->get() : nullptr, "Big", desc, k, false);
          // With more than k values there is a k-th best with others behind it, and the cutoff
          // must equal it. With fewer there is nothing to narrow, so the value is not checked.
          if (cut.answered && cut.n > k) {
            auto all = sortedTopK(*f->t, c, {"Big"}, "Big", desc, k);
            ASSERT_EQ(static_cast<std::int64_t>(all.size()), k);
            // Compared by value and not by text, since an integer and a real of the same size are
            // equally good as a cutoff.
            EXPECT_EQ(collections::CompareValues(cut.value, all.back()[0]), 0)
                << cut.value.String() << " " << all.back()[0].String();
          }
        }
      }
    }
  };
  check();
  // Checked before the conversion, so the count comes from the first run alone.
  EXPECT_GT(walked, 0);
  ASSERT_TRUE(f->t->BuildAndEnableSchemaScan(4096, 4));
  check();
  // A cutoff at the k-th best integer narrows to a scan that still holds it
  // and every row tied with it.
  for (bool desc : {true, false}) {
    for (std::int64_t k : {1, 5, 40}) {
      SCOPED_TRACE(std::string(desc ? "desc " : "asc ") + std::to_string(k));
      auto best = sortedTopK(*f->t, "", {"Owner", "Ts", "Big"}, "Big", desc, k);
      ASSERT_EQ(static_cast<std::int64_t>(best.size()), k);
      const Value cut = best.back()[2];
      // Supplies the exact k-th best value as the cutoff, with 1500 as the number of values, so
      // the narrowing is tested apart from how a cutoff is found.
      auto a = topKAugment("", "Big", desc, k, nullptr, [&](const vm::Query*) { return Cutoff{1500, true, cut}; });
      ASSERT_TRUE(a);
      ASSERT_TRUE(a->narrowed);
      // The narrowed query goes through its text and is parsed again, so the large integer has to
      // survive printing unrounded or tied rows would be lost.
      auto seq = f->t->QueryProject(a->query->Expr()->String(), {"Owner", "Ts", "Big"});
      ASSERT_TRUE(seq);
      EXPECT_EQ(rowsText(topKResult(*seq, 2, desc, k, false)), rowsText(best));
    }
  }
}

TEST(ArchiveTopK, StatsFormsAndErrors) {
  auto f = jobs(100);
  collections::QueryPhases phases;
  collections::ScanStats stats;
  stats.Phases = &phases;
  ASSERT_TRUE(f->t->TopKStats("", {"Owner"}, "Ts", true, 3, &stats));
  // TopKStats replaces the whole record with a fresh one, so the Phases pointer set above is gone.
  // TopKWithStats below adds to the caller's record and keeps it.
  EXPECT_EQ(stats.Phases, nullptr);
  collections::ScanStats kept;
  kept.Phases = &phases;
  ASSERT_TRUE(f->t->TopKWithStats("", {"Owner"}, "Ts", true, 3, &kept));
  EXPECT_EQ(kept.Phases, &phases);
  auto bad = f->t->TopK("Ts >", {"Owner"}, "Ts", true, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("archive: parsing constraint: ", 0), 0u) << bad.error().message();
  // A negative k is not an error; it gives no rows, the same as 0.
  auto none = f->t->TopK("", {"Owner"}, "Ts", true, -2);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(TopKAugment, NarrowsWithATreeAndNotOnNonFiniteCutoffs) {
  struct tc {
    bool desc;
    double cut;
    std::int64_t n;
    const char* want;  // the narrowed query's text, or "" when not narrowed
  };
  // Descending order keeps values at or above the cutoff, ascending those at or below, both
  // inclusive so that ties stay in. Three values for a k of 3 leave nothing to cut off, and an
  // infinite cutoff is not used for narrowing.
  const tc cases[] = {
      {true, 7, 10, ">="},
      {false, 2.5, 10, "<="},
      {true, 7, 3, ""},  // at most k values: no narrowing
      {true, std::numeric_limits<double>::infinity(), 10, ""},
      {false, -std::numeric_limits<double>::infinity(), 10, ""},
  };
  // The attribute name contains a space, which would not survive being pasted into query text as
  // it is; it has to appear intact in the narrowed query.
  for (const auto& c : cases) {
    auto a = topKAugment("Owner == \"alice\"", "weird name", c.desc, 3, nullptr, [&](const vm::Query*) {
      return Cutoff{c.n, true, NewRealValue(c.cut)};
    });
    ASSERT_TRUE(a);
    // Holds for the cases without narrowing too: the cutoff was given, it just was not used.
    EXPECT_TRUE(a->cutoffAnswered);
    const std::string text = a->query->Expr()->String();
    if (*c.want == 0) {
      EXPECT_EQ(text.find("weird"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.want), std::string::npos) << text;
      EXPECT_NE(text.find("weird name"), std::string::npos) << text;
    }
  }
  // k outside 1 .. 65536 asks for no cutoff.
  bool asked = false;
  // The callback only notes that it ran. For a k of 65537 it must not be called, as finding a
  // cutoff would cost a pass for nothing.
  auto a = topKAugment("", "Ts", true, 65537, nullptr, [&](const vm::Query*) {
    asked = true;
    return Cutoff{};
  });
  ASSERT_TRUE(a);
  EXPECT_FALSE(asked);
}

TEST(TopKAugment, CutoffNarrowingEqualsAPlainHeapScan) {
  // The exact k-th best value as the cutoff: the narrowed scan keeps every
  // row that can rank, ties at the cutoff included.
  auto f = jobs(400);
  for (bool desc : {true, false}) {
    // Mem repeats every 101 records, so among 400 records each value occurs three or four times
    // and the cutoff itself is usually shared. An exclusive comparison would lose those rows.
    for (std::int64_t k : {1, 7, 40}) {
      auto all = plainTopK(*f->t, "", {"Owner", "Mem"}, "Mem", desc, k);
      ASSERT_EQ(static_cast<std::int64_t>(all.size()), k);
      // Column 1 is Mem, and the last of the k rows holds the k-th best value.
      const Value cut = all.back()[1];
      auto a = topKAugment("", "Mem", desc, k, nullptr, [&](const vm::Query*) { return Cutoff{400, true, cut}; });
      ASSERT_TRUE(a);
      auto seq = f->t->QueryProject(a->query->Expr()->String(), {"Owner", "Mem"});
      ASSERT_TRUE(seq);
      EXPECT_EQ(rowsText(topKResult(*seq, 1, desc, k, false)), rowsText(all)) << desc << " " << k;
    }
  }
}

TEST(TopK, FmtNum) {
  // Whole numbers stay plain up to at least 2^53 and turn to an exponent at 1e21. A fraction
  // switches earlier: 123456.5 is plain, while 1234567.5 is written as 1.2345675e+06. Exponents
  // have at least two digits.
  const std::pair<double, const char*> cases[] = {
      {7, "7"},           {0.25, "0.25"}, {123456.5, "123456.5"}, {1234567.5, "1.2345675e+06"},
      {1e-05, "1e-05"},   {1e21, "1e+21"}, {-3, "-3"},            {9007199254740992.0, "9007199254740992"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(fmtNum(x), want) << x;
}

// ---- top rows per group ----

// Every matching row grouped, sorted by the terms, the first K kept: with
// distinct order tuples this is what the bounded keepers must give.
std::string refGroups(ArchiveTable& t, const std::string& constraint, const TopKRowsSpec& spec) {
  // A projected row holds the wanted attributes, then the group columns, then the order terms. na
  // and ng below are the offsets into it, so the three loops must keep this order.
  NameList proj = spec.Attrs;
  for (const auto& g : spec.GroupCols) proj.push_back(g.Attr);
  for (const auto& o : spec.OrderBy) proj.push_back(o.Attr);
  auto scan = t.QueryProject(constraint.empty() ? "true" : constraint, proj);
  EXPECT_TRUE(scan);
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::vector<Value>>> groups;
  const std::size_t na = spec.Attrs.size(), ng = spec.GroupCols.size();
  (*scan)([&](const std::vector<Value>& row) {
    std::string key;
    for (std::size_t i = 0; i < ng; i++) {
      Value v = row[na + i];
      if (spec.GroupCols[i].BucketWidth > 0) {
        auto b = collections::bucketKeyText(v, spec.GroupCols[i].BucketWidth);
        // A value without a bucket, such as a string or NaN, puts the row in no group. Returning
        // true skips the row and goes on with the scan.
        if (!b) return true;
        // The bucket text is parsed back into a value so that bucketed and plain columns build
        // their keys the same way.
        v = collections::ParseGroupValue(*b);
      }
      key += collections::GroupValueText(v) + "|";
    }
    // Groups are reported in the order they are first seen; the map alone would give them in key
    // order.
    if (!groups.contains(key)) order.push_back(key);
    groups[key].push_back(row);
    return true;
  });
  std::string out;
  for (const auto& k : order) {
    auto rows = groups[k];
    // Terms are compared in turn and the first difference decides, each with its own direction.
    // Rows equal in all terms stay in scan order.
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      for (std::size_t i = 0; i < spec.OrderBy.size(); i++) {
        const int c = collections::CompareValues(a[na + ng + i], b[na + ng + i]);
        if (c != 0) return spec.OrderBy[i].Desc ? c > 0 : c < 0;
      }
      return false;
    });
    out += k + "\n";
    for (std::size_t i = 0; i < rows.size() && static_cast<std::int64_t>(i) < spec.K; i++) {
      for (std::size_t j = 0; j < na; j++) out += rows[i][j].String() + ",";
      out += "\n";
    }
  }
  return out;
}

// Writes the same layout as refGroups, a key line and then one line per row, so the two texts can
// be compared directly. A change to one needs the same change in the other.
std::string groupsText(const std::vector<TopKRowsGroup>& groups) {
  std::string out;
  for (const auto& g : groups) {
    for (const auto& v : g.Values) out += collections::GroupValueText(v) + "|";
    out += "\n";
    for (const auto& r : g.Rows) {
      for (const auto& v : r) out += v.String() + ",";
      out += "\n";
    }
  }
  return out;
}

TEST(TopKRows, ValueFormEqualsASortedScan) {
  auto f = jobs(500);
  // This record has no Owner, so grouping by Owner also has to form a group for the missing value.
  ASSERT_TRUE(f->t->Append(rec("[ Status = \"run\"; Ts = 900; Mem = 3.5 ]")).has_value());
  struct tc {
    std::string constraint;
    std::vector<GroupCol> groups;
    std::int64_t k;
    NameList attrs;
  };
  // An empty group list puts all rows in one group. A k of 1000 is more than any group holds, and
  // its empty attribute list leaves only the number of rows to compare.
  const std::vector<tc> cases = {
      {"", {col("Owner")}, 3, {"Owner", "Mem", "Ts"}},
      {"", {col("Status"), col("Owner")}, 2, {"Ts"}},
      {"Ts > 100", {col("Ts", 100)}, 4, {"Mem"}},
      {"", {}, 5, {"Owner"}},
      {"", {col("Owner")}, 1000, {}},
  };
  for (const auto& c : cases) {
    for (bool desc : {true, false}) {
      TopKRowsSpec spec;
      spec.GroupCols = c.groups;
      // Ts is different in every record, so as a second term it breaks each tie in Mem. Without it
      // the result could depend on which equal row was seen first.
      spec.OrderBy = {TopKOrderTerm{"Mem", desc}, TopKOrderTerm{"Ts", false}};
      spec.K = c.k;
      spec.Attrs = c.attrs;
      auto got = TopKRowsPerGroup(*f->t, c.constraint, nullptr, false, spec);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(groupsText(*got), refGroups(*f->t, c.constraint, spec)) << c.constraint << " k " << c.k;
    }
  }
}

TEST(TopKRows, EdgeCases) {
  base::TempDir root;
  auto t = *openArchiveTable(root.Join("a"), std::nullopt, {});
  // Two records lack a field: 5 has no G and 8 has no O. Records 6 and 7 hold the integer 2 and
  // the real 2.0, which have to end up in one group.
  for (const char* r : {"[ G = 3; O = 5; Id = 1 ]", "[ G = 9.5; O = 5; Id = 2 ]", "[ G = -1; O = 7; Id = 3 ]",
                        "[ G = \"s\"; O = 1; Id = 4 ]", "[ O = 2; Id = 5 ]", "[ G = 2; O = 5; Id = 6 ]",
                        "[ G = 2.0; O = 4; Id = 7 ]", "[ G = 2; Id = 8 ]"})
    ASSERT_TRUE(t->Append(rec(r)).has_value());
  ASSERT_TRUE(t->Append(recReal("x", "G", std::nan(""))).has_value());
  TopKRowsSpec spec;
  // With width 10 the values 3, 9.5, 2 and 2.0 all fall in bucket 0, and -1 falls in -10.
  spec.GroupCols = {col("G", 10)};
  spec.OrderBy = {TopKOrderTerm{"O", true}};
  spec.K = 1;
  spec.Attrs = {"Id"};
  auto got = TopKRowsPerGroup(*t, "", nullptr, false, spec);
  ASSERT_TRUE(got);
  // 3 and 9.5 in bucket 0 (-1 in -10); a string, a missing value and NaN
  // are in no group. Under a descending term a missing order value ranks
  // above every number; a tie does not displace the first kept row.
  EXPECT_EQ(groupsText(*got), "0|\n8,\n-10|\n3,\n");
  // The integer 2 and the real 2.0 group together, under the first seen.
  spec.GroupCols = {col("G")};
  // Group 2 now holds records 6, 7 and 8 with O of 5, 4 and missing. Two are kept, so the missing
  // one comes first, then 5, and record 7 is dropped.
  spec.K = 2;
  got = TopKRowsPerGroup(*t, "", nullptr, false, spec);
  ASSERT_TRUE(got);
  ASSERT_GE(got->size(), 5u);
  bool found = false;
  for (const auto& g : *got) {
    // Looks for the group by its integer key, which also shows that the first value seen, 2 and
    // not 2.0, names the group.
    if (!g.Values[0].IsInteger() || g.Values[0].intVal != 2) continue;
    found = true;
    ASSERT_EQ(g.Rows.size(), 2u);
    EXPECT_EQ(g.Rows[0][0].String(), "8");
    EXPECT_EQ(g.Rows[1][0].String(), "6");
  }
  // The loop checks nothing if the group is absent, so its presence needs a test of its own.
  EXPECT_TRUE(found);
  // The request's rules, in their order.
  struct bad {
    TopKRowsSpec s;
    const char* msg;
  };
  // Each request breaks one rule and leaves the rest intact, so the message shows exactly which
  // check refused it. The fields are groups, order terms, K and attributes, by position.
  const bad bads[] = {
      {{{}, {TopKOrderTerm{"O", true}}, 0, {}}, "rovel-db: top-k rows needs a positive K"},
      {{{}, {}, 1, {}}, "rovel-db: top-k rows needs an attribute to order by"},
      {{{}, {TopKOrderTerm{"*", true}}, 1, {}}, "rovel-db: an ordering term must name an attribute"},
      {{{col("", 0, "G + 1")}, {TopKOrderTerm{"O", true}}, 1, {}},
       "rovel-db: top-k rows cannot group by an expression (G + 1)"},
      {{{col("")}, {TopKOrderTerm{"O", true}}, 1, {}}, "rovel-db: a group column must name an attribute"},
      {{{col("G", -1)}, {TopKOrderTerm{"O", true}}, 1, {}},
       "rovel-db: a group column's bucket width cannot be negative"},
  };
  for (const auto& b : bads) {
    auto r = TopKRowsPerGroup(*t, "", nullptr, false, b.s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.msg);
  }
}

}  // namespace
}  // namespace rovel::db
