/*
 * Reaches a target through one of its brokers instead of dialing it directly. Dial runs attempts
 * in threads, starts the next broker when one fails or the stagger pause ends, and takes the first
 * connection delivered through the shared DialState. dialOne picks the way: a listener that the
 * target connects back to (dialStandard), a relay over the broker connection (dialProxy), or a
 * relay along a route of brokers (resolveContact). In each of them a fresh random connect ID goes
 * out as ClaimId, and a hello is accepted only if it repeats that ID.
 */
#include "base/hex.h"
#include "tolvan/qrb/qrb.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/format.h"
#include "base/typed_error.h"
#include "tolvan/client/sharedport/sharedport.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/version/version.h"

namespace tolvan::qrb {
namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) { return base::TrimSpace(s); }

std::string requesterName(const DialOptions& o) {
  std::string n(kRequesterName);
  if (!o.TargetDesc.empty()) n += " -> " + o.TargetDesc;
  return n;
}

// Time left before the context's deadline, or `fallback` without one (or past it).
std::chrono::nanoseconds timeLeftOr(const base::ContextPtr& ctx, std::chrono::nanoseconds fallback) {
  auto left = ctx->TimeLeft();
  if (!left || left->count() <= 0) return fallback;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*left);
}

// A connection to a broker after its handshake. For a shared-port broker conn is the stream's own
// connection, otherwise the stream is built on conn. Error paths call close() themselves; on
// success in the relayed modes only conn is handed on.
struct BrokerConn {
  std::shared_ptr<stream::NetConn> conn;
  std::unique_ptr<stream::Stream> stream;
  security::SecurityNegotiation negotiation;
  void close() {
    if (stream) (void)stream->Close();
    if (conn) (void)conn->Close();
  }
};

// Gives an empty text when the handshake yielded no server configuration.
std::string brokerVersion(const security::SecurityNegotiation& n) {
  return n.ServerConfig ? n.ServerConfig->RemoteVersion : std::string();
}

base::Result<BrokerConn> dialBrokerAuthOnce(const base::ContextPtr& ctx, const std::string& broker,
                                            const DialOptions& o) {
  // Checked before anything is dialed, so the broker sees no connection at all in this case.
  if (o.Security->DelegatedCredential)
    return std::unexpected(security::MakeDelegatedCredentialError(security::DelegatedCredentialError{
        fmt::format("qrb: a delegated credential belongs to the caller, not to this host, so it cannot be "
                    "presented to broker {}",
                    broker),
        std::nullopt}));
  BrokerConn bc;
  auto [hostPort, id, hasID] = addresses::ParseVelmarAddress(broker);
  // An address with a shared-port ID leads to a port that several daemons share, so the ID has to
  // be passed on to reach the broker itself.
  if (hasID) {
    sharedport::SharedPortClient spc{std::string(kSharedPortClientName)};
    spc.KeepAlive.Enable = true;
    spc.KeepAlive.Idle = std::chrono::seconds(360);
    spc.KeepAlive.Interval = std::chrono::seconds(5);
    spc.KeepAlive.Count = 5;
    spc.DialControl = o.DialControl;
    auto s = spc.ConnectViaSharedPort(ctx, hostPort, id, timeLeftOr(ctx, kSharedPortConnectFallback));
    if (!s)
      return std::unexpected(base::Error::Wrap(fmt::format("qrb: dialing shared-port broker {}", broker), s.error()));
    bc.stream = std::move(*s);
    bc.conn = bc.stream->GetConnection();
  } else {
    // Rounded up to whole milliseconds: with 0.4 ms left the timeout becomes 1 ms, where
    // truncation would make it 0.
    auto c = stream::Dial(ctx, hostPort,
                          std::chrono::ceil<std::chrono::milliseconds>(timeLeftOr(ctx, kDefaultDialTimeout)),
                          o.DialControl);
    if (!c) return std::unexpected(base::Error::Wrap(fmt::format("qrb: dialing broker {}", broker), c.error()));
    bc.conn = std::move(*c);
    bc.stream = stream::Stream::NewStream(bc.conn);
  }
  bc.stream->SetPeerAddr(broker);
  // Works on a copy, because concurrent attempts share the same options. The copy is pointed at
  // the broker, and the fields cleared below hold what the caller set for its own session, which
  // must not enter the broker's handshake.
  security::SecurityConfig sc = *o.Security;
  sc.PeerName = broker;
  sc.Command = kBrokerRequestCommand;
  sc.AuthCommand = 0;
  sc.ServerName.clear();
  sc.SessionID.clear();
  sc.ECDHPublicKey.clear();
  auto neg = security::NewAuthenticator(std::move(sc), bc.stream.get())->ClientHandshake(ctx);
  if (!neg) {
    bc.close();
    return std::unexpected(base::Error::Wrap(fmt::format("qrb: authenticating to broker {}", broker), neg.error()));
  }
  bc.negotiation = std::move(*neg);
  return bc;
}

