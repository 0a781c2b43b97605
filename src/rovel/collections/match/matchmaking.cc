/*
 * Turns one request record into a list of matching resources, best first. The request side is
 * compiled once into a plan, which is then passed read-only to whichever path finds the survivors:
 * a serial scan over merged records when the table has parents, index candidates when a plan for
 * them exists, or a full scan split into tasks. Survivors may still be stored bytes at that point;
 * ranking cuts and sorts them before decoding, so records that lose out need not be decoded. The
 * serial paths borrow the caller's request and change its target link, which a guard puts back.
 */
#include "rovel/collections/match/matchmaking.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/match/match_index.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/worker_group.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::collections {

namespace {

// The name must be passed in lower case, since only the attribute's side is folded. With
// duplicates the first in tree order wins; a request without a tree gives null.
ast::ExprPtr firstAttrExpr(const Rovel& job, std::string_view lower) {
  const ast::RovelPtr tree = job.AST();
  if (!tree) return nullptr;
  for (const auto& a : tree->Attributes) {
    if (ast::LowerName(a->Name) == lower) return a->Value;
  }
  return nullptr;
}

// A compiled request expression, kept only when it runs through a resolver
// alone.
vm::QueryPtr nativeQuery(const ast::ExprPtr& e) {
  vm::QueryPtr q = vm::compileAt(e, 0);
  // Null covers both a failed compile and a query that is not native, so a caller that must know
  // whether the expression existed has to record that itself, as compileJobSide does with
  // rankPresent.
  if (!q || !q->Native()) return nullptr;
  return q;
}

// Restores the request's target link on every way out of a serial path.
class targetKeeper {
 public:
  // Reads the old target at construction, so it must be built before anything links the request to
  // a resource. It holds a reference; the request must outlive it.
  explicit targetKeeper(Rovel& job) : job_(job), saved_(job.GetTarget()) {}
  ~targetKeeper() { job_.SetTarget(saved_); }
  targetKeeper(const targetKeeper&) = delete;
  targetKeeper& operator=(const targetKeeper&) = delete;

 private:
  Rovel& job_;
  RovelPtr saved_;
};

// Gives taken query slots back on every way out.
struct slotsHeld {
  // n is the number of slots still owed to sem. Code that gives slots back early must also zero n,
  // or the destructor would give them a second time.
  QuerySlots& sem;
  std::int64_t n = 0;
  ~slotsHeld() {
    if (n > 0) sem.give(n);
  }
};

bool matchWindow(const Collection& c, matchWorker& w, std::vector<rankedMatch>& out,
                 const scanTask& t, const ScanPlan& sp) {
  std::string converted;
  TaskWalker walker(c, sp, c.reverseScan());
  const bool go = walker.walk(t, [&](std::string_view, std::string_view rec) {
    // The scan hands records over in the table's own form already.
    if (auto inl = matchInline(w, nullptr, rec, converted)) matchCandidate(*inl, w, out);
    // A record that does not match must not end the walk, so the visitor answers true whatever the
    // test said.
    return true;
  });
  if (sp.stats) sp.stats->Add(walker.stats());
  return go;
}

std::vector<std::shared_ptr<Rovel>> adsOf(std::vector<RankedMatch> r) {
  std::vector<std::shared_ptr<Rovel>> out;
  out.reserve(r.size());
  for (RankedMatch& m : r) out.push_back(std::move(m.Ad));
  return out;
}

// An empty string counts as blank too, because all_of is true over no characters.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
  });
}

}  // namespace

ast::ExprPtr jobRequirementsExpr(const Rovel& job) { return firstAttrExpr(job, "requirements"); }
ast::ExprPtr jobRankExpr(const Rovel& job) { return firstAttrExpr(job, "rank"); }

