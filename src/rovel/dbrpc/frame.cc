/*
 * Encodes and decodes the protocol's frames and holds the tables that give each operation its name
 * and reply kind. Builders append to a string, starting from a request or reply head. On the way
 * in, a head parser checks the length, takes the fixed fields and hands the remainder to a reader,
 * which views the frame's bytes, so the frame must outlive it. A trace block is added after the
 * payload and found again from the frame's end, so it has to be appended last.
 */
#include "rovel/dbrpc/frame.h"

#include <cstring>

#include "rovel/collections/query/query_phases.h"

namespace rovel::dbrpc {
namespace {

// Indexed by operation code, so the order must follow the op enum; entry 0 serves codes out of
// range.
constexpr std::string_view kOpNames[kMaxOp + 1] = {
    "op(unknown)", "Begin", "Commit", "Abort", "NewRovel", "DestroyRovel", "SetAttribute",
    "DeleteAttribute", "LookupRovel", "LookupAttr", "Query", "MatchSorted", "Watch",
    "WatchStop", "Ordered", "Aggregate", "Diagnostics", "Explain", "Admin", "CreateTable",
    "DropTable", "ListTables", "MatchTables", "MatchExplain", "WatchHead", "Snapshot",
    "Restore", "RestoreChunk", "RestoreEnd", "ArchiveCreate", "ArchiveAppend",
    "ArchiveQuery", "ArchiveList", "ArchiveRotate", "DeleteWhere", "QueryRaw",
    "CommitIdempotent", "QueryRawProj", "CreateTableInMemory", "ConvertTableToMemory",
    "CreateView", "DropView", "ListViews", "QueryAsOf", "NewRovelBatch", "AggregateBucketed",
    "CreateExporter", "DropExporter", "ListExporters", "GetExporter", "PutExporterState",
    "GetExporterState", "QueryRawWire", "ArchiveAggregate", "QueryKeys", "AggregateFiltered",
    "ArchiveAggregateFiltered", "TxnQuery", "TxnQueryKeys", "QueryRawProjectRefs",
    "WatchWire", "QueryRawProjRefsStats", "TopK", "TopKStats", "QueryRawProjSeq",
    "ArchiveAggregateStats", "QueryStats", "QueryRawWireOpts", "AttrTypes", "Join",
    "QueryValues", "JoinWire", "JoinChain", "JoinChainWire", "AggregateNamed",
    "ArchiveAggregateNamed", "JoinExplain", "JoinChainExplain", "AggregateTyped",
    "ArchiveAggregateTyped", "JoinAggregate", "JoinBand", "JoinBandWire", "JoinBandExplain",
    "PrimaryKey", "SetPrimaryKey", "InsertSelect", "InsertRows", "TopKRows", "Cancel",
    "AggregateGroupExpr", "ArchiveAggregateGroupExpr", "AggregateExpr",
    "ArchiveAggregateExpr", "InsertSelectExpr", "ArchiveAppendWire", "NewRovelWire",
    "NewRovelBatchWire", "KeyProof", "KeyRead",
};

// Operations answered by a counted stream.
constexpr uint8_t kStreamOps[] = {10, 11, 14, 15, 22, 31, 35, 37, 43, 45, 52, 53, 54, 55, 56, 57, 58,
                                  59, 61, 62, 63, 64, 65, 67, 69, 70, 71, 72, 73, 74, 75, 78, 79, 80,
                                  81, 82, 88, 90, 91, 92, 93};

// Every code starts as Single and the lists override that, so a new operation gets a single reply
// until it is listed.
struct KindTable {
  ReplyKind kinds[kMaxOp + 1];
  constexpr KindTable() : kinds() {
    for (auto& k : kinds) k = ReplyKind::Single;
    for (uint8_t c : kStreamOps) kinds[c] = ReplyKind::Stream;
    // Watch, Snapshot and WatchWire.
    kinds[12] = kinds[25] = kinds[60] = ReplyKind::StreamNoCount;
    // RestoreChunk, RestoreEnd and Cancel get no reply.
    kinds[27] = kinds[28] = kinds[89] = ReplyKind::None;
  }
};
constexpr KindTable kKinds;

// Works from the highest byte down, so the result does not depend on the host's byte order: 11 00
// 00 00 gives 17. The caller must have checked that n bytes exist.
uint64_t loadLE(const char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// n may be at most 8, the size of the local buffer.
void putLE(std::string& buf, uint64_t v, int n) {
  char b[8];
  for (int i = 0; i < n; ++i) b[i] = static_cast<char>(v >> (8 * i));
  buf.append(b, static_cast<size_t>(n));
}

}  // namespace

std::string_view String(op o) {
  const auto c = static_cast<uint8_t>(o);
  return c >= 1 && c <= kMaxOp ? kOpNames[c] : kOpNames[0];
}

// The head parser lets through any 7-bit code, up to 127, so the bound keeps unknown ones from
// reading past the table.
ReplyKind replyKind(uint8_t code) { return code <= kMaxOp ? kKinds.kinds[code] : ReplyKind::Single; }

// Relies on JoinBand, JoinBandWire and JoinBandExplain having adjacent codes.
bool joinOpLeadsWithLayout(uint8_t code) { return code >= 81 && code <= 83; }

std::string req(uint64_t id, op o) {
  std::string b;
  b.reserve(32);
  putU64(b, id);
  putU8(b, static_cast<uint8_t>(o));
  return b;
}
void putU64(std::string& buf, uint64_t v) { putLE(buf, v, 8); }
void putI32(std::string& buf, int32_t v) { putLE(buf, static_cast<uint32_t>(v), 4); }
void putU32(std::string& buf, uint32_t v) { putLE(buf, v, 4); }
void putU8(std::string& buf, uint8_t v) { buf.push_back(static_cast<char>(v)); }
void putStr(std::string& buf, std::string_view s) {
  putU32(buf, static_cast<uint32_t>(s.size()));
  buf.append(s);
}

std::string resp(uint64_t id, int32_t status) {
  std::string b;
  b.reserve(16);
  putU64(b, id);
  putI32(b, status);
  return b;
}

std::string respErr(uint64_t id, std::string_view text) {
  std::string b = resp(id, kStatusError);
  putStr(b, text);
  return b;
}

// Checks without consuming. After one failure every later call fails too, even if enough bytes
// remain for it.
bool reader::need(size_t n) {
  if (failed_) return false;
  if (b_.size() < n) {
    failed_ = true;
    return false;
  }
  return true;
}

uint8_t reader::u8() {
  if (!need(1)) return 0;
  const auto v = static_cast<uint8_t>(b_[0]);
  b_.remove_prefix(1);
  return v;
}
uint32_t reader::u32() {
  if (!need(4)) return 0;
  const auto v = static_cast<uint32_t>(loadLE(b_.data(), 4));
  b_.remove_prefix(4);
  return v;
}
uint64_t reader::u64() {
  if (!need(8)) return 0;
  const uint64_t v = loadLE(b_.data(), 8);
  b_.remove_prefix(8);
  return v;
}
std::string_view reader::strView() {
  if (!need(4)) return {};
  const auto n = static_cast<uint32_t>(loadLE(b_.data(), 4));
  // The four length bytes are known to be there, so the subtraction cannot wrap. A string cut
  // short consumes nothing, not even its length.
  if (b_.size() - 4 < n) {
    failed_ = true;
    return {};
  }
  std::string_view s = b_.substr(4, n);
  b_.remove_prefix(4 + static_cast<size_t>(n));
  return s;
}
std::string reader::str() { return std::string(strView()); }

// Seven bits per byte, lowest group first, with the top bit meaning more follow: AC 02 is 44 + (2
// << 7) = 300.
uint64_t reader::uvarint() {
  if (failed_) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < b_.size() && i < 10; ++i) {
    const auto c = static_cast<uint8_t>(b_[i]);
    // Nine bytes already supply 63 bits, so the tenth may add only one; a larger value would
    // overflow 64 bits.
    if (i == 9 && c > 1) break;
    v |= static_cast<uint64_t>(c & 0x7f) << (7 * i);
    if ((c & 0x80) == 0) {
      b_.remove_prefix(i + 1);
      return v;
    }
  }
  // Reached on empty input, a missing last byte or an overlong number; nothing is consumed.
  failed_ = true;
  return 0;
}

base::Status reader::err() const {
  if (failed_) return std::unexpected(ErrShortFrame);
  return {};
}

SplitExt splitExt(std::string_view rest) {
  SplitExt out;
  const size_t l = rest.size();
  if (l < 2) return out;
  // The last two bytes give the length of the records before them, not counting themselves. With
  // 40 bytes and a length of 27, the payload is the first 11.
  const size_t m = loadLE(rest.data() + l - 2, 2);
  if (m > l - 2) return out;
  out.payload = rest.substr(0, l - 2 - m);
  std::string_view recs = rest.substr(l - 2 - m, m);
  while (!recs.empty()) {
    // Each record is a type byte, a length byte and that many bytes of value. A record that
    // overruns the block voids the whole result, including the payload already set.
    if (recs.size() < 2) return SplitExt{};
    const auto type = static_cast<uint8_t>(recs[0]);
    const auto v = static_cast<uint8_t>(recs[1]);
    if (v > recs.size() - 2) return SplitExt{};
    // The value is 16 bytes of trace id, 8 of span id and 1 of flags, hence the offsets 2, 18 and
    // 26. Records of another type or length are skipped, not refused.
    if (type == 1 && v == 25) {
      TraceContext tc;
      std::memcpy(tc.TraceID.data(), recs.data() + 2, 16);
      std::memcpy(tc.SpanID.data(), recs.data() + 18, 8);
      tc.Flags = static_cast<uint8_t>(recs[26]);
      // The last trace record decides, also when it is not valid.
      out.present = tc.IsValid();
      out.trace = out.present ? tc : TraceContext{};
    }
    recs.remove_prefix(2 + static_cast<size_t>(v));
  }
  out.ok = true;
  return out;
}

std::optional<ReqHead> reqHeaderExt(std::string_view frame) {
  if (frame.size() < kReqHeadLen) return std::nullopt;
  ReqHead h;
  h.id = loadLE(frame.data(), 8);
  const auto opb = static_cast<uint8_t>(frame[8]);
  // The code is not checked against kMaxOp here.
  h.code = opb & 0x7f;
  std::string_view rest = frame.substr(kReqHeadLen);
  if ((opb & kOpExtBit) == 0) {
    h.payload = reader(rest);
    return h;
  }
  SplitExt s = splitExt(rest);
  // A malformed block still yields the id and the code, so the caller can tell which request was
  // bad; the payload is left empty.
  if (!s.ok) {
    h.payload = reader(std::string_view());
    h.ext.malformed = true;
    return h;
  }
  h.payload = reader(s.payload);
  h.ext.trace = s.trace;
  h.ext.hasTrace = s.present;
  return h;
}

base::Result<RespHead> respHeader(std::string_view frame) {
  if (frame.size() < kRespHeadLen) return std::unexpected(ErrShortFrame);
  RespHead h;
  h.id = loadLE(frame.data(), 8);
  // Going through uint32_t keeps the bit pattern, so FF FF FF FF becomes -1, kStatusError.
  h.status = static_cast<int32_t>(static_cast<uint32_t>(loadLE(frame.data() + 8, 4)));
  h.body = reader(frame.substr(kRespHeadLen));
  return h;
}

// The groups carry no markers; only the bytes remaining tell whether one follows, so they must be
// read in the order written. A 44-byte body fills the first seven counters and the four index
// counters and ends there.
void readScanStats(reader& r, rovel::collections::ScanStats& s) {
  auto v = [&r]() -> int64_t { return r.i32(); };
  s.SegmentsTotal = v();
  s.SegmentsPruned = v();
  s.SegmentsScanned = v();
  s.RecordsVisited = v();
  s.RecordsColumnDecided = v();
  s.RecordsReassembled = v();
  s.RowsMatched = v();
  // A body short of the seven required counters ends here, and the caller sees it through the
  // reader's failed state.
  if (r.failed()) return;
  if (r.remaining() >= 16) {
    s.SegmentsIndexed = v();
    s.SegmentsIndexSkipped = v();
    s.SegmentsUnindexed = v();
    s.IndexCandidates = v();
  }
  if (r.remaining() >= 4) s.Tier = static_cast<rovel::collections::AggTier>(v());
  if (r.remaining() >= 4) s.SegmentsOrderSkipped = v();
  if (r.remaining() >= 16) {
    s.ExprBlocksVector = v();
    s.ExprBlocksRecord = v();
    s.ExprRecordExceptions = v();
    s.ExprRowRecords = v();
  }
}

void putScanStats(std::string& b, const rovel::collections::ScanStats& s) {
  // The order must match readScanStats field for field; the 17 values make 68 bytes.
  const int64_t vals[] = {s.SegmentsTotal,        s.SegmentsPruned,     s.SegmentsScanned,
                          s.RecordsVisited,       s.RecordsColumnDecided, s.RecordsReassembled,
                          s.RowsMatched,          s.SegmentsIndexed,    s.SegmentsIndexSkipped,
                          s.SegmentsUnindexed,    s.IndexCandidates,    static_cast<int64_t>(s.Tier),
                          s.SegmentsOrderSkipped, s.ExprBlocksVector,   s.ExprBlocksRecord,
                          s.ExprRecordExceptions, s.ExprRowRecords};
  for (int64_t v : vals) putU32(b, static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// The frame must already hold its head and full payload, since bytes added later would hide the
// block's length. Call it once per frame: a second block would leave the first inside the payload.
void appendTraceExt(std::string& frame, const TraceContext& tc) {
  frame[8] = static_cast<char>(static_cast<uint8_t>(frame[8]) | kOpExtBit);
  putU8(frame, 1);
  putU8(frame, 25);
  frame.append(reinterpret_cast<const char*>(tc.TraceID.data()), 16);
  frame.append(reinterpret_cast<const char*>(tc.SpanID.data()), 8);
  putU8(frame, tc.Flags);
  // 27 is the record's type and length bytes plus its 25 bytes of value; the frame grows by 29 in
  // all.
  putLE(frame, 27, 2);
}

std::string_view String(TraceStatus s) {
  static constexpr std::string_view names[] = {"ok", "error", "bad_request", "missing", "conflict", "cancelled"};
  const auto v = static_cast<uint8_t>(s);
  // The bound covers values cast from outside the enum.
  return v < 6 ? names[v] : "unknown";
}

}  // namespace rovel::dbrpc
