#include "schedule/loopback.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <thread>

#include "base/memory_budget.h"
#include "repl/exec/archive_calls.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/parse/statement.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/transport.h"
#include "tolvan/stream/net.h"

namespace schedule {

std::pair<rovel::dbrpc::SessionAttrMap, std::vector<std::string>> loopbackPeerAttrs(
    rovel::dbrpc::SessionAttrMap advertised) {
  std::vector<std::string> missing;
  for (auto& name : rovel::dbrpc::ClientSessionAttrNames())
    if (!advertised.contains(name)) missing.push_back(std::move(name));
  return {std::move(advertised), std::move(missing)};
}

base::Error missingPeerAttrs(const std::vector<std::string>& missing) {
  return base::Errorf("dbrpc advertises no [{}], which a client asks for", fmt::join(missing, " "));
}

namespace {

// One run's session: the serving thread and the client on the other end.
// Closing the client ends the serving thread, which the destructor joins.
class session {
 public:
  session() = default;
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session() {
    if (client) (void)client->Close();
    if (serving.joinable()) serving.join();
  }

  base::Status open(const std::shared_ptr<rovel::dbrpc::Server>& server, rovel::dbrpc::ServeOptions opts,
                    rovel::dbrpc::SessionAttrMap attrs) {
    auto pair = tolvan::stream::SocketPair();
    if (!pair) return std::unexpected(base::Error::Wrap("schedule: loopback session", pair.error()));
    std::shared_ptr<tolvan::stream::NetConn> served(std::move(pair->first));
    std::shared_ptr<tolvan::stream::NetConn> used(std::move(pair->second));
    std::shared_ptr<rovel::dbrpc::MsgConn> conn(rovel::dbrpc::NewStreamConn(served));
    serving = std::thread([server, conn, served, opts = std::move(opts)]() mutable {
      (void)server->ServeConnOpts(conn, std::move(opts));
      (void)served->Close();
    });
    client = rovel::dbrpc::Client::NewClient(rovel::dbrpc::NewStreamConn(used),
                                             {rovel::dbrpc::Client::WithPeerSessionAttrs(std::move(attrs))});
    return {};
  }

  std::shared_ptr<rovel::dbrpc::Client> client;

 private:
  std::thread serving;
};

// Nothing but an INSERT with a SELECT source is run.
base::Status onlyInsertSelect(const Definition& def, const repl::Statement& s) {
  if (s.Kind == repl::StmtInsert && s.Source != nullptr) return {};
  return std::unexpected(base::Errorf("schedule {}: only INSERT ... SELECT is run", def.Name));
}

}  // namespace

Runner LoopbackRunner(rovel::dbrpc::ServeOptions options, const std::shared_ptr<rovel::dbrpc::Server>& server) {
  std::weak_ptr<rovel::dbrpc::Server> weak = server;
  return [options = std::move(options), weak](const base::ContextPtr& ctx, const Definition& def,
                                               const repl::Statement& stmt) -> base::Result<int64_t> {
    if (auto st = onlyInsertSelect(def, stmt); !st) return std::unexpected(st.error());
    std::shared_ptr<rovel::dbrpc::Server> srv = weak.lock();
    if (!srv) return std::unexpected(rovel::dbrpc::ErrServerClosed);
    auto [attrs, missing] = loopbackPeerAttrs(srv->SessionAttrs());
    if (!missing.empty()) return std::unexpected(missingPeerAttrs(missing));

    rovel::dbrpc::ServeOptions opts = options;
    opts.Peer = "schedule " + def.Name;
    session s;
    if (auto st = s.open(srv, std::move(opts), std::move(attrs)); !st) return std::unexpected(st.error());
    srv.reset();

    std::unique_ptr<repl::Executor> ex = repl::NewExecutor(s.client);
    ex->memoryBudget = &base::MemoryBudget::Server();
    auto dialect = repl::ParseDialect(def.Dialect);
    if (!dialect) return std::unexpected(dialect.error());
    ex->SetDialect(*dialect);

    if (auto err = ctx->Err()) return std::unexpected(*err);

    // A DROP or a pause cancels the run's context; neither may cut a write
    // off halfway, so the statement runs without that cancellation. Only the
    // scheduler's shutdown may stop it, and only when it reads a table: an
    // archive read is left to finish, as its source keeps no resume point.
    base::ContextPtr opCtx = base::Context::Background();
    if (base::ContextPtr shutdown = ShutdownContext(ctx)) {
      auto archives = repl::ArchiveTables(s.client, ctx);
      if (!archives) return std::unexpected(archives.error());
      if (std::find(archives->begin(), archives->end(), def.Source) == archives->end()) opCtx = shutdown;
    }

    // The executor rewrites the statement it runs (the dialect lowers its
    // WHERE text in place), so each run executes its own fresh parse of the
    // stored text and the scheduler's checked copy stays as it was.
    auto run = repl::Parse(def.Statement);
    if (!run) return std::unexpected(run.error());
    if (auto st = onlyInsertSelect(def, **run); !st) return std::unexpected(st.error());
    std::function<void()> restore = ex->SetOpContext(opCtx);
    auto res = ex->Exec(**run);
    restore();
    if (!res) return std::unexpected(res.error());
    return res->Affected;
  };
}

}  // namespace schedule
