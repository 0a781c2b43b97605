/*
 * Answers metrics, start-up and optional profiling requests over HTTP while the rest of the
 * process is still starting. startObservability fills a shared obsState, registers one handler and
 * starts a thread in serve(), which binds, records the bound address and accepts until stopped.
 * Requests reach route() on worker threads; it reads the metrics handler and the ready flag
 * through atomics, without the mutex. The mutex and condition variable carry the shutdown: close()
 * sets closed, which wakes a running profile, then repeats the stop until serve() reports done.
 * The sampling state is global because a signal handler and its timer belong to the process.
 */
#include "server/observability.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include <sstream>

#include "base/http_guard.h"
#include "base/read_file.h"
#include "server/settings.h"
#include "velmarkit/logging/logger.h"

namespace server {

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";
constexpr int kReadHeaderTimeoutSeconds = 10;
// Writes and handlers are not timed; a write stalled this long is a peer
// gone away.
constexpr int kWriteTimeoutSeconds = 24 * 3600;
constexpr std::size_t kMaxBody = 1 << 20;
constexpr std::size_t kRefusalWorkers = 4;
constexpr int kDefaultProfileSeconds = 30;
constexpr int kMaxProfileSeconds = 60;
constexpr int kProfileHz = 100;
// 60 s at 100 Hz fills 6,000 slots with one busy core. ITIMER_PROF counts the processor time of
// all threads together, so several busy cores can fire it faster than the clock; the factor of
// four makes 24,000 slots, and samples beyond them are dropped.
constexpr std::size_t kMaxSamples = std::size_t{kMaxProfileSeconds} * kProfileHz * 4;

// The sampling profiler's buffer, written from the SIGPROF handler: fixed
// size, claimed slot by slot with an atomic counter, so the handler never
// allocates or locks.
std::uintptr_t gSamples[kMaxSamples];
// Counts claims, not stored samples: it keeps rising past kMaxSamples, so the reader clamps it.
std::atomic<std::size_t> gSampleCount{0};
// Held by the one profile in progress, from before the timer is armed until the buffer has been
// tallied. A second request meanwhile gets 503.
std::atomic<bool> gProfiling{false};

// Takes the interrupted program counter from the signal context. The fallback of 0 goes unused, as
// profile() answers 501 on those machines before it installs the handler.
std::uintptr_t pcOf(void* ctx) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(ctx)->uc_mcontext.pc);
#else
  (void)ctx;
  return 0;
#endif
}

// Opens and shuts the handler's sampling window. It is narrower than gProfiling, which also covers
// the tally after the timer stops.
std::atomic<bool> gSampling{false};
std::once_flag gHandlerOnce;

// Stays installed once installed: a signal still pending when the timer is
// disarmed must not meet the default action, which ends the process.
void onProfSignal(int, siginfo_t*, void* ctx) {
  if (!gSampling.load(std::memory_order_acquire)) return;
  // The signal can land between a failed call and the interrupted code's look at errno, so the
  // handler puts the value back.
  const int saved = errno;
  // Handlers may run on several threads at once; the atomic add gives each its own index, and
  // uniqueness needs no stronger ordering.
  std::size_t i = gSampleCount.fetch_add(1, std::memory_order_relaxed);
  if (i < kMaxSamples) gSamples[i] = pcOf(ctx);
  errno = saved;
}

std::string symbolName(std::uintptr_t addr) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) return "??";
  int rc = 0;
  char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &rc);
  std::string out = (rc == 0 && d != nullptr) ? std::string(d) : std::string(info.dli_sname);
  std::free(d);
  return out;
}

