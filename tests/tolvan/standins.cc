#include "standins.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/unix_socket.h"
#include "tolvan/client/sharedport/fdpass.h"
#include "tolvan/client/sharedport/sharedport.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/qrb/qrb.h"
#include "tolvan/stream/stream.h"

namespace tolvan::standins {
namespace {

using namespace std::chrono_literals;

base::SteadyTime soon() { return std::chrono::steady_clock::now() + 5s; }

std::string be64(int64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

std::string stripBrackets(std::string a) {
  if (!a.empty() && a.front() == '<') a.erase(0, 1);
  if (auto gt = a.find('>'); gt != std::string::npos) a.erase(gt);
  return a;
}

base::Status sendHello(const base::ContextPtr& ctx, stream::Stream& s, const std::string& claim) {
  auto m = message::Message::NewMessageForStream(&s);
  VELMAR_TRY(m.PutInt(ctx, qrb::QRB_REVERSE_CONNECT));
  message::PutRovelOptions o;
  o.Flags = message::PutIncludePrivate;
  VELMAR_TRY(message::PutRovelWithOptions(m, ctx, *qrb::NewAd({{"ClaimId", claim}}), &o));
  return m.FinishMessage(ctx);
}

// Copies bytes from one descriptor to another until the input ends.
void pump(int from, int to) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    if (!base::WriteAllUntil(to, std::string_view(buf, n), soon())) break;
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace

FrontEnd::FrontEnd(std::string socketDir, bool resetTargets) : dir_(std::move(socketDir)), reset_(resetTargets) {
  listener_ = stream::Listener::Listen("127.0.0.1:0").value();
  thread_ = std::thread([this] {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      {
        std::lock_guard l(mu_);
        ++active_;
      }
      std::thread([this, c = std::move(*c)]() mutable {
        serve(std::move(c));
        std::lock_guard l(mu_);
        if (--active_ == 0) idle_.notify_all();
      }).detach();
    }
  });
}

FrontEnd::~FrontEnd() {
  listener_->Close();
  thread_.join();
  std::unique_lock l(mu_);
  idle_.wait(l, [&] { return active_ == 0; });
}

void FrontEnd::serve(std::unique_ptr<stream::NetConn> c) {
  // Exact reads on the descriptor: whatever follows the request belongs to the endpoint.
  int fd = c->fd();
  unsigned char head[5];
  if (!base::ReadFullUntil(fd, reinterpret_cast<char*>(head), 5, soon())) return;
  uint32_t len = uint32_t(head[1]) << 24 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 8 | head[4];
  if (len > 4096) return;
  std::string p(len, '\0');
  if (!base::ReadFullUntil(fd, p.data(), len, soon())) return;
  if (p.size() < 8 || p.substr(0, 8) != be64(75)) return;
  size_t idEnd = p.find('\0', 8);
  if (idEnd == std::string::npos) return;
  std::string id = p.substr(8, idEnd - 8);
  ++requests_;
  if (reset_) return;  // the endpoint is not there: the connection just closes
  auto u = base::DialUnix(dir_ + "/" + id, soon());
  if (!u) return;
  std::string pass = std::string("\x01\x00\x00\x00\x08", 5) + be64(76);
  if (base::WriteAllUntil(*u, pass, soon())) (void)sharedport::SendDescriptors(*u, {fd});
  ::close(*u);
}

Broker::Broker(server::Server* target, BrokerOptions opts) : target_(target), opts_(std::move(opts)) {
  auto cfg = std::make_shared<security::SecurityConfig>();
  cfg->AuthMethods = {"CLAIMTOBE"};
  cfg->Encryption = "PREFERRED";
  cfg->RemoteVersion = opts_.version;
  server_ = server::Server::New(cfg);
  server_->HandshakeDeadline = 5s;
  server_->Handle(qrb::kBrokerRequestCommand,
                  [this](const base::ContextPtr& ctx, server::Conn& c) { return handle(ctx, c); }, {"READ"});
  listener_ = stream::Listener::Listen("127.0.0.1:0").value();
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
  thread_ = std::thread([this] { (void)server_->Serve(ctx_, *listener_); });
}

Broker::~Broker() {
  cancel_();
  thread_.join();
  {
    std::lock_guard l(mu_);
    for (auto& t : workers_) t.join();
  }
  server_.reset();
}

void Broker::serveTarget(std::shared_ptr<stream::NetConn> conn) { (void)target_->ServeConn(ctx_, std::move(conn)); }

void Broker::connectBack(std::string addr, std::string claim) {
  if (opts_.wrongClaimFirst) {
    auto w = stream::Dial(ctx_, addr, 2000ms);
    if (w) {
      stream::Stream s(std::shared_ptr<stream::NetConn>(std::move(*w)));
      (void)sendHello(ctx_, s, std::string(40, '0'));
    }
  }
  auto c = stream::Dial(ctx_, addr, 2000ms);
  if (!c) return;
  std::shared_ptr<stream::NetConn> conn = std::move(*c);
  {
    stream::Stream s(conn);
    if (!sendHello(ctx_, s, claim)) return;
  }
  serveTarget(conn);
}

base::Status Broker::handle(const base::ContextPtr& ctx, server::Conn& c) {
  stream::Stream& s = *c.Stream;
  VELMAR_ASSIGN_OR_RETURN(auto req, qrb::ReadControlAd(ctx, s));
  BrokerRequest r;
  r.QRBID = req->EvaluateAttrString("QRBID").value_or("");
  r.ClaimId = req->EvaluateAttrString("ClaimId").value_or("");
  r.Name = req->EvaluateAttrString("Name").value_or("");
  r.MyAddress = req->EvaluateAttrString("MyAddress").value_or("");
  r.Route = req->EvaluateAttrString("QRBRoute").value_or("");
  r.StreamingRequired = req->EvaluateAttrBool("QRBStreamingRequired").value_or(false);
  std::string want = r.QRBID;
  if (!r.Route.empty()) want = r.Route.substr(r.Route.rfind(' ') + 1);
  bool known;
  {
    std::lock_guard l(mu_);
    requests_.push_back(r);
    known = std::find(ids_.begin(), ids_.end(), want) != ids_.end();
  }
  if (opts_.silent) {
    (void)qrb::ReadControlAd(ctx, s);  // until the requester goes away
    return {};
  }
  if (opts_.refuse || !known)
    return qrb::WriteControlAd(ctx, s, *qrb::NewAd({{"Result", false}, {"ErrorString", "no such target " + want}}));
  if (!r.StreamingRequired) {
    VELMAR_TRY(qrb::WriteControlAd(ctx, s, *qrb::NewAd({{"Result", true}})));
    std::lock_guard l(mu_);
    workers_.emplace_back([this, a = stripBrackets(r.MyAddress), claim = r.ClaimId] { connectBack(a, claim); });
    return {};
  }
  // Relay: the target sits on one end of a socket pair.
  auto pair = stream::SocketPair().value();
  std::shared_ptr<stream::NetConn> near = std::move(pair.first), far = std::move(pair.second);
  {
    std::lock_guard l(mu_);
    workers_.emplace_back([this, far, claim = r.ClaimId] {
      {
        stream::Stream ts(far);
        if (!sendHello(ctx_, ts, claim)) return;
      }
      serveTarget(far);
    });
  }
  VELMAR_TRY(qrb::WriteControlAd(ctx, s, *qrb::NewAd({{"Result", true}})));
  stream::Stream ns(near);
  VELMAR_ASSIGN_OR_RETURN(auto hello, qrb::readReverseConnect(ctx, ns));
  VELMAR_TRY(sendHello(ctx, s, hello->EvaluateAttrString("ClaimId").value_or("")));
  int a = c.Stream->GetConnection()->fd(), b = near->fd();
  std::thread up([a, b] { pump(a, b); });
  pump(b, a);
  up.join();
  return {};
}

base::Status EchoViaFrontEnd(stream::NetListener& l, const std::string& frontAddr, const std::string& id,
                             const std::string& text) {
  auto ctx = base::Context::Background();
  base::Status served;
  std::thread server([&] {
    served = [&]() -> base::Status {
      VELMAR_ASSIGN_OR_RETURN(auto c, l.Accept());
      stream::Stream s(std::shared_ptr<stream::NetConn>(std::move(c)));
      VELMAR_ASSIGN_OR_RETURN(auto got, s.ReceiveFrame(ctx));
      return s.SendMessage(ctx, "echo " + got);
    }();
  });
  auto reply = [&]() -> base::Result<std::string> {
    sharedport::SharedPortClient client("test-client");
    VELMAR_ASSIGN_OR_RETURN(auto s, client.ConnectViaSharedPort(ctx, frontAddr, id, std::chrono::seconds(5)));
    VELMAR_TRY(s->SendMessage(ctx, text));
    return s->ReceiveFrame(ctx);
  }();
  server.join();
  if (!served) return std::unexpected(base::Error::Wrap("endpoint side", served.error()));
  if (!reply) return std::unexpected(base::Error::Wrap("client side", reply.error()));
  if (*reply != "echo " + text) return std::unexpected(base::Errorf("unexpected reply {}", base::Quote(*reply)));
  return {};
}

}  // namespace tolvan::standins
