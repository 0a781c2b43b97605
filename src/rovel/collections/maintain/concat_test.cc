// Columnar concatenation of merge runs: the joined segment gives the same
// records and the same column answers as its sources, in process and after
// a reopen; every refusal leaves the sources as they were; the key-space and
// body operations at their edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <shared_mutex>
#include <tuple>

#include "base/fault_fs.h"
#include "base/fs.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colexec/col_count.h"
#include "rovel/collections/colexec/col_group.h"
#include "rovel/collections/colexec/col_numeric.h"
#include "rovel/collections/colexec/col_test_tables.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/columnar/rem_dict.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/index/seg_profile.h"
#include "rovel/collections/maintain/concat.h"
#include "rovel/collections/persist/rewrite.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/shard/segment_ct.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/seal_migrate.h"
#include "rovel/collections/store/sidecar_lifecycle.h"
#include "rovel/collections/testing/canon_record.h"
#include "rovel/collections/testing/run_commit.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/transcode.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::collections {
namespace {

using testing::ParseAd;
using testing::TempDir;

// One shard, because the helpers below look at shard 0 and its directory alone, and small segments
// of 16 KiB, so that several hundred records already seal the segments a run needs. AppendOnly
// matters too: a mutable store is refused.
Options ArchiveOptions(const std::string& dir) {
  Options o;
  o.Shards = 1;
  o.AppendOnly = true;
  o.SegmentSize = 16384;
  o.Dir = dir;
  o.GroupStabilityRuns = 1;
  return o;
}

// Reports a failed open as a test failure and returns null, so callers must test the pointer
// before use.
std::unique_ptr<Collection> MustOpen(const Options& o, base::Fs& fs) {
  auto c = Open(o, fs);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  if (!c) return nullptr;
  // As the table layer does after an open: the columnar mode from disk.
  (*c)->adoptPersistedSchemaScan();
  return std::move(*c);
}

// The sealed segments of the first shard that carry a published columnar
// form, oldest first.
std::vector<std::shared_ptr<Segment>> ColumnarSealed(Collection& c) {
  // The shared lock covers the walk over the shard's list. The shared_ptrs taken there keep the
  // segments alive after it is released, which lets a test go on using old segments once a run has
  // been committed.
  std::vector<std::shared_ptr<Segment>> out;
  Shard& sh = c.shard(0);
  std::shared_lock l(sh.mu());
  for (const auto& s : sh.segs()) {
    if (s && s != sh.act() && s->used() > 0 && s->colNative.load() != nullptr) out.push_back(s);
  }
  return out;
}

// What the table answers: its records, a scan, and the column aggregates.
struct answers {
  std::vector<std::string> all;      // every record, sorted
  std::vector<std::string> scanned;  // a query's matches, sorted
  // In the pairs, the flag says whether the columns gave an answer or declined. The flags take
  // part in the comparison, so a store that starts to decline after a join differs from one that
  // answered, even where the numbers happen to match.
  std::pair<std::int64_t, bool> count;
  std::pair<NumStats, bool> memory, qdate;
  std::vector<std::string> owners;  // group counts
  bool operator==(const answers&) const = default;
};

// gtest finds this by its name and argument type and calls it when a comparison fails. It prints
// sizes and flags, not the hundreds of records.
void PrintTo(const answers& a, std::ostream* os) {
  *os << "{records " << a.all.size() << ", scanned " << a.scanned.size() << ", count " << a.count.first << "/"
      << a.count.second << ", memory " << a.memory.first.N << "/" << a.memory.second << ", qdate " << a.qdate.first.N
      << "/" << a.qdate.second << ", owners " << a.owners.size() << (a.owners.empty() ? "" : " " + a.owners[0]) << "}";
}

constexpr const char* kScan = "Cpus > 3 && Memory < 40000";

// Asks the same questions of the records and of the columns and gathers the replies in one
// comparable value. Lists are sorted because joining segments may change the order of a visit,
// which is no difference in content. Callers take it once before a join and compare again after
// the commit and the reopen.
answers Ask(const Collection& c) {
  answers a;
  c.ForEachAd([&](std::string key, ast::RovelPtr ad) {
    a.all.push_back(key + "|" + testing::CanonRecord(*ad));
    return true;
  });
  std::sort(a.all.begin(), a.all.end());
  auto q = vm::Parse(kScan);
  EXPECT_TRUE(q);
  Query(c, *q)([&](const ast::RovelPtr& ad) {
    a.scanned.push_back(testing::CanonRecord(*ad));
    return true;
  });
  std::sort(a.scanned.begin(), a.scanned.end());
  a.count = CountConstraint(c, "Cpus > 3");
  a.memory = NumStatsQuery(c, nullptr, "Memory");
  a.qdate = NumStatsQuery(c, q->get(), "QDate");
  auto [groups, ok] = GroupCountAll(c, "Owner");
  for (const auto& g : groups) a.owners.push_back(g.Value.String() + "=" + std::to_string(g.Count));
  // A refused group count leaves this mark in the list, so it cannot pass for a store with no
  // groups.
  if (!ok) a.owners.push_back("(declined)");
  std::sort(a.owners.begin(), a.owners.end());
  return a;
}

// An archive of n generated job records, its sealed segments columnar.
std::unique_ptr<Collection> BuildArchive(const Options& o, base::Fs& fs, int n, unsigned seed, bool rich = true,
                                         bool exprs = false) {
  auto c = MustOpen(o, fs);
  if (!c) return nullptr;
  std::mt19937 rng(seed);
  for (int i = 0; i < n; i++) {
    EXPECT_TRUE(c->Put("job" + std::to_string(i), ParseAd(coltest::JobText(rng, i, exprs, rich))));
  }
  EXPECT_TRUE(c->syncAll());
  EXPECT_TRUE(c->BuildAndEnableSchemaScan(4096, 2));
  (void)c->ColumnarizeSealed();
  return c;
}

// The maintenance token is held while the run is joined, and the seal state is captured fresh for
// each call. The result is a staged segment that still has to go through CommitRun, or null if the
// run was refused.
std::shared_ptr<Segment> Concat(Collection& c, const std::vector<std::shared_ptr<Segment>>& run) {
  auto maint = c.BeginMaintenance();
  return c.concatColumnarRun(0, run, c.captureSealRewrite());
}

// (rich shape, expressions: computed columns).
// Commits out over run and expects the answers of before, in process and
// after a reopen (c is the reopened store afterwards).
void CommitAndReopen(std::unique_ptr<Collection>& c, const Options& o, base::Fs& fs,
                     const std::vector<std::shared_ptr<Segment>>& run, const std::shared_ptr<Segment>& out,
                     const answers& before) {
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(testing::CommitRun(*c, run, out));
  EXPECT_EQ(Ask(*c), before);
  // The store is closed before the directory is opened again, so the second comparison sees what
  // the commit left on disk and nothing held in memory. c is replaced, and segments collected
  // earlier belong to the old store.
  ASSERT_TRUE(c->Close());
  c = MustOpen(o, fs);
  ASSERT_TRUE(c);
  EXPECT_EQ(Ask(*c), before);
}

// First flag: rich records or plain ones. Second flag: whether records hold expressions, which can
// make the numeric statistics decline.
class ConcatDifferential : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(ConcatDifferential, JoinedRunAnswersAsItsSources) {
  const auto [rich, exprs] = GetParam();
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const Options o = ArchiveOptions(dir.path());
  auto c = BuildArchive(o, fs, 1500, 7, rich, exprs);
  ASSERT_TRUE(c);
  auto segs = ColumnarSealed(*c);
  // Three segments for the first run, two for the second, and at least one that stays out, so the
  // answers afterwards mix joined and untouched segments.
  ASSERT_GE(segs.size(), 6u);
  const answers before = Ask(*c);
  // Equal answers prove little if the columns declined from the start, so the count must have been
  // served before the join.
  ASSERT_TRUE(before.count.second);
  // NaN values make the statistics decline.
  if (!exprs) {
    ASSERT_TRUE(before.memory.second);
  }
  // Keys that answered before the join are noted, and exactly these are looked up again after
  // Reindex and after the reopen.
  std::set<std::string> keys;
  for (int i = 0; i < 1500; i++) {
    if (c->Get("job" + std::to_string(i))) keys.insert("job" + std::to_string(i));
  }

