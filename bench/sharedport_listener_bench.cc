// Connections per second through the daemon's shared-port listener: a client
// connects to the stand-in front end, names the endpoint, sends 64 bytes, reads
// them back and closes; the front end passes each connection to the listener,
// whose Accept hands it to an echo server. Beside it in the same run: the same
// client and echo server over a direct TCP accept loop (the limit). From 1 and
// 8 dialer threads. Run as
//   sharedport_listener_bench   (five repetitions interleaved at random; see the medians)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "base/temp_dir.h"
#include "base/unix_socket.h"
#include "interleaved_main.h"
#include "standins.h"
#include "tolvan/stream/net.h"
#include "velmarkit/sharedport/sharedport.h"

namespace {

using namespace std::chrono_literals;

const std::string kPayload(64, 'x');

std::string be64(int64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

// The client's request to the front end: one frame with the connect command,
// the endpoint's name, the client's name, no deadline and no more arguments.
std::string sharedPortRequest(const std::string& id) {
  std::string p = be64(75) + id + '\0' + "bench" + '\0' + be64(-1) + be64(0);
  std::string h(5, '\0');
  h[0] = 1;
  h[1] = static_cast<char>(p.size() >> 24);
  h[2] = static_cast<char>(p.size() >> 16);
  h[3] = static_cast<char>(p.size() >> 8);
  h[4] = static_cast<char>(p.size());
  return h + p;
}

// One thread per accepted connection, echoing until the client closes.
void serveEcho(tolvan::stream::NetListener* l) {
  std::thread([l] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      std::thread([conn = std::shared_ptr<tolvan::stream::NetConn>(std::move(*c))] {
        int fd = conn->fd();
        char buf[64];
        for (;;) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0 || ::write(fd, buf, n) != n) return;
        }
      }).detach();
    }
  }).detach();
}

struct Setup {
  base::TempDir dir;
  std::unique_ptr<tolvan::stream::Listener> direct = tolvan::stream::Listener::Listen("127.0.0.1:0").value();
  std::unique_ptr<velmarkit::sharedport::Listener> shared =
      velmarkit::sharedport::Listener::Listen(dir.path() + "/velmar").value();
  std::unique_ptr<tolvan::standins::FrontEnd> front = std::make_unique<tolvan::standins::FrontEnd>(dir.path());
  Setup() {
    serveEcho(direct.get());
    serveEcho(shared.get());
  }
};

Setup& setup() {
  static Setup* s = new Setup;  // lives for the process: its threads serve until exit
  return *s;
}

sockaddr_in loopback(const std::string& hostPort) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

void BM_Echo(benchmark::State& state) {
  bool sharedPort = state.range(0) != 0;
  Setup& s = setup();
  sockaddr_in sa = loopback(sharedPort ? s.front->Addr() : s.direct->Addr());
  const std::string request = sharedPortRequest("velmar");
  char buf[64];
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (ok && sharedPort) ok = ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    ok = ok && ::write(fd, kPayload.data(), kPayload.size()) == 64 &&
         base::ReadFullUntil(fd, buf, sizeof buf, std::chrono::steady_clock::now() + 10s);
    ::close(fd);
    if (!ok) {
      state.SkipWithError("echo failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Echo)->ArgName("sharedport")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) { return bench::RunInterleaved(argc, argv); }
