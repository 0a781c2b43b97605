// Indexed shard scans: delta scopes, the candidate sources of a conjunction
// and of disjunct groups, the candidate walk over pinned windows, and the
// planner that puts them behind the store's IndexPlanner.
#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <roaring/roaring.h>

#include "rovel/collections/format/frame.h"
#include "rovel/collections/index/ranges.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/walker_share.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/vm/query.h"

namespace rovel::collections {

// ---- delta scopes ----

const readIndex* windowTail(const probeList& probes, const readIndex& idx, const SegWindow& w) {
  if (!w.tail || idx.coveredUpto() >= w.used || !tailPairs(idx, *w.tail) || !w.tail->covers(probes))
    return nullptr;
  return w.tail.get();
}

const readIndex* windowTailGroups(const probeGroups& groups, const readIndex& idx, const SegWindow& w) {
  if (!w.tail || idx.coveredUpto() >= w.used || !tailPairs(idx, *w.tail) || !w.tail->coversGroups(groups))
    return nullptr;
  return w.tail.get();
}

probeMemo::entry& probeMemo::at(const readIndex& idx) {
  for (entry& e : got_) {
    if (e.idx == &idx) return e;
  }
  return got_.emplace_back(entry{&idx, std::nullopt, std::nullopt});
}

const std::optional<Bitmap>& probeMemo::of(const readIndex& idx) {
  entry& e = at(idx);
  if (!e.cands) e.cands.emplace(idx.candidateOffsets(probes_));
  return *e.cands;
}

std::optional<Bitmap> probeMemo::take(const readIndex& idx) {
  entry& e = at(idx);
  if (!e.cands) return idx.candidateOffsets(probes_);
  std::optional<Bitmap> out = std::move(*e.cands);
  e.cands.reset();
  return out;
}

bool probeMemo::skips(const readIndex& idx) {
  entry& e = at(idx);
  if (!e.skips) e.skips = idx.skipsPrefix(probes_);
  return *e.skips;
}

const Bitmap* deltaScope::of(const Segment* seg) const {
  for (const auto& [s, bm] : per) {
    if (s == seg) return &bm;
  }
  return nullptr;
}

namespace {

// Calls each(offset, flags) for every frame beginning in [from, to) of w,
// damaged spans skipped; a zero frame length ends the walk. False when each
// stopped it.
template <typename Each>
bool forEachFrame(const SegWindow& w, std::uint64_t from, std::uint64_t to, Each&& each) {
  to = std::min<std::uint64_t>(to, w.used);
  std::uint64_t off = from;
  while (off + kFrameHeader <= to) {
    if (w.dmg != nullptr) {
      auto [e, inside] = w.dmg->find(static_cast<std::uint32_t>(off));
      if (inside) {
        if (e <= off) break;
        off = e;
        continue;
      }
    }
    const char* f = w.data.data() + off;
    const std::uint32_t len = LoadU32(f + kOffFrameLen);
    if (len == 0) break;
    if (!each(static_cast<std::uint32_t>(off), LoadU32(f + kOffFlags))) return false;
    off += len;
  }
  return true;
}

// The delta frames of w below upto, damaged spans skipped; null when none.
std::unique_ptr<const Bitmap> findDeltaFrames(const SegWindow& w, std::uint32_t upto) {
  std::unique_ptr<Bitmap> out;
  forEachFrame(w, 0, upto, [&](std::uint32_t off, std::uint32_t flags) {
    if ((flags & kFlagDelta) != 0 && (flags & kFlagNotData) == 0) {
      if (!out) out = std::make_unique<Bitmap>();
      out->add(off);
    }
    return true;
  });
  return out;
}

}  // namespace

namespace {

// The delta frames of a segment's indexed extent, found once per index and
// kept until the segment or its index goes: a window's index covers frames
// that never change, so every read of it would walk the same headers.
struct deltaCacheEntry {
  std::weak_ptr<Segment> seg;
  std::weak_ptr<const readIndex> idx;
  std::uint32_t upto = 0;
  std::shared_ptr<const Bitmap> bm;  // null: no delta frames
};

struct deltaCache {
  std::shared_mutex mu;
  absl::flat_hash_map<const Segment*, deltaCacheEntry> bySeg;
};

deltaCache& theDeltaCache() {
  static deltaCache* c = new deltaCache;
  return *c;
}

// Entries of segments that are gone are dropped together once this many pile up.
constexpr std::size_t kDeltaCacheMax = 1 << 16;

}  // namespace

namespace {

// Each thread's copy of the shared table's entries it met. A read asks it
// first: the probes of every segment by every query would otherwise meet on
// the table's lock and on the segments' and indexes' shared counts. An entry
// holds only while its segment and index live, which is read without
// touching their counts: a live object at the address is the one recorded.
struct localDeltaEntry {
  const readIndex* idx = nullptr;
  std::uint32_t upto = 0;
  std::weak_ptr<Segment> seg;
  std::weak_ptr<const readIndex> idxLive;
  std::shared_ptr<const Bitmap> bm;
};
// Bounds each thread's copy (a server runs many threads): entries of gone
// segments are dropped first, so that their bitmaps are not held.
constexpr std::size_t kLocalDeltaMax = 1024;
thread_local absl::flat_hash_map<const Segment*, localDeltaEntry> tLocalDeltas;

}  // namespace

std::shared_ptr<const Bitmap> deltaFrames(const Collection& c, std::uint32_t upto, const SegWindow& w) {
  if (!c.deltaRead() || !w.seg || upto == 0) return nullptr;
  deltaCache& cache = theDeltaCache();
  const bool cacheable = w.idx && w.idx->coveredUpto() == upto;
  if (cacheable) {
    auto lt = tLocalDeltas.find(w.seg.get());
    if (lt != tLocalDeltas.end() && lt->second.idx == w.idx.get() && lt->second.upto == upto &&
        !lt->second.seg.expired() && !lt->second.idxLive.expired()) {
      return lt->second.bm;
    }
  }
  auto keepLocal = [&](const deltaCacheEntry& e) {
    if (tLocalDeltas.size() >= kLocalDeltaMax) {
      absl::erase_if(tLocalDeltas, [](const auto& l) { return l.second.seg.expired() || l.second.idxLive.expired(); });
      if (tLocalDeltas.size() >= kLocalDeltaMax) tLocalDeltas.clear();
    }
    tLocalDeltas[w.seg.get()] = localDeltaEntry{w.idx.get(), upto, e.seg, e.idx, e.bm};
  };
  if (cacheable) {
    std::shared_lock l(cache.mu);
    auto it = cache.bySeg.find(w.seg.get());
    if (it != cache.bySeg.end() && it->second.upto == upto && it->second.seg.lock() == w.seg &&
        it->second.idx.lock() == w.idx) {
      keepLocal(it->second);
      return it->second.bm;
    }
  }
  std::unique_ptr<const Bitmap> out = findDeltaFrames(w, upto);
  std::shared_ptr<const Bitmap> bm = std::move(out);
  if (cacheable) {
    std::unique_lock l(cache.mu);
    if (cache.bySeg.size() >= kDeltaCacheMax) {
      absl::erase_if(cache.bySeg, [](const auto& e) { return e.second.seg.expired(); });
      if (cache.bySeg.size() >= kDeltaCacheMax) cache.bySeg.clear();
    }
    deltaCacheEntry& e = cache.bySeg[w.seg.get()];
    e = deltaCacheEntry{w.seg.shared(), w.idx.shared(), upto, bm};
    keepLocal(e);
  }
  return bm;
}

namespace {

// The delta frames of the extent idx (w's index) covers, null when none; they
// live as long as idx, which the window pins. Kept with the index rather than
// in the shared tables: every query would otherwise count every window's set
// in and out, and those counts are shared by all the threads that read the
// segment. hold keeps them when the window ends before the extent does (they
// then hold for this window only).
const Bitmap* indexDeltaFrames(const Collection& c, const SegWindow& w, const readIndex& idx,
                               std::shared_ptr<const Bitmap>& hold) {
  const std::uint32_t upto = idx.coveredUpto();
  if (!c.deltaRead() || !w.seg || upto == 0) return nullptr;
  if (upto > w.used) {
    hold = deltaFrames(c, upto, w);
    return hold.get();
  }
  const Bitmap* kept = idx.deltaFrames();
  if (kept == nullptr) {
    kept = idx.keepDeltaFrames(findDeltaFrames(w, upto));
  }
  return kept != readIndex::noDeltaFrames() ? kept : nullptr;
}

}  // namespace

std::optional<Bitmap> deltaCandidates(const Collection& c, std::uint32_t upto, const SegWindow& w) {
  auto bm = deltaFrames(c, upto, w);
  if (!bm) return std::nullopt;
  return *bm;
}

namespace {

// The key hashes of a segment's delta frames, each hashed once, when a query
// first meets it: a probe's few matching keys then find the delta records
// that may inherit its value through a lookup, where hashing every delta
// record's key per query would cost what the table was updated, not what
// the probe matches. Frames never move and are only appended, so the table
// holds every delta frame below `upto` (damaged ones aside).
struct deltaKeys {
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::weak_ptr<Segment> seg;
  std::shared_mutex mu;
  // Stored under mu once the entries below it are in; read without it to
  // find a table that needs no feeding.
  std::atomic<std::uint32_t> upto{0};
  // Set under mu once upto reaches the end of a sealed segment: no frame is
  // added after that, so readers read the table without mu.
  std::atomic<bool> whole{false};
  // Key hash -> its newest entry; each entry is (offset, the hash's next
  // older entry or kNone).
  absl::flat_hash_map<std::uint64_t, std::uint32_t> newest;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  std::int64_t bytes = 0;  // what deltaKeyBytes counts for this table

