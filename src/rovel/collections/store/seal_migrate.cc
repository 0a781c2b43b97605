// The seal stamp of a store, its done marker and progress file, the
// dictionary rotation of a seal migration, and the test for unsealed values.
#include "rovel/collections/store/seal_migrate.h"

#include <algorithm>
#include <chrono>
#include <shared_mutex>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/seal.h"

namespace rovel::collections {
namespace {

// Caps each read of the marker and of the progress file at 1 MiB.
constexpr std::size_t kMarkerMax = 1 << 20;
// 0x1c000 is 114688 bytes, or 112 KiB, the size asked of the trainer.
constexpr std::size_t kSealDictSize = 0x1c000;
constexpr std::size_t kSealSamples = 4096;
constexpr std::size_t kSampleBytes = 16 << 20;

// The leading decimal number of a name, as "%d" reads it.
std::optional<std::uint64_t> leadingNumber(std::string_view name) {
  // Stops after 19 digits because any 19-digit number fits in 64 bits, while 20 digits can
  // overflow. A name of "12.zst" gives 12, and a name that starts with anything but a digit gives
  // nullopt.
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && i < 19) {
    v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
    i++;
  }
  if (i == 0) return std::nullopt;
  return v;
}

}  // namespace

void walkSegFrames(const Segment& seg, std::uint64_t limit,
                   wire::FnRef<bool(std::uint32_t off, std::uint32_t len, std::uint32_t flags)>
                       visit) {
  // Clamping to used() lets callers pass a larger limit without reading past the written bytes.
  limit = std::min<std::uint64_t>(limit, seg.used());
  std::uint64_t off = 0;
  while (off + kFrameHeader <= limit) {
    std::uint32_t end = 0;
    if (seg.inDamage(static_cast<std::uint32_t>(off), &end)) {
      // A span that does not move off forward would make this loop run forever.
      if (end <= off) return;
      off = end;
      continue;
    }
    const char* f = seg.data() + off;
    const std::uint32_t len = LoadU32(f + kOffFrameLen);
    // The next frame is found only through this length, so a value that cannot be right ends the
    // walk. With limit 100, a frame of 40 bytes at offset 64 would end at 104 and is not visited.
    if (len == 0 || len % 8 != 0 || off + len > limit) return;
    if (!visit(static_cast<std::uint32_t>(off), len, LoadU32(f + kOffFlags))) return;
    off += len;
  }
}

// ---- stamps and the done marker ----

std::string Collection::sealMigrationStamp() const { return sealStampFor(EncryptedAttrNames()); }

// Expects sealMarkerMu_ to be held, as markSealMigrationDone does. The stamp goes to a temporary
// file that is then renamed, so the marker path shows either the old stamp or the whole new one.
// Answers true without writing when the marker already holds stamp.
bool Collection::writeSealMarkerLocked(const std::string& stamp) {
  if (dir_.empty() || fs_ == nullptr) return false;
  const std::string path = dir_ + "/" + std::string(kSealDoneFile);
  if (auto cur = base::ReadSmallFile(*fs_, path, kMarkerMax); cur && *cur == stamp) return true;
  // Not synced: losing the marker in a crash only makes the next migration
  // run again.
  const std::string tmp = path + ".tmp";
  auto fd = fs_->Open(tmp, base::kReadWrite | base::kCreate | base::kTruncate, 0600);
  if (!fd) return false;
  auto st = fs_->WriteAt(*fd, 0, stamp);
  auto closed = fs_->Close(*fd);
  // The rename runs only after both the write and the close succeeded, since a half-written stamp
  // must not replace a good marker.
  if (!st || !closed || !fs_->Rename(tmp, path)) {
    (void)fs_->Unlink(tmp);
    return false;
  }
  return true;
}

// The encrypted set may change while a migration runs, so the current stamp is computed under the
// lock. The marker gets that current stamp, not the one passed in, and only if the finished work
// covers it.
bool Collection::markSealMigrationDone(const std::string& stamp) {
  if (dir_.empty() || fs_ == nullptr) return false;
  std::lock_guard lock(sealMarkerMu_);
  const std::string cur = sealMigrationStamp();
  if (!sealStampCovers(stamp, cur)) return false;
  return writeSealMarkerLocked(cur);
}

// Takes no lock itself, but reaches sealMarkerMu_ through markSealMigrationDone, so call it
// without holding that mutex.
bool Collection::sealMarkerCertifies(const std::string& stamp) {
  if (dir_.empty() || fs_ == nullptr) return false;
  auto marker = base::ReadSmallFile(*fs_, dir_ + "/" + std::string(kSealDoneFile), kMarkerMax);
  if (!marker) return false;
  if (*marker == stamp) return true;
  if (!sealStampCovers(*marker, stamp)) return false;
  (void)markSealMigrationDone(*marker);
  // Rewriting the marker to the narrower stamp is only a shortcut for the next check. Its result
  // is ignored because the marker already covers stamp.
  return true;
}

