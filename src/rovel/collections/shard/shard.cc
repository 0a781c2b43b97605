/*
 * Keeps one shard's records in a row of segments and finds the current version of a key. A put
 * appends a frame to the active segment, links it to the frame the directory named for its hash,
 * marks the old version superseded and then points the directory at the new frame. A lookup
 * follows those links and turns to the sealed segments when the directory may not know the key. An
 * active segment that cannot take a write is replaced and queued for sealing and syncing. Of the
 * record operations, get takes the shared lock itself; put, del and the Locked methods take none.
 */
#include "rovel/collections/shard/shard.h"

#include <algorithm>
#include <shared_mutex>

#include "base/log.h"
#include "rovel/collections/shard/walk.h"

namespace rovel::collections {
namespace {

// Process-wide counts; relaxed order is enough because no other data is published through them.
std::atomic<std::uint64_t> gCorruptLinks{0};
std::atomic<std::uint64_t> gSealedFullScans{0};
std::atomic<std::uint64_t> gEvictionWalks{0};

// A leading zero byte marks a system key, and the empty key is not one. put and del must use this
// same test, or sysCount_ would drift.
bool isSystemKey(std::string_view key) { return !key.empty() && key[0] == '\0'; }

std::uint64_t wallMillis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Whether the frame at off has its header, key and body inside the first
// `limit` bytes of the arena.
bool frameFits(const Segment& s, std::uint32_t off, std::uint64_t limit) {
  // Each test subtracts what the one before proved present, so no difference can wrap below zero.
  // With 48 bytes left, a 32-byte header and a 3-byte key leave 48 - 32 - 4 - 3 = 9 for the body.
  if (off > limit || limit - off < kFrameHeader + 4) return false;
  const char* f = s.data() + off;
  const std::uint64_t k = LoadU32(f + kOffFlags) & kKeyLenMask;
  if (limit - off - kFrameHeader - 4 < k) return false;
  const std::uint64_t b = LoadU32(f + kFrameHeader + k);
  return limit - off - kFrameHeader - 4 - k >= b;
}

// Reads the key with no bounds check, so callers put the frame through frameFits first.
std::string_view frameKey(const Segment& s, std::uint32_t off) {
  const char* f = s.data() + off;
  return {f + kFrameHeader, LoadU32(f + kOffFlags) & kKeyLenMask};
}

}  // namespace

std::uint64_t CorruptChainLinks() { return gCorruptLinks.load(std::memory_order_relaxed); }
std::uint64_t SealedFullScans() { return gSealedFullScans.load(std::memory_order_relaxed); }
std::uint64_t KeyEvictionWalks() { return gEvictionWalks.load(std::memory_order_relaxed); }

Shard::Shard(ShardConfig cfg) : cfg_(std::move(cfg)) {}

// Pairs with unlockWrite, which needs the returned times: called to acquired is the wait, and
// acquired to the unlock is the hold.
Shard::WriteTimes Shard::lockWrite() {
  WriteTimes t;
  t.called = std::chrono::steady_clock::now();
  mu_.lock();
  t.acquired = std::chrono::steady_clock::now();
  return t;
}

void Shard::unlockWrite(WriteTimes t) {
  const auto hold = std::chrono::steady_clock::now() - t.acquired;
  // The hold is measured before the unlock and recorded after it, so the recording does not
  // lengthen it.
  mu_.unlock();
  writeWait.observe(t.acquired - t.called);
  writeHold.observe(hold);
}

std::optional<Loc> Shard::dirEntry(std::uint64_t hash) const {
  const KeyDirectory::Slot* e = dir_.find(hash);
  if (e == nullptr) return std::nullopt;
  return Loc{e->seg, e->off};
}

std::optional<base::Error> Shard::syncErr() const {
  auto p = syncErr_.load();
  if (!p) return std::nullopt;
  return *p;
}

void Shard::recordSyncErr(base::Error err) {
  // The exchange below succeeds only against this empty pointer, so the first failure is kept and
  // later ones neither replace it nor log again.
  std::shared_ptr<const base::Error> none;
  // Writers refused later are told why and what reopens the shard.
  auto kept = std::make_shared<const base::Error>(base::Error::Wrap(
      "collections: writes refused since a sync failed; restart the server to reopen the table",
      std::move(err)));
  // What reached the disk is unknown after a failed sync, so the shard stays
  // refusing until the store is opened again; said once, when it starts.
  if (syncErr_.compare_exchange_strong(none, kept))
    base::LogError("collections: shard sync failed; its writes are refused until the table is "
                   "opened again (restart the server)",
                   {{"shard", std::to_string(cfg_.index)}, {"error", kept->message()}});
}

// ---- writes ----

base::Status Shard::put(std::uint64_t hash, std::string_view key, std::string_view body,
                        std::uint64_t seq, const Codec* codec, WriteFlags flags) {
  if (closed_) return std::unexpected(ErrStoreClosed);
  VELMAR_TRY(CheckFrameFits(key.size(), body.size()));
  // An append-only shard writes no chain link and no directory entry: each put adds a record and
  // raises the count, even for a key already written.
  if (cfg_.appendOnly) {
    if (!writeRecord(seq, Loc{}, key, codec, body, flags)) return std::unexpected(writeFailure());
    count_++;
    if (isSystemKey(key)) sysCount_++;
    return {};
  }
  const KeyDirectory::Slot* e = dir_.find(hash);
  const Loc head = e == nullptr ? Loc{} : Loc{e->seg, e->off};
  // The record goes in before any count, old version or directory entry changes, so a refused
  // write leaves the old version current. head becomes the new frame's link to the rest of its
  // chain.
  auto at = writeRecord(seq, head, key, codec, body, flags);
  if (!at) return std::unexpected(writeFailure());
  bool broken = false;
  std::optional<Loc> old = walkChain(head, key, &broken);
  bool sealedHit = false;
  // With keys evicted or a link broken, a miss on the chain does not prove that the key is new.
  // Without this second look the key could be counted twice and its old version stay current
  // beside the new one.
  if (!old && (evictedSegs_ > 0 || broken)) {
    // The frame just written is in the active segment, which lookupSealed skips, so it cannot be
    // taken for its own predecessor.
    old = lookupSealed(key, hash);
    sealedHit = old.has_value();
  }
  if (old) {
    supersedeAt(*old, seq, sealedHit);
  } else {
    count_++;
    if (isSystemKey(key)) sysCount_++;
    if (cfg_.childParentHash) {
      if (auto parent = cfg_.childParentHash(key)) childCount_[*parent]++;
    }
  }
  // The new frame now heads the chain for this hash. Other keys with the same hash stay reachable
  // through its link.
  dir_.set(hash, at->seg, at->off);
  return {};
}

// A kept writeErr_ outranks an allocation error; with neither set, the general message has to do.
base::Error Shard::writeFailure() const {
  if (writeErr_) return *writeErr_;
  if (allocErr_) return base::Error::Wrap("collections: no room for the write", *allocErr_);
  return base::Error::New("collections: record could not be appended to its shard");
}

void Shard::supersedeAt(Loc loc, std::uint64_t seq, bool noteDirty) {
  Segment* s = segs_[loc.seg].get();
  s->supersede(loc.off, seq);
  // A changed sup outside the active segment must reach the disk with the
  // commit, or a crash would bring the old version back as current.
  if (persistent() && (noteDirty || s != act_.get()))
    dirtySup_.push_back(SupRef{segs_[loc.seg], loc.off});
}

DelResult Shard::del(std::uint64_t hash, std::string_view key, std::uint64_t seq,
                     const Codec* codec) {
  // A closed shard, an append-only one and an absent key all give the same default result.
  if (closed_ || cfg_.appendOnly) return {};
  std::optional<Loc> cur = currentLocked(hash, key);
  if (!cur) return {};
  // The marker goes first: if it fails, the record is still current and nothing has been counted.
  // The write may roll the active segment, but cur stays right because a roll only adds to the end
  // of segs_.
  if (persistent() && !writeDeleteMarker(seq, key, codec)) {
    DelResult r;
    r.failed = writeFailure();
    return r;
  }
  Segment* s = segs_[cur->seg].get();
  s->supersede(cur->off, seq);
  // Noted even when the record lies in the active segment, unlike in supersedeAt.
  if (persistent()) dirtySup_.push_back(SupRef{segs_[cur->seg], cur->off});
  count_--;
  if (isSystemKey(key)) sysCount_--;
  DelResult r;
  r.deleted = true;
  if (cfg_.childParentHash) {
    if (auto parent = cfg_.childParentHash(key)) {
      auto c = childCount_.find(*parent);
      // Erasing the entry at zero keeps the map to parents that still have children, and lastChild
      // tells the caller that this one has none left.
      if (c != childCount_.end() && --c->second <= 0) {
        childCount_.erase(c);
        r.lastChild = true;
      }
    }
  }
  return r;
}

namespace {

// The smallest segment a shard makes on a full disk: what the write needs, but
// not so little that every later write needs a file of its own.
constexpr std::uint64_t kLeastSegOnFullDisk = 1 << 20;
// How long after a full-size segment found no room new ones are made small.
constexpr std::int64_t kRoomShortMillis = 60'000;

// Until when (steady-clock milliseconds) new segments are made at the least
// their writes need rather than at full size: a full-size segment found no
// room, and a shard that took one now would eat the room another shard's
// refusal named. Process-wide, as the stores of a server share their disk;
// a store on another disk only makes smaller segments for that while.
std::atomic<std::int64_t> gRoomShortUntil{0};

// With a segSize of 64 MiB, a 100-byte frame gets 1 MiB and a 3 MiB frame gets 3 MiB. With a
// segSize of 256 KiB the small frame gets 256 KiB, since the floor must not exceed a normal
// segment.
std::uint64_t leastSegFor(std::uint64_t len, std::uint64_t segSize) {
  return ArenaSize(std::min(std::max(len, kLeastSegOnFullDisk), std::max(segSize, len)));
}

}  // namespace

// Returns null on failure, with the reason left in writeErr_ or allocErr_ for writeFailure to
// report. least is the size to fall back to when the full one finds no room.
std::shared_ptr<Segment> Shard::allocSeg(std::uint32_t id, std::uint64_t size, std::uint64_t least,
                                         const Codec* codec) {
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<Segment> seg;
  if (size > kMaxFrameLen) {
    if (!writeErr_)
      writeErr_ = base::Errorf("collections: segment of {} bytes is larger than {} bytes", size,
                               kMaxFrameLen);
  } else if (cfg_.alloc) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    // While room is known to be short, the small size is asked for at once. A failure is then
    // final, as there is no smaller size to try.
    const bool short_ = least < size && gRoomShortUntil.load(std::memory_order_relaxed) > now;
    auto made = cfg_.alloc(id, short_ ? least : size, codec);
    // A full disk may still hold the least the write needs; the other shards
    // then take no more than that for a while either.
    if (!made && !short_ && base::Is(made.error(), base::ErrNoSpace) && least < size) {
      gRoomShortUntil.store(now + kRoomShortMillis, std::memory_order_relaxed);
      made = cfg_.alloc(id, least, codec);
    }
    if (made) {
      seg = std::move(*made);
      // allocErr_ also marks a run of failures: the first failure logs and sets it, and the next
      // success logs and clears it.
      if (allocErr_) {
        base::LogInfo("collections: shard makes new segments again",
                      {{"shard", std::to_string(cfg_.index)}});
        allocErr_.reset();
      }
    } else {
      const std::uint64_t need = std::min(least, size);
      base::Error err = base::Error::Wrap(
          fmt::format("collections: shard {} needs {} byte(s) of free disk for a new segment",
                      cfg_.index, need),
          made.error());
      // Once per run of failures: a full disk fails every write until space
      // comes back, and the log must not fill with it.
      if (!allocErr_)
        base::LogError("collections: shard cannot make a new segment; its writes are refused "
                       "until it can",
                       {{"shard", std::to_string(cfg_.index)},
                        {"needs_bytes", std::to_string(need)},
                        {"error", made.error().message()}});
      allocErr_ = std::move(err);
    }
  } else {
    seg = Segment::NewMemory(id, size, codec, cfg_.sealRAM);
  }
  segAlloc.observe(std::chrono::steady_clock::now() - start);
  return seg;
}

