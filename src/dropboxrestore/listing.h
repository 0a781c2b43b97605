// Reading a drop-box directory as the drop-box exporter and the importer's
// skipped-record drop box write it: batch files ("batch-<seq>-<time>" with
// ".tar.gz" or ".zuvf"), each with an optional manifest beside it, and loss
// reports ("loss-<time>.ad"). List inventories the directory; ReadBatch turns
// one batch file into records, recovering every record that can be read and
// describing in one error what could not.
//
// Everything read is hostile: a tar entry is read only up to kMaxEntryBytes
// whatever its header claims (beyond, it counts as an unreadable record);
// the missing batch numbers listed stop at kMaxMissingSeqs, with a count of
// how many more there are; a framed batch is read as a stream, its magic
// first, holding about one frame at a time. Only regular files are read: a
// FIFO, device or socket with a batch's or loss report's name is named and
// skipped, and a manifest that exists but cannot be read is damage, never
// taken for a missing one.
//
// No shared state beyond constants; calls may run on many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugins/dropboxmanifest/manifest.h"

namespace rovel {
class Rovel;
}

namespace dropboxrestore {

inline constexpr std::string_view kFrames = "frames";
inline constexpr std::string_view kTarGz = "targz";
// The largest tar entry taken as a record (a record this big is far past
// what the server stores).
inline constexpr std::int64_t kMaxEntryBytes = std::int64_t{64} << 20;
// How many missing batch numbers a listing names.
inline constexpr std::size_t kMaxMissingSeqs = 1000;

struct Batch {
  std::string Path;  // the directory joined with the file name
  std::uint64_t Seq = 0;
  std::int64_t Mod = 0;  // the second number of the name
  std::string Container;  // kFrames or kTarGz
  std::optional<dropboxmanifest::Manifest> Manifest;
  std::optional<std::string> ManifestErr;  // the manifest exists but could not be read
};

struct LossReport {
  std::string Path;
  std::int64_t Detected = 0;
  std::shared_ptr<const rovel::Rovel> Ad;  // null when unreadable or inexact
};

struct Listing {
  std::vector<Batch> Batches;       // ascending by Seq
  std::vector<LossReport> Losses;   // ascending by Detected
  std::vector<std::uint64_t> MissingSeqs;  // ascending, at most kMaxMissingSeqs
  std::uint64_t MissingMore = 0;    // missing numbers past those listed
  std::vector<std::string> NotFiles;  // "name: not a regular file (a FIFO)", skipped
  std::vector<std::string> DuplicateSeqs;  // "sequence 3: name, name"
};

struct Record {
  const Batch* batch = nullptr;
  std::string Entry;  // the tar entry's name, or "frame record N"
  std::shared_ptr<const rovel::Rovel> Ad;
};

// The only error is that of reading the directory.
[[nodiscard]] base::Result<Listing> List(const std::string& dir);

// The records that could be read, and an error describing what was lost
// (none when the batch read whole).
struct BatchRead {
  std::vector<Record> records;
  std::optional<base::Error> err;
};
[[nodiscard]] BatchRead ReadBatch(const Batch& b);

// Internal steps, exposed for tests.
[[nodiscard]] std::string_view sniffFormat(std::string_view bytes);
[[nodiscard]] base::Result<std::shared_ptr<const rovel::Rovel>> decodeRecord(std::string_view bytes, const Batch& b);

// Records that could not be decoded: a count and the first three samples.
class unreadable {
 public:
  void add(std::string_view entry, const base::Error& err);
  [[nodiscard]] std::int64_t count() const { return count_; }
  [[nodiscard]] std::string String() const;

 private:
  std::int64_t count_ = 0;
  std::vector<std::string> samples_;
};

}  // namespace dropboxrestore