void sortSurvivors(std::vector<rankedMatch>& s) {
  std::stable_sort(s.begin(), s.end(), [](const rankedMatch& a, const rankedMatch& b) {
    // Ranks are compared only inside class 0; within any other class elements are equal and the
    // stable sort leaves them in scan order. Comparing a NaN with > would break the strict
    // ordering the sort requires. Ranks 2, none, 5 come out as 5, 2, none.
    const int ca = rankClass(a), cb = rankClass(b);
    if (ca != cb) return ca < cb;
    return ca == 0 && a.rank > b.rank;
  });
}

std::vector<RankedMatch> rankMatches(std::vector<rankedMatch>& s, const Collection& c,
                                     std::int64_t limit) {
  // The sign is tested before the cast, so 0 and negative limits keep everything. A limit equal to
  // the number of survivors has nothing to cut either.
  if (limit > 0 && static_cast<std::uint64_t>(limit) < s.size()) {
    // Only the best limit are kept: select them by position (the position
    // breaks ties, as the stable sort would) instead of sorting every
    // survivor with its bytes.
    keepBest(s, static_cast<std::size_t>(limit));
  }
  sortSurvivors(s);
  std::vector<RankedMatch> out;
  out.reserve(s.size());
  for (rankedMatch& m : s) {
    auto ad = materialize(m, c);
    // The cut has already been made, so a failed decode shortens the result: limit 3 with one
    // undecodable survivor returns 2.
    if (!ad) continue;
    out.push_back(RankedMatch{std::move(ad), m.hasRank ? m.rank : 0, m.hasRank});
  }
  return out;
}

jobPlan compileJobSide(const Collection& c, Rovel& job) {
  jobPlan p;
  // Comes first because both the conjunct order and the rank's slot reads are worked out from
  // these values.
  p.vals = jobValues(job);
  if (ast::ExprPtr r = jobRequirementsExpr(job)) {
    p.order = conjunctOrder(c, r, &p.vals);
    ast::ExprPtr ordered = orderedConjunction(r, p.order);
    // When no reordered conjunction comes back, the expression is compiled as written.
    p.req = nativeQuery(ordered ? ordered : r);
  }
  if (ast::ExprPtr k = jobRankExpr(job)) {
    p.rankPresent = true;
    p.rank = nativeQuery(k);
    auto [refs, complete] = p.vals.slotReads(k);
    p.rankRefs = std::move(refs);
    // An incomplete read list marks the rank opaque: rankRefs alone must then not be taken as
    // everything the rank reads.
    p.rankOpaque = !complete;
  }
  p.deps = p.vals.depAttrs();
  return p;
}

