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
    // False comes only from a stopped visitor; the windows after it are then neither marked nor
    // read.
    if (!forEachVisibleWindowRef(seq, visit, w)) return false;
  }
  return true;
}

}  // namespace

// Turns a read error into the reason it is counted under. Errors not tested here, such as
// ErrSegDictUnusable, count as kReasonDecode.
ReadReason readReasonOf(const base::Error& e) {
  if (Is(e, ErrRecordDamaged) || Is(e, ErrRecordChecksum)) return kReasonRecordCRC;
  if (Is(e, ErrDeltaUnmerged)) return kReasonDeltaReassemble;
  if (Is(e, ErrColNoPayload) || Is(e, ErrColPayloadBad) || Is(e, ErrColNoRow) ||
      Is(e, ErrColReassemble) || Is(e, ErrColRegion) || Is(e, ErrColExpand))
    return kReasonReassemble;
  return kReasonDecode;
}

// The bytes returned are a view into either the window or scratch, so they last only while the
// window is held and until scratch is used again. The returned codec must still be applied to
// them.
base::Result<Collection::AdBytes> Collection::adBytesErr(std::uint64_t seq, std::string& scratch,
                                                         bool keyless,
                                                         const SegWindow& w,
                                                         std::uint32_t off) const {
  // Must come before adBytesRead, which reads the header at off without testing it.
  if (auto refused = recordRefused(w.seg.get(), w.data, off, verifyReads_))
    return std::unexpected(*refused);
  // seg.dict stays null here: passing true below makes adBytesRead load the dictionary itself, and
  // only if it gets as far as a row body.
  segReadState seg;
  seg.nat = w.seg->colNative.load(std::memory_order_acquire);
  seg.colDamaged = w.seg->colDamaged.load(std::memory_order_relaxed);
  return adBytesRead(seq, scratch, keyless, w, off, seg, true);
}

// seg must come from segReadStateOf for this same window. A null seg.dict is taken to mean that
// the segment has no dictionary, and nothing is loaded to check.
base::Result<Collection::AdBytes> Collection::adBytesIn(std::uint64_t seq, std::string& scratch, bool keyless,
                                                        const SegWindow& w, std::uint32_t off,
                                                        const segReadState& seg) const {
  if (auto refused = recordRefused(w.seg.get(), w.data, off, verifyReads_))
    return std::unexpected(*refused);
  return adBytesRead(seq, scratch, keyless, w, off, seg, false);
}

// adBytesErr past the refusal, over the segment's state as loaded; the
// dictionary is loaded here when loadDict (it is read only for row bodies).
base::Result<Collection::AdBytes> Collection::adBytesRead(std::uint64_t seq, std::string& scratch, bool keyless,
                                                          const SegWindow& w, std::uint32_t off,
                                                          const segReadState& seg, bool loadDict) const {
  const std::uint32_t flags = LoadU32(w.data.data() + off + kOffFlags);
  // Tested before the delta flag, so a record with both flags is read through recordWireIn. A
  // segment marked damaged goes this way even when it has no native columns and the record lacks
  // the flag.
  if (seg.nat != nullptr || (flags & kFlagColumnar) || seg.colDamaged) {
    VELMAR_ASSIGN_OR_RETURN(std::string_view whole,
                            recordWireIn(seg.nat.get(), seg.colDamaged, w.data, off, w.segCodec, scratch));
    return AdBytes{whole, IdentityCodec()};
  }
  if (deltaRead_ && (flags & kFlagDelta)) {
    auto key = recKey(w.data, off);
    if (!key) return std::unexpected(ErrDeltaUnmerged);
    const std::uint64_t h = hash(*key);
    // The merge finds the record by key and seq, not by its offset, so seq must be the sequence
    // the window is being walked at; another could yield a different version.
    if (materializeAt(shardOf(*key, h), h, *key, seq, scratch, keyless) != kReasonNone)
      return std::unexpected(ErrDeltaUnmerged);
    return AdBytes{scratch, IdentityCodec()};
  }
  RecBody b = recBody(w.data, off, w.segCodec);
  // A segment that names attributes through its own dictionary is read in
  // the store's encoding, which is what every reader decodes.
  std::shared_ptr<const segDictHandle> loaded;
  if (loadDict) loaded = w.seg->dict.load(std::memory_order_acquire);
  // The raw pointer owns nothing: loaded, or the caller's seg, keeps the dictionary alive during
  // the conversion.
  if (const segDictHandle* dict = loadDict ? loaded.get() : seg.dict.get()) {
    auto in = segDictBodyToInline(*dict, b.body, b.codec, scratch);
    if (!in) return std::unexpected(ErrSegDictUnusable);
    return AdBytes{*in, IdentityCodec()};
  }
  // The one return that carries the record's own codec. Scratch is still unwritten here, so wireIn
  // and wireAt can decompress into it without overwriting their input.
  return AdBytes{b.body, b.codec};
}