  // Two runs: the first three sealed segments, then the next two.
  const std::vector<std::shared_ptr<Segment>> run1(segs.begin(), segs.begin() + 3);
  // Both runs are taken from the list made before the first commit. They share no segment, so
  // committing the first leaves the pointers of the second usable as a run.
  const std::vector<std::shared_ptr<Segment>> run2(segs.begin() + 3, segs.begin() + 5);
  for (const auto* run : {&run1, &run2}) {
    std::vector<std::shared_ptr<const zoneMap>> zones;
    std::size_t rows = 0;
    for (const auto& s : *run) {
      zones.push_back(s->zones.load());
      rows += s->colNative.load()->seg.rows();
    }
    auto out = Concat(*c, *run);
    ASSERT_NE(out, nullptr);
    // Until CommitRun the output lives under a staged name; the refusal tests look for the same
    // tmp-merge- mark to see that nothing was left.
    EXPECT_NE(std::string(base::BaseName(out->path())).find("tmp-merge-"), std::string::npos);
    const auto nat = out->colNative.load();
    ASSERT_NE(nat, nullptr);
    EXPECT_EQ(nat->seg.rows(), rows);
    // The zone map joins the sources'.
    if (auto want = joinZones(zones)) {
      ASSERT_NE(out->zones.load(), nullptr);
      EXPECT_EQ(out->zones.load()->size(), want->size());
    }
    // Records first in run order, then markers, the payload last.
    {
      const std::string_view a(out->data(), out->used());
      std::uint64_t off = 0, lastFlags = 0;
      std::size_t row = 0;
      // Walks frame by frame, each length leading to the next, until a zero length or the end of
      // the used bytes. The column form holds an offset per row, so data frame number row must sit
      // at offsetAt(row); a record out of order would pair the columns with the wrong body.
      while (off + kFrameHeader <= a.size()) {
        const std::uint32_t len = LoadU32(a.data() + off + kOffFrameLen);
        if (len == 0) break;
        lastFlags = LoadU32(a.data() + off + kOffFlags);
        if (!(lastFlags & kFlagNotData)) {
          EXPECT_EQ(nat->seg.offsetAt(row), off);
          EXPECT_TRUE(lastFlags & kFlagColumnar);
          row++;
        }
        off += len;
      }
      EXPECT_EQ(row, rows);
      // lastFlags still holds the final frame's flags, which shows that the payload was written
      // after the records it describes.
      EXPECT_EQ(lastFlags, kFlagsColPayload);
    }
    ASSERT_TRUE(testing::CommitRun(*c, *run, out));
    EXPECT_EQ(Ask(*c), before);
  }
  (void)c->Reindex();
  EXPECT_EQ(Ask(*c), before);
  for (const auto& k : keys) EXPECT_TRUE(c->Get(k)) << k;
  ASSERT_TRUE(c->Close());

  // Read back from disk as the next open does.
  c = MustOpen(o, fs);
  ASSERT_TRUE(c);
  EXPECT_EQ(Ask(*c), before);
  for (const auto& k : keys) EXPECT_TRUE(c->Get(k)) << k;
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/0/" + std::string(kRewriteTmpPrefix) + "x"));
  std::size_t colSegs = ColumnarSealed(*c).size();
  // Three segments became one and two became one: 2 + 1 = 3 fewer. With 8 columnar segments at the
  // start, 5 must come back after the reopen.
  EXPECT_EQ(colSegs + 3, segs.size());
  // A merged segment joins a further run as any other does.
  auto again = ColumnarSealed(*c);
  auto out = Concat(*c, {again[0], again[1]});
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(testing::CommitRun(*c, {again[0], again[1]}, out));
  EXPECT_EQ(Ask(*c), before);
  ASSERT_TRUE(c->Close());
}

// Combines the two flags into four stores. The last argument names them Plain, PlainExprs, Rich
// and RichExprs, so a failure shows its shape.
INSTANTIATE_TEST_SUITE_P(Shapes, ConcatDifferential, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Rich" : "Plain") +
                                  (std::get<1>(info.param) ? "Exprs" : "");
                         });

// Refusals that leave the run untouched: each case changes one thing of a
// freshly built archive and expects no output and the same answers.
struct refusalCase {
  const char* name;
  // Gets the fresh store and its columnar segments, spoils one thing or picks an unfit segment,
  // and returns the run to offer to Concat.
  std::function<std::vector<std::shared_ptr<Segment>>(Collection&, std::vector<std::shared_ptr<Segment>>&)> setup;
};

TEST(ConcatRefusals, EachCheckRefusesAndChangesNothing) {
  const std::vector<refusalCase> cases = {
      {"one segment", [](Collection&, auto& s) { return std::vector<std::shared_ptr<Segment>>{s[0]}; }},
      {"a segment missing", [](Collection&, auto& s) { return std::vector<std::shared_ptr<Segment>>{s[0], nullptr}; }},
      {"a row segment",
       [](Collection& c, auto& s) {
         Shard& sh = c.shard(0);
         std::shared_lock l(sh.mu());
         return std::vector<std::shared_ptr<Segment>>{s[0], sh.act()};
       }},
      {"dictionary unusable",
       [](Collection&, auto& s) {
         s[1]->dictUnusable.store(true);
         return std::vector<std::shared_ptr<Segment>>{s[0], s[1]};
       }},
      {"payload damaged",
       [](Collection&, auto& s) {
         s[1]->colDamaged.store(true);
         return std::vector<std::shared_ptr<Segment>>{s[0], s[1]};
       }},
      {"damaged span",
       [](Collection&, auto& s) {
         s[1]->damage.store(std::make_unique<const DamageSet>(std::vector<DamageSet::Span>{{0, 8}}));
         return std::vector<std::shared_ptr<Segment>>{s[0], s[1]};
       }},
      {"frame fails its checksum",
       [](Collection&, auto& s) {
         // The last byte of the first record's key: covered by its CRC.
         char* f = s[1]->data();
         // The key follows the frame header directly and its length is masked out of the flags
         // word, so a 4-byte key ends at header + 3. Flipping one bit there spoils the checksum
         // while the frame's length and flags stay as they were, which leaves the checksum as the
         // thing that must refuse.
         const std::uint32_t klen = LoadU32(f + kOffFlags) & kKeyLenMask;
         f[kFrameHeader + klen - 1] ^= 1;
         return std::vector<std::shared_ptr<Segment>>{s[0], s[1]};
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    base::FaultFs fs(base::PosixFs());
    auto c = BuildArchive(ArchiveOptions(dir.path()), fs, 700, 11);
    ASSERT_TRUE(c);
    auto segs = ColumnarSealed(*c);
    ASSERT_GE(segs.size(), 3u);
    auto run = tc.setup(*c, segs);
    // Counted after the setup, so the comparison is about the join alone. An equal count could
    // still hide a swapped file, so the loop below also looks for staged names.
    const auto filesBefore = std::distance(std::filesystem::directory_iterator(dir.path() + "/0"), {});
    EXPECT_EQ(Concat(*c, run), nullptr);
    // No staged file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() + "/0"), {}), filesBefore);
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/0"))
      EXPECT_EQ(e.path().filename().string().find("tmp-merge-"), std::string::npos);
  }
}

TEST(ConcatRefusals, StoresItDoesNotApplyTo) {
  // A store in memory has neither inline names nor staged files.
  Options mem;
  // Same shape as ArchiveOptions but without a Dir, which makes it a store in memory: its sealed
  // segments are not the directory files the join works on.
  mem.Shards = 1;
  mem.AppendOnly = true;
  mem.SegmentSize = 16384;
  auto c = Collection::New(mem);
  ASSERT_TRUE(c);
  std::mt19937 rng(3);
  for (int i = 0; i < 700; i++) ASSERT_TRUE((*c)->Put("k" + std::to_string(i), ParseAd(coltest::JobText(rng, i, false))));
  ASSERT_TRUE((*c)->BuildAndEnableSchemaScan(4096, 2));
  auto segs = ColumnarSealed(**c);
  if (segs.size() >= 2) {
    EXPECT_EQ(Concat(**c, {segs[0], segs[1]}), nullptr);
  }
  // A mutable directory store is never concatenated.
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Options o = ArchiveOptions(dir.path());
  // One option differs from the stores that do join, so a refusal here can be laid to AppendOnly.
  o.AppendOnly = false;
  auto m = BuildArchive(o, fs, 700, 4);
  ASSERT_TRUE(m);
  auto msegs = ColumnarSealed(*m);
  if (msegs.size() >= 2) {
    EXPECT_EQ(Concat(*m, {msegs[0], msegs[1]}), nullptr);
  }
}

// The shape checks over parsed sources, each mutated at one point.
class ConcatShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = BuildArchive(ArchiveOptions(dir_.path()), fs_, 900, 5);
    ASSERT_TRUE(c_);
    segs_ = ColumnarSealed(*c_);
    ASSERT_GE(segs_.size(), 3u);
  }
  // Parses the sources anew on each call, which lets a test change what it got and then call again
  // for unspoiled ones. A source that does not parse is left out, so callers check the size before
  // indexing.
  std::vector<colMergeSource> Parsed(std::size_t n) {
    std::vector<colMergeSource> out;
    for (std::size_t i = 0; i < n; i++) {
      auto p = parseColMergeSource(*c_, segs_[i]);
      EXPECT_TRUE(p);
      if (p) out.push_back(std::move(*p));
    }
    return out;
  }
  // Hands out views into the store's intern table, so the function must not outlive the fixture.
  // An unknown id gives nullopt.
  colNamer Namer() {
    return [this](std::uint32_t id) -> std::optional<std::string_view> {
      auto [n, ok] = c_->internTable().Name(id);
      if (!ok) return std::nullopt;
      return n;
    };
  }
  // The order of these members matters: they are destroyed from the last up, so the segments and
  // the store go before the file system and the directory they use.
  TempDir dir_;
  base::FaultFs fs_{base::PosixFs()};
  std::unique_ptr<Collection> c_;
  std::vector<std::shared_ptr<Segment>> segs_;
};

