// How a table would answer a compiled query, and why: the probes an index can
// serve with their estimated selectivities, the plan (an index walk over one
// conjunction, a union over disjuncts, a serial or parallel scan, or nothing
// at all when the indexed conjuncts contradict each other), the segments that
// answer from postings, are ruled out by zone maps or their index, or are
// scanned in full, and the records expected. Computed from the same planner,
// estimates and segment indexes that run the query, without running it; like
// the read, it first extends the indexes over long uncovered tails.
//
// Threads: from any thread, beside writes and queries; each shard's windows
// are pinned only while they are counted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rovel/collections/match/match_explain.h"
#include "rovel/collections/vm/query.h"

namespace rovel::collections {

class Collection;

struct GroupExplain {
  std::vector<ProbeExplain> Probes;
  std::int64_t IndexUsable = 0;
  bool Unsatisfiable = false;
};

struct QueryExplain {
  bool Native = false;
  std::vector<ProbeExplain> Probes;
  std::int64_t IndexUsable = 0;
  std::string Plan;  // "indexed", "indexed-union", "parallel-scan", "serial-scan" or "empty"
  std::int64_t Parallelism = 0;
  std::int64_t Shards = 0;
  std::int64_t TotalAds = 0;
  std::vector<GroupExplain> Groups;
  std::int64_t EstCandidates = 0;
  std::int64_t EstVisited = 0;
  std::int64_t IndexSegments = 0;
  std::int64_t IndexSkippedSegments = 0;
  std::int64_t UnindexedSegments = 0;
  std::int64_t CompositeSegments = 0;
  std::string CompositeIndex;
  std::int64_t ZonePrunedSegments = 0;
  std::string Reason;
  bool CurrentTimeFolded = false;
  std::int64_t CurrentTimeUnprovenSegments = 0;
};

// Never fails; a null query explains as a query without probes.
QueryExplain ExplainQuery(const Collection& c, const vm::QueryPtr& q);

// The label of the composite index with this key ("Owner+Zone"), or "a
// composite index" when there is none.
std::string compositeLabel(const Collection& c, const std::string& key);

}  // namespace rovel::collections
