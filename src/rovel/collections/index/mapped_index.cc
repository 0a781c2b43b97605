/*
 * Answers index probes straight from the bytes of a sidecar section, without decoding it as a
 * whole. parseMmapSidecar reads the directory into maps from attribute id to block offset.
 * probeOffsets then finds the block, searches its sorted keys or values for postings, and joins
 * these with the block's exception set into one set of record offsets. Larger decoded sets are
 * shared through a process-wide cache keyed by the index's serial and the posting's offset.
 * Damaged data mostly reads as a missing or empty result. The section's bytes must outlive the
 * index, which keeps only a view of them.
 */
#include "rovel/collections/index/mapped_index.h"

#include "rovel/collections/index/text_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>

#include "rovel/collections/index/attr_section.h"
#include "rovel/collections/index/composite.h"
#include "rovel/collections/index/mph.h"
#include "rovel/collections/index/ranges.h"

namespace rovel::collections {

namespace {

// Decoded sets of mapped sections, least recently used evicted first; the
// cost of an entry is its record's length (the decoded set is about as big).
class bitmapCache {
 public:
  // Each shard has its own lock, so threads that work on different shards do not wait for each
  // other. The low bits of a posting's offset pick the shard, as the serial sits in the upper half
  // of the key.
  static constexpr std::size_t kShards = 16;
  BitmapPtr get(std::uint64_t key) {
    shard& s = shards_[key % kShards];
    std::lock_guard<std::mutex> l(s.mu);
    auto it = s.at.find(key);
    if (it == s.at.end()) return nullptr;
    // splice moves the node to the front without invalidating its iterator, so the map needs no
    // update.
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    return it->second->value;
  }
  void put(std::uint64_t key, BitmapPtr v, std::int64_t cost) {
    shard& s = shards_[key % kShards];
    // Each shard gets a sixteenth of the budget: the default 256 MiB gives 16 MiB. A set that
    // costs more than this share is not cached at all.
    const std::int64_t part = limit_.load(std::memory_order_relaxed) / static_cast<std::int64_t>(kShards);
    if (cost > part) return;
    std::lock_guard<std::mutex> l(s.mu);
    // Two threads may decode the same posting at once. The first to arrive stays, and the other
    // caller keeps using its own copy.
    if (s.at.contains(key)) return;
    s.lru.push_front({key, std::move(v), cost});
    s.at[key] = s.lru.begin();
    s.cost += cost;
    // Evicts from the cold end. The new entry sits at the front and costs no more than the share,
    // so it survives its own insertion. Callers that hold an evicted set keep it alive through
    // their shared pointer.
    while (s.cost > part && !s.lru.empty()) {
      s.cost -= s.lru.back().cost;
      s.at.erase(s.lru.back().key);
      s.lru.pop_back();
    }
  }
  // Lowering the limit frees nothing by itself; a shard shrinks when a later put inserts into it.
  void setLimit(std::int64_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }

