// Feeds arbitrary bytes to the consensus batch reader and writer. As JSON: a
// batch read is written back and must read back equal, written the same way.
// As fields (split at 0x1f, six to an op: kind byte, table, key, name, value,
// wire): the batch built from them is either refused by the writer or reads
// back unchanged. Nothing may crash, hang or leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ha/consistent/consistent.h"
#include "rovel/record.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s:\n%s\n", what, text.c_str());
  std::abort();
}

void roundTrip(const consistent::Batch& b, bool mayRefuse) {
  auto text = b.Encode();
  if (!text) {
    if (!mayRefuse) fail("a batch read was not written", text.error().message());
    return;
  }
  auto back = consistent::DecodeBatch(*text);
  if (!back) fail("written text not read back", *text + "\n" + back.error().message());
  if (!(*back == b)) fail("read back differently", *text);
  auto again = back->Encode();
  if (!again || *again != *text) fail("written differently the second time", *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto b = consistent::DecodeBatch(in)) {
    roundTrip(*b, false);
    size_t n = 0;
    for (const auto& op : b->Ops) {
      if (op.Kind == consistent::OpNewRovel && ++n <= 8) (void)op.ad();
    }
  }

  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t end = in.find('\x1f', start);
    fields.push_back(in.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  consistent::Batch b;
  for (size_t i = 0; i + 6 <= fields.size(); i += 6) {
    consistent::Op op;
    op.Kind = static_cast<consistent::OpKind>(fields[i].empty() ? 0 : static_cast<uint8_t>(fields[i][0]));
    op.Table = fields[i + 1];
    op.Key = fields[i + 2];
    op.Name = fields[i + 3];
    op.Value = fields[i + 4];
    op.Wire = fields[i + 5];
    b.Ops.push_back(std::move(op));
  }
  roundTrip(b, true);
  return 0;
}
