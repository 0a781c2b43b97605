// The state pass, the sources table and the row counts of the hub's sources.
#include "server/federate/source_state.h"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "rovel/db/archive.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/record.h"
#include "server/federate/discovery.h"
#include "server/federate/hub_key.h"
#include "server/federate/literals.h"
#include "server/federate/log.h"
#include "server/federate/metrics.h"

namespace federate {

namespace {

// The cap on each term of the staleness sum (100 years of 365 days), so
// that a hostile heartbeat cannot overflow it.
constexpr std::int64_t kTermCap = 3'153'600'000;
// Counts as the heartbeat interval when the row has none, or one that is not above 0: an age of 10
// and a lag of 3 then give 10 + 3 + 5 = 18.
constexpr std::int64_t kDefaultInterval = 5;
// A steady source's row is rewritten this often.
constexpr std::chrono::seconds kRewriteEvery(60);

// The prefix is joined to suffixes such as FilePresent and LagSeconds to read the heartbeat's
// attributes; the name goes into the reason text.
struct heartbeatStream {
  std::string_view prefix;
  std::string_view name;
};
// The order here is the order in which problems are listed in the reason. unmeasuredOf also
// compares the prefix with "JobQueue", so a rename has to be made in both places.
constexpr heartbeatStream kHeartbeatStreams[] = {
    {"JobQueue", "job queue log"},
    {"History", "history file"},
    {"Epoch", "epoch history file"},
};

std::string cat(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

// Adds the heartbeat's age, the lag it reported and one heartbeat interval. With an age of 10, a
// lag of 3 and an interval of 7 the result is 20. When the second value is false the first means
// nothing.
std::pair<std::int64_t, bool> stalenessOf(const rovel::Rovel& row, Time now) {
  auto received = row.EvaluateAttrInt("HubReceivedTime");
  auto lag = row.EvaluateAttrInt("SpokeLagSeconds");
  // A missing attribute and one that is not an integer both end here, so a lag of 2.5 counts as
  // not measured rather than being rounded.
  if (!received || !lag || *lag < 0) return {0, false};
  std::int64_t interval = row.EvaluateAttrInt("HeartbeatIntervalSeconds").value_or(0);
  if (interval <= 0) interval = kDefaultInterval;
  const std::int64_t nowSecs = unixSeconds(now);
  // A receipt time in the future would make the age negative; returning here is also what keeps
  // the unsigned subtraction below from wrapping.
  if (nowSecs < *received) return {0, false};
  // nowSecs >= received, so the difference fits an unsigned 64-bit value.
  const std::uint64_t age = static_cast<std::uint64_t>(nowSecs) - static_cast<std::uint64_t>(*received);
  // The cap is applied while the age is still unsigned. A receipt time near the lowest 64-bit
  // value gives an age above the signed range, which a cast made first would turn negative.
  const std::int64_t ageTerm =
      age > static_cast<std::uint64_t>(kTermCap) ? kTermCap : static_cast<std::int64_t>(age);
  // Each term is at most 3,153,600,000, so the sum is at most 9,460,800,000 and fits with room to
  // spare.
  return {ageTerm + std::min(*lag, kTermCap) + std::min(interval, kTermCap), true};
}

// Gives an empty string exactly when stalenessOf would report a known value, so the two must be
// changed together.
std::string unmeasuredOf(const rovel::Rovel& row, Time now) {
  auto received = row.EvaluateAttrInt("HubReceivedTime");
  if (!received) return "no live heartbeat received yet";
  if (auto lag = row.EvaluateAttrInt("SpokeLagSeconds")) {
    if (*lag < 0) return "the spoke's heartbeat carries a negative lag";
    if (unixSeconds(now) < *received) return "the hub's clock is behind the last heartbeat's receipt time";
    return "";
  }
  // Reached with a receipt time but no integer lag; from here on the per-stream attributes have to
  // explain why.
  std::vector<std::string> problems;
  for (const auto& s : kHeartbeatStreams) {
    auto present = row.EvaluateAttrBool(cat(s.prefix, "FilePresent"));
    // A stream that does not say whether its file exists is treated as if it did; an explicit
    // false is needed to skip the catch-up check.
    if (!present || *present) {
      // The mere presence of CaughtUp counts, whatever its value: EpochCaughtUp = 0 without
      // EpochLagSeconds is still reported as a problem.
      if (row.Lookup(cat(s.prefix, "CaughtUp")) && !row.EvaluateAttrInt(cat(s.prefix, "LagSeconds"))) {
        auto err = row.EvaluateAttrString(cat(s.prefix, "LastError"));
        if (err && !err->empty())
          problems.push_back("syncing the " + std::string(s.name) + " fails: " + *err);
        else
          problems.push_back("the " + std::string(s.name) + " has not been caught up since the spoke started");
      }
    } else if (s.prefix == "JobQueue") {
      // A missing history or epoch history file falls through without a word, since this branch is
      // for the job queue log alone.
      problems.emplace_back("the job queue log does not exist");
    }
  }
  if (problems.empty()) return "the spoke's heartbeat carries no measured lag";
  std::string out = "the spoke cannot measure its lag: ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i) out += "; ";
    out += problems[i];
  }
  return out;
}

// Builds a record whose attributes keep the order they were added in.
struct rowBuilder {
  // Filled in call order and moved into the finished record at the end of sourceRow, after which
  // the builder must not be used again.
  std::vector<rovel::ast::AssignmentPtr> attrs;
  // Does not look for an earlier attribute of the same name, so callers have to add each name
  // once.
  void add(std::string name, rovel::ast::ExprPtr v) {
    attrs.push_back(std::make_shared<rovel::ast::AttributeAssignment>(std::move(name), std::move(v)));
  }
  void str(std::string name, std::string v) { add(std::move(name), std::make_shared<rovel::ast::StringLiteral>(std::move(v))); }
  void integer(std::string name, std::int64_t v) {
    add(std::move(name), std::make_shared<rovel::ast::IntegerLiteral>(v));
  }
  void boolean(std::string name, bool v) { add(std::move(name), std::make_shared<rovel::ast::BooleanLiteral>(v)); }
  // The epoch stands for "never" and is left out of the row; timeAttr turns the missing attribute
  // back into the epoch on restore.
  void time(std::string name, Time t) {
    if (t != Time{}) integer(std::move(name), unixSeconds(t));
  }
  void nonEmpty(std::string name, const std::string& v) {
    if (!v.empty()) str(std::move(name), v);
  }
};

// The reverse of rowBuilder::time. A missing, non-integer, zero or negative value becomes the
// epoch, so RetiringSince = -5 does not make a source retiring.
Time timeAttr(const rovel::Rovel& r, std::string_view name) {
  return fromUnixSeconds(r.EvaluateAttrInt(name).value_or(0));
}

}  // namespace

// ---- plain values ----

std::int64_t unixSeconds(Time t) {
  // floor rounds towards the past also before 1970, where duration_cast would round towards zero:
  // half a second before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Time fromUnixSeconds(std::int64_t secs) {
  // The largest whole second the clock's own duration can hold. Converting a greater value to the
  // finer unit would overflow, so it is refused before the conversion.
  constexpr std::int64_t kMax = std::chrono::duration_cast<std::chrono::seconds>(Time::duration::max()).count();
  if (secs <= 0 || secs > kMax) return Time{};
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs)));
}

