// Feeds a peer's wire-row item frames to the client's name-table decoder: the
// row count, the rows, the name trailer and the re-inlining of each row, with
// the table carried from frame to frame as in one stream. The input is a
// sequence of frame bodies, each a u32 length and the bytes behind the reply
// head; the first byte picks the projection that seeds the table. Anything may
// be refused; nothing may crash, read past the frame or allocate more than the
// frames can hold.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/wire_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovel::dbrpc;
  if (size == 0) return 0;
  std::vector<std::string> seed;
  for (uint8_t i = 0; i < (data[0] & 7); ++i) seed.push_back(std::string(1, static_cast<char>('a' + (i % 3))));
  WireNameDec dec(seed);
  reader frames(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  while (!frames.failed() && frames.remaining() > 0) {
    reader body(frames.strView());
    const uint32_t count = body.u32();
    if (body.failed()) break;
    auto rows = dec.frameRows(body, count);
    if (!rows) break;
    for (uint32_t i = 0; i < count; ++i) {
      std::string_view row = rows->strView();
      if (rows->failed()) break;
      auto in = dec.row(row);
      if (!in) break;
    }
  }
  return 0;
}
