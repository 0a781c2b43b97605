// The command trace hook: every outgoing authenticated connection of the
// client library is opened through ConnectAndAuthenticate here, so that one
// process-wide command tracer, when installed, sees each command's start and
// outcome. Without a tracer connections go straight to the Tolvan client.
//
// The Tolvan client is reached through an installed Connector (its
// ConnectAndAuthenticateWithConfig), so this package does not depend on the
// client's build. Hooks and the connector are installed once, before the
// first connection; reading them is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "tolvan/rpctrace/rpctrace.h"
#include "tolvan/security/security.h"

namespace tolvan::stream {
class Stream;
}

namespace velmarkit::tracehook {

using tolvan::security::SecurityConfig;
using tolvan::security::SecurityNegotiation;

struct TracedCommand {
  int64_t Command = 0;
  std::string Address;
};

// How a connection was made.
struct DialInfo {
  std::string Address;  // the address dialed
  std::string Route;    // "direct", "shared port", "broker", as the client tells it
};

struct TraceResult {
  tolvan::rpctrace::ErrorClass Class = tolvan::rpctrace::ErrorClass::kOK;
  std::optional<base::Error> Err;
  DialInfo Dial;
  std::shared_ptr<const SecurityNegotiation> Negotiation;
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
};

using FinishFunc = std::function<void(const TraceResult&)>;
using TraceCommandFunc =
    std::function<std::pair<base::ContextPtr, FinishFunc>(const base::ContextPtr&, const TracedCommand&)>;

struct ClientConfig {
  std::string Address;
  std::optional<SecurityConfig> Security;
  // Called by the client at the command's start; the finish function it
  // returns is called with the outcome when the connection closes.
  TraceCommandFunc TraceCommand;
};

// A connected, authenticated client connection.
class VelmarClient {
 public:
  virtual ~VelmarClient() = default;
  [[nodiscard]] virtual std::shared_ptr<const SecurityNegotiation> Negotiation() const = 0;
  [[nodiscard]] virtual DialInfo Dial() const = 0;
  [[nodiscard]] virtual uint64_t BytesSent() const = 0;
  [[nodiscard]] virtual uint64_t BytesReceived() const = 0;
  // The authenticated stream the command's messages go on; null for a
  // client that has none.
  [[nodiscard]] virtual std::shared_ptr<tolvan::stream::Stream> Stream() const { return nullptr; }
  // Closes the connection and reports to a finish function, if any.
  [[nodiscard]] virtual base::Status Close() = 0;
};

using Connector =
    std::function<base::Result<std::unique_ptr<VelmarClient>>(const base::ContextPtr&, const ClientConfig&)>;

struct Hooks {
  TraceCommandFunc CommandTracer;
  tolvan::security::TraceContextFunc TraceContextProvider;
};

// Installs the process-wide hooks (empty by default); call before connecting.
void InstallHooks(Hooks hooks);
// Installs the Tolvan client's connect operation.
void SetConnector(Connector connector);
// Installs connector only when none (or an empty one) is installed; true
// when it was.
bool SetConnectorIfNone(Connector connector);

inline const base::Error ErrNoConnector = base::Error::Sentinel("tracehook: no Tolvan client connector is installed");

[[nodiscard]] base::Result<std::unique_ptr<VelmarClient>> ConnectAndAuthenticate(const base::ContextPtr& ctx,
                                                                                 std::string address,
                                                                                 SecurityConfig security);
struct Connection {
  std::unique_ptr<VelmarClient> Client;
  base::ContextPtr Context;  // the context to run the command in
};
// handshakeOnly: report exactly once, right after the handshake, instead of
// when the connection closes.
[[nodiscard]] base::Result<Connection> Connect(const base::ContextPtr& ctx, ClientConfig config, bool handshakeOnly);

}  // namespace velmarkit::tracehook
