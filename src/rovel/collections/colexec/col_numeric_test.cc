// Counts, statistics and value streams from columns against a row scan of
// the same snapshot, on generated tables: values past their slot widths,
// NaN, booleans and strings in numeric fields, absent values, updates and
// deletes after conversion, expressions (which must decline), parent links
// and private attributes (which must decline), column copies with
// expressions left out of their columns, attributes named twice. Serial and parallel passes agree exactly; so do the wide-kernel
// and scalar planes.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "base/fault_fs.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colexec/col_numeric.h"
#include "rovel/collections/colexec/col_test_tables.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/segment_sidecars.h"
#include "rovel/collections/query/worker_group.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using testing::ParseAd;
using testing::TempDir;

using coltest::Build;
using coltest::ExpectSameStats;
using coltest::RowScan;
using coltest::Scan;
using coltest::StatsOf;
using coltest::Table;

const char* kQueries[] = {
    "Cpus > 4",
    "Cpus > 4 && Memory <= 16384 && QDate >= 1700040000",
    "Cpus >= 8",
    "Memory < 1000.25",
    "Cpus != 3",
    "Cpus == 3.5",
    "!(Cpus < 7)",
    "Cpus > 1 && Cpus < 9",
    "QDate > 1700090000 && Memory > 2",
    "Cpus < 100000000000000000000",
    // Folded for CurrentTime: answered only where no record names it.
    "QDate > CurrentTime - 98400000 && Cpus >= 2",
};

class Differential : public ::testing::TestWithParam<Table> {};

