/*
 * Writes history records to an archive table through the database client and asks whether a table
 * already holds a record. Append and the lookups first go through ensure, which creates a missing
 * table and remembers the name for the life of the writer. Append then sends binary records if the
 * server supports them and old-style text otherwise. Errors go back to the caller; nothing here
 * retries a failed append.
 */
#include "historyimport/writer.h"

#include <algorithm>

#include "base/format.h"
#include "oldad/oldad.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/db/archive_config.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/wire_writes.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace historyimport {

namespace dbrpc = rovel::dbrpc;

base::Result<std::vector<std::string>> listArchives(const std::shared_ptr<dbrpc::Client>& c,
                                                    const base::ContextPtr& ctx) {
  // Two kinds of failure are told apart: callCtx fails when no reply came, while a reply with a
  // status other than OK carries the server's own error in its body.
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, [](uint64_t id) { return dbrpc::req(id, dbrpc::op::ArchiveList); }));
  if (rep.status != dbrpc::kStatusOK) return std::unexpected(dbrpc::statusErr(rep.status, rep.body()));
  return dbrpc::decodeNameList(rep.body());
}

// The configuration matters only at creation: ensure leaves an existing archive with whatever
// settings it has.
base::Status createArchive(const std::shared_ptr<dbrpc::Client>& c, const base::ContextPtr& ctx,
                           std::string_view name) {
  rovel::db::ArchiveConfig cfg;
  cfg.CategoricalAttrs = {"GlobalJobId", "JobqdName"};
  cfg.ZoneAttrs = {"EnteredHistoryTime", "CompletionDate"};
  VELMAR_ASSIGN_OR_RETURN(std::string body, rovel::db::encodeConfig(cfg));
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, [&](uint64_t id) {
    std::string f = dbrpc::req(id, dbrpc::op::ArchiveCreate);
    dbrpc::putStr(f, name);
    dbrpc::putStr(f, body);
    return f;
  }));
  if (rep.status != dbrpc::kStatusOK) return std::unexpected(dbrpc::statusErr(rep.status, rep.body()));
  return {};
}

base::Status appendText(const std::shared_ptr<dbrpc::Client>& c, const base::ContextPtr& ctx, std::string_view name,
                        std::string_view text) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, [&](uint64_t id) {
    std::string f = dbrpc::req(id, dbrpc::op::ArchiveAppend);
    dbrpc::putStr(f, name);
    dbrpc::putStr(f, text);
    return f;
  }));
  if (rep.status != dbrpc::kStatusOK) return std::unexpected(dbrpc::statusErr(rep.status, rep.body()));
  return {};
}

// Returns the same pointer when there is nothing to remove, so the result may be the caller's own
// record and must not be modified; a copy is built only when a private attribute is present. A
// null record comes back as null.
std::shared_ptr<const rovel::Rovel> withoutPrivate(const std::shared_ptr<const rovel::Rovel>& record) {
  if (!record) return record;
  auto tree = record->AST();
  if (!tree) return record;
  bool any = false;
  for (const auto& a : tree->Attributes) any = any || (a && rovel::IsPrivateAttribute(a->Name));
  if (!any) return record;
  auto out = rovel::Rovel::New();
  for (const auto& a : tree->Attributes) {
    if (a && !rovel::IsPrivateAttribute(a->Name)) out->Insert(a->Name, a->Value);
  }
  return out;
}

// The lock is held across the server calls, so threads that need a new table at the same time wait
// for one check instead of each trying to create it. A failure leaves the name unrecorded, and the
// next call tries again.
base::Status DBWriter::ensure(const base::ContextPtr& ctx, std::string_view table) {
  std::lock_guard lock(mu_);
  if (ensured_.contains(table)) return {};
  auto has = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), table) != names.end();
  };
  VELMAR_ASSIGN_OR_RETURN(auto names, listArchives(client_, ctx));
  if (!has(names)) {
    if (auto st = createArchive(client_, ctx, table); !st) {
      // Another client may have made it meanwhile.
      auto again = listArchives(client_, ctx);
      // If the table exists now, losing the race counts as success. Otherwise the error from the
      // creation is returned, even when the second listing failed too, because it names the real
      // cause.
      if (!again || !has(*again)) return st;
    }
  }
  ensured_.emplace(table);
  return {};
}

base::Status DBWriter::Append(const base::ContextPtr& ctx, std::string_view table, const rovel::Rovel& record) {
  VELMAR_TRY(ensure(ctx, table));
  // Any answer other than Yes takes the text path.
  if (client_->Supports("archiveappendwire") == dbrpc::Support::Yes) {
    // shared_from_this needs the record to be owned by a shared_ptr already; one on the stack
    // would throw here.
    auto stripped = withoutPrivate(record.shared_from_this());
    auto tree = stripped->AST();
    // The checks look at the stripped record, so a private attribute that is not sent cannot cause
    // a refusal. They run before the send, so a refused record never reaches the server.
    if (tree) VELMAR_TRY(rovel::wire::CheckDepth(tree.get()));
    VELMAR_TRY(oldad::CheckNames(stripped.get(), true));
    return dbrpc::ArchiveAppendWire(client_, ctx, table, *stripped);
  }
  VELMAR_TRY(oldad::Check(&record, false));
  VELMAR_ASSIGN_OR_RETURN(std::string text, rovel::MarshalOld(record));
  return appendText(client_, ctx, table, text);
}

base::Result<bool> DBWriter::Has(const base::ContextPtr& ctx, std::string_view table, std::string_view id) {
  // Quote turns the id into a string literal, so a quotation mark inside it cannot end the
  // expression early.
  return HasMatch(ctx, table, "GlobalJobId == " + base::Quote(id));
}

base::Result<bool> DBWriter::HasMatch(const base::ContextPtr& ctx, std::string_view table,
                                      std::string_view constraint) {
  VELMAR_TRY(ensure(ctx, table));
  // One row is enough to answer the question, so the query asks for a single row and a single
  // attribute.
  VELMAR_ASSIGN_OR_RETURN(auto rows, dbrpc::QueryRawProject(client_, ctx, table, constraint, 1, {"GlobalJobId"}));
  return !rows.empty();
}

}  // namespace historyimport
