// Grouped counts and statistics from columns: the group table's key model
// (raw and bucketed keys, the memo, buckets outside 64 bits), the order of
// groups, the request's declines, and the answers against a grouped row scan
// of decoded records on generated tables (dictionary and positional string
// keys, escaped cells, absent keys, bucketed reals, NaN, filters and count
// filters, deletes, damaged spans, parents, a data key). Serial, parallel
// and vector passes agree but for the last bits of real sums.
#include "rovel/collections/colexec/col_group.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <cmath>
#include <limits>
#include <map>

#include "base/fault_fs.h"
#include "base/memory_budget.h"
#include "rovel/collections/colexec/col_active.h"
#include "rovel/collections/colexec/col_vec.h"
#include "rovel/collections/colexec/col_test_tables.h"
#include "rovel/collections/query/worker_group.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using coltest::Build;
using coltest::ExpectSameStats;
using coltest::StatsOf;
using coltest::Table;
using testing::TempDir;

groupComp gInt(std::int64_t v) { return {v, kGroupInt}; }
groupComp gReal(double v) { return {std::bit_cast<std::int64_t>(v), kGroupReal}; }

// The key values of the groups an accumulator holds, with their counts.
std::map<std::string, std::int64_t> groupsOf(groupAccum& a) {
  std::map<std::string, std::int64_t> out;
  a.each([&](std::vector<Value> vals, groupAcc& g) {
    std::string k;
    for (const Value& v : vals) k += (v.IsReal() ? "r" : v.IsInteger() ? "i" : "") + v.String() + "|";
    out[k] += g.n;
  });
  return out;
}

TEST(GroupAccum, BucketsAndRawKeys) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct row {
    groupComp c;
    bool grouped;
  };
  const struct {
    const char* name;
    std::int64_t width;
    std::vector<row> rows;
    std::map<std::string, std::int64_t> want;
  } cases[] = {
      {"floor, not truncation", 10, {{gInt(-7), true}}, {{"i-10|", 1}}},
      {"19.99 and 10 share a bucket", 10, {{gReal(19.99), true}, {gInt(10), true}}, {{"i10|", 2}}},
      {"a real column gives integer bounds", 4, {{gReal(5.5), true}, {gReal(-0.5), true}}, {{"i4|", 1}, {"i-4|", 1}}},
      {"the top of a bucket starts the next",
       10,
       {{gReal(9.999999999999998), true}, {gInt(10), true}, {gInt(20), true}},
       {{"i0|", 1}, {"i10|", 1}, {"i20|", 1}}},
      {"not a number: no group",
       10,
       {{{0, kGroupStr}, false}, {{1, kGroupBool}, false}, {{0, kGroupUndef}, false}, {{0, kGroupErr}, false},
        {gReal(nan), false}, {gReal(inf), false}, {gReal(-inf), false}},
       {}},
      {"a bound outside 64 bits: no group",
       1,
       {{gReal(1e300), false}, {gReal(-9.3e18), false}, {gReal(9.2233720368547758e18), false}},
       {}},
      {"a product outside 64 bits: no group", std::int64_t{1} << 62, {{gReal(-1.5e19), false}, {gInt(-1), true}},
       {{"i-4611686018427387904|", 1}}},
      {"raw: 3 and 3.0 differ, so do 0.0 and -0.0",
       0,
       {{gInt(3), true}, {gReal(3.0), true}, {gReal(0.0), true}, {gReal(-0.0), true}},
       {{"i3|", 1}, {"r3|", 1}, {"r0|", 1}, {"r-0|", 1}}},
      {"raw: NaN forms a group, undefined and error differ",
       0,
       {{gReal(nan), true}, {gReal(nan), true}, {{0, kGroupUndef}, true}, {{0, kGroupErr}, true}},
       {{"rnan|", 2}, {"undefined|", 1}, {"error|", 1}}},
  };
  for (const auto& tc : cases) {
    groupAccum a({tc.width}, nullptr);
    for (const row& r : tc.rows) {
      groupComp comps[3] = {r.c, {}, {}};
      auto [g, ok] = a.accFor(comps, 0);
      EXPECT_TRUE(ok) << tc.name;
      EXPECT_EQ(g != nullptr, r.grouped) << tc.name;
    }
    auto got = groupsOf(a);
    // Real texts vary in form; compare NaN and -0 through their own spelling.
    std::map<std::string, std::int64_t> norm;
    for (auto& [k, n] : got) {
      std::string key = k;
      if (key.find("nan") != std::string::npos || key.find("NaN") != std::string::npos) key = "rnan|";
      if (key == "r-0.0|" || key == "r-0|") key = "r-0|";
      if (key == "r0.0|") key = "r0|";
      if (key == "r3.0|") key = "r3|";
      norm[key] += n;
    }
    EXPECT_EQ(norm, tc.want) << tc.name;
  }
}

