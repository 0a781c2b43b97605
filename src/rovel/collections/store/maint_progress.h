// The progress record a maintenance pass publishes (collection_maint.cc).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace rovel::collections {

// The maintenance pass last published for a store: its phase, start, and
// steps done of those announced. A published record never changes.
struct MaintProgress {
  std::string Phase;  // empty when no pass runs
  bool Active = false;
  std::chrono::system_clock::time_point Started{};
  std::int64_t Done = 0;
  std::int64_t Total = 0;  // 0: not announced

  // Time since Started while the pass runs; zero otherwise.
  [[nodiscard]] std::chrono::nanoseconds Elapsed() const;
  // Steps still announced; 0 once Done reaches Total or none were announced.
  [[nodiscard]] std::int64_t Remaining() const { return Done < Total ? Total - Done : 0; }
};

}  // namespace rovel::collections
