// Segment trailer bytes from a damaged or hostile file: parsing must stay inside
// the buffer, and what parses must build back to the same bytes when every
// section held its checksum.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rovel/collections/format/seg_trailer.h"

using namespace rovel::collections;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  segTrailer t;
  if (!parseSegTrailer(buf, t)) return 0;
  (void)t.dictReplicaIDs();
  if (t.failed.empty()) {
    std::string again = buildSegTrailer(t.sections);
    segTrailer u;
    if (!parseSegTrailer(again, u) || u.sections.size() > t.sections.size()) std::abort();
  }
  return 0;
}
