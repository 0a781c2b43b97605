#include "rovel/collections/shard/delta.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/expr.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

using testing::TempDir;

ast::RovelPtr Parse(std::string_view text) {
  auto r = parser::ParseRovel(text);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : nullptr;
}

std::string Text(const ast::RovelPtr& r) { return r ? r->String() : "<none>"; }

std::vector<std::string> Names(const ast::RovelPtr& r) {
  std::vector<std::string> out;
  if (r)
    for (const auto& a : r->Attributes) out.push_back(a->Name);
  return out;
}

TEST(DeltaTrackerTest, DecidesDeltasUpToTheBound) {
  struct Step {
    const char* op;  // "next", "must", "forget", "reset"
    bool want, exists;
    bool delta;
  };
  const std::vector<Step> steps = {
      {"next", true, true, true},    // depth 1
      {"next", true, true, true},    // depth 2
      {"next", true, true, false},   // bound reached: whole, depth 0
      {"next", true, true, true},    // depth 1
      {"next", false, true, false},  // a whole write restarts the chain
      {"next", true, false, false},  // no stored version: whole
      {"next", true, true, true},
      {"must", false, false, false},
      {"next", true, true, false},   // forced whole
      {"next", true, true, true},
      {"forget", false, false, false},
      {"next", true, true, true},    // depth restarts at 0
      {"must", false, false, false},
      {"reset", false, false, false},
      {"next", true, true, false},   // the mark outlived the reset
      {"next", true, true, true},
      {"reset", false, false, false},
      {"next", true, true, true},    // depths restart after a reset
  };
  DeltaTracker t;
  int deltas = 0, fulls = 0;
  for (std::size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    const std::string op = s.op;
    if (op == "next") {
      EXPECT_EQ(t.next(7, s.want, s.exists, 2), s.delta) << "step " << i;
      (s.delta ? deltas : fulls)++;
    } else if (op == "must") {
      t.mustCompose(7);
    } else if (op == "forget") {
      t.forget(7);
    } else {
      t.reset();
    }
  }
  EXPECT_EQ(t.deltas(), deltas);
  EXPECT_EQ(t.fulls(), fulls);
  EXPECT_EQ(t.tracked(), 1u);
}

TEST(DeltaTrackerTest, AFullMapIsEmptiedAndItsKeysWrittenWholeOnce) {
  DeltaTracker t;
  // Whole writes of keys it does not hold add nothing: a bulk load of new keys
  // neither grows the map nor, by filling it, makes every key unknown.
  for (std::uint64_t h = 0; h < 4096; h++) EXPECT_FALSE(t.next(h, false, false, 8));
  EXPECT_EQ(t.tracked(), 0u);
  EXPECT_TRUE(t.next(7, true, true, 8));
  EXPECT_EQ(t.tracked(), 1u);
  EXPECT_FALSE(t.next(7, false, true, 8));  // a whole write drops the key's entry: depth 0
  EXPECT_EQ(t.tracked(), 0u);
  EXPECT_TRUE(t.next(7, true, true, 8));
  for (std::uint64_t h = 0; h < DeltaTracker::kMaxTracked; h++) t.next(h, true, true, 8);
  EXPECT_EQ(t.tracked(), DeltaTracker::kMaxTracked);
  // The map empties; a forgotten key may still have a chain, so it is whole.
  EXPECT_FALSE(t.next(5, true, true, 8));
  EXPECT_EQ(t.tracked(), 1u);
  EXPECT_TRUE(t.next(5, true, true, 8));
  EXPECT_FALSE(t.next(6, true, true, 8));
}

TEST(DeltaTrackerTest, AReopenedStoreWritesEachKeyWholeFirst) {
  DeltaTracker t(true);
  EXPECT_FALSE(t.next(1, true, true, 8));
  EXPECT_TRUE(t.next(1, true, true, 8));
  t.forget(1);
  EXPECT_TRUE(t.next(1, true, true, 8));
}

