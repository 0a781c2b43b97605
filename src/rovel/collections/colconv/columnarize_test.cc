// Columnarization against the row form it replaces: random writes, updates,
// deletes and delta records; after conversions by the pass, after a schema
// change and after a reopen, every snapshot and every key reads back as it
// did before any conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fault_fs.h"
#include "rovel/collections/colconv/group_schemas.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colconv/seal_drain.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/computed.h"
#include "rovel/collections/columnar/held.h"
#include "rovel/collections/columnar/num_col.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/index/index_read.h"
#include "rovel/collections/index/seg_profile.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/testing/canon_record.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::collections {
namespace {

using testing::ParseAd;
using testing::TempDir;

std::string Canon(const ast::Rovel& ad) { return testing::CanonRecord(ad); }

using View = std::map<std::string, std::string>;

View At(const Collection& c, const std::vector<std::uint64_t>& seqs) {
  View v;
  c.ForEachAdAt([&](std::size_t i) { return seqs[i]; },
                [&](std::string key, ast::RovelPtr ad) {
                  v[key] = Canon(*ad);
                  return true;
                });
  return v;
}

// Every shard's commit sequence now: a snapshot for At.
std::vector<std::uint64_t> CommitSeqs(const Collection& c) {
  std::vector<std::uint64_t> s;
  for (std::size_t i = 0; i < c.shardCount(); i++) s.push_back(c.shard(i).commitSeq());
  return s;
}

View Live(const Collection& c, const std::vector<std::string>& keys) {
  View v;
  for (const auto& k : keys) {
    if (auto ad = c.Get(k)) v[k] = Canon(**ad);
  }
  return v;
}

std::string JobText(std::mt19937& rng, int i) {
  std::uniform_int_distribution<int> d(0, 999);
  std::string t = "[ Owner = \"user" + std::to_string(d(rng) % 7) + "\"; Cpus = " + std::to_string(d(rng) % 16) +
                  "; Memory = " + std::to_string(d(rng) * 1000) + "; Load = " + std::to_string(d(rng)) + ".25" +
                  "; Idle = " + (d(rng) % 2 ? "true" : "false") + "; Seq = " + std::to_string(i) + "; Offset = -" +
                  std::to_string(d(rng)) + "; Req = Cpus * 2 + Memory" + "; Tags = { \"a\", \"b\" }";
  // Lists of every element kind, and one attribute whose rows mix kinds,
  // empty lists, undefined elements and values that are no list.
  const int x = d(rng);
  t += "; Ints = { " + std::to_string(x % 5) + ", 2, " + std::to_string(x) + " }";
  t += "; Reals = { 0.5, " + std::to_string(x % 9) + ".25 }";
  t += "; Flags = { true, " + std::string(x % 2 ? "false" : "undefined") + " }";
  t += "; Names = { \"n" + std::to_string(x % 11) + "\", \"N" + std::to_string(x % 3) + "\" }";
  static const char* const kVals[] = {"{ 1, 2 }", "{ \"a\", \"b\" }", "{ 1, 2.5 }", "{ }", "{ undefined }", "7",
                                      "{ 3, undefined, 4 }", "{ \"A\" }"};
  t += std::string("; Vals = ") + kVals[x % 8];
  if (d(rng) % 3 == 0) t += "; Gpus = " + std::to_string(d(rng) % 4);
  if (d(rng) % 5 == 0) t += "; Note = undefined";
  if (d(rng) % 4 == 0) t += "; Cmd = \"/bin/job" + std::to_string(d(rng)) + "\"";
  return t + " ]";
}

struct Case {
  const char* name;
  bool appendOnly;
  std::int64_t deltaMax;
  bool sealOwner = false;  // Owner sealed at rest
};

// Whether any file under dir holds text.
bool AnyFileHolds(const std::string& dir, std::string_view text) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

class Columnarize : public ::testing::TestWithParam<Case> {};

// Over every converted segment: the computed column of Req against each
// record's own evaluation, the held section against each remnant, and the
// remnant dictionaries the repeated expression and list gave.
struct extrasSeen {
  int dictBlocks = 0;
  int computed = 0;
};
extrasSeen CheckComputedAndHeld(Collection& c) {
  extrasSeen seen;
  const auto [reqID, reqKnown] = c.internTable().LookupID("Req");
  const auto [tagsID, tagsKnown] = c.internTable().LookupID("Tags");
  const auto [cpusID, cpusKnown] = c.internTable().LookupID("Cpus");
  EXPECT_TRUE(reqKnown && tagsKnown && cpusKnown);
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    for (const auto& seg : c.shard(i).segs()) {
      if (seg == nullptr) continue;
      auto nat = seg->colNative.load();
      if (nat == nullptr) continue;
      const colSegment& form = nat->seg;
      EXPECT_TRUE(form.heldBitmaps);
      auto sec = sectionSet(form);
      EXPECT_TRUE(sec && sec->second);
      const std::string_view arena(seg->data(), seg->used());
      const Codec* codec = seg->codec() != nullptr ? seg->codec() : IdentityCodec();
      std::string scratch;
      // Tags is no column: its rows come from the per-attribute walk.
      const auto [tagRows, tagsOK] = heldAttrBits(form, tagsID, {});
      EXPECT_TRUE(tagsOK);
      for (const auto& b : form.blocks) {
        seen.dictBlocks += b->remDictN > 0;
        const int f = b->schema->byID(reqID);
        for (int r = 0; r < b->n; r++) {
          const std::uint32_t off = form.offsetAt(static_cast<std::size_t>(b->segBase + r));
          auto whole = recordWireIn(nat.get(), false, arena, off, codec, scratch);
          EXPECT_TRUE(whole);
          if (!whole) continue;
          auto tree = wire::DecodeInlineRedact(*whole);
          EXPECT_TRUE(tree);
          if (!tree) continue;
          const auto row = static_cast<std::size_t>(b->segBase + r);
          EXPECT_TRUE(row / 64 < tagRows.size() && (tagRows[row / 64] >> (row % 64)) & 1);
          EXPECT_FALSE(heldAt(*b, r, cpusID));
          if (f < 0) continue;
          EXPECT_TRUE(heldKnown(*b, r, reqID));
          auto want = valueNode(Rovel::FromAST(*tree)->EvaluateAttr("Req"));
          auto got = computedNode(*b, r, f, nullptr);
          EXPECT_EQ(got, want);
          EXPECT_FALSE(valueEscaped(*b, r, f));
          seen.computed += got.has_value();
        }
      }
    }
  }
  return seen;
}

