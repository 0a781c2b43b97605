// A hostile load on a real velmardb, shared by its test and its benchmark:
// READ users running cross joins, GROUP BYs and a large MATCH; Flight SQL
// streams that are never read and uploads that never finish; clients that
// trickle HTTP headers at the metrics endpoint and the change feed; and idle
// database sessions from hundreds of loopback addresses, while a normal
// client runs point reads. What each hostile caller got is collected, with
// the normal client's latencies and the server's memory, for the caller to
// judge. Only loopback addresses are used; every socket, stream and thread
// is ended on every way out.
#pragma once

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/flight_client.h"
#include "repl/exec/exec.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "velmardb_home.h"

namespace hostile {

using namespace std::chrono_literals;
namespace dbrpc = rovel::dbrpc;
namespace fp = arrow::flight::protocol;
using Clock = std::chrono::steady_clock;

inline const base::ContextPtr kCtx = base::Context::Background();

struct Sizes {
  int BigRows = 3000;       // rows of each joined table
  int IdleSessions = 1500;  // idle database sessions held open
  int StalledStreams = 12;  // Flight streams never read
  int SlowHttp = 40;        // trickling HTTP clients on each endpoint
  std::chrono::seconds Loaded{30};  // how long the hostile load runs
  // CPU lists ("11-13", "12,14") the server's threads and the normal
  // client's are held to; empty leaves them where the scheduler puts them.
  std::string ServerCpus, NormalCpus;
  std::string ExtraSettings;  // more settings lines for the server
};

// The CPUs of a list such as "11-13,15"; false when the text is not one.
inline bool ParseCpus(const std::string& text, cpu_set_t* set) {
  CPU_ZERO(set);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    const size_t dash = part.find('-');
    try {
      const int lo = std::stoi(part.substr(0, dash));
      const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
      if (lo < 0 || hi < lo || hi >= CPU_SETSIZE) return false;
      for (int c = lo; c <= hi; ++c) CPU_SET(c, set);
    } catch (const std::exception&) {
      return false;
    }
    at = end + 1;
  }
  return CPU_COUNT(set) > 0;
}

// Holds every thread of process pid (0: this one) to the CPUs of list; an
// error text, or empty. Threads started later inherit it from their starter;
// the walk repeats until it finds none it has not pinned.
inline std::string PinProcess(pid_t pid, const std::string& list) {
  cpu_set_t set;
  if (!ParseCpus(list, &set)) return "not a CPU list: " + list;
  const std::string dir = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
  std::vector<pid_t> done;
  for (bool more = true; more;) {
    more = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
      if (std::find(done.begin(), done.end(), tid) != done.end()) continue;
      // A thread that ended meanwhile is no failure.
      if (::sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH)
        return "sched_setaffinity " + std::to_string(tid) + ": " + std::strerror(errno);
      done.push_back(tid);
      more = true;
    }
    if (ec) return dir + ": " + ec.message();
  }
  return "";
}

