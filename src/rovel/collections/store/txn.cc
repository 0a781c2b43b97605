#include "rovel/collections/store/txn.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <latch>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/shard/delta.h"
#include "rovel/collections/shard/txn_mark.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/store/old_text.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/parser/old_syntax.h"

namespace rovel::collections {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// A transaction of at least this many writes prepares its whole records on up
// to kParallelPrepWorkers threads.
constexpr std::size_t kParallelPrepMin = 4096;
constexpr std::size_t kParallelPrepWorkers = 4;

// One write prepared for its shard.
struct TxnWrite {
  std::uint64_t hash = 0;
  std::string_view key;
  std::string body;
  // The buffer's bytes compressed ahead, stored instead of body when set: the
  // buffer outlives the commit, so they are not copied.
  const std::string* packed = nullptr;
  std::string_view bytes() const { return packed != nullptr ? std::string_view(*packed) : std::string_view(body); }
  bool del = false;
  bool delta = false;    // body is a delta frame's
  bool ct = false;       // the record names the current time
  std::string pubBody;   // a delta's whole record, for watchers
  bool keysKept = false;  // as Shard::setCommitSeq's keysKept
  bool ok = false;
  bool closed = false;
  std::optional<base::Error> failed;  // the shard refused the write
};

struct ShardCommit {
  std::size_t idx = 0;
  std::uint64_t base = 0;
  std::vector<TxnWrite> ws;
  std::uint64_t seq = 0;
  bool changed = false;
  bool keysKept = true;     // every write's keysKept
  bool tracked = false;     // registered for publication to watchers
  bool syncFailed = false;  // the durable wait failed
  bool markFailed = false;  // a transaction mark could not be written
  base::Status synced;      // the durable wait's outcome, when a crew made it
  // The shard's commit sequence when a write conflicted (0: none did).
  std::uint64_t conflictAt = 0;
};

// A transaction over several shards with at least this many writes applies
// each shard's part on a thread of its own while the caller holds every
// shard's lock, and the same threads then wait for the parts' syncs: one
// shard's frames after another's were most of a bulk commit's time.
constexpr std::size_t kParallelApplyMin = 1024;

// Threads that run the parts of one commit in two phases: apply (while the
// committing thread holds the locks) and, once released, sync. Parts are
// claimed from a counter, so the caller runs whatever no thread took (also
// when no thread could be made), and every part runs exactly once a phase.
class partCrew {
 public:
  partCrew(std::size_t parts, std::function<void(std::size_t)> apply, std::function<void(std::size_t)> sync)
      : n_(parts), apply_(std::move(apply)), sync_(std::move(sync)), applied_(static_cast<std::ptrdiff_t>(parts)) {
    for (std::size_t t = 1; t < parts; ++t) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // the caller takes the rest
      }
    }
  }
  // Releases the threads whatever happened, so that the join never waits on
  // a phase that will not come.
  ~partCrew() {
    release(false);
    threads_.clear();
  }
  partCrew(const partCrew&) = delete;
  partCrew& operator=(const partCrew&) = delete;

  // Applies on the calling thread what is left, then waits for every part.
  void applyAll() {
    claim(nextApply_, [&](std::size_t k) { apply_(k); applied_.count_down(); });
    applied_.wait();
  }
  // Lets the sync phase start (doSync false: the threads end without it),
  // syncs what is left on the calling thread and waits for every thread.
  void syncAll() {
    release(true);
    claim(nextSync_, sync_);
    threads_.clear();
  }

 private:
  void release(bool doSync) {
    if (released_) return;
    released_ = true;
    doSync_.store(doSync, std::memory_order_relaxed);
    go_.count_down();
  }
  void claim(std::atomic<std::size_t>& next, const std::function<void(std::size_t)>& fn) {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < n_;) fn(k);
  }
  void work() {
    claim(nextApply_, [&](std::size_t k) { apply_(k); applied_.count_down(); });
    go_.wait();
    if (doSync_.load(std::memory_order_relaxed)) claim(nextSync_, sync_);
  }

  const std::size_t n_;
  std::function<void(std::size_t)> apply_, sync_;
  std::atomic<std::size_t> nextApply_{0}, nextSync_{0};
  std::latch applied_;
  std::latch go_{1};
  std::atomic<bool> doSync_{false};
  bool released_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// Hands a changed shard's applied writes to watchers, in write order.