// Writers on many threads at once, over keys of their own and keys they
// share: each key's chain follows the bound as it would alone, the counts
// add up, and the map's size is its entries' however the writes interleave.
TEST(DeltaTrackerTest, ConcurrentWritersKeepEachKeysChainAndTheCounts) {
  DeltaTracker t;
  constexpr int kThreads = 8;
  constexpr std::uint64_t kOwn = 5000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < kThreads; w++) {
    ts.emplace_back([&, w] {
      for (std::uint64_t k = 0; k < kOwn; k++) {
        const std::uint64_t h = (static_cast<std::uint64_t>(w) << 32) | k;
        // With a bound of 2: delta, delta, whole, delta.
        const bool got[] = {t.next(h, true, true, 2), t.next(h, true, true, 2), t.next(h, true, true, 2),
                            t.next(h, true, true, 2)};
        if (!got[0] || !got[1] || got[2] || !got[3]) wrong++;
        if (k % 2 == 0) t.forget(h);
        t.next(1u << 20 | (k % 64), false, false, 2);  // shared keys, always whole
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(t.deltas(), static_cast<std::int64_t>(kThreads * kOwn * 3));
  EXPECT_EQ(t.fulls(), static_cast<std::int64_t>(kThreads * kOwn * 2));
  // The shared keys, only ever written whole, hold no entry.
  EXPECT_EQ(t.tracked(), kThreads * kOwn / 2);
  for (std::uint64_t k = 0; k < 10; k++) t.mustCompose(k << 40);
  t.reset();
  EXPECT_EQ(t.tracked(), 10u);  // the marks that force a whole write stay
  EXPECT_FALSE(t.next(3ull << 40, true, true, 2));
}

// Writers filling the map past its bound from several threads: it is emptied
// (never holding more than the bound) and the keys written before are whole
// once.
TEST(DeltaTrackerTest, AMapFilledFromManyThreadsStaysWithinItsBound) {
  DeltaTracker t;
  constexpr std::uint64_t kPer = DeltaTracker::kMaxTracked / 4 + 1000;
  std::vector<std::thread> ts;
  for (std::uint64_t w = 0; w < 4; w++) {
    ts.emplace_back([&, w] {
      for (std::uint64_t k = 0; k < kPer; k++) t.next(w * kPer + k, true, true, 8);
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_LT(t.tracked(), DeltaTracker::kMaxTracked);
  // Every key's first write after an emptying is whole; the rest are deltas.
  EXPECT_EQ(t.fulls() + t.deltas(), static_cast<std::int64_t>(4 * kPer));
  EXPECT_GT(t.fulls(), 0);
  // A key not written since the emptying may have a chain: whole first.
  EXPECT_FALSE(t.next(4 * kPer + 7, true, true, 8));
  EXPECT_TRUE(t.next(4 * kPer + 7, true, true, 8));
}

TEST(DeltaAdTest, TakesTheChangedAttributesInCanonicalOrder) {
  struct Case {
    std::vector<std::string> changed;
    std::vector<std::string> want;  // empty: none
  };
  const std::vector<Case> cases = {
      {{"a", "c"}, {"A", "C"}},
      {{"C", "A"}, {"A", "C"}},
      {{"b"}, {"b"}},
      {{"a", "d"}, {}},
      {{}, {}},
  };
  auto rec = Parse("[A = 1; b = 2; C = 3]");
  for (const auto& c : cases) {
    auto d = deltaAd(rec, c.changed);
    if (c.want.empty()) {
      EXPECT_EQ(d, nullptr);
    } else {
      EXPECT_EQ(Names(d), c.want);
    }
  }
  EXPECT_EQ(deltaAd(nullptr, {"a"}), nullptr);
  // Canonical order whatever the record's own order; a name written twice
  // is one attribute with its first spelling and last value.
  auto unordered = Parse("[Zeta = 1; alpha = 2; Mid = 3; zeta = 4]");
  auto d = deltaAd(unordered, {"zeta", "alpha"});
  EXPECT_EQ(Names(d), (std::vector<std::string>{"alpha", "Zeta"}));
  EXPECT_EQ(Text(d), Text(Parse("[alpha = 2; Zeta = 4]")));
}

TEST(DeltaAdTest, MergeReplacesByNameAndAppendsNewOnes) {
  auto base = std::make_shared<ast::Rovel>(Parse("[A = 1; b = 2]")->Attributes);
  auto d = Parse("[B = 20; c = 3]");
  mergeDelta(base.get(), d.get());
  EXPECT_EQ(Text(base), Text(Parse("[A = 1; B = 20; c = 3]")));
  mergeDelta(base.get(), nullptr);
  mergeDelta(nullptr, d.get());
  EXPECT_EQ(Names(base), (std::vector<std::string>{"A", "B", "c"}));
}

TEST(DeltaMarkerTest, OnlyTheCurrentMarkerIsAccepted) {
  struct Case {
    std::string content;
    bool ok;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"2", true, ""},
      {"2\n", true, ""},
      {" \t2 \r\n", true, ""},
      {"1", false, "\"1\""},
      {"3\n", false, "\"3\""},
      {"", false, "\"\""},
      {"22", false, "\"22\""},
  };
  for (const auto& c : cases) {
    auto st = checkDeltaMarker(c.content);
    EXPECT_EQ(bool(st), c.ok) << c.content;
    if (!st) {
      EXPECT_EQ(st.error().message(),
                "collections: store contains pre-release delta records (deltamode marker " +
                    c.shown +
                    ") that this build cannot read; it was written by an unreleased build of "
                    "the delta-records branch and must be rebuilt");
    }
  }
  auto longOne = checkDeltaMarker(std::string(1000, 'x'));
  ASSERT_FALSE(longOne);
  EXPECT_LT(longOne.error().message().size(), 300u);
}

TEST(DeltaEncodingTest, GoldenBytes) {
  struct Case {
    std::string rec;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"[A = 1]", "ca010a000101410402"},
      {"[Name = \"x\"; b = true]", "ca010a0002044e616d65060178016203"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(wire::EncodeInlineDeltaSealed(
        out, Parse(c.rec).get(), [](std::string_view) { return false; }, nullptr));
    EXPECT_EQ(testing::Hex(out), c.hex) << c.rec;
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(static_cast<std::uint8_t>(out[2]), 0x0A);
    auto back = wire::DecodeInline(out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(Text(*back), Text(Parse(c.rec)));
  }
}

// ---- the store ----

Options DirOptions(const std::string& dir, std::int64_t deltaMax, std::uint64_t segSize = 1 << 20) {
  Options o;
  o.Shards = 2;
  o.SegmentSize = segSize;
  o.Dir = dir;
  o.DeltaMax = deltaMax;
  return o;
}

std::unique_ptr<Collection> MustOpen(const Options& o) {
  auto c = Open(o, base::PosixFs());
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

void Patch(Collection& c, std::string_view key, std::string_view patch,
           std::vector<std::string> removed = {}) {
  auto t = c.Begin();
  t->PatchAttrs(key, Parse(patch), std::move(removed));
  auto r = t->Commit();
  ASSERT_EQ(r.Committed, 1) << (r.UnappliedReasons.empty() ? "" : r.UnappliedReasons[0]);
}

std::string GetText(const Collection& c, std::string_view key) {
  auto r = c.Get(key);
  return r ? Text(*r) : "<absent>";
}

TEST(DeltaStoreTest, PatchesBecomeDeltasThatReadWhole) {
  TempDir dir;
  auto c = MustOpen(DirOptions(dir / "s", 2));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Put("k", Parse("[A = 1; B = 2; C = 3]")));
  EXPECT_FALSE(std::filesystem::exists(dir / "s/deltamode"));
  // Four one-attribute patches: delta, delta, whole, delta.
  const std::vector<std::pair<std::int64_t, std::int64_t>> stats = {{1, 0}, {2, 0}, {2, 1}, {3, 1}};
  for (int i = 0; i < 4; i++) {
    Patch(*c, "k", "[B = " + std::to_string(10 + i) + "]");
    EXPECT_EQ(c->DeltaStats(), stats[i]) << i;
    EXPECT_EQ(GetText(*c, "k"), Text(Parse("[A = 1; B = " + std::to_string(10 + i) + "; C = 3]")));
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "s/deltamode"));
  // A patch that removes a name is stored whole.
  Patch(*c, "k", "[D = 4]", {"a"});
  EXPECT_EQ(c->DeltaStats(), (std::pair<std::int64_t, std::int64_t>{3, 2}));
  EXPECT_EQ(GetText(*c, "k"), Text(Parse("[B = 13; C = 3; D = 4]")));
  // A key without a stored version: the patch on an empty record, whole.
  Patch(*c, "new", "[X = 1]");
  EXPECT_EQ(c->DeltaStats(), (std::pair<std::int64_t, std::int64_t>{3, 3}));
  EXPECT_EQ(GetText(*c, "new"), Text(Parse("[X = 1]")));
  // Both keys' last writes were whole: at depth 0, neither holds an entry.
  EXPECT_EQ(c->TrackedKeys(), 0);
  Patch(*c, "new", "[X = 2]");
  EXPECT_EQ(c->DeltaStats(), (std::pair<std::int64_t, std::int64_t>{4, 3}));
  EXPECT_EQ(c->TrackedKeys(), 1);
}

TEST(DeltaStoreTest, ChangedRecordsWriteDeltasOfTheirChangedNames) {
  TempDir dir;
  auto c = MustOpen(DirOptions(dir / "s", 4));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Put("k", Parse("[A = 1; B = 2]")));
  struct Case {
    std::string rec;
    std::vector<std::string> changed;
    bool delta;
  };
  const std::vector<Case> cases = {
      {"[A = 5; B = 2]", {"a"}, true},
      {"[A = 5; B = 2; C = 7]", {"c"}, true},
      {"[A = 5; C = 7]", {"b"}, false},  // B was removed: whole
      {"[A = 6; C = 7]", {"A"}, true},
  };
  std::int64_t deltas = 0;
  for (const auto& cs : cases) {
    auto t = c->Begin();
    t->PutPatch("k", Parse(cs.rec), cs.changed, false);
    ASSERT_EQ(t->Commit().Committed, 1);
    deltas += cs.delta ? 1 : 0;
    EXPECT_EQ(c->DeltaStats().first, deltas) << cs.rec;
    EXPECT_EQ(GetText(*c, "k"), Text(Parse(cs.rec)));
  }
}

TEST(DeltaStoreTest, MemoryStoresNeverWriteDeltas) {
  Options o;
  o.DeltaMax = 4;
  auto c = Collection::New(o);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Put("k", Parse("[A = 1]")));
  for (int i = 0; i < 3; i++) Patch(**c, "k", "[A = 2]");
  EXPECT_EQ((*c)->DeltaStats().first, 0);
  EXPECT_TRUE((*c)->deltaRead());
  EXPECT_EQ(GetText(**c, "k"), Text(Parse("[A = 2]")));
}

TEST(DeltaStoreTest, TheMarkerDecidesTheOpen) {
  struct Case {
    std::string content;
    bool opens;
    std::string shown;
  };
  const std::vector<Case> cases = {{"2\n", true, ""}, {"1", false, "\"1\""}, {"7\n", false, "\"7\""}};
  for (const auto& cs : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir / "s");
    std::ofstream(dir / "s/deltamode") << cs.content;
    auto c = Open(DirOptions(dir / "s", 0), base::PosixFs());
    ASSERT_EQ(bool(c), cs.opens) << cs.content;
    if (c) {
      EXPECT_TRUE((*c)->deltaRead());
    } else {
      EXPECT_NE(c.error().message().find("(deltamode marker " + cs.shown + ")"),
                std::string::npos)
          << c.error().message();
    }
  }
}

// Random patches, whole writes and deletes against a model of every key's
// versions, read back current, at older snapshots and after reopening.
TEST(DeltaStoreTest, ChainsMatchAModelThroughReopens) {
  TempDir dir;
  std::mt19937 rng(17);
  std::map<std::string, std::map<std::string, std::string>> model;  // key -> attr -> value
  auto render = [](const std::map<std::string, std::string>& attrs) {
    std::string t = "[";
    for (const auto& [n, v] : attrs) t += n + " = " + v + "; ";
    return Text(Parse(t + "]"));
  };
  // Attribute order in the store follows first writing; compare as sets.
  auto canon = [&](const ast::RovelPtr& r) {
    std::map<std::string, std::string> m;
    for (const auto& a : r->Attributes) m[a->Name] = rovel::Expr(a->Value).Unparse();
    return render(m);
  };
  const int kKeys = 12;
  for (int round = 0; round < 3; round++) {
    auto c = MustOpen(DirOptions(dir / "s", 3, 8192));
    ASSERT_TRUE(c);
    for (const auto& [k, attrs] : model) {
      auto r = c->Get(k);
      ASSERT_TRUE(r) << k;
      EXPECT_EQ(canon(*r), render(attrs)) << "after reopen " << k;
    }
    for (int op = 0; op < 300; op++) {
      const std::string key = "key" + std::to_string(rng() % kKeys);
      const int what = static_cast<int>(rng() % 10);
      const std::string attr = std::string(1, static_cast<char>('a' + rng() % 5));
      const std::string val = std::to_string(rng() % 1000);
      // A snapshot before the write must keep seeing the old version.
      auto before = c->Begin();
      auto old = before->Get(key);
      if (what == 0) {
        auto t = c->Begin();
        t->Delete(key);
        ASSERT_TRUE(t->Commit().Committed >= 0);
        model.erase(key);
      } else if (what == 1) {
        ASSERT_TRUE(c->Put(key, Parse("[" + attr + " = " + val + "; pad = \"" +
                                      std::string(rng() % 200, 'p') + "\"]")));
        auto r = c->Get(key);
        ASSERT_TRUE(r);
        model[key] = {};
        for (const auto& a : (*r)->Attributes) model[key][a->Name] = rovel::Expr(a->Value).Unparse();
      } else {
        Patch(*c, key, "[" + attr + " = " + val + "]");
        model[key][attr] = val;
      }
      auto again = before->Get(key);
      EXPECT_EQ(old.has_value(), again.has_value());
      if (old && again) {
        EXPECT_EQ(canon(*old), canon(*again));
      }
      {
        const std::uint64_t h = c->hash(key);
        Shard& s = c->shard(c->shardOf(key, h));
        std::shared_lock l(s.mu());
        auto cv = s.chainVersionsLocked(key, h, kSupCurrent);
        if (cv.why == kReasonNone) {
          EXPECT_LE(cv.vers.size() - cv.base, 4u) << key << " op " << op;
        }
      }
      std::size_t stranded = 0;
      (void)c->checkSealCollapseInvariant(10, &stranded);
      EXPECT_EQ(stranded, 0u) << "op " << op;
      auto r = c->Get(key);
      if (model.count(key)) {
        ASSERT_TRUE(r) << key;
        EXPECT_EQ(canon(*r), render(model[key])) << key << " op " << op;
      } else {
        EXPECT_FALSE(r) << key;
      }
    }
    EXPECT_GT(c->DeltaStats().first, 0);
    ASSERT_TRUE(c->Close());
  }
}

TEST(DeltaCollapseTest, SealedSegmentsKeepNoCurrentDelta) {
  TempDir dir;
  auto c = MustOpen(DirOptions(dir / "s", 8, 4096));
  ASSERT_TRUE(c);
  for (int k = 0; k < 6; k++) ASSERT_TRUE(c->Put("k" + std::to_string(k), Parse("[A = 0; B = 0]")));
  std::size_t sealsSeen = 0;
  for (int i = 1; i <= 600; i++) {
    const std::string key = "k" + std::to_string(i % 6);
    Patch(*c, key, "[A = " + std::to_string(i) + "]");
    std::size_t stranded = 0;
    (void)c->checkSealCollapseInvariant(100, &stranded);
    EXPECT_EQ(stranded, 0u) << i;
    EXPECT_EQ(GetText(*c, key), Text(Parse("[A = " + std::to_string(i) + "; B = 0]")));
    sealsSeen = c->shard(0).segs().size() + c->shard(1).segs().size();
  }
  EXPECT_GT(sealsSeen, 2u);
  EXPECT_GT(c->DeltaStats().first, 0);
}

TEST(DeltaCollapseTest, CollapseRewritesEveryChainWhole) {
  TempDir dir;
  auto c = MustOpen(DirOptions(dir / "s", 8));
  ASSERT_TRUE(c);
  for (int k = 0; k < 20; k++) ASSERT_TRUE(c->Put("k" + std::to_string(k), Parse("[A = 0]")));
  for (int k = 0; k < 20; k++) Patch(*c, "k" + std::to_string(k), "[B = " + std::to_string(k) + "]");
  // A deleted key stays deleted through the collapse.
  auto t = c->Begin();
  t->Delete("k3");
  ASSERT_EQ(t->Commit().Committed, 1);
  // A key the collapse does not rewrite keeps its forced-whole mark.
  ASSERT_TRUE(c->Put("w", Parse("[A = 0]")));
  c->deltaTracker()->mustCompose(c->hash("w"));
  c->collapseLiveChains(true);
  for (int k = 0; k < 20; k++) {
    const std::string key = "k" + std::to_string(k);
    const std::uint64_t h = c->hash(key);
    Shard& s = c->shard(c->shardOf(key, h));
    std::shared_lock l(s.mu());
    auto cv = s.chainVersionsLocked(key, h, kSupCurrent);
    if (k == 3) continue;
    ASSERT_EQ(cv.why, kReasonNone) << key;
    EXPECT_EQ(cv.vers.size() - cv.base, 1u) << key;  // whole
  }
  EXPECT_FALSE(c->Get("k3"));
  EXPECT_EQ(GetText(*c, "k7"), Text(Parse("[A = 0; B = 7]")));
  // The collapse reset the tracker but kept the forced-whole mark.
  Patch(*c, "w", "[C = 1]");
  Patch(*c, "k6", "[C = 1]");
  EXPECT_EQ(c->DeltaStats().first, 21);
}

// Whether any segment of the store holds a current delta.
bool AnyLiveDelta(Collection& c) {
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    Shard& s = c.shard(i);
    std::shared_lock l(s.mu());
    for (const auto& seg : s.segs())
      if (segHasLiveDelta(seg.get())) return true;
  }
  return false;
}

TEST(DeltaCollapseTest, SegHasLiveDeltaSeesOnlyCurrentDeltas) {
  EXPECT_FALSE(segHasLiveDelta(nullptr));
  TempDir dir;
  auto c = MustOpen(DirOptions(dir / "s", 8));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Put("k", Parse("[A = 0; B = 0]")));
  EXPECT_FALSE(AnyLiveDelta(*c));  // whole records only
  Patch(*c, "k", "[A = 1]");
  EXPECT_TRUE(AnyLiveDelta(*c));
  // A delta superseded by a whole record is no longer current.
  ASSERT_TRUE(c->Put("k", Parse("[A = 2]")));
  EXPECT_FALSE(AnyLiveDelta(*c));
}