TEST_F(ConcatShapes, ParsedSourcesMatchTheirSegments) {
  auto srcs = Parsed(3);
  ASSERT_EQ(srcs.size(), 3u);
  // One offset per row is what copying bodies relies on, since offs is walked in step with the
  // blocks' rows. These sources bring no dictionary, so their bodies need no transcoding.
  for (const auto& s : srcs) {
    EXPECT_EQ(s.offs.size(), s.cs.rows());
    EXPECT_FALSE(s.hasDict);
    EXPECT_FALSE(s.transcode);
  }
  EXPECT_TRUE(concatShapesAgree(srcs, Namer()));
}

TEST_F(ConcatShapes, DifferencesRefuse) {
  struct mut {
    const char* name;
    std::function<void(colMergeSource&)> apply;
  };
  // Schemas are shared and const, so a change is made on a copy that replaces the pointer. Only
  // the second source is touched, and each entry differs from the first source in one respect, so
  // one check is tested at a time.
  const std::vector<mut> muts = {
      {"a field's width",
       [](colMergeSource& s) {
         adSchema sc = *s.cs.blocks[0]->schema;
         sc.fields[0].width = sc.fields[0].width == 8 ? 4 : 8;
         s.cs.blocks[0]->schema = std::make_shared<const adSchema>(std::move(sc));
       }},
      {"a field's kind",
       [](colMergeSource& s) {
         adSchema sc = *s.cs.blocks[0]->schema;
         sc.fields.back().kind++;
         s.cs.blocks[0]->schema = std::make_shared<const adSchema>(std::move(sc));
       }},
      {"hot fields", [](colMergeSource& s) { s.cs.blocks[0]->layout.hotFields.push_back(99); }},
      {"a group fewer",
       [](colMergeSource& s) {
         if (s.cs.groups.empty()) {
           s.cs.groups.emplace_back();
         } else {
           s.cs.groups.pop_back();
         }
       }},
      {"a later block's schema",
       [](colMergeSource& s) {
         adSchema sc = *s.cs.blocks.back()->schema;
         sc.fields.pop_back();
         s.cs.blocks.back()->schema = std::make_shared<const adSchema>(std::move(sc));
       }},
  };
  for (const auto& m : muts) {
    SCOPED_TRACE(m.name);
    auto srcs = Parsed(2);
    ASSERT_EQ(srcs.size(), 2u);
    m.apply(srcs[1]);
    EXPECT_FALSE(concatShapesAgree(srcs, Namer()));
  }
}

TEST_F(ConcatShapes, ColumnsOnSealedAttributesRefuse) {
  auto srcs = Parsed(1);
  ASSERT_EQ(srcs.size(), 1u);
  const FoldedSet none;
  EXPECT_FALSE(columnsSealed(srcs[0].cs, c_->internTable(), &none));
  EXPECT_FALSE(columnsSealed(srcs[0].cs, c_->internTable(), nullptr));
  const FoldedSet other{"nosuchattr"};
  EXPECT_FALSE(columnsSealed(srcs[0].cs, c_->internTable(), &other));
  // Any column's name, any letter case in the record: the set is folded.
  auto [name, ok] = c_->internTable().Name(srcs[0].cs.blocks[0]->schema->fields[0].id);
  ASSERT_TRUE(ok);
  std::string low(name);
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const FoldedSet sealed{low};
  EXPECT_TRUE(columnsSealed(srcs[0].cs, c_->internTable(), &sealed));
}

// The decompressed cold stream of every block and group block.
std::vector<std::string> ColdStreams(const colSegment& cs) {
  // A stream that does not decompress is recorded as (none), so it cannot be mistaken for an empty
  // one. Group blocks follow the plain ones, so two calls on the same segment line up entry by
  // entry.
  std::vector<std::string> out;
  const auto one = [&](const columnarBlock* b) {
    if (b == nullptr) return;
    std::string buf;
    auto d = b->codec->Decompress(buf, b->bytes(b->coldCompS));
    out.push_back(d ? std::string(*d) : "(none)");
  };
  for (const auto& b : cs.blocks) one(b.get());
  for (const auto& g : cs.groups)
    for (const auto& gb : g.blocks) one(gb.blk.get());
  return out;
}

// Breaks the agreement of two good sources and expects unifyKeySpaces to restore it. Stored id 7,
// say, becomes 1007 in the second source's tails and in its remap alike, so that source still
// reads correctly by itself; across the two, one name now has two stored ids.
TEST_F(ConcatShapes, RemapsThatDisagreeAreRekeyed) {
  auto srcs = Parsed(2);
  ASSERT_EQ(srcs.size(), 2u);
  EXPECT_TRUE(globalRemapsAgree(c_->internTable(), srcs));
  ASSERT_TRUE(hasColdTail(srcs[1].cs));
  // The stored ids of a fresh store are the intern table's own.
  ASSERT_NE(srcs[1].cs.blocks[0]->remap, nullptr);
  // Needed for the last comparison: re-keying lands on the intern table's ids, and the streams
  // come back byte for byte only if those were the stored ids to begin with.
  for (const auto& [sid, cur] : srcs[1].cs.blocks[0]->remap->toCurrent) ASSERT_EQ(sid, cur);
  const std::vector<std::string> want = ColdStreams(srcs[1].cs);
  // The second source as a payload written under other stored ids: its cold
  // tails and its remap moved by 1000. The same names now have two stored
  // ids, so the remaps disagree.
  ASSERT_TRUE(rekeyColdTails(srcs[1].cs, [](std::uint32_t id) -> std::optional<std::uint32_t> { return id + 1000; }));
  auto shifted = std::make_shared<idRemap>();
  for (const auto& [sid, cur] : srcs[1].cs.blocks[0]->remap->toCurrent) {
    shifted->toCurrent[sid + 1000] = cur;
    shifted->toStored[cur] = sid + 1000;
  }
  // The blocks, the group blocks and the segment each hold a remap pointer; a block left on the
  // old one would disagree with its own tail.
  for (auto& b : srcs[1].cs.blocks) b->remap = shifted;
  for (auto& g : srcs[1].cs.groups)
    for (auto& gb : g.blocks)
      if (gb.blk) gb.blk->remap = shifted;
  srcs[1].cs.remap = shifted;
  EXPECT_NE(ColdStreams(srcs[1].cs), want);
  EXPECT_FALSE(globalRemapsAgree(c_->internTable(), srcs));
  std::unique_ptr<wire::InternTable> merged;
  ASSERT_TRUE(unifyKeySpaces(srcs, c_->intern(), merged));
  // No source has a dictionary, so no merged table is made and the store's own intern table
  // remains the key space.
  EXPECT_EQ(merged, nullptr);
  EXPECT_TRUE(globalRemapsAgree(c_->internTable(), srcs));
  // Re-keyed onto the intern table's ids: the very streams first written.
  EXPECT_EQ(ColdStreams(srcs[1].cs), want);
  // A stored id that no remap knows cannot be re-keyed.
  auto srcs2 = Parsed(2);
  auto partial = std::make_shared<idRemap>();
  for (auto& b : srcs2[1].cs.blocks) b->remap = partial;
  srcs2[1].cs.blocks[0]->remap = std::make_shared<idRemap>();
  std::unique_ptr<wire::InternTable> none;
  auto first = srcs2[0].cs.blocks[0]->remap;
  // Disagreement forced: one name under two stored ids in the first source.
  auto twice = std::make_shared<idRemap>(*first);
  const auto [sid0, cur0] = *first->toCurrent.begin();
  // A second stored id for a name the source already has makes the remaps disagree, which is what
  // makes re-keying necessary at all. The second source cannot follow: its empty remap can name
  // none of its cold ids.
  twice->toCurrent[sid0 + 5000] = cur0;
  srcs2[0].cs.blocks[0]->remap = twice;
  EXPECT_FALSE(unifyKeySpaces(srcs2, c_->intern(), none));
}

