#include "rovel/collections/columnar/reassemble.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>

#include "rovel/collections/columnar/col_project.h"
#include "rovel/collections/columnar/computed.h"
#include "rovel/collections/columnar/num_col.h"
#include "rovel/collections/columnar/rem_dict.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/internal/cursor.h"

namespace rovel::collections {

namespace {

using wire::internal::AppendUvarint;
using wire::internal::ReadUvarint;

// Writes v as a uvarint at w; the end.
inline char* putUvarint(char* w, std::uint64_t v) {
  while (v >= 0x80) {
    *w++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *w++ = static_cast<char>(v);
  return w;
}

void appendIntNode(std::string& dst, std::int64_t v) {
  dst.push_back(static_cast<char>(wire::TagInt));
  AppendUvarint(dst, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

// Finds the block of segment row row; sets *r to its block row.
const columnarBlock* blockOf(const colNative& nat, int row, int* r, std::size_t* bi) {
  const colSegment& s = nat.seg;
  if (row < 0) return nullptr;
  if (nat.blockStarts.size() == s.blocks.size() && !s.blocks.empty()) {
    auto it = std::upper_bound(nat.blockStarts.begin(), nat.blockStarts.end(), row);
    const std::size_t i = static_cast<std::size_t>(it - nat.blockStarts.begin()) - 1;
    const int left = row - nat.blockStarts[i];
    if (left >= s.blocks[i]->n) return nullptr;
    *r = left;
    if (bi) *bi = i;
    return s.blocks[i].get();
  }
  int left = row;
  for (std::size_t i = 0; i < s.blocks.size(); i++) {
    if (left < s.blocks[i]->n) {
      *r = left;
      if (bi) *bi = i;
      return s.blocks[i].get();
    }
    left -= s.blocks[i]->n;
  }
  return nullptr;
}

// Where each entry of one string dictionary of a block starts (its length
// prefix), and after them the end of the last: made by one walk of the
// dictionary, which also checks every entry as a whole decoding does.
using entryStarts = std::vector<std::uint32_t>;

// A map of shared immutable values, at most budget bytes of them (as their
// makers count them), the least recently used dropped first; a value in use
// stays alive with its reader.
template <class K, class V, class H>
class sharedLRU {
 public:
  explicit sharedLRU(std::size_t budget) : budget_(budget) {}

  std::shared_ptr<const V> get(const K& k) {
    std::lock_guard lock(mu_);
    auto it = at_.find(k);
    if (it == at_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->value;
  }
  void put(const K& k, std::shared_ptr<const V> v, std::size_t bytes) {
    std::lock_guard lock(mu_);
    if (at_.contains(k)) return;
    lru_.push_front(item{k, std::move(v), bytes});
    at_.emplace(k, lru_.begin());
    used_ += bytes;
    while (used_ > budget_ && lru_.size() > 1) {
      used_ -= lru_.back().bytes;
      at_.erase(lru_.back().k);
      lru_.pop_back();
    }
  }

 private:
  struct item {
    K k;
    std::shared_ptr<const V> value;
    std::size_t bytes;
  };
  const std::size_t budget_;
  // Guards lru_, at_ and used_.
  std::mutex mu_;
  std::list<item> lru_;  // most recently used first
  std::unordered_map<K, typename std::list<item>::iterator, H> at_;
  std::size_t used_ = 0;
};

// The entry tables of the dictionaries read last, shared by every reader: a
// read of a few rows from each of many blocks (a top-k's, a look-up's) walks
// each dictionary once, not once a read. Block ids are never reused, and a
// block's streams never change. A table is at most 256 KiB (65,535 entries).
struct dictKey {
  std::uint64_t block;
  int field;
  bool operator==(const dictKey&) const = default;
};
struct dictKeyHash {
  std::size_t operator()(const dictKey& k) const {
    return std::hash<std::uint64_t>()(k.block * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(k.field));
  }
};
using dictTables = sharedLRU<dictKey, entryStarts, dictKeyHash>;

dictTables& sharedDictTables() {
  // Never destroyed: readers on other threads may outlive static destruction.
  static dictTables* t = new dictTables(std::size_t{8} << 20);
  return *t;
}

// The entry table of a dictionary of count entries from start in dict; null
// when an entry is malformed.
std::shared_ptr<const entryStarts> walkDict(std::string_view dict, std::size_t start, std::uint32_t count) {
  auto t = std::make_shared<entryStarts>();
  t->reserve(static_cast<std::size_t>(count) + 1);
  std::size_t pos = start;
  for (std::uint32_t i = 0; i < count; i++) {
    t->push_back(static_cast<std::uint32_t>(pos));
    std::uint64_t len;
    if (!ReadUvarint(dict, &pos, &len) || len > dict.size() - pos) return nullptr;
    pos += len;
  }
  t->push_back(static_cast<std::uint32_t>(pos));
  return t;
}

// One string field's dictionary in a block: its stream, entry table and codes.
struct blockDict {
  std::string_view bytes;
  std::shared_ptr<const entryStarts> starts;
  std::string_view codes;
  int width = 1;

  // Entry code; false when it is out of range.
  bool entry(std::uint32_t code, std::string_view* out) const {
    if (code + 1 >= starts->size()) return false;
    std::size_t pos = (*starts)[code];
    std::uint64_t len;
    if (!ReadUvarint(bytes, &pos, &len) || len > bytes.size() - pos) return false;
    *out = bytes.substr(pos, len);
    return true;
  }
  std::uint32_t codeAt(int r) const {
    return width == 1 ? static_cast<std::uint8_t>(codes[r])
                      : static_cast<std::uint8_t>(codes[2 * r]) |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(codes[2 * r + 1])) << 8;
  }
};

// The string dictionaries of one block: the two streams they lie in, taken
// once, and per dictionary field its blockDict.
struct blockDictSet {
  BlockCache::Bytes dictS, codeS;
  std::vector<int> slot;  // per schema field: index in list, or -1
  std::vector<blockDict> list;
  std::size_t used = 0;   // list[0, used) belong to the block
  bool ok = true;         // false when a dictionary could not be read whole
};

// Sets d up for block b, each dictionary checked as a whole decoding checks
// it; the entry tables come from the shared ones when they are there. The
// vectors keep their room from block to block.
void dictSetFor(const columnarBlock& b, BlockCache* cache, blockDictSet& d) {
  d.ok = true;
  d.used = 0;
  d.dictS.reset();
  d.codeS.reset();
  const adSchema& s = *b.schema;
  d.slot.assign(s.fields.size(), -1);
  if (b.strDictS.n == 0) return;
  for (std::size_t f = 0; f < s.fields.size(); f++) {
    if (s.fields[f].kind != kFieldString) continue;
    auto rec = b.strDictOf(static_cast<int>(f));
    if (!rec) continue;
    if (!d.dictS) {
      auto ds = b.stream(cache, kStreamStrDict);
      auto cs = b.stream(cache, kStreamStrCode);
      if (!ds || !cs) {
        d.ok = false;
        return;
      }
      d.dictS = *ds;
      d.codeS = *cs;
    }
    const std::string_view dict = *d.dictS, codes = *d.codeS;
    // Each entry takes at least one byte: a count beyond the stream is
    // refused before anything is sized by it.
    const std::uint64_t need = static_cast<std::uint64_t>(rec->codeStart) + std::uint64_t{rec->codeWidth} * b.n;
    if (rec->dictStart > dict.size() || rec->count > dict.size() - rec->dictStart || codes.size() < need ||
        (rec->codeWidth != 1 && rec->codeWidth != 2) || dict.size() > 0xFFFFFFFFu) {
      d.ok = false;
      return;
    }
    std::shared_ptr<const entryStarts> starts = sharedDictTables().get(dictKey{b.id, static_cast<int>(f)});
    if (!starts) {
      starts = walkDict(dict, rec->dictStart, rec->count);
      if (!starts) {
        d.ok = false;
        return;
      }
      sharedDictTables().put(dictKey{b.id, static_cast<int>(f)}, starts,
                             starts->capacity() * sizeof(std::uint32_t) + 96);
    }
    if (d.used == d.list.size()) d.list.emplace_back();
    blockDict& e = d.list[d.used];
    e.bytes = dict;
    e.starts = std::move(starts);
    e.codes = codes.substr(rec->codeStart, std::size_t{rec->codeWidth} * b.n);
    e.width = static_cast<int>(rec->codeWidth);
    d.slot[f] = static_cast<int>(d.used++);
  }
}

// Keys up to this long are copied with one fixed-size copy.
constexpr std::size_t kKeyPad = 16;

// How one schema field of a block is read and keyed, worked out once per
// block rather than once per row. Keys come in both forms a remnant may
// take: [0] ids, [1] inline names.
struct fieldPlan {
  std::uint8_t kind = 0;
  std::uint8_t width = 0;
  bool uns = false;
  bool keyOK[2] = {false, false};  // the field has a key in that form
  std::uint32_t boolBit = 0;
  const char* col = nullptr;  // a numeric field's first cell; null reads 0
  int dict = -1;              // a string field's dictionary in dicts
  std::uint32_t keyOff[2] = {0, 0}, keyLen[2] = {0, 0};  // its encoded key in keys[form]
};

// A block's reading plan: its decoded streams, checked, and per field its
// column and keys. Immutable once made, and shared: rows of one block read
// one after another, or a few rows from each of many blocks read again and
// again (a top-k's), set a block up once.
//
// The streams are held, so a plan outlives the cache's eviction of them;
// the pointers into the block's own bytes (bits, offsets, hot columns) are
// valid while the block lives, and a plan is only found through the id of
// a live block: ids are never reused, so a plan whose block is gone is
// never read again, and only waits to be dropped.
struct blockPlan {
  std::uint64_t id = 0;  // the block's
  const colNative* nat = nullptr;
  std::size_t block = 0;  // the block's index in nat
  // Whether the block's remnant dictionary region could be read; region
  // holds it when the block has one.
  bool regionOK = true;
  BlockCache::Bytes region;
  // The failure of a stream of the rest, reported after the remnant is
  // expanded; the fields below are set only without one.
  base::Status streams;
  BlockCache::Bytes cold, strs, tails;
  blockDictSet dicts;
  bool shaped = false;  // offsets, bits and numeric streams hold what n needs
  const char* bits = nullptr;
  const char* strOff = nullptr;
  const char* coldOff = nullptr;
  std::vector<int> dictFields;  // the fields with a dictionary, in order
  std::vector<fieldPlan> fields;
  std::string keys[2];
  std::size_t bytes = 0;  // what it holds, as the shared plans count it
  bool shareable = false;  // made whole, and small enough to share
};

// Writes one key: inline names or ids, for a current id (stored false) or a
// stored id of blk's cold tail.
bool appendKey(const colNative& nat, const columnarBlock& blk, std::string& dst, std::uint32_t id,
               bool stored, bool inlineNames) {
  const auto current = [&](std::uint32_t sid) {
    if (blk.remap) {
      auto it = blk.remap->toCurrent.find(sid);
      if (it != blk.remap->toCurrent.end()) return it->second;
    }
    return sid;
  };
  if (inlineNames) {
    std::optional<std::string_view> name;
    if (stored && nat.dictName) {
      name = nat.dictName(id);
    } else {
      name = nat.nameOf(stored ? current(id) : id);
    }
    if (!name) return false;
    AppendUvarint(dst, name->size());
    dst.append(*name);
    return true;
  }
  if (nat.dictName) {
    if (stored) {
      AppendUvarint(dst, id);
      return true;
    }
    auto it = nat.localOf.find(id);
    if (it == nat.localOf.end()) return false;
    AppendUvarint(dst, it->second);
    return true;
  }
  AppendUvarint(dst, stored ? current(id) : id);
  return true;
}

// What the shared plans hold at most.
constexpr std::size_t kPlanBudget = std::size_t{32} << 20;

// The plan of block b of nat, at index bi.
std::shared_ptr<const blockPlan> makePlan(const colNative& nat, const columnarBlock& b, std::size_t bi) {
  auto p = std::make_shared<blockPlan>();
  p->id = b.id;
  p->nat = &nat;
  p->block = bi;
  if (b.remDictN > 0) {
    auto region = b.stream(nat.cache, kStreamRemDict);
    p->regionOK = region.has_value();
    if (region) p->region = *region;
  }
  p->streams = [&]() -> base::Status {
    VELMAR_ASSIGN_OR_RETURN(p->cold, b.stream(nat.cache, kStreamColdNum));
    VELMAR_ASSIGN_OR_RETURN(p->strs, b.stream(nat.cache, kStreamStr));
    VELMAR_ASSIGN_OR_RETURN(p->tails, b.stream(nat.cache, kStreamCold));
    return {};
  }();
  if (!p->streams) return p;
  dictSetFor(b, nat.cache, p->dicts);
  const adSchema& s = *b.schema;
  const std::uint64_t n = static_cast<std::uint64_t>(b.n);
  const std::string_view hot = b.bytes(b.hotColS);
  const std::string_view cold = *p->cold;
  p->shaped = b.offsetsShaped() && p->dicts.ok && cold.size() >= n * b.layout.coldWidth &&
              hot.size() >= n * b.layout.hotWidth && s.escBytes + s.boolBytes <= b.layout.bitsStride;
  p->bits = b.bytes(b.bitsS).data();
  p->strOff = b.bytes(b.strOffS).data();
  p->coldOff = b.bytes(b.coldOffS).data();
  p->fields.assign(s.fields.size(), fieldPlan{});
  for (std::size_t f = 0; f < s.fields.size(); f++) {
    const adField& fd = s.fields[f];
    fieldPlan& fp = p->fields[f];
    fp.kind = fd.kind;
    fp.width = fd.width;
    fp.uns = fd.isUnsigned;
    fp.boolBit = fd.boolBit;
    if (f < p->dicts.slot.size() && fd.kind == kFieldString) fp.dict = p->dicts.slot[f];
    if (fp.dict >= 0) p->dictFields.push_back(static_cast<int>(f));
  }
  const auto place = [&](const std::vector<int>& list, const std::vector<std::int32_t>& starts,
                         std::string_view stream) {
    for (int f : list) {
      if (f < 0 || static_cast<std::size_t>(f) >= p->fields.size() || static_cast<std::size_t>(f) >= starts.size())
        continue;
      p->fields[f].col = stream.data() + static_cast<std::size_t>(std::max(starts[f], 0)) * n;
    }
  };
  if (p->shaped) {
    place(b.layout.hotFields, b.layout.hotStartW, hot);
    place(b.layout.coldFields, b.layout.coldStartW, cold);
  }
  for (int form = 0; form < 2; form++) {
    std::string& keys = p->keys[form];
    for (std::size_t f = 0; f < p->fields.size(); f++) {
      fieldPlan& fp = p->fields[f];
      const std::size_t at = keys.size();
      fp.keyOK[form] = appendKey(nat, b, keys, s.fields[f].id, false, form == 1);
      if (!fp.keyOK[form]) keys.resize(at);
      fp.keyOff[form] = static_cast<std::uint32_t>(at);
      fp.keyLen[form] = static_cast<std::uint32_t>(keys.size() - at);
    }
    keys.append(kKeyPad, '\0');
  }
  const auto held = [](const BlockCache::Bytes& x) { return x ? x->size() : 0; };
  p->bytes = sizeof(blockPlan) + held(p->region) + held(p->cold) + held(p->strs) + held(p->tails) +
             held(p->dicts.dictS) + held(p->dicts.codeS) + p->fields.size() * sizeof(fieldPlan) +
             p->keys[0].size() + p->keys[1].size() + p->dicts.list.size() * sizeof(blockDict);
  p->shareable = p->regionOK && p->bytes <= kPlanBudget / 16;
  return p;
}

// The plans of blocks read a few rows at a time, shared by every reader. A
// plan holds its block's decoded streams, most of them also in the block
// cache: the budget bounds what it keeps beyond the cache's.
struct planKeyHash {
  std::size_t operator()(std::uint64_t id) const { return std::hash<std::uint64_t>()(id * 0x9E3779B97F4A7C15ull); }
};
using blockPlans = sharedLRU<std::uint64_t, blockPlan, planKeyHash>;

blockPlans& sharedPlans() {
  // Never destroyed: readers on other threads may outlive static destruction.
  static blockPlans* t = new blockPlans(kPlanBudget);
  return *t;
}

// The plan a thread used last, and how many rows it read with it.
struct lastPlan {
  std::shared_ptr<const blockPlan> plan;
  int rows = 0;
  bool shared = false;  // found in or given to the shared plans
};

// A plan that read at most this many rows is shared when its thread moves
// on: a scan, which reads most rows of each block once, would only push the
// plans of sparse readers out.
constexpr int kSparseRows = 32;

// The plan of block b of nat, at index bi: the one the thread used last
// when it is b's, else a shared one, else a new one.
const blockPlan& planFor(const colNative& nat, const columnarBlock& b, std::size_t bi, lastPlan& last) {
  if (last.plan && last.plan->id == b.id && last.plan->nat == &nat) {
    if (last.rows <= kSparseRows) last.rows++;
    return *last.plan;
  }
  if (last.plan && !last.shared && last.rows <= kSparseRows && last.plan->shareable)
    sharedPlans().put(last.plan->id, last.plan, last.plan->bytes);
  last.rows = 1;
  if (auto p = sharedPlans().get(b.id); p && p->nat == &nat) {
    last.plan = std::move(p);
    last.shared = true;
    return *last.plan;
  }
  last.plan = makePlan(nat, b, bi);
  last.shared = false;
  return *last.plan;
}

}  // namespace

bool colScope::appendSlotNode(std::string& dst, int f) {
  if (!blk || f < 0 || static_cast<std::size_t>(f) >= blk->schema->fields.size() || k < 0 || k >= blk->n)
    return false;
  const adField& fd = blk->schema->fields[f];
  switch (fd.kind) {
    case kFieldBool: {
      const std::string_view bits = blk->bytes(blk->bitsS);
      const std::size_t at = static_cast<std::size_t>(k) * blk->layout.bitsStride + blk->schema->escBytes +
                             fd.boolBit / 8;
      if (at >= bits.size()) return false;
      const bool v = (static_cast<std::uint8_t>(bits[at]) >> (fd.boolBit % 8)) & 1;
      dst.push_back(static_cast<char>(v ? wire::TagTrue : wire::TagFalse));
      return true;
    }
    case kFieldInt: {
      auto v = fieldIntAt(*blk, f, k, bc);
      if (!v) return false;
      appendIntNode(dst, *v);
      return true;
    }
    case kFieldReal: {
      auto v = fieldIntAt(*blk, f, k, bc);
      if (!v) return false;
      dst.push_back(static_cast<char>(wire::TagReal));
      char b[8];
      std::memcpy(b, &*v, 8);
      dst.append(b, 8);
      return true;
    }
    case kFieldString: {
      BlockCache::Bytes strs;
      auto s = blk->stream(bc, kStreamStr);
      if (!s) return false;
      std::string area;
      if (!blk->appendStrings(area, k, **s, bc)) return false;
      // The string area holds the row's unescaped string fields in order.
      const std::string_view esc = blk->escapeAt(k);
      std::size_t pos = 0;
      for (std::size_t g = 0; g < blk->schema->fields.size(); g++) {
        if (blk->schema->fields[g].kind != kFieldString || escBit(esc, g)) continue;
        std::uint64_t len;
        const std::size_t at = pos;
        if (!ReadUvarint(area, &pos, &len) || len > area.size() - pos) return false;
        pos += len;
        if (static_cast<int>(g) == f) {
          dst.push_back(static_cast<char>(wire::TagString));
          dst.append(area.substr(at, pos - at));
          return true;
        }
      }
      return false;
    }
    default:
      return false;
  }
}

void colNative::indexBlocks() {
  blockStarts.clear();
  int at = 0;
  for (const auto& b : seg.blocks) {
    blockStarts.push_back(at);
    at += b->n;
  }
  // Offsets out of order keep the plain search, whose answers they define.
  fences.clear();
  const std::size_t n = seg.rows();
  for (std::size_t i = 1; i < n; i++) {
    if (seg.offsetAt(i) <= seg.offsetAt(i - 1)) return;
  }
  fences.reserve(n / kFenceRows + 1);
  for (std::size_t i = 0; i < n; i += kFenceRows) fences.push_back(seg.offsetAt(i));
}

std::optional<int> colNative::indexOf(std::uint32_t rec) const {
  // A scan asks for the rows in frame order: the row after the one this
  // thread found last is tried first. Offsets rise strictly, so a row whose
  // offset is rec is the answer whichever segment the hint came from.
  thread_local std::size_t hint = 0;
  const std::size_t n = seg.rows();
  if (hint < n && seg.offsetAt(hint) == rec) return static_cast<int>(hint++);
  std::size_t lo = 0, hi = n;
  if (!fences.empty() && fences.size() == (n + kFenceRows - 1) / kFenceRows) {
    // The row, if any, lies in the run of the last fence at or below rec.
    const auto it = std::upper_bound(fences.begin(), fences.end(), rec);
    if (it == fences.begin()) return std::nullopt;
    lo = static_cast<std::size_t>(it - fences.begin() - 1) * kFenceRows;
    hi = std::min(n, lo + kFenceRows);
  }
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (seg.offsetAt(mid) < rec) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < n && seg.offsetAt(lo) == rec) {
    hint = lo + 1;
    return static_cast<int>(lo);
  }
  return std::nullopt;
}

bool hasColdTail(const colSegment& c) {
  const auto has = [](const columnarBlock& b) {
    const std::uint64_t want = 4ull * (static_cast<std::uint64_t>(b.n) + 1);
    if (b.coldOffS.n < want) return true;
    return b.u32At(b.coldOffS, b.n) != 0;
  };
  for (const auto& b : c.blocks) {
    if (has(*b)) return true;
  }
  for (const auto& g : c.groups) {
    for (const auto& gb : g.blocks) {
      if (gb.blk && has(*gb.blk)) return true;
    }
  }
  return false;
}

namespace {

// The slots of b that plan wants, and those of them with a computed column,
// worked out once per block and plan.
void wantedSlotsFor(const columnarBlock& b, const projPlan& plan, projectScratch& ps) {
  if (ps.coldBlk == b.id && ps.coldPlan == &plan) return;
  ps.wantSlots.clear();
  ps.substCand.clear();
  const adSchema& s = *b.schema;
  for (std::size_t f = 0; f < s.fields.size(); f++) {
    if (!plan.wantsID(s.fields[f].id)) continue;
    ps.wantSlots.push_back(static_cast<int>(f));
    if (computedColOf(b, static_cast<int>(f)) != nullptr || computedEntryOf(b, static_cast<int>(f)))
      ps.substCand.push_back(static_cast<int>(f));
  }
  ps.coldBlk = b.id;
  ps.coldPlan = &plan;
}

// The record of segment row row from its remnant: the whole record, or with
// want only the attributes it wants (ps then holds the row's buffers).
base::Status spliceRow(const colNative& nat, std::string_view remnant, int row, std::string& out,
                       const projPlan* want, projectScratch* ps) {
  thread_local lastPlan lastOne;
  const colSegment& seg = nat.seg;
  int r = 0;
  std::size_t bi = 0;
  const columnarBlock* b = nullptr;
  // Rows are mostly read in order: the block of the last row first. The
  // last plan's nat may be gone; its block index is only a guess, which its
  // id confirms.
  const blockPlan* last = lastOne.plan.get();
  if (last && last->nat == &nat && last->block < seg.blocks.size() && nat.blockStarts.size() == seg.blocks.size() &&
      row >= nat.blockStarts[last->block] && row - nat.blockStarts[last->block] < seg.blocks[last->block]->n) {
    bi = last->block;
    b = seg.blocks[bi].get();
    r = row - nat.blockStarts[bi];
  } else {
    b = blockOf(nat, row, &r, &bi);
  }
  if (!b || !b->schema) return std::unexpected(ErrColReassemble);
  const blockPlan& plan = planFor(nat, *b, bi, lastOne);
  // References into the block's remnant dictionary and moved lists are
  // expanded first; a placeholder left over cannot be reassembled.
  thread_local std::string expandedOwn;
  std::string& expanded = ps != nullptr ? ps->expanded : expandedOwn;
  if (!plan.regionOK) return std::unexpected(ErrColExpand);
  auto ex = expandRemnant(b, remnant, r, nat.cache, expanded, b->remDictN > 0 ? &plan.region : nullptr);
  if (!ex) return std::unexpected(ex.error());
  const wire::Ad::Split sp = wire::Ad(ex->first).SplitBody();
  if (!sp.ok) return std::unexpected(ErrColReassemble);
  const adSchema& s = *b->schema;
  VELMAR_TRY(plan.streams);
  if (!plan.shaped) return std::unexpected(ErrColRegion);
  const int form = sp.inlineKeys ? 1 : 0;
  const std::string& keys = plan.keys[form];
  const std::string_view strs = *plan.strs, tails = *plan.tails;
  const auto u32 = [](const char* a, int i) { return LoadU32(a + 4 * static_cast<std::size_t>(i)); };
  const std::uint32_t s0 = u32(plan.strOff, r), s1 = u32(plan.strOff, r + 1);
  const std::uint32_t c0 = u32(plan.coldOff, r), c1 = u32(plan.coldOff, r + 1);
  if (s1 < s0 || s1 > strs.size() || c1 < c0 || c1 > tails.size()) return std::unexpected(ErrColRegion);
  // The row's escape bytes and boolean bits lie in the bit string, its
  // numeric cells in their columns.
  const char* rowBits = plan.bits + static_cast<std::size_t>(r) * b->layout.bitsStride;
  const std::string_view esc(rowBits, s.escBytes);
  const char* bools = rowBits + s.escBytes;

  // A projection that evaluates takes a computed column's value for a
  // wanted cell whose record holds an expression (kept in the remnant,
  // which then loses that entry).
  if (want != nullptr) {
    wantedSlotsFor(*b, *want, *ps);
    ps->substIdx.clear();
    ps->substNode.resize(0);
    ps->substID.clear();
    ps->substName.clear();
    if (want->evaluates) {
      for (int f : ps->substCand) {
        if (!escBit(esc, static_cast<std::size_t>(f))) continue;
        auto node = computedNode(*b, r, f, nat.cache);
        if (!node) continue;
        const std::uint32_t id = s.fields[static_cast<std::size_t>(f)].id;
        if (sp.inlineKeys) {
          auto name = nat.nameOf(id);
          if (!name) continue;
          ps->substName.push_back(*name);
        }
        ps->substID.push_back(id);
        ps->substIdx.push_back(f);
        ps->substNode.push_back(std::move(*node));
      }
    }
    ps->substSeen.assign(ps->substIdx.size(), 0);
  }
  const auto substituted = [&](int f) -> const std::string* {
    for (std::size_t i = 0; i < ps->substIdx.size(); i++) {
      if (ps->substIdx[i] == f) return &ps->substNode[i];
    }
    return nullptr;
  };

  // The remnant's entries: all of them, or the wanted ones not substituted.
  std::uint64_t kept = 0;
  if (want != nullptr) ps->entries.clear();
  {
    wire::internal::Cursor c{sp.body, 0, true, sp.inlineKeys};
    for (std::uint64_t i = 0; i < sp.count && c.ok; i++) {
      const std::size_t at = c.pos;
      std::uint64_t id = 0;
      std::string_view name;
      if (sp.inlineKeys) {
        name = c.readNameBytes();
      } else {
        id = c.uvarint();
      }
      if (!c.ok || c.pos >= sp.body.size()) {
        if (want != nullptr) return std::unexpected(ErrColReassemble);
        break;
      }
      if (static_cast<std::uint8_t>(sp.body[c.pos]) >= 254) return std::unexpected(ErrColExpand);
      auto len = wire::NodeLenKeyed(sp.body.substr(c.pos), sp.inlineKeys);
      if (!len) {
        if (want != nullptr) return std::unexpected(ErrColReassemble);
        break;
      }
      c.pos += *len;
      if (want != nullptr) {
        bool subst = false;
        for (std::size_t k = 0; k < ps->substIdx.size(); k++) {
          if (sp.inlineKeys ? wire::FoldEqualBytes(name, ps->substName[k]) : ps->substID[k] == id) {
            ps->substSeen[k]++;
            subst = true;
          }
        }
        const bool keep = !subst && (sp.inlineKeys ? want->wantsName(name)
                                                   : id <= 0xFFFFFFFFu &&
                                                         want->wantsID(static_cast<std::uint32_t>(id)));
        if (!keep) continue;
      }
      if (want != nullptr) {
        ps->entries.append(sp.body.substr(at, c.pos - at));
        kept++;
      }
    }
  }

  // A computed value stands for the one expression the record holds; a
  // name written more than once reads its last entry, which the computed
  // value need not be.
  if (want != nullptr &&
      std::any_of(ps->substSeen.begin(), ps->substSeen.end(), [](int n) { return n != 1; }))
    return std::unexpected(ErrColReassemble);

  // Its string area and remainder follow each other as in the fitted row:
  // without dictionaries they are read from one copy of both; with them,
  // dictionary fields take their entries, the others their bytes of the
  // strings stream, and the remainder is the cold tail alone.
  const bool dicts = b->strDictS.n != 0;
  thread_local std::string area;
  std::string_view rest;  // the string values not taken from a dictionary
  if (dicts) {
    rest = strs.substr(s0, s1 - s0);
  } else {
    area.assign(strs.substr(s0, s1 - s0));
    area.append(tails.substr(c0, c1 - c0));
    rest = area;
  }

  // The attributes are written after the head and room for the longest
  // count; the count goes in front at the end.
  out.clear();
  out.append(sp.head);
  out.push_back('\0');
  const std::size_t countAt = out.size();
  out.append(10, '\0');
  if (want != nullptr) {
    out.append(ps->entries);
  } else {
    out.append(sp.body);
  }
  const std::size_t colsAt = out.size();
  std::size_t substBytes = 0;
  if (want != nullptr) {
    for (const std::string& n : ps->substNode) substBytes += n.size();
  }
  // The row's dictionary entries, looked up before the room is sized; one
  // that cannot be had fails where the field is written below.
  std::size_t dictBytes = 0;
  // Per dictionary: the row's entry, and whether it could be had; the loop
  // sets both for every dictionary a field reads.
  thread_local std::vector<std::string_view> rowEntry;
  thread_local std::vector<char> rowHas;
  rowEntry.resize(plan.dicts.used);
  rowHas.resize(plan.dicts.used);
  for (int f : plan.dictFields) {
    const fieldPlan& fp = plan.fields[static_cast<std::size_t>(f)];
    const std::size_t k = static_cast<std::size_t>(fp.dict);
    bool has = false;
    const bool wanted = want == nullptr || std::binary_search(ps->wantSlots.begin(), ps->wantSlots.end(), f);
    if (wanted && !escBit(esc, static_cast<std::size_t>(f))) {
      const blockDict& d = plan.dicts.list[k];
      has = d.entry(d.codeAt(r), &rowEntry[k]);
      if (has) dictBytes += rowEntry[k].size();
    }
    rowHas[k] = has;
  }
  // Every column attribute takes its key, at most 11 bytes of a numeric
  // node, or a tag and at most the string bytes of the row.
  out.resize(colsAt + keys.size() + 11 * plan.fields.size() + (s1 - s0) +
             (dicts ? dictBytes : c1 - c0) + substBytes + kKeyPad);
  char* w = out.data() + colsAt;
  std::uint64_t count = 0;
  std::size_t pos = 0;
  for (std::size_t f = 0; f < plan.fields.size(); f++) {
    const fieldPlan& fp = plan.fields[f];
    const bool wanted = want == nullptr || std::binary_search(ps->wantSlots.begin(), ps->wantSlots.end(),
                                                              static_cast<int>(f));
    if (escBit(esc, f)) {
      if (!wanted || want == nullptr) continue;
      const std::string* node = substituted(static_cast<int>(f));
      if (node == nullptr) continue;
      if (!fp.keyOK[form]) return std::unexpected(ErrColReassemble);
      std::memcpy(w, keys.data() + fp.keyOff[form], fp.keyLen[form]);
      w += fp.keyLen[form];
      std::memcpy(w, node->data(), node->size());
      w += node->size();
      count++;
      continue;
    }
    if (fp.kind < kFieldBool || fp.kind > kFieldString) continue;  // no value node to give
    if (!wanted) {
      // Unwanted strings of the strings stream are stepped over: the next
      // ones, and the remainder, follow them.
      if (fp.kind == kFieldString && fp.dict < 0) {
        std::uint64_t len;
        if (!ReadUvarint(rest, &pos, &len) || len > rest.size() - pos)
          return std::unexpected(dicts ? ErrColRegion : ErrColReassemble);
        pos += len;
      }
      continue;
    }
    if (!fp.keyOK[form]) return std::unexpected(ErrColReassemble);
    // Keys are short: one fixed-size copy, which the padding of keys and
    // the slack of out allow, instead of a call per key.
    if (fp.keyLen[form] <= kKeyPad) {
      std::memcpy(w, keys.data() + fp.keyOff[form], kKeyPad);
    } else {
      std::memcpy(w, keys.data() + fp.keyOff[form], fp.keyLen[form]);
    }
    w += fp.keyLen[form];
    switch (fp.kind) {
      case kFieldBool:
        *w++ = static_cast<char>(
            fp.boolBit / 8 < s.boolBytes && ((static_cast<std::uint8_t>(bools[fp.boolBit / 8]) >> (fp.boolBit % 8)) & 1)
                ? wire::TagTrue
                : wire::TagFalse);
        break;
      case kFieldInt: {
        const std::int64_t v = fp.col ? loadCell(fp.col + static_cast<std::size_t>(r) * fp.width, fp.width, fp.uns) : 0;
        *w++ = static_cast<char>(wire::TagInt);
        w = putUvarint(w, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
        break;
      }
      case kFieldReal:
        // A real's slot is 8 bytes; a stored schema may claim another width.
        *w++ = static_cast<char>(wire::TagReal);
        std::memset(w, 0, 8);
        if (fp.col) std::memcpy(w, fp.col + static_cast<std::size_t>(r) * fp.width, std::min<int>(fp.width, 8));
        w += 8;
        break;
      default: {
        *w++ = static_cast<char>(wire::TagString);
        if (fp.dict >= 0) {
          const std::size_t k = static_cast<std::size_t>(fp.dict);
          if (!rowHas[k]) return std::unexpected(ErrColRegion);
          const std::string_view e = rowEntry[k];
          w = putUvarint(w, e.size());
          std::memcpy(w, e.data(), e.size());
          w += e.size();
          break;
        }
        const std::size_t at = pos;
        std::uint64_t len;
        if (!ReadUvarint(rest, &pos, &len) || len > rest.size() - pos)
          return std::unexpected(dicts ? ErrColRegion : ErrColReassemble);
        pos += len;
        std::memcpy(w, rest.data() + at, pos - at);
        w += pos - at;
        break;
      }
    }
    count++;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  const std::string_view rem = dicts ? tails.substr(c0, c1 - c0) : rest.substr(pos);
  std::size_t rp = 0;
  while (rp < rem.size()) {
    std::uint64_t id;
    if (!ReadUvarint(rem, &rp, &id) || id > 0xFFFFFFFFu) return std::unexpected(ErrColReassemble);
    auto len = wire::NodeLenKeyed(rem.substr(rp), false);
    if (!len || *len > rem.size() - rp) return std::unexpected(ErrColReassemble);
    if (want != nullptr) {
      std::uint32_t cur = static_cast<std::uint32_t>(id);
      if (b->remap) {
        auto it = b->remap->toCurrent.find(cur);
        if (it != b->remap->toCurrent.end()) cur = it->second;
      }
      if (!want->wantsID(cur)) {
        rp += *len;
        continue;
      }
      if (std::find(ps->substID.begin(), ps->substID.end(), cur) != ps->substID.end())
        return std::unexpected(ErrColReassemble);
    }
    if (!appendKey(nat, *b, out, static_cast<std::uint32_t>(id), true, sp.inlineKeys))
      return std::unexpected(ErrColReassemble);
    out.append(rem.substr(rp, *len));
    rp += *len;
    count++;
  }
  if (!seg.groups.empty()) {
    if (want != nullptr) {
      VELMAR_TRY(nat.appendGroupValues(out, count, row, sp.inlineKeys,
                                       [want](std::uint32_t id) { return want->wantsID(id); }));
    } else {
      VELMAR_TRY(nat.appendGroupValues(out, count, row, sp.inlineKeys, nullptr));
    }
  }
  char cnt[10];
  const std::uint64_t total = (want != nullptr ? kept : sp.count) + count;
  const std::size_t cntLen = static_cast<std::size_t>(putUvarint(cnt, total) - cnt);
  std::memcpy(out.data() + countAt, cnt, cntLen);
  out.erase(countAt + cntLen, 10 - cntLen);
  return {};
}

}  // namespace

base::Status colNative::spliceInto(std::string_view remnant, int row, std::string& out) const {
  return spliceRow(*this, remnant, row, out, nullptr, nullptr);
}

std::optional<std::string_view> projectFromColumns(const colNative& nat, int row, const projPlan& plan,
                                                   projectScratch& s, std::string_view arena, std::uint32_t off,
                                                   const Codec* segCodec, bool deltaRead) {
  // Keys of a segment dictionary would reach readers that name attributes
  // through the table's intern table.
  if (nat.dictName) return std::nullopt;
  if (row < 0 || static_cast<std::size_t>(row) >= nat.seg.rows()) return std::nullopt;
  const RecBody rb = recBody(arena, off, segCodec != nullptr ? segCodec : IdentityCodec());
  auto body = rb.codec->Decompress(s.remnant, rb.body);
  if (!body) return std::nullopt;
  const std::string_view rem = *body;
  if (deltaRead && rem.size() >= 3 && static_cast<std::uint8_t>(rem[0]) == 0xCA &&
      static_cast<std::uint8_t>(rem[1]) == 0x01 && (static_cast<std::uint8_t>(rem[2]) & wire::FlagDelta) != 0)
    return std::nullopt;
  // The remnant may lie in s.remnant; the expansion goes to s.expanded and
  // the record to s.out.
  if (!spliceRow(nat, rem, row, s.out, &plan, &s)) return std::nullopt;
  return std::string_view(s.out);
}

base::Result<std::string> colNative::spliceInto(std::string_view remnant, int row) const {
  std::string out;
  VELMAR_TRY(spliceInto(remnant, row, out));
  return out;
}

base::Status colNative::appendGroupValues(std::string& dst, std::uint64_t& count, int row,
                                          bool inlineNames,
                                          const std::function<bool(std::uint32_t)>& filter) const {
  int r = 0;
  std::size_t bi = 0;
  if (!blockOf(*this, row, &r, &bi)) return std::unexpected(ErrColReassemble);
  colScope scope;
  scope.bc = cache;
  for (const auto& g : seg.groups) {
    if (bi >= g.blocks.size()) continue;
    const colGroupBlock& gb = g.blocks[bi];
    auto k = gb.index(r);
    if (!k || !gb.blk) continue;
    const columnarBlock& blk = *gb.blk;
    if (*k >= blk.n || !blk.offsetsShaped()) return std::unexpected(ErrColReassemble);
    scope.blk = &blk;
    scope.k = *k;
    scope.fellBack = false;
    const std::string_view esc = blk.escapeAt(*k);
    for (std::size_t f = 0; f < blk.schema->fields.size(); f++) {
      const std::uint32_t id = blk.schema->fields[f].id;
      if (filter && !filter(id)) continue;
      std::string key;
      if (!appendKey(*this, blk, key, id, false, inlineNames)) return std::unexpected(ErrColReassemble);
      if (escBit(esc, f)) {
        BlockCache::Bytes hold;
        auto node = blk.escapedNode(*k, id, cache, &hold);
        if (!node) return std::unexpected(node.error());
        if (!*node) continue;
        dst.append(key);
        dst.append(**node);
      } else {
        dst.append(key);
        if (!scope.appendSlotNode(dst, static_cast<int>(f)) || scope.fellBack)
          return std::unexpected(ErrColReassemble);
      }
      count++;
    }
  }
  return {};
}

bool colOffsetsFitRecords(std::string_view arena, std::uint32_t used, const damageEndFn& damageEnd,
                          const colSegment& c) {
  if (c.offsB.size() < 4) return true;
  const std::uint64_t u = std::min<std::uint64_t>(used, arena.size());
  const auto damaged = [&](std::uint64_t off) -> std::optional<std::uint32_t> {
    if (!damageEnd || off > 0xFFFFFFFFu) return std::nullopt;
    return damageEnd(static_cast<std::uint32_t>(off));
  };
  // The end of the frame at a when it passes.
  const auto next = [&](std::uint32_t a) -> std::optional<std::uint64_t> {
    if (auto e = damaged(a)) {
      if (*e <= u) return *e;
      return std::nullopt;
    }
    if (std::uint64_t{a} + kFrameHeader > u) return std::nullopt;
    const std::uint32_t len = LoadU32(arena.data() + a + kOffFrameLen);
    const std::uint32_t flags = LoadU32(arena.data() + a + kOffFlags);
    if (len == 0 || len % 8 != 0 || std::uint64_t{a} + len > u || (flags & kFlagNotData)) return std::nullopt;
    return std::uint64_t{a} + len;
  };
  if (!next(c.offsetAt(0))) return false;
  auto e = next(c.offsetAt(c.rows() - 1));
  if (!e) return false;
  if (damaged(*e)) return true;
  if (u < *e + kFrameHeader) return false;
  return (LoadU32(arena.data() + *e + kOffFlags) & kFlagNotData) != 0;
}

base::Result<std::string_view> recordWireIn(const colNative* nat, bool colDamaged, std::string_view arena,
                                            std::uint32_t off, const Codec* segCodec, std::string& scratch) {
  const RecBody rb = recBody(arena, off, segCodec != nullptr ? segCodec : IdentityCodec());
  const std::uint32_t flags = LoadU32(arena.data() + off + kOffFlags);
  const bool remnant = (flags & kFlagColumnar) && !(flags & kFlagNotData);
  if (nat == nullptr) {
    if (colDamaged) return std::unexpected(ErrColPayloadBad);
    if (remnant) return std::unexpected(ErrColNoPayload);
    auto body = rb.codec->Decompress(scratch, rb.body);
    if (!body) return std::unexpected(body.error());
    if (body->data() != scratch.data()) scratch.assign(*body);
    return std::string_view(scratch);
  }
  auto row = nat->indexOf(off);
  if (!row) {
    if (remnant) return std::unexpected(ErrColNoRow);
    auto body = rb.codec->Decompress(scratch, rb.body);
    if (!body) return std::unexpected(body.error());
    if (body->data() != scratch.data()) scratch.assign(*body);
    return std::string_view(scratch);
  }
  // The remnant goes to a buffer of the thread's own: the record is built
  // in scratch.
  thread_local std::string buf;
  auto body = rb.codec->Decompress(buf, rb.body);
  if (!body) return std::unexpected(body.error());
  VELMAR_TRY(nat->spliceInto(*body, *row, scratch));
  return std::string_view(scratch);
}

}  // namespace rovel::collections
