// Feeds a peer's bytes to both ends of the paged listing: as a request payload
// to the server's page over a small table, and as a reply body to the
// client's cursor-trailer reader. Anything may be refused; nothing may crash,
// and what is sent stays bounded by the table, not by the bytes' claims.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rovel/db/db.h"
#include "rovel/db/raw.h"
#include "rovel/dbrpc/client/cursor_client.h"
#include "rovel/dbrpc/reads/cursor_reads.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "fuzz_table.h"
#include "rovel/parser/parser.h"

namespace {

using namespace rovel::dbrpc;

struct world {
  std::shared_ptr<MapCatalog> cat = std::make_shared<MapCatalog>();
  world() {
    fuzz::AddTable(*cat, "ads", {"[ MyType = \"Job\"; n = 1; ClaimId = \"c\" ]", "[ n = 2; s = \"x\\\"y\"; m = n + 1 ]",
                          "[ TargetType = \"M\"; n = 3 ]"});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world* w = new world();
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t frames = fuzz::StreamFrames(static_cast<uint8_t>(op::QueryRawProjSeq), data, size,
      [&](Request& r, const FrameWriter& write) { streamQueryRawProjectSeq(w->cat.get(), r, write); });
  // Three records, the trailer and the end.
  if (frames > 5) __builtin_trap();

  reader body(payload);
  rovel::db::SeqPage page;
  if (readSeqTrailer(body, page) && page.Next.Key.size() > payload.size()) __builtin_trap();
  return 0;
}
