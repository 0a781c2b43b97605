// Database protocol benchmark: single calls of 64 B and 4 KiB answered by a
// benchmark handler behind the server's single-reply operations, with 1, 8 and
// 64 calls in flight on one Client, over both transports (a length-prefixed TCP
// stream and an authenticated Tolvan session). In the same run: gRPC unary
// calls on one channel at the same concurrency and sizes, and the bare Tolvan
// message round trip on one session, which is the limit for one call in flight.
// All servers run in this process on loopback; repetitions are interleaved.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <thread>

#include "interleaved_main.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/server/server.h"
#include "tolvan/security/security.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"
#include "grpc_echo.h"
#include "tolvan_echo.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
namespace dbrpc = rovel::dbrpc;

constexpr int64_t kDBCommand = 74000;
constexpr int64_t kEchoCommand = 74001;
const base::ContextPtr kCtx = base::Context::Background();

// The benchmark handler: Diagnostics echoes its payload.
class EchoOps : public dbrpc::Operations {
 public:
  std::string handle(dbrpc::Request& r) override {
    std::string f = dbrpc::resp(r.id, dbrpc::kStatusOK);
    f += r.payload.rest();
    return f;
  }
};

base::Status echoHandler(const base::ContextPtr& ctx, tolvan::server::Conn& c) {
  for (;;) {
    auto m = c.Stream->ReceiveCompleteMessage(ctx);
    if (!m) return {};
    if (!c.Stream->SendMessage(ctx, *m)) return {};
  }
}

struct Servers {
  std::shared_ptr<dbrpc::Server> db = dbrpc::Server::New(nullptr, std::make_shared<EchoOps>());
  std::unique_ptr<tolvan::stream::Listener> plain;  // length-prefixed frames
  std::unique_ptr<tolvan::server::Server> tolvanSrv;
  std::unique_ptr<tolvan::stream::Listener> tolvanLn;
  base::ContextPtr ctx;
  base::CancelFunc cancel;

  Servers() {
    plain = std::move(*tolvan::stream::Listener::Listen("127.0.0.1:0"));
    std::thread([this] {
      for (;;) {
        auto c = plain->Accept();
        if (!c) return;
        std::shared_ptr<tolvan::stream::NetConn> conn = std::move(*c);
        std::thread([this, conn] { (void)db->ServeConn(dbrpc::NewStreamConn(conn)); }).detach();
      }
    }).detach();
    auto cfg = std::make_shared<tolvan::security::SecurityConfig>();
    cfg->AuthMethods = {"CLAIMTOBE"};
    tolvanSrv = tolvan::server::Server::New(cfg);
    tolvanSrv->Handle(
        kDBCommand,
        [this](const base::ContextPtr& c, tolvan::server::Conn& conn) {
          return db->ServeConn(dbrpc::NewTolvanConn(c, conn.Stream));
        },
        {});
    tolvanSrv->Handle(kEchoCommand, echoHandler, {});
    tolvanLn = std::move(*tolvan::stream::Listener::Listen("127.0.0.1:0"));
    std::tie(ctx, cancel) = base::Context::WithCancel(base::Context::Background());
    std::thread([this] { (void)tolvanSrv->Serve(ctx, *tolvanLn); }).detach();
  }

  std::shared_ptr<tolvan::stream::Stream> session(int64_t command) {
    auto c = tolvan::stream::Dial(kCtx, tolvanLn->Addr(), 2s);
    if (!c) std::abort();
    auto st = std::make_shared<tolvan::stream::Stream>(std::shared_ptr<tolvan::stream::NetConn>(std::move(*c)));
    tolvan::security::SecurityConfig cc;
    cc.AuthMethods = {"CLAIMTOBE"};
    cc.User = "alice";
    cc.Command = command;
    cc.Encryption = "NEVER";
    cc.Integrity = "NEVER";
    tolvan::security::Authenticator a(cc, st.get());
    if (!a.ClientHandshake(kCtx)) std::abort();
    return st;
  }

