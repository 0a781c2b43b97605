// Feeds arbitrary bytes to the JSON reader of records and, when they are read,
// writes the record back. Anything may be refused; nothing may crash, hang or leak,
// and what the writer writes must read back to a record written the same way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "rovel/json.h"
#include "rovel/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = rovel::Rovel::New();
  if (!rovel::UnmarshalJSON(*r, text)) return 0;
  (void)rovel::MarshalJSON(*r);
  auto out = rovel::MarshalJSONWithPrivate(*r);
  if (!out) return 0;
  auto back = rovel::Rovel::New();
  if (auto st = rovel::UnmarshalJSON(*back, *out); !st) {
    std::fprintf(stderr, "written:\n%s\nnot read back: %s\n", out->c_str(), st.error().message().c_str());
    std::abort();
  }
  auto again = rovel::MarshalJSONWithPrivate(*back);
  if (!again || *again != *out) {
    std::fprintf(stderr, "written:\n%s\nwritten again:\n%s\n", out->c_str(), again ? again->c_str() : "(error)");
    std::abort();
  }
  return 0;
}
