// Client calls of the catalogue and administration operations: create,
// convert, drop, truncate and list tables; define, drop, list and read
// exporters and keep each exporter's saved state; create, drop and list
// materialized views; and the administrative actions of a table, with the
// shortcuts for the attributes sealed at rest and the backup key. The calls
// without a table argument act on the table "ads".
//
// Each call sends one request and reads one reply. A reply shorter than the
// fields it announces fails with "dbrpc: short frame", and a list count that
// the bytes left cannot hold is a malformed reply: a cut answer is never
// taken for an empty one. The decoders of reply bodies are pure and take the
// peer's bytes as they came.
//
// Every call is safe from many threads at once on one Client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/dbrpc/catalog_types.h"
#include "rovel/dbrpc/client/client.h"

namespace rovel::dbrpc {

// A reply whose list count is negative or larger than its bytes can hold.
inline const base::Error ErrMalformedReply = base::Error::Sentinel("dbrpc: malformed reply");

struct ExporterInfo {
  std::string Name;
  std::string Kind;
  bool operator==(const ExporterInfo&) const = default;
};

// What GetExporter found; the strings are empty when Found is false.
struct ExporterLookup {
  std::string Name;
  std::string Kind;
  std::string Config;  // the plug-in's JSON configuration, empty when none
  bool Found = false;
};

// What GetExporterState found.
struct ExporterStateLookup {
  std::string State;
  bool Found = false;
};

// Decoders of a status-0 reply body (behind the reply head).
[[nodiscard]] base::Result<std::vector<std::string>> decodeNameList(reader body);
[[nodiscard]] base::Result<std::vector<ExporterInfo>> decodeExporterList(reader body);
[[nodiscard]] base::Result<std::string> decodeReplyText(reader body);
[[nodiscard]] base::Result<ExporterLookup> decodeExporterLookup(reader body);
[[nodiscard]] base::Result<ExporterStateLookup> decodeExporterState(reader body);
// Two hex digits per byte, either case.
[[nodiscard]] base::Result<std::string> decodeHexBytes(std::string_view text);

// The request forms: an exporter definition ("config" left out when empty;
// a configuration that is not JSON is refused) and a view definition.
[[nodiscard]] base::Result<std::string> encodeExporterDefText(std::string_view name, std::string_view kind,
                                                              std::string_view config);
[[nodiscard]] base::Result<std::string> encodeViewSpec(const ViewSpec& spec);

[[nodiscard]] base::Status CreateTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                       std::string_view name);
[[nodiscard]] base::Status CreateTableInMemory(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                               std::string_view name);
[[nodiscard]] base::Status ConvertTableToMemory(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                std::string_view name);
[[nodiscard]] base::Status DropTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                     std::string_view name);
// Tables and archive tables, in the server's order.
[[nodiscard]] base::Result<std::vector<std::string>> Tables(const std::shared_ptr<Client>& c,
                                                            const base::ContextPtr& ctx);

// An administrative action's reply text.
[[nodiscard]] base::Result<std::string> AdminTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                   std::string_view table, std::string_view action,
                                                   const std::vector<std::string>& args);
[[nodiscard]] inline base::Result<std::string> Admin(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                     std::string_view action,
                                                     const std::vector<std::string>& args) {
  return AdminTable(c, ctx, "ads", action, args);
}
[[nodiscard]] base::Result<std::string> TruncateTable(const std::shared_ptr<Client>& c,
                                                      const base::ContextPtr& ctx, std::string_view table);
[[nodiscard]] base::Result<std::string> SetEncryptedAttrs(const std::shared_ptr<Client>& c,
                                                          const base::ContextPtr& ctx, std::string_view table,
                                                          const std::vector<std::string>& attrs);
// The table's backup key as bytes.
[[nodiscard]] base::Result<std::string> BackupKeyTable(const std::shared_ptr<Client>& c,
                                                       const base::ContextPtr& ctx, std::string_view table);

[[nodiscard]] base::Status CreateExporter(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                          std::string_view name, std::string_view kind, std::string_view config);
[[nodiscard]] base::Status DropExporter(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                        std::string_view name);
[[nodiscard]] base::Result<std::vector<ExporterInfo>> ListExporters(const std::shared_ptr<Client>& c,
                                                                    const base::ContextPtr& ctx);
[[nodiscard]] base::Result<ExporterLookup> GetExporter(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                       std::string_view name);
[[nodiscard]] base::Status PutExporterState(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                            std::string_view name, std::string_view state);
[[nodiscard]] base::Result<ExporterStateLookup> GetExporterState(const std::shared_ptr<Client>& c,
                                                                 const base::ContextPtr& ctx, std::string_view name);

[[nodiscard]] base::Status CreateView(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                      std::string_view name, const ViewSpec& spec);
[[nodiscard]] base::Status DropView(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                    std::string_view name);
[[nodiscard]] base::Result<std::vector<std::string>> ListViews(const std::shared_ptr<Client>& c,
                                                               const base::ContextPtr& ctx);

}  // namespace rovel::dbrpc