base::Result<BrokerConn> dialBrokerAuth(const base::ContextPtr& ctx, const std::string& broker,
                                        const DialOptions& o) {
  // A failed session resumption gets one more try on a new connection, as the first was closed
  // after its handshake failed. A second failure is returned whatever its kind.
  auto r = dialBrokerAuthOnce(ctx, broker, o);
  if (!r && base::As<security::SessionResumptionError>(r.error()) != nullptr) r = dialBrokerAuthOnce(ctx, broker, o);
  return r;
}

// Request, reply and the relayed hello over a broker stream.
base::Status proxyRequestOnStream(const base::ContextPtr& ctx, stream::Stream& s, const std::string& qrbid,
                                  const std::string& route, const std::string& connectID,
                                  const std::string& myAddress, const std::string& name) {
  // The connect ID travels as ClaimId and has to come back in the hello. Without a return address
  // a placeholder is sent, so MyAddress is present in every request.
  std::map<std::string, AdValue> req{{"QRBID", qrbid},
                                     {"ClaimId", connectID},
                                     {"Name", name},
                                     {"MyAddress", myAddress.empty() ? std::string("<0.0.0.0:0>") : myAddress},
                                     {"QRBStreamingRequired", true}};
  if (!route.empty()) req["QRBRoute"] = route;
  // The order is fixed: request, the broker's reply, then on success the target's hello on the
  // same stream. Errors return without closing anything; the caller owns the connection and closes
  // it.
  VELMAR_TRY(WriteControlAd(ctx, s, *NewAd(req)));
  VELMAR_ASSIGN_OR_RETURN(auto reply, ReadControlAd(ctx, s));
  if (reply->EvaluateAttrBool("Result").value_or(false)) {
    auto hello = readReverseConnect(ctx, s);
    if (!hello) return std::unexpected(base::Error::Wrap("qrb: reading proxied reverse-connect hello", hello.error()));
    // The hello has passed through the broker, so the ID is what ties it to this request. A hello
    // without a ClaimId fails here too.
    if ((*hello)->EvaluateAttrString("ClaimId") != connectID)
      return std::unexpected(base::Error::New("qrb: proxied reverse-connect id mismatch"));
    return {};
  }
  if (reply->EvaluateAttrBool("QRBStreamingUnsupported").value_or(false))
    return std::unexpected(
        MakeStreamingUnsupportedError({"", reply->EvaluateAttrString("Name").value_or(std::string())}));
  return std::unexpected(base::Errorf("qrb: broker refused proxy request: {}",
                                      reply->EvaluateAttrString("ErrorString").value_or(std::string())));
}

using ConnPtr = std::shared_ptr<stream::NetConn>;

