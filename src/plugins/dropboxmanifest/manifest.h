// The manifest beside each drop-box batch file: a small text, a record in
// the old line syntax with one attribute per line, that lets a consumer or
// the restore tool check that the batch is complete and unaltered (size,
// SHA-256, record count) and see gaps in the batch numbering. It lies at the
// batch's path followed by ".manifest" and is written durably (temporary
// file, sync, rename, directory sync).
//
// Read is lenient, as manifests outlive the programs that wrote them: keys
// it does not know are ignored, a value that does not parse reads as 0 or as
// its raw text, and only a missing or zero Format is refused.
//
// No shared state; every call works on its own files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dropboxmanifest {

struct Manifest {
  std::int64_t Format = 0;  // 1 is the only value written
  std::string File;         // the batch file's base name
  std::uint64_t Seq = 0;
  std::uint64_t PrevSeq = 0;
  std::int64_t Records = 0;
  std::int64_t FirstTime = 0;  // FirstRecordTime
  std::int64_t LastTime = 0;   // LastRecordTime
  std::int64_t Bytes = 0;
  std::string SHA256;
  std::string Container;  // "targz" or "frames"
  std::string Exporter;
  std::string Table;
  std::string RecordFormat;  // may be empty
  bool operator==(const Manifest&) const = default;

  // The whole text.
  [[nodiscard]] std::string Encode() const;
};

[[nodiscard]] std::string Path(std::string_view batchPath);

// Writes the manifest of batchPath durably; syncDir, when given, is called
// with the manifest's directory after the rename. Every failure removes the
// temporary file and is returned unchanged.
[[nodiscard]] base::Status Write(const std::string& batchPath, const Manifest& m,
                                 const std::function<base::Status(const std::string&)>& syncDir);

// The file's SHA-256 (64 lower-case hex digits) and size, read in 1 MiB blocks.
struct Hash {
  std::string hex;
  std::int64_t size = 0;
};
[[nodiscard]] base::Result<Hash> HashFile(const std::string& path);

// Reads and parses the manifest of batchPath. An open failure comes back
// unchanged (ErrNotExist for a missing one).
[[nodiscard]] base::Result<Manifest> Read(const std::string& batchPath);
// Parses manifest text; path names the file in the refusal.
[[nodiscard]] base::Result<Manifest> Parse(std::string_view text, std::string_view path);

inline const base::Error ErrNotExist = base::Error::Sentinel("file does not exist");

// The quoting of the text form, and its inverse (double-quoted with those
// escapes, or back-quoted raw); nullopt when text does not unquote.
[[nodiscard]] std::string quote(std::string_view text);
[[nodiscard]] std::optional<std::string> unquote(std::string_view text);

}  // namespace dropboxmanifest