bool Shard::rollActiveLocked(std::uint64_t len, const Codec* codec) {
  // The new segment is made before the active one is let go, so a failure
  // leaves the shard as it was.
  const auto id = static_cast<std::uint32_t>(segs_.size());
  auto seg = allocSeg(id, std::max<std::uint64_t>(cfg_.segSize, len), leastSegFor(len, cfg_.segSize),
                      codec);
  if (!seg) return false;
  // The writer checks every frame of a segment it made, markers included.
  seg->ctTrack.store(1, std::memory_order_relaxed);
  if (cfg_.appendOnly && act_) sealSeq.fetch_add(1, std::memory_order_relaxed);
  // The full segment is merely queued here; takeColSealLocked and takeZoneSealLocked hand two of
  // the queues over later.
  if (act_) {
    sealedPending = true;
    pendingSeal_.push_back(act_);
    colSealQ_.push_back(act_);
    colSealPending = true;
    zoneSealQ_.push_back(act_);
    zoneSealPending = true;
    needsSealIndex = true;
  }
  // Must run before lastAct_ is set below, because the call clears it. When no segment is active,
  // lastAct_ names the one that may still need a sync.
  syncOutgoingLocked(act_ ? act_ : lastAct_);
  // The new segment's id was taken from segs_.size(), so it must land at exactly that position: a
  // Loc finds its segment by using seg as an index.
  segs_.push_back(seg);
  act_ = seg;
  lastAct_ = seg;
  dropViewLocked();
  return true;
}

