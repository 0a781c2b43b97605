// Server-side table transactions and record writes: the registry of open
// transactions (server-wide, and per connection so that a lost connection
// aborts its own), the envelope every transaction operation runs in, the idle
// reaper, idempotent commits with their markers, and the single-reply
// operations Begin, Commit, Abort, the record writes and reads inside a
// transaction, NewRovelBatch and DeleteWhere. Tables are the catalogue's
// DBTable entries; MapCatalog is a catalogue over a map of named tables.
//
// Every method may be called from many threads at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rovel/db/db.h"
#include "rovel/dbrpc/catalog.h"
#include "rovel/dbrpc/query_log.h"
#include "rovel/dbrpc/db_reader.h"

namespace base {
class MemoryBudget;
}

namespace rovel::db {
class Txn;
}

namespace rovel::dbrpc {

// The query log's counters of a column scan.
inline void countColumnBlocks(const collections::ColumnScanStats& s, ColumnScanStats& out) {
  out.BlocksScanned += s.VectorBlocks + s.ScopeBlocks + s.ChurnBlocks;
  out.BlocksSkipped += s.PrunedBlocks + s.EmptyBlocks;
  collections::ColumnScanStats& c = out.Counters;
  c.Rows += s.Rows;
  c.ColumnCells += s.ColumnCells;
  c.RecordCells += s.RecordCells;
  c.RecordReads += s.RecordReads;
  c.VectorBlocks += s.VectorBlocks;
  c.ScopeBlocks += s.ScopeBlocks;
  c.ChurnBlocks += s.ChurnBlocks;
  c.PrunedBlocks += s.PrunedBlocks;
  c.EmptyBlocks += s.EmptyBlocks;
  c.RowWindows += s.RowWindows;
  c.PrunedSegs += s.PrunedSegs;
  c.Unreadable += s.Unreadable;
}

// The column batches of a mutable or archive table's store (open is its
// QueryColumnsStats with the store's counters), whose block counters are
// added to stats once the sequence has run.
template <typename Open>
base::Result<ColumnSeq> countedColumnSeq(Open&& open, ColumnScanStats* stats) {
  auto counted = std::make_shared<collections::ColumnScanStats>();
  auto seq = open(counted.get());
  if (!seq) return std::unexpected(seq.error());
  return ColumnSeq([inner = std::move(*seq), counted, stats](const ColumnVisit& visit) {
    inner(visit);
    if (stats != nullptr) countColumnBlocks(*counted, *stats);
  });
}

// A mutable table of the catalogue backed by a DB.
class DBTable final : public CatalogTable {
 public:
  explicit DBTable(std::shared_ptr<db::DB> d) : db(std::move(d)), reader_(newDBReader(db)) {}
  void StopMaintenance() override { db->StopMaintenance(); }
  TableReader* Reader() override { return reader_.get(); }
  void Maintain(const db::MaintainOptions& o) override { db->Maintain(o); }
  base::Result<ColumnSeq> QueryColumnsStats(std::string_view constraint, const std::vector<std::string>& attrs,
                                            bool redact, ColumnScanStats* stats) override {
    return countedColumnSeq(
        [&](collections::ColumnScanStats* cols) {
          return db->QueryColumnsStats(constraint, attrs, redact, nullptr, cols);
        },
        stats);
  }
  [[nodiscard]] base::Result<AggRows> AggregateCols(const AggQuery& q, bool redact) override;
  [[nodiscard]] base::Result<std::vector<std::string>> PrimaryKey() override { return db->PrimaryKey(); }
  [[nodiscard]] base::Status SetPrimaryKey(const std::vector<std::string>& names) override {
    return db->SetPrimaryKey(names);
  }
  [[nodiscard]] base::Result<int64_t> InsertSelectInto(const AggRows& rows,
                                                       const std::vector<collections::GroupCol>& groups,
                                                       const std::vector<collections::AggSpec>& aggs,
                                                       const std::vector<std::string>& names) override;
  [[nodiscard]] base::Result<int64_t> CopyRowsInto(const RecordSeqFn& rows, const std::vector<std::string>& attrs,
                                                   const std::vector<std::string>& names,
                                                   const std::function<bool()>& stop) override;
  bool EncryptedAtRest() override;
  [[nodiscard]] base::Status SnapshotWithKey(std::ostream& out) override;
  [[nodiscard]] base::Status Restore(std::istream& in) override;
  const std::shared_ptr<db::DB> db;

