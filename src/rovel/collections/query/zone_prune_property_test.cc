// Zone pruning never changes an answer: over random tables (numeric, boolean,
// string, NaN, expression and missing values, delta records, records that
// define CurrentTime in any letter case) every query answers with sealed
// segments skipped by their zone maps exactly as the evaluator does over
// every live record, folded CurrentTime queries included.
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"
#include "rovel/evaluator.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using testing::ParseAd;

// One table setup. With appendOnly the test neither rewrites nor deletes keys, and a deltaMax
// above 0 makes it also store small changes of live records.
struct storeKind {
  const char* name;
  bool appendOnly;
  bool inlineNames;
  std::int64_t deltaMax;
};

// Kinds 0 to 5 give literals, any other kind an expression. Numbers stay within -50 to 50, the
// range from which Query draws its X constants, so comparisons can fall on either side.
ast::ExprPtr Lit(std::mt19937_64& rng, int kind) {
  switch (kind) {
    case 0:
      return std::make_shared<ast::IntegerLiteral>(static_cast<std::int64_t>(rng() % 101) - 50);
    case 1:
      return std::make_shared<ast::RealLiteral>(static_cast<double>(rng() % 1000) / 10 - 50);
    case 2:
      return std::make_shared<ast::RealLiteral>(std::nan(""));
    case 3:
      return std::make_shared<ast::BooleanLiteral>(rng() % 2 == 0);
    case 4:
      return std::make_shared<ast::StringLiteral>("s" + std::to_string(rng() % 5));
    case 5:
      return std::make_shared<ast::UndefinedLiteral>();
    // Results lie between -10 and 9: 7 - 10 + y * 0 comes to -3, since Record gives Y an integer.
    default: {
      // An expression: its value is known only by evaluating it.
      auto e = parser::ParseExpr(std::to_string(rng() % 20) + " - 10 + y * 0");
      return e ? *e : nullptr;
    }
  }
}

// Y grows with i (record 42 gets 420 to 429), so records written together hold close values and a
// bound on Y can rule out whole segments. Y must stay the first attribute, because the test
// replaces attrs[0] to change it.
ast::RovelPtr Record(std::mt19937_64& rng, std::int64_t i) {
  std::vector<ast::AssignmentPtr> attrs;
  attrs.push_back(std::make_shared<ast::AttributeAssignment>(
      "Y", std::make_shared<ast::IntegerLiteral>(i * 10 + static_cast<std::int64_t>(rng() % 10))));
  // The values 7 and 8 leave X out, so some records lack it.
  const int xk = static_cast<int>(rng() % 9);
  if (xk < 7) attrs.push_back(std::make_shared<ast::AttributeAssignment>("X", Lit(rng, xk)));
  if (rng() % 3 == 0)
    attrs.push_back(std::make_shared<ast::AttributeAssignment>(
        "B", std::make_shared<ast::BooleanLiteral>(rng() % 2 == 0)));
  // The value is at most 1999 while Y reaches 2999, so such a record can satisfy Y > CurrentTime.
  if (rng() % 25 == 0) {
    static const char* kCT[] = {"CurrentTime", "currenttime", "CURRENTTIME"};
    attrs.push_back(std::make_shared<ast::AttributeAssignment>(
        kCT[rng() % 3], std::make_shared<ast::IntegerLiteral>(static_cast<std::int64_t>(rng() % 2000))));
  }
  attrs.push_back(std::make_shared<ast::AttributeAssignment>(
      "Pad", std::make_shared<ast::StringLiteral>(std::string(40 + rng() % 60, 'p'))));
  return std::make_shared<ast::Rovel>(std::move(attrs));
}

// n is the number of records. With 300 the Y constant runs from 0 to 3000 and can cut the data at
// any point.
std::string Query(std::mt19937_64& rng, std::int64_t n) {
  static const char* kOps[] = {"<", ">", "<=", ">=", "==", "!="};
  const std::string op = kOps[rng() % 6];
  const std::string yv = std::to_string(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n * 10 + 1)));
  const std::string xv = std::to_string(static_cast<std::int64_t>(rng() % 101) - 50);
  switch (rng() % 9) {
    case 0:
      return "Y " + op + " " + yv;
    case 1:
      return "X " + op + " " + xv;
    case 2:
      return "Y > " + yv + " && X " + op + " " + xv;
    // Matches at both ends of the range: with n at 300 the second part is Y > 2950, so only
    // segments in between can be skipped.
    case 3:
      return "Y < " + yv + " || Y > " + std::to_string(n * 10 - 50);
    case 4:
      return "!(Y < " + yv + ")";
    case 5:
      return "X " + op + " " + xv + ".5";
    case 6:
      return "B == true && Y >= " + yv;
    case 7:
      // Folded for the current time; records defining CurrentTime answer
      // with their own value.
      return "Y < CurrentTime - 1700000000000 + " + yv;
    default:
      // Y stays far below the clock, so only records with a CurrentTime of their own can match.
      // Skipping their segments by the folded clock value would lose these answers.
      return "Y > CurrentTime && Y < " + yv;
  }
}