std::vector<rankedMatch> runMatchTasks(const Collection& c, const std::shared_ptr<Rovel>& job,
                                       const jobPlan& plan, bool deferMat, std::size_t nTasks,
                                       bool wantParallel, const matchTaskFn& fn) {
  // Each worker tests on its own copy of the request, parsed from its text.
  const std::string text = wantParallel ? job->StringWithPrivate() : std::string();
  // Tried once on the calling thread, so a request that does not survive printing and parsing
  // takes the serial path instead of failing inside a worker.
  const bool reparses = wantParallel && rovel::Parse(text).has_value();
  QuerySlots& sem = c.querySem();
  slotsHeld held{sem, 0};
  if (reparses && c.querySlots() > 0 && nTasks >= 2) {
    // With queryPar 8 and 3 tasks, 3 slots are wanted; if only 2 are free the loop stops there and
    // 2 workers run.
    const std::int64_t want =
        std::min<std::int64_t>(c.queryPar(), static_cast<std::int64_t>(nTasks));
    while (held.n < want && sem.tryTake()) held.n++;
  }
  std::vector<rankedMatch> out;
  // A single slot gains nothing over the caller's own thread, so it is returned before the serial
  // run rather than held through it.
  if (held.n < 2) {
    if (held.n > 0) sem.give(held.n);
    held.n = 0;
    // Must precede the worker, which is built on the caller's own request and not on a copy.
    targetKeeper keep(*job);
    auto w = newMatchWorker(job, c, plan, deferMat);
    for (std::size_t t = 0; t < nTasks; t++) fn(*w, t, out);
    return out;
  }

  // Sized up front and indexed by task. Each index is handed to one worker, so the lists are
  // filled without a lock and the outer vector never reallocates under them.
  std::vector<std::vector<rankedMatch>> perTask(nTasks);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  {
    // The workers capture the lists, counter and stop flag by reference, so the group is declared
    // after them and ends before they do.
    WorkerGroup group(&stop);
    for (std::int64_t i = 0; i < held.n; i++) {
      group.start([&] {
        auto copy = rovel::Parse(text);
        if (!copy) throw std::runtime_error("request copy: " + copy.error().message());
        auto w = newMatchWorker(*copy, c, plan, deferMat);
        // Checked between tasks only; a task already running is not cut short by this flag.
        while (!stop.load(std::memory_order_relaxed)) {
          // Relaxed order is enough because the counter only deals out distinct numbers. It runs
          // past the end: 3 tasks and 2 workers leave it at 5 when nothing stops early, hence the
          // range check before use.
          const std::size_t t = next.fetch_add(1, std::memory_order_relaxed);
          if (t >= nTasks) break;
          fn(*w, t, perTask[t]);
        }
      });
    }
    group.wait();  // raises the first failure of a worker
  }
  std::size_t total = 0;
  for (const auto& v : perTask) total += v.size();
  out.reserve(total);
  // Merged by task index, not by finishing time: if task 1 ends before task 0, its matches still
  // come second. Tie-breaking by scan position relies on this.
  for (auto& v : perTask) {
    for (rankedMatch& m : v) out.push_back(std::move(m));
  }
  return out;
}

std::vector<rankedMatch> taskMatches(const Collection& c, const std::shared_ptr<Rovel>& job,
                                     const jobPlan& plan, bool deferMat, bool parallel) {
  ScanPlan sp;
  // Sealed values are hidden only when the reader is redacted and the table seals values at all.
  sp.keyless = plan.redact && c.SealsValues();
  ScanTasks g = gatherTasksPruned(c, sp);
  const bool big = g.bytes >= static_cast<std::uint64_t>(c.parallelMinBytes());
  // The callback borrows the task list and scan plan from this frame, which is sound because the
  // call returns only after its workers are done.
  return runMatchTasks(c, job, plan, deferMat, g.tasks.size(), parallel && big,
                       [&](matchWorker& w, std::size_t t, std::vector<rankedMatch>& out) {
                         matchWindow(c, w, out, g.tasks[t], sp);
                       });
}

std::vector<rankedMatch> serialScanMatches(const Collection& c, const std::shared_ptr<Rovel>& job,
                                           bool redacted) {
  targetKeeper keep(*job);
  // The old link is already saved by the keeper above; clearing it first would lose it.
  job->SetTarget(nullptr);
  MatchRovel mc(job, nullptr);
  std::vector<rankedMatch> out;
  const wireCtx* ctx = &c.evalCtx(redacted);
  const bool keyless = redacted && c.SealsValues();
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    (void)scanShardChained(
        c, i,
        [&](const ast::RovelPtr& tree) {
          auto ad = Rovel::FromAST(tree);
          matchOutcome m = matchOneLeftKnown(mc, ad, false, nullptr);
          // The survivor carries its decoded record together with a pointer to the table's
          // evaluation context, so the table must outlive the survivors.
          if (m.matched) out.push_back(rankedMatch{std::move(ad), {}, ctx, m.rank, m.hasRank});
          return true;
        },
        keyless, ScanPlan{nullptr, keyless, nullptr});
  }
  return out;
}

// The compiled request side, with its probes and reads counted as demand.
static jobPlan plannedJobSide(const Collection& c, Rovel& job, bool redacted) {
  jobPlan plan = compileJobSide(c, job);
  // Set before the reads are recorded and before any scan, since the plan is how the redaction
  // choice reaches taskMatches.
  plan.redact = redacted;
  recordDemandOf(c, slotProbes(job, &plan.vals));
  recordMatchReads(c, job, plan);
  return plan;
}

