// Segment bytes read for the time markers an open rebuilds a shard's time index
// from: the walk must stay inside the arena, and the rebuilt index must be
// ordered by sequence with times that never decrease.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rovel/collections/shard/time_index.h"

using namespace rovel::collections;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view arena(reinterpret_cast<const char*>(data), size);
  for (bool crc : {false, true}) {
    std::vector<TimeSeqEntry> found;
    collectTimeMarkers(arena, crc, found);
    std::uint64_t maxSeq = 0;
    for (const auto& e : found) maxSeq = std::max(maxSeq, e.seq);
    ShardTimeIndex ix;
    ix.rebuild(found, maxSeq - maxSeq / 3);
    const auto got = ix.entries();
    for (std::size_t i = 0; i < got.size(); i++) {
      if (got[i].seq > maxSeq - maxSeq / 3) std::abort();
      if (i > 0 && (got[i].seq < got[i - 1].seq || got[i].millis < got[i - 1].millis)) std::abort();
      auto at = ix.seqAt(got[i].millis);
      if (!at || *at < got[i].seq) std::abort();
    }
    ix.trim(maxSeq / 2);
  }
  return 0;
}
