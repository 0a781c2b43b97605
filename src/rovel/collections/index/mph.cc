/*
 * Builds a multi-level perfect hash, writes it as bytes and answers lookups straight from those
 * bytes. buildMPH and mphLookupBytes share position and the mix64(fnv64(key)) step, so both must
 * get the same bit for a key at a given level; changing either hash step breaks lookups in hashes
 * already stored. Both loops count levels from 1 because the number enters the hash. A placed key
 * met only clear bits at earlier levels, so the first set bit its lookup meets is its own.
 */
#include "rovel/collections/index/mph.h"

#include <bit>
#include <cstring>

#include "base/bytes.h"
#include "rovel/collections/index/attr_section.h"
#include "rovel/collections/index/seg_stats.h"

namespace rovel::collections {

namespace {

constexpr std::uint64_t kLevelSalt = 0x9e3779b97f4a7c15ULL;

std::uint64_t position(std::uint64_t z, std::uint32_t level, std::uint32_t m) {
  return mix64(z ^ (std::uint64_t{level} * kLevelSalt)) % m;
}


}  // namespace

mphBuilt buildMPH(const std::vector<std::string_view>& keys) {
  mphBuilt out;
  out.slots.assign(keys.size(), -1);
  std::vector<std::uint64_t> z(keys.size());
  for (std::size_t i = 0; i < keys.size(); i++) z[i] = mix64(fnv64(keys[i]));
  std::vector<std::uint32_t> cur(keys.size());
  for (std::size_t i = 0; i < keys.size(); i++) cur[i] = static_cast<std::uint32_t>(i);
  std::uint32_t base = 0;
  std::vector<std::uint8_t> count;
  std::vector<std::uint64_t> pos;
  for (std::uint32_t j = 1; j <= kMphMaxLevels && !cur.empty(); j++) {
    // 2n rounded up to 64, in 32 bits as the format stores it.
    std::uint32_t m = (static_cast<std::uint32_t>(2 * cur.size()) + 63u) & ~63u;
    // Since cur is not empty, m is 0 only when the 32-bit sum wraps; 64 keeps the modulo in
    // position defined.
    if (m == 0) m = 64;
    count.assign(m, 0);
    pos.resize(cur.size());
    for (std::size_t i = 0; i < cur.size(); i++) {
      pos[i] = position(z[cur[i]], j, m);
      // Saturates at 2, meaning shared: a plain 8-bit counter would wrap, and 257 keys on one bit
      // would read as 1.
      if (count[pos[i]] < 2) count[pos[i]]++;
    }
    mphLevel lv;
    lv.m = m;
    lv.base = base;
    lv.bits.assign(m / 64, 0);
    std::vector<std::uint32_t> next;
    for (std::size_t i = 0; i < cur.size(); i++) {
      if (count[pos[i]] == 1) {
        lv.bits[pos[i] / 64] |= std::uint64_t{1} << (pos[i] % 64);
      } else {
        next.push_back(cur[i]);
      }
    }
    const std::size_t words = lv.bits.size();
    // One entry per block of 8 words plus the total: 10 words make 2 blocks and 3 entries.
    lv.rank.assign((words + 7) / 8 + 1, 0);
    std::uint32_t seen = 0;
    for (std::size_t w = 0; w < words; w++) {
      if (w % 8 == 0) lv.rank[w / 8] = seen;
      seen += static_cast<std::uint32_t>(std::popcount(lv.bits[w]));
    }
    lv.rank[(words + 7) / 8] = seen;
    for (std::size_t i = 0; i < cur.size(); i++) {
      const std::uint64_t p = pos[i];
      if (count[p] != 1) continue;
      // The rank of bit p is the block's entry, plus the set bits in the block's full words before
      // p's word, plus those below p in its own word. For p = 700 that is rank[1], words 8 and 9,
      // and the low 60 bits of word 10.
      std::uint32_t r = lv.rank[p / 512];
      for (std::uint64_t w = (p / 512) * 8; w < p / 64; w++) r += static_cast<std::uint32_t>(std::popcount(lv.bits[w]));
      r += static_cast<std::uint32_t>(std::popcount(lv.bits[p / 64] & ((std::uint64_t{1} << (p % 64)) - 1)));
      out.slots[cur[i]] = base + r;
    }
    // The next level numbers its slots after this one's, so slots of different levels never meet.
    base += seen;
    out.hash.levels.push_back(std::move(lv));
    // Replaced last, because pos and the slot loop above are indexed by the old cur.
    cur = std::move(next);
  }
  out.hash.nAssigned = base;
  return out;
}

void appendMPH(std::string& buf, const mph& h) {
  base::ByteWriter(&buf).PutU32(h.nAssigned);
  base::ByteWriter(&buf).PutU32(static_cast<std::uint32_t>(h.levels.size()));
  for (const mphLevel& lv : h.levels) {
    base::ByteWriter(&buf).PutU32(lv.m);
    base::ByteWriter(&buf).PutU32(lv.base);
    base::ByteWriter(&buf).PutU32(static_cast<std::uint32_t>(lv.bits.size()));
    base::ByteWriter(&buf).PutU32(static_cast<std::uint32_t>(lv.rank.size()));
    for (std::uint64_t w : lv.bits) base::ByteWriter(&buf).PutU64(w);
    for (std::uint32_t r : lv.rank) base::ByteWriter(&buf).PutU32(r);
  }
}

std::optional<std::uint32_t> mphLookupBytes(std::string_view buf, std::size_t offset, std::string_view key) {
  std::uint32_t levels = 0;
  // The second test catches an offset so large that offset + 4 wraps round to a readable place.
  if (!loadU32At(buf, offset + 4, &levels) || offset > buf.size()) return std::nullopt;
  // The writer never stores more; a larger count only makes a damaged hash
  // walk further.
  if (levels > kMphMaxLevels) levels = kMphMaxLevels;
  const std::uint64_t z = mix64(fnv64(key));
  std::uint64_t at = offset + 8;
  for (std::uint32_t j = 1; j <= levels; j++) {
    std::uint32_t m = 0, base = 0, wordCount = 0, rankCount = 0;
    if (!loadU32At(buf, at, &m) || !loadU32At(buf, at + 4, &base) || !loadU32At(buf, at + 8, &wordCount) ||
        !loadU32At(buf, at + 12, &rankCount))
      return std::nullopt;
    const std::uint64_t wordsAt = at + 16;
    const std::uint64_t rankAt = wordsAt + 8 * std::uint64_t{wordCount};
    const std::uint64_t next = rankAt + 4 * std::uint64_t{rankCount};
    if (m == 0) return std::nullopt;
    const std::uint64_t p = position(z, j, m);
    // Bits past the stored words or rank entries past the stored ones mean
    // a damaged hash: nothing is found.
    if (p / 64 >= wordCount || p / 512 >= rankCount) return std::nullopt;
    std::uint64_t word = 0;
    if (!loadU64At(buf, wordsAt + 8 * (p / 64), &word)) return std::nullopt;
    if (word & (std::uint64_t{1} << (p % 64))) {
      std::uint32_t r = 0;
      if (!loadU32At(buf, rankAt + 4 * (p / 512), &r)) return std::nullopt;
      std::uint32_t slot = base + r;
      for (std::uint64_t w = (p / 512) * 8; w < p / 64; w++) {
        std::uint64_t x = 0;
        if (!loadU64At(buf, wordsAt + 8 * w, &x)) return std::nullopt;
        slot += static_cast<std::uint32_t>(std::popcount(x));
      }
      slot += static_cast<std::uint32_t>(std::popcount(word & ((std::uint64_t{1} << (p % 64)) - 1)));
      return slot;
    }
    at = next;
  }
  return std::nullopt;
}

}  // namespace rovel::collections
