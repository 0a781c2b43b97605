/*
 * Writes and reads the name dictionary of a segment, which maps small ids to attribute names and
 * back. A body holds id tables, the names and a perfect hash; a lookup tries the hash, confirms
 * the name it finds, and falls back to a binary search. Bodies are read from stored segments, so
 * their offsets are checked before use. The later functions find the dictionary's frame in a
 * segment and publish it in seg.dict, which has to happen before records keyed by id can be
 * resolved. They also work out which absences a trailer may record.
 */
#include "rovel/collections/store/seg_dict.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "rovel/ast/ast.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/transcode.h"

namespace rovel::collections {
namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;
constexpr int kMaxLevels = 32;
// Six u32 fields of 4 bytes each: the name count, then the offsets of the name offset table, the
// names, the slot table, the sorted table and the hash.
constexpr std::size_t kHeader = 24;

std::uint64_t Splitmix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// Mixing in the level gives keys that collide on one level fresh positions on the next. Adding 1
// keeps level 0 from multiplying the constant by zero. buildMPH and dictMphLookup must agree on
// this, since images already stored depend on it.
std::uint64_t LevelBit(std::uint64_t h, std::uint32_t level, std::uint32_t bits) {
  return Splitmix((kGolden * (std::uint64_t{level} + 1)) ^ h) % bits;
}

void PutU32(std::string& b, std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }
void PutU64(std::string& b, std::uint64_t v) { b.append(reinterpret_cast<const char*>(&v), 8); }

// Reads a u32 at off of b, or nullopt past its end.
std::optional<std::uint32_t> U32At(std::string_view b, std::uint64_t off) {
  if (off + 4 > b.size()) return std::nullopt;
  return LoadU32(b.data() + off);
}

// n is the number of names and m the number of hash slots. The rest are byte offsets from the
// start of the body, kept in 64 bits so that sums cannot wrap.
struct Layout {
  std::uint32_t n = 0, m = 0;
  std::uint64_t offs = 0, slots = 0, sorted = 0, blob = 0, hash = 0;
};

// The tables of a body, when its header is consistent with its length.
std::optional<Layout> ReadLayout(std::string_view body) {
  if (body.size() < kHeader) return std::nullopt;
  Layout l;
  l.n = LoadU32(body.data());
  l.offs = LoadU32(body.data() + 4);
  l.blob = LoadU32(body.data() + 8);
  l.slots = LoadU32(body.data() + 12);
  l.sorted = LoadU32(body.data() + 16);
  l.hash = LoadU32(body.data() + 20);
  // The tables must follow each other without gaps. With 3 names and 3 slots they start at 24, 36
  // and 48, and the names at 60.
  if (l.offs != kHeader || l.slots != kHeader + 4ull * l.n || l.sorted < l.slots ||
      (l.sorted - l.slots) % 4 != 0) {
    return std::nullopt;
  }
  // The slot count is not stored; it follows from the distance between two tables, here (48 - 36)
  // / 4 = 3.
  l.m = static_cast<std::uint32_t>((l.sorted - l.slots) / 4);
  // Once this holds, all three id tables lie inside the body, because they end where the names
  // begin.
  if (l.blob != l.sorted + 4ull * l.n || l.hash < l.blob || l.hash > body.size()) {
    return std::nullopt;
  }
  return l;
}

// A name is stored as a u32 length and then its bytes. Both must end before the hash, which
// directly follows the names. The view returned points into body.
std::optional<std::string_view> NameAt(std::string_view body, const Layout& l, std::uint32_t id) {
  if (id >= l.n) return std::nullopt;
  auto rel = U32At(body, l.offs + 4ull * id);
  if (!rel) return std::nullopt;
  std::uint64_t at = l.blob + *rel;
  if (at + 4 > l.hash) return std::nullopt;
  std::uint64_t len = LoadU32(body.data() + at);
  if (at + 4 + len > l.hash) return std::nullopt;
  return body.substr(at + 4, len);
}

// Binary search over the ids sorted by lowercased name, so lower has to be lowercased already. An
// entry that cannot be read ends the search with nullopt, since its order is unknown.
std::optional<std::uint32_t> Search(std::string_view body, const Layout& l,
                                    std::string_view lower) {
  std::uint32_t lo = 0, hi = l.n;
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    auto id = U32At(body, l.sorted + 4ull * mid);
    if (!id) return std::nullopt;
    auto name = NameAt(body, l, *id);
    if (!name) return std::nullopt;
    std::string ln = ast::LowerName(*name);
    int c = ln.compare(lower);
    if (c == 0) return *id;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

}  // namespace

// FNV-1a over the bytes, with a final mix to spread the bits. The cast to unsigned char gives
// bytes above 127 the same hash whether char is signed or not.
std::uint64_t mphHash(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return Splitmix(h);
}

// Builds the hash level by level. Each remaining key hashes to one bit of the level; a key alone
// on its bit is placed there, and colliding keys move on to the next level. A key's slot is the
// number of set bits before its own, counted over all levels, so slots run from 0 without gaps.
// Equal keys collide on every level and keep slot -1, which leaves them to the binary search.
MPH buildMPH(const std::vector<std::string>& keys) {
  MPH out;
  out.slots.assign(keys.size(), -1);
  std::vector<std::uint64_t> hashes(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) hashes[i] = mphHash(keys[i]);
  std::vector<std::uint32_t> left(keys.size());
  std::iota(left.begin(), left.end(), 0u);
  struct Level {
    std::uint32_t bits, base;
    std::vector<std::uint64_t> words;
    std::vector<std::uint32_t> ranks;
  };
  std::vector<Level> levels;
  std::uint32_t placed = 0;
  for (std::uint32_t j = 0; j < kMaxLevels && !left.empty(); ++j) {
    // Twice as many bits as keys keeps collisions rare; whole words.
    std::uint32_t bits = static_cast<std::uint32_t>(std::max<std::size_t>(64, (2 * left.size() + 63) / 64 * 64));
    std::vector<std::uint64_t> seen(bits / 64), twice(bits / 64);
    for (std::uint32_t k : left) {
      std::uint64_t b = LevelBit(hashes[k], j, bits);
      std::uint64_t w = b / 64, m = std::uint64_t{1} << (b % 64);
      // twice is set before seen, so it marks a bit only from the second key on.
      if (seen[w] & m) twice[w] |= m;
      seen[w] |= m;
    }
    Level lv{bits, placed, {}, {}};
    lv.words.resize(bits / 64);
    // Keeps the bits that exactly one key hit.
    for (std::size_t w = 0; w < lv.words.size(); ++w) lv.words[w] = seen[w] & ~twice[w];
    std::uint32_t acc = 0;
    for (std::size_t w = 0; w < lv.words.size(); ++w) {
      // Every eighth word records how many bits are set before it, so a lookup counts at most
      // seven full words and part of one more.
      if (w % 8 == 0) lv.ranks.push_back(acc);
      acc += static_cast<std::uint32_t>(std::popcount(lv.words[w]));
    }
    std::vector<std::uint32_t> next;
    for (std::uint32_t k : left) {
      std::uint64_t b = LevelBit(hashes[k], j, bits);
      std::uint64_t w = b / 64, m = std::uint64_t{1} << (b % 64);
      if (lv.words[w] & m) {
        // For bit 130, w is 2 and m is bit 2 of that word. The rank is ranks[0] plus the set bits
        // of words 0 and 1 plus those of the two lowest bits of word 2.
        std::uint32_t rank = lv.ranks[w / 8];
        for (std::uint64_t x = w / 8 * 8; x < w; ++x) rank += std::popcount(lv.words[x]);
        rank += std::popcount(lv.words[w] & (m - 1));
        out.slots[k] = placed + rank;
      } else {
        next.push_back(k);
      }
    }
    // Each set bit stands for one placed key, so the next level's slots start right after this
    // level's.
    placed += acc;
    levels.push_back(std::move(lv));
    left.swap(next);
  }
  out.slotCount = placed;
  // The image starts with the slot count and the level count. Each level then has a 16-byte head
  // followed by its words and ranks, the order in which dictMphLookup steps through them.
  PutU32(out.image, placed);
  PutU32(out.image, static_cast<std::uint32_t>(levels.size()));
  for (const Level& lv : levels) {
    PutU32(out.image, lv.bits);
    PutU32(out.image, lv.base);
    PutU32(out.image, static_cast<std::uint32_t>(lv.words.size()));
    PutU32(out.image, static_cast<std::uint32_t>(lv.ranks.size()));
    for (std::uint64_t w : lv.words) PutU64(out.image, w);
    for (std::uint32_t r : lv.ranks) PutU32(out.image, r);
  }
  return out;
}

// Answers a slot, not a proof of membership: a key that was never added can land on a set bit as
// well. Callers must compare the name stored for the slot.
std::optional<std::uint32_t> dictMphLookup(std::string_view data, std::size_t off,
                                           std::string_view key) {
  auto levelCount = U32At(data, off + 4);
  if (!levelCount) return std::nullopt;
  std::uint64_t h = mphHash(key);
  std::uint64_t p = off + 8;
  for (std::uint32_t j = 0; j < *levelCount && j < kMaxLevels; ++j) {
    if (p + 16 > data.size()) return std::nullopt;
    std::uint32_t bits = LoadU32(data.data() + p), base = LoadU32(data.data() + p + 4);
    std::uint64_t words = LoadU32(data.data() + p + 8), ranks = LoadU32(data.data() + p + 12);
    std::uint64_t wordsAt = p + 16, ranksAt = wordsAt + 8 * words;
    std::uint64_t end = ranksAt + 4 * ranks;
    // Keeps the reads below inside the level. The bit count must fit in the words, and there must
    // be one rank per eight words, so 9 words need 2 ranks.
    if (end > data.size() || bits == 0 || bits > 64 * words || (words + 7) / 8 > ranks) {
      return std::nullopt;
    }
    std::uint64_t b = LevelBit(h, j, bits);
    std::uint64_t w = b / 64, m = std::uint64_t{1} << (b % 64);
    std::uint64_t word = LoadU64(data.data() + wordsAt + 8 * w);
    if (word & m) {
      std::uint64_t rank = LoadU32(data.data() + ranksAt + 4 * (w / 8));
      for (std::uint64_t x = w / 8 * 8; x < w; ++x) {
        rank += std::popcount(LoadU64(data.data() + wordsAt + 8 * x));
      }
      rank += std::popcount(word & (m - 1));
      return static_cast<std::uint32_t>(base + rank);
    }
    p = end;
  }
  return std::nullopt;
}

// An id is a name's position in names. Hashing and sorting use lowercased names, so lookups ignore
// case, while the stored names keep their spelling.
std::string& appendSegDict(std::string& buf, const std::vector<std::string>& names) {
  const auto n = static_cast<std::uint32_t>(names.size());
  std::vector<std::string> lower(n);
  for (std::uint32_t i = 0; i < n; ++i) lower[i] = ast::LowerName(names[i]);
  MPH mph = buildMPH(lower);
  // Each slot belongs to exactly one placed key, so the loop below overwrites all of these zeros.
  std::vector<std::uint32_t> slotIDs(mph.slotCount, 0);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (mph.slots[i] >= 0) slotIDs[static_cast<std::size_t>(mph.slots[i])] = i;
  }
  std::vector<std::uint32_t> sorted(n);
  std::iota(sorted.begin(), sorted.end(), 0u);
  std::sort(sorted.begin(), sorted.end(),
            [&](std::uint32_t a, std::uint32_t b) { return lower[a] < lower[b]; });
  std::string blob;
  std::vector<std::uint32_t> offs(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    offs[i] = static_cast<std::uint32_t>(blob.size());
    PutU32(blob, static_cast<std::uint32_t>(names[i].size()));
    blob.append(names[i]);
  }
  const std::uint32_t m = mph.slotCount;
  // Offsets count from the start of this body, not of buf, so buf may already hold other bytes.
  // With 3 names and 3 slots the names start at 24 + 4 * 9 = 60.
  const std::uint32_t blobOff = kHeader + 4 * (2 * n + m);
  PutU32(buf, n);
  PutU32(buf, kHeader);
  PutU32(buf, blobOff);
  PutU32(buf, kHeader + 4 * n);
  PutU32(buf, kHeader + 4 * (n + m));
  PutU32(buf, blobOff + static_cast<std::uint32_t>(blob.size()));
  // The tables must be written in this order, because ReadLayout rejects a body whose offsets do
  // not follow it.
  for (std::uint32_t o : offs) PutU32(buf, o);
  for (std::uint32_t id : slotIDs) PutU32(buf, id);
  for (std::uint32_t id : sorted) PutU32(buf, id);
  buf.append(blob);
  buf.append(mph.image);
  return buf;
}

