// Applying queue-log records to the mirrored tables, committing, the log's
// header record, saving the position and publishing the status.
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/typed_error.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/format.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/record.h"
#include "server/jobqdsync/job_sync.h"
#include "server/jobqdsync/internal.h"

namespace jobqdsync {

// Names are gathered first and deleted after the loop, so the record does not change while it is
// being examined. The list goes back to the caller for counting and logging.
std::vector<std::string> stripTooDeep(rovel::Rovel& rec) {
  std::vector<std::string> removed;
  for (const std::string& name : rec.GetAttributes()) {
    auto e = rec.Lookup(name);
    if (!e) continue;
    if (!rovel::wire::CheckExprDepth(name, e->AST().get())) removed.push_back(name);
  }
  for (const std::string& name : removed) rec.Delete(name);
  return removed;
}

// The Lookup test is what gives the job's own value precedence: with A=1 in the job and A=2, B=3
// in the cluster, the job ends with A=1, B=3. The result is true only if something was added,
// which lets callers skip the depth check otherwise.
bool chainAttrsInto(rovel::Rovel& job, const rovel::ast::RovelPtr& cluster) {
  bool copied = false;
  if (!cluster) return false;
  for (const auto& a : cluster->Attributes) {
    // A cluster's Key names the cluster, never one of its jobs.
    if (!a || base::AsciiEqualFold(a->Name, "Key") || job.Lookup(a->Name)) continue;
    job.Insert(a->Name, a->Value ? a->Value : rovel::ast::Undefined());
    copied = true;
  }
  return copied;
}

std::shared_ptr<rovel::Rovel> newLogRecord(const std::string& key, const std::string& myType,
                                           const std::string& targetType) {
  auto rec = rovel::Rovel::New();
  rec->InsertAttrString("Key", key);
  // An empty or "(unknown)" type is left out instead of stored, so for a job chainFromParent can
  // still fill it from the cluster.
  if (!myType.empty() && myType != "(unknown)") rec->InsertAttrString("MyType", myType);
  if (!targetType.empty() && targetType != "(unknown)") rec->InsertAttrString("TargetType", targetType);
  return rec;
}

// Folds a null pointer inside the optional into nullopt, so that callers need a single test before
// they dereference the result.
std::optional<rovel::ast::RovelPtr> present(std::optional<rovel::ast::RovelPtr> r) {
  if (r && *r) return r;
  return std::nullopt;
}

void JobSync::stripTooDeepLogged(const std::string& key, rovel::Rovel& rec) {
  auto removed = stripTooDeep(rec);
  if (removed.empty()) return;
  mTooDeep_ += static_cast<std::int64_t>(removed.size());
  base::LogWarn("jobqdsync: skipping attributes that nest too deeply to store",
                {{"key", key}, {"attrs", joinNames(removed)}});
}

// fresh_ holds records created since the last commit that have not been staged in a transaction
// yet. Any read or write of a row has to look here first, because the transaction does not know
// these records. The pointer is shared, so changes made through it land in the pending record.
std::shared_ptr<rovel::Rovel> JobSync::freshRecord(rovel::db::DB* t, std::string_view key) {
  auto it = fresh_.find(t);
  if (it == fresh_.end()) return nullptr;
  auto r = it->second.find(key);
  return r == it->second.end() ? nullptr : r->second;
}

// Moves the pending records into their tables' transactions as whole rows, which replace whatever
// was staged under the same keys. Until this has run, a transaction shows an outdated state for
// those keys.
void JobSync::stageFresh() {
  for (auto& [t, recs] : fresh_) {
    rovel::db::Txn& tx = ensureTx(t);
    for (auto& [k, rec] : recs) tx.NewRovel(k, rec->AST());
  }
  fresh_.clear();
}

// Both checks come before the insert, so a failure leaves rec as it was.
base::Status JobSync::setFresh(rovel::Rovel& rec, const std::string& key, const std::string& name,
                               const std::string& text) {
  // The checks and the message of a staged attribute write.
  auto context = [&] { return "rovel-db: SetAttribute " + key + "[" + name + "]"; };
  auto expr = rovel::parser::ParseExprOld(text);
  if (!expr) return std::unexpected(base::Error::Wrap(context(), expr.error()));
  if (auto st = rovel::wire::CheckExprDepth(name, expr->get()); !st) {
    return std::unexpected(base::Error::Wrap(context(), st.error()));
  }
  rec.Insert(name, std::move(*expr));
  return {};
}

// Looks from newest to oldest state: pending record, open transaction, committed table. A job
// therefore sees a cluster created or changed earlier in the same batch.
std::optional<rovel::ast::RovelPtr> JobSync::clusterRecord(const std::string& clusterKey) {
  if (auto fresh = freshRecord(clusters_.get(), clusterKey)) return fresh->AST();
  rovel::db::Txn* ctx = openTx(clusters_.get());
  return present(ctx ? ctx->LookupRovel(clusterKey) : clusters_->LookupRovel(clusterKey));
}

void JobSync::chainFromParent(rovel::Rovel& job, const std::string& jobKey, const std::string& clusterKey) {
  auto cluster = clusterRecord(clusterKey);
  if (!cluster || !*cluster) return;
  if (!chainAttrsInto(job, *cluster)) return;
  stripTooDeepLogged(jobKey, job);
}

// Rebuilds the inherited part of a job. If the job owns A and had B from its cluster, and the
// cluster now gives C, the job loses B, keeps A and gains C. A null cluster adds nothing, so only
// the job's own attributes remain. A job with no row is left without one.
void JobSync::rechainChild(const std::string& jobKey, const rovel::ast::RovelPtr& cluster) {
  auto redo = [&](rovel::Rovel& job) {
    for (const std::string& name : job.GetAttributes()) {
      if (!own_.owns(jobKey, name)) job.Delete(name);
    }
    if (chainAttrsInto(job, cluster)) stripTooDeepLogged(jobKey, job);
  };
  if (auto fj = freshRecord(target_.get(), jobKey)) {
    redo(*fj);
    return;
  }
  rovel::db::Txn& jobs = ensureTx(target_.get());
  auto row = present(jobs.LookupRovel(jobKey));
  if (!row) return;
  auto rec = rovel::Rovel::FromAST(*row);
  redo(*rec);
  jobs.NewRovel(jobKey, rec->AST());
}

// Once a job's own attribute is deleted, the cluster's value of that name shows through again.
// Call it after own_ has dropped the name and the attribute is gone from the row. Key is excluded
// because the cluster's Key must not reach a job.
void JobSync::refillFromCluster(const std::string& jobKey, const std::string& name) {
  if (base::AsciiEqualFold(name, "Key")) return;
  auto ck = clusterKeyOf(jobKey);
  if (!ck) return;
  auto cluster = clusterRecord(*ck);
  if (!cluster) return;
  const rovel::ast::ExprPtr* value = nullptr;
  for (const auto& a : (*cluster)->Attributes) {
    if (a && base::AsciiEqualFold(a->Name, name)) value = &a->Value;
  }
  if (value == nullptr) return;
  rovel::ast::ExprPtr v = *value ? *value : rovel::ast::Undefined();
  if (!rovel::wire::CheckExprDepth(name, v.get())) return;
  if (auto fj = freshRecord(target_.get(), jobKey)) {
    fj->Insert(name, v);
    return;
  }
  rovel::db::Txn& jobs = ensureTx(target_.get());
  auto row = present(jobs.LookupRovel(jobKey));
  if (!row) return;
  auto rec = rovel::Rovel::FromAST(*row);
  rec->Insert(name, v);
  jobs.NewRovel(jobKey, rec->AST());
}

// Applies one log record to the pending state; nothing reaches the tables before commitAll. Inside
// an explicit transaction the changes wait for its end record. Records whose key routes to no
// table are skipped without error, and so are attribute values that cannot be stored, so one bad
// value does not stop the log.
base::Status JobSync::applyEntry(const LogEntry& e, std::int64_t lineStart) {
  switch (e.OpType) {
    case OpType::BeginTransaction:
      quiet_ = false;
      // Changes gathered outside a transaction are committed up to the start of this line, so a
      // restart from that offset reads the begin record again. On failure the method returns
      // before explicit_ is set.
      if (!explicit_) VELMAR_TRY(commitAll(lineStart));
      explicit_ = true;
      return {};
    case OpType::EndTransaction:
      // The offset behind the end record marks the whole transaction as done. An end without a
      // begin does nothing.
      if (explicit_) return commitAll(parser_->CurrentOffset());
      return {};
    case OpType::LogHistoricalSequenceNumber:
      return {};
    default:
      break;
  }
  rovel::db::DB* t = table(routeTable(e.Key));
  if (t == nullptr) return {};
  rovel::db::Txn& tx = ensureTx(t);
  const bool isJobs = t == target_.get();
  // A job's row is what the log gives the job with what its cluster gives and
  // the job does not set itself; the children of a cluster follow its changes.
  const auto kids = children_.find(e.Key);
  // Only a cluster row can have kids. The loops below may use the iterator because rechainChild
  // and the attribute writes leave children_ alone; the branches that insert into children_ run
  // for jobs, where hasKids is false.
  const bool hasKids = !isJobs && kids != children_.end() && !kids->second.empty();
  switch (e.OpType) {
    case OpType::NewRovel: {
      if (isJobs && metrics_) metrics_->resetPre(e.Key);
      auto rec = newLogRecord(e.Key, e.MyType, e.TargetType);
      if (isJobs) {
        own_.reset(e.Key, e);
        if (auto ck = clusterKeyOf(e.Key)) {
          chainFromParent(*rec, e.Key, *ck);
          children_[*ck].insert(e.Key);
        }
      }
      // Taken before rec is moved into fresh_, as the children still have to be chained to it.
      const rovel::ast::RovelPtr made = rec->AST();
      fresh_[t][e.Key] = std::move(rec);
      if (hasKids) {
        for (const std::string& job : kids->second) rechainChild(job, made);
      }
      return {};
    }
    case OpType::DestroyRovel: {
      if (isJobs && metrics_) metrics_->resetPre(e.Key);
      // A pending record has to go too, or stageFresh would bring the destroyed row back at
      // commit.
      if (auto it = fresh_.find(t); it != fresh_.end()) it->second.erase(e.Key);
      tx.DestroyRovel(e.Key);
      if (isJobs && metrics_) metrics_->forget(e.Key);
      if (isJobs) {
        own_.erase(e.Key);
        if (auto ck = clusterKeyOf(e.Key)) {
          if (auto it = children_.find(*ck); it != children_.end()) it->second.erase(e.Key);
        }
      } else if (hasKids) {
        // The jobs keep only their own attributes; a cluster created again
        // under the key reaches them.
        for (const std::string& job : kids->second) rechainChild(job, nullptr);
      }
      return {};
    }
    case OpType::SetAttribute: {
      auto fresh = freshRecord(t, e.Key);
      // Decided before anything is written, since the steps below create the row and still need to
      // know that it was missing.
      const bool absent = !fresh && !tx.Has(e.Key);
      if (absent) mAbsentKey_++;
      if (isJobs && metrics_ && !quiet_) metrics_->note(tx, e.Key, e.Name, e.Value);
      // A job row made by an attribute write carries its cluster's attributes
      // as one made by a creation does.
      std::optional<std::string> adopted;
      if (isJobs && absent) {
        if (auto ck = clusterKeyOf(e.Key); ck && clusterRecord(*ck)) {
          fresh_[t][e.Key] = fresh = rovel::Rovel::New();
          chainFromParent(*fresh, e.Key, *ck);
          adopted = *ck;
        }
      }
      auto st = fresh ? setFresh(*fresh, e.Key, e.Name, e.Value) : tx.SetAttribute(e.Key, e.Name, e.Value);
      if (!st) {
        // Without this, a value that fails to parse would leave behind a job row made up solely of
        // cluster attributes.
        if (adopted) fresh_[t].erase(e.Key);
        if (base::Is(st.error(), rovel::wire::ErrValueTooDeep)) {
          mTooDeep_++;
          base::LogWarn("job_queue.log: skipping attribute that nests too deeply to store",
                        {{"key", e.Key}, {"attr", e.Name}, {"err", st.error().message()}});
        } else {
          base::LogWarn("job_queue.log: skipping unparseable attribute",
                        {{"key", e.Key}, {"attr", e.Name}, {"err", st.error().message()}});
        }
        return {};
      }
      if (isJobs) {
        own_.add(e.Key, e.Name);
        // Registered even if the cluster has no row yet, so that a cluster created later finds
        // this job among its children.
        if (auto ck = clusterKeyOf(e.Key); ck && absent) children_[*ck].insert(e.Key);
      }
      if (hasKids) {
        rovel::db::Txn& jobs = ensureTx(target_.get());
        for (const std::string& job : kids->second) {
          // A job's own value hides the cluster's. If the cluster sets X to 5, a job that set X to
          // 7 keeps 7, while its siblings without an X of their own get 5.
          if (own_.owns(job, e.Name)) continue;
          auto fj = freshRecord(target_.get(), job);
          // The child list may name a job that has no row; writing to it here would create one.
          if (!fj && !jobs.Has(job)) continue;
          if (auto st2 = fj ? setFresh(*fj, job, e.Name, e.Value) : jobs.SetAttribute(job, e.Name, e.Value); !st2) {
            base::LogWarn("job_queue.log: skipping unparseable cluster attribute",
                          {{"key", job}, {"attr", e.Name}, {"err", st2.error().message()}});
          }
        }
      }
      return {};
    }
    case OpType::DeleteAttribute: {
      auto fresh = freshRecord(t, e.Key);
      const bool absent = !fresh && !tx.Has(e.Key);
      if (absent) mAbsentKey_++;
      if (isJobs && metrics_ && !quiet_) metrics_->noteDelete(tx, e.Key, e.Name);
      // A delete on a key that does not exist makes no row.
      if (fresh) {
        fresh->Delete(e.Name);
      } else if (!absent) {
        tx.DeleteAttribute(e.Key, e.Name);
      }
      if (isJobs) {
        // Ownership is dropped before the refill, so later changes to the cluster's attribute
        // reach this job again.
        own_.remove(e.Key, e.Name);
        if (!absent) refillFromCluster(e.Key, e.Name);
      }
      if (hasKids) {
        rovel::db::Txn& jobs = ensureTx(target_.get());
        for (const std::string& job : kids->second) {
          // Only inherited copies are removed; a job that set the attribute itself keeps it.
          if (own_.owns(job, e.Name)) continue;
          if (auto fj = freshRecord(target_.get(), job)) {
            fj->Delete(e.Name);
          } else if (jobs.Has(job)) {
            jobs.DeleteAttribute(job, e.Name);
          }
        }
      }
      return {};
    }
    default:
      return {};
  }
}

// Closes the batch: stages pending records, collects metrics, commits each open table and then
// decides whether the log position may advance. Transactions are dropped on success and failure
// alike, and the first error is returned.
base::Status JobSync::commitAll(std::int64_t endOffset) {
  stageFresh();
  const size_t tables = txs_.size();
  Collected samples;
  if (metrics_) {
    if (rovel::db::Txn* jobs = openTx(target_.get())) {
      // Samples are read from the jobs transaction while it still exists, but flushed only once
      // the outcome of the commit is known.
      samples = metrics_->collect(*jobs, curSeq_);
    } else {
      metrics_->discard();
    }
  }
  const auto start = std::chrono::steady_clock::now();
  std::optional<base::Error> first;
  for (auto& [t, tx] : txs_) {
    // A failure in one table does not keep the others from committing; later errors are not
    // reported.
    if (auto st = tx->Commit(); !st && !first) first = st.error();
  }
  txs_.clear();
  explicit_ = false;
  // An UnappliedError moves the position on just as success does, although it is still returned to
  // the caller. A conflict leaves the position where it was, and any other error also sets
  // commitFailed_.
  const bool unapplied = first && base::As<rovel::db::UnappliedError>(*first) != nullptr;
  if (!first || unapplied) {
    committedOffset_ = endOffset;
    if (metrics_) {
      metrics_->flush(std::move(samples.samples), logPos{curSeq_, endOffset, curTS_});
      metrics_->applyUpdates(samples.updates);
    }
  } else if (!base::As<rovel::db::ConflictError>(*first)) {
    commitFailed_ = true;
  }
  if (tables > 0) {
    const auto took = std::chrono::steady_clock::now() - start;
    mCommitNanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    if (took >= std::chrono::seconds(1)) {
      base::LogWarn("jobqdsync: slow job commit",
                    {{"seconds", fmt::format("{}", std::chrono::duration<double>(took).count())},
                     {"tables", std::to_string(tables)},
                     {"offset", std::to_string(parser_->GetNextOffset())}});
    }
  }
  if (first) return std::unexpected(*first);
  return {};
}

void JobSync::captureLogMeta() {
  auto h = readLogSequence(parser_->GetFilename(), seqBuf_);
  if (!h) return;
  if (auto cur = present(logmeta_->LookupRovel("sequence"))) {
    // The row is rewritten only if it differs. Requiring exactly three attributes catches a row
    // that has the right values plus something extra.
    auto r = rovel::Rovel::NewView(*cur);
    if (r->EvaluateAttrString("Key") == "sequence" && r->EvaluateAttrInt("SequenceNumber") == h->seq &&
        r->EvaluateAttrInt("CreationTimestamp") == h->ts && r->Size() == 3) {
      return;
    }
  }
  auto rec = rovel::Rovel::New();
  rec->InsertAttrString("Key", "sequence");
  rec->InsertAttr("SequenceNumber", h->seq);
  rec->InsertAttr("CreationTimestamp", h->ts);
  auto tx = logmeta_->Begin();
  tx->NewRovel("sequence", rec->AST());
  if (auto st = tx->Commit(); !st) {
    base::LogWarn("jobqdsync: recording log sequence number failed", {{"err", st.error().message()}});
  }
}

// Removes rows whose keys have no cluster key, in batches of kBulkBatch. If a commit fails, the
// batches before it stay applied, and a repeated run finds only what is left. When the count is an
// exact multiple of the batch size, the final commit is empty.
base::Status JobSync::migrateJobsTable() {
  std::vector<std::string> stray;
  for (const std::string& k : target_->Keys()) {
    if (!clusterKeyOf(k)) stray.push_back(k);
  }
  if (stray.empty()) return {};
  base::LogInfo("jobqdsync: sweeping non-job rows from the jobs table (record-type routing migration)",
                {{"count", std::to_string(stray.size())}});
  auto tx = target_->Begin();
  size_t n = 0;
  for (const std::string& k : stray) {
    tx->DestroyRovel(k);
    if (metrics_) metrics_->forget(k);
    if (++n % kBulkBatch == 0) {
      VELMAR_TRY(tx->Commit());
      tx = target_->Begin();
    }
  }
  return tx->Commit();
}

// Derives the cluster-to-jobs index from the keys in the jobs table alone, so jobs whose cluster
// has no row are listed as well.
void JobSync::rebuildChildren() {
  children_.clear();
  for (const std::string& k : target_->Keys()) {
    if (auto ck = clusterKeyOf(k)) children_[*ck].insert(k);
  }
}

// Does nothing while a transaction is open or a reconcile runs, since the tables then do not match
// a position in the log.
void JobSync::checkpoint() {
  if (!store_ || explicit_ || reconciling_) return;
  fileIdentity id = curID_;
  if (!haveID_) {
    auto s = statIdentity(parser_->GetFilename());
    if (!s) return;
    id = *s;
  }
  // Never past the last commit: what is read but not committed is read again.
  const std::int64_t offset = std::min(parser_->GetNextOffset(), committedOffset_);
  jobPosition pos{id, offset, haveSeq_ ? curSeq_ : 0};
  if (auto st = store_->Save(encode(pos)); !st) {
    base::LogWarn("jobqdsync: saving job position failed", {{"err", st.error().message()}});
    // lastSaveAt_ stays unchanged, so a failed save does not start a new waiting interval.
    return;
  }
  lastSaveAt_ = std::chrono::steady_clock::now();
  saved_ = true;
  persistedOffset_ = offset;
}

void JobSync::maybeCheckpoint() {
  // An interval of zero, or no successful save so far, lets each call through to checkpoint.
  if (saveInterval_ > std::chrono::nanoseconds(0) && saved_ &&
      std::chrono::steady_clock::now() - lastSaveAt_ < saveInterval_) {
    return;
  }
  checkpoint();
}

// Fills a new status object and swaps it in at the end, so a reader sees either the old or the new
// one, never a half-filled one. When ok is false, LastSync keeps the time of the last good run.
void JobSync::publishStatus(bool ok) {
  const auto now = std::chrono::system_clock::now();
  const std::int64_t offset = parser_->GetNextOffset();
  auto [size, lag] = lagAndFile(parser_->GetFilename(), offset);
  auto s = std::make_shared<SyncStatus>();
  s->Kind = "job_queue.log";
  s->Source = parser_->GetFilename();
  s->Offset = offset;
  s->FileSize = size;
  s->LagBytes = lag;
  s->CaughtUp = lag == 0;
  s->SetAttrAbsentKey = mAbsentKey_.load();
  s->Reconciles = mReconciles_.load();
  s->ReconcileFailures = mReconcileFailures_.load();
  s->ReconcileLookupMiss = mReconcileLookupMiss_.load();
  s->Unapplied = mUnapplied_.load();
  s->TooDeep = mTooDeep_.load();
  s->CommitSeconds = static_cast<double>(mCommitNanos_.load()) / 1e9;
  s->PollSeconds = static_cast<double>(mPollNanos_.load()) / 1e9;
  s->ReconcileSeconds = static_cast<double>(mReconcileNanos_.load()) / 1e9;
  if (metrics_) s->Metrics = metrics_->status();
  if (auto prev = status_.load()) {
    s->LastSync = prev->LastSync;
    s->LastError = prev->LastError;
  }
  if (ok) s->LastSync = now;
  trackBehind(std::chrono::steady_clock::now(), lag);
  status_.store(std::move(s));
}

// Tracks how long the lag stays above 1 MiB and warns once per episode. With 3 MiB at 0 s, 5 MiB
// at 4 s and 2 MiB at 10 s, the warning comes at 10 s; if the lag is gone at 12 s, the closing
// message gives 12 seconds and a peak of 5 MiB. An episode that ends before a warning logs
// nothing.
void JobSync::trackBehind(Clock::time_point now, std::int64_t lag) {
  constexpr std::int64_t kBehindBytes = 1 << 20;
  auto since = [&] { return fmt::format("{}", std::chrono::duration<double>(now - *behindSince_).count()); };
  if (lag <= kBehindBytes) {
    if (behindLogged_) {
      base::LogInfo("jobqdsync: job mirror caught up",
                    {{"behind_seconds", since()}, {"peak_lag_bytes", std::to_string(behindPeak_)}});
    }
    // Cleared only after the message, because since() dereferences behindSince_.
    behindSince_.reset();
    behindPeak_ = 0;
    behindLogged_ = false;
    return;
  }
  if (!behindSince_) {
    behindSince_ = now;
    behindPeak_ = lag;
  }
  behindPeak_ = std::max(behindPeak_, lag);
  if (!behindLogged_ && now - *behindSince_ >= std::chrono::seconds(10)) {
    base::LogWarn("jobqdsync: job mirror falling behind", {{"behind_seconds", since()}, {"lag_bytes", std::to_string(lag)}});
    behindLogged_ = true;
  }
}

}  // namespace jobqdsync
