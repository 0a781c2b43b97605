// Feeds arbitrary bytes to the SQL parser. Anything may fail to parse; nothing may
// crash, hang or leak, and a statement that parses must dump, give its headings and walk its nested statements.
#include <cstdint>
#include <string_view>

#include "repl/parse/sql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = repl::Parse(text);
  if (r) {
    std::string d = repl::Dump(**r);
    for (const auto& it : (*r)->Items) d += it.Header();
    size_t statements = 0;
    auto walked = repl::walkStatements(r->get(), [&](repl::Statement*) -> base::Status {
      statements++;
      return {};
    });
    if (!walked || statements == 0) __builtin_trap();
    (void)d;
  }
  return 0;
}