TEST(GroupAccum, MemoAndKeyCounts) {
  // Two keys, one bucketed: rows sharing the raw part reuse the memo, a new
  // raw part takes its own group.
  groupAccum a({0, 10}, nullptr);
  groupComp c1[3] = {{7, kGroupStr}, gInt(3), {}};
  groupComp c2[3] = {{7, kGroupStr}, gInt(9), {}};
  groupComp c3[3] = {{8, kGroupStr}, gInt(9), {}};
  auto [g1, ok1] = a.accFor(c1, 0);
  auto [g2, ok2] = a.accFor(c2, 0);
  auto [g3, ok3] = a.accFor(c3, 0);
  EXPECT_TRUE(ok1 && ok2 && ok3);
  EXPECT_EQ(g1, g2);
  EXPECT_NE(g1, g3);
  EXPECT_EQ(g1->n, 2);
  EXPECT_EQ(a.nGroups(), 2u);
  // No key or four keys: nothing is counted.
  for (const std::vector<std::int64_t>& widths : {std::vector<std::int64_t>{}, std::vector<std::int64_t>{0, 0, 0, 0}}) {
    groupAccum none(widths, nullptr);
    groupComp c[3] = {gInt(1), gInt(1), gInt(1)};
    EXPECT_EQ(none.accFor(c, 0), std::make_pair(static_cast<groupAcc*>(nullptr), false));
    EXPECT_EQ(none.nGroups(), 0u);
  }
}