 private:
  struct entry {
    std::uint64_t key;
    BitmapPtr value;
    std::int64_t cost;
  };
  struct shard {
    std::mutex mu;  // guards the fields below
    std::list<entry> lru;
    absl::flat_hash_map<std::uint64_t, std::list<entry>::iterator> at;
    std::int64_t cost = 0;
  };
  shard shards_[kShards];
  std::atomic<std::int64_t> limit_{std::int64_t{256} << 20};
};

bitmapCache& cache() {
  // The cache is never destroyed, so it stays usable while other static objects are being torn
  // down.
  static bitmapCache* c = new bitmapCache();
  return *c;
}

std::atomic<std::uint64_t> nextSerial{1};

const BitmapPtr& emptySet() {
  // Shared by failed reads, so callers of bitmapAt can dereference the result without a null
  // check.
  static const BitmapPtr* e = new BitmapPtr(std::make_shared<Bitmap>());
  return *e;
}

base::Error archiveErr(std::string msg) { return base::Error::New("archive: " + std::move(msg)); }

}  // namespace

void setMappedBitmapCacheBudget(std::int64_t bytes) {
  // Zero or a negative budget is ignored and does not turn the cache off.
  if (bytes > 0) cache().setLimit(bytes);
}

// A string table inside the section: n strings, their n+1 prefix offsets at
// pref, their bitmap offsets at bms, their bytes from bytes on.
struct mmapSegIndex::table {
  std::uint32_t n = 0;
  std::uint64_t pref = 0, bms = 0, bytes = 0, end = 0;
};

// Two serials each: the postings are cached under the first, the
// differences allMinus derives from them under the second.
mmapSegIndex::mmapSegIndex() : serial_(nextSerial.fetch_add(2, std::memory_order_relaxed)) {}

namespace {

// The table of n strings whose prefix offsets begin at pref; none when it
// does not fit in d.
template <typename T>
std::optional<T> tableAt(std::string_view d, std::uint64_t pref, std::uint32_t n) {
  T t;
  // For n = 3 and pref = 100, the four prefix offsets take bytes 100 to 115, the bitmap offsets
  // start at 116 and the strings at 128. The last prefix offset is the total length of the
  // strings. The sums are made in 64 bits, so a damaged n cannot wrap them past the bounds checks.
  t.n = n;
  t.pref = pref;
  t.bms = pref + 4 * (std::uint64_t{n} + 1);
  t.bytes = t.bms + 4 * std::uint64_t{n};
  std::uint32_t last = 0;
  if (t.bytes > d.size() || !loadU32At(d, pref + 4 * std::uint64_t{n}, &last)) return std::nullopt;
  t.end = t.bytes + last;
  if (t.end > d.size()) return std::nullopt;
  return t;
}

// String i of table t; none when its prefix offsets are damaged.
template <typename T>
std::optional<std::string_view> keyAt(std::string_view d, const T& t, std::uint64_t i) {
  std::uint32_t a = 0, b = 0;
  if (!loadU32At(d, t.pref + 4 * i, &a) || !loadU32At(d, t.pref + 4 * (i + 1), &b) || a > b || t.bytes + b > t.end)
    return std::nullopt;
  return d.substr(t.bytes + a, b - a);
}

// The first string of t not less than s ([0, n]); a damaged string compares
// as the largest, which keeps the search inside the table.
template <typename T>
std::size_t lowerBound(std::string_view d, const T& t, std::string_view s) {
  std::size_t lo = 0, hi = t.n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto k = keyAt(d, t, mid);
    if (k && *k < s) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Returns the offset of the posting for s, not its position in the table. The lower bound is the
// only place s can be, so one comparison there settles it.
template <typename T>
std::optional<std::uint32_t> findIn(std::string_view d, const T& t, std::string_view s) {
  const std::size_t i = lowerBound(d, t, s);
  if (i >= t.n) return std::nullopt;
  auto k = keyAt(d, t, i);
  if (!k || *k != s) return std::nullopt;
  std::uint32_t off = 0;
  if (!loadU32At(d, t.bms + 4 * std::uint64_t{i}, &off)) return std::nullopt;
  return off;
}

}  // namespace

// A categorical block starts with the offsets of its exception set and of the set of posted
// records, then the key count at byte 8 and the key table from byte 12.
std::optional<mmapSegIndex::table> mmapSegIndex::catKeys(std::uint32_t block) const {
  std::uint32_t n = 0;
  if (!loadU32At(data, std::uint64_t{block} + 8, &n)) return std::nullopt;
  return tableAt<table>(data, std::uint64_t{block} + 12, n);
}

// The word behind the key table is either kExactMirrors, meaning the exact strings equal the keys
// and that table serves for both, or the string count of a second table that follows it.
std::optional<mmapSegIndex::table> mmapSegIndex::catExactRun(std::uint32_t block) const {
  auto keys = catKeys(block);
  if (!keys) return std::nullopt;
  std::uint32_t marker = 0;
  if (!loadU32At(data, keys->end, &marker)) return std::nullopt;
  if (marker == kExactMirrors) return keys;
  return tableAt<table>(data, keys->end + 4, marker);
}

// The filter lies behind the exact run. When the run mirrors the keys, only the 4-byte marker
// stands between the key table and the filter.
std::optional<std::uint64_t> mmapSegIndex::catBloomAt(std::uint32_t block) const {
  auto keys = catKeys(block);
  if (!keys) return std::nullopt;
  std::uint32_t marker = 0;
  if (!loadU32At(data, keys->end, &marker)) return std::nullopt;
  if (marker == kExactMirrors) return keys->end + 4;
  auto ex = catExactRun(block);
  if (!ex) return std::nullopt;
  return ex->end;
}

// Adds up the bytes that the hash tables (first) and the Bloom filters (second) take over all
// categorical blocks. A block whose filter cannot be located is left out.
std::pair<std::int64_t, std::int64_t> mmapSegIndex::sketchBreakdown() const {
  std::int64_t mph = 0, bloom = 0;
  for (const auto& [id, block] : catDir) {
    auto at = catBloomAt(block);
    std::uint32_t m = 0, len = 0;
    if (!at || !loadU32At(data, *at + 4, &m)) continue;
    // m counts bits: 1024 bits are 16 words or 128 bytes, and the two 4-byte fields in front bring
    // the filter to 136.
    const std::uint64_t words = std::uint64_t{m / 64} * 8;
    bloom += static_cast<std::int64_t>(8 + words);
    const std::uint64_t lenAt = *at + 8 + words;
    if (!loadU32At(data, lenAt, &len)) continue;
    std::uint32_t assigned = 0;
    if (len == 0 || lenAt + 4 + len > data.size() || !loadU32At(data, lenAt + 4, &assigned)) {
      // A missing or truncated hash is charged with just its 4-byte length field.
      mph += 4;
      continue;
    }
    mph += static_cast<std::int64_t>(4 + std::uint64_t{len} + 4 * std::uint64_t{assigned});
  }
  return {mph, bloom};
}

std::optional<std::uint32_t> mmapSegIndex::catFind(std::uint32_t block, std::string_view s) const {
  auto t = catKeys(block);
  if (!t) return std::nullopt;
  return findIn(data, *t, s);
}

std::optional<std::uint32_t> mmapSegIndex::catFindExact(std::uint32_t block, std::string_view s) const {
  auto t = catExactRun(block);
  if (!t) return std::nullopt;
  return findIn(data, *t, s);
}

// Goes from the string to a slot, from the slot to a key number, and from there to the key's
// posting offset. No result can mean an absent string, a block without a hash or damage, so it
// does not prove absence; catFindEq therefore falls back to the binary search.
std::optional<std::uint32_t> mmapSegIndex::catFindMPH(std::uint32_t block, std::string_view s) const {
  auto bloom = catBloomAt(block);
  std::uint32_t m = 0, len = 0;
  if (!bloom || !loadU32At(data, *bloom + 4, &m)) return std::nullopt;
  const std::uint64_t lenAt = *bloom + 8 + std::uint64_t{m / 64} * 8;
  if (!loadU32At(data, lenAt, &len) || len == 0) return std::nullopt;
  if (lenAt + 4 + len > data.size()) return std::nullopt;
  const std::string_view hash = data.substr(lenAt + 4, len);
  std::uint32_t assigned = 0;
  if (!loadU32At(hash, 0, &assigned)) return std::nullopt;
  auto slot = mphLookupBytes(hash, 0, s);
  if (!slot || *slot >= assigned) return std::nullopt;
  std::uint32_t k = 0;
  if (!loadU32At(data, lenAt + 4 + len + 4 * std::uint64_t{*slot}, &k)) return std::nullopt;
  auto t = catKeys(block);
  if (!t || k >= t->n) return std::nullopt;
  auto key = keyAt(data, *t, k);
  // A perfect hash can map a string outside its key set to a valid slot as well, so the key itself
  // has to be compared.
  if (!key || *key != s) return std::nullopt;
  std::uint32_t off = 0;
  if (!loadU32At(data, t->bms + 4 * std::uint64_t{k}, &off)) return std::nullopt;
  return off;
}

std::optional<std::uint32_t> mmapSegIndex::catFindEq(std::uint32_t block, std::string_view s) const {
  if (auto off = catFindMPH(block, s)) return off;
  return catFind(block, s);
}

// Returns the half-open range of key positions that start with prefix, found by two binary
// searches: one for the prefix and one for the smallest string after all its extensions. "ab" ends
// before "ac", and "a" followed by 0xFF ends before "b", because trailing 0xFF bytes cannot be
// incremented and are cut first.
std::pair<std::size_t, std::size_t> mmapSegIndex::catPrefixSpan(std::uint32_t block,
                                                                std::string_view prefix) const {
  auto t = catKeys(block);
  if (!t) return {0, 0};
  const std::size_t lo = lowerBound(data, *t, prefix);
  std::size_t last = prefix.size();
  while (last > 0 && static_cast<unsigned char>(prefix[last - 1]) == 0xFF) last--;
  // An empty prefix, or one made of 0xFF bytes alone, has no such successor, so the range runs to
  // the end of the table.
  if (last == 0) return {lo, t->n};
  std::string succ(prefix.substr(0, last));
  succ.back() = static_cast<char>(static_cast<unsigned char>(succ.back()) + 1);
  // Damaged keys can lead the second search to an earlier place than the first; the maximum keeps
  // hi - lo from going negative.
  return {lo, std::max(lo, lowerBound(data, *t, succ))};
}

constexpr std::uint32_t kMaxBloomProbes = 8;

// True means that none of the values is in the block. False means only that one may be, and it is
// also the answer for a missing or damaged filter, so the caller goes on to search. An empty value
// list gives true when the filter is sound.
bool mmapSegIndex::catBloomAllAbsent(std::uint32_t block, const std::vector<std::string>& values) const {
  auto at = catBloomAt(block);
  std::uint32_t k = 0, m = 0;
  if (!at || !loadU32At(data, *at, &k) || !loadU32At(data, *at + 4, &m) || k == 0 || m == 0) return false;
  // Filters are written with 1 to 8 probes; a larger count is damage, and
  // probing it would cost up to 2^32 steps per value.
  if (k > kMaxBloomProbes) return false;
  // m must be a power of two whose words lie inside the section.
  if ((m & (m - 1)) != 0 || *at + 8 + std::uint64_t{m / 64} * 8 > data.size() || m < 64) return false;
  for (const auto& v : values) {
    // One 64-bit hash supplies all probes: bit j is h1 + j * h2 modulo m, and the mask does the
    // modulo because m is a power of two. With m = 64, h1 = 70 and h2 = 3 the first three bits are
    // 6, 9 and 12.
    const std::uint64_t z = mix64(fnv64(v));
    const auto h1 = static_cast<std::uint32_t>(z);
    const auto h2 = static_cast<std::uint32_t>(z >> 32);
    bool all = true;
    for (std::uint32_t j = 0; j < k && all; j++) {
      const std::uint32_t bit = (h1 + j * h2) & (m - 1);
      std::uint64_t word = 0;
      if (!loadU64At(data, *at + 8 + std::uint64_t{bit / 64} * 8, &word)) return false;
      all = (word >> (bit % 64)) & 1;
    }
    // One value whose bits are all set may be present, and that is enough to rule out a claim of
    // absence for the list.
    if (all) return false;
  }
  return true;
}

namespace {

// The word and the three bits of x in a value filter of `words` words (a
// power of two). Equal values hash alike: 0 and -0 compare equal.
std::pair<std::size_t, std::uint64_t> valFilterBits(double x, std::size_t words) {
  const std::uint64_t z = mix64(x == 0 ? 0 : std::bit_cast<std::uint64_t>(x));
  // The bit positions come from the lowest 18 bits of the hash and the word from those above, so a
  // lookup reads a single word. The three positions may coincide, which only makes the filter less
  // selective.
  const std::uint64_t bits =
      (std::uint64_t{1} << (z & 63)) | (std::uint64_t{1} << ((z >> 6) & 63)) | (std::uint64_t{1} << ((z >> 12) & 63));
  return {static_cast<std::size_t>(z >> 18) & (words - 1), bits};
}

}  // namespace

bool mmapSegIndex::valFence::mayHold(double x) const {
  // Without a filter nothing is known, so any value may be present. With one, false is certain and
  // true is only a possibility.
  if (filter.empty()) return true;
  const auto [w, bits] = valFilterBits(x, filter.size());
  return (filter[w] & bits) == bits;
}

void mmapSegIndex::addValFences() {
  // The map is filled before the index is handed out, so fenceOf merely looks entries up and needs
  // no lock around the map. Attributes that share a block share one fence.
  for (const auto& [id, block] : valDir) fences_.try_emplace(block, std::make_unique<valFence>());
}

// Builds the fence of a block on first use and returns it, or null when the block has none. Only
// the first call's n counts, so callers must pass the count stored in the block.
const mmapSegIndex::valFence* mmapSegIndex::fenceOf(std::uint32_t block, std::uint32_t n) const {
  auto it = fences_.find(block);
  if (it == fences_.end()) return nullptr;
  valFence& f = *it->second;
  std::call_once(f.once, [&] {
    const std::uint64_t vals = std::uint64_t{block} + 12;
    // Blocks of up to kFenceStride values are searched directly, and a block that overruns the
    // section gets no fence.
    if (n <= kFenceStride || vals + 12 * std::uint64_t{n} > data.size()) return;
    std::vector<double> keys;
    keys.reserve((n + kFenceStride - 1) / kFenceStride);
    // Kept only beside fences, in the same pass: the values are then known
    // to be sound.
    std::vector<std::uint64_t> filter(std::bit_ceil((std::size_t{n} + 7) / 8));
    double prev = 0;
    for (std::uint32_t i = 0; i < n; i++) {
      std::uint64_t bits = 0;
      (void)loadU64At(data, vals + 8 * std::uint64_t{i}, &bits);
      const double v = std::bit_cast<double>(bits);
      if (std::isnan(v) || (i > 0 && !(prev < v))) return;  // damaged: no fence
      if (i % kFenceStride == 0) keys.push_back(v);
      // The filter has one word per eight values, rounded up to a power of two so that its size
      // can serve as a mask: 100 values need 13 words and get 16.
      const auto [w, b] = valFilterBits(v, filter.size());
      filter[w] |= b;
      prev = v;
    }
    // Lets an equality probe skip the join with the exception set when that set is empty.
    std::uint32_t excOff = 0;
    if (loadU32At(data, block, &excOff)) {
      Bitmap exc;
      orPosting(exc, excOff);
      f.excEmpty = exc.empty();
    }
    // Both are moved in only after the whole pass. An early return leaves f.keys empty, which is
    // how the last line recognises a block without a fence.
    f.keys = std::move(keys);
    f.filter = std::move(filter);
  });
  return f.keys.empty() ? nullptr : &f;
}

// Counts the values below x, or up to and including x when orEqual is set. For 1, 3, 5 and x = 3
// that is 1 without orEqual and 2 with it.
std::size_t mmapSegIndex::valPartition(std::uint32_t block, std::uint32_t n, double x, bool orEqual) const {
  return partitionIn(fenceOf(block, n), block, n, x, orEqual);
}

std::size_t mmapSegIndex::partitionIn(const valFence* f, std::uint32_t block, std::uint32_t n, double x,
                                      bool orEqual) const {
  const std::uint64_t vals = std::uint64_t{block} + 12;
  auto before = [&](double v) { return orEqual ? v <= x : v < x; };
  std::size_t lo = 0, hi = n;
  if (f != nullptr) {
    // Fence j holds the value at j * stride: the point lies after the last
    // fence before it and no later than the next fence.
    const std::size_t j = static_cast<std::size_t>(
        std::partition_point(f->keys.begin(), f->keys.end(), before) - f->keys.begin());
    // The first fence is the first value itself, so when it is not before the point, no value is.
    if (j == 0) return 0;
    // With j = 2, the value at the stride is before the point and the one at twice the stride is
    // not, which leaves positions stride + 1 to 2 * stride. The last group may be short, so hi is
    // capped at n.
    lo = (j - 1) * kFenceStride + 1;
    hi = std::min<std::size_t>(n, j * kFenceStride);
  }
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    std::uint64_t bits = 0;
    (void)loadU64At(data, vals + 8 * mid, &bits);
    if (before(std::bit_cast<double>(bits))) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::optional<std::uint32_t> mmapSegIndex::valFind(std::uint32_t block, double x) const {
  std::uint32_t n = 0;
  if (!loadU32At(data, std::uint64_t{block} + 8, &n)) return std::nullopt;
  const std::uint64_t vals = std::uint64_t{block} + 12;
  // Each value takes 12 bytes, 8 for the number and 4 for its posting offset. This check lets the
  // searches read any position below n.
  if (vals + 12 * std::uint64_t{n} > data.size()) return std::nullopt;
  return valFindIn(fenceOf(block, n), block, n, x);
}

std::optional<std::uint32_t> mmapSegIndex::valFindIn(const valFence* f, std::uint32_t block, std::uint32_t n,
                                                     double x) const {
  // NaN equals nothing, itself included, and would mislead the searches below.
  if (std::isnan(x)) return std::nullopt;
  const std::uint64_t vals = std::uint64_t{block} + 12;
  if (f != nullptr) {
    // A filter miss is final and saves the binary search.
    if (!f->mayHold(x)) return std::nullopt;
    // Strictly ascending: the only place x can be is where it would go.
    const std::size_t i = partitionIn(f, block, n, x, false);
    std::uint64_t bits = 0;
    if (i >= n || !loadU64At(data, vals + 8 * i, &bits) || std::bit_cast<double>(bits) != x) return std::nullopt;
    std::uint32_t off = 0;
    // The posting offsets form their own array behind the n values: with n = 3, the offset for
    // position 1 lies 28 bytes after vals.
    if (!loadU32At(data, vals + 8 * std::uint64_t{n} + 4 * i, &off)) return std::nullopt;
    return off;
  }
  // Without a fence the order of the values has not been verified. Comparing three ways stops at a
  // match and also notices a stored NaN, for which all three comparisons are false.
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    std::uint64_t bits = 0;
    (void)loadU64At(data, vals + 8 * mid, &bits);
    const double v = std::bit_cast<double>(bits);
    if (x < v) {
      hi = mid;
    } else if (x > v) {
      lo = mid + 1;
    } else if (x == v) {
      std::uint32_t off = 0;
      if (!loadU32At(data, vals + 8 * std::uint64_t{n} + 4 * mid, &off)) return std::nullopt;
      return off;
    } else {
      return std::nullopt;  // a NaN stored in a damaged section
    }
  }
  return std::nullopt;
}

// Returns the decoded posting at off, from the cache when it is there, and never null. A posting
// that cannot be read or decoded gives the shared empty set and is not cached.
BitmapPtr mmapSegIndex::bitmapAt(std::uint32_t off) const {
  // The serial in the upper 32 bits keeps equal offsets of different sections apart in the one
  // cache.
  const std::uint64_t key = (serial_ << 32) | off;
  if (BitmapPtr b = cache().get(key)) return b;
  cursor c(data, off);
  std::string_view bytes = c.bytes();
  if (c.failed()) return emptySet();
  auto bm = Bitmap::fromPortable(bytes);
  if (!bm) return emptySet();
  auto p = std::make_shared<const Bitmap>(std::move(*bm));
  // The extra 64 adds a fixed share for the entry itself, so that many tiny sets still use up the
  // budget.
  cache().put(key, p, static_cast<std::int64_t>(bytes.size()) + 64);
  return p;
}

namespace {

// A posting this small is read straight from the section: the shared
// cache's lock, lookup and recency update cost more than decoding it, and
// an equality probe reads one such posting in every segment.
constexpr std::size_t kDirectPostingBytes = 256;

}  // namespace

// No value means that the posting is large or its bytes cannot be read, and the caller should turn
// to bitmapAt. An undecodable small posting is already settled here.
std::optional<Bitmap> mmapSegIndex::smallPosting(std::uint32_t off) const {
  cursor c(data, off);
  const std::string_view bytes = c.bytes();
  if (c.failed() || bytes.size() > kDirectPostingBytes) return std::nullopt;
  auto bm = Bitmap::fromPortable(bytes);
  if (!bm) return Bitmap();  // reads as the empty set, as in bitmapAt
  return std::move(*bm);
}

// Returns a set of the caller's own, which it may change without touching the cached one.
Bitmap mmapSegIndex::postingAt(std::uint32_t off) const {
  if (auto b = smallPosting(off)) return std::move(*b);
  return *bitmapAt(off);
}

void mmapSegIndex::orPosting(Bitmap& into, std::uint32_t off) const {
  cursor c(data, off);
  const std::string_view bytes = c.bytes();
  if (c.failed()) return;  // the empty set
  if (bytes.size() <= kDirectPostingBytes) {
    // Reused between calls on a thread to spare an allocation, so it must be cleared before use;
    // it still holds the members of the last posting.
    thread_local std::vector<std::uint32_t> members;
    members.clear();
    if (Bitmap::appendPortableArrays(bytes, members)) {
      if (!members.empty()) into.orWith(Bitmap::fromSorted(members.data(), members.size()));
      return;
    }
  }
  // Reached by larger postings, and by small ones that appendPortableArrays does not accept.
  into.orWith(*bitmapAt(off));
}

// Picks a way by the number of postings: a single small one is decoded directly, fewer than 16 are
// joined from cached sets, and 16 or more are gathered through postingUnion.
Bitmap mmapSegIndex::unionAt(const std::vector<std::uint32_t>& offs) const {
  if (offs.size() == 1) {
    if (auto b = smallPosting(offs[0])) return std::move(*b);
  }
  // A few postings are joined from the cache, as one posting always is.
  constexpr std::size_t kInPlaceFrom = 16;
  if (offs.size() < kInPlaceFrom) {
    // Holds shared ownership while the union works on raw pointers, since another thread may evict
    // these sets from the cache meanwhile.
    std::vector<BitmapPtr> held;
    held.reserve(offs.size());
    for (auto o : offs) held.push_back(bitmapAt(o));
    return unionPostings(held.size(), [&](std::size_t i) { return held[i].get(); });
  }
  postingUnion u;
  for (auto o : offs) u.addMapped(*this, o);
  return u.take();
}

// Copies the members out of the section where appendPortableArrays can, and falls back to the
// cached set otherwise.
void postingUnion::addMapped(const mmapSegIndex& m, std::uint32_t off) {
  cursor c(m.data, off);
  const std::string_view bytes = c.bytes();
  if (c.failed()) return;  // reads as the empty set, as in bitmapAt
  if (!Bitmap::appendPortableArrays(bytes, members_)) add(m.bitmapAt(off));
}

void postingUnion::add(const Bitmap& b) {
  constexpr std::uint64_t kFew = 64;
  // A set with few members is copied into the list. Otherwise only its address is kept, so b must
  // stay alive and unchanged until take().
  if (!b.appendFewMembers(members_, kFew)) sets_.push_back(&b);
}

void postingUnion::add(BitmapPtr b) {
  sets_.push_back(b.get());
  // Keeps the set alive until take(), because sets_ holds only a raw pointer to it. The address is
  // taken before the move, which empties b.
  held_.push_back(std::move(b));
}

Bitmap postingUnion::take() {
  // Members of several postings arrive as runs that may overlap, while fromSorted needs ascending
  // input. The check spares the sort when the runs happen to be in order, and the next line drops
  // the repeats.
  if (!std::is_sorted(members_.begin(), members_.end())) std::sort(members_.begin(), members_.end());
  members_.erase(std::unique(members_.begin(), members_.end()), members_.end());
  Bitmap out = Bitmap::fromSorted(members_.data(), members_.size());
  if (!sets_.empty()) out.orWith(unionPostings(sets_.size(), [&](std::size_t i) { return sets_[i]; }));
  // Leaves the object empty and ready for another union. This has to wait until the join is done,
  // as held_ owns some of the sets.
  members_.clear();
  sets_.clear();
  held_.clear();
  return out;
}

// Returns all records except those of the posting at off. Without an offset there is nothing to
// take away, so a != probe for a value that the block lacks returns all records.
Bitmap mmapSegIndex::allMinus(std::optional<std::uint32_t> off) const {
  const BitmapPtr all = bitmapAt(allOff);
  if (!off) return *all;
  // The section never changes, so neither does the difference: a repeated
  // absent or != probe (a top-k's count of the records without a number
  // asks one of every segment) copies what is left instead of taking it
  // again member by member.
  const std::uint64_t key = ((serial_ + 1) << 32) | *off;
  if (BitmapPtr b = cache().get(key)) return *b;
  Bitmap left = *all;
  left.andNotWith(*bitmapAt(*off));
  auto d = std::make_shared<const Bitmap>(std::move(left));
  // Charged at two bytes per member plus 64: a difference of 1000 records costs 2064.
  cache().put(key, d, static_cast<std::int64_t>(d->cardinality() * 2) + 64);
  return *d;
}

Bitmap mmapSegIndex::allOffsets() const { return *bitmapAt(allOff); }

std::uint64_t mmapSegIndex::recordCount() const {
  // nrec_ holds the count plus one, so 0 can mean "not computed yet" even when the section has no
  // records. Threads that race here compute and store the same number.
  const std::uint64_t n = nrec_.load(std::memory_order_acquire);
  if (n > 0) return n - 1;
  const std::uint64_t c = bitmapAt(allOff)->cardinality();
  nrec_.store(c + 1, std::memory_order_release);
  return c;
}

// ---- text blocks ----

std::optional<std::uint32_t> mmapSegIndex::textBlock(std::string_view key) const {
  // parseMmapSidecar accepts at most 256 text indexes, which bounds this linear scan.
  for (const auto& t : texts)
    if (t.key == key) return t.off;
  return std::nullopt;
}

// Reads the token count of a text block, or 0 when the block does not fit. Behind the exception
// offset and the count come n + 1 token starts, two arrays of n words and the token bytes, which
// begin at 12 + 12n.
std::uint32_t mmapSegIndex::textCount(std::uint32_t block) const {
  std::uint32_t n = 0;
  if (!loadU32At(data, std::uint64_t{block} + 4, &n)) return 0;
  // The three tables and the token bytes' end must lie inside the section.
  if (std::uint64_t{block} + 12 + 12 * std::uint64_t{n} > data.size()) return 0;
  return n;
}

// Returns the text of token i, or an empty view when i is out of range or the starts are damaged.
std::string_view mmapSegIndex::textTok(std::uint32_t block, std::uint32_t i) const {
  const std::uint32_t n = textCount(block);
  if (i >= n) return {};
  std::uint32_t a = 0, b = 0, total = 0;
  const std::uint64_t starts = std::uint64_t{block} + 8;
  if (!loadU32At(data, starts + 4 * std::uint64_t{i}, &a) || !loadU32At(data, starts + 4 * std::uint64_t{i + 1}, &b) ||
      !loadU32At(data, starts + 4 * std::uint64_t{n}, &total))
    return {};
  const std::uint64_t bytesAt = std::uint64_t{block} + 12 + 12 * std::uint64_t{n};
  if (a > b || b > total || bytesAt + total > data.size()) return {};
  return data.substr(bytesAt + a, b - a);
}

// Reads word j of one of the two arrays behind the token starts: field 0 holds posting offsets and
// field 1 counts. With n = 3, field 1 of token 2 is at block + 44.
std::uint32_t mmapSegIndex::textField(std::uint32_t block, int field, std::uint32_t j) const {
  const std::uint32_t n = textCount(block);
  std::uint32_t v = 0;
  if (j >= n) return 0;
  const std::uint64_t at = std::uint64_t{block} + 12 + 4 * std::uint64_t{n} + 4 * std::uint64_t{n} * field + 4 * std::uint64_t{j};
  (void)loadU32At(data, at, &v);
  return v;
}

std::uint32_t mmapSegIndex::textLowerBound(std::uint32_t block, std::string_view tok) const {
  std::uint32_t lo = 0, hi = textCount(block);
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (textTok(block, mid) < tok) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Returns a half-open range of token positions. An exact search yields one position or an empty
// range at the place where tok would go.
std::pair<std::uint32_t, std::uint32_t> mmapSegIndex::textSpan(std::uint32_t block, std::string_view tok,
                                                               bool prefix) const {
  const std::uint32_t n = textCount(block);
  const std::uint32_t lo = textLowerBound(block, tok);
  if (!prefix) return {lo, lo < n && textTok(block, lo) == tok ? lo + 1 : lo};
  // Tokens are sorted, so those that share the prefix stand together from the lower bound on.
  std::uint32_t hi = lo;
  while (hi < n && textTok(block, hi).starts_with(tok)) hi++;
  return {lo, hi};
}

namespace {

// Presents a mapped section to the evaluators textOffsetsOf and textEstimateOf. It holds only a
// reference, so it must not outlive the index.
class mappedTextSource final : public textSource {
 public:
  explicit mappedTextSource(const mmapSegIndex& ix) : ix_(ix) {}
  bool has(std::string_view key) const override { return ix_.textBlock(key).has_value(); }
  Bitmap reqOffsets(const std::vector<std::string>& keys, std::string_view tok, bool prefix) const override {
    std::vector<BitmapPtr> sets;
    forEach(keys, tok, prefix, [&](std::uint32_t block, std::uint32_t j) {
      sets.push_back(ix_.bitmapAt(ix_.textField(block, 0, j)));
    });
    return unionPostings(sets.size(), [&](std::size_t i) { return sets[i].get(); });
  }
  double reqCount(const std::vector<std::string>& keys, std::string_view tok, bool prefix) const override {
    double n = 0;
    // Adds up the stored counts without decoding a posting. A record that matches through several
    // tokens or keys can be counted more than once, so the sum is an estimate.
    forEach(keys, tok, prefix, [&](std::uint32_t block, std::uint32_t j) { n += ix_.textField(block, 1, j); });
    return n;
  }
  Bitmap excOf(std::string_view key) const override {
    auto b = excBitmap(key);
    return b ? *b : Bitmap();
  }
  double excCount(std::string_view key) const override {
    auto b = excBitmap(key);
    return b ? static_cast<double>(b->cardinality()) : 0;
  }
  Bitmap allRecords() const override { return ix_.allOffsets(); }

 private:
  // Null stands for a missing text index or an unreadable offset; the callers turn it into an
  // empty set or a count of 0.
  BitmapPtr excBitmap(std::string_view key) const {
    auto block = ix_.textBlock(key);
    std::uint32_t off = 0;
    if (!block || !loadU32At(ix_.data, *block, &off)) return nullptr;
    return ix_.bitmapAt(off);
  }
  template <typename Fn>
  void forEach(const std::vector<std::string>& keys, std::string_view tok, bool prefix, Fn&& fn) const {
    // Keys without a text block here are skipped, so the result speaks only for the keys that the
    // section covers.
    for (const auto& k : keys) {
      auto block = ix_.textBlock(k);
      if (!block) continue;
      auto [lo, hi] = ix_.textSpan(*block, tok, prefix);
      for (std::uint32_t j = lo; j < hi; j++) fn(*block, j);
    }
  }
  const mmapSegIndex& ix_;
};

}  // namespace

Bitmap mmapSegIndex::textOffsets(const textUsable& u) const { return textOffsetsOf(mappedTextSource(*this), u); }

double mmapSegIndex::textEstimate(const usableProbe& p) const {
  if (!p.text) return kNoEstimate;
  return textEstimateOf(mappedTextSource(*this), *p.text);
}

// Tells whether this section can answer p by itself. A text probe needs a block for each of its
// keys, and a component-only attribute has no block of its own.
bool mmapSegIndex::coversProbe(const usableProbe& p) const {
  if (p.text) {
    for (const auto& k : p.text->keys)
      if (!textBlock(k)) return false;
    return true;
  }
  if (p.compOnly) return false;
  return p.cat ? catDir.contains(p.attrID) : valDir.contains(p.attrID);
}

const segStats* mmapSegIndex::statsFor(const usableProbe& p) const {
  if (p.compOnly || p.text) return nullptr;
  const auto& m = p.cat ? catStats : valStats;
  // The pointer refers into the index's own map, so it is good for as long as the index lives.
  auto it = m.find(p.attrID);
  return it == m.end() ? nullptr : &it->second;
}

bool mmapSegIndex::bloomAbsent(const usableProbe& p) const {
  // The filter knows about whole values only, so it can settle == and in but not a prefix, a range
  // or a negation.
  if (!p.cat || p.compOnly || p.text || (p.op != "==" && p.op != "in")) return false;
  auto it = catDir.find(p.attrID);
  return it != catDir.end() && catBloomAllAbsent(it->second, p.svals);
}

// Counts the distinct keys under the prefix, not the records that carry them.
std::optional<std::size_t> mmapSegIndex::prefixKeyCount(const usableProbe& p) const {
  if (!p.cat || p.svals.size() != 1) return std::nullopt;
  auto it = catDir.find(p.attrID);
  if (it == catDir.end()) return std::nullopt;
  auto [lo, hi] = catPrefixSpan(it->second, p.svals[0]);
  return hi - lo;
}

// Returns the offsets of the records that may satisfy p. A component-only probe cannot narrow
// anything and returns all records. An attribute without a block gives the empty set, just like a
// value without matches; coversProbe tells the two apart.
Bitmap mmapSegIndex::probeOffsets(const usableProbe& p) const {
  if (p.compOnly) return allOffsets();
  if (p.text) return textOffsets(*p.text);
  std::uint32_t block = 0;
  if (p.cat) {
    auto it = catDir.find(p.attrID);
    if (it == catDir.end()) return Bitmap();
    block = it->second;
  } else {
    auto it = valDir.find(p.attrID);
    if (it == valDir.end()) return Bitmap();
    block = it->second;
  }
  std::uint32_t excOff = 0, postedOff = 0;
  if (!loadU32At(data, block, &excOff) || !loadU32At(data, std::uint64_t{block} + 4, &postedOff)) return Bitmap();
  // The exception set is joined to the positive answers, even when no posting matched, so its
  // records remain candidates.
  auto withExc = [&](Bitmap b) {
    orPosting(b, excOff);
    return b;
  };
  if (p.op == "present") return withExc(*bitmapAt(postedOff));
  if (p.op == "absent") return allMinus(postedOff);
  if (p.cat) {
    const std::string_view first = p.svals.empty() ? std::string_view() : std::string_view(p.svals[0]);
    if (p.op == "==" || p.op == "in") {
      // When the filter excludes all values, only the exceptions remain and the key table is not
      // searched.
      if (catBloomAllAbsent(block, p.svals)) return withExc(Bitmap());
      std::vector<std::uint32_t> offs;
      for (const auto& v : p.svals) {
        if (auto o = catFindEq(block, v)) offs.push_back(*o);
      }
      return withExc(unionAt(offs));
    }
    // Subtraction keeps whatever is not in the posting, so no exception set is joined here.
    if (p.op == "!=") return allMinus(p.svals.empty() ? std::nullopt : catFindEq(block, first));
    if (p.op == "is") {
      // is and isnt search the exact run, whereas == and != search the key table. Both use the
      // same table when the run mirrors the keys.
      auto o = p.svals.empty() ? std::nullopt : catFindExact(block, first);
      return withExc(o ? *bitmapAt(*o) : Bitmap());
    }
    if (p.op == "isnt") return allMinus(p.svals.empty() ? std::nullopt : catFindExact(block, first));
    if (p.op == "prefix") {
      if (p.svals.size() != 1) return Bitmap();
      auto t = catKeys(block);
      if (!t) return Bitmap();
      auto [lo, hi] = catPrefixSpan(block, first);
      // When the prefix covers all keys, the set of posted records already is the union, so the
      // postings need not be joined one by one.
      if (lo == 0 && hi == t->n) return withExc(*bitmapAt(postedOff));
      std::vector<std::uint32_t> offs;
      for (std::size_t i = lo; i < hi; i++) {
        std::uint32_t o = 0;
        if (loadU32At(data, t->bms + 4 * std::uint64_t{i}, &o)) offs.push_back(o);
      }
      return withExc(unionAt(offs));
    }
    return Bitmap();
  }
  std::uint32_t n = 0;
  if (!loadU32At(data, std::uint64_t{block} + 8, &n)) return Bitmap();
  const std::uint64_t vals = std::uint64_t{block} + 12;
  if (vals + 12 * std::uint64_t{n} > data.size()) return Bitmap();
  if (isRangeOp(p.op)) {
    // For the values 1, 3, 5, below(3) is 1 and atOrBelow(3) is 2. With these two counts rangeSpan
    // can place an inclusive or an exclusive bound and return a half-open span of positions.
    auto below = [&](double x) { return valPartition(block, n, x, false); };
    auto atOrBelow = [&](double x) { return valPartition(block, n, x, true); };
    auto [lo, hi] = rangeSpan(n, below, atOrBelow, p);
    std::vector<std::uint32_t> offs;
    for (std::size_t i = lo; i < hi && i < n; i++) {
      std::uint32_t o = 0;
      if (loadU32At(data, vals + 8 * std::uint64_t{n} + 4 * i, &o)) offs.push_back(o);
    }
    return withExc(unionAt(offs));
  }
  if (p.op == "==" && p.fvals.size() == 1) {
    // The common point probe: one posting or none, with no list to hold it.
    const valFence* f = fenceOf(block, n);
    auto o = valFindIn(f, block, n, p.fvals[0]);
    Bitmap b = o ? postingAt(*o) : Bitmap();
    // With a fence, an empty exception set is already known, so reading and joining it again is
    // skipped.
    if (f != nullptr && f->excEmpty) return b;
    return withExc(std::move(b));
  }
  // Fetched once, so that a list of values does not repeat the lookup for each of them.
  const valFence* fence = fenceOf(block, n);
  if (p.op == "==" || p.op == "in") {
    std::vector<std::uint32_t> offs;
    for (double x : p.fvals) {
      if (auto o = valFindIn(fence, block, n, x)) offs.push_back(*o);
    }
    return withExc(unionAt(offs));
  }
  if (p.op == "!=") return allMinus(p.fvals.empty() ? std::nullopt : valFindIn(fence, block, n, p.fvals[0]));
  return Bitmap();
}

// Chooses the composite whose tuple uses the most probes and looks that tuple up. On a tie the
// earlier composite stays, as the comparison is strict. A single probe, or a section without
// composites, gives no match.
std::optional<compositeMatch> mmapSegIndex::compositeMatchOf(const probeList& probes) const {
  if (comps.empty() || probes.size() < 2) return std::nullopt;
  const mmapComposite* best = nullptr;
  std::optional<tupleKey> bestKey;
  for (const auto& c : comps) {
    auto tk = compositeTupleKey(probes, c.spec);
    if (tk && (!bestKey || tk->used.size() > bestKey->used.size())) {
      best = &c;
      bestKey = std::move(tk);
    }
  }
  if (best == nullptr) return std::nullopt;
  compositeMatch m;
  m.spec = &best->spec;
  std::uint64_t excN = 0;
  std::uint32_t excOff = 0, n = 0;
  // A composite block holds the exception offset, a 64-bit exception count at byte 4, the tuple
  // count at byte 12 and the tuple table from byte 16.
  if (loadU32At(data, best->off, &excOff) && loadU64At(data, std::uint64_t{best->off} + 4, &excN) &&
      loadU32At(data, std::uint64_t{best->off} + 12, &n)) {
    if (auto t = tableAt<table>(data, std::uint64_t{best->off} + 16, n)) {
      // post stays unset when the tuple is not in the table.
      if (auto o = findIn(data, *t, bestKey->key)) m.post = bitmapAt(*o);
    }
  }
  m.excN = excN;
  if (excN > 0) m.exc = bitmapAt(excOff);
  // With no exceptions and all probes used, the tuple alone answers the whole list. The size of
  // used must be read before the next line moves it away.
  m.certainWin = excN == 0 && bestKey->used.size() == probes.size();
  m.used = std::move(bestKey->used);
  return m;
}

std::optional<Bitmap> mmapSegIndex::candidateOffsets(const probeList& probes) const {
  return indexCandidateOffsets(*this, probes);
}
std::optional<Bitmap> mmapSegIndex::candidateOffsetsGroups(const probeGroups& groups) const {
  return indexCandidateOffsetsGroups(*this, groups);
}
compositeChoice mmapSegIndex::compositeCandidates(const probeList& probes) const {
  return indexCompositeCandidates(*this, probes);
}
bool mmapSegIndex::covers(const probeList& probes) const { return indexCovers(*this, probes); }
bool mmapSegIndex::coversGroups(const probeGroups& groups) const {
  // An empty list of groups counts as covered.
  for (const auto& g : groups) {
    if (!indexCovers(*this, g)) return false;
  }
  return true;
}
double mmapSegIndex::estCandidates(const usableProbe& p) const { return indexEstCandidates(*this, p); }
bool mmapSegIndex::skipsPrefix(const probeList& probes) const { return indexSkipsPrefix(*this, probes); }

// Passes the exact strings of an attribute to visit in table order until it returns false. The
// result is false only if visit stopped the walk; a missing attribute or damage ends it with true,
// so true does not prove that all strings were seen.
bool mmapSegIndex::catCanonicalValues(std::uint32_t id,
                                      const std::function<bool(std::string_view)>& visit) const {
  auto it = catDir.find(id);
  if (it == catDir.end()) return true;
  auto t = catExactRun(it->second);
  if (!t) return true;
  for (std::uint32_t i = 0; i < t->n; i++) {
    auto k = keyAt(data, *t, i);
    if (!k) return true;
    if (!visit(*k)) return false;
  }
  return true;
}

// Counts the records posted under the exact string, leaving the exception set out. No value means
// that the attribute or the string was not found.
std::optional<std::uint64_t> mmapSegIndex::catValueCount(std::uint32_t id, std::string_view value) const {
  auto it = catDir.find(id);
  if (it == catDir.end()) return std::nullopt;
  auto o = catFindExact(it->second, value);
  if (!o) return std::nullopt;
  return bitmapAt(*o)->cardinality();
}

// Checks the header, then reads the directory it points to. The result refers to section without
// copying it. Key tables and postings are not examined here; the methods that read them do so as
// they go.
base::Result<std::unique_ptr<mmapSegIndex>> parseMmapSidecar(std::string_view section) {
  cursor h(section);
  if (h.u32() != kAttrSectionMagic) return std::unexpected(archiveErr("bad sidecar magic"));
  const std::uint16_t version = h.u16();
  if (h.failed()) return std::unexpected(archiveErr("bad sidecar magic"));
  if (version < kAttrSectionOldest || version > kAttrSectionVersion)
    return std::unexpected(archiveErr("unsupported sidecar version " + std::to_string(version)));
  const std::uint32_t dirOff = h.u32();
  VELMAR_TRY(h.status());
  auto ix = std::make_unique<mmapSegIndex>();
  ix->version = version;
  ix->data = section;
  cursor c(section, dirOff);
  ix->upto = c.u32();
  ix->specGen = c.u64();
  ix->allOff = c.u32();
  // The categorical directory comes first and the value directory follows in the same layout, so
  // one loop reads both. Testing c.failed() at each entry keeps a damaged count from running on
  // past the end of the section.
  for (auto* dir : {&ix->catDir, &ix->valDir}) {
    auto& stats = dir == &ix->catDir ? ix->catStats : ix->valStats;
    const std::uint32_t n = c.u32();
    for (std::uint32_t i = 0; i < n && !c.failed(); i++) {
      const std::uint32_t id = c.u32();
      const std::uint32_t block = c.u32();
      const std::uint32_t statsOff = c.u32();
      if (c.failed()) break;
      (*dir)[id] = block;
      // A damaged record leaves the attribute without statistics.
      if (auto s = readSegStats(section, statsOff)) {
        stats[id] = std::move(*s);
      } else {
        stats.erase(id);
      }
    }
  }
  // Sections older than version 11 have no composite directory and those older than 13 no text
  // directory, so these parts are read only when the version promises them.
  if (version >= 11) {
    const std::uint32_t n = c.u32();
    if (n > 1024) return std::unexpected(archiveErr("corrupt sidecar: " + std::to_string(n) + " composites"));
    for (std::uint32_t i = 0; i < n && !c.failed(); i++) {
      const std::uint32_t k = c.u32();
      if (c.failed()) break;
      if (k < 2 || k > 8)
        return std::unexpected(archiveErr("corrupt sidecar: composite of " + std::to_string(k) + " attributes"));
      mmapComposite mc;
      for (std::uint32_t j = 0; j < k; j++) {
        const std::uint32_t id = c.u32();
        // The composite's key is built from the raw four bytes of each id in component order, so
        // the same ids in another order give another key.
        mc.spec.ids.push_back(id);
        char b[4];
        std::memcpy(b, &id, 4);
        mc.spec.key.append(b, 4);
      }
      const std::uint32_t mask = c.u32();
      // Bit j of the mask marks component j as categorical: a mask of 5 over three components
      // gives true, false, true.
      for (std::uint32_t j = 0; j < k; j++) mc.spec.cats.push_back(j < 32 && ((mask >> j) & 1));
      mc.off = c.u32();
      ix->comps.push_back(std::move(mc));
    }
  }
  if (version >= 13 && !c.failed()) {
    const std::uint32_t n = c.u32();
    if (n > 256) {
      return std::unexpected(base::Error::Wrap(
          "archive: corrupt sidecar text directory",
          base::Error::New("archive: corrupt sidecar: " + std::to_string(n) + " text indexes")));
    }
    for (std::uint32_t i = 0; i < n && !c.failed(); i++) {
      mmapText t;
      t.key = std::string(c.bytes());
      t.off = c.u32();
      ix->texts.push_back(std::move(t));
    }
    if (c.failed()) return std::unexpected(base::Error::Wrap("archive: corrupt sidecar text directory", c.status().error()));
  }
  // The loops above merely stop when the cursor fails, so a truncated directory is turned into an
  // error here.
  if (c.failed()) return std::unexpected(base::Error::Wrap("archive: corrupt sidecar directory", c.status().error()));
  // Needs the complete value directory, and must run before any probe asks for a fence.
  ix->addValFences();
  return ix;
}

// Compares sorted copies, so order does not matter but repeats do: {1, 1, 2} and {1, 2, 2} differ.
bool sameIDSet(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::uint32_t> x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

// Tells whether the section holds at least what spec asks for; anything beyond that is ignored.
// Attributes are matched by id and kind, text indexes by key.
bool mmapSegIndex::coversSpec(const indexSpec& spec) const {
  for (std::uint32_t id : spec.catIDs)
    if (!catDir.contains(id)) return false;
  for (std::uint32_t id : spec.valIDs)
    if (!valDir.contains(id)) return false;
  for (const auto& want : spec.comps) {
    bool found = false;
    // Composites match by their ids alone, whatever the component order or kinds, so one for (A,
    // B) also satisfies a spec that wants (B, A).
    for (const auto& have : comps) found = found || sameIDSet(have.spec.ids, want.ids);
    if (!found) return false;
  }
  for (const auto& want : spec.texts) {
    bool found = false;
    for (const auto& have : texts) found = found || have.key == want.key;
    if (!found) return false;
  }
  return true;
}

}  // namespace rovel::collections
