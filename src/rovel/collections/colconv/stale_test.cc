// Stale columnar payloads: the rules of the check on hand-built payloads, and
// the bounded rebuild of stale column copies in a store.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "base/fault_fs.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colconv/seal_drain.h"
#include "rovel/collections/colconv/stale_check.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/canon_record.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"

namespace rovel::collections {
namespace {

using testing::TempDir;

// Each triple is id, kind and width. Tests find fields through at() by id, so they need not know
// the order layoutSchema gives them.
schemaRef schemaOf(std::vector<std::tuple<std::uint32_t, std::uint8_t, std::uint8_t>> fs) {
  std::vector<adField> fields;
  for (auto [id, kind, width] : fs) {
    adField f;
    f.id = id;
    f.kind = kind;
    f.width = width;
    fields.push_back(f);
  }
  return std::make_shared<const adSchema>(layoutSchema(std::move(fields)));
}

// Field indexes of the ids in s, in the order given.
std::vector<int> at(const adSchema& s, std::vector<std::uint32_t> ids) {
  // An id that s lacks adds nothing, so the result can be shorter than ids.
  std::vector<int> out;
  for (std::uint32_t id : ids) {
    for (std::size_t i = 0; i < s.fields.size(); i++) {
      if (s.fields[i].id == id) out.push_back(static_cast<int>(i));
    }
  }
  return out;
}

// The ids are enough, since the check compares groups by nothing else.
colGroup groupOf(std::vector<std::uint32_t> ids) {
  colGroup g;
  g.ids = std::move(ids);
  return g;
}

// change receives a payload and a state that match each other and alters one or both; listMoves
// becomes the store's option, and stale is the expected answer.
struct payloadCase {
  const char* name;
  std::function<void(colSegment&, schemaScanState&)> change;
  std::int64_t listMoves = 0;
  bool stale;
};

TEST(StaleCheck, PayloadRules) {
  // Each call builds a new object, so a case that assigns base() again gets past the pointer
  // comparison and tests the comparison of fields.
  const auto base = [] { return schemaOf({{1, kFieldInt, 4}, {2, kFieldInt, 8}, {3, kFieldReal, 8}}); };
  const payloadCase cases[] = {
      {"the installed state itself", [](colSegment&, schemaScanState&) {}, 0, false},
      {"an equal schema in another object", [&](colSegment&, schemaScanState& s) {
         s.schema = base();
       }, 0, false},
      {"a wider field", [](colSegment&, schemaScanState& s) {
         s.schema = schemaOf({{1, kFieldInt, 8}, {2, kFieldInt, 8}, {3, kFieldReal, 8}});
         // The hot ids are looked up again in the new schema, which leaves the field's width as
         // the one difference.
         s.hot = at(*s.schema, {1, 3});
       }, 0, true},
      {"one more field", [](colSegment&, schemaScanState& s) {
         s.schema = schemaOf({{1, kFieldInt, 4}, {2, kFieldInt, 8}, {3, kFieldReal, 8}, {4, kFieldInt, 2}});
         s.hot = at(*s.schema, {1, 3});
       }, 0, true},
      {"the state has no schema", [](colSegment&, schemaScanState& s) { s.schema = nullptr; }, 0, true},
      {"the hot list reordered", [](colSegment&, schemaScanState& s) { s.hot = at(*s.schema, {3, 1}); }, 0, false},
      {"one hot attribute replaced", [](colSegment&, schemaScanState& s) { s.hot = at(*s.schema, {1, 2}); }, 0, true},
      {"one hot attribute more", [](colSegment&, schemaScanState& s) { s.hot = at(*s.schema, {1, 2, 3}); }, 0, true},
      {"a hot index outside the payload's fields", [](colSegment& p, schemaScanState& s) {
         // Both hot lists have two entries, so the length test passes and the range test decides:
         // 9 is beyond the payload's three fields.
         p.blocks[0]->layout.hotFields = {0, 9};
         s.hot = {0, 1};
       }, 0, true},
      {"moved list columns while moving is on", [](colSegment& p, schemaScanState&) {
         p.blocks[0]->ext = std::make_shared<blockExt>();
         p.blocks[0]->ext->listMoved = 2;
       }, 0, false},
      {"moved list columns while moving is off", [](colSegment& p, schemaScanState&) {
         p.blocks[0]->ext = std::make_shared<blockExt>();
         // The same payload as in the case before; the store's setting of -1 alone turns the
         // answer to stale.
         p.blocks[0]->ext->listMoved = 2;
       }, -1, true},
      {"schema-only without a remnant set", [](colSegment& p, schemaScanState&) { p.schemaOnly = true; }, 0, true},
      {"schema-only with its remnant set", [](colSegment& p, schemaScanState&) {
         p.schemaOnly = true;
         // An empty set is enough, because the rule asks whether a set is there and not what it
         // holds.
         p.remnants = remnantSet{};
       }, 0, false},
      {"one group more in the state", [](colSegment&, schemaScanState& s) { s.groups.push_back(groupOf({7, 8})); }, 0,
       true},
      {"the same groups in another order", [](colSegment& p, schemaScanState& s) {
         p.groups = {groupOf({5}), groupOf({6, 7})};
         s.groups = {groupOf({6, 7}), groupOf({5})};
       }, 0, false},
      {"another group of the same count", [](colSegment& p, schemaScanState& s) {
         p.groups = {groupOf({5}), groupOf({6, 7})};
         // Two groups on both sides, so the counts agree and the lookup of {6,7} among the state's
         // names has to fail.
         s.groups = {groupOf({5}), groupOf({6, 8})};
       }, 0, true},
      {"a payload without blocks", [](colSegment& p, schemaScanState& s) {
         p.blocks.clear();
         // A state without a schema makes payloads with blocks stale, so a fresh answer here shows
         // that the test for blocks comes first.
         s.schema = nullptr;
       }, 0, false},
  };
  for (const auto& tc : cases) {
    // List moving is an option given at open, so each case opens a store of its own.
    TempDir dir;
    Options o;
    o.Dir = dir.path();
    o.ListMoves = tc.listMoves;
    auto c = Open(o);
    ASSERT_TRUE(c) << c.error().message();
    auto st = std::make_shared<schemaScanState>();
    st->schema = base();
    st->hot = at(*st->schema, {1, 3});
    st->gen = 1;
    colSegment p;
    auto b = std::make_shared<columnarBlock>();
    // The block shares the state's schema object but copies its hot list, so a case that replaces
    // s.hot leaves the payload as it was.
    b->schema = st->schema;
    b->layout.hotFields = st->hot;
    p.blocks.push_back(b);
    tc.change(p, *st);
    const staleCheck check = (*c)->newStaleCheck(st);
    EXPECT_EQ(check.payloadStale(p), tc.stale) << tc.name;
    ASSERT_TRUE((*c)->Close());
  }
}

// Gives records a string, integers, a real and an expression. Req is not a scalar literal, so a
// converted segment keeps it in the remnant, and reading such a record back needs both remnant and
// columns. Seq makes each text distinct.
std::string JobText(std::mt19937& rng, int i) {
  std::uniform_int_distribution<int> d(0, 999);
  return "[ Owner = \"user" + std::to_string(d(rng) % 7) + "\"; Cpus = " + std::to_string(d(rng) % 16) +
         "; Memory = " + std::to_string(d(rng) * 1000) + "; Load = " + std::to_string(d(rng)) + ".25" +
         "; Seq = " + std::to_string(i) + "; Req = Cpus * 2 + Memory ]";
}

// A store whose sealed segments carry column copies (native conversion off).
struct copyStore {
  // The directory and the file system are declared before c, so c is destroyed first, while both
  // still exist.
  TempDir dir;
  base::FaultFs fs{base::PosixFs()};
  Options o;
  std::unique_ptr<Collection> c;
  std::int64_t sealed = 0;
  schemaRef full;