void publishTxn(Shard& s, const ShardCommit& sc, const Codec* codec) {
  if (!sc.changed || !sc.tracked) return;
  std::vector<Shard::PubWrite> writes;
  for (const TxnWrite& w : sc.ws) {
    if (!w.ok) continue;
    writes.push_back(w.del ? Shard::PubWrite{w.key, {}, nullptr, true}
                           : Shard::PubWrite{w.key, w.delta ? std::string_view(w.pubBody) : w.bytes(),
                                             w.delta ? IdentityCodec() : codec, false});
  }
  s.publishWrites(sc.seq, writes, !sc.syncFailed);
}

}  // namespace

std::unique_ptr<Txn> Collection::Begin() { return std::make_unique<Txn>(*this, false); }
std::unique_ptr<Txn> Collection::BeginRedacted() { return std::make_unique<Txn>(*this, true); }

std::size_t Txn::shardOfKey(std::string_view key, std::uint64_t* hash) const {
  *hash = c_->hash(key);
  return c_->shardOf(key, *hash);
}

std::uint64_t Txn::snapOf(std::size_t shard) {
  auto it = snap_.find(shard);
  if (it != snap_.end()) return it->second;
  Shard& s = c_->shard(shard);
  std::uint64_t seq;
  {
    // Commits still on their way to the disk are not seen, and a write of one
    // of their keys conflicts with them. The hold is taken under the lock, so
    // no compaction can pick its floor between the two.
    std::shared_lock l(s.mu());
    seq = s.visibleSeqLocked();
    held_.emplace(shard, s.holdSnapshotLocked(seq));
  }
  snap_.emplace(shard, seq);
  return seq;
}

Txn::~Txn() { ReleaseSnapshots(); }

void Txn::ReleaseSnapshots() {
  for (const auto& [shard, start] : held_) c_->shard(shard).releaseSnapshot(snap_.at(shard), start);
  held_.clear();
}

void Txn::Put(std::string_view key, ast::RovelPtr ad) {
  std::uint64_t h;
  snapOf(shardOfKey(key, &h));
  Buf b;
  b.ad = std::move(ad);
  writes_.insert_or_assign(std::string(key), std::move(b));
}

void Txn::PutPatch(std::string_view key, ast::RovelPtr ad, std::vector<std::string> changed,
                   bool noDelta) {
  std::uint64_t h;
  snapOf(shardOfKey(key, &h));
  Buf b;
  b.ad = std::move(ad);
  b.changed = std::move(changed);
  b.noDelta = noDelta;
  writes_.insert_or_assign(std::string(key), std::move(b));
}

void Txn::PatchAttrs(std::string_view key, ast::RovelPtr patch, std::vector<std::string> removed) {
  std::uint64_t h;
  snapOf(shardOfKey(key, &h));
  if (!patch) patch = std::make_shared<ast::Rovel>();
  auto it = writes_.find(key);
  if (it != writes_.end() && it->second.purePatch()) {
    it->second.patch = std::move(patch);
    it->second.removed = std::move(removed);
    return;
  }
  Buf b;
  b.patch = std::move(patch);
  b.removed = std::move(removed);
  writes_.insert_or_assign(std::string(key), std::move(b));
}

void Txn::Delete(std::string_view key) {
  std::uint64_t h;
  snapOf(shardOfKey(key, &h));
  Buf b;
  b.del = true;
  writes_.insert_or_assign(std::string(key), std::move(b));
}

struct Txn::oldScratch {
  explicit oldScratch(const Collection& c) : enc(c.newOldEncoder(hold)) { hashes.reserve(64); }
  Collection::oldEncoderHold hold;  // before enc, which reads it
  wire::StreamEncoder enc;
  oldNameHashes hashes;
  std::string scratch, out, whole;
};

Txn::oldScratch& Txn::old() {
  if (!old_) old_ = std::make_shared<oldScratch>(*c_);
  return *old_;
}

bool Txn::PutOld(std::string_view key, std::string_view text) {
  oldScratch& o = old();
  if (!c_->encodeOld(text, o.enc, o.hashes, o.scratch, o.out)) return false;
  PutEncoded(key, o.out, text);
  return true;
}

