// Indexed reads never change an answer: over random tables (mutable with
// delta records, with time travel and newest-first scans, names inline,
// append-only), random queries (conjunctions, disjunctions, contradictions,
// CurrentTime, composites, component-only and nested attributes) and random
// interleavings of writes, reindex and catch-up passes, every indexed read
// (the planned read, the forced index walk of a conjunction and of disjunct
// groups, the parallel walk and the matchmaking candidate walk) returns
// exactly the records of a full scan of the same state.
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/bulk_turns.h"
#include "base/testing/waits.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/projection.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/store/wire_scope.h"
#include "rovel/collections/store/catch_up.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

struct storeKind {
  const char* name;
  bool appendOnly = false;
  bool inlineNames = false;
  std::int64_t deltaMax = 0;
  bool timeTravel = false;
  bool reverse = false;
  std::int64_t par = 1;
};

const char* const kOwners[] = {"ann", "Ann", "bob", "BOB", "cy", "dee"};
const char* const kStatus[] = {"Idle", "idle", "Running", "Held"};

std::string Value(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0:
      return "true";
    case 1:
      return "\"" + std::string(kStatus[rng() % 4]) + "\"";
    case 2:
      return std::to_string(static_cast<int>(rng() % 7)) + ".5";
    case 3:
      return "undefined";
    default:
      return std::to_string(static_cast<int>(rng() % 9));
  }
}

std::string Record(std::mt19937_64& rng, const std::string& key, int i) {
  std::string r = "[ K = \"" + key + "\"; Owner = \"" + kOwners[rng() % 6] + "\"";
  if (rng() % 5 != 0) r += "; Status = \"" + std::string(kStatus[rng() % 4]) + "\"";
  if (rng() % 9 == 0) r += "; Status = true";
  if (rng() % 6 != 0) r += "; Cpus = " + Value(rng);
  r += "; QDate = " + std::to_string(1000 + i * 3 + static_cast<int>(rng() % 5));
  r += "; Cluster = " + std::to_string(static_cast<int>(rng() % 4));
  if (rng() % 3 != 0) r += "; Zone = \"z" + std::to_string(static_cast<int>(rng() % 3)) + "\"";
  if (rng() % 2 == 0) r += "; Job = [ Site = \"s" + std::to_string(static_cast<int>(rng() % 3)) + "\" ]";
  if (rng() % 30 == 0) r += "; CurrentTime = 5";
  r += "; Pad = \"" + std::string(20 + rng() % 60, 'p') + "\" ]";
  return r;
}

std::string Term(std::mt19937_64& rng, int n) {
  const std::string c = std::to_string(static_cast<int>(rng() % 9));
  const std::string d = std::to_string(1000 + static_cast<int>(rng() % static_cast<unsigned>(n * 3 + 10)));
  switch (rng() % 16) {
    case 0:
      return "Owner == \"" + std::string(kOwners[rng() % 6]) + "\"";
    case 1:
      return "Owner is \"" + std::string(kOwners[rng() % 6]) + "\"";
    case 2:
      return "Status != \"" + std::string(kStatus[rng() % 4]) + "\"";
    case 3:
      return "Cpus > " + c;
    case 4:
      return "Cpus <= " + c + " && Cpus >= " + std::to_string(static_cast<int>(rng() % 9));
    case 5:
      return "QDate < " + d;
    case 6:
      return "QDate >= " + d;
    case 7:
      return "Cpus == " + c;
    case 8:
      return "Owner == \"ann\" && Zone == \"z" + std::to_string(static_cast<int>(rng() % 3)) + "\"";
    case 9:
      return "Zone == \"z1\"";
    case 10:
      return "Job.Site == \"s" + std::to_string(static_cast<int>(rng() % 3)) + "\"";
    case 11:
      // Records naming CurrentTime answer with their own value.
      return rng() % 2 == 0 ? "QDate < CurrentTime" : "QDate > CurrentTime";
    case 12:
      return "Cpus > 5 && Cpus < 2";
    case 13:
      return "Status is true";
    case 14:
      return "Cluster == " + std::to_string(static_cast<int>(rng() % 4)) + " && Owner == \"bob\"";
    default:
      return "Cpus";
  }
}

std::string QueryText(std::mt19937_64& rng, int n) {
  switch (rng() % 4) {
    case 0:
      return Term(rng, n);
    case 1:
      return Term(rng, n) + " && " + Term(rng, n);
    case 2:
      return "(" + Term(rng, n) + ") || (" + Term(rng, n) + ")";
    default:
      return "(" + Term(rng, n) + ") || (" + Term(rng, n) + " && " + Term(rng, n) + ")";
  }
}

std::string KOf(const Collection& c, std::string_view rec) {
  auto ad = c.decodeWireDictAs(nullptr, rec, false);
  EXPECT_TRUE(ad);
  if (!ad) return "?";
  auto r = Rovel::FromAST(*ad);
  auto v = r->EvaluateAttr("K");
  auto s = v.StringValue();
  return s ? std::string(*s) : "?";
}

