/*
 * Recovers segments whose frames no longer read cleanly and rebuilds a shard's in-memory state
 * from the frames on disk. The first half finds how far an arena's frames verify, surveys what
 * lies past a bad one, and uses a key index to turn damage into spans that walks can jump. The
 * second half walks the segments, again after each damage or wrong superseded-by word it finds,
 * then replays deletes, stamps orphans and links the directory. Order matters: the commit sequence
 * is set after the unserved tails are surveyed, and the last segment is linked after the older
 * ones.
 */
#include "rovel/collections/persist/rebuild.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "rovel/collections/persist/horizon.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/shard.h"

namespace rovel::collections {

namespace {

// A key counts as a system key when its first byte is NUL; an empty key does not.
bool sysKey(std::string_view key) { return !key.empty() && key[0] == '\0'; }

// Calls visit(off, len) for every frame of [0, used), jumping over damage
// spans; returns where the walk stopped (used when it reached the end).
template <typename Visit>
std::uint64_t walkFrames(const Segment& s, Visit&& visit) {
  const std::uint64_t end = std::min(s.used(), s.capacity());
  const char* d = s.data();
  std::uint64_t off = 0;
  while (off < end) {
    std::uint32_t skip = 0;
    if (s.inDamage(static_cast<std::uint32_t>(off), &skip)) {
      // A span that does not end past off would keep the walk in place for ever, so it stops here.
      if (skip <= off) break;
      off = skip;
      continue;
    }
    if (end - off < kFrameHeader) break;
    const std::uint32_t len = LoadU32(d + off + kOffFrameLen);
    // Just the length is tested, not the checksum: zero would not advance, and a length past end
    // would lead outside the extent. visit may therefore be handed a frame whose content is
    // damaged.
    if (len == 0 || len % 8 != 0 || len > end - off) break;
    visit(static_cast<std::uint32_t>(off), len);
    off += len;
  }
  // A damage span may reach past end, so the result is clamped. The rebuilds take a value below
  // used as broken framing.
  return off >= end ? end : off;
}

// The key of an ordinary record when it lies inside its own frame.
std::optional<std::string_view> keyInFrame(const Segment& s, std::uint32_t off, std::uint32_t len) {
  const char* f = s.data() + off;
  const std::uint64_t k = LoadU32(f + kOffFlags) & kKeyLenMask;
  // The key length comes from the frame and may be damaged, so header, key and four more bytes
  // must fit in len before a view is made.
  if (k + kFrameHeader + 4 > len) return std::nullopt;
  return std::string_view(f + kFrameHeader, static_cast<std::size_t>(k));
}

void addStop(RebuildReport& rep, DamageStop stop) {
  // The total takes in every stop, even when the list is full and the stop itself is dropped.
  rep.RecordsNotLoaded += static_cast<std::uint64_t>(std::max(0, stop.Damaged) + std::max(0, stop.Records));
  if (rep.DamageStops.size() < kMaxDamageStops) rep.DamageStops.push_back(std::move(stop));
}

}  // namespace

// Measures the run of verified frames at the start of an arena. A zero length word, or a rest too
// short for a header, is a plain end; a nonzero length on a frame that fails to verify sets
// badFrame, which makes recoverExtent look further.
RecoveryExtent recoveryExtent(std::string_view a) {
  RecoveryExtent r;
  const auto n = static_cast<std::int64_t>(a.size());
  std::int64_t pos = 0;
  while (n - pos >= static_cast<std::int64_t>(kFrameHeader)) {
    const std::uint32_t len = LoadU32(a.data() + pos + kOffFrameLen);
    if (len == 0) break;
    if (!recFramedVerified(a, pos, n)) {
      r.badFrame = true;
      break;
    }
    pos += len;
    r.frames++;
  }
  r.len = static_cast<std::uint64_t>(pos);
  return r;
}

// Checks that verified frames and damage spans together fill [0, used) without a gap. The spans
// must be sorted, since next moves just forward. With used 960 and a span [320, 640), frames must
// fill 0 to 320 and 640 to 960.
bool extentFramesSound(std::string_view a, std::uint64_t used,
                       const std::vector<DamageSet::Span>& damage,
                       const std::function<void(std::uint64_t, std::uint32_t)>& onFrame) {
  if (used > a.size()) return false;
  const auto end = static_cast<std::int64_t>(used);
  std::int64_t pos = 0;
  std::size_t next = 0;
  while (pos < end) {
    while (next < damage.size() && damage[next].end <= pos) next++;
    if (next < damage.size() && damage[next].start <= pos) {
      pos = damage[next].end;
      continue;
    }
    if (!recFramedVerified(a, pos, end)) return false;
    const std::uint32_t len = LoadU32(a.data() + pos + kOffFrameLen);
    if (onFrame) onFrame(static_cast<std::uint64_t>(pos), len);
    pos += len;
  }
  // A last span that ends past used leaves pos above end, and that is refused.
  return pos == end;
}

// Tells whether an arena has a nonzero byte at or after from, reading whole words where it can.
// From 13 in an arena of 30 bytes it reads bytes 13 to 15, the word at 16, then bytes 24 to 29.
bool tailDirty(std::string_view a, std::uint64_t from) {
  std::uint64_t i = from;
  for (; i < a.size() && i % 8 != 0; i++)
    if (a[i] != 0) return true;
  for (; i + 8 <= a.size(); i += 8)
    if (LoadU64(a.data() + i) != 0) return true;
  for (; i < a.size(); i++)
    if (a[i] != 0) return true;
  return false;
}

namespace {

// Where the next sound frame after off starts, or -1. Each position whose length
// word fits costs a checksum over that length; once the checksums tried have
// covered budget bytes the search gives up, so hostile bytes (a plausible
// length at every position) cannot make it quadratic.
std::int64_t resyncBounded(std::string_view a, std::int64_t off, std::uint64_t& budget) {
  const auto n = static_cast<std::int64_t>(a.size());
  // Frame lengths are multiples of eight, so trying every eighth byte is enough. Starting at off +
  // 8 makes each search move past the frame that failed.
  for (std::int64_t p = off + 8; p + static_cast<std::int64_t>(kFrameHeader) <= n; p += 8) {
    const std::uint32_t len = LoadU32(a.data() + p + kOffFrameLen);
    if (len == 0 || len % 8 != 0 || len > n - p) continue;
    if (len > budget) return -1;
    budget -= len;
    if (recFramedVerified(a, p, n)) return p;
  }
  return -1;
}

// One budget is spent across all the searches of a survey. An arena of 1 MiB gets 4 MiB + 1 MiB =
// 5 MiB of checksumming.
std::uint64_t resyncBudget(std::string_view a) { return 4 * std::uint64_t{a.size()} + (1u << 20); }

}  // namespace

// Finds the highest sequence in the verified records and markers from an offset on, or 0 when
// there are none. The rebuilds run it over bytes past the served extent, so that the sequences
// found there are not given out again.
std::uint64_t surveyMaxSeq(std::string_view a, std::uint64_t from) {
  const auto n = static_cast<std::int64_t>(a.size());
  // Rounded up to the next frame boundary: 13 becomes (13 + 7) & ~7 = 16.
  std::int64_t pos = static_cast<std::int64_t>((from + 7) & ~std::uint64_t{7});
  std::uint64_t mx = 0;
  std::uint64_t budget = resyncBudget(a);
  while (pos >= 0 && n - pos >= static_cast<std::int64_t>(kFrameHeader)) {
    if (recFramedVerified(a, pos, n)) {
      const std::uint32_t flags = LoadU32(a.data() + pos + kOffFlags);
      if (!(flags & kFlagNotData) || IsMarker(flags))
        mx = std::max(mx, LoadU64(a.data() + pos + kOffSeq));
      pos += LoadU32(a.data() + pos + kOffFrameLen);
    } else {
      // A result of -1, when the search finds nothing or its budget is spent, ends the loop.
      pos = resyncBounded(a, pos, budget);
    }
  }
  return mx;
}

// Collects the transaction marks of a whole arena and, for an unreadable run, the sequences on
// either side of it. Frames 5, damaged, 9 give the pair (5, 9), the bounds of what may be hidden
// there.
TxnMarkSurvey surveyTxnMarks(std::string_view a, std::size_t maxParts) {
  TxnMarkSurvey out;
  const auto n = static_cast<std::int64_t>(a.size());
  std::int64_t pos = 0;
  std::uint64_t budget = resyncBudget(a);
  std::uint64_t last = 0;  // the sequence of the last sound frame
  // In an unread run: the sequence before it (a flag and a value, where an
  // optional drew a false uninitialised warning from g++ 12 at -O2).
  bool inRun = false;
  std::uint64_t runFrom = 0;
  while (pos >= 0 && n - pos >= static_cast<std::int64_t>(kFrameHeader)) {
    if (!recFramedVerified(a, pos, n)) {
      if (!inRun) {
        inRun = true;
        runFrom = last;
      }
      pos = resyncBounded(a, pos, budget);
      continue;
    }
    const char* f = a.data() + pos;
    const std::uint32_t flags = LoadU32(f + kOffFlags);
    const std::uint32_t len = LoadU32(f + kOffFrameLen);
    if (!(flags & kFlagNotData) || IsMarker(flags)) {
      const std::uint64_t seq = LoadU64(f + kOffSeq);
      if (inRun) out.unread.emplace_back(runFrom, seq);
      inRun = false;
      last = seq;
      auto key = IsMarker(flags) ? recDeleteMarkerKey(a.substr(0, static_cast<std::size_t>(pos) + len),
                                                      static_cast<std::uint32_t>(pos))
                                 : std::nullopt;
      if (key && IsTxnMarkKey(*key)) {
        if (auto m = ParseTxnMark(*key, maxParts)) out.marks.emplace_back(std::move(*m), seq);
      }
    }
    pos += len;
  }
  return out;
}

// Must run before each walk, because noteWalkedRec adds to the dead bytes and a second pass would
// count them twice. The walk of an append log does not touch maxSup_ or dead_, so they are left
// alone.
void Segment::resetWalkStats(bool appendLog) {
  minSeq_.store(0, std::memory_order_relaxed);
  maxSeq_.store(0, std::memory_order_relaxed);
  if (appendLog) return;
  maxSup_.store(0, std::memory_order_relaxed);
  dead_.store(0, std::memory_order_relaxed);
}

void Segment::noteWalkedRec(std::uint32_t off, std::uint32_t len, bool appendLog) {
  const char* f = data_ + off;
  const std::uint32_t flags = LoadU32(f + kOffFlags);
  if (!(flags & kFlagNotData) || IsMarker(flags)) noteSeq(LoadU64(f + kOffSeq));
  if (appendLog) return;
  // Frames that are not records count as dead in full, markers included; a record is dead once its
  // superseded-by word is set.
  if (flags & kFlagNotData) {
    addDead(len);
    return;
  }
  const std::uint64_t sup = LoadSup(data_, off);
  if (sup != kSupCurrent) {
    addDead(len);
    raiseMaxSup(sup);
  }
}

// Counts what lies from stop on, to show whether a cut there would lose anything. A frame with a
// plausible length is stepped over whole even when it fails to verify, so it is counted once, as
// sound or as damaged; an implausible length starts a search for the next sound frame.
OpenDamageStop surveyPastDamage(std::string_view a, std::uint64_t stop) {
  OpenDamageStop d;
  const auto n = static_cast<std::int64_t>(a.size());
  std::int64_t pos = static_cast<std::int64_t>(std::min<std::uint64_t>(stop, a.size()));
  std::uint64_t budget = resyncBudget(a);
  while (pos >= 0 && n - pos >= static_cast<std::int64_t>(kFrameHeader)) {
    const char* f = a.data() + pos;
    const std::uint32_t len = LoadU32(f + kOffFrameLen);
    if (len == 0 || len % 8 != 0 || len > n - pos) {
      pos = resyncBounded(a, pos, budget);
      continue;
    }
    const std::uint32_t flags = LoadU32(f + kOffFlags);
    const bool dictBit = flags & kFlagDictBit;
    const bool columnar = (flags & kFlagNotData) && (flags & kFlagColumnar);
    if (recFramedVerified(a, pos, n)) {
      if (dictBit) {
        d.Dictionary = true;
      } else if (columnar) {
        d.ColumnarPayload = true;
      } else if (!(flags & kFlagNotData)) {
        d.Records++;
      }
    } else {
      // In a frame that fails to verify, the dictionary bit may itself be the flipped one, so it
      // counts just when the not-data flag or a zero sequence agrees with it.
      if (dictBit && ((flags & kFlagNotData) || LoadU64(f + kOffSeq) == 0)) {
        d.Dictionary = true;
      } else if (columnar) {
        d.ColumnarPayload = true;
      } else if (!(flags & kFlagNotData)) {
        d.Damaged++;
      }
    }
    pos += len;
  }
  return d;
}

namespace {

// Copies the spans of set inside [from, to) to out when they cover it whole.
bool coveredBySpans(const DamageSet* set, std::uint64_t from, std::uint64_t to,
                    std::vector<DamageSet::Span>& out) {
  // cur is how far the spans have covered without a gap. From 96 to 160, the spans [96, 128) and
  // [128, 160) succeed, while [96, 168) fails because it overshoots. An empty range succeeds even
  // without a set.
  std::uint64_t cur = from;
  if (set != nullptr) {
    for (const DamageSet::Span& sp : set->spans()) {
      if (cur >= to) break;
      if (sp.end <= cur || sp.start < from) continue;
      if (sp.start != cur || sp.end > to) return false;
      out.push_back(sp);
      cur = sp.end;
    }
  }
  return cur == to;
}

}  // namespace

// Uses the frame offsets recorded in a key index to place damage exactly. Each entry owns the
// bytes up to the next entry: a frame that fails to verify turns that whole range into a span, and
// one that verifies must hash to its entry and leave no unexplained bytes behind it. Any
// contradiction gives nullopt, as the index then does not describe this arena.
std::optional<std::vector<DamageSet::Span>> keyIndexDamage(std::string_view a, std::uint64_t upto,
                                                           const keyIndexView& ki,
                                                           const Hasher& hasher,
                                                           const DamageSet* set) {
  if (ki.entries.empty() || upto == 0 || a.size() < upto || ki.upto != upto ||
      upto > kMaxFrameLen)
    return std::nullopt;
  auto entries = ki.entries;
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
    // The top bit flags a delete marker and is not part of the offset, so it is masked off before
    // comparing.
    const std::uint32_t ox = x.second & 0x7FFFFFFFu, oy = y.second & 0x7FFFFFFFu;
    return ox != oy ? ox < oy : x.first < y.first;
  });
  std::vector<DamageSet::Span> out;
  // Bytes before the first entry have no owner, so they must already be known damage.
  if (!coveredBySpans(set, 0, entries[0].second & 0x7FFFFFFFu, out)) return std::nullopt;
  const std::string_view arena = a.substr(0, upto);
  int verified = 0;
  for (std::size_t i = 0; i < entries.size(); i++) {
    const std::uint64_t off = entries[i].second & 0x7FFFFFFFu;
    const std::uint64_t b =
        i + 1 < entries.size() ? (entries[i + 1].second & 0x7FFFFFFFu) : upto;
    // Two entries at one offset are refused here: the sort puts them side by side, which leaves
    // the first an empty range.
    if (off >= b || off % 8 != 0) return std::nullopt;
    if (!recFramedVerified(arena, static_cast<std::int64_t>(off), static_cast<std::int64_t>(upto))) {
      // The next entry gives the place where framing resumes. Entries at 0, 320 and 640 with a bad
      // frame at 320 give the span [320, 640).
      out.push_back({static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(b)});
      continue;
    }
    const char* f = arena.data() + off;
    std::string_view key;
    if (entries[i].second & 0x80000000u) {
      auto k = recDeleteMarkerKey(arena, static_cast<std::uint32_t>(off));
      if (!k) return std::nullopt;
      key = *k;
    } else {
      const std::uint64_t klen = LoadU32(f + kOffFlags) & kKeyLenMask;
      if (kFrameHeader + klen > LoadU32(f + kOffFrameLen)) return std::nullopt;
      key = std::string_view(f + kFrameHeader, static_cast<std::size_t>(klen));
    }
    if (hasher.Hash(key) != entries[i].first) return std::nullopt;
    const std::uint64_t end = off + LoadU32(f + kOffFrameLen);
    // A frame that ends short of the next entry leaves a gap, which is accepted just where earlier
    // damage spans fill it.
    if (end > b || !coveredBySpans(set, end, b, out)) return std::nullopt;
    verified++;
  }
  // Without one verified frame nothing ties the index to these bytes.
  if (verified == 0) return std::nullopt;
  std::sort(out.begin(), out.end(),
            [](const DamageSet::Span& x, const DamageSet::Span& y) { return x.start < y.start; });
  return out;
}