// Answers 0 both for an empty dictionary and for a body that cannot be read.
std::uint32_t segDictCount(std::string_view body) {
  auto l = ReadLayout(body);
  return l ? l->n : 0;
}

std::optional<std::uint32_t> segDictLookup(std::string_view body, std::string_view name) {
  auto l = ReadLayout(body);
  if (!l || l->n == 0) return std::nullopt;
  std::string lower = ast::LowerName(name);
  if (auto slot = dictMphLookup(body, l->hash, lower); slot && *slot < l->m) {
    auto id = U32At(body, l->slots + 4ull * *slot);
    if (id && *id < l->n) {
      auto stored = NameAt(body, *l, *id);
      // The hash can give a slot for a name that is not in the dictionary, so only a match of the
      // stored name counts. On a mismatch the search below decides, which also finds keys that got
      // no slot.
      if (stored && ast::LowerName(*stored) == lower) return *id;
    }
  }
  return Search(body, *l, lower);
}

std::optional<std::uint32_t> segDictSearch(std::string_view body, std::string_view lower) {
  auto l = ReadLayout(body);
  if (!l) return std::nullopt;
  return Search(body, *l, lower);
}

std::optional<std::string_view> segDictName(std::string_view body, std::uint32_t id) {
  auto l = ReadLayout(body);
  if (!l) return std::nullopt;
  return NameAt(body, *l, id);
}