TEST(IndexedScanProperty, EveryIndexedReadEqualsAFullScan) {
  const storeKind kinds[] = {
      {.name = "mutable with deltas, names inline", .inlineNames = true, .deltaMax = 8},
      {.name = "time travel, newest first", .timeTravel = true, .reverse = true},
      {.name = "names inline, parallel", .inlineNames = true, .par = 4},
      {.name = "append-only", .appendOnly = true},
  };
  std::int64_t indexedSegs = 0, candidates = 0, forced = 0, planned = 0, projIndexed = 0;
  for (const storeKind& k : kinds) {
    for (std::uint64_t seed = 1; seed <= 2; seed++) {
      SCOPED_TRACE(::testing::Message() << k.name << " seed " << seed);
      std::mt19937_64 rng(seed * 104729 + (k.appendOnly ? 1 : 0));
      Options o;
      o.Shards = 2;
      o.AppendOnly = k.appendOnly;
      o.SegmentSize = 4096 * 3;
      o.DeltaMax = k.deltaMax;
      o.ReverseScan = k.reverse;
      o.QueryParallelism = k.par;
      o.CategoricalAttrs = {"Owner", "Status", "Job.Site"};
      o.ValueAttrs = {"Cpus", "QDate", "Cluster"};
      o.CategoricalComponentAttrs = {"Zone"};
      o.CompositeAttrs = {{"Owner", "Zone"}, {"Cluster", "Owner"}};
      if (k.timeTravel) {
        o.TimeTravel = std::make_shared<TimeTravelOptions>(
            TimeTravelOptions{std::chrono::hours(1), std::chrono::seconds(1)});
      }
      auto made = Collection::New(std::move(o));
      ASSERT_TRUE(made.has_value()) << made.error().message();
      std::unique_ptr<Collection> c = std::move(*made);
      if (k.inlineNames) c->setInlineForOpen(true);
      installIndexPlanner(*c);
      const IndexPlanner& ix = plannerOf(*c);

      int written = 0;
      std::map<std::string, ast::RovelPtr> live;
      for (int round = 0; round < 12; round++) {
        // Writes: new keys, rewrites of stored keys (deltas where the store
        // keeps them) and deletes.
        const int batch = 20 + static_cast<int>(rng() % 60);
        for (int j = 0; j < batch; j++, written++) {
          std::string key = "k" + std::to_string(written);
          if (!k.appendOnly && written > 10 && rng() % 3 == 0) key = "k" + std::to_string(rng() % written);
          if (!k.appendOnly && written > 10 && rng() % 15 == 0) {
            ASSERT_TRUE(c->Delete(key).has_value());
            live.erase(key);
            continue;
          }
          auto ad = parser::ParseRovel(Record(rng, key, written));
          ASSERT_TRUE(ad.has_value());
          if (auto it = live.find(key); it != live.end() && rng() % 2 == 0) {
            // A small change of the stored record, which a delta store keeps
            // as a delta: one attribute replaced by the new record's.
            std::vector<ast::AssignmentPtr> attrs = it->second->Attributes;
            const auto fresh = (*ad)->Attributes;
            const std::size_t at = 1 + rng() % (std::min(attrs.size(), fresh.size()) - 1);
            attrs[at] = fresh[at];
            *ad = std::make_shared<ast::Rovel>(std::move(attrs));
            if (k.deltaMax > 0) {
              auto t = c->Begin();
              t->PatchAttrs(key, std::make_shared<ast::Rovel>(std::vector<ast::AssignmentPtr>{fresh[at]}), {});
              ASSERT_EQ(t->Commit().Committed, 1);
              live[key] = *ad;
              continue;
            }
          }
          live[key] = *ad;
          if (k.appendOnly) {
            ASSERT_TRUE(c->put(std::nullopt, *ad, false).has_value());
          } else {
            ASSERT_TRUE(c->Put(key, *ad).has_value());
          }
        }
        if (k.deltaMax > 0 && round == 11) {
          EXPECT_GT(c->DeltaStats().first, 0);
        }
        switch (rng() % 4) {
          case 0:
            c->Reindex();
            break;
          case 1:
            (void)c->catchUpIndexesOver(0, true);
            break;
          case 2:
            c->catchUpIndexes();
            break;
          default:
            break;
        }
        for (int qi = 0; qi < 12; qi++) {
          const std::string text = QueryText(rng, written);
          SCOPED_TRACE(text);
          auto q = vm::Parse(text);
          ASSERT_TRUE(q.has_value()) << text;
          std::multiset<std::string> want;
          for (std::size_t s = 0; s < c->shardCount(); s++) {
            ASSERT_TRUE(scanShard(*c, s,
                                  [&](std::string_view, std::string_view rec) {
                                    want.insert(KOf(*c, rec));
                                    return true;
                                  },
                                  ScanPlan{*q, false, nullptr}));
          }
          auto collect = [&](std::multiset<std::string>& into) {
            return [&](std::string_view, std::string_view rec) {
              into.insert(KOf(*c, rec));
              return true;
            };
          };
          // The planned read.
          {
            ScanStats stats;
            queryPlan plan = newQueryPlan(*c, *q, &stats, false);
            readPlan rp = planReadQuery(*c, plan);
            if (rp.indexed() || rp.disjunctive()) planned++;
            std::multiset<std::string> got;
            ASSERT_TRUE(runQuery(*c, collect(got), plan, rp));
            EXPECT_EQ(got, want) << "planned";
            // The shards' walks share one walker: each row is counted once.
            if (rp.indexed() || rp.disjunctive()) {
              EXPECT_EQ(stats.RowsMatched, static_cast<std::int64_t>(got.size())) << "planned";
            }
            indexedSegs += stats.SegmentsIndexed;
            candidates += stats.IndexCandidates;
          }
          // The index walk of the top-level conjunction, whatever it hands over.
          const probeList usable = planIndex(*c, (*q)->Probes());
          if (!usable.empty()) {
            forced++;
            ScanStats stats;
            std::multiset<std::string> got;
            for (std::size_t s = 0; s < c->shardCount(); s++) {
              ASSERT_TRUE(scanShardIndexed(*c, s, usable, collect(got), ScanPlan{*q, false, &stats}));
            }
            EXPECT_EQ(got, want) << "conjunction";
            // The segments it read records of are the ones it counts scanned.
            EXPECT_LE(stats.SegmentsScanned + stats.SegmentsPruned, stats.SegmentsTotal) << "conjunction";
            EXPECT_EQ(stats.SegmentsScanned > 0, stats.RecordsVisited > 0) << "conjunction";
            indexedSegs += stats.SegmentsIndexed;
          }
          // The disjunct groups, and the matchmaking walk over them.
          const auto& pp = (*q)->ProbePlan();
          std::optional<probeGroups> groups;
          if (pp.size() > 1) groups = planIndexGroups(*c, pp);
          if (!groups && !usable.empty()) groups = probeGroups{usable};
          if (groups) {
            if (pp.size() > 1) {
              std::multiset<std::string> got;
              for (std::size_t s = 0; s < c->shardCount(); s++) {
                ASSERT_TRUE(scanShardIndexedGroups(*c, s, *groups, collect(got), ScanPlan{*q, false, nullptr}));
              }
              EXPECT_EQ(got, want) << "groups";
            }
            // The matchmaking walk takes probes that never fold the current
            // time (its callers pin none), so it is asked only for the others.
            std::multiset<std::string> got;
            for (std::size_t s = 0; s < c->shardCount() && !(*q)->ReadsCurrentTime(); s++) {
              ix.scanShardCandidatesGroups(*c, s, *groups, false, [&](std::string_view body, const SegDictHandle*) {
                auto ad = c->decodeWireDictAs(nullptr, body, false);
                ASSERT_TRUE(ad);
                auto r = Rovel::FromAST(*ad);
                if ((*q)->Matches(r.get())) got.insert(KOf(*c, body));
              });
            }
            if (!(*q)->ReadsCurrentTime()) {
              EXPECT_EQ(got, want) << "matchmaking";
            }
          }
          // The projected read: the same records, each with the values a
          // full scan's projection gives it.
          {
            const NameList names = {"K", "Owner", "Cpus", "Job.Site"};
            auto rows = [&](ScanStats* stats, bool indexes) {
              std::multiset<std::string> out;
              const ProjectVisitor keep = [&](const std::vector<rovel::Value>& row) {
                std::string line;
                for (const rovel::Value& v : row) line += v.String() + "|";
                out.insert(line);
                return true;
              };
              if (indexes) {
                QueryProjectStats(*c, *q, names, stats)(keep);
              } else {
                // The oracle: every record judged by the query, then projected.
                std::vector<rovel::Value> row(names.size());
                wireScope scope(&c->evalCtx(false));
                for (std::size_t s = 0; s < c->shardCount(); s++) {
                  EXPECT_TRUE(scanShard(*c, s,
                                        [&](std::string_view, std::string_view rec) {
                                          scope.dict = nullptr;
                                          projectInto(scope, rec, names, row);
                                          return keep(row);
                                        },
                                        ScanPlan{*q, false, nullptr}));
                }
              }
              return out;
            };
            ScanStats stats;
            const auto got = rows(&stats, true);
            EXPECT_EQ(got, rows(nullptr, false)) << "projected";
            EXPECT_EQ(got.size(), want.size()) << "projected";
            projIndexed += stats.SegmentsIndexed;
          }
          // The walk a table's readers take (parallel where the table is).
          {
            std::multiset<std::string> got;
            Query(*c, *q)([&](const ast::RovelPtr& ad) {
              auto r = Rovel::FromAST(ad);
              auto v = r->EvaluateAttr("K");
              auto s = v.StringValue();
              got.insert(s ? std::string(*s) : "?");
              return true;
            });
            EXPECT_EQ(got, want) << "walk";
          }
        }
      }
    }
  }
  // The indexes did answer.
  EXPECT_GT(indexedSegs, 100);
  EXPECT_GT(candidates, 100);
  EXPECT_GT(forced, 100);
  EXPECT_GT(planned, 100);
  EXPECT_GT(projIndexed, 100);
}

