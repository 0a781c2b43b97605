// The run-time parts of a join shared by the serial walk and the parallel
// lanes: the loaded stages, the output-row sinks and the depth-first walk.
// Internal to the join engine.
//
// Threads: stages are read-only once loaded (save the atomic matched flags of
// a preserved build side); each walk belongs to one task.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>
#include <fmt/format.h>

#include "rovel/db/join/join.h"
#include "rovel/db/join/join_band.h"
#include "rovel/db/join/join_compile.h"
#include "rovel/db/join/join_row.h"
#include "rovel/db/join/join_spec.h"

namespace rovel::db {

using rowList = std::vector<const joinRow*>;
// A hashed stage's bucket: most hold one row, which takes no allocation.
using bucketRows = absl::InlinedVector<const joinRow*, 1>;

// Takes one encoded output row, valid during the call only.
using JoinWireConsumer = std::function<bool(std::string_view row)>;
struct joinColumnsOut;
class columnFiller;
// What a run hands its rows to: decoded composite records, encoded records,
// or rows of column values (join_columns.h).
struct joinOutput {
  const JoinConsumer* records = nullptr;
  const JoinWireConsumer* wire = nullptr;
  const joinColumnsOut* columns = nullptr;
  // Record texts: each row written as its composite record's text, with
  // private names when textPrivate.
  const JoinWireConsumer* text = nullptr;
  bool textPrivate = false;
  // Set by the run for `columns`: the columns compiled against its plan.
  const columnFiller* filler = nullptr;
};

// The steps of keyHash, shared with plainKey, which hashes the words as it
// makes them.
inline uint64_t keyHashStart(size_t len) {
  return 0x9e3779b97f4a7c15ull ^ (static_cast<uint64_t>(len) * 0xff51afd7ed558ccdull);
}
inline uint64_t keyHashWord(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 31);
}
inline uint64_t keyHashEnd(uint64_t h) {
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

// The hash of a key's bytes, a word at a time (the last one zero-padded);
// the probe index's own, so that a probe's key made on the stack (plainKey)
// hashes as the held key it must meet.
inline uint64_t keyHash(std::string_view k) {
  uint64_t h = keyHashStart(k.size());
  size_t i = 0;
  for (; i + 8 <= k.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, k.data() + i, 8);
    h = keyHashWord(h, w);
  }
  if (i < k.size()) {
    uint64_t w = 0;
    std::memcpy(&w, k.data() + i, k.size() - i);
    h = keyHashWord(h, w);
  }
  return keyHashEnd(h);
}

// The key bytes of a string whose every byte is ASCII above 0x01, as
// appendKeyString writes them ('s', then the string with A-Z lowered), made
// in a buffer on the stack eight bytes at a time: the common probe key costs
// neither a byte loop nor a write into the walk's key string.
class plainKey {
 public:
  static constexpr size_t kMax = 64;  // key bytes, the 's' included

