// QueueLogWriter writes a whole job queue log from the mirrored tables: a
// header line, then one creation line and one attribute line per attribute of
// every record, tables in the order header, users, job sets, clusters, cluster
// private records, jobs. Values are written in the old syntax, which the
// reader's consumers parse. What the reader could not give back unchanged (a
// value holding a line break or a run of blanks, a key or type holding white
// space) is refused and stops the writing.
//
// One writer is used by one task at a time; it reads each record at the moment
// of its own lookup, while the tables' writers may commit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rovel::db {
class DB;
}

namespace jobqdsync {

// Where a log is written: Write reports the bytes it accepted, also on failure.
class LogDestination {
 public:
  virtual ~LogDestination() = default;
  virtual std::pair<size_t, base::Status> Write(std::string_view data) = 0;
};

// Writes to an open descriptor (not closed here).
class FdLogDestination final : public LogDestination {
 public:
  explicit FdLogDestination(int fd) : fd_(fd) {}
  std::pair<size_t, base::Status> Write(std::string_view data) override;

 private:
  int fd_;
};

struct WriteResult {
  std::int64_t written = 0;
  base::Status status;
};

struct QueueLogWriter {
  std::shared_ptr<rovel::db::DB> Jobs;  // required
  std::shared_ptr<rovel::db::DB> Users;
  std::shared_ptr<rovel::db::DB> Jobsets;
  std::shared_ptr<rovel::db::DB> Clusters;
  std::shared_ptr<rovel::db::DB> Header;
  std::shared_ptr<rovel::db::DB> ClusterPrivate;
  std::shared_ptr<rovel::db::DB> LogMeta;

  WriteResult WriteTo(LogDestination& destination) const;
  // Creates or truncates path (mode 0666 before the umask) and writes the log.
  [[nodiscard]] base::Status WriteFile(const std::string& path) const;
};

}  // namespace jobqdsync
