// Feeds a peer's reply frame to the client's head parser, the scan-statistics
// trailer reader and the status-to-error conversion. Anything may be refused;
// nothing may crash or read past the frame.
#include <cstdint>
#include <string>
#include <string_view>

#include "rovel/collections/query/query_phases.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovel::dbrpc;
  const std::string frame(reinterpret_cast<const char*>(data), size);
  auto head = respHeader(frame);
  if (!head) return 0;
  {
    reader r = head->body;
    rovel::collections::ScanStats stats;
    readScanStats(r, stats);
  }
  if (head->status != kStatusOK && head->status != kStatusItem) {
    auto err = statusErr(head->status, head->body);
    for (const auto* target : {&ErrTableReadOnly, &ErrInternal, &ErrStreamIncomplete, &ErrFrameTooLarge})
      (void)base::Is(err, *target);
  }
  reader items = head->body;
  while (!items.failed() && items.remaining() > 0) (void)items.strView();
  return 0;
}
