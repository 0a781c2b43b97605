// Feeds arbitrary bytes to the profiling endpoint's address-list reader. It
// must stay within its limit, and the addresses it reads must read back the
// same when written out again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "server/observability.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = server::parseSymbolAddresses(text, 64);
  if (got.size() > 64) std::abort();
  std::string again;
  for (std::uintptr_t a : got) again += fmt::format("{:#x}+", a);
  if (server::parseSymbolAddresses(again, 64) != got) std::abort();
  return 0;
}