// Splits "host:port" (host may be empty or bracketed); false when malformed.
bool splitAddress(const std::string& addr, std::string& host, int& port) {
  // The last colon separates the port, so "[::1]:9090" gives "[::1]" and 9090, and the brackets
  // come off below.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  std::string p = addr.substr(colon + 1);
  // Five digits at most keep std::stoi from overflowing, and digits only rule out signs and
  // blanks. "99999" passes here and is turned down by the 65535 check.
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  port = std::stoi(p);
  if (port > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // ":9090" therefore listens on every IPv4 interface.
  if (host.empty()) host = "0.0.0.0";
  return true;
}

// Whether a connection's local address is one the listener accepts on: the
// same family and port, and the same address unless the listener's is the
// wildcard.
bool acceptedOn(const sockaddr_storage& conn, const sockaddr_storage& lis) {
  if (conn.ss_family != lis.ss_family) return false;
  if (lis.ss_family == AF_INET) {
    const auto& c = reinterpret_cast<const sockaddr_in&>(conn);
    const auto& l = reinterpret_cast<const sockaddr_in&>(lis);
    // Both ports are in network byte order, so they compare without conversion.
    return c.sin_port == l.sin_port &&
           (l.sin_addr.s_addr == htonl(INADDR_ANY) || l.sin_addr.s_addr == c.sin_addr.s_addr);
  }
  if (lis.ss_family == AF_INET6) {
    const auto& c = reinterpret_cast<const sockaddr_in6&>(conn);
    const auto& l = reinterpret_cast<const sockaddr_in6&>(lis);
    return c.sin6_port == l.sin6_port && (IN6_IS_ADDR_UNSPECIFIED(&l.sin6_addr) ||
                                          std::memcmp(&l.sin6_addr, &c.sin6_addr, sizeof c.sin6_addr) == 0);
  }
  // Also the end for a zeroed listener address, which serve() leaves when getsockname fails: it
  // matches no connection.
  return false;
}

// VELMARDB_PPROF_ALLOW: the client addresses served the profiling pages;
// unset, the loopback addresses only.
std::vector<std::string> pprofAllowList(const velmarkit::config::Config& cfg) {
  std::vector<std::string> out;
  std::string v = cfg.Get("VELMARDB_PPROF_ALLOW").value_or("");
  // The last form is how an IPv4 loopback client appears on an IPv6 socket that also takes IPv4.
  if (v.empty()) return {"127.0.0.1", "::1", "::ffff:127.0.0.1"};
  for (char& c : v)
    if (c == ',') c = ' ';
  std::istringstream in(v);
  for (std::string a; in >> a;) out.push_back(a);
  return out;
}

// The HTTP server with its listening socket in view.
class obsHttp : public base::GuardedHttpServer {
 public:
  using base::GuardedHttpServer::GuardedHttpServer;
  // Reads the library's protected socket member; serve() needs the descriptor to learn the address
  // actually bound.
  [[nodiscard]] int listenFd() const { return svr_sock_.load(); }
};

}  // namespace

// The state behind one endpoint. The serving thread and the request handler hold plain pointers to
// it, so close() must have joined the thread before it is destroyed; obsServer's destructor sees
// to that.
struct obsState {
  std::string address;
  StatusFunc status;
  std::shared_ptr<velmarkit::logging::Logger> log;
  std::unique_ptr<obsHttp> srv;
  // Who may read the profiling pages: client addresses.
  std::vector<std::string> pprofAllow;
  // Swapped as a whole, so a request works on the handler it loaded even if another is installed
  // meanwhile.
  std::atomic<std::shared_ptr<const MetricsHandler>> metrics;
  std::atomic<bool> ready{false};

  // Guards closed, bound, serving and done; cv signals changes of closed and done.
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  sockaddr_storage bound{};
  // Set once bound is filled in and the accept loop is about to start; stays false when the bind
  // fails or close() came first.
  bool serving = false;
  // The last thing serve() sets; close() waits for it.
  bool done = false;
  std::thread task;

  [[nodiscard]] std::string statusLine() const { return status ? status() : std::string("opening the catalog"); }

  void serve();
  void profile(const httplib::Request& req, httplib::Response& res);
  void route(bool pprof, const httplib::Request& req, httplib::Response& res);
  void shutDownConnections(const sockaddr_storage& lis);
  void close();
};

