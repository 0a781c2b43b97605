/*
 * Builds scratch archive tables of generated records and serves them to anonymous readers over a
 * stream protocol and over Flight on gRPC. Build fills, flushes and prepares the tables before it
 * hands out a Server, whose ServeAnonymous and ServeFlight can then each open a listener on the
 * same catalog. Both add a stop function to a chain, which Close runs newest first before it drops
 * the tables and closes the catalog. A context can stop a listener earlier, but waiting for its
 * threads and closing its protocol server are left to the chain.
 */
#include "bench/server.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "bench/guard.h"
#include "flightsvc/auth.h"
#include "flightsvc/server.h"
#include "flightsvc/sessions.h"
#include "rovel/dbrpc/analytics/agg_ops.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/analytics/composed.h"
#include "rovel/dbrpc/transport.h"
#include "tolvan/stream/net.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kProgressEvery = 100000;

// A protocol server over the catalog with the operations of a full server;
// what a connection may do is decided by its serve options.
std::shared_ptr<rovel::dbrpc::Server> newServerCatalog(const std::shared_ptr<rovel::db::Catalog>& cat) {
  auto rpc = rovel::dbrpc::ComposeServer(cat).server;
  rpc->EnableQueryStats({});
  return rpc;
}

// Closes a protocol server once, however often it is asked to.
std::function<void()> closeOnce(std::shared_ptr<rovel::dbrpc::Server> rpc) {
  // The flag lives on the heap because copies of the returned function must share it: whichever
  // copy runs first closes the server, and the others do nothing. Each copy also keeps the server
  // alive.
  auto once = std::make_shared<std::once_flag>();
  return [once, rpc = std::move(rpc)] { std::call_once(*once, [&] { rpc->Close(); }); };
}

// Accepts a caller without looking at the metadata, so what a session may do has to be limited by
// allowAnonymousRead.
class anonymousAuth final : public flightsvc::Authenticator {
 public:
  base::Result<std::string> Authenticate(const flightsvc::Metadata&) const override { return std::string(); }
  std::string Name() const override { return "anonymous (benchmark mode)"; }
};

// Flight sessions of benchmark mode stay read-only and unprivileged.
bool allowAnonymousRead(const std::string& level, const std::string&, const std::string&) { return level == "READ"; }

// The accept thread and the connection threads of one listener. Threads of
// connections that ended are joined as new ones arrive, so a long run holds
// only the live ones.
struct acceptLoop {
  // The flag is shared with the running thread, since a std::thread cannot be asked whether it has
  // finished without blocking on it.
  struct connThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };

  std::unique_ptr<tolvan::stream::Listener> listener;
  std::shared_ptr<rovel::dbrpc::Server> rpc;
  std::mutex mu;  // guards conns
  std::list<connThread> conns;
  std::thread accepter;

  // Runs until Accept fails, which is how closing the listener ends this thread.
  void run() {
    for (;;) {
      auto conn = listener->Accept();
      if (!conn) return;
      std::shared_ptr<tolvan::stream::NetConn> nc = std::move(*conn);
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard lock(mu);
      reapLocked();
      // The thread owns its connection and its own reference to the protocol server, and touches
      // nothing in this struct, so it needs no lock.
      conns.push_back({done, std::thread([rpc = rpc, nc = std::move(nc), done]() mutable {
                         rovel::dbrpc::ServeOptions opts;
                         opts.ReadOnly = true;
                         (void)rpc->ServeConnOpts(rovel::dbrpc::NewStreamConn(std::move(nc)), std::move(opts));
                         // Comes last, so that a join after seeing the flag waits only for the
                         // thread's final steps.
                         done->store(true);
                       })});
    }
  }
  // The caller holds mu. Threads that still serve a connection are passed over, so accepting a new
  // one does not wait for them.
  void reapLocked() {
    for (auto it = conns.begin(); it != conns.end();) {
      if (!it->done->load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = conns.erase(it);
    }
  }
  // After the listener and the protocol server closed, every thread ends.
  void join() {
    // The accepter goes first because it may still add connections while it runs. The list is then
    // swapped out under the lock and joined without holding it.
    if (accepter.joinable()) accepter.join();
    std::list<connThread> left;
    {
      std::lock_guard lock(mu);
      left.swap(conns);
    }
    for (auto& c : left) c.thread.join();
  }
};

}  // namespace

