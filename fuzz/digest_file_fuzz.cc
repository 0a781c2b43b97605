// Reads arbitrary bytes as an archive sink's digest file. Nothing may crash
// or grow past the bound; a file that reads is written back as a set that
// reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rovel/db/replicate/replicate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rovel::replicate;
  auto s = DecodeDigests(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s) return 0;
  if (s->bytes > DigestSet::kMaxBytes) std::abort();
  auto again = DecodeDigests(EncodeDigests(*s));
  if (!again || again->byKey != s->byKey || again->bytes != s->bytes) std::abort();
  return 0;
}
