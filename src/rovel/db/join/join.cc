#include "rovel/db/join/join.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "rovel/db/catalog.h"
#include "rovel/db/join/join_compile.h"
#include "rovel/db/join/join_cost.h"
#include "rovel/db/join/join_planners.h"
#include "rovel/db/join/join_probes.h"
#include "rovel/db/join/join_read_plan.h"
#include "rovel/db/join/join_row.h"

namespace rovel::db {

namespace {

using rowList = std::vector<const joinRow*>;

// The loaded side of one step.
struct joinStage {
  const joinStepPlan* step = nullptr;
  bool hashed = false;
  absl::flat_hash_map<std::string, rowList> buckets;
  rowList all;
  // Only for a preserved build side: every loaded row once, where each
  // bucket's rows begin, and one flag per row set once it met a match.
  rowList preserved;
  absl::flat_hash_map<std::string, int64_t> base;
  std::unique_ptr<std::atomic<bool>[]> matched;

  bool tracksMatches() const { return matched != nullptr; }

  void indexPreserved(const rowList& rest) {
    if (hashed) {
      for (const auto& [key, rows] : buckets) {
        base[key] = static_cast<int64_t>(preserved.size());
        preserved.insert(preserved.end(), rows.begin(), rows.end());
      }
    } else {
      preserved = all;
    }
    preserved.insert(preserved.end(), rest.begin(), rest.end());
    matched = std::make_unique<std::atomic<bool>[]>(preserved.size());
    for (size_t i = 0; i < preserved.size(); ++i) matched[i].store(false, std::memory_order_relaxed);
  }
};

// Makes an output row from the current rows and hands it on.
class rowSink {
 public:
  virtual ~rowSink() = default;
  // False when no row was made (the rows are skipped).
  virtual bool build(const joinPlan& plan, const joinSlots& rows) = 0;
  // False when the consumer wants no more rows.
  virtual bool emit() = 0;
};

class compositeSink final : public rowSink {
 public:
  explicit compositeSink(const JoinConsumer& consume) : consume_(consume) {}
  bool build(const joinPlan& plan, const joinSlots& rows) override {
    auto out = Rovel::New();
    for (size_t o = 0; o < rows.size(); ++o) {
      const size_t k = plan.outOrder.empty() ? o : plan.outOrder[o];
      if (!rows[k]) continue;
      // Slot 0 is the streamed scan row; the others are held build rows.
      RovelPtr m = k == 0 ? rows[k]->member(plan.projects[k]) : rows[k]->memberKept(plan.projects[k]);
      out->InsertAttrRovel(plan.aliases[k], m.get());
    }
    row_ = std::move(out);
    return true;
  }
  bool emit() override { return consume_(row_); }

 private:
  const JoinConsumer& consume_;
  RovelPtr row_;
};

// One walk's state: the current rows, its resolver over them and a key buffer
// per depth. Not movable: the resolver points at `rows`.
struct joinWalk {
  explicit joinWalk(size_t sides) : rows(sides), keys(sides), resolve(sideResolver(&rows)) {}
  joinWalk(const joinWalk&) = delete;
  joinWalk& operator=(const joinWalk&) = delete;

  int64_t pairBudget(const joinPlan& plan) const { return maxPairs >= 1 ? maxPairs : plan.limits.MaxPairs; }

  joinSlots rows;
  std::vector<std::string> keys;
  int64_t maxPairs = 0;
  bool noRowLimit = false;
  AliasResolver resolve;
};

// The depth-first walk over the stages; every call answers whether to stop.
class walker {
 public:
  walker(const joinPlan& plan, std::vector<joinStage>& stages, joinWalk& w, JoinStats& st, rowSink& sink,
         bool& consumerStopped)
      : plan_(plan), stages_(stages), w_(w), st_(st), sink_(sink), consumerStopped_(consumerStopped) {}

