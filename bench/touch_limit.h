// The memory floor of a match that reads a record's header and hot table: one pass
// that fetches the first two cache lines of each record `ahead` records early and
// reads them. The side-by-side benchmarks report it as the limit to compare with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

template <class Records>
uint64_t TouchTwoLines(const Records& recs, size_t ahead) {
  uint64_t sum = 0;
  const size_t n = recs.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + ahead < n) {
      __builtin_prefetch(recs[i + ahead].data());
      __builtin_prefetch(recs[i + ahead].data() + 64);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(recs[i].data());
    sum += p[0] + (recs[i].size() > 64 ? p[64] : 0);
  }
  return sum;
}

}  // namespace bench
