// Rewrite marker files from a crashed or hostile directory: decoding must end,
// and every name it yields that the recovery would remove is a plain segment
// file name of the shard.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rovel/collections/persist/rewrite.h"

using namespace rovel::collections;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  auto names = decodeRewriteMarker(buf);
  if (!names) return 0;
  for (const std::string& n : *names) {
    if (isShardSegmentName(n) && (n.find('/') != std::string::npos || n.rfind("seg-", 0) != 0)) {
      std::abort();
    }
  }
  if (decodeRewriteMarker(encodeRewriteMarker(*names)) != names) std::abort();
  return 0;
}