TEST_P(Differential, ColumnsEqualARowScanOrDecline) {
  const Table& t = GetParam();
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(t, dir.path(), fs);
  ASSERT_TRUE(c);
  ASSERT_NE(c->schemaScanNow(), nullptr);
  int answered = 0;
  for (const char* text : kQueries) {
    auto q = vm::Parse(text);
    ASSERT_TRUE(q) << text;
    const RowScan want = Scan(*c, q->get(), "Memory");
    auto [n, ok] = CountNumericQuery(*c, **q);
    if (ok) {
      answered++;
      EXPECT_EQ(n, want.count) << t.name << ": " << text;
      // Row by row visibility gives the same count as whole blocks.
      auto preds = numPredsCT(*c, **q, *c->schemaScanNow()->schema);
      ASSERT_TRUE(preds) << text;
      EXPECT_EQ(schemaScanCountMulti(*c, *preds, c->schemaScanNow()->cache, false),
                std::make_pair(want.count, true))
          << t.name << ": " << text;
    }
    for (const char* attr : {"Memory", "Cpus", "QDate"}) {
      const RowScan rows = Scan(*c, q->get(), attr);
      auto [st, sok] = NumStatsQuery(*c, q->get(), attr);
      if (sok) {
        answered++;
        ExpectSameStats(st, StatsOf(rows.vals), std::string(t.name) + ": " + text + " / " + attr);
      }
      // Serial, parallel, scalar: exactly the same values.
      auto [id, known] = c->internTable().LookupID(attr);
      ASSERT_TRUE(known);
      std::vector<fieldPred> preds;
      if (auto p = numPredsCT(*c, **q, *c->schemaScanNow()->schema)) preds = *p;
      std::vector<std::map<std::tuple<double, std::int64_t, int>, int>> runs;
      std::vector<bool> oks;
      const struct {
        int workers;
        bool simd, whole;
      } passes[] = {{1, true, true}, {3, true, true}, {1, false, true}, {4, false, true}, {2, true, false}};
      for (auto [workers, simd, whole] : passes) {
        std::vector<std::vector<colVal>> got;
        got.reserve(8);  // sinks keep pointers into it
        bool doneCalled = false;
        const bool vok = valuesPar(
            *c, id, attr, preds, c->schemaScanNow()->cache,
            [&] {
              got.emplace_back();
              auto* v = &got.back();
              return colValSink([v](const colVal& x) { v->push_back(x); });
            },
            [&] { doneCalled = true; },
            valuePassOptions{.forceWorkers = workers, .simd = simd, .wholeBlocks = whole});
        EXPECT_EQ(vok, doneCalled);
        std::map<std::tuple<double, std::int64_t, int>, int> bag;
        for (const auto& w : got) {
          for (const colVal& x : w) bag[{std::isnan(x.f) ? -1e300 : x.f, x.i, x.kind}]++;
        }
        runs.push_back(bag);
        oks.push_back(vok);
      }
      for (std::size_t i = 1; i < runs.size(); i++) {
        EXPECT_EQ(oks[i], oks[0]) << text << " / " << attr << " run " << i;
        if (oks[i] && oks[0]) {
          EXPECT_EQ(runs[i], runs[0]) << text << " / " << attr << " run " << i;
        }
      }
    }
  }
  if (t.parents) {
    EXPECT_EQ(answered, 0) << "a table with parent links must decline";
  } else if (!t.exprs) {
    EXPECT_GT(answered, 20) << "the columns answered too little to test anything";
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, Differential,
                         ::testing::Values(Table{"plain", false, false}, Table{"expressions", true, false},
                                           Table{"parents", false, true}, Table{.name = "sealed", .exprs = false, .parents = false, .churn = false},
                                           Table{.name = "damaged", .exprs = false, .parents = false, .damaged = true},
                                           Table{.name = "sealed_damaged", .exprs = false, .parents = false, .churn = false, .damaged = true},
                                           Table{.name = "copies", .copies = true},
                                           Table{.name = "copies_expressions", .exprs = true, .churn = false, .copies = true},
                                           Table{.name = "twice", .twice = true},
                                           Table{.name = "twice_expressions", .exprs = true, .twice = true},
                                           Table{.name = "copies_twice", .copies = true, .twice = true},
                                           Table{.name = "copies_twice_expressions", .exprs = true, .copies = true, .twice = true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(NumericQueries, DeclinesAndRedaction) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(Table{"plain", false, false}, dir.path(), fs);
  ASSERT_TRUE(c);
  auto q = vm::Parse("Cpus > 2");
  ASSERT_TRUE(q);
  auto s = vm::Parse("Owner == \"owner001\"");
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    const vm::Query* q;
    const char* attr;
    bool redacted;
    bool answers;
  };
  const Case cases[] = {
      {"every row", nullptr, "Memory", false, true},
      {"numeric query", q->get(), "Memory", false, true},
      {"redacted, nothing hidden", q->get(), "Memory", true, true},
      {"string attribute", nullptr, "Owner", false, false},
      {"query on a string", s->get(), "Memory", false, false},
      {"unknown attribute", nullptr, "NoSuchAttr", false, false},
      {"redacted, private attribute", nullptr, "ClaimId", true, false},
  };
  for (const Case& k : cases) {
    auto [st, ok] = k.redacted ? NumStatsQueryRedacted(*c, k.q, k.attr) : NumStatsQuery(*c, k.q, k.attr);
    EXPECT_EQ(ok, k.answers) << k.name;
    bool vok = (k.redacted ? NumValuesQueryRedacted : NumValuesQuery)(
        *c, k.q, k.attr, [] { return NumValueSink([](const NumValue&) {}); }, [] {});
    EXPECT_EQ(vok, k.answers) << k.name;
  }
  // No matching rows: an answer with zero statistics.
  auto none = vm::Parse("Cpus > 1000000000000");
  ASSERT_TRUE(none);
  auto [st, ok] = NumStatsQuery(*c, none->get(), "Memory");
  ASSERT_TRUE(ok);
  EXPECT_EQ(st, NumStats{});
  // Redacted counts decline when the query reads a private attribute.
  auto priv = vm::Parse("ClaimId > 3");
  ASSERT_TRUE(priv);
  EXPECT_FALSE(CountNumericQueryRedacted(*c, **priv).second);
  EXPECT_EQ(CountNumericQueryRedacted(*c, **q), CountNumericQuery(*c, **q));
  // Strings among the matching values are reported (a row scan's COUNT
  // would see them); a query on the attribute itself rules them out.
  const struct {
    const vm::Query* q;
    const char* attr;
    bool nonNumeric;
  } checks[] = {{nullptr, "Cpus", true}, {nullptr, "Memory", false}, {q->get(), "Cpus", false}};
  for (const auto& k : checks) {
    auto [cs, cok] = NumStatsChecked(*c, k.q, k.attr, false);
    ASSERT_TRUE(cok) << k.attr;
    EXPECT_EQ(cs.nonNumeric, k.nonNumeric) << k.attr;
    EXPECT_EQ(cs.stats, NumStatsQuery(*c, k.q, k.attr).first) << k.attr;
  }
  // The reads were recorded as demand.
  auto d = c->demand().countsFor("memory");
  ASSERT_NE(d, nullptr);
  EXPECT_GT(d->reads.load(), 0);
}

// Converted windows count as visible whole until a frame in them ends or is
// damaged; the active segment never does.
TEST(NumericQueries, WholeWindowVisibility) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(Table{.name = "sealed", .exprs = false, .parents = false, .churn = false}, dir.path(), fs);
  ASSERT_TRUE(c);
  const auto wholeCounts = [&c] {
    std::pair<int, int> n{0, 0};  // converted windows, of them visible whole
    for (std::size_t sh = 0; sh < c->shardCount(); sh++) {
      Shard::Snapshot snap = c->shard(sh).snapshot();
      for (const SegWindow& w : snap.windows) {
        if (w.active) {
          EXPECT_FALSE(wholeWindowVisible(w, snap.seq));
        }
        if (w.seg == nullptr || w.seg->colblk.load(std::memory_order_acquire) == nullptr) continue;
        n.first++;
        n.second += wholeWindowVisible(w, snap.seq) ? 1 : 0;
        // An older snapshot may not see the window's newest frames.
        if (w.seg->maxSeq() > 0) {
          EXPECT_FALSE(wholeWindowVisible(w, w.seg->maxSeq() - 1));
        }
      }
    }
    return n;
  };
  auto [converted, whole] = wholeCounts();
  ASSERT_GT(converted, 0);
  EXPECT_EQ(whole, converted);
  for (int i = 0; i < 1500; i++) (void)c->Delete("job" + std::to_string(i));
  std::tie(converted, whole) = wholeCounts();
  EXPECT_EQ(whole, 0) << converted << " converted windows";
  // A damaged span alone also ends it.
  TempDir dir2;
  auto d = Build(Table{.name = "sealed_damaged", .exprs = false, .parents = false, .churn = false, .damaged = true}, dir2.path(), fs);
  ASSERT_TRUE(d);
  int damagedWhole = 0;
  for (std::size_t sh = 0; sh < d->shardCount(); sh++) {
    Shard::Snapshot snap = d->shard(sh).snapshot();
    for (const SegWindow& w : snap.windows) {
      if (w.dmg != nullptr && wholeWindowVisible(w, snap.seq)) damagedWhole++;
    }
  }
  EXPECT_EQ(damagedWhole, 0);
}

TEST(NumericQueries, AFailingWorkerReachesTheCaller) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(Table{"plain", false, false}, dir.path(), fs);
  ASSERT_TRUE(c);
  auto [id, known] = c->internTable().LookupID("Memory");
  ASSERT_TRUE(known);
  int sinks = 0;
  EXPECT_THROW(valuesPar(
                   *c, id, "Memory", {}, c->schemaScanNow()->cache,
                   [&] {
                     sinks++;
                     return colValSink([](const colVal&) { throw std::runtime_error("sink failed"); });
                   },
                   [] { FAIL() << "done after a failure"; }, valuePassOptions{3, true}),
               WorkerPanic);
  EXPECT_EQ(sinks, 3);
  // Slots and windows were given back: the table still answers.
  EXPECT_TRUE(NumStatsQuery(*c, nullptr, "Memory").second);
  EXPECT_EQ(c->querySem().taken(), 0);
}

}  // namespace
}  // namespace rovel::collections
