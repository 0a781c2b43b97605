// Feeds peer bytes to the analytic codecs: the aggregate list
// at each width, the aggregate row of a reply (plain or typed), the join plan
// under each layout byte, the join-statistics trailer, and whole aggregate,
// archive, join and insert requests as the analytic operations decode them
// over an empty catalogue. The first byte picks the reader, the next three its
// parameters; the joined aggregate row reads back to what it wrote, and the
// join explain operations answer one reply. Anything may be refused; nothing may crash, read past the
// bytes, or size a list by a count the bytes cannot hold.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "rovel/dbrpc/agg_codec.h"
#include "rovel/dbrpc/analytics/agg_ops.h"
#include "rovel/dbrpc/join_codec.h"
#include "rovel/dbrpc/join_stats.h"

namespace {

// A request of op over the payload; bit 0 of flags grants private attributes.
rovel::dbrpc::Request request(uint8_t op, uint8_t flags, std::string_view payload) {
  rovel::dbrpc::Request r;
  r.ctx = base::Context::Background();
  r.id = 1;
  r.code = op;
  r.payload = rovel::dbrpc::reader(payload);
  r.includePrivate = (flags & 1) != 0;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovel::dbrpc;
  if (size < 4) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 4), size - 4);
  int replies = 0;
  FrameWriter sink = [&](std::string) { ++replies; };
  switch (data[0] % 7) {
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
    case 2: {
      reader r(body);
      auto req = readJoinRequest(r, data[1] % 4);
      if (req) {
        // What was read writes back to the bytes it came from, but for a
        // chain's kind, which travels yet means nothing.
        std::string again;
        appendJoinPlan(again, data[1] % 4, *req);
        if (again.size() > body.size()) __builtin_trap();
      }
      break;
    }
    case 3: {
      reader r(body);
      (void)readJoinStats(r);
      break;
    }
    case 5: {
      reader r(body);
      const size_t groups = data[1] % 16u, aggs = data[2] % 16u;
      auto row = readJoinAggRow(r, groups, aggs);
      if (!row) break;
      if (row->Group.size() != groups || row->Values.size() != aggs) __builtin_trap();
      if (!row->Elided.empty() && row->Elided.size() != aggs) __builtin_trap();
      std::string again;
      appendJoinAggRow(again, *row);
      reader r2(again);
      auto back = readJoinAggRow(r2, groups, aggs);
      if (!back || back->Values != row->Values || back->Group != row->Group || back->Elided != row->Elided)
        __builtin_trap();
      break;
    }
    case 6: {
      // The explain operations answer one reply.
      static const uint8_t ops[] = {76, 77, 83};
      AnalyticsOps served(std::make_shared<EmptyCatalog>(), nullptr);
      Request r = request(ops[data[1] % sizeof(ops)], data[2], body);
      if (served.handle(r).size() < kRespHeadLen) __builtin_trap();
      break;
    }
    default: {
      static const uint8_t ops[] = {15, 45, 55, 74, 78, 90, 92, 53, 56, 65, 75, 79, 91, 93, 31, 69, 72,
                                    81, 84, 85, 86, 94, 71, 73, 82, 80};
      AnalyticsOps served(std::make_shared<EmptyCatalog>(), nullptr);
      Request r = request(ops[data[1] % sizeof(ops)], data[2], body);
      served.streamed(r, sink);
      // Every request ends in one error, or in its end frame.
      if (replies == 0) __builtin_trap();
      break;
    }
  }
  return 0;
}
