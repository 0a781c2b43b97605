// The measurement lines of EXPLAIN ANALYZE that depend only on what a run
// recorded: the server's scan counters, how an aggregate was answered, and
// durations rounded for reading. The plan itself is written by the executor
// (describePlan), from the decisions its read paths take.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "repl/exec/explain_trace.h"
#include "rovel/collections/query/query_phases.h"

namespace repl {

// How the server answered an aggregate, by its reported tier.
std::string aggregateTierLine(const rovel::collections::ScanStats& scan);
// The segments line, the records line and, where records were rebuilt from the
// wire form, a note on what avoids it; nothing unless the trace holds counters.
std::vector<std::string> scanStatsLines(const explainTrace& trace);
// "scan: segments scanned=... pruned=... of ...", unindented.
std::string segmentsLine(const rovel::collections::ScanStats& scan);
// The duration rounded to the microsecond below 1ms and to 100µs from there on
// (halves away from zero), in the compact form 850µs, 12.3ms, 1m30.1s.
std::string roundDur(std::chrono::nanoseconds d);

}  // namespace repl
