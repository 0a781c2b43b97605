/*
 * Tails the job queue log and mirrors its records into tables. One Poll() resumes from the saved
 * position the first time, finishes a rebuild left over, checks whether the log was replaced, and
 * otherwise stages the appended records in one transaction per table and commits them. The
 * parser's next offset tells how far the log was read and committedOffset_ how far its writes are
 * committed; after a failed commit the first goes back to the second. Run() repeats Poll() with a
 * growing idle delay and ends in Stop(), while Status() reads a published snapshot.
 */
#include "server/jobqdsync/job_sync.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "base/typed_error.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/format.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/record.h"
#include "server/jobqdsync/watch.h"

namespace jobqdsync {

namespace {

constexpr std::chrono::milliseconds kDefaultInterval{200};
constexpr std::chrono::seconds kDefaultIdleMax{2};

TablePtr mustMemTable(TablePtr t) {
  if (t) return t;
  auto db = rovel::db::DB::OpenConfig({});
  if (!db) {
    base::LogError("jobqdsync: opening in-memory table: " + db.error().message());
    std::abort();
  }
  return *db;
}

std::string errText(const base::Error& e) { return e.message(); }

bool isCanceled(const base::Error& e) { return base::Is(e, base::ErrCanceled) || base::Is(e, base::ErrDeadlineExceeded); }

std::string str(std::int64_t v) { return std::to_string(v); }


}  // namespace

JobSync::JobSync(TablePtr jobs, JobSyncConfig c)
    : target_(mustMemTable(std::move(jobs))),
      users_(mustMemTable(std::move(c.Users))),
      jobsets_(mustMemTable(std::move(c.Jobsets))),
      clusters_(mustMemTable(std::move(c.Clusters))),
      header_(mustMemTable(std::move(c.Header))),
      clusterprivate_(mustMemTable(std::move(c.ClusterPrivate))),
      logmeta_(mustMemTable(std::move(c.LogMeta))),
      parser_(std::make_unique<Parser>(c.Path)),
      interval_(c.Interval > std::chrono::nanoseconds(0) ? c.Interval : kDefaultInterval),
      idleMax_(c.IdleMax > std::chrono::nanoseconds(0) ? c.IdleMax : kDefaultIdleMax),
      saveInterval_(c.SaveInterval),
      noNotify_(c.NoNotify),
      store_(std::move(c.Store)),
      metrics_(JobMetrics::New(std::move(c.Metrics))) {
  // Without this, an interval of 5 s with the default cap of 2 s would make the idle delay shorter
  // than the normal one.
  if (idleMax_ < interval_) idleMax_ = interval_;
  publishStatus(false);
}

// Staged writes are dropped here, not committed, and no position is saved; a caller that wants
// them kept calls Stop() first.
JobSync::~JobSync() {
  abort();
  releaseGeneration();
}

rovel::db::DB* JobSync::table(Table t) const {
  switch (t) {
    case Table::Jobs: return target_.get();
    case Table::Users: return users_.get();
    case Table::Jobsets: return jobsets_.get();
    case Table::Clusters: return clusters_.get();
    case Table::Header: return header_.get();
    case Table::ClusterPrivate: return clusterprivate_.get();
    case Table::None: break;
  }
  return nullptr;
}

// Begins a table's transaction on first use and returns the same one until txs_ is cleared.
// openTx() only looks, and gives null when the table has none.
rovel::db::Txn& JobSync::ensureTx(rovel::db::DB* t) {
  auto& slot = txs_[t];
  if (!slot) slot = t->Begin();
  return *slot;
}

rovel::db::Txn* JobSync::openTx(rovel::db::DB* t) {
  auto it = txs_.find(t);
  return it == txs_.end() ? nullptr : it->second.get();
}

// Refills own_ after a restart by reading the log from its start up to the saved offset. A parser
// of its own leaves the tailing parser's position unmoved, and a line that cannot be read is
// skipped, as it is consumed with its error.
base::Status JobSync::scanOwnNames(std::int64_t end) {
  own_.clear();
  Parser p(parser_->GetFilename());
  VELMAR_TRY(p.Open());
  while (p.CurrentOffset() < end) {
    auto e = p.ReadEntry();
    if (!e) {
      if (base::Is(e.error(), ErrEOF)) break;
      continue;
    }
    if (routeTable(e->Key) != Table::Jobs) continue;
    own_.note(*e, e->OpType == OpType::SetAttribute && storableValue(e->Name, e->Value));
  }
  return p.Close();
}

// Drops what is staged but leaves the parser where it is. A caller that goes on polling must
// rewind, as Stop() does, or the dropped records are skipped.
void JobSync::abort() {
  fresh_.clear();
  for (auto& [t, tx] : txs_) tx->Abort();
  txs_.clear();
  explicit_ = false;
}

// The prober was last updated after the later read, so it is reset too; otherwise it could report
// no change and leave the records after this offset unread.
void JobSync::rewind(std::int64_t offset) {
  parser_->SetNextOffset(offset);
  prober_.Reset();
}

SyncStatus JobSync::Status() const {
  auto s = status_.load();
  return s ? *s : SyncStatus{};
}

// ---- The tailing loop ----

base::Status JobSync::Run(const base::ContextPtr& ctx) {
  if (auto st = Poll(ctx); !st && !isCanceled(st.error())) {
    base::LogWarn("job_queue.log initial poll failed", {{"err", errText(st.error())}});
  }
  auto signal = std::make_shared<ChangeSignal>();
  std::unique_ptr<FileWatcher> watcher = (noNotify_ || parser_->GetFilename().empty())
                                             ? newNopWatcher()
                                             : newPlatformWatcher(parser_->GetFilename(), signal);
  const auto cb = ctx->AddCallback([signal] { signal->Notify(); });
  std::chrono::nanoseconds delay = interval_;
  Clock::time_point lastPass = Clock::now();
  Clock::time_point timerAt = lastPass + delay;
  while (!ctx->Done()) {
    const bool changed = signal->WaitUntil(timerAt);
    if (ctx->Done()) break;
    const auto now = Clock::now();
    // A change soon after a pass is put off, not lost: with a 200 ms interval, one seen 50 ms
    // after a pass is handled 150 ms later, when the timer runs out.
    if (changed && now - lastPass < interval_) {
      timerAt = lastPass + interval_;
      continue;
    }
    if (!changed && now < timerAt) continue;
    const std::int64_t before = parser_->GetNextOffset();
    if (auto st = Poll(ctx); !st && !isCanceled(st.error())) {
      base::LogWarn("job_queue.log poll failed", {{"err", errText(st.error())}});
    }
    // A pass that ends at the offset where it began counts as idle, even if it failed, so the
    // default delays run 200, 400, 800, 1600 ms and then stay at 2 s. Doubling is done in floating
    // point, where a very long delay cannot overflow the nanosecond count.
    if (parser_->GetNextOffset() == before && delay >= interval_) {
      const double next = std::chrono::duration<double>(delay).count() * 2;
      const double cap = std::chrono::duration<double>(idleMax_).count();
      delay = (!std::isfinite(next) || next >= cap)
                  ? idleMax_
                  : std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(next));
      if (delay < interval_) delay = interval_;
    } else if (parser_->GetNextOffset() != before) {
      delay = interval_;
    }
    lastPass = Clock::now();
    timerAt = lastPass + delay;
  }
  ctx->RemoveCallback(cb);
  Stop();
  watcher->Close();
  return std::unexpected(ctx->Err().value_or(base::ErrCanceled));
}