rovel::db::ArchiveConfig BenchArchiveConfig() {
  rovel::db::ArchiveConfig c;
  c.SegmentSize = 1 << 20;
  c.ValueAttrs = {"ClusterId", "CompletionDate"};
  c.ZoneAttrs = {"CompletionDate"};
  return c;
}

// The attribute names are in lower case here, unlike those in BenchArchiveConfig; a new entry
// should follow the same form.
arrowtype::Options DefaultDeriveOptions() {
  arrowtype::Options o;
  o.TimeAttrs = {"qdate", "jobstartdate", "completiondate", "enteredcurrentstatus", "jobcurrentstartdate", "servertime"};
  arrowtype::Override mem;
  mem.Kind = "int";
  o.Overrides["memoryusage"] = mem;
  return o;
}

// A destructor cannot return the status, so a caller who needs it must call Close first.
Server::~Server() { (void)Close(); }

// Wraps the earlier stop function inside the new one, so listeners stop in the reverse order of
// their start. The old function is moved into the capture before stop_ receives the new closure.
void Server::chainStop(std::function<void()> stop) {
  stop_ = [stop = std::move(stop), prev = std::move(stop_)] {
    stop();
    if (prev) prev();
  };
}

// Works once: a later call returns success, even if the first one returned an error from the
// catalog.
base::Status Server::Close() {
  if (closed_) return {};
  closed_ = true;
  // Taken out of stop_ first, so that whatever the chain captured is released when this statement
  // ends, before the catalog closes.
  if (auto stop = std::exchange(stop_, nullptr)) stop();
  Tables.clear();
  return Catalog->Close();
}

base::Result<std::string> Server::ServeAnonymous(const base::ContextPtr& ctx, const std::string& address) {
  // An empty address means that this listener is not wanted, which is not an error.
  if (address.empty()) return std::string();
  auto listener = tolvan::stream::Listener::Listen(address);
  if (!listener) return std::unexpected(base::Error::Wrap(fmt::format("listening on {}", address), listener.error()));
  auto loop = std::make_shared<acceptLoop>();
  loop->listener = std::move(*listener);
  loop->rpc = newServerCatalog(Catalog);
  // No handshake and no authentication: every connection is an anonymous reader.
  loop->accepter = std::thread([loop = loop.get()] { loop->run(); });
  // Read back from the listener, because a port of 0 in the request lets the system choose one.
  Addr = loop->listener->Addr();
  // The callback and the accept thread hold a plain pointer to the loop. The stop function owns
  // the loop, and removes the callback and joins the thread before letting go of it.
  auto watch = ctx->AddCallback([l = loop.get()] { l->listener->Close(); });
  chainStop([loop, ctx, watch, closeRpc = closeOnce(loop->rpc)] {
    ctx->RemoveCallback(watch);
    // Both closes must come before join, which would otherwise wait for threads that have no
    // reason to end.
    loop->listener->Close();
    closeRpc();
    loop->join();
  });
  return Addr;
}

base::Result<std::string> Server::ServeFlight(const base::ContextPtr& ctx, const std::string& address) {
  if (address.empty()) return std::string();
  auto rpc = newServerCatalog(Catalog);
  // Until chainStop takes over below, nothing else would close the protocol server, so each
  // failure path has to call this itself.
  auto closeRpc = closeOnce(rpc);
  auto sessions = flightsvc::Sessions::New(flightsvc::CatalogOf(rpc), std::make_shared<anonymousAuth>(),
                                           allowAnonymousRead, DefaultDeriveOptions());
  if (!sessions) {
    closeRpc();
    return std::unexpected(base::Error::Wrap("building flight sessions", sessions.error()));
  }
  flightsvc::ServerSettings st;
  st.SchemaTTL = std::chrono::seconds{30};
  auto flight = flightsvc::Server::New(*sessions, std::move(st));
  if (!flight) {
    closeRpc();
    return std::unexpected(base::Error::Wrap("building flight server", flight.error()));
  }

  grpc::ServerBuilder builder;
  // Filled in when the server starts, and left at 0 if the address could not be bound.
  int port = 0;
  // Without this a second server could bind a port already in use.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService((*flight)->Service());
  std::shared_ptr<grpc::Server> g = builder.BuildAndStart();
  if (!g || port == 0) {
    closeRpc();
    return std::unexpected(
        base::Errorf("listening on {}: cannot listen there (in use, or not an address)", address));
  }
  // Calls in flight are cancelled: closing their sessions first ends a read
  // that a handler waits on, so that the shutdown is not held up by one.
  auto stopGrpc = [s = *sessions, g] {
    s->Close();
    g->Shutdown(std::chrono::system_clock::now());
  };
  auto watch = ctx->AddCallback(stopGrpc);
  chainStop([ctx, watch, stopGrpc, g, s = *sessions, f = *flight, closeRpc]() mutable {
    ctx->RemoveCallback(watch);
    stopGrpc();
    // Returns once the shutdown is complete, so that no handler is still using the protocol server
    // when it is closed below.
    g->Wait();
    s->Close();
    closeRpc();
    g.reset();
    f.reset();
    s.reset();
  });
  // Keeps the requested host and puts in the bound port: "localhost:0" bound to 41000 becomes
  // "localhost:41000". Cutting at the last colon leaves a bracketed IPv6 host whole.
  FlightAddr = fmt::format("{}:{}", address.substr(0, address.rfind(':')), port);
  return FlightAddr;
}

