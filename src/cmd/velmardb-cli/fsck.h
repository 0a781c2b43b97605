// velmardb-cli fsck: checks the tables of a database directory straight from
// disk, table by table, and reports what is intact, damaged and unreadable.
// It never writes, takes no lock and contacts no server.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/collections/fsck/fsck.h"

namespace cli {

// One table found under the database directory.
struct fsckTable {
  std::string Name;  // the table's name, or "archives/" and the name
  std::string Dir;
  std::optional<rovel::collections::FsckReport> Report;  // absent on failure
  std::optional<base::Error> Err;                        // absent on success
};

// The tables under dbDir's "tables" and "archives", sorted by Name; a filter
// keeps those whose bare or full name equals it.
[[nodiscard]] base::Result<std::vector<fsckTable>> findTables(base::Fs& fs, const std::string& dbDir,
                                                              const std::string& filter);

// What the summary of a run adds up over its tables.
struct fsckTally {
  int damaged = 0;  // tables DAMAGED or unreadable
  std::int64_t readable = 0;
  std::int64_t unreadable = 0;  // over the tables that could be read
  std::int64_t ignored = 0;     // stray files
};

// Prints one checked table (Report or Err set) and adds it to tally.
void writeFsckTable(std::ostream& w, const fsckTable& t, fsckTally& tally);
// Prints the summary of a run over tables tables.
void writeFsckSummary(std::ostream& w, std::size_t tables, const fsckTally& tally);

// Checks every table found and prints the report to w: the number of tables
// found damaged or unreadable. An empty dbDir fails.
[[nodiscard]] base::Result<int> runFsck(std::ostream& w, base::Fs& fs, const std::string& dbDir,
                                        const std::string& filter);

}  // namespace cli
