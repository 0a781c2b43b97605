#include "rovel/collections/format/zstd_dict_check.h"

#include <zstd.h>

#include <fmt/format.h>

#include "rovel/collections/format/frame.h"

namespace rovel::collections {

namespace {
constexpr std::uint32_t kZstdDictMagic = 0xEC30A437;
}  // namespace

std::string zstdDictHeaderFault(std::string_view bytes) {
  if (bytes.size() < 4 || LoadU32(bytes.data()) != kZstdDictMagic) return {};
  if (bytes.size() < 8 || ZSTD_getDictID_fromDict(bytes.data(), bytes.size()) == 0)
    return fmt::format("its {} byte(s) end before the dictionary header's id", bytes.size());
  // With the magic the library parses the entropy tables, which a file cut
  // short early does not hold whole.
  ZSTD_DDict* d = ZSTD_createDDict(bytes.data(), bytes.size());
  if (d == nullptr)
    return fmt::format("its {} byte(s) do not hold whole entropy tables (zstd refuses it as a dictionary)",
                       bytes.size());
  ZSTD_freeDDict(d);
  return {};
}

}  // namespace rovel::collections
