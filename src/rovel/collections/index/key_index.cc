/*
 * Builds, checks, searches and re-flags a sorted table of key hashes and frame offsets for one
 * segment. buildKeyIndex walks the frames, collects an entry for each and writes them sorted
 * between a header and a checksum. parseKeyIndex validates such bytes and returns a view that
 * still points into them, so the buffer has to outlive the view. lookup depends on the sort order
 * that the builder wrote.
 */
#include "rovel/collections/index/key_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/bytes.h"
#include "base/crc.h"
#include "rovel/collections/format/frame.h"

namespace rovel::collections {

// An entry is 12 bytes, the hash and then the word: entry 2 has its hash at byte 24 and its word
// at byte 32. i must be below count, which is not checked here.
std::uint64_t mmapKeyIndex::hashAt(std::size_t i) const { return LoadU64(ents.data() + 12 * i); }

std::uint32_t mmapKeyIndex::wordAt(std::size_t i) const { return LoadU32(ents.data() + 12 * i + 8); }

std::vector<std::uint32_t> mmapKeyIndex::lookup(std::uint64_t hash) const {
  // Finds the first entry whose hash is not less than the one sought, so the scan below meets all
  // entries with an equal hash, colliding keys included.
  std::size_t lo = 0, hi = count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (hashAt(mid) < hash) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::vector<std::uint32_t> out;
  for (std::size_t i = lo; i < count && hashAt(i) == hash; i++) {
    if (!(wordAt(i) & kKeyIndexDeleteBit)) out.push_back(wordAt(i));
  }
  return out;
}

base::Result<std::string> buildKeyIndex(std::string_view arena, std::uint64_t used, const Hasher& hasher,
                                        const DamageSet* damage, std::uint16_t flags) {
  // An extent of exactly 2^31 is accepted because each frame starts below it, which leaves bit 31
  // clear.
  if (used > kKeyIndexMaxUsed)
    return std::unexpected(base::Errorf(
        "collections: segment of {} bytes is past the {} bytes a key index can address", used,
        kKeyIndexMaxUsed));
  if (used > arena.size())
    return std::unexpected(base::Errorf("collections: key index over {} bytes of a {}-byte arena", used,
                                        arena.size()));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> ents;
  std::uint64_t pos = 0;
  while (pos < used) {
    if (damage != nullptr) {
      if (auto [end, in] = damage->find(static_cast<std::uint32_t>(pos)); in) {
        // A span that does not end past pos would make the loop spin forever.
        if (end <= pos) break;
        pos = end;
        continue;
      }
    }
    if (used - pos < kFrameHeader) break;
    const char* f = arena.data() + pos;
    const std::uint64_t len = LoadU32(f + kOffFrameLen);
    // A zero length would not advance the walk. An implausible frame ends it, and the entries
    // gathered so far are still written.
    if (len == 0 || len % 8 != 0 || len > used - pos) break;
    const auto off = static_cast<std::uint32_t>(pos);
    if (auto del = recDeleteMarkerKey(arena, off)) {
      ents.emplace_back(hasher.Hash(*del), off | kKeyIndexDeleteBit);
    } else {
      const std::uint64_t klen = LoadU32(f + kOffFlags) & kKeyLenMask;
      std::string_view key;
      // A key that would run past the arena is hashed as the empty key, so the frame still gets an
      // entry.
      if (kFrameHeader + klen <= arena.size() - pos) key = std::string_view(f + kFrameHeader, klen);
      ents.emplace_back(hasher.Hash(key), off);
    }
    pos += len;
  }
  std::sort(ents.begin(), ents.end());
  std::string out;
  // 16 header bytes and 4 checksum bytes surround the entries; two entries make 44 bytes.
  out.reserve(20 + 12 * ents.size());
  base::ByteWriter w(&out);
  w.PutU32(kKeyIndexMagic);
  w.PutU16(2);
  w.PutU16(flags);
  w.PutU32(static_cast<std::uint32_t>(used));
  w.PutU32(static_cast<std::uint32_t>(ents.size()));
  for (const auto& [h, o] : ents) {
    w.PutU64(h);
    w.PutU32(o);
  }
  w.PutU32(base::Crc32(out));
  return out;
}

base::Result<mmapKeyIndex> parseKeyIndex(std::string_view b) {
  if (b.size() < 20) return std::unexpected(base::Errorf("collections: key sidecar too short"));
  if (LoadU32(b.data()) != kKeyIndexMagic) return std::unexpected(base::Errorf("collections: key sidecar bad magic"));
  mmapKeyIndex k;
  std::memcpy(&k.version, b.data() + 4, 2);
  std::memcpy(&k.flags, b.data() + 6, 2);
  if (k.version != 1 && k.version != 2)
    return std::unexpected(base::Errorf("collections: key sidecar version {}", k.version));
  // The minimum length checked above keeps size() - 4 from wrapping.
  if (base::Crc32(b.substr(0, b.size() - 4)) != LoadU32(b.data() + b.size() - 4))
    return std::unexpected(base::Errorf("collections: key sidecar bad CRC"));
  k.upto = LoadU32(b.data() + 8);
  k.count = LoadU32(b.data() + 12);
  if (std::uint64_t{12} * k.count + 20 != b.size())
    return std::unexpected(base::Errorf("collections: key sidecar count {} does not match length", k.count));
  k.ents = b.substr(16, std::size_t{12} * k.count);
  return k;
}

std::optional<std::string> reflagKeyIndex(std::string_view section, std::uint16_t flags) {
  if (!parseKeyIndex(section)) return std::nullopt;
  std::string out(section);
  // The checksum covers the flags at byte 6, so it must be recomputed after they are replaced.
  std::memcpy(out.data() + 6, &flags, 2);
  StoreU32(out.data() + out.size() - 4, base::Crc32(std::string_view(out).substr(0, out.size() - 4)));
  return out;
}

}  // namespace rovel::collections