// sourceRow writes columns under these prefixes and loadSources reads the row counts back through
// them, so changing one leaves the counts in stored rows unread. The views point at literals and
// stay valid.
std::string_view rowPrefix(std::string_view table) {
  if (table == "jobs") return "Jobs";
  if (table == "history") return "History";
  if (table == "syncstatus") return "SyncStatus";
  if (table == "job_metrics") return "JobMetrics";
  if (table == "epoch_history") return "EpochHistory";
  // Callers take the empty view as a sign to skip the table's columns.
  return {};
}

std::string missingTableError(std::string_view table) {
  std::string out = "the spoke has no " + std::string(table) + " table";
  if (table == "job_metrics") out += " (VELMARDB_JOB_METRICS is not enabled on it)";
  if (table == "epoch_history") out += " (it does not sync an epoch history file)";
  return out;
}

bool sameRow(const rovel::ast::RovelPtr& a, const rovel::ast::RovelPtr& b) {
  // Settles the null cases before a view is made: two nulls are equal, one null is not equal to a
  // row.
  if (!a || !b) return !a && !b;
  auto va = rovel::Rovel::NewView(a);
  auto vb = rovel::Rovel::NewView(b);
  return rovel::Rovel::Equal(va.get(), vb.get());
}

// The emptiness test has to come first, because front() on an empty view is undefined.
bool rowKeyUsable(std::string_view key) { return !key.empty() && key.front() != '\0'; }

