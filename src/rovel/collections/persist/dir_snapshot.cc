#include "rovel/collections/persist/dir_snapshot.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>

#include "base/atomic_file.h"
#include "base/crc.h"
#include "base/fs.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/hasher.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/shard.h"

namespace rovel::collections {

namespace {

bool sysKeyAt(const Segment& s, std::uint32_t off) {
  const std::uint32_t k = LoadU32(s.data() + off + kOffFlags) & kKeyLenMask;
  return k > 0 && s.data()[off + kFrameHeader] == '\0';
}

// Reads little-endian fields from the bytes before the checksum; any read past
// their end sets failed and yields zeros.
class snapReader {
 public:
  explicit snapReader(std::string_view b) : b_(b) {}
  bool failed() const { return failed_; }
  std::size_t pos() const { return p_; }
  std::size_t left() const { return b_.size() - p_; }
  std::uint16_t u16() {
    if (!take(2)) return 0;
    std::uint16_t v;
    std::memcpy(&v, b_.data() + p_ - 2, 2);
    return v;
  }
  std::uint32_t u32() { return take(4) ? LoadU32(b_.data() + p_ - 4) : 0; }
  std::uint64_t u64() { return take(8) ? LoadU64(b_.data() + p_ - 8) : 0; }
  std::string str16() {
    const std::size_t n = u16();
    if (!take(n)) return {};
    return std::string(b_.substr(p_ - n, n));
  }

 private:
  bool take(std::size_t n) {
    if (failed_ || n > left()) {
      failed_ = true;
      return false;
    }
    p_ += n;
    return true;
  }
  std::string_view b_;
  std::size_t p_ = 0;
  bool failed_ = false;
};

constexpr std::size_t kEntry = 16;
// How many entries ahead the directory's slots are fetched while it is filled.
constexpr std::size_t kPrefetchAhead = 16;

// The on-disk entries seen as 16-byte items ordered by segment number, then
// offset, so the loader sorts them in place in the file buffer.
struct dirSnapEntryBytes {
  char* base;
  std::size_t n;
  std::size_t Len() const { return n; }
  static std::uint64_t orderKey(const char* e) {
    return std::uint64_t{LoadU32(e + 8)} << 32 | LoadU32(e + 12);
  }
  bool Less(std::size_t i, std::size_t j) const {
    return orderKey(base + i * kEntry) < orderKey(base + j * kEntry);
  }
  void sort() {
    struct Item {
      char b[kEntry];
    };
    static_assert(sizeof(Item) == kEntry);
    Item* items = reinterpret_cast<Item*>(base);
    // Written sorted, so a valid file costs one linear check.
    if (std::is_sorted(items, items + n, [](const Item& a, const Item& b) {
          return orderKey(a.b) < orderKey(b.b);
        }))
      return;
    std::sort(items, items + n,
              [](const Item& a, const Item& b) { return orderKey(a.b) < orderKey(b.b); });
  }
};

// A directory entry on its way into a snapshot: seg is the shard's segment
// number, slot the snapshot's.
struct snapEnt {
  std::uint64_t hash;
  std::uint32_t slot, seg, off;
  bool checked = false;  // dirEntryValid already held
};

// Adds to ents the current records of the segments whose keys were evicted to
// their key indexes, so the snapshot holds every key the shard serves: the
// next open may not find those key indexes (a sidecar's name is not synced).
// Each such record becomes its hash's directory entry, as the eviction found
// it. False when that would not serve every record: a segment holding
// records below an evicted one kept its keys (a chain through an evicted
// head may be the only way to its frames), or a current record shares its
// hash with a directory entry or another current evicted record (a colliding
// key written after the eviction got no chain to it). The open then walks.
bool appendEvictedKeys(const Shard& sh, const std::vector<std::uint32_t>& slotOf, const Hasher& hasher,
                       std::vector<snapEnt>& ents) {
  const auto& segs = sh.segs();
  std::size_t newest = segs.size(), total = 0;
  for (std::size_t i = 0; i < segs.size(); i++) {
    if (!segs[i]) continue;
    if (const KeyIndex* k = segs[i]->keysEvicted.load()) {
      newest = i;
      total += k->size();
    }
  }
  if (newest == segs.size()) return true;
  for (std::size_t i = 0; i < newest; i++)
    if (segs[i] && segs[i]->used() > 0 && segs[i]->keysEvicted.load() == nullptr) return false;
  // The hashes of each segment come sorted (key indexes are ordered by
  // hash): runs merged pairwise find a hash met twice.
  std::vector<std::uint64_t> hashes;
  hashes.reserve(total);
  std::vector<std::size_t> runs = {0};
  ents.reserve(ents.size() + total);
  std::vector<std::uint32_t> offs;
  for (std::size_t i = 0; i <= newest; i++) {
    const Segment* seg = segs[i].get();
    const KeyIndex* k = seg != nullptr ? seg->keysEvicted.load() : nullptr;
    if (k == nullptr) continue;
    // One lookup per run of equal hashes gives the run's record offsets
    // (delete markers left out).
    for (std::size_t j = 0; j < k->size();) {
      const std::uint64_t h = k->hashAt(j);
      while (j < k->size() && k->hashAt(j) == h) j++;
      offs.clear();
      k->lookup(h, offs);
      for (const std::uint32_t off : offs) {
        if (!dirEntryValid(seg, off, h, hasher) || LoadSup(seg->data(), off) != kSupCurrent) continue;
        if (sh.directory().find(h) != nullptr) return false;
        hashes.push_back(h);
        ents.push_back({h, slotOf[i], static_cast<std::uint32_t>(i), off, true});
      }
    }
    runs.push_back(hashes.size());
  }
  while (runs.size() > 2) {
    std::vector<std::size_t> merged = {0};
    for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
      const std::size_t end = r + 2 < runs.size() ? runs[r + 2] : runs[r + 1];
      if (r + 2 < runs.size())
        std::inplace_merge(hashes.begin() + static_cast<std::ptrdiff_t>(runs[r]),
                           hashes.begin() + static_cast<std::ptrdiff_t>(runs[r + 1]),
                           hashes.begin() + static_cast<std::ptrdiff_t>(end));
      merged.push_back(end);
    }
    runs.swap(merged);
  }
  return std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end();
}

}  // namespace

