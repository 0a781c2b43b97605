// Feeds a peer's query-statistics report (its JSON text) to the client's
// decoder. Anything may be refused; a report that decodes must write back to
// JSON that decodes to the same report, so what the shell prints is what the
// server sent.
#include <cstdint>
#include <string>
#include <string_view>

#include "rovel/dbrpc/server/query_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovel::dbrpc;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = decodeQueryStatsReport(text);
  if (!r) return 0;
  const std::string once = queryStatsJSON(*r);
  auto back = decodeQueryStatsReport(once);
  if (!back) __builtin_trap();
  if (queryStatsJSON(*back) != once) __builtin_trap();
  return 0;
}