// writeSourceRow calls this twice: once with full false for a row to compare with the last one
// written, and once with full true for the row it stores. The staleness and known arguments have
// no effect when full is false.
rovel::ast::RovelPtr sourceRow(const source& s, const NameList& tables, const streamStatuses& statuses,
                               std::string_view state, std::string_view reason, std::int64_t staleness,
                               bool known, bool full) {
  rowBuilder b;
  b.str("JobqdName", s.jobqd);
  b.str("State", std::string(state));
  b.nonEmpty("Reason", std::string(reason));
  // These values move as time passes. In the stable row they would make nearly each comparison
  // fail and defeat the limit on rewrites.
  if (full) {
    // An unknown staleness is left out; writing its 0 would read as a perfectly current source.
    if (known) b.integer("StalenessSeconds", staleness);
    b.time("LastSeen", later(s.lastContact, s.lastCollectorSeen));
    b.time("LastCollectorSeen", s.lastCollectorSeen);
    b.time("LastContact", s.lastContact);
  }
  // Unlike the sighting times, these two belong to the stable part, so a new reset or a change of
  // retirement is written at once.
  b.time("LastReset", s.lastReset);
  b.time("RetiringSince", s.retiringSince);
  b.nonEmpty("SpokeAddress", s.spokeAddress);
  b.nonEmpty("SpokeName", s.spokeName);
  b.nonEmpty("SpokeVersion", s.spokeVersion);
  b.nonEmpty("SpokeRovelVersion", s.spokeRovelVersion);
  b.boolean("Static", s.isStatic);

  NameList sorted = tables;
  std::sort(sorted.begin(), sorted.end());
  // unique drops adjacent repeats only, hence the sort before it. A table configured twice would
  // otherwise get its columns twice.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Stands in for a table without a runner, whose Connected and Synced columns are then written as
  // false instead of being left out.
  const tolvansync::Status none;
  for (const auto& t : sorted) {
    const std::string_view p = rowPrefix(t);
    if (p.empty()) continue;
    auto it = statuses.find(t);
    const tolvansync::Status& st = it == statuses.end() ? none : it->second;
    b.boolean(cat(p, "Connected"), st.Connected);
    b.boolean(cat(p, "Synced"), st.Synced);
    b.time(cat(p, "SyncedAt"), st.SyncedAt);
    // The fixed text replaces whatever error the stream reported, and the Missing column appears
    // only in this case.
    if (st.SourceMissing) {
      b.boolean(cat(p, "Missing"), true);
      b.str(cat(p, "LastError"), missingTableError(t));
    } else {
      b.nonEmpty(cat(p, "LastError"), st.LastError);
    }
    // A count of 0 is written; a missing Rows column means that no count is held for the table.
    if (auto r = s.rows.find(t); r != s.rows.end()) b.integer(cat(p, "Rows"), r->second);
  }
  return std::make_shared<rovel::ast::Rovel>(std::move(b.attrs));
}

// ---- the hub's measures ----

std::pair<std::int64_t, bool> Hub::staleness(const rovel::ast::RovelPtr& row, Time now) {
  if (!row) return {0, false};
  // The view is a temporary that lives until the end of the full expression, so the reference
  // passed on is valid throughout the call.
  return stalenessOf(*rovel::Rovel::NewView(row), now);
}

std::string Hub::unmeasuredReason(const rovel::ast::RovelPtr& row, Time now) {
  // Kept apart from "no live heartbeat received yet", which is for a row that exists but has no
  // receipt time.
  if (!row) return "no heartbeat received yet";
  return unmeasuredOf(*rovel::Rovel::NewView(row), now);
}

