// Feeds a peer's wire-form insert payloads (single and batched, after the
// transaction id) to the server's readers. Anything may be refused; an
// accepted record must have only names the old syntax can write, and must
// encode and decode back to the same text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rovel/collections/wire/decode.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/client/wire_writes.h"
#include "rovel/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovel::dbrpc;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const WireAdSink sink = [](std::string_view, rovel::ast::RovelPtr ad,
                             std::string_view) -> std::optional<std::string> {
    for (const auto& a : ad->Attributes)
      if (!oldTextName(a->Name)) __builtin_trap();
    auto again = encodeWireAd(*ad);
    if (!again) return std::nullopt;
    auto back = rovel::wire::DecodeInline(*again);
    if (!back) __builtin_trap();
    if (rovel::Rovel::FromAST(*back)->StringWithPrivate() != rovel::Rovel::FromAST(ad)->StringWithPrivate())
      __builtin_trap();
    return std::nullopt;
  };
  for (bool batch : {false, true}) {
    WireItems items = readWireItems(reader(in), batch);
    (void)applyWireItems(1, items, batch, sink);
  }
  (void)oldTextName(in.substr(0, 64));
  return 0;
}