// Decides whether a key index can carry the framing across the bad frame at stop. On success the
// extent runs to the index's upto, with the damage given as spans; in every other case the result
// stays unproven and recoverExtent cuts at stop.
FramingProof proveFramingPastDamage(std::string_view a, std::uint64_t stop, const keyIndexView* ki,
                                    const Hasher& hasher) {
  // A columnar payload would prove the framing first; this store writes none.
  FramingProof p;
  if (ki == nullptr) return p;
  const std::uint64_t upto = ki->upto;
  if (stop >= upto || upto == 0 || upto % 8 != 0 || upto > a.size()) return p;
  if (upto != a.size() &&
      (a.size() - upto < kFrameHeader || LoadU32(a.data() + upto + kOffFrameLen) != 0))
    return p;  // records were written after the index was built
  auto spans = keyIndexDamage(a, upto, *ki, hasher, nullptr);
  // No spans would leave the bad frame at stop unexplained, so that proves nothing.
  if (!spans || spans->empty()) return p;
  p.end = upto;
  p.spans = std::move(*spans);
  p.proven = true;
  return p;
}

// Returns how many bytes of a segment may be served. If a bad frame ends the verified run, it
// surveys the rest, and either goes on past the damage with a key index's proof or cuts there,
// recording a stop when something behind the cut is lost. The caller applies the returned extent;
// just the damage set and the stop flag are changed here.
std::uint64_t recoverExtent(Segment& seg, const keyIndexView* ki, const Hasher& hasher,
                            RebuildReport& rep, std::uint64_t* frames, bool sealed) {
  const std::string_view a = seg.arena();
  const RecoveryExtent r = recoveryExtent(a);
  if (frames != nullptr) *frames += r.frames;
  if (!r.badFrame) return r.len;
  OpenDamageStop stop = surveyPastDamage(a, r.len);
  // Damaged frames alone are what an interrupted append leaves at the end of an unsealed segment,
  // so that is a plain cut. In a sealed segment the same frames count as loss.
  if (stop.Records == 0 && !stop.Dictionary && !stop.ColumnarPayload && !(sealed && stop.Damaged > 0))
    return r.len;
  stop.Path = seg.path();
  stop.Offset = static_cast<std::int64_t>(r.len);
  FramingProof p = proveFramingPastDamage(a, r.len, ki, hasher);
  if (p.proven) {
    // The sound records past the damage are now served, so they move from Records to Loaded and
    // addStop does not count them as lost.
    stop.Recovered = true;
    stop.Loaded = stop.Records;
    stop.Records = 0;
    stop.Damaged = static_cast<int>(p.spans.size());
    seg.damage.store(newDamageSet(std::move(p.spans)));
    addStop(rep, std::move(stop));
    return p.end;
  }
  seg.stoppedAtDamage.store(true, std::memory_order_relaxed);
  addStop(rep, std::move(stop));
  return r.len;
}

