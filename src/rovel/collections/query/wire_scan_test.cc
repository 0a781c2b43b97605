/*
 * Checks the parallel wire-row reads against the serial ones on the same table. The comparisons
 * call RunRead twice: once while HoldSlots has every free query slot, which forces the serial
 * path, and once with the slots free again, so that workers can run. Rows are compared sorted
 * where their order is not set, and as they come for newest-first tables. MemStore and the delta
 * test load their tables through Fill, whose arithmetic fixes which keys are deleted or rewritten,
 * so changing it moves the record numbers and row counts that tests expect.
 */
#include "rovel/collections/query/wire_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fs.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

// A parse failure marks the test as failed and gives null, since a gtest ASSERT cannot return from
// a function that has a result.
ast::RovelPtr Parse(const std::string& text) {
  auto r = parser::ParseRovel(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : nullptr;
}

// Every free query slot, so that the fan-outs decline and the reads run
// their serial paths.
struct HoldSlots {
  QuerySlots& s;
  std::int64_t n = 0;
  explicit HoldSlots(const Collection& c) : s(c.querySem()) {
    while (s.tryTake()) n++;
  }
  // The slots go back when the scope ends. A read meant to be parallel must come after that, or
  // the serial path would be compared with itself.
  ~HoldSlots() { s.give(n); }
};

// Lengths run from 40 to 56 and letters from a to z, so sizes vary but can be computed: Pad(103)
// is 41 letters z, as 103 % 17 is 1 and 103 % 26 is 25.
std::string Pad(int i) { return std::string(40 + i % 17, static_cast<char>('a' + i % 26)); }

// Records with a type, a number, an owner that a data key seals, a private
// attribute and a reference; every 13th deleted, every 997th rewritten.
void Fill(Collection& c, int records) {
  const char* owners[] = {"alice", "bob", "carol"};
  std::vector<AdUpdate> batch;
  auto text = [&](int i, const char* extra) {
    return "[ MyType = \"Job\"; TargetType = \"Machine\"; N = " + std::to_string(i) +
           "; A = " + std::to_string(i % 10) + "; Owner = \"" + owners[i % 3] +
           "\"; ClaimId = \"c" + std::to_string(i) + "\"; Rank = A * 2; Pad = \"" + Pad(i) + "\"" +
           extra + " ]";
  };
  for (int i = 0; i < records; i++) {
    batch.push_back({"k" + std::to_string(i), Parse(text(i, ""))});
    if (batch.size() == 1000) {
      ASSERT_TRUE(c.Update(batch));
      batch.clear();
    }
  }
  if (!batch.empty()) {
    ASSERT_TRUE(c.Update(batch));
  }
  for (int i = 0; i < 3; i++) {
    // The length is given because the key starts with a NUL byte, at which a plain literal would
    // end. ExpectParallelEqualsSerial checks that no row shows the SysRec type.
    ASSERT_TRUE(c.Put(std::string("\0sys", 4) + std::to_string(i), Parse("[ MyType = \"SysRec\" ]")));
  }
  for (int i = 0; i < records; i += 13) ASSERT_TRUE(c.Delete("k" + std::to_string(i)));
  // Runs after the deletes, so it also brings a key back: 9971 is both 13 * 767 and 1 + 10 * 997.
  // Of 20,000 records 1539 are deleted and one returns, which leaves 18,462.
  for (int i = 1; i < records; i += 997) {
    ASSERT_TRUE(c.Put("k" + std::to_string(i), Parse(text(i, "; Again = true"))));
  }
}

// The options are complete before New takes them, and inline names are switched on before Fill, so
// that the records are written under both.
std::unique_ptr<Collection> MemStore(std::int64_t shards, std::int64_t par, bool reverse,
                                     bool inlineNames, bool dataKey, int records) {
  Options o;
  o.Shards = shards;
  o.QueryParallelism = par;
  o.ReverseScan = reverse;
  o.SegmentSize = 256 << 10;
  if (dataKey) testing::SealOwner(o);
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  if (inlineNames) (*c)->setInlineForOpen(true);
  Fill(**c, records);
  return std::move(*c);
}

// One read as RunRead performs it: refs and query choose the entry point, names and redact are
// passed on to it.
struct Read {
  const char* name;
  bool refs;
  NameList names;
  bool redact;
  const char* query;  // null: the whole-table scan
};

// The mix covers scans and queries, plain and refs, redacted and not. Each read has to match some
// record of Fill, because the comparison refuses an empty serial result.
const std::vector<Read>& Reads() {
  static const std::vector<Read> reads = {
      {"scan all", false, {}, false, nullptr},
      {"scan subset", false, {"N", "Owner"}, false, nullptr},
      {"scan redacted", false, {"N", "Owner", "ClaimId"}, true, nullptr},
      {"scan refs", true, {"Rank"}, false, nullptr},
      {"query all", false, {}, false, "A == 3 || N < 50"},
      {"query subset", false, {"Pad"}, false, "A == 3"},
      {"query refs redacted", true, {"Rank", "Owner"}, true, "N % 7 == 1"},
  };
  return reads;
}

// A limit of 0 reads to the end. Otherwise the consumer returns false with the last wanted row: at
// limit 64 the 64th row is kept, and 64 < 64 then ends the read.
std::vector<std::string> RunRead(const Collection& c, const Read& r, ScanStats* stats,
                             std::size_t limit = 0) {
  vm::QueryPtr q;
  if (r.query != nullptr) {
    auto parsed = vm::Parse(r.query);
    EXPECT_TRUE(parsed) << r.query;
    q = *parsed;
  }
  WireRowSeq seq = r.query == nullptr
                       ? (r.refs ? ScanRawWireRefsStats(c, r.names, r.redact, stats)
                                 : ScanRawWireStats(c, r.names, r.redact, stats))
                       : (r.refs ? QueryRawWireRefsStats(c, q, r.names, r.redact, stats)
                                 : QueryRawWireStats(c, q, r.names, r.redact, stats));
  std::vector<std::string> out;
  seq([&](std::string_view row) {
    // Copies the row, because the view is only valid during this call.
    out.emplace_back(row);
    return limit == 0 || out.size() < limit;
  });
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The parallel rows are the serial rows, and the scan did run on workers.
void ExpectParallelEqualsSerial(const Collection& c) {
  for (const Read& r : Reads()) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> serial;
    {
      HoldSlots hold(c);
      serial = RunRead(c, r, nullptr);
    }
    ASSERT_FALSE(serial.empty());
    QueryPhases phases;
    ScanStats stats;
    stats.Phases = &phases;
    const auto parallel = RunRead(c, r, &stats);
    // Without this check a fan-out that declined would go unnoticed, as both reads would then be
    // serial and equal.
    EXPECT_GE(phases.Workers, 2);
    EXPECT_EQ(Sorted(parallel), Sorted(serial));
    // A slot left taken would leave fewer for the reads that follow and could push them onto the
    // serial path.
    EXPECT_EQ(c.querySem().taken(), 0);
    if (r.query != nullptr) {
      EXPECT_EQ(stats.RowsMatched, static_cast<std::int64_t>(serial.size()));
    } else {
      // The unconstrained scan records timings only.
      EXPECT_EQ(stats.RecordsVisited, 0);
      EXPECT_EQ(stats.RowsMatched, 0);
      EXPECT_EQ(stats.SegmentsTotal, 0);
    }
    for (const std::string& row : parallel) {
      EXPECT_EQ(row.find("SysRec"), std::string::npos);
    }
  }
}

TEST(WireScanTest, ParallelRowsEqualSerialRows) {
  struct Case {
    const char* name;
    std::int64_t shards;
    bool inlineNames, dataKey;
  };
  const Case cases[] = {
      {"one shard, inline", 1, true, false},
      {"four shards, inline, sealed values", 4, true, true},
      {"two shards, interned", 2, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = MemStore(k.shards, 4, false, k.inlineNames, k.dataKey, 20'000);
    // Makes sure the table is worth a fan-out before anything is compared. The gathered windows
    // are held until release, so they are given up before the reads gather their own.
    ScanTasks t = gatherTasksPruned(*c, ScanPlan{});
    ASSERT_GE(t.tasks.size(), 4u);  // sealed windows and the active ones
    ASSERT_GE(t.bytes, 1u << 20);
    t.release();
    ExpectParallelEqualsSerial(*c);
  }
}

TEST(WireScanTest, ParallelRowsEqualSerialRowsWithDeltas) {
  testing::TempDir dir;
  Options o;
  o.Shards = 2;
  o.SegmentSize = 256 << 10;
  o.Dir = dir / "s";
  o.DeltaMax = 3;
  o.QueryParallelism = 4;
  auto opened = Open(o, base::PosixFs());
  ASSERT_TRUE(opened) << opened.error().message();
  Collection& c = **opened;
  Fill(c, 20'000);
  // Patches 2, 103, 204 and so on, each in its own transaction. Record 204 is divisible by 3 and
  // loses Pad, while 103 keeps it. Some keys, such as k507, were deleted by Fill, and their
  // patches have to commit too.
  for (int i = 2; i < 20'000; i += 101) {
    auto t = c.Begin();
    // A patch that removes a name is stored whole, the others as deltas.
    t->PatchAttrs("k" + std::to_string(i), Parse("[ A = 3; Patched = " + std::to_string(i) + " ]"),
                  i % 3 == 0 ? std::vector<std::string>{"Pad"} : std::vector<std::string>{});
    ASSERT_EQ(t->Commit().Committed, 1);
  }
  // Shows that deltas are really stored, so that the comparison covers them.
  ASSERT_GT(c.DeltaStats().first, 0);
  ExpectParallelEqualsSerial(c);
  // Patched records read back with their patch, without a removed name.
  const auto rows = RunRead(c, Read{"patched", false, {"N", "A", "Patched", "Pad"}, false, "Patched == 204"},
                        nullptr);
  ASSERT_EQ(rows.size(), 1u);
  auto ad = wire::DecodeInline(rows[0]);
  ASSERT_TRUE(ad);
  // A was 204 % 10 = 4 and reads 3 after the patch. Pad is asked for but was removed, and the two
  // type attributes come without being asked for.
  EXPECT_EQ((*ad)->String(),
            Parse("[ MyType = \"Job\"; TargetType = \"Machine\"; N = 204; A = 3; Patched = 204 ]")
                ->String());
  const auto delta = RunRead(c, Read{"delta", false, {"N", "Patched", "Pad"}, false, "Patched == 103"},
                             nullptr);
  ASSERT_EQ(delta.size(), 1u);
  auto d = wire::DecodeInline(delta[0]);
  ASSERT_TRUE(d);
  // Pad comes from the record as first stored and Patched from its patch, so this row needs both.
  EXPECT_EQ((*d)->String(), Parse("[ MyType = \"Job\"; TargetType = \"Machine\"; N = 103; Pad = \"" +
                                  Pad(103) + "\"; Patched = 103 ]")
                                ->String());
  ASSERT_TRUE(c.Close());
}

TEST(WireScanTest, CompressedRecordsBuiltFromTheirFirstBytes) {
  auto zstd = NewZSTDCodec("");
  ASSERT_TRUE(zstd);
  Options o;
  o.Shards = 2;
  o.QueryParallelism = 4;
  o.SegmentSize = 256 << 10;
  // The table gets a bare pointer. zstd is declared before made and therefore destroyed after it,
  // which keeps the codec alive as long as the table.
  o.Codec = zstd->get();
  o.HotAttrs = {"MyType", "TargetType", "N"};
  auto made = Collection::New(std::move(o));
  ASSERT_TRUE(made);
  Collection& c = **made;
  c.setInlineForOpen(true);
  c.installHotNames({"MyType", "TargetType", "N"});
  // Bodies larger than the first bytes decoded, hardly compressible.
  std::vector<AdUpdate> batch;
  // A fixed start value gives the same pads on every run. Random letters carry about 4.7 bits
  // each, so 400 pads of 5000 letters still need some 1,175,000 bytes when compressed, above the
  // 1,048,576 asserted below.
  std::uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 400; i++) {
    std::string pad;
    for (int j = 0; j < 5000; j++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      pad.push_back(static_cast<char>('a' + x % 26));
    }
    batch.push_back({"k" + std::to_string(i),
                     Parse("[ Pad = \"" + pad + "\"; MyType = \"Job\"; N = " + std::to_string(i) +
                           "; TargetType = \"Machine\"; Tail = " + std::to_string(i % 7) + " ]")});
  }
  ASSERT_TRUE(c.Update(batch));
  ScanTasks t = gatherTasksPruned(c, ScanPlan{});
  ASSERT_GE(t.bytes, 1u << 20);
  t.release();
  // Hot attributes only (built from the first bytes), then a name past them.
  const Read reads[] = {{"hot", false, {"N"}, false, nullptr},
                        {"past the hot ones", false, {"Tail"}, false, nullptr},
                        {"all", false, {}, false, nullptr}};
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> serial;
    {
      HoldSlots hold(c);
      serial = RunRead(c, r, nullptr);
    }
    ASSERT_EQ(serial.size(), 400u);
    QueryPhases phases;
    ScanStats stats;
    stats.Phases = &phases;
    EXPECT_EQ(Sorted(RunRead(c, r, &stats)), Sorted(serial));
    EXPECT_GE(phases.Workers, 2);
  }
}

TEST(WireScanTest, RecordsWithParentsAreReadWhole) {
  Options o;
  o.Shards = 2;
  o.QueryParallelism = 4;
  o.SegmentSize = 256 << 10;
  testing::DotParents(o);
  auto made = Collection::New(std::move(o));
  ASSERT_TRUE(made);
  Collection& c = **made;
  std::vector<AdUpdate> batch;
  for (int p = 0; p < 200; p++) {
    const std::string pk = "p" + std::to_string(p);
    // The children carry neither Cluster nor Owner, so a row or a match with one of these shows
    // that the parent was read as well.
    batch.push_back({pk, Parse("[ Cluster = " + std::to_string(p) + "; Owner = \"o" +
                               std::to_string(p % 5) + "\" ]")});
    for (int i = 0; i < 60; i++) {
      batch.push_back({pk + "." + std::to_string(i),
                       Parse("[ Proc = " + std::to_string(i) + "; Pad = \"" + Pad(i) + "\" ]")});
    }
    ASSERT_TRUE(c.Update(batch));
    batch.clear();
  }
  ScanTasks t = gatherTasksPruned(c, ScanPlan{});
  ASSERT_GE(t.bytes, 1u << 20);
  t.release();
  // The scan gives 200 * 60 = 12,000 children. For the query, p % 5 is 3 for 40 parents and Proc <
  // 2 holds for two children of each, which makes 80 rows.
  const Read reads[] = {{"scan", false, {"Cluster", "Proc"}, false, nullptr},
                        {"query", false, {"Owner", "Proc"}, false, "Owner == \"o3\" && Proc < 2"}};
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> serial;
    {
      HoldSlots hold(c);
      serial = RunRead(c, r, nullptr);
    }
    const auto rows = RunRead(c, r, nullptr);
    EXPECT_EQ(Sorted(rows), Sorted(serial));
    // Children only, each with what it inherits.
    EXPECT_EQ(rows.size(), r.query == nullptr ? 200u * 60u : 40u * 2u);
    for (const std::string& row : rows) {
      auto ad = wire::DecodeInline(row);
      ASSERT_TRUE(ad);
      // One attribute is the child's own Proc, the other is inherited.
      EXPECT_EQ((*ad)->Attributes.size(), 2u) << (*ad)->String();
    }
  }
}

TEST(WireScanTest, DeclinesWithoutDelivering) {
  struct Case {
    const char* name;
    std::int64_t par;
    int records;
  };
  // The first table has too little data, the second has enough but a parallelism of 1.
  const Case cases[] = {{"under 1 MiB", 4, 1000}, {"serial table", 1, 20'000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = MemStore(1, k.par, false, true, false, k.records);
    const wireSubsetSelector sel = newWireSubsetSelector(*c, {}, false);
    int seen = 0;
    // Counts the row and asks for more, so a row handed on before a decline would show in seen.
    auto count = [&](std::string_view) { return ++seen > 0; };
    EXPECT_FALSE(runParallelWireScanAs(*c, sel, 0, nullptr, count));
    queryPlan plan = newQueryPlan(*c, nullptr, nullptr, false);
    EXPECT_FALSE(runParallelWireQuery(*c, sel, 0, count, plan, nullptr));
    EXPECT_FALSE(runOrderedWireQuery(*c, sel, 0, count, plan));
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(c->querySem().taken(), 0);
  }
}

TEST(WireScanTest, ConsumerStopsTheParallelScan) {
  auto c = MemStore(2, 4, false, true, false, 20'000);
  const Read r{"scan", false, {"N"}, false, nullptr};
  // Both limits lie far below the 18,462 live records, so it is the consumer that ends these
  // scans. The slots must be back after such a stop too.
  EXPECT_EQ(RunRead(*c, r, nullptr, 1).size(), 1u);
  EXPECT_EQ(RunRead(*c, r, nullptr, 1500).size(), 1500u);
  EXPECT_EQ(c->querySem().taken(), 0);
}

TEST(WireScanTest, NewestFirstOrderIsExact) {
  // Three workers over the windows after the first.
  auto c = MemStore(1, 3, true, true, true, 20'000);
  ScanTasks t = gatherTasksPruned(*c, ScanPlan{});
  ASSERT_GE(t.tasks.size(), 8u);
  t.release();
  for (const Read& r : Reads()) {
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{5000}}) {
      SCOPED_TRACE(std::string(r.name) + " limit " + std::to_string(limit));
      std::vector<std::string> serial;
      {
        HoldSlots hold(*c);
        serial = RunRead(*c, r, nullptr, limit);
      }
      QueryPhases phases;
      ScanStats stats;
      stats.Phases = &phases;
      // Compared unsorted, because the order is what is tested. The queries match fewer than 5000
      // records, so for them that limit reads to the end, while the scans are cut off in the
      // middle.
      EXPECT_EQ(RunRead(*c, r, &stats, limit), serial);
      EXPECT_EQ(c->querySem().taken(), 0);
      // Only the full read has to show workers; one that stops after a few rows may end before
      // they are needed.
      if (limit == 0) {
        EXPECT_GE(phases.Workers, 2);
      }
    }
  }
  // The newest write comes first.
  const auto first = RunRead(*c, Read{"first", false, {"N"}, false, nullptr}, nullptr, 1);
  // Fill's last loop writes 1, 998 and so on up to 1 + 20 * 997 = 19941, which makes that record
  // the latest write.
  ASSERT_EQ(first.size(), 1u);
  auto ad = wire::DecodeInline(first[0]);
  ASSERT_TRUE(ad);
  EXPECT_EQ((*ad)->String(),
            Parse("[ MyType = \"Job\"; TargetType = \"Machine\"; N = 19941 ]")->String());
}

TEST(WireScanTest, NewestFirstWithSeveralShardsRunsSerially) {
  auto c = MemStore(2, 4, true, true, false, 20'000);
  const wireSubsetSelector sel = newWireSubsetSelector(*c, {}, false);
  queryPlan plan = newQueryPlan(*c, nullptr, nullptr, false);
  int seen = 0;
  // Size and parallelism would allow a fan-out here, so the second shard is the reason to decline.
  EXPECT_FALSE(runOrderedWireQuery(*c, sel, 0, [&](std::string_view) { return ++seen > 0; }, plan));
  EXPECT_EQ(seen, 0);
  const Read r{"scan", false, {"N"}, false, nullptr};
  std::vector<std::string> serial;
  {
    HoldSlots hold(*c);
    serial = RunRead(*c, r, nullptr);
  }
  // Equal without sorting, so the read keeps the serial order even with free slots.
  EXPECT_EQ(RunRead(*c, r, nullptr), serial);
}

}  // namespace
}  // namespace rovel::collections
