#include "rovel/db/join/join.h"
#include "rovel/db/join/join_tuning.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "base/memory_budget.h"
#include "rovel/db/catalog.h"
#include "rovel/db/join/join_columns.h"
#include "rovel/db/join/join_text.h"
#include "rovel/db/join/join_compile.h"
#include "rovel/db/join/join_cost.h"
#include "rovel/db/join/join_lanes.h"
#include "rovel/db/join/join_outer.h"
#include "rovel/db/join/join_planners.h"
#include "rovel/db/join/join_probes.h"
#include "rovel/db/join/join_read_plan.h"
#include "rovel/db/join/join_row.h"
#include "rovel/db/join/join_stream.h"
#include "rovel/db/join/join_walk.h"
#include "rovel/db/join/join_wire.h"

namespace rovel::db {

namespace {

// Everything a set-up made, held by the sequence.
struct joinRun {
  Catalog* cat = nullptr;
  joinTuning tuning;
  bool redacted = false;
  std::unique_ptr<joinPlan> plan;
  std::vector<JoinSide> sides;  // the chain form's, as planned
  joinReadPlan reads;
  std::vector<std::shared_ptr<joinSourceSeq>> sources;  // one per side; 0 is the scan side
  JoinStats own;
  JoinStats* stats = nullptr;
  bool ran = false;
  // Set when the scan side drives key batches into an indexed archive; the
  // step side then has no source of its own.
  std::optional<outerDriven> driven;
  int64_t heldPeak = 0;  // the most the run's held rows were charged