// Repairs a segment whose walk stopped short of used. The gentle form tries the key index if there
// is one, keeping the extent and adding damage spans, then falls back to recoverExtent; the hard
// form cuts to the verified run at the start.
void reframeSegment(Segment& seg, bool hard, const keyIndexView* ki, const Hasher& hasher,
                    RebuildReport& rep) {
  rep.FramingCuts++;
  if (!hard && ki != nullptr) {
    auto spans = keyIndexDamage(seg.arena(), seg.used(), *ki, hasher, seg.damage.load());
    if (spans && !spans->empty()) {
      DamageStop stop;
      stop.Path = seg.path();
      stop.Offset = (*spans)[0].start;
      stop.Damaged = static_cast<int>(spans->size());
      stop.Recovered = true;
      seg.damage.store(newDamageSet(std::move(*spans)));
      addStop(rep, std::move(stop));
      return;
    }
  }
  // The old spans go before the extent is worked out again, as they belong to framing that is
  // being given up.
  seg.damage.storeBorrowed(nullptr);
  std::uint64_t used;
  if (hard) {
    // Every frame in this extent verifies, so the next walk reaches its end and the same segment
    // does not need another cut for framing.
    used = recoveryExtent(seg.arena()).len;
    seg.stoppedAtDamage.store(true, std::memory_order_relaxed);
    DamageStop stop;
    stop.Path = seg.path();
    stop.Offset = static_cast<std::int64_t>(used);
    addStop(rep, std::move(stop));
  } else {
    used = recoverExtent(seg, nullptr, hasher, rep);
  }
  seg.setUsedForLoad(used);
  // The synced mark must not stay above the shortened extent.
  seg.setSynced(std::min(seg.synced(), used));
}

