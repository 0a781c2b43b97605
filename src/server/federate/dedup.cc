/*
 * Finds out how many copies of a record the hub's archive holds, so that a replay does not store
 * them twice. holdsAt and countHeld build a constraint and pass it to probe, which takes a gate
 * slot and counts rows with scan. loadIdentities runs the same scan under a separate gate and
 * fills remaining with a count per identity, paid for from the shared budget. Gates and budget
 * lock themselves; the rest of the state has no lock and relies on being used by one task.
 * resetCatchup ends a catch-up and hands the reservation back.
 */
#include "server/federate/dedup.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "rovel/collections/query/query_phases.h"
#include "rovel/db/archive.h"
#include "rovel/record.h"
#include "rovel/value.h"
#include "server/federate/literals.h"
#include "server/federate/log.h"

namespace federate {

// ---- twin window ----

void twinWindow::record(const Digest& key, std::uint64_t recv) {
  // counts_ must equal the number of entries per key in ents_, so whatever adds or drops an entry
  // has to adjust both.
  ents_.push_back({key, recv});
  counts_[key]++;
  if (ents_.size() > kMaxEntries) {
    uncount(ents_.front().key);
    ents_.pop_front();
  }
}

void twinWindow::uncount(const Digest& key) {
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  // Erasing at zero keeps the map no larger than the window; count() reports an absent key as 0.
  if (--it->second <= 0) counts_.erase(it);
}

void twinWindow::forgetAfter(std::uint64_t recv) {
  // Tests each entry and so does not depend on the receive numbers being sorted. With 5, 6 and 7
  // held, forgetAfter(6) drops only 7.
  std::deque<twinEnt> kept;
  for (const twinEnt& e : ents_) {
    if (e.recv > recv) {
      uncount(e.key);
    } else {
      kept.push_back(e);
    }
  }
  ents_.swap(kept);
}

void twinWindow::reset() {
  ents_.clear();
  counts_.clear();
}

std::int64_t twinWindow::count(const Digest& key) const {
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

// ---- identity budget ----

bool identityBudget::reserve(std::int64_t n) {
  std::lock_guard l(mu_);
  std::int64_t sum = 0;
  // A refusal leaves used_ as it was: with a limit of 100 and 60 used, asking for 50 fails and 60
  // stays. An overflowing sum counts as over the limit.
  if (__builtin_add_overflow(used_, n, &sum) || sum > limit_) return false;
  used_ = sum;
  return true;
}

void identityBudget::release(std::int64_t n) {
  if (n <= 0) return;
  std::lock_guard l(mu_);
  used_ = n >= used_ ? 0 : used_ - n;
}

std::int64_t identityBudget::used() const {
  std::lock_guard l(mu_);
  return used_;
}

// ---- probe gate ----

base::Status probeGate::acquire(probeGate* g, const base::ContextPtr& ctx) {
  if (!g) return {};
  {
    std::lock_guard l(g->mu_);
    if (g->used_ < g->slots_) {
      g->used_++;
      return {};
    }
  }
  // The context's end wakes the waiters. The callback is registered before
  // the lock is taken: it runs at once, on this thread, for a context that
  // has already ended, and it takes the lock itself.
  auto id = ctx->AddCallback([g] {
    // Taking the lock closes the gap between a waiter's look at the context and its wait; a
    // notification sent in that gap would be lost and the waiter could sleep on.
    std::lock_guard cl(g->mu_);
    g->cv_.notify_all();
  });
  std::optional<base::Error> err;
  {
    std::unique_lock l(g->mu_);
    // A free slot is tested before the context, so an ended context still gets a slot when one is
    // free. Callers that care check the context first, as probe does.
    while (g->used_ >= g->slots_) {
      if (auto e = ctx->Err()) {
        err = *e;
        break;
      }
      g->cv_.wait(l);
    }
    if (!err) g->used_++;
  }
  // Runs after the lock is released, because the callback locks the same mutex and may be running
  // at this moment.
  ctx->RemoveCallback(id);
  if (err) return std::unexpected(*err);
  return {};
}

void probeGate::release(probeGate* g) {
  if (!g) return;
  {
    std::lock_guard l(g->mu_);
    if (g->used_ > 0) g->used_--;
  }
  g->cv_.notify_all();
}

int probeGate::inUse() const {
  std::lock_guard l(mu_);
  return used_;
}

// ---- the dedup operations ----

namespace {

using Clock = std::chrono::steady_clock;

// Releases a slot on every way out.
class gateSlot {
 public:
  // Takes over a slot that acquire has already granted; constructing it acquires nothing.
  explicit gateSlot(probeGate* g) : g_(g) {}
  ~gateSlot() { release(); }
  gateSlot(const gateSlot&) = delete;
  gateSlot& operator=(const gateSlot&) = delete;
  void release() {
    if (g_) probeGate::release(g_);
    // Clearing the pointer makes a second release do nothing, so an early release and the
    // destructor do not free two slots.
    g_ = nullptr;
  }

 private:
  probeGate* g_;
};

void observeProbeCounters(Metrics* m, std::string_view table, std::string_view jobqd, std::string_view kind,
                          double runSeconds, double waitSeconds, std::int64_t segments, std::int64_t records) {
  if (!m) return;
  m->DedupProbes.WithLabelValues({table, jobqd, kind})->Inc();
  m->DedupProbeSeconds.WithLabelValues({table, jobqd, kind})->Add(runSeconds);
  m->DedupProbeWaitSeconds.WithLabelValues({table, jobqd, kind})->Add(waitSeconds);
  m->DedupProbeSegments.WithLabelValues({table, jobqd, kind})->Add(static_cast<double>(segments));
  m->DedupProbeRecords.WithLabelValues({table, jobqd, kind})->Add(static_cast<double>(records));
}

}  // namespace

Counted dedupState::scan(std::string_view constraint, const std::vector<std::string>& attributes,
                         rovel::collections::ScanStats* stats, const RowFilter& filter, std::int64_t limit) {
  Counted out;
  auto rows = arch->QueryProjectStats(constraint, attributes, stats);
  if (!rows) {
    out.err = rows.error();
    return out;
  }
  std::int64_t every = cancelEvery > 0 ? cancelEvery : 4096;
  (*rows)([&](const std::vector<rovel::Value>& row) {
    // The row is counted before the filter sees it, so a row that the filter refuses is included
    // in the count.
    out.count++;
    if (filter && !filter(row)) return false;
    // Reaching the limit means "at least this many"; later matches are not looked at.
    if (limit > 0 && out.count >= limit) return false;
    if (out.count % every == 0 && ctx) {
      if (auto e = ctx->Err()) {
        out.err = *e;
        return false;
      }
    }
    return true;
  });
  return out;
}

Counted dedupState::probe(std::string_view kind, std::string_view constraint, std::int64_t limit) {
  Counted out;
  if (auto e = ctx->Err()) {
    out.err = *e;
    return out;
  }
  auto t0 = Clock::now();
  if (auto s = probeGate::acquire(gate.get(), ctx); !s) {
    out.err = s.error();
    return out;
  }
  gateSlot slot(gate.get());
  auto t1 = Clock::now();
  rovel::collections::ScanStats stats;
  // The assignment also carries a scan error into out, and the probe is still observed below with
  // whatever the scan had visited.
  out = scan(constraint, {std::string(retentionAttr(table))}, &stats, nullptr, limit);
  auto t2 = Clock::now();
  observeProbe(kind, t1 - t0, t2 - t1, stats);
  return out;
}

void dedupState::observeProbe(std::string_view kind, std::chrono::nanoseconds wait, std::chrono::nanoseconds run,
                              const rovel::collections::ScanStats& stats) {
  std::int64_t segs = stats.SegmentsIndexed + stats.SegmentsIndexSkipped + stats.SegmentsUnindexed;
  // When none of the index counters is set, the plain count of scanned segments is used instead.
  if (segs <= 0) segs = stats.SegmentsScanned;
  observeProbeCounters(metrics.get(), table, jobqd, kind, std::chrono::duration<double>(run).count(),
                       std::chrono::duration<double>(wait).count(), segs, stats.RecordsVisited);
}

Counted dedupState::countHeld(const recordIdentity& id) {
  // Limit 0 lets the scan run to the end, so the result is the full count and not just a
  // threshold.
  return probe(kProbeRecord, id.probeConstraint(jobqd, ""), 0);
}

base::Result<bool> dedupState::holdsAt(std::string_view kind, std::span<const rovel::replicate::Change> changes) {
  if (changes.empty()) return false;
  auto view = [](const rovel::replicate::Change& c) {
    return c.Ad ? rovel::Rovel::NewView(c.Ad) : nullptr;
  };
  auto subject = view(changes.back());
  auto id = archiveIdentity(table, subject.get());
  // A record without an identity or a retention term cannot be compared, so it is reported as not
  // held.
  if (!id) return false;
  auto term = retentionTerm(table, subject.get());
  if (!term) return false;
  Digest digest = id->digest();
  // Twins share both identity and retention term, so finding one copy in the archive proves
  // nothing about this record. With 2 twins in the window and 1 earlier in the batch, need is 2 +
  // 1 + 1 = 4: four copies in the hub mean held, three mean this one is still to be stored.
  std::int64_t need = window.count(twinKeyOf(digest, *term)) + 1;
  for (std::size_t k = 0; k + 1 < changes.size(); k++) {
    auto r = view(changes[k]);
    auto t = retentionTerm(table, r.get());
    if (!t || *t != *term) continue;
    auto other = archiveIdentity(table, r.get());
    if (other && other->digest() == digest) need++;
  }
  std::string constraint = id->pins(retentionAttr(table)) ? id->probeConstraint(jobqd, "")
                                                          : id->probeConstraint(jobqd, *term);
  // Passing need as the limit ends the scan once the answer is settled.
  Counted c = probe(kind, constraint, need);
  // The error goes first, as a count cut short would otherwise read as "not held".
  if (c.err) return std::unexpected(*c.err);
  return c.count >= need;
}

base::Status dedupState::loadIdentities() {
  if (auto e = ctx->Err()) return std::unexpected(*e);
  // A set that did not fit once in this catch-up will not fit again.
  if (setGaveUp) return {};
  auto t0 = Clock::now();
  VELMAR_TRY(probeGate::acquire(loadGate.get(), ctx));
  gateSlot slot(loadGate.get());
  auto t1 = Clock::now();

  // The counts met so far are set aside: they are put back if the load fails and override the
  // scanned ones if it succeeds.
  auto before = std::move(remaining);
  remaining = {};
  if (!budget) budget = std::make_shared<identityBudget>();
  bool gaveUp = false;
  std::vector<std::string> attrs;
  for (const idPart& p : identityParts(table)) attrs.push_back(p.attr);
  rovel::collections::ScanStats stats;
  Counted c = scan(
      jobqdConstraint(jobqd), attrs, &stats,
      [&](const std::vector<rovel::Value>& row) {
        auto id = identityFromValues(table, row);
        if (!id) return true;
        remaining[id->digest()]++;
        // Budget is taken in chunks as distinct identities appear; repeats do not grow the map.
        // With the default chunk, the 65,537th identity raises the reservation to 131,072.
        // identityChunk must be positive for the loop to end.
        while (identityHeld < static_cast<std::int64_t>(remaining.size())) {
          if (!budget->reserve(identityChunk)) {
            gaveUp = true;
            return false;
          }
          identityHeld += identityChunk;
        }
        return true;
      },
      0);
  auto t2 = Clock::now();
  // Released here and not at the end of the function, so that the next load need not wait for the
  // merge and the logging.
  slot.release();
  observeProbe(kProbeIdentitySet, t1 - t0, t2 - t1, stats);

  if (c.err || gaveUp) {
    auto loaded = static_cast<std::int64_t>(remaining.size());
    budget->release(identityHeld);
    identityHeld = 0;
    remaining = std::move(before);
    if (c.err) return std::unexpected(*c.err);
    // Set only when the budget refused. A scan error returns above without it, so a later call in
    // the same catch-up may try again.
    setGaveUp = true;
    logWarn(log, "federate: the hub's identity budget cannot hold this AP's set; probing the replay instead",
            "table", table, "jobqd", jobqd, "loaded", loaded, "budget_identities", budget->limit(),
            "approx_bytes_per_identity", identityBudget::kApproxBytesPerIdentity);
    return {};
  }
  // Older counts win because replayed records have already been matched against them. If the hub
  // has 2 copies and one was matched, before says 1 while the scan says 2, and 1 must stay.
  for (auto& [d, n] : before) remaining[d] = n;
  setLoaded = true;
  logInfo(log, "federate: catch-up is a full replay; loaded the hub's identities for it", "table", table, "jobqd",
          jobqd, "identities", static_cast<std::int64_t>(remaining.size()));
  return {};
}

base::Status dedupState::loadFloor() {
  // Cleared first, so that each early return leaves no floor in force, not even one from a
  // previous call.
  floorOK = false;
  if (!retentionDropped(*arch)) return {};
  std::string attr(retentionAttr(table));
  rovel::collections::AggSpec spec;
  spec.Func = rovel::collections::AggMin;
  spec.Arg = attr;
  auto rows = arch->Aggregate(jobqdConstraint(jobqd), {}, {spec});
  if (!rows)
    return std::unexpected(base::Error::Wrap(
        "federate: reading the oldest retained " + attr + " of " + jobqd, rows.error()));
  if (rows->empty() || (*rows)[0].Values.empty()) return {};
  const std::string& text = (*rows)[0].Values[0];
  double x = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), x);
  // The whole text must be a finite number: "12abc" leaves characters over, and "inf" or "nan"
  // parse but are rejected. The call then succeeds without a floor.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(x)) return {};
  floor = x;
  floorOK = true;
  logInfo(log, "federate: replaying into a capped archive; records older than the hub retains are skipped", "table",
          table, "jobqd", jobqd, "attr", attr, "floor", x);
  return {};
}

void dedupState::resetCatchup() {
  // The reservation must be returned before identityHeld is zeroed, as that field is the record of
  // how much this sink took. The twin window is left alone and outlives the catch-up.
  if (budget) budget->release(identityHeld);
  identityHeld = 0;
  remaining.clear();
  probes = 0;
  full = false;
  setLoaded = false;
  setGaveUp = false;
  floorOK = false;
}

}  // namespace federate
