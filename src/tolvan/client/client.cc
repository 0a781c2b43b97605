/*
 * Turns an address into a connected and, when security is configured, authenticated client.
 * ConnectAndAuthenticateWithConfig calls the trace hook, then lets Attempt build a fresh
 * VelmarClient for each of up to two tries; a try runs Connect and then the handshake on the
 * stream that Connect left in stream_. Connect records its route in dial_ as it goes, so a failed
 * try still has something to report. The hook's finish function is called right away on failure,
 * but on success it waits in the client until Close.
 */
#include "tolvan/client/client.h"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "base/typed_error.h"
#include "tolvan/addresses/addresses.h"

namespace tolvan::client {
namespace {

using Clock = std::chrono::steady_clock;

// Case-insensitive search. The casts to unsigned char matter: tolower has undefined behaviour for
// a negative char, which a non-ASCII byte in an error text can be.
bool containsFold(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

// Rounds up, so a short positive timeout stays positive: 1 ns becomes 1 ms, where truncation would
// give 0.
std::chrono::milliseconds millis(std::chrono::nanoseconds d) { return std::chrono::ceil<std::chrono::milliseconds>(d); }

}  // namespace

std::string_view String(Route r) {
  switch (r) {
    case Route::Direct: return "direct";
    case Route::SharedPort: return "shared_port";
    case Route::QRB: return "qrb";
  }
  return "unknown";
}

stream::KeepAliveConfig defaultKeepAlive() {
  stream::KeepAliveConfig k;
  k.Enable = true;
  k.Idle = std::chrono::seconds(360);
  k.Interval = std::chrono::seconds(5);
  k.Count = 5;
  return k;
}

// config_ is declared before sharedPortClient_ in the class and so is initialized first;
// ClientName is read from the member because the parameter has been moved from by then.
VelmarClient::VelmarClient(ClientConfig config)
    : config_(std::move(config)), sharedPortClient_(config_.ClientName) {
  sharedPortClient_.KeepAlive = config_.KeepAlive ? *config_.KeepAlive : defaultKeepAlive();
}

VelmarClient::~VelmarClient() = default;

std::unique_ptr<VelmarClient> VelmarClient::NewClient(ClientConfig config) {
  // Exactly zero means unset; a negative Timeout is passed on as it is.
  if (config.Timeout.count() == 0) config.Timeout = kDefaultTimeout;
  if (config.ClientName.empty()) config.ClientName = std::string(kDefaultClientName);
  // An explicit Address wins over Host and Port. Host "h" with Port 1 gives "h:1"; if either is
  // missing, Address stays empty and Connect refuses it.
  if (config.Address.empty() && !config.Host.empty() && config.Port != 0)
    config.Address = fmt::format("{}:{}", config.Host, config.Port);
  return std::unique_ptr<VelmarClient>(new VelmarClient(std::move(config)));
}

bool VelmarClient::IsConnected() const {
  return stream_ && stream_->GetConnection() && stream_->IsConnected() && !stream_->GetConnection()->closed();
}

// Empty both before a handshake has succeeded and when the session has no attribute of that name.
std::optional<std::string> VelmarClient::SessionAttr(const std::string& name) const {
  if (!negotiation_) return std::nullopt;
  auto it = negotiation_->SessionAttrs.find(name);
  if (it == negotiation_->SessionAttrs.end()) return std::nullopt;
  return it->second;
}

// Picks one of three routes from the form of the address and sets stream_ as the last step of
// each, so after a failed first Connect stream_ is still null.
base::Status VelmarClient::Connect(const base::ContextPtr& ctx) {
  if (config_.Address.empty())
    return std::unexpected(base::Error::New("no address specified in client configuration"));
  auto start = Clock::now();
  // The destructor stores the elapsed time on every return below, failures included, so no branch
  // has to set Duration itself.
  struct Stamp {
    client::DialInfo& d;
    Clock::time_point start;
    ~Stamp() { d.Duration = Clock::now() - start; }
  } stamp{dial_, start};
  const stream::KeepAliveConfig keep = config_.KeepAlive ? *config_.KeepAlive : defaultKeepAlive();

  auto parsed = addresses::ParseAddress(config_.Address);
  // An address that ParseAddress rejects is not reported here; it goes to the else branch, and the
  // dial there decides.
  if (!parsed.err && parsed.info.IsQRB()) {
    dial_.Route = Route::QRB;
    dial_.Address = config_.Address;
    qrb::DialOptions o;
    if (config_.Security) o.Security = std::make_shared<const security::SecurityConfig>(*config_.Security);
    o.ProxyReturnAddr = config_.QRBReturnAddr;
    o.RequireStreaming = config_.QRBRequireStreaming;
    o.ReverseListener = config_.QRBReverseListener;
    o.TargetDesc = config_.Address;
    o.Timeout = config_.Timeout;
    o.DialControl = config_.DialControl;
    // Points into this client's own dial_, so details the broker dial records there reach the
    // trace report even if the dial fails.
    o.Info = &dial_.QRB;
    auto c = qrb::Dial(ctx, parsed.info.QRBContacts, o);
    if (!c)
      return std::unexpected(base::Error::Wrap(fmt::format("failed to reach {} via QRB", config_.Address), c.error()));
    // Keepalive is best effort on this route and on the direct one: the result of Apply is
    // dropped, and the connection is used either way.
    std::shared_ptr<stream::NetConn> conn = std::move(*c);
    (void)keep.Apply(*conn);
    stream_ = std::make_shared<stream::Stream>(conn);
  } else {
    auto [hostPort, id, hasID] = addresses::ParseVelmarAddress(config_.Address);
    dial_.Address = hostPort;
    if (hasID) {
      dial_.Route = Route::SharedPort;
      dial_.SharedPortID = id;
      // The constructor copied KeepAlive but not DialControl, so it is handed over here before the
      // dial. Keepalive for this route is applied inside ConnectViaSharedPort.
      sharedPortClient_.DialControl = config_.DialControl;
      auto s = sharedPortClient_.ConnectViaSharedPort(ctx, hostPort, id, config_.Timeout);
      if (!s) return std::unexpected(base::Error::Wrap("failed to establish connection", s.error()));
      stream_ = std::move(*s);
    } else {
      dial_.Route = Route::Direct;
      auto c = stream::Dial(ctx, hostPort, millis(config_.Timeout), config_.DialControl);
      if (!c) return std::unexpected(base::Error::Wrap(fmt::format("failed to connect to {}", hostPort), c.error()));
      std::shared_ptr<stream::NetConn> conn = std::move(*c);
      (void)keep.Apply(*conn);
      stream_ = std::make_shared<stream::Stream>(conn);
    }
  }
  // Replaces the address that ConnectViaSharedPort gave its stream, so on each route the peer
  // address is the configured one.
  stream_->SetPeerAddr(config_.Address);
  return {};
}

// A failed stream close is returned to the caller but does not change the trace, which still
// reports kOK: the class describes how the connection was set up.
base::Status VelmarClient::Close() {
  base::Status st;
  if (stream_) st = stream_->Close();
  if (traceFinish_) {
    // Taken out of the member before the call, so a second Close reports nothing. The explicit
    // null is needed because a moved-from std::function is left in an unspecified state.
    FinishFunc f = std::move(traceFinish_);
    traceFinish_ = nullptr;
    TraceResult r;
    r.Class = rpctrace::ErrorClass::kOK;
    r.Dial = dial_;
    r.Negotiation = negotiation_;
    r.BytesSent = BytesSent();
    r.BytesReceived = BytesReceived();
    f(r);
  }
  return st;
}

// Typed errors are tried first; the text match catches socket errors that arrive as a plain
// message.
bool isConnResetOrEOF(const base::Error& err) {
  if (base::Is(err, stream::ErrEOF) || base::Is(err, stream::ErrUnexpectedEOF) || base::Is(err, stream::ErrClosed))
    return true;
  const std::string& m = err.message();
  return containsFold(m, "connection reset by peer") || containsFold(m, "broken pipe") ||
         containsFold(m, "forcibly closed");
}

base::Error annotateSharedPortReset(const std::string& address, bool frameReceived, const base::Error& err) {
  // A received frame proves that something behind the front end answered, so the hint about a
  // silent daemon would mislead.
  if (frameReceived) return err;
  auto [hostPort, id, ok] = addresses::ParseVelmarAddress(address);
  if (!ok || !isConnResetOrEOF(err)) return err;
  return base::Error::Wrap(
      fmt::format("shared_port at {} accepted the connection but the target daemon (sock={}) did not respond -- it "
                  "may be starting up, or is not currently registered with shared_port",
                  hostPort, id),
      err);
}

rpctrace::ErrorClass classifyClientError(const base::ContextPtr& ctx, const base::Error& err, bool connected) {
  // Cancellation is tested first, since a cancelled dial would otherwise count as kDial and a
  // cancelled handshake as kHandshake.
  if (ctx->Done() || base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded))
    return rpctrace::ErrorClass::kCanceled;
  if (!connected) return rpctrace::ErrorClass::kDial;
  if (base::As<security::AuthorizationError>(err) != nullptr) return rpctrace::ErrorClass::kDenied;
  return rpctrace::ErrorClass::kHandshake;
}

namespace {

// An empty err means success, and client is then set.
struct Outcome {
  std::unique_ptr<VelmarClient> client;  // the failed client too, for the trace report
  std::optional<base::Error> err;
};

}  // namespace

// Kept as a struct so the private members can be reached from one place.
struct Attempt {
  static Outcome connectAndAuthenticate(const base::ContextPtr& ctx, const ClientConfig& config) {
    std::optional<base::Error> last;
    Outcome out;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto c = VelmarClient::NewClient(config);
      c->dial_.Attempts = attempt;
      if (auto st = c->Connect(ctx); !st) {
        // A null stream_ is how ConnectAndAuthenticateWithConfig later tells a dial failure from a
        // handshake failure.
        c->stream_.reset();
        last = base::Error::Wrap(fmt::format("failed to connect to {}", c->config_.Address), st.error());
        // The latest client replaces the one from the earlier try, so the report describes the
        // last attempt.
        out.client = std::move(c);
        continue;
      }
      // Without a security configuration the client is handed out after the dial, and its
      // negotiation stays null.
      if (!c->config_.Security) {
        out.client = std::move(c);
        out.err.reset();
        return out;
      }
      // A daemon that accepts and never answers must not hold the caller for
      // ever: without a deadline of the caller's, the handshake gets Timeout.
      base::ContextPtr hctx = ctx;
      base::CancelFunc cancel;
      // cancel stays empty when the caller brought a deadline, hence the test before it is called
      // below.
      if (!ctx->Deadline()) std::tie(hctx, cancel) = base::Context::WithTimeout(ctx, c->config_.Timeout);
      auto auth = security::NewAuthenticator(*c->config_.Security, c->stream_.get());
      auto neg = auth->ClientHandshake(hctx);
      if (cancel) cancel();
      if (!neg) {
        // Read before the stream is closed. The closed stream stays in the client, so the failure
        // counts as connected and its byte counts can be reported.
        bool frame = c->stream_->ReceivedFrame();
        (void)c->stream_->Close();
        // Resumption failure is the one handshake error worth a second try; any other ends the
        // loop at once.
        if (base::As<security::SessionResumptionError>(neg.error()) != nullptr) {
          last = base::Error::Wrap("session resumption failed, retrying with new connection", neg.error());
          out.client = std::move(c);
          continue;
        }
        out.err = annotateSharedPortReset(c->config_.Address, frame, neg.error());
        out.client = std::move(c);
        return out;
      }
      c->negotiation_ = std::make_shared<const security::SecurityNegotiation>(std::move(*neg));
      out.client = std::move(c);
      out.err.reset();
      return out;
    }
    // The loop ends here only after a continue, and both of those set last, so the dereference has
    // a value.
    out.err = base::Error::Wrap("failed to connect and authenticate after 2 attempts", *last);
    return out;
  }
};