  bool emitJoin() {
    if (!plan_.postHolds(w_.rows, w_.resolve)) return false;
    if (!sink_.build(plan_, w_.rows)) return false;
    if (!w_.noRowLimit && st_.Rows >= plan_.limits.MaxRows) {
      st_.Err = base::Error::New(fmt::format(
          "the join produced more than {} rows; narrow it with a constraint", plan_.limits.MaxRows));
      return true;
    }
    ++st_.Rows;
    if (!sink_.emit()) {
      consumerStopped_ = true;
      return true;
    }
    return false;
  }

  bool walk(size_t d) {
    if (d == stages_.size()) return emitJoin();
    joinStage& stage = stages_[d];
    const joinStepPlan& step = *stage.step;
    const auto side = static_cast<size_t>(step.side);
    const rowList* cands = &stage.all;
    int64_t base = 0;
    if (stage.hashed) {
      cands = nullptr;
      std::string& key = w_.keys[d];
      if (plan_.rowKey(step, w_.rows, w_.resolve, key)) {
        auto it = stage.buckets.find(key);
        if (it != stage.buckets.end()) {
          cands = &it->second;
          if (stage.tracksMatches()) base = stage.base[key];
        }
      }
    }
    bool found = false;
    if (cands) {
      const int64_t budget = w_.pairBudget(plan_);
      for (size_t k = 0; k < cands->size(); ++k) {
        if (++st_.Pairs > budget) {
          st_.Err = base::Error::New(fmt::format(
              "the join examined more than {} candidate pairs; it needs a more selective condition",
              plan_.limits.MaxPairs));
          w_.rows[side] = nullptr;
          return true;
        }
        w_.rows[side] = (*cands)[k];
        if (!plan_.condHolds(step, w_.rows, w_.resolve)) continue;
        if (stage.tracksMatches()) {
          auto& flag = stage.matched[static_cast<size_t>(base) + k];
          if (!flag.load(std::memory_order_relaxed)) flag.store(true, std::memory_order_relaxed);
        }
        found = true;
        if (!carriesSide(step.kind)) break;
        if (walk(d + 1)) {
          w_.rows[side] = nullptr;
          return true;
        }
      }
    }
    w_.rows[side] = nullptr;
    if ((step.kind == JoinSemi && found) || (step.kind == JoinAnti && !found) ||
        (step.kind == JoinLeft && !found)) {
      return walk(d + 1);
    }
    return false;
  }