void Segment::setStatsForLoad(std::uint64_t minSeq, std::uint64_t maxSeq, std::uint64_t maxSup,
                              std::int64_t dead) {
  minSeq_.store(minSeq, std::memory_order_relaxed);
  maxSeq_.store(maxSeq, std::memory_order_relaxed);
  maxSup_.store(maxSup, std::memory_order_relaxed);
  dead_.store(dead, std::memory_order_relaxed);
}

bool dirEntryValid(const Segment* seg, std::uint32_t off, std::uint64_t hash,
                   const Hasher& hasher) {
  if (seg == nullptr) return false;
  return dirEntryValid(seg, seg->used(), off, hash, hasher);
}

bool dirEntryValid(const Segment* seg, std::uint64_t used, std::uint32_t off, std::uint64_t hash,
                   const Hasher& hasher) {
  if (seg == nullptr) return false;
  const std::uint64_t o = off;
  if (o + kFrameHeader > used) return false;
  if (seg->inDamage(off)) return false;
  const char* f = seg->data() + off;
  const std::uint64_t len = LoadU32(f + kOffFrameLen);
  if (len == 0 || len % 8 != 0 || o + len > used) return false;
  const std::uint32_t flags = LoadU32(f + kOffFlags);
  if (flags & kFlagNotData) return false;
  const std::uint64_t k = flags & kKeyLenMask;
  if (k + 36 > len) return false;
  const std::uint64_t b = LoadU32(f + kFrameHeader + k);
  if (k + 36 + b > len) return false;
  return hasher.Hash(std::string_view(f + kFrameHeader, k)) == hash;
}

