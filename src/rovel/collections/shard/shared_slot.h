// A shared pointer that many threads load at once and few threads store: a
// segment's index, tail index and zone map, which every snapshot of a query
// copies. std::atomic<std::shared_ptr> of libstdc++ 12 locks one bit of the
// slot for every load, so concurrent readers of one segment queue on that
// word. Here each thread locks a stripe of its own and copies that stripe's
// pointer; concurrent loads then share only the value's reference count.
//
// A store (and a successful compare-exchange) holds every stripe's lock while
// it replaces the copies, so each load sees the slot wholly before or wholly
// after it, as with the atomic: a reader that saw the new value and tells
// another thread cannot have that thread load the old one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace rovel::collections {

template <typename T>
class SharedSlot {
 public:
  using Ptr = std::shared_ptr<T>;

  SharedSlot() = default;
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  // The memory order arguments are accepted for the atomic's spelling; every
  // load and store is ordered by the stripes' locks.
  Ptr load(std::memory_order = std::memory_order_seq_cst) const {
    const stripe& s = stripes_[stripeOfThread()];
    std::lock_guard l(s.mu);
    return s.v;
  }
  operator Ptr() const { return load(); }  // NOLINT: the atomic converts too

  // Counts the stores. It moves before the value does, so a reader that finds
  // the count it saw before its own load still holds the current value, and
  // one that saw a newer value and tells another thread cannot have that
  // thread find the old count (a shard's view of its segments relies on it).
  std::uint64_t generation() const { return gen_.load(std::memory_order_acquire); }

  void store(Ptr v, std::memory_order = std::memory_order_seq_cst) {
    // The old values die after the locks are released: an index can be large.
    std::array<Ptr, kStripes> old;
    {
      allLocked all(*this);
      gen_.fetch_add(1, std::memory_order_acq_rel);
      for (std::size_t i = 0; i < kStripes; i++) {
        old[i] = std::move(stripes_[i].v);
        stripes_[i].v = v;
      }
    }
  }
  SharedSlot& operator=(Ptr v) {
    store(std::move(v));
    return *this;
  }

  // As the atomic's: equal when expected holds the same pointer and shares
  // its ownership; on failure expected becomes the current value.
  bool compare_exchange_strong(Ptr& expected, Ptr desired, std::memory_order = std::memory_order_seq_cst,
                               std::memory_order = std::memory_order_seq_cst) {
    std::array<Ptr, kStripes> old;
    {
      allLocked all(*this);
      const Ptr& cur = stripes_[0].v;
      if (cur.get() != expected.get() || cur.owner_before(expected) || expected.owner_before(cur)) {
        expected = cur;
        return false;
      }
      gen_.fetch_add(1, std::memory_order_acq_rel);
      for (std::size_t i = 0; i < kStripes; i++) {
        old[i] = std::move(stripes_[i].v);
        stripes_[i].v = desired;
      }
    }
    return true;
  }

 private:
  static constexpr std::size_t kStripes = 8;
  struct alignas(64) stripe {
    mutable std::mutex mu;
    Ptr v;
  };
  // Locks every stripe in index order, so that two writers never deadlock.
  struct allLocked {
    explicit allLocked(SharedSlot& s) : s_(s) {
      for (auto& st : s_.stripes_) st.mu.lock();
    }
    ~allLocked() {
      for (auto& st : s_.stripes_) st.mu.unlock();
    }
    SharedSlot& s_;
  };
  static std::size_t stripeOfThread() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return mine;
  }
  std::array<stripe, kStripes> stripes_;
  alignas(64) std::atomic<std::uint64_t> gen_{0};
};

}  // namespace rovel::collections
