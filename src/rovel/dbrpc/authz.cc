/*
 * Maps operation names, admin actions and operation codes to the right they need, and builds the
 * refusal text for a peer that lacks it. The level checks all end in require, which compares one
 * level with the two flags of authz. The write gates work on numeric codes: isMutating answers for
 * a whole connection, while tableWriteTarget takes the table out of the payload so that a caller
 * can test that one table. Name lookups go through resolveTable, and tableRefOr adds the error
 * reply when the name is of no use to the operation.
 */
#include "rovel/dbrpc/authz.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/format.h"

namespace rovel::dbrpc {
namespace {

// Each key doubles as the subject of the refusal, so a phrase works as well as an operation name:
// "resetting query statistics requires ADMINISTRATOR or DAEMON authorization". std::less<> lets
// find take a string_view without building a string.
const std::map<std::string, authLevel, std::less<>>& opAuthLevels() {
  static const std::map<std::string, authLevel, std::less<>> rules = {
      {"ConvertTableToMemory", authLevel::AdminOrDaemon},
      {"snapshot", authLevel::AdminOrDaemon},
      {"restore", authLevel::AdminOrDaemon},
      {"resetting query statistics", authLevel::AdminOrDaemon},
      {"CreateExporter", authLevel::Daemon},
      {"DropExporter", authLevel::Daemon},
      {"GetExporter", authLevel::Daemon},
      {"PutExporterState", authLevel::Daemon},
      {"GetExporterState", authLevel::Daemon},
  };
  return rules;
}

// Actions not listed need level 1, as the listed level-1 ones do, so only the
// level-2 actions are kept apart.
bool adminNeedsDaemon(std::string_view action) { return action == "encrypt.set" || action == "backup.key"; }

// The two lists below are separate parts of this one; 18, 39, 46, 47 and 50 stand here alone. A
// new write to a table needs an entry here and either one in those lists or its own case in
// tableWriteTarget, or one of the gates misses it.
constexpr uint8_t kMutating[] = {4,  5,  6,  7,  18, 19, 20, 29, 30, 33, 34, 36, 38, 39,
                                 40, 41, 44, 46, 47, 50, 85, 86, 87, 94, 95, 96, 97};
// These payloads start with a transaction id, so the table is known only through txnTable.
constexpr uint8_t kTxnWrites[] = {4, 5, 6, 7, 36, 44, 96, 97};
// These payloads start with the table name itself.
constexpr uint8_t kNamedWrites[] = {19, 20, 29, 30, 33, 34, 38, 40, 41, 85, 86, 87, 94, 95};

template <size_t N>
bool in(const uint8_t (&set)[N], uint8_t c) {
  return std::find(std::begin(set), std::end(set), c) != std::end(set);
}

}  // namespace

std::string String(authLevel l) {
  // A value outside the enumerators still prints: 7 gives "authLevel(7)".
  switch (static_cast<uint8_t>(l)) {
    case 1: return "ADMINISTRATOR or DAEMON";
    case 2: return "DAEMON";
    default: return fmt::format("authLevel({})", static_cast<unsigned>(l));
  }
}

base::Status authz::require(std::string_view what, authLevel level) const {
  // DAEMON satisfies both levels, ADMINISTRATOR only the first. An unknown level matches neither
  // test, so ok stays false and the call is refused.
  bool ok = false;
  if (level == authLevel::AdminOrDaemon) ok = Privileged || Administrator;
  if (level == authLevel::Daemon) ok = Privileged;
  if (ok) return {};
  return std::unexpected(base::Errorf("{} requires {} authorization", what, String(level)));
}

base::Status authz::authorize(std::string_view rule) const {
  const auto& rules = opAuthLevels();
  auto it = rules.find(rule);
  // An unlisted rule is refused even for a privileged peer, whereas authorizeAdmin lets an
  // unlisted action fall to level 1.
  if (it == rules.end()) return std::unexpected(base::Errorf("{} has no authorization rule", rule));
  return require(rule, it->second);
}

base::Status authz::authorizeAdmin(std::string_view action) const {
  return require("admin action " + base::Quote(action),
                 adminNeedsDaemon(action) ? authLevel::Daemon : authLevel::AdminOrDaemon);
}

bool adminRemovesData(std::string_view a) { return a == "rotate" || a == "truncate" || a == "retention.set"; }

bool isMutating(uint8_t code) { return in(kMutating, code); }

std::string readOnlyConnRefusal(uint8_t code) {
  return fmt::format("read-only connection: {} not permitted", OpName(code));
}

std::string respTableReadOnly(uint64_t id, std::string_view table, std::string_view desc) {
  return respErr(id, fmt::format("read-only table {}: {} not permitted", base::Quote(table), desc));
}

// nullopt means only that there is no table to test, not that the request is allowed: short
// payloads, unknown transactions and peers without the right end that way too.
std::optional<WriteTarget> tableWriteTarget(uint8_t code, reader r, const authz& a,
                                            const std::function<std::optional<std::string>(uint64_t)>& txnTable) {
  if (in(kTxnWrites, code)) {
    const uint64_t txn = r.u64();
    if (r.failed() || !txnTable) return std::nullopt;
    auto table = txnTable(txn);
    if (!table) return std::nullopt;
    return WriteTarget{std::move(*table), std::string(OpName(code))};
  }
  // Code 39 yields a target only for a peer that may convert. Another peer gets nullopt, so it can
  // be told of the missing right and not of the read-only table.
  if (in(kNamedWrites, code) || (code == 39 && a.authorize("ConvertTableToMemory"))) {
    std::string name = r.str();
    if (r.failed()) return std::nullopt;
    return WriteTarget{std::move(name), std::string(OpName(code))};
  }
  // The strings are read in payload order, table before action. For an administrator, "jobs" and
  // "truncate" give the target jobs; "jobs" and "compact" give nullopt, because compacting is not
  // among the data-removing actions.
  if (code == 18 && (a.Privileged || a.Administrator)) {
    std::string table = r.str();
    std::string action = r.str();
    if (r.failed() || !a.authorizeAdmin(action) || !adminRemovesData(action)) return std::nullopt;
    return WriteTarget{std::move(table), "admin action " + base::Quote(action)};
  }
  return std::nullopt;
}

// The first match wins, so a table hides a view or archive of the same name. A miss leaves kind
// None and both pointers null.
tableRef resolveTable(Catalog& cat, std::string_view name) {
  tableRef ref;
  if (auto t = cat.Table(name)) {
    ref.kind = TableKind::Table;
    ref.db = std::move(t);
  } else if (auto v = cat.ViewBacking(name)) {
    ref.kind = TableKind::View;
    ref.db = std::move(v);
  } else if (auto a = cat.ArchiveTable(name)) {
    ref.kind = TableKind::Archive;
    ref.archive = std::move(a);
  }
  return ref;
}

// Every code gets a text, even one an archive could serve, so call this only once the refusal is
// settled.
std::string archiveRefusal(uint8_t code) {
  switch (code) {
    case 10: return "Query is not served from an archive; use ArchiveQuery, which answers newest-first with the limit pushed down";
    case 11: return "matchmaking ranks live ads; an archive holds completed records";
    case 14: return "a secondary ordering is maintained over a mutable set; an archive has none";
    case 25: return "Snapshot is not available for an archive";
    case 35: return "QueryRaw is not served from an archive; use QueryRawProject, which does read one";
    case 43: return "an archive supersedes nothing, so there is no earlier version to read as of an instant";
    case 54: return "an archive has no key directory, so its rows have no storage keys to return";
    default: return fmt::format("{} is not served from an archive", OpName(code));
  }
}

std::string respArchiveTable(uint64_t id, std::string_view name, std::string_view reason) {
  return respErr(id, fmt::format("archive table {}: {}", base::Quote(name), reason));
}

// After nullopt the reply has already gone through w, so the caller must not write another for the
// same id.
std::optional<tableRef> tableRefOr(Catalog& cat, uint64_t id, uint8_t code, std::string_view name,
                                   const FrameWriter& w) {
  tableRef ref = resolveTable(cat, name);
  if (ref.kind == TableKind::Table || ref.kind == TableKind::View) return ref;
  if (ref.kind == TableKind::Archive)
    w(respArchiveTable(id, name, archiveRefusal(code)));
  else
    w(respErr(id, fmt::format("no such table: {}", name)));
  return std::nullopt;
}

}  // namespace rovel::dbrpc
