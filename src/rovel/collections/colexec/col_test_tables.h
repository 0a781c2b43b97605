// Generated job tables for the differential tests of the columnar passes:
// values past their slot widths, NaN, booleans and strings in numeric
// fields, absent values, updates and deletes after conversion, unconverted
// late records, and optionally expressions, parent links, a data key, a
// richer shape (strings, groups, lists, error and undefined literals),
// column copies and attributes named twice. The
// row scan of the same store is what every columnar answer must equal.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/fault_fs.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/num_col.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"
#include "rovel/record.h"

namespace rovel::collections::coltest {

using testing::ParseAd;

struct Table {
  const char* name;
  bool exprs = false;  // some records hold Cpus and Memory as expressions
  bool parents = false;
  // Strings in dictionaries and in the strings stream, a record-shape group,
  // lists, booleans, error and undefined literals, escaped strings.
  bool rich = false;
  bool sealed = false;  // a data key seals Owner
  bool churn = true;     // updates and deletes after the conversion
  bool damaged = false;  // damaged spans over some converted rows
  // Sealed row segments get column copies instead of being converted.
  bool copies = false;
  // Some records name Cpus, Memory or ExitCode twice (a lookup finds the
  // last entry).
  bool twice = false;
  // Above 0: small changes are written as delta records (the store's
  // DeltaMax).
  std::int64_t deltaMax = 0;
};

// A compiled query, or null with a test failure.
inline vm::QueryPtr ParseQuery(const char* text) {
  auto q = vm::Parse(text);
  EXPECT_TRUE(q) << text;
  return q ? *q : nullptr;
}

// The eight tables the export and projection differentials run over.
inline std::vector<Table> ExportTables() {
  return {Table{"plain"},
          Table{"exprs", true},
          Table{"parents", false, true},
          Table{"rich", true, false, true},
          Table{"sealed", false, false, true, true},
          Table{"damaged", false, false, true, false, true, true},
          Table{"copies", true, false, true, false, true, false, true},
          Table{"twice", true, false, true, false, true, false, false, true}};
}
inline std::string TableName(const ::testing::TestParamInfo<Table>& i) { return std::string(i.param.name); }

inline std::string RichText(std::mt19937& rng, int i, bool expr);

inline std::string JobText(std::mt19937& rng, int i, bool expr, bool rich = false, bool twice = false) {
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
  if (rich) t += RichText(rng, i, expr);
  if (twice) {
    const int k = d(rng) % 8;
    if (k == 0) t += "; Cpus = " + std::to_string(d(rng) % 16);
    if (k == 1) t += "; Cpus = error";
    if (k == 2) t += "; Memory = " + std::to_string(d(rng) % 64000) + ".25";
    if (k == 3) t += "; Memory = undefined";
    if (k == 4 && expr) t += "; Cpus = Seq % 7";
    if (k == 5 && rich) t += "; ExitCode = error; ExitCode = undefined";
  }
  return t + " ]";
}

inline std::string RichText(std::mt19937& rng, int i, bool expr) {
  std::uniform_int_distribution<int> d(0, 9999);
  std::string t = "; Cmd = \"/opt/run/step" + std::to_string(d(rng)) + "\"";
  const int e = d(rng) % 12;
  if (e < 4) {
    // ExitCode absent from a third of the records
  } else if (e == 4) {
    t += "; ExitCode = error";
  } else if (e == 5) {
    t += "; ExitCode = undefined";
  } else if (e == 6 && expr) {
    t += "; ExitCode = Seq % 3";
  } else {
    t += "; ExitCode = " + std::to_string(d(rng) % 4);
  }
  t += std::string("; Done = ") + (d(rng) % 3 == 0 ? "true" : "false");
  if (d(rng) % 5 < 2) {
    t += "; GpuModel = \"gpu" + std::to_string(d(rng) % 3) + "\"; GpuMem = " + std::to_string(d(rng) % 48);
    if (expr && d(rng) % 20 == 0) t += " + 0";
  } else if (d(rng) % 10 == 0) {
    t += "; GpuModel = \"gpu9\"";  // part of the group only
  }
  if (d(rng) % 4 == 0) t += "; Tags = { \"t" + std::to_string(d(rng) % 3) + "\", \"x\" }";
  if (expr && d(rng) % 25 == 0) t += "; Cmd2 = strcat(\"a\", Cmd)";
  if (d(rng) % 30 == 0) t += "; Site = \"SITE" + std::to_string(i % 2) + "\"";
  return t;
}

// What a row scan of the store says: the count of matching rows and the
// numeric values of attr in them.
struct RowScan {
  std::int64_t count = 0;
  std::vector<NumValue> vals;
};

inline RowScan Scan(const Collection& c, const vm::Query* q, std::string_view attr) {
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

inline NumStats StatsOf(const std::vector<NumValue>& vals) {
  statsAccum acc;
  for (const NumValue& v : vals) {
    acc.add(colVal{v.F, v.I, v.Kind == kNumBool ? kFieldBool : v.Kind == kNumReal ? kFieldReal : kFieldInt});
  }
  return acc.result();
}

// Equal as statistics: floating sums may be formed in another order.
inline void ExpectSameStats(const NumStats& got, const NumStats& want, const std::string& what) {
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
inline void DamageConvertedRows(const Collection& c) {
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

inline std::unique_ptr<Collection> Build(const Table& t, const std::string& dir, base::Fs& fs) {
  Options o;
  o.Shards = 2;
  o.SegmentSize = 16384;
  o.Dir = dir;
  o.GroupStabilityRuns = 1;
  o.AggMinBytes = 1;  // parallel passes even on a small table
  o.QueryParallelism = 4;
  if (t.parents) testing::DotParents(o);
  if (t.sealed) testing::SealOwner(o);
  if (t.copies) o.ColBudget = -1;
  o.DeltaMax = t.deltaMax;
  auto opened = Open(o, fs);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return nullptr;
  std::unique_ptr<Collection> c = std::move(*opened);
  std::mt19937 rng(7701);
  std::vector<std::string> keys;
  for (int i = 0; i < 1500; i++) {
    keys.push_back("job" + std::to_string(i));
    EXPECT_TRUE(c->Put(keys.back(), ParseAd(JobText(rng, i, t.exprs, t.rich, t.twice))));
  }
  EXPECT_TRUE(c->syncAll());
  EXPECT_TRUE(c->BuildAndEnableSchemaScan(4096, 2));
  if (t.copies) {
    const colScanReport r = c->SchemaScanReport();
    EXPECT_EQ(r.ColumnarSegments, 0) << t.name;
    EXPECT_GT(r.CoveredSegments, 0) << t.name;
  }
  if (t.damaged) DamageConvertedRows(*c);
  // Updates and deletes after the conversion, and new unconverted records.
  for (int i = 0; t.churn && i < 300; i++) {
    const std::string& k = keys[rng() % keys.size()];
    if (i % 3 == 0) {
      (void)c->Delete(k);
    } else {
      EXPECT_TRUE(c->Put(k, ParseAd(JobText(rng, 5000 + i, t.exprs, t.rich, t.twice))));
    }
  }
  for (int i = 0; i < 200; i++) EXPECT_TRUE(c->Put("late" + std::to_string(i), ParseAd(JobText(rng, 9000 + i, false, t.rich))));
  if (t.copies) {
    // The late records' sealed segments get copies too: only the active
    // segment is left to be read record by record.
    EXPECT_TRUE(c->syncAll());
    (void)c->coverSealedSegments(*c->schemaScanNow());
  }
  return c;
}

// A table of n records text(i) (keys "k<i>") whose sealed segments are
// columnar; with systemEvery, a system record (a load's marker) before
// every systemEvery-th record.
inline std::unique_ptr<Collection> Columnar(const std::string& dir, base::Fs& fs, int n,
                                            const std::function<std::string(int)>& text, bool dataKey = false,
                                            std::uint64_t segmentSize = 16384, int shards = 1,
                                            int systemEvery = 0) {
  Options o;
  o.Shards = shards;
  o.SegmentSize = segmentSize;
  o.Dir = dir;
  if (dataKey) testing::SealOwner(o);
  auto opened = Open(o, fs);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return nullptr;
  std::unique_ptr<Collection> c = std::move(*opened);
  for (int i = 0; i < n; i++) {
    if (systemEvery > 0 && i % systemEvery == 0) {
      const std::string mark = std::string("\0mark", 5) + std::to_string(i);
      EXPECT_TRUE(c->Put(mark, ParseAd("[ Batch = " + std::to_string(i) + " ]")));
    }
    EXPECT_TRUE(c->Put("k" + std::to_string(i), ParseAd(text(i))));
  }
  EXPECT_TRUE(c->syncAll());
  EXPECT_TRUE(c->BuildAndEnableSchemaScan(4096, 2));
  return c;
}

}  // namespace rovel::collections::coltest