void Txn::PutEncoded(std::string_view key, std::string bytes, std::string_view text, std::string packed,
                     const Codec* packedBy) {
  Buf b;
  b.shard = shardOfKey(key, &b.hash);
  b.routed = true;
  snapOf(b.shard);
  b.ct = c_->namesCurrentTime(bytes);
  b.wireKeyAgrees = c_->keyAgrees(key, std::string_view(bytes));
  b.wire = std::move(bytes);
  b.text = std::string(text);
  if (packedBy != nullptr) {
    b.packed = std::move(packed);
    b.packedBy = packedBy;
    ++packedStaged_;
  }
  writes_.insert_or_assign(std::string(key), std::move(b));
}

bool Txn::StoredIsOld(std::string_view key, std::string_view text) {
  if (redact_ || c_->parentKeyFor_ || writes_.find(key) != writes_.end()) return false;
  oldScratch& o = old();
  if (!c_->encodeOld(text, o.enc, o.hashes, o.scratch, o.out)) return false;
  std::uint64_t h;
  const std::size_t i = shardOfKey(key, &h);
  const std::uint64_t seq = snapOf(i);
  auto r = c_->shard(i).getAtWhy(h, key, seq, c_->VerifyingReads(), c_->deltaRead());
  if (!r.found) return false;
  if (r.delta) {
    if (c_->materializeAt(i, h, key, seq, r.body, redact_) != kReasonNone) return false;
    return r.body == o.out;
  }
  if (r.codec == nullptr) return false;
  auto whole = r.codec->Decompress(o.whole, r.body);
  return whole && *whole == o.out;
}

Txn::Stored Txn::readStoredWhy(std::string_view key) {
  std::uint64_t h;
  const std::size_t i = shardOfKey(key, &h);
  const std::uint64_t seq = snapOf(i);
  auto r = c_->shard(i).getAtWhy(h, key, seq, c_->VerifyingReads(), c_->deltaRead());
  if (!r.found) return Stored{nullptr, r.why};
  if (r.delta) {
    if (ReadReason why = c_->materializeAt(i, h, key, seq, r.body, redact_); why) {
      countUnreadableRecord(why);
      return Stored{nullptr, why};
    }
    r.codec = IdentityCodec();
  }
  auto rec = c_->decodeAdDictAs(nullptr, r.body, r.codec, redact_);
  if (!rec) {
    countUnreadableRecord(kReasonDecode);
    return Stored{nullptr, kReasonDecode};
  }
  return Stored{*rec, kReasonNone, r.body.size()};
}

std::optional<Txn::StoredView> Txn::GetStoredBytes(std::string_view key, StoredBytes& scratch) {
  // A redacting reader reads what a full one reads but for sealed values,
  // which the callers' renderers refuse, and, on a store with a data key, the
  // values of attributes named for sealing yet stored in clear, which it
  // withholds. Until attributes are named for sealing those are private ones
  // only, which a redacting reader's text leaves out all the same.
  const bool withholds = redact_ && c_->sealer_ && c_->encAny_.load(std::memory_order_acquire);
  if (withholds || c_->parentKeyFor_ || writes_.find(key) != writes_.end()) return std::nullopt;
  std::uint64_t h;
  const std::size_t i = shardOfKey(key, &h);
  const std::uint64_t seq = snapOf(i);
  auto r = c_->shard(i).getAtWhy(h, key, seq, c_->VerifyingReads(), c_->deltaRead());
  if (!r.found) return std::nullopt;
  if (r.delta) {
    if (c_->materializeAt(i, h, key, seq, r.body, redact_) != kReasonNone) return std::nullopt;
    r.codec = IdentityCodec();
  }
  if (r.codec == nullptr) return std::nullopt;
  scratch.body = std::move(r.body);
  auto whole = r.codec->Decompress(scratch.whole, scratch.body);
  if (!whole) return std::nullopt;
  return StoredView{*whole, c_->inline_ ? nullptr : c_->intern_.get()};
}

Txn::PatchEnc Txn::encodePatchOnly(std::string& buf, std::string_view key, std::uint64_t hash,
                                   const Buf& b) {
  PatchEnc pe;
  DeltaPatchCounters& cnt = deltaPatchCounters();
  DeltaTracker* t = c_->deltaTracker();
  const bool eligible =
      b.removed.empty() && b.patch && c_->canWriteDelta() && c_->markDeltaMode();
  if (eligible) {
    const bool exists = c_->keyExists(key, hash);
    if (t->next(hash, true, exists, c_->deltaMax())) {
      if (auto st = wire::CheckDepth(b.patch.get()); !st) {
        t->mustCompose(hash);
        return PatchEnc{false, false, "too-deep: " + st.error().message(), st.error()};
      }
      buf.clear();
      if (auto st = c_->encodeDeltaBody(buf, b.patch.get()); !st) {
        t->mustCompose(hash);
        return PatchEnc{false, false, "seal-failed", st.error()};
      }
      pe.delta = true;
      return pe;
    }
    (exists ? cnt.wholeBound : cnt.wholeNoBase).fetch_add(1, std::memory_order_relaxed);
  } else if (t != nullptr) {
    (b.removed.empty() ? cnt.wholeCannot : cnt.wholeRemoves)
        .fetch_add(1, std::memory_order_relaxed);
    t->next(hash, false, false, c_->deltaMax());
  }
  return pe;
}

