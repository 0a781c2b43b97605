// What lands in a drop-box directory and how: batch files (a gzip-compressed
// ustar, or a framed stream), a manifest beside each, and loss reports; how
// each record is rendered and named in a batch; the crash-safe order of
// writing (temporary hidden file, sync, rename, directory sync, then the
// manifest the same way); and the directory's size as back-pressure sees it.
//
// A Writer is used by the one session thread of its exporter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugins/archivedropbox/config.h"

namespace rovel {
class Rovel;
}

namespace archivedropbox {

// One rendered record of a batch.
struct record {
  std::string name;  // tar entry name
  std::string body;
  std::int64_t modUnix = 0;  // the record's time, 0 when unknown
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Bytes of the visible files that are not manifests.
  [[nodiscard]] virtual base::Result<std::int64_t> DirSize() = 0;
  // Writes batch seq and its manifest; the batch's path (empty for no records).
  [[nodiscard]] virtual base::Result<std::string> WriteBatch(std::uint64_t seq, const std::vector<record>& records) = 0;
  [[nodiscard]] virtual base::Result<std::string> WriteLossReport(std::string_view body, std::int64_t detected,
                                                                  std::string_view ext) = 0;
};

// Creates the directory (with its parents, 0755) and a writer for it.
[[nodiscard]] base::Result<std::unique_ptr<Writer>> NewWriter(const Config& cfg);
// NewWriter, writing name into the manifests as the exporter.
[[nodiscard]] base::Result<std::unique_ptr<Writer>> NewNamedWriter(std::string_view name, const Config& cfg);

// The first of CompletionDate, EnteredCurrentStatus, JobFinishedHookDone,
// QDate that is an integer above 0; else 0.
[[nodiscard]] std::int64_t recordTime(const rovel::Rovel& r);
// The record without its private attributes as json, wire or (any other
// format) old line-syntax text.
[[nodiscard]] base::Result<std::string> marshalRecord(const std::shared_ptr<const rovel::Rovel>& r,
                                                      std::string_view format);
// "%06d-%s%s": the index, the GlobalJobId (else fallback) made safe, the
// format's extension.
[[nodiscard]] std::string entryName(std::int64_t index, std::string_view fallback, const rovel::Rovel* r,
                                    std::string_view format);
[[nodiscard]] std::string sanitizeName(std::string_view text);
[[nodiscard]] base::Result<std::string> buildLossReport(std::string_view exporter, std::string_view table,
                                                        std::int64_t lossStart, std::int64_t lossEnd,
                                                        std::int64_t detected, std::string_view format);
[[nodiscard]] std::string_view batchExt(std::string_view container);
[[nodiscard]] std::string_view entryExt(std::string_view format);
[[nodiscard]] std::string_view lossFormat(std::string_view format);
[[nodiscard]] std::string_view lossExt(std::string_view format);

// Syncs a directory; a file system that cannot (EINVAL, EOPNOTSUPP, EBADF)
// counts as done.
[[nodiscard]] base::Status fsyncDir(const std::string& dir);

}  // namespace archivedropbox
