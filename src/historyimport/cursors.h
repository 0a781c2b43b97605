// The importer's durable cursors: per import job and jobqd, how far that
// jobqd's history has been read (an opaque text: the newest job key of the
// job history, or the epoch cursor's JSON). They live in one JSON file that
// maps "<job>\0<jobqd>" to the text, written compact in sorted key order.
//
// An import that appends records before its cursor moves is marked
// unfinished first, under "<job>\0<jobqd>\0unfinished": a run cut short
// leaves the mark, and the next run, seeing it, skips what the archive
// already holds instead of stopping at it or appending it again. Setting
// the cursor clears the mark.
//
// Every change rewrites the whole file crash-safely: a temporary file in the
// same directory, synced, renamed over the file, then the directory synced.
// Thread safety: all calls may come from several threads.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace historyimport {

class Cursors {
 public:
  virtual ~Cursors() = default;
  [[nodiscard]] virtual std::optional<std::string> Get(std::string_view job, std::string_view jobqd) = 0;
  // Stores the cursor durably and clears the jobqd's unfinished mark.
  [[nodiscard]] virtual base::Status Set(std::string_view job, std::string_view jobqd, std::string_view text) = 0;
  [[nodiscard]] virtual bool Unfinished(std::string_view job, std::string_view jobqd) = 0;
  [[nodiscard]] virtual base::Status SetUnfinished(std::string_view job, std::string_view jobqd, bool on) = 0;
};

class FileCursors final : public Cursors {
 public:
  // Loads the file; a missing or empty file (or one holding null) holds no
  // cursors.
  [[nodiscard]] static base::Result<std::unique_ptr<FileCursors>> New(std::string path);

  std::optional<std::string> Get(std::string_view job, std::string_view jobqd) override;
  base::Status Set(std::string_view job, std::string_view jobqd, std::string_view text) override;
  bool Unfinished(std::string_view job, std::string_view jobqd) override;
  base::Status SetUnfinished(std::string_view job, std::string_view jobqd, bool on) override;

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  explicit FileCursors(std::string path) : path_(std::move(path)) {}
  base::Status save();  // under mu_

  const std::string path_;
  std::mutex mu_;  // the map and the file
  std::map<std::string, std::string> m_;
};

// The file's text for a map of cursors.
[[nodiscard]] std::string encodeCursors(const std::map<std::string, std::string>& m);
// Writes data to path: temporary file (mode 0600) named prefix + random
// characters in path's directory, fsync, rename, directory fsync. The
// temporary file is gone afterwards whatever happened.
// Opens dir, fsyncs it and closes it.
[[nodiscard]] base::Status syncDir(const std::string& dir);
[[nodiscard]] base::Status replaceFile(const std::string& path, std::string_view prefix, std::string_view data,
                                       bool sync);

}  // namespace historyimport