// Streaming mode: the broker relays the target over our own connection.
base::Result<ConnPtr> dialProxy(const base::ContextPtr& ctx, const addresses::QRBContact& contact,
                                const std::string& connectID, const DialOptions& o, DialInfo* info) {
  auto t0 = Clock::now();
  VELMAR_ASSIGN_OR_RETURN(BrokerConn bc, dialBrokerAuth(ctx, contact.BrokerAddr, o));
  if (info) {
    info->Mode = DialMode::Streaming;
    info->BrokerDial = Clock::now() - t0;
  }
  std::string version = brokerVersion(bc.negotiation);
  // Decided from the version learned in the handshake, before a request is sent. Only with
  // RequireStreaming does the caller get the typed error it can recognize; otherwise it is a plain
  // one.
  if (!brokerSupportsStreaming(version)) {
    bc.close();
    if (o.RequireStreaming) return std::unexpected(MakeStreamingUnsupportedError({contact.BrokerAddr, version}));
    return std::unexpected(base::Errorf("qrb: broker {} does not support streaming mode", contact.BrokerAddr));
  }
  auto t1 = Clock::now();
  auto st = proxyRequestOnStream(ctx, *bc.stream, contact.QRBID, "", connectID, o.ProxyReturnAddr, requesterName(o));
  if (!st) {
    bc.close();
    return std::unexpected(st.error());
  }
  if (info) info->BrokerReply = Clock::now() - t1;
  // The stream ends with bc, while the shared conn lives on. Request, reply and hello have all
  // been read by now, so the caller starts at the target's own data.
  return bc.conn;
}

// Nested mode: the request goes to the entry broker with the rest of the route.
base::Result<ConnPtr> resolveContact(const base::ContextPtr& ctx, const std::string& raw, const DialOptions& o) {
  // Takes the raw contact text, since the contact's parsed broker address does not hold the entry
  // and the remaining route separately.
  FlatRoute fr = splitFlatEntryAndRoute(raw);
  if (!fr.ok) return std::unexpected(base::Errorf("qrb: malformed QRB contact {}", base::Quote(raw)));
  VELMAR_ASSIGN_OR_RETURN(std::string connectID, GenerateConnectID());
  VELMAR_ASSIGN_OR_RETURN(BrokerConn bc, dialBrokerAuth(ctx, fr.entry, o));
  if (!brokerSupportsStreaming(brokerVersion(bc.negotiation))) {
    bc.close();
    return std::unexpected(
        base::Errorf("qrb: entry broker {} does not support streaming (required for nested routing)", fr.entry));
  }
  auto st = proxyRequestOnStream(ctx, *bc.stream, fr.qrbid, fr.route, connectID, o.ProxyReturnAddr, requesterName(o));
  if (!st) {
    bc.close();
    return std::unexpected(st.error());
  }
  return bc.conn;
}

// The listener together with the address the target is told to connect to. The two can differ, for
// example when MyAddress names a forwarded address.
struct ReverseListener {
  std::unique_ptr<stream::NetListener> listener;
  std::string advertised;
};

// Sources in order of precedence: the caller's own listener, a shared-port endpoint, a plain TCP
// listener. In all three a non-empty MyAddress replaces the address that would be advertised.
base::Result<ReverseListener> newReverseListener(const DialOptions& o) {
  ReverseListener r;
  if (o.ReverseListener) {
    auto got = o.ReverseListener();
    if (!got) return std::unexpected(base::Error::Wrap("qrb: creating reverse-connect listener", got.error()));
    r.listener = std::move(got->first);
    r.advertised = !o.MyAddress.empty() ? o.MyAddress : got->second;
    if (r.advertised.empty()) {
      if (r.listener) r.listener->Close();
      return std::unexpected(base::Error::New("qrb: reverse-connect listener supplied no address to advertise"));
    }
    return r;
  }
  if (o.SharedPortEndpoint) {
    const auto& ep = *o.SharedPortEndpoint;
    if (ep.SocketDir.empty())
      return std::unexpected(base::Error::New(
          "qrb: shared-port endpoint needs SocketDir (the shared_port daemon's DAEMON_SOCKET_DIR)"));
    std::string name = ep.SocketName;
    if (name.empty()) {
      VELMAR_ASSIGN_OR_RETURN(std::string id, GenerateConnectID());
      // The first 16 of the ID's 40 hex digits, 64 random bits, keep the socket names of
      // concurrent dials apart in the shared directory.
      name = "qrb-" + id.substr(0, 16);
    }
    auto l = sharedport::Listener::Listen(ep.SocketDir + "/" + name, std::chrono::nanoseconds(0), nullptr);
    if (!l) return std::unexpected(base::Error::Wrap("qrb: creating shared-port endpoint", l.error()));
    r.listener = std::move(*l);
    r.advertised = !o.MyAddress.empty() ? o.MyAddress : "<" + ep.SharedPortAddr + "?sock=" + name + ">";
    return r;
  }
  // Port 0 lets the system choose a free port, so the advertised address is taken from the open
  // listener and not from the option.
  auto l = stream::Listener::Listen(o.ListenAddr.empty() ? std::string(":0") : o.ListenAddr);
  if (!l) return std::unexpected(base::Error::Wrap("qrb: failed to listen for reverse connection", l.error()));
  r.advertised = !o.MyAddress.empty() ? o.MyAddress : "<" + (*l)->Addr() + ">";
  r.listener = std::move(*l);
  return r;
}

