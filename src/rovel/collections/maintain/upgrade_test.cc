/*
 * Tests the upgrade from the bytes of its verdict file up to whole stores on disk, and the full
 * Rewrite of an archive beside it. The store tests share the archive helper, which opens a
 * one-shard append-only store with small segments so that a few hundred records seal several. They
 * fill it, intern the sealed segments, retrain the dictionary and only then upgrade or rewrite.
 * What ns() reads back is compared with range() as multisets, so a lost record and a doubled one
 * both show, before and after a reopen.
 */
#include "rovel/collections/maintain/upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/temp_dir.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

TEST(UpgradeVerdictsTest, FileForms) {
  upgradeVerdicts two;
  // "seg-10" must come out before "seg-9": the order is that of bytes, not of numbers. The last id
  // is the largest that 32 bits hold.
  two.Rejected = {{"seg-10.d0.dat", 2}, {"seg-9.d1.dat", 2}, {"seg-1.d0.dat", 4294967295u}};
  EXPECT_EQ(encodeUpgradeVerdicts(two),
            R"({"version":1,"rejected":{"seg-1.d0.dat":4294967295,"seg-10.d0.dat":2,"seg-9.d1.dat":2}})");
  EXPECT_EQ(encodeUpgradeVerdicts({}), R"({"version":1,"rejected":{}})");
  struct row {
    const char* name;
    const char* data;
    std::size_t rejected;
  };
  // The number is the count of verdicts expected after decoding. A row with 0 is refused as a
  // whole, not stripped of its bad entry.
  const row rows[] = {
      {"written form", R"({"version":1,"rejected":{"seg-1.d0.dat":3}})", 1},
      {"with spaces", R"( { "version" : 1 , "rejected" : { "a" : 1 , "b" : 2 } } )", 2},
      {"version 2", R"({"version":2,"rejected":{"seg-1.d0.dat":3}})", 0},
      {"rejected null", R"({"version":1,"rejected":null})", 0},
      {"no rejected", R"({"version":1})", 0},
      {"negative id", R"({"version":1,"rejected":{"a":-1}})", 0},
      {"id too large", R"({"version":1,"rejected":{"a":4294967296}})", 0},
      {"id a string", R"({"version":1,"rejected":{"a":"1"}})", 0},
      {"torn", R"({"version":1,"rejected":{"a":1)", 0},
      {"not an object", "[1,2]", 0},
      {"empty", "", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const upgradeVerdicts v = decodeUpgradeVerdicts(r.data);
    EXPECT_EQ(v.Version, 1);
    EXPECT_EQ(v.Rejected.size(), r.rejected);
    // What is read writes back and reads again the same.
    EXPECT_EQ(decodeUpgradeVerdicts(encodeUpgradeVerdicts(v)), v);
  }
  EXPECT_EQ(decodeUpgradeVerdicts(encodeUpgradeVerdicts(two)), two);
}

TEST(UpgradeVerdictsTest, Defaults) {
  const UpgradeOptions d = withUpgradeDefaults({});
  EXPECT_EQ(d.MinGainFrac, 0.1);
  EXPECT_EQ(d.SampleRecords, 128);
  EXPECT_EQ(d.MaxBytesPerPass, std::int64_t{1} << 30);
  EXPECT_EQ(d.MaxSegments, 32);
  UpgradeOptions neg;
  // Negative values must act like unset ones.
  neg.MinGainFrac = -1;
  neg.MaxSegments = -4;
  EXPECT_EQ(withUpgradeDefaults(neg).MaxSegments, 32);
  EXPECT_EQ(withUpgradeDefaults(neg).MinGainFrac, 0.1);
}

// N identifies the record when it is read back. The 200 bytes of padding give 400 records over
// 80,000 bytes before compression, against a segment size of 16384.
ast::RovelPtr jobRec(int n) {
  return *parser::ParseRovel(fmt::format("[ N = {}; Owner = \"{}\"; Cmd = \"/usr/bin/sim\"; Pad = \"{}\" ]", n,
                                         n % 2 ? "alice" : "bob", std::string(200, 'z')));
}

struct archive {
  explicit archive(const std::string& dir) {
    o.Dir = dir;
    o.Shards = 1;
    o.AppendOnly = true;
    o.SegmentSize = 16384;
    auto c = Open(o);
    // EXPECT, since the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(c) << c.error().message();
    store = std::move(*c);
  }
  void fill(int from, int to) {
    // A failed ASSERT leaves only fill, not the test that called it.
    for (int i = from; i < to; i++) ASSERT_TRUE(store->put(std::nullopt, jobRec(i), false));
  }
  // The non-empty segments other than the active one, which are those upgradeCodecPass considers
  // before it looks at codecs and verdicts.
  std::vector<std::shared_ptr<Segment>> sealed() {
    std::vector<std::shared_ptr<Segment>> out;
    Shard& sh = store->shard(0);
    std::shared_lock lock(sh.mu());
    for (const auto& s : sh.segs())
      if (s && s != sh.act() && s->used() > 0) out.push_back(s);
    return out;
  }
  std::multiset<std::int64_t> ns() {
    std::multiset<std::int64_t> out;
    store->ForEachAd([&](std::string, ast::RovelPtr ad) {
      // A record without a readable N counts as -1, which lies in no expected range and so fails
      // the comparison.
      out.insert(Rovel::FromAST(ad)->EvaluateAttrInt("N").value_or(-1));
      return true;
    });
    return out;
  }
  Options o;
  std::unique_ptr<Collection> store;
};

// Half-open like fill: range(0, 3) holds 0, 1 and 2.
std::multiset<std::int64_t> range(int from, int to) {
  std::multiset<std::int64_t> out;
  for (int i = from; i < to; i++) out.insert(i);
  return out;
}

TEST(UpgradePassTest, DeclinesWithoutADictionaryOrOnAMutableStore) {
  base::TempDir root;
  archive a(root.Join("arch"));
  a.fill(0, 300);
  EXPECT_EQ(a.store->upgradeCodecPass(128, 1 << 30, 32, 0.1), 0);
  // No verdict file means that no segment was sampled and turned down.
  EXPECT_FALSE(std::filesystem::exists(root.Join("arch/0/upgrade.json")));
  ASSERT_TRUE(a.store->Close());

  Options o;
  o.Dir = root.Join("mutable");
  auto m = Open(o);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->upgradeCodecPass(128, 1 << 30, 32, 0.1), 0);
  ASSERT_TRUE((*m)->Close());
  // Append-only but without a directory, so there are no files to rewrite.
  Options mem;
  mem.AppendOnly = true;
  auto inMem = Collection::New(mem);
  ASSERT_TRUE(inMem);
  EXPECT_EQ((*inMem)->upgradeCodecPass(128, 1 << 30, 32, 0.1), 0);
}

