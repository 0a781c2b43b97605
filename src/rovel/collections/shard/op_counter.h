// An operation counter: how often something ran, its total and longest time,
// and a histogram of nine buckets (up to 100us, 1ms, 10ms, 100ms, 1s, 5s, 10s,
// 30s, longer). Lock-free; any thread may observe or read.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace rovel::collections {

class OpCounter {
 public:
  static constexpr std::size_t kBuckets = 9;

  void observe(std::chrono::nanoseconds d) {
    const std::int64_t ns = d.count() < 0 ? 0 : d.count();
    count_.fetch_add(1, std::memory_order_relaxed);
    total_.fetch_add(ns, std::memory_order_relaxed);
    std::int64_t cur = max_.load(std::memory_order_relaxed);
    while (cur < ns && !max_.compare_exchange_weak(cur, ns, std::memory_order_relaxed)) {
    }
    static constexpr std::int64_t kBounds[kBuckets - 1] = {
        100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000,
        5'000'000'000, 10'000'000'000, 30'000'000'000};
    std::size_t b = 0;
    while (b < kBuckets - 1 && ns > kBounds[b]) b++;
    buckets_[b].fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  std::int64_t totalNanos() const { return total_.load(std::memory_order_relaxed); }
  std::int64_t maxNanos() const { return max_.load(std::memory_order_relaxed); }
  std::uint64_t bucket(std::size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> max_{0};
  std::array<std::atomic<std::uint64_t>, kBuckets> buckets_{};
};

}  // namespace rovel::collections
