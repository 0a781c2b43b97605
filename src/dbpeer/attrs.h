// The session attributes a Tolvan client connection negotiated with its peer
// (the database protocol's version and features), read the one way every
// server-to-server database session reads them.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tolvan::client {
class VelmarClient;
}

namespace dbpeer {

using SessionAttrs = std::map<std::string, std::string>;

// The negotiated attributes; none when the connection is absent, it has no
// negotiation, or the peer sent none.
[[nodiscard]] std::optional<SessionAttrs> Attrs(const tolvan::client::VelmarClient* conn);

}  // namespace dbpeer
