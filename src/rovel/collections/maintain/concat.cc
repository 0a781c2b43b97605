// Columnar concatenation of a merge run: joins the sources' columnar payloads
// into one segment without decoding rows.

#include "rovel/collections/store/collection.h"

namespace rovel::collections {

std::shared_ptr<Segment> Collection::concatColumnarRun(std::size_t shard,
                                                       const std::vector<std::shared_ptr<Segment>>& run,
                                                       const sealCapture& seal) {
  // Not built yet: every merge rewrites its rows.
  (void)shard;
  (void)run;
  (void)seal;
  return nullptr;
}

}  // namespace rovel::collections
