// The address file through which local clients find the running server, and
// the address texts later start-up steps use: the advertised address and the
// identity under which high-availability peers know this node.
#pragma once

#include <string>
#include <string_view>

#include "velmarkit/config/config.h"

namespace server {

// The daemon's advertised address when not empty, else the listener's own
// address text.
[[nodiscard]] std::string advertisedAddr(std::string_view daemonAdvertised, std::string_view listenerAddr);

// Writes "<" advertised ">\n" at locate::AddressFilePath (mode 0644, created or
// truncated, written in one piece). Gives the path written, or "" when there
// is no path or the write failed (then a warning is logged).
[[nodiscard]] std::string writeAddressFile(const velmarkit::config::Config& cfg, std::string_view advertised);

// Behind a shared port (endpointName not empty) "host:port?sock=<endpoint>"
// from the advertised address, without brackets or its own parameters; the
// listener address otherwise, or when the advertised address has no host or
// no port.
[[nodiscard]] std::string nodeIdentityFrom(std::string_view advertised, std::string_view endpointName,
                                           std::string_view listenerAddr);

}  // namespace server
