// Feeds arbitrary bytes, as a shared-port server would send them, to the
// daemon endpoint's reading of the pass-socket exchange. Nothing may crash or
// hang past the deadline, and no descriptor may be left open.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unix_socket.h"
#include "tolvan/client/sharedport/fdpass.h"
#include "velmarkit/sharedport/sharedport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) size = 4096;  // stays within one socket buffer
  int p[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return 0;
  int before = tolvan::sharedport::CountOpenDescriptors();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  if (base::WriteAllUntil(p[1], std::string_view(reinterpret_cast<const char*>(data), size), deadline)) {
    ::shutdown(p[1], SHUT_WR);
    if (velmarkit::sharedport::readPassSockHeader(p[0], deadline))
      (void)velmarkit::sharedport::ReceiveForwardedConn(p[0], deadline);
  }
  if (tolvan::sharedport::CountOpenDescriptors() != before) std::abort();
  ::close(p[0]);
  ::close(p[1]);
  return 0;
}