// A delta record whose own postings decide against a probe is dropped from
// the scope; one that lacks the probed attribute stays only when some version
// of its key matches.
TEST(DeltaScope, PrunesWhatCannotMatch) {
  Options o;
  o.Shards = 1;
  o.SegmentSize = 1 << 20;
  o.DeltaMax = 8;
  o.CategoricalAttrs = {"Owner"};
  o.ValueAttrs = {"Cpus"};
  auto made = Collection::New(std::move(o));
  ASSERT_TRUE(made.has_value());
  Collection& c = **made;
  c.setInlineForOpen(true);  // deltas are written only with names inline
  installIndexPlanner(c);
  const std::string pad = "; Pad = \"" + std::string(300, 'p') + "\"; More = \"" + std::string(300, 'm') + "\" ]";
  struct Write {
    const char* key;
    const char* first;  // the stored record's attributes
    const char* patch;  // one changed attribute, kept as a delta
  };
  const Write writes[] = {
      {"a", "Owner = \"ann\"; Cpus = 1", "Cpus = 9"},      // the delta sets a matching value
      {"b", "Owner = \"bob\"; Cpus = 9", "Owner = \"bea\""},  // inherits a matching value
      {"d", "Owner = \"dan\"; Cpus = 1", "Owner = \"dee\""},  // inherits one that does not match
      {"e", "Owner = \"eve\"; Cpus = 9", "Cpus = 2"},      // sets one that does not match
  };
  for (const Write& w : writes) {
    auto ad = parser::ParseRovel(std::string("[ ") + w.first + pad);
    ASSERT_TRUE(ad.has_value());
    ASSERT_TRUE(c.Put(w.key, *ad).has_value());
  }
  for (const Write& w : writes) {
    auto patch = parser::ParseRovel(std::string("[ ") + w.patch + " ]");
    ASSERT_TRUE(patch.has_value());
    auto t = c.Begin();
    t->PatchAttrs(w.key, *patch, {});
    ASSERT_EQ(t->Commit().Committed, 1);
  }
  ASSERT_EQ(c.DeltaStats().first, 4);
  c.Reindex();

  struct Case {
    const char* query;
    bool ct;
    std::set<std::string> want;  // keys of the delta records in the scope
  };
  const Case cases[] = {
      {"Cpus == 9", false, {"a", "b"}},
      // No window is proven free of CurrentTime: each is read in full, and
      // no scope is needed.
      {"Cpus == 9", true, {}},
      {"Cpus < 5", false, {"d", "e"}},
      {"Owner == \"bob\"", false, {}},
      {"Owner == \"dee\"", false, {"d"}},
      {"Owner == \"ann\" && Cpus == 9", false, {"a"}},
  };
  for (const Case& k : cases) {
    auto q = vm::Parse(k.query);
    ASSERT_TRUE(q.has_value()) << k.query;
    const probeList probes = planIndex(c, (*q)->Probes());
    ASSERT_FALSE(probes.empty()) << k.query;
    Shard::Snapshot snap = c.shard(0).snapshot();
    auto scope = newDeltaScope(c, 0, snap.seq, snap.windows, probes, k.ct);
    std::set<std::string> got;
    if (scope) {
      for (const SegWindow& w : snap.windows) {
        const Bitmap* bm = scope->of(w.seg.get());
        if (bm == nullptr) continue;
        for (std::uint32_t off : bm->values()) got.insert(std::string(recKey(w.data, off).value_or("?")));
      }
    }
    EXPECT_EQ(got, k.want) << k.query << (k.ct ? " (CurrentTime)" : "");
  }

  // The delta frames found for a segment's index are kept; a new delta is
  // seen once an index covers it.
  auto scopeKeys = [&](const char* query) {
    auto q = vm::Parse(query);
    EXPECT_TRUE(q.has_value());
    const probeList probes = planIndex(c, (*q)->Probes());
    Shard::Snapshot snap = c.shard(0).snapshot();
    std::set<std::string> got;
    if (auto scope = newDeltaScope(c, 0, snap.seq, snap.windows, probes, false)) {
      for (const SegWindow& w : snap.windows) {
        if (const Bitmap* bm = scope->of(w.seg.get()))
          for (std::uint32_t off : bm->values()) got.insert(std::string(recKey(w.data, off).value_or("?")));
      }
    }
    return got;
  };
  EXPECT_EQ(scopeKeys("Cpus == 9"), (std::set<std::string>{"a", "b"}));
  auto patch = parser::ParseRovel("[ Owner = \"fay\" ]");
  ASSERT_TRUE(patch.has_value());
  auto t = c.Begin();
  t->PatchAttrs("e", *patch, {});
  ASSERT_EQ(t->Commit().Committed, 1);
  EXPECT_EQ(scopeKeys("Cpus == 2"), (std::set<std::string>{}));  // the new delta lies past the index
  c.Reindex();
  EXPECT_EQ(scopeKeys("Cpus == 2"), (std::set<std::string>{"e"}));
}