void JobSync::Stop() {
  // A pass cut short leaves writes staged outside any log transaction: commit
  // them, so that the position saved below does not pass writes then dropped.
  if (!explicit_ && !txs_.empty() && !reconciling_) {
    // An open log transaction and an unfinished rebuild are excluded, since a commit here would
    // expose half of their writes.
    if (auto st = commitAll(parser_->GetNextOffset()); !st) {
      base::LogWarn("jobqdsync: committing staged job writes at stop failed",
                    {{"err", errText(st.error())}, {"offset", str(committedOffset_)}});
    }
  }
  checkpoint();
  if (metrics_) metrics_->discard();
  abort();
  releaseGeneration();
  // What was dropped is read again if this sync is polled after all.
  rewind(std::min(parser_->GetNextOffset(), committedOffset_));
}

base::Status JobSync::Poll(const base::ContextPtr& ctx) {
  base::Status st = poll(ctx);
  noteResult(st);
  return st;
}

// Success clears the last error, while a cancelled pass leaves it alone. The snapshot is copied
// and swapped, not edited, because a reader may still hold the old one.
void JobSync::noteResult(const base::Status& st) {
  if (!st && isCanceled(st.error())) return;
  const std::string text = st ? std::string() : errText(st.error());
  auto cur = status_.load();
  if (cur && cur->LastError == text) return;
  auto next = std::make_shared<SyncStatus>(cur ? *cur : SyncStatus{});
  next->LastError = text;
  status_.store(std::move(next));
}

