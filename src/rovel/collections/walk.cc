#include "rovel/collections/walk.h"

#include "rovel/collections/frame.h"

namespace rovel::collections {
namespace {

// The length of the frame at off when it is a plausible whole frame below
// limit, else 0 (the framing is lost there).
std::uint32_t frameLenAt(std::string_view arena, std::uint64_t off, std::uint64_t limit) {
  if (off >= limit || limit - off < kFrameHeader) return 0;
  const std::uint32_t len = LoadU32(arena.data() + off + kOffFrameLen);
  if (len < kMinFrame || len % 8 != 0 || len > limit - off) return 0;
  return len;
}

void noteFramingLost(const SegWindow& w, std::uint64_t reached) {
  if (reached != w.used) w.seg->framingLost.store(true, std::memory_order_relaxed);
}

}  // namespace

// Frames ahead of the walk whose header is fetched early.
constexpr std::uint64_t kWalkAhead = 6;

bool visibleAt(const SegWindow& w, std::uint32_t off, std::uint64_t seq) {
  if (off >= w.used || w.used - off < kFrameHeader) return false;
  const char* f = w.data.data() + off;
  if (LoadU32(f + kOffFlags) & kFlagNotData) return false;
  if (w.dmg != nullptr && w.dmg->find(off).second) return false;
  return LoadU64(f + kOffSeq) <= seq && seq < LoadSup(w.data.data(), off);
}

bool forEachVisibleWindowRef(std::uint64_t seq, RefVisitor visit, const SegWindow& w) {
  std::uint64_t off = 0;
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
    if (visibleAt(w, static_cast<std::uint32_t>(off), seq) &&
        !visit(w, static_cast<std::uint32_t>(off)))
      return false;
    off += len;
  }
  noteFramingLost(w, off);
  return true;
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
  for (auto it = scratch.rbegin(); it != scratch.rend(); ++it) {
    if (visibleAt(w, *it, seq) && !visit(w, *it)) return false;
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
  if (seg.inDamage(off) || (verifyReads && seg.persistent() && !recVerifyCRC(arena, off))) {
    out.why = kReasonRecordCRC;
    return out;
  }
  if (seg.dictUnusable.load(std::memory_order_relaxed)) {
    out.why = kReasonDecode;
    return out;
  }
  const std::uint32_t flags = LoadU32(arena.data() + off + kOffFlags);
  if ((flags & kFlagColumnar) || seg.colDamaged.load(std::memory_order_relaxed)) {
    // No columnar payload is kept by this store, so such a frame cannot be
    // reassembled.
    out.why = kReasonReassemble;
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
  if (verifyReads && seg->persistent() && !recVerifyCRC(arena, off)) return ErrRecordChecksum;
  if (seg->dictUnusable.load(std::memory_order_relaxed)) return ErrSegDictUnusable;
  return std::nullopt;
}

}  // namespace rovel::collections