// Makes room ahead of a write with the same test that writeRecord applies, so a following frame of
// up to this many bytes with the same codec needs no roll.
base::Status Shard::reserveLocked(std::uint64_t bytes, const Codec* codec) {
  if (closed_) return std::unexpected(ErrStoreClosed);
  // Zero needs no room, and a size beyond the frame limit is left for the write itself to refuse.
  if (bytes == 0 || bytes > kMaxFrameLen) return {};
  if (act_ && act_->codec() == codec && act_->used() + bytes <= act_->capacity()) return {};
  if (!rollActiveLocked(bytes, codec)) return std::unexpected(writeFailure());
  return {};
}

// Applies reserveLocked's tests without changing anything. Zero means that no segment has to be
// allocated; otherwise the answer is the least size that allocSeg would settle for, not the full
// one.
std::uint64_t Shard::roomNeededLocked(std::uint64_t bytes, const Codec* codec) const {
  if (!cfg_.alloc || bytes == 0 || bytes > kMaxFrameLen) return 0;
  if (act_ && act_->codec() == codec && act_->used() + bytes <= act_->capacity()) return 0;
  return leastSegFor(bytes, cfg_.segSize);
}

std::optional<Loc> Shard::writeRecord(std::uint64_t seq, Loc head, std::string_view key,
                                      const Codec* codec, std::string_view body,
                                      WriteFlags flags) {
  const std::uint64_t len = FrameLen(key.size(), body.size());
  if (len > kMaxFrameLen) return std::nullopt;
  // A segment has one codec, so a different codec forces a roll just as a lack of room does. A
  // frame that ends exactly at capacity still fits.
  if (!act_ || act_->codec() != codec || act_->used() + len > act_->capacity()) {
    if (!rollActiveLocked(len, codec)) return std::nullopt;
  }
  Segment& a = *act_;
  // The stored value is an offset plus one, which leaves zero to mean not yet tracked. A segment
  // taken over with 4096 bytes used gets 4097, while one made by rollActiveLocked starts at 1, its
  // first byte.
  if (a.ctTrack.load(std::memory_order_relaxed) == 0)
    a.ctTrack.store(static_cast<std::uint32_t>(a.used()) + 1, std::memory_order_relaxed);
  if (flags.namesCurrentTime) a.ctDefines.store(true, std::memory_order_relaxed);
  auto off = a.appendFlagged(seq, head.seg, head.off, key, flags.frame, body);
  if (!off) return std::nullopt;
  noteDirtyAct();
  return Loc{a.id(), *off};
}

