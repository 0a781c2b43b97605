// The text manifest written beside every snapshot file: what was written
// (size, SHA-256, when, how long it took, which tables it holds and which
// archive tables it leaves out), so a snapshot can be checked before it is
// trusted. Eight "Key = value" lines; readers ignore keys they do not know.
//
// Every function here is safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace server {

// The manifest file of the snapshot at path P is P + kManifestSuffix.
inline constexpr std::string_view kManifestSuffix = ".manifest";
// Snapshots and their manifests hold every record, private attributes too.
inline constexpr unsigned kSnapshotFileMode = 0640;

struct Manifest {
  std::int64_t Format = 0;
  std::string File;
  // The zero time (the epoch) when unknown.
  std::chrono::system_clock::time_point Created{};
  std::int64_t Bytes = 0;
  std::string SHA256;
  std::chrono::nanoseconds Duration{0};
  std::vector<std::string> Tables;
  std::vector<std::string> SkippedArchives;

  // The eight lines of the manifest file.
  [[nodiscard]] std::string Encode() const;
  bool operator==(const Manifest&) const = default;
};

// Writes the manifest of the snapshot at snapshotPath: a temporary file of its
// own is created exclusively (0640), synced and renamed onto the manifest
// path, and the directory is synced. Nothing is left behind on failure but a
// manifest already there.
[[nodiscard]] base::Status writeManifest(const std::string& snapshotPath, const Manifest& m);

// Reads the manifest of the snapshot at snapshotPath. A missing manifest gives
// an error whose cause is base::ErrNotFound; one without a usable Format line
// gives "server: <path> is not a snapshot manifest"; a line longer than 64 KiB
// fails the read.
[[nodiscard]] base::Result<Manifest> ReadManifest(const std::string& snapshotPath);

// "{ "a", "b" }" to its names: one outer brace pair dropped, split on ",",
// pieces trimmed and unquoted (verbatim when they do not unquote), empty ones
// dropped.
[[nodiscard]] std::vector<std::string> parseAdList(std::string_view text);

// A double-quoted text with backslash escapes, or a back-quoted raw text, to
// its contents; false when text is neither.
[[nodiscard]] bool unquoteText(std::string_view text, std::string& out);

// An RFC 3339 date and time ("2024-03-05T06:07:08Z", "...08.5+01:00");
// false when text is not one.
[[nodiscard]] bool parseRFC3339(std::string_view text, std::chrono::system_clock::time_point& out);

// A temporary file beside path, created exclusively with a name of its own
// (path + ".tmp." + a suffix), so writers of one target never share one.
struct TempFile {
  std::string path;
  int fd = -1;
};
[[nodiscard]] base::Result<TempFile> createTempBeside(const std::string& path, unsigned mode);

}  // namespace server
