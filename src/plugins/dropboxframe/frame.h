// The framed record stream of drop-box batch files: a file of opaque records
// (in practice records in the binary record format) grouped into frames that
// are compressed (one zstd frame each) and checksummed (CRC-32C) on their
// own, so that damage to a file costs the records of one frame, never the
// whole file. The writer is used for framed batch files; the reader by the
// restore side.
//
// Layout, all integers unsigned 32-bit little-endian:
//   stream: "ZUVAOX" 0x01 0x00, then frames back to back up to the end;
//   frame:  "FRM" 0x01, record count, raw length, compressed length,
//           CRC-32C of the compressed bytes, then the compressed bytes;
//   payload (raw): each record as its 4-byte length and its bytes.
//
// Because every length is 32-bit, the writer cuts a frame before its payload
// would reach kMaxFramePayload and refuses a record that cannot fit one, and
// NewWriter refuses a threshold above it: a wrapped length would break every
// later frame. The reader holds to the same bound: it grows its output with
// what the decoder really produces, never past the header's raw length nor
// kMaxFramePayload, so a header's claim sizes nothing.
//
// A Writer is used by one thread at a time; Read may run in many at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dropboxframe {

inline constexpr std::string_view kStreamMagic{"ZUVAOX\x01\x00", 8};
inline constexpr std::string_view kFrameMagic{"FRM\x01", 4};
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::int64_t kDefaultMinFrameBytes = 262144;
inline constexpr std::int64_t kMinFrameFloor = 4096;
// The largest raw payload of a frame (256 MiB): the restore holds one frame
// at a time and takes no bigger one (kMaxReadFrameBytes), so a writer makes
// none it could not read back.
inline constexpr std::int64_t kMaxFramePayload = std::int64_t{256} << 20;

// The sink a writer writes to; one call per piece, an error ends the frame.
using Sink = std::function<base::Status(std::string_view)>;

class Writer {
 public:
  // Writes the stream magic at once. minFrameBytes of 0 or less means
  // 262144, below 4096 is raised to 4096, above kMaxFramePayload is refused.
  [[nodiscard]] static base::Result<Writer> New(Sink sink, std::int64_t minFrameBytes);

  // Queues a copy of record; flushes once the queued record bytes reach the
  // threshold. A record is first flushed ahead of when it would carry the
  // frame past kMaxFramePayload; one that fits no frame is refused.
  [[nodiscard]] base::Status Write(std::string_view record);
  // Writes the queued records as one frame; nothing when none are queued.
  // On a sink error the records stay queued.
  [[nodiscard]] base::Status Flush();

  std::int64_t minFrameBytes() const { return minFrameBytes_; }
  std::int64_t frames() const { return frames_; }
  std::int64_t records() const { return records_; }
  std::int64_t written() const { return written_; }

 private:
  Writer(Sink sink, std::int64_t minFrameBytes) : sink_(std::move(sink)), minFrameBytes_(minFrameBytes) {}

  Sink sink_;
  std::int64_t minFrameBytes_;
  std::vector<std::string> pending_;
  std::int64_t pendingLen_ = 0;  // record bytes queued, prefixes not counted
  std::int64_t frames_ = 0;
  std::int64_t records_ = 0;
  std::int64_t written_ = 0;
};

// The threshold a writer uses for a requested minFrameBytes, or the refusal.
[[nodiscard]] base::Result<std::int64_t> effectiveMinFrameBytes(std::int64_t minFrameBytes);

struct ReadStats {
  std::int64_t Frames = 0;        // frames whose records were handed over
  std::int64_t Records = 0;       // records handed over without error
  std::int64_t Damaged = 0;       // frames lost whole
  std::int64_t SkippedBytes = 0;  // bytes passed over looking for a frame
  std::vector<std::string> Notes;  // one per damage found, in stream order
};

// Reads a whole stream held in memory and hands every recoverable record to
// handle, in order, counting into stats (reset first). Errors only for a bad
// stream magic or handle's own error (returned unchanged, with the counts so
// far in stats); damage is reported in stats.
[[nodiscard]] base::Status Read(std::string_view data, const std::function<base::Status(std::string)>& handle,
                                ReadStats& stats);

// The largest frame (compressed or raw) ReadFile takes: a bigger claim is
// damage, so that a file's headers never size the reader's memory. It is the
// compressed bound of the largest payload a writer makes (checked in frame.cc).
inline constexpr std::int64_t kMaxReadFrameBytes = kMaxFramePayload + (kMaxFramePayload >> 8);

// Reads the stream in a file of size bytes (open on fd, read with pread) as
// Read does, checking the stream magic before anything else and holding
// about one frame at a time; a read error ends it with that error.
[[nodiscard]] base::Status ReadFile(int fd, std::uint64_t size, const std::function<base::Status(std::string)>& handle,
                                    ReadStats& stats);

// Internal steps, exposed for tests.
[[nodiscard]] base::Result<std::string> decompress(std::string_view payload, std::uint32_t rawLength);
// The records of a payload; on a fault the records before it and the error.
[[nodiscard]] std::pair<std::vector<std::string>, std::optional<base::Error>> decodePayload(std::string_view payload);

}  // namespace dropboxframe