// The first matching rule wins, so the order is part of the meaning: retirement, the AP set,
// trust, the spoke's address, staleness, and last the streams.
std::pair<std::string, std::string> Hub::stateOf(const source& s, const streamStatuses& statuses,
                                                 std::int64_t stale, bool known, const std::string& unmeasured,
                                                 std::int64_t freshSecs) const {
  auto out = [](std::string_view state, std::string reason) {
    return std::make_pair(std::string(state), std::move(reason));
  };
  if (s.retiring()) return out(kStateRetiring, "left the AP set; rows are deleted when the retirement delay passes");
  // Restored sources start outside the set, so before a discovery has finished inSet says nothing
  // and the rule must not apply.
  if (discoveryDone && !s.inSet) return out(kStateAbsent, "not in the AP set at the last discovery; rows kept");
  // Tested ahead of the address, so a source that has an address can still be untrusted.
  if (!s.unverified.empty()) return out(kStateUntrusted, s.unverified);
  if (s.spokeAddress.empty()) {
    if (!s.untrusted.empty()) return out(kStateUntrusted, s.untrusted);
    if (!s.declined.empty()) return out(kStateAbsent, s.declined);
    return out(kStateAbsent, "no spoke advertises MirroredJobqdName for this jobqd");
  }
  if (!known) return out(kStateStale, unmeasured.empty() ? "no heartbeat received yet" : unmeasured);
  // A staleness equal to the threshold is still fresh: with 60, 60 passes and 61 does not. The
  // text holds the threshold and not the current value, because a number that changed at each pass
  // would cause a log line and a row write each time.
  if (stale > freshSecs) return out(kStateStale, fmt::format("staleness exceeds {}s", freshSecs));
  // Archive streams never make a source stale.
  for (const auto& t : tables) {
    if (isArchiveTable(t)) continue;
    auto it = statuses.find(t);
    if (it == statuses.end()) return out(kStateStale, "the " + t + " stream is not running");
    // Synced alone decides; Connected merely picks the wording for a stream that is not synced.
    // The first such table in configured order supplies the reason.
    if (it->second.Synced) continue;
    if (it->second.Connected) return out(kStateStale, "the " + t + " stream is catching up");
    return out(kStateStale, "the " + t + " stream is not connected");
  }
  return out(kStateFresh, "");
}

// Remembers the last logged pair in the source itself, so a state that holds over many passes is
// logged once. A new reason under the same state is logged again.
void Hub::logSourceState(source& s, const std::string& state, const std::string& reason) {
  if (state == s.loggedState && reason == s.loggedReason) return;
  const std::string was = std::exchange(s.loggedState, state);
  s.loggedReason = reason;
  constexpr std::string_view msg = "federate: source state";
  // Takes the optional keys as a pack, so that "was" and "reason" are left out when empty instead
  // of being logged with empty values.
  auto emit = [&](const auto&... kv) {
    if (state == kStateFresh)
      logInfo(log, msg, "jobqd", s.jobqd, "state", state, kv...);
    else
      logWarn(log, msg, "jobqd", s.jobqd, "state", state, kv...);
  };
  if (!was.empty() && !reason.empty())
    emit("was", was, "reason", reason);
  else if (!was.empty())
    emit("was", was);
  else if (!reason.empty())
    emit("reason", reason);
  else
    emit();
}

// Compares each runner with what the previous call saw and then stores the new values, so a call
// consumes the change. An extra call between passes would hide a contact from the next pass.
bool Hub::observeRunners(source& s) {
  bool contact = false;
  for (auto& [table, h] : s.runners) {
    if (!h || !h->runner) continue;
    const tolvansync::Status st = h->runner->Status();
    // A session that opened and closed between two passes still counts, through its changed
    // session count or event time.
    if (st.Connected || st.Sessions != h->seenSessions || st.LastEvent != h->seenEvent) contact = true;
    h->seenSessions = st.Sessions;
    h->seenEvent = st.LastEvent;
  }
  return contact;
}

// The run's start is a lower limit on the sighting. A source last seen a month ago is unseen for
// one hour if the hub started an hour ago, so a restart does not retire it at once.
std::chrono::nanoseconds Hub::unseenFor(const source& s, Time now) const {
  const Time seen = later(later(s.lastContact, s.lastCollectorSeen), runStart);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - seen);
}