  explicit copyStore(std::int64_t budget = -1) {
    o.Dir = dir.path();
    o.Shards = 2;
    // Small segments make 2000 records fill enough of them for the tests below.
    o.SegmentSize = 16384;
    o.ColBudget = budget;
    auto got = Open(o, fs);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    c = std::move(*got);
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; i++) EXPECT_TRUE(c->Put("k" + std::to_string(i), testing::ParseAd(JobText(rng, i))));
    EXPECT_TRUE(c->BuildAndEnableSchemaScan(1000, 2));
    const colScanReport r = c->SchemaScanReport();
    sealed = r.SealedSegments;
    // One test rebuilds 3 segments and expects others to be left over.
    EXPECT_GT(sealed, 4);
    EXPECT_EQ(r.CoveredSegments, sealed);
    EXPECT_EQ(c->staleSegmentCount(c->schemaScanNow().get()), 0);
    full = c->schemaScanNow()->schema;
    // More than three fields, so that cutting the schema to 2 or to 3 changes it in both cases.
    EXPECT_GT(full->fields.size(), 3u);
  }
  // Installs the first keep fields of the derived schema: every copy goes stale.
  void shrinkSchema(std::size_t keep) {
    // The shorter field list alone makes the copies stale, and each call installs a new state,
    // with a gen of its own.
    std::vector<adField> f(full->fields.begin(), full->fields.begin() + static_cast<std::ptrdiff_t>(keep));
    ASSERT_TRUE(c->installSchemaScan(std::make_shared<const adSchema>(layoutSchema(f)), {}));
  }
  std::int64_t stale() const { return c->staleSegmentCount(c->schemaScanNow().get()); }
};

TEST(StaleConvergence, CountSkipsActiveAndEmptySegmentsAndNeedsAState) {
  copyStore s;
  s.shrinkSchema(2);
  EXPECT_EQ(s.stale(), s.sealed) << "the active segments are not counted";
  EXPECT_EQ(s.c->SchemaScanReport().StaleSegments, s.sealed);
  // No state means nothing to converge to, so the count is 0, although a staleCheck built on null
  // calls payloads with blocks stale.
  EXPECT_EQ(s.c->staleSegmentCount(nullptr), 0);
  ASSERT_TRUE(s.c->Close());
}

TEST(StaleConvergence, RebuildStaysWithinTheLimit) {
  copyStore s;
  s.shrinkSchema(2);
  EXPECT_EQ(s.c->rebuildStaleSidecarsN(0), 0);
  EXPECT_EQ(s.stale(), s.sealed) << "a limit of 0 rebuilds and marks nothing";
  // Unlike the limit of 0 before it, this one stops partway, with pinned segments left unmarked
  // for the next call.
  EXPECT_EQ(s.c->rebuildStaleSidecarsN(3), 3);
  EXPECT_EQ(s.stale(), s.sealed - 3);
  EXPECT_EQ(s.c->rebuildStaleSidecarsAll(), s.sealed - 3);
  EXPECT_EQ(s.stale(), 0);
  // The rebuilt copies match the state, so no segment is selected any more.
  EXPECT_EQ(s.c->rebuildStaleSidecarsAll(), 0);
  // The rebuilt copies are read back from the sidecars at open, fresh.
  ASSERT_TRUE(s.c->Close());
  auto again = Open(s.o, s.fs);
  ASSERT_TRUE(again) << again.error().message();
  (*again)->adoptPersistedSchemaScan();
  // Coverage equal to the old sealed count shows that every copy came back, and the zero below
  // that they were written under the shrunken schema.
  EXPECT_EQ((*again)->SchemaScanReport().CoveredSegments, s.sealed);
  EXPECT_EQ((*again)->staleSegmentCount((*again)->schemaScanNow().get()), 0);
  ASSERT_TRUE((*again)->Close());
}

TEST(StaleConvergence, TheBudgetBoundsEachPass) {
  copyStore s(2);
  s.shrinkSchema(2);
  const std::int64_t stale = s.stale();
  ASSERT_GT(stale, 4);
  std::int64_t passes = 0;
  // The bound on passes ends the loop should a pass make no progress.
  while (s.stale() > 0 && passes < 100) {
    const auto r = s.c->convergeStaleSegments();
    EXPECT_LE(r.recolumnarized, 2);
    EXPECT_LE(r.rebuilt, 2);
    EXPECT_GT(r.recolumnarized + r.rebuilt, 0);
    passes++;
  }
  EXPECT_EQ(s.stale(), 0);
  // A pass handles at most 2 segments of each kind, 4 in all, so this is the stale count divided
  // by 4, rounded up: 9 stale segments need at least (9 + 3) / 4 = 3 passes.
  EXPECT_GE(passes, (stale + 3) / 4);
  ASSERT_TRUE(s.c->Close());
}

TEST(StaleConvergence, ASegmentLeftStaleIsNotTriedAgainUntilTheStateChanges) {
  copyStore s;
  // Copies built while segments cannot be read back are not built: each
  // stale segment is tried once under this state.
  s.shrinkSchema(2);
  const std::int64_t stale = s.stale();
  ASSERT_EQ(stale, s.sealed);
  for (std::size_t i = 0; i < s.c->shardCount(); i++) {
    for (const auto& seg : s.c->shard(i).segs()) {
      // With this flag set no copy can be built, so the old payload stays in place and the rebuild
      // marks the segment as tried.
      if (seg != nullptr && seg != s.c->shard(i).act()) seg->framingLost.store(true);
    }
  }
  EXPECT_EQ(s.c->rebuildStaleSidecarsAll(), 0);
  // The payloads are as old as before; the marks alone take them out of the count.
  EXPECT_EQ(s.stale(), 0) << "marked: no longer counted, so it does not hold a review back";
  EXPECT_EQ(s.c->SchemaScanReport().StaleSegments, 0);
  for (std::size_t i = 0; i < s.c->shardCount(); i++) {
    for (const auto& seg : s.c->shard(i).segs()) {
      if (seg != nullptr) seg->framingLost.store(false);
    }
  }
  // The segments can be read again by now, so the mark is what holds them back.
  EXPECT_EQ(s.c->rebuildStaleSidecarsAll(), 0) << "not tried again under the same state";
  // Three fields differ both from the two of the last state and from the full schema the copies
  // were built under, so every copy is stale under the new gen.
  s.shrinkSchema(3);
  EXPECT_EQ(s.stale(), s.sealed) << "a new state clears the marks' effect";
  EXPECT_EQ(s.c->rebuildStaleSidecarsAll(), s.sealed);
  EXPECT_EQ(s.stale(), 0);
  ASSERT_TRUE(s.c->Close());
}

TEST(StaleConvergence, DamagedPayloadsAreNeitherCountedNorRebuilt) {
  copyStore s;
  s.shrinkSchema(2);
  // The expected counts rest on this segment being a sealed one that carries a stale copy.
  auto& seg = s.c->shard(0).segs().front();
  seg->colDamaged.store(true);
  // The damage flag is tested before the payload, so the segment drops out of the count and of the
  // rebuild's selection alike.
  EXPECT_EQ(s.stale(), s.sealed - 1);
  EXPECT_EQ(s.c->rebuildStaleSidecarsAll(), s.sealed - 1);
  ASSERT_TRUE(s.c->Close());
}

// Converted segments of several shards are converted again at once, while a
// writer updates and adds records: every record reads back as last written.
TEST(StaleConvergence, ReconversionAcrossShardsKeepsEveryRecord) {
  TempDir dir;
  Options o;
  o.Dir = dir.path();
  o.Shards = 4;
  o.SegmentSize = 16384;
  auto got = Open(o);
  ASSERT_TRUE(got) << got.error().message();
  Collection& c = **got;
  std::mt19937 rng(11);
  std::map<std::string, std::string> want;
  for (int i = 0; i < 3000; i++) {
    const std::string text = JobText(rng, i);
    want["k" + std::to_string(i)] = text;
    ASSERT_TRUE(c.Put("k" + std::to_string(i), testing::ParseAd(text)));
  }
  ASSERT_TRUE(c.BuildAndEnableSchemaScan(1000, 2));
  // Repeats until a pass converts nothing, as one pass may stop at its budget.
  while (c.ColumnarizeSealed() > 0) {
  }
  ASSERT_GT(c.SchemaScanReport().ColumnarSegments, 8);
  // From here on segments sealed by the writer are not converted by the drain, which leaves the
  // passes below as the ones at work.
  stopColSeal(c);
  auto full = c.schemaScanNow()->schema;
  std::vector<adField> f(full->fields.begin(), full->fields.begin() + 2);
  ASSERT_TRUE(c.installSchemaScan(std::make_shared<const adSchema>(layoutSchema(f)), {}));
  ASSERT_GT(c.staleSegmentCount(c.schemaScanNow().get()), 8);
  std::map<std::string, std::string> written;
  std::thread writer([&] {
    std::mt19937 wr(12);
    for (int i = 0; i < 600; i++) {
      // Even i overwrites an existing record, odd i adds a new one: i = 2 writes k10, i = 598
      // writes k2990, and i = 1 writes k3001.
      const std::string key = "k" + std::to_string(i % 2 == 0 ? i * 5 : 3000 + i);
      const std::string text = JobText(wr, 10000 + i);
      // Records just the writes that succeeded. Until the join this map belongs to the writer
      // thread.
      if (c.Put(key, testing::ParseAd(text))) written[key] = text;
    }
  });
  // The loop below gives up after 200 passes, so lasting staleness cannot hang the test; what is
  // checked is the records.
  int passes = 0;
  while (c.staleSegmentCount(c.schemaScanNow().get()) > 0 && passes++ < 200) (void)c.recolumnarizeStale();
  writer.join();
  // The writer's texts replace the first ones, since they were written last.
  for (auto& [k, v] : written) want[k] = v;
  for (const auto& [k, text] : want) {
    auto ad = c.Get(k);
    ASSERT_TRUE(ad) << k;
    // Both sides go through CanonRecord, so the stored record is compared with its text parsed
    // anew and not as raw characters.
    EXPECT_EQ(testing::CanonRecord(**ad), testing::CanonRecord(*testing::ParseAd(text))) << k;
  }
  ASSERT_TRUE(c.Close());
  // A second reading after a reopen checks what reached the disk, not just the segments held in
  // memory.
  auto again = Open(o);
  ASSERT_TRUE(again) << again.error().message();
  for (const auto& [k, text] : want) {
    auto ad = (*again)->Get(k);
    ASSERT_TRUE(ad) << "reopened " << k;
    EXPECT_EQ(testing::CanonRecord(**ad), testing::CanonRecord(*testing::ParseAd(text))) << k;
  }
  ASSERT_TRUE((*again)->Close());
}

}  // namespace
}  // namespace rovel::collections