 private:
  const std::unique_ptr<TableReader> reader_;
};

// A catalogue of named in-memory tables, views and exporter definitions,
// without archive tables (they need a directory).
class MapCatalog final : public Catalog {
 public:
  void Add(std::string name, std::shared_ptr<db::DB> d);
  void Remove(std::string_view name);
  std::shared_ptr<CatalogTable> Table(std::string_view name) override;
  std::vector<std::string> Tables() override;
  std::shared_ptr<CatalogArchive> ArchiveTable(std::string_view) override { return nullptr; }
  std::vector<std::string> ArchiveTables() override { return {}; }
  std::shared_ptr<CatalogTable> ViewBacking(std::string_view name) override;

  base::Status CreateTable(std::string_view name) override;
  base::Status CreateTableInMemory(std::string_view name) override;
  base::Status ConvertTableToMemory(std::string_view name) override;
  base::Status DropTable(std::string_view name) override;
  base::Status CreateArchiveTable(std::string_view name, const ArchiveConfig& config) override;
  base::Status CreateView(std::string_view name, const ViewSpec& spec) override;
  base::Status DropView(std::string_view name) override;
  std::vector<std::string> Views() override;
  base::Status CreateExporter(const ExporterDef& def) override;
  base::Status DropExporter(std::string_view name) override;
  std::optional<ExporterDef> Exporter(std::string_view name) override;
  std::vector<ExporterDef> Exporters() override;
  base::Result<std::optional<std::string>> LoadExporterState(std::string_view name) override;
  base::Status SaveExporterState(std::string_view name, std::string_view state) override;

 private:
  struct view {
    ViewSpec spec;
    std::shared_ptr<DBTable> backing;
  };
  struct exporter {
    ExporterDef def;
    std::optional<std::string> state;
  };
  std::mutex mu_;  // guards tables_, views_ and exporters_
  std::map<std::string, std::shared_ptr<DBTable>, std::less<>> tables_;
  std::map<std::string, view, std::less<>> views_;
  std::map<std::string, exporter, std::less<>> exporters_;
};

// The key of the idempotency marker of token: a zero byte, "idem:", token.
std::string idemMarkerKey(std::string_view token);

// Signed Unix time in nanoseconds.
int64_t nowNano();

class TxnOps : public Operations {
 public:
  explicit TxnOps(std::shared_ptr<Catalog> cat);
  ~TxnOps() override;

  std::string handle(Request& r) override;
  // The reads inside a transaction (txn_reads.cc); every other stream is a bad request.
  void streamed(Request& r, const FrameWriter& w) override;
  void connEnded(uint64_t conn) override;
  std::optional<std::string> txnTable(uint64_t id) override;
  void setProposeHook(ProposeFunc hook, bool wire) override;

  // The clock of last use and of the idle cutoff (tests replace it).
  std::function<int64_t()> clock = nowNano;
  // Runs after an idempotent commit is applied and before it is answered
  // (crash tests stop the process here).
  std::function<void()> afterIdempotentCommit;
  // What the transactions' staged writes are charged to: the server's budget
  // (tests give their own). Set before the first Begin.
  base::MemoryBudget* budget;

