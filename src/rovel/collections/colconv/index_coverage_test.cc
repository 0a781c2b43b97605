// Value-index coverage through the life of a table: after every step that
// makes or replaces segments (seals by writes, compaction, rewrite,
// dictionary retraining, interning, merges, columnar conversion, a reopen),
// every sealed segment a query reads has an index on the attribute, and the
// indexed query answers what the writes left.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fault_fs.h"
#include "rovel/collections/index/index_read.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/match/query_explain.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using testing::ParseAd;
using testing::TempDir;

// Each fresh record takes its cluster from the counter after the increment, modulo 23, so job0
// lands in cluster 1 and job6 in the asked cluster 7. The first 300 records put 13 keys there,
// before updates and deletes move some.
constexpr int kClusters = 23;
constexpr int kAsked = 7;

std::string JobText(const std::string& key, int cluster, int version) {
  return "[ Id = \"" + key + "\"; ClusterId = " + std::to_string(cluster) + "; Owner = \"user" +
         std::to_string(version % 5) + "\"; Cpus = " + std::to_string(version % 16) + "; Pad = \"" +
         std::string(60 + version % 40, 'p') + "\" ]";
}

// The table and what its writes left: key to ClusterId.
struct table {
  Options opts;
  // Declared before the collection that is opened on it. Members are destroyed in reverse order,
  // so the file system outlives the collection.
  base::FaultFs fs{base::PosixFs()};
  std::unique_ptr<Collection> c;
  std::map<std::string, int> model;
  int next = 0;
  int version = 0;

  bool open() {
    auto r = Open(opts, fs);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return false;
    c = std::move(*r);
    // The planner is installed on the collection object, so a reopen, which makes a new object,
    // has to pass through here again.
    installIndexPlanner(*c);
    return true;
  }
  bool put(const std::string& key, int cluster) {
    auto ad = ParseAd(JobText(key, cluster, version++));
    if (!ad || !c->Put(key, ad)) return false;
    // The model changes after the store has accepted the write, so a refused Put leaves the
    // expected answer as it was. The version counter moves on in either case.
    model[key] = cluster;
    return true;
  }
  // New records, and on a mutable table updates that move records between
  // clusters and deletes: dead versions in every segment.
  void age(int fresh) {
    for (int i = 0; i < fresh; i++) {
      const std::string key = "job" + std::to_string(next++);
      ASSERT_TRUE(put(key, next % kClusters));
    }
    if (opts.AppendOnly) return;
    int n = 0;
    // Walks the first `fresh` keys in the map's text order (job0, job1, job10, ...), and in every
    // four deletes one, moves one and leaves two. With 300 that makes 75 deletes and 75 moves.
    for (auto it = model.begin(); it != model.end() && n < fresh; n++) {
      const std::string key = it->first;
      // The iterator steps on before the key is touched, because erasing the element it stands on
      // would invalidate it. The update below assigns to an existing key and disturbs nothing.
      ++it;
      if (n % 4 == 0) {
        ASSERT_TRUE(c->Delete(key));
        model.erase(key);
      } else if (n % 4 == 1) {
        // A move goes to the next cluster, with 22 wrapping to 0. Records therefore both enter the
        // asked cluster (6 to 7) and leave it (7 to 8), and a stale index entry or a missing one
        // would show in the answer.
        ASSERT_TRUE(put(key, (model[key] + 1) % kClusters));
      }
    }
  }
};

vm::QueryPtr AskedQuery() {
  auto q = vm::Parse("ClusterId == " + std::to_string(kAsked));
  EXPECT_TRUE(q);
  return q ? *q : nullptr;
}

// The sealed segments that hold records and have no index on ClusterId.
std::vector<std::string> Unindexed(const Collection& c, const vm::QueryPtr& q) {
  const probeList usable = planIndex(c, q->Probes());
  std::vector<std::string> out;
  // With no usable probe there is nothing to check segments against. A placeholder entry is
  // returned, so that an attribute without an index cannot pass for full coverage.
  if (usable.empty()) {
    out.push_back("(the attribute is not indexed)");
    return out;
  }
  for (std::size_t s = 0; s < c.shardCount(); s++) {
    Shard::Snapshot snap = c.shard(s).snapshot();
    for (const SegWindow& w : snap.windows) {
      // The active segment is still being written and an empty one holds no records, so neither
      // counts as a gap.
      if (w.active || w.used == 0) continue;
      if (w.idx && w.idx->covers(usable)) continue;
      out.push_back("shard " + std::to_string(s) + " segment " + std::to_string(w.seg->id()) + " (" +
                    std::to_string(w.used) + " bytes)");
    }
  }
  return out;
}

// Runs the query and collects the Id of each match. A set makes the comparison with Expected
// independent of the order in which segments and shards are read.
std::set<std::string> Answer(const Collection& c, const vm::QueryPtr& q) {
  std::set<std::string> got;
  Query(c, q)([&](const ast::RovelPtr& ad) {
    if (auto v = Rovel::FromAST(ad)->EvaluateAttrString("Id")) got.insert(*v);
    return true;
  });
  return got;
}

std::set<std::string> Expected(const table& t) {
  std::set<std::string> want;
  for (const auto& [k, cl] : t.model)
    if (cl == kAsked) want.insert(k);
  return want;
}

