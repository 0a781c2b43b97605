// The seal migration of an append-only store in bounded passes: each pass
// examines a limited number of segments and bytes, remembers the segments it
// found clean in the progress file's verified list, and the pass that finds
// everything verified certifies the store.
#include <algorithm>
#include <shared_mutex>

#include "base/fs.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"

namespace rovel::collections {
namespace {

// Used when a caller passes zero or a negative limit: 16 segments, or 512 MiB.
constexpr int kPassSegments = 16;
constexpr std::int64_t kPassBytes = 512LL << 20;

// A segment picked under its shard's lock and handled after the lock is gone; the shared pointer
// keeps it alive until then. With forced set it is rewritten without first being scanned for
// unsealed values.
struct sealCand {
  std::size_t shard = 0;
  std::shared_ptr<Segment> seg;
  std::string name;
  bool forced = false;
};

}  // namespace

// The shard index keeps equal file names in different shards apart: x.dat in shard 2 becomes
// 2/x.dat.
std::string Collection::sealProgName(std::size_t shard, const Segment& seg) {
  return std::to_string(shard) + "/" + std::string(base::BaseName(seg.path()));
}

// Drops the names of segments that have left their shards, so the saved list does not grow with
// each rewrite. It locks the shards one after another, so the caller must hold none of their
// locks.
std::vector<std::string> Collection::liveVerified(const std::set<std::string>& verified) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < shards_.size(); i++) {
    std::shared_lock lock(shards_[i]->mu());
    for (const auto& seg : shards_[i]->segs()) {
      if (!seg) continue;
      std::string n = sealProgName(i, *seg);
      if (verified.contains(n)) out.push_back(std::move(n));
    }
  }
  return out;
}

// Looks at the shards as they are now, not at a pass's candidates: a segment closed in the
// meantime is not in the verified set and prevents completion. The active segment is tested for
// retired dictionaries alone, as the pass scans its values itself.
bool Collection::sealMigrationComplete(const std::set<std::string>& verified,
                                       std::uint32_t below) const {
  auto retired = [&](const Segment& seg) {
    if (below == 0) return false;
    if (onRetiredDict(seg, true, below)) return true;
    return std::any_of(seg.carriedDicts.begin(), seg.carriedDicts.end(),
                       [&](std::uint32_t id) { return id != 0 && id < below; });
  };
  for (std::size_t i = 0; i < shards_.size(); i++) {
    const Shard& sh = *shards_[i];
    std::shared_lock lock(sh.mu());
    for (const auto& seg : sh.segs()) {
      if (!seg || seg->used() == 0) continue;
      if (retired(*seg)) return false;
      if (seg != sh.act() && !verified.contains(sealProgName(i, *seg))) return false;
    }
  }
  return true;
}

// Taken before a rewrite starts and handed to noteSealVerifiedRewrite afterwards, which compares
// both values again. Where no migration applies, captured stays false and the note is refused.
Collection::sealCapture Collection::captureSealRewrite() const {
  sealCapture c;
  if (!SealsValues() || dir_.empty() || shards_.empty() || !shards_[0]->config().appendOnly)
    return c;
  c.stamp = sealMigrationStamp();
  c.gen = sealGen();
  c.captured = true;
  return c;
}

// Lets a rewrite made outside a pass count as verified, provided the sealing state has not changed
// since the capture. Call it once the segment is in its shard: liveVerified would otherwise drop
// the new name from the saved list.
bool Collection::noteSealVerifiedRewrite(std::size_t shard, const std::shared_ptr<Segment>& seg,
                                         const sealCapture& cap) {
  if (!cap.captured || !seg || sealGen() != cap.gen) return false;
  std::lock_guard lock(sealMarkerMu_);
  if (sealMigrationStamp() != cap.stamp) return false;
  auto p = loadSealProgress();
  if (!p || p->stamp != cap.stamp) return false;
  if (!dicts_ || !dicts_->reg.idFor(seg->codec())) return false;
  if (onRetiredDict(*seg, true, p->retiredBelow)) return false;
  if (shard >= shards_.size()) return false;
  {
    // The scope ends before liveVerified, which takes this same lock again.
    std::shared_lock sl(shards_[shard]->mu());
    if (p->retiredBelow != 0 &&
        std::any_of(seg->carriedDicts.begin(), seg->carriedDicts.end(),
                    [&](std::uint32_t id) { return id != 0 && id < p->retiredBelow; }))
      return false;
  }
  std::set<std::string> verified(p->verified.begin(), p->verified.end());
  verified.insert(sealProgName(shard, *seg));
  p->verified = liveVerified(verified);
  saveSealProgress(*p);
  return true;
}