// Flag and queue are reset together, so each queued entry is handed out once.
std::vector<std::shared_ptr<Segment>> Shard::takeZoneSealLocked() {
  zoneSealPending = false;
  std::vector<std::shared_ptr<Segment>> out;
  out.swap(zoneSealQ_);
  return out;
}

std::vector<std::shared_ptr<Segment>> Shard::takeColSealLocked() {
  colSealPending = false;
  std::vector<std::shared_ptr<Segment>> out;
  out.swap(colSealQ_);
  return out;
}

void Shard::noteDirtyAct() {
  // Appends go to the active segment, so comparing with the last entry is enough to list a run of
  // writes once.
  if (persistent() && (dirty_.empty() || dirty_.back() != act_)) dirty_.push_back(act_);
}

bool Shard::writeDeleteMarker(std::uint64_t seq, std::string_view key, const Codec* codec) {
  // Using the active segment's codec keeps a deletion from forcing a roll merely because the
  // caller's codec differs.
  const Codec* c = act_ ? act_->codec() : codec;
  // The body is eight bytes of milliseconds followed by the deleted key, so deleting "gone" makes
  // 12 bytes. The frame's own key stays empty.
  std::string body(8, '\0');
  StoreU64(body.data(), cfg_.nowMillis ? cfg_.nowMillis() : wallMillis());
  body.append(key);
  // The empty key's marker body is 8 bytes like a time marker's; its own flag
  // keeps the deletion from being read as a time marker.
  const std::uint32_t flags = key.empty() ? kFlagsEmptyKeyDelete : kFlagsMarker;
  auto at = writeRecord(seq, Loc{}, {}, c, body, WriteFlags{flags, false});
  if (!at) return false;
  // A marker holds no live record, so its whole frame counts as dead from the start.
  segs_[at->seg]->addDead(static_cast<std::int64_t>(FrameLen(0, body.size())));
  return true;
}