// A store whose keys k0..k9 are [A = 0] with a delta [B = <n>] on top.
std::unique_ptr<Collection> TenDeltaKeys(const std::string& dir) {
  auto c = MustOpen(DirOptions(dir, 8));
  if (!c) return nullptr;
  for (int k = 0; k < 10; k++) EXPECT_TRUE(c->Put("k" + std::to_string(k), Parse("[A = 0]")));
  for (int k = 0; k < 10; k++) Patch(*c, "k" + std::to_string(k), "[B = " + std::to_string(k) + "]");
  return c;
}

TEST(DeltaCollapseTest, BeforeRewriteEveryChainIsWhole) {
  TempDir dir;
  auto c = TenDeltaKeys(dir / "s");
  ASSERT_TRUE(c && AnyLiveDelta(*c));
  c->collapseBeforeRewrite();
  EXPECT_FALSE(AnyLiveDelta(*c));
  for (int k = 0; k < 10; k++)
    EXPECT_EQ(GetText(*c, "k" + std::to_string(k)),
              Text(Parse("[A = 0; B = " + std::to_string(k) + "]")));
  // Deltas go on being written afterwards.
  Patch(*c, "k1", "[C = 1]");
  EXPECT_TRUE(AnyLiveDelta(*c));
}

TEST(DeltaCollapseTest, TimeTravelCollapsesAndEndsDeltas) {
  TempDir dir;
  auto c = TenDeltaKeys(dir / "s");
  ASSERT_TRUE(c && AnyLiveDelta(*c));
  const std::int64_t deltas = c->DeltaStats().first;
  c->SetTimeTravel(TimeTravelOptions{std::chrono::hours(1), std::chrono::seconds(1)});
  EXPECT_FALSE(AnyLiveDelta(*c));
  EXPECT_EQ(c->deltaMax(), 0);
  Patch(*c, "k2", "[C = 2]");
  EXPECT_FALSE(AnyLiveDelta(*c));
  EXPECT_EQ(c->DeltaStats().first, deltas);
  EXPECT_EQ(GetText(*c, "k2"), Text(Parse("[A = 0; B = 2; C = 2]")));
}