TEST_P(Columnarize, EveryRecordReadsBackAtEverySnapshot) {
  const Case& tc = GetParam();
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Options o;
  o.Shards = 2;
  o.SegmentSize = 16384;
  o.Dir = dir.path();
  o.AppendOnly = tc.appendOnly;
  o.DeltaMax = tc.deltaMax;
  if (tc.sealOwner) testing::SealOwner(o);
  // Groups without a derivation history, so that conversions carry them.
  o.GroupStabilityRuns = 1;
  auto opened = Open(o, fs);
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<Collection> c = std::move(*opened);

  std::mt19937 rng(75);
  std::vector<std::string> keys;
  std::vector<std::vector<std::uint64_t>> snaps;
  const auto snap = [&] { snaps.push_back(CommitSeqs(*c)); };
  for (int i = 0; i < 600; i++) {
    const std::string key = "job" + std::to_string(i);
    keys.push_back(key);
    ASSERT_TRUE(c->Put(key, ParseAd(JobText(rng, i))));
    if (i % 100 == 99) snap();
  }
  if (!tc.appendOnly) {
    for (int i = 0; i < 300; i++) {
      const std::string& key = keys[rng() % keys.size()];
      const int what = static_cast<int>(rng() % 3);
      if (what == 0) {
        ASSERT_TRUE(c->Delete(key));
      } else if (auto cur = c->Get(key)) {
        // A small change of a live record: a delta record where they are on.
        auto attrs = (*cur)->Attributes;
        for (auto& a : attrs) {
          if (a->Name == "Cpus") a = ParseAd("[ Cpus = " + std::to_string(rng() % 64) + " ]")->Attributes[0];
        }
        ASSERT_TRUE(c->Put(key, std::make_shared<ast::Rovel>(std::move(attrs))));
      } else {
        ASSERT_TRUE(c->Put(key, ParseAd(JobText(rng, i))));
      }
      if (i % 60 == 59) snap();
    }
  }
  for (int i = 0; i < 400; i++) ASSERT_TRUE(c->Put("late" + std::to_string(i), ParseAd(JobText(rng, i))));
  for (int i = 0; i < 400; i++) keys.push_back("late" + std::to_string(i));
  snap();
  ASSERT_TRUE(c->syncAll());

  std::vector<View> want;
  for (const auto& s : snaps) want.push_back(At(*c, s));
  const View live = Live(*c, keys);
  const auto check = [&](const char* when) {
    for (std::size_t i = 0; i < snaps.size(); i++) EXPECT_EQ(At(*c, snaps[i]), want[i]) << when << " snapshot " << i;
    // Key lookups are a mutable table's: an append-only store answers them
    // only once its sealed key indexes are published at open.
    if (!tc.appendOnly) {
      EXPECT_EQ(Live(*c, keys), live) << when;
    }
  };

  ASSERT_TRUE(c->BuildAndEnableSchemaScan(4096, 2));
  colScanReport r = c->SchemaScanReport();
  EXPECT_TRUE(r.Enabled);
  EXPECT_GT(r.SchemaFields, 4);
  EXPECT_GT(r.ColumnarSegments, 0);
  EXPECT_GE(r.SealedSegments, r.ColumnarSegments);
  EXPECT_EQ(r.StaleSegments, 0);
  ASSERT_EQ(r.BaseChanges.size(), 1u);
  EXPECT_EQ(r.BaseChanges[0].Reason, "first enable");
  ASSERT_FALSE(c->schemaScanNow()->groups.empty());
  // Live delta records are stored whole: no segment stays in row form.
  EXPECT_EQ(r.ColumnarSegments, r.SealedSegments);
  // The remnants' names: the non-scalar attributes, never a column's.
  int lists = 0, moved = 0;
  for (std::size_t i = 0; i < c->shardCount(); i++) {
    for (const auto& seg : c->shard(i).segs()) {
      if (seg == nullptr || seg->colNative.load() == nullptr) continue;
      auto form = seg->colblk.load();
      ASSERT_TRUE(form && form->remnants);
      const auto& names = form->remnants->names;
      EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
      EXPECT_NE(std::find(names.begin(), names.end(), "Req"), names.end());
      EXPECT_NE(std::find(names.begin(), names.end(), "Tags"), names.end());
      EXPECT_EQ(std::find(names.begin(), names.end(), "Cpus"), names.end());
      for (const auto& b : form->blocks) {
        ASSERT_TRUE(b->ext);
        EXPECT_GE(b->ext->listIDs.size(), 5u);
        lists++;
        if (b->ext->listMoved > 0) moved++;
      }
    }
  }
  // Every block has list columns, and lists left the remnants.
  EXPECT_GT(lists, 0);
  EXPECT_GT(moved, 0);
  // Req computes to an integer in every record: its column is exact.
  ASSERT_GE(c->schemaScanNow()->schema->byID(c->internTable().LookupID("Req").first), 0);
  const extrasSeen first = CheckComputedAndHeld(*c);
  EXPECT_GT(first.dictBlocks, 0);
  EXPECT_GT(first.computed, 0);
  auto gf = readGroupSchemaFile(fs, dir.path());
  ASSERT_TRUE(gf);
  ASSERT_EQ(gf->changes.size(), 1u);
  EXPECT_TRUE(gf->changes[0].reason.starts_with("schema (re)build: +")) << gf->changes[0].reason;
  check("after the pass");
  // Sealed values stay sealed in the remnants; no column holds them.
  if (tc.sealOwner) {
    ASSERT_TRUE(c->syncAll());
    EXPECT_FALSE(AnyFileHolds(dir.path(), "user3"));
  }

  // A schema of two fields: every converted segment is stale and is
  // converted again from its rebuilt records.
  auto st = c->schemaScanNow();
  std::vector<adField> two(st->schema->fields.begin(), st->schema->fields.begin() + 2);
  const std::int64_t before = r.ColumnarSegments;
  ASSERT_TRUE(c->installSchemaScan(std::make_shared<const adSchema>(layoutSchema(two)), {}));
  EXPECT_EQ(c->SchemaScanReport().StaleSegments, before);
  EXPECT_EQ(c->recolumnarizeStale(), before);
  r = c->SchemaScanReport();
  EXPECT_EQ(r.StaleSegments, 0);
  EXPECT_EQ(r.SchemaFields, 2);
  check("after the schema change");

  ASSERT_TRUE(c->Close());
  c.reset();
  opened = Open(o, fs);
  ASSERT_TRUE(opened) << opened.error().message();
  c = std::move(*opened);
  c->adoptPersistedSchemaScan();
  r = c->SchemaScanReport();
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.SchemaFields, 2);
  EXPECT_EQ(r.ColumnarSegments, before);
  check("after a reopen");
  // Read back from the files: held sections and remnant dictionaries.
  EXPECT_GT(CheckComputedAndHeld(*c).dictBlocks, 0);
  // Converted again after the reopen, where sealed segments find their keys
  // through their key indexes.
  std::vector<adField> three(st->schema->fields.begin(), st->schema->fields.begin() + 3);
  ASSERT_TRUE(c->installSchemaScan(std::make_shared<const adSchema>(layoutSchema(three)), {}));
  EXPECT_EQ(c->recolumnarizeStale(), before);
  check("after a conversion since the reopen");
  ASSERT_TRUE(c->Close());
}

INSTANTIATE_TEST_SUITE_P(Stores, Columnarize,
                         ::testing::Values(Case{"mutable", false, 0}, Case{"deltas", false, 8},
                                           Case{"appendonly", true, 0}, Case{"sealed", false, 8, true}),
                         [](const auto& info) { return std::string(info.param.name); });

Options DirOptions(const std::string& dir) {
  Options o;
  o.Shards = 2;
  o.SegmentSize = 16384;
  o.Dir = dir;
  return o;
}

std::unique_ptr<Collection> MustOpen(const Options& o, base::Fs& fs) {
  auto c = Open(o, fs);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

// Waits, with a generous limit, until done holds.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The value of attribute name in ad, as text; empty when absent.
const ast::Expr* ValueNode(const ast::Rovel& ad, std::string_view name) {
  for (const auto& a : ad.Attributes) {
    if (a->Name.size() == name.size() &&
        std::equal(name.begin(), name.end(), a->Name.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); }))
      return a->Value.get();
  }
  return nullptr;
}

std::string ValueOf(const ast::Rovel& ad, std::string_view name) {
  const ast::Expr* v = ValueNode(ad, name);
  return v != nullptr ? unparseExprString(v) : std::string();
}

// Every integer column of every sealed segment's copy against the record of
// its row (the store's records are never replaced); the rows counted.
std::int64_t CheckCopies(Collection& c) {
  std::int64_t rows = 0;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    for (const auto& seg : c.shard(i).segs()) {
      if (seg == nullptr || seg == c.shard(i).act() || seg->used() == 0) continue;
      auto form = seg->colblk.load();
      EXPECT_TRUE(form != nullptr);
      if (form == nullptr) continue;
      EXPECT_EQ(seg->colNative.load(), nullptr);
      const std::string_view arena(seg->data(), seg->used());
      for (const auto& b : form->blocks) {
        for (int r = 0; r < b->n; r++) {
          const std::uint32_t off = form->offsetAt(static_cast<std::size_t>(b->segBase + r));
          auto key = recKey(arena, off);
          EXPECT_TRUE(key);
          if (!key) continue;
          auto ad = c.Get(*key);
          EXPECT_TRUE(ad) << *key;
          if (!ad) continue;
          rows++;
          for (std::size_t f = 0; f < b->schema->fields.size(); f++) {
            if (b->schema->fields[f].kind != 2) continue;
            const std::string name(c.internTable().Name(b->schema->fields[f].id).first);
            const std::string want = ValueOf(**ad, name);
            // A copy leaves expressions out: such a cell is escaped and its
            // slot holds nothing to compare. An integer literal never is; a
            // negated zero is an expression that prints as one ("0").
            if (escBit(b->escapeAt(r), f)) {
              const ast::Expr* v = ValueNode(**ad, name);
              EXPECT_FALSE(v != nullptr && v->kind() == ast::NodeKind::IntegerLiteral) << *key << " " << name;
              continue;
            }
            auto got = fieldIntAt(*b, static_cast<int>(f), r, nullptr);
            if (want.empty()) {
              EXPECT_FALSE(got) << name;
            } else {
              EXPECT_TRUE(got) << name;
              if (got) {
                EXPECT_EQ(std::to_string(*got), want) << *key << " " << name;
              }
            }
          }
        }
      }
    }
  }
  return rows;
}