// The order of the checks matters. An unfinished rebuild comes before the log checks because the
// tables may be half filled, and sequence and identity come before the probe because an offset
// into the old file means nothing in a new one.
base::Status JobSync::poll(const base::ContextPtr& ctx) {
  const auto start = Clock::now();
  struct AddTime {
    std::atomic<std::int64_t>& to;
    Clock::time_point start;
    ~AddTime() { to += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(); }
  } addTime{mPollNanos_, start};

  const std::string& path = parser_->GetFilename();
  if (!restored_) {
    VELMAR_TRY(restore(ctx));
    restored_ = true;
  }
  if (resyncReq_.exchange(false)) {
    base::LogInfo("jobqdsync: job resync requested; rebuilding jobs mirror from the current log");
    return reconcileReload(ctx, "operator resync request");
  }
  if (reconciling_) {
    if (reconcileRetryAt_ && std::chrono::system_clock::now() < *reconcileRetryAt_) {
      const auto at = std::chrono::duration_cast<std::chrono::seconds>(reconcileRetryAt_->time_since_epoch());
      return std::unexpected(base::Errorf("jobqdsync: reconcile did not finish {} times in a row; next attempt at {}",
                                          reconcileFails_, base::FormatRFC3339(at.count())));
    }
    if (reconcileTail_) return reconcileCompacted(ctx, "the previous reconcile did not finish");
    return reconcileReload(ctx, "the previous reconcile did not finish");
  }
  auto header = readLogSequence(path, seqBuf_);
  if (haveSeq_ && header && header->seq != curSeq_) {
    base::LogInfo("jobqdsync: log sequence changed; rebuilding", {{"was", str(curSeq_)}, {"now", str(header->seq)}});
    // Records of the old log not read yet are sampled now, as the rebuild from the new log yields
    // just the final values and no samples.
    drainReplaced(header);
    return reconcileCompacted(ctx, "log sequence changed (compaction)");
  }
  if (haveID_) {
    if (auto id = statIdentity(path); id && !sameFileIdentity(*id, curID_)) {
      base::LogInfo("jobqdsync: log file identity changed; rebuilding");
      drainReplaced(header);
      return reconcileCompacted(ctx, "log file identity changed (rotation)");
    }
  }
  auto [result, perr] = prober_.Probe(path, parser_->GetNextOffset());
  if (!perr) return perr;
  // Done only with sampling on: a needless rebuild restores the tables but costs the samples of
  // what it covers.
  if (result == ProbeResult::Compressed && metrics_ && readBytesIntact(parser_->GetNextOffset())) {
    // Only touched: the bytes already read are unchanged.
    base::LogDebug("jobqdsync: prober reported a compaction but the log is unchanged up to the read position",
                   {{"offset", str(parser_->GetNextOffset())}});
    VELMAR_TRY(prober_.Update(path));
    auto id = statIdentity(path);
    result = id && id->Size > parser_->GetNextOffset() ? ProbeResult::Addition : ProbeResult::NoChange;
  }
  switch (result) {
    case ProbeResult::NoChange:
      publishStatus(true);
      return {};
    case ProbeResult::Addition: {
      // The sequence is set before the pass so that it is known while records are applied, but
      // haveSeq_ turns true only once the pass has succeeded.
      if (!haveSeq_ && header) {
        curSeq_ = header->seq;
        curTS_ = header->ts;
      }
      VELMAR_TRY(applyAppended(ctx));
      if (header) {
        curSeq_ = header->seq;
        curTS_ = header->ts;
        haveSeq_ = true;
      }
      return {};
    }
    case ProbeResult::Compressed:
      drainReplaced(header);
      return reconcileCompacted(ctx, "prober reported the log was compacted");
    default:
      return std::unexpected(base::Error::New("jobqdsync: probe error on " + path));
  }
}

