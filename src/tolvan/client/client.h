// The client side of a Tolvan command: from a daemon address, reach the daemon
// directly, through the host's shared-port front end, or reversed through its
// connection brokers; wrap the connection in a stream; run the client side of
// the security handshake (retried once on a new connection when resuming a
// cached session fails); report the outcome to an optional tracing hook.
//
// Threads: a VelmarClient belongs to one caller at a time. The hooks run on the
// caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "tolvan/client/sharedport/sharedport.h"
#include "tolvan/qrb/qrb.h"
#include "tolvan/rpctrace/rpctrace.h"
#include "tolvan/security/security.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"

namespace tolvan::client {

inline constexpr std::string_view kDefaultClientName = "velmar-client";
inline constexpr std::chrono::seconds kDefaultTimeout{30};
inline constexpr std::chrono::milliseconds kDefaultFallbackDelay{150};

enum class Route : uint8_t { Direct = 0, SharedPort = 1, QRB = 2 };
std::string_view String(Route r);

struct DialInfo {
  client::Route Route = Route::Direct;
  std::string Address;
  std::string SharedPortID;
  std::chrono::nanoseconds Duration{0};
  qrb::DialInfo QRB;
  int64_t Attempts = 0;
};

struct TracedCommand {
  int64_t Command = -1;
  std::string Address;
};

struct TraceResult {
  rpctrace::ErrorClass Class = rpctrace::ErrorClass::kOK;
  std::optional<base::Error> Err;
  DialInfo Dial;
  std::shared_ptr<const security::SecurityNegotiation> Negotiation;
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
};

using FinishFunc = std::function<void(const TraceResult&)>;
using TraceCommandFunc =
    std::function<std::pair<base::ContextPtr, FinishFunc>(const base::ContextPtr&, const TracedCommand&)>;

struct ClientConfig {
  std::string Address;
  std::string Host;
  int64_t Port = 0;
  std::chrono::nanoseconds Timeout{0};        // dial; 0: 30 s. Also bounds the handshake
                                               // when the caller's context has no deadline.
  std::chrono::nanoseconds FallbackDelay{0};  // 0: 150 ms
  std::string ClientName;
  std::optional<security::SecurityConfig> Security;
  std::string QRBReturnAddr;
  bool QRBRequireStreaming = false;
  qrb::ReverseListenerFunc QRBReverseListener;
  std::optional<stream::KeepAliveConfig> KeepAlive;
  stream::DialControlFunc DialControl;
  TraceCommandFunc TraceCommand;
};

// Enabled, idle 360 s, interval 5 s, 5 probes.
stream::KeepAliveConfig defaultKeepAlive();

class VelmarClient {
 public:
  // Fills the defaults into the configuration; does not connect.
  static std::unique_ptr<VelmarClient> NewClient(ClientConfig config);
  ~VelmarClient();
  VelmarClient(const VelmarClient&) = delete;
  VelmarClient& operator=(const VelmarClient&) = delete;

  // The connection and the stream, no handshake.
  base::Status Connect(const base::ContextPtr& ctx);
  bool IsConnected() const;
  const std::shared_ptr<stream::Stream>& GetStream() const { return stream_; }
  std::shared_ptr<const security::SecurityNegotiation> GetSecurityNegotiation() const { return negotiation_; }
  client::DialInfo DialInfo() const { return dial_; }
  uint64_t BytesSent() const { return stream_ ? stream_->BytesSent() : 0; }
  uint64_t BytesReceived() const { return stream_ ? stream_->BytesReceived() : 0; }
  std::optional<std::string> SessionAttr(const std::string& name) const;
  // Closes the stream (its error is the result) and reports an owed trace.
  base::Status Close();
  const ClientConfig& config() const { return config_; }

 private:
  explicit VelmarClient(ClientConfig config);
  friend base::Result<std::unique_ptr<VelmarClient>> ConnectAndAuthenticateWithConfig(const base::ContextPtr&,
                                                                                        ClientConfig);
  friend struct Attempt;

  ClientConfig config_;
  std::shared_ptr<stream::Stream> stream_;
  sharedport::SharedPortClient sharedPortClient_;
  std::shared_ptr<const security::SecurityNegotiation> negotiation_;
  client::DialInfo dial_;
  FinishFunc traceFinish_;
};

base::Result<std::unique_ptr<VelmarClient>> ConnectAndAuthenticate(const base::ContextPtr& ctx,
                                                                   const std::string& address,
                                                                   security::SecurityConfig security);
base::Result<std::unique_ptr<VelmarClient>> ConnectAndAuthenticateWithConfig(const base::ContextPtr& ctx,
                                                                             ClientConfig config);

rpctrace::ErrorClass classifyClientError(const base::ContextPtr& ctx, const base::Error& err, bool connected);
bool isConnResetOrEOF(const base::Error& err);
base::Error annotateSharedPortReset(const std::string& address, bool frameReceived, const base::Error& err);

}  // namespace tolvan::client
