// The archive writer: appends records one at a time to an archive table of
// the server over the database client, creating the archive on first use
// (categorical attributes GlobalJobId and JobqdName, zone attributes
// EnteredHistoryTime and CompletionDate), and answers whether the archive
// already holds a record. Records go in wire form when the server offers
// "archiveappendwire", else as old-syntax text; either way what the form
// cannot carry exactly is refused with an error wrapping oldad::ErrInexact,
// and a record nesting too deeply with the wire format's too-deep error.
// Refusals come back unwrapped, so callers test them by identity (the
// client's read-only error included).
//
// Thread safety: ensuring a table is serialised; appends and probes run
// concurrently, the client being safe for concurrent calls.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace rovel {
class Rovel;
}
namespace rovel::dbrpc {
class Client;
}

namespace historyimport {

class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual base::Status Append(const base::ContextPtr& ctx, std::string_view table,
                                            const rovel::Rovel& record) = 0;
  // Makes earlier appends durable before a cursor moves.
  [[nodiscard]] virtual base::Status Flush(const base::ContextPtr& ctx, std::string_view table) = 0;
  // Whether the table holds a record whose GlobalJobId is id.
  [[nodiscard]] virtual base::Result<bool> Has(const base::ContextPtr& ctx, std::string_view table,
                                               std::string_view id) = 0;
  // Whether the table holds a record for which constraint holds.
  [[nodiscard]] virtual base::Result<bool> HasMatch(const base::ContextPtr& ctx, std::string_view table,
                                                    std::string_view constraint) = 0;
};

class DBWriter final : public Writer {
 public:
  explicit DBWriter(std::shared_ptr<rovel::dbrpc::Client> client) : client_(std::move(client)) {}

  base::Status Append(const base::ContextPtr& ctx, std::string_view table, const rovel::Rovel& record) override;
  // Each append was answered by the server once durable: nothing to do.
  base::Status Flush(const base::ContextPtr&, std::string_view) override { return {}; }
  base::Result<bool> Has(const base::ContextPtr& ctx, std::string_view table, std::string_view id) override;
  base::Result<bool> HasMatch(const base::ContextPtr& ctx, std::string_view table,
                              std::string_view constraint) override;

 private:
  base::Status ensure(const base::ContextPtr& ctx, std::string_view table);

  const std::shared_ptr<rovel::dbrpc::Client> client_;
  std::mutex mu_;  // held while a table is ensured
  std::set<std::string, std::less<>> ensured_;
};

// The record without its private attributes (the record itself when it has
// none).
[[nodiscard]] std::shared_ptr<const rovel::Rovel> withoutPrivate(const std::shared_ptr<const rovel::Rovel>& record);

// The archive calls the writer makes.
[[nodiscard]] base::Result<std::vector<std::string>> listArchives(const std::shared_ptr<rovel::dbrpc::Client>& c,
                                                                  const base::ContextPtr& ctx);
[[nodiscard]] base::Status createArchive(const std::shared_ptr<rovel::dbrpc::Client>& c, const base::ContextPtr& ctx,
                                         std::string_view name);
[[nodiscard]] base::Status appendText(const std::shared_ptr<rovel::dbrpc::Client>& c, const base::ContextPtr& ctx,
                                      std::string_view name, std::string_view text);

}  // namespace historyimport
