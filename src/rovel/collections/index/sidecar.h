// The ".idx" sidecar of a sealed segment: one container file of typed sections
// derived from the segment (attribute index, key index, columnar copy, zones,
// damage spans, value profile), all rebuildable, so a sidecar that does not
// parse is treated as absent, never as an error of the store.
//
// Layout written (all integers little-endian, N sections present):
//
//   bodies back to back from offset 0 | N x {u16 id, u16 0, u32 length} |
//   i64 used | u32 dictRec | u32 colRec | u32 N (<= 64) | "7NCS"
//
// Section ids: 1 attribute "XCRA", 2 key "XDIK", 3 columnar "XLOC", 4 zones,
// 5 damage "DMG1", 6 profile "FRPS", 7 tail check; other ids are carried
// unread. The tail check ("TCRC", u32 CRC-32 of the section table and the 20
// tail bytes before the magic) protects what the opener and the pruning
// readers take from the tail: the writer always adds it, a reader refuses a
// container whose check is present and wrong, and containers without one
// (older writers) are still read.
//
// Older layouts ("6NCS" down to "3NCS", "2NCS", "TNCS": bodies in fixed order
// closed by a fixed trailer of lengths) are read, never written.
//
// Every read and write goes through base::Fs, so tests can fail calls and drop
// what was not synced. The functions keep no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/collections/shard/segment_sidecars.h"

namespace rovel::collections {

inline constexpr std::uint32_t kSidecarMagic = 0x53434E37;  // "7NCS"
inline constexpr std::uint32_t kSidecarMaxSections = 64;
inline constexpr std::uint16_t kSidecarSecAttr = 1;
inline constexpr std::uint16_t kSidecarSecKey = 2;
inline constexpr std::uint16_t kSidecarSecCol = 3;
inline constexpr std::uint16_t kSidecarSecZone = 4;
inline constexpr std::uint16_t kSidecarSecDamage = 5;
inline constexpr std::uint16_t kSidecarSecProfile = 6;
inline constexpr std::uint16_t kSidecarSecTailCheck = 7;
inline constexpr std::uint32_t kTailCheckMagic = 0x43524354;  // "TCRC"
// The longest damage section the trailer reader takes in.
inline constexpr std::uint64_t kSidecarMaxDamage = std::uint64_t{256} << 20;

struct sidecarUnknownSection {
  std::uint16_t id = 0;
  std::string_view body;
};

// A parsed or to-be-written container. Bodies are views: into the parsed
// buffer (normally a mapping, valid while it is), into strings the builder's
// caller owns, or, after clone, into the copy's own storage.
struct sidecarSections {
  std::string_view attr, key, col, zone, damage, profile;
  std::vector<sidecarUnknownSection> unknown;  // ids other than 1 to 7
  std::int64_t used = 0;
  std::uint32_t dictRec = 0;
  std::uint32_t colRec = 0;
  bool ok = false;  // the whole container was valid; all else is zero when false

  // A deep copy whose bodies point into storage it shares among its copies.
  [[nodiscard]] sidecarSections clone() const;

 private:
  std::shared_ptr<const std::string> owned_;
};

// The version-7 bytes. Refuses (rather than write what its parser would
// refuse) a negative used, an unknown section with id 1 to 7 or seen twice,
// more than 64 sections and a body of 4 GiB or more.
[[nodiscard]] base::Result<std::string> buildSidecar(const sidecarSections& s);

// Any layout; ok tells whether it parsed. Never fails otherwise.
[[nodiscard]] sidecarSections parseSidecar(std::string_view bytes);
// The version-7 parser; recognised is false only when bytes are shorter than
// 24 or do not end in "7NCS".
[[nodiscard]] sidecarSections splitSidecarV7(std::string_view bytes, bool* recognised);
// "6NCS" then "5NCS"; then with "4NCS", "3NCS", "2NCS", "TNCS" (fields a
// layout lacks stay zero). The first magic recognised decides.
[[nodiscard]] sidecarSections splitSidecarV5(std::string_view bytes, bool* recognised);
[[nodiscard]] sidecarSections splitSidecarLegacy(std::string_view bytes, bool* recognised);

// What the segment opener takes from a sidecar without mapping it. used below
// 1 means no usable trailer.
struct trailerHints {
  bool exists = false;        // the file exists (set also when nothing else was read)
  std::int64_t used = 0;
  std::uint32_t dictHint = 0;  // 0: no hint
  std::uint32_t colHint = 0;   // 0: no hint
  std::uint16_t flags = 0;     // the key index flags (version 2 "XDIK" only)
  std::vector<DamageSet::Span> damage;
};
// Reads only the tail, the section table, the tail check, the first 16 bytes
// of the key section and the damage section. Gives hints only for a file that
// parseSidecar accepts whole (lengths adding up, no repeated id, a sound tail
// check), with a damage section that decodes.
[[nodiscard]] trailerHints readSidecarTrailer(base::Fs& fs, const std::string& path);

// Whether the last 4 bytes of b are the CRC-32C of those before them.
[[nodiscard]] bool sidecarCRCValid(std::string_view b);

// Replaces path with bytes: path + ".tmp" is created or truncated (mode 0644),
// written, synced, closed and renamed over path. A failed write, sync or
// close removes the temporary file; a failed rename leaves it. The directory
// is not synced: a sidecar lost to a crash is rebuilt later.
[[nodiscard]] base::Status writeFileAtomic(base::Fs& fs, const std::string& path, std::string_view bytes);

// A read-only mapping of a whole file through fs; an empty file gives empty
// bytes. release unmaps (once), and runs on destruction if not called.
class mappedFile {
 public:
  mappedFile() = default;
  mappedFile(const mappedFile&) = delete;
  mappedFile& operator=(const mappedFile&) = delete;
  mappedFile(mappedFile&& o) noexcept;
  mappedFile& operator=(mappedFile&& o) noexcept;
  ~mappedFile();
  std::string_view bytes() const { return {m_.addr, m_.len}; }
  base::Status release();

 private:
  friend base::Result<mappedFile> mapFile(base::Fs& fs, const std::string& path);
  base::Fs* fs_ = nullptr;
  base::Mapping m_;
};
[[nodiscard]] base::Result<mappedFile> mapFile(base::Fs& fs, const std::string& path);

}  // namespace rovel::collections