// Turns one damaged record into a damage span so that later walks jump it. An offset already
// inside a span returns early, which keeps the same record from being counted twice.
void DirRebuild::noteDamagedRecord(Segment& seg, std::uint32_t off, RebuildReport& rep) {
  if (seg.inDamage(off)) return;
  // An offset past the capacity gives a room of 0 instead of wrapping below zero.
  const std::uint64_t room = seg.capacity() - std::min<std::uint64_t>(off, seg.capacity());
  if (room < kFrameHeader) return;
  std::uint64_t len = LoadU32(seg.data() + off + kOffFrameLen);
  if (len == 0 || len % 8 != 0 || len > room) return;
  std::vector<DamageSet::Span> spans;
  // The spans are copied and a new set is stored, so the set in place is not edited; sorting keeps
  // them in offset order.
  if (const DamageSet* d = seg.damage.load()) spans = d->spans();
  spans.push_back({off, static_cast<std::uint32_t>(off + len)});
  std::sort(spans.begin(), spans.end(),
            [](const DamageSet::Span& a, const DamageSet::Span& b) { return a.start < b.start; });
  seg.damage.store(newDamageSet(std::move(spans)));
  rep.DamagedRecords++;
  DamageStop stop;
  stop.Path = seg.path();
  stop.Offset = off;
  stop.Damaged = 1;
  stop.Recovered = true;
  addStop(rep, std::move(stop));
}

