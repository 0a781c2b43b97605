// CurrentTime proofs: whether a segment's records are proven not to name
// CurrentTime (or that one does). A query folded for CurrentTime may prune
// only windows so proven. The writer marks the segments it appends to; the
// segments loaded at open are proven by scans within a byte budget or take
// the proof their sidecar's key index carries, whose flags keep it across a
// restart (a rewrite of the sidecar replaces it whole or not at all).
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "rovel/collections/index/key_index.h"
#include "rovel/collections/index/sidecar.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/ct_proof.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/store/sidecar_lifecycle.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {
namespace {

constexpr std::string_view kCurrentTime = "CurrentTime";
// Bytes of segments a folded query may scan for proofs.
constexpr std::int64_t kFoldProofBudget = 32 << 20;

bool asciiEqualFold(unsigned char a, unsigned char b) {
  if (a == b) return true;
  const unsigned char la = a | 0x20, lb = b | 0x20;
  return la == lb && la >= 'a' && la <= 'z';
}

}  // namespace

bool mayHoldInlineName(std::string_view rec, std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  const char len = static_cast<char>(name.size());
  for (std::size_t at = rec.find(len); at != std::string_view::npos; at = rec.find(len, at + 1)) {
    if (rec.size() - at - 1 < name.size()) return false;
    std::size_t i = 0;
    while (i < name.size() && asciiEqualFold(static_cast<unsigned char>(rec[at + 1 + i]),
                                             static_cast<unsigned char>(name[i])))
      i++;
    if (i == name.size()) return true;
  }
  return false;
}

bool Collection::namesCurrentTime(std::string_view rec) const {
  wire::Ad ad(rec);
  if (mayHoldInlineName(rec, kCurrentTime) && ad.LookupByName(kCurrentTime)) return true;
  auto [id, known] = intern_->LookupID(kCurrentTime);
  return known && ad.Lookup(id).has_value();
}

bool Collection::bodyNamesCurrentTime(std::string_view body, const Codec* c) const {
  if (c == nullptr || c->Whole()) return namesCurrentTime(body);
  std::string plain;
  auto d = c->Decompress(plain, body);
  return d && namesCurrentTime(*d);
}

void Collection::proveSegCT(Segment& seg, std::uint64_t n) const {
  if (auto d = seg.dict.load(); d && !seg.dictUnusable.load(std::memory_order_relaxed)) {
    // A segment naming attributes through its own dictionary names
    // CurrentTime only when the dictionary holds it.
    if (!d->lookup(kCurrentTime)) {
      raiseCTProof(seg, static_cast<std::int64_t>(n));
      return;
    }
    // Its records' ids are not the store's: left unproven, never rescanned.
    seg.ctFailed.store(true, std::memory_order_release);
    return;
  }
  bool defines = false;
  const bool read = walkSegRecords(seg, n, [&](std::string_view rec, std::uint32_t, std::uint64_t) {
    defines = namesCurrentTime(rec);
    return !defines;
  });
  if (defines) {
    seg.ctDefines.store(true, std::memory_order_release);
  } else if (!read) {
    seg.ctFailed.store(true, std::memory_order_release);
  } else {
    raiseCTProof(seg, static_cast<std::int64_t>(n));
  }
}

void Collection::proveSegCTLocked(Segment& seg, std::uint64_t n) const {
  std::lock_guard lock(seg.ctMu);
  if (seg.ctFailed.load(std::memory_order_acquire) || seg.ctDefines.load(std::memory_order_acquire) ||
      ctProven(seg, n))
    return;
  proveSegCT(seg, n);
}

void Collection::ensureCTProofs(bool all, std::int64_t budget) const {
  for (const auto& sh : shards_) {
    if (budget <= 0) return;
    std::vector<std::uint64_t> upto;
    PinnedSegments targets = sh->pinWithRecords([&](const Segment& seg) {
      if (budget <= 0 || seg.ctFailed.load(std::memory_order_acquire) ||
          seg.ctDefines.load(std::memory_order_acquire) || ctProven(seg, seg.used()))
        return false;
      if (!all && seg.ctOpened.load(std::memory_order_acquire)) return false;
      // Only the prefix the writer did not check needs a scan.
      const std::uint32_t track = seg.ctTrack.load(std::memory_order_acquire);
      const std::uint64_t to = track > 0 ? track - 1 : seg.used();
      upto.push_back(to);
      budget -= static_cast<std::int64_t>(to);
      return true;
    });
    for (std::size_t i = 0; i < targets.segments().size(); i++) proveSegCTLocked(*targets.segments()[i], upto[i]);
  }
}

