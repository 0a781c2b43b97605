// Feeds peer bytes to the grouped-request codecs: the aggregate-specification
// list at each width, the aggregate row of a reply (plain or typed), and whole
// aggregate and archive requests as the analytic operations decode them over
// an empty catalogue. The first byte picks the reader, the next three its
// parameters. Anything may be refused; nothing may crash, read past the
// bytes, or size a list by a count the bytes cannot hold.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "rovel/dbrpc/agg_codec.h"
#include "rovel/dbrpc/analytics/agg_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovel::dbrpc;
  if (size < 4) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 4), size - 4);
  int replies = 0;
  FrameWriter sink = [&](std::string) { ++replies; };
  switch (data[0] % 3) {
    case 0: {
      reader r(body);
      auto aggs = readAggSpecs(r, 1, sink, data[1] % 4);
      // A list comes back, or exactly one reply was written.
      if (aggs ? replies != 0 : replies != 1) __builtin_trap();
      if (aggs && aggs->size() > body.size() / 5) __builtin_trap();
      break;
    }
    case 1: {
      reader r(body);
      auto row = readAggRow(r, data[1] % 16, data[2] % 16, (data[3] & 1) != 0);
      if (row && (row->Group.size() != data[1] % 16u || row->Values.size() != data[2] % 16u)) __builtin_trap();
      break;
    }
    default: {
      static const uint8_t ops[] = {15, 45, 55, 74, 78, 90, 92, 53, 56, 65, 75, 79, 91, 93, 31};
      auto cat = std::make_shared<EmptyCatalog>();
      AnalyticsOps served(cat, nullptr);
      Request r;
      r.ctx = base::Context::Background();
      r.id = 1;
      r.code = ops[data[1] % sizeof(ops)];
      r.payload = reader(body);
      r.includePrivate = (data[2] & 1) != 0;
      served.streamed(r, sink);
      // Every request ends in one error, or in its end frame.
      if (replies == 0) __builtin_trap();
      break;
    }
  }
  return 0;
}