  ~deltaKeys();
};

struct deltaKeysCache {
  std::shared_mutex mu;
  absl::flat_hash_map<const Segment*, std::shared_ptr<deltaKeys>> bySeg;
  std::atomic<std::int64_t> bytes{0};
};

deltaKeysCache& theDeltaKeys() {
  static deltaKeysCache* c = new deltaKeysCache;
  return *c;
}

deltaKeys::~deltaKeys() { theDeltaKeys().bytes.fetch_sub(bytes, std::memory_order_relaxed); }

// Past this the tables stop growing and queries hash the delta records
// themselves, as before the tables.
constexpr std::int64_t kDeltaKeysMaxBytes = std::int64_t{256} << 20;

// Each thread's handles on the tables it met, asked first: every delta
// window of every query would otherwise meet on the one lock of all tables
// and on the table's shared count. The shared map keeps a table as long as
// its segment lives, so while the segment recorded here lives (and it is then
// the window's, at the same address) its table does too.
struct localKeys {
  std::weak_ptr<Segment> seg;
  deltaKeys* k = nullptr;
};
thread_local absl::flat_hash_map<const Segment*, localKeys> tLocalKeys;

// The segment's table, made empty where it has none; null when the tables
// are full. The window keeps it alive.
deltaKeys* keysOf(const SegWindow& w) {
  if (auto lt = tLocalKeys.find(w.seg.get()); lt != tLocalKeys.end() && !lt->second.seg.expired())
    return lt->second.k;
  auto keepLocal = [&](const std::shared_ptr<deltaKeys>& k) {
    if (tLocalKeys.size() >= kLocalDeltaMax) {
      absl::erase_if(tLocalKeys, [](const auto& l) { return l.second.seg.expired(); });
      if (tLocalKeys.size() >= kLocalDeltaMax) tLocalKeys.clear();
    }
    tLocalKeys[w.seg.get()] = localKeys{k->seg, k.get()};
    return k.get();
  };
  deltaKeysCache& cache = theDeltaKeys();
  {
    std::shared_lock l(cache.mu);
    auto it = cache.bySeg.find(w.seg.get());
    if (it != cache.bySeg.end() && !it->second->seg.expired()) return keepLocal(it->second);
  }
  std::unique_lock l(cache.mu);
  // A table is made once per segment: dropping those of gone segments here
  // keeps the map as small as the live segments.
  absl::erase_if(cache.bySeg, [](const auto& e) { return e.second->seg.expired(); });
  if (cache.bytes.load(std::memory_order_relaxed) >= kDeltaKeysMaxBytes) return nullptr;
  auto& slot = cache.bySeg[w.seg.get()];
  if (!slot || slot->seg.lock() != w.seg) {
    slot = std::make_shared<deltaKeys>();
    slot->seg = w.seg.shared();
  }
  return keepLocal(slot);
}

std::uint64_t frameKeyHash(const Collection& c, const SegWindow& w, std::uint32_t off) {
  auto key = recKey(w.data, off);
  return c.hasher().Hash(key ? *key : std::string_view());
}

// Hashes into k the frames of srcs (delta frames of w's segment, together
// every one below `to`) from k.upto on; false when the tables are full.
bool feedKeys(const Collection& c, const SegWindow& w, deltaKeys& k, std::uint32_t to,
              std::initializer_list<const Bitmap*> srcs) {
  if (k.upto.load(std::memory_order_acquire) >= to) return true;
  // A whole table is read without the lock, so it is never written again.
  if (k.whole.load(std::memory_order_acquire)) return false;
  std::unique_lock l(k.mu);
  const std::uint32_t from = k.upto.load(std::memory_order_relaxed);
  if (from >= to) return true;
  if (k.whole.load(std::memory_order_relaxed)) return false;
  deltaKeysCache& cache = theDeltaKeys();
  if (cache.bytes.load(std::memory_order_relaxed) >= kDeltaKeysMaxBytes) return false;
  for (const Bitmap* src : srcs) {
    if (src == nullptr) continue;
    roaring_uint32_iterator_t at;
    roaring_init_iterator(src->raw(), &at);
    if (!roaring_move_uint32_iterator_equalorlarger(&at, from)) continue;
    for (; at.has_value && at.current_value < to; roaring_advance_uint32_iterator(&at)) {
      const std::uint32_t off = at.current_value;
      if (w.dmg != nullptr && w.dmg->find(off).second) continue;
      const auto entry = static_cast<std::uint32_t>(k.entries.size());
      auto [it, fresh] = k.newest.try_emplace(frameKeyHash(c, w, off), entry);
      k.entries.emplace_back(off, fresh ? deltaKeys::kNone : it->second);
      if (!fresh) it->second = entry;
    }
  }
  k.upto.store(to, std::memory_order_release);
  // A sealed segment gains no frames, and no extent passes its used bytes.
  if (!w.active && to >= w.used) k.whole.store(true, std::memory_order_release);
  const auto now = static_cast<std::int64_t>(k.entries.capacity() * sizeof(k.entries[0]) +
                                             k.newest.capacity() * (sizeof(std::pair<std::uint64_t, std::uint32_t>) + 1));
  cache.bytes.fetch_add(now - k.bytes, std::memory_order_relaxed);
  k.bytes = now;
  return true;
}

// Calls each(offset) for every frame of k whose key hash is in hashes.
template <typename Each>
void framesOfKeys(deltaKeys& k, const absl::flat_hash_set<std::uint64_t>& hashes, Each&& each) {
  // Every delta window of every query of a sealed segment reads here: a
  // whole table spares them the lock's shared word.
  std::shared_lock l(k.mu, std::defer_lock);
  if (!k.whole.load(std::memory_order_acquire)) l.lock();
  for (std::uint64_t h : hashes) {
    auto it = k.newest.find(h);
    if (it == k.newest.end()) continue;
    for (std::uint32_t e = it->second; e != deltaKeys::kNone; e = k.entries[e].second) each(k.entries[e].first);
  }
}

// The delta frames of a served window: its index (with its tail index where
// that pairs with it and covers the probes) answers the probes, and these
// live delta records of the extent they cover may match through what they
// inherit.
struct servedWindow {
  const SegWindow* w;
  const readIndex* si;
  const readIndex* tail;
  Bitmap cands;
};

// A window's delta frames before liveness: those of its index's extent and
// those of its tail index's.
struct windowDeltas {
  const SegWindow* w;
  const readIndex* si;
  const readIndex* tail;
  const Bitmap* own;
  const Bitmap* tailOwn;
  std::shared_ptr<const Bitmap> hold;  // own, when the window's index does not keep it
  bool has(std::uint32_t off) const {
    return (own && own->contains(off)) || (tailOwn != nullptr && tailOwn->contains(off));
  }
  std::uint64_t count() const {
    return (own ? own->cardinality() : 0) + (tailOwn != nullptr ? tailOwn->cardinality() : 0);
  }
};

// The members of d live at snapshot in w.
Bitmap liveOf(const Bitmap& d, const SegWindow& w, std::uint64_t snapshot) {
  Bitmap live;
  for (std::uint32_t off : d.values()) {
    if (w.dmg != nullptr && w.dmg->find(off).second) continue;
    if (visibleAt(w, off, snapshot)) live.add(off);
  }
  return live;
}

// Every live delta frame of the windows.
std::vector<servedWindow> liveDeltas(const std::vector<windowDeltas>& wd, std::uint64_t snapshot) {
  std::vector<servedWindow> sv;
  for (const windowDeltas& d : wd) {
    Bitmap all;
    if (d.own) all = *d.own;
    if (d.tailOwn != nullptr) all.orWith(*d.tailOwn);
    Bitmap live = liveOf(all, *d.w, snapshot);
    if (!live.empty()) sv.push_back({d.w, d.si, d.tail, std::move(live)});
  }
  return sv;
}

// The candidates over the window index and its tail index (disjoint
// extents), each index's as of(index) gives them; none when neither gives any.
template <class Of>
std::optional<Bitmap> unionOfBoth(const readIndex& idx, const readIndex* tail, Of of) {
  std::optional<Bitmap> m = of(idx);
  if (tail == nullptr) return m;
  std::optional<Bitmap> t = of(*tail);
  if (!t) return m;
  if (!m) return t;
  m->orWith(*t);
  return m;
}

// The candidates of probes over the window index and its tail index.
std::optional<Bitmap> bothCandidates(const readIndex& idx, const readIndex* tail, const probeList& probes) {
  return unionOfBoth(idx, tail, [&](const readIndex& i) { return i.candidateOffsets(probes); });
}

// The same for the memo's probes, through the memo.
std::optional<Bitmap> bothCandidates(probeMemo& memo, const readIndex& idx, const readIndex* tail) {
  return unionOfBoth(idx, tail, [&](const readIndex& i) { return memo.of(i); });
}

// The same without a copy where the window has no tail index: the memo's own
// set then, valid until the memo's next call; else the union, kept in made.
// Null when there are none.
const Bitmap* bothCandidatesIn(probeMemo& memo, const readIndex& idx, const readIndex* tail,
                               std::optional<Bitmap>& made) {
  if (tail == nullptr) {
    const std::optional<Bitmap>& own = memo.of(idx);
    return own ? &*own : nullptr;
  }
  made = bothCandidates(memo, idx, tail);
  return made ? &*made : nullptr;
}

probeList presentProbe(const usableProbe& p) {
  usableProbe has;
  has.attrID = p.attrID;
  has.attr = p.attr;
  has.cat = p.cat;
  has.op = "present";
  return probeList{has};
}

// The index candidates of the memo's probes in each window of base (each
// indexed over what matters, see prunable) that may hold a match.
std::vector<std::pair<const SegWindow*, Bitmap>> baseMatches(probeMemo& memo, const WindowSet& base) {
  const probeList& one = memo.probes();
  std::vector<std::pair<const SegWindow*, Bitmap>> out;
  for (const SegWindow& bw : base) {
    if (bw.used == 0) continue;
    const readIndex* bt = windowTail(one, *bw.idx, bw);
    if (memo.skips(*bw.idx) && (bt == nullptr || memo.skips(*bt))) continue;
    auto m = bothCandidates(memo, *bw.idx, bt);
    if (m) out.emplace_back(&bw, std::move(*m));
  }
  return out;
}

// Calls each(hash) with the key hash of every data record among m of bw;
// false when each stopped it.
template <typename Each>
bool forEachMatchKey(const Collection& c, const SegWindow& bw, const Bitmap& m, Each&& each) {
  for (std::uint32_t off : m.values()) {
    if (off + kFrameHeader > bw.used) break;
    if (bw.dmg != nullptr && bw.dmg->find(off).second) continue;
    if ((LoadU32(bw.data.data() + off + kOffFlags) & kFlagNotData) != 0) continue;
    if (!each(frameKeyHash(c, bw, off))) return false;
  }
  return true;
}

// Removes from each window's candidates the delta records that cannot match
// probe p: those whose own postings hold the attribute with another value,
// and those that lack it when no version of their key matches p anywhere in
// the shard (base holds every segment of the shard, each indexed over what
// matters).
void prunePerProbe(const Collection& c, const usableProbe& p, std::vector<servedWindow>& sv,
                   const WindowSet& base) {
  const probeList one{p};
  probeMemo memo(one);
  const probeList present = presentProbe(p);
  std::vector<Bitmap> absent(sv.size());
  bool anyAbsent = false;
  for (std::size_t i = 0; i < sv.size(); i++) {
    auto m = bothCandidates(memo, *sv[i].si, sv[i].tail);
    auto pr = bothCandidates(*sv[i].si, sv[i].tail, present);
    absent[i] = sv[i].cands;
    if (m) absent[i].andNotWith(*m);
    if (pr) {
      // Their own value is there, and it does not match.
      Bitmap own = sv[i].cands;
      own.andWith(*pr);
      if (m) own.andNotWith(*m);
      sv[i].cands.andNotWith(own);
      absent[i].andNotWith(*pr);
    }
    anyAbsent = anyAbsent || !absent[i].empty();
  }
  if (!anyAbsent) return;
  absl::flat_hash_set<std::uint64_t> wanted, found;
  // Each absent record's key hash, once.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> hashed(sv.size());
  for (std::size_t i = 0; i < sv.size(); i++) {
    for (std::uint32_t off : absent[i].values()) {
      const std::uint64_t h = frameKeyHash(c, *sv[i].w, off);
      hashed[i].emplace_back(off, h);
      wanted.insert(h);
    }
  }
  for (const auto& [bw, m] : baseMatches(memo, base)) {
    const bool more = forEachMatchKey(c, *bw, m, [&](std::uint64_t h) {
      if (wanted.contains(h)) found.insert(h);
      return found.size() < wanted.size();
    });
    if (!more) break;
  }
  for (std::size_t i = 0; i < sv.size(); i++) {
    Bitmap gone;
    for (const auto& [off, h] : hashed[i]) {
      if (!found.contains(h)) gone.add(off);
    }
    sv[i].cands.andNotWith(gone);
  }
}

// What prunePerProbe leaves of the live delta frames for probe p, built from
// the few records p matches instead of from every delta record: the delta
// records p's postings hold, and those that share a key with a match in the
// shard and lack the attribute themselves. None when the matches outnumber
// the delta records (hashing those costs less) or the key tables are full.
// shared (when given) is a memo of exactly {p}.
std::optional<std::vector<servedWindow>> keyedDeltas(const Collection& c, const usableProbe& p,
                                                     const std::vector<windowDeltas>& wd,
                                                     const WindowSet& base, std::uint64_t snapshot,
                                                     probeMemo* shared) {
  const probeList one{p};
  std::optional<probeMemo> local;
  probeMemo& memo = shared != nullptr ? *shared : local.emplace(one);
  auto matches = baseMatches(memo, base);
  std::uint64_t n = 0, deltas = 0;
  for (const auto& [bw, m] : matches) n += m.cardinality();
  // Counted only as far as the matches: a large delta bitmap's count walks
  // all of its containers.
  for (auto d = wd.begin(); d != wd.end() && deltas < n; ++d) deltas += d->count();
  if (n > deltas) return std::nullopt;
  absl::flat_hash_set<std::uint64_t> keys;
  for (const auto& [bw, m] : matches) {
    forEachMatchKey(c, *bw, m, [&](std::uint64_t h) {
      keys.insert(h);
      return true;
    });
  }
  std::vector<servedWindow> sv;
  for (const windowDeltas& d : wd) {
    auto k = keysOf(*d.w);
    const std::uint32_t to = d.tail != nullptr ? d.tail->coveredUpto() : d.si->coveredUpto();
    if (!k || !feedKeys(c, *d.w, *k, to, {d.own, d.tailOwn})) return std::nullopt;
    std::optional<Bitmap> made;
    const Bitmap* m = bothCandidatesIn(memo, *d.si, d.tail, made);
    Bitmap keep, inherit;
    if (m) {
      for (std::uint32_t off : m->values()) {
        if (d.has(off)) keep.add(off);
      }
    }
    framesOfKeys(*k, keys, [&](std::uint32_t off) {
      if (d.has(off) && !(m && m->contains(off))) inherit.add(off);
    });
    if (!inherit.empty()) {
      // Their own value is there, and it does not match.
      if (auto pr = bothCandidates(*d.si, d.tail, presentProbe(p))) inherit.andNotWith(*pr);
      keep.orWith(inherit);
    }
    Bitmap live = liveOf(keep, *d.w, snapshot);
    if (!live.empty()) sv.push_back({d.w, d.si, d.tail, std::move(live)});
  }
  return sv;
}

// Pruning asks every segment of the shard: each must have an index that
// covers the probes, and all but the active one over every used byte.
bool prunable(const WindowSet& base, const probeList& probes) {
  for (const SegWindow& bw : base) {
    if (bw.used == 0) continue;
    if (!bw.idx || !bw.idx->covers(probes)) return false;
    const readIndex* t = windowTail(probes, *bw.idx, bw);
    if (!bw.active && (t != nullptr ? t->coveredUpto() : bw.idx->coveredUpto()) < bw.used) return false;
  }
  return true;
}

bool keyPrunable(const usableProbe& p) { return !p.compOnly && !p.text; }

}  // namespace

std::int64_t deltaKeyBytes() { return theDeltaKeys().bytes.load(std::memory_order_relaxed); }

std::shared_ptr<const deltaScope> newDeltaScope(const Collection& c, std::size_t shard, std::uint64_t snapshot,
                                                const WindowSet& windows, const probeList& probes,
                                                bool ct, const deltaReuse& reuse) {
  if (!c.deltaRead() || probes.empty()) return nullptr;
  std::vector<windowDeltas> wd;
  for (const SegWindow& w : windows) {
    const readIndex* idx = windowIndex(probes, ct, w);
    if (idx == nullptr) continue;
    std::shared_ptr<const Bitmap> hold;
    const Bitmap* own = indexDeltaFrames(c, w, *idx, hold);
    const readIndex* tail = windowTail(probes, *idx, w);
    const Bitmap* td = tail != nullptr ? tailDeltas(*tail) : nullptr;
    if (own != nullptr || td != nullptr) wd.push_back({&w, idx, tail, own, td, std::move(hold)});
  }
  if (wd.empty()) return nullptr;
  std::optional<std::vector<servedWindow>> sv;
  // A query that reads CurrentTime keeps every live delta record: no shard is
  // proven free of records that name it, so their inherited values prove
  // nothing.
  if (!ct) {
    // Pruning takes every segment of the shard that has bytes: a snapshot
    // leaves out a segment whose bytes all count as dead, yet a delta chain
    // may still start from a whole record there, and without it no key's
    // versions are all in the base, so pruning could drop a delta record
    // that matches. The windows the scan pinned serve when they are all of
    // it; else a snapshot of its own, when that one is.
    std::optional<Shard::Snapshot> fresh;
    const WindowSet* base = reuse.whole;
    if (base == nullptr) {
      fresh = c.shard(shard).snapshot();
      if (fresh->whole) base = &fresh->windows;
    }
    if (base != nullptr && prunable(*base, probes)) {
      auto first = std::find_if(probes.begin(), probes.end(), keyPrunable);
      // The scan's own memo answers when its list is that one probe.
      probeMemo* shared = reuse.memo != nullptr && probes.size() == 1 && first == probes.begin() &&
                                  &reuse.memo->probes() == &probes
                              ? reuse.memo
                              : nullptr;
      if (first != probes.end()) sv = keyedDeltas(c, *first, wd, *base, snapshot, shared);
      auto rest = sv ? first + 1 : probes.begin();
      if (!sv) sv = liveDeltas(wd, snapshot);
      for (; rest != probes.end(); ++rest) {
        if (keyPrunable(*rest)) prunePerProbe(c, *rest, *sv, *base);
      }
    }
  }
  if (!sv) sv = liveDeltas(wd, snapshot);
  auto scope = std::make_shared<deltaScope>();
  for (servedWindow& s : *sv) {
    if (!s.cands.empty()) scope->per.emplace_back(s.w->seg.get(), std::move(s.cands));
  }
  if (scope->per.empty()) return nullptr;
  return scope;
}

namespace {

// The candidates with the scope's extra delta candidates of the window added.
std::optional<Bitmap> withDeltas(std::optional<Bitmap> cands, const deltaScope* ds, const SegWindow& w) {
  if (ds == nullptr) return cands;
  const Bitmap* extra = ds->of(w.seg.get());
  if (extra == nullptr) return cands;
  if (!cands) return *extra;
  cands->orWith(*extra);
  return cands;
}

void countCandidates(ScanStats* stats, const std::optional<Bitmap>& set) {
  if (stats == nullptr || !set) return;
  stats->SegmentsIndexed++;
  stats->IndexCandidates += static_cast<std::int64_t>(set->cardinality());
}

}  // namespace

// ---- candidate sources ----

bool ctProvenWindow(const SegWindow& w) {
  return w.ctFree && w.seg &&
         w.seg->ctProvedTo.load(std::memory_order_acquire) >= static_cast<std::int64_t>(w.used);
}

const readIndex* windowIndex(const probeList& probes, bool ct, const SegWindow& w) {
  if (!w.idx || !w.idx->covers(probes)) return nullptr;
  if (ct && !ctProvenWindow(w)) return nullptr;
  return w.idx.get();
}

const readIndex* groupsWindowIndex(const probeGroups& groups, bool ct, const SegWindow& w) {
  if (!w.idx || !w.idx->coversGroups(groups)) return nullptr;
  if (ct && !ctProvenWindow(w)) return nullptr;
  return w.idx.get();
}

const readIndex* conjCandidates::index(const SegWindow& w) const { return windowIndex(usable_, ct_, w); }

std::optional<Bitmap> conjCandidates::own(const readIndex& idx, ScanStats* stats) const {
  std::optional<Bitmap> set;
  if (memo_ != nullptr ? memo_->skips(idx) : idx.skipsPrefix(usable_)) {
    if (stats) stats->SegmentsIndexSkipped++;
  } else {
    // The walk reads a window's candidates last.
    set = memo_ != nullptr ? memo_->take(idx) : idx.candidateOffsets(usable_);
    countCandidates(stats, set);
  }
  return set;
}

std::optional<Bitmap> conjCandidates::prefix(const readIndex& idx, ScanStats* stats,
                                             const SegWindow& w) const {
  return withDeltas(own(idx, stats), ds_.get(), w);
}

const readIndex* conjCandidates::tail(const readIndex& idx, const SegWindow& w) const {
  return windowTail(usable_, idx, w);
}

const readIndex* groupCandidates::index(const SegWindow& w) const {
  return groupsWindowIndex(groups_, ct_, w);
}

std::optional<Bitmap> groupCandidates::own(const readIndex& idx, ScanStats* stats) const {
  std::optional<Bitmap> set;
  const bool allSkip = !groups_.empty() && std::all_of(groups_.begin(), groups_.end(),
                                                       [&](const probeList& g) { return idx.skipsPrefix(g); });
  if (allSkip) {
    if (stats) stats->SegmentsIndexSkipped++;
  } else {
    set = idx.candidateOffsetsGroups(groups_);
    countCandidates(stats, set);
  }
  return set;
}

std::optional<Bitmap> groupCandidates::prefix(const readIndex& idx, ScanStats* stats,
                                              const SegWindow& w) const {
  std::optional<Bitmap> set = own(idx, stats);
  for (const auto& ds : ds_) set = withDeltas(std::move(set), ds.get(), w);
  return set;
}

const readIndex* groupCandidates::tail(const readIndex& idx, const SegWindow& w) const {
  return windowTailGroups(groups_, idx, w);
}

std::pair<probeGroups, bool> liveGroups(const probeGroups& groups) {
  if (unsatisfiableGroups(groups)) return {{}, true};
  if (!anyUnsatisfiableGroup(groups)) return {groups, false};
  probeGroups out;
  for (const probeList& g : groups) {
    if (std::none_of(g.begin(), g.end(), matchesNothing)) out.push_back(g);
  }
  return {std::move(out), false};
}

// ---- the candidate walk ----

namespace {

// The visible frames of [from, to) of w, in order or newest first; false
// when the visitor stopped.
bool walkRange(std::uint64_t snapshot, const SegWindow& w, std::uint64_t from, std::uint64_t to,
               bool reverse, std::vector<std::uint32_t>& offs, CandidateRefVisitor visit) {
  if (!reverse) {
    return forEachFrame(w, from, to, [&](std::uint32_t off, std::uint32_t) {
      return !visibleAt(w, off, snapshot) || visit(w, off);
    });
  }
  offs.clear();
  forEachFrame(w, from, to, [&](std::uint32_t off, std::uint32_t) {
    offs.push_back(off);
    return true;
  });
  for (auto it = offs.rbegin(); it != offs.rend(); ++it) {
    if (visibleAt(w, *it, snapshot) && !visit(w, *it)) return false;
  }
  return true;
}

bool walkWindow(std::uint64_t snapshot, const SegWindow& w, const candidateSource& src, bool reverse,
                ScanStats* stats, std::vector<std::uint32_t>& offs, CandidateRefVisitor visit) {
  const readIndex* idx = src.index(w);
  if (idx == nullptr) {
    if (stats) stats->SegmentsUnindexed++;
    return walkRange(snapshot, w, 0, w.used, reverse, offs, visit);
  }
  const std::uint64_t covered = std::min<std::uint64_t>(idx->coveredUpto(), w.used);
  QueryPhases* phases = ScanStats::phases(stats);
  PhaseMark mark = QueryPhases::Mark(phases);
  // The frames written since the index was made: the segment's tail index
  // answers for those it covers, the rest are walked.
  std::optional<Bitmap> cands = src.prefix(*idx, stats, w);
  std::uint64_t indexed = covered;
  if (const readIndex* t = src.tail(*idx, w)) {
    indexed = std::min<std::uint64_t>(t->coveredUpto(), w.used);
    std::optional<Bitmap> more = src.tailCandidates(*t);
    if (more && cands) {
      cands->orWith(*more);
    } else if (more) {
      cands = std::move(more);
    }
  }
  QueryPhases::Record(phases, Phase::IndexProbe, mark);
  if (reverse && indexed < w.used && !walkRange(snapshot, w, indexed, w.used, true, offs, visit)) return false;
  if (cands) {
    std::vector<std::uint32_t> vals = cands->values();
    if (reverse) std::reverse(vals.begin(), vals.end());
    for (std::uint32_t off : vals) {
      if (off >= indexed) continue;  // the rest is walked on its own
      if (visibleAt(w, off, snapshot) && !visit(w, off)) return false;
    }
  }
  if (!reverse && indexed < w.used) return walkRange(snapshot, w, indexed, w.used, false, offs, visit);
  return true;
}

}  // namespace

void forEachCandidateRef(std::uint64_t snapshot, const WindowSet& windows, const candidateSource& src,
                         bool reverse, ScanStats* stats, CandidateRefVisitor visit) {
  std::vector<std::uint32_t> offs;
  const auto& ws = windows.windows();
  if (reverse) {
    for (auto it = ws.rbegin(); it != ws.rend(); ++it) {
      if (!walkWindow(snapshot, *it, src, true, stats, offs, visit)) return;
    }
    return;
  }
  for (const SegWindow& w : ws) {
    if (!walkWindow(snapshot, w, src, false, stats, offs, visit)) return;
  }
}

// ---- shard scans ----

namespace {

struct loanSlot {
  const ScanPlan* plan = nullptr;
  TaskWalker* walker = nullptr;
};
thread_local loanSlot tLoan;

}  // namespace

walkerLoan::walkerLoan(const ScanPlan& plan, TaskWalker& walker)
    : prevPlan_(tLoan.plan), prevWalker_(tLoan.walker) {
  tLoan = loanSlot{&plan, &walker};
}
walkerLoan::~walkerLoan() { tLoan = loanSlot{prevPlan_, prevWalker_}; }

TaskWalker* lentWalker(const ScanPlan& plan) { return tLoan.plan == &plan ? tLoan.walker : nullptr; }

namespace {

// The shard's windows at its current state, without those the zone scope
// rules out; segments counted.
struct pinnedShard {
  std::uint64_t seq = 0;
  WindowSet windows;
  bool whole = false;  // every segment of the shard with bytes has a window
};

pinnedShard pinShard(const Collection& c, std::size_t shard, const zoneScope* scope, ScanStats* stats) {
  QueryPhases* phases = ScanStats::phases(stats);
  PhaseMark mark = QueryPhases::Mark(phases);
  Shard::Snapshot snap = c.shard(shard).snapshot();
  QueryPhases::Record(phases, Phase::Snapshot, mark);
  pinnedShard out;
  out.seq = snap.seq;
  out.whole = snap.whole;
  if (stats) stats->SegmentsTotal += static_cast<std::int64_t>(snap.windows.size());
  if (scope == nullptr) {
    out.windows = std::move(snap.windows);
    return out;
  }
  snap.windows.dropIf([&](const SegWindow& w) {
    if (!c.zoneScopeExcludes(scope, w)) return false;
    if (stats) stats->SegmentsPruned++;
    out.whole = false;
    return true;
  });
  out.windows = std::move(snap.windows);
  return out;
}

bool readsCurrentTime(const ScanPlan& plan) { return plan.query && plan.query->ReadsCurrentTime(); }

bool scanWith(const Collection& c, const pinnedShard& ps, const candidateSource& src, WireVisitor visit,
              const ScanPlan& plan) {
  TaskWalker* lent = lentWalker(plan);
  std::optional<TaskWalker> own;
  if (lent == nullptr) own.emplace(c, plan, c.reverseScan());
  TaskWalker& walker = lent != nullptr ? *lent : *own;
  bool stopped = false;
  QueryPhases* phases = ScanStats::phases(plan.stats);
  PhaseMark mark = QueryPhases::Mark(phases);
  // A segment is scanned when a record of it is read: the index leaves the
  // others unread, so they count as neither scanned nor pruned.
  const SegWindow* last = nullptr;
  std::int64_t scanned = 0;
  // However selective the index, a read of many candidates is bulk.
  bulkTally tally(c);
  // ps pins its windows until the walk ends; a lent walker forgets them then.
  struct byWindow {
    TaskWalker& w;
    explicit byWindow(TaskWalker& t) : w(t) { w.refsByWindow(true); }
    ~byWindow() { w.refsByWindow(false); }
  } perWindow(walker);
  forEachCandidateRef(ps.seq, ps.windows, src, c.reverseScan(), plan.stats,
                      [&](const SegWindow& w, std::uint32_t off) {
                        if (&w != last) {
                          last = &w;
                          scanned++;
                        }
                        tally.add(LoadU32(w.data.data() + off + kOffFrameLen));
                        if (!walker.visitRef(ps.seq, w, off, visit)) {
                          stopped = true;
                          return false;
                        }
                        return true;
                      });
  QueryPhases::Record(phases, Phase::Records, mark);
  if (plan.stats) {
    if (lent == nullptr) plan.stats->addRecordCounters(walker.stats());
    plan.stats->SegmentsScanned += scanned;
  }
  return !stopped;
}

}  // namespace

bool scanShardIndexed(const Collection& c, std::size_t shard, const probeList& probes, WireVisitor visit,
                      const ScanPlan& plan) {
  const bool ct = readsCurrentTime(plan);
  // Probes folded for the current time hold only for records that do not
  // name CurrentTime: their contradiction proves nothing about the others,
  // which the windows not proven free of it are read for in full.
  if (!ct && std::any_of(probes.begin(), probes.end(), matchesNothing)) return true;
  auto scope = readScope(c, plan);
  pinnedShard ps = pinShard(c, shard, scope.get(), plan.stats);
  QueryPhases* phases = ScanStats::phases(plan.stats);
  PhaseMark mark = QueryPhases::Mark(phases);
  probeMemo memo(probes);
  auto ds = newDeltaScope(c, shard, ps.seq, ps.windows, probes, ct, {ps.whole ? &ps.windows : nullptr, &memo});
  QueryPhases::Record(phases, Phase::IndexProbe, mark);
  conjCandidates src(probes, std::move(ds), ct, &memo);
  return scanWith(c, ps, src, visit, plan);
}

bool scanShardIndexedGroups(const Collection& c, std::size_t shard, const probeGroups& groups,
                            WireVisitor visit, const ScanPlan& plan) {
  const bool ct = readsCurrentTime(plan);
  auto [live, none] = ct ? std::pair<probeGroups, bool>{groups, false} : liveGroups(groups);
  if (none) return true;
  auto scope = readScope(c, plan);
  pinnedShard ps = pinShard(c, shard, scope.get(), plan.stats);
  QueryPhases* phases = ScanStats::phases(plan.stats);
  PhaseMark mark = QueryPhases::Mark(phases);
  std::vector<std::shared_ptr<const deltaScope>> ds;
  if (c.deltaRead()) {
    for (const probeList& g : live)
      ds.push_back(newDeltaScope(c, shard, ps.seq, ps.windows, g, ct, {ps.whole ? &ps.windows : nullptr, nullptr}));
  }
  QueryPhases::Record(phases, Phase::IndexProbe, mark);
  groupCandidates src(live, std::move(ds), ct);
  return scanWith(c, ps, src, visit, plan);
}

// ---- the planner ----

namespace {

bool isSystemKey(std::string_view key) { return !key.empty() && key[0] == '\0'; }

class storePlanner final : public IndexPlanner {
 public:
  explicit storePlanner(const Collection& c) : c_(c) {}