// Resumes only if the saved position still fits the log: same file, at least as long as the
// offset, and the same sequence where a header can be read. Otherwise the tables are rebuilt. With
// no store it does nothing, and reading starts where the parser stands.
base::Status JobSync::restore(const base::ContextPtr& ctx) {
  if (!store_) return {};
  VELMAR_ASSIGN_OR_RETURN(std::optional<std::string> saved, store_->Load());
  if (!saved) return reconcileReload(ctx, "resume position unusable");
  auto pos = decodeJobPosition(*saved);
  if (!pos) {
    base::LogWarn("jobqdsync: unreadable saved position; rebuilding", {{"err", errText(pos.error())}});
    return reconcileReload(ctx, "resume position unusable");
  }
  const std::string& path = parser_->GetFilename();
  auto id = statIdentity(path);
  auto header = readLogSequence(path, seqBuf_);
  if (id && sameFileIdentity(*id, pos->File) && id->Size >= pos->Offset && (!header || header->seq == pos->Seq)) {
    VELMAR_TRY(migrateJobsTable());
    rebuildChildren();
    VELMAR_TRY(scanOwnNames(pos->Offset));
    parser_->SetNextOffset(pos->Offset);
    persistedOffset_ = committedOffset_ = pos->Offset;
    curID_ = *id;
    haveID_ = true;
    if (header) {
      curSeq_ = header->seq;
      curTS_ = header->ts;
      haveSeq_ = true;
    }
    return {};
  }
  base::LogInfo("jobqdsync: job_queue.log rotated/compacted while down; rebuilding");
  // A different sequence means the log was compacted in the meantime. The fields are set as if the
  // old file were still being tailed, so that drainReplaced(), which is given just the new header,
  // has the old identity and offset to work from.
  if (id && header && pos->Seq != 0 && pos->Seq != header->seq) {
    parser_->SetNextOffset(pos->Offset);
    persistedOffset_ = committedOffset_ = pos->Offset;
    curID_ = pos->File;
    curSeq_ = pos->Seq;
    curTS_ = header->ts;
    haveID_ = haveSeq_ = true;
    drainReplaced(header);
    return reconcileCompacted(ctx, "log compacted while the daemon was down");
  }
  return reconcileReload(ctx, "resume position unusable");
}

// Reads to the end of the log and commits there what was staged outside a log transaction. A
// cancelled pass leaves its writes staged, for a later pass or Stop() to commit.
base::Status JobSync::readAndApply(const base::ContextPtr& ctx) {
  if (parser_->GetNextOffset() == 0) captureLogMeta();
  VELMAR_TRY(parser_->Open());
  base::Status result;
  for (;;) {
    if (ctx->Done()) {
      result = std::unexpected(ctx->Err().value_or(base::ErrCanceled));
      break;
    }
    const std::int64_t lineStart = parser_->CurrentOffset();
    auto e = parser_->ReadEntry();
    if (!e) {
      if (base::Is(e.error(), ErrEOF)) {
        // Inside an open log transaction nothing is committed at the end of the file: its
        // remaining records are left to a later pass.
        if (!explicit_) result = commitAll(parser_->CurrentOffset());
        break;
      }
      // The bad line is consumed and the pass ends with its error. What was
      // staged before it is committed now, outside a log transaction, so that
      // nothing already read waits on a later pass.
      result = std::unexpected(e.error());
      if (!explicit_) {
        // The commit error takes the place of the read error because applyAppended() has to see it
        // to recover.
        if (auto st = commitAll(parser_->CurrentOffset()); !st) result = st;
      }
      break;
    }
    if (auto st = applyEntry(*e, lineStart); !st) {
      result = st;
      break;
    }
  }
  // Identity comes from the open file, not the path, which may name a new file by now.
  if (auto info = parser_->StatOpen()) {
    curID_ = fileIdentity{info->Dev, info->Ino, info->Size};
    haveID_ = true;
  }
  (void)parser_->Close();
  if (auto st = prober_.Update(parser_->GetFilename()); !st && result) result = st;
  holdGeneration();
  if (result) maybeCheckpoint();
  publishStatus(result.has_value());
  return result;
}

