// The SQL executor: an `Executor` runs parsed statements against one database
// server through one RPC client and returns a `Result`. It decides, statement by
// statement, what the server does and what is done here, falling back to older
// operations when the server refuses a newer one.
//
// Threads: an executor runs one statement at a time and holds no lock; its
// memories (archive list, top-k ordering attributes), its transaction state, its
// explain trace and its operation context belong to the statement being run, so a
// caller must not run two statements on one executor at once. The default key
// generator's counter is the one field safe from several threads. The RPC client
// underneath may be shared.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ansi/lower.h"
#include "arrowtype/decision.h"
#include "repl/exec/agg/aggfuncs.h"
#include "repl/exec/explain_trace.h"
#include "repl/exec/keyread.h"
#include "repl/exec/result.h"
#include "repl/parse/statement.h"
#include "rovel/value.h"

namespace rovel::dbrpc {
class Client;
class Tx;
struct StreamCall;
struct Diagnostics;
struct QueryStatsReport;
struct QueryExplain;
struct ExporterInfo;
struct ExporterLookup;
struct ExporterStateLookup;
}  // namespace rovel::dbrpc

namespace rovel::watchfeed {
class Watching;
}

namespace base {
class MemoryBudget;
}

namespace rovel::collections {
struct MatchExplain;
}

namespace rovel::db {
struct JoinSpec;
}

namespace repl {

class AggCalls;
class JoinCalls;
using rovel::db::JoinSpec;
struct joinPlan;
struct joinSide;
struct joinStep;
struct joinTuple;
struct joinPlacementDecision;
struct keyBatchDecision;
struct subPlan;

enum JoinPlacement : int { PlaceDecide = 0, PlaceStore = 1, PlaceClient = 2 };
enum Dialect : int { DialectRovel = 0, DialectANSI = 1 };
// The dialect a name chooses: blank or "rovel" (any case, blanks around) is the
// record language, "sql" and "ansi" the ANSI dialect.
[[nodiscard]] base::Result<Dialect> ParseDialect(std::string_view text);
// "ansi" for the ANSI dialect, "rovel" for every other value.
std::string String(Dialect d);
// Parses one statement as dialect d reads its WHERE texts.
[[nodiscard]] base::Result<std::unique_ptr<Statement>> ParseIn(Dialect d, std::string_view text);

// One buffered write of a client-side transaction.
enum WriteKind : int { WriteNew = 0, WriteSet = 1, WriteDestroy = 2 };
struct WriteOp {
  WriteKind Kind = WriteNew;
  std::string Key;
  std::string Name;   // WriteSet only
  std::string Value;  // WriteNew: old-syntax record text; WriteSet: expression text
};

// One schedule-control request.
struct ScheduleRequest {
  std::string Action;  // "create", "drop", "adopt"
  std::string Name;
  int64_t Every = 0;  // seconds
  std::string EveryText;
  std::string Statement;
  std::string Dialect;  // "ansi" or "rovel" for create, else empty
};

// The distinct-value estimate of one attribute, as an index reports it.
struct NDVEstimate {
  uint64_t Distinct = 0;
  std::string Accuracy;  // "exact", "estimate", "bound", "none"
  std::string Err;       // "none", "low", "high", "either"
  uint64_t Exceptions = 0;
  std::string Source;
};
using ndvSource = std::function<std::pair<NDVEstimate, bool>(std::string_view table, std::string_view attr)>;

using GenKeyFn = std::function<std::string()>;
// Hands writes to the consensus group: every one of them is for table (empty:
// the applying node's default table), never for any other.
using ApplyBatchFn = std::function<base::Status(std::string_view table, const std::vector<WriteOp>&)>;
using SourceFn = std::function<base::Status(std::string_view source)>;
using ArgReplyFn = std::function<base::Result<std::string>(std::string_view arg)>;
using SyncCtlFn = std::function<base::Result<std::string>(std::string_view action, std::string_view target,
                                                          const std::vector<std::string>& args)>;
using SchedCtlFn = std::function<base::Result<std::string>(const ScheduleRequest&)>;

// A live watch opened by WatchStream: the events arrive on Watch->Events; Stop
// ends the watch on the server.
struct WatchStreamHandle {
  std::unique_ptr<rovel::watchfeed::Watching> Watch;
  std::function<void()> Stop;
  WatchStreamHandle();
  WatchStreamHandle(WatchStreamHandle&&) noexcept;
  WatchStreamHandle& operator=(WatchStreamHandle&&) noexcept;
  ~WatchStreamHandle();
};

// Fixed texts the executor answers with.
inline const base::Error ErrUnknownStatementKind = base::Error::Sentinel("unknown statement kind");

class Executor {
 public:
  // Use NewExecutor.
  Executor();
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs one parsed statement. The statement may be changed in place.
  [[nodiscard]] base::Result<Result> Exec(Statement& s);
  // Exec's dispatch, under the statement's memory charge.
  [[nodiscard]] base::Result<Result> execStatement(Statement& s);
  // Parses and runs the text; Duration is the time Exec took.
  [[nodiscard]] base::Result<Result> ExecString(std::string_view text);
  // Parses one statement as this session's dialect reads it, so that a line
  // typed, piped or given with -e is read alike.
  [[nodiscard]] base::Result<std::unique_ptr<Statement>> ParseStatement(std::string_view text) const;

