// Feeds arbitrary bytes to the JSON reader of records and, when they are read,
// writes the record back. Anything may be refused; nothing may crash, hang or leak.
#include <cstdint>
#include <string_view>

#include "rovel/json.h"
#include "rovel/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = rovel::Rovel::New();
  if (rovel::UnmarshalJSON(*r, text)) {
    auto out = rovel::MarshalJSON(*r);
    (void)out;
  }
  return 0;
}
