// Tolvan wire benchmark: an echo command served by the command server, against
// gRPC's synchronous server (unary for round trips, client streaming for one-way
// messages) and a plain TCP echo of the same bytes, which is the limit. All three
// run in this process on loopback; compare them with
//   --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
// Round trips: 64 B and 4 KiB, one session and 8 sessions, clear and sealed.
// One-way: 1 KiB and 64 KiB messages per second.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tolvan/security/security.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/stream.h"
#include "tolvan_echo.grpc.pb.h"

namespace {

using namespace tolvan;
using namespace std::chrono_literals;

// The command number registered with the server and named in each client handshake; the two must
// match for echoHandler to be reached.
constexpr int64_t kEchoCommand = 74000;
const base::ContextPtr kCtx = base::Context::Background();

// ---- Tolvan ----

// The echo command: 'E' payloads come back, 'O' payloads are only read, 'S' gets
// a one-byte reply (the end of a one-way run).
base::Status echoHandler(const base::ContextPtr& ctx, server::Conn& c) {
  // One call serves a whole session. A failed receive or send ends the loop with an OK status, so
  // a client that simply closes its connection finishes normally.
  for (;;) {
    auto m = c.Stream->ReceiveCompleteMessage(ctx);
    if (!m) return {};
    // The first byte picks the action, so emptiness is tested before indexing. An empty message
    // gets no reply, and a client that waited for one would block.
    if (m->empty() || (*m)[0] == 'O') continue;
    auto s = (*m)[0] == 'S' ? c.Stream->SendMessage(ctx, "k") : c.Stream->SendMessage(ctx, *m);
    if (!s) return {};
  }
}

struct TolvanServer {
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<stream::Listener> listener;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::thread thread;
  // The handler, the listener and ctx are all set up before the thread starts, because its Serve
  // call uses them at once. Port 0 lets the kernel choose a free port, which session() then learns
  // from listener->Addr().
  TolvanServer() {
    auto cfg = std::make_shared<security::SecurityConfig>();
    cfg->AuthMethods = {"CLAIMTOBE"};
    srv = server::Server::New(cfg);
    srv->Handle(kEchoCommand, echoHandler, {});
    listener = std::move(*stream::Listener::Listen("127.0.0.1:0"));
    std::tie(ctx, cancel) = base::Context::WithCancel(base::Context::Background());
    thread = std::thread([this] { (void)srv->Serve(ctx, *listener); });
  }
  // The cancel comes first because join waits for Serve to return, and ctx is what tells it to
  // stop.
  ~TolvanServer() {
    cancel();
    thread.join();
  }
  // Opens a new connection and completes the handshake before returning, so neither is part of a
  // benchmark's timed loop. The authenticator only borrows the stream; the caller receives
  // ownership.
  std::unique_ptr<stream::Stream> session(bool sealed) {
    auto c = stream::Dial(kCtx, listener->Addr(), 2s);
    if (!c) std::abort();
    auto st = std::make_unique<stream::Stream>(std::shared_ptr<stream::NetConn>(std::move(*c)));
    security::SecurityConfig cc;
    cc.AuthMethods = {"CLAIMTOBE"};
    cc.User = "alice";
    cc.Command = kEchoCommand;
    cc.Encryption = sealed ? "REQUIRED" : "NEVER";
    cc.Integrity = sealed ? "REQUIRED" : "NEVER";
    security::Authenticator a(cc, st.get());
    auto n = a.ClientHandshake(kCtx);
    // Stops the process if the negotiated encryption differs from the request, so that a clear run
    // can't be reported as a sealed one or the reverse.
    if (!n || n->Encryption != sealed) std::abort();
    return st;
  }
};

TolvanServer& tolvanServer() {
  static TolvanServer* s = new TolvanServer;  // lives to the end of the process
  return *s;
}

// Each benchmark thread runs this function itself and opens its own session, so Threads(8) means 8
// sessions against one server. Bytes are counted in one direction: 1000 iterations of 64 B report
// 64,000 bytes, though the echo carries as many back.
void BM_TolvanRoundTrip(benchmark::State& state) {
  bool sealed = state.range(1) != 0;
  auto st = tolvanServer().session(sealed);
  std::string payload(static_cast<size_t>(state.range(0)), 'E');
  for (auto _ : state) {
    if (!st->SendMessage(kCtx, payload)) state.SkipWithError("send");
    auto r = st->ReceiveFrame(kCtx);
    if (!r || r->size() != payload.size()) state.SkipWithError("receive");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The 'O' messages get no reply, so the loop times sends alone. The closing 'S' is answered only
// after the handler has read everything sent before it on this stream, so waiting for that reply
// drains the session before it closes; this wait is outside the timed loop.
void BM_TolvanOneWay(benchmark::State& state) {
  bool sealed = state.range(1) != 0;
  auto st = tolvanServer().session(sealed);
  std::string payload(static_cast<size_t>(state.range(0)), 'O');
  for (auto _ : state) {
    if (!st->SendMessage(kCtx, payload)) state.SkipWithError("send");
  }
  (void)st->SendMessage(kCtx, "S");
  (void)st->ReceiveFrame(kCtx);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---- gRPC ----

class EchoService final : public tolvanbench::Echo::Service {
  grpc::Status Unary(grpc::ServerContext*, const tolvanbench::Blob* in, tolvanbench::Blob* out) override {
    out->set_data(in->data());
    return grpc::Status::OK;
  }
  // Reads until the client ends its side of the stream, then returns the number of messages, which
  // BM_GrpcClientStream compares with its iterations.
  grpc::Status Push(grpc::ServerContext*, grpc::ServerReader<tolvanbench::Blob>* reader,
                    tolvanbench::Count* out) override {
    tolvanbench::Blob b;
    int64_t n = 0;
    while (reader->Read(&b)) n++;
    out->set_n(n);
    return grpc::Status::OK;
  }
};

// service is declared before server, so it would be destroyed after it; the builder registers only
// a pointer to it.
struct GrpcServer {
  EchoService service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  GrpcServer() {
    grpc::ServerBuilder b;
    // port is filled in by BuildAndStart, so it is valid only after the constructor's last line.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service);
    b.SetMaxReceiveMessageSize(16 << 20);
    server = b.BuildAndStart();
  }
  std::unique_ptr<tolvanbench::Echo::Stub> stub() {
    grpc::ChannelArguments args;
    // One connection per session, like the other two.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // A different value per channel keeps the channel arguments distinct. The counter is atomic
    // because several benchmark threads may call stub() at once.
    args.SetInt("grpc.session_id", next++);
    auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
    return tolvanbench::Echo::NewStub(ch);
  }
  std::atomic<int> next{0};
};

GrpcServer& grpcServer() {
  // Initialization of a local static is thread-safe, so the first of 8 threads to arrive builds
  // the server and the others wait for it.
  static GrpcServer* s = new GrpcServer;
  return *s;
}

void BM_GrpcUnary(benchmark::State& state) {
  auto stub = grpcServer().stub();
  tolvanbench::Blob in, out;
  in.set_data(std::string(static_cast<size_t>(state.range(0)), 'E'));
  for (auto _ : state) {
    grpc::ClientContext ctx;
    auto s = stub->Unary(&ctx, in, &out);
    if (!s.ok() || out.data().size() != in.data().size()) state.SkipWithError("unary");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One stream carries the whole run. WritesDone lets the server's Read loop end, and count may be
// read only after Finish; its equality with the iterations shows that each message arrived.
void BM_GrpcClientStream(benchmark::State& state) {
  auto stub = grpcServer().stub();
  tolvanbench::Blob in;
  in.set_data(std::string(static_cast<size_t>(state.range(0)), 'O'));
  tolvanbench::Count count;
  grpc::ClientContext ctx;
  auto writer = stub->Push(&ctx, &count);
  for (auto _ : state) {
    if (!writer->Write(in)) state.SkipWithError("write");
  }
  writer->WritesDone();
  if (!writer->Finish().ok() || count.n() != static_cast<int64_t>(state.iterations())) state.SkipWithError("finish");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---- Plain TCP: a 4-byte length, then the bytes ----

bool readFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, which
    // would end the process.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

struct TcpServer {
  std::unique_ptr<stream::Listener> listener;
  TcpServer() {
    listener = std::move(*stream::Listener::Listen("127.0.0.1:0"));
    // The accept thread and the connection threads are detached and the former uses this, so the
    // object must never be destroyed; tcpServer() keeps it for the life of the process.
    std::thread([this] {
      for (;;) {
        auto c = listener->Accept();
        if (!c) return;
        std::thread([conn = std::shared_ptr<stream::NetConn>(std::move(*c))] {
          // Buffered reads and one write per reply: the best a framed echo can do.
          int fd = conn->fd();
          std::string buf;
          for (;;) {
            char head[4];
            if (!conn->ReadFull(head, 4)) return;
            uint32_t n;
            std::memcpy(&n, head, 4);
            // The header stays in front of the payload so that the reply is a single write. For n
            // = 64 the buffer is 68 bytes and buf[4] is the first payload byte.
            buf.resize(4 + n);
            std::memcpy(buf.data(), head, 4);
            if (!conn->ReadFull(buf.data() + 4, n)) return;
            if (n > 0 && buf[4] == 'O') continue;
            if (n > 0 && buf[4] == 'S') {
              // A ready-made frame: length 1 in little-endian order, then 'k'. The size is given
              // as 5 because the literal contains zero bytes.
              if (!writeFull(fd, "\1\0\0\0k", 5)) return;
              continue;
            }
            if (!writeFull(fd, buf.data(), buf.size())) return;
          }
        }).detach();
      }
    }).detach();
  }
  int dial() {
    auto c = stream::Dial(kCtx, listener->Addr(), 2s);
    if (!c) std::abort();
    // The duplicate stays open after c goes out of scope, and the caller must close it.
    int fd = ::fcntl((*c)->fd(), F_DUPFD_CLOEXEC, 0);
    return fd;
  }
};

TcpServer& tcpServer() {
  static TcpServer* s = new TcpServer;
  return *s;
}

// Sends length and payload in one write, as a framed protocol would.
std::string tcpFrame(size_t n, char fill) {
  // Fills all 4 + n bytes, then overwrites the first four with the length in host byte order,
  // which suffices as both ends share this process.
  std::string f(4 + n, fill);
  uint32_t len = static_cast<uint32_t>(n);
  std::memcpy(f.data(), &len, 4);
  return f;
}

void BM_TcpRoundTrip(benchmark::State& state) {
  int fd = tcpServer().dial();
  int one = 1;
  // Turns off Nagle's algorithm, so a small frame isn't held back waiting for an acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string f = tcpFrame(static_cast<size_t>(state.range(0)), 'E');
  std::string back(f.size(), '\0');
  for (auto _ : state) {
    if (!writeFull(fd, f.data(), f.size()) || !readFull(fd, back.data(), back.size())) state.SkipWithError("io");
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_TcpOneWay(benchmark::State& state) {
  int fd = tcpServer().dial();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string f = tcpFrame(static_cast<size_t>(state.range(0)), 'O');
  for (auto _ : state) {
    if (!writeFull(fd, f.data(), f.size())) state.SkipWithError("io");
  }
  // As in BM_TolvanOneWay, the 'S' reply of 4 + 1 bytes shows that the server has consumed the
  // earlier frames.
  std::string s = tcpFrame(1, 'S');
  char back[5];
  (void)writeFull(fd, s.data(), s.size());
  (void)readFull(fd, back, 5);
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Two sizes at two thread counts give four runs per benchmark. Real time is used because much of
// the work happens in server threads, which the client thread's CPU time would leave out.
void roundTripArgs(benchmark::internal::Benchmark* b) {
  for (int64_t size : {64, 4096}) b->Args({size, 0});
  b->ArgNames({"bytes", "sealed"});
  b->Threads(1)->Threads(8)->UseRealTime();
}
// Kept apart from the clear arguments because only the Tolvan benchmarks read the sealed flag.
void sealedRoundTripArgs(benchmark::internal::Benchmark* b) {
  for (int64_t size : {64, 4096}) b->Args({size, 1});
  b->ArgNames({"bytes", "sealed"});
  b->Threads(1)->Threads(8)->UseRealTime();
}
void oneWayArgs(benchmark::internal::Benchmark* b) {
  for (int64_t size : {1024, 65536}) b->Args({size, 0});
  b->ArgNames({"bytes", "sealed"});
  b->Threads(1)->Threads(8)->UseRealTime();
}
void sealedOneWayArgs(benchmark::internal::Benchmark* b) {
  for (int64_t size : {1024, 65536}) b->Args({size, 1});
  b->ArgNames({"bytes", "sealed"});
  b->Threads(1)->Threads(8)->UseRealTime();
}

BENCHMARK(BM_TolvanRoundTrip)->Apply(roundTripArgs);
BENCHMARK(BM_TolvanRoundTrip)->Apply(sealedRoundTripArgs);
BENCHMARK(BM_GrpcUnary)->Apply(roundTripArgs);
BENCHMARK(BM_TcpRoundTrip)->Apply(roundTripArgs);
BENCHMARK(BM_TolvanOneWay)->Apply(oneWayArgs);
BENCHMARK(BM_TolvanOneWay)->Apply(sealedOneWayArgs);
BENCHMARK(BM_GrpcClientStream)->Apply(oneWayArgs);
BENCHMARK(BM_TcpOneWay)->Apply(oneWayArgs);

}  // namespace

// Each server starts on first use, so a run filtered to one transport never starts the others.
BENCHMARK_MAIN();