  // Sets the context every RPC call runs under; the returned function puts back
  // the one that was there before.
  std::function<void()> SetOpContext(base::ContextPtr ctx);
  void SetDialect(Dialect d) { dialect = d; }

  int64_t maxInListValues() const { return maxInList > 0 ? maxInList : 1024; }
  int64_t linkCapacityMbps() const { return linkMbps >= 1 ? linkMbps : 500; }

  // Control callbacks.
  [[nodiscard]] base::Result<std::string> SyncControl(std::string_view action, std::string_view target,
                                                      const std::vector<std::string>& args);
  [[nodiscard]] base::Result<std::string> Backup(std::string_view arg);
  [[nodiscard]] base::Result<std::string> Verify(std::string_view arg);
  [[nodiscard]] base::Status Resync(std::string_view source);
  [[nodiscard]] base::Result<std::string> Retire(std::string_view source);
  bool HasSyncControl() const { return static_cast<bool>(syncCtl); }
  bool InTransaction() const { return txActive; }

  // Administrative operations: one RPC call each, the result unchanged.
  [[nodiscard]] base::Result<rovel::dbrpc::Diagnostics> Diagnostics(std::string_view table);
  [[nodiscard]] base::Result<rovel::dbrpc::Diagnostics> DiagnosticsBasic(std::string_view table);
  [[nodiscard]] base::Result<rovel::dbrpc::QueryStatsReport> QueryStats(std::string_view table);
  [[nodiscard]] base::Result<rovel::dbrpc::QueryStatsReport> ResetQueryStats(std::string_view table);
  [[nodiscard]] base::Result<rovel::dbrpc::QueryExplain> Explain(std::string_view table,
                                                                 std::string_view constraint);
  [[nodiscard]] base::Result<std::string> Admin(std::string_view table, std::string_view action,
                                                const std::vector<std::string>& args);
  [[nodiscard]] base::Result<std::vector<std::string>> ListViews();
  [[nodiscard]] base::Result<std::vector<rovel::RovelPtr>> ViewRows(std::string_view view);
  [[nodiscard]] base::Result<std::vector<rovel::dbrpc::ExporterInfo>> ListExporters();
  [[nodiscard]] base::Result<rovel::dbrpc::ExporterLookup> Exporter(std::string_view name);
  // The stored state's length and whether there is any.
  [[nodiscard]] base::Result<std::pair<int64_t, bool>> ExporterStateSize(std::string_view name);
  [[nodiscard]] base::Result<WatchStreamHandle> WatchStream(std::string_view table, std::string_view cursor);
  // Empty when the table's head is empty.
  [[nodiscard]] base::Result<std::string> WatchHead(std::string_view table);
  [[nodiscard]] base::Status ConvertTableToMemory(std::string_view table);
  [[nodiscard]] base::Status CreateTable(std::string_view table);
  [[nodiscard]] base::Status CreateTableInMemory(std::string_view table);
  // Mutable tables in the server's order, then the archive tables not among them.
  [[nodiscard]] base::Result<std::vector<std::string>> Tables();

  // Table lookups.
  bool isArchive(std::string_view name);
  bool tableExists(std::string_view name);

  // ---- Arrow output and dialect ----
  // Writes the result of a SELECT as one Arrow IPC stream; nothing reaches output
  // before the whole batch is ready.
  [[nodiscard]] base::Status WriteArrow(std::ostream& output, const Statement& s, const Result& r);
  // The column decisions measured from a sample of the table's records.
  [[nodiscard]] base::Result<std::vector<arrowtype::Decision>> tableDecisions(std::string_view table);
  // The decisions of one profile request, its error unwrapped (shared by the
  // Arrow output and the ANSI dialect, which word their failures apart).
  [[nodiscard]] base::Result<std::vector<arrowtype::Decision>> measuredDecisions(std::string_view table);
  // Reads the statement's WHERE texts as ANSI SQL when that dialect is set: every
  // lowered text replaces its record-language form in place.
  [[nodiscard]] base::Status applyDialect(Statement* s);
  // The record-language constraint of an ANSI predicate on a table.
  [[nodiscard]] base::Result<std::string> lowerPredicate(std::string_view table, std::string_view text);
  // The predicate lowerer; empty: ansi::Lower. Tests put a recorder here.
  std::function<base::Result<std::string>(std::string_view text, const ansi::ColumnLookup& columns)> lowerer;

  // ---- Definitions ----
  [[nodiscard]] base::Result<Result> execCreateTable(const Statement& s);
  [[nodiscard]] base::Result<Result> execDropTable(const Statement& s);
  [[nodiscard]] base::Result<Result> execCreateIndex(const Statement& s);
  [[nodiscard]] base::Result<Result> execDropIndex(const Statement& s);
  [[nodiscard]] base::Result<Result> execCreateView(const Statement& s);
  [[nodiscard]] base::Result<Result> execDropView(const Statement& s);
  // The primary-key step of CREATE TABLE: declares the given key on a table
  // without one, and refuses to change a different declared key.
  [[nodiscard]] base::Status applyPrimaryKey(const Statement& s);