// False as long as a runner has neither had a session nor recorded an error. A source without
// runners gives true.
bool Hub::attempted(const source& s) const {
  for (const auto& [table, h] : s.runners) {
    if (!h || !h->runner) continue;
    const tolvansync::Status st = h->runner->Status();
    if (st.Sessions <= 0 && st.LastErrorTime == Time{}) return false;
  }
  return true;
}

// ---- the state pass ----

void Hub::refreshState() {
  // One reading of the clock serves the whole pass, so the contact times, staleness and row times
  // agree with each other.
  const Time t = now();
  for (auto& [key, s] : sources)
    if (observeRunners(s)) s.lastContact = t;

  if (discoveryDone) {
    // logRetire can remove the source from the map, which would break a loop running over it. The
    // keys are copied and each is looked up again.
    std::vector<std::string> keys;
    keys.reserve(sources.size());
    for (const auto& [key, s] : sources) keys.push_back(key);
    for (const auto& key : keys) {
      auto it = sources.find(key);
      if (it == sources.end()) continue;
      const source& s = it->second;
      // A copy, since s refers into the map entry that logRetire may erase while it still needs
      // the name.
      const std::string name = s.jobqd;
      if (s.retiring()) {
        if (t - s.retiringSince >= cfg.RetireAfter)
          (void)logRetire(name, "retiring since " + base::FormatRFC3339(unixSeconds(s.retiringSince)));
      } else if (!s.inSet && unseenFor(s, t) >= cfg.RetireAfter && attempted(s)) {
        (void)logRetire(name, "unseen since " +
                                  base::FormatRFC3339(unixSeconds(later(s.lastContact, s.lastCollectorSeen))));
      }
    }
  }

  auto sum = std::make_shared<server::Federation>();
  sum->Constraint = cfg.Discovery ? cfg.Discovery->Constraint() : std::string();
  std::map<std::string, std::int64_t> counts;
  // Starting each state at 0 resets the gauge of a state that no source is in any more.
  for (auto st : {kStateFresh, kStateStale, kStateAbsent, kStateUntrusted, kStateRetiring}) counts[std::string(st)] = 0;
  std::map<std::string, double> stalenessMap;
  std::map<streamKey, tolvansyncStatus> streams;

  std::shared_ptr<rovel::db::DB> heartbeats;
  if (std::find(tables.begin(), tables.end(), "syncstatus") != tables.end())
    if (auto it = hub.mutables.find("syncstatus"); it != hub.mutables.end()) heartbeats = it->second;

  std::map<std::string, Time, std::less<>> resets;
  {
    // The times are copied under the lock and used after its release, so the lock is not held
    // during the lookups and writes that follow.
    std::lock_guard l(resetMu);
    resets = resetTimes;
  }

  const std::int64_t fresh = freshSeconds();
  std::vector<pendingRow> pending;
  pending.reserve(sources.size());
  for (auto& [key, s] : sources) {
    // A reset time only moves forward; an older entry in the map leaves the source's own value
    // alone.
    if (auto r = resets.find(key); r != resets.end() && r->second > s.lastReset) s.lastReset = r->second;

    rovel::ast::RovelPtr row;
    if (heartbeats)
      if (auto found = heartbeats->LookupRovel(HubKey(s.jobqd, "status")); found && *found) row = *found;
    std::pair<std::int64_t, bool> bound{0, false};
    if (row) {
      bound = staleness(row, t);
      auto view = rovel::Rovel::NewView(row);
      // A heartbeat without the attribute keeps the version learned earlier.
      if (auto v = view->EvaluateAttrString("SpokeVersion")) s.spokeVersion = *v;
      if (auto v = view->EvaluateAttrString("SpokeRovelVersion")) s.spokeRovelVersion = *v;
    }

    pendingRow p;
    // The pointer stays valid because no source is added or removed between here and the write
    // loop at the end.
    p.src = &s;
    for (auto& [table, h] : s.runners) {
      if (!h || !h->runner) continue;
      // A single copy of the status feeds the metrics, the state and the row, so that they cannot
      // disagree within a pass.
      const tolvansync::Status st = h->runner->Status();
      streams[streamKey{table, s.jobqd}] = tolvansyncStatus{st.Connected, st.Synced, st.StalledSessions};
      p.statuses[table] = st;
    }

    const std::string unmeasured = bound.second ? std::string() : unmeasuredReason(row, t);
    auto [state, reason] = stateOf(s, p.statuses, bound.first, bound.second, unmeasured, fresh);
    logSourceState(s, state, reason);

    counts[state]++;
    sum->Total++;
    if (state == kStateFresh) sum->Fresh++;
    if (state == kStateStale) sum->Stale++;
    if (state == kStateAbsent) sum->Absent++;
    if (state == kStateUntrusted) sum->Untrusted++;
    if (state == kStateRetiring) sum->Retiring++;

    // A retiring source is kept out of the gauges and the maximum, though its own row still shows
    // its staleness.
    if (bound.second && state != kStateRetiring) {
      stalenessMap[s.jobqd] = static_cast<double>(bound.first);
      if (!sum->MaxStalenessKnown || bound.first > sum->MaxStaleness) {
        sum->MaxStaleness = bound.first;
        sum->MaxStalenessKnown = true;
      }
    }
    p.state = std::move(state);
    p.reason = std::move(reason);
    p.staleness = bound.first;
    p.known = bound.second;
    pending.push_back(std::move(p));
  }

  metrics->setStreams(streams);
  for (const auto& [state, n] : counts) metrics->SourcesByState.WithLabelValues({state})->Set(static_cast<double>(n));
  metrics->setStaleness(stalenessMap);
  // Published once complete; sum is moved from and must not be used below.
  summary.store(std::move(sum));

  // The rows come last, so a slow or failing commit does not hold back this pass's metrics and
  // summary.
  for (auto& p : pending) writeSourceRow(*p.src, p.statuses, p.state, p.reason, p.staleness, p.known, t);
}

