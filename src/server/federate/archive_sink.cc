/*
 * Writes the replicated changes of one source into an append-only archive table and drops records
 * it finds the archive already holds. During catch-up, upserts are batched or checked singly
 * against the archive through d_; after it they are appended directly. A cursor waits in batchCur_
 * while its records are buffered, moves to nextCur_ when they are drained, and is saved by
 * flushDrained once the appends are synced. The first failure stays in failed_ and stops Apply and
 * Flush until BeginSession, which also decides how much of the next replay needs checking.
 */
#include "server/federate/archive_sink.h"

#include <algorithm>
#include <utility>

#include "rovel/collections/wire/format.h"
#include "rovel/db/archive.h"
#include "rovel/record.h"
#include "server/federate/cursor_store.h"
#include "server/federate/identity.h"
#include "server/federate/log.h"
#include "server/federate/metrics.h"
#include "server/federate/record_attrs.h"

namespace federate {

namespace {

using rovel::replicate::Change;

// Per batched change beyond its key, cursor and record.
constexpr std::int64_t kChangeOverhead = 160;
// Per record beyond its attributes, as approxAdBytes counts it.
constexpr std::int64_t kAdOverhead = 512;

// The record with every `JobqdName` (in any letter case) replaced by one
// string attribute holding jobqd.
rovel::ast::RovelPtr withJobqd(const rovel::ast::RovelPtr& record, const std::string& jobqd) {
  std::vector<rovel::ast::AssignmentPtr> attrs = record->Attributes;
  deleteAttr(attrs, kJobqdNameAttr);
  attrs.push_back(std::make_shared<rovel::ast::AttributeAssignment>(
      std::string(kJobqdNameAttr), std::make_shared<rovel::ast::StringLiteral>(jobqd)));
  return std::make_shared<rovel::ast::Rovel>(std::move(attrs));
}

std::shared_ptr<rovel::Rovel> viewOf(const Change& c) { return c.Ad ? rovel::Rovel::NewView(c.Ad) : nullptr; }

// The series of vec under labels, looked up on first use and kept in slot.
void add(Metrics* m, std::shared_ptr<metrics::Counter>& slot, metrics::CounterVec Metrics::*vec,
         std::initializer_list<std::string_view> labels, double n = 1) {
  // A count of zero returns before the lookup and creates no series. slot keeps the first lookup,
  // so each slot must be used with one vec and one set of labels.
  if (!m || n <= 0) return;
  if (!slot) slot = (m->*vec).WithLabelValues(labels);
  slot->Add(n);
}

}  // namespace

archiveSink::archiveSink(base::ContextPtr ctx, std::shared_ptr<rovel::db::ArchiveTable> arch, std::string table,
                         std::string jobqd, std::shared_ptr<rovel::replicate::CursorStore> store,
                         std::shared_ptr<Metrics> metrics, std::shared_ptr<velmarkit::logging::Logger> log,
                         std::function<void()> onReset, std::shared_ptr<identityBudget> budget, std::string cur)
    : now([] { return std::chrono::system_clock::now(); }),
      arch_(std::move(arch)),
      table_(std::move(table)),
      jobqd_(std::move(jobqd)),
      store_(std::move(store)),
      metrics_(std::move(metrics)),
      log_(std::move(log)),
      onReset_(std::move(onReset)),
      cur_(std::move(cur)) {
  syncData = [a = arch_] { return a->Flush(); };
  appendAd = [a = arch_](const rovel::ast::RovelPtr& r) { return a->AppendDeferred(r); };
  d_.arch = arch_;
  d_.table = table_;
  d_.jobqd = jobqd_;
  d_.metrics = metrics_;
  d_.log = log_;
  d_.ctx = ctx ? std::move(ctx) : base::Context::Background();
  d_.cancelEvery = 4096;
  d_.identityChunk = 65'536;
  d_.budget = budget ? std::move(budget) : std::make_shared<identityBudget>();
  startCatchup();
}

archiveSink::~archiveSink() {
  // The reservation of an identity set goes back to the hub's budget.
  d_.resetCatchup();
}

base::Result<std::unique_ptr<archiveSink>> archiveSink::newArchiveSink(
    base::ContextPtr ctx, std::shared_ptr<rovel::db::ArchiveTable> arch, std::string table, std::string jobqd,
    std::shared_ptr<rovel::replicate::CursorStore> store, std::shared_ptr<Metrics> metrics,
    std::shared_ptr<velmarkit::logging::Logger> log, std::function<void()> onReset,
    std::shared_ptr<identityBudget> budget) {
  // Loaded before the sink is built, so an unreadable store gives an error and no sink.
  auto cur = store->Load();
  if (!cur) return std::unexpected(cur.error());
  return std::unique_ptr<archiveSink>(new archiveSink(std::move(ctx), std::move(arch), std::move(table),
                                                      std::move(jobqd), std::move(store), std::move(metrics),
                                                      std::move(log), std::move(onReset), std::move(budget),
                                                      std::move(*cur)));
}

void archiveSink::setGates(std::shared_ptr<probeGate> gate, std::shared_ptr<probeGate> loadGate) {
  d_.gate = std::move(gate);
  d_.loadGate = std::move(loadGate);
}

// ---- catch-up state ----

void archiveSink::clearBatch() {
  batch_.clear();
  batchRecv_.clear();
  batchCur_.clear();
  batchBytes_ = 0;
}

// Starts in the cautious state: upserts are buffered and the point where new records begin is
// unknown. Anything still in the batch is dropped, and so is its cursor, which was not saved.
void archiveSink::startCatchup() {
  d_.resetCatchup();
  catchup_ = true;
  skipAhead_ = true;
  pastBoundary_ = false;
  clearBatch();
}

void archiveSink::endCatchup() {
  d_.resetCatchup();
  d_.remaining = {};
  catchup_ = false;
  skipAhead_ = false;
  pastBoundary_ = false;
  clearBatch();
}

// Drops the waiting cursor so that a failed session cannot save it, and keeps the first of several
// errors.
void archiveSink::fail(const base::Error& err) {
  nextCur_.clear();
  if (!failed_) failed_ = err;
}

void archiveSink::addDedupHits(std::int64_t n) {
  add(metrics_.get(), dedupHits_, &Metrics::DedupHits, {table_, jobqd_}, static_cast<double>(n));
}

void archiveSink::recordTwin(const Change& c, std::uint64_t recv) {
  auto v = viewOf(c);
  if (auto tk = twinKey(table_, v.get())) d_.window.record(tk->key, recv);
}

// ---- the runner's operations ----

base::Status archiveSink::Apply(Change& c) {
  // A later success would move the cursor past the failed change, which would then not come again.
  if (failed_)
    return std::unexpected(base::Error::Wrap(
        "federate: " + table_ + " from " + jobqd_ + ": an earlier change failed this session", *failed_));
  auto s = apply(c);
  if (!s) fail(s.error());
  return s;
}

base::Status archiveSink::apply(Change& c) {
  VELMAR_TRY(applyChange(c));
  // A buffered record is noted when its batch drains, under the recv it arrived with.
  if (c.Kind == rovel::replicate::kUpsert && !buffered_ && c.Ad) recordTwin(c, recv_);
  return {};
}

base::Status archiveSink::applyChange(Change& c) {
  using namespace rovel::replicate;
  buffered_ = false;
  if (c.Kind == kUpsert) recv_++;
  if (c.Kind == kReset) {
    // Stores and commits what came before the reset while the old state still applies.
    VELMAR_TRY(flushDrained(true));
    frontier_ = false;
    d_.window.reset();
    VELMAR_TRY(clearCursor(*store_, mu_, cur_));
    startCatchup();
    d_.full = true;
    // Must follow startCatchup, which turns skipAhead_ on. A full replay is checked record by
    // record against identity counts, not by probing the tail of a batch.
    skipAhead_ = false;
    VELMAR_TRY(d_.loadFloor());
    add(metrics_.get(), resets_, &Metrics::Resets, {table_, jobqd_});
    if (onReset_) onReset_();
  } else if (c.Kind == kSynced) {
    // endCatchup discards the batch, so it is drained first.
    VELMAR_TRY(drainBatch());
    endCatchup();
    frontier_ = true;
  } else if (c.Kind == kUpsert) {
    if (!c.Ad) {
      add(metrics_.get(), undecodable_, &Metrics::Undecodable, {table_, jobqd_});
    } else {
      VELMAR_TRY(upsert(c));
    }
  }
  // Deletes and other kinds only move the cursor: archives are append-only.
  if (!c.Cursor.empty()) {
    // While changes are buffered, the cursor waits with them: saving it now would skip them after
    // a restart. If upsert has just drained the batch, the cursor goes straight to nextCur_.
    if (!batch_.empty()) {
      batchCur_ = c.Cursor;
      batchCurRecv_ = recv_;
    } else {
      nextCur_ = c.Cursor;
      nextCurRecv_ = recv_;
    }
  }
  // Runs after the block above, so the cursor of the sync itself is saved too. The batch is
  // already empty and needs no forcing.
  if (c.Kind == kSynced) return flushDrained(false);
  return {};
}

base::Status archiveSink::upsert(Change& c) {
  c.Ad = withJobqd(c.Ad, jobqd_);
  if (d_.full && d_.floorOK) {
    auto v = rovel::Rovel::NewView(c.Ad);
    auto x = v->EvaluateAttrNumber(retentionAttr(table_));
    // With a floor of 1000, a value of 999 is skipped and 1000 is kept. A record that yields no
    // number is kept as well.
    if (x && *x < d_.floor) {
      add(metrics_.get(), belowRetention_, &Metrics::BelowRetention, {table_, jobqd_});
      return {};
    }
  }
  if (skipAhead_) {
    buffer(c);
    if (batchBytes_ >= batchLimit) return drainBatch();
    return {};
  }
  if (catchup_ && !pastBoundary_) {
    answer a;
    if (d_.full) {
      VELMAR_ASSIGN_OR_RETURN(a, held(c));
    } else {
      VELMAR_ASSIGN_OR_RETURN(a, resumeHeld(std::span<const Change>(&c, 1)));
    }
    if (a.held) {
      addDedupHits(1);
      return {};
    }
    // In a resumed replay the first record known to be missing marks the boundary, and what
    // follows is appended unchecked. A full replay does not take this step and goes on checking
    // each record.
    if (a.decided && !d_.full) {
      pastBoundary_ = true;
      frontier_ = true;
    }
  }
  return appendRecord(c.Ad);
}

void archiveSink::buffer(const Change& c) {
  if (batch_.empty()) batchSince_ = now();
  batch_.push_back(c);
  batchRecv_.push_back(recv_);
  buffered_ = true;
  // The change's own tree, not a canonical view of it: building that view
  // would cost more than the estimate is worth, and a name written twice
  // only makes the estimate larger.
  batchBytes_ += static_cast<std::int64_t>(c.Key.size() + c.Cursor.size()) + kAdOverhead +
                 approxAttrBytes(c.Ad.get(), 0) + kChangeOverhead;
}

base::Status archiveSink::drainBatch() {
  // The members are emptied before the work, so a failed drain leaves no half-handled batch to be
  // drained again.
  std::vector<Change> batch = std::exchange(batch_, {});
  std::vector<std::uint64_t> recvs = std::exchange(batchRecv_, {});
  std::string cur = std::exchange(batchCur_, std::string());
  std::uint64_t curRecv = batchCurRecv_;
  batchBytes_ = 0;
  if (batch.empty()) return {};
  VELMAR_TRY(drain(batch));
  for (std::size_t i = 0; i < batch.size(); i++) recordTwin(batch[i], recvs[i]);
  if (!cur.empty()) {
    nextCur_ = std::move(cur);
    nextCurRecv_ = curRecv;
  }
  return {};
}

base::Status archiveSink::drain(std::vector<Change>& batch) {
  std::span<const Change> all(batch);
  std::size_t start = 0;
  std::optional<std::size_t> tail;
  // Finds the last change that can be probed, as one probe there may answer for all before it.
  // With ten changes and the last probeable one at index 8, a hit skips nine and leaves index 9 to
  // be checked alone.
  for (std::size_t k = all.size(); k-- > 0;) {
    auto v = viewOf(all[k]);
    if (probeable(table_, v.get())) {
      tail = k;
      break;
    }
  }
  if (tail) {
    VELMAR_ASSIGN_OR_RETURN(bool held, d_.holdsAt(kProbeTail, all.first(*tail + 1)));
    if (held) {
      // The hub holds the whole prefix up to the tail.
      addDedupHits(static_cast<std::int64_t>(*tail + 1));
      start = *tail + 1;
    } else {
      skipAhead_ = false;
      VELMAR_ASSIGN_OR_RETURN(start, narrowBoundary(all.first(*tail)));
    }
  }
  for (std::size_t i = start; i < all.size(); i++) {
    if (!pastBoundary_) {
      VELMAR_ASSIGN_OR_RETURN(answer a, resumeHeld(all.first(i + 1)));
      if (a.held) {
        addDedupHits(1);
        continue;
      }
      if (a.decided) {
        pastBoundary_ = true;
        frontier_ = true;
        skipAhead_ = false;
      }
    }
    // A record without a decision is appended but leaves the boundary open, so the next one is
    // still checked.
    VELMAR_TRY(appendRecord(all[i].Ad));
  }
  return {};
}

// Returns an index below which the changes are taken as held. lo rises past each prefix found held
// and hi falls to a change found missing. What lies from lo on is checked singly by drain, so
// stopping early costs lookups, not records.
base::Result<std::size_t> archiveSink::narrowBoundary(std::span<const Change> changes) {
  std::size_t lo = 0, hi = changes.size();
  for (std::int64_t stepI : kNarrowSteps) {
    auto step = static_cast<std::size_t>(stepI);
    while (lo + step < hi) {
      std::optional<std::size_t> j;
      // Takes the last probeable change within the step. With lo at 0 and a step of 100, a hit at
      // index 97 counts 98 duplicates and sets lo to 98; a miss sets hi to 97 and moves to the
      // next step size.
      for (std::size_t k = lo + step; k-- > lo;) {
        auto v = viewOf(changes[k]);
        if (probeable(table_, v.get())) {
          j = k;
          break;
        }
      }
      if (!j) break;
      VELMAR_ASSIGN_OR_RETURN(bool held, d_.holdsAt(kProbeTail, changes.first(*j + 1)));
      if (!held) {
        hi = *j;
        break;
      }
      addDedupHits(static_cast<std::int64_t>(*j - lo + 1));
      lo = *j + 1;
    }
  }
  return lo;
}

base::Result<archiveSink::answer> archiveSink::resumeHeld(std::span<const Change> changes) {
  const Change& subject = changes.back();
  auto v = viewOf(subject);
  if (probeable(table_, v.get())) {
    VELMAR_ASSIGN_OR_RETURN(bool h, d_.holdsAt(kProbeRecord, changes));
    return answer{h, true};
  }
  return held(subject);
}

// Matches copies one for one. remaining holds, per digest, the archived copies not yet matched:
// with two archived and three replayed, the count goes from 2 to 1 to 0, so two are duplicates and
// the third is appended.
base::Result<archiveSink::answer> archiveSink::held(const Change& c) {
  auto v = viewOf(c);
  auto id = archiveIdentity(table_, v.get());
  if (!id) {
    add(metrics_.get(), missingIdentity_, &Metrics::MissingIdentity, {table_, jobqd_});
    logDebug(log_, "federate: archive record has no identity; appended without dedup", "table", table_, "jobqd",
             jobqd_, "key", c.Key);
    // Not decided: the record is appended but says nothing about where new records begin.
    return answer{false, false};
  }
  Digest d = id->digest();
  std::int64_t count = 0;
  if (auto it = d_.remaining.find(d); it != d_.remaining.end()) {
    count = it->second;
  } else if (!d_.setLoaded) {
    // After kLoadAfterProbes single lookups a full replay tries to load the whole identity set,
    // unless an earlier attempt gave up.
    if (d_.full && d_.probes >= kLoadAfterProbes && !d_.setGaveUp) VELMAR_TRY(d_.loadIdentities());
    if (d_.setLoaded) {
      auto at = d_.remaining.find(d);
      count = at == d_.remaining.end() ? 0 : at->second;
    } else {
      d_.probes++;
      Counted n = d_.countHeld(*id);
      if (n.err) return std::unexpected(*n.err);
      count = n.count;
    }
  }
  // Zero is stored too, so a repeat is answered from the map without another probe.
  d_.remaining[d] = count > 0 ? count - 1 : 0;
  return answer{count > 0, true};
}

base::Status archiveSink::appendRecord(const rovel::ast::RovelPtr& record) {
  if (auto s = appendAd(record); !s) {
    if (base::Is(s.error(), rovel::wire::ErrValueTooDeep)) {
      // Skipped for good: no later replay can store it either.
      add(metrics_.get(), tooDeep_, &Metrics::TooDeep, {table_, jobqd_});
      // Success keeps failed_ clear and lets the cursor pass the record.
      return {};
    }
    return s;
  }
  appended_ = true;
  add(metrics_.get(), appliedUpsert_, &Metrics::EventsApplied, {table_, jobqd_, kKindUpsert});
  return {};
}

// The order is drain, sync, save the cursor. A stop before the save means a replay that the checks
// can recognize, while a cursor saved before the sync could skip records that were not yet stored.
base::Status archiveSink::flushDrained(bool forced) {
  // A young batch stays buffered with its own cursor; an older nextCur_ can still be saved below.
  if (!batch_.empty() && (forced || now() - batchSince_ >= drainAge)) VELMAR_TRY(drainBatch());
  if (appended_) {
    if (auto s = syncData(); !s)
      return std::unexpected(
          base::Error::Wrap("federate: syncing " + table_ + " appends from " + jobqd_, s.error()));
    // Cleared after a successful sync, so appends left unsynced by a failure are covered by a
    // later flush.
    appended_ = false;
  }
  if (!nextCur_.empty()) {
    std::string cur = std::exchange(nextCur_, std::string());
    VELMAR_TRY(Commit(cur));
    committedRecv_ = nextCurRecv_;
  }
  return {};
}

base::Status archiveSink::Flush() {
  if (failed_) return std::unexpected(*failed_);
  auto s = flushDrained(false);
  if (!s) fail(s.error());
  return s;
}

void archiveSink::BeginSession() {
  nextCur_.clear();
  nextCurRecv_ = committedRecv_;
  failed_.reset();
  startCatchup();
  // Later records were not covered by a saved cursor and will come again.
  d_.window.forgetAfter(committedRecv_);
  // With 120 upserts received and 120 committed, the replay is appended unchecked. With 118
  // committed, two records come again, so the state set by startCatchup stays.
  if (frontier_ && committedRecv_ >= recv_) {
    // The last catch-up reached the live end and everything since has been
    // committed: this replay holds only new records.
    skipAhead_ = false;
    pastBoundary_ = true;
  } else {
    frontier_ = false;
  }
}

void archiveSink::EndSession() {
  // endCatchup below would discard the batch, so it is stored now even if young. A failure is
  // logged, as there is no result to return it in.
  if (!failed_ && !batch_.empty()) {
    if (auto s = flushDrained(true); !s) {
      fail(s.error());
      logWarn(log_, "federate: draining a catch-up batch at the end of a session", "table", table_, "jobqd", jobqd_,
              "err", s.error());
    }
  }
  endCatchup();
}

// Goes through Apply as an upsert without a record, so it is counted and the cursor can pass it.
// The caller's change is left as it was.
base::Status archiveSink::ApplyUndecodable(Change& c, const base::Error&) {
  Change u = c;
  u.Kind = std::string(rovel::replicate::kUpsert);
  u.Ad = nullptr;
  return Apply(u);
}

// The store is written first, so a failed save leaves cur_ as it was. mu_ covers just the
// assignment and is not held during the write.
base::Status archiveSink::Commit(std::string_view cursor) {
  if (cursor.empty()) return {};
  VELMAR_TRY(store_->Save(cursor));
  std::lock_guard l(mu_);
  cur_.assign(cursor);
  return {};
}

std::string archiveSink::Cursor() {
  std::lock_guard l(mu_);
  return cur_;
}

}  // namespace federate
