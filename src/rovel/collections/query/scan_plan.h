// Query plans: what every record visit of one read needs from its compiled
// query (its matcher, what it reads, its index probes, its CurrentTime-folded
// twin), and how the read reaches records: through the index candidates of
// one conjunction, through the union of the candidates of several disjunct
// groups, or by scanning every visible record.
//
// The plan asks the table's indexes through IndexPlanner, a narrow view of
// what planning needs (usable probes, candidate estimates, catch-up and the
// candidate walks). A store without indexes answers "no usable probe" to
// every question, so each of its reads is a full scan.
//
// Threads: a plan is built on the calling thread and shared read-only by the
// tasks of one scan; each worker takes its own copy with workerPlan, which
// holds everything mutable (matcher, statistics).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/index/usable_probe.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/vm/query.h"

namespace rovel::collections {

// The zone-pruning scope of a read; opaque to planning. Stores without zone
// maps have none (a null pointer).
struct zoneScope;

struct readPlan;
struct queryPlan;
class ZoneMaps;

// What planning asks of the table's indexes. Every call may come from any
// reading thread at once.
class IndexPlanner {
 public:
  virtual ~IndexPlanner() = default;
  // The usable probes of one conjunction; empty when no index serves them
  // (or, for an append-only table, when they would hand over more than 0.95
  // of its records).
  virtual std::vector<usableProbe> planRead(const std::vector<vm::Probe>& probes,
                                            const zoneScope* scope) const = 0;
  // The usable probes of every group; none unless each group has at least one.
  virtual std::optional<std::vector<std::vector<usableProbe>>> planIndexGroups(
      const std::vector<vm::ProbeGroup>& groups) const = 0;
  // Per probe: the estimated number of records it hands over, or none when no
  // estimate can be made.
  virtual std::vector<std::optional<std::int64_t>> estimateCandidatesMany(
      const std::vector<usableProbe>& probes, const zoneScope* scope) const = 0;
  // Extends the in-memory indexes over the records written since the last call.
  virtual void catchUpIndexes() const = 0;
  // One shard's matching records through the candidates of one conjunction /
  // of the live groups of a disjunctive plan; false when the visitor stopped.
  virtual bool scanShardIndexed(const Collection& c, std::size_t shard,
                                const std::vector<usableProbe>& probes, WireVisitor visit,
                                const ScanPlan& plan) const = 0;
  virtual bool scanShardIndexedGroups(const Collection& c, std::size_t shard, const readPlan& rp,
                                      WireVisitor visit, const ScanPlan& plan) const = 0;
  // Whether the table keeps any categorical, value, composite or text index.
  virtual bool hasIndexes() const { return false; }
  // The usable probes of one conjunction, whatever share of the table they
  // hand over.
  virtual std::vector<usableProbe> planIndex(const std::vector<vm::Probe>& probes) const {
    return planRead(probes, nullptr);
  }
  // Whether an index serves one probe, the index kind ("text", "categorical"
  // or "value"; empty when none) and the probe's usable form.
  struct probeKind {
    bool indexed = false;
    std::string kind;
    usableProbe usable;
  };
  virtual probeKind probeIndexKind(const vm::Probe& probe) const {
    (void)probe;
    return {};
  }
  // The distinct stored values of a categorically indexed attribute, in order
  // of discovery; none when it is not so indexed or has more than limit.
  virtual std::optional<std::vector<std::string>> distinctCatValues(std::string_view name,
                                                                   std::size_t limit) const {
    (void)name;
    (void)limit;
    return std::nullopt;
  }
  // Under one pinned snapshot of the shard, the body (in the form of its
  // segment, whose attribute-name dictionary is given or null) of every
  // visible record among the candidates of the union of the live groups, as a
  // keyless reader when asked. Without an index to ask, every record of the
  // shard is a candidate.
  using CandidateVisitor = std::function<void(std::string_view body, const SegDictHandle* dict)>;
  virtual void scanShardCandidatesGroups(const Collection& c, std::size_t shard,
                                         const std::vector<std::vector<usableProbe>>& groups,
                                         bool keyless, const CandidateVisitor& visit) const;
  // The workload demand counted for automatic tuning: the attributes a query
  // reads, and the probes of one conjunction. A store without a tuner ignores
  // both.
  virtual void recordReads(const std::vector<std::string>& names) const { (void)names; }
  virtual void recordDemand(const std::vector<vm::Probe>& probes) const { (void)probes; }
  // The table's per-window zone maps (zone_topk.h), or null when it keeps none.
  virtual const ZoneMaps* zoneMaps() const { return nullptr; }
};

// Demand of a query for the table's tracker and its planner.
void recordDemandOf(const Collection& c, const std::vector<vm::Probe>& probes);
void recordReadsOf(const Collection& c, const std::vector<std::string>& names);

// The planner of a store without indexes: nothing is usable, nothing is
// estimated, the candidate walks scan the shard in full.
const IndexPlanner& noIndexPlanner();
// The store's planner (noIndexPlanner when none was installed).
const IndexPlanner& plannerOf(const Collection& c);

// A fraction of the table's live records, when one could be estimated.
struct fracEstimate {
  bool known = false;
  double frac = 0;
};

// The share of the table's live records that the union of the groups'
// candidates would hand over; each group's probes hold together. Unknown for
// an empty table or when some probe has no estimate.
fracEstimate planFracScoped(const Collection& c, const std::vector<std::vector<usableProbe>>& groups,
                            const zoneScope* scope);
// The damped product of the fractions of probes that hold together: sorted
// ascending (in place), the k-th taken to the power 2^-k, at most seven.
double conjunctSelectivity(std::vector<double>& fractions);

struct queryPlan {
  // The compiled query; for a keyless reader, rewritten so that sealed
  // attributes read as hidden. None: every record matches.
  vm::QueryPtr q;
  vm::ReadPlan plan;
  std::optional<vm::Matcher> m;
  // Evaluable straight over an encoded record.
  bool wireOK = false;
  std::vector<vm::Probe> probes;
  ScanStats* stats = nullptr;
  // The plan of the query with CurrentTime fixed, or none.
  std::unique_ptr<queryPlan> fold;
  bool sealed = false;
  // Columnar prefilters must not decide records: computed columns could
  // reveal a sealed attribute to this keyless reader.
  bool noColDecide = false;
  // The attributes the consumer reads, or none (ScanPlan::proj).
  const projPlan* proj = nullptr;
  // Names read along with the match (ScanPlan::along); a serial walk only.
  readAlong* along = nullptr;