  // False when str is too long or holds a byte that appendKeyString would
  // not write as itself lowered (0x00, 0x01, past ASCII).
  bool make(std::string_view str) {
    n_ = str.size() + 1;
    if (n_ > kMax) return false;
    const size_t words = (n_ + 7) / 8;
    // The tail is padded with 'a', a byte every check passes, then zeroed
    // in the last word for the hash, which reads the key as zero-padded
    // words (no call to clear it).
    static_assert(std::endian::native == std::endian::little);
    const size_t tail = n_ - 8 * (words - 1);
    const uint64_t keep = tail == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * tail)) - 1;
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t high = 0x8080808080808080ull;
    constexpr uint64_t pad = 'a' * ones;
    const char* src = str.data();
    const size_t len = str.size();
    uint64_t h = keyHashStart(n_);
    for (size_t i = 0; i < words; ++i) {
      // Word i of 's' + str is str[8i - 1, 8i + 7), read from str itself
      // (not from bytes just copied into b_, whose narrower stores a wide
      // load would wait for).
      uint64_t w;
      if (len < 8) {
        char shortKey[8];
        std::memset(shortKey, 'a', 8);
        shortKey[0] = 's';
        std::memcpy(shortKey + 1, src, len);
        std::memcpy(&w, shortKey, 8);
      } else if (i == 0) {
        std::memcpy(&w, src, 8);
        w = (w << 8) | uint64_t{'s'};
      } else if (8 * i + 7 <= len) {
        std::memcpy(&w, src + 8 * i - 1, 8);
      } else {
        // The last r bytes of str, from the word that ends where str ends.
        const size_t r = n_ - 8 * i;  // 1 to 7
        std::memcpy(&w, src + len - 8, 8);
        w = (w >> (8 * (8 - r))) | (pad << (8 * r));
      }
      if ((w & high) != 0) return false;
      // A byte below 2 (exact for words without high bits).
      if (((w - 2 * ones) & ~w & high) != 0) return false;
      // No byte is above 0x7f, so these sums carry into no other byte.
      const uint64_t atLeastA = (w + (0x80 - 'A') * ones) & high;
      const uint64_t pastZ = (w + (0x80 - 'Z' - 1) * ones) & high;
      w |= (atLeastA & ~pastZ) >> 2;
      if (i + 1 == words) w &= keep;
      std::memcpy(b_ + 8 * i, &w, 8);
      h = keyHashWord(h, w);
    }
    hash_ = keyHashEnd(h);
    return true;
  }
  std::string_view view() const { return {b_, n_}; }
  // keyHash(view()), made with the key.
  uint64_t hash() const { return hash_; }

 private:
  alignas(8) char b_[kMax];
  size_t n_ = 0;
  uint64_t hash_ = 0;
};

// A probe index over a loaded stage's buckets, built once they are all in.
// The slots are four bytes each (a tag from the hash's high bits beside the
// place of the key's entry), so that 10,000 keys take 64 KiB of slots and a
// probe walks them in cache; a key is compared only where its tag matches.
// An entry in the pool holds the bucket's rows (its single row itself) just
// before the key bytes, so that a match reads one more place, not three.
// Read-only once built; empty until then (probes then ask the map).
class bucketIndex {
 public:
  using rows = std::span<const joinRow* const>;
  // The map build takes when given nothing else (`build({})`).
  using bucketMap = absl::flat_hash_map<std::string, rowList>;