// What the accept side and the broker-reply side of a standard attempt report.
struct StandardState {
  std::mutex mu;  // guards every field below
  std::condition_variable cv;
  ConnPtr winner;
  bool done = false;  // the attempt has returned: later hellos are closed
  std::optional<base::Error> acceptErr;
  std::optional<base::Error> brokerErr;
  bool brokerOK = false;
  Clock::time_point brokerOKAt;
};

// Reads one accepted connection's hello in its own thread, so strangers that
// stay silent cannot hold up the target behind them.
void checkHello(const std::shared_ptr<StandardState>& st, const base::ContextPtr& ctx, ConnPtr conn,
                const std::string& connectID) {
  // Limits how long a silent stranger can hold this thread and its connection.
  conn->SetDeadline(Clock::now() + kHelloReadDeadline);
  bool match = false;
  {
    // The Stream is confined to this block because the winner is handed on as a bare connection.
    stream::Stream s(conn);
    auto hello = readReverseConnect(ctx, s);
    match = hello && (*hello)->EvaluateAttrString("ClaimId") == connectID;
  }
  if (match) {
    // Lifts the hello deadline again; otherwise it would expire in the middle of the caller's
    // later traffic.
    conn->SetDeadline(std::nullopt);
    std::lock_guard l(st->mu);
    // Only the first match wins. A second one, or one that comes after the attempt has returned,
    // falls through and is closed.
    if (!st->done && !st->winner) {
      st->winner = std::move(conn);
      st->cv.notify_all();
      return;
    }
  }
  (void)conn->Close();
}