// New groups and interned key texts are charged to the request's account: a
// small share refuses a pass over many distinct keys (rows of groups it
// refused go to no reported group), with room every group is kept, and all
// is returned when the accumulators end. Raw, string and bucketed keys, and
// parts merged.
TEST(GroupAccum, GroupsDrawFromTheMemoryAccount) {
  constexpr int kKeys = 20000;
  using Fill = std::function<std::size_t(base::MemoryAccount&)>;  // the groups kept
  const auto one = [](std::vector<std::int64_t> widths, std::function<groupComp(groupAccum&, int)> key) {
    return [widths, key](base::MemoryAccount& mem) {
      groupAccum a(widths, nullptr);
      a.chargeTo(&mem);
      for (int i = 0; i < kKeys; i++) {
        groupComp c[3] = {key(a, i), {}, {}};
        (void)a.accFor(c, 2);
      }
      EXPECT_GT(mem.Charged(), 0);
      return a.refused() ? std::size_t{0} : a.nGroups();
    };
  };
  const Fill merged = [](base::MemoryAccount& mem) {
    groupAccum a({0}, nullptr), b({0}, nullptr);
    a.chargeTo(&mem);
    b.chargeTo(&mem);
    for (int i = 0; i < kKeys; i++) {
      groupAccum& into = i % 2 == 0 ? a : b;
      groupComp c[3] = {gInt(i), {}, {}};
      (void)into.accFor(c, 2);
    }
    a.mergeFrom(b, 2, nullptr);
    return a.refused() ? std::size_t{0} : a.nGroups();
  };
  const struct {
    const char* name;
    Fill fill;
  } cases[] = {
      {"raw keys", one({0}, [](groupAccum&, int i) { return gInt(i); })},
      {"string keys", one({0}, [](groupAccum& a, int i) {
         return groupComp{a.internStr("key" + std::to_string(i)), kGroupStr};
       })},
      {"buckets", one({10}, [](groupAccum&, int i) { return gInt(10 * i); })},
      {"merged parts", merged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::MemoryBudget b(int64_t{64} << 20);
    b.SetQueryShare(256 << 10);
    {
      base::MemoryAccount mem(b, "aggregate");
      EXPECT_EQ(c.fill(mem), 0u);
      EXPECT_LE(mem.Charged(), 256 << 10);
    }
    EXPECT_EQ(b.Used(), 0);
    b.SetQueryShare(int64_t{64} << 20);
    {
      base::MemoryAccount mem(b, "aggregate");
      EXPECT_EQ(c.fill(mem), static_cast<std::size_t>(kKeys));
    }
    EXPECT_EQ(b.Used(), 0);
  }
}

TEST(GroupAccum, MergeReinternsStringsAndKeepsWideCounters) {
  groupAccum a({0}, nullptr), b({0}, nullptr);
  a.nFilt = b.nFilt = 1;
  const std::int64_t big = std::int64_t{1} << 31;
  for (groupAccum* x : {&a, &b}) {
    (void)x->internStr("unused");  // ids differ between the two
  }
  (void)b.internStr("other");
  groupComp ca[3] = {{a.internStr("alice"), kGroupStr}, {}, {}};
  groupComp cb[3] = {{b.internStr("alice"), kGroupStr}, {}, {}};
  auto [ga, oka] = a.accFor(ca, 0);
  auto [gb, okb] = b.accFor(cb, 0);
  ASSERT_TRUE(oka && okb && ga && gb);
  ga->rows[0] = big;
  gb->rows[0] = big;
  a.mergeFrom(b, 0, nullptr);
  EXPECT_EQ(a.nGroups(), 1u);
  a.each([&](std::vector<Value> vals, groupAcc& g) {
    EXPECT_EQ(vals[0].StringView(), "alice");
    EXPECT_EQ(g.n, 2);
    EXPECT_EQ(g.rows[0], 2 * big);
  });
}

TEST(GroupAccum, LiteralNodes) {
  groupAccum a({0}, nullptr);
  groupComp out;
  const auto node = [](const char* text) {
    auto ad = testing::ParseAd(std::string("[ X = ") + text + " ]");
    std::string enc;
    EXPECT_TRUE(wire::EncodeInline(enc, ad.get()));
    auto n = recordAttr(enc, 0, "X");
    return n ? std::string(*n) : std::string();
  };
  EXPECT_TRUE(litGroupComp(node("\"b\""), a, out));
  EXPECT_EQ(out.kind, kGroupStr);
  EXPECT_TRUE(litGroupComp(node("true"), a, out));
  EXPECT_EQ(out.kind, kGroupBool);
  EXPECT_EQ(out.raw, 1);
  EXPECT_TRUE(litGroupComp(node("error"), a, out));
  EXPECT_EQ(out.kind, kGroupErr);
  EXPECT_FALSE(litGroupComp(node("{ 1, 2 }"), a, out));
  EXPECT_FALSE(litGroupComp(node("[ a = 1 ]"), a, out));
  EXPECT_FALSE(litGroupComp(node("Y + 1"), a, out));
}

TEST(GroupOrder, StringsNumbersAndKinds) {
  std::vector<std::vector<Value>> got = {{NewStringValue("b")}, {NewStringValue("A")}, {NewUndefinedValue()},
                                         {NewStringValue("a")}, {NewIntValue(2)},       {NewBoolValue(true)},
                                         {NewErrorValue()}};
  std::sort(got.begin(), got.end(), groupTupleLess);
  std::vector<std::string> texts;
  for (const auto& g : got) texts.push_back(g[0].String());
  EXPECT_EQ(texts, (std::vector<std::string>{"2", "\"A\"", "\"a\"", "\"b\"", "true", "undefined", "error"}));
  EXPECT_TRUE(groupTupleLess({NewIntValue(1)}, {NewIntValue(1), NewIntValue(0)}));
  EXPECT_FALSE(groupTupleLess({NewIntValue(1), NewIntValue(0)}, {NewIntValue(1)}));
}

// ---- against a grouped row scan ----

// One group of the row scan: count, per aggregate its values, per count
// filter its matches.
struct scanGroup {
  std::int64_t count = 0;
  std::vector<std::vector<NumValue>> vals;
  std::vector<std::int64_t> countOf;
};

std::string keyText(const Value& v) {
  if (v.IsReal()) return "r" + std::to_string(std::bit_cast<std::int64_t>(v.AsReal()));
  if (v.IsInteger()) return "i" + std::to_string(v.intVal);
  if (v.IsString()) return "s" + std::string(v.StringView());
  if (v.IsBool()) return v.intVal ? "btrue" : "bfalse";
  if (v.IsError()) return "e";
  if (v.IsUndefined()) return "u";
  return "?" + v.String();
}

std::optional<NumValue> numOf(const Value& v) {
  if (v.IsBool()) return NumValue{double(v.intVal != 0), v.intVal != 0, kNumBool};
  if (v.IsInteger()) return NumValue{double(v.intVal), v.intVal, kNumInt};
  if (v.IsReal()) return NumValue{v.AsReal(), 0, kNumReal};
  return std::nullopt;
}

struct rowScanner {
  std::vector<std::shared_ptr<Rovel>> rows;
  explicit rowScanner(const Collection& c) {
    std::vector<std::uint64_t> seqs;
    for (std::size_t i = 0; i < c.shardCount(); i++) seqs.push_back(c.shard(i).commitSeq());
    c.ForEachAdAt([&](std::size_t i) { return seqs[i]; },
                  [&](std::string, ast::RovelPtr tree) {
                    rows.push_back(Rovel::FromAST(tree));
                    return true;
                  });
  }
  static Value eval(const std::string& text, Rovel* ad) {
    auto e = vm::Parse(text);
    EXPECT_TRUE(e) << text;
    return (*e)->Eval(ad);
  }
  std::map<std::string, scanGroup> group(const vm::Query* q, const std::vector<GroupSpec>& keys,
                                         const std::vector<GroupAggCol>& aggs,
                                         const std::vector<std::string>& countFilters) const {
    std::map<std::string, scanGroup> out;
    std::vector<vm::QueryPtr> aggFilters, cfs;
    for (const auto& a : aggs) aggFilters.push_back(a.Filter.empty() ? nullptr : *vm::Parse(a.Filter));
    for (const auto& f : countFilters) cfs.push_back(*vm::Parse(f));
    for (const auto& ad : rows) {
      if (q != nullptr && !q->Matches(ad.get())) continue;
      std::string key;
      bool grouped = true;
      for (const GroupSpec& k : keys) {
        const Value v = eval(k.Attr, ad.get());
        if (k.BucketWidth > 0) {
          auto n = numOf(v);
          std::optional<std::int64_t> b;
          if (n && n->Kind != kNumBool) b = bucketOf(n->Kind == kNumInt ? double(n->I) : n->F, k.BucketWidth);
          if (!b) {
            grouped = false;
            break;
          }
          key += "i" + std::to_string(*b) + "|";
        } else {
          key += keyText(v) + "|";
        }
      }
      if (!grouped) continue;
      scanGroup& g = out[key];
      g.vals.resize(aggs.size());
      g.countOf.resize(countFilters.size());
      g.count++;
      for (std::size_t i = 0; i < aggs.size(); i++) {
        if (aggFilters[i] && !aggFilters[i]->Matches(ad.get())) continue;
        if (auto n = numOf(eval(aggs[i].Attr, ad.get()))) g.vals[i].push_back(*n);
      }
      for (std::size_t i = 0; i < cfs.size(); i++) g.countOf[i] += cfs[i]->Matches(ad.get()) ? 1 : 0;
    }
    return out;
  }
};

std::string keyOf(const GroupStats& g) {
  std::string k;
  for (const Value& v : g.Values) k += keyText(v) + "|";
  return k;
}

void expectSameGroups(const std::vector<GroupStats>& got, const std::map<std::string, scanGroup>& want,
                      const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 1; i < got.size(); i++) {
    EXPECT_FALSE(groupTupleLess(got[i].Values, got[i - 1].Values)) << what << ": groups out of order";
  }
  for (const GroupStats& g : got) {
    const std::string k = keyOf(g);
    auto it = want.find(k);
    ASSERT_NE(it, want.end()) << what << ": group " << k;
    EXPECT_EQ(g.Count, it->second.count) << what << ": " << k;
    EXPECT_EQ(g.CountOf, it->second.countOf) << what << ": " << k;
    ASSERT_EQ(g.Stats.size(), it->second.vals.size()) << what;
    for (std::size_t a = 0; a < g.Stats.size(); a++) {
      ExpectSameStats(g.Stats[a], StatsOf(it->second.vals[a]), what + ": " + k + " agg " + std::to_string(a));
    }
  }
}