namespace {

struct Best {
  Loc loc;
  std::uint64_t seq = 0;
  std::uint64_t sup = kSupCurrent;
};

// A record that carries a superseded-by word, kept until the walk is over because the frame it
// names may lie in a later segment.
struct Stamped {
  Loc loc;
  std::uint64_t hash, seq, sup;
};

struct DelMark {
  Loc loc;
  std::uint64_t hash, seq;
  std::string_view key;  // in the mapped arena, which outlives the rebuild
};

struct HashSeq {
  std::uint64_t hash, seq;
  friend bool operator==(const HashSeq&, const HashSeq&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const HashSeq& v) {
    return H::combine(std::move(h), v.hash, v.seq);
  }
};

// The best versions of one pass: by key hash, and by full key for keys whose
// hash slot already holds another key.
class BestMap {
 public:
  explicit BestMap(const std::vector<std::shared_ptr<Segment>>& segs) : segs_(segs) {}
  void clear() {
    byHash_.clear();
    byKey_.clear();
  }
  // The slot for a hash belongs to the first key that took it, so the key is read back from the
  // arena and compared; another key with that hash is looked up by its full key. The pointer leads
  // into a flat map and is good until the next insert.
  Best* find(std::uint64_t hash, std::string_view key) {
    auto it = byHash_.find(hash);
    if (it == byHash_.end()) return nullptr;
    if (keyAt(it->second.loc) == key) return &it->second;
    auto k = byKey_.find(key);
    return k == byKey_.end() ? nullptr : &k->second;
  }
  // Call this after find returned null for the key. If keys A and B share hash 7 and A came first,
  // A sits in byHash_ and B goes to byKey_.
  void insert(std::uint64_t hash, std::string_view key, Best b) {
    auto [it, fresh] = byHash_.try_emplace(hash, b);
    if (!fresh) byKey_.emplace(key, b);
  }
  template <typename F>
  void forEach(F&& f) const {
    for (const auto& [h, b] : byHash_) f(h, b);
    // These entries are stored without their hash, so hashOf_ must be set for them to be reported
    // under the right one.
    for (const auto& [k, b] : byKey_) f(hashOf_ ? hashOf_(k) : 0, b);
  }
  std::size_t size() const { return byHash_.size() + byKey_.size(); }
  std::function<std::uint64_t(std::string_view)> hashOf_;

 private:
  std::string_view keyAt(Loc l) const {
    const Segment& s = *segs_[l.seg];
    return std::string_view(s.data() + l.off + kFrameHeader,
                            LoadU32(s.data() + l.off + kOffFlags) & kKeyLenMask);
  }
  const std::vector<std::shared_ptr<Segment>>& segs_;
  absl::flat_hash_map<std::uint64_t, Best> byHash_;
  absl::flat_hash_map<std::string_view, Best> byKey_;
};

}  // namespace

// Reads the marks within each segment's served extent, jumping damage spans, whereas
// surveyTxnMarks searches whole arenas and also reports unreadable runs.
std::vector<std::pair<TxnMark, std::uint64_t>> DirRebuild::scanTxnMarks(const Shard& sh,
                                                                       std::size_t maxParts) {
  std::vector<std::pair<TxnMark, std::uint64_t>> out;
  for (const auto& seg : sh.segs_) {
    if (!seg) continue;
    (void)walkFrames(*seg, [&](std::uint32_t off, std::uint32_t len) {
      const char* f = seg->data() + off;
      if (!IsMarker(LoadU32(f + kOffFlags))) return;
      auto key = recDeleteMarkerKey(std::string_view(seg->data(), off + len), off);
      // The walk tests just the length, so the checksum is tested before a mark is accepted.
      if (!key || !IsTxnMarkKey(*key) ||
          !recVerifyCRC(std::string_view(seg->data(), off + len), off))
        return;
      if (auto m = ParseTxnMark(*key, maxParts)) out.emplace_back(std::move(*m), LoadU64(f + kOffSeq));
    });
  }
  return out;
}

// Each segment is surveyed on its own, so an unread run at the start of one is bounded below by 0
// and not by the segment before it.
TxnMarkSurvey DirRebuild::surveyTxnMarks(const Shard& sh, std::size_t maxParts) {
  TxnMarkSurvey out;
  for (const auto& seg : sh.segs_) {
    if (!seg) continue;
    TxnMarkSurvey s = rovel::collections::surveyTxnMarks(seg->arena(), maxParts);
    out.marks.insert(out.marks.end(), std::make_move_iterator(s.marks.begin()),
                     std::make_move_iterator(s.marks.end()));
    out.unread.insert(out.unread.end(), s.unread.begin(), s.unread.end());
  }
  return out;
}

