// Connections per second: a client connects, authenticates, makes one command
// round trip of 16 bytes and closes, directly and through a shared-port front
// end, sealed and not, from 1 and 8 threads. Beside it in the same run: a plain
// TCP connect, one echo and close against a thread-per-connection server (the
// limit), and a new gRPC channel with one unary call. Run as
//   tolvan_connect_bench   (five repetitions interleaved at random; see the medians)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/temp_dir.h"
#include "base/unix_socket.h"
#include "interleaved_main.h"
#include "standins.h"
#include "tolvan/client/client.h"
#include "tolvan/client/sharedport/sharedport.h"
#include "tolvan/server/server.h"
#include "grpc_echo.h"
#include "tolvan_echo.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvan;

constexpr int64_t kEcho = 74000;
const std::string kPayload(16, 'x');
const base::ContextPtr kCtx = base::Context::Background();

// One command server on TCP and behind the front end, kept for the whole run.
struct Daemon {
  base::TempDir dir;
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<stream::Listener> tcp;
  std::unique_ptr<sharedport::Listener> ep;
  std::unique_ptr<standins::FrontEnd> front;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  Daemon() {
    auto cfg = std::make_shared<security::SecurityConfig>();
    cfg->AuthMethods = {"CLAIMTOBE"};
    cfg->Authentication = "REQUIRED";
    cfg->Encryption = "OPTIONAL";
    cfg->UIDDomain = "example.org";
    srv = server::Server::New(cfg);
    srv->HandshakeDeadline = 10s;
    srv->Handle(
        kEcho,
        [](const base::ContextPtr& c, server::Conn& conn) -> base::Status {
          VELMAR_ASSIGN_OR_RETURN(std::string m, conn.Stream->ReceiveFrame(c));
          return conn.Stream->SendMessage(c, m);
        },
        {"READ"});
    tcp = stream::Listener::Listen("127.0.0.1:0").value();
    ep = sharedport::Listener::Listen(dir.path() + "/velmar", 0s, nullptr).value();
    front = std::make_unique<standins::FrontEnd>(dir.path());
    std::tie(ctx, cancel) = base::Context::WithCancel(kCtx);
    std::thread([this] { (void)srv->Serve(ctx, *tcp); }).detach();
    std::thread([this] { (void)srv->Serve(ctx, *ep); }).detach();
  }
};

Daemon& daemon() {
  static Daemon* d = new Daemon;  // lives for the process: its threads serve until exit
  return *d;
}

void BM_Connect(benchmark::State& state) {
  bool sharedPort = state.range(0) != 0, sealed = state.range(1) != 0;
  Daemon& d = daemon();
  std::string addr = sharedPort ? "<" + d.front->Addr() + "?sock=velmar>" : "<" + d.tcp->Addr() + ">";
  security::SecurityConfig sec;
  sec.AuthMethods = {"CLAIMTOBE"};
  sec.User = "alice";
  sec.Command = kEcho;
  sec.Encryption = sealed ? "REQUIRED" : "NEVER";
  sec.Integrity = sealed ? "REQUIRED" : "NEVER";
  for (auto _ : state) {
    auto c = client::ConnectAndAuthenticate(kCtx, addr, sec);
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    auto& s = *(*c)->GetStream();
    if (!s.SendMessage(kCtx, kPayload) || !s.ReceiveFrame(kCtx)) {
      state.SkipWithError("round trip failed");
      return;
    }
    (void)(*c)->Close();
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- Plain TCP: connect, 16 bytes there and back, close ----

struct TcpEcho {
  std::unique_ptr<stream::Listener> l = stream::Listener::Listen("127.0.0.1:0").value();
  TcpEcho() {
    std::thread([this] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        std::thread([fd = (*c)->fd(), conn = std::shared_ptr<stream::NetConn>(std::move(*c))] {
          char buf[64];
          for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0 || ::write(fd, buf, n) != n) return;
          }
        }).detach();
      }
    }).detach();
  }
};

void BM_TcpConnect(benchmark::State& state) {
  static TcpEcho* e = new TcpEcho;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(e->l->port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char buf[16];
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::write(fd, kPayload.data(), kPayload.size()) != 16 ||
        !base::ReadFullUntil(fd, buf, 16, std::chrono::steady_clock::now() + 5s)) {
      ::close(fd);
      state.SkipWithError("tcp echo failed");
      return;
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- gRPC: a new channel and one unary call ----

struct Grpc : bench::UnaryEchoServer {
  std::atomic<int> next{0};
};

void BM_GrpcConnect(benchmark::State& state) {
  static Grpc* g = new Grpc;
  tolvanbench::Blob in, out;
  in.set_data(kPayload);
  for (auto _ : state) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a real new connection each time
    args.SetInt("grpc.session_id", g->next++);
    auto stub = tolvanbench::Echo::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(g->port), grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext ctx;
    if (!stub->Unary(&ctx, in, &out).ok()) {
      state.SkipWithError("grpc call failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void routes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shared_port", "sealed"});
  for (int sp : {0, 1})
    for (int sealed : {0, 1}) b->Args({sp, sealed});
}

BENCHMARK(BM_Connect)->Apply(routes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TcpConnect)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GrpcConnect)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::RunInterleaved(argc, argv); }