  // ---- INSERT ... SELECT and ALTER TABLE ----
  // Stores a grouped summary of one table into another in one server request,
  // after every check below; applied at once, also inside a transaction.
  [[nodiscard]] base::Result<Result> execInsertSelect(const Statement& s);
  // ADD PRIMARY KEY or DROP PRIMARY KEY on an existing table.
  [[nodiscard]] base::Result<Result> execAlterTable(const Statement& s);
  // COUNT(*) of a table through the server, asked anew on every call.
  [[nodiscard]] base::Result<int64_t> rowCount(std::string_view table);

  // ---- Schedules ----
  // CREATE SCHEDULE, DROP SCHEDULE and ADOPT SCHEDULES: one request each to the
  // schedule-control callback, whose reply becomes the note. Refused without a
  // callback and inside a transaction.
  [[nodiscard]] base::Result<Result> execSchedule(const Statement& s);

  // ---- Transactions and writes ----
  [[nodiscard]] base::Result<Result> execBegin();
  [[nodiscard]] base::Result<Result> execCommit();
  [[nodiscard]] base::Result<Result> execRollback();
  // The one entry point of every write: applies the writes to the table now
  // (all or nothing), or stages them in the open transaction. A transaction
  // begun beside the statement's reads (beginBeside) carries the writes
  // where one is given; commit takes it.
  [[nodiscard]] base::Status commit(std::string_view table, const std::vector<WriteOp>& writes,
                                    std::optional<rovel::dbrpc::StreamCall>* begun = nullptr);
  // A write by key outside a transaction sends its Begin before the key read
  // that finds its keys, so that the Begin's round trip is the read's: none where
  // the writes would not go through a transaction of their own, or the Begin
  // could not be sent (commit begins one itself then).
  std::optional<rovel::dbrpc::StreamCall> beginBeside(std::string_view table);
  // Ends a transaction begun beside reads whose statement wrote nothing.
  void dropBegun(std::optional<rovel::dbrpc::StreamCall>& begun);
  // Adds writes to the open transaction (called by commit only).
  [[nodiscard]] base::Status stage(std::string_view table, const std::vector<WriteOp>& writes);
  // On the consensus path: refuses a table the connected server does not hold
  // as a mutable table (missing, a view, an archive).
  [[nodiscard]] base::Status consensusTarget(std::string_view table);
  // Clears every field of the open transaction together.
  void resetTxn();
  [[nodiscard]] base::Result<Result> execInsert(Statement& s);
  [[nodiscard]] base::Result<Result> execUpdate(const Statement& s);
  [[nodiscard]] base::Result<Result> execDelete(const Statement& s);
  // The keys of the records an UPDATE or DELETE touches: through the open
  // server transaction when it is on that table, else the committed state.
  [[nodiscard]] base::Result<std::vector<std::string>> matchedKeys(std::string_view table, std::string_view where);
  // The row keys s's WHERE matches: read by key where a point SELECT would
  // be, else as matchedKeys finds them.
  [[nodiscard]] base::Result<std::vector<std::string>> matchedKeysOf(const Statement& s);

  // ---- SELECT read path ----
  [[nodiscard]] base::Result<Result> execSelect(Statement& s);
  // DISTINCT, ORDER BY and LIMIT over the fetched records, then the rows.
  [[nodiscard]] base::Result<Result> finishSelect(const Statement& s, std::vector<rovel::RovelPtr> records);
  [[nodiscard]] base::Result<std::vector<rovel::RovelPtr>> queryAdsAsOf(std::string_view table,
                                                                        std::string_view where, int64_t limit,
                                                                        std::string_view asOf);
  [[nodiscard]] base::Result<std::vector<rovel::RovelPtr>> queryAdsProjected(
      std::string_view table, std::string_view where, const std::vector<std::string>& attrs, int64_t limit);
  // The text forms the wire reads fall back to: whole records of the committed
  // table, and the projected records (with references, or without where the
  // server cannot send them).
  [[nodiscard]] base::Result<std::vector<rovel::RovelPtr>> queryAdsText(std::string_view table,
                                                                        std::string_view where, int64_t limit);
  [[nodiscard]] base::Result<std::vector<rovel::RovelPtr>> queryAdsProjectedText(
      std::string_view table, std::string_view where, const std::vector<std::string>& attrs, int64_t limit);
  // The projected read with scan counters; nullopt when the server has no such read.
  [[nodiscard]] base::Result<std::optional<std::vector<rovel::RovelPtr>>> queryAdsProjectedStats(
      std::string_view table, std::string_view where, const std::vector<std::string>& attrs, int64_t limit);
  // The records a client-side pass reads; under EXPLAIN ANALYZE also the fetch
  // time and row count of the trace.
  [[nodiscard]] base::Result<std::vector<rovel::RovelPtr>> queryAdsForClientScan(const Statement& s);
  // A plain SELECT (its columns or *) rendered from the wire rows without a record
  // per row; nullopt when the statement or the server needs the record path.
  [[nodiscard]] base::Result<std::optional<Result>> selectWireCells(const Statement& s, int64_t readLimit);
  // The same for the projections read as old-syntax text rows, and for * read as
  // bracketed record texts.
  [[nodiscard]] base::Result<std::optional<Result>> selectTextCells(const Statement& s, int64_t readLimit);
  [[nodiscard]] base::Result<std::optional<Result>> selectTextStar(const Statement& s, int64_t readLimit);
  [[nodiscard]] base::Result<std::vector<rovel::RovelPtr>> queryAdsWire(std::string_view table,
                                                                        std::string_view where,
                                                                        const std::vector<std::string>& attrs,
                                                                        int64_t limit);
  std::optional<std::vector<std::string>> projectionAttrs(const Statement& s);
  std::optional<std::vector<std::string>> scanAttrs(const Statement& s);
  bool txReads(std::string_view table) const;
  bool wireEligible(std::string_view table);
  // ---- Point SELECT by key (keyread.h) ----
  // Empty when the statement has the key read's shape (its text then in *text,
  // and in *further the whole WHERE when it holds further conjuncts), else why
  // it has not.
  std::string keyReadShapeWhy(const Statement& s, std::string* text, rovel::ast::ExprPtr* further = nullptr);
  // Brings the table's proof up to the table's present cursor through its watch.
  // A proof at no cursor yet is first asked of the server, which keeps one, and
  // so is a small one that is behind (serverCatchUp).
  [[nodiscard]] base::Status advanceKeyProof(std::string_view table, keyProof& p);
  // Replaces a small proof that is behind by the server's, brought to the head
  // in one request where following the watch takes a subscription and its
  // catch-up; false, p unchanged, when it is not small or the server gave none.
  // asked: the proof's request already sent (its reply is taken here).
  bool serverCatchUp(std::string_view table, keyProof& p, const rovel::dbrpc::StreamCall* asked = nullptr);
  // Whether serverCatchUp would ask the server for p.
  bool serverCatchUpApplies(const keyProof& p) const;
  // Whether a statement of the key read's shape would read by key now, with the
  // keys it would read, else why not. Brings the proof to the table's head.
  bool keyReadPlan(const Statement& s, std::vector<std::string>* keys, std::string* why);
  // The matching records read by key, or nullopt (with why, when given) where
  // the answer might differ from the scan's and the SELECT must scan.
  [[nodiscard]] base::Result<std::optional<std::vector<rovel::RovelPtr>>> readByKey(const Statement& s,
                                                                                     std::string* why);

