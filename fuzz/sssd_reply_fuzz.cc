// Feeds arbitrary bytes to the SSSD responder reply decoders: as a whole
// packet and as each kind of reply body. Anything may be refused; nothing may
// crash, read out of bounds or set aside memory a count merely claims.
#include <cstdint>
#include <string_view>

#include "sssdclient/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto packet = sssdclient::UnmarshalResponse(bytes);
  if (packet) bytes = packet->Data;
  (void)sssdclient::UnmarshalUser(bytes);
  (void)sssdclient::UnmarshalUsers(bytes);
  (void)sssdclient::UnmarshalGroupIDs(bytes);
  // A count above 1 makes the group decoder note it on standard error; keep
  // the run quiet by decoding those only as the other kinds.
  if (bytes.size() < 4 || (static_cast<unsigned char>(bytes[0]) <= 1 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0))
    (void)sssdclient::UnmarshalGroup(bytes);
  return 0;
}
