// The key directory of a shard: key hash -> location of the newest frame of
// that hash. An open-addressing table with linear probing whose 16-byte slots
// hold the hash beside the location, so a lookup usually touches one cache
// line; large tables ask for huge pages. Deletion shifts the following run back
// instead of leaving tombstones. Not thread-safe: the shard lock guards it, and
// readers under the read lock may look up concurrently.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "rovel/collections/format/frame.h"

namespace rovel::collections {

class KeyDirectory {
 public:
  struct Slot {
    std::uint64_t hash;
    std::uint32_t seg;  // kNoSeg: free
    std::uint32_t off;
  };

  KeyDirectory() = default;
  ~KeyDirectory();
  KeyDirectory(const KeyDirectory&) = delete;
  KeyDirectory& operator=(const KeyDirectory&) = delete;

  // The slot holding hash, or null.
  const Slot* find(std::uint64_t hash) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(hash);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.seg == kNoSeg) return nullptr;
      if (s.hash == hash) return &s;
    }
  }
  Slot* find(std::uint64_t hash) {
    return const_cast<Slot*>(static_cast<const KeyDirectory*>(this)->find(hash));
  }
  // Sets hash's location (seg must not be kNoSeg), in one probe run.
  void set(std::uint64_t hash, std::uint32_t seg, std::uint32_t off);
  // Starts loading hash's home slot into the cache. A bulk fill calls it some
  // entries ahead of their set, so that the random slot accesses of a large
  // directory overlap instead of each waiting for memory.
  void prefetch(std::uint64_t hash) const {
    if (cap_ != 0) __builtin_prefetch(&slots_[home(hash)], 1, 1);
  }
  // Removes hash; false when absent.
  bool erase(std::uint64_t hash);
  std::size_t size() const { return size_; }
  // Empties the directory and gives its memory back.
  void clear();
  // Room for n entries without growing.
  void reserve(std::size_t n) {
    while (n * 8 > cap_ * 7) grow();
  }
  void swap(KeyDirectory& o) noexcept;
  // Calls f(hash, seg, off) for every entry, in slot order.
  template <typename F>
  void forEach(F&& f) const {
    for (std::size_t i = 0; i < cap_; i++)
      if (slots_[i].seg != kNoSeg) f(slots_[i].hash, slots_[i].seg, slots_[i].off);
  }

 private:
  std::size_t home(std::uint64_t hash) const {
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow();
  static Slot* allocSlots(std::size_t n, std::size_t* bytes);
  static void freeSlots(Slot* s, std::size_t bytes);

  Slot* slots_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t cap_ = 0;  // a power of two, or 0
  std::size_t mask_ = 0;
  int shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace rovel::collections
