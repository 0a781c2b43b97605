// CurrentTime proofs of sealed segments as their sidecars keep them: the key
// index's flags carry whether a segment's records are proven not to name
// CurrentTime (or that one does), so the proof survives a restart, and a
// rewrite of the sidecar replaces it whole or not at all.
#include "base/fs.h"
#include "rovel/collections/index/key_index.h"
#include "rovel/collections/index/sidecar.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/ct_proof.h"
#include "rovel/collections/store/seg_dict.h"

namespace rovel::collections {

void raiseCTProof(Segment& seg, std::int64_t to) {
  std::int64_t cur = seg.ctProvedTo.load(std::memory_order_acquire);
  while (cur < to && !seg.ctProvedTo.compare_exchange_weak(cur, to, std::memory_order_acq_rel)) {
  }
}

bool ctProven(const Segment& seg, std::uint64_t n) {
  if (seg.ctDefines.load(std::memory_order_acquire)) return false;
  const std::int64_t to = seg.ctProvedTo.load(std::memory_order_acquire);
  return to >= static_cast<std::int64_t>(n);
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
  const std::string damage = encodeDamage(seg.damage.load());
  s.key = key;
  s.damage = damage;
  s.used = static_cast<std::int64_t>(seg.used());
  auto dict = seg.dict.load();
  s.dictRec = dict ? dict->rec() : 0;
  VELMAR_ASSIGN_OR_RETURN(const std::string bytes, buildSidecar(s));
  VELMAR_TRY(writeFileAtomic(fs, path, bytes));
  seg.ctPersisted.store(true, std::memory_order_release);
  return {};
}

}  // namespace rovel::collections