  // ---- Top-k ----
  struct TopKPlan {
    std::vector<std::string> Project;
    std::string OrderAttr;
    bool Desc = false;
  };
  std::optional<TopKPlan> topKPlan(const Statement& s);
  bool numericOrderCol(std::string_view table, std::string_view attr);
  [[nodiscard]] base::Result<std::vector<std::string>> topKRows(std::string_view table, std::string_view constraint,
                                                                const std::vector<std::string>& project, bool desc,
                                                                std::string_view orderAttr, int64_t limit);

  // ORDER BY under LIMIT k: the server's top-k by the first term gives a bound
  // on it, and the statement runs over only the records not worse than the
  // bound on that term, ordered and cut here as any SELECT is. One ascending
  // term whose k server rows all hold exactly compared numbers is answered by
  // those rows. nullopt where it does not apply, or where the server or the
  // bounded read came back with fewer than k rows (the statement then runs
  // unbounded).
  [[nodiscard]] base::Result<std::optional<Result>> tryTopKBound(Statement& s);
  // Whether tryTopKBound would ask the server for the bound.
  bool topKBoundPlan(const Statement& s);
  // The condition that keeps the records not worse than bound on attr, or empty.
  static std::string topKBoundWhere(std::string_view attr, bool desc, const rovel::Value& bound);
  // Descending over the whole table: when no record's attr is anything but a
  // number (a count the server answers from attr's index), the bounded read
  // is the records at or above bound, read through the index. nullopt where
  // that is not shown, or the table changed between the count and the read.
  // before: the head asked beside the top-k, none to ask it here.
  using HeadAnswer = base::Result<std::optional<std::string>>;
  [[nodiscard]] base::Result<std::optional<Result>> topKNumbersOnly(Statement& s, const rovel::Value& bound,
                                                                    std::optional<HeadAnswer> before);
  // s run with where as its WHERE, as the bounded read of a top-k (no second
  // bound); s's own WHERE back after.
  [[nodiscard]] base::Result<Result> boundedSelect(Statement& s, std::string where);

  // ---- Windows ----
  // A SELECT over one table with ranking windows: every matching record fetched,
  // ranked here, filtered by QUALIFY, then ordered and limited.
  [[nodiscard]] base::Result<Result> execSelectWindow(const Statement& s);

