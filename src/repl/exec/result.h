// The outcome of one SQL statement as the executor hands it to its caller, which prints
// it or writes it as an Arrow stream. Kept apart from the executor so that output code
// needs no RPC headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rovel/value.h"

namespace repl {

struct Result {
  bool IsSelect = false;                     // rows, not a message
  std::vector<std::string> Columns;          // headings, in order
  std::vector<std::vector<std::string>> Rows;  // rendered cells, in column order
  int64_t Affected = 0;                      // records a write statement wrote
  std::string Note;                          // message of a statement without rows
  // Absent and present-but-empty differ: output code picks its source by presence.
  std::optional<std::vector<rovel::RovelPtr>> Ads;        // whole records behind the rows
  std::optional<std::vector<rovel::RovelPtr>> Projected;  // one record per row, typed cells
  bool Star = false;                         // columns come from SELECT *
  int64_t Duration = 0;                      // nanoseconds; 0 when not measured
};

}  // namespace repl
