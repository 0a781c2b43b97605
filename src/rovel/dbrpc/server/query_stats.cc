/*
 * Collects query statistics per query shape in bounded memory and carries them to clients as JSON.
 * On the server, record folds a logged query into the entry for its key, and report copies the
 * entries out sorted by total time; one mutex guards the entries and their counters.
 * serveQueryStats turns a request into report, an optional reset and a single JSON string. On the
 * client side, QueryStats and ResetQueryStats send that request and decode the answer. The encoder
 * and the decoder name the members separately, so a member renamed in one must be renamed in the
 * other.
 */
#include "rovel/dbrpc/server/query_stats.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "rovel/dbrpc/authz.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/shapes.h"

namespace rovel::dbrpc {
namespace {

using json = nlohmann::ordered_json;

// Splits the nanoseconds into whole seconds and a fraction that is not negative. C++ division
// rounds towards zero, so 1 ns before the epoch gives 0 and -1, which the correction turns into
// second -1 and 999999999 ns.
std::string timeText(SysTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return base::FormatRFC3339(secs, static_cast<int32_t>(rem));
}

// Midnight UTC of 1 January of the year 1, the time of a missing store.
constexpr int64_t kZeroTimeUnix = -62135596800;

// scanFrom reads these members back by the same spelling, and a name it does not find leaves its
// counter at the default without an error. Tier travels as a plain number.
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

// Integer division drops the fraction of a nanosecond; a shape with no queries gives zero.
std::chrono::nanoseconds QueryShapeStat::Mean() const {
  if (Count == 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(Total.count() / Count);
}

// Limits of zero or less become 256 shapes and 4 exemplars. That both are at least 1 matters
// later: keepExemplar calls back() on a full list, which must not be empty.
queryStats::queryStats(QueryStatsOptions opts)
    : opts_{opts.MaxShapes > 0 ? opts.MaxShapes : 256, opts.MaxExemplars > 0 ? opts.MaxExemplars : 4,
            opts.MinDuration} {
  since_ = now();
}

// Queries share an entry when operation, table, shape, grouping, aggregates and the presence of a
// limit agree. The limit's value is not in the key, so limits of 10 and 1000 count together. The
// zero bytes between the parts keep "ab" with "c" apart from "a" with "bc".
void queryStats::record(const QueryLog& log) {
  // Faster queries leave no trace, not even in count_.
  if (log.Duration < opts_.MinDuration) return;
  std::string shape = queryShape(log.Constraint);
  std::string groups = log.GroupingText(), aggs = log.AggregatesText();
  std::string key = log.Op;
  key.push_back('\0');
  key += log.Table;
  key.push_back('\0');
  key += shape;
  // The explicit length is needed because the text starts with a zero byte, where a plain C string
  // would end.
  if (log.Limit > 0) key.append(std::string_view("\0L", 2));
  // Both parts are added even if one is empty, so the same text as grouping and as aggregate gives
  // two different keys.
  if (!groups.empty() || !aggs.empty()) {
    key.push_back('\0');
    key += groups;
    key.push_back('\0');
    key += aggs;
  }
  // The key and texts are built before the lock is taken, which keeps the locked part short.
  std::lock_guard l(mu_);
  ++count_;
  auto it = m_.find(key);
  if (it == m_.end()) {
    // Room is made before the insert, so the map does not grow beyond MaxShapes. The new shape
    // gets in however fast its query was.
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
  // A projection of zero counts as unprojected and leaves ProjectionMax as it is.
  if (log.Projection == 0)
    ++s.Unprojected;
  else
    s.ProjectionMax = std::max(s.ProjectionMax, log.Projection);
  // ScanSamples counts just the queries that added to the segment sums, so an average of those
  // sums must divide by it and not by Count.
  if (log.Scan.SegmentsTotal > 0) {
    ++s.ScanSamples;
    s.SegmentsScanned += log.Scan.SegmentsScanned;
    s.SegmentsPruned += log.Scan.SegmentsPruned;
  }
  keepExemplar(s, log);
}

// Keeps the slowest queries of a shape, slowest first; record calls it with mu_ held. With a limit
// of 4 and 9, 7, 5 and 3 ms stored, another 5 ms goes behind the first 5 and the 3 drops out,
// while another 3 ms is turned away.
void queryStats::keepExemplar(QueryShapeStat& s, const QueryLog& log) {
  const auto max = static_cast<size_t>(opts_.MaxExemplars);
  // In a full list a tie with the fastest entry does not displace it, and the early return saves
  // copying the texts.
  if (s.Exemplars.size() >= max && !(s.Exemplars.back().Duration < log.Duration)) return;
  QueryExemplar e{log.Constraint, log.Duration, log.Rows, log.Projection, log.Scan, log.User, now()};
  // The exemplar stays in the store after the query, so it keeps no reference to the phases, which
  // scanJSON does not write either.
  e.Scan.Phases = nullptr;
  // Before the first strictly faster one, so after all as slow or slower.
  auto pos = std::partition_point(s.Exemplars.begin(), s.Exemplars.end(),
                                  [&](const QueryExemplar& x) { return !(x.Duration < log.Duration); });
  s.Exemplars.insert(pos, std::move(e));
  if (s.Exemplars.size() > max) s.Exemplars.resize(max);
}

// Drops the shape with the least total time, not the oldest or the rarest; on a tie the first one
// met goes. It walks the whole map, and the caller must hold mu_. An evicted shape that returns
// starts again from zero, while count_ still includes its earlier queries.
void queryStats::evictLowest() {
  auto low = m_.end();
  for (auto it = m_.begin(); it != m_.end(); ++it)
    if (low == m_.end() || it->second.Total < low->second.Total) low = it;
  if (low != m_.end()) m_.erase(low);
}

// The filter must equal the table name exactly, and an empty one selects every table. It narrows
// Shapes alone: Recorded, Evicted and Tracked describe the whole store. Entries are copied, so the
// report stays valid after the lock is released.
QueryStatsReport queryStats::report(std::string_view filter, bool includeExemplars) {
  QueryStatsReport r;
  std::lock_guard l(mu_);
  r.Enabled = true;
  r.Since = since_;
  r.Recorded = count_;
  r.Evicted = evict_;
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

// Counters and start time change under one lock, so a report cannot pair new counts with the old
// start.
void queryStats::reset() {
  std::lock_guard l(mu_);
  m_.clear();
  since_ = now();
  count_ = 0;
  evict_ = 0;
}

// Durations are written as whole nanoseconds. Empty groupings, aggregates, exemplars and users are
// left out, and the decoder takes a missing member as its default.
std::string queryStatsJSON(const QueryStatsReport& r) {
  json j;
  j["enabled"] = r.Enabled;
  // Without a store there is no start, so the year 1 is written; parseTime turns it back into a
  // default SysTime.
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
  // An empty list is written as null, which the decoder treats like a missing member.
  j["shapes"] = shapes.empty() ? json(nullptr) : std::move(shapes);
  j["exemplars"] = r.Exemplars;
  // Constraints and users are outside input: a byte that is not UTF-8 becomes
  // U+FFFD rather than making the whole report unreadable.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The payload is the table filter, then one byte for the reset flag. Exemplars, which hold
// constraints and users, go out if privileged is set. With a null store the reply is still OK,
// carries a default report and ignores the flag.
std::string serveQueryStats(uint64_t id, reader payload, queryStats* store, bool privileged, bool administrator) {
  std::string filter = payload.str();
  const bool reset = payload.u8() != 0;
  if (payload.failed()) return resp(id, kStatusBadRequest);
  QueryStatsReport rep;
  if (store) {
    // The right to reset is tested before the report is built, so a refused request gets an error
    // and the store stays as it was. A request without the flag needs no such right.
    if (reset) {
      if (auto st = authz{privileged, administrator}.require("resetting query statistics", authLevel::AdminOrDaemon);
          !st)
        return respErr(id, st.error().message());
    }
    // The report comes first, so the caller receives the figures about to be cleared. The filter
    // does not limit the reset, which empties the whole store.
    rep = store->report(filter, privileged);
    if (reset) store->reset();
  }
  std::string f = resp(id, kStatusOK);
  putStr(f, queryStatsJSON(rep));
  return f;
}

namespace {

base::Error reportErr(std::string_view what) {
  return base::Error::New("query statistics report: " + std::string(what));
}

// Clears ok on a failure and never sets it, so several calls can share one flag that is tested at
// the end. The value means something only while ok is true.
int digits(std::string_view s, size_t at, size_t n, bool& ok) {
  int v = 0;
  if (at + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') ok = false;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// RFC 3339 with optional fractional seconds and a Z or numeric zone.
base::Result<SysTime> parseTime(std::string_view s) {
  // The length test comes first and guards the fixed positions after it: 19 characters of date and
  // time plus at least one for the zone.
  bool ok = s.size() >= 20 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == 't') && s[13] == ':' &&
            s[16] == ':';
  const int year = digits(s, 0, 4, ok), month = digits(s, 5, 2, ok), day = digits(s, 8, 2, ok);
  const int hour = digits(s, 11, 2, ok), minute = digits(s, 14, 2, ok), second = digits(s, 17, 2, ok);
  size_t i = 19;
  int64_t nanos = 0;
  // Scales the fraction to nanoseconds: ".25" reads as 25 after two digits and is multiplied by
  // ten seven times, giving 250000000. Digits after the ninth are skipped, and a point without
  // digits is an error.
  if (ok && i < s.size() && s[i] == '.') {
    size_t n = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n)
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
    if (n == 0) ok = false;
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (ok && i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (ok && i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    // The zone must be the last six characters, which also keeps s[i + 3] in range. An offset of
    // +02:00 becomes 7200 and is subtracted below to reach UTC.
    const int oh = digits(s, i + 1, 2, ok), om = digits(s, i + 4, 2, ok);
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    ok = false;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Rejects text after the zone and dates that do not exist, such as 30 February. A second of 60,
  // a leap second, passes and counts as the start of the next minute.
  if (!ok || i != s.size() || !ymd.ok() || hour > 23 || minute > 59 || second > 60)
    return std::unexpected(reportErr("bad time " + std::string(s)));
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The zero time of a missing store reads as the zero point in time; a
  // time point counts nanoseconds in 64 bits, about 292 years each way.
  if (secs == kZeroTimeUnix && nanos == 0) return SysTime{};
  // One second is held back from the limit so that adding up to 999999999 ns cannot overflow.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return std::unexpected(reportErr("time out of range " + std::string(s)));
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos)));
}

// Reads one member when present; a member of the wrong kind is an error.
struct members {
  // A reference, so the object being read must outlive this reader.
  const json& j;
  // Holds the first error. Later reads still run, so callers test it once after a group of reads.
  std::optional<base::Error> err;

  // A missing member and a null one look the same, and in both cases the caller's value is left
  // unchanged.
  const json* at(const char* k) {
    auto it = j.find(k);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  }
  void fail(const char* k) {
    if (!err) err = reportErr(std::string("member \"") + k + "\" has the wrong type");
  }
  // The assignment is cast to void because fail returns void and both arms of the conditional must
  // match.
  void boolean(const char* k, bool& out) {
    if (auto* v = at(k)) v->is_boolean() ? void(out = v->get<bool>()) : fail(k);
  }
  void text(const char* k, std::string& out) {
    if (auto* v = at(k)) v->is_string() ? void(out = v->get<std::string>()) : fail(k);
  }
  void integer(const char* k, int64_t& out) {
    if (auto* v = at(k)) v->is_number_integer() ? void(out = v->get<int64_t>()) : fail(k);
  }
  // The local starts from the current value, so a missing or mistyped member writes back what was
  // there.
  void nanos(const char* k, std::chrono::nanoseconds& out) {
    int64_t n = out.count();
    integer(k, n);
    out = std::chrono::nanoseconds(n);
  }
  void time(const char* k, SysTime& out) {
    auto* v = at(k);
    if (!v) return;
    if (!v->is_string()) return fail(k);
    auto t = parseTime(v->get<std::string>());
    if (!t) {
      if (!err) err = t.error();
      return;
    }
    out = *t;
  }
};

void scanFrom(members& m, collections::ScanStats& s) {
  m.integer("SegmentsTotal", s.SegmentsTotal);
  m.integer("SegmentsPruned", s.SegmentsPruned);
  m.integer("SegmentsScanned", s.SegmentsScanned);
  m.integer("SegmentsOrderSkipped", s.SegmentsOrderSkipped);
  m.integer("RecordsVisited", s.RecordsVisited);
  m.integer("RecordsColumnDecided", s.RecordsColumnDecided);
  m.integer("RecordsConjunctRejected", s.RecordsConjunctRejected);
  m.integer("RecordsNarrowMatched", s.RecordsNarrowMatched);
  m.integer("RecordsReassembled", s.RecordsReassembled);
  m.integer("RecordsClosureReassembled", s.RecordsClosureReassembled);
  m.integer("RowsMatched", s.RowsMatched);
  m.integer("SegmentsIndexed", s.SegmentsIndexed);
  m.integer("SegmentsIndexSkipped", s.SegmentsIndexSkipped);
  m.integer("SegmentsUnindexed", s.SegmentsUnindexed);
  m.integer("IndexCandidates", s.IndexCandidates);
  // Read through an integer that starts from the current tier, so a missing member changes
  // nothing.
  int64_t tier = static_cast<int64_t>(s.Tier);
  m.integer("Tier", tier);
  s.Tier = static_cast<collections::AggTier>(tier);
  m.integer("ExprBlocksVector", s.ExprBlocksVector);
  m.integer("ExprBlocksRecord", s.ExprBlocksRecord);
  m.integer("ExprRecordExceptions", s.ExprRecordExceptions);
  m.integer("ExprRowRecords", s.ExprRowRecords);
}

base::Result<QueryStatsReport> queryStatsCall(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                              std::string_view filter, bool reset) {
  // The lambda owns a copy of the filter, and it writes the string before the flag byte because
  // serveQueryStats reads them in that order.
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, [filter = std::string(filter), reset](uint64_t id) {
    std::string f = req(id, op::QueryStats);
    putStr(f, filter);
    putU8(f, reset ? 1 : 0);
    return f;
  }));
  reader b = rep.body();
  if (rep.status != kStatusOK) return std::unexpected(statusErr(rep.status, b));
  std::string_view text = b.strView();
  if (b.failed()) return std::unexpected(ErrShortFrame);
  // Decoded while rep is still in scope, since text is a view and does not own its characters.
  return decodeQueryStatsReport(text);
}

}  // namespace

base::Result<SysTime> parseReportTime(std::string_view text) { return parseTime(text); }

// Parsing runs with exceptions off, so bad JSON comes back as a discarded value. Missing members
// keep their defaults and unknown ones are ignored, but one member of the wrong type fails the
// whole report.
base::Result<QueryStatsReport> decodeQueryStatsReport(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(reportErr("invalid JSON"));
  QueryStatsReport r;
  members m{j, std::nullopt};
  m.boolean("enabled", r.Enabled);
  m.time("since", r.Since);
  m.integer("recorded", r.Recorded);
  m.integer("evicted", r.Evicted);
  m.integer("tracked", r.Tracked);
  m.boolean("exemplars", r.Exemplars);
  if (m.err) return std::unexpected(*m.err);
  const json* shapes = m.at("shapes");
  if (shapes && !shapes->is_array()) return std::unexpected(reportErr("member \"shapes\" is not a list"));
  // A missing list becomes an empty array. The conditional yields a temporary that the loop keeps
  // alive, so references into it hold throughout the body.
  for (const json& sj : shapes ? *shapes : json::array()) {
    if (!sj.is_object()) return std::unexpected(reportErr("a shape is not an object"));
    QueryShapeStat s;
    members sm{sj, std::nullopt};
    sm.text("op", s.Op);
    sm.text("table", s.Table);
    sm.text("shape", s.Shape);
    sm.boolean("limited", s.Limited);
    sm.text("groupBy", s.GroupBy);
    sm.text("aggregates", s.Aggregates);
    sm.integer("count", s.Count);
    sm.nanos("total", s.Total);
    sm.nanos("max", s.Max);
    sm.integer("rows", s.Rows);
    sm.integer("unprojected", s.Unprojected);
    sm.integer("projectionMax", s.ProjectionMax);
    sm.integer("segmentsScanned", s.SegmentsScanned);
    sm.integer("segmentsPruned", s.SegmentsPruned);
    sm.integer("scanSamples", s.ScanSamples);
    if (sm.err) return std::unexpected(*sm.err);
    const json* ex = sm.at("exemplars");
    if (ex && !ex->is_array()) return std::unexpected(reportErr("member \"exemplars\" is not a list"));
    for (const json& ej : ex ? *ex : json::array()) {
      if (!ej.is_object()) return std::unexpected(reportErr("an exemplar is not an object"));
      QueryExemplar e;
      // Each nesting level has its own reader, and its error is tested before the finished value
      // is added to the list.
      members em{ej, std::nullopt};
      em.text("constraint", e.Constraint);
      em.nanos("duration", e.Duration);
      em.integer("rows", e.Rows);
      em.integer("projection", e.Projection);
      em.text("user", e.User);
      em.time("at", e.At);
      if (const json* scan = em.at("scan")) {
        if (!scan->is_object()) return std::unexpected(reportErr("member \"scan\" is not an object"));
        members scm{*scan, std::nullopt};
        scanFrom(scm, e.Scan);
        if (scm.err) return std::unexpected(*scm.err);
      }
      if (em.err) return std::unexpected(*em.err);
      s.Exemplars.push_back(std::move(e));
    }
    r.Shapes.push_back(std::move(s));
  }
  return r;
}

base::Result<QueryStatsReport> QueryStats(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                          std::string_view filter) {
  return queryStatsCall(c, ctx, filter, false);
}

// Returns the figures as they were before the reset, which covers all tables even if a filter is
// given. It fails if the server does not grant the caller the right to reset.
base::Result<QueryStatsReport> ResetQueryStats(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                               std::string_view filter) {
  return queryStatsCall(c, ctx, filter, true);
}

}  // namespace rovel::dbrpc