  // The bytes build takes for these buckets (a map of key bytes to rows,
  // each held in a contiguous list: data() and size()).
  template <typename Map>
  static int64_t bytesFor(const Map& buckets) {
    size_t lists = 0;
    for (const auto& node : buckets) lists += node.second.size() != 1;
    return static_cast<int64_t>(capacityFor(buckets.size()) * sizeof(uint32_t) + poolUnits(buckets) * kUnit +
                                lists * sizeof(rows));
  }
  // hashMask narrows the hashes, for tests that force keys onto one tag or
  // one start place (0: every key on one chain). Builds nothing (probes
  // then ask the map) when the pool would leave the tag too few bits. The
  // buckets' lists must stay where they are while the index is used.
  template <typename Map = bucketMap>
  void build(const Map& buckets, uint64_t hashMask = ~uint64_t{0}) {
    slots_.clear();
    pool_.reset();
    lists_.clear();
    singles_ = 0;
    hashMask_ = hashMask;
    const size_t units = poolUnits(buckets);
    if (units >= (size_t{1} << kMaxPlaceBits)) return;
    size_t lists = 0;
    for (const auto& node : buckets) lists += node.second.size() != 1;
    lists_.reserve(lists);  // never moves once entries point into it
    placeBits_ = static_cast<uint32_t>(std::bit_width(units));
    pool_ = std::make_unique<std::byte[]>(units * kUnit);  // zeroed: the keys' padding
    const size_t cap = capacityFor(buckets.size());
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    size_t at = 1;  // unit 0 holds no entry, so that a slot of 0 is empty
    for (const auto& node : buckets) {
      const uint64_t h = hashOf(node.first);
      size_t s = h & mask_;
      while (slots_[s] != 0) s = (s + 1) & mask_;
      slots_[s] = tagOf(h) | static_cast<uint32_t>(at);
      entry* e = new (pool_.get() + at * kUnit) entry{};
      e->len = static_cast<uint32_t>(node.first.size());
      if (node.second.size() == 1) {
        e->row = node.second[0];
        e->ord = singles_++;
      } else {
        lists_.emplace_back(node.second.data(), node.second.size());
        e->list = &lists_.back();
      }
      std::memcpy(pool_.get() + at * kUnit + sizeof(entry), node.first.data(), node.first.size());
      at += entryUnits(node.first.size());
    }
  }
  // Rows that are their bucket's only one, numbered 0 to singles() - 1 in
  // the entries (find's *ord), so that a walk may keep what it worked out
  // from such a row in an array of its own.
  uint32_t singles() const { return singles_; }
  static constexpr uint32_t kNoOrd = UINT32_MAX;
  bool empty() const { return slots_.empty(); }
  // The rows of the key; false when no bucket holds it.
  bool find(std::string_view key, rows& out) const {
    uint32_t ord = kNoOrd;
    return find(key, out, ord);
  }
  // find, with the number of the bucket's single row (kNoOrd for a list).
  // padded: key's bytes are followed by zeros up to a multiple of eight (a
  // plainKey's view), so that it is compared a word at a time, as the
  // pool's keys are padded with zeros too.
  bool find(std::string_view key, rows& out, uint32_t& ord, bool padded = false) const {
    return findHashed(key, keyHash(key), out, ord, padded);
  }
  // Asks the cache early for the slot where a find of the key's hash
  // starts.
  void fetchSlot(uint64_t fullHash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[(fullHash & hashMask_) & mask_]);
  }
  // find, given keyHash(key).
  bool findHashed(std::string_view key, uint64_t fullHash, rows& out, uint32_t& ord, bool padded) const {
    const uint64_t h = fullHash & hashMask_;
    const uint32_t tag = tagOf(h);
    const uint32_t placeMask = (uint32_t{1} << placeBits_) - 1;
    for (size_t s = h & mask_;; s = (s + 1) & mask_) {
      const uint32_t sl = slots_[s];
      if (sl == 0) return false;
      if ((sl & ~placeMask) != tag) continue;
      const std::byte* at = pool_.get() + size_t{sl & placeMask} * kUnit;
      const entry* e = std::launder(reinterpret_cast<const entry*>(at));
      if (e->len != key.size() || !sameKey(at + sizeof(entry), key, padded)) continue;
      out = e->ord == kNoOrd ? *e->list : rows(&e->row, 1);
      ord = e->ord;
      return true;
    }
  }

 private:
  // An entry's head; its key bytes follow it.
  struct entry {
    union {
      const joinRow* row;    // the bucket's row when it holds one (ord set)
      const rows* list = nullptr;  // else its rows, in lists_
    };
    uint32_t len = 0;
    uint32_t ord = kNoOrd;  // row's number among the single rows
  };
  static constexpr size_t kUnit = 8;
  static_assert(sizeof(entry) % kUnit == 0 && alignof(entry) <= kUnit);
  static constexpr uint32_t kMaxPlaceBits = 28;  // the tag keeps at least four bits
  static bool sameKey(const std::byte* held, std::string_view key, bool padded) {
    if (!padded) return std::memcmp(held, key.data(), key.size()) == 0;
    uint64_t diff = 0;
    for (size_t i = 0; i < key.size(); i += 8) {
      uint64_t a, b;
      std::memcpy(&a, held + i, 8);
      std::memcpy(&b, key.data() + i, 8);
      diff |= a ^ b;
    }
    return diff == 0;
  }
  static size_t entryUnits(size_t len) { return (sizeof(entry) + len + kUnit - 1) / kUnit; }
  template <typename Map>
  static size_t poolUnits(const Map& buckets) {
    size_t units = 1;
    for (const auto& node : buckets) units += entryUnits(node.first.size());
    return units;
  }
  static size_t capacityFor(size_t n) {
    size_t cap = 16;
    while (cap * 7 < n * 10) cap *= 2;
    return cap;
  }
  uint64_t hashOf(std::string_view key) const { return keyHash(key) & hashMask_; }
  uint32_t tagOf(uint64_t h) const { return static_cast<uint32_t>(h >> 32) & ~((uint32_t{1} << placeBits_) - 1); }
  std::vector<uint32_t> slots_;
  std::unique_ptr<std::byte[]> pool_;
  std::vector<rows> lists_;  // the buckets of more than one row
  size_t mask_ = 0;
  uint32_t placeBits_ = 0;
  uint64_t hashMask_ = ~uint64_t{0};
  uint32_t singles_ = 0;
};