// A remnant's entries as (name, value node), names through names when keyed by id.
std::vector<std::pair<std::string, std::string>> Entries(std::string_view body, const wire::InternTable* names) {
  std::vector<std::pair<std::string, std::string>> out;
  const wire::Ad::Split sp = wire::Ad(body).SplitBody();
  // Failures come back as entries with names in brackets, so comparing two results shows them
  // instead of hiding them behind an empty list.
  if (!sp.ok) return {{"(malformed)", ""}};
  const std::function<std::optional<std::string>(std::uint32_t)> resolve =
      [names](std::uint32_t id) -> std::optional<std::string> {
    auto [n, ok] = names->Name(id);
    if (!ok) return std::nullopt;
    return std::string(n);
  };
  const bool walked = remnantEntries(sp.body, sp.count, sp.inlineKeys, [&](std::string_view k, std::string_view v) {
    auto n = remnantKeyName(k, sp.inlineKeys, names ? &resolve : nullptr);
    out.emplace_back(n.value_or("(unnamed)"), std::string(v));
    return true;
  });
  if (!walked) out.emplace_back("(walk failed)", "");
  return out;
}

// Reads the remnants first and transcodes after, because transcodeBodies drops the blocks' remnant
// dictionaries and the stored bodies could not be expanded any more.
TEST_F(ConcatShapes, TranscodedBodiesReadBackAsTheirRemnants) {
  auto srcs = Parsed(1);
  ASSERT_EQ(srcs.size(), 1u);
  colMergeSource& s = srcs[0];
  // The remnants as stored, expanded.
  std::vector<std::string> want;
  {
    bodyDecompressor dec(*s.seg, s.codec);
    std::size_t next = 0;
    std::string region, exp;
    for (const auto& b : s.cs.blocks) {
      std::string_view reg;
      if (b->remDictN > 0) {
        auto r = b->codec->Decompress(region, b->bytes(b->remDictCompS));
        ASSERT_TRUE(r);
        reg = *r;
      }
      for (int i = 0; i < b->n; i++) {
        // The offsets run on across the blocks: next is not reset, so the second block starts
        // where the first one stopped, as in transcodeBodies.
        auto body = dec.raw(s.offs[next++]);
        ASSERT_TRUE(body);
        std::string_view whole = *body;
        if (b->remDictN > 0) {
          auto ex = expandRemnantWith(*body, reg, b->remDictN, nullptr, exp);
          ASSERT_TRUE(ex);
          whole = ex->first;
        }
        want.emplace_back(whole);
      }
    }
  }
  auto fresh = wire::NewInternTable();
  bodyCompressor comp(s.codec, true);
  auto bodies = transcodeBodies(s, *fresh, comp, false);
  ASSERT_TRUE(bodies);
  ASSERT_EQ(bodies->size(), want.size());
  int same = 0, placeheld = 0;
  for (std::size_t i = 0; i < want.size(); i++) {
    std::string buf;
    const Codec* codec = ((*bodies)[i].flag & kFlagRaw) ? IdentityCodec() : s.codec;
    auto plain = codec->Decompress(buf, (*bodies)[i].b);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(wire::Ad(*plain).Interned());
    // The two sides are keyed differently, ids of the fresh table against names written inline, so
    // they are compared by resolved name and value node, in order.
    const auto got = Entries(*plain, fresh.get());
    same += got == Entries(want[i], nullptr);
    // Counted so that the test fails on data without moved lists, where the placeholder path would
    // go untested.
    for (const auto& [n, v] : got) placeheld += !v.empty() && static_cast<std::uint8_t>(v[0]) == kMovedListRef;
  }
  EXPECT_EQ(same, static_cast<int>(want.size()));
  EXPECT_GT(placeheld, 0);  // moved lists kept their places
  for (const auto& b : s.cs.blocks) EXPECT_EQ(b->remDictN, 0u);
}

TEST_F(ConcatShapes, DictionaryBasesAndTranscoding) {
  // Synthetic dictionaries over real sources without cold data in the key
  // choice: the base is the longest prefix chain.
  const std::vector<std::string> ab{"A", "B"}, abc{"A", "B", "C"}, ac{"A", "C"};
  EXPECT_EQ(chooseBaseDict({&ab, &abc}), abc);
  EXPECT_EQ(chooseBaseDict({&abc, &ab}), abc);
  EXPECT_EQ(chooseBaseDict({&ab, &ac}), ab);
  EXPECT_EQ(chooseBaseDict({nullptr, &ac, &ab}), ac);
  EXPECT_TRUE(isPrefixOf(ab, abc));
  EXPECT_TRUE(isPrefixOf(ab, ab));
  EXPECT_FALSE(isPrefixOf(ac, abc));

  // Overwrites the dictionary fields of real sources; the segments themselves get none. That is
  // enough here, because unifyKeySpaces is given the parsed form.
  const auto withDict = [&](std::vector<std::string> d, bool keyed) {
    auto srcs = Parsed(2);
    srcs[0].hasDict = true;
    srcs[0].dict = {"A", "B"};
    srcs[0].cs.dictKeyed = true;
    srcs[1].hasDict = true;
    srcs[1].dict = std::move(d);
    srcs[1].cs.dictKeyed = keyed;
    return srcs;
  };
  const auto noCold = [](const std::vector<colMergeSource>& s) { return !hasColdTail(s[1].cs); };
  {
    // [A, B] and [A, B, C]: no transcoding.
    auto srcs = withDict({"A", "B", "C"}, true);
    std::unique_ptr<wire::InternTable> merged;
    ASSERT_TRUE(unifyKeySpaces(srcs, c_->intern(), merged));
    EXPECT_FALSE(srcs[0].transcode);
    EXPECT_FALSE(srcs[1].transcode);
    ASSERT_NE(merged, nullptr);
    // Ids of the merged table follow the base dictionary's order from 0, so the third name has id
    // 2. Both sources number their names the same way as far as they go, which is why neither is
    // marked for transcoding.
    EXPECT_EQ(merged->Name(2).first, "C");
  }
  {
    // [A, B] and [A, C]: the second transcodes (its ids re-keyed through
    // its dictionary, which here knows none of its cold ids).
    auto srcs = withDict({"A", "C"}, true);
    std::unique_ptr<wire::InternTable> merged;
    const bool ok = unifyKeySpaces(srcs, c_->intern(), merged);
    EXPECT_TRUE(srcs[1].transcode);
    EXPECT_FALSE(srcs[0].transcode);
    // This dictionary has two names, so ids from 2 on cannot be resolved. With cold tails the call
    // must fail, without them it must succeed; transcode is marked in either case.
    EXPECT_EQ(ok, noCold(srcs));
  }
  {
    // A base prefix whose payload is not dictionary-keyed refuses.
    auto srcs = withDict({"A", "B", "C"}, false);
    std::unique_ptr<wire::InternTable> merged;
    EXPECT_FALSE(unifyKeySpaces(srcs, c_->intern(), merged));
  }
  {
    // Owner and owner in one base fold together.
    auto srcs = withDict({"A", "B", "Owner", "owner"}, true);
    std::unique_ptr<wire::InternTable> merged;
    EXPECT_FALSE(unifyKeySpaces(srcs, c_->intern(), merged));
  }
}

