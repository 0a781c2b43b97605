/*
 * Folds finished reads into totals per query shape, held in memory, and serves them as a JSON
 * report. queryStats::record builds a key from the operation, table, constraint shape, presence of
 * a limit and grouping, adds the read to that key's entry and keeps the slowest reads as
 * exemplars. report copies the entries out under the same mutex, so the JSON is written without
 * holding it. serveQueryStats decodes a request, checks the right to reset and sends the report.
 * keepExemplar and evictLowest take no lock themselves and rely on record holding mu_.
 */
#include "rovel/dbrpc/query_stats.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "rovel/dbrpc/authz.h"
#include "rovel/dbrpc/shapes.h"

namespace rovel::dbrpc {
namespace {

using json = nlohmann::ordered_json;

std::string timeText(SysTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing a
  // second keeps the fraction in range: -1 ns gives 0 and -1, which become -1 and 999999999.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return base::FormatRFC3339(secs, static_cast<int32_t>(rem));
}

// Midnight UTC of 1 January of the year 1, the time of a missing store.
constexpr int64_t kZeroTimeUnix = -62135596800;

json scanJSON(const collections::ScanStats& s) {
  json j;
  j["SegmentsTotal"] = s.SegmentsTotal;
  j["SegmentsPruned"] = s.SegmentsPruned;
  j["SegmentsScanned"] = s.SegmentsScanned;
  j["SegmentsOrderSkipped"] = s.SegmentsOrderSkipped;
  j["RecordsVisited"] = s.RecordsVisited;
  j["RecordsColumnDecided"] = s.RecordsColumnDecided;
  j["RecordsConjunctRejected"] = s.RecordsConjunctRejected;
  j["RecordsNarrowMatched"] = s.RecordsNarrowMatched;
  j["RecordsReassembled"] = s.RecordsReassembled;
  j["RecordsClosureReassembled"] = s.RecordsClosureReassembled;
  j["RowsMatched"] = s.RowsMatched;
  j["SegmentsIndexed"] = s.SegmentsIndexed;
  j["SegmentsIndexSkipped"] = s.SegmentsIndexSkipped;
  j["SegmentsUnindexed"] = s.SegmentsUnindexed;
  j["IndexCandidates"] = s.IndexCandidates;
  j["Tier"] = static_cast<int64_t>(s.Tier);
  j["ExprBlocksVector"] = s.ExprBlocksVector;
  j["ExprBlocksRecord"] = s.ExprBlocksRecord;
  j["ExprRecordExceptions"] = s.ExprRecordExceptions;
  j["ExprRowRecords"] = s.ExprRowRecords;
  return j;
}

}  // namespace

std::chrono::nanoseconds QueryShapeStat::Mean() const {
  if (Count == 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(Total.count() / Count);
}

// A limit of zero or below selects the default, so MaxExemplars is at least 1. keepExemplar
// depends on that when it calls back() on a full list.
queryStats::queryStats(QueryStatsOptions opts)
    : opts_{opts.MaxShapes > 0 ? opts.MaxShapes : 256, opts.MaxExemplars > 0 ? opts.MaxExemplars : 4,
            opts.MinDuration} {
  since_ = now();
}

void queryStats::record(const QueryLog& log) {
  if (log.Duration < opts_.MinDuration) return;
  // The shape and grouping texts are built before the lock is taken, so concurrent reads do not
  // wait for this string work.
  std::string shape = queryShape(log.Constraint);
  std::string groups = log.GroupingText(), aggs = log.AggregatesText();
  // A NUL between the parts keeps different splits apart: without it "ab" with "c" and "a" with
  // "bc" would share an entry.
  std::string key = log.Op;
  key.push_back('\0');
  key += log.Table;
  key.push_back('\0');
  key += shape;
  // Only the presence of a limit counts: limits 10 and 500 share an entry, no limit has another.
  // The length 2 is needed because a view made from the bare literal would end at its leading NUL.
  if (log.Limit > 0) key.append(std::string_view("\0L", 2));
  if (!groups.empty() || !aggs.empty()) {
    key.push_back('\0');
    key += groups;
    key.push_back('\0');
    key += aggs;
  }
  std::lock_guard l(mu_);
  ++count_;
  auto it = m_.find(key);
  if (it == m_.end()) {
    // Room is made before the insertion, so the map never grows past MaxShapes. Only a new shape
    // can evict; a known one just updates its entry.
    if (static_cast<int64_t>(m_.size()) >= opts_.MaxShapes) {
      evictLowest();
      ++evict_;
    }
    QueryShapeStat s;
    s.Op = log.Op;
    s.Table = log.Table;
    s.Shape = std::move(shape);
    s.Limited = log.Limit > 0;
    s.GroupBy = std::move(groups);
    s.Aggregates = std::move(aggs);
    it = m_.emplace(std::move(key), std::move(s)).first;
  }
  QueryShapeStat& s = it->second;
  ++s.Count;
  s.Total += log.Duration;
  s.Max = std::max(s.Max, log.Duration);
  s.Rows += log.Rows;
  if (log.Projection == 0)
    ++s.Unprojected;
  else
    s.ProjectionMax = std::max(s.ProjectionMax, log.Projection);
  // Reads without segment counts are left out of the samples, so an average of the segment sums
  // must divide by ScanSamples, not Count.
  if (log.Scan.SegmentsTotal > 0) {
    ++s.ScanSamples;
    s.SegmentsScanned += log.Scan.SegmentsScanned;
    s.SegmentsPruned += log.Scan.SegmentsPruned;
  }
  keepExemplar(s, log);
}

// Exemplars stay sorted slowest first, so back() is the fastest one kept and a full list admits
// only a strictly slower read. With 9, 7, 5 and 3 ms kept and a limit of 4, another 3 ms read is
// dropped, while a 6 ms read goes in after 7 and pushes out 3.
void queryStats::keepExemplar(QueryShapeStat& s, const QueryLog& log) {
  const auto max = static_cast<size_t>(opts_.MaxExemplars);
  if (s.Exemplars.size() >= max && !(s.Exemplars.back().Duration < log.Duration)) return;
  QueryExemplar e{log.Constraint, log.Duration, log.Rows, log.Projection, log.Scan, log.User, now()};
  // The exemplar stays in the store after the read is over, so it must not hold on to the pointer
  // copied with the scan counters.
  e.Scan.Phases = nullptr;
  // Before the first strictly faster one, so after all as slow or slower.
  auto pos = std::partition_point(s.Exemplars.begin(), s.Exemplars.end(),
                                  [&](const QueryExemplar& x) { return !(x.Duration < log.Duration); });
  s.Exemplars.insert(pos, std::move(e));
  if (s.Exemplars.size() > max) s.Exemplars.resize(max);
}

// Walks the whole map for the smallest Total. The comparison is strict, so among equal totals the
// first one met goes, together with its exemplars.
void queryStats::evictLowest() {
  auto low = m_.end();
  for (auto it = m_.begin(); it != m_.end(); ++it)
    if (low == m_.end() || it->second.Total < low->second.Total) low = it;
  if (low != m_.end()) m_.erase(low);
}

QueryStatsReport queryStats::report(std::string_view filter, bool includeExemplars) {
  QueryStatsReport r;
  std::lock_guard l(mu_);
  r.Enabled = true;
  r.Since = since_;
  r.Recorded = count_;
  r.Evicted = evict_;
  // Tracked counts the whole map, even when the filter, an exact table name, narrows the shapes
  // that follow.
  r.Tracked = static_cast<int64_t>(m_.size());
  r.Exemplars = includeExemplars;
  for (const auto& [key, s] : m_) {
    if (!filter.empty() && filter != s.Table) continue;
    QueryShapeStat c = s;
    if (!includeExemplars) c.Exemplars.clear();
    r.Shapes.push_back(std::move(c));
  }
  std::sort(r.Shapes.begin(), r.Shapes.end(), [](const QueryShapeStat& a, const QueryShapeStat& b) {
    if (a.Total != b.Total) return a.Total > b.Total;
    return a.Shape < b.Shape;
  });
  return r;
}

// The counters and the start time change under one lock, so a report never pairs old counts with a
// new start.
void queryStats::reset() {
  std::lock_guard l(mu_);
  m_.clear();
  since_ = now();
  count_ = 0;
  evict_ = 0;
}

std::string queryStatsJSON(const QueryStatsReport& r) {
  json j;
  j["enabled"] = r.Enabled;
  j["since"] = r.Enabled ? timeText(r.Since) : base::FormatRFC3339(kZeroTimeUnix, 0);
  j["recorded"] = r.Recorded;
  j["evicted"] = r.Evicted;
  j["tracked"] = r.Tracked;
  json shapes = json::array();
  for (const auto& s : r.Shapes) {
    json o;
    o["op"] = s.Op;
    o["table"] = s.Table;
    o["shape"] = s.Shape;
    o["limited"] = s.Limited;
    if (!s.GroupBy.empty()) o["groupBy"] = s.GroupBy;
    if (!s.Aggregates.empty()) o["aggregates"] = s.Aggregates;
    o["count"] = s.Count;
    o["total"] = s.Total.count();
    o["max"] = s.Max.count();
    o["rows"] = s.Rows;
    o["unprojected"] = s.Unprojected;
    o["projectionMax"] = s.ProjectionMax;
    o["segmentsScanned"] = s.SegmentsScanned;
    o["segmentsPruned"] = s.SegmentsPruned;
    o["scanSamples"] = s.ScanSamples;
    if (!s.Exemplars.empty()) {
      json ex = json::array();
      for (const auto& e : s.Exemplars) {
        json x;
        x["constraint"] = e.Constraint;
        x["duration"] = e.Duration.count();
        x["rows"] = e.Rows;
        x["projection"] = e.Projection;
        x["scan"] = scanJSON(e.Scan);
        if (!e.User.empty()) x["user"] = e.User;
        x["at"] = timeText(e.At);
        ex.push_back(std::move(x));
      }
      o["exemplars"] = std::move(ex);
    }
    shapes.push_back(std::move(o));
  }
  // A report without shapes carries null here, not an empty array.
  j["shapes"] = shapes.empty() ? json(nullptr) : std::move(shapes);
  j["exemplars"] = r.Exemplars;
  // Constraints and users are outside input: a byte that is not UTF-8 becomes
  // U+FFFD rather than making the whole report unreadable.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The payload is a table filter and a byte that asks for a reset when it is not zero. Without a
// store the reset flag has no effect and a default report is sent with an OK status. Exemplars go
// only to a privileged caller.
std::string serveQueryStats(uint64_t id, reader payload, queryStats* store, bool privileged, bool administrator) {
  std::string filter = payload.str();
  const bool reset = payload.u8() != 0;
  if (payload.failed()) return resp(id, kStatusBadRequest);
  QueryStatsReport rep;
  if (store) {
    if (reset) {
      if (auto st = authz{privileged, administrator}.require("resetting query statistics", authLevel::AdminOrDaemon);
          !st)
        return respErr(id, st.error().message());
    }
    // The report is taken before the clearing, so the reply to a reset still shows the totals
    // gathered until then.
    rep = store->report(filter, privileged);
    if (reset) store->reset();
  }
  std::string f = resp(id, kStatusOK);
  putStr(f, queryStatsJSON(rep));
  return f;
}

}  // namespace rovel::dbrpc