std::vector<rankedMatch> collectMatches(const Collection& c, const std::shared_ptr<Rovel>& job,
                                        bool deferMat, bool redacted, std::int64_t keep) {
  // This path takes neither deferMat nor keep: it returns every survivor, and any limit is applied
  // later by rankMatches.
  if (c.hasParents()) return serialScanMatches(c, job, redacted);
  jobPlan plan = plannedJobSide(c, *job, redacted);
  plan.keep = keep;
  const IndexPlanner& planner = plannerOf(c);
  if (planner.hasIndexes()) {
    // Only a missing plan falls through to the full scan; a plan that is present but holds no
    // groups still goes to indexedMatches.
    if (auto groups = slotMatchPlan(c, *job, &plan.vals)) {
      return indexedMatches(c, job, *groups, plan, deferMat);
    }
  }
  return taskMatches(c, job, plan, deferMat);
}

// The filter only helps to choose candidates here and is not evaluated, so the caller must still
// test each survivor against it. No keep bound is set for the same reason: with limit 1, a best
// match that fails the filter would hide a second one that passes.
std::vector<rankedMatch> collectMatchesFiltered(const Collection& c,
                                                const std::shared_ptr<Rovel>& job,
                                                const vm::QueryPtr& filter, bool redacted) {
  if (c.hasParents()) return serialScanMatches(c, job, redacted);
  jobPlan plan = plannedJobSide(c, *job, redacted);
  const IndexPlanner& planner = plannerOf(c);
  std::optional<probeGroups> filterGroups;
  if (filter) {
    for (const vm::ProbeGroup& g : filter->ProbePlan()) recordDemandOf(c, g.Probes);
    // Demand is counted for every filter, but one that reads the clock contributes no index groups
    // and is left to the caller's test.
    if (!filter->ReadsCurrentTime()) filterGroups = planner.planIndexGroups(filter->ProbePlan());
  }
  if (planner.hasIndexes()) {
    std::optional<probeGroups> slot = slotMatchPlan(c, *job, &plan.vals);
    std::optional<probeGroups> groups;
    if (slot && filterGroups) {
      // Slot groups outer, filter groups inner: each pair holds together.
      groups.emplace();
      for (const auto& sg : *slot) {
        // Each slot group is copied for every filter group. Slot groups A, B and filter groups X,
        // Y give AX, AY, BX, BY; if either list is empty, so is the product.
        for (const auto& fg : *filterGroups) {
          std::vector<usableProbe> both = sg;
          both.insert(both.end(), fg.begin(), fg.end());
          groups->push_back(std::move(both));
        }
      }
    } else if (slot) {
      groups = std::move(slot);
    } else if (filterGroups) {
      groups = std::move(filterGroups);
    }
    if (groups) return indexedMatches(c, job, *groups, plan, false);
  }
  return taskMatches(c, job, plan, false);
}

std::vector<RankedMatch> matchSortedRankedAs(const Collection& c, std::shared_ptr<Rovel> job,
                                             std::int64_t limit, bool redacted) {
  if (!job) return {};
  // Decoding is deferred only under a limit, where most survivors may be cut. A limit of -5
  // becomes keep 0, meaning no bound.
  std::vector<rankedMatch> s = collectMatches(c, job, limit > 0, redacted, std::max<std::int64_t>(0, limit));
  return rankMatches(s, c, limit);
}