// The loaded side of one step.
struct joinStage {
  const joinStepPlan* step = nullptr;
  bool hashed = false;
  // Windowed by the first band: `all` ascends by band value, `bandVals` holds
  // the values (same length).
  bool banded = false;
  // Keyed by views of keyBytes: a side of many keys makes one allocation
  // per chunk of keys, not one per key and one per row list.
  absl::flat_hash_map<std::string_view, bucketRows> buckets;
  bucketIndex index;  // over buckets once loaded; empty for stages filled in batches
  // Every bucketed row's key is exact (exactKey of wire literals), so that a
  // probe whose key is exact too meets only rows equal to it under ==.
  bool keysExact = false;
  rowList all;
  std::vector<double> bandVals;
  // Only for a preserved build side: every loaded row once, where each
  // bucket's rows begin, and one flag per row set once it met a match.
  rowList preserved;
  absl::flat_hash_map<std::string, int64_t> base;
  std::unique_ptr<std::atomic<bool>[]> matched;
  // The value nodes of the side's read attributes in each held wire row,
  // found once when it is loaded (joinRow::noteFound), so that the probes'
  // reads of a held row look nothing up; `found[i]` views foundNodes.
  std::vector<wire::NameLookup::Key> foundKeys;
  std::vector<std::string_view> foundNodes;
  std::vector<joinRowFound> found;
  rowList foundRows;  // the rows given found[i]
  // The bucket keys' bytes, in chunks that never move.
  std::vector<std::unique_ptr<char[]>> keyBytes;
  size_t keyRoom = 0;  // bytes left in the last chunk

  joinStage() = default;
  joinStage(joinStage&&) = default;
  joinStage& operator=(joinStage&&) = default;
  // The rows may outlive the stage in their source's arena: they go back to
  // looking their names up.
  ~joinStage() {
    for (const joinRow* r : foundRows) r->noteFound(nullptr);
  }

  bool tracksMatches() const { return matched != nullptr; }

  // key's bytes copied into keyBytes.
  std::string_view keepKey(std::string_view key) {
    constexpr size_t kChunk = 16384;
    if (key.empty()) return {};
    if (key.size() > keyRoom) {
      const size_t n = std::max(kChunk, key.size());
      keyBytes.push_back(std::make_unique_for_overwrite<char[]>(n));
      keyRoom = n;
      keyEnd = keyBytes.back().get();
    }
    char* at = keyEnd;
    std::memcpy(at, key.data(), key.size());
    keyEnd += key.size();
    keyRoom -= key.size();
    return {at, key.size()};
  }
  char* keyEnd = nullptr;  // where the last chunk's free bytes begin

  // The key's bucket, made (its key copied into keyBytes) when new.
  bucketRows& bucketFor(std::string_view key) {
    return buckets
        .lazy_emplace(key,
                      [&](const auto& make) {
                        make(std::piecewise_construct, std::forward_as_tuple(keepKey(key)), std::forward_as_tuple());
                      })
        ->second;
  }

  // `keyOrder`: the bucket keys in the order they were first loaded, so that
  // unmatched rows come out in the same order on every run.
  void indexPreserved(const std::vector<std::string>& keyOrder, const rowList& rest) {
    if (hashed) {
      for (const auto& key : keyOrder) {
        auto it = buckets.find(key);
        if (it == buckets.end()) continue;  // keyOrder lists only bucket keys
        const bucketRows& rows = it->second;
        base[key] = static_cast<int64_t>(preserved.size());
        preserved.insert(preserved.end(), rows.begin(), rows.end());
      }
    } else {
      preserved = all;
    }
    preserved.insert(preserved.end(), rest.begin(), rest.end());
    matched = std::make_unique<std::atomic<bool>[]>(preserved.size());
    for (size_t i = 0; i < preserved.size(); ++i) matched[i].store(false, std::memory_order_relaxed);
  }
};

