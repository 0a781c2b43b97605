// Feeds a peer's bytes to the top-k rows frame reader (with and without a
// name table, twice so that rows may join a group of the earlier frame), and
// the same bytes as the request payload of TopK, TopKStats and TopKRows over a
// small table. Anything may be refused; nothing may crash, and what the
// server writes reads back.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rovel/db/db.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/client/topk_client.h"
#include "rovel/dbrpc/reads/topk_rows.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/dbrpc/wire_names.h"
#include "fuzz_table.h"
#include "rovel/parser/parser.h"

namespace {

using namespace rovel::dbrpc;

struct world {
  std::shared_ptr<MapCatalog> cat = std::make_shared<MapCatalog>();
  std::shared_ptr<ReadOps> ops = std::make_shared<ReadOps>(cat, nullptr);
  world() {
    fuzz::AddTable(*cat, "ads", {"[ n = 1; g = \"x\"; l = { 1, 2 }; ClaimId = 3 ]", "[ n = 2.5; g = \"x\" ]",
                          "[ n = \"two\"; g = { 1 }; r = [ a = 1 ] ]"});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world* w = new world();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (bool names : {false, true}) {
    std::vector<TopKWireGroup> groups;
    const std::vector<std::string> seed{"n", "g"};
    WireNameDec dec(seed);
    for (int pass = 0; pass < 2; ++pass)
      if (!readTopKRowsFrame(reader(bytes), names ? &dec : nullptr, groups)) break;
    if (groups.size() > 2 * size) __builtin_trap();
  }

  for (op o : {op::TopK, op::TopKStats, op::TopKRows}) {
    std::vector<TopKWireGroup> groups;
    FrameWriter write = [&](std::string f) {
      auto head = respHeader(f);
      if (!head) __builtin_trap();
      if (o == op::TopKRows && head->status == kStatusItem) {
        // What the server writes reads back; a row's names are not resolved here.
        if (!readTopKRowsFrame(head->body, nullptr, groups)) __builtin_trap();
      }
    };
    const bool includePrivate = size > 0 && (data[0] & 1) != 0;
    Request req{::base::Context::Background(), 7, static_cast<uint8_t>(o), reader(bytes),
                includePrivate, false, false, "fuzz", 1, nullptr, nullptr, true};
    w->ops->streamed(req, write);
  }
  return 0;
}
