// Feeds a peer's request payload to the streamed reads (queries, ranked
// matches, ordered views, raw and projected rows, query statistics) over a
// small table, the same bytes to the shape and private-attribute checks, and
// as a reply frame to the wire-form watch reader and the scan-statistics
// reader. Anything may be refused; nothing may crash, and what is sent stays
// bounded by the table, not by the bytes' claims.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rovel/collections/query/query_phases.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/private_ref.h"
#include "rovel/dbrpc/server/query_stats.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/shapes.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/dbrpc/client/watch_client.h"
#include "fuzz_table.h"
#include "rovel/parser/parser.h"

namespace {

using namespace rovel::dbrpc;

struct world {
  std::shared_ptr<MapCatalog> cat = std::make_shared<MapCatalog>();
  std::shared_ptr<ReadOps> ops = std::make_shared<ReadOps>(cat, nullptr);
  queryStats stats{QueryStatsOptions{}};
  world() {
    fuzz::AddTable(*cat, "ads", {"[ MyType = \"Job\"; n = 1; ClaimId = \"c\"; Requirements = true; Rank = n ]",
                          "[ n = 2; s = \"x\\\"y\"; m = n + 1 ]", "[ TargetType = \"M\"; n = 3 ]"});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world* w = new world();
  if (size == 0) return 0;
  static constexpr uint8_t codes[] = {10, 11, 14, 35, 37, 43, 54, 59, 61, 66};
  const uint8_t code = codes[data[0] % std::size(codes)];
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t frames = 0, bytes = 0;
  FrameWriter write = [&](std::string f) {
    if (f.size() < kRespHeadLen) __builtin_trap();
    ++frames;
    bytes += f.size();
  };
  std::function<void(QueryLog&)> logger = [&](QueryLog& l) { w->stats.record(l); };
  Request r{::base::Context::Background(), 7, code, reader(payload), (data[0] & 0x80) != 0, false, false,
            "fuzz", 1, nullptr, &logger, true};
  if (code == 66) {
    (void)serveQueryStats(7, reader(payload), &w->stats, false, false);
  } else {
    w->ops->streamed(r, write);
  }
  // Three records, each a bounded text, plus the end and a trailer.
  if (frames > 8) __builtin_trap();
  (void)queryShape(payload);

  auto head = respHeader(payload);
  if (head) {
    WireWatchEvents events;
    (void)deliverWireWatch(::base::Context::Background(), events, head->body, [] {});
    WireWatchEvent ev;
    if (events.Next(::base::Context::Background(), ev)) (void)DecodeWatchAd(ev.Ad);
    rovel::collections::ScanStats st;
    reader b = head->body;
    readScanStats(b, st);
  }
  return 0;
}