  // The held rows live in the sources: once they are gone, the heap they took
  // goes back to the system.
  ~joinRun() {
    sources.clear();
    base::TrimHeapAfter(heldPeak);
  }
};

// Finds the read attributes' nodes in every held wire row once (see
// joinStage::found); left out, with nothing changed, for a side read whole,
// one of many attributes, or when the memory budget has no room for them.
void noteHeldNodes(joinStage& stage, const NameListOpt& attrs, const rowList& held, base::MemoryAccount& mem) {
  constexpr size_t kMaxKeys = 8;
  if (!attrs || attrs->empty() || attrs->size() > kMaxKeys || held.empty()) return;
  const size_t k = attrs->size();
  const auto bytes = static_cast<int64_t>(held.size() * (k * sizeof(std::string_view) + sizeof(joinRowFound)));
  if (!mem.Charge(bytes)) return;
  for (const auto& n : *attrs) stage.foundKeys.push_back(wire::NameLookup::Key::Of(n));
  stage.foundNodes.assign(held.size() * k, std::string_view());
  stage.found.resize(held.size());
  std::vector<wire::NameLookup::Status> found(k);
  wire::NameLookup look;
  for (size_t i = 0; i < held.size(); ++i) {
    std::string_view* nodes = stage.foundNodes.data() + i * k;
    look.Reset(held[i]->wire());
    look.FindAll(stage.foundKeys.data(), k, found.data(), nodes);
    for (size_t j = 0; j < k; ++j) {
      if (found[j] != wire::NameLookup::Status::kFound) nodes[j] = {};
    }
    stage.found[i].keys = stage.foundKeys;
    stage.found[i].nodes = std::span<const std::string_view>(nodes, k);
    held[i]->noteFound(&stage.found[i]);
  }
  stage.foundRows = held;
}

base::Status buildStage(const joinPlan& plan, const joinStepPlan& step, joinSourceSeq& source,
                        const NameListOpt& attrs, JoinStats& st, int64_t& heldTotal, base::MemoryAccount& mem,
                        joinStage& stage, uint64_t indexHashMask) {
  stage.step = &step;
  stage.hashed = !step.equiSide.empty();
  stage.keysExact = stage.hashed;
  const JoinLimits& lim = plan.limits;
  const std::string& alias = plan.aliases[static_cast<size_t>(step.side)];
  std::optional<base::Error> err;
  rowList rest;
  std::vector<std::string> keyOrder;
  std::string key;
  rowList wireRows;  // the held rows kept in their wire form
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
        // The held rows draw from the server's memory budget before they are kept.
        const int64_t bytes = heldBytes(*r);
        if (auto c = mem.Charge(bytes); !c) {
          err = base::Error::Wrap(fmt::format("join: holding the rows of {}", alias), c.error());
          return false;
        }
        if (lim.MaxHashBytes > 0) {
          // The bytes really held, whatever the estimate said: wide records
          // must not pass on a narrow guess.
          heldTotal += bytes;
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
        if (source.narrowed && !r->wire().empty()) wireRows.push_back(r);
        if (stage.hashed) {
          bool exact = false;
          if (plan.sideKey(step, *r, key, &exact)) {
            stage.keysExact = stage.keysExact && exact;
            bucketRows& bucket = stage.bucketFor(key);
            if (bucket.empty() && step.kind == JoinRight) keyOrder.push_back(key);
            bucket.push_back(r);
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
  noteHeldNodes(stage, attrs, wireRows, mem);
  if (!stage.hashed && !step.band.empty()) {
    for (const joinRow* r : sortBand(stage)) rest.push_back(r);
  }
  if (step.kind == JoinRight) stage.indexPreserved(keyOrder, rest);
  // The probe index draws from the budget as the rows do; without room the
  // probes ask the map, which answers the same.
  if (stage.hashed && mem.Charge(bucketIndex::bytesFor(stage.buckets))) {
    stage.index.build(stage.buckets, indexHashMask);
  }
  return {};
}

void emitUnmatchedPreserved(const joinPlan& plan, std::vector<joinStage>& stages, JoinStats& st,
                            rowSink& sink, bool& consumerStopped) {
  joinWalk w(plan.aliases.size());
  walker wk(plan, stages, w, st, sink, consumerStopped);
  sink.scanRow();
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

// The sink of a serial walk, or of the unmatched rows after the lanes.
std::unique_ptr<rowSink> outputSink(const joinOutput& out) {
  if (out.wire) return std::make_unique<wireSink>(*out.wire);
  if (out.text) return std::make_unique<textSink>(*out.text, out.textPrivate);
  if (out.filler) return std::make_unique<columnSink>(*out.filler, *out.columns->consume);
  return std::make_unique<compositeSink>(*out.records);
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The live records of a side read whole, or -1 when it has a constraint or
// is neither a table nor an archive. A table's count leaves its system
// records out; an archive holds none.
int64_t wholeSideRows(const joinRun& run, size_t side) {
  if (run.cat == nullptr || side >= run.sides.size() || !blank(run.sides[side].Constraint)) return -1;
  const std::string& name = run.sides[side].Table;
  if (auto [db, ok] = run.cat->Table(name); ok && db) return db->Len();
  if (auto [a, isArchive] = run.cat->ArchiveTable(name); isArchive && a) return a->Stats().Ads;
  return -1;
}

// A join whose every step pairs each row with every row of its side, with no
// condition, filter or LIMIT, produces exactly the product of its sides' sizes:
// when that passes the row limit it is refused before any row is paired,
// rather than after a million rows were built, and before any side is read
// when the sides' counts tell. built: the stages once held (their sizes), or
// null to count the tables; scanRows: the FROM side's held size, or -1 to
// count its table.
std::optional<base::Error> refuseCrossProduct(const joinRun& run, const std::vector<joinStage>* built,
                                              int64_t scanRows) {
  const joinPlan& plan = *run.plan;
  if (plan.limit > 0 || !plan.post.empty() || plan.limits.MaxRows <= 0 || run.sides.empty()) return std::nullopt;
  for (const auto& step : plan.steps) {
    if (!step.equiSide.empty() || !step.cond.empty() || !step.band.empty()) return std::nullopt;
    if (step.kind != JoinInner && step.kind != JoinCross) return std::nullopt;
  }
  if (scanRows < 0) scanRows = wholeSideRows(run, 0);
  if (scanRows < 0) return std::nullopt;
  // Products saturate: the comparison only needs to know "more than the limit".
  int64_t rows = scanRows;
  std::string sizes = fmt::format("{} rows of {}", scanRows, plan.aliases[0]);
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const auto side = static_cast<size_t>(plan.steps[i].side);
    const int64_t n = built ? static_cast<int64_t>((*built)[i].all.size()) : wholeSideRows(run, side);
    if (n < 0) return std::nullopt;
    if (__builtin_mul_overflow(rows, n, &rows)) rows = INT64_MAX;
    sizes += fmt::format(" by {} of {}", n, plan.aliases[side]);
  }
  if (rows <= plan.limits.MaxRows) return std::nullopt;
  return base::Error::New(fmt::format(
      "the join would produce {} rows ({}, every row paired with every row), more than the {} it may; add a "
      "condition or narrow a side with a constraint",
      rows, sizes, plan.limits.MaxRows));
}

JoinEnd runJoin(joinRun& run, const joinOutput& given) {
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
  joinOutput out = given;
  std::optional<columnFiller> filler;
  if (out.columns) {
    filler.emplace(plan, out.columns->exprs);
    out.filler = &*filler;
  }

  if (run.driven) {
    const std::unique_ptr<rowSink> sink = outputSink(out);
    const outerRun o = runJoinOuterDriven(
        plan, *run.driven, [&](const JoinRowFn& fn) { run.sources[0]->run(fn, false); }, st, *sink);
    end.Stopped = o.consumerStopped;
    end.LimitReached = o.limitReached;
    return finish();
  }

  // Sized from the tables' counts, a cross product past the row limit reads nothing.
  if (auto refused = refuseCrossProduct(run, nullptr, -1)) {
    st.Err = *refused;
    return finish();
  }

  // Probes read the FROM side first, once, and narrow the step sides to its
  // keys; the held rows then stand in for the FROM side.
  joinProbes probes;
  if (run.tuning.planners && !plan.steps.empty()) {
    probes = planIndexProbes(
        *run.cat, plan, run.sides, [&](const JoinRowFn& fn) { run.sources[0]->run(fn, true); }, st);
    for (const auto& [u, extra] : probes.cons) {
      JoinSide side = run.sides[u + 1];
      side.Constraint = andConstraints(side.Constraint, extra);
      auto src = joinSource(*run.cat, run.reads[u + 1], side, run.redacted);
      if (!src) {
        st.Err = src.error();
        return finish();
      }
      run.sources[u + 1] = std::move(*src);
    }
  }

  // Declared before the stages, so that their rows are gone before the charge is returned.
  base::MemoryAccount mem(base::MemoryBudget::Server(), "join");
  struct notePeak {
    joinRun& run;
    base::MemoryAccount& mem;
    ~notePeak() { run.heldPeak = mem.Peak(); }
  } note{run, mem};
  std::vector<joinStage> stages(plan.steps.size());
  int64_t heldTotal = 0;
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    if (auto s = buildStage(plan, plan.steps[i], *run.sources[i + 1], run.reads[i + 1], st, heldTotal, mem,
                            stages[i], run.tuning.indexHashMask);
        !s) {
      st.Err = s.error();
      return finish();
    }
  }

  if (auto refused = refuseCrossProduct(run, &stages, probes.read ? static_cast<int64_t>(probes.held.size()) : -1)) {
    st.Err = *refused;
    return finish();
  }

  auto scan = [&](const JoinRowFn& fn) {
    if (!probes.read) {
      run.sources[0]->run(fn, false);
      return;
    }
    for (const joinRow* r : probes.held) {
      if (!fn(r)) return;
    }
  };

  if (run.tuning.lanes) {
    // Lanes share the held rows: their output members are made here, once,
    // before any lane reads them. Columns build members only for the rows
    // that need a composite record.
    if (!out.columns && run.cat && run.cat->JoinTokenCapacity() >= 2) {
      for (const auto& stage : stages) {
        if (!carriesSide(stage.step->kind)) continue;
        const auto& proj = plan.projects[static_cast<size_t>(stage.step->side)];
        for (const auto& [key, rows] : stage.buckets) {
          for (const joinRow* r : rows) (void)r->memberKept(proj);
        }
        for (const joinRow* r : stage.all) (void)r->memberKept(proj);
        for (const joinRow* r : stage.preserved) (void)r->memberKept(proj);
      }
    }
    // An order-free fold needs no hand-over at all: the store's own scan
    // workers walk and fold the rows they make.
    laneRun lr;
    if (!probes.read) lr = runJoinFoldInWorkers(plan, stages, run.sources[0]->fan, st, out);
    if (!lr.ran) lr = runJoinParallel(run.cat, plan, stages, scan, probes.read, st, out);
    if (lr.ran) {
      end.Stopped = lr.stopped;
      end.LimitReached = lr.limitReached;
      if (lr.completed) {
        auto sink = outputSink(out);
        emitUnmatchedPreserved(plan, stages, st, *sink, end.Stopped);
      }
      return finish();
    }
  }

  auto sinkOwned = outputSink(out);
  rowSink& sink = *sinkOwned;
  joinWalk w(plan.aliases.size());
  walker wk(plan, stages, w, st, sink, end.Stopped);
  bool stopped = false;

  scan(
      [&](const joinRow* r) {
        ++st.ScanRows;
        sink.scanRow();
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

}  // namespace

base::Result<joinRunSeq> joinStream(Catalog& cat, JoinSpec spec, const JoinLimits& limits, JoinStats* stats,
                                    const joinStreamOptions& opts) {
  const bool orderFree = opts.orderFree;
  const bool narrowReads = opts.narrowReads;
  const joinTuning tuning = opts.tuning;
  auto run = std::make_shared<joinRun>();
  run->cat = &cat;
  run->tuning = tuning;
  run->redacted = opts.redacted;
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

  VELMAR_ASSIGN_OR_RETURN(auto scan, joinSource(cat, reads[0], ch.sides[0], opts.redacted));
  run->sources.push_back(std::move(scan));
  for (size_t i = 0; i < run->plan->steps.size(); ++i) {
    if (auto w = sideAdWidth(cat, ch.sides[i + 1]); w.ok) {
      // A narrowed read holds only the attributes it delivers.
      int64_t width = w.width;
      if (i + 1 < reads.size() && reads[i + 1]) width = std::min<int64_t>(width, std::ssize(*reads[i + 1]));
      run->plan->steps[i].estRowBytes = width * 130 + 180;
    }
  }
  if (tuning.planners) {
    run->driven = planOuterDriven(cat, *run->plan, ch.sides);
    if (run->driven) run->driven->redacted = opts.redacted || tuning.redacted;
  }
  for (size_t i = 0; !run->driven && i < run->plan->steps.size(); ++i) {
    VELMAR_ASSIGN_OR_RETURN(auto src, joinSource(cat, reads[i + 1], ch.sides[i + 1], opts.redacted));
    run->sources.push_back(std::move(src));
  }
  run->sides = std::move(ch.sides);
  run->reads = std::move(reads);
  return joinRunSeq([run](const joinOutput& out) { return runJoin(*run, out); });
}

namespace {

base::Result<JoinRowSeq> recordRows(Catalog& cat, JoinSpec spec, const JoinLimits& limits, JoinStats* stats,
                                    const joinStreamOptions& opts) {
  VELMAR_ASSIGN_OR_RETURN(joinRunSeq run, joinStream(cat, std::move(spec), clamp(kDefaultJoinLimits, limits), stats, opts));
  return JoinRowSeq([run = std::move(run)](const JoinConsumer& consume) {
    joinOutput out;
    out.records = &consume;
    return run(out);
  });
}

}  // namespace

base::Result<JoinRowSeq> Join(Catalog& cat, JoinSpec spec, JoinLimits limits, JoinStats* stats) {
  return recordRows(cat, std::move(spec), limits, stats, {});
}

base::Result<JoinRowSeq> JoinRedacted(Catalog& cat, JoinSpec spec, JoinLimits limits, JoinStats* stats) {
  joinStreamOptions opts;
  opts.redacted = true;
  return recordRows(cat, std::move(spec), limits, stats, opts);
}

base::Result<JoinRowSeq> joinWholeReads(Catalog& cat, JoinSpec spec, JoinLimits limits, JoinStats* stats) {
  joinStreamOptions opts;
  opts.narrowReads = false;
  return recordRows(cat, std::move(spec), limits, stats, opts);
}

base::Result<JoinRowSeq> joinTuned(Catalog& cat, JoinSpec spec, JoinLimits limits, JoinStats* stats,
                                   joinTuning tuning) {
  joinStreamOptions opts;
  opts.tuning = tuning;
  return recordRows(cat, std::move(spec), limits, stats, opts);
}

}  // namespace rovel::db