std::shared_ptr<const std::vector<std::string>> segDictHandle::buildNameCache() const {
  auto names = std::make_shared<std::vector<std::string>>();
  if (auto l = ReadLayout(body_)) {
    names->reserve(l->n);
    for (std::uint32_t i = 0; i < l->n; ++i) {
      auto n = NameAt(body_, *l, i);
      // A name that cannot be read becomes an empty string, so that later names keep their
      // position, which is their id.
      names->emplace_back(n ? *n : std::string_view());
    }
  }
  std::shared_ptr<const std::vector<std::string>> out = std::move(names);
  names_.store(out, std::memory_order_release);
  return out;
}

std::optional<std::string_view> segDictHandle::resolve(std::uint32_t id) const {
  auto names = names_.load(std::memory_order_acquire);
  if (!names) names = buildNameCache();
  if (id >= names->size()) return std::nullopt;
  return std::string_view((*names)[id]);
}

// Rewrites a record keyed by ids into one that carries its names. The view returned points into
// dst and lasts only until dst changes. Nullopt means that decompression or the rewrite failed.
std::optional<std::string_view> segDictBodyToInline(const segDictHandle& dict, std::string_view body,
                                                    const Codec* codec, std::string& dst) {
  thread_local std::string plain;
  std::string_view whole = body;
  // A null codec, or one that reports Whole(), means the body is used as it stands.
  if (codec != nullptr && !codec->Whole()) {
    auto d = codec->Decompress(plain, body);
    if (!d) return std::nullopt;
    whole = *d;
  }
  const wire::Resolver names = [&dict](std::uint32_t id) {
    auto n = dict.resolve(id);
    return n ? std::pair{*n, true} : std::pair{std::string_view(), false};
  };
  dst.clear();
  if (!wire::AppendInlineFromInternedUnopened(dst, whole, &names)) return std::nullopt;
  return std::string_view(dst);
}

