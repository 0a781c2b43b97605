// What the connection server needs of the database catalogue and of the
// operations that later layers serve. The catalogue resolves names to tables,
// views and archive tables, stops their maintenance when the server closes, and
// says which optional join operations it can serve. Until those layers exist,
// the reads, analytics and single-reply operations answer bad request, as an
// unknown operation does.
//
// Every method may be called from many threads at once.
#pragma once

#include "rovel/collections/colexec/col_batch.h"
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/db/join/join.h"
#include "rovel/dbrpc/catalog_types.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/propose.h"

namespace rovel::db {
struct MaintainOptions;
using ColumnBatch = collections::ColumnBatch;
}

namespace rovel::collections {
struct QueryPhases;
struct ScanStats;
}

namespace rovel::ast {
class Rovel;
}

namespace rovel::db {
struct JoinAggSpec;
struct JoinExplain;
}  // namespace rovel::db

namespace rovel::dbrpc {

class TableReader;
class ViewSealer;
// A sequence of records walked on the caller's thread; the visitor answers false to stop.
using RecordSeqFn = std::function<void(const std::function<bool(const std::shared_ptr<const ast::Rovel>&)>&)>;

// A grouped aggregate's request as the engine takes it: the constraint, the
// group columns, the aggregates, scan counters when wanted, and a stop test
// polled without waiting.
struct AggQuery {
  std::string_view Constraint;
  const std::vector<collections::GroupCol>* Groups = nullptr;
  const std::vector<collections::AggSpec>* Aggs = nullptr;
  collections::ScanStats* Stats = nullptr;
  std::function<bool()> Stop;
};
using AggRows = std::vector<collections::AggRow>;
struct QueryLog;
struct ColumnScanStats;

// A column scan's batches in the table's scan order; the visitor answers
// false to stop. Walked on the caller's thread.
using ColumnVisit = std::function<bool(const db::ColumnBatch&)>;
using ColumnSeq = std::function<void(const ColumnVisit&)>;
// The table layer's refusal of a scan its layout cannot answer as columns.
inline constexpr std::string_view kNoColumnScan = "rovel-db: table cannot serve a column scan for this query";
inline base::Result<ColumnSeq> refuseColumnScan() {
  return std::unexpected(base::Error::New(std::string(kNoColumnScan)));
}

// A mutable table (or a view's backing table) as the server holds it.
class CatalogTable {
 public:
  virtual ~CatalogTable() = default;
  virtual void StopMaintenance() = 0;
  // The streamed reads of the table; null: the table serves none.
  virtual TableReader* Reader() { return nullptr; }
  // One maintenance pass; returns early once StopMaintenance was called.
  virtual void Maintain(const db::MaintainOptions&) {}
  virtual void Compact() {}
  // The named attributes as columns, private and sealed values left out when
  // redact; a table that keeps no columns refuses with kNoColumnScan.
  [[nodiscard]] virtual base::Result<ColumnSeq> QueryColumnsStats(std::string_view, const std::vector<std::string>&,
                                                                  bool, ColumnScanStats*) {
    return refuseColumnScan();
  }
  // Grouped aggregates by the table's own strategies; redact: as a caller
  // without the private-attribute right reads the records. The default
  // aggregates the rows of Reader's projected scan.
  [[nodiscard]] virtual base::Result<AggRows> AggregateCols(const AggQuery& q, bool redact);
  // The declared primary-key attributes (empty: none), and their change; the
  // defaults refuse.
  [[nodiscard]] virtual base::Result<std::vector<std::string>> PrimaryKey();
  [[nodiscard]] virtual base::Status SetPrimaryKey(const std::vector<std::string>& names);
  // Writes one record per aggregate row (group values, then aggregate values,
  // under names) in one transaction, keyed by the primary key; the count.
  [[nodiscard]] virtual base::Result<int64_t> InsertSelectInto(const AggRows& rows,
                                                               const std::vector<collections::GroupCol>& groups,
                                                               const std::vector<collections::AggSpec>& aggs,
                                                               const std::vector<std::string>& names);
  // Copies rows into the table in one transaction, each under the key derived
  // from the primary key: whole rows when attrs is empty, else each attrs
  // entry under the names entry at its position. stop is asked before each
  // row. The count written; a refusal writes nothing. The default refuses.
  [[nodiscard]] virtual base::Result<int64_t> CopyRowsInto(const RecordSeqFn& rows,
                                                           const std::vector<std::string>& attrs,
                                                           const std::vector<std::string>& names,
                                                           const std::function<bool()>& stop);
  // Whether the table seals attributes at rest: its snapshots then carry no
  // private attribute in the clear.
  virtual bool EncryptedAtRest() { return false; }
  // Writes one table snapshot to out; the default table has none to give.
  [[nodiscard]] virtual base::Status SnapshotWithKey(std::ostream& out);
  // Replaces the table's contents with the snapshot read from in, all or
  // nothing, under the table's own keys.
  [[nodiscard]] virtual base::Status Restore(std::istream& in);
};

// An append-only archive table.
class CatalogArchive {
 public:
  virtual ~CatalogArchive() = default;
  virtual void StopMaintenance() = 0;
  // The reads an archive serves (projections, watches); null: none.
  virtual TableReader* Reader() { return nullptr; }
  virtual void Maintain(const db::MaintainOptions&) {}
  // Parses one old-syntax record and appends it.
  [[nodiscard]] virtual base::Status AppendOld(std::string_view text);
  // Appends one record in the binary record format.
  [[nodiscard]] virtual base::Status AppendWire(std::string_view encoded);
  // Appends one decoded record.
  [[nodiscard]] virtual base::Status AppendRecord(const std::shared_ptr<const ast::Rovel>& record);
  // Matching records, at most limit when it is above 0, private and sealed
  // values left out when redact. The default cuts Reader's query.
  [[nodiscard]] virtual base::Result<RecordSeqFn> QueryLimit(std::string_view constraint, int64_t limit, bool redact);
  // As CatalogTable::AggregateCols, over the archive's records.
  [[nodiscard]] virtual base::Result<AggRows> AggregateCols(const AggQuery& q, bool redact);
  // Applies the retention policy at that Unix time: the sealed segments dropped.
  [[nodiscard]] virtual base::Result<int64_t> Rotate(int64_t unixSeconds);
  // As CatalogTable::QueryColumnsStats.
  [[nodiscard]] virtual base::Result<ColumnSeq> QueryColumnsStats(std::string_view, const std::vector<std::string>&,
                                                                  bool, ColumnScanStats*) {
    return refuseColumnScan();
  }
};

// Encoded joined rows, each valid during its callback only.
using JoinWireRowSeq = std::function<db::JoinEnd(const std::function<bool(std::string_view)>&)>;

// The optional operations whose presence decides the join features.
struct CatalogJoins {
  bool Join = false;
  bool JoinWire = false;
  bool JoinsChains = false;  // offered and answering true
  bool JoinsBands = false;   // offered and answering true
  bool ExplainJoin = false;
  bool JoinAggregate = false;
};

class Catalog {
 public:
  virtual ~Catalog() = default;
  virtual std::shared_ptr<CatalogTable> Table(std::string_view name) = 0;
  virtual std::vector<std::string> Tables() = 0;
  virtual std::shared_ptr<CatalogArchive> ArchiveTable(std::string_view name) = 0;
  virtual std::vector<std::string> ArchiveTables() = 0;
  // The table that holds a view's rows.
  virtual std::shared_ptr<CatalogTable> ViewBacking(std::string_view name) = 0;
  virtual CatalogJoins Joins() const { return {}; }
  // Joins the catalogue's tables; run-time failures go to stats' Err. The
  // default refuses: a catalogue that joins says so in Joins.
  [[nodiscard]] virtual base::Result<db::JoinRowSeq> Join(const db::JoinSpec& spec, const db::JoinLimits& limits,
                                                          db::JoinStats* stats);
  // The same for a connection that may not read private attributes: its
  // sides are read as such a reader reads them. The default is Join (whose
  // rows the server strips of private names).
  [[nodiscard]] virtual base::Result<db::JoinRowSeq> JoinRedacted(const db::JoinSpec& spec,
                                                                  const db::JoinLimits& limits, db::JoinStats* stats) {
    return Join(spec, limits, stats);
  }
  // The same rows as encoded records (valid during the callback only);
  // redact leaves private attributes out and reads every side as a caller
  // without the right. db::ErrRedactedWireJoinUnprojected refuses a redacted
  // join that leaves a side unprojected.
  [[nodiscard]] virtual base::Result<JoinWireRowSeq> JoinWire(const db::JoinSpec& spec, const db::JoinLimits& limits,
                                                              bool redact, db::JoinStats* stats);
  // The same rows as record texts (valid during the callback only): each the
  // text of Join's (or, redacted, JoinRedacted's) composite record, with
  // private names when withPrivate and with those of the record and of its
  // sides left out otherwise. Nothing when the catalogue does not write them
  // (the default): the server then writes the texts of Join's rows.
  [[nodiscard]] virtual std::optional<base::Result<JoinWireRowSeq>> JoinText(const db::JoinSpec&,
                                                                             const db::JoinLimits&, bool /*redacted*/,
                                                                             bool /*withPrivate*/, db::JoinStats*) {
    return std::nullopt;
  }
  // How the join would run, without running it.
  [[nodiscard]] virtual base::Result<db::JoinExplain> ExplainJoin(const db::JoinSpec& spec,
                                                                  const db::JoinLimits& limits);
  // The join's rows grouped; cancelled answers, without waiting, whether the
  // request is done.
  [[nodiscard]] virtual base::Result<AggRows> JoinAggregate(const db::JoinAggSpec& spec, const db::JoinLimits& limits,
                                                            db::JoinStats* stats,
                                                            const std::function<bool()>& cancelled);
  // The sealed archives of views; null: the catalogue has none.
  virtual ViewSealer* viewSealer() { return nullptr; }

