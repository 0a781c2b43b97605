#include "rovel/collections/persist/shard_load.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "rovel/collections/store/dict_pin.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/persist/dir_snapshot.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/seg_trailer.h"
#include "rovel/collections/index/key_index.h"
#include "rovel/collections/index/sidecar.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/shard/delta.h"
#include "rovel/collections/store/ct_proof.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/shard.h"

namespace rovel::collections {

namespace {

std::optional<std::uint64_t> scanDecimal(std::string_view s, std::size_t* p, std::uint64_t max) {
  std::uint64_t v = 0;
  const std::size_t start = *p;
  while (*p < s.size() && s[*p] >= '0' && s[*p] <= '9') {
    const std::uint64_t d = static_cast<std::uint64_t>(s[*p] - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
    ++*p;
  }
  if (*p == start) return std::nullopt;
  return v;
}

struct Found {
  segFile file;
  int fd = -1;
  std::uint64_t mapLen = 0;
  std::uint64_t firstSeq = 0;
  bool hasSeq = false;
  const Codec* codec = nullptr;
  std::vector<std::uint32_t> carried;
  bool fingerprinted = false;
  bool dictMismatch = false;
  bool empty = false;  // created but never sized: holds nothing
  bool sealed = false;  // a trailer that verifies follows the frames
};

}  // namespace

std::optional<segFile> parseSegFileName(std::string_view name) {
  if (name.size() < 4 || name.substr(0, 4) != "seg-") return std::nullopt;
  std::size_t p = 4;
  auto num = scanDecimal(name, &p, ~std::uint64_t{0});
  if (!num || name.substr(p, 2) != ".d") return std::nullopt;
  p += 2;
  auto id = scanDecimal(name, &p, 0xFFFFFFFFu);
  if (!id || name.substr(p) != ".dat") return std::nullopt;
  return segFile{*num, static_cast<std::uint32_t>(*id), std::string(name)};
}

namespace {

std::vector<LostSegment> snapshotLosses(base::Fs& fs, const DirSnap& snap, const std::vector<Found>& files,
                                        const std::string& dir) {
  auto find = [&](std::string_view name) -> const Found* {
    for (const Found& f : files) {
      if (f.file.name == name) return &f;
    }
    return nullptr;
  };
  auto lost = dirSnapLosses(
      snap,
      [&](std::string_view name) -> std::uint64_t {
        const Found* f = find(name);
        return f != nullptr ? f->mapLen : 0;
      },
      [&](std::string_view name, std::uint64_t off) -> std::optional<std::uint64_t> {
        const Found* f = find(name);
        if (f == nullptr) return std::nullopt;
        return frameEndAt(fs, f->fd, off);
      });
  for (LostSegment& l : lost) l.path = dir + "/" + l.path;
  return lost;
}

// The records lost from the segments of a counted snapshot (append-only
// shards): what each held at the close less what the load still finds in
// it, loaded or counted as not loaded at a damage stop.
void settleCountedLosses(Shard& sh, ShardLoadResult& res) {
  if (std::none_of(res.lost.begin(), res.lost.end(), [](const LostSegment& l) { return l.held.has_value(); }))
    return;
  std::shared_lock lock(sh.mu());
  for (LostSegment& l : res.lost) {
    if (!l.held) continue;
    std::uint64_t accounted = 0;
    for (const auto& seg : sh.segs())
      if (seg && seg->path() == l.path) accounted += segmentRecords(*seg);
    for (const DamageStop& st : res.rebuild.DamageStops)
      if (st.Path == l.path)
        accounted += static_cast<std::uint64_t>(std::max(0, st.Damaged) + std::max(0, st.Records));
    settleCountedLoss(l, accounted);
  }
}

// The extent a sealed segment's sidecar recorded, when the segment agrees
// with it: 8-aligned, within the arena, at its end or followed by an empty
// frame header, and with its damage spans fitting; its damage set goes with it.
std::optional<std::uint64_t> trustedTrailerUsed(const trailerHints& h, std::string_view arena,
                                                std::unique_ptr<const DamageSet>* damage) {
  if (h.used <= 0) return std::nullopt;
  const auto used = static_cast<std::uint64_t>(h.used);
  if (used % 8 != 0 || used > arena.size()) return std::nullopt;
  if (used != arena.size() &&
      (arena.size() - used < kFrameHeader || LoadU32(arena.data() + used + kOffFrameLen) != 0))
    return std::nullopt;
  auto set = newDamageSet(h.damage);
  if (set && !damageFits(arena, used, set.get())) return std::nullopt;
  *damage = std::move(set);
  return used;
}

// A sidecar of up to this size is read rather than mapped: the mapping would
// be dropped at once, and each unmap of a process with many threads costs
// every processor it runs on a flush.
constexpr std::uint64_t kReadSidecarMax = 1 << 20;

// Takes the CurrentTime proof a segment's sidecar carries in its key index,
// when that index covers the segment's whole extent.
void adoptSidecarProof(base::Fs& fs, Segment& seg) {
  const std::string path = seg.path() + ".idx";
  std::string buf;
  std::optional<mappedFile> m;
  std::string_view bytes;
  auto fd = fs.Open(path, base::kRead);
  if (!fd) return;
  bool read = false;
  auto size = fs.FileSize(*fd);
  if (size && *size > 0 && *size <= kReadSidecarMax) {
    buf.resize(*size);
    auto got = fs.ReadAt(*fd, 0, buf.data(), buf.size());
    read = got && *got == buf.size();
  }
  (void)fs.Close(*fd);
  if (read) {
    bytes = buf;
  } else {
    auto mapped = mapFile(fs, path);
    if (!mapped) return;
    m.emplace(std::move(*mapped));
    bytes = m->bytes();
  }
  const sidecarSections s = parseSidecar(bytes);
  if (!s.ok) return;
  auto k = parseKeyIndex(s.key);
  if (k && k->upto == seg.used()) ctAdoptKIDX(seg, &*k);
}

}  // namespace

base::Result<ShardLoadResult> loadShard(Shard& sh, base::Fs& fs, const std::string& dir,
                                        const Hasher& hasher, const CodecLookup& codecs,
                                        storeDictState* dicts,
                                        std::optional<std::string> claimedSnapshot) {
  auto res = loadShardSegments(sh, fs, dir, hasher, codecs, dicts, std::move(claimedSnapshot));
  if (res && res->rebuildPending) rebuildLoadedShard(sh, hasher, *res, {});
  return res;
}

base::Result<ShardLoadResult> loadShardSegments(Shard& sh, base::Fs& fs, const std::string& dir,
                                                const Hasher& hasher, const CodecLookup& codecs,
                                                storeDictState* dicts,
                                                std::optional<std::string> claimedSnapshot,
                                                bool holdSealedKeys) {
  ShardLoadResult res;
  res.merges = finishPendingMerges(fs, dir);
  VELMAR_ASSIGN_OR_RETURN(auto entries, fs.ListDir(dir));
  std::vector<Found> files;
  for (const base::DirEntry& e : entries) {
    if (e.isDir) continue;
    const std::string_view n = e.name;
    // A segment truncated while a reader held it; nobody holds it now.
    if (n.ends_with(Segment::kRetiredSuffix)) {
      (void)fs.Unlink(dir + "/" + e.name);
      continue;
    }
    // A directory snapshot whose writer stopped before its rename.
    if (n == std::string(kDirSnapFile) + ".tmp") {
      (void)fs.Unlink(dir + "/" + e.name);
      continue;
    }
    // A segment index whose writer stopped before its rename; the index is
    // made again from the segment.
    if (n.ends_with(".idx.tmp")) {
      (void)fs.Unlink(dir + "/" + e.name);
      continue;
    }
    if (n.size() < 4 || n.substr(n.size() - 4) != ".dat") continue;
    auto f = parseSegFileName(n);
    if (!f) {
      if (res.ignoredFiles.size() < kMaxDamageStops) res.ignoredFiles.push_back(dir + "/" + e.name);
      continue;
    }
    res.highest = std::max(res.highest, f->num);
    Found found;
    found.file = std::move(*f);
    files.push_back(std::move(found));
  }
  std::sort(files.begin(), files.end(),
            [](const Found& a, const Found& b) { return a.file.num < b.file.num; });

  auto closeAll = [&] {
    for (Found& f : files)
      if (f.fd >= 0) (void)fs.Close(f.fd);
  };
  for (Found& f : files) {
    f.codec = codecs(f.file.dictID);
    if (f.codec == nullptr) {
      closeAll();
      return std::unexpected(base::Errorf("collections: segment {} references unknown dictionary {}",
                                          f.file.name, f.file.dictID));
    }
    const std::string path = dir + "/" + f.file.name;
    auto fd = fs.Open(path, base::kReadWrite);
    if (!fd) {
      closeAll();
      return std::unexpected(base::Error::Wrap("collections: open segment " + path, fd.error()));
    }
    f.fd = *fd;
    auto size = fs.FileSize(f.fd);
    if (!size) {
      closeAll();
      return std::unexpected(base::Error::Wrap("collections: size segment " + path, size.error()));
    }
    if (*size == 0) {
      // A crash between creating a segment file and sizing it leaves it empty;
      // it never held a frame, so it goes (its number stays counted).
      (void)fs.Close(f.fd);
      f.fd = -1;
      (void)fs.Unlink(path);
      f.empty = true;
      continue;
    }
    segTrailer tr;
    f.mapLen = *size;
    if (readSegTrailerAt(fs, f.fd, *size, tr) == TrailerState::kValid) {
      f.mapLen = *size - tr.size;
      f.sealed = true;
      f.carried = tr.dictReplicaIDs();
      for (const segTrailerSection& sec : tr.sections)
        if (sec.id == kSecDictFingerprint && sec.body.size() >= 12) f.fingerprinted = true;
      if (dicts != nullptr && f.file.dictID != 0) {
        const DictPinPtr pin = dicts->reg.pinFor(f.file.dictID);
        f.dictMismatch = checkSegFingerprint(tr.sections, f.file.dictID, pin.get());
      }
    }
    // The first frame's header orders the segment; a torn one still names the
    // sequence its writer gave it.
    char hdr[kFrameHeader];
    auto got = fs.ReadAt(f.fd, 0, hdr, sizeof hdr);
    if (got && *got == sizeof hdr && f.mapLen >= kFrameHeader) {
      const std::uint32_t len = LoadU32(hdr + kOffFrameLen);
      const std::uint32_t flags = LoadU32(hdr + kOffFlags);
      if (len != 0 && len % 8 == 0 && len <= f.mapLen &&
          (!(flags & kFlagNotData) || IsMarker(flags))) {
        f.firstSeq = LoadU64(hdr + kOffSeq);
        f.hasSeq = true;
      }
    }
  }
  std::erase_if(files, [](const Found& f) { return f.empty; });
  if (dicts != nullptr) {
    std::lock_guard lock(dicts->dictMismatchMu);
    for (const Found& f : files) {
      if (!f.dictMismatch) continue;
      auto& t = dicts->dictMismatch[f.file.dictID];
      if (t.segments++ == 0) t.example = dir + "/" + f.file.name;
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const Found& a, const Found& b) {
    if (a.hasSeq != b.hasSeq) return a.hasSeq;
    if (a.hasSeq && a.firstSeq != b.firstSeq) return a.firstSeq < b.firstSeq;
    return a.file.num < b.file.num;
  });

  std::uint64_t snapMax = 64;
  for (const Found& f : files) snapMax += 58 + f.file.name.size() + f.mapLen / kMinFrame * 16;
  const bool useSnap = !sh.config().childParentHash;
  const auto snap = claimedSnapshot ? (useSnap ? parseDirSnapshot(std::move(*claimedSnapshot))
                                               : std::nullopt)
                                    : takeDirSnapshot(fs, dir, snapMax, useSnap);
  if (snap) res.lost = snapshotLosses(fs, *snap, files, dir);
  std::vector<bool> trusted(files.size(), false);
  std::vector<bool> walkedNoLiveDelta(files.size(), false);
  std::vector<bool> checkedSlots(snap ? snap->segs.size() : 0, false);

  std::vector<std::shared_ptr<Segment>> segs;
  RebuildReport loadRep;
  for (std::size_t i = 0; i < files.size(); i++) {
    Found& f = files[i];
    const int fd = f.fd;
    f.fd = -1;  // OpenMmap closes it whatever happens
    auto seg = Segment::OpenMmap(fs, static_cast<std::uint32_t>(i), f.codec, fd, f.mapLen,
                                 dir + "/" + f.file.name);
    if (!seg) {
      closeAll();
      for (auto& s : segs) (void)s->closeUnmap();
      return std::unexpected(
          base::Error::Wrap("collections: map segment " + dir + "/" + f.file.name, seg.error()));
    }
    // A recorded extent is taken only when its frames still verify: damage
    // since the close is then found here, and the walk below counts and logs
    // it as fsck does, instead of a read passing over it unannounced.
    const std::string_view arena = (*seg)->arena();
    std::optional<std::uint64_t> used;
    if (snap) used = snap->trustedUsed(f.file.name, arena);
    // The walk that verifies the extent also finds the segment's time
    // markers and checks the snapshot's entries for it, frame by frame.
    std::vector<TimeSeqEntry> markers;
    std::optional<DirSnapSlotCheck> entries;
    // Whether a walk of the extent below met a current delta frame.
    bool liveDelta = false;
    const auto noteDelta = [&](std::uint64_t off) {
      liveDelta = liveDelta || frameIsLiveDelta(arena, static_cast<std::uint32_t>(off));
    };
    if (used) {
      if (auto slot = snap->slotOf(f.file.name)) entries.emplace(*snap, *slot, **seg, *used, hasher);
      const bool sound = extentFramesSound(arena, *used, {}, [&](std::uint64_t off, std::uint32_t len) {
        if (auto m = timeMarkerOf(arena.data() + off, len)) markers.push_back(*m);
        if (entries) entries->frame(off);
        noteDelta(off);
      });
      if (!sound) used.reset();
    }
    trusted[i] = used.has_value();
    if (used) {
      res.timeMarkers.push_back(SegTimeMarkers{seg->get(), *used, std::move(markers)});
      if (entries && entries->passed()) checkedSlots[entries->slot()] = true;
    }
    if (!used) {
      std::unique_ptr<const DamageSet> damage;
      used = trustedTrailerUsed(readSidecarTrailer(fs, (*seg)->path() + ".idx"), arena, &damage);
      if (used && !extentFramesSound(arena, *used, damage ? damage->spans() : std::vector<DamageSet::Span>{},
                                     [&](std::uint64_t off, std::uint32_t) { noteDelta(off); }))
        used.reset();
      if (used && damage) (*seg)->damage.store(std::move(damage));
      walkedNoLiveDelta[i] = used && !liveDelta;
    } else {
      walkedNoLiveDelta[i] = !liveDelta;
    }
    if (!used) {
      // No sidecar key index exists to prove frames past damage: those are cut.
      used = recoverExtent(**seg, nullptr, hasher, loadRep, nullptr, f.sealed);
      if ((*seg)->stoppedAtDamage.load(std::memory_order_relaxed)) loadRep.FramingCuts++;
    }
    (*seg)->setUsedForLoad(*used);
    (*seg)->setSynced(*used);
    (*seg)->ctOpened.store(true, std::memory_order_relaxed);
    adoptSidecarProof(fs, **seg);
    (*seg)->carriedDicts = std::move(f.carried);
    (*seg)->fingerprinted = f.fingerprinted;
    segs.push_back(std::move(*seg));
  }

  {
    std::unique_lock lock(sh.mu());
    for (std::size_t i = 0; i < segs.size(); i++) sh.adoptSegmentLocked(segs[i], false);
    if (snap && loadDirSnapshot(sh, *snap, hasher, holdSealedKeys, &checkedSlots)) {
      res.dirRebuilt = false;
      // No rebuild touched a supersede word since the walk above.
      for (std::size_t i = 0; i < segs.size(); i++)
        if (walkedNoLiveDelta[i]) segs[i]->openWalkNoLiveDelta.store(true, std::memory_order_relaxed);
      lock.unlock();
      settleCountedLosses(sh, res);
      return res;
    }
    // A snapshot that did not load proves no extent either.
    res.timeMarkers.clear();
    for (std::size_t i = 0; i < segs.size(); i++) {
      if (!trusted[i]) continue;
      const std::uint64_t len = recoverExtent(*segs[i], nullptr, hasher, loadRep, nullptr, files[i].sealed);
      if (segs[i]->stoppedAtDamage.load(std::memory_order_relaxed)) loadRep.FramingCuts++;
      segs[i]->setUsedForLoad(len);
      segs[i]->setSynced(len);
    }
  }
  res.rebuildPending = true;
  res.extentReport = std::move(loadRep);
  return res;
}

void rebuildLoadedShard(Shard& sh, const Hasher& hasher, ShardLoadResult& res,
                        const std::vector<std::uint64_t>& dropSeqs) {
  RebuildReport loadRep = std::move(res.extentReport);
  res.rebuildPending = false;
  {
    std::unique_lock lock(sh.mu());
    res.rebuild = sh.config().appendOnly ? DirRebuild::rebuildAppendLog(sh)
                                         : DirRebuild::rebuildDir(sh, hasher, dropSeqs);
  }
  res.rebuild.FramingCuts += loadRep.FramingCuts;
  res.rebuild.RecordsNotLoaded += loadRep.RecordsNotLoaded;
  if (!loadRep.DamageStops.empty()) {
    for (auto& st : res.rebuild.DamageStops) loadRep.DamageStops.push_back(std::move(st));
    if (loadRep.DamageStops.size() > kMaxDamageStops) loadRep.DamageStops.resize(kMaxDamageStops);
    res.rebuild.DamageStops = std::move(loadRep.DamageStops);
  }
  settleCountedLosses(sh, res);
}

}  // namespace rovel::collections
