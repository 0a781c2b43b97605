// Record batches as the Arrow IPC writer takes them: per column the Arrow
// buffers of its layout (validity bitmap, offsets, values), little-endian,
// each padded to a multiple of 8 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace arrowtype {

struct ArrayData {
  int64_t Length = 0;
  int64_t NullCount = 0;
  std::string Validity;  // one bit per row, 1 = valid; empty when no null
  std::string Offsets;   // utf8 only: Length + 1 int32 offsets
  std::string Values;    // fixed-width values, bits for bool, bytes for utf8
};

struct RecordBatch {
  int64_t Rows = 0;
  std::vector<ArrayData> Columns;  // one per schema field, in field order
};

}  // namespace arrowtype
