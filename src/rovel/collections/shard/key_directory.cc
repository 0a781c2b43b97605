/*
 * Stores hash-to-location entries in a power-of-two array, probed linearly from a home slot taken
 * from the top bits of a multiplied hash. A slot is free when its seg is kNoSeg, so a hash of 0 is
 * an ordinary entry. set keeps at least one slot free, and the probe loops here rely on that to
 * end. Growing and erasing both move entries, so a slot pointer from find holds only until the
 * next change.
 */
#include "rovel/collections/shard/key_directory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace rovel::collections {
namespace {
constexpr std::size_t kHugePage = 2 << 20;
}

KeyDirectory::~KeyDirectory() { freeSlots(slots_, bytes_); }

void KeyDirectory::clear() {
  freeSlots(slots_, bytes_);
  slots_ = nullptr;
  bytes_ = 0;
  cap_ = 0;
  mask_ = 0;
  // With no slots home must not be called, since shifting a 64-bit value by 64 is undefined; find
  // and erase test size_ first, prefetch cap_.
  shift_ = 64;
  size_ = 0;
}

KeyDirectory::Slot* KeyDirectory::allocSlots(std::size_t n, std::size_t* bytes) {
  *bytes = n * sizeof(Slot);
  void* p = nullptr;
  if (*bytes >= kHugePage) {
    *bytes = (*bytes + kHugePage - 1) / kHugePage * kHugePage;
    p = ::mmap(nullptr, *bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(p, *bytes, MADV_HUGEPAGE);
  } else {
    p = std::malloc(*bytes);
    if (p == nullptr) throw std::bad_alloc();
  }
  Slot* s = static_cast<Slot*>(p);
  for (std::size_t i = 0; i < n; i++) s[i] = Slot{0, kNoSeg, 0};
  return s;
}

void KeyDirectory::freeSlots(Slot* s, std::size_t bytes) {
  if (s == nullptr) return;
  // The byte count stored by allocSlots picks the matching release: 131072 slots of 16 bytes are
  // exactly 2 MiB and were mapped, 65536 came from malloc.
  if (bytes >= kHugePage) {
    ::munmap(s, bytes);
  } else {
    std::free(s);
  }
}

void KeyDirectory::grow() {
  const std::size_t ncap = cap_ == 0 ? 16 : cap_ * 2;
  std::size_t nbytes = 0;
  // Allocated before any member changes, so a bad_alloc leaves the table as it was.
  Slot* ns = allocSlots(ncap, &nbytes);
  Slot* old = slots_;
  const std::size_t oldCap = cap_, oldBytes = bytes_;
  slots_ = ns;
  bytes_ = nbytes;
  cap_ = ncap;
  mask_ = ncap - 1;
  shift_ = 64 - __builtin_ctzll(ncap);
  for (std::size_t i = 0; i < oldCap; i++) {
    if (old[i].seg == kNoSeg) continue;
    // The old entries have distinct hashes, so the first free slot will do, without comparing.
    std::size_t j = home(old[i].hash);
    while (slots_[j].seg != kNoSeg) j = (j + 1) & mask_;
    slots_[j] = old[i];
  }
  freeSlots(old, oldBytes);
}

void KeyDirectory::set(std::uint64_t hash, std::uint32_t seg, std::uint32_t off) {
  // At most seven eighths full, so probe runs stay short; replacing a present
  // entry never grows the table.
  if ((size_ + 1) * 8 > cap_ * 7) {
    if (Slot* s = find(hash)) {
      s->seg = seg;
      s->off = off;
      return;
    }
    grow();
  }
  for (std::size_t i = home(hash);; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.seg == kNoSeg) {
      s = Slot{hash, seg, off};
      size_++;
      return;
    }
    if (s.hash == hash) {
      s.seg = seg;
      s.off = off;
      return;
    }
  }
}

void KeyDirectory::swap(KeyDirectory& o) noexcept {
  std::swap(slots_, o.slots_);
  std::swap(bytes_, o.bytes_);
  std::swap(cap_, o.cap_);
  std::swap(mask_, o.mask_);
  std::swap(shift_, o.shift_);
  std::swap(size_, o.size_);
}

bool KeyDirectory::erase(std::uint64_t hash) {
  if (size_ == 0) return false;
  std::size_t i = home(hash);
  for (;; i = (i + 1) & mask_) {
    if (slots_[i].seg == kNoSeg) return false;
    if (slots_[i].hash == hash) break;
  }
  // Shift back every later entry of the run that may live in the hole.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask_; slots_[j].seg != kNoSeg; j = (j + 1) & mask_) {
    const std::size_t h = home(slots_[j].hash);
    // j's entry may move to hole when its home is not cyclically in (hole, j].
    const bool inRange = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (!inRange) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{0, kNoSeg, 0};
  size_--;
  return true;
}

}  // namespace rovel::collections