TEST(UpgradePassTest, RewritesWorthwhileSegmentsAndRemembersTheOthers) {
  base::TempDir root;
  const std::string dir = root.Join("arch");
  {
    archive a(dir);
    a.fill(0, 400);
    // Interned first, so that the retrain leaves the sealed segments on the
    // codec they were written with.
    a.store->InternSealed();
    ASSERT_TRUE(a.store->RetrainDict(0));
    const Codec* dict = a.store->codec();
    const std::size_t old = a.sealed().size();
    // Enough segments for a pass limited to one to leave work for the next.
    ASSERT_GE(old, 3u);
    // Nothing saves 99%: every candidate is sampled once and recorded.
    EXPECT_EQ(a.store->upgradeCodecPass(128, 1 << 30, 32, 0.99), 0);
    const auto verdicts = loadUpgradeVerdicts(base::PosixFs(), dir + "/0");
    EXPECT_EQ(verdicts.Rejected.size(), old);
    EXPECT_EQ(a.store->upgradeCodecPass(128, 1 << 30, 32, 0.99), 0);
    // One at a time, then the rest.
    EXPECT_EQ(a.store->upgradeCodecPass(128, 1 << 30, 1, 0.1), 0);  // rejected for this dictionary
    // The new dictionary has another id, so the saved verdicts no longer apply and the same
    // segments become candidates again. The same 0.1 threshold gave 0 just before, which shows
    // that the verdicts, not the gain, had held them back.
    ASSERT_TRUE(a.store->RetrainDict(0));
    dict = a.store->codec();
    EXPECT_EQ(a.store->upgradeCodecPass(128, 1 << 30, 1, 0.1), 1);
    // The segment rewritten a moment ago is already on the current codec and is passed over: with
    // five old segments the two passes give 1 and 4.
    EXPECT_EQ(a.store->upgradeCodecPass(128, 1 << 30, 32, 0.1), static_cast<std::int64_t>(old) - 1);
    for (const auto& s : a.sealed()) EXPECT_EQ(s->codec(), dict);
    EXPECT_EQ(a.ns(), range(0, 400));
    a.fill(400, 420);
    ASSERT_TRUE(a.store->Close());
  }
  // The swapped-in copies must not be left under the staging name once the store is closed.
  for (const auto& e : std::filesystem::directory_iterator(dir + "/0"))
    EXPECT_FALSE(e.path().filename().string().starts_with("tmp-merge")) << e.path();
  // Opened only after the first store has been closed and destroyed, so the records come from the
  // files.
  archive again(dir);
  EXPECT_EQ(again.ns(), range(0, 420));
  ASSERT_TRUE(again.store->Close());
}

// A rewrite of an archive reseals every segment, the active one too, with
// the current codec and reports the records it held; nothing is lost or
// doubled, and the copies outlive a reopen.
TEST(ArchiveRewriteTest, ResealsEverySegmentWithTheCurrentCodecAndCountsTheRecords) {
  base::TempDir root;
  const std::string dir = root.Join("arch");
  {
    archive a(dir);
    a.fill(0, 400);
    const std::size_t old = a.sealed().size();
    ASSERT_GE(old, 3u);
    // A retrain changes what appends use; the sealed segments, interned
    // first, keep theirs.
    a.store->InternSealed();
    ASSERT_TRUE(a.store->RetrainDict(0));
    const Codec* dict = a.store->codec();
    // Without this check the codec comparison after Rewrite could pass though nothing had been
    // rewritten.
    for (const auto& s : a.sealed()) ASSERT_NE(s->codec(), dict);
    auto n = a.store->Rewrite();
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 400);
    // At least, not exactly, because the active segment is resealed as well.
    EXPECT_GE(a.store->lastResealCount(), static_cast<int>(old));
    const auto after = a.sealed();
    EXPECT_GE(after.size(), old);
    for (const auto& s : after) EXPECT_EQ(s->codec(), dict);
    EXPECT_EQ(a.store->Len(), 400);
    EXPECT_EQ(a.ns(), range(0, 400));
    // The next append opens a new active segment.
    a.fill(400, 410);
    ASSERT_TRUE(a.store->Close());
  }
  for (const auto& e : std::filesystem::directory_iterator(dir + "/0"))
    EXPECT_FALSE(e.path().filename().string().starts_with("tmp-merge")) << e.path();
  archive again(dir);
  EXPECT_EQ(again.ns(), range(0, 410));
  EXPECT_EQ(again.store->Len(), 410);
  ASSERT_TRUE(again.store->Close());
}

}  // namespace
}  // namespace rovel::collections
