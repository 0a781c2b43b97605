// Dictionary pins: while a store is open it holds every dictionary file it
// loaded or wrote open, with the file's bytes, size, inode and CRC-32C in
// memory, so a file removed or altered underneath it can be found, written back
// or kept safe (dictReg::verifyFiles). A segment trailer's fingerprint of its
// dictionary is checked against the pin at open (checkSegFingerprint).
//
// A pin is shared: a pass works on its own reference, and the pinned file is
// closed when the last reference goes, so a descriptor is never closed under a
// reader that still uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace rovel::collections {

struct segTrailerSection;

// The largest dictionary file read; a dictionary is a few hundred KiB.
inline constexpr std::uint64_t kMaxDictFileBytes = 64u << 20;

struct dictPin {
  dictPin() = default;
  dictPin(const dictPin&) = delete;
  dictPin& operator=(const dictPin&) = delete;
  ~dictPin();

  std::string path;
  base::Fs* fs = nullptr;
  int f = -1;  // opened read-only, closed with the pin
  std::string dict;
  std::uint64_t ino = 0;
  bool hasIno = false;
  std::int64_t size = 0;
  std::uint32_t crc = 0;

  // Whether the file read through the pin's own descriptor still has crc.
  [[nodiscard]] base::Result<bool> fileMatches() const;
};
using DictPinPtr = std::shared_ptr<const dictPin>;

[[nodiscard]] base::Result<DictPinPtr> pinDictFile(base::Fs& fs, const std::string& path);
// Whether path holds exactly size bytes with that CRC-32C.
[[nodiscard]] bool fileHasCRC(base::Fs& fs, const std::string& path, std::int64_t size,
                              std::uint32_t crc);

enum class DictFaultKind : int { kMissing = 1, kReplaced = 2, kChanged = 3, kMismatch = 4 };
[[nodiscard]] std::string String(DictFaultKind k);

struct DictFault {
  std::uint32_t ID = 0;
  std::string Path;
  DictFaultKind Kind{};
  bool Repaired = false;
  std::string Preserved;
  int Segments = 0;
  std::string From;
  std::optional<base::Error> Err;

  [[nodiscard]] std::string Error() const;
  // The fault as an error; base::As<DictFault> finds it again, and Err is its cause.
  [[nodiscard]] base::Error error() const;
};

// Compares the pin with its path on disk; the fault's ID is left 0.
[[nodiscard]] std::optional<DictFault> verifyPin(const dictPin& pin);

// Whether a trailer's recorded fingerprint (the first section 2 of at least 12
// bytes) contradicts the pinned dictionary of the segment's dictionary id. No
// section or no pin: false.
[[nodiscard]] bool checkSegFingerprint(const std::vector<segTrailerSection>& sections,
                                       std::uint32_t id, const dictPin* pin);

}  // namespace rovel::collections
