// Feeds a peer's bytes to the typed value batch decoder (twice, into one
// reused batch, as a stream does) and reads back every cell it accepted, and
// the same bytes as the request payload of a typed value query over a small
// table. Anything may be refused; nothing may crash, the decoder's storage
// stays bounded by the frame, and what the server sends by the table.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rovel/db/db.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "rovel/dbrpc/value_batch.h"
#include "fuzz_table.h"
#include "rovel/parser/parser.h"

namespace {

using namespace rovel::dbrpc;

struct world {
  std::shared_ptr<MapCatalog> cat = std::make_shared<MapCatalog>();
  std::shared_ptr<ReadOps> ops = std::make_shared<ReadOps>(cat, nullptr);
  world() {
    fuzz::AddTable(*cat, "ads", {"[ n = 1; s = \"x\"; b = true; l = { 1, 2 }; ClaimId = 3 ]", "[ n = 2.5; s = \"x\" ]",
                          "[ n = \"two\"; r = [ a = 1 ] ]"});
  }
};

void readBack(const ValueBatch& b, size_t size) {
  // Every count is held to what the frame could carry.
  if (static_cast<size_t>(b.Rows) > 8 * size + 8 || b.Cols.size() > size) __builtin_trap();
  std::vector<rovel::Value> cells;
  for (size_t c = 0; c < b.Cols.size() && c < 16; ++c) {
    cells.clear();
    b.Column(static_cast<int64_t>(c), cells);
    if (cells.size() != static_cast<size_t>(b.Rows)) __builtin_trap();
    for (int64_t row = 0; row < b.Rows && row < 64; ++row) (void)b.ValueAt(static_cast<int64_t>(c), row);
    (void)b.ValueAt(static_cast<int64_t>(c), b.Rows);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world* w = new world();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ValueBatch batch;
  for (int pass = 0; pass < 2; ++pass) {
    reader r(bytes);
    if (decodeValueBatch(r, batch)) readBack(batch, size);
  }

  size_t frames = 0;
  FrameWriter write = [&](std::string f) {
    if (f.size() < kRespHeadLen) __builtin_trap();
    auto head = respHeader(f);
    if (head && head->status == kStatusItem) {
      ValueBatch back;
      if (!decodeValueBatch(head->body, back)) __builtin_trap();  // what the server writes reads back
    }
    ++frames;
  };
  const bool includePrivate = size > 0 && (data[0] & 1) != 0;
  Request req{::base::Context::Background(), 7, static_cast<uint8_t>(op::QueryValues), reader(bytes),
              includePrivate, false, false, "fuzz", 1, nullptr, nullptr, true};
  w->ops->streamed(req, write);
  // Three records make at most three frames (rows alone past the budget), and the end.
  if (frames > 4) __builtin_trap();
  return 0;
}