// ---- key-space and body operations ----

std::string Node(std::int64_t v) {
  std::string out;
  wire::AppendIntNode(out, v);
  return out;
}

// Written out again because the one in the joining code has internal linkage. It accepts ids past
// 32 bits, which the refusal cases need.
void PutVarint(std::string& d, std::uint64_t v) {
  while (v >= 0x80) {
    d.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  d.push_back(static_cast<char>(v));
}

// Cold-tail entries (id, value node) of one row, end to end.
std::string ColdRow(const std::vector<std::pair<std::uint64_t, std::string>>& entries) {
  std::string out;
  for (const auto& [id, node] : entries) {
    PutVarint(out, id);
    out += node;
  }
  return out;
}

TEST(ConcatKeys, ColdStreamsRekey) {
  const std::string n1 = Node(5), n2 = Node(300000);
  const std::string first = ColdRow({{7, n1}});
  const std::string cold = first + ColdRow({{200, n2}, {7, n1}});
  const auto row0 = static_cast<std::uint32_t>(first.size());
  const auto end = static_cast<std::uint32_t>(cold.size());
  // One id keeps its width and one grows: 7 to 1 stays at one byte, 200 to 100000 goes from two to
  // three. A stream returned with its old offsets would therefore be caught.
  const renameFn rename = [](std::uint32_t id) -> std::optional<std::uint32_t> {
    if (id == 7) return 1;
    if (id == 200) return 100000;
    return std::nullopt;
  };
  // Three rows, the middle one empty.
  auto re = rekeyColdStream(cold, {0, row0, row0, end}, rename);
  ASSERT_TRUE(re);
  const std::string wantFirst = ColdRow({{1, n1}});
  const std::string want = wantFirst + ColdRow({{100000, n2}, {1, n1}});
  const auto w0 = static_cast<std::uint32_t>(wantFirst.size());
  EXPECT_EQ(re->first, want);
  // The repeated w0 is the empty middle row, which must stay in the table so that later rows keep
  // their numbers.
  EXPECT_EQ(re->second, (std::vector<std::uint32_t>{0, w0, w0, static_cast<std::uint32_t>(want.size())}));

  struct bad {
    const char* name;
    std::string cold;
    std::vector<std::uint32_t> offs;
  };
  std::string unknown;
  PutVarint(unknown, 8);
  unknown += n1;
  std::string huge;
  PutVarint(huge, 0x100000000ull);
  huge += n1;
  std::string longVarint(11, '\x80');
  std::string cut;
  PutVarint(cut, 7);
  cut += n2.substr(0, n2.size() - 1);
  const std::vector<bad> bads = {
      {"id the rename does not know", unknown, {0, static_cast<std::uint32_t>(unknown.size())}},
      {"id past 32 bits", huge, {0, static_cast<std::uint32_t>(huge.size())}},
      {"varint of 11 bytes", longVarint, {0, 11}},
      {"node cut short", cut, {0, static_cast<std::uint32_t>(cut.size())}},
      {"offsets going back", cold, {0, row0, 2, end}},
      {"offset past the stream", cold, {0, end + 1}},
      {"no offsets", cold, {}},
  };
  for (const auto& b : bads) EXPECT_FALSE(rekeyColdStream(b.cold, b.offs, rename)) << b.name;
}

TEST(ConcatKeys, BlockColdTails) {
  const Codec* codec = IdentityCodec();
  columnarBlock b;
  b.codec = codec;
  b.n = 2;
  b.store = std::make_shared<colStore>();
  b.store->owner = &b;
  colSegment cs;
  // b lives on the stack, so the shared pointer must not delete it: its deleter does nothing.
  auto bp = std::shared_ptr<columnarBlock>(&b, [](columnarBlock*) {});
  cs.blocks.push_back(bp);
  const renameFn none = [](std::uint32_t) -> std::optional<std::uint32_t> { return std::nullopt; };
  // Fewer than rows + 1 offsets: fails.
  std::string offs;
  // Two rows need three offsets. With two the block fails; the third zero appended below completes
  // the table and makes its end 0, which passes although the rename knows no id and no cold stream
  // was set.
  appendU32(offs, 0);
  appendU32(offs, 0);
  b.setBytes(b.coldOffS, offs);
  EXPECT_FALSE(rekeyColdTails(cs, none));
  // rows + 1 offsets ending in 0: no cold data, nothing to rename.
  appendU32(offs, 0);
  b.setBytes(b.coldOffS, offs);
  EXPECT_TRUE(rekeyColdTails(cs, none));
  // Cold data: each id renamed, the stream compressed again.
  std::string cold;
  PutVarint(cold, 3);
  cold += Node(9);
  std::string comp;
  codec->Compress(comp, cold);
  std::string offs2;
  appendU32(offs2, 0);
  appendU32(offs2, 0);
  appendU32(offs2, static_cast<std::uint32_t>(cold.size()));
  b.setStreams({{&b.coldCompS, comp}, {&b.coldOffS, offs2}});
  // A failed rename must leave the streams alone: the next call still finds id 3 and makes it 4,
  // which as a varint is the first byte read back.
  EXPECT_FALSE(rekeyColdTails(cs, none));
  ASSERT_TRUE(rekeyColdTails(cs, [](std::uint32_t id) -> std::optional<std::uint32_t> { return id + 1; }));
  std::string buf;
  auto dec = codec->Decompress(buf, b.bytes(b.coldCompS));
  ASSERT_TRUE(dec);
  EXPECT_EQ(static_cast<std::uint8_t>((*dec)[0]), 4);
  cs.blocks.clear();
}

TEST(ConcatKeys, RemapsAgreeOnlyOneToOne) {
  auto names = wire::NewInternTable();
  const std::uint32_t owner = names->Intern("Owner");
  const std::uint32_t cpus = names->Intern("Cpus");
  const auto source = [](std::map<std::uint32_t, std::uint32_t> toCurrent) {
    colMergeSource s;
    auto b = std::make_shared<columnarBlock>();
    auto rm = std::make_shared<idRemap>();
    for (auto [sid, cur] : toCurrent) {
      rm->toCurrent[sid] = cur;
      rm->toStored[cur] = sid;
    }
    b->remap = rm;
    s.cs.blocks.push_back(b);
    return s;
  };
  std::vector<colMergeSource> agree;
  agree.push_back(source({{7, owner}, {8, cpus}}));
  agree.push_back(source({{7, owner}}));
  agree.push_back(colMergeSource{});  // no remap passes
  EXPECT_TRUE(globalRemapsAgree(*names, agree));
  std::vector<colMergeSource> twoNames;
  twoNames.push_back(source({{7, owner}}));
  twoNames.push_back(source({{7, cpus}}));
  EXPECT_FALSE(globalRemapsAgree(*names, twoNames));
  std::vector<colMergeSource> twoIds;
  twoIds.push_back(source({{7, owner}}));
  twoIds.push_back(source({{9, owner}}));
  EXPECT_FALSE(globalRemapsAgree(*names, twoIds));
  std::vector<colMergeSource> unknown;
  // The table was given two names, so 4000 is no current id and the pair cannot be checked by
  // name.
  unknown.push_back(source({{7, 4000}}));
  EXPECT_FALSE(globalRemapsAgree(*names, unknown));
}

TEST(ConcatKeys, RemnantKeyNames) {
  std::string inl;
  PutVarint(inl, 5);
  inl += "Owner";
  EXPECT_EQ(remnantKeyName(inl, true, nullptr), "Owner");
  // The length says 5. A key with one byte more and, on the next line, one with just Ow after the
  // length are both refused.
  EXPECT_FALSE(remnantKeyName(inl + "x", true, nullptr));
  EXPECT_FALSE(remnantKeyName(inl.substr(0, 3), true, nullptr));
  const std::function<std::optional<std::string>(std::uint32_t)> resolve =
      [](std::uint32_t id) -> std::optional<std::string> {
    if (id == 3) return std::string("Cpus");
    return std::nullopt;
  };
  std::string id3;
  PutVarint(id3, 3);
  EXPECT_EQ(remnantKeyName(id3, false, &resolve), "Cpus");
  EXPECT_FALSE(remnantKeyName(id3, false, nullptr));
  std::string id4;
  PutVarint(id4, 4);
  EXPECT_FALSE(remnantKeyName(id4, false, &resolve));
  std::string wide;
  // Cut to 32 bits this would be 3, which the resolver knows as Cpus, so the test fails if the
  // width is not checked first.
  PutVarint(wide, 0x100000003ull);
  EXPECT_FALSE(remnantKeyName(wide, false, &resolve));
  EXPECT_FALSE(remnantKeyName(std::string(11, '\x80'), true, nullptr));
}

// An inline-names record body with entries (name, node), as a remnant holds it.
std::string InlineRecord(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Encodes a small real record only to borrow its head, then writes the zero byte, the count and
  // the entries by hand. In this way a body can hold value nodes that are references, as remnants
  // do.
  std::string plain;
  EXPECT_TRUE(wire::EncodeInline(plain, ParseAd("[ A = 1 ]").get()));
  const wire::Ad::Split sp = wire::Ad(plain).SplitBody();
  EXPECT_TRUE(sp.ok);
  std::string out(sp.head);
  out.push_back('\0');
  PutVarint(out, entries.size());
  for (const auto& [n, v] : entries) {
    PutVarint(out, n.size());
    out += n;
    out += v;
  }
  return out;
}

TEST(ConcatKeys, RemnantsTranscodeWithPlaceholdersInPlace) {
  auto fresh = wire::NewInternTable();
  const std::string placeholder = std::string(1, '\xFE') + std::string(1, '\x01');
  const std::string body = InlineRecord({{"Tags", placeholder}, {"Owner", Node(1)}, {"Cmd", Node(2)}});
  // The names are inline and need no resolver, so null is passed. The placeholder at position 0 is
  // held, Owner and Cmd are transcoded as a record of two, and the first putHeld(0) writes Tags
  // ahead of them, giving the count of 3.
  auto t = transcodeRemnant(body, nullptr, *fresh);
  ASSERT_TRUE(t);
  const wire::Ad ad(*t);
  EXPECT_TRUE(ad.Interned());
  std::vector<std::pair<std::string, std::string>> got;
  const wire::Ad::Split sp = ad.SplitBody();
  ASSERT_TRUE(sp.ok);
  EXPECT_EQ(sp.count, 3u);
  ASSERT_TRUE(remnantEntries(sp.body, sp.count, false, [&](std::string_view k, std::string_view v) {
    std::size_t pos = 0;
    std::uint64_t id = 0;
    int shift = 0;
    while (pos < k.size()) {
      id |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(k[pos]) & 0x7F) << shift;
      shift += 7;
      pos++;
    }
    got.emplace_back(std::string(fresh->Name(static_cast<std::uint32_t>(id)).first), std::string(v));
    return true;
  }));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "Tags");
  EXPECT_EQ(got[0].second, placeholder);
  EXPECT_EQ(got[1].first, "Owner");
  EXPECT_EQ(got[2].first, "Cmd");
  // A remnant-dictionary reference cannot be transcoded.
  const std::string ref = std::string(1, '\xFF') + std::string(1, '\x00');
  EXPECT_FALSE(transcodeRemnant(InlineRecord({{"Owner", Node(1)}, {"Req", ref}}), nullptr, *fresh));
  // A malformed body.
  EXPECT_FALSE(transcodeRemnant("\x01\x02", nullptr, *fresh));
}

