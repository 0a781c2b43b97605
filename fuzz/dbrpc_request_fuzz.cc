// Feeds a peer's request frame to the server's frame head parser, the
// extension block walk and the write gate's payload reading. Anything may be
// refused; nothing may crash or read past the frame.
#include <cstdint>
#include <string>
#include <string_view>

#include "rovel/dbrpc/authz.h"
#include "rovel/dbrpc/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovel::dbrpc;
  const std::string frame(reinterpret_cast<const char*>(data), size);
  auto head = reqHeaderExt(frame);
  if (!head) return 0;
  if (head->ext.malformed && head->payload.remaining() != 0) __builtin_trap();
  const authz levels[] = {{false, false}, {false, true}, {true, false}};
  for (const auto& a : levels)
    (void)tableWriteTarget(head->code, head->payload, a, [](uint64_t id) -> std::optional<std::string> {
      if (id % 2) return std::string("jobs");
      return std::nullopt;
    });
  // Walk the payload as a decoder would, primitive by primitive.
  reader r = head->payload;
  while (!r.failed() && r.remaining() > 0) {
    switch (r.remaining() % 5) {
      case 0: (void)r.u8(); break;
      case 1: (void)r.u32(); break;
      case 2: (void)r.u64(); break;
      case 3: (void)r.str(); break;
      default: (void)r.uvarint(); break;
    }
  }
  (void)String(static_cast<op>(head->code));
  return 0;
}