TEST(ZonePruneProperty, PrunedAnswersEqualFullEvaluation) {
  const storeKind kinds[] = {
      {"append-only", true, false, 0},
      {"mutable with deltas", false, false, 8},
      {"mutable, names inline", false, true, 0},
  };
  // Summed over all 3 * 4 * 60 = 720 queries and checked at the end, because a single query may
  // rightly skip nothing.
  std::int64_t pruned = 0, total = 0, ctPruned = 0;
  for (const storeKind& k : kinds) {
    for (std::uint64_t seed = 1; seed <= 4; seed++) {
      SCOPED_TRACE(::testing::Message() << k.name << " seed " << seed);
      // Records and queries draw from this one generator, so a failing seed repeats exactly, and
      // one more draw anywhere changes everything after it.
      std::mt19937_64 rng(seed * 7919);
      Options o;
      o.Shards = 2;
      o.AppendOnly = k.appendOnly;
      // Small enough that 300 records, each with a Pad of 40 to 99 bytes, fill several segments
      // per table.
      o.SegmentSize = 2048;
      o.DeltaMax = k.deltaMax;
      o.ZoneAttrs = {"X", "y", "B"};
      auto made = Collection::New(std::move(o));
      ASSERT_TRUE(made.has_value());
      std::unique_ptr<Collection> c = std::move(*made);
      if (k.inlineNames) c->setInlineForOpen(true);

      std::map<std::string, ast::RovelPtr> live;
      const std::int64_t n = 300;
      for (std::int64_t i = 0; i < n; i++) {
        std::string key = "k" + std::to_string(i);
        if (!k.appendOnly && i > 10 && rng() % 4 == 0) key = "k" + std::to_string(rng() % i);
        // The key may never have been stored or may be deleted already; Delete has to succeed then
        // too, and the erase does nothing.
        if (!k.appendOnly && i > 10 && rng() % 20 == 0) {
          ASSERT_TRUE(c->Delete(key).has_value());
          live.erase(key);
          continue;
        }
        ast::RovelPtr ad = Record(rng, i);
        if (k.deltaMax > 0 && live.count(key) && rng() % 2 == 0) {
          // A small change of a stored record: kept as a delta.
          std::vector<ast::AssignmentPtr> attrs = live[key]->Attributes;
          // Only Y changes: k5 rewritten at i = 120 gets Y = 1200. attrs is a copy of the vector,
          // so the record in live stays as it was until the Put has succeeded.
          attrs[0] = std::make_shared<ast::AttributeAssignment>(
              "Y", std::make_shared<ast::IntegerLiteral>(i * 10));
          ad = std::make_shared<ast::Rovel>(std::move(attrs));
        }
        ASSERT_TRUE(c->Put(key, ad).has_value());
        live[key] = ad;
      }

      for (int qi = 0; qi < 60; qi++) {
        const std::string text = Query(rng, n);
        SCOPED_TRACE(text);
        auto q = vm::Parse(text);
        ASSERT_TRUE(q.has_value());
        // The same text is parsed a second time for the evaluator, which works on the expression
        // tree and knows nothing of segments.
        auto tree = parser::ParseExpr(text);
        ASSERT_TRUE(tree.has_value());
        // Multisets, so that a key returned twice counts as a difference.
        std::multiset<std::string> want, got;
        for (const auto& [key, ad] : live) {
          auto rec = Rovel::FromAST(ad);
          Evaluator ev(rec.get());
          // Both sides must see the same instant, or a query on CurrentTime could differ merely
          // because the clock moved on.
          ev.PinCurrentTime((*q)->Now());
          Value v = ev.Evaluate(*tree);
          // Only a boolean true is a match; undefined and other non-boolean results are not.
          if (v.IsBool() && v.intVal != 0) want.insert(key);
        }
        ScanStats stats;
        for (std::size_t s = 0; s < c->shardCount(); s++) {
          ASSERT_TRUE(scanShard(*c, s,
                                [&](std::string_view key, std::string_view) {
                                  got.insert(std::string(key));
                                  return true;
                                },
                                ScanPlan{*q, false, &stats}));
        }
        EXPECT_EQ(got, want);
        if ((*q)->ReadsCurrentTime()) ctPruned += stats.SegmentsPruned;
        pruned += stats.SegmentsPruned;
        total += stats.SegmentsTotal;
      }
    }
  }
  // The zone maps do skip segments, also for folded queries on the windows
  // proven free of CurrentTime.
  EXPECT_GT(pruned, total / 10);
  EXPECT_GT(ctPruned, 0);
}

}  // namespace
}  // namespace rovel::collections