// Never rolls: with no active segment, or when the append is refused, it returns false and notes
// nothing dirty.
bool Shard::writeMarker(std::uint64_t seq, std::uint64_t millis) {
  if (!act_) return false;
  std::string body(8, '\0');
  StoreU64(body.data(), millis);
  if (!act_->appendMarkerBody(seq, body)) return false;
  noteDirtyAct();
  return true;
}

void Shard::syncOutgoingLocked(const std::shared_ptr<Segment>& seg) {
  std::shared_ptr<Segment> s = seg;  // seg may alias lastAct_
  // Let go even when nothing is queued below.
  lastAct_.reset();
  if (!persistent() || cfg_.appendOnly || !s || !s->persistent() || s->used() == 0) return;
  // The msync itself runs in the next sync pass, outside the write lock.
  outgoing_.push_back(std::move(s));
}

// All three lists hold shared pointers, so a segment left in any of them would be kept alive.
void Shard::dropDirtySegs(const std::set<std::uint32_t>& ids) {
  std::erase_if(dirty_, [&](const auto& s) { return ids.count(s->id()) != 0; });
  std::erase_if(dirtySup_, [&](const SupRef& r) { return ids.count(r.seg->id()) != 0; });
  std::erase_if(outgoing_, [&](const auto& s) { return ids.count(s->id()) != 0; });
}

void Shard::dropDirtySeg(const Segment* seg) {
  std::erase_if(dirty_, [&](const auto& s) { return s.get() == seg; });
  std::erase_if(dirtySup_, [&](const SupRef& r) { return r.seg.get() == seg; });
  std::erase_if(outgoing_, [&](const auto& s) { return s.get() == seg; });
}

// Returns the seq of the first data frame in segment and offset order, or 0 when there is none. It
// compares no seqs, so this is the lowest one only where frames were appended in seq order.
std::uint64_t Shard::oldestRecordSeqLocked() const {
  for (const auto& s : segs_) {
    if (!s) continue;
    const std::uint64_t end = s->used();
    std::uint64_t off = 0;
    while (off < end && end - off >= kFrameHeader) {
      std::uint32_t skipTo;
      if (s->inDamage(static_cast<std::uint32_t>(off), &skipTo)) {
        off = skipTo;
        continue;
      }
      const char* f = s->data() + off;
      const std::uint32_t len = LoadU32(f + kOffFrameLen);
      // A length that is zero, unaligned or past the used bytes cannot lead to a next frame, so
      // the walk moves on to the next segment.
      if (len == 0 || len % 8 != 0 || len > end - off) break;
      if (!(LoadU32(f + kOffFlags) & kFlagNotData)) return LoadU64(f + kOffSeq);
      off += len;
    }
  }
  return 0;
}

void Shard::adoptSegmentLocked(std::shared_ptr<Segment> seg, bool act) {
  // Segments may be adopted in any id order. The null slots this leaves are skipped by the scans
  // and treated as corrupt targets by segForLoc.
  segs_.resize(std::max<std::size_t>(segs_.size(), seg->id() + 1));
  segs_[seg->id()] = seg;
  if (act) {
    act_ = seg;
    lastAct_ = seg;
  }
  dropViewLocked();
}

