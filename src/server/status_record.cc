/*
 * Gathers readings from the catalog, the sync sources, the exporters and importers and the
 * engine's delta counters, and writes them into a record as flat named attributes. Augment binds
 * the suppliers once and returns a function that fills a new AdInput for each record and passes it
 * to AddAttrs. AddAttrs takes its values from that input alone and reads no clock, so a caller can
 * fix both time and readings. Names are built from fixed prefixes and sanitized table, exporter
 * and job names, and the order of the inserts decides where new names appear.
 */
#include "server/status_record.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "rovel/collections/shard/delta.h"
#include "rovel/collections/shard/read_failures.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/record.h"

namespace server {
namespace {

// Both limits are inclusive: a source exactly 1 MiB (1,048,576 bytes) behind whose last sync was
// exactly 10 seconds ago still counts as caught up.
constexpr std::int64_t kCaughtUpLagBytes = 1 << 20;
constexpr auto kCaughtUpSyncAge = std::chrono::seconds(10);
// In bytes; the three dots added after a cut come on top, so a shortened error is 203 bytes long.
constexpr std::size_t kDecodeErrorMax = 200;

struct ReasonAttr {
  std::string_view key;
  std::string_view suffix;
};
// Entries are published in this order, each one even at count 0, so the set of names stays the
// same from record to record. A key found in the counts but not here is left out, so the keys must
// match the reason names CurrentDeltaStat stores.
constexpr std::array<ReasonAttr, 16> kUnreadableReasons = {{
    {"not-visible", "NotVisible"},
    {"segment-gone", "SegmentGone"},
    {"reassemble", "Reassemble"},
    {"decode", "Decode"},
    {"record-crc", "RecordCRC"},
    {"delta-no-versions", "NoVersions"},
    {"delta-no-base", "NoBase"},
    {"delta-reassemble", "ChainReassemble"},
    {"delta-decompress", "ChainDecompress"},
    {"delta-flag-mismatch", "FlagMismatch"},
    {"delta-base-decode", "ChainBaseDecode"},
    {"delta-patch-decode", "ChainPatchDecode"},
    {"delta-chain-broken", "ChainBroken"},
    {"delta-index-pending", "IndexPending"},
    {"sealed-needs-key", "SealedNeedsKey"},
    {"seal-failed", "SealFailed"},
}};

// The length of the well-formed UTF-8 sequence at the front of s, 0 when the
// first byte does not begin one.
std::size_t utf8Length(std::string_view s) {
  // Needs a non-empty s, which the loop condition in sanitize ensures. The cast to unsigned char
  // keeps bytes above 0x7F from comparing as negative numbers where char is signed.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  // The allowed range of the second byte, narrowed below for four lead bytes: E0 and F0 to shut
  // out overlong forms, ED to shut out surrogates, F4 to stop at U+10FFFF. So ED A0 80 gives 0,
  // since A0 is above 9F.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; i++) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

// Writes one source under its kind's prefix, so two sources of the same kind share names and the
// later one's values replace the earlier's.
void addSource(rovel::Rovel& r, const SyncStatus& s, TimePoint now) {
  const std::string p(syncPrefix(s.Kind));
  // A kind without a prefix is dropped whole; otherwise its attributes would land under bare names
  // such as Offset.
  if (p.empty()) return;
  if (!s.Source.empty()) r.InsertAttrString(p + "Source", s.Source);
  r.InsertAttr(p + "Offset", s.Offset);
  r.InsertAttr(p + "FileSize", s.FileSize);
  r.InsertAttr(p + "LagBytes", s.LagBytes);
  r.InsertAttrBool(p + "CaughtUp", s.CaughtUp);
  if (!s.LastError.empty()) r.InsertAttrString(p + "LastError", s.LastError);
  r.InsertAttr(p + "SetAttrAbsentKey", s.SetAttrAbsentKey);
  r.InsertAttr(p + "Reconciles", s.Reconciles);
  r.InsertAttr(p + "ReconcileFailures", s.ReconcileFailures);
  r.InsertAttr(p + "ReconcileLookupMiss", s.ReconcileLookupMiss);
  r.InsertAttr(p + "Unapplied", s.Unapplied);
  r.InsertAttr(p + "TooDeep", s.TooDeep);
  if (isSet(s.LastSync)) {
    r.InsertAttr(p + "LastSyncTime", unixSeconds(s.LastSync));
    r.InsertAttr(p + "SecondsSinceSync", secondsSince(now, s.LastSync));
  }
  // Resync figures go out for these two prefixes and not for JobQueue. GapDetected follows from
  // the count: one resync is enough to make it true.
  if (p == "History" || p == "Epoch") {
    r.InsertAttr(p + "Resyncs", s.Resyncs);
    r.InsertAttrBool(p + "GapDetected", s.Resyncs > 0);
    if (isSet(s.LastResync)) r.InsertAttr(p + "LastResyncTime", unixSeconds(s.LastResync));
  }
}

void addBeat(rovel::Rovel& r, const std::string& p, TimePoint beat, TimePoint now) {
  if (!isSet(beat)) return;
  r.InsertAttr(p + "LastBeatTime", unixSeconds(beat));
  r.InsertAttr(p + "SecondsSinceBeat", secondsSince(now, beat));
}

void addExporter(rovel::Rovel& r, const ExporterStatus& e, TimePoint now) {
  const std::string p = "Exporter_" + sanitize(e.Name) + "_";
  r.InsertAttrString(p + "Kind", e.Kind);
  r.InsertAttrBool(p + "Running", e.Running);
  r.InsertAttr(p + "Restarts", e.Restarts);
  r.InsertAttr(p + "DocsIndexed", e.DocsIndexed);
  r.InsertAttr(p + "DocsSkipped", e.DocsSkipped);
  r.InsertAttr(p + "InFlight", e.InFlight);
  addBeat(r, p, e.LastBeat, now);
  if (!e.LastErr.empty()) r.InsertAttrString(p + "LastError", e.LastErr);
}

void addImporter(rovel::Rovel& r, const ImporterStatus& j, TimePoint now) {
  const std::string p = "ImportJob_" + sanitize(j.Name) + "_";
  r.InsertAttrBool(p + "Running", j.Running);
  r.InsertAttr(p + "Restarts", j.Restarts);
  r.InsertAttr(p + "Jobqds", j.Jobqds);
  r.InsertAttr(p + "Failures", j.Failures);
  r.InsertAttr(p + "ImportedTotal", j.ImportedTotal);
  r.InsertAttr(p + "SkippedTooDeepTotal", j.SkippedTooDeepTotal);
  r.InsertAttr(p + "SkippedNotExactTotal", j.SkippedNotExactTotal);
  addBeat(r, p, j.LastBeat, now);
  if (isSet(j.LastCycle)) r.InsertAttr(p + "LastCycleTime", unixSeconds(j.LastCycle));
  if (!j.LastErr.empty()) r.InsertAttrString(p + "LastError", j.LastErr);
}

std::int64_t counter(const std::atomic<std::uint64_t>& c) {
  // Relaxed loads suffice for independent counts but give no common snapshot: two counters read
  // one after the other may reflect different moments.
  return static_cast<std::int64_t>(c.load(std::memory_order_relaxed));
}

}  // namespace

std::string_view syncPrefix(std::string_view kind) {
  if (kind == "history") return "History";
  if (kind == "job_epoch") return "Epoch";
  if (kind == "job_queue.log") return "JobQueue";
  return {};
}

std::int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t secondsSince(TimePoint now, TimePoint t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
  return s < 0 ? 0 : s;
}

// Distinct names may come out alike: a-b and a_b both give a_b, and attributes built from the
// later one then replace the earlier's.
std::string sanitize(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const unsigned char c = static_cast<unsigned char>(name[0]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      out.push_back(keep ? static_cast<char>(c) : '_');
      name.remove_prefix(1);
      continue;
    }
    out.push_back('_');
    // Steps over a whole well-formed character, so the three bytes of a euro sign give one
    // underscore. When the length is 0 the max still moves one byte on, without which the loop
    // would not end.
    name.remove_prefix(std::max<std::size_t>(1, utf8Length(name)));
  }
  if (out.empty()) out = "_";
  return out;
}

AugmentOption WithMirrored(MirroredFunc f) {
  // Copies f into the options each time the option is applied, so one AugmentOption can serve
  // several Augment calls; a later option of the same kind replaces an earlier one.
  return [f = std::move(f)](augmentOptions& o) { o.mirrored = f; };
}

AugmentOption WithFederation(FederationFunc f) {
  return [f = std::move(f)](augmentOptions& o) { o.federation = f; };
}

std::vector<TableStat> CatalogTables(rovel::db::Catalog& catalog) {
  std::vector<TableStat> out;
  std::vector<std::string> names = catalog.Tables();
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto [db, ok] = catalog.Table(name);
    // A listed name may fail to resolve when it is looked up; that table is then left out and the
    // rest are still reported.
    if (!ok || !db) continue;
    const auto st = db->Stats();
    const auto [deltas, fulls] = db->DeltaStats();
    // The user's records: the space report counts the store's bookkeeping
    // records (idempotency markers) too.
    out.push_back(TableStat{name, false, db->Len(), st.LiveBytes(), st.DeadBytes, st.Segments, deltas, fulls,
                            db->DamagedAtOpen()});
  }
  std::vector<std::string> archives = catalog.ArchiveTables();
  std::sort(archives.begin(), archives.end());
  for (const auto& name : archives) {
    auto [at, ok] = catalog.ArchiveTable(name);
    if (!ok || !at) continue;
    // Archives supply a count alone; bytes, segments and deltas keep their zero defaults.
    TableStat t;
    t.Name = name;
    t.Archive = true;
    t.Ads = at->Count();
    out.push_back(std::move(t));
  }
  return out;
}