TEST(ConcatKeys, CompressorStoresEachDistinctBodyOnce) {
  auto zstd = NewZSTDCodec("");
  ASSERT_TRUE(zstd);
  bodyCompressor comp(zstd->get(), true);
  const std::string big(400, 'x');
  for (int i = 0; i < 5; i++) (void)comp.store(big);
  EXPECT_EQ(comp.stored(), 1u);
  const colMergeBody small = comp.store("tiny");
  EXPECT_EQ(small.flag, kFlagRaw);  // a zstd body under 16 bytes stays raw
  bodyCompressor noRaw(zstd->get(), false);
  EXPECT_EQ(noRaw.store("tiny").flag, 0u);
  // The cache stops growing at its bound; later bodies are still stored.
  bodyCompressor bounded(IdentityCodec(), false);
  // With K for kConcatCacheEntries, K + 10 distinct bodies are stored and the first K kept. Body K
  // + 5 came too late for the cache, so asking again raises the count to K + 11; body 7 is cached
  // and leaves it there.
  for (std::size_t i = 0; i < kConcatCacheEntries + 10; i++) (void)bounded.store(std::to_string(i));
  EXPECT_EQ(bounded.cached(), kConcatCacheEntries);
  (void)bounded.store(std::to_string(kConcatCacheEntries + 5));
  EXPECT_EQ(bounded.stored(), kConcatCacheEntries + 11);
  (void)bounded.store("7");
  EXPECT_EQ(bounded.stored(), kConcatCacheEntries + 11);
}

// An archive whose bodies are compressed with zstd, raw bodies allowed or not.
Options ZstdArchiveOptions(const std::string& dir, std::int64_t rawRecs) {
  // Static, because Options is given a bare pointer to the codec: it must outlive each store
  // opened with it, also across a close and reopen.
  static const auto codec = NewZSTDCodec("");
  EXPECT_TRUE(codec);
  Options o = ArchiveOptions(dir);
  o.Codec = codec->get();
  o.RawRecs = rawRecs;
  return o;
}

TEST(ConcatKeys, RawBodiesAreCompressedOnlyWhereRawIsNotAllowed) {
  auto z = NewZSTDCodec("");
  ASSERT_TRUE(z);
  const Codec* codec = z->get();
  auto seg = Segment::NewMemory(0, 1 << 16, codec);
  colMergeSource src;
  src.seg = seg;
  src.codec = codec;
  const std::string plain(300, 'r');
  std::string packed;
  codec->Compress(packed, plain);
  for (int i = 0; i < 4; i++) {
    // Even frames hold the plain body under the raw flag and odd ones its compressed form, so both
    // kinds stand for the same text and the copy must go by the flag.
    const bool raw = i % 2 == 0;
    auto at = seg->appendFlagged(static_cast<std::uint64_t>(i + 1), kNoSeg, 0, "k" + std::to_string(i),
                                 raw ? kFlagRaw : 0u, raw ? plain : packed);
    ASSERT_TRUE(at);
    src.offs.push_back(*at);
  }
  for (const bool allowRaw : {false, true}) {
    SCOPED_TRACE(allowRaw);
    bodyCompressor comp(codec, allowRaw);
    auto bodies = copyBodies(src, allowRaw, comp);
    ASSERT_TRUE(bodies);
    ASSERT_EQ(bodies->size(), 4u);
    for (int i = 0; i < 4; i++) {
      const colMergeBody& b = (*bodies)[static_cast<std::size_t>(i)];
      if (i % 2 == 1) {
        // Compressed bodies are copied as stored.
        EXPECT_EQ(b.b, packed);
        EXPECT_EQ(b.flag, 0u);
      } else if (allowRaw) {
        EXPECT_EQ(b.b, plain);
        EXPECT_EQ(b.flag, kFlagRaw);
      } else {
        EXPECT_EQ(b.flag, 0u);
        std::string buf;
        auto back = codec->Decompress(buf, b.b);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, plain);
      }
    }
    // The one raw body was compressed once for both of its frames.
    EXPECT_EQ(comp.stored(), allowRaw ? 0u : 1u);
  }
  // A frame past the segment's bytes fails the copy.
  src.offs.push_back(static_cast<std::uint32_t>(seg->used()));
  bodyCompressor comp(codec, true);
  EXPECT_FALSE(copyBodies(src, true, comp));
}