// Body of the task thread. The failure paths also run on to the end, because close() keeps looping
// until done is set.
void obsState::serve() {
  log->Info(velmarkit::logging::Metrics, "serving Prometheus metrics", "address", address, "note",
            "pprof and /startupz answer from here immediately; /metrics once the catalog is open");
  std::string host;
  int want = 0;
  std::string err;
  if (!splitAddress(address, host, want)) {
    err = fmt::format("listen tcp {}: not a host and port", address);
  } else {
    // Cleared so that a bind failure which sets no errno is reported as "cannot bind" and not with
    // a stale error.
    errno = 0;
    if (!srv->bind_to_port(host, want)) {
      err = fmt::format("listen tcp {}: {}", address, errno != 0 ? std::strerror(errno) : "cannot bind");
    }
  }
  if (err.empty()) {
    std::unique_lock lk(mu);
    // Checking closed and setting serving under one lock leaves two outcomes: close() came first
    // and accepting never starts, or close() sees serving and also shuts the connections down.
    if (closed) {
      lk.unlock();
      srv->stop();
    } else {
      socklen_t len = sizeof bound;
      if (::getsockname(srv->listenFd(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) bound = {};
      serving = true;
      // listen_after_bind blocks until the server stops, and close() needs the lock to stop it.
      lk.unlock();
      srv->listen_after_bind();
    }
  } else {
    std::lock_guard lk(mu);
    if (!closed) log->Error(velmarkit::logging::Metrics, "metrics endpoint failed", "err", err);
  }
  std::lock_guard lk(mu);
  done = true;
  cv.notify_all();
}

// Samples the whole process for the requested time and answers with a text table. The request's
// worker is occupied throughout, and one profile runs at a time.
void obsState::profile(const httplib::Request& req, httplib::Response& res) {
#if !defined(__x86_64__) && !defined(__aarch64__)
  res.status = 501;
  res.set_content("processor profiles are not available on this machine\n", kTextPlain);
  return;
#endif
  int seconds = kDefaultProfileSeconds;
  if (req.has_param("seconds")) {
    const std::string v = req.get_param_value("seconds");
    // Six digits keep std::stoi in range: "999999" parses and is cut to 60 below, while "0", "-5"
    // and an empty value get 400.
    if (v.empty() || v.size() > 6 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(v) < 1) {
      res.status = 400;
      res.set_content("seconds must be a whole number from 1 to 60\n", kTextPlain);
      return;
    }
    seconds = std::min(std::stoi(v), kMaxProfileSeconds);
  }
  bool expected = false;
  if (!gProfiling.compare_exchange_strong(expected, true)) {
    res.status = 503;
    res.set_content("a processor profile is already being taken\n", kTextPlain);
    return;
  }
  std::call_once(gHandlerOnce, [] {
    struct sigaction sa{};
    sa.sa_sigaction = onProfSignal;
    // SA_SIGINFO selects the handler form that receives the context; SA_RESTART lets many
    // interrupted system calls resume instead of failing with EINTR.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPROF, &sa, nullptr);
  });
  // The count is reset before sampling opens, and sampling opens before the timer is armed, so the
  // first tick finds an empty buffer and an open window.
  gSampleCount.store(0);
  gSampling.store(true, std::memory_order_release);
  itimerval tv{};
  // 1,000,000 / 100 is 10,000 microseconds of processor time between signals. The first expiry
  // must be nonzero too, or the timer would stay disarmed.
  tv.it_interval.tv_usec = 1000000 / kProfileHz;
  tv.it_value = tv.it_interval;
  ::setitimer(ITIMER_PROF, &tv, nullptr);
  {
    std::unique_lock lk(mu);
    // Waits on closed instead of sleeping, so close() ends a long profile at once.
    cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return closed; });
  }
  itimerval off{};
  ::setitimer(ITIMER_PROF, &off, nullptr);
  gSampling.store(false, std::memory_order_release);
  const std::size_t n = std::min(gSampleCount.load(), kMaxSamples);
  std::map<std::uintptr_t, std::uint64_t> counts;
  for (std::size_t i = 0; i < n; ++i) ++counts[gSamples[i]];
  // Given up only after the samples are in counts, since the next profile overwrites the buffer.
  // The slower symbol lookup runs without the claim.
  gProfiling.store(false);

  std::vector<std::pair<std::uint64_t, std::uintptr_t>> order;
  order.reserve(counts.size());
  for (auto [pc, c] : counts) order.emplace_back(c, pc);
  std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::string out = fmt::format("# processor profile: {} samples over {} s at {} Hz; count address function\n", n,
                                seconds, kProfileHz);
  for (auto [c, pc] : order) out += fmt::format("{} {:#x} {}\n", c, pc, symbolName(pc));
  res.set_content(out, kTextPlain);
}