// ---- the growing end of a segment ----

// What no posting of a window answers for: its used bytes past its index
// and that index's tail index.
std::uint64_t Unindexed(const SegWindow& w, bool* tailed) {
  if (!w.idx) return w.used;
  std::uint64_t upto = w.idx->coveredUpto();
  if (w.tail && tailPairs(*w.idx, *w.tail)) {
    *tailed = true;
    upto = w.tail->coveredUpto();
  }
  return w.used > upto ? w.used - upto : 0;
}

// The store of o opened with its index catch-up driven by clock and the
// index planner installed; null (and a failure) when it does not open.
std::unique_ptr<Collection> OpenCaughtUpBy(const Options& o, manualCatchUpClock& clock) {
  auto c = Open(o);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  if (!c) return nullptr;
  (*c)->catchUpFor(&clock);
  installIndexPlanner(**c);
  return std::move(*c);
}

// Two shards of segBytes-byte segments in dir, Owner and Cpus indexed.
Options TwoShards(const std::string& dir, std::int64_t segBytes) {
  Options o;
  o.Shards = 2;
  o.SegmentSize = segBytes;
  o.Dir = dir;
  o.CategoricalAttrs = {"Owner"};
  o.ValueAttrs = {"Cpus"};
  return o;
}

// After every small write of a mutable table (new keys, rewrites of the same
// keys, and where the table keeps them delta records that change one
// attribute), the read path leaves no segment more than 4 KiB past its
// postings, and every indexed read returns what a full scan and the written
// records give: while tail indexes grow and fold, across segment seals, a
// compaction and a restart.
TEST(TailIndexReads, EveryWriteLeavesReadsExactAndTheTailBounded) {
  struct kind {
    const char* name;
    std::int64_t deltaMax;
  };
  const kind kinds[] = {{"whole records", 0}, {"delta records", 8}};
  const char* const queries[] = {
      "Owner == \"ann\"",
      "Cpus == 3",
      "Owner == \"bob\" && Cpus > 4",
      "(Owner == \"cy\") || (Cpus == 1)",
      "Owner == \"Dee\" && Cpus == 2",
  };
  const char* const owners[] = {"ann", "Ann", "bob", "cy", "dee", "Dee"};
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.name);
    testing::TempDir dir;
    Options o = TwoShards(dir.path(), 16 * 1024);
    o.DeltaMax = k.deltaMax;
    o.CompositeAttrs = {{"Owner", "Cpus"}};
    std::mt19937_64 rng(7);
    struct rec {
      std::string owner;
      int cpus = 0;
      std::size_t pad = 0;
    };
    std::map<std::string, rec> live;
    auto text = [](const std::string& key, const rec& r) {
      return "[ K = \"" + key + "\"; Owner = \"" + r.owner + "\"; Cpus = " + std::to_string(r.cpus) +
             "; Pad = \"" + std::string(r.pad, 'p') + "\" ]";
    };
    int written = 0;
    bool tailed = false;
    std::int64_t indexedReads = 0;
    manualCatchUpClock clock;  // the timer never fires: only the read path extends
    auto open = [&] { return OpenCaughtUpBy(o, clock); };
    auto check = [&](Collection& c) {
      c.catchUpIndexes();
      for (std::size_t s = 0; s < c.shardCount(); s++) {
        Shard::Snapshot snap = c.shard(s).snapshot();
        for (const SegWindow& w : snap.windows) EXPECT_LE(Unindexed(w, &tailed), 4096u) << "shard " << s;
      }
      for (const char* qt : queries) {
        SCOPED_TRACE(qt);
        auto q = vm::Parse(qt);
        ASSERT_TRUE(q.has_value());
        std::multiset<std::string> want, got, oracle;
        for (std::size_t s = 0; s < c.shardCount(); s++) {
          ASSERT_TRUE(scanShard(c, s,
                                [&](std::string_view, std::string_view r) {
                                  want.insert(KOf(c, r));
                                  return true;
                                },
                                ScanPlan{*q, false, nullptr}));
        }
        ScanStats stats;
        queryPlan plan = newQueryPlan(c, *q, &stats, false);
        readPlan rp = planReadQuery(c, plan);
        if (rp.indexed() || rp.disjunctive()) indexedReads++;
        ASSERT_TRUE(runQuery(c,
                             [&](std::string_view, std::string_view r) {
                               got.insert(KOf(c, r));
                               return true;
                             },
                             plan, rp));
        ASSERT_EQ(got, want);
        for (const auto& [key, r] : live) {
          auto ad = Rovel::FromAST(testing::ParseAd(text(key, r)));
          if ((*q)->Matches(ad.get())) oracle.insert(key);
        }
        ASSERT_EQ(want, oracle);
      }
    };
    auto write = [&](Collection& c, int n) {
      for (int i = 0; i < n; i++) {
        // Mostly rewrites of a few keys, so that shards fill with dead versions.
        const std::string key =
            "k" + std::to_string(written < 40 || rng() % 10 == 0 ? written : static_cast<int>(rng() % 40));
        written++;
        auto it = live.find(key);
        if (k.deltaMax > 0 && it != live.end() && rng() % 2 == 0) {
          // One attribute changed, kept as a delta record.
          it->second.cpus = static_cast<int>(rng() % 8);
          auto t = c.Begin();
          t->PatchAttrs(key, testing::ParseAd("[ Cpus = " + std::to_string(it->second.cpus) + " ]"), {});
          ASSERT_EQ(t->Commit().Committed, 1);
        } else {
          rec r{owners[rng() % 6], static_cast<int>(rng() % 8), 200 + static_cast<std::size_t>(rng() % 120)};
          ASSERT_TRUE(c.Put(key, testing::ParseAd(text(key, r))).has_value());
          live[key] = r;
        }
        check(c);
        if (::testing::Test::HasFatalFailure()) return;
      }
    };
    auto c = open();
    ASSERT_TRUE(c);
    write(*c, 500);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (k.deltaMax > 0) {
      EXPECT_GT(c->DeltaStats().first, 0);
    }
    EXPECT_GT(c->Compact(), 0);
    check(*c);
    write(*c, 150);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(c->Close());
    c.reset();
    c = open();
    ASSERT_TRUE(c);
    check(*c);
    write(*c, 300);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(c->Close());
    // The walk took the tail indexes, and the reads the postings.
    EXPECT_TRUE(tailed);
    EXPECT_GT(indexedReads, 0);
  }
}