TEST(DeltaStoreTest, OldTextWritesEndTheChain) {
  TempDir dir;
  auto c = MustOpen(DirOptions(dir / "s", 8));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Put("k", Parse("[A = 0; B = 0]")));
  Patch(*c, "k", "[A = 1]");
  Patch(*c, "k", "[B = 1]");
  auto t = c->Begin();
  ASSERT_TRUE(t->PutOld("k", "A = 5\nC = \"x\""));
  ASSERT_EQ(t->Commit().Committed, 1);
  EXPECT_EQ(GetText(*c, "k"), Text(Parse("[A = 5; C = \"x\"]")));
  const std::uint64_t h = c->hash("k");
  Shard& s = c->shard(c->shardOf("k", h));
  std::shared_lock l(s.mu());
  auto cv = s.chainVersionsLocked("k", h, kSupCurrent);
  ASSERT_EQ(cv.why, kReasonNone);
  EXPECT_EQ(cv.vers.size() - cv.base, 1u);  // whole
}

}  // namespace
}  // namespace rovel::collections

namespace rovel::collections {
namespace {

// A delta frame that is current again in a sealed segment of a cleanly closed
// store (its supersede word is outside the frame's checksum, so the open's
// walk verifies it and the directory snapshot still loads): the open's walk
// of each extent, which tells the check below which segments it may skip,
// must see it, and the open finds it as it would without a snapshot.
TEST(DeltaCollapseTest, ACleanOpenFindsADeltaMadeCurrentInASealedSegment) {
  TempDir dir;
  const std::string d = dir / "s";
  Options o = DirOptions(d, 8, 16384);
  o.Shards = 1;
  {
    auto c = MustOpen(o);
    ASSERT_TRUE(c);
    for (int k = 0; k < 6; k++) ASSERT_TRUE(c->Put("k" + std::to_string(k), Parse("[A = 0; B = 0]")));
    for (int i = 1; i <= 1200; i++) Patch(*c, "k" + std::to_string(i % 6), "[A = " + std::to_string(i) + "]");
    ASSERT_TRUE(c->Close());
  }
  ASSERT_TRUE(std::filesystem::exists(d + "/0/dir.snap"));
  std::map<int, std::string> byNum;
  for (const auto& e : std::filesystem::directory_iterator(d + "/0")) {
    const std::string n = e.path().filename();
    if (n.starts_with("seg-") && n.ends_with(".dat")) byNum[std::stoi(n.substr(4))] = e.path();
  }
  ASSERT_GE(byNum.size(), 3u);
  // The first superseded delta frame of the oldest segment, made current.
  const std::string seg = byNum.begin()->second;
  std::string bytes;
  {
    std::ifstream in(seg, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string key;
  for (std::size_t off = 0; off + kFrameHeader <= bytes.size();) {
    const std::uint32_t len = LoadU32(bytes.data() + off + kOffFrameLen);
    if (len == 0) break;
    const std::uint32_t flags = LoadU32(bytes.data() + off + kOffFlags);
    if (!(flags & kFlagNotData) && (flags & kFlagDelta) && LoadU64(bytes.data() + off + kOffSup) != kSupCurrent) {
      key.assign(bytes.data() + off + kFrameHeader, flags & kKeyLenMask);
      const std::uint64_t current = kSupCurrent;
      std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(off + kOffSup));
      f.write(reinterpret_cast<const char*>(&current), 8);
      break;
    }
    off += len;
  }
  ASSERT_FALSE(key.empty()) << "no superseded delta in " << seg;
  OpenReport rep;
  auto r = Open(o, base::PosixFs(), &rep);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(rep.shards.size(), 1u);
  EXPECT_FALSE(rep.shards[0].dirRebuilt);  // the snapshot loaded
  EXPECT_EQ(rep.diag.StrandedSealedDeltas, 1);
  EXPECT_EQ(rep.diag.StrandedSealedKeys, std::vector<std::string>{key});
  ASSERT_TRUE((*r)->Close());
}

// A torn tail after a crash starts a new active segment in every shard, so
// the deltas the old active segments held are stranded in sealed ones: the
// open finds every one of them in all shards (listing the first keys once
// each) and writes those records whole.
TEST(DeltaCollapseTest, AnOpenFindsTheDeltasStrandedInEveryShard) {
  TempDir dir;
  const std::string d = dir / "s";
  Options o = DirOptions(d, 8);
  o.Shards = 8;
  constexpr int kKeys = 40;
  {
    auto c = MustOpen(o);
    ASSERT_TRUE(c);
    for (int k = 0; k < kKeys; k++) ASSERT_TRUE(c->Put("k" + std::to_string(k), Parse("[A = 0; B = 0]")));
    for (int k = 0; k < kKeys; k++) Patch(*c, "k" + std::to_string(k), "[A = " + std::to_string(k + 1) + "]");
    ASSERT_TRUE(c->syncAll());
  }  // abandoned: no snapshot
  // A torn write past each shard's last frame.
  for (int s = 0; s < 8; s++) {
    std::string last;
    int lastNum = -1;
    for (const auto& e : std::filesystem::directory_iterator(d + "/" + std::to_string(s))) {
      const std::string n = e.path().filename();
      if (!n.starts_with("seg-") || !n.ends_with(".dat")) continue;
      if (const int num = std::stoi(n.substr(4)); num > lastNum) lastNum = num, last = e.path();
    }
    ASSERT_FALSE(last.empty()) << s;
    std::fstream f(last, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(last) - 8));
    f.write("torntail", 8);
  }
  OpenReport rep;
  auto r = Open(o, base::PosixFs(), &rep);
  ASSERT_TRUE(r) << r.error().message();
  Collection& c = **r;
  EXPECT_EQ(rep.diag.StrandedSealedDeltas, kKeys);
  ASSERT_EQ(rep.diag.StrandedSealedKeys.size(), 20u);
  std::set<std::string> listed(rep.diag.StrandedSealedKeys.begin(), rep.diag.StrandedSealedKeys.end());
  EXPECT_EQ(listed.size(), 20u);
  for (const std::string& k : listed) EXPECT_LT(std::stoi(k.substr(1)), kKeys) << k;
  std::size_t stranded = 0;
  (void)c.checkSealCollapseInvariant(100, &stranded);
  EXPECT_EQ(stranded, 0u);
  for (int k = 0; k < kKeys; k++)
    EXPECT_EQ(GetText(c, "k" + std::to_string(k)), Text(Parse("[A = " + std::to_string(k + 1) + "; B = 0]"))) << k;
  ASSERT_TRUE(c.Close());
}

}  // namespace
}  // namespace rovel::collections
