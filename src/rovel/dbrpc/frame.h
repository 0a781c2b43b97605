// The database protocol's frames: request and reply heads, the extension block
// that may follow a request's payload, the primitive encodings every
// operation's payload is built from, the reply status codes and the operation
// table.
//
// Request: u64 id, op byte (low 7 bits the operation, bit 7 set when an
// extension block follows), payload, then with bit 7 the extension records and
// their u16 byte length. Reply: u64 id, i32 status, body. Integers are
// little-endian; a text or byte string is a u32 length and its bytes.
//
// Everything here is pure and safe from any thread; a reader belongs to one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tolvan/rpctrace/rpctrace.h"

namespace rovel::collections {
struct ScanStats;
}

namespace rovel::dbrpc {

// The one error a reader records.
inline const base::Error ErrShortFrame = base::Error::Sentinel("dbrpc: short frame");

// Reply statuses.
inline constexpr int32_t kStatusOK = 0;
inline constexpr int32_t kStatusItem = 1;
inline constexpr int32_t kStatusEnd = 2;
inline constexpr int32_t kStatusScanStats = 3;
inline constexpr int32_t kStatusPage = 4;
inline constexpr int32_t kStatusJoinStats = 5;
inline constexpr int32_t kStatusError = -1;
inline constexpr int32_t kStatusNotFound = -2;
inline constexpr int32_t kStatusConflict = -3;
inline constexpr int32_t kStatusBadRequest = -4;

inline constexpr size_t kReqHeadLen = 9;
inline constexpr size_t kRespHeadLen = 12;
inline constexpr uint8_t kOpExtBit = 0x80;

// Operation codes, 1 to 99.
enum class op : uint8_t {
  Begin = 1, Commit, Abort, NewRovel, DestroyRovel, SetAttribute, DeleteAttribute,
  LookupRovel, LookupAttr, Query, MatchSorted, Watch, WatchStop, Ordered, Aggregate,
  Diagnostics, Explain, Admin, CreateTable, DropTable, ListTables, MatchTables,
  MatchExplain, WatchHead, Snapshot, Restore, RestoreChunk, RestoreEnd, ArchiveCreate,
  ArchiveAppend, ArchiveQuery, ArchiveList, ArchiveRotate, DeleteWhere, QueryRaw,
  CommitIdempotent, QueryRawProj, CreateTableInMemory, ConvertTableToMemory, CreateView,
  DropView, ListViews, QueryAsOf, NewRovelBatch, AggregateBucketed, CreateExporter,
  DropExporter, ListExporters, GetExporter, PutExporterState, GetExporterState,
  QueryRawWire, ArchiveAggregate, QueryKeys, AggregateFiltered, ArchiveAggregateFiltered,
  TxnQuery, TxnQueryKeys, QueryRawProjectRefs, WatchWire, QueryRawProjRefsStats, TopK,
  TopKStats, QueryRawProjSeq, ArchiveAggregateStats, QueryStats, QueryRawWireOpts,
  AttrTypes, Join, QueryValues, JoinWire, JoinChain, JoinChainWire, AggregateNamed,
  ArchiveAggregateNamed, JoinExplain, JoinChainExplain, AggregateTyped,
  ArchiveAggregateTyped, JoinAggregate, JoinBand, JoinBandWire, JoinBandExplain,
  PrimaryKey, SetPrimaryKey, InsertSelect, InsertRows, TopKRows, Cancel,
  AggregateGroupExpr, ArchiveAggregateGroupExpr, AggregateExpr, ArchiveAggregateExpr,
  InsertSelectExpr, ArchiveAppendWire, NewRovelWire, NewRovelBatchWire, KeyProof,
  KeyRead,
};
inline constexpr uint8_t kMaxOp = 99;

// How the server answers an operation.
enum class ReplyKind : uint8_t { Single, Stream, StreamNoCount, None };

// The operation's name; "op(unknown)" outside 1..99.
std::string_view String(op o);
inline std::string_view OpName(uint8_t code) { return String(static_cast<op>(code)); }
// The reply kind of a known operation code (Single for unknown ones).
ReplyKind replyKind(uint8_t code);
// True for the three band-join operations, whose payload leads with a layout byte.
bool joinOpLeadsWithLayout(uint8_t code);

// The 25-byte trace context an extension record may carry: trace id, span id
// and flags (bit 0: sampled), as the Tolvan handshake carries it too.
using TraceContext = tolvan::rpctrace::TraceContext;

// Builders: each appends one primitive.
std::string req(uint64_t id, op o);
void putU64(std::string& buf, uint64_t v);
void putI32(std::string& buf, int32_t v);
void putU32(std::string& buf, uint32_t v);
void putU8(std::string& buf, uint8_t v);
void putStr(std::string& buf, std::string_view s);
// A reply head: id and status.
std::string resp(uint64_t id, int32_t status);
// An error reply carrying text.
std::string respErr(uint64_t id, std::string_view text);

// Reads primitives from bytes it does not own. The first read past the end
// records ErrShortFrame; from then on every read returns zero or empty without
// consuming, so a decoder may read everything and check err() once.
class reader {
 public:
  reader() = default;
  explicit reader(std::string_view b) : b_(b) {}
  uint8_t u8();
  uint32_t u32();
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint64_t u64();
  std::string str();
  // A view of the next string, valid while the frame's bytes are.
  std::string_view strView();
  uint64_t uvarint();
  size_t remaining() const { return b_.size(); }
  std::string_view rest() const { return b_; }
  bool failed() const { return failed_; }
  base::Status err() const;

 private:
  bool need(size_t n);
  std::string_view b_;
  bool failed_ = false;
};

// What the extension block of a request said.
struct ExtResult {
  TraceContext trace;
  bool hasTrace = false;   // a valid trace context was present
  bool malformed = false;  // the block did not parse; the request is a bad request
};

struct ReqHead {
  uint64_t id = 0;
  uint8_t code = 0;
  reader payload;
  ExtResult ext;
};

// Parses a request head; nullopt when the frame is shorter than 9 bytes.
std::optional<ReqHead> reqHeaderExt(std::string_view frame);

struct SplitExt {
  std::string_view payload;
  bool ok = false;
  TraceContext trace;
  bool present = false;
};
// Parses the extension block at the end of the bytes behind the op byte.
SplitExt splitExt(std::string_view rest);

struct RespHead {
  uint64_t id = 0;
  int32_t status = 0;
  reader body;
};
// Parses a reply head; ErrShortFrame when shorter than 12 bytes.
base::Result<RespHead> respHeader(std::string_view frame);

// Fills stats from a status-3 body (optional groups left zero when absent).
void readScanStats(reader& r, rovel::collections::ScanStats& stats);
// The status-3 body of stats, every counter truncated to 32 bits.
void putScanStats(std::string& buf, const rovel::collections::ScanStats& stats);

// Appends a trace extension block to a finished request frame and sets bit 7.
void appendTraceExt(std::string& frame, const TraceContext& tc);

// Status of a traced request.
enum class TraceStatus : uint8_t { OK = 0, Error, BadRequest, Missing, Conflict, Cancelled };
std::string_view String(TraceStatus s);

}  // namespace rovel::dbrpc