// Confirms an offset that came from elsewhere before it is used. The header must fit before the
// length is read, and the 64-bit sums keep a large offset from wrapping around.
bool dictRecordAt(const Segment& seg, std::uint32_t off) {
  const std::uint64_t used = seg.used();
  if (std::uint64_t{off} + kFrameHeader > used) return false;
  if (seg.inDamage(off)) return false;
  std::uint32_t len = LoadU32(seg.data() + off + kOffFrameLen);
  if (len == 0 || std::uint64_t{off} + len > used) return false;
  return (LoadU32(seg.data() + off + kOffFlags) & kFlagDictBit) != 0;
}

bool publishSegDictRec(Segment& seg, std::uint32_t off) {
  std::string_view arena(seg.data(), seg.used());
  // Only persistent segments have their checksum verified. On a mismatch nothing is published and
  // seg.dict keeps its value.
  if (seg.persistent() && !recVerifyCRC(arena, off)) return false;
  RecBody b = recBody(arena, off, nullptr);
  seg.dict.store(std::make_shared<const segDictHandle>(b.body, off));
  Segment::countIndexChange();
  return true;
}

namespace {

// Calls fn(offset, flags) for each frame from the start, stepping over
// damaged ranges, until fn returns false or the frames end; the number of
// frames read.
template <typename Fn>
int walkFrameHeads(const Segment& seg, Fn fn) {
  const std::uint64_t used = seg.used();
  std::uint64_t off = 0;
  int walked = 0;
  while (off + kFrameHeader <= used) {
    std::uint32_t end;
    if (seg.inDamage(static_cast<std::uint32_t>(off), &end)) {
      off = end;
      continue;
    }
    const std::uint32_t len = LoadU32(seg.data() + off + kOffFrameLen);
    if (len == 0) break;
    ++walked;
    if (!fn(static_cast<std::uint32_t>(off), LoadU32(seg.data() + off + kOffFlags))) break;
    off += len;
  }
  return walked;
}

}  // namespace

