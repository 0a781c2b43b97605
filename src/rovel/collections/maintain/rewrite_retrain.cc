// Rewrite and dictionary retraining. A mutable store writes its records again
// with the current codec, intern table and hot set, then rewrites every shard
// (compact.cc) so that no segment keeps an older codec; an append-only store
// reseals every segment with the current codec (colconv/reseal_append.cc),
// and a retrain of one interns its sealed segments that keep inline names.
#include <chrono>
#include <random>

#include "base/fs.h"
#include "base/log.h"
#include "rovel/collections/colconv/seal_drain.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/tuning/recent_samples.h"

namespace rovel::collections {

namespace {

constexpr std::size_t kRetrainDictBytes = 114'688;
constexpr std::int64_t kRetrainSampleBytes = 458'752;
constexpr std::int64_t kRetrainScanBytes = 67'108'864;

// Rewrite of an append-only store: n = Len, every segment resealed with the
// current codec under maintMu_, then the copies columnarized; n.
std::int64_t rewriteAppendOnly(Collection& c) {
  std::int64_t n = 0;
  {
    auto maint = c.BeginMaintenance();
    if (!maint.owns_lock()) return 0;
    // The count is of the records the pass set out to rewrite: appends that
    // arrive meanwhile go to a new active segment and are not part of it.
    n = c.Len();
    // Every record, marker and transaction mark is copied (the segment
    // rewrite drops none), and each copy is committed by the crash-safe
    // rewrite, so a crash leaves each segment or its copy.
    c.resealAppendOnly(c.codec());
  }
  // Outside maintMu_: the drain takes shard locks and may run for a while.
  columnarizeAtSealNow(c);
  return n;
}

}  // namespace

base::Result<std::int64_t> Collection::Rewrite() {
  if (shards_.empty()) return 0;
  if (shards_[0]->config().appendOnly) return rewriteAppendOnly(*this);
  auto maint = BeginMaintenance();
  if (!maint.owns_lock()) return 0;
  std::int64_t n = 0;
  for (const std::string& key : Keys()) {
    if (gate_.isClosed()) break;
    // Read and written back in one transaction: a write of the key in
    // between makes the commit fail, and the newer value stays.
    auto tx = Begin();
    tx->SetCopiesOnly(true);
    auto rec = tx->Get(key);
    if (!rec) continue;
    tx->Put(key, *rec);
    const CommitResult r = tx->Commit();
    if (r.Committed > 0 && !r.Err && !r.Conflicted() && !r.HasUnapplied()) n++;
    // Every later key would fail the same way: a full disk (or a store that
    // refuses writes) ends the pass, said once, rather than once per key.
    if (r.Err && (base::Is(*r.Err, base::ErrNoSpace) || writeError())) {
      base::LogError("collections: rewrite stopped: the store cannot take writes",
                     {{"rewritten", std::to_string(n)}, {"error", r.Err->message()}});
      return std::unexpected(base::Error::Wrap(
          fmt::format("collections: rewrite stopped after {} record(s)", n), *r.Err));
    }
  }
  if (gate_.isClosed() || MaintenanceStopping()) return n;
  collapseBeforeRewrite();
  const Codec* c = codec();
  compactShards(c);
  reindexAfterCompaction();
  return n;
}

base::Result<std::int64_t> Collection::RetrainDict(std::int64_t n) {
  auto maint = BeginMaintenance();
  if (!maint.owns_lock()) return std::unexpected(ErrStoreClosed);
  maintPass pass = beginMaint("retrain", 0);
  if (!dicts_) return std::unexpected(base::Error::New("collections: a store in memory keeps no dictionaries"));
  const auto start = std::chrono::steady_clock::now();
  std::mt19937_64 gen(std::random_device{}());
  const RecordSamples got = collectSamplesRecent(n, kRetrainSampleBytes, kRetrainScanBytes, [&] { return gen(); });
  std::vector<std::string> samples;
  samples.reserve(got.size());
  for (std::size_t i = 0; i < got.size(); i++) samples.emplace_back(got[i]);
  if (SealsValues()) samples = resealSamples(samples);
  VELMAR_ASSIGN_OR_RETURN(std::string dict, TrainDictSize(samples, kRetrainDictBytes));
  VELMAR_ASSIGN_OR_RETURN(dictReg::Registered reg, dicts_->reg.registerDict(dict));
  codec_.store(reg.codec, std::memory_order_release);
  if (!shards_.empty() && shards_[0]->config().appendOnly) {
    // Sealed segments still naming attributes inline get names of their
    // own, written with the new codec; the rest keep the codec they have.
    internSealedLocked();
  } else if (!shards_.empty()) {
    collapseBeforeRewrite();
    compactShards(reg.codec);
    reindexAfterCompaction();
    pruneDicts();
  }
  const auto bytes = static_cast<std::int64_t>(dict.size());
  opm.lastDictBytes.store(bytes, std::memory_order_relaxed);
  opm.lastRetrainNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count(),
                             std::memory_order_relaxed);
  opm.retrain.observe(std::chrono::steady_clock::now() - start);
  dicts_->reg.releaseEncodersExcept(reg.codec);
  return bytes;
}

}  // namespace rovel::collections
