// The span of one traced protocol request. The request hook starts it as the
// child of the caller's sampled trace context; the finisher it returns turns
// the request's result into the span's status and attributes (reply size,
// the query's table and counters, per-phase timings) and into child spans for
// the query's recorded steps and contiguous sequential phases.
//
// The phase record measures on the steady clock; its times are placed on the
// wall clock once per request, through the request span's start on both.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rovel/collections/query/query_phases.h"
#include "rovel/dbrpc/server/server.h"
#include "server/tracing/trace.h"

namespace tracing {

// The name and start options of one operation's request spans, made once
// per operation.
struct opSpan {
  std::string name;
  StartOptions opts;
};

using SteadyNow = std::function<rovel::collections::PhaseTime()>;

// The hook of traced requests: takes the request span's start and returns
// the finisher that makes the span with that start and finishes it, or
// nothing when the caller did not sample the request. Safe for concurrent
// use.
rovel::dbrpc::TraceHook requestHook(std::shared_ptr<const Tracer> tracer,
                                    SteadyNow steadyNow = rovel::collections::PhaseClock::now);

// The finisher of a started request span; steadyStart is the span's start on
// the steady clock. Call it once.
rovel::dbrpc::TraceFinish finisher(std::shared_ptr<const Tracer> tracer, Span span,
                                   rovel::collections::PhaseTime steadyStart);

// The parts of the finisher. base is the wall-clock time of phases.Start.
void childSpans(const Tracer& tracer, const Span& span, const rovel::collections::QueryPhases& phases, WallTime base);
void phaseSpans(const Tracer& tracer, const Span& span, const rovel::collections::QueryPhases& phases,
                const std::vector<rovel::collections::StepSpan>& steps, const std::vector<Span>& stepSpans,
                WallTime base);
void phaseAttrs(std::vector<Attribute>& list, const rovel::dbrpc::TracedQuery& query);
void finishSpan(Span& span, const rovel::dbrpc::TraceResult& result, WallTime end);

}  // namespace tracing
