// Drop-box frame streams from a damaged or hostile file: Read must stay
// inside the data, size nothing by a header's claim, and end. The first byte
// picks whether the checksums of the frames laid end to end are made right,
// so that the decoder and the payload splitter are reached, not only the
// checksum test. Raw lengths are held to 16 MiB to keep each run short; the
// reader's own bound is tested beside its code.
#include <cstdint>
#include <string>

#include "base/crc.h"
#include "plugins/dropboxframe/frame.h"

namespace {

std::uint32_t get(const std::string& d, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(d[at + i])} << (8 * i);
  return v;
}

void put(std::string& d, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  const bool fix = (data[0] & 1) != 0;
  std::string d(dropboxframe::kStreamMagic);
  d.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (std::size_t p = 8; p + dropboxframe::kHeaderSize <= d.size();) {
    if (get(d, p + 8) > (1u << 24)) put(d, p + 8, 1u << 24);
    if (!fix) break;
    std::size_t c = get(d, p + 12);
    if (c > d.size() - p - dropboxframe::kHeaderSize) break;
    d.replace(p, 4, dropboxframe::kFrameMagic);
    put(d, p + 16, base::Crc32c(std::string_view(d).substr(p + dropboxframe::kHeaderSize, c)));
    p += dropboxframe::kHeaderSize + c;
  }
  dropboxframe::ReadStats stats;
  std::size_t bytes = 0;
  auto st = dropboxframe::Read(
      d,
      [&](std::string r) -> base::Status {
        bytes += r.size();
        return {};
      },
      stats);
  if (!st || bytes > (std::size_t{1} << 34) || stats.Records < 0) __builtin_trap();
  return 0;
}
