// The administrative actions of one table: indexes, the hot attribute set,
// dictionary retraining, compaction and rewrites, the base schema, time
// travel, an archive's retention and rotation, truncation, the attributes
// sealed at rest and the backup key. `admin` serves a mutable table after its
// own authorization check; `archiveAdmin` serves an archive table whose action
// the caller has authorized. Each returns the reply text or an error whose
// text is the refusal; argument refusals change nothing.
//
// AdminOps serves the Admin operation over the protocol: it decodes the
// request, authorizes the action, resolves the table and runs the matching
// dispatcher. Every function may be called from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/collections/shard/options.h"
#include "rovel/dbrpc/authz.h"
#include "rovel/dbrpc/catalog.h"
#include "rovel/dbrpc/server/schema_ops.h"

namespace rovel::db {
class DB;
class ArchiveTable;
struct MaintainOptions;
}  // namespace rovel::db

namespace rovel::dbrpc {

class Server;

// The most arguments an Admin request may carry.
inline constexpr uint32_t kMaxAdminArgs = 1024;

// opts: the server's maintenance options; maintainMu: the lock of its
// maintenance passes, held by analyze for its whole pass.
base::Result<std::string> admin(db::DB& t, std::string_view action, const ArgList& args, const authz& a,
                                const db::MaintainOptions& opts, std::mutex& maintainMu);
base::Result<std::string> archiveAdmin(db::ArchiveTable& t, std::string_view action, const ArgList& args,
                                       const db::MaintainOptions& opts);

// maxSegments maxBytes [maxAgeAttr maxAgeSeconds] as a whole policy.
base::Result<collections::Retention> parseRetentionArgs(const ArgList& args);
// A byte count with an optional unit (KiB ... TiB, KB ... TB, any case).
base::Result<int64_t> parseByteSize(std::string_view text);
std::string retentionSummary(const collections::Retention& r);
// Adds the indexes and rebuilds the store's when they changed.
std::string addIndex(db::DB& t, std::string_view prefix, const ArgList& categorical, const ArgList& value);
// text, or text with a note of the segments whose indexes lag.
std::string archiveIndexMsg(db::ArchiveTable& t, std::string text);

// Serves Admin; every other operation goes to next (null: bad request).
class AdminOps : public Operations {
 public:
  AdminOps(std::shared_ptr<Catalog> cat, std::shared_ptr<Operations> next);

  // The server whose maintenance options and lock the actions use; until
  // then, default options and a lock of this object's own.
  void Bind(const std::shared_ptr<Server>& server);

  void streamed(Request& r, const FrameWriter& w) override { next_->streamed(r, w); }
  std::string handle(Request& r) override;
  void connEnded(uint64_t conn) override { next_->connEnded(conn); }
  std::optional<std::string> txnTable(uint64_t id) override { return next_->txnTable(id); }
  void stopWatch(uint64_t conn, uint64_t id) override { next_->stopWatch(conn, id); }
  bool runsShort(uint8_t code, std::string_view payload) override { return next_->runsShort(code, payload); }
  void setProposeHook(ProposeFunc hook, bool wire) override { next_->setProposeHook(std::move(hook), wire); }

 private:
  std::string serveAdmin(Request& r);

  std::shared_ptr<Catalog> cat_;
  std::shared_ptr<Operations> next_;
  std::mutex bindMu_;  // guards server_
  std::weak_ptr<Server> server_;
  std::mutex ownMaintainMu_;  // stands in for the server's maintenance lock before Bind
};

}  // namespace rovel::dbrpc