// ---- the sources table ----

void Hub::writeSourceRow(source& s, const streamStatuses& statuses, const std::string& state,
                         const std::string& reason, std::int64_t stale, bool known, Time t) {
  if (!hub.sources) return;
  // Built first and compared, so that an unchanged source costs no transaction within the rewrite
  // period.
  auto stable = sourceRow(s, tables, statuses, state, reason, stale, known, false);
  if (s.lastStable && sameRow(s.lastStable, stable)) {
    const auto since = t - s.lastWrite;
    // A clock that stepped back rewrites the row at once.
    if (since >= Time::duration::zero() && since < kRewriteEvery) return;
  }
  // The key is lower-cased while JobqdName inside the row keeps its spelling, so case variants
  // share one row.
  const std::string key = foldName(s.jobqd);
  if (!rowKeyUsable(key)) {
    // Such a row would land among the table's own records and never be
    // restored. Refused like a failed write, but remembered as written so
    // that the warning comes once a minute, not at every pass.
    logWarn(log, "federate: writing federation_sources row failed", "jobqd", s.jobqd, "err",
            "federate: a jobqd name that is empty or begins with a NUL byte cannot key a federation_sources row");
    s.lastStable = std::move(stable);
    s.lastWrite = t;
    return;
  }
  auto full = sourceRow(s, tables, statuses, state, reason, stale, known, true);
  auto txn = hub.sources->Begin();
  txn->NewRovel(key, full);
  // On failure lastStable and lastWrite keep their old values, so the next pass sees the same
  // difference and tries again.
  if (auto st = txn->Commit(); !st) {
    logWarn(log, "federate: writing federation_sources row failed", "jobqd", s.jobqd, "err", st.error());
    return;
  }
  s.lastStable = std::move(stable);
  s.lastWrite = t;
}

source Hub::mergeRestored(source a, source b) {
  // Decided before either argument is moved from. With equal contact times a becomes the base.
  const bool bNewer = b.lastContact > a.lastContact;
  source base = bNewer ? std::move(b) : std::move(a);
  const source& other = bNewer ? a : b;
  base.lastCollectorSeen = later(base.lastCollectorSeen, other.lastCollectorSeen);
  base.lastReset = later(base.lastReset, other.lastReset);
  // Retirement survives only if both rows had it, and then with the base's time. One row that is
  // not retiring cancels it.
  if (!(base.retiring() && other.retiring())) base.retiringSince = Time{};
  base.isStatic = base.isStatic || other.isStatic;
  return base;
}

