// Feeds arbitrary bytes to the consensus message decoder as a peer would send
// them. Anything may be refused; nothing may crash, leak or read out of
// bounds; a message that decodes is handed over in the engine's form and
// released again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ha/consistent/node/raft_c.h"
#include "ha/consistent/node/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::as_bytes(std::span(data, size));
  if (size >= 4) (void)consistent::wire::DecodePrefix(std::span<const std::byte, 4>(bytes.data(), 4));
  auto m = consistent::wire::Decode(bytes);
  if (!m) return 0;
  raft_message out;
  if (consistent::wire::ToRaft(*m, "descriptor", &out)) consistent::wire::FreeRaft(&out);
  return 0;
}