// A read skips the catch-up walk of a shard that nothing changed in since a
// walk left it nothing to extend. Each kind of change between two reads must
// still be caught up by the second: no segment is left more than 4 KiB past
// its postings, and the indexed read returns the new records and what a full
// scan gives.
TEST(IndexCatchUp, EveryChangeBetweenTwoReadsIsCaughtUpByTheSecond) {
  struct state {
    int written = 0;
    std::uint32_t early = 0;  // the active segment's fill mark before the last writes
  };
  auto text = [](const std::string& key, const std::string& owner) {
    return "[ K = \"" + key + "\"; Owner = \"" + owner + "\"; Cpus = 3; Pad = \"" + std::string(300, 'p') + "\" ]";
  };
  // Writes n records of owner under new keys, or five keys of their own
  // over and over; an empty owner: "o0" to "o9" in turn.
  auto write = [&](Collection& c, state& st, int n, const std::string& owner, bool rewrite) {
    for (int i = 0; i < n; i++) {
      const std::string key = rewrite ? "c" + std::to_string(i % 5) : "k" + std::to_string(st.written);
      const std::string o = owner.empty() ? "o" + std::to_string(st.written % 10) : owner;
      st.written++;
      ASSERT_TRUE(c.Put(key, testing::ParseAd(text(key, o))).has_value());
    }
  };
  struct kind {
    const char* name;
    const char* owner;  // the owner read after the change: "new" the change writes
    std::function<void(Collection&, state&)> change;
  };
  const kind kinds[] = {
      {"writes past the read's bound", "new",
       [&](Collection& c, state& st) { write(c, st, 40, "new", false); }},
      {"a write under the bound", "new", [&](Collection& c, state& st) { write(c, st, 1, "new", false); }},
      {"a seal and writes into the next segment", "new",
       [&](Collection& c, state& st) {
         const Segment* was = c.shard(0).act().get();
         while (c.shard(0).act().get() == was) {
           write(c, st, 1, "new", false);
           if (::testing::Test::HasFatalFailure()) return;
         }
         write(c, st, 40, "new", false);
       }},
      {"a compaction", "o3",
       [&](Collection& c, state& st) {
         write(c, st, 400, "churn", true);
         if (::testing::Test::HasFatalFailure()) return;
         EXPECT_GT(c.Compact(), 0);
       }},
      {"an index published short of the segment's end", "o3",
       [&](Collection& c, state& st) {
         // As a pass that took an older fill mark publishes after a newer one.
         Segment& act = *c.shard(0).act();
         ASSERT_LT(st.early + 4096, act.used());
         publishSegIndex(act, buildSegIndex(act, st.early, *c.spec(), nullptr, false));
       }},
      {"an index added", "o3", [&](Collection& c, state&) { EXPECT_TRUE(c.AddIndex({"Pad"}, {})); }},
      {"an index dropped", "o3", [&](Collection& c, state&) { EXPECT_TRUE(c.DropIndex({"Cpus"})); }},
  };
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.name);
    testing::TempDir dir;
    const Options o = TwoShards(dir.path(), 64 * 1024);
    manualCatchUpClock clock;  // the timer never fires: only the reads extend
    auto c = OpenCaughtUpBy(o, clock);
    ASSERT_TRUE(c);
    state st;
    write(*c, st, 100, "", false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    st.early = static_cast<std::uint32_t>(c->shard(0).act()->used());
    write(*c, st, 100, "", false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Reads the owner's records through the planned read; the keys.
    auto read = [&](const std::string& owner) {
      auto q = vm::Parse("Owner == \"" + owner + "\"");
      EXPECT_TRUE(q.has_value());
      std::multiset<std::string> got, want;
      if (!q) return got;
      queryPlan plan = newQueryPlan(*c, *q, nullptr, false);
      readPlan rp = planReadQuery(*c, plan);
      EXPECT_TRUE(rp.indexed());
      EXPECT_TRUE(runQuery(*c,
                           [&](std::string_view, std::string_view r) {
                             got.insert(KOf(*c, r));
                             return true;
                           },
                           plan, rp));
      for (std::size_t s = 0; s < c->shardCount(); s++) {
        EXPECT_TRUE(scanShard(*c, s,
                              [&](std::string_view, std::string_view r) {
                                want.insert(KOf(*c, r));
                                return true;
                              },
                              ScanPlan{*q, false, nullptr}));
      }
      EXPECT_EQ(got, want);
      return got;
    };
    auto bounded = [&](const char* when) {
      bool tailed = false;
      for (std::size_t s = 0; s < c->shardCount(); s++) {
        Shard::Snapshot snap = c->shard(s).snapshot();
        for (const SegWindow& w : snap.windows)
          EXPECT_LE(Unindexed(w, &tailed), 4096u) << when << ", shard " << s << ", segment " << w.seg->id();
      }
    };
    // Two reads: the first extends, the second finds nothing to do.
    EXPECT_EQ(read("o3").size(), 20u);
    bounded("first read");
    EXPECT_EQ(read("o3").size(), 20u);
    bounded("second read");
    const std::size_t before = read(k.owner).size();
    k.change(*c, st);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::size_t after = read(k.owner).size();
    bounded("after the change");
    if (std::string(k.owner) == "new") {
      EXPECT_EQ(before, 0u);
      EXPECT_GT(after, 0u);
    } else {
      EXPECT_EQ(after, before);
    }
    ASSERT_TRUE(c->Close());
  }
}

