// Join folds whose probe side the store's workers read as stored, against the
// same folds over a catalog whose scans never fan out (the probe rows
// narrowed, read serially): random tables of every key kind, records that
// hold the key or a summed attribute twice or as an expression, duplicate keys
// on both sides or held once (whose columns a worker keeps), updates and
// deletes after the segments sealed, empty sides.
// COUNT, SUM, GROUP BY and the joined rows come out the same, and the records
// that may be read as stored are.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "rovel/collections/aggregate/row_engine.h"
#include "rovel/collections/query/scan_bodies.h"
#include "rovel/db/join/join_agg.h"
#include "rovel/db/join/join_lanes.h"
#include "rovel/db/join/join_probe_walk.h"
#include "rovel/db/join/join_test_util.h"
#include "rovel/db/txn.h"

namespace rovel::db {
namespace {

using collections::AggCount;
using collections::AggMax;
using collections::AggSpec;
using collections::AggSum;

// A probe record's key and summed C: strings in three letter cases, integers
// beside equal reals, booleans, undefined, absent, a list, the name in
// another letter case, the name twice (the record form keeps the last), and
// expressions (read through the narrowed row). C stays an integer: a real
// under SUM sends the fold back to the serial walk.
std::string probeAttrs(std::mt19937& rng, int n) {
  static const char* cases[] = {"node{:03}.example.org", "NODE{:03}.EXAMPLE.ORG", "Node{:03}.Example.Org"};
  const int c = static_cast<int>(rng() % 13) - 4;
  const std::string str = fmt::format(fmt::runtime(cases[rng() % 3]), n);
  switch (rng() % 14) {
    case 0:
    case 1:
    case 2:
    case 3: return fmt::format("K = \"{}\"; C = {}; ", str, c);
    case 4: return fmt::format("K = {}; C = {}; ", n, c);
    case 5: return fmt::format("k = {}; c = {}; ", n, c);
    case 6: return fmt::format("K = {}.{}; C = {}; ", n, rng() % 2 ? "0" : "5", c);
    case 7: return fmt::format("C = {}; ", c);
    case 8: return rng() % 2 ? "K = undefined; " : (n % 2 ? "K = true; C = 1; " : "K = false; ");
    case 9: return fmt::format("K = {{ {} }}; C = {}; ", n, c);
    case 10: return fmt::format("K = {}; C = {}; k = \"{}\"; ", n + 1, c, str);
    case 11: return fmt::format("K = \"{}\"; C = 100; D = {}; c = {}; ", str, c, c + 1);
    case 12: return fmt::format("K = \"{}\"; D = {}; C = D * 2; ", str, c);
    default: return fmt::format("D = {}; K = D + {}; C = {}; ", n % 3, n - n % 3, c);
  }
}

struct JoinProbeWalkTest : ::testing::TestWithParam<unsigned>, parSerCatalogs {
  void SetUp() override {
    // Small segments: many scan tasks, most records sealed before any change.
    open();
    if (HasFatalFailure()) return;
    std::mt19937 rng(GetParam());
    auto pad = [&] {
      std::string p;
      for (int i = 0; i < 400; ++i) p += "0123456789abcdef"[rng() % 16];
      return p;
    };
    // Keys up to 79 against held keys up to 49: some are absent there.
    auto probe = [&](int i) {
      return fmt::format("[ {}T = \"t{}\"; Pad = \"{}\" ]", probeAttrs(rng, static_cast<int>(rng() % 80)), i % 5,
                         pad());
    };
    auto held = [&](int m) {
      const int k = m % 50;
      const std::string key = m % 3 == 0 ? fmt::format("K = {}; ", k) : fmt::format("K = \"node{:03}.example.org\"; ", k);
      return fmt::format("[ {}G = \"g{}\"; W = {} ]", key, m % 7, m);
    };
    // Mostly one row a key (each its bucket's single row), the first ten
    // keys twice; some group values are expressions.
    auto single = [&](int m) {
      const int k = m < 70 ? m : m - 70;
      const std::string key = m % 3 == 0 ? fmt::format("K = {}; ", k) : fmt::format("K = \"Node{:03}.Example.Org\"; ", k);
      const std::string g = m % 11 == 0 ? fmt::format("G = W % 7") : fmt::format("G = \"g{}\"", m % 7);
      return fmt::format("[ {}{}; W = {} ]", key, g, m);
    };
    constexpr int kProbe = 4000, kHeld = 200, kSingle = 80;
    std::vector<std::string> probes, helds, singles;
    for (int i = 0; i < kProbe; ++i) probes.push_back(probe(i));
    for (int m = 0; m < kHeld; ++m) helds.push_back(held(m));
    for (int m = 0; m < kSingle; ++m) singles.push_back(single(m));
    // After sealing: a tenth of the probe side rewritten, a tenth deleted.
    std::vector<std::pair<int, std::string>> rewrites;
    std::vector<int> deletes;
    for (int k = 0; k < kProbe / 10; ++k) {
      const int i = static_cast<int>(rng() % kProbe);
      rewrites.emplace_back(i, probe(i));
    }
    for (int k = 0; k < kProbe / 10; ++k) deletes.push_back(static_cast<int>(rng() % kProbe));
    for (Catalog* cat : {par.get(), ser.get()}) {
      fillTableInCommits(*cat, "probe", probes);
      fillTableInCommits(*cat, "held", helds);
      fillTableInCommits(*cat, "single", singles);
      fillTableInCommits(*cat, "nothing", {});
      auto [t, found] = cat->Table("probe");
      ASSERT_TRUE(found && t);
      for (const auto& [i, rec] : rewrites) ASSERT_TRUE(t->Put(fmt::format("k{:05}", i), parseRec(rec)));
      for (int i : deletes) {
        auto gone = t->Delete(fmt::format("k{:05}", i));
        ASSERT_TRUE(gone) << gone.error().message();
      }
    }
  }
  void TearDown() override { close(); }

