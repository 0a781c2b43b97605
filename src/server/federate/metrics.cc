/*
 * Builds the hub's metric set and presents it as one collector, with Describe and Collect both
 * walking the list from members(). The two setters each take a complete picture, not a change:
 * they delete the series of keys that are gone, then set a value for each key given. To know what
 * is gone, each remembers the keys it last published, under a mutex of its own. A caller that
 * passes only part of the sources or streams would thus remove the others from the output.
 */
#include "server/federate/metrics.h"

namespace federate {

namespace {

// Puts the metrics under one common prefix. The help texts refer to each other by the short name
// given here, such as dedup_probes_total, so a rename has to be followed there.
metrics::Opts opts(std::string name, std::string help) {
  return metrics::Opts{"velmardb", "federate", std::move(name), std::move(help)};
}

// Label values are matched to these names by position. The setters below pass the table first and
// the jobqd second; as both are strings, a swap would compile and put each value under the wrong
// label.
const std::vector<std::string> kTableJobqd{"table", "jobqd"};
const std::vector<std::string> kTableJobqdKind{"table", "jobqd", "kind"};

}  // namespace

// A metric added here must also be added to members(), or it counts without being reported. Some
// counters are meant to be read together: 12 probe segments over 4 probes means 3 segments a
// probe, and the run time and the wait for a slot are kept apart, so a probe's full delay is their
// sum. rejected_spokes_total counts per discovery pass, not per spoke: with a pass every 60 s, one
// ad that stays mismatched adds 60 an hour.
Metrics::Metrics()
    : EventsApplied(opts("events_applied_total",
                         "Replicated changes written to the hub, by table, source AP and kind (upsert or delete)."),
                    kTableJobqdKind),
      IdenticalSkips(opts("identical_skips_total",
                          "Catch-up upserts not written because the hub already held an identical row, by table and "
                          "source AP."),
                     kTableJobqd),
      Resets(opts("resets_total",
                  "Full replays (Reset) received from spokes, by table and source AP. Every spoke restart causes one "
                  "per mutable table; an archive only after an unclean one."),
             kTableJobqd),
      DedupHits(opts("dedup_hits_total",
                     "Archive records dropped during catch-up because the hub already held one with the same "
                     "identity, by table and source AP."),
                kTableJobqd),
      MissingIdentity(opts("missing_identity_total",
                           "Archive records appended without a dedup check because they lack GlobalJobId (or, for "
                           "epochs, RunInstanceID), by table and source AP."),
                      kTableJobqd),
      PhantomDeletes(opts("phantom_deletes_total",
                          "Hub rows deleted at the end of a Reset replay because the spoke no longer has them, by "
                          "table and source AP."),
                     kTableJobqd),
      Undecodable(opts("undecodable_total",
                       "Replicated upserts whose ad could not be decoded, by table and source AP. A mutable table "
                       "keeps the row it holds for the key; an archive skips the record."),
                  kTableJobqd),
      BelowRetention(opts("below_retention_total",
                          "Archive records of a Reset replay not appended because they are older than anything the "
                          "hub's capped archive still holds for that AP (the cap already dropped them), by table and "
                          "source AP."),
                     kTableJobqd),
      TooDeep(opts("too_deep_total",
                   "Archive records not appended because a value in them nests deeper than the hub can store, by "
                   "table and source AP. The refusal is permanent, so the record is skipped rather than failing the "
                   "session."),
              kTableJobqd),
      RejectedSpokes(opts("rejected_spokes_total",
                          "Spoke ads not paired with a jobqd, by reason (host_mismatch, ha_tie); counted per "
                          "discovery pass."),
                     {"reason"}),
      Retired(opts("retired_total", "Sources retired (rows deleted from the hub's mutable tables).")),
      SourceStaleness(opts("source_staleness_seconds",
                           "Upper bound on how far the hub's copy of each AP is behind its jobqd. Absent while "
                           "unknown."),
                      {"jobqd"}),
      SourcesByState(opts("sources", "Federated sources by state."), {"state"}),
      StreamConnected(opts("stream_connected",
                           "1 while a watch session is open for this table of this AP, 0 otherwise."),
                      kTableJobqd),
      StreamSynced(opts("stream_synced",
                        "1 while this table's stream has finished its catch-up and is live, 0 while it is catching "
                        "up or not connected. A stream stuck at 0 is replicating nothing durably, however many "
                        "records it applies, because an archive commits its cursor only once catch-up completes; "
                        "source_staleness_seconds cannot see this, and neither can the source's state, which is "
                        "measured on the mutable streams alone."),
                   kTableJobqd),
      StreamStalled(opts("stream_stalled_sessions",
                         "Consecutive watch sessions for this table of this AP that ended having neither reached "
                         "Synced nor advanced the cursor, so the next session replays their work. 0 is healthy; a "
                         "number that keeps climbing is a stream that reconnects forever and replicates nothing "
                         "durably."),
                    kTableJobqd),
      DedupProbes(opts("dedup_probes_total",
                       "Queries the archive sinks made against the hub's archive to deduplicate a catch-up, by "
                       "table, source AP and kind: tail (one per catch-up batch, standing for the whole batch), "
                       "record (one per record checked individually), identity_set (one scan of the AP's identities "
                       "for a long replay)."),
                  kTableJobqdKind),
      DedupProbeSeconds(opts("dedup_probe_seconds_total",
                             "Time spent running dedup probes, by table, source AP and kind, excluding the wait for "
                             "a probe slot."),
                        kTableJobqdKind),
      DedupProbeWaitSeconds(opts("dedup_probe_wait_seconds_total",
                                 "Time dedup probes waited for one of the hub's probe slots, by table, source AP and "
                                 "kind. The hub runs only a few probes at once so that catch-up cannot starve user "
                                 "queries; time here is catch-up waiting its turn."),
                            kTableJobqdKind),
      DedupProbeSegments(opts("dedup_probe_segments_total",
                              "Archive segments dedup probes walked or consulted the index of (not ruled out by zone "
                              "maps), by table, source AP and kind. Divided by dedup_probes_total, the segments one "
                              "probe touches."),
                         kTableJobqdKind),
      DedupProbeRecords(opts("dedup_probe_records_total",
                             "Archive records dedup probes visited (index candidates or walked records, each "
                             "verified against the probe), by table, source AP and kind."),
                        kTableJobqdKind) {}

// The pointers refer into this object, so they are valid only as long as it lives. The order here
// is the order in which descriptions and samples are appended.
std::vector<const metrics::Collector*> Metrics::members() const {
  return {&EventsApplied,     &IdenticalSkips,        &Resets,          &DedupHits,
          &MissingIdentity,   &PhantomDeletes,        &Undecodable,     &BelowRetention,
          &TooDeep,           &DedupProbes,           &DedupProbeSeconds, &DedupProbeWaitSeconds,
          &DedupProbeSegments, &DedupProbeRecords,    &RejectedSpokes,  &Retired,
          &SourceStaleness,   &SourcesByState,        &StreamConnected, &StreamSynced,
          &StreamStalled};
}

// Appends to out and clears nothing. It walks the same list as Collect, so the metrics that give
// samples are those that were described.
void Metrics::Describe(std::vector<metrics::DescPtr>& out) const {
  for (const auto* m : members()) m->Describe(out);
}

// Takes neither of the setters' mutexes, so a collection can fall between two updates of one
// setStaleness or setStreams call.
void Metrics::Collect(std::vector<metrics::Sample>& out) const {
  for (const auto* m : members()) m->Collect(out);
}

// A source whose staleness is unknown must be left out of m, which makes its series absent instead
// of zero. If ap1 and ap2 were published and m holds ap2 = 4 and ap3 = 7, ap1 is deleted, ap2
// becomes 4 and ap3 is added. An empty map removes them all.
void Metrics::setStaleness(const std::map<std::string, double>& m) {
  // Held to the end, so that two calls cannot mix their deletions and updates and leave
  // stalenessJobqds out of step with the gauge.
  std::lock_guard l(stalenessMu);
  for (auto it = stalenessJobqds.begin(); it != stalenessJobqds.end();) {
    if (m.count(*it)) {
      ++it;
      continue;
    }
    // Has to come before the erase, which destroys the name that it points to.
    SourceStaleness.Delete({*it});
    // erase returns the next element; this is why the loop header does not advance the iterator.
    it = stalenessJobqds.erase(it);
  }
  for (const auto& [name, seconds] : m) {
    SourceStaleness.WithLabelValues({name})->Set(seconds);
    stalenessJobqds.insert(name);
  }
}

// Works like setStaleness, with a table and jobqd pair as the key and three gauges for each. A
// stream that is in m but not connected reports 0, whereas one missing from m has no series at
// all.
void Metrics::setStreams(const std::map<streamKey, tolvansyncStatus>& m) {
  std::lock_guard l(streamsMu);
  for (auto it = streams.begin(); it != streams.end();) {
    if (m.count(*it)) {
      ++it;
      continue;
    }
    // The three gauges share one set of remembered keys, so all three are deleted before the key
    // is forgotten. One left out would go on showing its last value, since no later call would
    // find the key again.
    StreamConnected.Delete({it->table, it->jobqd});
    StreamSynced.Delete({it->table, it->jobqd});
    StreamStalled.Delete({it->table, it->jobqd});
    it = streams.erase(it);
  }
  for (const auto& [key, st] : m) {
    StreamConnected.WithLabelValues({key.table, key.jobqd})->Set(st.Connected ? 1 : 0);
    StreamSynced.WithLabelValues({key.table, key.jobqd})->Set(st.Synced ? 1 : 0);
    StreamStalled.WithLabelValues({key.table, key.jobqd})->Set(static_cast<double>(st.StalledSessions));
    // Does nothing for a key already known; a new one is remembered so that a later call can
    // delete its series.
    streams.insert(key);
  }
}

// Shared because the manager keeps the set and hands the same one to each hub's configuration, so
// the counters run on when a hub is replaced.
std::shared_ptr<Metrics> NewMetrics() { return std::make_shared<Metrics>(); }

}  // namespace federate