// Makes an output row from the current rows and hands it on.
class rowSink {
 public:
  virtual ~rowSink() = default;
  // False when no row was made (the rows are skipped).
  virtual bool build(const joinPlan& plan, const joinSlots& rows) = 0;
  // False when the consumer wants no more rows.
  virtual bool emit() = 0;
  // The walk moves to the next scan row.
  virtual void scanRow() {}
  // Set when build could not make a row that must be made: the join fails.
  virtual const std::optional<base::Error>& failed() const {
    static const std::optional<base::Error> none;
    return none;
  }
};

// The output record of the current rows: one attribute per filled slot, in
// the order the sides were written.
inline RovelPtr compositeRow(const joinPlan& plan, const joinSlots& rows) {
  auto out = Rovel::New();
  for (size_t o = 0; o < rows.size(); ++o) {
    const size_t k = plan.outOrder.empty() ? o : plan.outOrder[o];
    if (!rows[k]) continue;
    // Slot 0 is the streamed scan row; the others are held build rows.
    if (k == 0) {
      RovelPtr m = rows[k]->member(plan.projects[k]);
      out->InsertAttrRovel(plan.aliases[k], m.get());
    } else {
      out->InsertAttrRovel(plan.aliases[k], rows[k]->memberKeptRef(plan.projects[k]));
    }
  }
  return out;
}

class compositeSink final : public rowSink {
 public:
  explicit compositeSink(const JoinConsumer& consume) : consume_(consume) {}
  bool build(const joinPlan& plan, const joinSlots& rows) override {
    row_ = compositeRow(plan, rows);
    return true;
  }
  bool emit() override { return consume_(row_); }

 private:
  const JoinConsumer& consume_;
  RovelPtr row_;
};

// One walk's state: the current rows, its resolver over them and a key buffer
// per depth. Not movable: the resolver points at `rows`.
struct joinWalk {
  explicit joinWalk(size_t sides)
      : rows(sides), keys(sides), held(sides, bucketIndex::kNoOrd), resolve(sideResolver(&rows)) {}
  joinWalk(const joinWalk&) = delete;
  joinWalk& operator=(const joinWalk&) = delete;

  // Counts one candidate pair against the join's budget of `budget` pairs;
  // false once the budget is spent. `ownPairs` is this walk's own count (a
  // serial walk's is the join's).
  bool takePair(int64_t ownPairs, int64_t budget) {
    if (!sharedPairs) return ownPairs <= budget;
    if (!reservePairs) return sharedPairs->fetch_add(1, std::memory_order_relaxed) + 1 <= budget;
    if (reserved > 0) {
      --reserved;
      return true;
    }
    // A block at once while the budget has room for it, then one at a time.
    // What is taken never passes the budget, so a join that needs more pairs
    // than that always fails; a walk may also fail while other lanes still
    // hold unused pairs, which only a caller that reruns a failed join
    // serially may accept (reservePairs).
    for (const int64_t want : {kPairBlock, int64_t{1}}) {
      if (sharedPairs->fetch_add(want, std::memory_order_relaxed) + want <= budget) {
        reserved = want - 1;
        return true;
      }
      sharedPairs->fetch_sub(want, std::memory_order_relaxed);
    }
    return false;
  }
  // Gives the pairs taken but not used back to the shared count.
  void returnPairs() {
    if (sharedPairs && reserved > 0) sharedPairs->fetch_sub(reserved, std::memory_order_relaxed);
    reserved = 0;
  }

  static constexpr int64_t kPairBlock = 1024;

  joinSlots rows;
  std::vector<std::string> keys;
  // Per side, the number its stage's probe index gives the row in `rows`
  // when it is its bucket's single row (bucketIndex::singles), else kNoOrd.
  std::vector<uint32_t> held;
  std::atomic<int64_t>* sharedPairs = nullptr;  // a lane's: the pairs of all lanes of its join
  // Take pairs from sharedPairs in blocks rather than one by one, so that the
  // lanes do not all write one cache line at every pair.
  bool reservePairs = false;
  int64_t reserved = 0;  // pairs taken from sharedPairs, not used yet
  bool noRowLimit = false;
  // The scan row's key for the first stage, made ahead of its walk
  // (walker::keyAhead) when not null.
  const plainKey* aheadKey = nullptr;
  AliasResolver resolve;
};