// Picks the answer by exact path, except that everything under the profiling prefix is handled
// together. With profiling off that prefix falls through to 404.
void obsState::route(bool pprof, const httplib::Request& req, httplib::Response& res) {
  const std::string& p = req.path;
  if (p == "/metrics") {
    if (ready.load(std::memory_order_acquire)) {
      // The loaded shared_ptr keeps the handler alive for the length of the call. An empty handler
      // is not called; the request gets the 503 placeholder.
      auto h = metrics.load(std::memory_order_acquire);
      if (h && *h) {
        HttpAnswer a = (*h)(req);
        res.status = a.status;
        res.set_content(a.body, a.contentType.c_str());
        return;
      }
    }
    res.status = 503;
    res.set_content("# the catalog is still opening; no table metrics yet\n# " + statusLine() + "\n", kTextPlain);
    return;
  }
  if (p == "/startupz") {
    if (ready.load(std::memory_order_acquire)) {
      res.status = 200;
      res.set_content("catalog open; serving\n", kTextPlain);
    } else {
      res.status = 503;
      res.set_content(statusLine() + "\n", kTextPlain);
    }
    return;
  }
  constexpr std::string_view kPprof = "/debug/pprof/";
  if (pprof && p.starts_with(kPprof)) {
    // Compared as text, so a listed address must be spelled as the library reports the peer's.
    if (std::find(pprofAllow.begin(), pprofAllow.end(), req.remote_addr) == pprofAllow.end()) {
      res.status = 403;
      res.set_content("the profiling pages are served only to the addresses VELMARDB_PPROF_ALLOW lists\n", kTextPlain);
      return;
    }
    const std::string_view name = std::string_view(p).substr(kPprof.size());
    if (name == "cmdline") {
      std::string cmd = base::ReadFile("/proc/self/cmdline").value_or("");
      res.set_content(cmd, kTextPlain);
    } else if (name == "symbol") {
      std::string text = req.body;
      if (text.empty()) {
        // The addresses come from the raw target because decoding the query would turn the
        // separating '+' into blanks.
        auto q = req.target.find('?');
        if (q != std::string::npos) text = req.target.substr(q + 1);
      }
      if (text.empty()) {
        // A pprof client asks without addresses to learn whether lookup is offered; a nonzero
        // count says yes.
        res.set_content("num_symbols: 1\n", kTextPlain);
        return;
      }
      std::string out;
      for (std::uintptr_t a : parseSymbolAddresses(text)) out += fmt::format("{:#x} {}\n", a, symbolName(a));
      res.set_content(out, kTextPlain);
    } else if (name == "profile") {
      profile(req, res);
    } else if (name == "trace") {
      res.status = 501;
      res.set_content("execution traces are not available in this program\n", kTextPlain);
    } else {
      res.set_content(
          "profiling routes of this process:\n"
          "/debug/pprof/cmdline  the command line, its arguments separated by NUL bytes\n"
          "/debug/pprof/profile  a processor profile; ?seconds=N (default 30, at most 60)\n"
          "/debug/pprof/symbol   function names of program addresses: hex addresses separated by +\n"
          "/debug/pprof/trace    execution trace (not available)\n",
          kTextPlain);
    }
    return;
  }
  res.status = 404;
}

// The HTTP library keeps no list of its connections: find the accepted
// sockets on our port among the process's descriptors and shut them down,
// so their workers end at once.
void obsState::shutDownConnections(const sockaddr_storage& lis) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  const int self = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor this scan itself reads from.
    if (end == e->d_name || *end != '\0' || fd == self) continue;
    const int f = static_cast<int>(fd);
    int listening = 0;
    int type = 0;
    socklen_t len = sizeof listening;
    // Fails on descriptors that are not sockets, which are skipped along with the listeners;
    // stop() deals with ours.
    if (::getsockopt(f, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening != 0) continue;
    len = sizeof type;
    if (::getsockopt(f, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage a{};
    socklen_t alen = sizeof a;
    // Shut down but not closed: the worker still owns the descriptor, and closing it here could
    // hit an unrelated file that had reused the number.
    if (::getsockname(f, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && acceptedOn(a, lis)) ::shutdown(f, SHUT_RDWR);
  }
  ::closedir(d);
}

// Only the first call does the work. It marks the state closed, then stops the server again and
// again until serve() has reported done, and joins the thread.
void obsState::close() {
  bool connections = false;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    connections = serving;
    cv.notify_all();
  }
  // The listener may be between bind and its accept loop: stop until the
  // task has ended.
  for (;;) {
    srv->stop();
    // Read without the lock: serve() writes bound before it sets serving and not afterwards.
    if (connections) shutDownConnections(bound);
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return done; })) break;
    // serve() may have begun accepting since the last look, so the next round must include its
    // connections.
    connections = serving;
  }
  if (task.joinable()) task.join();
}

obsServer& obsServer::operator=(obsServer&& o) noexcept {
  if (this != &o) {
    // The endpoint being replaced must be stopped first: destroying a std::thread that is still
    // joinable ends the process.
    Close();
    s_ = std::move(o.s_);
  }
  return *this;
}

obsServer::~obsServer() { Close(); }

void obsServer::SetMetrics(MetricsHandler handler) {
  if (!s_) return;
  s_->metrics.store(std::make_shared<const MetricsHandler>(std::move(handler)), std::memory_order_release);
  // The release store pairs with the acquire load in route(), so a request that sees ready also
  // sees the handler stored before it.
  s_->ready.store(true, std::memory_order_release);
}