// Describes the catalog as a whole: one table with time travel or encryption is enough to set the
// flag, and the distance is the largest among the tables that have time travel enabled. watch
// keeps its default of true.
Capabilities CatalogCapabilities(rovel::db::Catalog& catalog) {
  Capabilities c;
  for (const auto& name : catalog.Tables()) {
    auto [db, ok] = catalog.Table(name);
    if (!ok || !db) continue;
    const auto tt = db->TimeTravel();
    if (tt.Enabled) {
      c.timeTravel = true;
      c.maxDistanceSeconds =
          std::max<std::int64_t>(c.maxDistanceSeconds,
                                 std::chrono::duration_cast<std::chrono::seconds>(tt.MaxDistance).count());
    }
    if (db->EncryptionEnabled()) c.encrypted = true;
  }
  return c;
}

std::vector<SyncStatus> liveStatusesAt(const SourcesFunc& sources, TimePoint now) {
  std::vector<SyncStatus> out;
  if (!sources) return out;
  for (const auto& src : sources()) {
    if (!src) continue;
    SyncStatus s = src->Status();
    struct stat sb {};
    // The file is measured now because it may have grown since the source reported. If the path is
    // empty or stat fails, size, lag and caught-up state stay as reported.
    if (!s.Source.empty() && ::stat(s.Source.c_str(), &sb) == 0) {
      s.FileSize = static_cast<std::int64_t>(sb.st_size);
      // A file shorter than the offset counts as lag 0 and not as a negative lag.
      s.LagBytes = s.FileSize > s.Offset ? s.FileSize - s.Offset : 0;
      // No lag is enough by itself, even without a recorded sync. Otherwise both limits must hold:
      // 100 bytes behind with a sync 10.001 s ago is not caught up.
      s.CaughtUp = s.LagBytes == 0 ||
                   (s.LagBytes <= kCaughtUpLagBytes && isSet(s.LastSync) && now - s.LastSync <= kCaughtUpSyncAge);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SyncStatus> LiveStatuses(const SourcesFunc& sources) {
  return liveStatusesAt(sources, std::chrono::system_clock::now());
}

DeltaStat CurrentDeltaStat() {
  namespace rc = rovel::collections;
  DeltaStat d;
  const rc::DeltaPatchCounters& c = rc::deltaPatchCounters();
  d.FallbackRemoval = counter(c.wholeRemoves);
  d.FallbackBound = counter(c.wholeBound);
  d.FallbackNoBase = counter(c.wholeNoBase);
  d.FallbackIneligible = counter(c.wholeCannot);
  d.UnreadableBase = counter(c.unreadableBase);
  // Zero counts stay out of the map; AddAttrs puts in a 0 for them when it publishes.
  for (std::size_t i = 0; i < c.unreadableBy.size(); i++) {
    if (std::int64_t n = counter(c.unreadableBy[i])) d.UnreadableReasons[std::string(rc::ReadReasonName(i))] = n;
  }
  if (auto f = rc::lastDecodeFailure()) {
    d.LastDecodeStage = f->Stage;
    d.LastDecodeError = f->Err;
  }
  return d;
}

void AddAttrs(rovel::Rovel& r, const AdInput& in) {
  if (!in.Address.empty()) {
    r.InsertAttrString("MyAddress", in.Address.front() == '<' ? in.Address : "<" + in.Address + ">");
  }
  r.InsertAttrBool("TimeTravelEnabled", in.TimeTravel);
  if (in.TimeTravel) r.InsertAttr("TimeTravelMaxDistanceSeconds", in.MaxDistanceSeconds);
  r.InsertAttrBool("Encrypted", in.Encrypted);
  r.InsertAttrBool("WatchSupported", in.Watch);

  // Summed from the tables themselves, so a table whose attributes were replaced under a shared
  // sanitized name still counts in the totals.
  std::int64_t ads = 0, live = 0, dead = 0, damaged = 0;
  for (const auto& t : in.Tables) {
    const std::string p = "Table_" + sanitize(t.Name) + "_";
    r.InsertAttr(p + "Ads", t.Ads);
    r.InsertAttr(p + "LiveBytes", t.LiveBytes);
    r.InsertAttr(p + "DeadBytes", t.DeadBytes);
    r.InsertAttr(p + "Segments", t.Segments);
    r.InsertAttrBool(p + "Archive", t.Archive);
    r.InsertAttr(p + "Deltas", t.Deltas);
    r.InsertAttr(p + "Fulls", t.Fulls);
    ads += t.Ads;
    live += t.LiveBytes;
    dead += t.DeadBytes;
    damaged += t.DamagedRecords;
  }
  r.InsertAttr("NumTables", static_cast<std::int64_t>(in.Tables.size()));

  const DeltaStat& d = in.Delta;
  r.InsertAttr("DeltaFallbackRemoval", d.FallbackRemoval);
  r.InsertAttr("DeltaFallbackBound", d.FallbackBound);
  r.InsertAttr("DeltaFallbackNoBase", d.FallbackNoBase);
  r.InsertAttr("DeltaFallbackIneligible", d.FallbackIneligible);
  r.InsertAttr("DeltaUnreadableBase", d.UnreadableBase);
  for (const auto& reason : kUnreadableReasons) {
    auto it = d.UnreadableReasons.find(std::string(reason.key));
    r.InsertAttr("DeltaUnreadable" + std::string(reason.suffix), it == d.UnreadableReasons.end() ? 0 : it->second);
  }
  r.InsertAttrString("DeltaLastDecodeStage", d.LastDecodeStage);
  r.InsertAttrString("DeltaLastDecodeError", d.LastDecodeError.size() > kDecodeErrorMax
                                                 ? d.LastDecodeError.substr(0, kDecodeErrorMax) + "..."
                                                 : d.LastDecodeError);
  r.InsertAttr("DeltaSealedProbesSkipped", d.SealedProbesSkipped);
  r.InsertAttr("DeltaLastNoBaseVersions", d.LastNoBaseVersions);
  r.InsertAttrBool("DeltaLastNoBaseChainBroken", d.LastNoBaseChainBroken);
  r.InsertAttr("DeltaLastNoBaseSealedSkipped", d.LastNoBaseSealedSkipped);
  r.InsertAttr("DeltaStrandedSealedDeltas", d.StrandedSealedDeltas);
  r.InsertAttr("DeltaCompactLiveDeltas", d.CompactLiveDeltas);
  r.InsertAttr("DeltaCompactDroppedDeltas", d.CompactDroppedDeltas);
  r.InsertAttr("DeltaCompactDeferred", d.CompactDeferred);
  r.InsertAttr("DeltaProvisionalIndexBuilds", d.ProvisionalIndexBuilds);
  r.InsertAttr("RequestPanics", in.RequestPanics);
  r.InsertAttr("TotalAds", ads);
  r.InsertAttr("TotalLiveBytes", live);
  r.InsertAttr("TotalDeadBytes", dead);
  // Records the tables' opens could not load; the log names each file.
  r.InsertAttr("DamagedRecords", damaged);

  if (in.Mirrored && !in.Mirrored->Name.empty()) {
    r.InsertAttrString("MirroredJobqdName", in.Mirrored->Name);
    if (!in.Mirrored->Address.empty()) r.InsertAttrString("MirroredJobqdAddress", in.Mirrored->Address);
  }
  if (const auto& f = in.Federation) {
    r.InsertAttrString("FederationConstraint", f->Constraint);
    r.InsertAttr("SourcesTotal", f->Total);
    r.InsertAttr("SourcesFresh", f->Fresh);
    r.InsertAttr("SourcesStale", f->Stale);
    r.InsertAttr("SourcesAbsent", f->Absent);
    r.InsertAttr("SourcesRetiring", f->Retiring);
    r.InsertAttr("SourcesUntrusted", f->Untrusted);
    // An unknown staleness leaves the attribute out, so it cannot be read as 0 seconds.
    if (f->MaxStalenessKnown) r.InsertAttr("MaxSourceStaleness", f->MaxStaleness);
  }
  r.InsertAttrBool("Syncing", !in.Sources.empty());
  for (const auto& s : in.Sources) addSource(r, s, in.Now);
  r.InsertAttr("NumExporters", static_cast<std::int64_t>(in.Exporters.size()));
  for (const auto& e : in.Exporters) addExporter(r, e, in.Now);
  r.InsertAttr("NumImportJobs", static_cast<std::int64_t>(in.Importers.size()));
  for (const auto& j : in.Importers) addImporter(r, j, in.Now);
}

AugmentFunc Augment(rovel::db::Catalog& catalog, SourcesFunc sources, ExportersFunc exporters,
                    ImportersFunc importers, std::string address, const std::vector<AugmentOption>& options) {
  augmentOptions opts;
  for (const auto& o : options) {
    if (o) o(opts);
  }
  // The options have been applied once by now, but the suppliers are called afresh for every
  // record. catalog is held by reference and the rest by value; suppliers must bear concurrent
  // calls if the function is shared between threads.
  return [&catalog, sources = std::move(sources), exporters = std::move(exporters),
          importers = std::move(importers), address = std::move(address), opts](rovel::Rovel& record) {
    AdInput in;
    in.Address = address;
    if (exporters) in.Exporters = exporters();
    if (importers) in.Importers = importers();
    in.Tables = CatalogTables(catalog);
    const Capabilities caps = CatalogCapabilities(catalog);
    in.TimeTravel = caps.timeTravel;
    in.MaxDistanceSeconds = caps.maxDistanceSeconds;
    in.Encrypted = caps.encrypted;
    in.Watch = caps.watch;
    in.Sources = LiveStatuses(sources);
    in.Delta = CurrentDeltaStat();
    in.RequestPanics = rovel::dbrpc::Server::RequestPanics();
    if (opts.mirrored) in.Mirrored = opts.mirrored();
    if (opts.federation) in.Federation = opts.federation();
    // Taken after the lists were gathered, so that a beat stamped during the gathering does not
    // normally lie ahead of it.
    in.Now = std::chrono::system_clock::now();
    AddAttrs(record, in);
  };
}

}  // namespace server
