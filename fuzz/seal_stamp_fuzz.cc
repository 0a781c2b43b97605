// Feeds arbitrary bytes to the readers of the seal-migration files: the stamp
// parser and coverage test (the done marker) and the progress decoder. Nothing
// may crash; a stamp built from the parsed names must parse back to them, and
// a decoded progress record must encode and decode to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/crypt/seal_stamp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rovel::collections;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const parsedSealStamp p = parseSealStamp(in);
  const std::vector<std::string> names(p.names.begin(), p.names.end());
  const std::string stamp = sealStampFor(names);
  if (parseSealStamp(stamp).names != p.names) std::abort();
  if (!sealStampCovers(stamp, stamp)) std::abort();
  (void)sealStampCovers(in, stamp);
  if (auto prog = decodeSealProgress(in)) {
    auto again = decodeSealProgress(encodeSealProgress(*prog));
    if (!again || again->stamp != prog->stamp || again->retiredBelow != prog->retiredBelow ||
        again->verified != prog->verified)
      std::abort();
  }
  return 0;
}