// Equal as answers of two runs: real sums may differ in their last bits.
void expectSameRuns(const GroupStatsResult& a, const GroupStatsResult& b, const std::string& what) {
  ASSERT_EQ(a.second, b.second) << what;
  ASSERT_EQ(a.first.size(), b.first.size()) << what;
  std::map<std::string, const GroupStats*> byKey;
  for (const GroupStats& g : b.first) byKey[keyOf(g)] = &g;
  for (const GroupStats& g : a.first) {
    auto it = byKey.find(keyOf(g));
    ASSERT_NE(it, byKey.end()) << what;
    EXPECT_EQ(g.Count, it->second->Count) << what;
    EXPECT_EQ(g.CountOf, it->second->CountOf) << what;
    for (std::size_t i = 0; i < g.Stats.size(); i++) ExpectSameStats(g.Stats[i], it->second->Stats[i], what);
  }
}

struct shape {
  const char* name;
  std::vector<GroupSpec> keys;
  std::vector<GroupAggCol> aggs;
  std::vector<std::string> countFilters;
};

const std::vector<shape>& shapes() {
  static const auto* s = new std::vector<shape>{
      {"owner", {{"Owner", 0}}, {{"Memory", ""}, {"Cpus", ""}}, {}},
      {"cpus bucketed", {{"Cpus", 4}}, {{"Memory", ""}, {"QDate", ""}}, {}},
      {"owner and cpus", {{"Owner", 0}, {"Cpus", 0}}, {{"Memory", ""}}, {}},
      {"memory bucketed (reals)", {{"Memory", 1000}}, {{"Cpus", ""}}, {}},
      {"cpus raw (escaped strings, booleans, absent)", {{"Cpus", 0}}, {{"Memory", ""}}, {}},
      {"three keys", {{"Owner", 0}, {"Cpus", 4}, {"Memory", 10000}}, {{"QDate", ""}}, {}},
      {"count filters", {{"Owner", 0}}, {}, {"Memory > 32768", "Cpus > 4"}},
      {"filtered columns",
       {{"Owner", 0}, {"Cpus", 8}},
       {{"Memory", "Cpus > 4"}, {"QDate", ""}, {"Cpus", "Memory > 32768"}},
       {"Memory > 32768"}},
      {"positional strings", {{"Cmd", 0}}, {{"Memory", ""}}, {}},
      // Escape-free columns, read a block at a time.
      {"owner, escape-free", {{"Owner", 0}}, {{"QDate", ""}, {"Seq", ""}}, {"QDate > 1700050000"}},
      {"seq bucketed, escape-free", {{"Seq", 100}, {"Owner", 0}}, {{"QDate", ""}}, {}},
  };
  return *s;
}

const char* kGroupQueries[] = {
    nullptr,
    "Cpus > 4",
    "QDate >= 1700050000",
    "Owner == \"owner003\" || Memory < 2000",
    "QDate > CurrentTime - 98400000 && Cpus >= 2",
};

class GroupDifferential : public ::testing::TestWithParam<Table> {};