ast::RovelPtr Txn::applyPatch(const ast::RovelPtr& base, const Buf& b) {
  auto out = std::make_shared<ast::Rovel>();
  if (base) out->Attributes = base->Attributes;
  // A replaced attribute keeps its place, as a delta read combines it.
  mergeDelta(out.get(), b.patch.get());
  for (const auto& name : b.removed) {
    std::erase_if(out->Attributes, [&](const auto& x) { return equalFold(x->Name, name); });
  }
  return out;
}

std::optional<ast::RovelPtr> Txn::getOwn(std::string_view key) {
  auto it = writes_.find(key);
  if (it == writes_.end()) {
    Stored s = readStoredWhy(key);
    if (!s.ad) return std::nullopt;
    return s.ad;
  }
  Buf& b = it->second;
  if (b.purePatch()) return applyPatch(readStoredWhy(key).ad, b);
  return materialize(b);
}

std::optional<ast::RovelPtr> Txn::materialize(Buf& b) {
  if (b.del) return std::nullopt;
  if (b.ad) return b.ad;
  if (!b.wire || b.text.empty()) return std::nullopt;
  auto rec = parser::ParseOldRovel(b.text);
  if (!rec || !*rec) return std::nullopt;
  b.ad = *rec;
  return b.ad;
}

std::optional<ast::RovelPtr> Txn::Get(std::string_view key) {
  auto own = getOwn(key);
  if (!own || !c_->parentKeyFor_) return own;
  auto parentKey = c_->parentKeyFor_(key);
  if (!parentKey) return own;
  auto parent = getOwn(*parentKey);
  if (!parent) return own;
  return c_->mergeParent(*own, **parent);
}

bool Txn::Has(std::string_view key) {
  auto it = writes_.find(key);
  if (it != writes_.end())
    return !it->second.del && (it->second.ad || it->second.wire || it->second.patch);
  std::uint64_t h;
  const std::size_t i = shardOfKey(key, &h);
  return c_->shard(i).hasAt(h, key, snapOf(i));
}