  // ---- Joins ----
  // A SELECT with JOIN clauses: planned, placed, paired in the store or here,
  // then aggregated or ordered, limited and rendered.
  [[nodiscard]] base::Result<Result> execJoin(Statement& s);
  // Fetches the sides left to right and pairs them here; the joined records in
  // row order.
  [[nodiscard]] base::Result<std::vector<rovel::RovelPtr>> runJoinPipeline(const Statement& s,
                                                                           const joinPlan& plan);
  // One side's records, read through AS OF or the open transaction when either
  // applies, else projected; refused past the per-side cap.
  [[nodiscard]] base::Result<std::vector<rovel::RovelPtr>> fetchJoinSide(
      const Statement& s, std::string_view table, std::string_view alias, std::string_view where,
      const std::optional<std::vector<std::string>>& project);
  // Aggregates the joined records, or applies DISTINCT, ORDER BY and LIMIT and
  // renders them.
  [[nodiscard]] base::Result<Result> finishJoin(const Statement& s, const joinPlan& plan,
                                                std::vector<rovel::RovelPtr> records);
  [[nodiscard]] base::Result<Result> renderJoinRows(const Statement& s, const joinPlan& plan,
                                                    const std::vector<rovel::RovelPtr>& records);
  // Whether the store pairs the rows of a join without aggregates.
  joinPlacementDecision placeJoin(const Statement& s, const joinPlan& plan);
  // Whether the next side's scan is narrowed to the keys of the rows so far.
  keyBatchDecision decideKeyBatch(const joinStep& step, const std::vector<joinTuple>& rows, const joinSide& side);
  // The distinct-value reading of the step's key: the state, the count used as a
  // denominator, and the estimate as the source gave it.
  std::tuple<int, double, NDVEstimate> rightKeyNDV(const joinStep& step, const joinSide& side);
  std::string describeKeyNDV(const joinStep& step, const joinSide& side);
  // The store's join calls; null: the stand-in over c.
  std::shared_ptr<JoinCalls> joinOps;
  // joinOps, or the stand-in made on first use.
  JoinCalls& joins();
  // Joined rows from the store; nullopt when the store declined.
  [[nodiscard]] base::Result<std::optional<std::vector<rovel::RovelPtr>>> joinServerSide(const Statement& s,
                                                                                          const joinPlan& plan);
  [[nodiscard]] base::Result<std::optional<std::vector<rovel::RovelPtr>>> joinWireRows(const JoinSpec& spec);
  [[nodiscard]] base::Result<std::optional<std::vector<rovel::RovelPtr>>> joinTextRows(const JoinSpec& spec);
  // A join aggregate computed in the store; nullopt when the store declined.
  [[nodiscard]] base::Result<std::optional<Result>> joinAggregateServerSide(const Statement& s,
                                                                            const JoinSpec& spec);
  [[nodiscard]] base::Result<std::optional<Result>> reduceInStore(const Statement& s,
                                                                  const std::vector<GroupCol>& groupCols,
                                                                  const std::vector<AggSpec>& aggs,
                                                                  const JoinSpec& spec);
  // Whether the store joins and reduces an aggregating join.
  joinPlacementDecision placeJoinAgg(const Statement& s, const joinPlan& plan);
  // Groups and reduces joined records here.
  [[nodiscard]] base::Result<Result> aggregateJoinRows(const Statement& s, const std::vector<rovel::RovelPtr>& rows);
  // The EXPLAIN lines of a join.
  std::vector<std::string> describeJoinPlan(Statement& s);
  // The grouping lines, and whether the grouping was placed in the store.
  std::pair<std::vector<std::string>, bool> joinAggPlanLines(const Statement& s, const joinPlan& plan);

  // ---- Subqueries ----
  // A SELECT with subqueries: the store-side arm first, else resolution here, and
  // the arm once more with text-form rows when the key set is too large to inline.
  // nullopt when the statement is resolved and runs as an ordinary SELECT.
  [[nodiscard]] base::Result<std::optional<Result>> execSubquerySelect(Statement& s);
  // resolveSubqueries over the statement and every statement nested in it.
  [[nodiscard]] base::Status resolveStatementSubqueries(Statement& s);
  // Resolution here: every subquery of the statement becomes part of its WHERE
  // text and the subquery list ends empty. The visit Exec hands to walkStatements.
  [[nodiscard]] base::Status resolveSubqueries(Statement& s);
  // Runs each scalar subquery and puts its value, as a literal node, where its
  // placeholder stands in the WHERE expression; the entries folded leave the list.
  [[nodiscard]] base::Status foldScalarSubqueries(Statement& s);
  // The literal text of one scalar subquery's value ("undefined" for no row).
  [[nodiscard]] base::Result<std::string> scalarLiteral(const Statement& s, const Subquery& sub);
  // The outer constraint one plan adds; empty when it adds none. asOf is the outer
  // statement's instant, at which the inner table is read too.
  [[nodiscard]] base::Result<std::string> subqueryTerm(const subPlan& plan, std::string_view asOf = "");
  // An uncorrelated EXISTS or NOT EXISTS settled by one inner row.
  [[nodiscard]] base::Result<std::string> uncorrelatedTerm(const subPlan& plan, std::string_view asOf = "");
  // The distinct literals of the inner key in first-seen order; the key-set error
  // past maxInListValues().
  [[nodiscard]] base::Result<std::vector<std::string>> innerKeyLiterals(const subPlan& plan,
                                                                        std::string_view asOf = "");
  // The store-side arm: the statement answered as semi and anti joins in the
  // store; nullopt when it declined and the subqueries are to be resolved here.
  [[nodiscard]] base::Result<std::optional<Result>> trySubqueryStoreArm(Statement& s, bool textFormAllowed);
  // Empty when the statement may be sent to the store, else the reason it is not.
  std::string unsendableSubqueryWhy(const Statement& s, const std::vector<subPlan>& plans);
  // Empty when the store can also reduce the statement's aggregates, else why not.
  std::string unsendableSubqueryAggWhy(const Statement& s);
  JoinSpec subqueryJoinRequest(const Statement& s, const std::vector<subPlan>& plans);
  // The kept outer records of one reply form; nullopt when that form did not answer.
  [[nodiscard]] base::Result<std::optional<std::vector<rovel::RovelPtr>>> semiJoinWireRows(const JoinSpec& request);
  [[nodiscard]] base::Result<std::optional<std::vector<rovel::RovelPtr>>> semiJoinTextRows(const JoinSpec& request);
  // The EXPLAIN lines of the subqueries, and whether the store answers them.
  std::pair<std::vector<std::string>, bool> subqueryPlanLines(const Statement& s);