TEST_P(GroupDifferential, ColumnsEqualAGroupedRowScanOrDecline) {
  const Table& t = GetParam();
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(t, dir.path(), fs);
  ASSERT_TRUE(c);
  ASSERT_NE(c->schemaScanNow(), nullptr);
  const rowScanner scan(*c);
  int answered = 0, parallel = 0;
  for (const char* text : kGroupQueries) {
    vm::QueryPtr q;
    if (text != nullptr) {
      auto parsed = vm::Parse(text);
      ASSERT_TRUE(parsed) << text;
      q = *parsed;
    }
    for (const shape& sh : shapes()) {
      const std::string what = std::string(t.name) + ": " + (text ? text : "all") + " / " + sh.name;
      const auto want = scan.group(q.get(), sh.keys, sh.aggs, sh.countFilters);
      const auto serial = groupStatsAs(*c, q.get(), sh.keys, sh.aggs, sh.countFilters, false, {.forceWorkers = 1});
      if (serial.second) {
        answered++;
        expectSameGroups(serial.first, want, what);
      }
      // The table's own choice (slots free, aggMinBytes 1), forced workers,
      // and windows without columns shared out in small ranges.
      for (auto [workers, part] : {std::pair{0, 0}, std::pair{3, 0}, std::pair{4, 1000}}) {
        const auto par = groupStatsAs(*c, q.get(), sh.keys, sh.aggs, sh.countFilters, false,
                                      {.forceWorkers = workers, .partBytes = static_cast<std::uint64_t>(part)});
        expectSameRuns(par, serial, what + " workers " + std::to_string(workers));
        parallel += par.second ? 1 : 0;
      }
      if (q != nullptr && sh.countFilters.empty()) {
        bool filtered = false;
        for (const auto& a : sh.aggs) filtered = filtered || !a.Filter.empty();
        // The vector path alone, with raw planes and with scalar lanes.
        for (bool raw : {true, false}) {
          const auto vec = groupStatsAs(*c, q.get(), sh.keys, sh.aggs, sh.countFilters, false,
                                        {.numeric = false, .rawPlanes = raw});
          if (filtered) {
            EXPECT_FALSE(vec.second) << what << ": the vector path serves no filter";
          } else if (vec.second) {
            answered++;
            expectSameGroups(vec.first, want, what + " vectors");
          }
        }
      }
      // A keyless reader: the same answer unless something sealed or
      // private is read, then a decline.
      const auto red = groupStatsAs(*c, q.get(), sh.keys, sh.aggs, sh.countFilters, true, {});
      bool readsSealed = false;
      for (const auto& k : sh.keys) readsSealed = readsSealed || (t.sealed && k.Attr == "Owner");
      if (text != nullptr && t.sealed && std::string_view(text).find("Owner") != std::string_view::npos) {
        readsSealed = true;
      }
      if (readsSealed) {
        EXPECT_FALSE(red.second) << what << ": redacted";
      } else if (red.second || !t.sealed) {
        expectSameRuns(red, groupStatsAs(*c, q.get(), sh.keys, sh.aggs, sh.countFilters, false, {}),
                       what + " redacted");
      }
    }
  }
  if (t.parents) {
    EXPECT_EQ(answered, 0) << "a table with parent links must decline";
  } else if (!t.exprs) {
    EXPECT_GT(answered, 25) << "the columns answered too little to test anything";
    EXPECT_GT(parallel, 10);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, GroupDifferential,
                         ::testing::Values(Table{"plain", false, false}, Table{"expressions", true, false},
                                           Table{"parents", false, true},
                                           Table{.name = "rich", .rich = true},
                                           Table{.name = "sealed", .rich = true, .sealed = true},
                                           Table{.name = "damaged", .damaged = true},
                                           Table{.name = "copies", .copies = true},
                                           Table{.name = "twice", .twice = true}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- active segments read through their column copies ----

// Groups and counts of c through whatever copies its passes build, against
// the row scan, serially and on workers.
void expectActiveAnswers(Collection& c, const std::string& stage) {
  static const char* const groupQueries[] = {nullptr, "Cpus > 4", "Owner == \"owner003\" || Memory < 2000"};
  static const char* const countQueries[] = {"Owner == \"owner003\" && Cpus > 4", "Owner != \"owner001\"",
                                             "Cmd == \"/opt/run/step17\" || ExitCode == 2"};
  static const std::vector<shape> keyShapes = {
      {"owner", {{"Owner", 0}}, {{"Memory", ""}, {"Cpus", ""}}, {}},
      {"cpus raw (escaped strings, booleans, absent)", {{"Cpus", 0}}, {{"Memory", ""}}, {}},
      {"owner and exit code (absent)", {{"Owner", 0}, {"ExitCode", 0}}, {{"QDate", ""}}, {}},
      {"owner, escape-free", {{"Owner", 0}}, {{"QDate", ""}, {"Seq", ""}}, {"QDate > 1700050000"}},
  };
  const rowScanner scan(c);
  int answered = 0;
  for (const char* text : groupQueries) {
    vm::QueryPtr q = text ? coltest::ParseQuery(text) : nullptr;
    for (const shape& sh : keyShapes) {
      const std::string what = stage + ": " + (text ? text : "all") + " / " + sh.name;
      const auto want = scan.group(q.get(), sh.keys, sh.aggs, sh.countFilters);
      for (int workers : {1, 0, 3}) {
        const auto got = groupStatsAs(c, q.get(), sh.keys, sh.aggs, sh.countFilters, false,
                                      {.forceWorkers = workers});
        if (!got.second) continue;
        answered++;
        expectSameGroups(got.first, want, what + " workers " + std::to_string(workers));
      }
    }
  }
  EXPECT_GT(answered, 12) << stage;
  for (const char* text : countQueries) {
    vm::QueryPtr q = coltest::ParseQuery(text);
    const auto want = coltest::Scan(c, q.get(), "").count;
    for (int workers : {1, 3}) {
      vecCountOptions o;
      o.forceWorkers = workers;
      auto [n, ok] = vectorCount(c, q, false, o);
      ASSERT_TRUE(ok) << stage << ": " << text;
      EXPECT_EQ(n, want) << stage << ": " << text << " workers " << workers;
    }
  }
}

// The filled part of each active segment is read through a column copy made
// at the first pass; rows of the copy superseded or deleted later, and
// frames written after it, must count as the row scan counts them, before
// and after the copy is rebuilt.
TEST(ActiveCopies, GroupsAndCountsFollowWritesAfterTheCopy) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(Table{.name = "rich", .rich = true}, dir.path(), fs);
  ASSERT_TRUE(c);
  const auto check = [&](const std::string& stage) { expectActiveAnswers(*c, stage); };
  check("first pass");
  ASSERT_GT(activeCopiesHeld(), 0u) << "no active segment was read through a copy";
  std::mt19937 rng(4411);
  const auto put = [&](const std::string& key, int seq) {
    return c->Put(key, testing::ParseAd(coltest::JobText(rng, seq, false, true)));
  };
  // A few frames after the copies, which still serve: rows of them
  // superseded and deleted, and new records read as records.
  for (int i = 190; i < 193; i++) ASSERT_TRUE(put("late" + std::to_string(i), 19000 + i));
  for (int i = 193; i < 195; i++) (void)c->Delete("late" + std::to_string(i));
  for (int i = 0; i < 2; i++) ASSERT_TRUE(put("tail" + std::to_string(i), 18000 + i));
  check("a few writes after the copies");
  // More rows of the copies superseded and deleted, past what a copy serves.
  for (int i = 0; i < 50; i++) ASSERT_TRUE(put("late" + std::to_string(i), 20000 + i));
  for (int i = 50; i < 80; i++) (void)c->Delete("late" + std::to_string(i));
  for (int i = 0; i < 4; i++) ASSERT_TRUE(put("fresh" + std::to_string(i), 30000 + i));
  check("after writes");
  // Enough new records to rebuild the copies or seal their segments.
  for (int i = 4; i < 300; i++) ASSERT_TRUE(put("fresh" + std::to_string(i), 30000 + i));
  check("after growth");
}

// Windows whose copy (the segment's, or an active one's) has found data
// frames without a row below its last row; a copy no pass has walked yet
// counts as none.
int copiesWithRowlessFrames(const Collection& c) {
  int n = 0;
  for (std::size_t sh = 0; sh < c.shardCount(); sh++) {
    Shard::Snapshot snap = c.shard(sh).snapshot();
    for (const SegWindow& w : snap.windows) {
      auto cs = w.seg ? w.seg->colblk.load() : nullptr;
      if (cs == nullptr && w.active) cs = activeCopyOf(c, w);
      if (cs == nullptr) continue;
      const auto& rowless = cs->rowless.get([] { return std::optional<std::vector<std::uint32_t>>(); });
      if (rowless && !rowless->empty()) n++;
    }
  }
  return n;
}

// Small changes written as delta records get no row of a copy. Those below
// a copy's last row are found once and later passes do not walk the frames
// the copy covers; they, rows superseded or deleted after the copy, and
// frames after it must count as the row scan counts them.
TEST(ActiveCopies, DeltaRecordsBelowTheLastRowCountAsRecords) {
  for (const Table& t : {Table{.name = "active", .rich = true, .deltaMax = 8},
                         Table{.name = "sealed copies", .rich = true, .copies = true, .deltaMax = 8}}) {
    const std::string stage = t.name;
    TempDir dir;
    base::FaultFs fs(base::PosixFs());
    auto c = Build(t, dir.path(), fs);
    ASSERT_TRUE(c);
    std::mt19937 rng(5150);
    // A patch of Cpus alone: a delta record.
    const auto nudge = [&](const std::string& key) {
      auto txn = c->Begin();
      txn->PatchAttrs(key, testing::ParseAd("[ Cpus = " + std::to_string(rng() % 16) + " ]"), {});
      const CommitResult r = txn->Commit();
      return r.Committed == 1 && !r.Err;
    };
    const auto put = [&](const std::string& key, int seq) {
      return c->Put(key, testing::ParseAd(coltest::JobText(rng, seq, false, true)));
    };
    // Each delta followed by a whole record, which gets a row after it.
    for (int i = 0; i < 120; i++) {
      ASSERT_TRUE(nudge("late" + std::to_string(i)));
      ASSERT_TRUE(put("mid" + std::to_string(i), 40000 + i));
    }
    if (t.copies) {
      ASSERT_TRUE(c->syncAll());
      (void)c->coverSealedSegments(*c->schemaScanNow());
    }
    ASSERT_GT(c->DeltaStats().first, 0) << stage << ": no delta record was written";
    expectActiveAnswers(*c, stage + ": deltas among the copies' rows");
    EXPECT_GT(copiesWithRowlessFrames(*c), 0) << stage << ": no copy knew of a frame without a row";
    // After the copies: deltas of their rows, deletes, and whole records.
    for (int i = 0; i < 10; i++) ASSERT_TRUE(nudge("mid" + std::to_string(i)));
    for (int i = 10; i < 14; i++) (void)c->Delete("mid" + std::to_string(i));
    for (int i = 0; i < 3; i++) ASSERT_TRUE(put("tail" + std::to_string(i), 41000 + i));
    expectActiveAnswers(*c, stage + ": writes after the copies");
  }
}

// A single string key's groups are found through ids that every block of
// every table shares, kept with the blocks between passes. Two tables whose
// owners overlap (and differ only in case for some), grouped in turn and
// again after each other, with and without a query, must group as the row
// scan does.
TEST(GroupKeyStrings, RecurAcrossBlocksTablesAndPasses) {
  TempDir da, db;
  base::FaultFs fa(base::PosixFs()), fb(base::PosixFs());
  auto a = coltest::Columnar(da.path(), fa, 1200, [](int i) {
    return "[ Owner = \"user" + std::to_string(i % 97) + "\"; Cpus = " + std::to_string(i % 5) + " ]";
  });
  auto b = coltest::Columnar(db.path(), fb, 900, [](int i) {
    const std::string owner = (i % 11 == 0 ? "User" : "user") + std::to_string((i * 7) % 131);
    return "[ Owner = \"" + owner + "\"; Cpus = " + std::to_string(i % 3) + " ]";
  });
  ASSERT_TRUE(a && b);
  const std::vector<GroupSpec> keys = {{"Owner", 0}};
  const std::vector<GroupAggCol> aggs = {{"Cpus", ""}};
  const vm::QueryPtr some = coltest::ParseQuery("Cpus > 0");
  for (int round = 0; round < 2; round++) {
    for (const Collection* c : {a.get(), b.get()}) {
      const rowScanner scan(*c);
      for (const vm::Query* q : {static_cast<const vm::Query*>(nullptr), some.get()}) {
        const auto want = scan.group(q, keys, aggs, {});
        for (int workers : {1, 3}) {
          const std::string what = std::string(c == a.get() ? "first" : "second") + " table, round " +
                                   std::to_string(round) + (q ? ", Cpus > 0" : "") + ", workers " +
                                   std::to_string(workers);
          const auto got = groupStatsAs(*c, q, keys, aggs, {}, false, {.forceWorkers = workers});
          ASSERT_TRUE(got.second) << what;
          expectSameGroups(got.first, want, what);
        }
      }
    }
  }
}

// A block whose key and aggregate cells escape only in rows that are no
// candidates (a load's markers, rows the query leaves out) is read whole
// from its dictionary codes and slots; a block where a candidate's key is
// absent or its aggregate a string is not.
TEST(GroupKeyStrings, EscapedKeysOutsideTheCandidates) {
  const struct {
    const char* name;
    std::function<std::string(int)> text;
  } tables[] = {
      {"markers only", [](int i) {
         return "[ Owner = \"user" + std::to_string(i % 7) + "\"; Seq = " + std::to_string(i) + " ]";
       }},
      {"string Seq", [](int i) {
         if (i % 19 == 0) return "[ Owner = \"user" + std::to_string(i % 7) + "\"; Seq = \"s\" ]";
         return "[ Owner = \"user" + std::to_string(i % 7) + "\"; Seq = " + std::to_string(i) + " ]";
       }},
      {"absent owners", [](int i) {
         if (i % 13 == 0) return "[ Seq = " + std::to_string(i) + " ]";
         return "[ Owner = \"user" + std::to_string(i % 7) + "\"; Seq = " + std::to_string(i) + " ]";
       }},
  };
  const std::vector<GroupSpec> keys = {{"Owner", 0}};
  const std::vector<GroupAggCol> aggs = {{"Seq", ""}};
  const vm::QueryPtr some = coltest::ParseQuery("Seq > 100");
  for (const auto& t : tables) {
    TempDir dir;
    base::FaultFs fs(base::PosixFs());
    auto c = coltest::Columnar(dir.path(), fs, 1500, t.text, false, 16384, 1, 40);
    ASSERT_TRUE(c);
    const rowScanner scan(*c);
    for (const vm::Query* q : {static_cast<const vm::Query*>(nullptr), some.get()}) {
      const auto want = scan.group(q, keys, aggs, {});
      for (int workers : {1, 3}) {
        const std::string what = std::string(t.name) + (q ? ", Seq > 100" : "") + ", workers " +
                                 std::to_string(workers);
        const auto got = groupStatsAs(*c, q, keys, aggs, {}, false, {.forceWorkers = workers});
        ASSERT_TRUE(got.second) << what;
        expectSameGroups(got.first, want, what);
      }
    }
  }
}

// ---- the request's declines and edge cases ----

class GroupRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = Build(Table{.name = "rich", .rich = true}, dir_.path(), fs_);
    ASSERT_TRUE(c_);
  }
  TempDir dir_;
  base::FaultFs fs_{base::PosixFs()};
  std::unique_ptr<Collection> c_;
};