// ---- lookups ----

Segment* Shard::segForLoc(Loc loc) const {
  // A link is followed only if it names an existing segment and a frame whose header, key and body
  // fit in it; anything else is counted and gives null.
  if (loc.seg >= segs_.size() || !segs_[loc.seg]) {
    gCorruptLinks.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  Segment* s = segs_[loc.seg].get();
  if (!frameFits(*s, loc.off, s->capacity())) {
    gCorruptLinks.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  return s;
}

// Ends in one of three ways: at the key's current frame, at an empty link with broken left as it
// was, or at a link that cannot be followed with broken set. Callers need the difference, because
// past a break an older version may exist unseen.
std::optional<Loc> Shard::walkChain(Loc at, std::string_view key, bool* broken) const {
  while (!at.empty()) {
    Segment* s = segForLoc(at);
    if (s == nullptr) {
      *broken = true;
      return std::nullopt;
    }
    const char* f = s->data() + at.off;
    // The caller usually reads the frame whole next; fetch its first lines
    // together rather than one miss after another.
    for (int line = 1; line < 8; line++) __builtin_prefetch(f + 64 * line);
    // Keys with equal hashes share a chain, so the key bytes decide; superseded versions are
    // passed over.
    if (LoadSup(s->data(), at.off) == kSupCurrent && frameKey(*s, at.off) == key) return at;
    const Loc next{LoadU32(f + kOffChainSeg), LoadU32(f + kOffChainOff)};
    // A link always names an older frame: an earlier segment, or an earlier
    // offset in the same one. Anything else is damage, and following it could
    // go round in a circle.
    if (!next.empty() && (next.seg > at.seg || (next.seg == at.seg && next.off >= at.off))) {
      gCorruptLinks.fetch_add(1, std::memory_order_relaxed);
      *broken = true;
      return std::nullopt;
    }
    at = next;
  }
  return std::nullopt;
}

// No result can mean an absent key or a damaged chain; currentLocked is the one that looks further
// after damage.
std::optional<Loc> Shard::findCurrent(Loc from, std::string_view key) const {
  bool broken = false;
  return walkChain(from, key, &broken);
}

std::optional<Loc> Shard::currentLocked(std::uint64_t hash, std::string_view key) const {
  const KeyDirectory::Slot* e = dir_.find(hash);
  bool broken = false;
  if (e != nullptr) {
    if (auto loc = walkChain(Loc{e->seg, e->off}, key, &broken)) return loc;
  }
  // An archive keeps no key directory: its sealed segments' key indexes are
  // the only way to its keys.
  if (evictedSegs_ > 0 || broken || cfg_.appendOnly) return lookupSealed(key, hash);
  return std::nullopt;
}

void Shard::forEachSealedRecord(std::string_view key, std::uint64_t hash,
                                SealedVisitor visit) const {
  forEachSealedRecordCounting(key, hash, nullptr, visit);
}

// Visits the key's frames in sealed segments, lowest id first and whatever their sup, until visit
// returns false. Candidates come from keyIdx, else from keyIdxMem, else from a scan of the frames,
// and all of them pass the same checks at the end. counter, when given, counts the scans made for
// this caller.
void Shard::forEachSealedRecordCounting(std::string_view key, std::uint64_t hash,
                                        std::uint64_t* counter, SealedVisitor visit) const {
  std::vector<std::uint32_t> cands;
  for (const auto& sp : segs_) {
    if (!sp || sp == act_) continue;
    Segment& s = *sp;
    cands.clear();
    const std::uint64_t used = s.used();
    if (const KeyIndex* mapped = s.keyIdx.load()) {
      const BloomFilter* bloom = s.bloom();
      // A no from the filter is certain, so the segment is skipped; a yes may be false and still
      // needs the index.
      if (bloom != nullptr && !bloom->mayHold(hash)) continue;
      mapped->lookup(hash, cands);
    } else if (const KeyIndex* mem = s.keyIdxMem.load()) {
      mem->lookup(hash, cands);
    } else {
      gSealedFullScans.fetch_add(1, std::memory_order_relaxed);
      if (counter != nullptr) (*counter)++;
      std::uint64_t off = 0;
      while (off < used && used - off >= kFrameHeader) {
        std::uint32_t skipTo;
        if (s.inDamage(static_cast<std::uint32_t>(off), &skipTo)) {
          off = skipTo;
          continue;
        }
        const char* f = s.data() + off;
        const std::uint32_t len = LoadU32(f + kOffFrameLen);
        if (len == 0 || len > used - off) break;
        // The scan does not look at hashes: it takes every data frame and leaves the choice to the
        // key comparison below.
        if (!(LoadU32(f + kOffFlags) & kFlagNotData)) cands.push_back(static_cast<std::uint32_t>(off));
        off += len;
      }
    }
    for (std::uint32_t off : cands) {
      // A candidate is just an offset. It may lie in a damaged span, or belong to another key with
      // the same hash, so both are tested before the visitor sees it.
      if (s.inDamage(off)) continue;
      auto k = recKey(std::string_view(s.data(), used), off);
      if (k.value_or(std::string_view()) != key) continue;
      if (!frameFits(s, off, used)) continue;
      if (!visit(s, off)) return;
    }
  }
}

std::optional<Loc> Shard::lookupSealed(std::string_view key, std::uint64_t hash) const {
  std::optional<Loc> found;
  forEachSealedRecord(key, hash, [&](Segment& s, std::uint32_t off) {
    if (LoadSup(s.data(), off) != kSupCurrent) return true;
    found = Loc{s.id(), off};
    return false;
  });
  return found;
}

std::optional<Loc> Shard::lookupSealedAt(std::string_view key, std::uint64_t hash,
                                         std::uint64_t seq) const {
  std::optional<Loc> found;
  forEachSealedRecord(key, hash, [&](Segment& s, std::uint32_t off) {
    const std::uint64_t fseq = LoadU64(s.data() + off + kOffSeq);
    // A version is visible from its own seq up to, but not including, its sup. One written at 5
    // and superseded at 9 answers for 5 to 8.
    if (seq < fseq || seq >= LoadSup(s.data(), off)) return true;
    found = Loc{s.id(), off};
    return false;
  });
  return found;
}

// Takes the dead segments out of one hash's chain. If it runs through segments 5, 3 and 1 and 3 is
// dead, the frame in 5 is linked straight to 1. The dead segments must still be in segs_ with
// their bytes readable, because the way past them is read from their own links; otherwise the
// chain is cut there.
void Shard::spliceDeadFromChain(std::uint64_t hash, const std::set<std::uint32_t>& dead,
                                const Hasher& hasher) {
  // Stricter than segForLoc, since links are rewritten on its word: the frame must be aligned,
  // undamaged, inside the used bytes and a data frame, and its key must hash to this chain.
  auto valid = [&](Loc l) -> Segment* {
    if (l.empty() || l.seg >= segs_.size() || !segs_[l.seg]) return nullptr;
    Segment* s = segs_[l.seg].get();
    const std::uint64_t used = s->used();
    if (l.off % 8 != 0 || l.off + std::uint64_t{kFrameHeader} > used || s->inDamage(l.off))
      return nullptr;
    const char* f = s->data() + l.off;
    const std::uint32_t len = LoadU32(f + kOffFrameLen);
    if (len == 0 || len % 8 != 0 || len > used - l.off) return nullptr;
    if (LoadU32(f + kOffFlags) & kFlagNotData) return nullptr;
    if (!frameFits(*s, l.off, l.off + std::uint64_t{len})) return nullptr;
    if (hasher.Hash(frameKey(*s, l.off)) != hash) return nullptr;
    return s;
  };
  auto link = [&](Loc l) {
    const char* f = segs_[l.seg]->data() + l.off;
    return Loc{LoadU32(f + kOffChainSeg), LoadU32(f + kOffChainOff)};
  };
  auto skipDead = [&](Loc h) {
    while (!h.empty() && dead.count(h.seg)) {
      const Loc n = valid(h) ? link(h) : Loc{};
      // Stepping only to older frames guarantees an end; a forward link empties the rest of the
      // chain instead.
      if (!n.empty() && (n.seg > h.seg || (n.seg == h.seg && n.off >= h.off))) return Loc{};
      h = n;
    }
    return h;
  };
  const KeyDirectory::Slot* e = dir_.find(hash);
  if (e == nullptr) return;
  const Loc cur{e->seg, e->off};
  Loc h = skipDead(cur);
  if (!h.empty() && !valid(h)) h = Loc{};
  if (!(h == cur)) {
    if (h.empty()) {
      dir_.erase(hash);
      return;
    }
    dir_.set(hash, h.seg, h.off);
    // The directory points into this segment again, so it can no longer be marked as having all
    // its keys evicted.
    segs_[h.seg]->keysEvicted.storeBorrowed(nullptr);
  }
  Loc f = h;
  while (Segment* s = valid(f)) {
    const Loc l = link(f);
    // Links name older frames only; a forward link is damage (and may cycle).
    if (!l.empty() && (l.seg > f.seg || (l.seg == f.seg && l.off >= f.off))) break;
    Loc n = skipDead(l);
    // Links that are already right are not written again.
    if (!(n == link(f))) {
      StoreU32(s->data() + f.off + kOffChainSeg, n.seg);
      StoreU32(s->data() + f.off + kOffChainOff, n.off);
    }
    f = n;
  }
}

// Takes a segment's keys out of the directory, leaving them to be found through its key index.
// Without a keyIdx it does nothing. Once evictedSegs_ is above zero, a miss in the directory sends
// lookups on to the sealed segments.
void Shard::evictSegKeys(Segment& seg) {
  const KeyIndex* idx = seg.keyIdx.load();
  if (idx == nullptr) return;
  gEvictionWalks.fetch_add(1, std::memory_order_relaxed);
  if (seg.id() < heldKeys_.size() && heldKeys_[seg.id()]) {
    // Every directory entry of the segment was held aside: the directory
    // holds none to erase, and the key index covers each held frame.
    heldKeys_[seg.id()].reset();
  } else {
    for (std::size_t i = 0; i < idx->size(); i++) {
      const KeyDirectory::Slot* e = dir_.find(idx->hashAt(i));
      // The entry may name another segment by now, and erasing it would hide that chain's head.
      if (e != nullptr && e->seg == seg.id()) dir_.erase(idx->hashAt(i));
    }
  }
  // Tested before the store below, so evicting a segment again does not count it twice.
  if (seg.keysEvicted.load() == nullptr) evictedSegs_++;
  seg.keysEvicted.storeBorrowed(idx);
}

// Puts the entries held aside back into the directory. Ids rise, so where two held segments share
// a hash the entry of the higher id stays.
void Shard::releaseHeldKeysLocked() {
  for (std::size_t id = 0; id < heldKeys_.size(); id++) {
    if (!heldKeys_[id]) continue;
    for (const auto& [h, off] : *heldKeys_[id]) dir_.set(h, static_cast<std::uint32_t>(id), off);
  }
  heldKeys_.clear();
}

// ---- reads ----

bool Shard::get(std::uint64_t hash, std::string_view key, std::string& out, const Codec** codec,
                bool verifyReads, bool* delta, std::uint64_t* seq) const {
  // Shared, so gets run side by side but never during a write made under lockWrite.
  std::shared_lock lock(mu_);
  return getLocked(hash, key, out, codec, verifyReads, delta, seq);
}

bool Shard::getLocked(std::uint64_t hash, std::string_view key, std::string& out,
                      const Codec** codec, bool verifyReads, bool* delta,
                      std::uint64_t* seq) const {
  std::optional<Loc> loc = currentLocked(hash, key);
  if (!loc) return false;
  Segment* s = segForLoc(*loc);
  if (s == nullptr) return false;
  const std::string_view arena(s->data(), s->used());
  StoredBody b = segStoredOrReassembledWhy(*s, arena, loc->off, verifyReads);
  // An unreadable record is counted by its reason and then reported like an absent key, with the
  // out parameters untouched.
  if (b.why != kReasonNone) {
    countUnreadableRecord(b.why);
    return false;
  }
  out.assign(b.body.data(), b.body.size());
  // The caller may pass null for codec, delta or seq when it has no use for them; out is required.
  if (codec != nullptr) *codec = b.codec;
  if (delta != nullptr) *delta = (LoadU32(arena.data() + loc->off + kOffFlags) & kFlagDelta) != 0;
  if (seq != nullptr) *seq = LoadU64(arena.data() + loc->off + kOffSeq);
  return true;
}

}  // namespace rovel::collections