  // ---- Aggregation ----
  // The server's aggregate calls; null: the stand-in over c.
  std::shared_ptr<AggCalls> aggOps;
  // aggOps, or the stand-in made on first use.
  AggCalls& aggs();
  // An aggregate SELECT over one table: the ladder of server requests and
  // client-side reductions.
  [[nodiscard]] base::Result<Result> execAggregateSelect(const Statement& s);
  [[nodiscard]] base::Result<Result> execAggregate(const Statement& s, const std::vector<std::string>& groupCols);
  [[nodiscard]] base::Result<Result> execArchiveAggregate(const Statement& s,
                                                          const std::vector<std::string>& groupCols);
  [[nodiscard]] base::Result<std::vector<AggRow>> archiveAggregateRows(std::string_view table,
                                                                       std::string_view constraint,
                                                                       const std::vector<std::string>& groupCols,
                                                                       const std::vector<AggSpec>& specs);
  // Under EXPLAIN ANALYZE asks for the archive's scan counters too.
  [[nodiscard]] base::Result<std::vector<AggRow>> archiveAggregateColRows(std::string_view table,
                                                                          std::string_view constraint,
                                                                          const std::vector<GroupCol>& groupCols,
                                                                          const std::vector<AggSpec>& specs);
  // A table's aggregates; under EXPLAIN ANALYZE with the server's scan counters.
  [[nodiscard]] base::Result<std::vector<AggRow>> tableAggregateRows(std::string_view table,
                                                                     std::string_view constraint,
                                                                     const std::vector<std::string>& groupCols,
                                                                     const std::vector<AggSpec>& specs);
  [[nodiscard]] base::Result<std::vector<AggRow>> tableAggregateColRows(std::string_view table,
                                                                        std::string_view constraint,
                                                                        const std::vector<GroupCol>& groupCols,
                                                                        const std::vector<AggSpec>& specs);
  // Client-side grouping over the records read AS OF or through the open transaction.
  [[nodiscard]] base::Result<Result> execAggregateAsOf(const Statement& s, const std::vector<std::string>& groupCols);
  // Time buckets and computed keys, on the server and here.
  [[nodiscard]] base::Result<Result> execAggregateBucketServer(const Statement& s);
  [[nodiscard]] base::Result<Result> execAggregateBucket(const Statement& s);
  // The client-side reduction, or the refusal for an archive.
  [[nodiscard]] base::Result<Result> exprFallback(const Statement& s, const std::vector<std::string>& groupCols,
                                                  std::string_view reason);
  [[nodiscard]] base::Result<Result> aggregateOverAds(const Statement& s, const std::vector<std::string>& groupCols,
                                                      const std::vector<rovel::RovelPtr>& records);
  // Feeds the statement's client-side scan to the callbacks as it arrives: a wire
  // row to onWire, which answers false when it must be read as a record; every
  // other row to onRecord. When the wire read is refused after some rows,
  // onRestart is called before the same rows come again in text form.
  [[nodiscard]] base::Status streamClientScan(const Statement& s,
                                              const std::function<bool(std::string_view)>& onWire,
                                              const std::function<void(const rovel::Rovel&)>& onRecord,
                                              const std::function<void()>& onRestart);
  // The rows of queryAdsWire as they arrive: each row's bytes go to onBytes (may be
  // empty), which answers true when it took the row; any other row is decoded and
  // checked as queryAdsWire does and goes to onRecord. Fails as queryAdsWire does,
  // after the rows before the failing one were delivered. kept: the caller keeps
  // every row, so each is charged (holdRow) before it is handed over, and a
  // refusal ends the read; a caller that folds rows as they pass charges nothing.
  [[nodiscard]] base::Status queryRowsWire(std::string_view table, std::string_view where,
                                           const std::vector<std::string>& attrs, int64_t limit,
                                           const std::function<bool(std::string_view)>& onBytes,
                                           const std::function<void(rovel::RovelPtr)>& onRecord,
                                           bool kept = false);
  // The first feature the statement needs that the server did not advertise.
  std::pair<std::string, bool> missingExprFeature(const Statement& s);
  // COUNT(*) of a table through the server; false when no count is known.
  std::pair<int64_t, bool> cheapRowCount(std::string_view table);
  // ---- Set operations ----
  // A SELECT with UNION or UNION ALL branches: every branch runs as a lone
  // SELECT, one after another; the rows are concatenated under the first
  // branch's columns, de-duplicated for a bare UNION, then ordered and limited
  // as a whole.
  // Each branch runs in place (its subqueries resolved as for a lone SELECT),
  // with the whole query's ORDER BY, LIMIT and branches set aside meanwhile.
  [[nodiscard]] base::Result<Result> execSetOp(Statement& head);
  // The star-form result of a list of records.
  [[nodiscard]] Result renderStarRows(std::vector<rovel::RovelPtr> records);
  // The EXPLAIN lines of a combined query; describeBranch gives the plan lines of
  // one branch run alone (none when it is empty).
  using BranchPlanFn = std::function<std::vector<std::string>(Statement&)>;
  std::vector<std::string> describeSetOpPlan(Statement& head, const BranchPlanFn& describeBranch);