std::optional<std::string> encodeDirSnapshot(const Shard& sh, const Hasher& hasher) {
  const auto& segs = sh.segs();
  std::vector<std::uint32_t> slotOf(segs.size(), kNoSeg);
  std::uint32_t existing = 0;
  for (std::size_t i = 0; i < segs.size(); i++) {
    if (!segs[i]) continue;
    if (segs[i]->isReaped()) return std::nullopt;
    slotOf[i] = existing++;
  }
  std::string out;
  out.reserve(56 * existing + kEntry * sh.dirSize() + 32 + [&] {
    std::size_t names = 0;
    for (const auto& s : segs)
      if (s) names += base::BaseName(s->path()).size();
    return names;
  }());
  auto put32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto put64 = [&](std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
  // An append-only shard names no record in its entries; the counts per
  // segment stand in for them.
  const bool counted = sh.config().appendOnly;
  put32(kDirSnapMagic);
  put32(counted ? kDirSnapCountedVersion : kDirSnapVersion);
  put64(sh.commitSeq());
  put64(static_cast<std::uint64_t>(sh.count()));
  put64(static_cast<std::uint64_t>(sh.sysCount()));
  put32(existing);
  for (const auto& s : segs) {
    if (!s) continue;
    const std::string_view name = base::BaseName(s->path());
    if (name.size() > 0xFFFF) return std::nullopt;
    put64(s->used());
    const std::uint16_t n = static_cast<std::uint16_t>(name.size());
    out.append(reinterpret_cast<const char*>(&n), 2);
    out.append(name);
    put64(s->minSeq());
    put64(s->maxSeq());
    put64(s->maxSup());
    put64(static_cast<std::uint64_t>(std::max<std::int64_t>(s->dead(), 0)));
    // A walk of the frame headers: no more than the next open's install of
    // this snapshot walks anyway.
    if (counted) put64(segmentRecords(*s));
  }

  std::vector<snapEnt> ents;
  ents.reserve(sh.dirSize());
  bool orphan = false;
  sh.directory().forEach([&](std::uint64_t h, std::uint32_t seg, std::uint32_t off) {
    if (seg >= segs.size() || slotOf[seg] == kNoSeg) {
      orphan = true;
      return;
    }
    ents.push_back({h, slotOf[seg], seg, off});
  });
  if (orphan) return std::nullopt;
  if (!appendEvictedKeys(sh, slotOf, hasher, ents)) return std::nullopt;
  std::sort(ents.begin(), ents.end(), [](const snapEnt& a, const snapEnt& b) {
    return a.slot != b.slot ? a.slot < b.slot : a.off < b.off;
  });
  const std::size_t countAt = out.size();
  put64(0);
  std::uint64_t n = 0;
  for (const snapEnt& e : ents) {
    if (!e.checked && !dirEntryValid(segs[e.seg].get(), e.off, e.hash, hasher)) continue;
    put64(e.hash);
    put32(e.slot);
    put32(e.off);
    n++;
  }
  StoreU64(out.data() + countAt, n);
  put32(base::Crc32(out));
  return out;
}

void writeDirSnapshot(const Shard& sh, base::Fs& fs, const std::string& dir,
                      const Hasher& hasher) {
  auto bytes = encodeDirSnapshot(sh, hasher);
  if (!bytes) return;
  const std::string tmp = dir + "/" + kDirSnapFile + ".tmp";
  auto fd = fs.Open(tmp, base::kReadWrite | base::kCreate | base::kTruncate, 0644);
  if (!fd) return;
  bool ok = static_cast<bool>(fs.WriteAt(*fd, 0, *bytes));
  ok = ok && static_cast<bool>(fs.Fsync(*fd));
  ok = static_cast<bool>(fs.Close(*fd)) && ok;
  ok = ok && static_cast<bool>(fs.Rename(tmp, dir + "/" + kDirSnapFile));
  if (!ok) (void)fs.Unlink(tmp);
}

std::optional<std::uint64_t> DirSnap::trustedUsed(std::string_view name,
                                                  std::string_view arena) const {
  for (const DirSnapSeg& s : segs) {
    if (s.name != name) continue;
    const std::uint64_t d = s.used;
    if (d > arena.size() || d % 8 != 0) return std::nullopt;
    if (d == arena.size()) return d;
    if (d + kFrameHeader > arena.size()) return std::nullopt;
    if (LoadU32(arena.data() + d + kOffFrameLen) != 0) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> DirSnap::slotOf(std::string_view name) const {
  for (std::size_t i = 0; i < segs.size(); i++)
    if (segs[i].name == name) return static_cast<std::uint32_t>(i);
  return std::nullopt;
}

DirSnapSlotCheck::DirSnapSlotCheck(const DirSnap& snap, std::uint32_t slot, const Segment& seg,
                                   std::uint64_t used, const Hasher& hasher)
    : seg_(seg), hasher_(hasher), used_(used), slot_(slot) {
  // Entries are sorted by slot, then offset (parseDirSnapshot): the slot's
  // are one run.
  const char* const first = snap.bytes.data() + snap.entriesOff;
  const char* const last = first + snap.entries * kEntry;
  auto slotAt = [](const char* e) { return LoadU32(e + 8); };
  std::size_t lo = 0, hi = snap.entries;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (slotAt(first + mid * kEntry) < slot) lo = mid + 1;
    else hi = mid;
  }
  e_ = first + lo * kEntry;
  end_ = e_;
  while (end_ != last && slotAt(end_) == slot) end_ += kEntry;
}

void DirSnapSlotCheck::frame(std::uint64_t off) {
  if (!ok_ || e_ == end_) return;
  const std::uint32_t eo = LoadU32(e_ + 12);
  if (eo < off) {
    ok_ = false;  // not at a frame start
    return;
  }
  while (e_ != end_ && LoadU32(e_ + 12) == off) {
    if (!dirEntryValid(&seg_, used_, static_cast<std::uint32_t>(off), LoadU64(e_), hasher_)) {
      ok_ = false;
      return;
    }
    e_ += kEntry;
  }
}

std::optional<DirSnap> parseDirSnapshot(std::string bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const std::size_t body = bytes.size() - 4;
  if (base::Crc32(std::string_view(bytes).substr(0, body)) != LoadU32(bytes.data() + body))
    return std::nullopt;
  DirSnap snap;
  snapReader r(std::string_view(bytes).substr(0, body));
  if (r.u32() != kDirSnapMagic) return std::nullopt;
  snap.version = r.u32();
  if (snap.version < 1 || snap.version > kDirSnapMaxVersion) return std::nullopt;
  snap.commitSeq = r.u64();
  snap.count = r.u64();
  if (snap.version >= 3) snap.sysCount = r.u64();
  const std::uint32_t nsegs = r.u32();
  if (r.failed()) return std::nullopt;
  // Every entry takes at least 10 bytes: a claimed count larger than the file
  // allows is refused before anything is sized by it.
  if (nsegs > r.left() / 10) return std::nullopt;
  snap.segs.reserve(nsegs);
  for (std::uint32_t i = 0; i < nsegs; i++) {
    DirSnapSeg s;
    s.used = r.u64();
    s.name = r.str16();
    if (snap.version >= 2) {
      s.minSeq = r.u64();
      s.maxSeq = r.u64();
      s.maxSup = r.u64();
      s.dead = r.u64();
      if (s.dead > s.used || s.maxSeq > snap.commitSeq || s.maxSup > snap.commitSeq ||
          s.minSeq > s.maxSeq)
        return std::nullopt;
    }
    if (snap.counted()) {
      s.records = r.u64();
      if (s.records > s.used / kMinFrame) return std::nullopt;
    }
    if (r.failed()) return std::nullopt;
    snap.segs.push_back(std::move(s));
  }
  snap.entries = r.u64();
  if (r.failed() || snap.entries > r.left() / kEntry || snap.entries * kEntry != r.left())
    return std::nullopt;
  snap.entriesOff = r.pos();
  snap.bytes = std::move(bytes);
  dirSnapEntryBytes{snap.bytes.data() + snap.entriesOff, static_cast<std::size_t>(snap.entries)}
      .sort();
  return snap;
}

void settleCountedLoss(LostSegment& l, std::uint64_t accounted) {
  if (!l.held) return;
  l.records = *l.held > accounted ? *l.held - accounted : 0;
}

std::uint64_t segmentRecords(const Segment& seg) {
  const std::uint64_t used = seg.used();
  std::uint64_t n = 0;
  for (std::uint64_t off = 0; off + kFrameHeader <= used;) {
    std::uint32_t skip = 0;
    if (seg.inDamage(static_cast<std::uint32_t>(off), &skip)) {
      if (skip <= off) break;
      off = skip;
      continue;
    }
    const std::uint32_t len = LoadU32(seg.data() + off + kOffFrameLen);
    if (len == 0 || len % 8 != 0 || len > used - off) break;
    if (!(LoadU32(seg.data() + off + kOffFlags) & kFlagNotData)) n++;
    off += len;
  }
  return n;
}

std::optional<std::uint64_t> frameEndAt(base::Fs& fs, int fd, std::uint64_t off) {
  char hdr[kFrameHeader];
  auto got = fs.ReadAt(fd, off, hdr, sizeof hdr);
  if (!got || *got != sizeof hdr) return std::nullopt;
  return off + LoadU32(hdr + kOffFrameLen);
}

std::vector<LostSegment> dirSnapLosses(
    const DirSnap& snap, const std::function<std::uint64_t(std::string_view name)>& present,
    const FrameEndFunc& frameEnd) {
  std::vector<LostSegment> lost;
  // Per snapshot segment: its entry in lost, or none when it is whole.
  std::vector<std::optional<std::size_t>> at(snap.segs.size());
  for (std::size_t i = 0; i < snap.segs.size(); i++) {
    const DirSnapSeg& s = snap.segs[i];
    const std::uint64_t have = present(s.name);
    if (have >= s.used) continue;
    if (snap.counted()) {
      lost.push_back(LostSegment{s.name, s.used, have, s.records, s.records});
      continue;
    }
    at[i] = lost.size();
    lost.push_back(LostSegment{s.name, s.used, have, 0});
  }
  if (lost.empty() || snap.counted()) return lost;
  // Per lost segment: the highest offset of a current record below present.
  std::vector<std::optional<std::uint64_t>> lastBelow(lost.size());
  const char* e = snap.bytes.data() + snap.entriesOff;
  for (std::uint64_t n = 0; n < snap.entries; n++, e += kEntry) {
    const std::uint32_t seg = LoadU32(e + 8), off = LoadU32(e + 12);
    if (seg >= at.size() || !at[seg]) continue;
    LostSegment& l = lost[*at[seg]];
    if (off >= l.present) {
      l.records++;
    } else if (auto& b = lastBelow[*at[seg]]; !b || *b < off) {
      b = off;
    }
  }
  if (frameEnd) {
    for (std::size_t i = 0; i < lost.size(); i++) {
      if (!lastBelow[i]) continue;
      const auto end = frameEnd(lost[i].path, *lastBelow[i]);
      if (!end || *end > lost[i].present) lost[i].records++;
    }
  }
  return lost;
}

std::optional<DirSnap> takeDirSnapshot(base::Fs& fs, const std::string& dir,
                                       std::uint64_t maxBytes, bool use) {
  const std::string path = dir + "/" + kDirSnapFile;
  if (!fs.Exists(path)) return std::nullopt;
  std::optional<std::string> bytes;
  if (use) {
    auto b = base::ReadSmallFile(fs, path, static_cast<std::size_t>(std::max(maxBytes, kDirSnapReadFloor)));
    if (b) bytes = std::move(*b);
  }
  // Gone for good before anything is served: a crash after this open's first
  // write must never find the old snapshot again.
  // A removal that is not durable leaves the snapshot unusable too.
  if (!fs.Unlink(path) || !fs.SyncDir(dir)) return std::nullopt;
  if (!bytes) return std::nullopt;
  return parseDirSnapshot(std::move(*bytes));
}

std::vector<std::optional<std::string>> claimDirSnapshots(base::Fs& fs,
                                                          const std::vector<std::string>& dirs) {
  std::vector<std::optional<std::string>> out(dirs.size());
  // Each directory is claimed on its own thread: the reads, removals and
  // syncs of one shard do not wait on another's.
  auto claim = [&](std::size_t i) {
    const std::string path = dirs[i] + "/" + kDirSnapFile;
    if (!fs.Exists(path)) return;
    // Bounded by what the shard's segments could index: 16 bytes per
    // smallest frame, plus the segment list.
    std::uint64_t cap = 64;
    if (auto entries = fs.ListDir(dirs[i])) {
      for (const base::DirEntry& e : *entries) {
        if (e.isDir || e.name.size() < 4 || e.name.substr(e.name.size() - 4) != ".dat") continue;
        cap += 58 + e.name.size();
        auto fd = fs.Open(dirs[i] + "/" + e.name, base::kRead);
        if (!fd) continue;
        if (auto size = fs.FileSize(*fd)) cap += *size / kMinFrame * kEntry;
        (void)fs.Close(*fd);
      }
    }
    auto b = base::ReadSmallFile(fs, path, static_cast<std::size_t>(std::max(cap, kDirSnapReadFloor)));
    if (!fs.Unlink(path)) return;
    // Gone for good before anything is served: a crash after this open's
    // first write must never find an old snapshot again.
    const bool synced = static_cast<bool>(fs.SyncDir(dirs[i]));
    if (b && synced) out[i] = std::move(*b);
  };
  constexpr std::size_t kClaimThreads = 16;
  for (std::size_t from = 0; from < dirs.size(); from += kClaimThreads) {
    const std::size_t to = std::min(dirs.size(), from + kClaimThreads);
    std::vector<std::thread> ts;
    for (std::size_t j = from + 1; j < to; j++) ts.emplace_back(claim, j);
    claim(from);
    for (auto& t : ts) t.join();
  }
  return out;
}

bool loadDirSnapshot(Shard& sh, const DirSnap& snap, const Hasher& hasher, bool holdSealed,
                     const std::vector<bool>* checked) {
  auto& segs = sh.segs_;
  if (snap.segs.size() != segs.size()) return false;
  std::unordered_map<std::string_view, std::uint32_t> pos;
  pos.reserve(segs.size());
  for (std::size_t i = 0; i < segs.size(); i++) {
    if (!segs[i]) return false;
    pos.emplace(base::BaseName(segs[i]->path()), static_cast<std::uint32_t>(i));
  }
  std::vector<std::uint32_t> posOf(snap.segs.size());
  std::vector<bool> named(segs.size(), false);
  for (std::size_t i = 0; i < snap.segs.size(); i++) {
    auto it = pos.find(snap.segs[i].name);
    // Each loaded segment exactly once: a name listed twice would leave
    // another segment's records out of the directory.
    if (it == pos.end() || named[it->second] || segs[it->second]->used() != snap.segs[i].used)
      return false;
    named[it->second] = true;
    posOf[i] = it->second;
  }
  // Without a sidecar nothing else proves where a segment's frames end: the
  // frame lengths are followed (headers only) and must land exactly on the
  // recorded end, so no append can land past a gap that later walks stop at;
  // every entry must sit at a frame start on the way.
  using heldList = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  std::vector<std::optional<heldList>> held(holdSealed ? segs.size() : 0);
  for (std::size_t i = 0; i + 1 < held.size(); i++)
    if (segs[i]->persistent()) held[i].emplace();
  std::size_t direct = static_cast<std::size_t>(snap.entries);
  KeyDirectory dir;
  const char* e = snap.bytes.data() + snap.entriesOff;
  const char* const eEnd = e + snap.entries * kEntry;
  if (!held.empty()) {
    // Entries are sorted by segment: the held ones are counted up front so
    // the directory is sized for the rest.
    for (const char* q = e; q != eEnd; q += kEntry) {
      const std::uint32_t slot = LoadU32(q + 8);
      if (slot < posOf.size() && held[posOf[slot]]) direct--;
    }
  }
  dir.reserve(direct);
  for (std::uint32_t slot = 0; slot < posOf.size(); slot++) {
    const std::uint32_t p = posOf[slot];
    const Segment& seg = *segs[p];
    heldList* aside = p < held.size() && held[p] ? &*held[p] : nullptr;
    auto put = [&](std::uint64_t h, std::uint32_t o) {
      if (aside != nullptr) {
        aside->emplace_back(h, o);
      } else {
        dir.set(h, p, o);
      }
    };
    const std::uint64_t used = seg.used();
    std::uint64_t off = 0;
    auto entryHere = [&] { return e != eEnd && LoadU32(e + 8) == slot; };
    if (checked != nullptr && slot < checked->size() && (*checked)[slot]) {
      // Its frames and entries were checked by the walk that verified its
      // extent, at this used length.
      for (; entryHere(); e += kEntry) {
        if (aside == nullptr && eEnd - e > static_cast<std::ptrdiff_t>(kPrefetchAhead * kEntry))
          dir.prefetch(LoadU64(e + kPrefetchAhead * kEntry));
        put(LoadU64(e), LoadU32(e + 12));
      }
      continue;
    }
    while (off < used) {
      std::uint32_t skip = 0;
      if (seg.inDamage(static_cast<std::uint32_t>(off), &skip)) {
        if (skip <= off) return false;
        off = skip;
        if (entryHere() && LoadU32(e + 12) < off) return false;
        continue;
      }
      if (off + kFrameHeader > used) return false;
      const std::uint32_t len = LoadU32(seg.data() + off + kOffFrameLen);
      if (len == 0 || len % 8 != 0) return false;
      if (entryHere()) {
        const std::uint32_t eo = LoadU32(e + 12);
        if (eo < off) return false;  // not at a frame start
        if (eo == off) {
          const std::uint64_t h = LoadU64(e);
          if (!dirEntryValid(&seg, eo, h, hasher)) return false;
          if (aside == nullptr && eEnd - e > static_cast<std::ptrdiff_t>(kPrefetchAhead * kEntry))
            dir.prefetch(LoadU64(e + kPrefetchAhead * kEntry));
          put(h, eo);
          e += kEntry;
          // The same frame twice (a crafted file) is harmless: it replaces itself.
          while (entryHere() && LoadU32(e + 12) == eo) {
            if (!dirEntryValid(&seg, eo, LoadU64(e), hasher)) return false;
            put(LoadU64(e), eo);
            e += kEntry;
          }
        }
      }
      off += len;
    }
    if (off != used || entryHere()) return false;
  }
  if (e != eEnd) return false;  // a segment number past the list

  sh.dir_.swap(dir);
  sh.heldKeys_ = std::move(held);
  for (auto& s : segs) s->keysEvicted.storeBorrowed(nullptr);
  sh.evictedSegs_ = 0;
  sh.setCommitSeq(snap.commitSeq);
  sh.count_ = static_cast<std::int64_t>(snap.count);
  if (snap.version >= 2) {
    for (std::size_t i = 0; i < snap.segs.size(); i++) {
      const DirSnapSeg& s = snap.segs[i];
      segs[posOf[i]]->setStatsForLoad(s.minSeq, s.maxSeq, s.maxSup,
                                      static_cast<std::int64_t>(s.dead));
    }
  } else {
    for (auto& s : segs) {
      s->resetWalkStats(false);
      const std::uint64_t used = s->used();
      for (std::uint64_t off = 0; off + kFrameHeader <= used;) {
        std::uint32_t end = 0;
        if (s->inDamage(static_cast<std::uint32_t>(off), &end)) {
          off = end;
          continue;
        }
        const std::uint32_t len = LoadU32(s->data() + off + kOffFrameLen);
        if (len == 0 || len % 8 != 0 || off + len > used) break;
        s->noteWalkedRec(static_cast<std::uint32_t>(off), len, false);
        off += len;
      }
    }
  }
  if (snap.version >= 3) {
    sh.sysCount_ = static_cast<std::int64_t>(snap.sysCount);
  } else {
    std::int64_t sys = 0;
    auto countSys = [&](std::uint32_t seg, std::uint32_t off) {
      const Segment& s = *segs[seg];
      if (LoadSup(s.data(), off) == kSupCurrent && sysKeyAt(s, off)) sys++;
    };
    sh.dir_.forEach([&](std::uint64_t, std::uint32_t seg, std::uint32_t off) { countSys(seg, off); });
    for (std::size_t id = 0; id < sh.heldKeys_.size(); id++)
      if (sh.heldKeys_[id])
        for (const auto& [h, off] : *sh.heldKeys_[id]) countSys(static_cast<std::uint32_t>(id), off);
    sh.sysCount_ = sys;
  }
  if (!segs.empty()) {
    sh.act_ = segs.back();
    sh.lastAct_ = segs.back();
  }
  return true;
}

}  // namespace rovel::collections