// With native conversion off, every sealed segment gets a column copy that
// holds its records' values, kept in its sidecar and read back at open.
TEST(ColumnCopies, EverySealedSegmentIsCoveredAndReadBackAtOpen) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Options o = DirOptions(dir.path());
  o.ColBudget = -1;
  auto c = MustOpen(o, fs);
  ASSERT_NE(c, nullptr);
  std::mt19937 rng(31);
  for (int i = 0; i < 500; i++) ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd(JobText(rng, i))));
  ASSERT_TRUE(c->BuildAndEnableSchemaScan(1000, 2));
  colScanReport r = c->SchemaScanReport();
  EXPECT_EQ(r.ColumnarSegments, 0);
  EXPECT_GT(r.SealedSegments, 2);
  EXPECT_EQ(r.CoveredSegments, r.SealedSegments);
  EXPECT_EQ(r.StaleSegments, 0);
  const std::int64_t rows = CheckCopies(*c);
  EXPECT_GT(rows, 300);
  // A copy's column section: present for a row segment, none for a
  // columnarized one.
  const auto& seg0 = c->shard(0).segs().front();
  EXPECT_FALSE(c->colBlobPreserve(*seg0).empty());
  ASSERT_TRUE(c->Close());
  c.reset();

  c = MustOpen(o, fs);
  ASSERT_NE(c, nullptr);
  r = c->SchemaScanReport();
  EXPECT_EQ(r.CoveredSegments, r.SealedSegments) << "copies read back from the sidecars";
  EXPECT_EQ(CheckCopies(*c), rows);
  c->adoptPersistedSchemaScan();
  EXPECT_EQ(c->SchemaScanReport().StaleSegments, 0);
  ASSERT_TRUE(c->Close());
  c.reset();

  // A damaged column section is left out, never trusted.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.path().extension() != ".idx") continue;
    std::string bytes;
    {
      std::ifstream in(e.path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto at = bytes.find("XLOC");
    if (at == std::string::npos || at + 40 >= bytes.size()) continue;
    bytes[at + 30] = static_cast<char>(bytes[at + 30] ^ 0x5A);
    std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << bytes;
  }
  c = MustOpen(o, fs);
  ASSERT_NE(c, nullptr);
  r = c->SchemaScanReport();
  EXPECT_GT(r.SealedSegments, 0);
  EXPECT_EQ(r.CoveredSegments, 0);
  for (int i = 0; i < 500; i += 23) EXPECT_TRUE(c->Get("k" + std::to_string(i))) << i;
  ASSERT_TRUE(c->Close());
}

// The compressed streams of a block as stored, by name.
std::vector<std::pair<const char*, std::string_view>> PackedStreams(const columnarBlock& b) {
  std::vector<std::pair<const char*, std::string_view>> out = {
      {"cold numbers", b.bytes(b.coldNumCompS)},  {"strings", b.bytes(b.strCompS)},
      {"cold tails", b.bytes(b.coldCompS)},       {"string dictionary", b.bytes(b.strDictCompS)},
      {"string codes", b.bytes(b.strCodeCompS)},  {"remnant dictionary", b.bytes(b.remDictCompS)}};
  if (b.ext) out.emplace_back("lists", b.ext->listComp);
  return out;
}

struct regionSeen {
  int blocks = 0;
  int streams = 0;
  int dictSegments = 0;  // converted segments whose record codec has a dictionary
};

// Every converted segment's columns: marked as the region codec's in the
// payload (a reader without that codec refuses them), read with it, and each
// compressed stream plain zstd, which no record dictionary is needed for.
regionSeen CheckRegionColumns(Collection& c, const std::string& when) {
  SCOPED_TRACE(when);
  regionSeen seen;
  auto plain = NewZSTDCodec({});
  EXPECT_TRUE(plain);
  if (!plain) return seen;
  std::string buf;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    for (const auto& seg : c.shard(i).segs()) {
      if (seg == nullptr) continue;
      const std::shared_ptr<const colNative> nat = seg->colNative.load();
      if (nat == nullptr) continue;
      EXPECT_TRUE(nat->seg.regionCodec);
      const ZstdCodec* rec = AsZstd(seg->codec());
      if (rec != nullptr && rec->hasDict()) seen.dictSegments++;
      const std::string_view arena(seg->data(), seg->used());
      const std::string_view payload = recBody(arena, nat->rec, nullptr).body;
      auto names = wire::NewInternTable();
      const colInterner internOf = [&names](std::string_view n) { return names->Intern(n); };
      auto refused = unmarshalColPayload(payload, *IdentityCodec(), internOf);
      EXPECT_FALSE(refused);
      if (!refused) {
        EXPECT_TRUE(base::Is(refused.error(), ErrColPayloadVersion)) << refused.error().message();
      }
      for (const auto& b : nat->seg.blocks) {
        seen.blocks++;
        EXPECT_EQ(b->codec, c.regionCodec());
        for (const auto& [name, bytes] : PackedStreams(*b)) {
          if (bytes.empty()) continue;
          seen.streams++;
          EXPECT_TRUE((*plain)->Decompress(buf, bytes)) << name;
        }
        for (std::uint32_t k = 0; k < 8; k++) EXPECT_TRUE(b->stream(nullptr, k)) << "stream " << k;
      }
    }
  }
  return seen;
}

// The keys of the records each query matches.
using Matched = std::vector<std::multiset<std::string>>;

Matched MatchedKeys(Collection& c, const std::vector<std::shared_ptr<const vm::Query>>& queries, bool planned) {
  Matched out;
  for (const auto& q : queries) {
    std::multiset<std::string> keys;
    const auto collect = [&keys](std::string_view key, std::string_view) {
      keys.emplace(key);
      return true;
    };
    if (planned) {
      ScanStats stats;
      queryPlan plan = newQueryPlan(c, q, &stats, false);
      readPlan rp = planReadQuery(c, plan);
      EXPECT_TRUE(runQuery(c, collect, plan, rp));
    } else {
      // Every record judged on its own bytes.
      for (std::size_t sh = 0; sh < c.shardCount(); sh++) EXPECT_TRUE(scanShard(c, sh, collect, ScanPlan{q, false, nullptr, true}));
    }
    out.push_back(std::move(keys));
  }
  return out;
}

// Columns are compressed with the store's region codec (plain zstd), not
// with the record codec of their segment: segments written under a trained
// dictionary get columns that need no dictionary, a retrain of the record
// dictionary and a reopen leave every block readable, and queries answer
// as a scan of the rows did before any conversion.
TEST(RegionCodec, ColumnsOutliveARetrainedRecordDictionary) {
  TempDir dir;
  Options o = DirOptions(dir.path());
  o.AppendOnly = true;
  auto c = MustOpen(o, base::PosixFs());
  ASSERT_NE(c, nullptr);
  std::mt19937 rng(57);
  for (int i = 0; i < 400; i++) ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd(JobText(rng, i))));
  // Later segments store their records with a trained dictionary.
  ASSERT_TRUE(c->RetrainDict(0));
  const ZstdCodec* trained = AsZstd(c->codec());
  ASSERT_TRUE(trained != nullptr && trained->hasDict());
  for (int i = 400; i < 800; i++) ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd(JobText(rng, i))));
  ASSERT_TRUE(c->syncAll());
  std::vector<std::shared_ptr<const vm::Query>> queries;
  for (const char* text : {"Cpus < 8 && Owner != \"user3\"", "Owner == \"user3\"", "Memory > 500000 && Idle == true",
                           "Cmd == \"/bin/job7\" || Gpus == 2"}) {
    auto q = vm::Parse(text);
    ASSERT_TRUE(q) << text;
    queries.push_back(*q);
  }
  const Matched want = MatchedKeys(*c, queries, false);
  for (const auto& m : want) EXPECT_FALSE(m.empty());
  View all;
  c->ForEachAd([&](std::string key, ast::RovelPtr ad) {
    all[key] = Canon(*ad);
    return true;
  });
  ASSERT_EQ(all.size(), 800u);

  ASSERT_TRUE(c->BuildAndEnableSchemaScan(4096, 2));
  ASSERT_GT(c->SchemaScanReport().ColumnarSegments, 2);
  const auto check = [&](Collection& s, const std::string& when) {
    const regionSeen seen = CheckRegionColumns(s, when);
    EXPECT_GT(seen.blocks, 2) << when;
    EXPECT_GT(seen.streams, seen.blocks) << when;
    EXPECT_GT(seen.dictSegments, 0) << when << ": no converted segment holds records of the trained dictionary";
    EXPECT_EQ(MatchedKeys(s, queries, false), want) << when;
    EXPECT_EQ(MatchedKeys(s, queries, true), want) << when;
    View now;
    s.ForEachAd([&](std::string key, ast::RovelPtr ad) {
      now[key] = Canon(*ad);
      return true;
    });
    EXPECT_EQ(now, all) << when;
  };
  check(*c, "converted");
  // A new record dictionary: appends use it, the columns need neither.
  ASSERT_TRUE(c->RetrainDict(0));
  EXPECT_NE(c->codec(), trained);
  check(*c, "retrained");
  ASSERT_TRUE(c->Close());
  c.reset();
  c = MustOpen(o, base::PosixFs());
  ASSERT_NE(c, nullptr);
  c->adoptPersistedSchemaScan();
  check(*c, "retrained and reopened");
  ASSERT_TRUE(c->Close());
}