// Rebuilds versions, counts, directory and chains from the frames. dropSeqs lists the sequences to
// leave out and must be sorted, because it is searched by halves. Entries are added to dir_
// without clearing it, so it has to come in empty for the oldest links to end at kNoSeg.
RebuildReport DirRebuild::rebuildDir(Shard& sh, const Hasher& hasher,
                                     const std::vector<std::uint64_t>& dropSeqs) {
  RebuildReport rep;
  auto dropped = [&](std::uint64_t seq) {
    return !dropSeqs.empty() && std::binary_search(dropSeqs.begin(), dropSeqs.end(), seq);
  };
  auto& segs = sh.segs_;
  BestMap best(segs);
  best.hashOf_ = [&hasher](std::string_view k) { return hasher.Hash(k); };
  absl::flat_hash_map<std::uint64_t, bool> crcOk;  // (seg << 32 | off) -> verdict
  // A checksum is computed for keys met more than once and for markers about to be replayed, which
  // spares keys with a single version. Verdicts are kept across passes; a segment that is not
  // persistent passes without one.
  auto verified = [&](Loc l) {
    const Segment& s = *segs[l.seg];
    if (!s.persistent()) return true;
    const std::uint64_t at = (std::uint64_t{l.seg} << 32) | l.off;
    auto it = crcOk.find(at);
    if (it != crcOk.end()) return it->second;
    const bool ok = recVerifyCRC(std::string_view(s.data(), s.used()), l.off);
    crcOk.emplace(at, ok);
    return ok;
  };
  std::vector<Stamped> stamped;
  std::vector<DelMark> dels;
  // Every (key hash, sequence) of a record or delete marker on disk, and the
  // newest sequence per key hash: what a supersession mark may name.
  absl::flat_hash_set<HashSeq> frames;
  absl::flat_hash_map<std::uint64_t, std::uint64_t> newest;
  // Not cleared between passes: a word rewritten in an early pass still has to be synced at the
  // end.
  std::vector<SupRef> supWrites;
  // Counts the cuts made to each segment; from the second on, reframeSegment is called in its hard
  // form.
  std::vector<int> reframed(segs.size(), 0);
  std::uint64_t h = 0;

  // A pass starts from nothing because a new span, a shorter extent or a rewritten mark can change
  // which version of a key is best. Each repeat follows such a lasting change, which the next pass
  // then sees.
  for (;;) {
    rep.Passes++;
    // This count describes the last pass alone, while FramesWalked adds up over all of them.
    rep.UnfinishedTxnFrames = 0;
    best.clear();
    stamped.clear();
    dels.clear();
    frames.clear();
    newest.clear();
    h = 0;
    bool dirty = false;
    for (std::size_t i = 0; i < segs.size(); i++) {
      if (!segs[i]) continue;
      Segment& seg = *segs[i];
      seg.resetWalkStats(false);
      const std::uint32_t id = static_cast<std::uint32_t>(i);
      const std::uint64_t stop = walkFrames(seg, [&](std::uint32_t off, std::uint32_t len) {
        const char* f = seg.data() + off;
        const std::uint64_t s = LoadU64(f + kOffSeq);
        const std::uint32_t flags = LoadU32(f + kOffFlags);
        seg.noteWalkedRec(off, len, false);
        rep.FramesWalked++;
        const Loc loc{id, off};
        if (dropped(s) && (!(flags & kFlagNotData) || IsMarker(flags))) {
          // Never served, and never reused: later commits take higher sequences.
          h = std::max(h, s);
          if (!(flags & kFlagNotData)) rep.UnfinishedTxnFrames++;
          return;
        }
        if (flags & kFlagNotData) {
          if (!IsMarker(flags)) return;  // dictionary and columnar frames carry no version
          h = std::max(h, s);
          auto key = recDeleteMarkerKey(std::string_view(seg.data(), off + len), off);
          if (!key) return;
          const std::uint64_t kh = hasher.Hash(*key);
          frames.insert({kh, s});
          auto& n = newest[kh];
          n = std::max(n, s);
          dels.push_back({loc, kh, s, *key});
          return;
        }
        auto key = keyInFrame(seg, off, len);
        if (!key) {
          noteDamagedRecord(seg, off, rep);
          dirty = true;
          return;
        }
        h = std::max(h, s);
        const std::uint64_t u = LoadSup(seg.data(), off);
        const std::uint64_t kh = hasher.Hash(*key);
        frames.insert({kh, s});
        auto& n = newest[kh];
        n = std::max(n, s);
        if (u != kSupCurrent) stamped.push_back({loc, kh, s, u});
        Best* b = best.find(kh, *key);
        if (b != nullptr) {
          // Both rivals for a key are verified before their sequences decide, since a damaged
          // sequence could hide a good version. A failure marks the pass dirty, and the next one
          // walks without that frame.
          if (!verified(b->loc)) {
            noteDamagedRecord(*segs[b->loc.seg], b->loc.off, rep);
            dirty = true;
          }
          if (!verified(loc)) {
            noteDamagedRecord(seg, off, rep);
            dirty = true;
            return;
          }
        }
        // On equal sequences the frame met later wins, that is, the one in the higher segment or
        // at the higher offset.
        if (b == nullptr) {
          best.insert(kh, *key, Best{loc, s, u});
        } else if (s >= b->seq) {
          *b = Best{loc, s, u};
        }
      });
      if (stop < seg.used()) {
        // Broken framing inside the served extent; what lies after what is
        // served is never appended over (see the tail check).
        reframeSegment(seg, reframed[i]++ > 0, nullptr, hasher, rep);
        dirty = true;
      }
    }
    if (dirty) continue;

    // A mark must name a newer frame of its key. One that names none is a
    // commit that never reached the disk, or a flipped bit: the version is
    // live again. One that names the wrong newer frame is superseded at its
    // own sequence, as an orphan is.
    // A mark at or below the horizon was durable, with the frame it names,
    // when the horizon was written; a rewrite may since have removed that
    // frame (a delete marker), so such a mark stands on its own.
    const std::uint64_t hz = sh.horizon();
    bool changed = false;
    for (const Stamped& st : stamped) {
      // A mark equal to the record's own sequence names no other frame, so the horizon does not
      // settle it and the test below does.
      if (hz != kSupCurrent && st.sup <= hz && st.sup > st.seq) continue;
      auto n = newest.find(st.hash);
      // A record of sequence 5 marked 9 stands if its hash has a frame 9. If the newest is 7, it
      // is marked 5 instead; if nothing is above 5, the mark is taken off.
      const bool hasNewer = n != newest.end() && n->second > st.seq;
      const bool named = st.sup > st.seq ? frames.contains(HashSeq{st.hash, st.sup})
                                         : (st.sup == st.seq && hasNewer);
      if (named) continue;
      Segment& seg = *segs[st.loc.seg];
      if (hasNewer) {
        // The next pass accepts a record marked at its own sequence while a newer frame exists, so
        // this repair is not repeated.
        ExchangeSup(seg.data(), st.loc.off, st.seq);
        rep.MarksRecomputed++;
      } else {
        ExchangeSup(seg.data(), st.loc.off, kSupCurrent);
        rep.SupersessionsUndone++;
      }
      supWrites.push_back(SupRef{segs[st.loc.seg], st.loc.off});
      changed = true;
    }
    if (changed) continue;  // recount the statistics and the best versions
    break;
  }

  // Delete markers whose effect on the version before them was lost.
  for (const DelMark& d : dels) {
    Best* b = best.find(d.hash, d.key);
    // What qualifies is a live version older than the marker: marker 8 hits record 5 but not a
    // record 9 written after the delete. The first replay sets sup, so a second marker for the key
    // is passed over.
    if (b == nullptr || b->sup != kSupCurrent || b->seq >= d.seq) continue;
    // A marker's key is inside its checksum: never delete on a damaged one.
    if (!verified(d.loc)) {
      noteDamagedRecord(*segs[d.loc.seg], d.loc.off, rep);
      continue;
    }
    segs[b->loc.seg]->supersede(b->loc.off, d.seq);
    b->sup = d.seq;
    supWrites.push_back(SupRef{segs[b->loc.seg], b->loc.off});
    rep.DeletesReplayed++;
  }

  // Live versions that are not their key's best lost a supersession mark at or
  // before the last durable point: superseded at their own sequence.
  for (std::size_t i = 0; i < segs.size(); i++) {
    if (!segs[i]) continue;
    Segment& seg = *segs[i];
    const auto id = static_cast<std::uint32_t>(i);
    (void)walkFrames(seg, [&](std::uint32_t off, std::uint32_t len) {
      const char* f = seg.data() + off;
      if (LoadU32(f + kOffFlags) & kFlagNotData) return;
      if (LoadSup(seg.data(), off) != kSupCurrent) return;
      auto key = keyInFrame(seg, off, len);
      if (!key) return;
      Best* b = best.find(hasher.Hash(*key), *key);
      // Records of dropped transactions were not entered in best, so they fail this test and are
      // stamped dead here along with the orphans.
      if (b != nullptr && b->loc == Loc{id, off}) return;
      seg.supersede(off, LoadU64(f + kOffSeq));
      supWrites.push_back(SupRef{segs[i], off});
      rep.OrphansSuperseded++;
    });
  }

  // One sync covers the words changed in all the steps above. A failure does not stop the rebuild;
  // it is recorded on the shard unless an earlier error is already there.
  if (auto st = msyncSups(supWrites); !st) {
    if (!sh.syncErr()) sh.recordSyncErr(st.error());
  }

  // Frames past a segment's served extent are never served; new sequences
  // must lie above theirs, and the last segment takes no appends over them.
  bool lastDirty = false;
  for (std::size_t i = 0; i < segs.size(); i++) {
    if (!segs[i]) continue;
    const Segment& seg = *segs[i];
    if (!tailDirty(seg.arena(), seg.used())) continue;
    h = std::max(h, surveyMaxSeq(seg.arena(), seg.used()));
    if (i + 1 == segs.size()) lastDirty = true;
  }
  // Set after the tails are surveyed: with 40 as the highest served sequence and a sound frame 44
  // in a tail, the shard goes on from 44.
  sh.setCommitSeq(h);

  // The directory: every live best version outside the last segment, linked
  // oldest first so that each chain field names an older frame.
  struct Live {
    Loc loc;
    std::uint64_t hash;
  };
  std::vector<Live> live;
  live.reserve(best.size());
  std::int64_t count = 0, sys = 0;
  // Live records of the last segment are counted below but not linked, since relinkActiveChains
  // links that segment itself.
  const auto last = segs.empty() ? kNoSeg : static_cast<std::uint32_t>(segs.size() - 1);
  best.forEach([&](std::uint64_t kh, const Best& b) {
    if (b.sup != kSupCurrent) return;
    count++;
    const Segment& s = *segs[b.loc.seg];
    const auto k = LoadU32(s.data() + b.loc.off + kOffFlags) & kKeyLenMask;
    if (sysKey(std::string_view(s.data() + b.loc.off + kFrameHeader, k))) sys++;
    if (b.loc.seg != last) live.push_back({b.loc, kh});
  });
  std::sort(live.begin(), live.end(), [](const Live& a, const Live& b) {
    return a.loc.seg != b.loc.seg ? a.loc.seg < b.loc.seg : a.loc.off < b.loc.off;
  });
  for (const Live& l : live) {
    char* f = segs[l.loc.seg]->data() + l.loc.off;
    // The slot's present holder becomes this frame's chain link, then the frame takes the slot.
    // For one hash at (0, 64) and (1, 128), the second links to the first and the directory points
    // to the second. The fields are written just when they differ, so correct links do not dirty
    // their pages.
    const KeyDirectory::Slot* e = sh.dir_.find(l.hash);
    const std::uint32_t cs = e ? e->seg : kNoSeg, co = e ? e->off : 0;
    if (LoadU32(f + kOffChainSeg) != cs) StoreU32(f + kOffChainSeg, cs);
    if (LoadU32(f + kOffChainOff) != co) StoreU32(f + kOffChainOff, co);
    sh.dir_.set(l.hash, l.loc.seg, l.loc.off);
  }

  for (auto& s : segs)
    if (s) s->keysEvicted.storeBorrowed(nullptr);
  sh.evictedSegs_ = 0;
  sh.count_ = count;
  sh.sysCount_ = sys;
  // Appending goes on in the last segment unless bytes lie past its extent; then there is no
  // active segment and the report says a new one is started.
  if (!segs.empty() && !lastDirty) {
    sh.act_ = segs.back();
    sh.lastAct_ = segs.back();
  } else {
    sh.act_.reset();
    sh.lastAct_.reset();
    rep.NewSegmentStarted = !segs.empty();
  }
  // This needs the slots of the older segments in dir_, so it must follow the linking above.
  rep.ChainLinksRepaired = relinkActiveChains(sh, hasher);
  return rep;
}