TEST_F(GroupRequests, Declines) {
  const Collection& c = *c_;
  const std::vector<GroupAggCol> none;
  const struct {
    const char* name;
    GroupStatsResult got;
  } cases[] = {
      {"no key", GroupStatsAllAggs(c, {}, none, {})},
      {"four keys", GroupStatsAllAggs(c, {{"Owner", 0}, {"Cpus", 0}, {"QDate", 0}, {"Seq", 0}}, none, {})},
      {"negative width", GroupStatsAllAggs(c, {{"Cpus", -1}}, none, {})},
      {"unknown key", GroupStatsAllAggs(c, {{"NoSuchAttr", 0}}, none, {})},
      {"boolean key slot", GroupStatsAllAggs(c, {{"Done", 0}}, none, {})},
      {"key outside the schema", GroupStatsAllAggs(c, {{"GpuModel", 0}}, none, {})},
      {"string aggregate", GroupStatsAllAggs(c, {{"Cpus", 0}}, {{"Owner", ""}}, {})},
      {"boolean aggregate", GroupStatsAllAggs(c, {{"Cpus", 0}}, {{"Done", ""}}, {})},
      {"empty count filter", GroupStatsAllAggs(c, {{"Owner", 0}}, none, {""})},
      {"string filter", GroupStatsAllAggs(c, {{"Owner", 0}}, {{"Cpus", "Owner == \"x\""}}, {})},
      {"filter on a string field", GroupStatsAllAggs(c, {{"Owner", 0}}, none, {"Cmd > 3"})},
      {"CurrentTime filter", GroupStatsAllAggs(c, {{"Owner", 0}}, none, {"QDate > CurrentTime"})},
      {"syntax error", GroupStatsConstraintAggs(c, "Cpus >", {{"Owner", 0}}, none, {})},
      {"no query", GroupStatsQueryAggs(c, nullptr, {{"Owner", 0}}, none, {}, false)},
  };
  for (const auto& tc : cases) EXPECT_FALSE(tc.got.second) << tc.name;
  EXPECT_FALSE(GroupValuesAllAggs(c, {{"Owner", 0}}, none, {}, nullptr, nullptr).second);
  EXPECT_FALSE(GroupValuesConstraintAggs(c, "Cpus > 1", {{"Owner", 0}}, none, {}, nullptr, nullptr).second);
  // Without a columnar mode every form declines.
  TempDir other;
  base::FaultFs fs(base::PosixFs());
  Options o;
  o.Dir = other.path();
  auto plain = Open(o, fs);
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->Put("a", testing::ParseAd("[ Owner = \"alice\"; Cpus = 1 ]")));
  EXPECT_FALSE(GroupStatsAllAggs(**plain, {{"Owner", 0}}, none, {}).second);
  EXPECT_FALSE(GroupCountAll(**plain, "Owner").second);
  EXPECT_FALSE(GroupStatsConstraintAggs(**plain, "Cpus > 0", {{"Owner", 0}}, none, {}).second);
}

