// Bounds on one evaluation that the host may change: the work an evaluation may do
// (expression nodes evaluated, attribute definitions included) and the size of a
// value it may build (strings and lists). Passing either bound gives the error
// value. The settings are process-wide and safe to change from any thread; an
// evaluation reads them when it starts.
#pragma once

#include <atomic>
#include <cstdint>

namespace rovel {

inline constexpr int64_t kDefaultEvalWorkLimit = int64_t{1} << 24;  // 16,777,216 nodes
inline constexpr int64_t kDefaultMaxValueBytes = int64_t{16} << 20;  // 16 MiB

namespace internal {
inline std::atomic<int64_t> evalWorkLimit{kDefaultEvalWorkLimit};
inline std::atomic<int64_t> maxValueBytes{kDefaultMaxValueBytes};
}  // namespace internal

// Values below 1 are taken as 1.
inline void SetEvalWorkLimit(int64_t nodes) {
  internal::evalWorkLimit.store(nodes < 1 ? 1 : nodes, std::memory_order_relaxed);
}
inline int64_t EvalWorkLimit() { return internal::evalWorkLimit.load(std::memory_order_relaxed); }

inline void SetMaxValueBytes(int64_t bytes) {
  internal::maxValueBytes.store(bytes < 1 ? 1 : bytes, std::memory_order_relaxed);
}
inline int64_t MaxValueBytes() { return internal::maxValueBytes.load(std::memory_order_relaxed); }

}  // namespace rovel