// Two shards of small segments in dir that keep delta records, Owner and Mem
// indexed.
Options DeltaKeyStore(const std::string& dir) {
  Options o;
  o.Shards = 2;
  o.SegmentSize = 16 * 1024;
  o.Dir = dir;
  o.DeltaMax = 8;
  o.CategoricalAttrs = {"Owner"};
  o.ValueAttrs = {"Mem"};
  return o;
}

// A selective probe over a table of many partial updates finds the delta
// records that inherit its value through the segments' key tables: over
// random histories of updates of one attribute (delta records that lack the
// probed ones), updates of a probed one, whole rewrites, deletes, tail
// extensions and folds, seals, a compaction and restarts, every indexed read
// returns what a full scan and the written records give, at every step.
TEST(DeltaKeys, SelectiveReadsAfterPartialUpdatesEqualAFullScan) {
  std::int64_t compacted = 0;
  for (std::uint64_t seed = 1; seed <= 3; seed++) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    testing::TempDir dir;
    const Options o = DeltaKeyStore(dir.path());
    std::mt19937_64 rng(seed * 7919);
    struct rec {
      int owner = 0;
      int mem = 0;
      int cpus = 0;
      std::size_t pad = 0;
    };
    std::map<std::string, rec> live;
    auto text = [](const std::string& key, const rec& r) {
      return "[ K = \"" + key + "\"; Owner = \"o" + std::to_string(r.owner) + "\"; Mem = " + std::to_string(r.mem) +
             "; Cpus = " + std::to_string(r.cpus) + "; Pad = \"" + std::string(r.pad, 'p') + "\" ]";
    };
    manualCatchUpClock clock;  // only the read path and the steps below extend
    auto open = [&] { return OpenCaughtUpBy(o, clock); };
    std::int64_t indexedReads = 0, keyed = 0;
    auto check = [&](Collection& c) {
      for (int qi = 0; qi < 4; qi++) {
        std::string qt;
        switch (rng() % 4) {
          case 0:
            qt = "Mem == " + std::to_string(rng() % 40);
            break;
          case 1:
            qt = "Owner == \"o" + std::to_string(rng() % 30) + "\"";
            break;
          case 2:
            qt = "Mem == " + std::to_string(rng() % 40) + " && Cpus > 2";
            break;
          default:
            qt = "Owner == \"o" + std::to_string(rng() % 30) + "\" && Mem < " + std::to_string(rng() % 40);
            break;
        }
        SCOPED_TRACE(qt);
        auto q = vm::Parse(qt);
        ASSERT_TRUE(q.has_value());
        std::multiset<std::string> want, got, forced, oracle;
        auto into = [&](std::multiset<std::string>& set) {
          return [&](std::string_view, std::string_view r) {
            set.insert(KOf(c, r));
            return true;
          };
        };
        const probeList usable = planIndex(c, (*q)->Probes());
        for (std::size_t s = 0; s < c.shardCount(); s++) {
          ASSERT_TRUE(scanShard(c, s, into(want), ScanPlan{*q, false, nullptr}));
          if (!usable.empty()) {
            ASSERT_TRUE(scanShardIndexed(c, s, usable, into(forced), ScanPlan{*q, false, nullptr}));
          }
        }
        queryPlan plan = newQueryPlan(c, *q, nullptr, false);
        readPlan rp = planReadQuery(c, plan);
        if (rp.indexed()) indexedReads++;
        ASSERT_TRUE(runQuery(c, into(got), plan, rp));
        for (const auto& [key, r] : live) {
          auto ad = Rovel::FromAST(testing::ParseAd(text(key, r)));
          if ((*q)->Matches(ad.get())) oracle.insert(key);
        }
        ASSERT_EQ(want, oracle);
        ASSERT_EQ(got, want) << "planned";
        if (!usable.empty()) {
          ASSERT_EQ(forced, want) << "conjunction";
        }
      }
      if (deltaKeyBytes() > 0) keyed++;
    };
    int written = 0;
    auto step = [&](Collection& c) {
      const int keys = 30 + static_cast<int>(seed) * 10;
      const std::string key = "k" + std::to_string(written < keys ? written : static_cast<int>(rng() % keys));
      written++;
      auto it = live.find(key);
      const unsigned pick = static_cast<unsigned>(rng() % 20);
      if (it != live.end() && pick < 12) {
        // Most writes change Cpus alone: delta records that lack Owner and Mem.
        it->second.cpus = static_cast<int>(rng() % 8);
        auto t = c.Begin();
        t->PatchAttrs(key, testing::ParseAd("[ Cpus = " + std::to_string(it->second.cpus) + " ]"), {});
        ASSERT_EQ(t->Commit().Committed, 1);
      } else if (it != live.end() && pick < 14) {
        // A delta record that holds a probed attribute itself.
        it->second.mem = static_cast<int>(rng() % 40);
        auto t = c.Begin();
        t->PatchAttrs(key, testing::ParseAd("[ Mem = " + std::to_string(it->second.mem) + " ]"), {});
        ASSERT_EQ(t->Commit().Committed, 1);
      } else if (it != live.end() && pick == 14) {
        ASSERT_TRUE(c.Delete(key).has_value());
        live.erase(it);
      } else {
        rec r{static_cast<int>(rng() % 30), static_cast<int>(rng() % 40), static_cast<int>(rng() % 8),
              100 + static_cast<std::size_t>(rng() % 200)};
        ASSERT_TRUE(c.Put(key, testing::ParseAd(text(key, r))).has_value());
        live[key] = r;
      }
      switch (rng() % 10) {
        case 0:
          c.Reindex();  // the tails fold into whole indexes
          break;
        case 1:
        case 2:
        case 3:
          c.catchUpIndexes();  // the tails grow
          break;
        default:
          break;
      }
    };
    auto run = [&](Collection& c, int n) {
      for (int i = 0; i < n && !::testing::Test::HasFatalFailure(); i++) {
        step(c);
        if (!::testing::Test::HasFatalFailure()) check(c);
      }
    };
    auto c = open();
    ASSERT_TRUE(c);
    run(*c, 400);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_GT(c->DeltaStats().first, 0);
    compacted += c->Compact();
    check(*c);
    run(*c, 150);
    // A restart, more writes, and a restart again.
    for (int phase = 0; phase < 2 && !::testing::Test::HasFatalFailure(); phase++) {
      ASSERT_TRUE(c->Close());
      c = open();
      ASSERT_TRUE(c);
      check(*c);
      if (phase == 0) run(*c, 250);
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(c->Close());
    // The reads took the postings, and the delta scopes the key tables.
    EXPECT_GT(indexedReads, 100);
    EXPECT_GT(keyed, 100);
  }
  EXPECT_GT(compacted, 0);
}