base::Result<ConnPtr> dialStandard(const base::ContextPtr& ctx, const addresses::QRBContact& contact,
                                   const std::string& connectID, const DialOptions& o, DialInfo* info) {
  // The listener is opened before the broker is contacted: its address goes into the request, and
  // the target may connect before the broker's reply arrives.
  VELMAR_ASSIGN_OR_RETURN(ReverseListener rl, newReverseListener(o));
  std::shared_ptr<stream::NetListener> listener = std::move(rl.listener);
  auto t0 = Clock::now();
  auto bcr = dialBrokerAuth(ctx, contact.BrokerAddr, o);
  if (!bcr) {
    listener->Close();
    return std::unexpected(bcr.error());
  }
  BrokerConn bc = std::move(*bcr);
  if (info) {
    info->Mode = DialMode::Standard;
    info->BrokerDial = Clock::now() - t0;
  }
  auto wr = WriteControlAd(
      ctx, *bc.stream,
      *NewAd({{"QRBID", contact.QRBID}, {"ClaimId", connectID}, {"Name", requesterName(o)}, {"MyAddress", rl.advertised}}));
  if (!wr) {
    bc.close();
    listener->Close();
    return std::unexpected(wr.error());
  }
  auto requested = Clock::now();
  auto st = std::make_shared<StandardState>();
  // Wakes the wait below on cancellation. Taking mu matters: without it the notification could
  // fall between the waiter's check of its condition and its going to sleep, and be lost.
  auto cb = ctx->AddCallback([st] {
    std::lock_guard l(st->mu);
    st->cv.notify_all();
  });
  // Accepts until the listener is closed or fails. Each connection gets its own checkHello thread,
  // so the loop is back in Accept at once.
  std::thread acceptor([st, listener, ctx, connectID] {
    for (;;) {
      auto c = listener->Accept();
      if (!c) {
        std::lock_guard l(st->mu);
        st->acceptErr = base::Error::Wrap("qrb: accept reversed connection", c.error());
        st->cv.notify_all();
        return;
      }
      ConnPtr conn = std::move(*c);
      std::thread(checkHello, st, ctx, std::move(conn), connectID).detach();
    }
  });
  stream::Stream* bs = bc.stream.get();
  // Reads through a bare pointer into bc, so this thread must be joined before bc goes away.
  std::thread replier([st, ctx, bs] {
    auto ad = ReadControlAd(ctx, *bs);
    std::lock_guard l(st->mu);
    if (!ad) {
      st->brokerErr = ad.error();
    } else if ((*ad)->EvaluateAttrBool("Result").value_or(false)) {
      // A positive reply only records the time and does not end the wait: the broker has passed
      // the request on, but the target may still fail to connect.
      st->brokerOK = true;
      st->brokerOKAt = Clock::now();
    } else {
      st->brokerErr = base::Errorf("qrb: broker failure: {}", (*ad)->EvaluateAttrString("ErrorString").value_or(""));
    }
    st->cv.notify_all();
  });

  base::Result<ConnPtr> result = std::unexpected(ErrNoConnectBack);
  {
    std::unique_lock l(st->mu);
    // brokerOK is left out of the condition on purpose, as only a connection, an error or
    // cancellation settles the attempt. A winner is looked at first, so it counts even when an
    // error arrives along with it.
    st->cv.wait(l, [&] { return st->winner || st->acceptErr || st->brokerErr || ctx->Done(); });
    if (st->winner) {
      if (info) {
        info->AcceptWait = Clock::now() - requested;
        if (st->brokerOK) info->BrokerReply = st->brokerOKAt - requested;
      }
      result = std::move(st->winner);
    } else if (st->acceptErr) {
      // Both errors are kept as causes, so a caller can test for ErrNoConnectBack as well as for
      // the reason behind it.
      result = std::unexpected(base::Error::WithCauses(
          fmt::format("{}: {}", ErrNoConnectBack.message(), st->acceptErr->message()), {ErrNoConnectBack, *st->acceptErr}));
    } else if (st->brokerErr) {
      result = std::unexpected(base::Error::WithCauses(
          fmt::format("{}: {}", ErrNoConnectBack.message(), st->brokerErr->message()), {ErrNoConnectBack, *st->brokerErr}));
    } else {
      base::Error ce = ctx->Err().value_or(base::ErrCanceled);
      result = std::unexpected(base::Error::WithCauses(
          fmt::format("{}: timed out reaching {} via broker {}: {}", ErrNoConnectBack.message(), o.TargetDesc,
                      contact.BrokerAddr, ce.message()),
          {ErrNoConnectBack, ce}));
    }
    if (info && !st->winner && st->brokerOK) info->BrokerReply = st->brokerOKAt - requested;
    st->done = true;
  }
  ctx->RemoveCallback(cb);
  // Both are closed before the joins, because the threads may be blocked in Accept and in reading
  // the reply. The errors this produces land in st after result is settled and are not used.
  bc.close();
  listener->Close();
  acceptor.join();
  replier.join();
  return result;
}

base::Result<ConnPtr> dialOne(const base::ContextPtr& ctx, const addresses::QRBContact& contact, const DialOptions& o,
                              DialInfo* info) {
  if (info) info->Broker = contact.BrokerAddr;
  // A broker that is itself behind a broker needs the nested route, whatever the other options
  // say. Otherwise a return address selects streaming, and without one the target connects back.
  if (addresses::BrokerIsQRB(contact.BrokerAddr)) {
    if (info) info->Mode = DialMode::Nested;
    return resolveContact(ctx, contact.Raw, o);
  }
  VELMAR_ASSIGN_OR_RETURN(std::string connectID, GenerateConnectID());
  if (!o.ProxyReturnAddr.empty()) return dialProxy(ctx, contact, connectID, o, info);
  return dialStandard(ctx, contact, connectID, o, info);
}

