// The store's record readers over segment windows.
#include "rovel/collections/store/collection.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/store/seg_dict.h"

namespace rovel::collections {

namespace {

// forEachVisibleRef with each window's checksums marked as the walk reaches
// it, so that a walk that stops early checks no segment it does not read.
bool forEachVisibleRefMarked(std::uint64_t seq, const WindowSet& windows, bool verifyReads, RefVisitor visit) {
  for (const SegWindow& w : windows) {
    markChecksums(w, verifyReads);
    if (!forEachVisibleWindowRef(seq, visit, w)) return false;
  }
  return true;
}

}  // namespace

ReadReason readReasonOf(const base::Error& e) {
  if (Is(e, ErrRecordDamaged) || Is(e, ErrRecordChecksum)) return kReasonRecordCRC;
  if (Is(e, ErrDeltaUnmerged)) return kReasonDeltaReassemble;
  if (Is(e, ErrColNoPayload) || Is(e, ErrColPayloadBad) || Is(e, ErrColNoRow) ||
      Is(e, ErrColReassemble) || Is(e, ErrColRegion) || Is(e, ErrColExpand))
    return kReasonReassemble;
  return kReasonDecode;
}

base::Result<Collection::AdBytes> Collection::adBytesErr(std::uint64_t seq, std::string& scratch,
                                                         bool keyless,
                                                         const SegWindow& w,
                                                         std::uint32_t off) const {
  if (auto refused = recordRefused(w.seg.get(), w.data, off, verifyReads_))
    return std::unexpected(*refused);
  const std::uint32_t flags = LoadU32(w.data.data() + off + kOffFlags);
  auto nat = w.seg->colNative.load(std::memory_order_acquire);
  const bool colDamaged = w.seg->colDamaged.load(std::memory_order_relaxed);
  if (nat != nullptr || (flags & kFlagColumnar) || colDamaged) {
    VELMAR_ASSIGN_OR_RETURN(std::string_view whole,
                            recordWireIn(nat.get(), colDamaged, w.data, off, w.segCodec, scratch));
    return AdBytes{whole, IdentityCodec()};
  }
  if (deltaRead_ && (flags & kFlagDelta)) {
    auto key = recKey(w.data, off);
    if (!key) return std::unexpected(ErrDeltaUnmerged);
    const std::uint64_t h = hash(*key);
    if (materializeAt(shardOf(*key, h), h, *key, seq, scratch, keyless) != kReasonNone)
      return std::unexpected(ErrDeltaUnmerged);
    return AdBytes{scratch, IdentityCodec()};
  }
  RecBody b = recBody(w.data, off, w.segCodec);
  // A segment that names attributes through its own dictionary is read in
  // the store's encoding, which is what every reader decodes.
  if (auto dict = w.seg->dict.load(std::memory_order_acquire)) {
    auto in = segDictBodyToInline(*dict, b.body, b.codec, scratch);
    if (!in) return std::unexpected(ErrSegDictUnusable);
    return AdBytes{*in, IdentityCodec()};
  }
  return AdBytes{b.body, b.codec};
}

base::Result<std::string_view> Collection::wireAt(std::uint64_t seq, std::string& scratch,
                                                  bool keyless, const SegWindow& w,
                                                  std::uint32_t off) const {
  VELMAR_ASSIGN_OR_RETURN(AdBytes b, adBytesErr(seq, scratch, keyless, w, off));
  if (b.codec->Whole()) return b.bytes;
  return b.codec->Decompress(scratch, b.bytes);
}

bool Collection::forEachVisible(std::uint64_t seq, const WindowSet& windows,
                                BytesVisitor visit) const {
  std::string scratch;
  return forEachVisibleRefMarked(seq, windows, verifyReads_, [&](const SegWindow& w, std::uint32_t off) {
    auto b = adBytesErr(seq, scratch, false, w, off);
    if (!b) {
      countUnreadableRecord(readReasonOf(b.error()));
      return true;
    }
    return visit(b->bytes, b->codec, nullptr);
  });
}

bool Collection::forEachVisibleKeyed(std::uint64_t seq, const WindowSet& windows, bool keyless,
                                     KeyedVisitor visit) const {
  std::string scratch;
  return forEachVisibleRefMarked(seq, windows, verifyReads_, [&](const SegWindow& w, std::uint32_t off) {
    auto key = recKey(w.data, off);
    auto b = adBytesErr(seq, scratch, keyless, w, off);
    if (!key || !b) {
      countUnreadableRecord(b ? kReasonDecode : readReasonOf(b.error()));
      return true;
    }
    return visit(*key, b->bytes, b->codec, nullptr);
  });
}

}  // namespace rovel::collections