// Remnant dictionaries store the repeated expression and list once per
// block: converted segments take fewer bytes, and none are made when the
// setting is negative. The same records either way.
TEST(RemnantDictionaries, ConvertedSegmentsShrink) {
  std::int64_t bytes[2] = {0, 0};
  std::int64_t dicts[2] = {0, 0};
  std::vector<View> views;
  for (int off = 0; off < 2; off++) {
    TempDir dir;
    base::FaultFs fs(base::PosixFs());
    Options o = DirOptions(dir.path());
    o.RemDict = off ? -1 : 0;
    auto c = MustOpen(o, fs);
    ASSERT_NE(c, nullptr);
    std::mt19937 rng(112);
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; i++) {
      keys.push_back("k" + std::to_string(i));
      ASSERT_TRUE(c->Put(keys.back(), ParseAd(JobText(rng, i))));
    }
    ASSERT_TRUE(c->BuildAndEnableSchemaScan(4096, 2));
    ASSERT_GT(c->SchemaScanReport().ColumnarSegments, 0);
    for (std::size_t i = 0; i < c->shardCount(); i++) {
      for (const auto& seg : c->shard(i).segs()) {
        if (seg == nullptr) continue;
        auto nat = seg->colNative.load();
        if (nat == nullptr) continue;
        bytes[off] += static_cast<std::int64_t>(seg->used());
        for (const auto& b : nat->seg.blocks) dicts[off] += b->remDictN > 0;
      }
    }
    views.push_back(Live(*c, keys));
    ASSERT_TRUE(c->Close());
  }
  EXPECT_GT(dicts[0], 0);
  EXPECT_EQ(dicts[1], 0);
  EXPECT_LT(bytes[0], bytes[1]);
  EXPECT_EQ(views[0], views[1]);
  std::cout << "converted segment bytes: with remnant dictionaries " << bytes[0] << ", without " << bytes[1]
            << "\n";
}

// Remnants the codec does not shrink are stored as they are, and the payload
// says so; the records read back as written, also after a reopen.
TEST(RawRemnants, SmallRemnantsAreStoredAsTheyAre) {
  auto codec = NewZSTDCodec("");
  ASSERT_TRUE(codec);
  TempDir dir;
  Options o = DirOptions(dir.path());
  o.Codec = codec->get();
  auto c = MustOpen(o, base::PosixFs());
  ASSERT_NE(c, nullptr);
  std::mt19937 rng(113);
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; i++) {
    keys.push_back("k" + std::to_string(i));
    std::string text = JobText(rng, i);
    // Some remnants keep a long list of two kinds, which compresses.
    if (i % 10 == 0) text.insert(text.size() - 2, "; Mixed = { " + std::to_string(i) + ", \"" + std::string(200, 'x') + "\" }");
    ASSERT_TRUE(c->Put(keys.back(), ParseAd(text)));
  }
  const View want = Live(*c, keys);
  ASSERT_TRUE(c->BuildAndEnableSchemaScan(4096, 2));
  ASSERT_GT(c->SchemaScanReport().ColumnarSegments, 0);
  std::int64_t raw = 0, frames = 0;
  for (std::size_t i = 0; i < c->shardCount(); i++) {
    for (const auto& seg : c->shard(i).segs()) {
      if (seg == nullptr) continue;
      auto nat = seg->colNative.load();
      if (nat == nullptr) continue;
      std::int64_t segRaw = 0;
      for (std::size_t row = 0; row < nat->seg.rows(); row++) {
        const std::uint32_t flags = LoadU32(seg->data() + nat->seg.offsetAt(row) + kOffFlags);
        frames++;
        segRaw += (flags & kFlagRaw) ? 1 : 0;
      }
      raw += segRaw;
      EXPECT_EQ(nat->seg.rawRecords, segRaw > 0);
      EXPECT_FALSE(c->segStale(*seg, *c->schemaScanNow()));
    }
  }
  EXPECT_GT(raw, 0);
  EXPECT_LT(raw, frames) << "some remnants still shrink";
  EXPECT_EQ(Live(*c, keys), want);
  ASSERT_TRUE(c->Close());
  c = MustOpen(o, base::PosixFs());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Live(*c, keys), want) << "reopened";
  ASSERT_TRUE(c->Close());
}

// A computed value too wide for its column is kept as a misfit. The lag
// check counts it as computed: the segments holding one are not converted
// again by the re-conversion pass, pass after pass.
TEST(ComputedColumns, MisfitsDoNotMakeASegmentLag) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Options o = DirOptions(dir.path());
  auto c = MustOpen(o, fs);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 600; i++) {
    const std::string big = i % 50 == 7 ? " * 1000000000000" : "";
    ASSERT_TRUE(c->Put("k" + std::to_string(i),
                       ParseAd("[ Cpus = " + std::to_string(i % 16) + "; Seq = " + std::to_string(i) +
                               "; Req = Cpus * 2" + big + " ]")));
  }
  ASSERT_TRUE(c->BuildAndEnableSchemaScan(4096, 2));
  ASSERT_GT(c->SchemaScanReport().ColumnarSegments, 0);
  const std::uint32_t req = c->internTable().LookupID("Req").first;
  int misfits = 0, segs = 0;
  for (std::size_t i = 0; i < c->shardCount(); i++) {
    for (const auto& seg : c->shard(i).segs()) {
      if (seg == nullptr || seg->colNative.load() == nullptr) continue;
      segs++;
      for (const auto& b : seg->colNative.load()->seg.blocks) {
        const int f = b->schema->byID(req);
        ASSERT_GE(f, 0);
        if (const computedCol* col = computedColOf(*b, f)) misfits += static_cast<int>(col->misRecs.size() / 4);
      }
      EXPECT_FALSE(computedBehind(*c, *seg));
    }
  }
  EXPECT_GT(misfits, 0);
  EXPECT_EQ(c->recolumnarizeStale(), 0);
  EXPECT_EQ(c->recolumnarizeStale(), 0);
  for (int i = 0; i < 600; i += 7) {
    auto ad = c->Get("k" + std::to_string(i));
    ASSERT_TRUE(ad);
    EXPECT_EQ(Rovel::FromAST(*ad)->EvaluateAttr("Req").String(),
              std::to_string((i % 16) * 2 * (i % 50 == 7 ? 1000000000000LL : 1)));
  }
  ASSERT_TRUE(c->Close());
}

// A re-conversion that fails leaves the segment alone under that mode; a new
// mode tries it again.
TEST(ColumnarizeConverge, AFailedReconversionWaitsForTheNextMode) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = MustOpen(DirOptions(dir.path()), fs);
  ASSERT_NE(c, nullptr);
  std::mt19937 rng(5);
  for (int i = 0; i < 400; i++) ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd(JobText(rng, i))));
  ASSERT_TRUE(c->BuildAndEnableSchemaScan(1000, 2));
  const std::int64_t converted = c->SchemaScanReport().ColumnarSegments;
  ASSERT_GT(converted, 0);
  stopColSeal(*c);
  auto st = c->schemaScanNow();
  const auto prefix = [&](std::size_t n) {
    std::vector<adField> f(st->schema->fields.begin(), st->schema->fields.begin() + static_cast<std::ptrdiff_t>(n));
    return std::make_shared<const adSchema>(layoutSchema(f));
  };
  ASSERT_TRUE(c->installSchemaScan(prefix(2), {}));
  EXPECT_EQ(c->SchemaScanReport().StaleSegments, converted);
  fs.FailCalls(base::FaultFs::Op::kOpen, EIO);
  EXPECT_EQ(c->recolumnarizeStale(), 0);
  fs.Heal();
  EXPECT_EQ(c->SchemaScanReport().StaleSegments, 0);
  EXPECT_EQ(c->recolumnarizeStale(), 0) << "tried again under the same mode";
  ASSERT_TRUE(c->installSchemaScan(prefix(3), {}));
  EXPECT_EQ(c->SchemaScanReport().StaleSegments, converted);
  EXPECT_EQ(c->recolumnarizeStale(), converted);
  EXPECT_EQ(c->SchemaScanReport().StaleSegments, 0);
  ASSERT_TRUE(c->Close());
}

