// The requester side of reversed connections through connection brokers: a
// daemon that cannot accept inbound connections is reached by asking one of its
// brokers to have it connect back (standard), to relay its connection over ours
// (streaming), or to pass the request on along a route of brokers (nested).
// Dial races the contacts of one address and returns the first connection that
// reaches the target, its hello already consumed.
//
// Threads: Dial may be called from many threads at once; each call runs its
// attempts in threads of its own and ends them all before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/record.h"
#include "tolvan/addresses/addresses.h"
#include "tolvan/message/message.h"
#include "tolvan/security/security.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"

namespace tolvan::qrb {

inline constexpr int64_t kBrokerRequestCommand = 68;
inline constexpr int64_t QRB_REVERSE_CONNECT = 69;
inline constexpr int64_t kControlRecordLimit = 65536;
inline constexpr std::chrono::seconds kDefaultDialTimeout{30};
inline constexpr std::chrono::milliseconds kDefaultStagger{250};
inline constexpr std::chrono::seconds kHelloReadDeadline{10};
inline constexpr std::chrono::seconds kSharedPortConnectFallback{30};
inline constexpr std::string_view kRequesterName = "velmar-qrb-requester";
inline constexpr std::string_view kSharedPortClientName = "qrb-requester";

enum class DialMode : uint8_t { Standard = 1, Streaming = 2, Nested = 3 };
std::string_view String(DialMode m);

struct DialInfo {
  std::string Broker;
  DialMode Mode{0};
  int64_t BrokersTried = 0;
  std::chrono::nanoseconds BrokerDial{0};
  std::chrono::nanoseconds BrokerReply{0};
  std::chrono::nanoseconds AcceptWait{0};
};

struct StreamingUnsupportedError {
  std::string Broker;
  std::string Version;
};
base::Error MakeStreamingUnsupportedError(StreamingUnsupportedError e);

inline const base::Error ErrNoConnectBack = base::Error::Sentinel("qrb: target did not connect back");

struct SharedPortEndpointConfig {
  std::string SharedPortAddr;
  std::string SocketDir;
  std::string SocketName;
};

// (listener, advertised address) or an error.
using ReverseListenerFunc =
    std::function<base::Result<std::pair<std::unique_ptr<stream::NetListener>, std::string>>()>;

struct DialOptions {
  std::shared_ptr<const security::SecurityConfig> Security;  // required
  std::string MyAddress;
  std::string ProxyReturnAddr;
  bool RequireStreaming = false;
  std::string TargetDesc;
  std::string ListenAddr;
  std::shared_ptr<const SharedPortEndpointConfig> SharedPortEndpoint;
  ReverseListenerFunc ReverseListener;
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds Stagger{0};
  stream::DialControlFunc DialControl;
  DialInfo* Info = nullptr;  // receives the winner's details when set
};

// Dial attempts still running, over all dials in progress. Dial cancels its
// losing attempts and waits for them, so a dial leaves none behind.
[[nodiscard]] int64_t DialAttemptsRunning();

// The connection may hold bytes already read ahead from the target: wrap it in
// a stream rather than reading its descriptor directly.
base::Result<std::shared_ptr<stream::NetConn>> Dial(const base::ContextPtr& ctx,
                                                    const std::vector<addresses::QRBContact>& contacts,
                                                    const DialOptions& opts);

base::Result<std::string> GenerateConnectID();

using AdValue = std::variant<std::string, bool, int64_t, uint64_t>;
std::shared_ptr<rovel::Rovel> NewAd(const std::map<std::string, AdValue>& attrs);
base::Status WriteControlAd(const base::ContextPtr& ctx, stream::Stream& s, const rovel::Rovel& ad);
base::Result<std::shared_ptr<rovel::Rovel>> ReadControlAd(const base::ContextPtr& ctx, stream::Stream& s);
base::Result<std::shared_ptr<rovel::Rovel>> ReadReverseConnectAd(const base::ContextPtr& ctx, message::Message& m,
                                                                  int64_t command);
base::Result<std::shared_ptr<rovel::Rovel>> readReverseConnect(const base::ContextPtr& ctx, stream::Stream& s);

// Whether a broker's reported version text is at least the first relaying one.
bool brokerSupportsStreaming(std::string_view version);

struct FlatRoute {
  std::string entry, qrbid, route;
  bool ok = false;
};
FlatRoute splitFlatEntryAndRoute(std::string_view raw);

}  // namespace tolvan::qrb