// One dial's results queue, shared with its attempts so that an attempt that
// finishes after the dial returned finds nobody waiting and closes its connection.
struct DialState {
  std::mutex mu;  // guards results and returned
  std::condition_variable cv;
  struct Result {
    base::Result<ConnPtr> conn;
    std::shared_ptr<DialInfo> info;
  };
  std::deque<Result> results;
  bool returned = false;
};

}  // namespace

std::string_view String(DialMode m) {
  switch (m) {
    case DialMode::Standard: return "standard";
    case DialMode::Streaming: return "streaming";
    case DialMode::Nested: return "nested";
  }
  return "unknown";
}

base::Error MakeStreamingUnsupportedError(StreamingUnsupportedError e) {
  std::string text = fmt::format(
      "qrb: broker {} (version {}) does not support streaming mode required to reach a private target", e.Broker,
      base::Quote(e.Version));
  return base::MakeTypedError(std::move(e), std::move(text));
}

// Yields 40 hex digits from 20 random bytes. The ID is what a hello is checked against, so it must
// not be guessable, and it is made anew for each attempt.
base::Result<std::string> GenerateConnectID() {
  unsigned char b[20];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on until the buffer is full.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Errorf("qrb: generating connect id: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::shared_ptr<rovel::Rovel> NewAd(const std::map<std::string, AdValue>& attrs) {
  auto r = rovel::Rovel::New();
  for (const auto& [k, v] : attrs) {
    if (auto* s = std::get_if<std::string>(&v)) r->InsertAttrString(k, *s);
    else if (auto* b = std::get_if<bool>(&v)) r->InsertAttrBool(k, *b);
    else if (auto* i = std::get_if<int64_t>(&v)) r->InsertAttr(k, *i);
    else r->InsertAttr(k, static_cast<int64_t>(std::get<uint64_t>(v)));
  }
  return r;
}

base::Status WriteControlAd(const base::ContextPtr& ctx, stream::Stream& s, const rovel::Rovel& ad) {
  auto m = message::Message::NewMessageForStream(&s);
  message::PutRovelOptions opts;
  // ClaimId is a private attribute, which the record writer leaves out by default. Without this
  // flag the connect ID would not reach the broker and no hello could match.
  opts.Flags = message::PutIncludePrivate;
  VELMAR_TRY_CTX(message::PutRovelWithOptions(m, ctx, ad, &opts), "qrb: writing control ad");
  VELMAR_TRY_CTX(m.FinishMessage(ctx), "qrb: finishing control ad");
  return {};
}

base::Result<std::shared_ptr<rovel::Rovel>> ReadControlAd(const base::ContextPtr& ctx, stream::Stream& s) {
  auto m = message::Message::NewMessageFromStream(&s);
  // The limit bounds what a peer can make this side read and hold for one record.
  VELMAR_ASSIGN_OR_RETURN_CTX(auto ad, message::GetRovelWithMaxSize(m, ctx, kControlRecordLimit),
                              "qrb: reading control ad");
  return ad;
}

base::Result<std::shared_ptr<rovel::Rovel>> ReadReverseConnectAd(const base::ContextPtr& ctx, message::Message& m,
                                                                  int64_t command) {
  if (command != QRB_REVERSE_CONNECT)
    return std::unexpected(
        base::Errorf("qrb: expected QRB_REVERSE_CONNECT ({}), got {}", QRB_REVERSE_CONNECT, command));
  VELMAR_ASSIGN_OR_RETURN_CTX(auto ad, message::GetRovelWithMaxSize(m, ctx, kControlRecordLimit),
                              "qrb: reading reverse-connect ad");
  return ad;
}

// Command and ad are parts of one message, so the same Message must read both.
// ReadReverseConnectAd is separate for callers that have already taken the command off the
// message.
base::Result<std::shared_ptr<rovel::Rovel>> readReverseConnect(const base::ContextPtr& ctx, stream::Stream& s) {
  auto m = message::Message::NewMessageFromStream(&s);
  VELMAR_ASSIGN_OR_RETURN_CTX(int64_t cmd, m.GetInt(ctx), "qrb: reading reverse-connect command");
  return ReadReverseConnectAd(ctx, m, cmd);
}

bool brokerSupportsStreaming(std::string_view versionText) {
  auto [v, ok] = version::Parse(versionText);
  // A version that cannot be parsed counts as too old. 25.13.0 passes, 25.12.9 does not.
  return ok && v.AtLeast(version::VelmarVersion{25, 13, 0});
}

// Splits at each '#': "<a:1>#5#b:2#7" gives entry "a:1", qrbid "5" and route "b:2 7". Empty pieces
// are dropped from the route, but an empty entry or qrbid leaves ok false.
FlatRoute splitFlatEntryAndRoute(std::string_view raw) {
  FlatRoute fr;
  std::string_view s = trim(raw);
  size_t hash = s.find('#');
  if (hash == std::string_view::npos) return fr;
  std::string_view entry = trim(s.substr(0, hash));
  if (entry.size() > 1 && entry.front() == '<' && entry.back() == '>') entry = entry.substr(1, entry.size() - 2);
  std::string_view rest = trim(s.substr(hash + 1));
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t h = rest.find('#', start);
    parts.push_back(trim(rest.substr(start, h == std::string_view::npos ? std::string_view::npos : h - start)));
    if (h == std::string_view::npos) break;
    start = h + 1;
  }
  fr.entry = std::string(entry);
  // parts has at least one element here, since the loop pushes before it tests for the end.
  fr.qrbid = std::string(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    if (!fr.route.empty()) fr.route += ' ';
    fr.route += parts[i];
  }
  fr.ok = !fr.entry.empty() && !fr.qrbid.empty();
  return fr;
}