// The shared pointers held in the result keep the columns and dictionary alive for a whole walk,
// but later changes to the segment's state are not seen through it.
Collection::segReadState Collection::segReadStateOf(const SegWindow& w) {
  segReadState seg;
  seg.nat = w.seg->colNative.load(std::memory_order_acquire);
  seg.colDamaged = w.seg->colDamaged.load(std::memory_order_relaxed);
  seg.dict = w.seg->dict.load(std::memory_order_acquire);
  return seg;
}

base::Result<std::string_view> Collection::wireIn(std::uint64_t seq, std::string& scratch, bool keyless,
                                                  const SegWindow& w, std::uint32_t off,
                                                  const segReadState& seg) const {
  VELMAR_ASSIGN_OR_RETURN(AdBytes b, adBytesIn(seq, scratch, keyless, w, off, seg));
  // A whole body is returned in place, without a copy.
  if (b.codec->Whole()) return b.bytes;
  return b.codec->Decompress(scratch, b.bytes);
}

base::Result<std::string_view> Collection::wireAt(std::uint64_t seq, std::string& scratch,
                                                  bool keyless, const SegWindow& w,
                                                  std::uint32_t off) const {
  VELMAR_ASSIGN_OR_RETURN(AdBytes b, adBytesErr(seq, scratch, keyless, w, off));
  if (b.codec->Whole()) return b.bytes;
  return b.codec->Decompress(scratch, b.bytes);
}

bool Collection::forEachVisibleWindowRecord(std::uint64_t seq, const SegWindow& win, bool keyless,
                                            bool onceForWindow, WindowRecordVisitor visit) const {
  std::string scratch;
  markChecksums(win, verifyReads_);
  // The empty state is never consulted: without onceForWindow each record goes through adBytesErr,
  // which loads its own.
  const segReadState seg = onceForWindow ? segReadStateOf(win) : segReadState{};
  // Keys are read only from the window's filled part.
  const std::string_view filled = win.data.substr(0, std::min<std::uint64_t>(win.used, win.data.size()));
  return forEachVisibleWindowRef(
      seq,
      [&](const SegWindow& w, std::uint32_t off) {
        auto key = recKey(filled, off);
        // Skipped before the body is read, so an unreadable system record is not counted here.
        if (key && !key->empty() && (*key)[0] == '\0') return true;  // system record
        auto b = onceForWindow ? adBytesIn(seq, scratch, keyless, w, off, seg) : adBytesErr(seq, scratch, keyless, w, off);
        if (!b) {
          countUnreadableRecord(readReasonOf(b.error()));
          return true;
        }
        // A record whose key cannot be read is still visited, with an empty key. Scratch is reused
        // for the next record, so the visitor must copy any bytes it keeps.
        return visit(key ? *key : std::string_view(), b->bytes, b->codec);
      },
      win);
}

// Passes no keys and filters none, so system records are visited too.
bool Collection::forEachVisible(std::uint64_t seq, const WindowSet& windows,
                                BytesVisitor visit) const {
  std::string scratch;
  return forEachVisibleRefMarked(seq, windows, verifyReads_, [&](const SegWindow& w, std::uint32_t off) {
    auto b = adBytesErr(seq, scratch, false, w, off);
    if (!b) {
      countUnreadableRecord(readReasonOf(b.error()));
      return true;
    }
    // The dictionary argument is null because adBytesRead has already put such bodies into the
    // store's own encoding.
    return visit(b->bytes, b->codec, nullptr);
  });
}

bool Collection::forEachVisibleKeyed(std::uint64_t seq, const WindowSet& windows, bool keyless,
                                     KeyedVisitor visit) const {
  std::string scratch;
  return forEachVisibleRefMarked(seq, windows, verifyReads_, [&](const SegWindow& w, std::uint32_t off) {
    auto key = recKey(w.data, off);
    auto b = adBytesErr(seq, scratch, keyless, w, off);
    // Here a record without a readable key is skipped. If only the key fails, the reason is
    // kReasonDecode; if the body fails, with or without the key, the body's error decides.
    if (!key || !b) {
      countUnreadableRecord(b ? kReasonDecode : readReasonOf(b.error()));
      return true;
    }
    return visit(*key, b->bytes, b->codec, nullptr);
  });
}

}  // namespace rovel::collections
