// The configuration of one drop-box exporter, stored as the JSON of its
// definition (kind "dropbox"): which table it follows, the drop-box
// directory, when batches roll, the size ceiling, and how batches and their
// records are written. ParseConfig runs at every start of the exporter;
// create builds, validates and stores a definition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace archivedropbox {

inline constexpr std::string_view kContainerTarGz = "targz";
inline constexpr std::string_view kContainerFrames = "frames";
inline constexpr std::string_view kFormatWire = "wire";
inline constexpr std::string_view kFormatRovel = "rovel";
inline constexpr std::string_view kFormatJSON = "json";

struct Config {
  std::string Table;
  std::string Directory;
  std::int64_t RollJobs = 0;
  std::int64_t RollInterval = 0;     // nanoseconds
  std::int64_t MaxDropboxBytes = 0;  // bytes
  std::int64_t CompressionLevel = 0;
  std::string Format;
  std::string Container;
  std::int64_t MinFrameBytes = 0;
  bool operator==(const Config&) const = default;

  // Checks the definition and fills in the defaults in place; the first
  // failure is returned, with the defaults filled before it kept.
  [[nodiscard]] base::Status Validate();
  // The JSON document, keys in field order, empty values left out.
  [[nodiscard]] std::string Marshal() const;
};

// Decodes (unless data is empty) and validates.
[[nodiscard]] base::Result<Config> ParseConfig(std::string_view data);

// "1.5GiB", "512 KB", "10": a byte count.
[[nodiscard]] base::Result<std::int64_t> ParseByteSize(std::string_view text);

// "wire" for frames, "rovel" otherwise.
[[nodiscard]] std::string_view DefaultFormatFor(std::string_view container);

}  // namespace archivedropbox