TEST(ConcatKeys, ZstdRunsJoinUnderEitherRawSetting) {
  // The store keeps no raw setting of its own; either way the run joins and
  // reads back as before.
  for (const std::int64_t setting : {std::int64_t{-1}, std::int64_t{0}}) {
    SCOPED_TRACE(setting);
    TempDir dir;
    base::FaultFs fs(base::PosixFs());
    const Options o = ZstdArchiveOptions(dir.path(), setting);
    auto c = BuildArchive(o, fs, 900, 8, false);
    ASSERT_TRUE(c);
    auto segs = ColumnarSealed(*c);
    ASSERT_GE(segs.size(), 2u);
    const answers before = Ask(*c);
    CommitAndReopen(c, o, fs, {segs[0], segs[1]}, Concat(*c, {segs[0], segs[1]}), before);
  }
}

TEST(ConcatKeys, DecompressorCachesEachStoredBody) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = MustOpen(ZstdArchiveOptions(dir.path(), -1), fs);
  ASSERT_TRUE(c);
  // Identical records: identical stored bodies.
  for (int i = 0; i < 400; i++) ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd("[ Owner = \"alice\"; Cpus = 2 ]")));
  ASSERT_TRUE(c->syncAll());
  Shard& sh = c->shard(0);
  std::shared_ptr<Segment> seg;
  {
    std::shared_lock l(sh.mu());
    for (const auto& s : sh.segs())
      if (s && s != sh.act() && s->used() > 0) seg = s;
  }
  ASSERT_NE(seg, nullptr);
  bodyDecompressor dec(*seg, seg->codec());
  int n = 0;
  walkSegFrames(*seg, seg->used(), [&](std::uint32_t off, std::uint32_t, std::uint32_t flags) {
    if (flags & kFlagNotData) return true;
    EXPECT_TRUE(dec.raw(off));
    n++;
    return true;
  });
  // Guards the next line: one decode for a single frame would say nothing about the cache. Equal
  // stored bytes give equal cache keys, so the first frame is decoded and the rest are answered
  // from memory.
  EXPECT_GT(n, 10);
  EXPECT_EQ(dec.decoded(), 1u);
  // An offset past the used bytes has no body, which must come back as nullopt.
  EXPECT_FALSE(dec.raw(static_cast<std::uint32_t>(seg->used()) + 8));
}

TEST(ConcatSide, ZonesProfilesAndCurrentTime) {
  auto z1 = std::make_shared<zoneMap>();
  (*z1)[1] = {0, 10, true};
  (*z1)[2] = {5, 6, true};
  auto z2 = std::make_shared<zoneMap>();
  (*z2)[1] = {-3, 4, false};
  // Attribute 1 is in both maps and gets the wider range, min(0, -3) = -3 to max(10, 4) = 10, and
  // loses Full because one side lacks it. Attribute 2 is dropped, since the second map gives no
  // bounds for it and a range from one side could be too narrow. A missing map leaves no join.
  const auto j = joinZones({z1, z2});
  ASSERT_NE(j, nullptr);
  ASSERT_EQ(j->size(), 1u);
  EXPECT_EQ(j->at(1).Min, -3);
  EXPECT_EQ(j->at(1).Max, 10);
  EXPECT_FALSE(j->at(1).Full);
  EXPECT_EQ(joinZones({z1, nullptr}), nullptr);

  auto p1 = std::make_shared<segProfile>();
  p1->attr = "QDate";
  p1->bucketBytes = 100;
  p1->breaks = {5, 9};
  p1->totalBytes = 250;
  p1->haveValues = true;
  p1->valueMin = 1;
  p1->valueMax = 12;
  auto p2 = std::make_shared<segProfile>(*p1);
  p2->breaks = {2, 7};
  p2->valueMax = 30;
  // The bucket sizes match, so the breaks are merged in order, the totals add up, 250 + 250 = 500,
  // and the larger maximum wins, 30 over 12. With another bucket size, as in p3, there is no
  // joined profile.
  const auto jp = joinProfiles({p1, p2});
  ASSERT_NE(jp, nullptr);
  EXPECT_EQ(jp->breaks, (std::vector<double>{2, 5, 7, 9}));
  EXPECT_EQ(jp->totalBytes, 500);
  EXPECT_EQ(jp->valueMax, 30);
  auto p3 = std::make_shared<segProfile>(*p1);
  p3->bucketBytes = 50;
  EXPECT_EQ(joinProfiles({p1, p3}), nullptr);

  auto a = Segment::NewMemory(0, 4096, IdentityCodec());
  auto b = Segment::NewMemory(1, 4096, IdentityCodec());
  auto out = Segment::NewMemory(2, 4096, IdentityCodec());
  ASSERT_TRUE(out->appendFlagged(1, kNoSeg, 0, "k", 0, "body"));
  // Two sources that define nothing leave the output proven up to its used bytes. One source with
  // ctDefines set is enough to mark the output, as out2 shows.
  ctInheritAll(*out, {a, b});
  EXPECT_FALSE(out->ctDefines.load());
  EXPECT_TRUE(ctProven(*out, out->used()));  // empty sources are proven free
  auto out2 = Segment::NewMemory(3, 4096, IdentityCodec());
  b->ctDefines.store(true);
  ctInheritAll(*out2, {a, b});
  EXPECT_TRUE(out2->ctDefines.load());
}

}  // namespace
}  // namespace rovel::collections