// Indexed readers while a writer adds delta records: partial updates that
// lack the probed attribute go on (delta frames in the active segments,
// tails growing, seals, index catch-ups), and every read returns for each
// value the keys it had before the writes began, none of which they change.
TEST(DeltaKeys, ReadsWhileUpdatesFeedTheTables) {
  testing::TempDir dir;
  const Options o = DeltaKeyStore(dir.path());
  manualCatchUpClock clock;
  auto c = OpenCaughtUpBy(o, clock);
  ASSERT_TRUE(c);
  constexpr int kKeys = 200, kMems = 10;
  std::vector<std::multiset<std::string>> want(kMems);
  for (int i = 0; i < kKeys; i++) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(c->Put(key, testing::ParseAd("[ K = \"" + key + "\"; Mem = " + std::to_string(i % kMems) +
                                                 "; Cpus = 0; Pad = \"" + std::string(100, 'p') + "\" ]"))
                    .has_value());
    want[i % kMems].insert(key);
  }
  auto patch = [&](int i) {
    auto t = c->Begin();
    t->PatchAttrs("k" + std::to_string(i % kKeys), testing::ParseAd("[ Cpus = " + std::to_string(i % 7) + " ]"), {});
    return t->Commit().Committed == 1;
  };
  // Delta records in segments that seal before the readers start.
  for (int i = 0; i < 3 * kKeys; i++) ASSERT_TRUE(patch(i * 7));
  c->catchUpIndexes();
  auto keysOf = [&](int mem, std::multiset<std::string>& got) {
    auto q = vm::Parse("Mem == " + std::to_string(mem));
    if (!q) return false;
    queryPlan plan = newQueryPlan(*c, *q, nullptr, false);
    readPlan rp = planReadQuery(*c, plan);
    return rp.indexed() && runQuery(*c,
                                    [&](std::string_view, std::string_view r) {
                                      got.insert(KOf(*c, r));
                                      return true;
                                    },
                                    plan, rp);
  };
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&, r] {
      for (int n = 0; !stop.load() || n < 20; n++) {
        const int mem = (r + n) % kMems;
        std::multiset<std::string> got;
        if (!keysOf(mem, got) || got != want[static_cast<std::size_t>(mem)]) bad++;
        reads++;
      }
    });
  }
  bool wrote = true;
  for (int i = 0; i < 600 && wrote; i++) {
    wrote = patch(i * 13 + 1);
    if (i % 10 == 0) c->catchUpIndexes();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(reads.load(), 80);
  EXPECT_GT(c->DeltaStats().first, 0);
  ASSERT_TRUE(c->Close());
}

