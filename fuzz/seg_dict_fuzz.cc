// Segment attribute-name dictionary bodies from damaged or hostile files:
// lookups by name and id must stay inside the body and end.
#include <cstdint>
#include <string>

#include "rovel/collections/store/seg_dict.h"

using namespace rovel::collections;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"owner", "Owner", "cmd", "x", ""}) {
    (void)segDictLookup(body, name);
    (void)segDictSearch(body, name);
  }
  std::uint32_t n = segDictCount(body);
  for (std::uint32_t i = 0; i < n && i < 64; ++i) {
    if (auto name = segDictName(body, i)) (void)segDictLookup(body, *name);
  }
  segDictHandle h(body, 0);
  (void)h.resolve(0);
  return 0;
}
