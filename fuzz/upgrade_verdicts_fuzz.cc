// Hostile "upgrade.json" files: the reader accepts or starts afresh without
// crashing, and what it reads writes back and reads again the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rovel/collections/maintain/upgrade.h"

using namespace rovel::collections;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const upgradeVerdicts v = decodeUpgradeVerdicts(in);
  const std::string once = encodeUpgradeVerdicts(v);
  const upgradeVerdicts back = decodeUpgradeVerdicts(once);
  if (!(back == v) || encodeUpgradeVerdicts(back) != once) std::abort();
  return 0;
}