void obsServer::Close() {
  if (s_) s_->close();
}

obsServer startObservability(const velmarkit::config::Config& cfg, std::shared_ptr<velmarkit::logging::Logger> log,
                             StatusFunc status) {
  std::string address = cfg.Get("VELMARDB_METRICS_ADDRESS").value_or("");
  if (address.empty()) return obsServer{};
  auto s = std::make_shared<obsState>();
  s->address = address;
  s->status = std::move(status);
  s->log = std::move(log);
  const bool pprof = configBool(cfg, "VELMARDB_ENABLE_PPROF");
  if (pprof) s->log->Info(velmarkit::logging::Metrics, "pprof profiling endpoints enabled (VELMARDB_ENABLE_PPROF)");
  s->pprofAllow = pprofAllowList(cfg);
  s->srv = std::make_unique<obsHttp>(base::ReadHttpLimits(
      [&](const std::string& k) { return cfg.Get(k).value_or(""); }, "VELMARDB_METRICS", base::HttpLimits{},
      [&](const std::string& k, const std::string& v) {
        s->log->Error(velmarkit::logging::Metrics, "unparseable metrics endpoint limit; using the default", "knob", k,
                      "value", v);
      }));
  // The library calls this when it starts listening and owns the returned pool. A limit of 64
  // connections would give 68 threads.
  s->srv->new_task_queue = [n = s->srv->limits().MaxConnections] {
    // Room beyond the admitted connections for the quick refusals.
    return new httplib::ThreadPool(static_cast<size_t>(n) + kRefusalWorkers);
  };
  // A plain pointer, because a shared_ptr held by the server's own handler would form a cycle and
  // keep the state alive for good.
  obsState* st = s.get();
  auto h = [st, pprof](const httplib::Request& req, httplib::Response& res) { st->route(pprof, req, res); };
  // Every method reaches the same router.
  s->srv->Get(".*", h).Post(".*", h).Put(".*", h).Patch(".*", h).Delete(".*", h).Options(".*", h);
  s->srv->set_read_timeout(kReadHeaderTimeoutSeconds);
  s->srv->set_keep_alive_timeout(kReadHeaderTimeoutSeconds);
  s->srv->set_write_timeout(kWriteTimeoutSeconds);
  s->srv->set_payload_max_length(kMaxBody);
  // A compressed answer goes out in pieces; without this the last small one
  // waits for the scraper's delayed acknowledgement (about 40 ms a scrape).
  s->srv->set_tcp_nodelay(true);
  // The library's default shares the port with any other listener
  // (SO_REUSEPORT); a second server on the address must fail instead.
  s->srv->set_socket_options([](int sock) {
    // Lets a restarted process bind while old connections linger in TIME_WAIT; on Linux a port
    // with a live listener is still refused.
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Started last, since the thread reads the fields set above. A failed bind shows up only in the
  // log, as this function has returned by then.
  s->task = std::thread([st] { st->serve(); });
  return obsServer{std::move(s)};
}

// Takes one '+'-separated token at a time. Skipped tokens do not count towards the limit.
std::vector<std::uintptr_t> parseSymbolAddresses(std::string_view text, std::size_t limit) {
  std::vector<std::uintptr_t> out;
  while (!text.empty() && out.size() < limit) {
    auto plus = text.find('+');
    std::string_view tok = text.substr(0, plus);
    text = plus == std::string_view::npos ? std::string_view{} : text.substr(plus + 1);
    while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\n' || tok.front() == '\r')) tok.remove_prefix(1);
    while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\n' || tok.back() == '\r')) tok.remove_suffix(1);
    // A bare "0x" keeps its prefix and then fails on the 'x', so it is skipped and not read as
    // zero.
    if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X')) tok.remove_prefix(2);
    // With 8-byte addresses this allows 16 digits, so the shifts below cannot push bits out.
    // Leading zeros count as digits.
    if (tok.empty() || tok.size() > sizeof(std::uintptr_t) * 2) continue;
    std::uintptr_t v = 0;
    bool ok = true;
    for (char c : tok) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) {
        ok = false;
        break;
      }
      // Each digit moves the value up four bits: "fF" gives 15, then 15 * 16 + 15 = 255.
      v = (v << 4) | static_cast<std::uintptr_t>(d);
    }
    if (ok) out.push_back(v);
  }
  return out;
}

}  // namespace server
