/*
 * Carries a parsed statement from entry to the method that runs it. Exec opens the memory charge
 * for the outermost statement and hands over to execStatement, which lowers the dialect, settles
 * subqueries, applies the consensus check and then dispatches on the statement kind, in that
 * order. Read paths report what they keep through hold, holdRow and holdOrdering, which share the
 * charge in held; nested statements add to the same charge. Around this core sit thin forwards to
 * the RPC client under ctx(), the optional control callbacks, and the cached lookup that tells
 * archives from other names.
 */
#include "repl/exec/exec.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/memory_budget.h"
#include "repl/exec/archive_calls.h"
#include "repl/parse/sql.h"
#include "repl/exec/subquery.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/server/diag.h"
#include "rovel/dbrpc/server/diag_client.h"
#include "rovel/dbrpc/server/explain_client.h"
#include "rovel/dbrpc/server/query_stats.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/watchfeed/watchfeed.h"

namespace repl {

namespace dbrpc = rovel::dbrpc;

// Defaulted here and not in the header, where Watching is only forward-declared: destroying or
// moving the unique_ptr to it needs the complete type.
WatchStreamHandle::WatchStreamHandle() = default;
WatchStreamHandle::WatchStreamHandle(WatchStreamHandle&&) noexcept = default;
WatchStreamHandle& WatchStreamHandle::operator=(WatchStreamHandle&&) noexcept = default;
WatchStreamHandle::~WatchStreamHandle() = default;

// One statement's charge: a running total against the budget, drawn in
// batches so that a row costs a subtraction.
struct Executor::heldMemory {
  // The draw is given the address of its sibling account, so this struct stays in one place on the
  // heap behind held and is replaced whole, not moved.
  explicit heldMemory(base::MemoryBudget& budget) : account(budget, "query") { draw.SetAccount(&account); }
  // The rows charged are freed by now or soon after (with the result that
  // held them): glibc keeps that heap unless asked to return it.
  ~heldMemory() { base::TrimHeapAfter(account.Peak()); }
  base::MemoryAccount account;
  base::MemoryDraw draw;  // after the account: returns its bytes first
  std::string operation;  // what a refusal names; empty: "query"
  // Grows only when the budget accepts a charge and is not lowered while the statement runs;
  // HeldBytes reports it.
  int64_t taken = 0;     // bytes hold counted
  int64_t rowBytes = 0;  // bytes of the rows read, as they came
};

// Out of line because heldMemory, which held owns, is complete only in this file.
Executor::Executor() = default;
Executor::~Executor() = default;

std::unique_ptr<Executor> NewExecutor(std::shared_ptr<dbrpc::Client> client, std::string keyAttr, GenKeyFn genKey,
                                      ApplyBatchFn applyBatch, SourceFn resync, ArgReplyFn backup, ArgReplyFn verify,
                                      SyncCtlFn syncCtl, SchedCtlFn schedCtl, SourceFn retire, bool serverJoin,
                                      JoinPlacement placement, ndvSource attrNDV, int64_t linkMbps,
                                      int64_t maxInList) {
  auto e = std::make_unique<Executor>();
  e->c = std::move(client);
  e->keyAttr = keyAttr.empty() ? "Key" : std::move(keyAttr);
  // Shared, so that the default generator below, which captures a copy of the pointer, keeps the
  // counter alive even if the function outlives the executor.
  e->keyCounter = std::make_shared<std::atomic<uint64_t>>(0);
  if (genKey) {
    e->genKey = std::move(genKey);
  } else {
    // fetch_add returns the value before the addition, hence the + 1: a counter at 0 gives "row-1"
    // and moves to 1.
    e->genKey = [counter = e->keyCounter] { return "row-" + std::to_string(counter->fetch_add(1) + 1); };
    e->counterKeys = true;
  }
  e->applyBatch = std::move(applyBatch);
  e->resync = std::move(resync);
  e->backup = std::move(backup);
  e->verify = std::move(verify);
  e->syncCtl = std::move(syncCtl);
  e->schedCtl = std::move(schedCtl);
  e->retire = std::move(retire);
  e->serverJoin = serverJoin;
  e->placement = placement;
  e->attrNDV = std::move(attrNDV);
  e->linkMbps = linkMbps;
  e->maxInList = maxInList;
  return e;
}

std::unique_ptr<Executor> NewExecutor(std::shared_ptr<dbrpc::Client> client) {
  // The two trailing zeros mean "not set": linkCapacityMbps() then answers 500 and
  // maxInListValues() answers 1024.
  return NewExecutor(std::move(client), "", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     false, PlaceDecide, nullptr, 0, 0);
}

base::ContextPtr Executor::ctx() const { return opContext ? opContext : base::Context::Background(); }

// The returned function captures this, so it must run before the executor is destroyed. Nested
// settings are undone in reverse order: after setting A and then B, B's function puts A back, and
// A's puts back what stood before A.
std::function<void()> Executor::SetOpContext(base::ContextPtr next) {
  base::ContextPtr prev = std::move(opContext);
  opContext = std::move(next);
  return [this, prev = std::move(prev)] { opContext = prev; };
}

namespace {

// The store-side subquery arm as Exec offers a SELECT to it: nullopt when it did not
// answer and the subqueries are to be resolved here.
base::Result<std::optional<Result>> offerSubqueryStoreArm(Executor& e, Statement& s, bool textFormAllowed) {
  return e.trySubqueryStoreArm(s, textFormAllowed);
}

}  // namespace

base::Status Executor::resolveStatementSubqueries(Statement& s) {
  return walkStatements(&s, [this](Statement* x) { return resolveSubqueries(*x); });
}

base::Result<std::optional<Result>> Executor::execSubquerySelect(Statement& s) {
  // An engaged result is the finished answer. Whether this first try may use text-form rows is up
  // to storeArmTakesRenderedReply, which is off by default.
  VELMAR_ASSIGN_OR_RETURN(std::optional<Result> armed, offerSubqueryStoreArm(*this, s, storeArmTakesRenderedReply));
  if (armed) return armed;
  // Resolution rewrites the statement; the arm's second try needs it as it was.
  const std::string where = s.Where;
  const std::vector<Subquery> subs = s.Subqueries;
  base::Status st = resolveStatementSubqueries(s);
  // Success means the WHERE now holds the resolved subqueries; the empty optional tells
  // execStatement to go on and run the statement as an ordinary SELECT.
  if (st) return std::optional<Result>();
  // Only a key set past maxInListValues() earns a second try, for instance 1025 distinct keys
  // under the default of 1024. Another failure would not be cured by text-form rows and is
  // returned as it is.
  if (!base::Is(st.error(), ErrSubqueryKeySetTooLarge)) return std::unexpected(st.error());
  s.Where = where;
  s.Subqueries = subs;
  VELMAR_ASSIGN_OR_RETURN(armed, offerSubqueryStoreArm(*this, s, true));
  if (armed) return armed;
  // The store declined again, so the caller gets the key-set error from resolution, which st still
  // holds.
  return std::unexpected(st.error());
}

namespace {

// Statements that define tables, indexes or views. (A schedule belongs to the
// server it is made on, with or without a group.)
bool changesDefinitions(StmtKind k) {
  switch (k) {
    case StmtCreateTable:
    case StmtAlterTable:
    case StmtDropTable:
    case StmtCreateIndex:
    case StmtDropIndex:
    case StmtCreateView:
    case StmtDropView: return true;
    // A new kind of definition statement must be listed above; falling through to here lets it
    // pass the consensus check in execStatement and change a single member.
    default: return false;
  }
}

}  // namespace

base::Status Executor::holdRow(size_t rowBytes, std::string_view table) {
  if (!held) return {};
  // A row as read is kept as its bytes and as a record or cells, each with
  // headers and pointers around them.
  constexpr int64_t kRowOverhead = 160;
  // A row of 100 bytes is charged 160 + 3 * 100 = 460. If the budget refuses, the macro returns
  // before rowBytes grows, so rowBytes covers accepted rows only.
  VELMAR_TRY(hold(kRowOverhead + 3 * static_cast<int64_t>(rowBytes), table));
  held->rowBytes += static_cast<int64_t>(rowBytes);
  return {};
}

// Call it after the rows were charged through holdRow, since the DISTINCT part reads the rowBytes
// collected there. Fewer than two rows need no ordering or de-duplication and cost nothing.
base::Status Executor::holdOrdering(const Statement& s, size_t rows) {
  if (!held || rows < 2) return {};
  const auto n = static_cast<int64_t>(rows);
  // The two parts add up. For 1000 rows under two ORDER BY terms the first is 1000 * (2 *
  // sizeof(Value) + sizeof(size_t)); DISTINCT adds 64000 plus the bytes read. rowBytes runs over
  // the whole outermost statement, so in a UNION it includes the earlier branches.
  int64_t bytes = 0;
  // One key per term and row, and the order's index.
  if (!s.OrderBy.empty())
    bytes += n * (static_cast<int64_t>(s.OrderBy.size() * sizeof(rovel::Value)) + int64_t{sizeof(size_t)});
  // A text per row in the set, at most the bytes read, with a set entry each.
  if (s.Distinct) bytes += n * 64 + held->rowBytes;
  return hold(bytes, s.Table);
}

base::Status Executor::hold(int64_t bytes, std::string_view table) {
  if (!held || bytes <= 0) return {};
  // Must come before the caller allocates, so that a refusal stops the statement while the memory
  // is still unused.
  if (held->draw.Take(bytes)) {
    held->taken += bytes;
    return {};
  }
  // Without a holdingFor guard, a refusal on table jobs reads "query: holding the rows of jobs",
  // followed by the budget's own error. Refused() is read on this path alone, after Take said no.
  const std::string_view op = held->operation.empty() ? std::string_view("query") : held->operation;
  return std::unexpected(
      base::Error::Wrap(fmt::format("{}: holding the rows of {}", op, table), *held->draw.Refused()));
}

std::shared_ptr<void> Executor::holdingFor(std::string_view operation) {
  // A null guard does nothing when it is released, so an inner call neither replaces nor clears
  // the name set by the outer one.
  if (!held || !held->operation.empty()) return nullptr;
  held->operation = std::string(operation);
  heldMemory* h = held.get();
  // The shared_ptr owns nothing: its deleter clears the name and leaves h to held. The guard must
  // therefore be released before held is reset, or the deleter would write to freed memory.
  return std::shared_ptr<void>(h, [](void* p) { static_cast<heldMemory*>(p)->operation.clear(); });
}

int64_t Executor::HeldBytes() const { return held ? held->taken : 0; }

base::Result<Result> Executor::Exec(Statement& s) {
  // The outermost statement opens the charge; nested ones (UNION branches,
  // subqueries, EXPLAIN ANALYZE's run) add to it.
  if (execDepth == 0) {
    // The previous statement's charge is returned before the new one opens, so the two never count
    // against the budget together.
    held.reset();
    if (memoryBudget != nullptr) held = std::make_unique<heldMemory>(*memoryBudget);
  }
  // A guard and not a plain decrement, so that the depth is restored on every way out of
  // execStatement, including an exception.
  struct depth {
    int& n;
    explicit depth(int& d) : n(d) { ++n; }
    ~depth() { --n; }
  };
  // The lambda bounds the guard's life: by the check below the depth is back to its value at
  // entry, and 0 there means this was the outermost statement.
  base::Result<Result> r = [&] {
    depth d(execDepth);
    return execStatement(s);
  }();
  // On success the charge stays, because the returned result still holds the rows. A nested
  // failure leaves it alone too, as the enclosing statement may hold rows of its own under it.
  if (execDepth == 0 && !r) {
    held.reset();
    notArchives.clear();
  }
  return r;
}

base::Result<Result> Executor::execStatement(Statement& s) {
  // Comes first because the steps below read the WHERE texts in the record language.
  VELMAR_TRY(applyDialect(&s));
  // There are three cases. A lone SELECT with subqueries is offered to the store first. A set
  // operation is left alone here, since execSetOp resolves the subqueries branch by branch. Any
  // other statement has its own and its nested subqueries resolved now.
  if (s.Kind == StmtSelect && !s.IsSetOp() && !s.Subqueries.empty()) {
    VELMAR_ASSIGN_OR_RETURN(std::optional<Result> answered, execSubquerySelect(s));
    // Without an answer, s has been rewritten in place and goes on to the switch like a SELECT
    // that had no subqueries.
    if (answered) return std::move(*answered);
  } else if (!(s.Kind == StmtSelect && s.IsSetOp())) {
    VELMAR_TRY(resolveStatementSubqueries(s));
  }
  // The group carries record writes only; a definition sent on from here
  // would change the member this shell is connected to and no other.
  if (applyBatch && changesDefinitions(s.Kind))
    return std::unexpected(base::Errorf(
        "{} cannot be sent through the consensus group (-consistent): it would change one member only; the "
        "group carries INSERT ... VALUES, UPDATE and DELETE",
        StatementKindName(s)));
  // There is no default label; a kind not listed drops out of the switch to the same error that
  // WATCH gets.
  switch (s.Kind) {
    case StmtSelect:
      if (s.IsSetOp()) return execSetOp(s);
      return execSelect(s);
    case StmtWatch: return std::unexpected(ErrUnknownStatementKind);
    case StmtCreateTable: return execCreateTable(s);
    case StmtDropTable: return execDropTable(s);
    case StmtCreateIndex: return execCreateIndex(s);
    case StmtDropIndex: return execDropIndex(s);
    case StmtCreateView: return execCreateView(s);
    case StmtDropView: return execDropView(s);
    case StmtMatch: return execMatch(s);
    case StmtBegin: return execBegin();
    case StmtCommit: return execCommit();
    case StmtRollback: return execRollback();
    case StmtInsert:
      if (s.Source) return execInsertSelect(s);
      return execInsert(s);
    case StmtUpdate: return execUpdate(s);
    case StmtDelete: return execDelete(s);
    case StmtAlterTable: return execAlterTable(s);
    case StmtExplain: return execExplain(s);
    case StmtCreateSchedule:
    case StmtDropSchedule:
    case StmtAdoptSchedules: return execSchedule(s);
  }
  return std::unexpected(ErrUnknownStatementKind);
}

base::Result<std::unique_ptr<Statement>> Executor::ParseStatement(std::string_view text) const {
  return ParseIn(dialect, text);
}

base::Result<std::unique_ptr<Statement>> ParseIn(Dialect d, std::string_view text) {
  return d == DialectANSI ? ParseANSI(text) : Parse(text);
}

base::Result<Result> Executor::ExecString(std::string_view text) {
  VELMAR_ASSIGN_OR_RETURN(std::unique_ptr<Statement> s, ParseStatement(text));
  // Started after parsing, so Duration covers execution alone. A failed statement returns before
  // it is set.
  const auto start = std::chrono::steady_clock::now();
  VELMAR_ASSIGN_OR_RETURN(Result r, Exec(*s));
  r.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// ---- Control callbacks ----

base::Result<std::string> Executor::SyncControl(std::string_view action, std::string_view target,
                                                const std::vector<std::string>& args) {
  // The check comes before the call because calling an empty std::function throws
  // std::bad_function_call; here the session gets an ordinary error. Backup and Verify do the
  // same.
  if (!syncCtl) return std::unexpected(base::Error::New("sync control is not available in this session"));
  return syncCtl(action, target, args);
}

base::Result<std::string> Executor::Backup(std::string_view arg) {
  if (!backup) return std::unexpected(base::Error::New("on-demand backup is not available on this connection"));
  return backup(arg);
}

base::Result<std::string> Executor::Verify(std::string_view arg) {
  if (!verify) return std::unexpected(base::Error::New("snapshot verification is not available on this connection"));
  return verify(arg);
}

base::Status Executor::Resync(std::string_view source) {
  // The dedicated callback wins over sync control. The reply text of sync control is dropped, as a
  // Status has no room for it.
  if (resync) return resync(source);
  if (syncCtl) {
    VELMAR_TRY(syncCtl("resync", source, {}));
    return {};
  }
  return std::unexpected(base::Error::New("resync is not available in this session"));
}

base::Result<std::string> Executor::Retire(std::string_view source) {
  // Same precedence as Resync, but a reply can be passed on: the dedicated callback yields no text
  // and so gives an empty string, while sync control's reply is returned as it came.
  if (retire) {
    VELMAR_TRY(retire(source));
    return std::string();
  }
  if (syncCtl) return syncCtl("retire", source, {});
  return std::unexpected(base::Error::New("retire is not available in this session"));
}

// ---- Administrative operations ----

base::Result<dbrpc::Diagnostics> Executor::Diagnostics(std::string_view table) {
  return dbrpc::DiagnosticsTable(c, ctx(), table);
}
base::Result<dbrpc::Diagnostics> Executor::DiagnosticsBasic(std::string_view table) {
  return dbrpc::DiagnosticsBasicTable(c, ctx(), table);
}
base::Result<dbrpc::QueryStatsReport> Executor::QueryStats(std::string_view table) {
  return dbrpc::QueryStats(c, ctx(), table);
}
base::Result<dbrpc::QueryStatsReport> Executor::ResetQueryStats(std::string_view table) {
  return dbrpc::ResetQueryStats(c, ctx(), table);
}
base::Result<dbrpc::QueryExplain> Executor::Explain(std::string_view table, std::string_view constraint) {
  return dbrpc::ExplainTable(c, ctx(), table, constraint);
}
base::Result<std::string> Executor::Admin(std::string_view table, std::string_view action,
                                          const std::vector<std::string>& args) {
  return dbrpc::AdminTable(c, ctx(), table, action, args);
}
base::Result<std::vector<std::string>> Executor::ListViews() { return dbrpc::ListViews(c, ctx()); }
base::Result<std::vector<rovel::RovelPtr>> Executor::ViewRows(std::string_view view) {
  // Reads the view by name as a table is read, with no constraint, a limit of 0 and no AS OF
  // instant.
  return queryAdsAsOf(view, "", 0, "");
}
base::Result<std::vector<dbrpc::ExporterInfo>> Executor::ListExporters() { return dbrpc::ListExporters(c, ctx()); }
base::Result<dbrpc::ExporterLookup> Executor::Exporter(std::string_view name) {
  return dbrpc::GetExporter(c, ctx(), name);
}
base::Result<std::pair<int64_t, bool>> Executor::ExporterStateSize(std::string_view name) {
  VELMAR_ASSIGN_OR_RETURN(auto st, dbrpc::GetExporterState(c, ctx(), name));
  // The flag tells a stored state of length 0 from no state at all.
  return std::pair<int64_t, bool>(static_cast<int64_t>(st.State.size()), st.Found);
}
base::Result<WatchStreamHandle> Executor::WatchStream(std::string_view table, std::string_view cursor) {
  VELMAR_ASSIGN_OR_RETURN(auto w, rovel::watchfeed::Watch(ctx(), c, table, cursor));
  WatchStreamHandle h;
  // Copied out before the move below, after which w is null and can no longer be read through.
  h.Stop = w->Stop;
  h.Watch = std::move(w);
  return h;
}
base::Result<std::string> Executor::WatchHead(std::string_view table) {
  VELMAR_ASSIGN_OR_RETURN(auto head, dbrpc::WatchHead(c, ctx(), table));
  // An absent head becomes the empty string, so callers cannot tell it from a head that is present
  // but empty.
  return head.value_or(std::string());
}
base::Status Executor::ConvertTableToMemory(std::string_view table) {
  return dbrpc::ConvertTableToMemory(c, ctx(), table);
}
base::Status Executor::CreateTable(std::string_view table) { return dbrpc::CreateTable(c, ctx(), table); }
base::Status Executor::CreateTableInMemory(std::string_view table) {
  return dbrpc::CreateTableInMemory(c, ctx(), table);
}

base::Result<std::vector<std::string>> Executor::Tables() {
  VELMAR_ASSIGN_OR_RETURN(std::vector<std::string> names, dbrpc::Tables(c, ctx()));
  auto arch = ArchiveTables(c, ctx());
  // A failure to list archives does not fail the call: the mutable tables are returned alone.
  if (!arch) return names;
  // The server's own order first; exact comparison, as names are stored as written.
  std::set<std::string, std::less<>> seen(names.begin(), names.end());
  // Names already listed are skipped: with tables b, a and archives a, c the result is b, a, c.
  // insert copies the name, so moving it afterwards leaves seen intact.
  for (auto& a : *arch)
    if (seen.insert(a).second) names.push_back(std::move(a));
  return names;
}

// ---- Table lookups ----

bool Executor::isArchive(std::string_view name) {
  // Answers from memory once a list was fetched and the name is known on either side. A name in
  // neither set costs a request, since the archive may have been created after the last fetch.
  if (archivesOK && (archives.contains(name) || notArchives.contains(name))) return archives.contains(name);
  auto list = ArchiveTables(c, ctx());
  if (!list) return false;  // asked again next time
  archives = std::set<std::string, std::less<>>(list->begin(), list->end());
  archivesOK = true;
  // Keeps the two sets disjoint: a name once noted as no archive may appear in the fresh list.
  std::erase_if(notArchives, [&](const std::string& n) { return archives.contains(n); });
  // Emptied before the insert below, so the set never holds more than 4096 names; at the limit it
  // restarts with just the current one.
  if (notArchives.size() >= 4096) notArchives.clear();  // a session naming endless missing tables
  if (!archives.contains(name)) notArchives.emplace(name);
  return archives.contains(name);
}

bool Executor::tableExists(std::string_view name) {
  // Asked first because a remembered archive needs no request, whereas the table list is fetched
  // anew on each call that gets past here.
  if (isArchive(name)) return true;
  auto names = dbrpc::Tables(c, ctx());
  // False therefore also covers "could not be determined", not just a table known to be missing.
  if (!names) return false;
  return std::find(names->begin(), names->end(), name) != names->end();
}

}  // namespace repl