TEST_F(GroupRequests, FormsAgree) {
  const Collection& c = *c_;
  // An empty aggregate filter is no filter; a shared filter text is one
  // counter; the count form equals the statistics form.
  auto plain = GroupStatsAllAggs(c, {{"Owner", 0}}, {{"Memory", ""}}, {});
  auto empty = GroupStatsAllAggs(c, {{"Owner", 0}}, {{"Memory", ""}}, {});
  ASSERT_TRUE(plain.second && empty.second);
  expectSameRuns(plain, empty, "empty filter");
  auto shared = GroupStatsAllAggs(c, {{"Owner", 0}}, {{"Memory", "Cpus > 4"}, {"Cpus", "Cpus > 4"}}, {"Cpus > 4"});
  ASSERT_TRUE(shared.second);
  for (const GroupStats& g : shared.first) {
    // Both columns are gated by the one counter's filter.
    ASSERT_EQ(g.CountOf.size(), 1u);
    EXPECT_GE(g.CountOf[0], g.Stats[0].N);
    EXPECT_EQ(g.CountOf[0], g.Stats[1].N);  // every row passing Cpus > 4 has a numeric Cpus
  }
  auto counts = GroupCountAll(c, "Owner");
  auto stats = GroupStatsAllAggs(c, {{"Owner", 0}}, {}, {});
  ASSERT_TRUE(counts.second && stats.second);
  ASSERT_EQ(counts.first.size(), stats.first.size());
  for (std::size_t i = 0; i < counts.first.size(); i++) {
    EXPECT_EQ(keyText(counts.first[i].Value), keyText(stats.first[i].Values[0]));
    EXPECT_EQ(counts.first[i].Count, stats.first[i].Count);
    EXPECT_TRUE(stats.first[i].Stats.empty());
    EXPECT_TRUE(stats.first[i].CountOf.empty());
  }
  // A numeric query matching nothing: an empty answer.
  auto nothing = GroupStatsConstraintAggs(c, "Cpus > 100000000000", {{"Owner", 0}}, {{"Memory", ""}}, {});
  ASSERT_TRUE(nothing.second);
  EXPECT_TRUE(nothing.first.empty());
  // Sinks see each value once: their total equals the statistics' count.
  struct countSink final : GroupSink {
    std::int64_t n = 0;
    void AddNum(std::size_t, const NumValue&) override { n++; }
  };
  std::atomic<int> made{0};
  auto vals = GroupValuesAllAggs(
      c, {{"Owner", 0}}, {{"Memory", ""}}, {},
      [&] {
        made++;
        return std::make_shared<countSink>();
      },
      [](const GroupSinkPtr& into, const GroupSinkPtr& from) {
        static_cast<countSink&>(*into).n += static_cast<countSink&>(*from).n;
      });
  ASSERT_TRUE(vals.second && plain.second);
  ASSERT_EQ(vals.first.size(), plain.first.size());
  for (std::size_t i = 0; i < vals.first.size(); i++) {
    EXPECT_EQ(static_cast<countSink&>(*vals.first[i].Sink).n, plain.first[i].Stats[0].N);
    EXPECT_EQ(vals.first[i].Count, plain.first[i].Count);
  }
  EXPECT_GE(made.load(), static_cast<int>(vals.first.size()));
}

TEST_F(GroupRequests, AFailingWorkerReachesTheCaller) {
  const Collection& c = *c_;
  struct throwingSink final : GroupSink {
    void AddNum(std::size_t, const NumValue&) override { throw std::runtime_error("sink failed"); }
  };
  EXPECT_THROW(GroupValuesAllAggs(
                   c, {{"Owner", 0}}, {{"Memory", ""}}, {}, [] { return std::make_shared<throwingSink>(); },
                   [](const GroupSinkPtr&, const GroupSinkPtr&) {}),
               WorkerPanic);
  // Slots and windows were given back: the table still answers.
  EXPECT_EQ(c.querySem().taken(), 0);
  EXPECT_TRUE(GroupStatsAllAggs(c, {{"Owner", 0}}, {{"Memory", ""}}, {}).second);
  EXPECT_TRUE(GroupStatsConstraintAggs(c, "Cpus > 2", {{"Owner", 0}}, {{"Memory", ""}}, {}).second);
  EXPECT_EQ(c.querySem().taken(), 0);
}

}  // namespace
}  // namespace rovel::collections
