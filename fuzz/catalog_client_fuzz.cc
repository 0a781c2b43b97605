// Feeds a server's reply body to the client's catalogue and explain reply
// decoders: the first byte picks the decoder, the rest is the body behind the
// reply head (the explain decoders take it as the reply's JSON text).
// Anything may be refused; nothing may crash, read past the body or size a
// list by a count the body cannot hold.
#include <cstdint>
#include <string_view>

#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/server/explain_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovel::dbrpc;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0:
      if (auto r = decodeNameList(reader(body)); r && r->size() > body.size() / 4) __builtin_trap();
      break;
    case 1:
      if (auto r = decodeExporterList(reader(body)); r && r->size() > body.size() / 8) __builtin_trap();
      break;
    case 2: (void)decodeReplyText(reader(body)); break;
    case 3: (void)decodeExporterLookup(reader(body)); break;
    case 4: (void)decodeExporterState(reader(body)); break;
    case 6: (void)decodeQueryExplain(body); break;
    case 7: (void)decodeMatchExplain(body); break;
    default:
      if (auto r = decodeHexBytes(body); r && r->size() * 2 != body.size()) __builtin_trap();
      break;
  }
  return 0;
}