 private:
  const joinPlan& plan_;
  std::vector<joinStage>& stages_;
  joinWalk& w_;
  JoinStats& st_;
  rowSink& sink_;
  bool& consumerStopped_;
};

// Everything a set-up made, held by the sequence.
struct joinRun {
  Catalog* cat = nullptr;
  joinTuning tuning;
  std::unique_ptr<joinPlan> plan;
  std::vector<JoinSide> sides;  // the chain form's, as planned
  joinReadPlan reads;
  std::vector<std::shared_ptr<joinSourceSeq>> sources;  // one per side; 0 is the scan side
  JoinStats own;
  JoinStats* stats = nullptr;
  bool ran = false;
};

base::Status buildStage(const joinPlan& plan, const joinStepPlan& step, joinSourceSeq& source,
                        JoinStats& st, int64_t& heldTotal, joinStage& stage) {
  stage.step = &step;
  stage.hashed = !step.equiSide.empty();
  const JoinLimits& lim = plan.limits;
  const std::string& alias = plan.aliases[static_cast<size_t>(step.side)];
  std::optional<base::Error> err;
  rowList rest;
  std::string key;
  source.run(
      [&](const joinRow* r) {
        if (st.HashRows >= lim.MaxHashRows) {
          err = base::Error::New(fmt::format(
              "the join would hold more than {} rows from {}; narrow it with a constraint on that side",
              lim.MaxHashRows, alias));
          return false;
        }
        ++st.HashRows;
        if (step.estRowBytes > 0 && lim.MaxHashBytes > 0) {
          st.HashBytes = step.estRowBytes * st.HashRows;
          if (st.HashBytes > lim.MaxHashBytes) {
            err = base::Error::New(fmt::format(
                "the join would hold about {} bytes from {} ({} rows of ~{}); narrow it with a "
                "constraint on that side",
                st.HashBytes, alias, st.HashRows, step.estRowBytes));
            return false;
          }
        }
        if (lim.MaxHashBytes > 0) {
          // The bytes really held, whatever the estimate said: wide records
          // must not pass on a narrow guess.
          heldTotal += heldBytes(*r);
          if (step.estRowBytes <= 0) st.HashBytes = heldTotal;
          if (heldTotal > lim.MaxHashBytes) {
            st.HashBytes = heldTotal;
            err = base::Error::New(fmt::format(
                "the join would hold about {} bytes from {} ({} rows of ~{}); narrow it with a "
                "constraint on that side",
                heldTotal, alias, st.HashRows, heldTotal / st.HashRows));
            return false;
          }
        }
        if (stage.hashed) {
          if (plan.sideKey(step, *r, key)) {
            stage.buckets[key].push_back(r);
          } else if (step.kind == JoinRight) {
            rest.push_back(r);
          }
        } else {
          stage.all.push_back(r);
        }
        return true;
      },
      true);
  if (err) return std::unexpected(*err);
  if (step.kind == JoinRight) stage.indexPreserved(rest);
  return {};
}

void emitUnmatchedPreserved(const joinPlan& plan, std::vector<joinStage>& stages, JoinStats& st,
                            rowSink& sink, bool& consumerStopped) {
  joinWalk w(plan.aliases.size());
  walker wk(plan, stages, w, st, sink, consumerStopped);
  for (auto& stage : stages) {
    if (!stage.tracksMatches()) continue;
    std::fill(w.rows.begin(), w.rows.end(), nullptr);
    const auto side = static_cast<size_t>(stage.step->side);
    for (size_t i = 0; i < stage.preserved.size(); ++i) {
      if (stage.matched[i].load(std::memory_order_relaxed)) continue;
      if (plan.limit > 0 && st.Rows >= plan.limit) return;
      w.rows[side] = stage.preserved[i];
      if (wk.emitJoin()) return;
    }
    w.rows[side] = nullptr;
  }
}

JoinEnd runJoin(joinRun& run, const JoinConsumer& consume) {
  JoinEnd end;
  JoinStats& st = *run.stats;
  const joinPlan& plan = *run.plan;
  auto finish = [&]() {
    end.Err = st.Err;
    end.Rows = st.Rows;
    return end;
  };
  if (run.ran) {
    st.Err = base::Error::New("join: the row sequence was already run");
    return finish();
  }
  run.ran = true;

  // Probes read the FROM side first, once, and narrow the step sides to its
  // keys; the held rows then stand in for the FROM side.
  joinProbes probes;
  if (run.tuning.planners && !plan.steps.empty()) {
    probes = planIndexProbes(
        *run.cat, plan, run.sides, [&](const JoinRowFn& fn) { run.sources[0]->run(fn, true); }, st);
    for (const auto& [u, extra] : probes.cons) {
      JoinSide side = run.sides[u + 1];
      side.Constraint = andConstraints(side.Constraint, extra);
      auto src = joinSource(*run.cat, run.reads[u + 1], side);
      if (!src) {
        st.Err = src.error();
        return finish();
      }
      run.sources[u + 1] = std::move(*src);
    }
  }

  std::vector<joinStage> stages(plan.steps.size());
  int64_t heldTotal = 0;
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    if (auto s = buildStage(plan, plan.steps[i], *run.sources[i + 1], st, heldTotal, stages[i]); !s) {
      st.Err = s.error();
      return finish();
    }
  }