  // Folds s over both catalogs and expects the same answer and counts; the
  // rows the serial fold scanned. fans: the probe side is read by the
  // store's workers, literal keys and sums as stored, expressions through
  // narrowed rows.
  int64_t foldsAlike(const JoinAggSpec& s, const std::string& what, bool fans) {
    JoinStats want, got;
    auto w = JoinAggregate(*ser, {}, &want, nullptr, s);
    const int64_t folds = joinFoldsInWorkers();
    const probeWalkCounts before = probeWalkCounted();
    auto g = JoinAggregate(*par, {}, &got, nullptr, s);
    const probeWalkCounts after = probeWalkCounted();
    EXPECT_TRUE(w) << what << ": " << w.error().message();
    EXPECT_TRUE(g) << what << ": " << g.error().message();
    if (!w || !g) return 0;
    if (fans) {
      EXPECT_EQ(joinFoldsInWorkers(), folds + 1) << what;
      EXPECT_GT(after.stored, before.stored) << what;
      EXPECT_GT(after.narrowed, before.narrowed) << what;
      EXPECT_EQ(after.stored + after.narrowed - before.stored - before.narrowed, want.ScanRows) << what;
    }
    EXPECT_EQ(sortedAggTexts(*g), sortedAggTexts(*w)) << what;
    EXPECT_EQ(got.Rows, want.Rows) << what;
    EXPECT_EQ(got.ScanRows, want.ScanRows) << what;
    EXPECT_EQ(got.Pairs, want.Pairs) << what;
    EXPECT_EQ(got.Groups, want.Groups) << what;
    return want.ScanRows;
  }
};

TEST_P(JoinProbeWalkTest, StoredProbeRowsFoldAsNarrowedOnes) {
  struct tc {
    const char* name;
    std::string probeTable = "probe", heldCons;
    bool grouped = true;
    std::vector<AggSpec> aggs;
    bool fans = true;  // the probe side is read by the store's workers
    std::string heldTable = "held";
  };
  const std::vector<AggSpec> all = {ag(AggCount, "*"), ag(AggSum, "p.C"), ag(AggCount, "p.T"), ag(AggMax, "h.W")};
  const tc cases[] = {
      {"grouped", "probe", "", true, all},
      {"ungrouped", "probe", "", false, all},
      {"count alone", "probe", "", false, {ag(AggCount, "*")}},
      {"count, grouped by the held side", "probe", "", true, {ag(AggCount, "*")}},
      {"held records skipped", "probe", "W % 3 != 0", true, all},
      {"empty held side", "probe", "W < 0", true, all},
      {"empty probe side", "nothing", "", true, all, false},
      {"single held rows", "probe", "", true, all, true, "single"},
      {"single held rows, some skipped", "probe", "W % 4 != 1", true, all, true, "single"},
  };
  for (const auto& c : cases) {
    JoinAggSpec s;
    s.Join.Left = side(c.probeTable, "p", "", std::vector<std::string>{"C", "T"});
    s.Join.Right = side(c.heldTable, "h", c.heldCons, std::vector<std::string>{"G", "W"});
    s.Join.Equi = {{"K", "K"}};
    if (c.grouped) s.GroupCols = {gc("h.G")};
    s.Aggs = c.aggs;

    foldsAlike(s, c.name, c.fans);
  }

  // The joined rows themselves.
  JoinSpec js;
  js.Left = side("probe", "p", "", std::vector<std::string>{"C", "T"});
  js.Right = side("held", "h", "", std::vector<std::string>{"G", "W"});
  js.Equi = {{"K", "K"}};
  std::vector<std::string> rows[2];
  for (int i = 0; i < 2; ++i) {
    auto seq = Join(i == 0 ? *ser : *par, js, {}, nullptr);
    ASSERT_TRUE(seq) << seq.error().message();
    const JoinEnd end = (*seq)([&](const RovelPtr& r) {
      rows[i].push_back(joinRowText(*r));
      return true;
    });
    ASSERT_FALSE(end.Err) << end.Err->message();
    std::sort(rows[i].begin(), rows[i].end());
  }
  EXPECT_FALSE(rows[0].empty());
  EXPECT_EQ(rows[1], rows[0]);
}

// The probe side's compressed bodies decoded by one walk and held for the
// next (collections/query/scan_bodies.h), with their layouts, fold as the
// serial walk does: the first walk gathers them, later ones read them;
// then records rewritten and deleted after they were held (read beside the
// held ones), and the sealed segments turned columnar (read without them).
// A cache turned off holds nothing and answers alike, and so does one with
// room for a few windows only.
TEST_P(JoinProbeWalkTest, HeldBodiesFoldAsNarrowedOnes) {
  struct cacheLimit {
    int64_t was = collections::decodedBodyCacheLimit();
    explicit cacheLimit(int64_t v) { collections::setDecodedBodyCacheBytes(v); }
    ~cacheLimit() { collections::setDecodedBodyCacheBytes(was); }
  };
  const std::vector<AggSpec> all = {ag(AggCount, "*"), ag(AggSum, "p.C"), ag(AggCount, "p.T"), ag(AggMax, "h.W")};
  struct tc {
    const char* name;
    bool grouped;
    std::vector<AggSpec> aggs;
    std::string heldTable = "held";
  };
  // Probe columns counted and compared, absent or not literals in some records.
  const std::vector<AggSpec> probeCols = {ag(AggCount, "p.C"), ag(AggMax, "p.C"), ag(AggMax, "p.T"),
                                          ag(AggSum, "p.C")};
  const tc cases[] = {
      {"grouped", true, all},
      {"count alone", false, {ag(AggCount, "*")}},
      {"single held rows", true, all, "single"},
      {"probe columns", true, probeCols},
  };
  // held: 1 most probe rows are read from held bodies, -1 fewer than half
  // are, 0 either.
  auto foldAll = [&](const std::string& when, bool cacheOn, int held) {
    for (const auto& c : cases) {
      JoinAggSpec s;
      s.Join.Left = side("probe", "p", "", std::vector<std::string>{"C", "T"});
      s.Join.Right = side(c.heldTable, "h", "", std::vector<std::string>{"G", "W"});
      s.Join.Equi = {{"K", "K"}};
      if (c.grouped) s.GroupCols = {gc("h.G")};
      s.Aggs = c.aggs;
      const std::string what = when + ", " + c.name;
      const int64_t heldBefore = probeWalkCounted().held;
      const int64_t scanned = foldsAlike(s, what, true);
      const int64_t read = probeWalkCounted().held - heldBefore;
      if (!cacheOn) {
        EXPECT_EQ(read, 0) << what;
      } else if (held > 0) {
        EXPECT_GT(read, scanned / 2) << what;
      } else if (held < 0) {
        EXPECT_LT(read, scanned / 2) << what;
      }
    }
  };
  {
    const cacheLimit off(0);
    foldAll("cache off", false, 0);
  }
  {
    // Room for a few windows: the rest are read and not gathered.
    const cacheLimit small(int64_t{160} << 10);
    foldAll("cache small, first walk", true, 0);
    foldAll("cache small", true, -1);
  }
  const cacheLimit on(int64_t{256} << 20);
  foldAll("first walk", true, 0);
  foldAll("bodies held", true, 1);
  for (Catalog* cat : {par.get(), ser.get()}) {
    auto [t, found] = cat->Table("probe");
    ASSERT_TRUE(found && t);
    std::mt19937 same(GetParam() + 2);
    for (int k = 0; k < 300; ++k) {
      const int i = static_cast<int>(same() % 4000);
      ASSERT_TRUE(t->Put(fmt::format("k{:05}", i),
                         parseRec(fmt::format("[ {}T = \"t{}\" ]", probeAttrs(same, static_cast<int>(same() % 80)), i % 5))));
      (void)t->Delete(fmt::format("k{:05}", static_cast<int>(same() % 4000)));
    }
  }
  foldAll("changed after held", true, 1);
  for (Catalog* cat : {par.get(), ser.get()}) {
    auto [t, found] = cat->Table("probe");
    ASSERT_TRUE(found && t);
    ASSERT_TRUE(t->EnableSchemaScan(4096, 2));
  }
  foldAll("sealed segments columnar", true, -1);
}

INSTANTIATE_TEST_SUITE_P(Seeds, JoinProbeWalkTest, ::testing::Values(5u, 41u));

// A string key of n characters: letters in either case, digits and dots,
// now and then a letter past ASCII (a key a probe cannot make on the stack,
// which the walk makes itself).
std::string randomKey(std::mt19937& rng, size_t n) {
  static const char plain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";
  std::string k;
  for (size_t i = 0; i < n; ++i) k += plain[rng() % (sizeof plain - 1)];
  if (n > 0 && rng() % 16 == 0) k.insert(rng() % n, rng() % 2 ? "\xc3\xa9" : "\xc3\x9f");
  return k;
}

// The probe keys the store's workers make a few rows ahead of each row's
// walk, and the rows kept for them meanwhile, against the serial walk over
// the same random tables: string keys of every length from empty to past
// what a stack key holds, in other letter cases than the held keys, beside
// integer, absent and expression keys, over enough records a window that the
// kept rows wrap many times.
TEST(JoinProbeKeysAhead, FoldAsTheSerialWalk) {
  for (const unsigned seed : {3u, 17u, 2024u}) {
    parSerCatalogs cats;
    cats.open();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::mt19937 rng(seed);
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) keys.push_back(randomKey(rng, rng() % 72));
    auto caseOf = [&](std::string k) {
      for (char& c : k) {
        if (rng() % 2 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return k;
    };
    std::vector<std::string> probes, helds;
    for (int i = 0; i < 6000; ++i) {
      const size_t k = rng() % (keys.size() + 40);  // some keys held nowhere
      const std::string key = k < keys.size() ? caseOf(keys[k]) : randomKey(rng, rng() % 72);
      std::string rec;
      switch (rng() % 10) {
        case 0: rec = fmt::format("K = {}; ", k); break;
        case 1: rec = ""; break;
        case 2: rec = fmt::format("K = \"{}\" + \"\"; ", key); break;
        default: rec = fmt::format("K = \"{}\"; ", key); break;
      }
      // Pads that do not compress: the side is large enough to fan out.
      std::string pad;
      for (size_t n = 200 + rng() % 200; n > 0; --n) pad += "0123456789abcdef"[rng() % 16];
      probes.push_back(fmt::format("[ {}C = {}; Pad = \"{}\" ]", rec, i % 9, pad));
    }
    for (size_t m = 0; m < keys.size(); ++m) {
      // Every fifth key held twice; a few held as integers.
      const std::string key = m % 13 == 0 ? fmt::format("K = {}; ", m) : fmt::format("K = \"{}\"; ", keys[m]);
      helds.push_back(fmt::format("[ {}G = \"g{}\"; W = {} ]", key, m % 6, m));
      if (m % 5 == 0) helds.push_back(fmt::format("[ {}G = \"g{}\"; W = {} ]", key, (m + 1) % 6, m + 1000));
    }
    for (Catalog* cat : {cats.par.get(), cats.ser.get()}) {
      fillTableInCommits(*cat, "probe", probes);
      fillTableInCommits(*cat, "held", helds);
    }
    for (const bool grouped : {false, true}) {
      JoinAggSpec s;
      s.Join.Left = side("probe", "p", "", std::vector<std::string>{"C"});
      s.Join.Right = side("held", "h", "", std::vector<std::string>{"G", "W"});
      s.Join.Equi = {{"K", "K"}};
      if (grouped) s.GroupCols = {gc("h.G")};
      s.Aggs = {ag(AggCount, "*"), ag(AggSum, "p.C"), ag(AggSum, "h.W")};
      JoinStats want, got;
      auto w = JoinAggregate(*cats.ser, {}, &want, nullptr, s);
      const int64_t folds = joinFoldsInWorkers();
      auto g = JoinAggregate(*cats.par, {}, &got, nullptr, s);
      ASSERT_TRUE(w) << w.error().message();
      ASSERT_TRUE(g) << g.error().message();
      EXPECT_EQ(joinFoldsInWorkers(), folds + 1) << seed;
      EXPECT_GT(want.Rows, 1000) << seed;
      EXPECT_EQ(sortedAggTexts(*g), sortedAggTexts(*w)) << seed << " grouped " << grouped;
      EXPECT_EQ(got.Rows, want.Rows) << seed;
      EXPECT_EQ(got.ScanRows, want.ScanRows) << seed;
      EXPECT_EQ(got.Pairs, want.Pairs) << seed;
    }
    cats.close();
  }
}

// Folds that only count the joined rows, which the store's workers count by
// the size of each probe key's bucket, against the serial walk over random
// tables: held keys in one row or several, probe keys held nowhere, in other
// letter cases, past ASCII, integers beside equal reals, undefined, absent
// and expressions; counts whose rows must still be walked (a condition
// beyond the key, a filter after the join, groups, a counted attribute, an
// equality over held keys past ASCII, which the key bytes do not decide)
// answer alike too, and so do the pair and row limits.
TEST(JoinCountedByKey, CountsAsTheSerialWalk) {
  for (const unsigned seed : {7u, 99u}) {
    parSerCatalogs cats;
    cats.open();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::mt19937 rng(seed);
    constexpr int kKeys = 120;
    auto keyText = [&](int k) {
      std::string t = fmt::format("node{:03}.example.org", k);
      for (char& c : t) {
        if (rng() % 3 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return t;
    };
    std::vector<std::string> probes, helds;
    for (int i = 0; i < 5000; ++i) {
      const int k = static_cast<int>(rng() % (kKeys + 30));  // some keys held nowhere
      std::string rec;
      switch (rng() % 12) {
        case 0: rec = fmt::format("K = {}; ", k); break;
        case 1: rec = fmt::format("K = {}.0; ", k); break;
        case 2: rec = ""; break;
        case 3: rec = "K = undefined; "; break;
        case 4: rec = fmt::format("K = \"{}\" + \"\"; ", keyText(k)); break;
        case 5: rec = fmt::format("K = \"n\xc3\xa9{}\"; ", k); break;
        case 6: rec = fmt::format("K = \"{}ey{}\"; ", rng() % 2 ? "k" : "K", k); break;
        default: rec = fmt::format("K = \"{}\"; ", keyText(k)); break;
      }
      std::string pad;
      for (size_t n = 200 + rng() % 200; n > 0; --n) pad += "0123456789abcdef"[rng() % 16];
      probes.push_back(fmt::format("[ {}C = {}; Pad = \"{}\" ]", rec, i % 9, pad));
    }
    std::vector<std::string> wides;
    for (int m = 0; m < kKeys; ++m) {
      // Keys held once, twice or three times; every seventh as an integer.
      // Beside them, the held side "wide" has keys past ASCII, whose key
      // match does not decide ==.
      const std::string key = m % 7 == 0 ? fmt::format("K = {}; ", m) : fmt::format("K = \"{}\"; ", keyText(m));
      // The Kelvin sign's key is an ASCII k's, though == tells them apart.
      const std::string wide = m % 11 == 0   ? fmt::format("K = \"n\xc3\xa9{}\"; ", m)
                               : m % 5 == 0 ? fmt::format("K = \"\xe2\x84\xaa" "ey{}\"; ", m)
                               : m % 5 == 1 ? fmt::format("K = \"key{}\"; ", m)
                                            : key;
      for (int r = 0; r <= m % 3; ++r) {
        helds.push_back(fmt::format("[ {}G = \"g{}\"; W = {} ]", key, m % 6, m + r));
        wides.push_back(fmt::format("[ {}G = \"g{}\"; W = {} ]", wide, m % 6, m + r));
      }
    }
    for (Catalog* cat : {cats.par.get(), cats.ser.get()}) {
      fillTableInCommits(*cat, "probe", probes);
      fillTableInCommits(*cat, "held", helds);
      fillTableInCommits(*cat, "wide", wides);
    }
    struct tc {
      const char* name;
      std::vector<AggSpec> aggs;
      bool counted;  // counted by the buckets' sizes
      std::vector<std::string> cond = {}, post = {};
      std::string heldCons = "";
      bool grouped = false;
      std::string heldTable = "held";
    };
    const tc cases[] = {
        {"count", {ag(AggCount, "*")}, true},
        {"count, the key's equality also a condition", {ag(AggCount, "*")}, true, {"p.K == h.K"}},
        {"two counts", {ag(AggCount, "*"), ag(AggCount, "*")}, true},
        {"held rows skipped", {ag(AggCount, "*")}, true, {}, {}, "W % 4 != 1"},
        {"a condition beyond the key", {ag(AggCount, "*")}, false, {"p.C < h.W"}},
        {"a filter after the join", {ag(AggCount, "*")}, false, {}, {"p.C != 3"}},
        {"grouped", {ag(AggCount, "*")}, false, {}, {}, "", true},
        {"an attribute counted", {ag(AggCount, "p.C")}, false},
        {"a count beside a sum", {ag(AggCount, "*"), ag(AggSum, "p.C")}, false},
        {"held keys past ASCII", {ag(AggCount, "*")}, true, {}, {}, "", false, "wide"},
        {"held keys past ASCII, the key's equality also a condition", {ag(AggCount, "*")}, false, {"p.K == h.K"},
         {}, "", false, "wide"},
    };
    for (const auto& c : cases) {
      JoinAggSpec s;
      s.Join.Left = side("probe", "p", "", std::vector<std::string>{"C"});
      s.Join.Right = side(c.heldTable, "h", c.heldCons, std::vector<std::string>{"G", "W"});
      s.Join.Equi = {{"K", "K"}};
      s.Join.Cond = c.cond;
      s.Join.Post = c.post;
      if (c.grouped) s.GroupCols = {gc("h.G")};
      s.Aggs = c.aggs;
      JoinStats want, got;
      auto w = JoinAggregate(*cats.ser, {}, &want, nullptr, s);
      const int64_t folds = joinFoldsInWorkers();
      const int64_t counted = joinRowsCountedByKey();
      auto g = JoinAggregate(*cats.par, {}, &got, nullptr, s);
      ASSERT_TRUE(w) << c.name << ": " << w.error().message();
      ASSERT_TRUE(g) << c.name << ": " << g.error().message();
      EXPECT_EQ(joinFoldsInWorkers(), folds + 1) << seed << " " << c.name;
      // Keys made on the stack are counted; the rest are walked.
      if (c.counted) {
        EXPECT_GT(joinRowsCountedByKey(), counted + 2000) << seed << " " << c.name;
        EXPECT_LT(joinRowsCountedByKey(), counted + got.ScanRows) << seed << " " << c.name;
      } else {
        EXPECT_EQ(joinRowsCountedByKey(), counted) << seed << " " << c.name;
      }
      EXPECT_GT(want.Rows, 1000) << seed << " " << c.name;
      EXPECT_EQ(sortedAggTexts(*g), sortedAggTexts(*w)) << seed << " " << c.name;
      EXPECT_EQ(got.Rows, want.Rows) << seed << " " << c.name;
      EXPECT_EQ(got.ScanRows, want.ScanRows) << seed << " " << c.name;
      EXPECT_EQ(got.Pairs, want.Pairs) << seed << " " << c.name;

      // At the join's own pairs both answer alike; a pair or a row below,
      // both answer as the serial fold does.
      JoinLimits atBudget;
      atBudget.MaxPairs = want.Pairs;
      auto at = JoinAggregate(*cats.par, atBudget, nullptr, nullptr, s);
      ASSERT_TRUE(at) << c.name << ": " << at.error().message();
      EXPECT_EQ(sortedAggTexts(*at), sortedAggTexts(*w)) << seed << " " << c.name;
      JoinLimits below;
      below.MaxPairs = want.Pairs - 1;
      JoinLimits rows;
      rows.MaxRows = want.Rows - 1;
      for (const JoinLimits& l : {below, rows}) {
        auto over = JoinAggregate(*cats.par, l, nullptr, nullptr, s);
        auto overSer = JoinAggregate(*cats.ser, l, nullptr, nullptr, s);
        ASSERT_EQ(static_cast<bool>(over), static_cast<bool>(overSer)) << seed << " " << c.name;
        if (over) {
          EXPECT_EQ(sortedAggTexts(*over), sortedAggTexts(*overSer)) << seed << " " << c.name;
        } else {
          EXPECT_EQ(over.error().message(), overSer.error().message()) << seed << " " << c.name;
        }
      }
    }
    cats.close();
  }
}

// Folds grouped by a held side's columns, whose groups a worker finds once
// per held row when the row's group values are literals, against the serial
// walk: group values in two letter cases, integers beside equal reals,
// empty, absent, expressions over the held record and over the probe row
// (which differ from probe to probe), held rows alone in their bucket or not,
// grouped by one column or two, a group column that an aggregate reads too.
TEST(JoinGroupedByHeldRows, FoldAsTheSerialWalk) {
  parSerCatalogs cats;
  cats.open();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::mt19937 rng(11);
  std::vector<std::string> probes, helds;
  for (int i = 0; i < 5000; ++i) {
    const int k = static_cast<int>(rng() % 110);
    std::string pad;
    for (size_t n = 200 + rng() % 200; n > 0; --n) pad += "0123456789abcdef"[rng() % 16];
    probes.push_back(fmt::format("[ K = \"node{:03}.example.org\"; C = {}; Pad = \"{}\" ]", k, i % 9, pad));
  }
  static const char* groups[] = {"G = \"g1\"; ", "G = \"G1\"; ", "G = 2; ", "G = 2.0; ", "G = \"\"; ", "",
                                 "G = W % 3; ", "G = p.C; ", "G = \"g{}\"; "};
  for (int m = 0; m < 100; ++m) {
    const std::string g = fmt::format(fmt::runtime(groups[m % 9]), m % 4);
    helds.push_back(fmt::format("[ K = \"Node{:03}.Example.Org\"; {}H = \"h{}\"; W = {} ]", m, g, m % 2, m));
    if (m % 10 == 0) helds.push_back(fmt::format("[ K = \"node{:03}.example.org\"; {}W = {} ]", m, g, m + 1));
  }
  for (Catalog* cat : {cats.par.get(), cats.ser.get()}) {
    fillTableInCommits(*cat, "probe", probes);
    fillTableInCommits(*cat, "held", helds);
  }
  struct tc {
    const char* name;
    std::vector<std::string> by;
    std::vector<AggSpec> aggs;
  };
  const tc cases[] = {
      {"one column", {"h.G"}, {ag(AggCount, "*"), ag(AggSum, "p.C")}},
      {"two columns", {"h.H", "h.G"}, {ag(AggCount, "*"), ag(AggMax, "p.C"), ag(AggSum, "h.W")}},
      {"a probe column beside", {"h.G", "p.C"}, {ag(AggCount, "*")}},
      {"a group column counted too", {"h.G"}, {ag(AggCount, "*"), ag(AggCount, "h.G"), ag(AggMax, "h.G")}},
  };
  for (const auto& c : cases) {
    JoinAggSpec s;
    s.Join.Left = side("probe", "p", "", std::vector<std::string>{"C"});
    s.Join.Right = side("held", "h", "", std::vector<std::string>{"G", "H", "W"});
    s.Join.Equi = {{"K", "K"}};
    for (const auto& g : c.by) s.GroupCols.push_back(gc(g));
    s.Aggs = c.aggs;
    JoinStats want, got;
    auto w = JoinAggregate(*cats.ser, {}, &want, nullptr, s);
    const int64_t folds = joinFoldsInWorkers();
    auto g = JoinAggregate(*cats.par, {}, &got, nullptr, s);
    ASSERT_TRUE(w) << c.name << ": " << w.error().message();
    ASSERT_TRUE(g) << c.name << ": " << g.error().message();
    EXPECT_EQ(joinFoldsInWorkers(), folds + 1) << c.name;
    EXPECT_GT(want.Groups, 10) << c.name;
    EXPECT_EQ(sortedAggTexts(*g), sortedAggTexts(*w)) << c.name;
    EXPECT_EQ(got.Rows, want.Rows) << c.name;
    EXPECT_EQ(got.Groups, want.Groups) << c.name;
  }
  cats.close();
}

}  // namespace
}  // namespace rovel::db
