// Segment file bytes for tests, made of the store's own frames: good ones,
// ones whose checksum fails, and filler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rovel/collections/format/frame.h"

namespace rovel::collections::testing {

struct SegBytes {
  std::string b;

  std::int64_t frame(std::uint64_t seq, std::string_view key, std::string_view body,
                     std::uint32_t flags = 0, std::uint64_t sup = kSupCurrent) {
    const auto off = static_cast<std::int64_t>(b.size());
    b.resize(b.size() + FrameLen(key.size(), body.size()));
    WriteFrame(b.data() + off, seq, kNoSeg, 0, key, flags, body, true);
    StoreU64(b.data() + off + kOffSup, sup);
    return off;
  }
  // A frame whose checksum fails.
  std::int64_t bad(std::uint64_t seq, std::string_view key, std::uint32_t flags = 0) {
    const std::int64_t off = frame(seq, key, "body-bytes", flags);
    b[off + kFrameHeader + key.size() + 4] ^= 1;
    return off;
  }
  std::uint32_t len(std::int64_t off) const { return LoadU32(b.data() + off + kOffFrameLen); }
  void fill(std::size_t n, char c) { b.append(n, c); }
};

}  // namespace rovel::collections::testing
