// The store's delta records: the marker, the write decision and the
// combination of a key's chain into its whole record.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <thread>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "rovel/collections/store/collection.h"
#include "rovel/record.h"
#include "rovel/collections/shard/delta.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/subset.h"

namespace rovel::collections {
namespace {

bool isDeltaBody(std::string_view b) {
  return b.size() >= 3 && static_cast<std::uint8_t>(b[0]) == wire::kMagic &&
         static_cast<std::uint8_t>(b[1]) == wire::kVersion &&
         (static_cast<std::uint8_t>(b[2]) & wire::FlagDelta) != 0;
}

bool isInlineBody(std::string_view b) {
  return b.size() >= 3 && (static_cast<std::uint8_t>(b[2]) & wire::FlagInlineNames) != 0;
}

// A segment's attribute-name dictionary as the decoders take it.
class segDictView final : public SegDictHandle {
 public:
  explicit segDictView(const segDictHandle* d) : d_(d) {}
  std::pair<std::string_view, bool> resolve(std::uint32_t id) const override {
    auto n = d_->resolve(id);
    return n ? std::pair{*n, true} : std::pair{std::string_view(), false};
  }
  std::optional<std::uint32_t> idOf(std::string_view name) const override {
    return d_->lookup(name);
  }

 private:
  const segDictHandle* d_;
};

}  // namespace

std::int64_t Collection::TrackedKeys() const {
  return deltas_ ? static_cast<std::int64_t>(deltas_->tracked()) : 0;
}

std::pair<std::int64_t, std::int64_t> Collection::DeltaStats() const {
  if (!deltas_) return {0, 0};
  return {deltas_->deltas(), deltas_->fulls()};
}

base::Status Collection::initDeltaMode(base::Fs& fs, const std::string& dir) {
  auto bytes = base::ReadSmallFile(fs, dir + "/" + kDeltaModeFile, 4096);
  if (!bytes) {
    if (!base::Is(bytes.error(), base::ErrNotFound)) return std::unexpected(bytes.error());
  } else {
    VELMAR_TRY(checkDeltaMarker(*bytes));
    deltaRead_ = true;
    deltaMarked_.store(true, std::memory_order_release);
    // Chains written before this open are unknown to a new tracker; the
    // collapse needs one even when no more deltas are written.
    deltas_ = std::make_shared<DeltaTracker>(true);
  }
  deltaDir_ = dir;
  deltaFs_ = &fs;
  return {};
}

bool Collection::markDeltaMode() {
  if (deltaDir_.empty() || deltaFs_ == nullptr) return true;
  if (deltaMarked_.load(std::memory_order_acquire)) return true;
  std::lock_guard l(deltaMarkMu_);
  if (deltaMarked_.load(std::memory_order_acquire)) return true;
  // A failed write leaves the store writing whole records; the next write
  // tries again.
  if (base::WriteFileAtomic(*deltaFs_, deltaDir_ + "/" + kDeltaModeFile, kDeltaModeMarker)) {
    deltaMarked_.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

bool Collection::keyExists(std::string_view key, std::uint64_t hash) const {
  std::uint64_t h = hash;
  std::string_view k = key;
  std::optional<std::string> root;
  if (parentKeyFor_) {
    root = parentKeyFor_(key);
    if (root) h = this->hash(*root);
  }
  const Shard& s = *shards_[shardOf(root ? std::string_view(*root) : k, h)];
  std::shared_lock l(s.mu());
  return s.keyExistsLocked(key, hash);
}

base::Status Collection::encodeDeltaBody(std::string& buf, const ast::Rovel* delta) const {
  // A delta lists its attributes in canonical order, as a whole record does,
  // whatever order the caller's tree (a transaction's patch) has.
  ast::RovelPtr canonical;
  if (delta != nullptr)
    canonical = rovel::Rovel::NewView(ast::RovelPtr(ast::RovelPtr{}, delta))->canonical();
  if (!sealer_)
    return wire::EncodeInlineDeltaSealed(
        buf, canonical.get(), [](std::string_view) { return false; }, nullptr);
  return wire::EncodeInlineDeltaSealed(
      buf, canonical.get(), [this](std::string_view n) { return shouldEncrypt(n); }, sealer_.get());
}

base::Result<bool> Collection::encodeDelta(std::string& buf, std::string_view key,
                                           std::uint64_t hash, const ast::Rovel* record,
                                           const std::vector<std::string>& changed,
                                           bool noDelta) {
  if (!canWriteDelta()) {
    VELMAR_TRY(encodeAdInto(buf, record));
    return false;
  }
  ast::RovelPtr d;
  bool want = !noDelta && !changed.empty();
  if (want) {
    d = deltaAd(std::shared_ptr<const ast::Rovel>(std::shared_ptr<const ast::Rovel>{}, record),
                changed);
    want = d != nullptr && markDeltaMode();
  }
  const bool exists = keyExists(key, hash);
  if (deltas_->next(hash, want, exists, deltaMax())) {
    VELMAR_TRY(encodeDeltaBody(buf, d.get()));
    return true;
  }
  VELMAR_TRY(encodeAdInto(buf, record));
  return false;
}

namespace {

// Room one thread reuses across the reads of delta chains: the versions, the
// decompressed bodies and the merge's scratch.
struct chainScratch {
  Shard::ChainVersions cv;
  std::vector<std::string> bufs;
  std::vector<std::string_view> bodies;  // base first
  std::vector<std::shared_ptr<const segDictHandle>> dicts;
  wire::MergeScratch merge;
  bool busy = false;
};

thread_local chainScratch tlsChain;

}  // namespace

ReadReason Collection::materializeAt(std::size_t idx, std::uint64_t hash, std::string_view key,
                                     std::uint64_t at, std::string& dst, bool keyless) const {
  const Shard& s = *shards_[idx];
  std::shared_lock l(s.mu());
  return materializeAtLocked(s, hash, key, at, dst, keyless);
}

ReadReason Collection::materializeAtLocked(const Shard& s, std::uint64_t hash,
                                           std::string_view key, std::uint64_t at,
                                           std::string& dst, bool keyless) const {
  // A nested call (none is expected) takes its own room.
  chainScratch local;
  chainScratch& sc = tlsChain.busy ? local : tlsChain;
  sc.busy = true;
  // Nothing of the segments is kept past the call: not their dictionaries,
  // not views of their bytes.
  struct release {
    chainScratch& sc;
    ~release() {
      sc.dicts.clear();
      sc.bodies.clear();
      sc.busy = false;
    }
  } rel{sc};
  // Bodies stored whole are read in place: the lock the caller holds keeps
  // the segments' bytes.
  s.chainVersionsLocked(key, hash, at, sc.cv);
  const Shard::ChainVersions& cv = sc.cv;
  if (cv.why != kReasonNone) return cv.why;
  const std::size_t n = cv.vers.size() - cv.base;
  if (sc.bufs.size() < n) sc.bufs.resize(n);
  sc.bodies.clear();
  sc.dicts.clear();
  for (std::size_t i = cv.base; i < cv.vers.size(); i++) {
    const Shard::DeltaVer& v = cv.vers[i];
    const std::string_view arena(v.seg->data(), v.seg->used());
    StoredBody b = segStoredOrReassembledWhy(*v.seg, arena, v.off, verifyReads_);
    if (b.why != kReasonNone) return kReasonDeltaReassemble;
    std::string_view body = b.body;
    if (b.owned) {
      // Rebuilt from columns: the bytes live only as long as b.
      std::string& out = sc.bufs[i - cv.base];
      out.assign(b.body);
      body = out;
    } else if (!b.codec->Whole()) {
      std::string& out = sc.bufs[i - cv.base];
      auto d = b.codec->Decompress(out, b.body);
      if (!d) return kReasonDeltaDecompress;
      body = *d;
    }
    if (isDeltaBody(body) != (i != cv.base)) return kReasonDeltaFlagMismatch;
    sc.bodies.push_back(body);
    sc.dicts.push_back(v.seg->dict.load());
  }
  const std::vector<std::string_view>& bodies = sc.bodies;
  const auto& dicts = sc.dicts;
  if (keyless) {
    // The unopened splice rewrites bodies in place; this path is not hot.
    std::vector<std::string> owned(bodies.begin(), bodies.end());
    return spliceMergeUnopened(dst, owned, dicts);
  }
  bool splice = inline_;
  for (std::size_t i = 0; i < bodies.size() && splice; i++)
    splice = dicts[i] == nullptr && isInlineBody(bodies[i]);
  dst.clear();
  if (splice) {
    const std::span<const std::string_view> updates(bodies.data() + 1, bodies.size() - 1);
    if (wire::AppendAdMergedInline(dst, bodies[0], updates, sc.merge)) return kReasonNone;
    dst.clear();
  }
  std::vector<std::optional<segDictView>> views(dicts.size());
  auto dictOf = [&](std::size_t i) -> const SegDictHandle* {
    if (!dicts[i]) return nullptr;
    views[i].emplace(dicts[i].get());
    return &*views[i];
  };
  auto base = decodeWireDictAs(dictOf(0), bodies[0], false);
  if (!base) {
    noteDecodeFailure("base", base.error());
    return kReasonDeltaBaseDecode;
  }
  auto rec = std::make_shared<ast::Rovel>((*base)->Attributes);
  for (std::size_t i = 1; i < bodies.size(); i++) {
    auto d = decodeWireDictAs(dictOf(i), bodies[i], false);
    if (!d) {
      noteDecodeFailure("patch", d.error());
      return kReasonDeltaPatchDecode;
    }
    mergeDelta(rec.get(), d->get());
  }
  base::Status st = sealer_ ? wire::EncodeInlineWithHotSealed(
                                  dst, rec.get(), nullptr,
                                  [this](std::string_view n) { return shouldEncrypt(n); },
                                  sealer_.get())
                            : wire::EncodeInline(dst, rec.get());
  if (!st) return kReasonSealFailed;
  return kReasonNone;
}

}  // namespace rovel::collections

namespace rovel::collections {

void Collection::collapseSealedChains() {
  if (!deltaRead_ || !deltas_) {
    for (auto& s : shards_) {
      if (!s->sealedPending.exchange(false)) continue;
      auto t = s->lockWrite();
      bool lost;
      (void)s->takePendingSealLocked(&lost);
      s->unlockWrite(t);
    }
    return;
  }
  bool any = false;
  for (auto& s : shards_) any = any || s->sealedPending.load();
  if (!any) {
    std::lock_guard l(collapseMu_);
    any = !collapseRetry_.empty();
  }
  if (!any || collapsing_.exchange(true)) return;
  collapseLiveChains(false);
  collapsing_.store(false);
}

void Collection::collapseBeforeRewrite() {
  if (deltaRead_ && deltas_) collapseLiveChains(true);
}

void Collection::collapseLiveChains(bool all) {
  if (!deltas_) return;
  std::vector<std::string> work;
  {
    std::lock_guard l(collapseMu_);
    work.assign(collapseRetry_.begin(), collapseRetry_.end());
    collapseRetry_.clear();
  }
  for (auto& s : shards_) {
    auto t = s->lockWrite();
    bool lost = false;
    auto pending = s->takePendingSealLocked(&lost);
    const bool every = all || lost;
    std::vector<const Segment*> scan;
    for (const auto& p : pending) scan.push_back(p.get());
    if (s->act()) scan.push_back(s->act().get());
    if (every) {
      for (const auto& seg : s->segs())
        if (seg && seg != s->act() && seg->used() > 0) scan.push_back(seg.get());
    }
    std::sort(scan.begin(), scan.end());
    scan.erase(std::unique(scan.begin(), scan.end()), scan.end());
    for (const Segment* seg : scan) s->liveDeltaKeysLocked(*seg, work, SIZE_MAX);
    s->unlockWrite(t);
  }
  deltas_->reset();
  for (int pass = 0; pass < 3 && !work.empty(); pass++) work = collapseBatch(work);
  for (const auto& k : work) {
    deltas_->mustCompose(hash(k));
    std::lock_guard l(collapseMu_);
    collapseRetry_.insert(k);
  }
}

std::vector<std::string> Collection::collapseBatch(const std::vector<std::string>& keys) {
  // A batch's buffered records are bounded by count and by bytes.
  constexpr std::size_t kMaxKeys = 512;
  constexpr std::size_t kMaxBytes = 8 << 20;
  std::vector<std::string> failed;
  // A collapse writes each chain's value back whole: to other transactions
  // it is no write of theirs to conflict with.
  auto begin = [this] {
    auto t = Begin();
    t->SetCopiesOnly(true);
    return t;
  };
  auto t = begin();
  std::size_t n = 0, bytes = 0;
  auto commit = [&] {
    if (n == 0) return;
    CommitResult r = t->Commit();
    for (auto& k : r.Conflicts) failed.push_back(std::move(k));
    for (auto& k : r.Unapplied) failed.push_back(std::move(k));
    t = begin();
    n = 0;
    bytes = 0;
  };
  for (const auto& key : keys) {
    auto got = t->GetStored(key);
    if (!got.ad) {
      // A key deleted since it was listed stays deleted.
      if (got.why != kReasonNotVisible) failed.push_back(key);
      continue;
    }
    t->Put(key, got.ad);
    bytes += got.bytes;
    if (++n >= kMaxKeys || bytes >= kMaxBytes) commit();
  }
  commit();
  return failed;
}

std::vector<std::string> Collection::checkSealCollapseInvariant(std::size_t limit,
                                                                std::size_t* found) {
  std::vector<std::string> keys;
  std::size_t n = 0;
  if (deltaRead_) {
    // Every frame of every sealed segment is looked at, on each open, unless
    // the open's walk of its extent looked already: the shards walk side by
    // side, each under its own lock. Taken in shard
    // order, the first limit keys are those one walk over the shards in turn
    // would list.
    const std::size_t ns = shards_.size();
    std::vector<std::vector<std::string>> parts(ns);
    std::vector<std::size_t> counts(ns, 0);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < ns;) {
        Shard& s = *shards_[i];
        std::shared_lock l(s.mu());
        for (const auto& seg : s.segs()) {
          if (!seg || seg == s.act() || seg->used() == 0) continue;
          if (seg->openWalkNoLiveDelta.load(std::memory_order_relaxed)) continue;
          counts[i] += s.liveDeltaKeysLocked(*seg, parts[i], limit);
        }
      }
    };
    const std::size_t workers = std::min<std::size_t>({ns, std::max(1u, std::thread::hardware_concurrency()), 16});
    std::vector<std::thread> ts;
    for (std::size_t w = 1; w < workers; w++) ts.emplace_back(work);
    work();
    for (auto& t : ts) t.join();
    for (std::size_t i = 0; i < ns; i++) {
      n += counts[i];
      for (auto& k : parts[i]) {
        if (keys.size() >= limit) break;
        keys.push_back(std::move(k));
      }
    }
  }
  if (found != nullptr) *found = n;
  return keys;
}

void Collection::repairStrandedSealedDeltas(const std::vector<std::string>& keys) {
  if (keys.empty() || !deltas_) return;
  std::vector<std::string> work = keys;
  for (int pass = 0; pass < 3 && !work.empty(); pass++) work = collapseBatch(work);
  std::lock_guard l(collapseMu_);
  for (auto& k : work) collapseRetry_.insert(std::move(k));
}

}  // namespace rovel::collections