namespace rovel::collections {
namespace {

// Staged outputs are found by the mark in their names, so an empty list after a refusal means that
// the file was removed or not made at all.
std::vector<std::string> TmpFiles(const std::string& shardDir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(shardDir)) {
    const std::string n = e.path().filename().string();
    if (n.find("tmp-merge-") != std::string::npos) out.push_back(n);
  }
  return out;
}

TEST(ConcatSealed, CertifiedRunsJoinAndAMovedPolicyRefusesAtTheEnd) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Options o = ArchiveOptions(dir.path());
  testing::SealOwner(o);
  auto c = BuildArchive(o, fs, 900, 12);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SealsValues());
  // The seal migration certifies what it verified.
  for (int i = 0; i < 50 && !c->sealMigratePass(0, 0).Done; i++) {
  }
  (void)c->ColumnarizeSealed();
  auto segs = ColumnarSealed(*c);
  ASSERT_GE(segs.size(), 4u);
  const answers before = Ask(*c);
  const Collection::sealCapture cap = c->captureSealRewrite();
  ASSERT_TRUE(cap.captured);
  {
    // One token covers the three direct calls. The braces end it before Concat takes a token of
    // its own.
    auto maint = c->BeginMaintenance();
    // Not captured: the seal state is unknown.
    EXPECT_EQ(c->concatColumnarRun(0, {segs[0], segs[1]}, Collection::sealCapture{}), nullptr);
    // Another stamp is certified by nothing.
    Collection::sealCapture other = cap;
    other.stamp += "x";
    EXPECT_EQ(c->concatColumnarRun(0, {segs[0], segs[1]}, other), nullptr);
    // A seal generation that moved since the capture: the whole output is
    // built, then refused and its staged file removed.
    Collection::sealCapture moved = cap;
    moved.gen++;
    EXPECT_EQ(c->concatColumnarRun(0, {segs[0], segs[1]}, moved), nullptr);
    EXPECT_TRUE(TmpFiles(dir.path() + "/0").empty());
  }
  EXPECT_EQ(Ask(*c), before);
  const bool certified = colMergeSealClean(*c, 0, {segs[0], segs[1]}, cap);
  auto out = Concat(*c, {segs[0], segs[1]});
  // The migration pass certified the store.
  EXPECT_TRUE(certified);
  // colMergeSealClean gives its verdict by itself, and Concat must come to the same one: an output
  // exactly where the run is certified.
  ASSERT_EQ(out != nullptr, certified);
  CommitAndReopen(c, o, fs, {segs[0], segs[1]}, out, before);
  // The sealed values stay sealed on disk.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/0")) {
    // Reads the raw files, not the store, so the text would be found wherever it stood in the
    // clear, in a body, a column or a leftover segment.
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find("owner00"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace rovel::collections

namespace rovel::collections {
namespace {

TEST(ConcatCodecs, OnlySegmentsOfOneCodecJoin) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const Options o = ZstdArchiveOptions(dir.path(), 0);
  auto c = BuildArchive(o, fs, 900, 21);
  ASSERT_TRUE(c);
  // A trained dictionary becomes the codec of the segments sealed from now on.
  auto trained = c->RetrainDict(400);
  ASSERT_TRUE(trained) << trained.error().message();
  // New records under new keys fill segments after the retraining; those sealed before keep the
  // codec they were written with, which gives the store two codecs side by side.
  std::mt19937 rng(22);
  for (int i = 0; i < 900; i++) ASSERT_TRUE(c->Put("late" + std::to_string(i), ParseAd(coltest::JobText(rng, i, false, true))));
  ASSERT_TRUE(c->syncAll());
  (void)c->ColumnarizeSealed();
  auto segs = ColumnarSealed(*c);
  std::size_t at = 0;
  while (at + 1 < segs.size() && segs[at]->codec() == segs[at + 1]->codec()) at++;
  // at now names the last segment of the first codec, so at and at + 1 straddle the change, and at
  // + 1 and at + 2 form the pair that may join.
  ASSERT_LT(at + 2, segs.size()) << "no codec change with two segments after it";
  ASSERT_NE(segs[at]->codec(), segs[at + 1]->codec());
  const answers before = Ask(*c);
  EXPECT_EQ(Concat(*c, {segs[at], segs[at + 1]}), nullptr);
  EXPECT_TRUE(TmpFiles(dir.path() + "/0").empty());
  // Two segments of the trained codec join.
  ASSERT_EQ(segs[at + 1]->codec(), segs[at + 2]->codec());
  auto out = Concat(*c, {segs[at + 1], segs[at + 2]});
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->codec(), segs[at + 1]->codec());
  // The joined columns stay in the region codec, whatever the records' codec.
  const std::shared_ptr<const colNative> joined = out->colNative.load();
  ASSERT_NE(joined, nullptr);
  EXPECT_TRUE(joined->seg.regionCodec);
  for (const auto& b : joined->seg.blocks) EXPECT_EQ(b->codec, c->regionCodec());
  CommitAndReopen(c, o, fs, {segs[at + 1], segs[at + 2]}, out, before);
}

}  // namespace
}  // namespace rovel::collections

namespace rovel::collections {
namespace {

// Copies of a real columnar segment in memory (no checksums to break), each
// changed at one point after its payload was published: the frame checks of
// the source parse at their edges.
TEST_F(ConcatShapes, SourceFramesAtTheirEdges) {
  const std::shared_ptr<Segment>& real = segs_[0];
  const std::uint32_t rec = real->colNative.load()->rec;
  // Publishes the columnar form from intact bytes and only then hands the copy to an edit. The
  // parse thus starts from good columns and must find the change in the frames themselves.
  const auto copy = [&] {
    auto m = Segment::NewMemory(real->id(), real->capacity(), real->codec());
    std::memcpy(m->data(), real->data(), real->used());
    m->setUsedForLoad(real->used());
    EXPECT_TRUE(c_->publishColRecord(*m, rec));
    EXPECT_NE(m->colNative.load(), nullptr);
    return m;
  };
  // Skips frames that are not data, so the edits hit a record the payload lists and not a marker
  // ahead of it.
  const auto firstRecord = [](const Segment& s) -> std::uint32_t {
    std::uint64_t off = 0;
    while (LoadU32(s.data() + off + kOffFlags) & kFlagNotData) off += LoadU32(s.data() + off + kOffFrameLen);
    return static_cast<std::uint32_t>(off);
  };
  {
    auto m = copy();
    // The unedited copy must parse, or the failures below would prove nothing about the edits.
    EXPECT_TRUE(parseColMergeSource(*c_, m)) << "the copy as it is";
  }
  struct edit {
    const char* name;
    std::function<void(Segment&)> apply;
  };
  const std::vector<edit> edits = {
      {"payload record no longer at its offset",
       [&](Segment& s) { StoreU32(s.data() + rec + kOffFlags, kFlagsMarker); }},
      {"a delta record",
       [&](Segment& s) {
         const std::uint32_t off = firstRecord(s);
         StoreU32(s.data() + off + kOffFlags, LoadU32(s.data() + off + kOffFlags) | kFlagDelta);
       }},
      {"a record the payload lists read as a marker",
       [&](Segment& s) {
         const std::uint32_t off = firstRecord(s);
         StoreU32(s.data() + off + kOffFlags, kFlagsMarker);
       }},
      {"a frame length that breaks the walk",
       [&](Segment& s) {
         const std::uint32_t off = firstRecord(s);
         // Four bytes too many send the walk past the start of the next frame, so the lengths read
         // from there on are no longer those of real frames.
         StoreU32(s.data() + off + kOffFrameLen, LoadU32(s.data() + off + kOffFrameLen) + 4);
       }},
      {"the walk ending early",
       [&](Segment& s) { StoreU32(s.data() + firstRecord(s) + kOffFrameLen, 0); }},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    auto m = copy();
    e.apply(*m);
    EXPECT_FALSE(parseColMergeSource(*c_, m));
  }
}

// The merged payload names one codec for all its streams: a run whose
// sources differ only in the form of their columns is refused before
// anything is staged; the same run in one form gets as far as staging.
TEST_F(ConcatShapes, SourcesOfBothColumnFormsRefuse) {
  const std::shared_ptr<Segment>& real = segs_[1];
  const std::uint32_t rec = real->colNative.load()->rec;
  // Builds both forms from the same bytes, so the two differ in the mark alone. publishColRecord
  // runs after the payload has been rewritten, since it is what turns the bytes into the published
  // form.
  const auto copy = [&](bool olderForm) {
    auto m = Segment::NewMemory(real->id(), real->capacity(), real->codec());
    std::memcpy(m->data(), real->data(), real->used());
    m->setUsedForLoad(real->used());
    if (olderForm) {
      // The same payload without the mark, as a build before the region
      // codec wrote it (the streams are not read here).
      const std::string_view payload = recBody(std::string_view(m->data(), m->used()), rec, nullptr).body;
      auto parsed = unmarshalColPayload(
          payload, *IdentityCodec(), [this](std::string_view n) { return c_->intern().Intern(n); },
          c_->regionCodec());
      EXPECT_TRUE(parsed && parsed->regionCodec);
      if (parsed) {
        parsed->regionCodec = false;
        const std::string again = marshalColPayload(*parsed, Namer());
        EXPECT_EQ(again.size(), payload.size());
        // payload is a view into m's own buffer, so its address gives the place to write back to.
        // An equal size is required: the frame around it, with its length, is left as it was.
        if (again.size() == payload.size()) std::memcpy(m->data() + (payload.data() - m->data()), again.data(), again.size());
      }
    }
    EXPECT_TRUE(c_->publishColRecord(*m, rec));
    EXPECT_NE(m->colNative.load(), nullptr);
    if (const auto nat = m->colNative.load()) {
      EXPECT_EQ(nat->seg.regionCodec, !olderForm);
    }
    return m;
  };
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "one source of the older form" : "both of the region form");
    int staged = 0;
    // Returns null instead of a segment, so both runs end in null and the result cannot tell them
    // apart. The count does: 0 if the run was refused before staging, 1 if it got that far.
    const stageFn stage = [&staged](std::uint32_t, std::uint64_t, const Codec*) -> std::shared_ptr<Segment> {
      staged++;
      return nullptr;
    };
    auto maint = c_->BeginMaintenance();
    EXPECT_EQ(concatColumnar(*c_, 0, {segs_[0], copy(older)}, c_->captureSealRewrite(), stage), nullptr);
    EXPECT_EQ(staged, older ? 0 : 1);
  }
}

}  // namespace
}  // namespace rovel::collections