  // Catalogue changes. Each validates its names and definitions and owns its
  // refusal texts; the defaults refuse, for catalogues that cannot change.
  [[nodiscard]] virtual base::Status CreateTable(std::string_view name);
  [[nodiscard]] virtual base::Status CreateTableInMemory(std::string_view name);
  [[nodiscard]] virtual base::Status ConvertTableToMemory(std::string_view name);
  [[nodiscard]] virtual base::Status DropTable(std::string_view name);
  [[nodiscard]] virtual base::Status CreateArchiveTable(std::string_view name, const ArchiveConfig& config);
  [[nodiscard]] virtual base::Status CreateView(std::string_view name, const ViewSpec& spec);
  [[nodiscard]] virtual base::Status DropView(std::string_view name);
  virtual std::vector<std::string> Views() { return {}; }
  [[nodiscard]] virtual base::Status CreateExporter(const ExporterDef& def);
  // An unknown name is no error.
  [[nodiscard]] virtual base::Status DropExporter(std::string_view name);
  virtual std::optional<ExporterDef> Exporter(std::string_view) { return std::nullopt; }
  // Sorted by name in byte order.
  virtual std::vector<ExporterDef> Exporters() { return {}; }
  // None when the exporter is defined but never stored a state.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> LoadExporterState(std::string_view name);
  [[nodiscard]] virtual base::Status SaveExporterState(std::string_view name, std::string_view state);
};

// A catalogue without tables.
class EmptyCatalog final : public Catalog {
 public:
  std::shared_ptr<CatalogTable> Table(std::string_view) override { return nullptr; }
  std::vector<std::string> Tables() override { return {}; }
  std::shared_ptr<CatalogArchive> ArchiveTable(std::string_view) override { return nullptr; }
  std::vector<std::string> ArchiveTables() override { return {}; }
  std::shared_ptr<CatalogTable> ViewBacking(std::string_view) override { return nullptr; }
};

// Writes one reply frame of the request (through its reply writer).
using FrameWriter = std::function<void(std::string frame)>;

// One request as an operation handler sees it.
struct Request {
  base::ContextPtr ctx;
  uint64_t id = 0;
  uint8_t code = 0;
  reader payload;
  bool includePrivate = false;
  bool privileged = false;
  bool administrator = false;
  std::string_view peer;
  uint64_t conn = 0;  // the serving connection, unique within the server
  // The connection's table-write rule; null or empty: every table is writable.
  const std::function<bool(std::string_view table)>* tableWritable = nullptr;
  // The connection's query logger: takes the record of a logged read when it
  // finishes. Null: nothing is logged.
  const std::function<void(QueryLog&)>* queryLog = nullptr;
  // Scan counters are wanted (query statistics are kept).
  bool keepScanStats = false;
  // The phases of a traced request; null when untraced.
  collections::QueryPhases* phases = nullptr;
  // A streamed request's frames wait to leave together while (*cork)(true)
  // holds, until (*cork)(false); null: each frame leaves as written.
  const std::function<void(bool)>* cork = nullptr;
};

// Corks a streamed request's frames for as long as it lives, or until off():
// then what it held leaves in one write. A request without a cork is left as
// it is.
class CorkedFrames {
 public:
  explicit CorkedFrames(const Request& r) : cork_(r.cork) {
    if (cork_ != nullptr) (*cork_)(true);
  }
  ~CorkedFrames() { off(); }
  CorkedFrames(const CorkedFrames&) = delete;
  CorkedFrames& operator=(const CorkedFrames&) = delete;
  void off() {
    if (cork_ != nullptr) (*cork_)(false);
    cork_ = nullptr;
  }

 private:
  const std::function<void(bool)>* cork_;
};

// The operations served by later layers. streamed: the reads, analytics and
// joins, which write their frames through w; handle: every single-reply
// operation not served by the connection server itself, returning its reply.
// The defaults answer bad request.
class Operations {
 public:
  virtual ~Operations() = default;
  virtual void streamed(Request& r, const FrameWriter& w);
  virtual std::string handle(Request& r);
  // The connection ended: whatever it left open is dropped.
  virtual void connEnded(uint64_t conn);
  // The table of an open server-side transaction.
  virtual std::optional<std::string> txnTable(uint64_t id);
  // Ends the watch the connection started with request id, if it runs.
  virtual void stopWatch(uint64_t conn, uint64_t id);
  // Commits go to hook instead of the tables (none: they apply locally);
  // wire: the hook takes records in the binary record format too.
  virtual void setProposeHook(ProposeFunc hook, bool wire);
  // Whether a single-reply request that may take long in general is short
  // this time (a key proof already built, say), so that it may run on the
  // connection's reading thread in arrival order. The default says no.
  virtual bool runsShort(uint8_t code, std::string_view payload);
};

}  // namespace rovel::dbrpc
