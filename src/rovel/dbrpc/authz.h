// Authorization levels and write gates: the checks every request passes before
// it may change or reveal anything, with their refusal texts. The rule tables
// are fixed at start and only read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rovel/dbrpc/catalog.h"
#include "rovel/dbrpc/frame.h"

namespace rovel::dbrpc {

// 1: ADMINISTRATOR or DAEMON; 2: DAEMON.
enum class authLevel : uint8_t { AdminOrDaemon = 1, Daemon = 2 };
std::string String(authLevel l);

struct authz {
  bool Privileged = false;     // DAEMON authorization
  bool Administrator = false;  // ADMINISTRATOR authorization

  // "<what> requires <level> authorization" unless the pair satisfies level.
  base::Status require(std::string_view what, authLevel level) const;
  // The operation rule's level; "<rule> has no authorization rule" for an unknown one.
  base::Status authorize(std::string_view rule) const;
  // The action's level (1 when it has no rule), naming it "admin action %q".
  base::Status authorizeAdmin(std::string_view action) const;
};

// The data-removing administrative actions.
bool adminRemovesData(std::string_view action);
// The operations the read-only connection gate refuses.
bool isMutating(uint8_t code);
// The refusal of the read-only connection gate.
std::string readOnlyConnRefusal(uint8_t code);
// "read-only table %q: <desc> not permitted" as an error reply.
std::string respTableReadOnly(uint64_t id, std::string_view table, std::string_view desc);

// What a request would write, worked out from its payload (a private copy).
struct WriteTarget {
  std::string table;
  std::string desc;
};
// txnTable names the table of a transaction id (nullopt: no such transaction).
std::optional<WriteTarget> tableWriteTarget(uint8_t code, reader payload, const authz& a,
                                            const std::function<std::optional<std::string>(uint64_t)>& txnTable);

// Table resolution.
enum class TableKind : uint8_t { None = 0, Table = 1, View = 2, Archive = 3 };
struct tableRef {
  TableKind kind = TableKind::None;
  std::shared_ptr<CatalogTable> db;           // Table, or a view's backing table
  std::shared_ptr<CatalogArchive> archive;    // Archive
};
tableRef resolveTable(Catalog& cat, std::string_view name);
// The reason an archive table cannot serve the operation.
std::string archiveRefusal(uint8_t code);
std::string respArchiveTable(uint64_t id, std::string_view name, std::string_view reason);
// A table or view, or the refusal written through w and nullopt.
std::optional<tableRef> tableRefOr(Catalog& cat, uint64_t id, uint8_t code, std::string_view name,
                                   const FrameWriter& w);

}  // namespace rovel::dbrpc
