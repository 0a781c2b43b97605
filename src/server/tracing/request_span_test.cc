/*
 * Checks the spans made from hand-built request results, with fixed instants in place of both
 * clocks. Most tests fill in a result, run it through finish, which drives a Tracer and the
 * finisher into a Recorder, and inspect the spans that come out. Children end before the request
 * span, so the request span is the last one recorded and the helpers rely on that. The final test
 * goes through requestHook instead, to cover sampling and the start options.
 */
#include "server/tracing/request_span.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tracing {
namespace {

namespace col = rovel::collections;
namespace rpc = rovel::dbrpc;
using std::chrono::milliseconds;

// The same moment as kSteady on the other clock, so an offset in a phase record that starts at
// kSteady lands at kStart plus that offset.
const WallTime kStart{std::chrono::seconds(1700000000)};
// What the tracer's clock returns in finish. It sets the end of the request span alone; child
// times come from the record and may lie beyond it, as with the 100 ms phase in PhaseSpans.
const WallTime kEnd = kStart + milliseconds(50);
// The request span's start on the steady clock.
const col::PhaseTime kSteady{std::chrono::seconds(5000)};

// A sampled remote parent. Its fixed IDs let a test call this again to get the expected trace ID.
SpanContext caller() {
  SpanContext c;
  c.Trace.fill(0x5a);
  c.Span.fill(0x6b);
  c.Flags = 1;
  c.Remote = true;
  return c;
}

// The spans a request span and its finisher leave, the request span last.
std::vector<SpanData> finish(const rpc::TraceResult& r) {
  auto rec = std::make_shared<Recorder>(64);
  auto tracer = std::make_shared<Tracer>(rec, [] { return kEnd; });
  // Started without attributes, so the finisher's own come first: index 0 is dbrpc.status. Spans
  // made by the hook have two more in front.
  Span s = tracer->Start("dbrpc.Query", caller(), kStart, StartOptions{SpanKind::Server, {}});
  // The finisher is a temporary that is called at once, which keeps it to a single use.
  finisher(tracer, std::move(s), kSteady)(r);
  return rec->Spans();
}

SpanData requestSpan(const std::vector<SpanData>& spans) {
  // Calling back() on an empty vector is undefined, so a missing span is reported as a failure and
  // a blank one is returned.
  if (spans.empty()) {
    ADD_FAILURE() << "no spans";
    return {};
  }
  EXPECT_EQ(spans.back().Kind, SpanKind::Server);
  // Returned by value, so a caller may pass the temporary result of finish and bind the returned
  // span to a const reference.
  return spans.back();
}

// Keeps the order of the attributes, so comparing with a list checks their sequence as well as
// their presence.
std::vector<std::string> keys(const SpanData& s) {
  std::vector<std::string> out;
  for (const auto& a : s.Attrs) out.emplace_back(a.Key);
  return out;
}

// Null when the key is absent. Tests that dereference the result directly depend on the key being
// there.
const AttrValue* attr(const SpanData& s, std::string_view key) {
  for (const auto& a : s.Attrs)
    if (a.Key == key) return &a.Value;
  return nullptr;
}

bool hasKeyPrefix(const SpanData& s, std::string_view prefix) {
  return std::any_of(s.Attrs.begin(), s.Attrs.end(), [&](const Attribute& a) { return a.Key.starts_with(prefix); });
}

// A phase accounted as one stretch.
void phase(col::QueryPhases& ph, col::Phase p, std::chrono::nanoseconds first, std::chrono::nanoseconds dur,
           std::chrono::nanoseconds end) {
  const auto i = static_cast<std::size_t>(p);
  ph.Dur[i] = dur;
  ph.First[i] = first;
  // Given separately from first + dur, so that a case can leave a gap inside the phase.
  ph.End[i] = end;
  // Added up over calls while the entries above are overwritten, so use the helper once per phase:
  // a second call would count its time twice.
  ph.claimed += dur;
}

// A query with its basic fields set but no phases, steps, scan or column counters; a test adds the
// group it is about.
rpc::TraceResult withQuery() {
  rpc::TraceResult r;
  r.HasQuery = true;
  r.Query.Op = "Query";
  r.Query.Table = "jobs";
  r.Query.Rows = 3;
  r.Query.Limit = 10;
  r.Query.Projection = 2;
  // Equal to the span's steady start, so base comes out as exactly kStart.
  r.Query.Phases.Start = kSteady;
  return r;
}

// With HasQuery false, finishRequest skips the children and finishSpan skips the query part.
TEST(RequestSpan, WithoutQueryFourAttributesAndNoChildren) {
  rpc::TraceResult r;
  r.Frames = 2;
  r.Bytes = 120;
  // 1500 microseconds are 1,500,000 ns, which the attribute shows as 1.5 ms, so the fraction must
  // survive the conversion.
  r.WriteBlocked = std::chrono::microseconds(1500);
  const auto spans = finish(r);
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& s = spans[0];
  EXPECT_EQ(keys(s), (std::vector<std::string>{"dbrpc.status", "dbrpc.response.frames", "dbrpc.response.bytes",
                                               "dbrpc.write_blocked_ms"}));
  EXPECT_EQ(std::get<std::string>(s.Attrs[0].Value), "ok");
  EXPECT_EQ(std::get<std::int64_t>(s.Attrs[1].Value), 2);
  EXPECT_EQ(std::get<std::int64_t>(s.Attrs[2].Value), 120);
  EXPECT_DOUBLE_EQ(std::get<double>(s.Attrs[3].Value), 1.5);
  EXPECT_EQ(s.Start, kStart);
  EXPECT_EQ(s.End, kEnd);
}

// Runs through the statuses by number. Error and bad_request mark the span as failed; the others
// leave its status unset but still appear in dbrpc.status.
TEST(RequestSpan, StatusTable) {
  struct tc {
    int status;
    std::string name;
    StatusCode code;
  };
  const tc cases[] = {
      {0, "ok", StatusCode::Unset},      {1, "error", StatusCode::Error},    {2, "bad_request", StatusCode::Error},
      {3, "missing", StatusCode::Unset}, {4, "conflict", StatusCode::Unset}, {5, "cancelled", StatusCode::Unset},
      {9, "unknown", StatusCode::Unset},
  };
  for (const auto& c : cases) {
    rpc::TraceResult r;
    // The cast from int lets the table include 9, which is reported as "unknown".
    r.Status = static_cast<rpc::TraceStatus>(c.status);
    const SpanData& s = requestSpan(finish(r));
    EXPECT_EQ(std::get<std::string>(*attr(s, "dbrpc.status")), c.name) << c.status;
    EXPECT_EQ(s.Status.Code, c.code) << c.status;
    // The description repeats the status name for failures and is empty otherwise.
    EXPECT_EQ(s.Status.Description, c.code == StatusCode::Error ? c.name : "") << c.status;
  }
}

// Each case opens or withholds the condition of an attribute group and compares the complete key
// list, so a missing, extra or misplaced key fails.
TEST(RequestSpan, QueryAttributeGroups) {
  struct tc {
    std::string what;
    std::function<void(rpc::TracedQuery&)> set;
    std::vector<std::string> keys;
  };
  // Present for any query result. No phase time is accounted in these cases, so neither the
  // duration nor the phase keys follow.
  const std::vector<std::string> head = {"dbrpc.status",           "dbrpc.response.frames", "dbrpc.response.bytes",
                                         "dbrpc.write_blocked_ms", "db.collection.name",    "dbrpc.query.rows",
                                         "dbrpc.query.limit",      "dbrpc.query.projection"};
  // Written out in the order of kScanCounters; a change to that table has to be made here too.
  const std::vector<std::string> scan = {"dbrpc.scan.segments_total",         "dbrpc.scan.segments_pruned",
                                         "dbrpc.scan.segments_scanned",       "dbrpc.scan.segments_order_skipped",
                                         "dbrpc.scan.segments_indexed",       "dbrpc.scan.records_visited",
                                         "dbrpc.scan.records_reassembled",    "dbrpc.scan.records_column_decided",
                                         "dbrpc.scan.rows_matched",           "dbrpc.scan.records_conjunct_rejected",
                                         "dbrpc.scan.records_narrow_matched", "dbrpc.scan.records_closure_reassembled",
                                         "dbrpc.scan.segments_index_skipped", "dbrpc.scan.segments_unindexed",
                                         "dbrpc.scan.index_candidates"};
  // The same holds for kColumnCounters.
  const std::vector<std::string> columns = {"dbrpc.columns.vector_blocks",   "dbrpc.columns.scope_blocks",
                                            "dbrpc.columns.pruned_blocks",   "dbrpc.columns.row_windows",
                                            "dbrpc.columns.churn_blocks",    "dbrpc.columns.empty_blocks",
                                            "dbrpc.columns.pruned_segments", "dbrpc.columns.column_cells",
                                            "dbrpc.columns.record_cells",    "dbrpc.columns.record_reads"};
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<tc> cases = {
      {"plain", [](rpc::TracedQuery&) {}, head},
      {"ordered",
       [](rpc::TracedQuery& q) {
         q.OrderAttr = "QDate";
         q.Desc = true;
       },
       join({head, {"dbrpc.query.order_attr", "dbrpc.query.order_desc"}})},
      {"descending without an order attribute", [](rpc::TracedQuery& q) { q.Desc = true; }, head},
      {"scan without tier", [](rpc::TracedQuery& q) { q.Scan.SegmentsTotal = 1; }, join({head, scan})},
      {"scan with tier",
       [](rpc::TracedQuery& q) {
         // One segment is enough to open the group. The tier key then comes after the counters.
         q.Scan.SegmentsTotal = 4;
         q.Scan.Tier = col::AggTier::Columnar;
       },
       join({head, scan, {"dbrpc.scan.tier"}})},
      {"tier without segments", [](rpc::TracedQuery& q) { q.Scan.Tier = col::AggTier::Index; }, head},
      {"columns", [](rpc::TracedQuery& q) { q.Columns.Rows = 1; }, join({head, columns})},
      {"column counters without rows", [](rpc::TracedQuery& q) { q.Columns.VectorBlocks = 3; }, head},
      {"all",
       [](rpc::TracedQuery& q) {
         // Desc stays unset here, yet order_desc is expected, because the order attribute alone
         // decides that both keys are written. This case yields 8 + 2 + 15 + 1 + 10 = 36 keys.
         q.OrderAttr = "QDate";
         q.Scan.SegmentsTotal = 2;
         q.Scan.Tier = col::AggTier::Scan;
         q.Columns.Rows = 5;
       },
       join({head, {"dbrpc.query.order_attr", "dbrpc.query.order_desc"}, scan, {"dbrpc.scan.tier"}, columns})},
  };
  for (const auto& c : cases) {
    rpc::TraceResult r = withQuery();
    c.set(r.Query);
    const SpanData& s = requestSpan(finish(r));
    EXPECT_EQ(keys(s), c.keys) << c.what;
  }
}

// The numbers differ from one another, so a key wired to the wrong field shows up as a wrong
// value.
TEST(RequestSpan, AttributeValues) {
  rpc::TraceResult r = withQuery();
  r.Query.OrderAttr = "QDate";
  r.Query.Desc = true;
  r.Query.Scan.SegmentsTotal = 6;
  r.Query.Scan.IndexCandidates = 11;
  r.Query.Scan.Tier = col::AggTier::Columnar;
  // Opens the column group; the 9 itself is not an attribute.
  r.Query.Columns.Rows = 9;
  r.Query.Columns.PrunedSegs = 4;
  r.Query.Columns.RecordReads = 8;
  const SpanData& s = requestSpan(finish(r));
  EXPECT_EQ(std::get<std::string>(*attr(s, "db.collection.name")), "jobs");
  EXPECT_EQ(std::get<std::int64_t>(*attr(s, "dbrpc.query.rows")), 3);
  EXPECT_EQ(std::get<std::int64_t>(*attr(s, "dbrpc.query.limit")), 10);
  EXPECT_EQ(std::get<std::int64_t>(*attr(s, "dbrpc.query.projection")), 2);
  EXPECT_EQ(std::get<std::string>(*attr(s, "dbrpc.query.order_attr")), "QDate");
  EXPECT_EQ(std::get<bool>(*attr(s, "dbrpc.query.order_desc")), true);
  EXPECT_EQ(std::get<std::int64_t>(*attr(s, "dbrpc.scan.segments_total")), 6);
  EXPECT_EQ(std::get<std::int64_t>(*attr(s, "dbrpc.scan.index_candidates")), 11);
  EXPECT_EQ(std::get<std::string>(*attr(s, "dbrpc.scan.tier")), col::AggTierString(col::AggTier::Columnar));
  EXPECT_EQ(std::get<std::int64_t>(*attr(s, "dbrpc.columns.pruned_segments")), 4);
  EXPECT_EQ(std::get<std::int64_t>(*attr(s, "dbrpc.columns.record_reads")), 8);
}

// Covers the timing attributes, which come after the eight basic query attributes.
TEST(RequestSpan, PhaseAttributes) {
  struct tc {
    std::string what;
    milliseconds duration;
    std::vector<std::pair<col::Phase, milliseconds>> phases;
    std::int64_t workers;
    std::vector<std::pair<std::string, double>> want;  // the attributes behind the query's
  };
  // Expected phases follow the numbering of col::Phase, not the order they are listed in: records
  // is set before parse but parse comes out first. The second case shows that workers alone write
  // nothing when no time was accounted.
  const std::vector<tc> cases = {
      {"nothing accounted", milliseconds(12), {}, 0, {}},
      {"nothing accounted, with workers", milliseconds(12), {}, 2, {}},
      {"12 ms of which 10 accounted",
       milliseconds(12),
       {{col::Phase::Records, milliseconds(6)}, {col::Phase::Parse, milliseconds(4)}},
       0,
       {{"dbrpc.phase.parse_ms", 4},
        {"dbrpc.phase.records_ms", 6},
        {"dbrpc.query.duration_ms", 12},
        {"dbrpc.phase.unaccounted_ms", 2}}},
      {"accounted past the duration",
       milliseconds(12),
       {{col::Phase::Write, milliseconds(13)}},
       0,
       {{"dbrpc.phase.write_ms", 13}, {"dbrpc.query.duration_ms", 12}, {"dbrpc.phase.unaccounted_ms", 0}}},
      {"workers",
       milliseconds(5),
       {{col::Phase::WorkerWait, milliseconds(5)}},
       3,
       {{"dbrpc.phase.worker_wait_ms", 5},
        {"dbrpc.query.duration_ms", 5},
        {"dbrpc.phase.unaccounted_ms", 0},
        {"dbrpc.phase.workers", 3},
        {"dbrpc.phase.worker_busy_ms", 7}}},
  };
  for (const auto& c : cases) {
    rpc::TraceResult r = withQuery();
    r.Query.Duration = c.duration;
    for (const auto& [p, d] : c.phases) {
      // Non-sequential or scattered, so no phase spans get in the way.
      phase(r.Query.Phases, p, milliseconds(0), d, d * 10);
    }
    r.Query.Phases.Workers = c.workers;
    // Set in every case, although it is expected only where Workers is at least 1.
    r.Query.Phases.WorkerBusy = milliseconds(7);
    const SpanData& s = requestSpan(finish(r));
    // Eight basic attributes come first, so those under test start at index 8. Scan and column
    // groups are closed here and cannot get in between.
    ASSERT_GE(s.Attrs.size(), 8u) << c.what;
    std::vector<std::pair<std::string, double>> got;
    for (std::size_t i = 8; i < s.Attrs.size(); ++i) {
      const auto& v = s.Attrs[i].Value;
      // Worker counts are integers and timings are doubles; widening the integers lets one list of
      // pairs hold both.
      got.emplace_back(std::string(s.Attrs[i].Key), std::holds_alternative<std::int64_t>(v)
                                                        ? static_cast<double>(std::get<std::int64_t>(v))
                                                        : std::get<double>(v));
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

struct phaseCase {
  std::string what;
  col::Phase phase;
  // The gap in a phase is end - (first + dur); it is zero when the phase ran in one piece.
  std::chrono::nanoseconds first, dur, end;
  // Whether a phase span is expected.
  bool span;
};

TEST(RequestSpan, PhaseSpans) {
  // The cases sit on both sides of the tolerated gap. For a 100 ms phase 1 ms is just a hundredth
  // and passes; for a 99 ms phase the same 1 ms is more than 0.99 ms and fails. Parse with 2 ms of
  // work ending at 11 ms has a gap of 8 ms and gets no span.
  const std::vector<phaseCase> cases = {
      {"contiguous parse", col::Phase::Parse, milliseconds(1), milliseconds(2), milliseconds(3), true},
      {"parse in two pieces over 10 ms", col::Phase::Parse, milliseconds(1), milliseconds(2), milliseconds(11), false},
      {"gap within a microsecond", col::Phase::Plan, milliseconds(1), milliseconds(2),
       milliseconds(3) + std::chrono::nanoseconds(1000), true},
      {"gap a hundredth of the phase", col::Phase::Aggregate, milliseconds(0), milliseconds(100), milliseconds(101),
       true},
      {"gap over a hundredth of the phase", col::Phase::Aggregate, milliseconds(0), milliseconds(99), milliseconds(100),
       false},
      {"not sequential", col::Phase::Records, milliseconds(1), milliseconds(2), milliseconds(3), false},
  };
  for (const auto& c : cases) {
    rpc::TraceResult r = withQuery();
    r.Query.Duration = milliseconds(200);
    phase(r.Query.Phases, c.phase, c.first, c.dur, c.end);
    const auto spans = finish(r);
    const SpanData& req = requestSpan(spans);
    // The request span, plus the phase span where one is expected.
    ASSERT_EQ(spans.size(), c.span ? 2u : 1u) << c.what;
    if (!c.span) continue;
    // The child is ended before the request span and so is recorded first.
    const SpanData& ps = spans[0];
    EXPECT_EQ(ps.Name, "dbrpc.phase." + std::string(col::PhaseName(c.phase))) << c.what;
    EXPECT_EQ(ps.Kind, SpanKind::Internal);
    EXPECT_EQ(ps.Parent, req.Context.Span);
    EXPECT_EQ(ps.Context.Trace, caller().Trace);
    EXPECT_EQ(ps.Start, kStart + c.first) << c.what;
    // For the phase with a 1 ms gap this is 100 ms after the start, not the recorded end of 101
    // ms.
    EXPECT_EQ(ps.End, kStart + c.first + c.dur) << c.what;
    EXPECT_TRUE(ps.Attrs.empty());
  }
}

TEST(RequestSpan, PhaseTimesFollowThePhaseRecordStart) {
  rpc::TraceResult r = withQuery();
  r.Query.Phases.Start = kSteady + milliseconds(5);  // the record began after the span
  phase(r.Query.Phases, col::Phase::Parse, milliseconds(1), milliseconds(2), milliseconds(3));
  const auto spans = finish(r);
  ASSERT_EQ(spans.size(), 2u);
  // 5 ms until the record starts plus 1 ms until the phase does; its 2 ms of work then end it at 8
  // ms.
  EXPECT_EQ(spans[0].Start, kStart + milliseconds(6));
  EXPECT_EQ(spans[0].End, kStart + milliseconds(8));
}

// The counters are the same for every step; only kind, outcome and times vary between tests.
col::StepSpan step(col::Step kind, col::StepOutcome outcome, milliseconds first, milliseconds end) {
  col::StepSpan s;
  s.Step = kind;
  s.Outcome = outcome;
  s.First = first;
  s.End = end;
  s.Rows = 7;
  s.SegmentsScanned = 3;
  s.SegmentsSkipped = 1;
  return s;
}

// Two steps and two phases, one phase lying inside a step and one between them, to check which
// parent each phase gets.
TEST(RequestSpan, StepSpans) {
  rpc::TraceResult r = withQuery();
  r.Query.Duration = milliseconds(20);
  auto& ph = r.Query.Phases;
  ph.Steps[0] = step(col::Step::TopkCutoff, col::StepOutcome::None, milliseconds(0), milliseconds(4));
  ph.Steps[1] = step(col::Step::Encode, col::StepOutcome::Few, milliseconds(10), milliseconds(16));
  // The number of used entries is kept beside the array, so it has to be set along with them.
  ph.NSteps = 2;
  phase(ph, col::Phase::Plan, milliseconds(5), milliseconds(2), milliseconds(7));      // between the steps
  phase(ph, col::Phase::Encode, milliseconds(11), milliseconds(4), milliseconds(15));  // inside the encode step
  const auto spans = finish(r);
  // Two steps, two phases and the request span.
  ASSERT_EQ(spans.size(), 5u);
  const SpanData& req = spans.back();
  // Looked up by name, so the test does not depend on the order in which the children were
  // recorded.
  auto named = [&](std::string_view name) -> const SpanData& {
    auto it = std::find_if(spans.begin(), spans.end(), [&](const SpanData& d) { return d.Name == name; });
    EXPECT_NE(it, spans.end()) << name;
    return *it;
  };
  const SpanData& cutoff = named("dbrpc.topk.cutoff");
  const SpanData& encode = named("dbrpc.encode");
  EXPECT_EQ(cutoff.Parent, req.Context.Span);
  EXPECT_EQ(cutoff.Kind, SpanKind::Internal);
  EXPECT_EQ(cutoff.Start, kStart);
  EXPECT_EQ(cutoff.End, kStart + milliseconds(4));
  // The outcome None adds no attribute, so three keys remain; the encode step below has an outcome
  // and shows four.
  EXPECT_EQ(keys(cutoff), (std::vector<std::string>{"dbrpc.step.rows", "dbrpc.step.segments_scanned",
                                                    "dbrpc.step.segments_skipped"}));
  EXPECT_EQ(std::get<std::int64_t>(*attr(cutoff, "dbrpc.step.rows")), 7);
  EXPECT_EQ(std::get<std::int64_t>(*attr(cutoff, "dbrpc.step.segments_scanned")), 3);
  EXPECT_EQ(std::get<std::int64_t>(*attr(cutoff, "dbrpc.step.segments_skipped")), 1);
  EXPECT_EQ(keys(encode), (std::vector<std::string>{"dbrpc.step.rows", "dbrpc.step.segments_scanned",
                                                    "dbrpc.step.segments_skipped", "dbrpc.step.outcome"}));
  EXPECT_EQ(std::get<std::string>(*attr(encode, "dbrpc.step.outcome")), "few");
  EXPECT_EQ(encode.Start, kStart + milliseconds(10));
  EXPECT_EQ(encode.End, kStart + milliseconds(16));
  // The phase runs from 11 to 15 ms, within the step's 10 to 16 ms.
  EXPECT_EQ(named("dbrpc.phase.encode").Parent, encode.Context.Span);
  // The phase runs from 5 to 7 ms, after the first step ended at 4 ms and before the second began
  // at 10 ms, so it falls back to the request span.
  EXPECT_EQ(named("dbrpc.phase.plan").Parent, req.Context.Span);
  // Step counters belong to the step spans and must not leak into the request span.
  EXPECT_FALSE(hasKeyPrefix(req, "dbrpc.step."));
}

// Steps do not depend on accounted time, so the step span is made while phaseSpans and phaseAttrs
// both return early.
TEST(RequestSpan, StepsWithoutAccountedTimeHaveNoPhaseSpans) {
  rpc::TraceResult r = withQuery();
  r.Query.Phases.Steps[0] = step(col::Step::TopkProject, col::StepOutcome::Declined, milliseconds(1), milliseconds(2));
  r.Query.Phases.NSteps = 1;
  const auto spans = finish(r);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].Name, "dbrpc.topk.project");
  EXPECT_EQ(std::get<std::string>(*attr(spans[0], "dbrpc.step.outcome")), "declined");
  EXPECT_FALSE(hasKeyPrefix(spans[1], "dbrpc.phase."));
  // The duration is written by phaseAttrs too, so it is missing along with the phase keys.
  EXPECT_EQ(attr(spans[1], "dbrpc.query.duration_ms"), nullptr);
}

// With the sampled flag clear the span does not record: childSpans returns at once, and finishSpan
// merely ends the span, even though the result holds a phase that would otherwise get a span.
TEST(RequestSpan, QueryOfAnUnsampledSpanRecordsNothing) {
  auto rec = std::make_shared<Recorder>(8);
  auto tracer = std::make_shared<Tracer>(rec);
  SpanContext parent = caller();
  parent.Flags = 0;
  rpc::TraceResult r = withQuery();
  phase(r.Query.Phases, col::Phase::Parse, milliseconds(1), milliseconds(2), milliseconds(3));
  finisher(tracer, tracer->Start("dbrpc.Query", parent, kStart, {}), kSteady)(r);
  EXPECT_TRUE(rec->Spans().empty());
}

TEST(RequestHook, SampledRequestsOnly) {
  auto rec = std::make_shared<Recorder>(8);
  auto tracer = std::make_shared<Tracer>(rec, [] { return kStart; });
  // Both clocks are replaced by fixed instants, so the hook never reads real time.
  auto hook = requestHook(tracer, [] { return kSteady; });
  rpc::TracedRequest req{"TopK", "alice@submit01.example.org", {}};
  req.Trace.TraceID.fill(0x01);
  req.Trace.SpanID.fill(0x02);
  req.Trace.Flags = 0;
  // An empty function converts to false, meaning there is nothing to finish.
  EXPECT_FALSE(hook(base::Context::Background(), req));
  // Bit 0 plus another bit: the request counts as sampled because the hook tests the bit and not
  // the whole value, and the span must carry the full 3.
  req.Trace.Flags = 3;
  // The second round finds the operation's name and options already stored by the first, and must
  // still produce a span of its own.
  for (int i = 0; i < 2; ++i) {
    auto fin = hook(base::Context::Background(), req);
    ASSERT_TRUE(fin);
    // A default result has no query, so no children appear and the two spans are the request
    // spans.
    fin(rpc::TraceResult{});
  }
  const auto spans = rec->Spans();
  ASSERT_EQ(spans.size(), 2u);
  for (const auto& s : spans) {
    EXPECT_EQ(s.Name, "dbrpc.TopK");
    EXPECT_EQ(s.Kind, SpanKind::Server);
    EXPECT_EQ(s.Context.Trace, req.Trace.TraceID);
    EXPECT_EQ(s.Parent, req.Trace.SpanID);
    EXPECT_TRUE(s.ParentRemote);
    EXPECT_EQ(s.Context.Flags, 3);
    // Two attributes from the stored start options, then the four that finishSpan writes without a
    // query.
    ASSERT_EQ(s.Attrs.size(), 6u);
    EXPECT_EQ(s.Attrs[0].Key, "rpc.system");
    EXPECT_EQ(std::get<std::string>(s.Attrs[0].Value), "dbrpc");
    EXPECT_EQ(s.Attrs[1].Key, "rpc.method");
    EXPECT_EQ(std::get<std::string>(s.Attrs[1].Value), "TopK");
    EXPECT_EQ(s.Attrs[2].Key, "dbrpc.status");
  }
  // The stored entry is shared between requests, but span IDs are not.
  EXPECT_NE(spans[0].Context.Span, spans[1].Context.Span);
}

}  // namespace
}  // namespace tracing