// Sorts a failed pass by cause. A conflict goes to handleCommitConflict(); keys that could not be
// applied are counted, logged and given up, and the pass counts as a success; another commit
// failure rewinds; a bad line is returned as an error with the reader already past it.
base::Status JobSync::applyAppended(const base::ContextPtr& ctx) {
  commitFailed_ = false;
  base::Status st = readAndApply(ctx);
  if (!st) {
    if (base::As<rovel::db::ConflictError>(st.error())) return handleCommitConflict(st.error(), ctx);
    if (const auto* u = base::As<rovel::db::UnappliedError>(st.error())) {
      mUnapplied_ += static_cast<std::int64_t>(u->Keys.size());
      std::string keys;
      const bool reasons = u->Reasons.size() == u->Keys.size();
      for (size_t i = 0; i < u->Keys.size(); i++) {
        if (i > 0) keys += ", ";
        keys += reasons ? u->Keys[i] + " (" + u->Reasons[i] + ")" : u->Keys[i];
      }
      base::LogWarn("jobqdsync: writes could not be applied and will not be retried",
                    {{"keys", keys}, {"count", str(static_cast<std::int64_t>(u->Keys.size()))}});
      publishStatus(true);
      conflictOffset_ = -1;
      conflictRuns_ = 0;
      return {};
    }
    if (commitFailed_) {
      // The pass's writes are gone with the failed commit while the reader has
      // moved past their records: read them again from the last commit.
      base::LogWarn("jobqdsync: job commit failed; will re-apply from the last committed position",
                    {{"offset", str(committedOffset_)}, {"err", errText(st.error())}});
      rewind(committedOffset_);
    }
    return st;
  }
  conflictOffset_ = -1;
  conflictRuns_ = 0;
  return {};
}

// Counts conflicts in a row at one committed offset. Three at 500 lead to a rebuild; two at 500
// and then one at 700 leave the count at 1, since a commit got through in between.
base::Status JobSync::handleCommitConflict(const base::Error& conflict, const base::ContextPtr& ctx) {
  mConflicts_++;
  const auto* c = base::As<rovel::db::ConflictError>(conflict);
  std::string keys;
  if (c) {
    for (size_t i = 0; i < c->Keys.size() && i < 20; i++) keys += (i ? ", " : "") + c->Keys[i];
  }
  rewind(committedOffset_);
  if (committedOffset_ == conflictOffset_) {
    conflictRuns_++;
  } else {
    conflictOffset_ = committedOffset_;
    conflictRuns_ = 1;
  }
  if (conflictRuns_ < 3) {
    base::LogWarn("jobqdsync: job commit conflicted; will re-apply next poll",
                  {{"offset", str(committedOffset_)}, {"attempt", str(conflictRuns_)}, {"keys", keys}});
    return {};
  }
  base::LogWarn("jobqdsync: job commit kept conflicting; rebuilding jobs mirror from the current log",
                {{"offset", str(committedOffset_)}, {"attempts", str(conflictRuns_)}, {"keys", keys}});
  conflictOffset_ = -1;
  conflictRuns_ = 0;
  return reconcileReload(ctx, "commit kept conflicting");
}

}  // namespace jobqdsync