// The depth-first walk over the stages; every call answers whether to stop.
class walker {
 public:
  walker(const joinPlan& plan, std::vector<joinStage>& stages, joinWalk& w, JoinStats& st, rowSink& sink,
         bool& consumerStopped)
      : plan_(plan), stages_(stages), w_(w), st_(st), sink_(sink), consumerStopped_(consumerStopped) {}

  bool emitJoin() {
    if (!plan_.postHolds(w_.rows, w_.resolve)) return false;
    if (!sink_.build(plan_, w_.rows)) {
      if (const auto& e = sink_.failed()) {
        st_.Err = *e;
        return true;
      }
      return false;
    }
    if (!w_.noRowLimit && st_.Rows >= plan_.limits.MaxRows) {
      st_.Err = base::Error::New(fmt::format(
          "the join produced more than {} rows; narrow it with a constraint", plan_.limits.MaxRows));
      return true;
    }
    ++st_.Rows;
    if (!sink_.emit()) {
      consumerStopped_ = true;
      return true;
    }
    return false;
  }

  // The scan row's key for the step, in `plain` or `buf`, viewed by key;
  // false when it has none (the row matches nothing). A key of one bare
  // attribute is read once from the row: a plain string is made on the
  // stack, another literal written into buf; the rest go through rowKey.
  bool probeKey(const joinStepPlan& step, plainKey& plain, std::string& buf, std::string_view& key, bool& exact) {
    if (step.equiRow.size() == 1 && !step.equiRowAttr[0].empty() && w_.rows[0]) {
      wire::ScalarView lit;
      const int got = w_.rows[0]->wireScalar(step.equiRowKey[0], &lit);
      if (got == 0) return false;  // absent: undefined, which has no key bytes
      if (got > 0) {
        if (lit.Kind == wire::kLitString && plain.make(lit.Str)) {
          exact = true;
          key = plain.view();
          return true;
        }
        buf.clear();
        if (!appendKeyLiteral(buf, lit, &exact)) return false;
        key = buf;
        return true;
      }
    }
    if (!plan_.rowKey(step, w_.rows, w_.resolve, buf, &exact)) return false;
    key = buf;
    return true;
  }

  // The first stage's key of scan row r made into k as probeKey makes a
  // plain string key, and its probe index's slot asked of the cache early;
  // false when the walk must make the key itself (another kind of key or
  // stage, an absent attribute).
  bool keyAhead(const joinRow& r, plainKey& k) const {
    const wire::NameLookup::Key* attr = aheadKeyAttr();
    wire::ScalarView lit;
    return attr != nullptr && r.wireScalar(*attr, &lit) > 0 && keyAheadOf(lit, k);
  }
  // The attribute whose literal keyAhead makes the key of, or null when it
  // makes none (the walk makes every key itself).
  const wire::NameLookup::Key* aheadKeyAttr() const {
    if (stages_.empty()) return nullptr;
    const joinStage& stage = stages_[0];
    const joinStepPlan& step = *stage.step;
    if (!stage.hashed || stage.banded || stage.index.empty() || step.equiRow.size() != 1 ||
        step.equiRowAttr[0].empty())
      return nullptr;
    return &step.equiRowKey[0];
  }
  // keyAhead given the literal that attribute holds in the row.
  bool keyAheadOf(const wire::ScalarView& lit, plainKey& k) const {
    if (lit.Kind != wire::kLitString || !k.make(lit.Str)) return false;
    stages_[0].index.fetchSlot(k.hash());
    return true;
  }

  int64_t maxPairs() const { return plan_.limits.MaxPairs; }