// Restores counts, sequences and the active segment of an append-only store. No versions are
// compared and no directory or chains are built, so one walk per segment is enough unless its
// framing is broken.
RebuildReport DirRebuild::rebuildAppendLog(Shard& sh) {
  RebuildReport rep;
  rep.Passes = 1;
  std::uint64_t h = 0;
  std::int64_t count = 0, sys = 0;
  bool lastDirty = false;
  const fnvHasher unusedHasher;  // no key index is offered here, so no key is hashed
  for (std::size_t i = 0; i < sh.segs_.size(); i++) {
    if (!sh.segs_[i]) continue;
    Segment& seg = *sh.segs_[i];
    std::uint64_t segMax = 0;
    std::int64_t segCount = 0, segSys = 0;
    // The segment is walked again until the walk reaches used. The first repair surveys past the
    // damage, later ones cut hard, and the counters start from zero each time so that nothing is
    // added twice.
    for (int attempt = 0;; attempt++) {
      seg.resetWalkStats(true);
      segMax = 0;
      segCount = segSys = 0;
      const std::uint64_t stop = walkFrames(seg, [&](std::uint32_t off, std::uint32_t len) {
        seg.noteWalkedRec(off, len, true);
        rep.FramesWalked++;
        const char* f = seg.data() + off;
        const std::uint32_t flags = LoadU32(f + kOffFlags);
        if ((flags & kFlagNotData) && !IsMarker(flags)) return;
        segMax = std::max(segMax, LoadU64(f + kOffSeq));
        if (flags & kFlagNotData) return;
        segCount++;
        if (auto key = keyInFrame(seg, off, len); key && sysKey(*key)) segSys++;
      });
      if (stop >= seg.used()) break;
      reframeSegment(seg, attempt > 0, nullptr, unusedHasher, rep);
    }
    h = std::max(h, segMax);
    count += segCount;
    sys += segSys;
    if (tailDirty(seg.arena(), seg.used())) {
      h = std::max(h, surveyMaxSeq(seg.arena(), seg.used()));
      if (i + 1 == sh.segs_.size()) lastDirty = true;
    }
  }
  sh.setCommitSeq(h);
  sh.count_ = count;
  sh.sysCount_ = sys;
  if (!sh.segs_.empty() && !lastDirty) {
    sh.act_ = sh.segs_.back();
    sh.lastAct_ = sh.segs_.back();
  } else {
    sh.act_.reset();
    sh.lastAct_.reset();
    rep.NewSegmentStarted = !sh.segs_.empty();
  }
  return rep;
}