std::shared_ptr<const vm::Query> Collection::foldFor(const vm::Query& q) const {
  auto folded = q.Folded();
  if (!folded) return nullptr;
  ctQueried_.store(true, std::memory_order_release);
  ensureCTProofs(true, kFoldProofBudget);
  return folded;
}

bool Collection::ctAllProven() const {
  for (const auto& sh : shards_) {
    std::shared_lock lock(sh->mu());
    if (!sh->ctShardProvenLocked()) return false;
  }
  return true;
}

std::int64_t Collection::ctUnprovenSegments() const {
  std::int64_t n = 0;
  for (const auto& sh : shards_) {
    const bool alone = sh->ctSegmentsStandAlone();
    std::int64_t unproven = 0, withRecords = 0;
    PinnedSegments segs = sh->pinWithRecords([&](const Segment& seg) {
      withRecords++;
      if (!ctProven(seg, seg.used())) unproven++;
      return false;
    });
    // Elsewhere one unproven segment keeps every window of the shard from it.
    n += alone ? unproven : (unproven > 0 ? withRecords : 0);
  }
  return n;
}


void ctAdoptKIDX(Segment& seg, const mmapKeyIndex* k) {
  if (k == nullptr || !(k->flags & 1)) return;
  if ((k->flags & kKeyFlagCTMask) == kKeyFlagCTDefines) {
    seg.ctDefines.store(true, std::memory_order_release);
  } else {
    raiseCTProof(seg, k->upto);
  }
  seg.ctPersisted.store(true, std::memory_order_release);
}

base::Result<std::string> Collection::segKeyIndex(const Segment& seg) const {
  std::uint16_t flags = 0;
  if (seg.ctDefines.load(std::memory_order_acquire)) {
    flags = kKeyFlagCTDefines;
  } else if (ctProven(seg, seg.used())) {
    flags = kKeyFlagCTProven;
  }
  // What the segment lacks (a dictionary, a columnar payload) travels with
  // its key index, so a later open need not look for it.
  flags |= trailerAbsenceFlags(&seg, seg.colNative.load() != nullptr, seg.colDamaged.load());
  return buildKeyIndex(std::string_view(seg.data(), seg.used()), seg.used(), *h_, seg.damage.load(), flags);
}

base::Status Collection::persistCTProof(Segment& seg) const {
  base::Fs& fs = fs_ != nullptr ? *fs_ : base::PosixFs();
  const std::string path = seg.path() + ".idx";
  VELMAR_ASSIGN_OR_RETURN(mappedFile m, mapFile(fs, path));
  sidecarSections s = parseSidecar(m.bytes());
  if (!s.ok) return std::unexpected(base::Errorf("collections: sidecar {} does not parse", path));
  auto k = parseKeyIndex(s.key);
  if (!k) return std::unexpected(base::Error::Wrap("collections: sidecar " + path, k.error()));
  if (k->upto != seg.used())
    return std::unexpected(base::Errorf("collections: key index of {} covers {} of {} bytes", path, k->upto,
                                        seg.used()));
  s = s.clone();
  (void)m.release();
  VELMAR_ASSIGN_OR_RETURN(const std::string key, segKeyIndex(seg));
  VELMAR_ASSIGN_OR_RETURN(const std::string bytes, sidecarBytesFor(seg, std::move(s), key));
  VELMAR_TRY(writeFileAtomic(fs, path, bytes));
  seg.ctPersisted.store(true, std::memory_order_release);
  return {};
}

std::unique_ptr<const KeyIndex> Collection::copyKeyIndex(const Segment& copy) const {
  auto section = segKeyIndex(copy);
  if (!section) return nullptr;
  auto parsed = parseKeyIndex(*section);
  if (!parsed) return nullptr;
  return std::make_unique<const KeyIndex>(std::string(parsed->ents));
}

void Collection::adoptCopyKeys(Segment& copy, std::unique_ptr<const KeyIndex> keys) {
  const KeyIndex* raw = keys.get();
  copy.keyIdx.store(std::move(keys));
  copy.keysEvicted.storeBorrowed(raw);
}

}  // namespace rovel::collections
