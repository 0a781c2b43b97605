// Feeds arbitrary text to the direct text-to-binary expression parser. Anything may
// be refused; nothing may crash, hang or leak, and what it accepts is decoded too.
#include <cstdint>
#include <string>
#include <string_view>

#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/direct_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string buf;
  if (rovel::wire::parseExprToWire(text, nullptr, true, buf)) {
    auto node = rovel::wire::DecodeNodeInline(buf);
    (void)node;
  }
  return 0;
}