// Polls for about 60 seconds (6000 sleeps of 10 ms) plus the time the checks take. The call after
// the last sleep decides the result.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

struct step {
  const char* name;
  // Built by the background catch-up after writes: waited for.
  bool background;
  std::function<void(table&)> run;
};

// The steps share one table, so each works on the segments the earlier ones left. A round ages the
// table, waits for the indexes, runs the step, then checks coverage, the chosen plan and the
// answer.
void RunSteps(table& t, const std::vector<step>& steps) {
  const vm::QueryPtr q = AskedQuery();
  ASSERT_NE(q, nullptr);
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    t.age(300);
    // The writes' own segments are the catch-up's; every step starts from a
    // table whose sealed segments are indexed.
    ASSERT_TRUE(WaitFor([&] { return Unindexed(*t.c, q).empty(); }))
        << "before the step: " << ExplainQuery(*t.c, q).Reason;
    s.run(t);
    // Other steps get no wait: their indexes must be in place when run returns, or the check below
    // fails.
    if (s.background) {
      EXPECT_TRUE(WaitFor([&] { return Unindexed(*t.c, q).empty(); }));
    }
    const std::vector<std::string> left = Unindexed(*t.c, q);
    std::string names;
    for (const auto& l : left) names += l + "; ";
    EXPECT_TRUE(left.empty()) << names << ExplainQuery(*t.c, q).Reason;
    const QueryExplain ex = ExplainQuery(*t.c, q);
    // A full scan would give the right answer too, so the plan is checked on its own. Otherwise a
    // query that ignores the indexes would go unnoticed.
    EXPECT_EQ(ex.Plan, "indexed") << ex.Reason;
    EXPECT_EQ(Answer(*t.c, q), Expected(t));
  }
}

void Reopen(table& t) {
  ASSERT_TRUE(t.c->Close());
  // The old object goes before the directory is opened again. open() assigns the new collection
  // after Open has returned, so without the reset both would exist at once.
  t.c.reset();
  ASSERT_TRUE(t.open());
}

Options TableOptions(const std::string& dir, bool appendOnly) {
  Options o;
  o.Shards = 2;
  o.SegmentSize = 16384;
  o.Dir = dir;
  o.AppendOnly = appendOnly;
  o.ValueAttrs = {"ClusterId"};
  o.CategoricalAttrs = {"Owner"};
  return o;
}

// The order matters: compaction and rewrite run first on row segments, then the conversion steps
// turn the table columnar, and the later compaction and restarts meet columnar segments.
TEST(IndexCoverage, EveryStepOfAMutableTableLeavesItsSegmentsIndexed) {
  TempDir dir;
  table t;
  t.opts = TableOptions(dir.path(), false);
  ASSERT_TRUE(t.open());
  const std::vector<step> steps = {
      {"seal by writes", true, [](table&) {}},
      {"restart", false, Reopen},
      {"compaction", false, [](table& t) { (void)t.c->Compact(); }},
      {"rewrite", false, [](table& t) { ASSERT_TRUE(t.c->Rewrite()); }},
      {"restart after rewrite", false, Reopen},
      {"retrain", false, [](table& t) { ASSERT_TRUE(t.c->RetrainDict(0)); }},
      {"columnar conversion", false, [](table& t) { ASSERT_TRUE(t.c->BuildAndEnableSchemaScan(4096, 2)); }},
      {"conversion pass", false, [](table& t) { (void)t.c->ColumnarizeSealed(); }},
      {"compaction of columnar segments", false, [](table& t) { (void)t.c->Compact(); }},
      {"restart with columns", false, Reopen},
      {"seal after restart", true, [](table&) {}},
      {"restart again", false, Reopen},
  };
  RunSteps(t, steps);
  ASSERT_TRUE(t.c->Close());
}

// On an append-only table age() returns after the inserts, so the expected answer grows from step
// to step and no key leaves it.
TEST(IndexCoverage, EveryStepOfAnArchiveLeavesItsSegmentsIndexed) {
  TempDir dir;
  table t;
  t.opts = TableOptions(dir.path(), true);
  ASSERT_TRUE(t.open());
  // The merge steps capture this by reference. It lives until the end of the test, past RunSteps,
  // which is where they are called.
  const MergeOptions merge{.TargetSegments = 2, .MinMergeBytes = 1, .KeepRecent = 0};
  const std::vector<step> steps = {
      {"seal by writes", true, [](table&) {}},
      {"restart", false, Reopen},
      {"merge", false, [&](table& t) { (void)t.c->mergePass(merge); }},
      {"intern", false, [](table& t) { t.c->InternSealed(); }},
      {"retrain", false, [](table& t) { ASSERT_TRUE(t.c->RetrainDict(0)); }},
      {"columnar conversion", false, [](table& t) { ASSERT_TRUE(t.c->BuildAndEnableSchemaScan(4096, 2)); }},
      {"conversion pass", false, [](table& t) { (void)t.c->ColumnarizeSealed(); }},
      {"merge of columnar segments", false, [&](table& t) { (void)t.c->mergePass(merge); }},
      {"rewrite", false, [](table& t) { ASSERT_TRUE(t.c->Rewrite()); }},
      {"restart with columns", false, Reopen},
      {"seal after restart", true, [](table&) {}},
  };
  RunSteps(t, steps);
  ASSERT_TRUE(t.c->Close());
}

}  // namespace
}  // namespace rovel::collections