base::Result<std::pair<std::unique_ptr<Server>, std::vector<BuildReport>>> Build(std::ostream* out, BuildConfig cfg) {
  // Checked before the catalog is opened, so nothing is created in a directory that the guard
  // refuses.
  if (auto st = GuardScratchDir(cfg.Dir); !st) return std::unexpected(st.error());
  if (cfg.Rows <= 0) cfg.Rows = kDefaultRows;
  if (cfg.Shapes.empty()) {
    cfg.Shapes = {Shape(kShapeJobs), Shape(kShapeHistory), Shape(kShapeEpochHistory)};
  }
  rovel::db::CatalogConfig cc;
  cc.Dir = cfg.Dir;
  auto opened = rovel::db::Catalog::OpenCatalogConfig(std::move(cc));
  if (!opened) {
    return std::unexpected(base::Error::Wrap(fmt::format("opening scratch catalog in {}", cfg.Dir), opened.error()));
  }
  // From here on srv owns the catalog, and the failure paths below close it before they return.
  std::unique_ptr<Server> srv(new Server(std::shared_ptr<rovel::db::Catalog>(std::move(*opened))));
  std::vector<BuildReport> reports;
  const auto archiveCfg = BenchArchiveConfig();
  for (const Shape& shape : cfg.Shapes) {
    const auto started = Clock::now();
    GenConfig gen = DefaultGenConfig(shape);
    // A seed of 0 keeps the shape's own default.
    if (cfg.Seed != 0) gen.Seed = cfg.Seed;
    auto table = srv->Catalog->CreateArchiveTable(shape, archiveCfg);
    if (!table) {
      (void)srv->Close();
      return std::unexpected(base::Error::Wrap(fmt::format("creating {}", shape), table.error()));
    }
    Generator g(gen, cfg.Rows);
    for (std::int64_t j = 0; j < cfg.Rows; ++j) {
      base::Status st;
      if (auto ad = g.Ad(j); !ad) {
        st = std::unexpected(ad.error());
      } else {
        // Durable once the table is filled: a scratch table gains nothing
        // from a sync per record, which made filling it disk-bound.
        st = (*table)->AppendDeferred(ad->Ad->AST());
      }
      if (!st) {
        (void)srv->Close();
        return std::unexpected(base::Error::Wrap(fmt::format("filling {}", shape), st.error()));
      }
      // A table of 250000 rows reports at 100000 and 200000; one smaller than the interval stays
      // silent.
      if (out && cfg.Rows >= kProgressEvery && j > 0 && j % kProgressEvery == 0) {
        *out << fmt::format("  {}: {}/{} rows\n", shape, j, cfg.Rows) << std::flush;
      }
    }
    // Completes the deferred appends, so a failure here is reported as one of filling the table.
    if (auto st = (*table)->Flush(); !st) {
      (void)srv->Close();
      return std::unexpected(base::Error::Wrap(fmt::format("filling {}", shape), st.error()));
    }
    PrepareReport prep = PrepareArchive(**table, DefaultPrepareOptions(shape));
    srv->Tables[shape] = *table;
    // The duration is taken after preparation, so it covers creating, filling, flushing and
    // preparing the table.
    reports.push_back(BuildReport{shape, cfg.Rows, std::move(prep), Clock::now() - started});
  }
  return std::make_pair(std::move(srv), std::move(reports));
}

}  // namespace bench
