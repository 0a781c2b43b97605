/*
 * Writes record frames into an arena and reads them back with bounds checks. CheckFrameFits comes
 * before WriteFrame, which narrows the lengths to 32 bits without checking. The readers share
 * bodyEndIn, which proves that the key, body length and body lie inside the arena before they are
 * touched. What the readers hand back are views of the arena, not copies.
 */
#include "rovel/collections/format/frame.h"

#include "base/crc.h"
#include "rovel/collections/format/codec.h"

namespace rovel::collections {

// The body is compared alone first because the sum in FrameLen could wrap: a 10-byte key with a
// body length of 2^64-1 would come out as a 56-byte frame.
base::Status CheckFrameFits(std::uint64_t keyLen, std::uint64_t bodyLen) {
  if (keyLen > kMaxKeyLen)
    return std::unexpected(base::Errorf(
        "collections: key of {} bytes is longer than the limit of {} bytes", keyLen, kMaxKeyLen));
  if (bodyLen > kMaxFrameLen || FrameLen(keyLen, bodyLen) > kMaxFrameLen)
    return std::unexpected(base::Errorf(
        "collections: record of {} bytes does not fit in a record frame (limit {} bytes)",
        keyLen + bodyLen, kMaxFrameLen));
  return {};
}

std::uint32_t WriteFrame(char* dst, std::uint64_t seq, std::uint32_t chainSeg,
                         std::uint32_t chainOff, std::string_view key, std::uint32_t flags,
                         std::string_view body, bool withCrc) {
  const auto len = static_cast<std::uint32_t>(FrameLen(key.size(), body.size()));
  StoreU64(dst + kOffSeq, seq);
  StoreU64(dst + kOffSup, kSupCurrent);
  StoreU32(dst + kOffChainSeg, chainSeg);
  StoreU32(dst + kOffChainOff, chainOff);
  StoreU32(dst + kOffFrameLen, len);
  // The key length replaces the low 27 bits of the caller's flags: kFlagRaw with an 8-byte key is
  // stored as 0x08000008.
  StoreU32(dst + kOffFlags, (flags & ~kKeyLenMask) | static_cast<std::uint32_t>(key.size()));
  // An empty view may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!key.empty()) std::memcpy(dst + kFrameHeader, key.data(), key.size());
  char* p = dst + kFrameHeader + key.size();
  StoreU32(p, static_cast<std::uint32_t>(body.size()));
  if (!body.empty()) std::memcpy(p + 4, body.data(), body.size());
  const std::size_t bodyEnd = kFrameHeader + key.size() + 4 + body.size();
  // Comes last because the checksum is taken over the bytes already stored in the frame.
  StoreU32(dst + bodyEnd, withCrc ? recCRC(dst, bodyEnd) : 0);
  return len;
}

// The second call continues from the first one's value, which joins the two ranges into one
// checksum and skips bytes 8 to 23.
std::uint32_t recCRC(const char* frame, std::size_t bodyEnd) {
  std::uint32_t c = base::Crc32c(std::string_view(frame + kOffSeq, 8));
  return base::Crc32c(std::string_view(frame + kOffFrameLen, bodyEnd - kOffFrameLen), c);
}

namespace {

// Where the body of the frame at off ends (relative to the frame) when header,
// key, body length and body all lie inside the arena.
std::optional<std::size_t> bodyEndIn(std::string_view arena, std::uint32_t off,
                                     std::size_t extra) {
  const std::size_t room = arena.size();
  if (off > room || room - off < kFrameHeader + 4) return std::nullopt;
  const char* f = arena.data() + off;
  const std::size_t k = LoadU32(f + kOffFlags) & kKeyLenMask;
  // Subtracting from the room left, rather than adding to off, keeps huge lengths from wrapping.
  // The body length may be loaded once this has passed.
  if (room - off - kFrameHeader - 4 < k) return std::nullopt;
  const std::size_t b = LoadU32(f + kFrameHeader + k);
  const std::size_t end = kFrameHeader + k + 4 + b;
  // extra counts bytes that must also fit after the body, such as the 4 of the crc.
  if (room - off - kFrameHeader - 4 - k < b + extra) return std::nullopt;
  return end;
}

}  // namespace

// A frame stored without a checksum holds 0 there, so it fails unless its checksum happens to be
// 0.
bool recVerifyCRC(std::string_view arena, std::uint32_t off) {
  auto end = bodyEndIn(arena, off, 4);
  if (!end) return false;
  const char* f = arena.data() + off;
  return LoadU32(f + *end) == recCRC(f, *end);
}

RecBody recBody(std::string_view arena, std::uint32_t off, const Codec* segCodec) {
  RecBody out{std::string_view(), segCodec};
  // Bit 27 means a raw body on data frames alone; on a marker it tells of an empty deleted key.
  // The codec is settled even if the body turns out to be cut off.
  if (off <= arena.size() && arena.size() - off >= kFrameHeader &&
      (LoadU32(arena.data() + off + kOffFlags) & (kFlagNotData | kFlagRaw)) == kFlagRaw)
    out.codec = RawCodec();
  auto end = bodyEndIn(arena, off, 0);
  if (!end) return out;
  const char* f = arena.data() + off;
  const std::size_t k = LoadU32(f + kOffFlags) & kKeyLenMask;
  out.body = std::string_view(f + kFrameHeader + k + 4, *end - (kFrameHeader + k + 4));
  return out;
}

std::optional<std::string_view> recDeleteMarkerKey(std::string_view arena, std::uint32_t off) {
  if (off > arena.size() || arena.size() - off < kFrameHeader) return std::nullopt;
  const std::uint32_t flags = LoadU32(arena.data() + off + kOffFlags);
  if (!IsMarker(flags)) return std::nullopt;
  auto end = bodyEndIn(arena, off, 0);
  if (!end) return std::nullopt;
  const char* f = arena.data() + off;
  const std::size_t k = flags & kKeyLenMask;
  std::string_view body(f + kFrameHeader + k + 4, *end - (kFrameHeader + k + 4));
  // The first 8 bytes are the time. A 9-byte body yields a 1-byte key, and exactly 8 bytes yield
  // the empty key if bit 27 is set.
  if (body.size() > 8 || ((flags & kFlagRaw) && body.size() == 8)) return body.substr(8);
  return std::nullopt;
}

}  // namespace rovel::collections