// Brings the progress file and the done marker in line with the set that is about to apply. A null
// next stands for the empty set. Sorting hands sealStampFor the names in one order, as stamps are
// compared as text.
void Collection::narrowSealMarkerLocked(const FoldedSet* next) {
  if (dir_.empty() || fs_ == nullptr) return;
  std::vector<std::string> names;
  if (next != nullptr) names.assign(next->begin(), next->end());
  std::sort(names.begin(), names.end());
  const std::string want = sealStampFor(names);
  // Runs before the marker is read because a migration under way can have a progress file and no
  // marker, and the return below would skip it.
  narrowSealProgressLocked(want);
  auto marker = base::ReadSmallFile(*fs_, dir_ + "/" + std::string(kSealDoneFile), kMarkerMax);
  if (!marker || *marker == want) return;
  if (sealStampCovers(*marker, want)) {
    (void)writeSealMarkerLocked(want);
    return;
  }
  // Values written while a name is out of the set are stored unsealed, so the
  // marker keeps only the names both sets seal.
  const parsedSealStamp old = parseSealStamp(*marker);
  // A marker for Owner and Cpus, met by a next set of Cpus and Name, leaves a marker for Cpus
  // alone. Name was not sealed before, and Owner is no longer sealed.
  std::vector<std::string> shared;
  for (const auto& n : names) {
    if (old.names.contains(n)) shared.push_back(n);
  }
  (void)writeSealMarkerLocked(sealStampFor(shared));
}

// The generation is read before the checks, so if it moves while they run, the value recorded as
// clean is the earlier one. The lock sits in its own block because sealMarkerCertifies may take
// the same mutex afterwards.
void Collection::certifySealedAtOpen() {
  const std::uint64_t gen = sealGen();
  if (sealer_) {
    std::lock_guard lock(sealMarkerMu_);
    narrowSealProgressLocked(sealMigrationStamp());
  }
  // A store without records has nothing unsealed and passes even without a sealer. Any other store
  // needs both a sealer and a marker that covers the current set.
  if (storeHoldsNoRecords() || (sealer_ && sealMarkerCertifies(sealMigrationStamp())))
    setSealCleanGen(static_cast<std::int64_t>(gen));
}

// ---- the progress file ----

std::optional<sealProgress> Collection::loadSealProgress() const {
  if (dir_.empty() || fs_ == nullptr) return std::nullopt;
  auto data = base::ReadSmallFile(*fs_, dir_ + "/" + std::string(kSealProgressFile), kMarkerMax);
  if (!data) return std::nullopt;
  return decodeSealProgress(*data);
}

void Collection::saveSealProgress(const sealProgress& p) const {
  if (dir_.empty() || fs_ == nullptr) return;
  // A failure only makes a later migration find its work again.
  (void)base::WriteFileAtomic(*fs_, dir_ + "/" + std::string(kSealProgressFile),
                              encodeSealProgress(p));
}

// Only the stamp changes, so work already recorded still counts for the smaller set. Progress
// whose stamp does not cover the new one is left as it is, and sealMigrationDict then starts
// afresh on the mismatch.
void Collection::narrowSealProgressLocked(const std::string& stamp) {
  if (dir_.empty() || fs_ == nullptr) return;
  auto p = loadSealProgress();
  if (!p || p->stamp == stamp || !sealStampCovers(p->stamp, stamp)) return;
  p->stamp = stamp;
  saveSealProgress(*p);
}

// ---- dictionary rotation ----

bool Collection::trainedDictInUse() const {
  // Id 0 is not a trained dictionary, and a codec without an id does not count either. The write
  // codec is tested first because it may be trained before any segment uses it.
  if (!dicts_) return false;
  auto trained = [&](const Codec* c) {
    auto id = dicts_->reg.idFor(c);
    return id && *id != 0;
  };
  if (trained(codec())) return true;
  for (const auto& s : shards_) {
    std::shared_lock lock(s->mu());
    for (const auto& seg : s->segs()) {
      // An empty segment holds no frame compressed with its codec, so it does not count as use.
      if (seg && seg->used() > 0 && trained(seg->codec())) return true;
    }
  }
  return false;
}

