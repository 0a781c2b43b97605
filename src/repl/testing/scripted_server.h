// A test-only database peer for the executor: a real protocol server over
// in-memory tables whose operations a test can script. Every request is recorded
// (operation and payload) before it is served; an operation the test refuses is
// answered with status -4 ("dbrpc: bad request"), as a server without the operation
// answers; an operation the test scripts is answered by the test's function; every
// other operation is served by the real read, inspection and transaction operations.
//
// The script may be changed while clients are connected; it is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rovel/dbrpc/catalog.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/features.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/server/server.h"

namespace rovel::db {
class DB;
}
namespace rovel::dbrpc {
class MapCatalog;
}

namespace repl::testing {

namespace dbrpc = rovel::dbrpc;

struct Recorded {
  dbrpc::op Op{};
  std::string Payload;  // the request's bytes behind the head
};

// Writes the whole answer of one request (single reply or stream frames).
using ScriptFn = std::function<void(dbrpc::Request& r, const dbrpc::FrameWriter& w)>;

// A reply with a list of names, as the server's listing operations send it.
ScriptFn NameListReply(std::vector<std::string> names);

class ScriptedOps final : public dbrpc::Operations {
 public:
  explicit ScriptedOps(std::shared_ptr<dbrpc::Operations> next) : next_(std::move(next)) {}

  void Refuse(dbrpc::op o);
  void Answer(dbrpc::op o, ScriptFn fn);
  // Serves o again as the real server does.
  void Serve(dbrpc::op o);
  // Runs fn each time the real server has answered a single-reply o, before
  // the reply leaves and the connection's next request is read (none: no more).
  void AfterServed(dbrpc::op o, std::function<void()> fn);

  std::vector<Recorded> Requests();
  // The recorded requests of one operation, in arrival order.
  std::vector<Recorded> RequestsOf(dbrpc::op o);
  void ClearRequests();

  void streamed(dbrpc::Request& r, const dbrpc::FrameWriter& w) override;
  std::string handle(dbrpc::Request& r) override;
  void connEnded(uint64_t conn) override { next_->connEnded(conn); }
  std::optional<std::string> txnTable(uint64_t id) override { return next_->txnTable(id); }
  void stopWatch(uint64_t conn, uint64_t id) override { next_->stopWatch(conn, id); }
  bool runsShort(uint8_t code, std::string_view payload) override { return next_->runsShort(code, payload); }

 private:
  // Records the request; the scripted answer when there is one.
  std::optional<ScriptFn> take(const dbrpc::Request& r, bool& refused);

  std::shared_ptr<dbrpc::Operations> next_;
  std::mutex mu_;  // guards everything below
  std::set<uint8_t> refused_;
  std::map<uint8_t, ScriptFn> answers_;
  std::map<uint8_t, std::function<void()>> after_;
  std::vector<Recorded> log_;
};

// The peer: tables held in memory, connections on socket pairs. Stops serving and
// joins its threads when destroyed.
class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // A table; "ads" exists from the start.
  std::shared_ptr<rovel::db::DB> AddTable(const std::string& name);
  std::shared_ptr<rovel::db::DB> Table(std::string_view name);
  // Stores the bracketed record text under key; false when it does not parse or store.
  bool Put(std::string_view table, std::string_view key, std::string_view text);

  // A client; features null: the server's own advertised list; otherwise the list
  // the peer is taken to advertise. An administrator's connection may run the
  // administration actions.
  std::shared_ptr<dbrpc::Client> Connect(const std::vector<dbrpc::Feature>* features = nullptr,
                                         bool administrator = false);

  // A client of a DAEMON-level connection (which may also read exporter
  // definitions and state), with the server's own feature list.
  std::shared_ptr<dbrpc::Client> ConnectDaemon();

  ScriptedOps& Ops() { return *ops_; }

 private:
  std::shared_ptr<dbrpc::Client> connectWith(const std::vector<dbrpc::Feature>* features,
                                             const dbrpc::ServeOptions& opts);

  std::shared_ptr<dbrpc::MapCatalog> cat_;
  std::shared_ptr<ScriptedOps> ops_;
  std::shared_ptr<dbrpc::Server> server_;
  std::vector<std::shared_ptr<dbrpc::Client>> clients_;
  std::vector<std::thread> serving_;
};

}  // namespace repl::testing