base::Result<std::vector<RankedMatch>> matchSortedRankedFilteredAs(
    const Collection& c, std::shared_ptr<Rovel> job, std::string_view filter, std::int64_t limit,
    bool redacted) {
  // Checked before the filter is parsed, so a missing request gives an empty result even when the
  // filter is malformed.
  if (!job) return std::vector<RankedMatch>{};
  if (blank(filter)) return matchSortedRankedAs(c, std::move(job), limit, redacted);
  auto q = vm::Parse(filter);
  if (!q) return std::unexpected(q.error());
  std::vector<rankedMatch> s = collectMatchesFiltered(c, job, *q, redacted);
  std::vector<rankedMatch> kept;
  kept.reserve(s.size());
  for (rankedMatch& m : s) {
    auto ad = materialize(m, c);
    // Undecodable and rejected survivors go before the limit is applied, so they do not use up
    // places in it. The rest stay in scan order, which ranking needs for ties.
    if (ad && (*q)->Matches(ad.get())) kept.push_back(std::move(m));
  }
  return rankMatches(kept, c, limit);
}

std::vector<rankedMatch> matchSurvivorsRankedAs(const Collection& c, std::shared_ptr<Rovel> job,
                                                bool redacted) {
  if (!job) return {};
  std::vector<rankedMatch> s = collectMatches(c, job, true, redacted);
  // No keep was passed, so every survivor is present and a full sort is needed.
  sortSurvivors(s);
  return s;
}

Value survivorAttr(rankedMatch& s, const Collection& c, std::string_view name) {
  if (!s.ad) {
    // A survivor without its own context is read through the table itself.
    wireScope scope(s.ctx != nullptr ? s.ctx : &c);
    auto [v, found] = scope.tryResolve(s.wire, nullptr, name);
    // An absent name the record evaluates otherwise (the clock, a bare scope
    // name) is the decoded record's to answer.
    if (!scope.fellBack && (found || (!isCurrentTime(name) && !isBareScopeName(name)))) return v;
  }
  auto ad = materialize(s, c);
  return ad ? ad->EvaluateAttr(name) : NewUndefinedValue();
}

MatchSeq Match(const Collection& c, std::shared_ptr<Rovel> job) {
  // Nothing runs until the sequence is called. It shares ownership of the request but only refers
  // to the table, which must outlive it.
  return [&c, job](const MatchVisitor& visit) {
    if (!job) return;
    std::vector<rankedMatch> s = collectMatches(c, job, false, false);
    for (rankedMatch& m : s) {
      auto ad = materialize(m, c);
      // An undecodable match is skipped without ending the walk. All matches are collected before
      // the first visit, so stopping early saves only the remaining visits.
      if (ad && !visit(ad)) return;
    }
  };
}

std::vector<std::shared_ptr<Rovel>> MatchSorted(const Collection& c, std::shared_ptr<Rovel> job,
                                                std::int64_t limit) {
  return adsOf(matchSortedRankedAs(c, std::move(job), limit, false));
}
std::vector<RankedMatch> MatchSortedRanked(const Collection& c, std::shared_ptr<Rovel> job,
                                           std::int64_t limit) {
  return matchSortedRankedAs(c, std::move(job), limit, false);
}
std::vector<std::shared_ptr<Rovel>> MatchSortedRedacted(const Collection& c,
                                                        std::shared_ptr<Rovel> job,
                                                        std::int64_t limit) {
  // The flag reaches the tests as well as the decoding, so hiding sealed values can change which
  // resources match, not just what is returned.
  return adsOf(matchSortedRankedAs(c, std::move(job), limit, true));
}
std::vector<RankedMatch> MatchSortedRankedRedacted(const Collection& c,
                                                   std::shared_ptr<Rovel> job,
                                                   std::int64_t limit) {
  return matchSortedRankedAs(c, std::move(job), limit, true);
}
base::Result<std::vector<RankedMatch>> MatchSortedRankedFiltered(const Collection& c,
                                                                 std::shared_ptr<Rovel> job,
                                                                 std::string_view filter,
                                                                 std::int64_t limit) {
  return matchSortedRankedFilteredAs(c, std::move(job), filter, limit, false);
}
base::Result<std::vector<RankedMatch>> MatchSortedRankedFilteredRedacted(
    const Collection& c, std::shared_ptr<Rovel> job, std::string_view filter, std::int64_t limit) {
  return matchSortedRankedFilteredAs(c, std::move(job), filter, limit, true);
}

}  // namespace rovel::collections
