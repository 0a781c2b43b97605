#include "rovel/collections/shard/walk.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"

namespace rovel::collections {

std::uint32_t frameLenAt(std::string_view arena, std::uint64_t off, std::uint64_t limit) {
  if (off >= limit || limit - off < kFrameHeader) return 0;
  const std::uint32_t len = LoadU32(arena.data() + off + kOffFrameLen);
  if (len < kMinFrame || len % 8 != 0 || len > limit - off) return 0;
  return len;
}

namespace {

void noteFramingLost(const SegWindow& w, std::uint64_t reached) {
  if (reached != w.used) w.seg->framingLost.store(true, std::memory_order_relaxed);
}

// Frames ahead of the walk whose header is fetched early: at a guess from the
// current frame's length, or exactly from a segment's offset list.
constexpr std::uint64_t kWalkAhead = 6;
constexpr std::size_t kListAhead = 16;
// Offsets are listed only for segments of frames this long on average; among
// shorter frames the next one is mostly in a line already fetched, and the
// list would cost more memory than it saves time.
constexpr std::uint64_t kListMinAvgFrame = 256;

// The offset list of w's segment when it covers a prefix of the window.
const FrameOffsets* listedOffsets(const SegWindow& w) {
  if (w.seg == nullptr) return nullptr;
  const FrameOffsets* l = w.seg->frameOffs.load();
  return l != nullptr && l->end <= w.used ? l : nullptr;
}

// Whether a walk over w should list its frame offsets for later walks: a
// sealed segment seen whole that has no list yet.
bool worthListing(const SegWindow& w) {
  return w.seg != nullptr && !w.active && w.used == w.seg->used() &&
         w.seg->frameOffs.load() == nullptr;
}

void publishList(const SegWindow& w, std::vector<std::uint32_t>&& offs, std::uint64_t end) {
  if (offs.empty() || offs.size() * kListMinAvgFrame > end) return;
  auto l = std::make_unique<FrameOffsets>();
  l->offs = std::move(offs);
  l->offs.shrink_to_fit();
  l->end = end;
  w.seg->frameOffs.store(std::move(l));
}

// Whether the checksum of the frame at off fails, unless a walk's pass over
// the segment already found it sound.
bool checksumFails(const Segment& seg, std::string_view arena, std::uint32_t off) {
  // A marked frame's checksum covers bytes of its own length only, so any
  // view of the arena that holds the whole frame reads it as the pass did.
  if (const CrcMarks* m = seg.crcMarks.load();
      m != nullptr && arena.data() == m->base && m->marked(off) && off <= arena.size() &&
      arena.size() - off >= kFrameHeader && LoadU32(arena.data() + off + kOffFrameLen) <= arena.size() - off)
    return false;
  return !recVerifyCRC(arena, off);
}

// The smallest arena span a map of marks covers: a table's mostly empty
// segment takes a kilobyte.
constexpr std::uint64_t kMarksMinSpan = std::uint64_t{64} << 10;

// A map covering at least `span` bytes of seg's arena (at most the whole of
// it) holding the marks of `from`, if any; the caller holds from's busy flag
// (or is the walk that makes the first map), so no bit of it changes during
// the copy. The new map is busy until the caller releases it.
std::unique_ptr<CrcMarks> grownMarks(const Segment& seg, const char* base, std::uint64_t span, const CrcMarks* from) {
  auto m = std::make_unique<CrcMarks>(base, std::min(seg.capacity(), std::max(span, kMarksMinSpan)));
  m->busy.store(true, std::memory_order_relaxed);
  if (from != nullptr) {
    for (std::size_t i = 0; i < from->words; i++) m->ok[i].store(from->ok[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    m->end.store(from->end.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m->failed.store(from->failed.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  return m;
}

// The bytes of arena the map's bits cover.
std::uint64_t marksSpan(const CrcMarks& m) { return std::uint64_t{m.words} * 512; }

}  // namespace

void markChecksums(const SegWindow& w, bool verifyReads) {
  if (!verifyReads || w.seg == nullptr || !w.seg->persistent()) return;
  Segment& seg = *w.seg;
  const std::uint64_t used = std::min<std::uint64_t>(w.used, w.data.size());
  const CrcMarks* m = seg.crcMarks.load();
  // Every segment a walk reads is marked, the small active ones of a table
  // too, whose records would otherwise be checked on every read. The map
  // grows with the filled bytes: made for twice them, and replaced by a copy
  // twice as large once the fill passes it, so that all the maps a segment
  // ever had take at most a sixteenth of its filled bytes.
  if (m == nullptr) {
    if (seg.crcMarking.exchange(true, std::memory_order_acq_rel)) return;
    seg.crcMarks.store(grownMarks(seg, w.data.data(), 2 * used, nullptr));
    m = seg.crcMarks.load();
  } else {
    if (m->base != w.data.data() || m->end.load(std::memory_order_acquire) >= used) return;
    // One walk extends the marks at a time; the others check frame by frame.
    if (m->busy.exchange(true, std::memory_order_acquire)) return;
    if (seg.crcMarks.load() != m) {
      // Replaced by a larger map since it was loaded.
      m->busy.store(false, std::memory_order_release);
      return;
    }
    if (used > marksSpan(*m)) {
      const CrcMarks* old = m;
      seg.crcMarks.store(grownMarks(seg, w.data.data(), std::max(2 * used, 2 * marksSpan(*old)), old));
      m = seg.crcMarks.load();
      old->busy.store(false, std::memory_order_release);
    }
  }
  const CrcMarks& marks = *m;
  std::uint64_t off = marks.end.load(std::memory_order_relaxed);
  std::uint64_t failed = 0;
  while (off < used) {
    // A damaged span is refused before its checksum would be looked at.
    if (w.dmg != nullptr) {
      auto [end, inside] = w.dmg->find(static_cast<std::uint32_t>(off));
      if (inside) {
        off = end;
        continue;
      }
    }
    const std::uint32_t len = frameLenAt(w.data, off, used);
    if (len == 0) break;
    // Checked within the frame alone: a frame whose checksum would reach
    // past it stays checked on each read, against the reader's view. The
    // map covers every offset below used, so `end` never passes its bits.
    if (off / 512 < marks.words && recVerifyCRC(w.data.substr(0, off + len), static_cast<std::uint32_t>(off))) {
      marks.ok[off / 512].fetch_or(std::uint64_t{1} << (off / 8 % 64), std::memory_order_relaxed);
    } else {
      failed++;
    }
    off += len;
  }
  // Frames past a loss of framing keep the per-read check: the next walk
  // starts again where this one stopped.
  marks.failed.fetch_add(failed, std::memory_order_relaxed);
  marks.end.store(std::min(off, used), std::memory_order_release);
  marks.busy.store(false, std::memory_order_release);
}

bool checksumsSound(const SegWindow& w, bool verifyReads) {
  if (!verifyReads || w.seg == nullptr || !w.seg->persistent()) return true;
  const CrcMarks* m = w.seg->crcMarks.load();
  return m != nullptr && m->base == w.data.data() && m->end.load(std::memory_order_acquire) >= w.used &&
         m->failed.load(std::memory_order_relaxed) == 0;
}

bool framesReadPlain(const SegWindow& w, bool verifyReads) {
  markChecksums(w, verifyReads);
  if (w.seg == nullptr || w.segCodec == nullptr) return false;
  const Segment& seg = *w.seg;
  return seg.damage.load() == nullptr && checksumsSound(w, verifyReads) &&
         !seg.dictUnusable.load(std::memory_order_relaxed) && seg.dict.load(std::memory_order_relaxed) == nullptr &&
         !seg.colDamaged.load(std::memory_order_relaxed) && seg.colNative.get() == nullptr;
}

bool visibleAt(const SegWindow& w, std::uint32_t off, std::uint64_t seq) {
  if (off >= w.used || w.used - off < kFrameHeader) return false;
  const char* f = w.data.data() + off;
  if (LoadU32(f + kOffFlags) & kFlagNotData) return false;
  if (w.dmg != nullptr && w.dmg->find(off).second) return false;
  return LoadU64(f + kOffSeq) <= seq && seq < LoadSup(w.data.data(), off);
}

bool forEachVisibleWindowRef(std::uint64_t seq, RefVisitor visit, const SegWindow& w,
                             std::uint32_t start) {
  std::uint64_t off = start;
  if (const FrameOffsets* l = listedOffsets(w); l != nullptr && start < l->end) {
    const std::uint32_t* o = l->offs.data();
    const std::size_t n = l->offs.size();
    const std::size_t first = static_cast<std::size_t>(std::lower_bound(o, o + n, start) - o);
    for (std::size_t i = first; i < n; i++) {
      if (i + kListAhead < n) {
        // The header, key and hot table: a frame's first three lines.
        const char* f = w.data.data() + o[i + kListAhead];
        __builtin_prefetch(f);
        __builtin_prefetch(f + 64);
        __builtin_prefetch(f + 128);
      }
      if (visibleAt(w, o[i], seq) && !visit(w, o[i])) return false;
    }
    // Frames appended after the list was made are found by their lengths.
    off = l->end;
  }
  std::vector<std::uint32_t> listing;
  const bool listNow = off == 0 && worthListing(w);
  while (off < w.used) {
    if (w.dmg != nullptr) {
      auto [end, inside] = w.dmg->find(static_cast<std::uint32_t>(off));
      if (inside) {
        off = end;
        continue;
      }
    }
    const std::uint32_t len = frameLenAt(w.data, off, w.used);
    if (len == 0) break;
    // Each frame's offset comes from the one before, so the walk would wait
    // on every header in turn; records of a segment tend to be of one size,
    // so the header a few frames ahead is fetched at a guess.
    if (const std::uint64_t ahead = off + kWalkAhead * std::uint64_t{len}; ahead < w.used) {
      __builtin_prefetch(w.data.data() + ahead);
      __builtin_prefetch(w.data.data() + ahead + 64);
    }
    if (listNow) listing.push_back(static_cast<std::uint32_t>(off));
    if (visibleAt(w, static_cast<std::uint32_t>(off), seq) &&
        !visit(w, static_cast<std::uint32_t>(off)))
      return false;
    off += len;
  }
  noteFramingLost(w, off);
  if (listNow) publishList(w, std::move(listing), off);
  return true;
}

std::shared_ptr<const seqSeek> seqSeek::extend(const seqSeek* idx, std::string_view data,
                                               std::uint64_t used) {
  auto out = std::make_shared<seqSeek>(idx != nullptr ? *idx : seqSeek{});
  used = std::min<std::uint64_t>(used, data.size());
  while (out->upto < used) {
    const std::uint64_t rem = used - out->upto;
    if (rem < kFrameHeader) break;
    const char* f = data.data() + out->upto;
    const std::uint32_t len = LoadU32(f + kOffFrameLen);
    if (len == 0 || len % 8 != 0 || len < kMinFrame || len > rem) break;
    const std::uint64_t seq = LoadU64(f + kOffSeq);
    if (!out->offs.empty() && out->last < kBlockFrames) {
      out->maxs.back() = std::max(out->maxs.back(), seq);
      out->last++;
    } else {
      const std::uint64_t prev = out->maxs.empty() ? 0 : out->maxs.back();
      out->offs.push_back(out->upto);
      out->maxs.push_back(std::max(seq, prev));
      out->last = 1;
    }
    out->upto += len;
  }
  return out;
}

namespace {

// The segment's sequence index covering w, extended and published first when
// it covers less; none for a damaged window.
std::shared_ptr<const seqSeek> seqIndexOf(const SegWindow& w) {
  if (!w.seg || w.dmg != nullptr || w.seg->damage.load() != nullptr) return nullptr;
  std::shared_ptr<const seqSeek> idx = w.seg->seqIdx.load();
  if (!idx || idx->upto < w.used) {
    std::shared_ptr<const seqSeek> made = seqSeek::extend(idx.get(), w.data, w.used);
    std::shared_ptr<const seqSeek> seen = idx;
    while (!w.seg->seqIdx.compare_exchange_weak(seen, made)) {
      if (seen && seen->upto >= made->upto) break;
    }
    idx = std::move(made);
  }
  return idx;
}

}  // namespace

std::vector<std::uint32_t> frameCuts(const SegWindow& w, std::size_t pieces) {
  std::vector<std::uint32_t> cuts{0};
  if (pieces < 2) return cuts;
  const std::shared_ptr<const seqSeek> idx = seqIndexOf(w);
  if (!idx) return cuts;
  for (std::size_t k = 1; k < pieces; k++) {
    const std::uint64_t target = w.used * k / pieces;
    auto it = std::lower_bound(idx->offs.begin(), idx->offs.end(), target);
    if (it == idx->offs.end() || *it >= w.used) break;
    if (*it > cuts.back()) cuts.push_back(*it);
  }
  return cuts;
}

std::uint32_t seekSeq(std::uint64_t from, const SegWindow& w) {
  if (from == 0) return 0;
  const std::shared_ptr<const seqSeek> idx = seqIndexOf(w);
  if (!idx) return 0;
  auto it = std::lower_bound(idx->maxs.begin(), idx->maxs.end(), from);
  if (it == idx->maxs.end()) return idx->upto;
  return idx->offs[static_cast<std::size_t>(it - idx->maxs.begin())];
}

bool forEachVisibleRef(std::uint64_t seq, const WindowSet& windows, RefVisitor visit) {
  for (const SegWindow& w : windows) {
    if (!forEachVisibleWindowRef(seq, visit, w)) return false;
  }
  return true;
}

bool forEachVisibleWindowRefReverse(std::uint64_t seq, std::vector<std::uint32_t>& scratch,
                                    RefVisitor visit, const SegWindow& w) {
  scratch.clear();
  std::uint64_t off = 0;
  const FrameOffsets* l = listedOffsets(w);
  if (l != nullptr) off = l->end;
  while (off < w.used) {
    if (w.dmg != nullptr) {
      auto [end, inside] = w.dmg->find(static_cast<std::uint32_t>(off));
      if (inside) {
        off = end;
        continue;
      }
    }
    const std::uint32_t len = frameLenAt(w.data, off, w.used);
    if (len == 0) break;
    scratch.push_back(static_cast<std::uint32_t>(off));
    off += len;
  }
  noteFramingLost(w, off);
  if (l == nullptr && worthListing(w)) publishList(w, std::vector<std::uint32_t>(scratch), off);
  for (auto it = scratch.rbegin(); it != scratch.rend(); ++it) {
    if (visibleAt(w, *it, seq) && !visit(w, *it)) return false;
  }
  if (l != nullptr) {
    for (auto it = l->offs.rbegin(); it != l->offs.rend(); ++it) {
      if (visibleAt(w, *it, seq) && !visit(w, *it)) return false;
    }
  }
  return true;
}

bool forEachVisibleRefReverse(std::uint64_t seq, const WindowSet& windows, RefVisitor visit) {
  std::vector<std::uint32_t> scratch;
  for (auto it = windows.windows().rbegin(); it != windows.windows().rend(); ++it) {
    if (!forEachVisibleWindowRefReverse(seq, scratch, visit, *it)) return false;
  }
  return true;
}

StoredBody segStoredOrReassembledWhy(const Segment& seg, std::string_view arena,
                                     std::uint32_t off, bool verifyReads) {
  StoredBody out;
  if (seg.inDamage(off) || (verifyReads && seg.persistent() && checksumFails(seg, arena, off))) {
    out.why = kReasonRecordCRC;
    return out;
  }
  if (seg.dictUnusable.load(std::memory_order_relaxed)) {
    out.why = kReasonDecode;
    return out;
  }
  const std::uint32_t flags = LoadU32(arena.data() + off + kOffFlags);
  // The caller holds the segment, and with it its columnar form.
  const colNative* nat = seg.colNative.get();
  const bool colDamaged = seg.colDamaged.load(std::memory_order_relaxed);
  if (nat != nullptr || (flags & kFlagColumnar) || colDamaged) {
    auto whole = std::make_shared<std::string>();
    if (!recordWireIn(nat, colDamaged, arena, off, seg.codec(), *whole)) {
      out.why = kReasonReassemble;
      return out;
    }
    out.body = *whole;
    out.codec = IdentityCodec();
    out.owned = std::move(whole);
    return out;
  }
  RecBody b = recBody(arena, off, seg.codec());
  out.body = b.body;
  out.codec = b.codec;
  return out;
}

std::optional<base::Error> recordRefused(const Segment* seg, std::string_view arena,
                                         std::uint32_t off, bool verifyReads) {
  if (seg == nullptr) return std::nullopt;
  if (seg->inDamage(off)) return ErrRecordDamaged;
  if (verifyReads && seg->persistent() && checksumFails(*seg, arena, off)) return ErrRecordChecksum;
  if (seg->dictUnusable.load(std::memory_order_relaxed)) return ErrSegDictUnusable;
  return std::nullopt;
}

}  // namespace rovel::collections
