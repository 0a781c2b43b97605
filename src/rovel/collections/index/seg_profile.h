// A sealed segment's value profile: how its stored bytes spread over the
// numeric values of one attribute (the table's eviction attribute), so that
// eviction by value can ask how many bytes lie below a cut-off without
// reading records. Accumulated while a segment's zones are computed, merged
// when segments are rewritten into one, and stored as the sidecar's profile
// section, which eviction drops data by, so what is written is checksummed:
//
//   "FRPS" | u16 version 2 | u16 flags (bit 0: has values) | i64 bucketBytes |
//   i64 totalBytes | i64 unknownBytes | f64 valueMin | f64 valueMax |
//   i64 recvMin | i64 recvMax | u16 L | L bytes attr | u32 n | n x f64 breaks |
//   u32 CRC-32 (IEEE) of everything before
//
// Version 1 (the same without the checksum) is recognised only to be
// replaced. Profiles are immutable once made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rovel::collections {

inline constexpr std::uint32_t kProfileMagic = 0x53505246;  // "FRPS"

struct segProfile {
  std::string attr;
  std::int64_t bucketBytes = 0;
  std::vector<double> breaks;
  std::int64_t totalBytes = 0;
  std::int64_t unknownBytes = 0;
  double valueMin = 0;
  double valueMax = 0;
  bool haveValues = false;
  std::int64_t recvMin = 0;
  std::int64_t recvMax = 0;

  // Bytes whose values lie below x, and whether that is exact.
  [[nodiscard]] std::pair<std::int64_t, bool> bytesBelow(double x) const;
};

struct valueBytes {
  double v = 0;
  std::int64_t n = 0;
};

// Collects a profile; a working record, never stored.
struct profileAcc {
  std::string attr;
  std::vector<valueBytes> vals;
  std::int64_t unknown = 0;
  std::int64_t total = 0;

  void add(double v, std::int64_t n) {
    vals.push_back({v, n});
    total += n;
  }
  void addUnknown(std::int64_t n) {
    unknown += n;
    total += n;
  }
  // None when nothing was added. A bucket <= 0 means 1 MiB.
  [[nodiscard]] std::optional<segProfile> finish(std::int64_t bucket, std::int64_t recvMin,
                                                 std::int64_t recvMax) const;
};

// The section body; empty (no section) for none or an attribute name the
// 16-bit length cannot hold (such a segment stays unprofiled).
[[nodiscard]] std::string buildProfileBlob(const segProfile* p);

enum class profileStatus { kUnusable = 0, kRebuild = 1, kValid = 2 };
// The profile on kValid only; attr, when non-empty, is the attribute the
// caller expects (letter case aside).
[[nodiscard]] std::pair<std::optional<segProfile>, profileStatus> parseProfileBlob(std::string_view b,
                                                                                  std::string_view attr);

// The profile of a segment rewritten from the sources; none when a source is
// missing or profiles another attribute, or bucket <= 0.
[[nodiscard]] std::optional<segProfile> mergeProfiles(const std::vector<const segProfile*>& profiles,
                                                      std::int64_t bucket, std::string_view attr);

}  // namespace rovel::collections