// The drift and agreement reports: nothing for an empty table; one
// derivation is its own first and last; a group derived from the segments
// of the first load only agrees in that share of the segments.
TEST(GroupReports, DriftAndAgreement) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Options o = DirOptions(dir.path());
  o.Shards = 1;
  auto c = MustOpen(o, fs);
  ASSERT_NE(c, nullptr);
  const groupAgreementReport none = GroupSchemaAgreementReport(*c, 100, 0);
  EXPECT_EQ(none.segments, 0);
  EXPECT_TRUE(none.perGroup.empty());
  EXPECT_FALSE(readGroupSchemaFile(fs, dir.path())) << "an empty table records nothing";
  EXPECT_EQ(GroupSchemaDriftReport(*c).derivations, 0);

  // The first load: one record in three holds GpuA and GpuB together.
  const auto put = [&](int i, bool gpus) {
    std::string t = "[ Owner = \"owner" + std::to_string(i % 5) + "\"; Seq = " + std::to_string(i) +
                    "; Cpus = " + std::to_string(i % 8);
    if (gpus && i % 3 == 0) t += "; GpuA = " + std::to_string(i % 4) + "; GpuB = \"model" + std::to_string(i % 2) + "\"";
    return c->Put("k" + std::to_string(i), ParseAd(t + " ]"));
  };
  int i = 0;
  for (; i < 600; i++) ASSERT_TRUE(put(i, true));
  const groupDerivation d = GroupSchemasReport(*c, 0, 0);
  ASSERT_FALSE(d.groups.empty());
  EXPECT_EQ(d.groups[0].attrs, (std::vector<std::string>{"GpuA", "GpuB"}));
  groupDriftReport dr = GroupSchemaDriftReport(*c);
  EXPECT_EQ(dr.derivations, 1);
  EXPECT_EQ(dr.firstUnix, dr.lastUnix);
  EXPECT_GT(dr.firstUnix, 0);
  EXPECT_EQ(dr.retained, dr.ofFirst);
  EXPECT_EQ(dr.ofFirst, static_cast<std::int64_t>(d.groups.size()));

  // A reopen starts a fresh segment: the second load's segments hold no GPU.
  ASSERT_TRUE(c->Close());
  c.reset();
  c = MustOpen(o, fs);
  ASSERT_NE(c, nullptr);
  const auto nonEmpty = [&] {
    std::int64_t n = 0;
    for (const auto& seg : c->shard(0).segs()) n += seg != nullptr && seg->used() > 0 ? 1 : 0;
    return n;
  };
  const std::int64_t first = nonEmpty();
  ASSERT_GT(first, 1);
  for (; i < 900; i++) ASSERT_TRUE(put(i, false));
  const std::int64_t total = nonEmpty();
  ASSERT_GT(total, first);
  const groupAgreementReport a = GroupSchemaAgreementReport(*c, 4096, 0);
  EXPECT_EQ(a.segments, total);
  ASSERT_FALSE(a.perGroup.empty());
  EXPECT_DOUBLE_EQ(a.perGroup[0], static_cast<double>(first) / static_cast<double>(total));
  auto f = readGroupSchemaFile(fs, dir.path());
  ASSERT_TRUE(f && f->lastAgreement);
  EXPECT_EQ(f->lastAgreement->segments, total);
  ASSERT_FALSE(f->lastAgreement->groups.empty());
  EXPECT_EQ(f->lastAgreement->groups[0].first, (std::vector<std::string>{"GpuA", "GpuB"}));
  dr = GroupSchemaDriftReport(*c);
  EXPECT_EQ(dr.derivations, 2);
  EXPECT_EQ(dr.retained, 1) << "the GPU group is still derived from the whole table";
  // No samples per segment: a derivation, but nothing measured or saved.
  const groupAgreementReport zero = GroupSchemaAgreementReport(*c, -1, 0);
  EXPECT_EQ(zero.segments, 0);
  EXPECT_EQ(GroupSchemaDriftReport(*c).derivations, 3);
  EXPECT_EQ(readGroupSchemaFile(fs, dir.path())->lastAgreement->segments, total);
  ASSERT_TRUE(c->Close());
}

// Under interning first the seal hook converts nothing: the appender interns
// the sealed segments, then hands them to the drain itself.
TEST(ColumnarizeAtSeal, InterningFirstLeavesTheSealedSegmentsToTheAppender) {
  TempDir dir;
  Options o = DirOptions(dir.path());
  o.AppendOnly = true;
  o.InternAtSeal = true;
  auto c = MustOpen(o, base::PosixFs());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(internFirst(*c));
  std::mt19937 rng(17);
  std::map<std::string, std::string> want;
  const auto put = [&](const std::string& key, int i) {
    auto ad = ParseAd(JobText(rng, i));
    want[key] = Canon(*ad);
    return static_cast<bool>(c->Put(key, ad));
  };
  for (int i = 0; i < 300; i++) ASSERT_TRUE(put("a" + std::to_string(i), i));
  ASSERT_TRUE(c->BuildAndEnableSchemaScan(1000, 2));
  ASSERT_TRUE(c->columnarModeOn());
  const std::int64_t converted = colSealConverted();
  for (int i = 0; i < 600; i++) ASSERT_TRUE(put("b" + std::to_string(i), i));
  EXPECT_EQ(colSealConverted(), converted);
  bool queued = false;
  for (std::size_t i = 0; i < c->shardCount(); i++) queued |= c->shard(i).colSealPending.load();
  EXPECT_TRUE(queued) << "the sealed segments wait for the appender";
  c->InternSealed();
  EXPECT_GT(c->lastResealCount(), 0);
  columnarizeAtSealNow(*c);
  for (std::size_t i = 0; i < c->shardCount(); i++) {
    for (const auto& seg : c->shard(i).segs()) {
      if (seg == nullptr || seg == c->shard(i).act() || seg->used() == 0 || seg->colNative.load() != nullptr) continue;
      EXPECT_NE(seg->dict.load(), nullptr) << "a sealed row segment left with inline names";
    }
  }
  std::map<std::string, std::string> got;
  c->ForEachAd([&](std::string key, ast::RovelPtr ad) {
    got[key] = Canon(*ad);
    return true;
  });
  EXPECT_EQ(got, want);
  ASSERT_TRUE(c->Close());
}

// Segments sealed while the columnar mode is on are converted by the drain;
// once the drain is stopped, what seals later stays in row form.
TEST(ColumnarizeAtSeal, TheDrainConvertsWhatSealsUntilItStops) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const Options o = DirOptions(dir.path());
  auto c = MustOpen(o, fs);
  ASSERT_NE(c, nullptr);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; i++) ASSERT_TRUE(c->Put("a" + std::to_string(i), ParseAd(JobText(rng, i))));
  ASSERT_TRUE(c->BuildAndEnableSchemaScan(1000, 2));
  const std::int64_t first = c->SchemaScanReport().ColumnarSegments;
  ASSERT_GT(first, 0);
  for (int i = 0; i < 600; i++) ASSERT_TRUE(c->Put("b" + std::to_string(i), ParseAd(JobText(rng, i))));
  ASSERT_TRUE(WaitFor([&] {
    const colScanReport r = c->SchemaScanReport();
    return r.ColumnarSegments == r.SealedSegments;
  })) << c->SchemaScanReport().ColumnarSegments
      << " of " << c->SchemaScanReport().SealedSegments;
  EXPECT_GT(c->SchemaScanReport().ColumnarSegments, first);
  for (int i = 0; i < 600; i += 37) {
    auto ad = c->Get("b" + std::to_string(i));
    ASSERT_TRUE(ad) << i;
    EXPECT_NE(Canon(**ad).find("seq=" + std::to_string(i) + ";"), std::string::npos);
  }

  stopColSeal(*c);
  stopColSeal(*c);  // a second stop returns at once
  const std::int64_t converted = colSealConverted();
  const std::int64_t before = c->SchemaScanReport().SealedSegments;
  for (int i = 0; i < 600; i++) ASSERT_TRUE(c->Put("c" + std::to_string(i), ParseAd(JobText(rng, i))));
  // The hand-over runs in the writer: a dropped one has left nothing behind.
  const colScanReport r = c->SchemaScanReport();
  EXPECT_GT(r.SealedSegments, before);
  EXPECT_LT(r.ColumnarSegments, r.SealedSegments);
  EXPECT_EQ(colSealConverted(), converted);
  for (std::size_t i = 0; i < c->shardCount(); i++) {
    for (const auto& seg : c->shard(i).segs()) {
      if (seg) {
        EXPECT_FALSE(colSealPendingSeg(*c, *seg));
      }
    }
  }
  ASSERT_TRUE(c->Close());
}

