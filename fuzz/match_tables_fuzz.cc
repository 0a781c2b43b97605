// Feeds a peer's request payload to table matching over two small tables, and
// the same bytes to the client's reading of a reply row. Anything may be
// refused; nothing may crash, and the reply stays bounded by the tables: one
// row per request record, then the end frame.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rovel/db/db.h"
#include "rovel/dbrpc/client/match_client.h"
#include "rovel/dbrpc/reads/match_tables.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "fuzz_table.h"
#include "rovel/parser/parser.h"

namespace {

using namespace rovel::dbrpc;

struct world {
  std::shared_ptr<MapCatalog> cat = std::make_shared<MapCatalog>();
  world() {
    fuzz::AddTable(*cat, "jobs",
         {"[ Name = \"j1\"; Requirements = TARGET.Memory > 1; Rank = TARGET.Memory ]",
          "[ Name = \"j2\"; Requirements = true; Rank = TARGET.ClaimId ]",
          "[ Name = 3; Requirements = true; Rank = eval(strcat(\"Mem\", \"ory\")) ]"});
    fuzz::AddTable(*cat, "machines",
         {"[ Name = \"m1\"; Memory = 4; ClaimId = 1; Requirements = true ]",
          "[ Name = \"m2\"; Memory = 8; Requirements = TARGET.Rank > 0 ]", "[ Memory = 1e300; Requirements = true ]"});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world* w = new world();
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t frames = fuzz::StreamFrames(static_cast<uint8_t>(op::MatchTables), data, size,
      [&](Request& r, const FrameWriter& write) { streamMatchTables(w->cat.get(), r, write); });
  // Three requests and the end frame, or a refusal.
  if (frames > 4) __builtin_trap();

  reader body(payload);
  MatchRow row{body.str(), body.str(), body.str()};
  (void)row;
  return 0;
}