  // Aborts transactions idle for at least idle on every tick, until the
  // returned function is called (safe to call more than once). The server's
  // Close should call it: register it with addStopBG.
  std::function<void()> StartTxnReaper(std::chrono::nanoseconds interval, std::chrono::nanoseconds idle);
  // The number of transactions aborted. A transaction that a request holds
  // is left for a later tick rather than waited for, so one stalled reader
  // cannot hold up reaping.
  int reapIdleTxns(std::chrono::nanoseconds idle);
  // Removes idempotency markers older than maxAge (and those without an
  // integer time) from every table on every tick, until the returned function
  // is called. A removal that fails is tried again on the next tick.
  std::function<void()> StartIdemReaper(std::chrono::nanoseconds interval, std::chrono::nanoseconds maxAge);
  // The number of markers removed.
  int reapIdemMarkers(std::chrono::nanoseconds maxAge);
  // Open transactions of every connection.
  size_t OpenTxns();

 private:
  struct serverTxn;
  std::function<void()> startTicker(std::chrono::nanoseconds interval, std::function<void()> tick);
  std::string withTxn(Request& r, const std::function<std::string(serverTxn&)>& fn);
  // Runs body with the connection's transaction txnID held; false (with the
  // error frame written) when there is none.
  bool withTxnStream(const Request& r, uint64_t txnID, const FrameWriter& w,
                     const std::function<void(db::Txn& tx, const std::string& table)>& body);
  // TxnQuery, or with keys TxnQueryKeys (txn_reads.cc).
  void streamTxnRead(Request& r, const FrameWriter& w, bool keys);
  std::shared_ptr<serverTxn> loadTxn(uint64_t id, uint64_t conn);
  // Removes the transaction when it belongs to conn (0: to anyone).
  std::shared_ptr<serverTxn> take(uint64_t id, uint64_t conn);
  // take for a request that ends the transaction, out of its connection's set too.
  std::shared_ptr<serverTxn> takeEnding(uint64_t id, uint64_t conn);
  void addTxn(uint64_t conn, uint64_t id);
  void removeTxn(uint64_t conn, uint64_t id);
  std::shared_ptr<db::DB> tableDB(std::string_view name);

  std::string begin(Request& r);
  std::string commit(Request& r);
  std::string commitIdempotent(Request& r);
  std::string abort(Request& r);
  std::string deleteWhere(Request& r);
  struct oldBatch;
  // Frees a committed transaction that held more than a chunk of staged
  // writes (held bytes) on a task of its own, a smaller one at once.
  static void releaseSpent(std::unique_ptr<db::Txn> spent, int64_t held);
  std::string newRovelBatch(Request& r, serverTxn& t, oldBatch& b);
  // Hands the transaction's writes to the propose hook instead of committing.
  std::string proposeCommit(uint64_t reqID, serverTxn& t);
  void recordWrite(serverTxn& t, WriteOp w);
  // Charges held bytes, what staging a request's writes will hold, to the
  // transaction before they are staged, reserving from the budget as needed;
  // the refusal text when they do not fit, and then nothing of the request is
  // staged.
  std::optional<std::string> chargeStaged(serverTxn& t, int64_t held);
  // Takes one accepted wire-form insert; the refusal text when it cannot.
  std::optional<std::string> bufferWireAd(serverTxn& t, std::string_view key, ast::RovelPtr ad,
                                          std::string_view bytes);

  std::shared_ptr<Catalog> cat_;
  std::atomic<uint64_t> nextID_{0};
  // Set before serving, read by requests without a lock.
  ProposeFunc propose_;
  bool proposeWire_ = false;

  std::mutex txnsMu_;  // guards txns_ (never held while a transaction's lock is taken)
  std::unordered_map<uint64_t, std::shared_ptr<serverTxn>> txns_;

  static constexpr size_t kIdemStripes = 64;
  std::mutex idemMu_[kIdemStripes];  // held from an idempotent commit's marker look-up to its commit

  std::mutex tmu_;  // guards connTxns_
  std::unordered_map<uint64_t, std::set<uint64_t>> connTxns_;

  struct reaper {
    std::mutex mu;  // guards stop
    std::condition_variable cv;
    bool stop = false;
    std::thread th;
  };
  std::mutex reapMu_;  // guards reapers_
  std::vector<std::shared_ptr<reaper>> reapers_;
};

}  // namespace rovel::dbrpc