  std::shared_ptr<dbrpc::Client> client(bool overTolvan) {
    std::unique_ptr<dbrpc::MsgConn> conn;
    if (overTolvan) {
      conn = dbrpc::NewTolvanConn(kCtx, session(kDBCommand));
    } else {
      auto c = tolvan::stream::Dial(kCtx, plain->Addr(), 2s);
      if (!c) std::abort();
      conn = dbrpc::NewStreamConn(std::shared_ptr<tolvan::stream::NetConn>(std::move(*c)));
    }
    return dbrpc::Client::NewClient(std::move(conn),
                                    {dbrpc::Client::WithPeerSessionAttrs(dbrpc::sessionAttrsFor(dbrpc::ServerFeatures()))});
  }
};

Servers& servers() {
  static Servers* s = new Servers;  // lives to the end of the process
  return *s;
}

// One client per transport, shared by every thread of a run.
std::shared_ptr<dbrpc::Client>& sharedClient(bool overTolvan) {
  static std::shared_ptr<dbrpc::Client> clients[2] = {servers().client(false), servers().client(true)};
  return clients[overTolvan ? 1 : 0];
}

void dbCall(benchmark::State& state, bool overTolvan) {
  auto& c = sharedClient(overTolvan);
  const std::string payload(static_cast<size_t>(state.range(0)), 'E');
  const dbrpc::FrameFn frame = [&payload](uint64_t id) {
    std::string f = dbrpc::req(id, dbrpc::op::Diagnostics);
    f += payload;
    return f;
  };
  for (auto _ : state) {
    auto r = c->callCtx(kCtx, frame);
    if (!r || r->status != 0 || r->frame.size() != payload.size() + dbrpc::kRespHeadLen) {
      state.SkipWithError("call");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DbrpcCallStream(benchmark::State& state) { dbCall(state, false); }
void BM_DbrpcCallTolvan(benchmark::State& state) { dbCall(state, true); }

// The limit: one message out and one back on a bare Tolvan session.
void BM_TolvanRoundTrip(benchmark::State& state) {
  auto st = servers().session(kEchoCommand);
  const std::string payload(static_cast<size_t>(state.range(0)) + 9, 'E');  // a request's head and payload
  for (auto _ : state) {
    if (!st->SendMessage(kCtx, payload)) state.SkipWithError("send");
    auto r = st->ReceiveCompleteMessage(kCtx);
    if (!r || r->size() != payload.size()) state.SkipWithError("receive");
  }
  (void)st->Close();
  state.SetItemsProcessed(state.iterations());
}

// ---- gRPC: unary calls on one shared channel ----

struct Grpc : bench::UnaryEchoServer {
  std::unique_ptr<tolvanbench::Echo::Stub> stub;
  Grpc() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stub = tolvanbench::Echo::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  }
};

Grpc& grpcPeer() {
  static Grpc* g = new Grpc;
  return *g;
}

void BM_GrpcUnary(benchmark::State& state) {
  auto& stub = *grpcPeer().stub;
  tolvanbench::Blob in, out;
  in.set_data(std::string(static_cast<size_t>(state.range(0)), 'E'));
  for (auto _ : state) {
    grpc::ClientContext ctx;
    auto s = stub.Unary(&ctx, in, &out);
    if (!s.ok() || out.data().size() != in.data().size()) {
      state.SkipWithError("unary");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void inFlight(benchmark::internal::Benchmark* b) {
  b->Arg(64)->Arg(4096)->ArgName("bytes");
  b->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
}

BENCHMARK(BM_DbrpcCallStream)->Apply(inFlight);
BENCHMARK(BM_DbrpcCallTolvan)->Apply(inFlight);
BENCHMARK(BM_GrpcUnary)->Apply(inFlight);
BENCHMARK(BM_TolvanRoundTrip)->Arg(64)->Arg(4096)->ArgName("bytes")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::RunInterleaved(argc, argv, [] {
    (void)servers();
    (void)sharedClient(false);
    (void)grpcPeer();
  });
}