  // ---- MATCH ----
  // The request table's records paired with the resource table's on the server:
  // one row per request (Request, Resource, Rank).
  [[nodiscard]] base::Result<Result> execMatch(const Statement& s);
  // How the server would plan the match of the first request, unchanged.
  [[nodiscard]] base::Result<rovel::collections::MatchExplain> MatchExplain(const Statement& s);

  // The context of the executor's RPC calls: opContext, or the background one.
  base::ContextPtr ctx() const;

  // ---- Memory a statement holds ----
  // Counts bytes the running statement is about to hold (rows read, sort keys,
  // DISTINCT sets, window ranks, result cells) against memoryBudget, before
  // they are allocated; without a budget it always succeeds. A refusal is the
  // budget's, wrapped as "<operation>: holding the rows of <table>".
  [[nodiscard]] base::Status hold(int64_t bytes, std::string_view table);
  // hold for one row of that many bytes as read: the row, its record or
  // cells, and their headers.
  [[nodiscard]] base::Status holdRow(size_t rowBytes, std::string_view table);
  // hold for what ordering and de-duplicating that many rows of s adds: the
  // sort keys, the DISTINCT set.
  [[nodiscard]] base::Status holdOrdering(const Statement& s, size_t rows);
  // The operation a refusal names while the returned guard lives; the
  // outermost one set wins, so a UNION's branches are charged as the UNION.
  [[nodiscard]] std::shared_ptr<void> holdingFor(std::string_view operation);
  // Bytes the running (or last) statement holds; 0 without a budget.
  int64_t HeldBytes() const;

  // ---- EXPLAIN ----
  // EXPLAIN [ANALYZE] of a SELECT: one "QUERY PLAN" column, one row per line. With
  // ANALYZE the SELECT runs too (through Exec) and its measurements follow the plan.
  [[nodiscard]] base::Result<Result> execExplain(Statement& s);
  // The plan of one SELECT in words, from the same decisions its read path takes;
  // asks the server only what those decisions ask.
  std::vector<std::string> describePlan(Statement& s);

  // ---- State, in the documented order ----
  std::shared_ptr<rovel::dbrpc::Client> c;
  // The budget the statements' held rows draw from: set where the executor
  // runs inside the server (Flight SQL, schedules); null in the shell, whose
  // own process has no budget. What a statement holds stays charged until
  // the next statement starts or the executor is destroyed (the result keeps
  // the rows), and is returned at once when the statement fails.
  base::MemoryBudget* memoryBudget = nullptr;
  struct heldMemory;
  std::unique_ptr<heldMemory> held;  // the running statement's charge
  int execDepth = 0;                 // Exec calls under way (nested ones share held)
  std::string keyAttr;
  GenKeyFn genKey;
  ApplyBatchFn applyBatch;
  SourceFn resync;
  ArgReplyFn backup;
  ArgReplyFn verify;
  SyncCtlFn syncCtl;
  SourceFn retire;
  SchedCtlFn schedCtl;
  int64_t maxInList = 0;
  bool storeArmTakesRenderedReply = false;
  bool serverJoin = false;
  JoinPlacement placement = PlaceDecide;
  int64_t linkMbps = 0;
  ndvSource attrNDV;
  std::optional<std::map<std::string, int64_t>> rowCounts;
  Dialect dialect = DialectRovel;
  bool wireRowsOff = false;
  explainTrace* explain = nullptr;  // present only while an EXPLAIN ANALYZE runs
  std::set<std::string, std::less<>> archives;
  bool archivesOK = false;
  // Names found not to be archives when the list was fetched; any other name
  // asks the list again, as an archive may have been made since. A failed
  // statement forgets them (its table may be one made later).
  std::set<std::string, std::less<>> notArchives;
  std::optional<std::map<std::string, std::set<std::string, std::less<>>, std::less<>>> numericOrderCols;
  bool inTopKBound = false;  // tryTopKBound's own run of the bounded statement
  // By table and lower-cased attribute: whether, at the head given, every
  // record's value of the attribute was a number (topKNumbersOnly's count),
  // and the bound of the last statement answered at that head with its k.
  // Fast: a statement at that head may take the bound without the top-k
  // (off once the table moved under one, on again once it stood still
  // between two statements).
  struct numbersSeen {
    std::optional<std::string> Head;
    bool NumbersOnly = false;
    int64_t K = 0;
    std::optional<rovel::Value> Bound;
    bool Fast = true;
  };
  // The descending statement over the whole table answered from a
  // remembered bound: the bounded read and then the head, equal to the
  // remembered one; nullopt where that does not show the answer.
  [[nodiscard]] base::Result<std::optional<Result>> topKRemembered(Statement& s);
  std::map<std::string, numbersSeen, std::less<>> numbersOnlyHeads;
  bool txActive = false;
  std::shared_ptr<rovel::dbrpc::Tx> tx;
  std::string txTable;
  std::vector<WriteOp> txBuf;
  // Set when a statement's writes failed after some of them reached the server
  // transaction: COMMIT then aborts rather than apply half a statement.
  std::optional<base::Error> txFailed;
  base::ContextPtr opContext;  // null: the background context
  // What is known of each table's key agreement, by table name as written.
  std::map<std::string, keyProof, std::less<>> keyProofs;
  // Tables this session committed to since it last read one by key, and
  // tables whose last key read met commits of other sessions: the head has
  // likely moved past the proof, so the next key read asks for the server's
  // proof beside the read instead of after it.
  std::set<std::string, std::less<>> committedSinceKeyRead, othersCommitTo;
  // Off: every point SELECT scans (the differential test's old path).
  bool keyReadsOff = false;
  // Off: a table's first point SELECT replays the table's watch itself instead
  // of adopting the server's key proof (the differential test's old path).
  // Also set once the server answers that it does not know KeyProof.
  bool serverKeyProofsOff = false;
  // Set once the server gave no proof to a catch-up: later ones follow the watch.
  bool serverCatchUpsOff = false;
  // Off: a point SELECT reads by key through Begin, LookupRovel, Abort and
  // WatchHead instead of one KeyRead (the differential test's old path). Also
  // set once the server answers that it does not know KeyRead.
  bool serverKeyReadsOff = false;
  // Off: plain SELECTs read their wire rows as records (the differential test's
  // old path).
  bool rowCellsOff = false;
  // Off: ORDER BY under LIMIT reads every matching record, the server's top-k
  // never asked (the differential test's old path).
  bool topKBoundsOff = false;