// Stores in memory name attributes by id and have no sidecars: conversion
// by the pass and by the drain keeps every record, and with a categorical
// index (the store then seals its indexes in RAM) the replacement has a
// posting index that answers for it at once. Copies of segments the mode
// does not convert hold their records' values.
struct MemCase {
  const char* name;
  bool indexed;
  std::int64_t budget;
};
class MemoryStores : public ::testing::TestWithParam<MemCase> {};

TEST_P(MemoryStores, ConvertWithTheirRecordsAndIndexes) {
  const MemCase& tc = GetParam();
  Options o;
  o.Shards = 2;
  o.SegmentSize = 16384;
  o.ColBudget = tc.budget;
  if (tc.indexed) {
    o.CategoricalAttrs = {"Owner"};
    o.ZoneAttrs = {"Memory"};
  }
  auto made = Collection::New(std::move(o));
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<Collection> c = std::move(*made);
  EXPECT_EQ(c->sealsRAM(), tc.indexed);
  std::mt19937 rng(41);
  std::vector<std::string> keys;
  std::vector<std::vector<std::uint64_t>> snaps;
  const auto snap = [&] { snaps.push_back(CommitSeqs(*c)); };
  for (int i = 0; i < 500; i++) {
    keys.push_back("m" + std::to_string(i));
    ASSERT_TRUE(c->Put(keys.back(), ParseAd(JobText(rng, i))));
    if (i % 100 == 99) snap();
  }
  // CheckCopies compares with the current records: the copies case keeps
  // every record as first written.
  for (int i = 0; i < (tc.budget < 0 ? 0 : 150); i++) {
    const std::string& key = keys[rng() % keys.size()];
    if (rng() % 2) {
      ASSERT_TRUE(c->Delete(key));
    } else {
      ASSERT_TRUE(c->Put(key, ParseAd(JobText(rng, i))));
    }
  }
  snap();
  std::vector<View> want;
  for (const auto& s : snaps) want.push_back(At(*c, s));
  const View live = Live(*c, keys);
  // The arenas a conversion replaces are freed: nothing keeps them once
  // their readers are gone. Checked where zone maps are kept: without them
  // the store's zone queue keeps every sealed segment it was given.
  std::vector<std::weak_ptr<Segment>> sealed;
  for (std::size_t i = 0; i < c->shardCount(); i++) {
    for (const auto& seg : c->shard(i).segs()) {
      if (seg && seg != c->shard(i).act() && seg->used() > 0) sealed.push_back(seg);
    }
  }
  ASSERT_TRUE(c->BuildAndEnableSchemaScan(1000, 2));
  colScanReport r = c->SchemaScanReport();
  EXPECT_GE(r.SealedSegments, 2);
  if (tc.budget >= 0 && tc.indexed) {
    for (const auto& w : sealed) EXPECT_TRUE(w.expired());
  }
  if (tc.budget < 0) {
    EXPECT_EQ(r.ColumnarSegments, 0);
    EXPECT_EQ(r.CoveredSegments, r.SealedSegments);
    EXPECT_GT(CheckCopies(*c), 200);
  } else {
    EXPECT_EQ(r.ColumnarSegments, r.SealedSegments);
  }
  for (std::size_t i = 0; i < snaps.size(); i++) EXPECT_EQ(At(*c, snaps[i]), want[i]) << "snapshot " << i;
  EXPECT_EQ(Live(*c, keys), live);

  // Segments that seal from now on go through the drain.
  for (int i = 0; i < 400; i++) {
    keys.push_back("n" + std::to_string(i));
    ASSERT_TRUE(c->Put(keys.back(), ParseAd(JobText(rng, i))));
  }
  if (tc.budget >= 0) {
    ASSERT_TRUE(WaitFor([&] {
      r = c->SchemaScanReport();
      return r.ColumnarSegments == r.SealedSegments;
    })) << r.ColumnarSegments << " of " << r.SealedSegments;
  }
  const View after = Live(*c, keys);
  EXPECT_EQ(after.size(), live.size() + 400);
  for (const auto& [k, v] : live) EXPECT_EQ(after.at(k), v) << k;

  if (tc.indexed && tc.budget >= 0) {
    const IndexSpecPtr defs = c->spec();
    ASSERT_FALSE(defs->catIDs.empty());
    std::int64_t indexed = 0;
    for (std::size_t i = 0; i < c->shardCount(); i++) {
      const Shard& sh = c->shard(i);
      for (const auto& seg : sh.segs()) {
        if (seg == nullptr || seg == sh.act() || seg->used() == 0) continue;
        ASSERT_NE(seg->colNative.load(), nullptr);
        auto idx = seg->idx.load();
        ASSERT_NE(idx, nullptr) << "shard " << i << " segment " << seg->id();
        EXPECT_EQ(idx->coveredUpto(), seg->used());
        indexed += static_cast<std::int64_t>(idx->catValueCount(defs->catIDs[0], "user3").value_or(0));
      }
    }
    EXPECT_GT(indexed, 0);
  }
  ASSERT_TRUE(c->Close());
}

