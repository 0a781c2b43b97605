// Control commands that exchange one Rovel record each way on a Tolvan
// connection: the server side reads the request, computes the reply and
// sends it as one message; the client side dials, negotiates security for the
// command, sends the request and reads the reply. Shared by the status, backup
// and sync control commands and by their clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rovel {
class Rovel;
}
namespace tolvan::security {
struct SecurityConfig;
}
namespace tolvan::server {
class Conn;
class Server;
}

namespace server {

using ControlHandler = std::function<std::shared_ptr<rovel::Rovel>(const rovel::Rovel& request)>;

// Registers command on server for perms: each connection's request record is
// answered with handle's reply. A read or write failure ends the connection
// with that error (prefixed by what) and nothing is replied. handle is called
// from many connection threads at once.
void registerControlRecord(tolvan::server::Server& server, std::int64_t command, std::vector<std::string> perms,
                           std::string what, ControlHandler handle);

// As registerControlRecord, for commands whose reply is several records:
// each record handle gives is sent as one message of its own, in order.
using ControlRecordsHandler = std::function<std::vector<std::shared_ptr<rovel::Rovel>>(const rovel::Rovel& request)>;
void registerControlRecords(tolvan::server::Server& server, std::int64_t command, std::vector<std::string> perms,
                            std::string what, ControlRecordsHandler handle);

// As registerControlRecords, for commands that need the peer: handle also
// gets the connection's authorization user.
using PeerRecordsHandler =
    std::function<std::vector<std::shared_ptr<rovel::Rovel>>(const rovel::Rovel& request, const std::string& peer)>;
void registerPeerControlRecords(tolvan::server::Server& server, std::int64_t command, std::vector<std::string> perms,
                                std::string what, PeerRecordsHandler handle);

// As registerPeerControlRecords, for commands that judge the caller by more
// than its user: handle gets the connection itself.
using ConnRecordsHandler =
    std::function<std::vector<std::shared_ptr<rovel::Rovel>>(const rovel::Rovel& request, tolvan::server::Conn& conn)>;
void registerConnControlRecords(tolvan::server::Server& server, std::int64_t command, std::vector<std::string> perms,
                                std::string what, ConnRecordsHandler handle);

// The client side: dials addr, negotiates security with security (its Command
// set to command), sends request and returns the reply record. dialTimeout
// bounds the dial; ctx the whole exchange.
[[nodiscard]] base::Result<std::shared_ptr<rovel::Rovel>> askControl(
    const base::ContextPtr& ctx, const std::string& addr, std::int64_t command,
    const tolvan::security::SecurityConfig& security, const rovel::Rovel& request,
    std::chrono::nanoseconds dialTimeout = std::chrono::seconds(10));

}  // namespace server
