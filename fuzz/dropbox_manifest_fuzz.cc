// Drop-box manifests from a damaged or hostile file: the reader must end,
// stay within its line bound, and give back what it read when the result is
// written and read again.
#include <cstdint>
#include <string>

#include "plugins/dropboxmanifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1 << 20)) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = dropboxmanifest::Parse(text, "fuzz.manifest");
  if (!m) return 0;
  auto again = dropboxmanifest::Parse(m->Encode(), "fuzz.manifest");
  if (!again || !(*again == *m)) __builtin_trap();
  return 0;
}
