// Feeds arbitrary bytes to the change feed's acknowledgement reader and to
// its event text writer. Anything may be refused; nothing may crash, hang or
// leak, and text the writer accepts must read back as the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rovel/changefeed/event.h"
#include "rovel/changefeed/handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)rovel::changefeed::DecodeAck(text);

  std::string quoted;
  if (!rovel::changefeed::AppendJSONString(quoted, text)) return 0;
  auto back = nlohmann::json::parse(quoted, nullptr, false);
  if (back.is_discarded() || !back.is_string() || back.get<std::string>() != text) {
    std::fprintf(stderr, "written:\n%s\nnot read back unchanged\n", quoted.c_str());
    std::abort();
  }
  return 0;
}
