/*
 * Turns the result of a served request into one server span with attributes and child spans. The
 * hook runs when a request arrives: it takes the start on the wall and steady clocks and returns a
 * closure, which starts the span after serving and passes it to finishRequest. There the step and
 * phase children are made first, then the request span gets its status and attributes and is
 * ended. The finisher function joins the same path with a span that is already started. Names
 * built from phases, steps and operations are cached and shared between requests.
 */
#include "server/tracing/request_span.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace tracing {
namespace {

namespace col = rovel::collections;
namespace rpc = rovel::dbrpc;

// Step values 0 to 3 have a ready-made name in the table; stepSpanName builds the name of a higher
// value on the spot.
constexpr std::size_t kStepKinds = 4;
// Room for every attribute the request span can carry.
constexpr std::size_t kMaxRequestAttrs = 56;

// The keys and span names built from the phase and step names, made once.
struct nameTable {
  std::array<std::string, col::kPhaseCount> phaseMs;    // "dbrpc.phase.<name>_ms"
  std::array<std::string, col::kPhaseCount> phaseSpan;  // "dbrpc.phase.<name>"
  std::array<std::string, kStepKinds> stepSpan;         // "dbrpc.<name>"

  nameTable() {
    for (std::size_t i = 0; i < col::kPhaseCount; ++i) {
      const std::string name(col::PhaseName(static_cast<col::Phase>(i)));
      // The span name comes first because the attribute key is made from it by adding "_ms".
      phaseSpan[i] = "dbrpc.phase." + name;
      phaseMs[i] = phaseSpan[i] + "_ms";
    }
    for (std::size_t i = 0; i < kStepKinds; ++i)
      stepSpan[i] = "dbrpc." + std::string(col::StepName(static_cast<col::Step>(i)));
  }
};

// The table is built on the first call. C++ makes that initialization thread-safe, and the table
// is const afterwards, so request threads read it without a lock.
const nameTable& names() {
  static const nameTable t;
  return t;
}

std::string stepSpanName(col::Step s) {
  const auto i = static_cast<std::size_t>(s);
  return i < kStepKinds ? names().stepSpan[i] : "dbrpc." + std::string(col::StepName(s));
}

// The division is done in double, so fractions survive: 1,500,000 ns gives 1.5.
double millis(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

Attribute str(std::string_view key, std::string v) { return {key, std::move(v)}; }
Attribute num(std::string_view key, std::int64_t v) { return {key, v}; }
Attribute ms(std::string_view key, std::chrono::nanoseconds d) { return {key, millis(d)}; }

std::vector<Attribute> stepAttrs(const col::StepSpan& s) {
  std::vector<Attribute> a;
  a.reserve(4);
  a.push_back(num("dbrpc.step.rows", s.Rows));
  a.push_back(num("dbrpc.step.segments_scanned", s.SegmentsScanned));
  a.push_back(num("dbrpc.step.segments_skipped", s.SegmentsSkipped));
  // A step whose outcome has an empty name carries just the three counters.
  if (std::string_view outcome = col::StepOutcomeName(s.Outcome); !outcome.empty())
    a.push_back(str("dbrpc.step.outcome", std::string(outcome)));
  return a;
}

// One integer counter of a statistics record and its attribute key.
template <typename Stats>
struct counter {
  std::string_view key;
  // A pointer to member, so one loop can read any statistics record. It binds to std::int64_t
  // fields; a field of another type in a table does not compile.
  std::int64_t Stats::*field;
};

// Table order is the order of the attributes on the span, and the tests compare it. An added entry
// also uses up room counted in kMaxRequestAttrs.
constexpr counter<col::ScanStats> kScanCounters[] = {
    {"dbrpc.scan.segments_total", &col::ScanStats::SegmentsTotal},
    {"dbrpc.scan.segments_pruned", &col::ScanStats::SegmentsPruned},
    {"dbrpc.scan.segments_scanned", &col::ScanStats::SegmentsScanned},
    {"dbrpc.scan.segments_order_skipped", &col::ScanStats::SegmentsOrderSkipped},
    {"dbrpc.scan.segments_indexed", &col::ScanStats::SegmentsIndexed},
    {"dbrpc.scan.records_visited", &col::ScanStats::RecordsVisited},
    {"dbrpc.scan.records_reassembled", &col::ScanStats::RecordsReassembled},
    {"dbrpc.scan.records_column_decided", &col::ScanStats::RecordsColumnDecided},
    {"dbrpc.scan.rows_matched", &col::ScanStats::RowsMatched},
    {"dbrpc.scan.records_conjunct_rejected", &col::ScanStats::RecordsConjunctRejected},
    {"dbrpc.scan.records_narrow_matched", &col::ScanStats::RecordsNarrowMatched},
    {"dbrpc.scan.records_closure_reassembled", &col::ScanStats::RecordsClosureReassembled},
    {"dbrpc.scan.segments_index_skipped", &col::ScanStats::SegmentsIndexSkipped},
    {"dbrpc.scan.segments_unindexed", &col::ScanStats::SegmentsUnindexed},
    {"dbrpc.scan.index_candidates", &col::ScanStats::IndexCandidates},
};

// The Rows field has no entry here; finishSpan uses it to decide whether this group is written.
constexpr counter<col::ColumnScanStats> kColumnCounters[] = {
    {"dbrpc.columns.vector_blocks", &col::ColumnScanStats::VectorBlocks},
    {"dbrpc.columns.scope_blocks", &col::ColumnScanStats::ScopeBlocks},
    {"dbrpc.columns.pruned_blocks", &col::ColumnScanStats::PrunedBlocks},
    {"dbrpc.columns.row_windows", &col::ColumnScanStats::RowWindows},
    {"dbrpc.columns.churn_blocks", &col::ColumnScanStats::ChurnBlocks},
    {"dbrpc.columns.empty_blocks", &col::ColumnScanStats::EmptyBlocks},
    {"dbrpc.columns.pruned_segments", &col::ColumnScanStats::PrunedSegs},
    {"dbrpc.columns.column_cells", &col::ColumnScanStats::ColumnCells},
    {"dbrpc.columns.record_cells", &col::ColumnScanStats::RecordCells},
    {"dbrpc.columns.record_reads", &col::ColumnScanStats::RecordReads},
};

template <typename Stats, std::size_t N>
void addCounters(std::vector<Attribute>& list, const counter<Stats> (&table)[N], const Stats& s) {
  // Counters that are zero are written too, so a group is either complete or absent.
  for (const auto& c : table) list.push_back(num(c.key, s.*c.field));
}

// The span name and options of each operation traced so far; it only grows,
// by one entry per operation.
class opSpans {
 public:
  // The returned reference stays valid after the lock is released, for as long as this object
  // lives, because entries are not erased.
  const opSpan& get(const std::string& op) {
    {
      std::shared_lock lock(mu_);
      if (auto it = byOp_.find(op); it != byOp_.end()) return it->second;
    }
    // Built between the two locks, so its string work holds up no other request.
    opSpan made{"dbrpc." + op, StartOptions{SpanKind::Server, {str("rpc.system", "dbrpc"), str("rpc.method", op)}}};
    std::unique_lock lock(mu_);
    // A racing request may have stored one first: that one is kept.
    return byOp_.try_emplace(op, std::move(made)).first->second;
  }

 private:
  std::shared_mutex mu_;  // guards byOp_; its values never move once stored
  std::unordered_map<std::string, opSpan> byOp_;
};

}  // namespace

// A step span must be open and at the same index as its step when phaseSpans looks for parents,
// hence the order: start the steps, add the phases, end the steps.
void childSpans(const Tracer& tracer, const Span& span, const col::QueryPhases& phases, WallTime base) {
  if (!span.IsRecording()) return;
  const std::vector<col::StepSpan> steps = col::QueryPhases::RecordedSteps(&phases);
  std::vector<Span> stepSpans;
  stepSpans.reserve(steps.size());
  for (const auto& s : steps)
    stepSpans.push_back(tracer.Start(stepSpanName(s.Step), span.Context(), base + s.First,
                                     StartOptions{SpanKind::Internal, stepAttrs(s)}));
  // Steps are ended after this call, yet their times do not shift, since each end is computed from
  // the record and not read from a clock.
  phaseSpans(tracer, span, phases, steps, stepSpans, base);
  for (std::size_t i = 0; i < steps.size(); ++i) stepSpans[i].End(base + steps[i].End);
}

void phaseSpans(const Tracer& tracer, const Span& span, const col::QueryPhases& phases,
                const std::vector<col::StepSpan>& steps, const std::vector<Span>& stepSpans, WallTime base) {
  // With no accounted time there are no phase spans, even when steps were recorded.
  if (!span.IsRecording() || col::QueryPhases::Accounted(&phases).count() == 0) return;
  for (std::size_t i = 0; i < col::kPhaseCount; ++i) {
    const auto p = static_cast<col::Phase>(i);
    // A phase that fails either test gets no span of its own; its time still shows in the
    // attributes written by phaseAttrs.
    if (!col::PhaseSequential(p) || !col::QueryPhases::Contiguous(&phases, p)) continue;
    const auto first = phases.First[i];
    const auto dur = phases.Dur[i];
    const Span* parent = &span;
    // The first step that encloses the phase becomes its parent, with equal bounds counting as
    // inside. A phase from 11 to 15 ms goes under a step from 10 to 16 ms; one from 5 to 7 ms,
    // outside the steps, stays under the request span.
    for (std::size_t s = 0; s < steps.size() && s < stepSpans.size(); ++s) {
      if (steps[s].First <= first && steps[s].End >= first + dur) {
        parent = &stepSpans[s];
        break;
      }
    }
    Span ps = tracer.StartChild(names().phaseSpan[i], *parent, base + first, SpanKind::Internal);
    // The end is first plus accounted time, not the recorded end: first 0, duration 100 ms and
    // recorded end 101 ms give a span of 100 ms.
    ps.End(base + first + dur);
  }
}

void phaseAttrs(std::vector<Attribute>& list, const rpc::TracedQuery& query) {
  const col::QueryPhases& ph = query.Phases;
  const auto accounted = col::QueryPhases::Accounted(&ph);
  // The query duration is left out as well when nothing was accounted.
  if (accounted.count() == 0) return;
  for (std::size_t i = 0; i < col::kPhaseCount; ++i)
    if (ph.Dur[i].count() > 0) list.push_back(ms(names().phaseMs[i], ph.Dur[i]));
  list.push_back(ms("dbrpc.query.duration_ms", query.Duration));
  // Clamped at zero because the accounted time can exceed the duration: 12 ms with 10 accounted
  // gives 2, with 13 accounted gives 0.
  list.push_back(ms("dbrpc.phase.unaccounted_ms", std::max(query.Duration - accounted, std::chrono::nanoseconds{0})));
  if (ph.Workers >= 1) {
    list.push_back(num("dbrpc.phase.workers", ph.Workers));
    list.push_back(ms("dbrpc.phase.worker_busy_ms", ph.WorkerBusy));
  }
}

void finishSpan(Span& span, const rpc::TraceResult& result, WallTime end) {
  // A span that does not record is still ended, but no attributes are built for it.
  if (!span.IsRecording()) {
    span.End(end);
    return;
  }
  const std::string_view status = rpc::String(result.Status);
  // Other statuses, such as missing, conflict or cancelled, leave the span status unset.
  if (result.Status == rpc::TraceStatus::Error || result.Status == rpc::TraceStatus::BadRequest)
    span.SetStatus(StatusCode::Error, std::string(status));
  // Built in a list of the task's own with room for every attribute, kept
  // from request to request, so that building it never allocates.
  thread_local std::vector<Attribute> list;
  list.clear();
  // Apart from the single phases at most 40 entries are added: 8 for a query's basics, 2 for
  // ordering, 16 for the scan, 10 for columns and 4 around the phases. That leaves 16 for phase
  // timings.
  list.reserve(kMaxRequestAttrs);
  list.push_back(str("dbrpc.status", std::string(status)));
  list.push_back(num("dbrpc.response.frames", result.Frames));
  list.push_back(num("dbrpc.response.bytes", result.Bytes));
  list.push_back(ms("dbrpc.write_blocked_ms", result.WriteBlocked));
  if (result.HasQuery) {
    const rpc::TracedQuery& q = result.Query;
    list.push_back(str("db.collection.name", q.Table));
    list.push_back(num("dbrpc.query.rows", q.Rows));
    list.push_back(num("dbrpc.query.limit", q.Limit));
    list.push_back(num("dbrpc.query.projection", q.Projection));
    // The direction is written only next to an order attribute; Desc alone leaves no trace.
    if (!q.OrderAttr.empty()) {
      list.push_back(str("dbrpc.query.order_attr", q.OrderAttr));
      list.push_back({"dbrpc.query.order_desc", q.Desc});
    }
    // The tier sits inside this test, so a tier reported without segments is dropped.
    if (q.Scan.SegmentsTotal >= 1) {
      addCounters(list, kScanCounters, q.Scan);
      if (q.Scan.Tier != col::AggTier::Unreported)
        list.push_back(str("dbrpc.scan.tier", col::AggTierString(q.Scan.Tier)));
    }
    if (q.Columns.Rows >= 1) addCounters(list, kColumnCounters, q.Columns);
    phaseAttrs(list, q);
  }
  span.SetAttributes(list);
  list.clear();
  span.End(end);
}

namespace {

// The finisher's work on a started request span.
void finishRequest(const Tracer& tracer, Span& span, col::PhaseTime steadyStart, const rpc::TraceResult& result) {
  if (result.HasQuery) {
    const col::QueryPhases& ph = result.Query.Phases;
    // Moves the record's start to the wall clock: if it began 5 ms after steadyStart, base is the
    // span's start plus 5 ms.
    childSpans(tracer, span, ph, span.StartTime() + (ph.Start - steadyStart));
  }
  finishSpan(span, result, tracer.Now());
}

}  // namespace

rpc::TraceFinish finisher(std::shared_ptr<const Tracer> tracer, Span span, col::PhaseTime steadyStart) {
  // The closure owns the span and changes it when called, which is why it is mutable.
  return [tracer = std::move(tracer), span = std::move(span), steadyStart](const rpc::TraceResult& result) mutable {
    finishRequest(*tracer, span, steadyStart, result);
  };
}

rpc::TraceHook requestHook(std::shared_ptr<const Tracer> tracer, SteadyNow steadyNow) {
  // Shared by the hook and the closures it returns, so the entries outlive whichever goes first.
  auto ops = std::make_shared<opSpans>();
  return [tracer = std::move(tracer), steadyNow = std::move(steadyNow), ops](
             const base::ContextPtr&, const rpc::TracedRequest& req) -> rpc::TraceFinish {
    // Bit 0 is the sampled flag: flags 1 and 3 pass, 0 and 2 do not. The empty function is
    // returned before any lookup or clock read.
    if ((req.Trace.Flags & 1) == 0) return {};
    const opSpan* op = &ops->get(req.Op);
    const SpanContext parent{req.Trace.TraceID, req.Trace.SpanID, req.Trace.Flags, true};
    // The clocks are read back to back because the pair ties steady times to wall times; a delay
    // between the reads would shift the child spans by as much.
    const col::PhaseTime steady = steadyNow();
    const WallTime start = tracer->Now();
    // Only the start times are taken before the request is served: the span
    // itself is made, with that start, once serving has ended, where making
    // it no longer delays the reply.
    return [tracer, ops, op, parent, start, steady](const rpc::TraceResult& result) {
      Span span = tracer->Start(op->name, parent, start, op->opts);
      finishRequest(*tracer, span, steady, result);
    };
  };
}

}  // namespace tracing