// Holds the calling thread to the CPUs of list while it lives, then gives it
// back the ones it had; nothing when list is empty or not a list.
class PinThread {
 public:
  explicit PinThread(const std::string& list) {
    cpu_set_t set;
    if (list.empty() || !ParseCpus(list, &set)) return;
    pinned_ = ::sched_getaffinity(0, sizeof old_, &old_) == 0 && ::sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~PinThread() {
    if (pinned_) (void)::sched_setaffinity(0, sizeof old_, &old_);
  }
  PinThread(const PinThread&) = delete;
  PinThread& operator=(const PinThread&) = delete;

 private:
  cpu_set_t old_;
  bool pinned_ = false;
};

// The server's settings for the load: every limit it meets is small enough
// to be reached.
inline std::string Settings(int metricsPort, int feedPort) {
  return "ALLOW_READ = alice@example.org/127.0.0.1, */127.*\n"
         "VELMARDB_FLIGHT_ADDRESS = 127.0.0.1:0\n"
         "VELMARDB_FLIGHT_AUTHENTICATION = NONE\n"
         "VELMARDB_FLIGHT_MAX_STREAMS = 8\n"
         "VELMARDB_FLIGHT_STALL_TIMEOUT = 3\n"
         "VELMARDB_METRICS_ADDRESS = 127.0.0.1:" +
         std::to_string(metricsPort) +
         "\n"
         "VELMARDB_ENABLE_PPROF = true\n"
         "VELMARDB_CHANGEFEED_ADDRESS = 127.0.0.1:" +
         std::to_string(feedPort) +
         "\n"
         "VELMARDB_MAX_SESSIONS = 2000\n"
         "VELMARDB_MAX_SESSIONS_PER_PEER = 8\n"
         "VELMARDB_MEMORY_BUDGET = 1GiB\n"
         "VELMARDB_MATCH_MAX_PAIRS = 1000000\n";
}

// A free loopback port (free a moment ago).
inline int FreePort() {
  const std::string a = velmardb_home::FreeLoopbackAddress();
  return a.empty() ? 0 : std::stoi(a.substr(a.rfind(':') + 1));
}

// Raises the soft limit of open files to the hard one; the files now allowed.
inline rlim_t RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when unreadable.
inline int64_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// One plain HTTP request from 127.0.0.1 (or from); the status line and body, or "" when none came.
inline std::string HttpGet(int port, const std::string& request, const std::string& from = "127.0.0.1") {
  int fd = velmardb_home::ConnectFrom(from, port);
  if (fd < 0) return "";
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The q-th quantile of the samples (0.5, 0.99), in milliseconds; 0 without samples.
inline double Quantile(std::vector<double> ms, double q) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<size_t>(static_cast<double>(ms.size()) * q))];
}
inline double P99(std::vector<double> ms) { return Quantile(std::move(ms), 0.99); }

// A database client as user from the loopback address from.
inline base::Result<std::shared_ptr<dbrpc::Client>> ConnectAs(const std::string& addr, const std::string& user,
                                                              const std::string& from) {
  auto s = velmardb_home::Handshake(addr, user, {"CLAIMTOBE"}, from);
  if (!s) return std::unexpected(s.error());
  return dbrpc::Client::NewClient(dbrpc::NewTolvanConn(kCtx, s->stream),
                                  {dbrpc::Client::WithPeerSessionAttrs(s->negotiated.SessionAttrs)});
}

// What the load saw.
struct Outcome {
  std::mutex mu;  // guards the maps
  std::map<std::string, int> answers;   // "what: answer text" -> times
  void note(const std::string& what, const std::string& answer) {
    std::lock_guard l(mu);
    ++answers[what + ": " + answer.substr(0, 300)];
  }
  std::vector<double> unloadedMs, loadedMs;
  int pointFailures = 0;
  std::string firstPointFailure;
  int freshClients = 0, freshFailures = 0;
  std::string firstFreshFailure;
  int idleOpened = 0;
  std::string perPeerRefusal;       // what the session past the per-peer cap was told
  std::vector<grpc::Status> stalledEnds;  // how the unread Flight streams ended
  std::vector<grpc::Status> refusedStreams;
  grpc::Status stalledUpload;
  bool freshStreamServed = false;   // a stream served once the stalled ones were ended
  std::string metricsDuringSlow, feedDuringSlow, pprofFromElsewhere;
  int64_t hwmKiB = -1, rssKiB = -1;
};