  // The default key generator's counter.
  std::shared_ptr<std::atomic<uint64_t>> keyCounter;
  // genKey is the default generator over keyCounter, whose taken numbers an
  // INSERT skips by search.
  bool counterKeys = false;
};

// Builds an executor; parameters are stored into the fields of the same names.
// An empty keyAttr becomes "Key"; an absent genKey becomes a per-executor counter
// giving "row-1", "row-2", ...
std::unique_ptr<Executor> NewExecutor(std::shared_ptr<rovel::dbrpc::Client> client, std::string keyAttr,
                                      GenKeyFn genKey, ApplyBatchFn applyBatch, SourceFn resync, ArgReplyFn backup,
                                      ArgReplyFn verify, SyncCtlFn syncCtl, SchedCtlFn schedCtl, SourceFn retire,
                                      bool serverJoin, JoinPlacement placement, ndvSource attrNDV, int64_t linkMbps,
                                      int64_t maxInList);
// The client alone, every other argument empty or zero (the in-process callers).
std::unique_ptr<Executor> NewExecutor(std::shared_ptr<rovel::dbrpc::Client> client);

// ---- Plain functions of transactions and writes ----

// Sends writes into a server transaction in order, stopping at the first
// failure; sent counts the writes the server accepted. The calls run under the
// background context, so a cancelled statement never stops a write half-sent.
[[nodiscard]] base::Status applyOps(rovel::dbrpc::Tx& tx, const std::vector<WriteOp>& writes, size_t* sent = nullptr);
// The key an INSERT value names: a double-quoted string literal unquoted by the
// old-syntax rules, otherwise the trimmed text itself.
std::string keyFromLiteral(std::string_view text);
// Refuses an UPDATE whose SET expressions read their own new values (SET n = n + 1,
// SET a = b, b = a): stored unevaluated they could only evaluate to error.
[[nodiscard]] base::Status refuseSelfReadingSets(const std::vector<Assignment>& sets);

// ---- Checks of INSERT ... SELECT, made before any request ----

// What one INSERT ... SELECT sends: the grouping terms, the aggregates, and the
// target attribute names (group columns first, then aggregates, each in item order).
struct InsertSelectColumns {
  std::vector<GroupCol> Groups;
  std::vector<AggSpec> Aggs;
  std::vector<std::string> Names;
};
// The statement-level refusals, the first failing one deciding.
[[nodiscard]] base::Status checkInsertSelectShape(const Statement& insert, const Statement& select);
// Maps each select item to the attribute it is stored under.
[[nodiscard]] base::Result<InsertSelectColumns> insertSelectColumns(const Statement& insert, const Statement& select);
// An attribute name: ASCII letter or "_", then letters, digits and "_".
[[nodiscard]] base::Status checkInsertColumnName(std::string_view name, const SelectItem& item);
// Refuses the first name equal to an earlier one ignoring ASCII case.
[[nodiscard]] base::Status checkDistinctNames(const std::vector<std::string>& names);

// ---- Plain functions of the read path ----

// An AS OF text as an instant: RFC 3339, "2006-01-02 15:04:05", "2006-01-02T15:04:05",
// a date alone (local midnight), or a signed duration from now ("-1h", "+1h30m").
[[nodiscard]] base::Result<std::chrono::system_clock::time_point> parseAsOf(std::string_view text);
// A duration as Go writes them, with an optional sign ("168h", "-1.5h", "+1h30m",
// "500ms"): sets outNanos and gives nothing, or gives the reason it does not parse.
[[nodiscard]] std::optional<std::string> parseDuration(std::string_view text, int64_t& outNanos);
// Old-syntax record texts as records ("parsing a projected ad: ...").
[[nodiscard]] base::Result<std::vector<rovel::RovelPtr>> parseProjectedAds(const std::vector<std::string>& texts);
// Whether every attribute the record's values read is one of its own.
bool selfContained(const rovel::Rovel* record);
// Whether a read failed only because the wire form cannot serve it.
bool wireFallback(const base::Error& err);

inline const base::Error ErrProjectedWireMissingRef =
    base::Error::Sentinel("repl: projected wire row is missing a referenced attribute");

}  // namespace repl