base::Result<std::unique_ptr<VelmarClient>> ConnectAndAuthenticate(const base::ContextPtr& ctx,
                                                                   const std::string& address,
                                                                   security::SecurityConfig security) {
  ClientConfig c;
  c.Address = address;
  c.Security = std::move(security);
  return ConnectAndAuthenticateWithConfig(ctx, std::move(c));
}

base::Result<std::unique_ptr<VelmarClient>> ConnectAndAuthenticateWithConfig(const base::ContextPtr& ctx,
                                                                             ClientConfig config) {
  base::ContextPtr tctx = ctx;
  FinishFunc finish;
  if (config.TraceCommand) {
    // -1 stands for no command when there is no security configuration to take one from.
    TracedCommand tc{config.Security ? config.Security->Command : -1, config.Address};
    auto [c2, f] = config.TraceCommand(ctx, tc);
    // A hook may return a null context, which keeps the caller's own.
    if (c2) tctx = c2;
    finish = std::move(f);
  }
  Outcome o = Attempt::connectAndAuthenticate(tctx, config);
  if (!o.err) {
    // The report is now owed by Close, which can then include the traffic of the whole connection.
    o.client->traceFinish_ = std::move(finish);
    return std::move(o.client);
  }
  if (finish) {
    TraceResult r;
    bool connected = o.client && o.client->stream_ != nullptr;
    r.Class = classifyClientError(tctx, *o.err, connected);
    r.Err = o.err;
    if (o.client) {
      r.Dial = o.client->dial_;
      r.Negotiation = o.client->negotiation_;
      r.BytesSent = o.client->BytesSent();
      r.BytesReceived = o.client->BytesReceived();
    }
    finish(r);
  }
  return std::unexpected(*o.err);
}

}  // namespace tolvan::client