INSTANTIATE_TEST_SUITE_P(Stores, MemoryStores,
                         ::testing::Values(MemCase{"plain", false, 0}, MemCase{"indexed", true, 0},
                                           MemCase{"copies", true, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A conversion that fails at any file-system call, followed by a crash that
// loses everything not yet synced: reopened, every record is there once.
TEST(ColumnarizeCrash, EveryRecordOnceAfterAFailureAtAnyCall) {
  TempDir base;
  const Options seed = DirOptions(base.path());
  std::map<std::string, std::string> want;
  {
    auto c = MustOpen(seed, base::PosixFs());
    ASSERT_NE(c, nullptr);
    std::mt19937 rng(11);
    for (int i = 0; i < 500; i++) {
      const std::string key = "k" + std::to_string(i);
      auto ad = ParseAd(JobText(rng, i));
      want[key] = Canon(*ad);
      ASSERT_TRUE(c->Put(key, ad));
    }
    ASSERT_TRUE(c->Close());
  }
  using Op = base::FaultFs::Op;
  int runs = 0;
  for (Op op :
       {Op::kOpen, Op::kWrite, Op::kFallocate, Op::kFsync, Op::kMsync, Op::kRename, Op::kUnlink, Op::kSyncDir}) {
    for (int skip = 0; skip < 200; skip++) {
      TempDir dir;
      std::filesystem::copy(base.path(), dir.path(), std::filesystem::copy_options::recursive);
      base::FaultFs fs(base::PosixFs());
      const Options o = DirOptions(dir.path());
      bool failed = false;
      {
        auto c = MustOpen(o, fs);
        ASSERT_NE(c, nullptr);
        const int calls = fs.Calls(op);
        fs.FailCalls(op, EIO, skip);
        (void)c->BuildAndEnableSchemaScan(1000, 2);
        failed = fs.Calls(op) > calls + skip;
        // Without a failure every sealed segment was converted.
        if (!failed) {
          const colScanReport r = c->SchemaScanReport();
          EXPECT_GT(r.ColumnarSegments, 0) << static_cast<int>(op);
          EXPECT_EQ(r.ColumnarSegments, r.SealedSegments) << static_cast<int>(op);
        }
        // A crash: the store goes without closing.
        c.reset();
      }
      fs.Heal();
      fs.DropUnsynced();
      runs++;
      auto c = MustOpen(o, fs);
      ASSERT_NE(c, nullptr) << static_cast<int>(op) << " " << skip;
      std::map<std::string, std::string> got;
      int seen = 0;
      c->ForEachAd([&](std::string key, ast::RovelPtr ad) {
        seen++;
        got[key] = Canon(*ad);
        return true;
      });
      EXPECT_EQ(seen, static_cast<int>(want.size())) << static_cast<int>(op) << " " << skip;
      EXPECT_EQ(got, want) << static_cast<int>(op) << " " << skip;
      for (int i = 0; i < 500; i += 41) EXPECT_TRUE(c->Get("k" + std::to_string(i))) << i;
      ASSERT_TRUE(c->Close());
      if (!failed) break;
    }
  }
  EXPECT_GT(runs, 8);
}

// The whole-store rewrites of an archive store, failing at any file-system
// call and then crashing with everything unsynced lost: reopened, every
// record is there once and its key finds it.
struct ResealCase {
  const char* name;
  bool intern;
  bool store = false;  // through the store's Rewrite, which reseals and then columnarizes
};

// An archive of 400 generated records in base, and the keys it finds (those
// of its sealed segments).
struct archiveSeed {
  TempDir base;
  Options opts;
  std::map<std::string, std::string> want;
  std::vector<std::string> findable;
};

void SeedArchive(archiveSeed& a, unsigned seed) {
  a.opts = DirOptions(a.base.path());
  a.opts.AppendOnly = true;
  {
    auto c = MustOpen(a.opts, base::PosixFs());
    ASSERT_NE(c, nullptr);
    std::mt19937 rng(seed);
    for (int i = 0; i < 400; i++) {
      const std::string key = "k" + std::to_string(i);
      auto ad = ParseAd(JobText(rng, i));
      a.want[key] = Canon(*ad);
      ASSERT_TRUE(c->Put(key, ad));
    }
    ASSERT_TRUE(c->Close());
  }
  auto c = MustOpen(a.opts, base::PosixFs());
  ASSERT_NE(c, nullptr);
  for (const auto& [k, v] : a.want) {
    if (c->Get(k)) a.findable.push_back(k);
  }
  ASSERT_TRUE(c->Close());
  ASSERT_GT(a.findable.size(), 200u);
}

// A copy of the seeded archive in dir, opened with these options.
Options CopyOf(const archiveSeed& a, const TempDir& dir) {
  std::filesystem::copy(a.base.path(), dir.path(), std::filesystem::copy_options::recursive);
  Options o = a.opts;
  o.Dir = dir.path();
  return o;
}

// Every record once, as written, and every findable key found.
void ExpectWhole(Collection& c, const std::map<std::string, std::string>& want,
                 const std::vector<std::string>& findable, const std::string& label) {
  std::map<std::string, std::string> got;
  int seen = 0;
  c.ForEachAd([&](std::string key, ast::RovelPtr ad) {
    seen++;
    got[key] = Canon(*ad);
    return true;
  });
  EXPECT_EQ(seen, static_cast<int>(want.size())) << label;
  EXPECT_EQ(got, want) << label;
  for (const auto& k : findable) {
    auto ad = c.Get(k);
    ASSERT_TRUE(ad) << label << " " << k;
    EXPECT_EQ(Canon(**ad), want.at(k)) << label << " " << k;
  }
}

// The records the pass reports rewritten (Len before it), or -1 for the
// passes that report none.
std::int64_t RunRewrite(Collection& c, const ResealCase& tc) {
  if (tc.store) {
    auto n = c.Rewrite();
    return n ? *n : -1;
  }
  if (tc.intern) {
    c.InternSealed();
  } else {
    c.resealAppendOnly(c.codec());
  }
  return -1;
}

class ResealCrash : public ::testing::TestWithParam<ResealCase> {};

TEST_P(ResealCrash, EveryRecordOnceAfterAFailureAtAnyCall) {
  const ResealCase& tc = GetParam();
  archiveSeed seed;
  SeedArchive(seed, 19);
  if (HasFatalFailure()) return;
  using Op = base::FaultFs::Op;
  int runs = 0, clean = 0;
  for (Op op :
       {Op::kOpen, Op::kWrite, Op::kFallocate, Op::kFsync, Op::kMsync, Op::kRename, Op::kUnlink, Op::kSyncDir}) {
    for (int skip = 0; skip < 200; skip++) {
      TempDir dir;
      const Options o = CopyOf(seed, dir);
      base::FaultFs fs(base::PosixFs());
      bool failed = false;
      {
        auto c = MustOpen(o, fs);
        ASSERT_NE(c, nullptr);
        const int calls = fs.Calls(op);
        fs.FailCalls(op, EIO, skip);
        const std::int64_t n = RunRewrite(*c, tc);
        failed = fs.Calls(op) > calls + skip;
        // The count is the records held, whatever the pass managed.
        if (tc.store) {
          EXPECT_EQ(n, static_cast<std::int64_t>(seed.want.size())) << static_cast<int>(op);
        }
        if (!failed) {
          EXPECT_GT(c->lastResealCount(), 0) << static_cast<int>(op);
          clean++;
        }
        c.reset();
      }
      fs.Heal();
      fs.DropUnsynced();
      runs++;
      auto c = MustOpen(o, fs);
      ASSERT_NE(c, nullptr) << static_cast<int>(op) << " " << skip;
      ExpectWhole(*c, seed.want, seed.findable, std::to_string(static_cast<int>(op)) + " " + std::to_string(skip));
      if (HasFatalFailure()) return;
      // Interned once, a segment is not interned again.
      if (tc.intern && !failed) {
        c->InternSealed();
        EXPECT_EQ(c->lastResealCount(), 0);
      }
      ASSERT_TRUE(c->Close());
      if (!failed) break;
    }
  }
  EXPECT_GT(runs, 8);
  EXPECT_EQ(clean, 8);
}

INSTANTIATE_TEST_SUITE_P(Archive, ResealCrash,
                         ::testing::Values(ResealCase{"reseal", false}, ResealCase{"intern", true},
                                           ResealCase{"rewrite", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the columnar mode on, an archive's rewrite hands its row-form copies
// to the seal-time conversion: they all come back columnar, every record
// once and found by its key.
TEST(ArchiveRewrite, CopiesAreColumnarizedWhenTheModeIsOn) {
  archiveSeed seed;
  SeedArchive(seed, 31);
  if (HasFatalFailure()) return;
  TempDir dir;
  auto c = MustOpen(CopyOf(seed, dir), base::PosixFs());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->BuildAndEnableSchemaScan(1000, 2));
  ASSERT_GT(c->SchemaScanReport().ColumnarSegments, 0);
  auto n = c->Rewrite();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, static_cast<std::int64_t>(seed.want.size()));
  EXPECT_GT(c->lastResealCount(), 0);
  ASSERT_TRUE(WaitFor([&] {
    const colScanReport r = c->SchemaScanReport();
    return r.SealedSegments > 0 && r.ColumnarSegments == r.SealedSegments;
  })) << c->SchemaScanReport().ColumnarSegments
      << " of " << c->SchemaScanReport().SealedSegments;
  ExpectWhole(*c, seed.want, seed.findable, "rewritten");
  ASSERT_TRUE(c->Close());
}

// The same whole-store rewrites in a child process killed without warning at
// moments spread over a pass (the resealing child repeats its pass until it
// is killed): reopened, every record is there once and its key finds it.
class ResealKill : public ::testing::TestWithParam<ResealCase> {};

TEST_P(ResealKill, EveryRecordOnceAfterAKillAtAnyMoment) {
  const ResealCase& tc = GetParam();
  archiveSeed seed;
  SeedArchive(seed, 29);
  if (HasFatalFailure()) return;
  // How long one pass takes here, on a copy.
  std::chrono::microseconds pass{0};
  {
    TempDir dir;
    auto c = MustOpen(CopyOf(seed, dir), base::PosixFs());
    ASSERT_NE(c, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    (void)RunRewrite(*c, tc);
    pass = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GT(c->lastResealCount(), 0);
    ASSERT_TRUE(c->Close());
  }
  constexpr int kMoments = 12;
  for (int m = 0; m <= kMoments; m++) {
    TempDir dir;
    const Options o = CopyOf(seed, dir);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      auto c = Open(o, base::PosixFs());
      if (!c) _exit(2);
      const char ok = 'k';
      if (write(fds[1], &ok, 1) != 1) _exit(3);
      for (;;) {
        (void)RunRewrite(**c, tc);
        if (tc.intern) break;
      }
      for (;;) pause();
    }
    close(fds[1]);
    char got = 0;
    const bool opened = read(fds[0], &got, 1) == 1;
    close(fds[0]);
    std::this_thread::sleep_for(pass * m / kMoments);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(opened) << m;
    ASSERT_TRUE(WIFSIGNALED(status)) << m;
    auto c = MustOpen(o, base::PosixFs());
    ASSERT_NE(c, nullptr) << m;
    ExpectWhole(*c, seed.want, seed.findable, "moment " + std::to_string(m));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(c->Close());
  }
}

INSTANTIATE_TEST_SUITE_P(Archive, ResealKill,
                         ::testing::Values(ResealCase{"reseal", false}, ResealCase{"intern", true},
                                           ResealCase{"rewrite", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Interned segments name attributes by the ids of their own dictionaries:
// the store's walk, its key lookups and its queries read their records as
// before, in the same session and after a reopen.
TEST(InternSealed, EveryReaderFindsTheInternedRecords) {
  TempDir dir;
  Options o = DirOptions(dir.path());
  o.AppendOnly = true;
  o.ZoneAttrs = {"Memory", "Cpus"};
  o.CategoricalAttrs = {"Owner"};
  o.Retention.EvictByAttr = "Memory";
  std::map<std::string, std::string> want;
  auto c = MustOpen(o, base::PosixFs());
  ASSERT_NE(c, nullptr);
  std::mt19937 rng(23);
  for (int i = 0; i < 400; i++) {
    const std::string key = "k" + std::to_string(i);
    auto ad = ParseAd(JobText(rng, i));
    want[key] = Canon(*ad);
    ASSERT_TRUE(c->Put(key, ad));
  }
  // An archive finds by key the records of its sealed segments.
  std::vector<std::string> findable;
  for (const auto& [k, v] : want) {
    if (c->Get(k)) findable.push_back(k);
  }
  ASSERT_GT(findable.size(), 200u);
  // The zone maps and value profiles of the sealed segments, by slot.
  std::map<std::uint32_t, std::shared_ptr<const zoneMap>> zones;
  std::map<std::uint32_t, std::shared_ptr<const segProfile>> profiles;
  for (const auto& seg : c->shard(0).segs()) {
    if (seg == nullptr || seg == c->shard(0).act()) continue;
    zones[seg->id()] = seg->zones.load();
    profiles[seg->id()] = seg->profile.load();
    ASSERT_NE(zones[seg->id()], nullptr);
    ASSERT_NE(profiles[seg->id()], nullptr);
  }
  c->InternSealed();
  const std::int64_t interned = c->lastResealCount();
  ASSERT_GT(interned, 0);
  // A scan, and a lookup the categorical index answers.
  std::vector<std::shared_ptr<const vm::Query>> queries;
  for (const char* text : {"Cpus < 8 && Owner != \"user3\"", "Owner == \"user3\""}) {
    auto q = vm::Parse(text);
    ASSERT_TRUE(q) << text;
    queries.push_back(*q);
  }
  const auto check = [&](Collection& s, const char* when) {
    std::int64_t dicts = 0;
    for (const auto& seg : s.shard(0).segs()) dicts += seg != nullptr && seg->dict.load() != nullptr ? 1 : 0;
    EXPECT_EQ(dicts, interned) << when;
    // Each copy carries its source's zone maps and value profile.
    for (const auto& seg : s.shard(0).segs()) {
      if (seg == nullptr || seg->dict.load() == nullptr) continue;
      auto z = seg->zones.load();
      ASSERT_NE(z, nullptr) << when << " " << seg->id();
      const zoneMap& was = *zones.at(seg->id());
      EXPECT_EQ(z->size(), was.size()) << when;
      for (const auto& [id, r] : was) {
        auto it = z->find(id);
        ASSERT_NE(it, z->end()) << when;
        EXPECT_EQ(it->second.Min, r.Min) << when;
        EXPECT_EQ(it->second.Max, r.Max) << when;
        EXPECT_EQ(it->second.Full, r.Full) << when;
      }
      auto p = seg->profile.load();
      ASSERT_NE(p, nullptr) << when << " " << seg->id();
      const segProfile& pw = *profiles.at(seg->id());
      EXPECT_EQ(p->attr, pw.attr) << when;
      EXPECT_EQ(p->valueMin, pw.valueMin) << when;
      EXPECT_EQ(p->valueMax, pw.valueMax) << when;
    }
    ExpectWhole(s, want, findable, when);
    for (const auto& q : queries) {
      int matches = 0;
      s.ForEachAd([&](std::string, ast::RovelPtr ad) {
        matches += q->Matches(Rovel::FromAST(ad).get()) ? 1 : 0;
        return true;
      });
      int queried = 0;
      Query(s, q)([&](const ast::RovelPtr& ad) {
        EXPECT_TRUE(q->Matches(Rovel::FromAST(ad).get())) << when;
        queried++;
        return true;
      });
      EXPECT_GT(matches, 0) << when;
      EXPECT_EQ(queried, matches) << when;
    }
  };
  check(*c, "interned");
  ASSERT_TRUE(c->Close());
  c = MustOpen(o, base::PosixFs());
  ASSERT_NE(c, nullptr);
  check(*c, "reopened");
  ASSERT_TRUE(c->Close());
  // No sidecar outlives its segment.
  int sidecars = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.path().extension() != ".idx") continue;
    sidecars++;
    std::filesystem::path seg = e.path();
    seg.replace_extension();
    EXPECT_TRUE(std::filesystem::exists(seg)) << e.path();
  }
  EXPECT_GT(sidecars, 0);
}

}  // namespace
}  // namespace rovel::collections

namespace rovel::collections {
namespace {

// After each whole-store rewrite of an archive store (in session and after
// a reopen), every read the indexes answer equals a full scan.
class ResealIndexes : public ::testing::TestWithParam<ResealCase> {};

TEST_P(ResealIndexes, EveryIndexLookupEqualsAScan) {
  const ResealCase& tc = GetParam();
  TempDir dir;
  Options o = DirOptions(dir.path());
  o.AppendOnly = true;
  o.CategoricalAttrs = {"Owner"};
  o.ValueAttrs = {"Cpus"};
  o.CompositeAttrs = {{"Owner", "Cpus"}};
  auto c = MustOpen(o, base::PosixFs());
  ASSERT_NE(c, nullptr);
  installIndexPlanner(*c);
  std::mt19937 rng(41);
  for (int i = 0; i < 600; i++) ASSERT_TRUE(c->Put("k" + std::to_string(i), ParseAd(JobText(rng, i))));
  (void)c->Reindex();
  const char* const kQueries[] = {
      "Owner == \"user3\"",
      "Cpus == 4",
      "Cpus > 10 && Owner != \"user1\"",
      "Owner == \"user2\" || Cpus < 2",
      "Owner == \"user5\" && Cpus >= 8",
      "Owner == \"user4\" && Cpus == 3",
  };
  const auto check = [&](Collection& s, const std::string& when) {
    std::int64_t indexed = 0;
    for (const char* text : kQueries) {
      SCOPED_TRACE(when + ": " + text);
      auto q = vm::Parse(text);
      ASSERT_TRUE(q);
      std::multiset<std::string> want;
      const auto collect = [](std::multiset<std::string>& into) {
        return [&into](std::string_view key, std::string_view) {
          into.emplace(key);
          return true;
        };
      };
      for (std::size_t sh = 0; sh < s.shardCount(); sh++)
        ASSERT_TRUE(scanShard(s, sh, collect(want), ScanPlan{*q, false, nullptr, true}));
      ASSERT_FALSE(want.empty());
      // The planned read.
      {
        ScanStats stats;
        queryPlan plan = newQueryPlan(s, *q, &stats, false);
        readPlan rp = planReadQuery(s, plan);
        std::multiset<std::string> got;
        ASSERT_TRUE(runQuery(s, collect(got), plan, rp));
        EXPECT_EQ(got, want) << "planned";
        indexed += stats.SegmentsIndexed;
      }
      // The index walk of the top-level conjunction.
      const probeList usable = planIndex(s, (*q)->Probes());
      if (!usable.empty()) {
        ScanStats stats;
        std::multiset<std::string> got;
        for (std::size_t sh = 0; sh < s.shardCount(); sh++)
          ASSERT_TRUE(scanShardIndexed(s, sh, usable, collect(got), ScanPlan{*q, false, &stats}));
        EXPECT_EQ(got, want) << "conjunction";
        indexed += stats.SegmentsIndexed;
      }
    }
    EXPECT_GT(indexed, 20) << when << ": the indexes answered too little to test anything";
  };
  check(*c, "written");
  (void)RunRewrite(*c, tc);
  ASSERT_GT(c->lastResealCount(), 0);
  check(*c, "rewritten");
  ASSERT_TRUE(c->Close());
  c = MustOpen(o, base::PosixFs());
  ASSERT_NE(c, nullptr);
  installIndexPlanner(*c);
  check(*c, "reopened");
  // A second pass over the rewritten store.
  (void)RunRewrite(*c, tc);
  check(*c, "rewritten again");
  ASSERT_TRUE(c->Close());
}

INSTANTIATE_TEST_SUITE_P(Archive, ResealIndexes,
                         ::testing::Values(ResealCase{"reseal", false}, ResealCase{"intern", true},
                                           ResealCase{"rewrite", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rovel::collections