  // What the scan walkers take from the plan.
  ScanPlan scan() const {
    ScanPlan p{q, sealed, stats};
    p.noColDecide = noColDecide;
    p.proj = proj;
    p.along = along;
    return p;
  }
};

// How a read reaches its records; exactly one shape: indexed (`probes` set),
// disjunctive (`groups` and `dnf` set) or scan (all empty).
struct readPlan {
  std::vector<usableProbe> probes;
  std::vector<vm::ProbeGroup> groups;
  std::vector<std::vector<usableProbe>> dnf;
  bool dnfSet = false;
  // The zone scope of the query scopeFor, the plan's own (null: none), made
  // for the estimates and kept for the walks.
  std::shared_ptr<const zoneScope> scope = nullptr;
  const vm::Query* scopeFor = nullptr;

  bool disjunctive() const { return dnfSet; }
  bool indexed() const { return !probes.empty(); }
};

// The plan of q (may be null) for a full (sealed false) or keyless reader,
// timed as phase "plan" in stats' phases. Never fails.
queryPlan newQueryPlan(const Collection& c, vm::QueryPtr q, ScanStats* stats, bool sealed);
// A copy one worker may use alone: its own matchers, statistics cleared.
queryPlan workerPlan(const queryPlan& plan);
// True when the query holds for every record without reading any attribute.
bool constTrue(const queryPlan& plan);

// The read plan of a query plan; catches the indexes up when it will use them.
readPlan planReadQuery(const Collection& c, const queryPlan& plan);
// The usable probes of each live disjunct group, or none when some group has
// no usable probe or the groups would hand over more than 0.95 of the table.
std::optional<std::vector<std::vector<usableProbe>>> dnfReadPlan(
    const Collection& c, const std::vector<vm::ProbeGroup>& groups, const zoneScope* scope);

// Every shard in order with the read plan's method; false when the visitor
// stopped. Records are visited in each shard's scan direction.
bool runQuery(const Collection& c, WireVisitor visit, const queryPlan& plan, const readPlan& rp);
// planReadQuery, then runQuery.
bool scanQuery(const Collection& c, WireVisitor visit, const queryPlan& plan);

// The attribute names evaluating q on a row reads: the compiled read list,
// then every MY.-scoped reference of the expression, each once (ASCII case
// ignored, first spelling kept), in first-seen order.
std::vector<std::string> RowReadAttrs(const vm::QueryPtr& q);

}  // namespace rovel::collections
