// The inspection and administration operations of the database protocol:
// Diagnostics, Explain, Admin, MatchExplain, WatchHead and AttrTypes. Each
// resolves its table, asks the table (or the server) one question and answers
// with one text: a JSON document, an action's reply text, or a watch cursor.
// Every other operation goes to the next operations in line.
//
// The administrative actions themselves are the dispatchers handed in as
// AdminActions; without them every action is refused as unknown.
//
// Every method may be called from many threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/dbrpc/catalog.h"

namespace rovel::db {
class DB;
class ArchiveTable;
struct MaintainOptions;
}

namespace rovel::dbrpc {

class Server;

// The most arguments an Admin request may carry.
inline constexpr uint32_t kMaxAdminArgs = 1024;

struct AdminActions {
  // A mutable table's action, with the connection's DAEMON and ADMINISTRATOR flags.
  std::function<base::Result<std::string>(db::DB& table, std::string_view action,
                                          const std::vector<std::string>& args, bool privileged,
                                          bool administrator)>
      table;
  // An archive's action, with a copy of the server's maintenance options.
  std::function<base::Result<std::string>(db::ArchiveTable& archive, std::string_view action,
                                          const std::vector<std::string>& args, const db::MaintainOptions& options)>
      archive;
};

class InspectOps : public Operations {
 public:
  // next serves every other operation; null: bad request.
  InspectOps(std::shared_ptr<Catalog> cat, std::shared_ptr<Operations> next, AdminActions actions = {});

  // The server whose maintenance options an archive action receives (set
  // once, before serving); none: the defaults.
  void attach(std::weak_ptr<Server> server) { server_ = std::move(server); }

  std::string handle(Request& r) override;
  void streamed(Request& r, const FrameWriter& w) override;
  void connEnded(uint64_t conn) override;
  std::optional<std::string> txnTable(uint64_t id) override;
  void stopWatch(uint64_t conn, uint64_t id) override;
  void setProposeHook(ProposeFunc hook, bool wire) override;

 private:
  std::string diagnostics(Request& r);
  std::string explain(Request& r);
  std::string admin(Request& r);
  std::string matchExplain(Request& r);
  std::string watchHead(Request& r);
  std::string attrTypes(Request& r);

  std::shared_ptr<Catalog> cat_;
  std::shared_ptr<Operations> next_;
  AdminActions actions_;
  std::weak_ptr<Server> server_;
};

}  // namespace rovel::dbrpc
