// Feeds arbitrary bytes to the readers of what a parent process hands its
// daemon in VELMAR_INHERIT (the shared-port token, the command-socket list,
// the parent pid and master address) and to the address rewriting that
// follows from it. What is read must read back the same from its own text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "velmarkit/config/config.h"
#include "velmarkit/daemon/inherit.h"
#include "velmarkit/master.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  namespace d = velmarkit::daemon;

  if (auto t = d::extractSharedPortFromInherit(bytes)) {
    if (t->fd < 0) std::abort();
    auto again = d::extractSharedPortFromInherit("0 x 0 SharedPort:" + t->socketPath + "*" + std::to_string(t->fd));
    if (!again || again->fd != t->fd || again->socketPath != t->socketPath) std::abort();
    (void)d::endpointNameFromPath(t->socketPath);
  }
  if (auto fd = d::extractInheritedCommandSocket(bytes)) {
    if (*fd < 0) std::abort();
    auto again = d::extractInheritedCommandSocket("0 x 0 1 " + std::to_string(*fd) + "* 0");
    if (!again || *again != *fd) std::abort();
  }
  if (auto fd = d::parseSerializedFD(bytes); fd && *fd < 0) std::abort();

  if (auto parsed = velmarkit::parseVelmarInherit(bytes)) {
    auto again = velmarkit::parseVelmarInherit(std::to_string(parsed->first) + " " + parsed->second);
    if (!again || *again != *parsed) std::abort();
  }

  velmarkit::config::MapGetter cfg{{"IP_ADDRESS", "10.1.2.3"}, {"IPV6_ADDRESS", "fd00::5"}, {"HOST_ALIAS", "h"}};
  (void)d::deWildcard(bytes, &cfg);
  (void)d::WithHostAlias(bytes, &cfg);
  if (auto a = d::deriveAdvertisedDaemonAddress(bytes, "velmardb_1_a3f0")) {
    if (a->empty()) std::abort();
  }
  std::string t = d::trimAngle(bytes);
  if (t.size() > bytes.size()) std::abort();
  return 0;
}
