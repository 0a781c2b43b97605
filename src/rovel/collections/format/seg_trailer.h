// Segment trailers: small checksummed sections stored behind the arena of a
// segment file (dictionary replicas, the fingerprint of the segment's
// dictionary). Layout, little-endian, n sections with body lengths summing to S:
//
//   bodies (S bytes) | n x {u16 id, u16 0, u32 len, u32 crc32c(body)} |
//   u64 T = S + 12n + 20 | u32 n | u32 crc32c(table, T, n) | "1TGS"
//
// Readers find it from the end of the file; a file without one is all arena.
// Reading never fails: absent or mismatching bytes give a state. The functions
// take no locks; two updates of one file must not run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace rovel::collections {

inline constexpr std::uint32_t kTrailerMagic = 0x53475431;  // "1TGS"
inline constexpr std::uint64_t kTrailerMin = 20;
inline constexpr std::uint64_t kTrailerMax = 4u << 20;
inline constexpr std::uint32_t kTrailerMaxSections = 64;
inline constexpr std::uint16_t kSecDictReplica = 1;
inline constexpr std::uint16_t kSecDictFingerprint = 2;

inline const base::Error ErrTrailerDamaged = base::Error::Sentinel(
    "collections: segment trailer is damaged and its extent cannot be determined");
inline const base::Error ErrCannotCarry =
    base::Error::Sentinel("collections: segment cannot carry a dictionary replica");

struct segTrailerSection {
  std::uint16_t id = 0;
  std::string_view body;  // a view into the parsed buffer, or into `owned`
  std::string owned;      // a private copy (sections being rewritten)
};

struct segTrailer {
  std::vector<segTrailerSection> sections;  // whose body checksum held
  std::vector<std::uint16_t> failed;        // ids whose body checksum failed
  std::uint64_t size = 0;                   // T
  std::string buf;                          // the bytes the views point into
  // Ascending distinct dictionary ids of the replicas held.
  [[nodiscard]] std::vector<std::uint32_t> dictReplicaIDs() const;
};

enum class TrailerState { kNone = 0, kDamaged = 1, kValid = 2 };

// The trailer image; sections with empty bodies are left out.
[[nodiscard]] std::string buildSegTrailer(const std::vector<segTrailerSection>& sections);
// Parses a buffer holding exactly one trailer; views point into buf.
[[nodiscard]] bool parseSegTrailer(std::string_view buf, segTrailer& out);
// The trailer at the end of an open file of the given size (positioned reads);
// on kValid the sections' views point into out.buf.
[[nodiscard]] TrailerState readSegTrailerAt(base::Fs& fs, int fd, std::uint64_t size,
                                            segTrailer& out);
[[nodiscard]] TrailerState readSegTrailerState(base::Fs& fs, const std::string& path,
                                               segTrailer& out);
// Writes sections as a new trailer at arenaEnd, cuts the file behind it, syncs.
[[nodiscard]] base::Status writeSegTrailer(base::Fs& fs, const std::string& path,
                                           std::uint64_t arenaEnd,
                                           const std::vector<segTrailerSection>& sections);
// File size less a valid trailer; ErrTrailerDamaged for a damaged one.
[[nodiscard]] base::Result<std::uint64_t> segArenaEnd(base::Fs& fs, const std::string& path);
using TrailerEdit = std::function<std::vector<segTrailerSection>(std::vector<segTrailerSection>)>;
// Rewrites the trailer with edit applied to private copies of its valid sections;
// written is how many arena bytes hold frames (32 bytes must stay free after them).
[[nodiscard]] base::Status updateSegTrailer(base::Fs& fs, const std::string& path,
                                            std::uint64_t written, const TrailerEdit& edit);
[[nodiscard]] base::Status addDictReplica(base::Fs& fs, const std::string& path,
                                          std::uint64_t written, std::uint32_t dictID,
                                          std::string_view dict);
[[nodiscard]] base::Status addDictFingerprint(base::Fs& fs, const std::string& path,
                                              std::uint64_t written, std::uint32_t dictID,
                                              std::string_view dict);

}  // namespace rovel::collections
