// A shard's delta chains: every data version of a key up to a sequence, found
// through the key's bucket chain, the sealed segments' lookups and, when those
// miss the base, a scan of the active segment.
#include <algorithm>

#include "rovel/collections/shard/delta.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/shard.h"

namespace rovel::collections {
namespace {

bool frameIsDelta(const Segment& s, std::uint32_t off) {
  return (LoadU32(s.data() + off + kOffFlags) & kFlagDelta) != 0;
}

bool frameIsData(const Segment& s, std::uint32_t off) {
  return (LoadU32(s.data() + off + kOffFlags) & kFlagNotData) == 0;
}

// Every frame of seg from offset 0, damaged spans skipped, up to a frame length
// of 0 or a frame that would end past the fill mark.
template <typename Visit>
void forEachFrame(const Segment& s, Visit visit) {
  const std::string_view arena(s.data(), s.used());
  for (std::uint64_t off = 0; off + kMinFrame <= arena.size();) {
    const auto o = static_cast<std::uint32_t>(off);
    std::uint32_t skipTo;
    if (s.inDamage(o, &skipTo)) {
      if (skipTo <= off) return;
      off = skipTo;
      continue;
    }
    const std::uint32_t len = LoadU32(arena.data() + off + kOffFrameLen);
    if (len < kMinFrame || len % 8 != 0 || off + len > arena.size()) return;
    visit(arena, o);
    off += len;
  }
}

}  // namespace

bool frameIsLiveDelta(std::string_view arena, std::uint32_t off) {
  const std::uint32_t flags = LoadU32(arena.data() + off + kOffFlags);
  return !(flags & kFlagNotData) && (flags & kFlagDelta) && LoadSup(arena.data(), off) == kSupCurrent;
}

bool segHasLiveDelta(const Segment* seg) {
  if (seg == nullptr || seg->used() == 0) return false;
  bool found = false;
  forEachFrame(*seg, [&](std::string_view arena, std::uint32_t off) {
    found = found || frameIsLiveDelta(arena, off);
  });
  return found;
}

std::size_t Shard::liveDeltaKeysLocked(const Segment& seg, std::vector<std::string>& out,
                                       std::size_t limit, std::uint64_t* walked) const {
  std::size_t found = 0;
  forEachFrame(seg, [&](std::string_view arena, std::uint32_t off) {
    if (walked != nullptr) (*walked)++;
    if (!frameIsLiveDelta(arena, off)) return;
    found++;
    if (out.size() >= limit) return;
    if (auto k = recKey(arena, off)) out.emplace_back(*k);
  });
  return found;
}

std::vector<std::shared_ptr<Segment>> Shard::takePendingSealLocked(bool* lost) {
  sealedPending = false;
  std::vector<std::shared_ptr<Segment>> kept;
  *lost = false;
  for (auto& p : pendingSeal_) {
    const bool listed = p && p->id() < segs_.size() && segs_[p->id()] == p;
    if (listed) {
      kept.push_back(p);
    } else {
      *lost = true;
    }
  }
  pendingSeal_.clear();
  return kept;
}

bool Shard::keyExistsLocked(std::string_view key, std::uint64_t hash) const {
  auto loc = currentLocked(hash, key);
  return loc && segForLoc(*loc) != nullptr;
}

Shard::ChainVersions Shard::chainVersionsLocked(std::string_view key, std::uint64_t hash,
                                                std::uint64_t at) const {
  ChainVersions r;
  chainVersionsLocked(key, hash, at, r);
  return r;
}

void Shard::chainVersionsLocked(std::string_view key, std::uint64_t hash, std::uint64_t at,
                                ChainVersions& r) const {
  r.vers.clear();
  r.base = 0;
  r.why = kReasonNone;
  auto add = [&](const Segment& s, std::uint32_t off) {
    if (frameIsData(s, off) && LoadU64(s.data() + off + kOffSeq) <= at)
      r.vers.push_back(DeltaVer{LoadU64(s.data() + off + kOffSeq), &s, off});
  };
  // The version read at `at` is the newest one still current there. A newer
  // frame at or below `at` that is superseded there is no part of its chain:
  // one that never counted (a part of a transaction an open left out,
  // superseded at its own sequence), or one superseded by such a frame.
  auto currentAt = [&](const Segment& s, std::uint32_t off) {
    const std::uint64_t sup = LoadSup(s.data(), off);
    return sup == kSupCurrent || sup > at;
  };
  // The bucket chain holds every version of a key, newest first, unless keys
  // left the directory, a link is gone, or a rebuild at open relinked the
  // chains through live versions only; the sealed segments are searched in
  // those cases (the last only when the chain shows no base).
  const bool mustSearch = evictedSegs_ > 0;
  bool broken = false;
  if (const KeyDirectory::Slot* e = dir_.find(hash)) {
    bool reached = false;  // the version read was met: the chain goes on from it
    broken = !forEachKeyFrame(Loc{e->seg, e->off}, key, [&](const Segment& s, std::uint32_t off) {
      if (!reached) {
        if (!frameIsData(s, off) || LoadU64(s.data() + off + kOffSeq) > at || !currentAt(s, off))
          return true;
        reached = true;
      }
      add(s, off);
      // Nothing older than the newest whole version at or below at is needed.
      return mustSearch || r.vers.empty() || r.vers.back().seg != &s ||
             r.vers.back().off != off || frameIsDelta(s, off);
    });
  }
  std::uint64_t fullScans = 0;
  bool searchedSealed = false;
  auto searchSealed = [&] {
    searchedSealed = true;
    forEachSealedRecordCounting(key, hash, &fullScans, [&](Segment& s, std::uint32_t off) {
      if (recKey(std::string_view(s.data(), s.used()), off) == key) add(s, off);
      return true;
    });
  };
  if (mustSearch || broken) searchSealed();
  bool scannedActive = false;
  auto scanActive = [&] {
    scannedActive = true;
    if (!act_) return;
    const Segment& s = *act_;
    forEachFrame(s, [&](std::string_view arena, std::uint32_t o) {
      if (frameIsData(s, o) && recKey(arena, o) == key) add(s, o);
    });
  };
  auto sortVers = [&] {
    std::sort(r.vers.begin(), r.vers.end(), [](const DeltaVer& a, const DeltaVer& b) {
      if (a.seq != b.seq) return a.seq < b.seq;
      if (a.seg->id() != b.seg->id()) return a.seg->id() < b.seg->id();
      return a.off < b.off;
    });
    r.vers.erase(std::unique(r.vers.begin(), r.vers.end(),
                             [](const DeltaVer& a, const DeltaVer& b) {
                               return a.seg == b.seg && a.off == b.off;
                             }),
                 r.vers.end());
    while (!r.vers.empty() && !currentAt(*r.vers.back().seg, r.vers.back().off)) r.vers.pop_back();
  };
  // The index of the newest whole version, or the size when all are deltas.
  auto findBase = [&]() -> std::size_t {
    for (std::size_t i = r.vers.size(); i-- > 0;) {
      if (!frameIsDelta(*r.vers[i].seg, r.vers[i].off)) return i;
    }
    return r.vers.size();
  };
  // Each version from the base on must supersede the one before it; a hole
  // means a version the lookups missed.
  auto hasGap = [&](std::size_t base) {
    for (std::size_t i = base; i + 1 < r.vers.size(); i++) {
      const DeltaVer& a = r.vers[i];
      const DeltaVer& b = r.vers[i + 1];
      if (a.seq != b.seq && LoadSup(a.seg->data(), a.off) != b.seq) return true;
    }
    return false;
  };
  sortVers();
  if (findBase() == r.vers.size()) {
    scanActive();
    sortVers();
    if (!searchedSealed && findBase() == r.vers.size()) {
      searchSealed();
      sortVers();
    }
  }
  if (r.vers.empty()) {
    r.why = kReasonDeltaNoVersions;
    return;
  }
  std::size_t base = findBase();
  if (base < r.vers.size() && hasGap(base)) {
    if (!scannedActive) scanActive();
    if (!searchedSealed) searchSealed();
    sortVers();
    base = findBase();
  }
  if (base == r.vers.size()) {
    r.why = broken ? kReasonDeltaChainBroken
                   : (fullScans == 0 ? kReasonDeltaNoBase : kReasonDeltaIndexPending);
    return;
  }
  r.base = base;
}

}  // namespace rovel::collections