// Training should see bytes as encodeAdInto writes them now, not as they were stored. Samples that
// fail to decode or encode are dropped, so the result can be shorter than the input.
std::vector<std::string> Collection::resealSamples(const std::vector<std::string>& samples) {
  std::vector<std::string> out;
  out.reserve(samples.size());
  for (const auto& s : samples) {
    auto tree = decodeWire(s);
    if (!tree) continue;
    std::string enc;
    if (!encodeAdInto(enc, tree->get())) continue;
    out.push_back(std::move(enc));
  }
  return out;
}

std::vector<std::string> Collection::sealedSamples(std::size_t n) {
  // The newest current records, newest segments first, within a byte budget.
  std::vector<std::string> raw;
  std::size_t bytes = 0;
  std::string scratch;
  for (const auto& s : shards_) {
    // Held through the walk, because walkSegFrames needs the segment's bytes to stay alive while
    // records are decompressed.
    std::shared_lock lock(s->mu());
    const auto& segs = s->segs();
    for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
      const Segment* seg = it->get();
      if (seg == nullptr || seg->used() == 0) continue;
      const std::string_view arena(seg->data(), seg->used());
      walkSegFrames(*seg, seg->used(), [&](std::uint32_t off, std::uint32_t, std::uint32_t flags) {
        // Only whole row records are usable as samples; a delta holds just part of a record.
        if (flags & (kFlagNotData | kFlagDelta | kFlagColumnar)) return true;
        if (LoadSup(seg->data(), off) != kSupCurrent) return true;
        RecBody b = recBody(arena, off, seg->codec());
        auto whole = b.codec->Decompress(scratch, b.body);
        if (!whole) return true;
        // Copied, because the next Decompress reuses scratch.
        raw.emplace_back(*whole);
        bytes += whole->size();
        // The test comes after the append, so the record that crosses the byte budget is still
        // kept.
        return raw.size() < n * shards_.size() && bytes < kSampleBytes;
      });
      if (raw.size() >= n * shards_.size() || bytes >= kSampleBytes) break;
    }
  }
  // An even draw over the shards' newest records.
  if (raw.size() > n) {
    std::vector<std::string> pick;
    pick.reserve(n);
    // With 10 records and n of 4 this picks 0, 2, 5 and 7. The indexes never repeat because raw is
    // longer than n, so no string is moved from twice.
    for (std::size_t i = 0; i < n; i++) pick.push_back(std::move(raw[i * raw.size() / n]));
    raw = std::move(pick);
  }
  return resealSamples(raw);
}

// Moves new writes off the trained dictionaries. The id in the result is the boundary: trained ids
// below it are retired. When no trained dictionary is in use, nothing changes and rotated keeps
// its default.
Collection::sealRotation Collection::rotateDictForSeal() {
  sealRotation r;
  r.codec = codec();
  if (!dicts_ || !trainedDictInUse()) return r;
  // Read before training so that a boundary exists even if training or registering fails. If it is
  // 3 and training fails, writes go to codec 0 and dictionaries 1 and 2 are retired.
  r.id = dicts_->reg.next();
  r.rotated = true;
  const auto samples = sealedSamples(kSealSamples);
  auto dict = TrainDictSize(samples, kSealDictSize);
  if (dict) {
    if (auto reg = dicts_->reg.registerDict(*dict); reg) {
      codec_.store(reg->codec, std::memory_order_release);
      r.codec = reg->codec;
      r.id = reg->id;
      return r;
    }
  }
  // Without a new dictionary every trained one is retired.
  r.codec = dicts_->reg.codecFor(0);
  codec_.store(r.codec, std::memory_order_release);
  return r;
}

std::optional<sealProgress> Collection::loadSealProgressNarrowed(const std::string& stamp) {
  std::lock_guard lock(sealMarkerMu_);
  auto p = loadSealProgress();
  if (p && p->stamp != stamp && sealStampCovers(p->stamp, stamp)) {
    p->stamp = stamp;
    saveSealProgress(*p);
  }
  return p;
}

// Resumes when the saved progress carries this stamp, and otherwise rotates the dictionary and
// saves new progress. A retiredBelow of 0 records that no rotation was needed.
Collection::sealDictChoice Collection::sealMigrationDict(const std::string& stamp) {
  sealDictChoice out;
  const std::optional<sealProgress> p = loadSealProgressNarrowed(stamp);
  if (p && p->stamp == stamp) {
    if (dicts_) dicts_->reg.reserveFrom(p->retiredBelow);
    out.codec = codec();
    out.below = p->retiredBelow;
    out.rotate = p->retiredBelow != 0;
    out.resumed = true;
    if (dicts_ && out.below != 0) {
      auto id = dicts_->reg.idFor(out.codec);
      // The write codec may itself be retired, for instance id 2 with a boundary of 3. It is then
      // replaced, while the saved boundary stays the same.
      if (id && *id != 0 && *id < out.below) out.codec = rotateDictForSeal().codec;
    }
    return out;
  }
  const sealRotation rot = rotateDictForSeal();
  out.codec = rot.codec;
  out.below = rot.rotated ? rot.id : 0;
  out.rotate = rot.rotated;
  // Taken only after the rotation, so sampling and training do not hold up users of the marker
  // mutex.
  std::lock_guard lock(sealMarkerMu_);
  sealProgress np;
  const std::string cur = sealMigrationStamp();
  // If the set has meanwhile shrunk to one that stamp covers, progress is saved under the current
  // stamp, so a later run for that set can resume.
  np.stamp = (cur != stamp && sealStampCovers(stamp, cur)) ? cur : stamp;
  np.retiredBelow = out.below;
  saveSealProgress(np);
  return out;
}

