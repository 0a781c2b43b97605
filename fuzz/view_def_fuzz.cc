// Hostile view.json and state.json text for the view file readers: they must
// refuse or accept without crashing, and a definition they accept must write
// back to text that reads back to the same definition.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rovel/db/view.h"

using namespace rovel::db;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decodeViewState(text);
  auto spec = decodeViewSpec(text);
  if (!spec) return 0;
  (void)spec->Validate();
  auto again = encodeViewSpec(*spec);
  if (!again) std::abort();
  auto back = decodeViewSpec(*again);
  if (!back || *back != *spec) std::abort();
  return 0;
}