CommitResult Txn::Commit() {
  CommitResult res;
  auto unapplied = [&](std::string_view key, std::string reason, std::optional<base::Error> err) {
    res.Unapplied.emplace_back(key);
    res.UnappliedReasons.push_back(std::move(reason));
    res.UnappliedErrs.push_back(std::move(err));
  };

  // Prepare: check, encode and compress everything before any lock is taken.
  std::map<std::size_t, ShardCommit> commits;
  const Codec* codec = c_->codec();
  DeltaTracker* tracker = c_->deltaTracker();
  std::string enc;
  bool prepFailed = false;

  // A whole record's check, encoding and compression: it reads nothing of
  // this transaction but its own buffer, and of the store only what commits
  // of other transactions prepare against at the same time, so many of them
  // may run at once.
  struct WholePrep {
    std::string body;
    const std::string* packed = nullptr;  // the buffer's own bytes, stored as they are
    bool delta = false;
    bool ct = false;
    std::optional<std::pair<std::string, std::optional<base::Error>>> failed;  // reason, error
  };
  auto whole = [](const Buf& b) { return !b.del && (b.wire || !b.purePatch()); };
  // Whether the write keeps the key agreement (Collection::keyAgrees): a
  // delete, a patch that neither sets nor removes the Key attribute, or a
  // whole record that agrees.
  auto keepsKeys = [&](std::string_view key, const Buf& b) {
    if (b.del) return true;
    if (b.wire) return b.wireKeyAgrees;
    if (b.ad) return c_->keyAgrees(key, b.ad.get());
    if (!b.purePatch()) return false;
    for (const auto& a : b.patch->Attributes)
      if (!a || Collection::namesKeyAttr(a->Name)) return false;
    return std::none_of(b.removed.begin(), b.removed.end(), [](const std::string& n) { return Collection::namesKeyAttr(n); });
  };
  auto prepWhole = [&](std::string_view key, const Buf& b, std::uint64_t h, std::string& scratch, WholePrep& out) {
    if (b.wire) {
      // Encoded already: stored as it is, never as a delta. A whole version
      // ends the key's chain, as the tree path notes it.
      if (tracker != nullptr && c_->canWriteDelta()) tracker->next(h, false, false, c_->deltaMax());
      // Compressed ahead by the codec that still writes: the same bytes.
      if (b.packedBy != nullptr && b.packedBy == codec) {
        out.packed = &b.packed;
      } else {
        codec->Compress(out.body, *b.wire);
      }
      out.ct = b.routed ? b.ct : c_->namesCurrentTime(*b.wire);
    } else {
      ast::RovelPtr rec = b.ad ? b.ad : std::make_shared<ast::Rovel>();
      if (auto st = wire::CheckDepth(rec.get()); !st) {
        out.failed.emplace("too-deep: " + st.error().message(), st.error());
        return;
      }
      scratch.clear();
      if (!b.ad) {
        if (auto st = c_->encodeAdInto(scratch, rec.get()); !st) {
          out.failed.emplace("seal-failed", st.error());
          return;
        }
      } else {
        auto d = c_->encodeDelta(scratch, key, h, rec.get(), b.changed, b.noDelta);
        if (!d) {
          if (tracker != nullptr) tracker->mustCompose(h);
          out.failed.emplace("seal-failed", d.error());
          return;
        }
        out.delta = *d;
      }
      codec->Compress(out.body, scratch);
      out.ct = c_->namesCurrentTime(scratch);
    }
    const std::size_t stored = out.packed != nullptr ? out.packed->size() : out.body.size();
    if (auto st = CheckFrameFits(key.size(), stored); !st) out.failed.emplace("too-large", st.error());
  };

  // A large transaction prepares its whole records on a few threads first,
  // each taking a contiguous run of the buffer.
  std::vector<WholePrep> ahead;
  // Records compressed as they were staged take no encoding here.
  const std::size_t toEncode = writes_.size() - std::min(writes_.size(), packedStaged_);
  if (toEncode >= kParallelPrepMin) {
    std::vector<std::pair<const std::string*, const Buf*>> items;
    items.reserve(writes_.size());
    for (const auto& [key, b] : writes_) items.emplace_back(&key, &b);
    ahead.resize(items.size());
    const std::size_t workers =
        std::min<std::size_t>(kParallelPrepWorkers, std::max<std::size_t>(1, std::thread::hardware_concurrency()));
    const std::size_t per = (items.size() + workers - 1) / workers;
    std::vector<std::jthread> threads;
    for (std::size_t from = 0; from < items.size(); from += per) {
      threads.emplace_back([&, from] {
        std::string scratch;
        for (std::size_t k = from; k < std::min(items.size(), from + per); ++k) {
          const Buf& b = *items[k].second;
          if (!whole(b)) continue;
          std::uint64_t h;
          shardOfKey(*items[k].first, &h);
          prepWhole(*items[k].first, b, h, scratch, ahead[k]);
        }
      });
    }
  }

  std::size_t pos = 0;
  std::vector<ShardCommit*> byShard(c_->shardCount(), nullptr);
  for (auto& [key, b] : writes_) {
    const std::size_t at = pos++;
    std::uint64_t h = b.hash;
    const std::size_t i = b.routed ? b.shard : shardOfKey(key, &h);
    TxnWrite w;
    w.hash = h;
    w.key = key;
    w.del = b.del;
    w.keysKept = keepsKeys(key, b);
    if (b.del && tracker != nullptr) tracker->forget(h);
    if (whole(b)) {
      WholePrep own;
      WholePrep& p = ahead.empty() ? own : ahead[at];
      if (ahead.empty()) prepWhole(key, b, h, enc, p);
      if (p.failed) {
        unapplied(key, std::move(p.failed->first), std::move(p.failed->second));
        prepFailed = true;
        continue;
      }
      w.body = std::move(p.body);
      w.packed = p.packed;
      w.delta = p.delta;
      w.ct = p.ct;
    }
    bool patchDone = whole(b);
    if (!b.del && b.purePatch()) {
      PatchEnc pe = encodePatchOnly(enc, key, h, b);
      // Without the data key a whole version is composed from the stored ones,
      // so that the sealed values it cannot see are carried over.
      const bool keyless = pe.ok && !pe.delta && redact_ && c_->SealsValues();
      if (keyless) pe = encodePatchKeyless(enc, key, h, b);
      if (!pe.ok) {
        unapplied(key, pe.reason, pe.err);
        prepFailed = true;
        continue;
      }
      if (pe.delta || keyless) {
        codec->Compress(w.body, enc);
        w.ct = c_->namesCurrentTime(enc);
        if (auto st = CheckFrameFits(key.size(), w.body.size()); !st) {
          unapplied(key, "too-large", st.error());
          prepFailed = true;
          continue;
        }
        w.delta = pe.delta;
        patchDone = true;
      }
    }
    if (!b.del && !patchDone) {
      // A pure patch written whole: composed on the stored record.
      Stored s = readStoredWhy(key);
      if (!s.ad && s.why != kReasonNotVisible) {
        countUnreadableBase(s.why);
        unapplied(key, std::string(ReadReasonName(s.why)), std::nullopt);
        prepFailed = true;
        continue;
      }
      ast::RovelPtr rec = applyPatch(s.ad, b);
      if (!rec) rec = std::make_shared<ast::Rovel>();
      if (auto st = wire::CheckDepth(rec.get()); !st) {
        unapplied(key, "too-deep: " + st.error().message(), st.error());
        prepFailed = true;
        continue;
      }
      enc.clear();
      if (auto st = c_->encodeAdInto(enc, rec.get()); !st) {
        unapplied(key, "seal-failed", st.error());
        prepFailed = true;
        continue;
      }
      codec->Compress(w.body, enc);
      w.ct = c_->namesCurrentTime(enc);
      if (auto st = CheckFrameFits(key.size(), w.body.size()); !st) {
        unapplied(key, "too-large", st.error());
        prepFailed = true;
        continue;
      }
    }
    ShardCommit*& slot = byShard[i];
    if (slot == nullptr) {
      slot = &commits[i];
      slot->idx = i;
      slot->base = snap_.at(i);
    }
    slot->keysKept = slot->keysKept && w.keysKept;
    slot->ws.push_back(std::move(w));
  }
  if (commits.empty()) return res;

  // Applies the checked writes of one shard; the caller holds its write lock.
  auto applyChecked = [&](ShardCommit& sc) {
    Shard& s = c_->shard(sc.idx);
    sc.seq = s.commitSeq() + 1;
    for (TxnWrite& w : sc.ws) {
      if (!w.ok) continue;
      if (w.del) {
        DelResult r = s.del(w.hash, w.key, sc.seq, codec);
        if (r.deleted) {
          sc.changed = true;
          s.noteDeleteLocked(w.key, sc.seq);
        } else if (r.failed) {
          w.ok = false;
          w.failed = std::move(r.failed);
        }
      } else if (auto st = s.put(w.hash, w.key, w.bytes(), sc.seq, codec,
                                 WriteFlags{w.delta ? kFlagDelta : 0u, w.ct});
                 st) {
        sc.changed = true;
      } else {
        w.ok = false;
        w.failed = st.error();
      }
    }
    if (sc.changed) {
      s.setCommitSeq(sc.seq, sc.keysKept);
      if (copiesOnly_) s.noteCopyCommitLocked(sc.seq);
      if (durable_) s.noteDurableCommitLocked(sc.seq);
      s.maybeCheckpointLocked(sc.seq);
      sc.tracked = s.trackPublishLocked(sc.seq);
    }
  };
  // Marks the writes of a shard that conflict with commits since its snapshot.
  auto conflictPass = [&](ShardCommit& sc) {
    Shard& s = c_->shard(sc.idx);
    const bool moved = s.commitSeq() != sc.base;
    bool any = false;
    for (TxnWrite& w : sc.ws) {
      w.ok = !(moved && s.conflictSince(w.hash, w.key, sc.base));
      any = any || !w.ok;
    }
    if (any) sc.conflictAt = s.commitSeq();
    return any;
  };
  auto refusal = [&](Shard& s) -> std::optional<base::Error> {
    if (auto e = s.writeErr()) return e;
    return s.syncErr();
  };
  auto refuseAll = [&](ShardCommit& sc, const std::optional<base::Error>& why, bool closed) {
    for (TxnWrite& w : sc.ws) {
      w.ok = false;
      w.closed = closed;
      w.failed = why;
    }
  };
  // Makes room for every frame of a shard's writes before the first is
  // applied (the caller holds its write lock), so that a full disk refuses
  // them all rather than some.
  auto partBytes = [](const ShardCommit& sc, std::uint64_t markBytes) {
    std::uint64_t bytes = markBytes;
    for (const TxnWrite& w : sc.ws) {
      bytes += w.del ? FrameLen(0, 8 + w.key.size()) : FrameLen(w.key.size(), w.bytes().size());
    }
    return bytes;
  };
  auto reserve = [&](ShardCommit& sc, std::uint64_t markBytes) -> base::Status {
    return c_->shard(sc.idx).reserveLocked(partBytes(sc, markBytes), codec);
  };
  // The first write that found no room: it names the cause (a full disk)
  // to the caller, as a failed sync does.
  auto noteRoomErr = [&](const base::Error& e) {
    if (!res.Err) res.Err = base::Error::Wrap("collections: commit", e);
  };

  // Room for the marks was made with the writes, so this is not expected.
  auto markFailed = [] {
    return base::Error::New("collections: commit: a transaction mark could not be written");
  };

  bool appliedNothing = false;
  // A large commit's parts, applied and synced by a crew of threads.
  std::vector<ShardCommit*> parts;
  std::optional<partCrew> crew;
  if (!allOrNothing_) {
    for (auto& [i, sc] : commits) {
      Shard& s = c_->shard(i);
      auto t = s.lockWrite();
      if (s.isClosed()) {
        refuseAll(sc, ErrClosed, true);
      } else if (auto e = refusal(s)) {
        refuseAll(sc, e, false);
      } else {
        conflictPass(sc);
        if (auto st = reserve(sc, 0); !st) {
          refuseAll(sc, st.error(), false);
          noteRoomErr(st.error());
        } else {
          applyChecked(sc);
        }
      }
      s.unlockWrite(t);
    }
  } else if (prepFailed) {
    appliedNothing = true;
  } else {
    // Ascending shard index (the map's order), released in reverse.
    std::vector<std::pair<Shard*, Shard::WriteTimes>> held;
    for (auto& [i, sc] : commits) held.emplace_back(&c_->shard(i), c_->shard(i).lockWrite());
    bool closed = false;
    std::optional<base::Error> refused;
    for (auto& [s, t] : held) {
      closed = closed || s->isClosed();
      if (!refused) refused = refusal(*s);
    }
    if (closed || refused) {
      for (auto& [i, sc] : commits) refuseAll(sc, closed ? ErrClosed : refused, closed);
    } else {
      bool conflict = false;
      for (auto& [i, sc] : commits) conflict = conflictPass(sc) || conflict;
      if (conflict) {
        for (auto& [i, sc] : commits) {
          for (TxnWrite& w : sc.ws) {
            if (!w.ok) res.Conflicts.emplace_back(w.key);
            w.ok = false;
          }
        }
        appliedNothing = true;
      } else {
        // Parts on several durable shards go between transaction marks, so
        // that a crash part way through leaves nothing of it after the open.
        std::string begin, end;
        if (commits.size() > 1 && c_->shard(commits.begin()->first).persistent()) {
          std::vector<TxnPart> parts;
          for (auto& [i, sc] : commits)
            parts.push_back({static_cast<std::uint32_t>(i), c_->shard(i).commitSeq() + 1});
          const std::uint64_t id = NextTxnID();
          begin = TxnBeginKey(id, parts);
          end = TxnEndKey(id);
        }
        const std::uint64_t markBytes =
            begin.empty() ? 0 : FrameLen(0, 8 + begin.size()) + FrameLen(0, 8 + end.size());
        std::optional<base::Error> noRoom;
        for (auto& [i, sc] : commits) {
          if (auto st = reserve(sc, markBytes); !st) {
            noRoom = st.error();
            break;
          }
        }
        if (noRoom && base::Is(*noRoom, base::ErrNoSpace)) {
          // The caller is told the room the whole transaction needs, not
          // only the first shard's that lacked it.
          std::uint64_t need = 0;
          int growing = 0;
          for (auto& [i, sc] : commits) {
            const std::uint64_t n = c_->shard(sc.idx).roomNeededLocked(partBytes(sc, markBytes), codec);
            need += n;
            growing += n > 0 ? 1 : 0;
          }
          if (need > 0)
            noRoom = base::Error::Wrap(
                fmt::format("the transaction needs {} byte(s) of free disk for new segments on {} "
                            "shard(s)",
                            need, growing),
                *noRoom);
        }
        if (noRoom) {
          for (auto& [i, sc] : commits) refuseAll(sc, noRoom, false);
          noteRoomErr(*noRoom);
          appliedNothing = true;
        } else {
          auto applyPart = [&](ShardCommit& sc) {
            Shard& s = c_->shard(sc.idx);
            const std::uint64_t seq = s.commitSeq() + 1;
            if (!begin.empty()) {
              if (!s.writeDeleteMarker(seq, begin, codec)) sc.markFailed = true;
              sc.changed = true;
            }
            applyChecked(sc);
            if (!begin.empty() && !s.writeDeleteMarker(seq, end, codec)) sc.markFailed = true;
          };
          if (commits.size() > 1 && writes_.size() >= kParallelApplyMin) {
            for (auto& [i, sc] : commits) parts.push_back(&sc);
            crew.emplace(
                parts.size(), [&](std::size_t k) { applyPart(*parts[k]); },
                [&](std::size_t k) {
                  ShardCommit& sc = *parts[k];
                  if (durable_ && sc.changed) sc.synced = c_->shard(sc.idx).syncFor(sc.seq);
                });
            crew->applyAll();
          } else {
            for (auto& [i, sc] : commits) applyPart(sc);
          }
          for (auto& [i, sc] : commits) {
            if (sc.markFailed && !res.Err) res.Err = markFailed();
          }
        }
      }
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) it->first->unlockWrite(it->second);
  }
  // A conflict is mostly with a commit still syncing, which a snapshot leaves
  // out: the writer's retry would read without it and conflict again until
  // the sync is done, so the refusal returns once it is.
  for (auto& [i, sc] : commits) {
    if (sc.conflictAt > 0) c_->shard(i).awaitDurable(sc.conflictAt);
  }

  if (appliedNothing) return res;

  if (durable_) {
    std::vector<ShardCommit*> changed;
    for (auto& [i, sc] : commits) {
      if (sc.changed) changed.push_back(&sc);
    }
    std::vector<base::Status> sts(changed.size());
    const auto syncStart = std::chrono::steady_clock::now();
    if (crew) {
      crew->syncAll();
      for (std::size_t k = 0; k < changed.size(); k++) sts[k] = changed[k]->synced;
    } else if (changed.size() == 1) {
      sts[0] = c_->shard(changed[0]->idx).syncFor(changed[0]->seq);
    } else if (changed.size() > 1) {
      // The other shards sync beside this thread, which syncs the first.
      std::vector<std::jthread> waits;
      for (std::size_t k = 1; k < changed.size(); k++) {
        waits.emplace_back([&, k] { sts[k] = c_->shard(changed[k]->idx).syncFor(changed[k]->seq); });
      }
      sts[0] = c_->shard(changed[0]->idx).syncFor(changed[0]->seq);
    }
    if (!changed.empty()) c_->opm.commitSync.observe(std::chrono::steady_clock::now() - syncStart);
    for (auto& st : sts) {
      if (!st && !res.Err) res.Err = st.error();
    }
    for (std::size_t k = 0; k < changed.size(); k++) changed[k]->syncFailed = !sts[k];
  }
  for (auto& [i, sc] : commits) {
    if (!sc.changed || !sc.tracked) continue;
    // Watchers receive whole records: a delta is combined with its chain.
    for (TxnWrite& w : sc.ws) {
      if (!w.ok || !w.delta) continue;
      if (c_->materializeAt(i, w.hash, w.key, sc.seq, w.pubBody) != kReasonNone) {
        w.pubBody.clear();
        countUnreadableRecord(kReasonDeltaReassemble);
      }
    }
  }
  for (auto& [i, sc] : commits) publishTxn(c_->shard(i), sc, codec);

  for (auto& [i, sc] : commits) {
    for (TxnWrite& w : sc.ws) {
      if (w.closed) {
        unapplied(w.key, "collection closed", ErrClosed);
      } else if (w.ok) {
        res.Committed++;
      } else if (w.failed) {
        unapplied(w.key, "write-failed", w.failed);
      } else {
        res.Conflicts.emplace_back(w.key);
      }
    }
  }
  for (auto& [i, sc] : commits) {
    for (TxnWrite& w : sc.ws) {
      if (w.ok) c_->refreshOrdered(w.key);
    }
  }
  c_->sealZonesPending();
  c_->collapseSealedChains();
  c_->noteWritten();
  return res;
}

}  // namespace rovel::collections