namespace {
std::atomic<int64_t> attemptsRunning{0};
}  // namespace

int64_t DialAttemptsRunning() { return attemptsRunning.load(); }

base::Result<std::shared_ptr<stream::NetConn>> Dial(const base::ContextPtr& ctx,
                                                    const std::vector<addresses::QRBContact>& contacts,
                                                    const DialOptions& opts) {
  if (!opts.Security) return std::unexpected(base::Error::New("qrb: Dial requires a Security config for the broker"));
  if (contacts.empty()) return std::unexpected(base::Error::New("qrb: Dial requires at least one broker contact"));
  // The attempts share this copy. Info is cleared in it because several threads would otherwise
  // write to the caller's struct; each attempt fills a DialInfo of its own.
  auto o = std::make_shared<DialOptions>(opts);
  o->Info = nullptr;
  if (o->Timeout.count() == 0) o->Timeout = kDefaultDialTimeout;
  // tctx carries the overall timeout and wakes the loop below. actx hangs under it, so the
  // attempts can be cancelled on their own once a result is chosen.
  auto [tctx, tcancel] = base::Context::WithTimeout(ctx, o->Timeout);
  auto [actx, acancel] = base::Context::WithCancel(tctx);

  std::vector<addresses::QRBContact> order = contacts;
  // Brokers are tried in random order, so the order of the contacts expresses no preference.
  std::shuffle(order.begin(), order.end(), std::mt19937_64(std::random_device{}()));

  auto st = std::make_shared<DialState>();
  size_t next = 0;
  int64_t started = 0, running = 0;
  std::vector<std::thread> attempts;  // joined before Dial returns
  // Must be called only while next is below order.size(). It changes the counters without a lock,
  // which holds because only the thread inside Dial runs it.
  auto startAttempt = [&] {
    addresses::QRBContact c = order[next++];
    ++started;
    ++running;
    std::shared_ptr<DialInfo> info = opts.Info ? std::make_shared<DialInfo>() : nullptr;
    // Counted before the thread exists, so an attempt that has not been scheduled yet already
    // shows up in DialAttemptsRunning.
    attemptsRunning.fetch_add(1);
    attempts.emplace_back([st, o, actx = actx, c = std::move(c), info] {
      {
        auto r = dialOne(actx, c, *o, info.get());
        std::lock_guard l(st->mu);
        // Tested under mu, where Dial also sets it, so a connection is either queued for Dial or
        // closed here, never both or neither.
        if (st->returned) {
          if (r) (void)(*r)->Close();
        } else {
          st->results.push_back({std::move(r), info});
          st->cv.notify_all();
        }
      }
      attemptsRunning.fetch_sub(1);
    });
  };
  auto cb = tctx->AddCallback([st] {
    std::lock_guard l(st->mu);
    st->cv.notify_all();
  });
  // Zero selects the default pause. A negative value disables the timer, and the next broker is
  // then started only after a failure.
  std::chrono::nanoseconds pause = o->Stagger.count() == 0 ? std::chrono::nanoseconds(kDefaultStagger) : o->Stagger;
  std::vector<base::Error> errs;
  base::Result<ConnPtr> out = std::unexpected(base::ErrCanceled);
  startAttempt();
  auto timerAt = Clock::now() + pause;
  {
    std::unique_lock l(st->mu);
    for (;;) {
      // Reached only when every contact has failed, because each failure starts the next one while
      // any remain. So contacts.size() is the number of failures, and errs is not empty.
      if (running == 0) {
        std::string text;
        for (size_t i = 0; i < errs.size(); ++i) text += (i ? "\n" : "") + errs[i].message();
        out = std::unexpected(base::Error::WithCauses(
            fmt::format("qrb: all {} broker(s) failed: {}", contacts.size(), text), {errs.back()}));
        break;
      }
      bool timerArmed = pause.count() >= 0 && next < order.size();
      auto ready = [&] { return !st->results.empty() || tctx->Done(); };
      if (timerArmed) st->cv.wait_until(l, timerAt, ready);
      else st->cv.wait(l, ready);
      // Results are handled before the timeout is looked at, so a connection delivered just as
      // time runs out is still used.
      if (!st->results.empty()) {
        auto r = std::move(st->results.front());
        st->results.pop_front();
        if (r.conn) {
          // Only the winner's details are copied out. When the dial fails, the caller's Info is
          // left as it was.
          if (opts.Info && r.info) {
            *opts.Info = *r.info;
            opts.Info->BrokersTried = started;
          }
          out = std::move(r.conn);
          break;
        }
        --running;
        errs.push_back(r.conn.error());
        if (next < order.size()) {
          // The lock is released while the thread is created. A result that arrives in between is
          // not missed, since the wait tests the queue before sleeping.
          l.unlock();
          startAttempt();
          l.lock();
          timerAt = Clock::now() + pause;
        }
        continue;
      }
      if (tctx->Done()) {
        base::Error ce = tctx->Err().value_or(base::ErrCanceled);
        out = std::unexpected(base::Error::Wrap(
            fmt::format("qrb: dial timed out/cancelled with {} broker(s) tried", started), ce));
        break;
      }
      // The running attempt is kept and a further broker joins the race. With three contacts and
      // no failures, the second starts after one pause and the third after two.
      if (timerArmed && Clock::now() >= timerAt) {
        l.unlock();
        startAttempt();
        l.lock();
        timerAt = Clock::now() + pause;
      }
    }
    // Set before the lock is released and before the cancellation, so an attempt that succeeds
    // from now on closes its own connection.
    st->returned = true;
    // Results that arrived meanwhile are not used: close them.
    for (auto& r : st->results)
      if (r.conn) (void)(*r.conn)->Close();
    st->results.clear();
  }
  tctx->RemoveCallback(cb);
  acancel();
  // The cancellation ends the attempts still running within moments. Waiting
  // for them means no attempt thread outlives the call: a caller may exit right
  // after, and a thread still tearing down its crypto state would then race
  // the library's own clean-up at exit.
  for (auto& t : attempts) t.join();
  tcancel();
  return out;
}

}  // namespace tolvan::qrb