// Done is true when there is nothing to migrate or the store is certified; otherwise a later call
// continues from the progress file. The order is closed segments, then active ones, then the check
// of the whole store.
Collection::SealMigrateResult Collection::sealMigratePass(int maxSegments, std::int64_t maxBytes) {
  SealMigrateResult res;
  if (maxSegments <= 0) maxSegments = kPassSegments;
  if (maxBytes <= 0) maxBytes = kPassBytes;
  if (!SealsValues() || dir_.empty() || fs_ == nullptr || shards_.empty() ||
      !shards_[0]->config().appendOnly) {
    res.Done = true;
    return res;
  }
  // Read before any work, so a generation that changes during the pass is not the one marked
  // clean.
  const std::uint64_t gen = sealGen();
  const std::string stamp = sealMigrationStamp();
  if (sealMarkerCertifies(stamp)) {
    setSealCleanGen(static_cast<std::int64_t>(gen));
    res.Done = true;
    return res;
  }
  auto maint = BeginMaintenance();
  if (!maint.owns_lock()) return res;

  sealProgress prog;
  if (auto p = loadSealProgressNarrowed(stamp); p && p->stamp == stamp) prog = std::move(*p);
  // A resumed pass keeps the saved limit instead of rotating again, so rewrites of earlier passes
  // still count.
  if (prog.stamp == stamp) {
    if (dicts_) dicts_->reg.reserveFrom(prog.retiredBelow);
  } else {
    const sealRotation rot = rotateDictForSeal();
    prog = sealProgress{};
    prog.stamp = stamp;
    // Without a rotation every dictionary there is counts as retired.
    prog.retiredBelow = rot.rotated ? rot.id : (dicts_ ? dicts_->reg.next() : 0);
    // Saved before any segment is handled: the save at the end of the pass needs a stored record
    // with this stamp and would otherwise drop the verified names.
    std::lock_guard lock(sealMarkerMu_);
    saveSealProgress(prog);
  }
  // With a limit of 7, a carried id of 6 is retired, 7 is not, and 0 is ignored; a limit of 0
  // retires nothing.
  const std::uint32_t below = prog.retiredBelow;
  auto usesRetired = [&](const Segment& s) { return onRetiredDict(s, below != 0, below); };
  auto carriesRetired = [&](const Segment& s) {
    return below != 0 && std::any_of(s.carriedDicts.begin(), s.carriedDicts.end(),
                                     [&](std::uint32_t id) { return id != 0 && id < below; });
  };
  std::set<std::string> verified(prog.verified.begin(), prog.verified.end());
  bool changed = false;

  std::vector<sealCand> first, second;
  for (std::size_t i = 0; i < shards_.size(); i++) {
    const Shard& sh = *shards_[i];
    std::shared_lock lock(sh.mu());
    for (const auto& seg : sh.segs()) {
      if (!seg || seg == sh.act() || seg->used() == 0) continue;
      const std::string name = sealProgName(i, *seg);
      const bool forced = usesRetired(*seg) || carriesRetired(*seg);
      // Use of a retired dictionary outweighs a verified name. With limit 7, a verified segment
      // that merely carries id 5 goes to the second list, an unverified one to the first with
      // forced set, and a verified one without retired ids to neither.
      if (usesRetired(*seg) || !verified.contains(name)) {
        first.push_back({i, seg, name, forced});
      } else if (carriesRetired(*seg)) {
        second.push_back({i, seg, name, true});
      }
    }
    if (sh.act() && sh.act()->used() > 0 && usesRetired(*sh.act())) second.clear();
  }
  // Segments that only carry a retired dictionary wait until none uses one.
  if (!second.empty() && std::any_of(first.begin(), first.end(), [&](const sealCand& c) {
        // Forced is also set for mere carriers, so use is tested again. Candidates dropped here do
        // not make the pass partial, but sealMigrationComplete still sees their carried ids and
        // withholds the certificate.
        return c.forced && usesRetired(*c.seg);
      }))
    second.clear();

  bool partial = false;
  std::int64_t examinedBytes = 0;
  // Checked before a segment is taken, so the first one always fits and the last may overshoot:
  // after 511 MiB of 512, a segment of 300 MiB is still handled.
  auto budgetOK = [&] { return res.Examined < maxSegments && examinedBytes < maxBytes; };
  auto handle = [&](const sealCand& c, std::uint64_t used) {
    res.Examined++;
    examinedBytes += static_cast<std::int64_t>(used);
    if (!c.forced && !segmentHasUnsealedValue(*c.seg, used)) {
      verified.insert(c.name);
      changed = true;
      return;
    }
    std::shared_ptr<Segment> made;
    if (resealOneSegment(c.shard, c.seg, used, codec(), &made)) {
      res.Rewritten++;
      // The copy's name replaces the source's, so the next pass need not scan it.
      verified.erase(c.name);
      if (made) verified.insert(sealProgName(c.shard, *made));
      changed = true;
    } else {
      // The rest of the current list is still tried, but the second list, the active segments and
      // the certificate wait for another pass.
      res.Failed++;
      partial = true;
    }
  };
  std::size_t taken = 0;
  const std::size_t total = first.size() + second.size();
  for (auto* list : {&first, &second}) {
    for (const sealCand& c : *list) {
      if (!budgetOK() || MaintenanceStopping()) {
        partial = true;
        break;
      }
      taken++;
      handle(c, c.seg->used());
    }
    if (partial) break;
  }
  if (taken < total) partial = true;

  if (!partial) {
    // The active segments: rewritten only when they must be.
    for (std::size_t i = 0; i < shards_.size() && !partial; i++) {
      Shard& sh = *shards_[i];
      std::shared_ptr<Segment> act;
      std::uint64_t used = 0;
      {
        std::shared_lock lock(sh.mu());
        act = sh.act();
        if (act) used = act->used();
      }
      if (!act || used == 0) continue;
      if (!budgetOK() || MaintenanceStopping()) {
        partial = true;
        break;
      }
      // A clean active segment stays open and does not count against the budget.
      if (!usesRetired(*act) && !segmentHasUnsealedValue(*act, used)) continue;
      bool synced = true;
      for (auto& s : shards_) synced = synced && static_cast<bool>(s->sync());
      if (!synced) {
        partial = true;
        break;
      }
      auto t = sh.lockWrite();
      // The lock was free during the scan and sync, so the active segment may have been replaced
      // or have grown. With 4096 bytes synced and 4200 used, closing waits for a later pass.
      if (sh.act() != act || (act->persistent() && act->synced() < act->used())) {
        sh.unlockWrite(t);
        partial = true;
        break;
      }
      // Read again under the write lock, so that records added since the first read are part of
      // the rewrite.
      used = act->used();
      sh.closeActiveLocked();
      sh.unlockWrite(t);
      handle(sealCand{i, act, sealProgName(i, *act), true}, used);
    }
  }
  if (res.Rewritten > 0) pruneDicts();
  if (!partial && sealMigrationComplete(verified, below)) {
    pruneDicts();
    // A true result from deleteDictsBelow withholds the marker. The progress file goes after the
    // marker is set, so a failure before that keeps the verified names.
    if (!deleteDictsBelow(below) && markSealMigrationDone(stamp)) {
      setSealCleanGen(static_cast<std::int64_t>(gen));
      (void)fs_->Unlink(dir_ + "/" + std::string(kSealProgressFile));
      res.Done = true;
      return res;
    }
  }
  // Also reached by a partial pass, so its finds are not lost. The file is loaded again under the
  // lock, and a record with another stamp is left alone.
  if (changed) {
    std::lock_guard lock(sealMarkerMu_);
    auto p = loadSealProgress();
    if (p && p->stamp == stamp) {
      p->verified = liveVerified(verified);
      saveSealProgress(*p);
    }
  }
  return res;
}

}  // namespace rovel::collections
