// Server side of the wire-form row streams: rows in the binary record format
// batched many to a reply frame. An item frame is the reply head (u64 request
// id, i32 status 1), a u32 row count at byte 12, the rows (each a u32 length
// and an encoded record) and, in a stream that uses the name table, the
// frame's name trailer (wire_names.h). A frame is sent before the row that
// would take its bytes after the 16-byte head past the budget, so only a
// frame holding a single row larger on its own exceeds it.
//
// A WireRowFrames belongs to the one task writing its stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rovel/dbrpc/catalog.h"
#include "rovel/dbrpc/wire_names.h"

namespace rovel::dbrpc {

class WireRowFrames {
 public:
  // enc: the stream's name table, or null for rows sent as they are.
  WireRowFrames(uint64_t id, WireNameEnc* enc, const FrameWriter& w, size_t budget = wireBatchBytes);
  // Places one inline-form row, sending the frame first when the row would
  // not fit.
  void add(std::string_view row);
  // Sends the frame if it holds rows.
  void flush();
  int64_t frames() const { return frames_; }

 private:
  void start();

  uint64_t id_;
  WireNameEnc* enc_;
  const FrameWriter& w_;
  size_t budget_;
  std::string frame_;
  uint32_t rows_ = 0;
  int64_t frames_ = 0;
};

}  // namespace rovel::dbrpc