  std::vector<usableProbe> planRead(const std::vector<vm::Probe>& probes,
                                    const zoneScope* scope) const override {
    return collections::planRead(c_, probes, scope);
  }
  std::optional<std::vector<std::vector<usableProbe>>> planIndexGroups(
      const std::vector<vm::ProbeGroup>& groups) const override {
    return collections::planIndexGroups(c_, groups);
  }
  std::vector<std::optional<std::int64_t>> estimateCandidatesMany(
      const std::vector<usableProbe>& probes, const zoneScope* scope) const override {
    candidateEstimates e = collections::estimateCandidatesMany(c_, probes, scope);
    std::vector<std::optional<std::int64_t>> out(probes.size());
    for (std::size_t i = 0; i < probes.size(); i++) {
      if (e.known[i]) out[i] = static_cast<std::int64_t>(std::min(e.est[i] + 0.5, 9.0e18));
    }
    return out;
  }
  void catchUpIndexes() const override { const_cast<Collection&>(c_).catchUpIndexes(); }
  bool scanShardIndexed(const Collection& c, std::size_t shard, const std::vector<usableProbe>& probes,
                        WireVisitor visit, const ScanPlan& plan) const override {
    return collections::scanShardIndexed(c, shard, probes, visit, plan);
  }
  bool scanShardIndexedGroups(const Collection& c, std::size_t shard, const readPlan& rp,
                              WireVisitor visit, const ScanPlan& plan) const override {
    return collections::scanShardIndexedGroups(c, shard, rp.dnf, visit, plan);
  }
  bool hasIndexes() const override { return c_.spec()->any(); }
  std::vector<usableProbe> planIndex(const std::vector<vm::Probe>& probes) const override {
    return collections::planIndex(c_, probes);
  }
  probeKind probeIndexKind(const vm::Probe& probe) const override {
    return collections::probeIndexKind(c_, probe);
  }
  void scanShardCandidatesGroups(const Collection& c, std::size_t shard, const probeGroups& groups,
                                 bool keyless, const CandidateVisitor& visit) const override {
    auto [live, none] = liveGroups(groups);
    if (none) return;
    Shard::Snapshot snap = c.shard(shard).snapshot();
    std::vector<std::shared_ptr<const deltaScope>> ds;
    if (c.deltaRead()) {
      for (const probeList& g : live)
        ds.push_back(newDeltaScope(c, shard, snap.seq, snap.windows, g, false, {snap.whole ? &snap.windows : nullptr, nullptr}));
    }
    groupCandidates src(live, std::move(ds), false);
    std::string buf;
    forEachCandidateRef(snap.seq, snap.windows, src, false, nullptr,
                        [&](const SegWindow& w, std::uint32_t off) {
                          const std::uint32_t flags = LoadU32(w.data.data() + off + kOffFlags);
                          const std::uint32_t klen = flags & kKeyLenMask;
                          if (klen > 0 && off + kFrameHeader < w.used &&
                              w.data[off + kFrameHeader] == '\0')
                            return true;
                          auto key = recKey(w.data, off);
                          if (!key || isSystemKey(*key)) return true;
                          auto rec = c.wireAt(snap.seq, buf, keyless, w, off);
                          if (!rec) return true;
                          visit(*rec, nullptr);
                          return true;
                        });
  }

 private:
  const Collection& c_;
};

}  // namespace

void installIndexPlanner(Collection& c) { c.setIndexPlanner(std::make_shared<storePlanner>(c)); }

}  // namespace rovel::collections