class Load {
 public:
  Load(velmardb_home::Home& home, Sizes sizes) : home_(home), sizes_(sizes) {}
  ~Load() { stopAll(); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Starts the server; an error text, or empty.
  std::string start(velmardb_home::Process& p) {
    metricsPort_ = FreePort();
    feedPort_ = FreePort();
    home_.configure(Settings(metricsPort_, feedPort_) + sizes_.ExtraSettings);
    auto c = home_.startAndConnect(p, &addr_);
    if (!c) return c.error().message();
    writer_ = *c;
    pid_ = p.pid();
    if (!sizes_.ServerCpus.empty()) {
      if (std::string e = PinProcess(pid_, sizes_.ServerCpus); !e.empty()) return "pinning the server: " + e;
    }
    const bool up = velmardb_home::WaitFor(
        [&] {
          const std::string log = home_.log();
          const size_t line = log.find("serving Arrow Flight SQL");
          if (line == std::string::npos) return false;
          const size_t at = log.find("address=", line);
          if (at == std::string::npos) return false;
          flightAddr_ = log.substr(at + 8, log.find_first_of(" \n", at) - at - 8);
          return !flightAddr_.empty() && log.find("serving change feed") != std::string::npos;
        },
        120s);
    if (!up) return "the Flight SQL endpoint or the change feed did not start:\n" + home_.log();
    return "";
  }

  // The tables: big and big2 of sizes_.BigRows records with a 1 KiB pad, and
  // 100 small ones in points.
  std::string load() {
    auto fill = [&](const std::string& table, int n, bool pad) -> std::string {
      (void)dbrpc::CreateTable(writer_, kCtx, table);
      for (int from = 0; from < n; from += 1000) {
        auto tx = dbrpc::BeginTable(writer_, kCtx, table);
        if (!tx) return tx.error().message();
        for (int i = from; i < std::min(n, from + 1000); ++i) {
          std::string text = "Owner = \"u" + std::to_string(i % 50) + "\"\nN = " + std::to_string(i) +
                             "\nRequirements = true\nRank = 0\n";
          if (pad) text += "Pad = \"" + std::string(1024, 'p') + "\"\n";
          if (auto st = tx->NewRovel(kCtx, table + "-" + std::to_string(i), text); !st) return st.error().message();
        }
        if (auto st = tx->Commit(kCtx); !st) return st.error().message();
      }
      return "";
    };
    for (auto [t, n, pad] : {std::tuple{"big", sizes_.BigRows, true}, std::tuple{"big2", sizes_.BigRows, false},
                             std::tuple{"points", 100, false}}) {
      if (std::string e = fill(t, n, pad); !e.empty()) return std::string(t) + ": " + e;
    }
    return "";
  }

  // The normal client: n point reads, their latencies into into.
  void pointReads(int n, std::vector<double>& into) {
    // Before connecting, so that the connection's own threads are held there too.
    PinThread pin(sizes_.NormalCpus);
    auto c = velmardb_home::Connect(addr_);
    if (!c) {
      notePointFailure(c.error().message());
      return;
    }
    for (int i = 0; i < n && !stop_; ++i) {
      const auto t0 = Clock::now();
      auto rows = dbrpc::QueryTable(*c, kCtx, "points", "N == " + std::to_string(i % 100), 0);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!rows || rows->size() != 1) {
        notePointFailure(rows ? "rows: " + std::to_string(rows->size()) : rows.error().message());
        continue;
      }
      into.push_back(ms);
    }
  }