// A shard scan hands its delta scope the windows it pinned (when they are
// the whole shard) and the memo of its probes; the scope is then the one a
// snapshot of its own would give, and the memo answers as each index does
// (its candidates and whether it skips them all).
// Over histories of puts, delta updates with and without the probed
// attributes, deletes, reindexing, compaction and restarts, where rewritten
// segments go wholly dead and drop out of snapshots.
TEST(DeltaScope, TheScansOwnWindowsAndProbesGiveTheSameScope) {
  struct Case {
    std::uint64_t seed;
    std::int64_t segBytes;
  };
  const Case cases[] = {{1, 8 * 1024}, {2, 16 * 1024}, {3, 64 * 1024}};
  std::int64_t reused = 0, notWhole = 0, scoped = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "seed " << k.seed);
    testing::TempDir dir;
    Options o;
    o.Shards = 2;
    o.SegmentSize = k.segBytes;
    o.Dir = dir.path();
    o.DeltaMax = 8;
    o.CategoricalAttrs = {"Owner"};
    o.ValueAttrs = {"Mem"};
    std::mt19937_64 rng(k.seed * 6007);
    manualCatchUpClock clock;
    auto c = OpenCaughtUpBy(o, clock);
    ASSERT_TRUE(c);
    auto scopeOffsets = [](const deltaScope* ds, const WindowSet& ws) {
      std::set<std::pair<const Segment*, std::uint32_t>> out;
      if (ds == nullptr) return out;
      for (const SegWindow& w : ws)
        if (const Bitmap* bm = ds->of(w.seg.get()))
          for (std::uint32_t off : bm->values()) out.emplace(w.seg.get(), off);
      return out;
    };
    auto check = [&] {
      for (std::size_t sh = 0; sh < c->shardCount(); sh++) {
        Shard::Snapshot snap = c->shard(sh).snapshot();
        if (!snap.whole) notWhole++;
        const std::string queries[] = {"Mem == " + std::to_string(rng() % 30),
                                       "Owner == \"o" + std::to_string(rng() % 20) + "\"",
                                       "Mem == " + std::to_string(rng() % 30) + " && Owner == \"o" +
                                           std::to_string(rng() % 20) + "\""};
        for (const std::string& qt : queries) {
          SCOPED_TRACE(qt);
          auto q = vm::Parse(qt);
          ASSERT_TRUE(q.has_value());
          const probeList probes = planIndex(*c, (*q)->Probes());
          ASSERT_FALSE(probes.empty());
          auto own = newDeltaScope(*c, sh, snap.seq, snap.windows, probes, false);
          probeMemo memo(probes);
          auto shared = newDeltaScope(*c, sh, snap.seq, snap.windows, probes, false,
                                      {snap.whole ? &snap.windows : nullptr, &memo});
          if (snap.whole) reused++;
          if (own) scoped++;
          EXPECT_EQ(scopeOffsets(shared.get(), snap.windows), scopeOffsets(own.get(), snap.windows));
          for (const SegWindow& w : snap.windows) {
            if (!w.idx) continue;
            EXPECT_EQ(memo.skips(*w.idx), w.idx->skipsPrefix(probes));
            const auto got = memo.of(*w.idx);
            const auto want = w.idx->candidateOffsets(probes);
            ASSERT_EQ(got.has_value(), want.has_value());
            const auto taken = memo.take(*w.idx);
            ASSERT_EQ(taken.has_value(), want.has_value());
            // Asked again once taken, it probes again.
            const auto again = memo.of(*w.idx);
            ASSERT_EQ(again.has_value(), want.has_value());
            if (want) {
              EXPECT_EQ(got->values(), want->values());
              EXPECT_EQ(taken->values(), want->values());
              EXPECT_EQ(again->values(), want->values());
            }
          }
        }
      }
    };
    int written = 0;
    for (int i = 0; i < 700 && !::testing::Test::HasFatalFailure(); i++) {
      const std::string key = "k" + std::to_string(written < 40 ? written : static_cast<int>(rng() % 40));
      written++;
      const unsigned pick = static_cast<unsigned>(rng() % 20);
      if (written > 40 && pick < 11) {
        auto t = c->Begin();
        t->PatchAttrs(key, testing::ParseAd("[ Cpus = " + std::to_string(rng() % 8) + " ]"), {});
        t->Commit();
      } else if (written > 40 && pick < 14) {
        auto t = c->Begin();
        t->PatchAttrs(key, testing::ParseAd("[ Mem = " + std::to_string(rng() % 30) + " ]"), {});
        t->Commit();
      } else if (written > 40 && pick == 14) {
        (void)c->Delete(key);
      } else {
        const std::string text = "[ K = \"" + key + "\"; Owner = \"o" + std::to_string(rng() % 20) +
                                 "\"; Mem = " + std::to_string(rng() % 30) + "; Pad = \"" +
                                 std::string(100 + rng() % 200, 'p') + "\" ]";
        ASSERT_TRUE(c->Put(key, testing::ParseAd(text)).has_value());
      }
      switch (rng() % 12) {
        case 0:
          c->Reindex();
          break;
        case 1:
        case 2:
          c->catchUpIndexes();
          break;
        case 3:
          if (i % 5 == 0) (void)c->Compact();
          break;
        default:
          break;
      }
      if (i % 3 == 0) check();
      if (i == 350) {
        ASSERT_TRUE(c->Close());
        c = OpenCaughtUpBy(o, clock);
        ASSERT_TRUE(c);
        check();
      }
    }
    ASSERT_TRUE(c->Close());
  }
  // Both ways were taken, and the scopes were not all empty.
  EXPECT_GT(reused, 100);
  EXPECT_GT(notWhole, 20);
  EXPECT_GT(scoped, 100);
}

// An indexed read of many candidates waits for the request's bulk turn
// however selective its index; one of few candidates asks for none, from a
// table of the same size.
TEST(IndexedScan, ALargeIndexedReadWaitsForItsBulkTurn) {
  Options o;
  o.Shards = 1;
  o.SegmentSize = 1 << 20;
  o.CategoricalAttrs = {"Owner"};
  auto made = Collection::New(std::move(o));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  Collection& c = **made;
  installIndexPlanner(c);
  const std::string pad = "; Pad = \"" + std::string(600, 'p') + "\" ]";
  for (int i = 0; i < 4000; i++) {
    const char* owner = i % 1000 == 0 ? "few" : "many";
    auto ad = parser::ParseRovel("[ N = " + std::to_string(i) + "; Owner = \"" + owner + "\"" + pad);
    ASSERT_TRUE(ad.has_value());
    ASSERT_TRUE(c.Put("k" + std::to_string(i), *ad).has_value());
  }
  c.Reindex();
  c.catchUpIndexes();

  base::BulkTurns turns;
  turns.SetCapacity(1);
  ASSERT_TRUE(turns.Take(nullptr));  // the only turn, held by the test
  struct outcome {
    int records = -1;
    bool held = false;
    ScanStats stats;
  };
  auto run = [&](const char* query, outcome& r) {
    auto q = vm::Parse(query);
    ASSERT_TRUE(q.has_value());
    const probeList probes = planIndex(c, (*q)->Probes());
    ASSERT_FALSE(probes.empty());
    base::BulkTurn t(turns, base::Context::Background(), false);
    int n = 0;
    ASSERT_TRUE(scanShardIndexed(c, 0, probes, [&](std::string_view, std::string_view) { return ++n > 0; },
                                 ScanPlan{*q, false, &r.stats}));
    r.records = n;
    r.held = t.held();
  };
  outcome few, many;
  std::thread([&] { run("Owner == \"few\"", few); }).join();
  EXPECT_EQ(few.records, 4);
  EXPECT_EQ(few.stats.IndexCandidates, 4);
  EXPECT_FALSE(few.held);
  EXPECT_EQ(turns.Waiting(), 0);

  EXPECT_TRUE(base::testing::WaitsForTheTurn(turns, [&] { run("Owner == \"many\"", many); }));
  EXPECT_EQ(many.records, 3996);
  EXPECT_GT(many.stats.IndexCandidates, 0);
  EXPECT_TRUE(many.held);
  EXPECT_EQ(turns.Held(), 0);
}

}  // namespace
}  // namespace rovel::collections