// Links each record of the last segment whose key fits its frame to the one before it with the
// same hash, superseded ones included. With three at offsets 0, 320 and 640, the last points to
// 320, that to 0, and 0 to the older segments' slot, or to kNoSeg when there is none.
std::uint64_t DirRebuild::relinkActiveChains(Shard& sh, const Hasher& hasher) {
  if (sh.segs_.empty() || !sh.segs_.back() || sh.cfg_.appendOnly) return 0;
  Segment& g = *sh.segs_.back();
  const auto gid = static_cast<std::uint32_t>(sh.segs_.size() - 1);
  absl::flat_hash_map<std::uint64_t, std::uint32_t> lastOf;
  std::uint64_t repairs = 0;
  (void)walkFrames(g, [&](std::uint32_t off, std::uint32_t len) {
    char* f = g.data() + off;
    if (LoadU32(f + kOffFlags) & kFlagNotData) return;
    auto key = keyInFrame(g, off, len);
    if (!key) return;
    const std::uint64_t kh = hasher.Hash(*key);
    std::uint32_t ws = kNoSeg, wo = 0;
    auto prev = lastOf.find(kh);
    if (prev != lastOf.end()) {
      ws = gid;
      wo = prev->second;
    } else if (const KeyDirectory::Slot* e = sh.dir_.find(kh)) {
      // The first record of a hash here continues the chain of the older
      // segments, so keys sharing the hash there stay reachable.
      ws = e->seg;
      wo = e->off;
    }
    const std::uint32_t cs = LoadU32(f + kOffChainSeg), co = LoadU32(f + kOffChainOff);
    if (cs != ws || co != wo) {
      StoreU32(f + kOffChainSeg, ws);
      StoreU32(f + kOffChainOff, wo);
      // A first record whose link pointed outside this segment is rewritten without being counted
      // as a repair.
      if (prev != lastOf.end() || cs == gid) repairs++;
    }
    lastOf[kh] = off;
  });
  // The directory is updated after the walk, since during it a first record needs the slot that
  // leads to the older segments.
  for (const auto& [kh, off] : lastOf) sh.dir_.set(kh, gid, off);
  return repairs;
}

}  // namespace rovel::collections