std::optional<std::uint32_t> firstFrameFlagged(const Segment& seg, std::uint32_t mask, int* walked) {
  std::optional<std::uint32_t> found;
  const int n = walkFrameHeads(seg, [&](std::uint32_t off, std::uint32_t flags) {
    // All bits of mask must be set, not just one of them.
    if ((flags & mask) != mask) return true;
    found = off;
    return false;
  });
  // Added to, not assigned, so the caller has to start the counter itself and can sum over several
  // calls.
  if (walked != nullptr) *walked += n;
  return found;
}

// Finds the first dictionary frame and the first columnar frame in one walk, and stops as soon as
// it has both.
specialFrames findSpecialFrames(const Segment& seg, std::uint32_t colMask) {
  specialFrames out;
  out.walked = walkFrameHeads(seg, [&](std::uint32_t off, std::uint32_t flags) {
    if (!out.dict && (flags & kFlagDictBit) == kFlagDictBit) out.dict = off;
    if (!out.col && (flags & colMask) == colMask) out.col = off;
    return !(out.dict && out.col);
  });
  return out;
}

// Tries the cheap ways first: a valid hint, then a flag saying that there is no dictionary, and
// only then a walk over the frames. Answers the number of frames walked, so 0 means that no walk
// was needed. A hint of 0 stands for no hint.
int publishSegDictAt(Segment* seg, std::uint32_t hint, std::uint16_t flags) {
  if (seg == nullptr || seg->dict.load() != nullptr) return 0;
  if (hint != 0 && dictRecordAt(*seg, hint)) {
    publishSegDictRec(*seg, hint);
    return 0;
  }
  if (flags & kAbsentDict) return 0;
  int walked = 0;
  if (auto off = firstFrameFlagged(*seg, kFlagDictBit, &walked)) publishSegDictRec(*seg, *off);
  return walked;
}

// The first data record that can be verified, decompressed and split decides for the whole
// segment. If its keys are ids although no dictionary was published, the names cannot be resolved
// and the segment is marked dictUnusable.
bool markSegDictNeed(Segment& seg) {
  if (!seg.persistent() || seg.dict.load() != nullptr) return false;
  const std::uint64_t used = seg.used();
  std::string_view arena(seg.data(), used);
  std::uint64_t off = 0;
  std::string scratch;
  while (off + kFrameHeader <= used) {
    std::uint32_t end;
    if (seg.inDamage(static_cast<std::uint32_t>(off), &end)) {
      off = end;
      continue;
    }
    std::uint32_t len = LoadU32(seg.data() + off + kOffFrameLen);
    if (len == 0 || off + len > used) break;
    std::uint32_t flags = LoadU32(seg.data() + off + kOffFlags);
    const auto at = static_cast<std::uint32_t>(off);
    // Advanced before the checks below, so that each continue moves on to the next frame.
    off += len;
    if ((flags & kFlagNotData) || !recVerifyCRC(arena, at)) continue;
    RecBody b = recBody(arena, at, seg.codec());
    auto whole = b.codec->Decompress(scratch, b.body);
    if (!whole) continue;
    wire::Ad::Split split = wire::Ad(*whole).SplitBody();
    if (!split.ok) continue;
    if (!split.inlineKeys) {
      seg.dictUnusable.store(true);
      Segment::countIndexChange();
      return true;
    }
    return false;
  }
  return false;
}

// A set flag claims that something is absent, and publishSegDictAt skips its walk on kAbsentDict.
// A segment with damage or an unusable dictionary therefore gets 0, which claims nothing, since
// what was not found may still have been there.
std::uint16_t trailerAbsenceFlags(const Segment* seg, bool colNative, bool hasDamagedCol) {
  if (seg == nullptr || seg->damage.load() != nullptr || seg->stoppedAtDamage.load() ||
      seg->dictUnusable.load()) {
    return 0;
  }
  const bool noDict = seg->dict.load() == nullptr;
  // For a native columnar segment only the dictionary's absence is recorded.
  if (colNative) return noDict ? kAbsentDict : 0;
  std::uint16_t f = hasDamagedCol ? 0 : kAbsentColDamage;
  if (noDict) f |= kAbsentDict;
  return f;
}

}  // namespace rovel::collections