// Rebuilds the sources from their rows, then tidies the keys in one transaction. inSet and the
// spoke's versions are not restored; they come from discovery and heartbeats.
void Hub::loadSources() {
  if (!hub.sources) return;
  // Rows whose JobqdName has capitals, by that name: only earlier writers
  // stored rows under such keys.
  std::map<std::string, rovel::ast::RovelPtr> variants;
  std::size_t restored = 0;
  hub.sources->ForEach([&](const rovel::ast::RovelPtr& rec) {
    if (!rec) return true;
    auto r = rovel::Rovel::NewView(rec);
    auto name = r->EvaluateAttrString("JobqdName");
    if (!name || name->empty()) return true;
    const std::string key = foldName(*name);
    if (key != *name) variants.emplace(*name, rec);

    source n;
    n.jobqd = *name;
    n.spokeAddress = r->EvaluateAttrString("SpokeAddress").value_or("");
    n.spokeName = r->EvaluateAttrString("SpokeName").value_or("");
    n.isStatic = r->EvaluateAttrBool("Static").value_or(false);
    n.lastCollectorSeen = timeAttr(*r, "LastCollectorSeen");
    n.lastContact = timeAttr(*r, "LastContact");
    n.lastReset = timeAttr(*r, "LastReset");
    n.retiringSince = timeAttr(*r, "RetiringSince");
    // A LastSeen later than both sightings is credited to the collector, so the source is not
    // taken as unseen for longer than its row says.
    if (Time seen = timeAttr(*r, "LastSeen"); seen > later(n.lastContact, n.lastCollectorSeen))
      n.lastCollectorSeen = seen;
    for (const auto& t : tables) {
      const std::string_view p = rowPrefix(t);
      if (p.empty()) continue;
      if (auto rows = r->EvaluateAttrInt(cat(p, "Rows"))) n.rows[t] = *rows;
    }
    n.spellings = {*name};
    restored++;

    if (auto it = sources.find(key); it != sources.end()) {
      // Taken out before the merge, which keeps just the base's list and would lose the other
      // spellings.
      std::vector<std::string> spellings = std::move(it->second.spellings);
      spellings.push_back(*name);
      source merged = mergeRestored(std::move(it->second), std::move(n));
      merged.spellings = std::move(spellings);
      it->second = std::move(merged);
    } else {
      sources.emplace(key, std::move(n));
    }
    return true;
  });

  if (!variants.empty()) {
    auto txn = hub.sources->Begin();
    std::set<std::string> placed;
    for (const auto& [name, rec] : variants) {
      // The capitalised key goes in any case; what follows decides whether its record has to be
      // kept under the lower-cased key.
      txn->DestroyRovel(name);
      // A source known only from a row under a capitalised key moves to its
      // lower-cased key in the same transaction, so a stop before the next
      // row write cannot lose it.
      const std::string key = foldName(name);
      // An existing lower-cased row is not overwritten. Of several variants without one, the first
      // in byte order is placed, so "AP1" goes before "Ap1".
      if (key == name || placed.contains(key) || txn->Has(key)) continue;
      txn->NewRovel(key, rec);
      placed.insert(key);
    }
    if (auto st = txn->Commit(); !st)
      logWarn(log, "federate: removing case-variant federation_sources rows", "err", st.error());
  }
  if (restored > 0) logInfo(log, "federate: restored persisted sources", "count", sources.size());
}

void Hub::countRows() {
  for (auto& [key, s] : sources) {
    const std::string constraint = jobqdConstraint(key);
    for (const auto& [name, db] : hub.mutables) {
      if (!db) continue;
      // When the table gives no count, the previous one stays rather than falling to 0.
      auto [n, ok] = db->CountConstraint(constraint);
      if (ok) s.rows[name] = n;
    }
    for (const auto& [name, archive] : hub.archives) {
      if (!archive) continue;
      auto [n, ok] = archive->CountConstraint(constraint);
      if (ok) s.rows[name] = n;
    }
  }
}

}  // namespace federate