  // Idle database sessions from many addresses, then one past the per-peer cap.
  void openIdleSessions() {
    std::mutex mu;
    std::vector<std::thread> openers;
    std::atomic<int> next{0};
    for (int t = 0; t < 8; ++t) {
      openers.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < sizes_.IdleSessions;) {
          // Six sessions an address, below the per-peer cap of eight.
          const std::string from = "127.0." + std::to_string(1 + i / 6 / 250) + "." + std::to_string(1 + i / 6 % 250);
          auto s = velmardb_home::Handshake(addr_, "idle", {"CLAIMTOBE"}, from);
          std::lock_guard l(mu);
          if (s) {
            idle_.push_back(std::move(s->stream));
          } else {
            out.note("idle session", s.error().message());
          }
        }
      });
    }
    for (auto& t : openers) t.join();
    out.idleOpened = static_cast<int>(idle_.size());
    // Three more from the first address: the cap of eight refuses the last.
    for (int i = 0; i < 3; ++i) {
      auto c = ConnectAs(addr_, "idle", "127.0.1.1");
      if (!c) {
        out.perPeerRefusal = c.error().message();
        continue;
      }
      auto tables = dbrpc::Tables(*c, kCtx);
      if (!tables) out.perPeerRefusal = tables.error().message();
      // Held, so that the next one finds it counted.
      extra_.push_back(*c);
    }
  }

  // The hostile load for sizes_.Loaded, the normal client reading meanwhile.
  void run() {
    stop_ = false;
    // READ users' statements, each on a connection of its own.
    const std::pair<const char*, const char*> statements[] = {
        {"cross join", "SELECT b.N, c.N FROM big b CROSS JOIN big2 c"},
        {"cross join", "SELECT b.N, c.N FROM big b CROSS JOIN big2 c"},
        {"cross join", "SELECT b.N, c.N FROM big b CROSS JOIN big2 c"},
        {"group by", "SELECT N, COUNT(*) FROM big GROUP BY N"},
        {"group by", "SELECT Owner, COUNT(*) FROM big2 GROUP BY Owner"},
        {"match", "MATCH big TO big2 NOPREEMPT LIMIT 0"},
    };
    for (const auto& [what, sql] : statements) {
      threads_.emplace_back([this, what = std::string(what), sql = std::string(sql)] {
        // From an address of their own, as hostile readers elsewhere would be.
        auto c = ConnectAs(addr_, "reader", "127.0.0.5");
        if (!c) return out.note(what, "connect: " + c.error().message());
        auto exec = repl::NewExecutor(*c);
        while (!stop_) {
          auto r = exec->ExecString(sql);
          out.note(what, r ? "answered " + std::to_string(r->Rows.size()) + " rows" : r.error().message());
        }
      });
    }
    slowHttp(metricsPort_);
    slowHttp(feedPort_);
    stalledFlight();

    // Meanwhile: point reads, fresh clients, and the endpoints the slow
    // clients press on.
    std::thread reads([this] { pointReads(1 << 30, out.loadedMs); });
    const auto end = Clock::now() + sizes_.Loaded;
    while (Clock::now() < end) {
      ++out.freshClients;
      std::string failed;
      if (auto fresh = velmardb_home::Connect(addr_); !fresh) {
        failed = fresh.error().message();
      } else if (auto tables = dbrpc::Tables(*fresh, kCtx); !tables) {
        failed = tables.error().message();
      }
      if (!failed.empty() && out.freshFailures++ == 0) out.firstFreshFailure = failed;
      std::this_thread::sleep_for(500ms);
    }
    out.metricsDuringSlow = HttpGet(metricsPort_, "GET /startupz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    out.feedDuringSlow = HttpGet(feedPort_, "GET /changefeed/v1/other HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    out.pprofFromElsewhere = HttpGet(metricsPort_,
                                     "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                                     "127.0.0.9");
    // A fresh stream is served once the stalled ones have been ended.
    out.freshStreamServed = velmardb_home::WaitFor([&] { return flightCount("SELECT N FROM points") == 100; }, 120s);
    out.hwmKiB = StatusKiB(pid_, "VmHWM");
    out.rssKiB = StatusKiB(pid_, "VmRSS");
    stopAll();
    reads.join();
  }

  const std::string& addr() const { return addr_; }
  Outcome out;

 private:
  void notePointFailure(const std::string& why) {
    std::lock_guard l(out.mu);
    if (out.pointFailures++ == 0) out.firstPointFailure = why;
  }

  // Clients that send one header line now and then and never finish.
  void slowHttp(int port) {
    threads_.emplace_back([this, port] {
      std::vector<int> fds;
      for (int i = 0; i < sizes_.SlowHttp; ++i) {
        int fd = velmardb_home::ConnectFrom("127.0.0.2", port);
        if (fd < 0) continue;
        (void)::send(fd, "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
        fds.push_back(fd);
      }
      while (!stop_) {
        for (int fd : fds) (void)::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
        std::this_thread::sleep_for(500ms);
      }
      for (int fd : fds) ::close(fd);
    });
  }

  std::shared_ptr<grpc::Channel> channel() {
    grpc::ChannelArguments args;
    // The client takes nothing it is not asked for, so an unread stream stalls its writer.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16384);
    return grpc::CreateCustomChannel(flightAddr_, grpc::InsecureChannelCredentials(), args);
  }

  // The rows of one Flight statement read whole; -1 on a failure.
  int64_t flightCount(const std::string& sql) {
    bench::FlightSQLClient fc(channel());
    grpc::ClientContext ic;
    ic.set_deadline(std::chrono::system_clock::now() + 60s);
    fp::FlightInfo fi;
    if (!fc.Execute(&ic, sql, &fi).ok() || fi.endpoint_size() != 1) return -1;
    grpc::ClientContext gc;
    gc.set_deadline(std::chrono::system_clock::now() + 60s);
    auto r = fc.Get(&gc, fi.endpoint(0).ticket().ticket());
    fp::FlightData d;
    int64_t rows = 0;
    for (bool first = true; r->Read(&d); first = false)
      if (!first) rows += std::max<int64_t>(0, bench::BatchRows(d.data_header()));
    return r->Finish().ok() ? rows : -1;
  }

  // Streams of the padded table whose reader takes the schema and stops, and
  // an upload that sends its first message and stops.
  void stalledFlight() {
    threads_.emplace_back([this] {
      bench::FlightSQLClient fc(channel());
      struct Held {
        std::unique_ptr<grpc::ClientContext> ctx;
        std::unique_ptr<grpc::ClientReader<fp::FlightData>> reader;
      };
      std::vector<Held> held;
      grpc::ClientContext ic;
      ic.set_deadline(std::chrono::system_clock::now() + 120s);
      fp::FlightInfo fi;
      if (auto st = fc.Execute(&ic, "SELECT * FROM big", &fi); !st.ok() || fi.endpoint_size() != 1) {
        out.note("flight plan", st.error_message());
        return;
      }
      // One plan, its ticket fetched by every stream at once.
      for (int i = 0; i < sizes_.StalledStreams; ++i) {
        Held h{std::make_unique<grpc::ClientContext>(), nullptr};
        h.ctx->set_deadline(std::chrono::system_clock::now() + 300s);
        h.reader = fc.Get(h.ctx.get(), fi.endpoint(0).ticket().ticket());
        fp::FlightData d;
        if (!h.reader->Read(&d)) {
          std::lock_guard l(out.mu);
          out.refusedStreams.push_back(h.reader->Finish());
          continue;
        }
        held.push_back(std::move(h));
      }
      // An upload that never ends.
      grpc::ClientContext pc;
      pc.set_deadline(std::chrono::system_clock::now() + 300s);
      auto put = fc.Stub().DoPut(&pc);
      fp::FlightData first;
      arrow::flight::protocol::sql::CommandPreparedStatementQuery cmd;
      cmd.set_prepared_statement_handle("stalled");
      *first.mutable_flight_descriptor() = bench::CommandDescriptor(cmd);
      first.set_data_header("h");
      put->Write(first);
      while (!stop_) std::this_thread::sleep_for(100ms);
      {
        std::lock_guard l(out.mu);
        out.stalledUpload = put->Finish();
      }
      // The stalled streams have been ended by now; their status says how.
      for (auto& h : held) {
        fp::FlightData d;
        while (h.reader->Read(&d)) {
        }
        std::lock_guard l(out.mu);
        out.stalledEnds.push_back(h.reader->Finish());
      }
    });
  }

  void stopAll() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  velmardb_home::Home& home_;
  Sizes sizes_;
  std::string addr_, flightAddr_;
  int metricsPort_ = 0, feedPort_ = 0;
  pid_t pid_ = -1;
  std::shared_ptr<dbrpc::Client> writer_;
  std::vector<std::shared_ptr<tolvan::stream::Stream>> idle_;
  std::vector<std::shared_ptr<dbrpc::Client>> extra_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace hostile
