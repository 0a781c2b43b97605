// Feeds arbitrary bytes to the SQL parser. Anything may fail to parse; nothing may
// crash, hang or leak, and a statement that parses must dump and give its headings.
#include <cstdint>
#include <string_view>

#include "repl/sql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = repl::Parse(text);
  if (r) {
    std::string d = repl::Dump(**r);
    for (const auto& it : (*r)->Items) d += it.Header();
    (void)d;
  }
  return 0;
}
