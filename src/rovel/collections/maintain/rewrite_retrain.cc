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
#include "rovel/collections/store/early_dict.h"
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

// A dictionary trained from recent records of c (about n of them; 0 or
// less: by bytes alone), registered and made the current codec. The caller
// holds the maintenance lock.
base::Result<dictReg::Registered> trainAndInstall(Collection& c, storeDictState& dicts, std::int64_t n,
                                                  std::int64_t scanBytes, std::string& dict) {
  std::mt19937_64 gen(std::random_device{}());
  const RecordSamples got = c.collectSamplesRecent(n, kRetrainSampleBytes, scanBytes, [&] { return gen(); });
  std::vector<std::string> samples;
  samples.reserve(got.size());
  for (std::size_t i = 0; i < got.size(); i++) samples.emplace_back(got[i]);
  if (c.SealsValues()) samples = c.resealSamples(samples);
  VELMAR_ASSIGN_OR_RETURN(dict, TrainDictSize(samples, kRetrainDictBytes));
  VELMAR_ASSIGN_OR_RETURN(dictReg::Registered reg, dicts.reg.registerDict(dict));
  c.installTrainedCodec(reg.codec, static_cast<std::int64_t>(dict.size()));
  return reg;
}

// The early training reads no further back than this in each shard: the
// samples come from the first records, which is all there is.
constexpr std::int64_t kEarlyScanBytes = 8 << 20;

base::Result<std::int64_t> trainEarly(Collection& c) { return c.TrainEarlyDict(); }

const bool kEarlyRegistered = [] {
  setEarlyDictTrainer(&trainEarly);
  return true;
}();

}  // namespace

void Collection::installTrainedCodec(const Codec* c, std::int64_t dictBytes) {
  codec_.store(c, std::memory_order_release);
  opm.lastDictBytes.store(dictBytes, std::memory_order_relaxed);
  opm.lastRetrainNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count(),
                             std::memory_order_relaxed);
}

base::Result<std::int64_t> Collection::TrainEarlyDict() {
  auto maint = BeginMaintenance();
  if (!maint.owns_lock()) return std::unexpected(ErrStoreClosed);
  // A retrain may have come first.
  if (!earlyDictEligible()) return 0;
  maintPass pass = beginMaint("retrain", 0);
  const auto start = std::chrono::steady_clock::now();
  std::string dict;
  VELMAR_ASSIGN_OR_RETURN(dictReg::Registered reg, trainAndInstall(*this, *dicts_, 0, kEarlyScanBytes, dict));
  opm.retrain.observe(std::chrono::steady_clock::now() - start);
  dicts_->reg.releaseEncodersExcept(reg.codec);
  base::LogInfo("collections: trained a compression dictionary from the first records",
                {{"dir", dir_}, {"dict_bytes", std::to_string(dict.size())}});
  return static_cast<std::int64_t>(dict.size());
}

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
  std::string dict;
  VELMAR_ASSIGN_OR_RETURN(dictReg::Registered reg, trainAndInstall(*this, *dicts_, n, kRetrainScanBytes, dict));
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
  opm.retrain.observe(std::chrono::steady_clock::now() - start);
  dicts_->reg.releaseEncodersExcept(reg.codec);
  return bytes;
}

}  // namespace rovel::collections