// With below 3, ids 1 and 2 are retired, while id 0 and id 3 are not.
bool Collection::onRetiredDict(const Segment& seg, bool rotate, std::uint32_t below) const {
  if (!rotate || !dicts_) return false;
  auto id = dicts_->reg.idFor(seg.codec());
  return id && *id != 0 && *id < below;
}

void Collection::pruneDicts() {
  if (!dicts_) return;
  // The write codec is kept even while no segment uses it, since the next write needs it.
  std::set<const Codec*> used{codec()};
  for (const auto& s : shards_) {
    std::shared_lock lock(s->mu());
    for (const auto& seg : s->segs()) {
      if (seg) used.insert(seg->codec());
    }
  }
  (void)dicts_->reg.prune([&](std::uint32_t, const Codec* c) { return used.contains(c); });
}

// Answers true when a retired dictionary file is still there, either because the registry still
// has its codec or because the unlink failed.
bool Collection::deleteDictsBelow(std::uint32_t below) {
  if (!dicts_) return false;
  const std::string dir = dicts_->reg.dir();
  if (dir.empty()) return false;
  bool remains = false;
  for (const std::string& d : {dir, dir + "/attic", dir + "/backup"}) {
    auto entries = fs_->ListDir(d);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.isDir || !e.name.ends_with(".zst")) continue;
      auto id = leadingNumber(e.name);
      if (!id || *id == 0 || *id >= below) continue;
      // A codec still registered may be needed to read segments, so its file stays until
      // pruneDicts has dropped it.
      if (dicts_->reg.codecFor(static_cast<std::uint32_t>(*id)) != nullptr) {
        remains = true;
        continue;
      }
      // A file that is already gone counts as deleted.
      if (auto st = fs_->Unlink(d + "/" + e.name); !st && !base::Is(st.error(), base::ErrNotFound))
        remains = true;
    }
    (void)fs_->SyncDir(d);
  }
  return remains;
}

// ---- unsealed values ----

bool Collection::recordHasUnsealedValue(const segDictHandle* dict, std::string_view rec) const {
  wire::Ad ad(rec);
  const wire::Ad::Split sp = ad.SplitBody();
  if (!sp.ok) return false;
  bool unsealed = false;
  (void)ad.ForEachRaw([&](std::uint32_t id, std::string name, std::string_view node) {
    std::string_view n = name;
    // Records carry either names or ids as keys. Ids are resolved through the segment's own
    // dictionary when it has one, because the same id can mean another name in the shared intern
    // table.
    if (!sp.inlineKeys) {
      if (dict != nullptr) {
        auto r = dict->resolve(id);
        if (!r) return true;
        n = *r;
      } else if (intern_) {
        auto [r, found] = intern_->resolve()(id);
        if (!found) return true;
        n = r;
      } else {
        return true;
      }
    }
    if (shouldEncrypt(n) && !wire::IsEncryptedNode(node)) {
      unsealed = true;
      return false;
    }
    return true;
  });
  return unsealed;
}

// Unlike sealedSamples, this also looks at superseded versions and deltas, since their bytes are
// still in the segment. It stops at the first unsealed value.
bool Collection::segmentHasUnsealedValue(const Segment& seg, std::uint64_t limit) const {
  const std::string_view arena(seg.data(), std::min<std::uint64_t>(limit, seg.used()));
  // Loaded once, so the whole walk resolves ids against the same dictionary.
  const auto dict = seg.dict.load();
  bool found = false;
  std::string scratch;
  walkSegFrames(seg, limit, [&](std::uint32_t off, std::uint32_t, std::uint32_t flags) {
    if (flags & (kFlagNotData | kFlagColumnar)) return true;
    RecBody b = recBody(arena, off, seg.codec());
    auto whole = b.codec->Decompress(scratch, b.body);
    if (!whole) return true;
    found = recordHasUnsealedValue(dict.get(), *whole);
    return !found;
  });
  return found;
}

}  // namespace rovel::collections
