// Counts, statistics and value streams from columns against a row scan of
// the same snapshot, on generated tables: values past their slot widths,
// NaN, booleans and strings in numeric fields, absent values, updates and
// deletes after conversion, expressions (which must decline), parent links
// and private attributes (which must decline). Serial and parallel passes
// agree exactly; so do the wide-kernel and scalar planes.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "base/fault_fs.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colexec/col_numeric.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/format/frame.h"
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

struct Table {
  const char* name;
  bool exprs;  // some records hold Cpus and Memory as expressions
  bool parents;
  bool churn = true;     // updates and deletes after the conversion
  bool damaged = false;  // damaged spans over some converted rows
};

std::string JobText(std::mt19937& rng, int i, bool expr) {
  std::uniform_int_distribution<int> d(0, 9999);
  std::string t = "[ Owner = \"owner00" + std::to_string(d(rng) % 7) + "\"; Seq = " + std::to_string(i);
  const int c = d(rng) % 40;
  if (c == 0) {
    t += "; Cpus = true";
  } else if (c == 1) {
    t += "; Cpus = \"8\"";
  } else if (c == 2 && expr) {
    t += "; Cpus = Seq % 5";
  } else if (c == 3) {
    t += "; Cpus = " + std::to_string(100000 + d(rng));  // past a narrow slot
  } else if (c != 4) {
    t += "; Cpus = " + std::to_string(d(rng) % 16);
  }
  const int m = d(rng) % 30;
  if (m == 0 && expr) {
    t += "; Memory = real(\"NaN\")";
  } else if (m == 1) {
    t += "; Memory = 7";
  } else if (m != 2) {
    t += "; Memory = " + std::to_string(d(rng) % 64000) + ".5";
  }
  t += "; QDate = " + std::to_string(1700000000 + d(rng) * 10);
  return t + " ]";
}

// What a row scan of the store says: the count of matching rows and the
// numeric values of attr in them.
struct RowScan {
  std::int64_t count = 0;
  std::vector<NumValue> vals;
};

RowScan Scan(const Collection& c, const vm::Query* q, std::string_view attr) {
  RowScan out;
  auto a = vm::Parse(attr.empty() ? "undefined" : attr);
  EXPECT_TRUE(a);
  std::vector<std::uint64_t> seqs;
  for (std::size_t i = 0; i < c.shardCount(); i++) seqs.push_back(c.shard(i).commitSeq());
  c.ForEachAdAt([&](std::size_t i) { return seqs[i]; },
                [&](std::string, ast::RovelPtr tree) {
                  auto ad = Rovel::FromAST(tree);
                  if (q != nullptr && !q->Matches(ad.get())) return true;
                  out.count++;
                  const Value v = (*a)->Eval(ad.get());
                  if (v.IsBool()) out.vals.push_back(NumValue{double(v.intVal != 0), v.intVal != 0, kNumBool});
                  if (v.IsInteger()) out.vals.push_back(NumValue{double(v.intVal), v.intVal, kNumInt});
                  if (v.IsReal()) out.vals.push_back(NumValue{v.AsReal(), 0, kNumReal});
                  return true;
                });
  return out;
}

NumStats StatsOf(const std::vector<NumValue>& vals) {
  statsAccum acc;
  for (const NumValue& v : vals) {
    acc.add(colVal{v.F, v.I, v.Kind == kNumBool ? kFieldBool : v.Kind == kNumReal ? kFieldReal : kFieldInt});
  }
  return acc.result();
}

// Equal as statistics: floating sums may be formed in another order.
void ExpectSameStats(const NumStats& got, const NumStats& want, const std::string& what) {
  EXPECT_EQ(got.N, want.N) << what;
  EXPECT_EQ(got.IntSum, want.IntSum) << what;
  EXPECT_EQ(got.IntMin, want.IntMin) << what;
  EXPECT_EQ(got.IntMax, want.IntMax) << what;
  EXPECT_EQ(got.AnyReal, want.AnyReal) << what;
  EXPECT_EQ(got.AnyBool, want.AnyBool) << what;
  EXPECT_EQ(got.AnyNaN, want.AnyNaN) << what;
  const auto same = [](double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b || std::abs(a - b) <= 1e-9 * std::max(std::abs(a), std::abs(b));
  };
  EXPECT_TRUE(same(got.Sum, want.Sum)) << what << " " << got.Sum << " " << want.Sum;
  EXPECT_TRUE(same(got.Min, want.Min)) << what << " " << got.Min << " " << want.Min;
  EXPECT_TRUE(same(got.Max, want.Max)) << what << " " << got.Max << " " << want.Max;
}

// Marks one record frame of every other converted window damaged, as a
// recovery that found it broken would: the row scan and the columns must
// both leave it out.
void DamageConvertedRows(const Collection& c) {
  int damaged = 0;
  for (std::size_t sh = 0; sh < c.shardCount(); sh++) {
    Shard::Snapshot snap = c.shard(sh).snapshot();
    int k = 0;
    for (const SegWindow& w : snap.windows) {
      const auto cs = w.seg ? w.seg->colblk.load(std::memory_order_acquire) : nullptr;
      if (cs == nullptr || cs->rows() < 8 || k++ % 2 != 0) continue;
      const std::uint32_t off = cs->offsetAt(5);
      const std::uint32_t len = LoadU32(w.data.data() + off + kOffFrameLen);
      w.seg->damage.store(std::make_unique<DamageSet>(std::vector<DamageSet::Span>{{off, off + len}}));
      damaged++;
    }
  }
  EXPECT_GT(damaged, 0) << "no converted window to damage";
}

std::unique_ptr<Collection> Build(const Table& t, const std::string& dir, base::Fs& fs) {
  Options o;
  o.Shards = 2;
  o.SegmentSize = 16384;
  o.Dir = dir;
  o.GroupStabilityRuns = 1;
  o.AggMinBytes = 1;  // parallel passes even on a small table
  o.QueryParallelism = 4;
  if (t.parents) testing::DotParents(o);
  auto opened = Open(o, fs);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return nullptr;
  std::unique_ptr<Collection> c = std::move(*opened);
  std::mt19937 rng(7701);
  std::vector<std::string> keys;
  for (int i = 0; i < 1500; i++) {
    keys.push_back("job" + std::to_string(i));
    EXPECT_TRUE(c->Put(keys.back(), ParseAd(JobText(rng, i, t.exprs))));
  }
  EXPECT_TRUE(c->syncAll());
  EXPECT_TRUE(c->BuildAndEnableSchemaScan(4096, 2));
  if (t.damaged) DamageConvertedRows(*c);
  // Updates and deletes after the conversion, and new unconverted records.
  for (int i = 0; t.churn && i < 300; i++) {
    const std::string& k = keys[rng() % keys.size()];
    if (i % 3 == 0) {
      (void)c->Delete(k);
    } else {
      EXPECT_TRUE(c->Put(k, ParseAd(JobText(rng, 5000 + i, t.exprs))));
    }
  }
  for (int i = 0; i < 200; i++) EXPECT_TRUE(c->Put("late" + std::to_string(i), ParseAd(JobText(rng, 9000 + i, false))));
  return c;
}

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
                                           Table{"parents", false, true}, Table{"sealed", false, false, false},
                                           Table{"damaged", false, false, true, true},
                                           Table{"sealed_damaged", false, false, false, true}),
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
  auto c = Build(Table{"sealed", false, false, false}, dir.path(), fs);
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
  auto d = Build(Table{"sealed_damaged", false, false, false, true}, dir2.path(), fs);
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