  compositeSink sink(consume);
  joinWalk w(plan.aliases.size());
  walker wk(plan, stages, w, st, sink, end.Stopped);
  bool stopped = false;
  auto scan = [&](const JoinRowFn& fn) {
    if (!probes.read) {
      run.sources[0]->run(fn, false);
      return;
    }
    for (const joinRow* r : probes.held) {
      if (!fn(r)) return;
    }
  };
  scan(
      [&](const joinRow* r) {
        ++st.ScanRows;
        w.rows[0] = r;
        const bool stop = wk.walk(0);
        w.rows[0] = nullptr;
        if (stop) {
          stopped = true;
          return false;
        }
        if (plan.limit > 0 && st.Rows >= plan.limit) {
          end.LimitReached = true;
          return false;
        }
        return true;
      });
  if (!stopped && !end.LimitReached) emitUnmatchedPreserved(plan, stages, st, sink, end.Stopped);
  return finish();
}

// The slot of each written side, when the planners reordered the sides.
std::vector<size_t> writtenOrder(const joinPlan& plan, const std::vector<std::string>& written) {
  if (written.size() != plan.aliases.size()) return {};
  std::vector<size_t> out;
  bool moved = false;
  for (size_t i = 0; i < written.size(); ++i) {
    size_t k = 0;
    while (k < plan.aliases.size() && ast::LowerName(plan.aliases[k]) != written[i]) ++k;
    if (k == plan.aliases.size()) return {};
    moved = moved || k != i;
    out.push_back(k);
  }
  return moved ? out : std::vector<size_t>{};
}

base::Result<JoinRowSeq> joinStream(Catalog& cat, JoinSpec spec, const JoinLimits& limits, bool orderFree,
                                    JoinStats* stats, bool narrowReads, joinTuning tuning) {
  auto run = std::make_shared<joinRun>();
  run->cat = &cat;
  run->tuning = tuning;
  run->stats = stats ? stats : &run->own;
  JoinStats& st = *run->stats;
  VELMAR_TRY(validateJoinKinds(spec));
  std::vector<std::string> written;
  if (auto wch = chain(spec)) {
    for (const auto& s : wch->sides) written.push_back(ast::LowerName(s.Alias));
  }
  if (tuning.planners) spec = planJoinOrder(cat, spec, limits, orderFree, st);
  VELMAR_ASSIGN_OR_RETURN(run->plan, compileJoin(limits, spec));
  run->plan->outOrder = writtenOrder(*run->plan, written);
  VELMAR_ASSIGN_OR_RETURN(JoinChain ch, chain(spec));
  joinReadPlan reads = narrowReads ? planJoinRead(spec) : joinReadPlan(ch.sides.size());
  reads.resize(ch.sides.size());

  VELMAR_ASSIGN_OR_RETURN(auto scan, joinSource(cat, reads[0], ch.sides[0]));
  run->sources.push_back(std::move(scan));
  for (size_t i = 0; i < run->plan->steps.size(); ++i) {
    if (auto w = sideAdWidth(cat, ch.sides[i + 1]); w.ok) {
      run->plan->steps[i].estRowBytes = w.width * 130 + 180;
    }
  }
  // The outer-driven plan declines for now (see join_planners.h).
  (void)outerDrivenApplies(cat, *run->plan, ch.sides);
  for (size_t i = 0; i < run->plan->steps.size(); ++i) {
    VELMAR_ASSIGN_OR_RETURN(auto src, joinSource(cat, reads[i + 1], ch.sides[i + 1]));
    run->sources.push_back(std::move(src));
  }
  run->sides = std::move(ch.sides);
  run->reads = std::move(reads);
  return JoinRowSeq([run](const JoinConsumer& consume) { return runJoin(*run, consume); });
}

}  // namespace

base::Result<JoinRowSeq> Join(Catalog& cat, JoinSpec spec, JoinLimits limits, JoinStats* stats) {
  return joinStream(cat, std::move(spec), clamp(kDefaultJoinLimits, limits), false, stats, true, {});
}

base::Result<JoinRowSeq> joinWholeReads(Catalog& cat, JoinSpec spec, JoinLimits limits, JoinStats* stats) {
  return joinStream(cat, std::move(spec), clamp(kDefaultJoinLimits, limits), false, stats, false, {});
}

base::Result<JoinRowSeq> joinTuned(Catalog& cat, JoinSpec spec, JoinLimits limits, JoinStats* stats,
                                   joinTuning tuning) {
  return joinStream(cat, std::move(spec), clamp(kDefaultJoinLimits, limits), false, stats, true, tuning);
}

}  // namespace rovel::db