  bool walk(size_t d) {
    if (d == stages_.size()) return emitJoin();
    joinStage& stage = stages_[d];
    const joinStepPlan& step = *stage.step;
    const auto side = static_cast<size_t>(step.side);
    bucketIndex::rows cands(stage.all);
    uint32_t ord = bucketIndex::kNoOrd;
    bool any = true;
    // The key match already decided the step's keyed equalities.
    bool keyDecided = false;
    int64_t base = 0;
    size_t begin = 0;
    size_t end = stage.all.size();
    if (stage.banded) {
      ++st_.BandWindows;
      if (bandWindow(stage, plan_, w_.rows, w_.resolve, begin, end)) {
        st_.BandCandidates += static_cast<int64_t>(end - begin);
      } else {
        any = false;
      }
    } else if (stage.hashed) {
      any = false;
      std::string& keyBuf = w_.keys[d];
      bool exact = false;
      plainKey plain;
      std::string_view key;
      const plainKey* made = d == 0 ? w_.aheadKey : nullptr;
      if (made) {
        exact = true;
        key = made->view();
      }
      if (made || probeKey(step, plain, keyBuf, key, exact)) {
        keyDecided = exact && stage.keysExact && step.condBeyondKey;
        // The maps are asked by the key string (a stack key copied into it).
        auto keyString = [&]() -> const std::string& {
          if (key.data() != keyBuf.data()) keyBuf.assign(key);
          return keyBuf;
        };
        if (!stage.index.empty()) {
          const plainKey* isPlain = made                                  ? made
                                    : key.data() == plain.view().data() ? &plain
                                                                        : nullptr;
          any = stage.index.findHashed(key, isPlain ? isPlain->hash() : keyHash(key), cands, ord, isPlain != nullptr);
        } else if (auto it = stage.buckets.find(keyString()); it != stage.buckets.end()) {
          cands = bucketIndex::rows(it->second);
          any = true;
        }
        if (any) {
          end = cands.size();
          if (stage.tracksMatches()) {
            auto b = stage.base.find(keyString());
            if (b != stage.base.end()) base = b->second;
          }
        }
      }
    }
    // The window already enforces a banded stage's first band.
    const size_t bandFrom = stage.banded ? 1 : 0;
    const bool testBands = step.band.size() > bandFrom;
    bool found = false;
    if (any) {
      const int64_t budget = plan_.limits.MaxPairs;
      for (size_t k = begin; k < end; ++k) {
        ++st_.Pairs;
        // Lanes count into one shared counter, so that the budget is the
        // join's whole, wherever its pairs fall.
        if (!w_.takePair(st_.Pairs, budget)) {
          st_.Err = base::Error::New(fmt::format(
              "the join examined more than {} candidate pairs; it needs a more selective condition",
              plan_.limits.MaxPairs));
          w_.rows[side] = nullptr;
          w_.held[side] = bucketIndex::kNoOrd;
          return true;
        }
        w_.rows[side] = cands[k];
        w_.held[side] = ord;
        if (testBands && !bandsHold(plan_, step, w_.rows, w_.resolve, bandFrom)) continue;
        if (keyDecided ? !step.condBeyondKey->holdsOn(w_.rows) : !plan_.condHolds(step, w_.rows, w_.resolve))
          continue;
        if (stage.tracksMatches()) {
          auto& flag = stage.matched[static_cast<size_t>(base) + k];
          if (!flag.load(std::memory_order_relaxed)) flag.store(true, std::memory_order_relaxed);
        }
        found = true;
        if (!carriesSide(step.kind)) break;
        if (walk(d + 1)) {
          w_.rows[side] = nullptr;
          w_.held[side] = bucketIndex::kNoOrd;
          return true;
        }
      }
    }
    w_.rows[side] = nullptr;
    w_.held[side] = bucketIndex::kNoOrd;
    if ((step.kind == JoinSemi && found) || (step.kind == JoinAnti && !found) ||
        (step.kind == JoinLeft && !found)) {
      return walk(d + 1);
    }
    return false;
  }

 private:
  const joinPlan& plan_;
  std::vector<joinStage>& stages_;
  joinWalk& w_;
  JoinStats& st_;
  rowSink& sink_;
  bool& consumerStopped_;
};


}  // namespace rovel::db
