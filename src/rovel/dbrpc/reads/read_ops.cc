/*
 * Answers the streamed read operations over a catalog's tables, views and archives, and hands
 * other codes to the next handler in the chain. A stream function reads its whole payload first,
 * then checks it, refuses private references, resolves the table, opens the read and sends one
 * item frame per row. An end frame closes a complete answer; an error frame takes its place, and a
 * request whose context ended gets neither. The raw reads share one state object for rows,
 * counters and the query-log record, which is completed as the function returns.
 */
#include "rovel/dbrpc/reads/read_ops.h"

#include <chrono>
#include <span>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/raw_stream.h"
#include "rovel/dbrpc/authz.h"
#include "rovel/dbrpc/reads/cursor_reads.h"
#include "rovel/dbrpc/reads/match_tables.h"
#include "rovel/dbrpc/private_ref.h"
#include "rovel/dbrpc/query_log.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::dbrpc {
namespace {

using Clock = std::chrono::steady_clock;

// Hands the request's query-log record to the logger when the stream function
// returns, whatever the outcome.
struct logOnReturn {
  const Request& r;
  QueryLog log;
  Clock::time_point start = Clock::now();
  explicit logOnReturn(const Request& req) : r(req) {}
  ~logOnReturn() {
    // Both the pointer and the function it points to may be empty; then the record is dropped.
    if (!r.queryLog || !*r.queryLog) return;
    log.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    (*r.queryLog)(log);
  }
};

// One row of the answer: the item status followed by a single text.
std::string itemText(uint64_t id, std::string_view text) {
  std::string f = resp(id, kStatusItem);
  putStr(f, text);
  return f;
}

// The payload's limit: 0 or less is none.
bool reached(int64_t limit, int64_t n) { return limit > 0 && n >= limit; }

}  // namespace



// Builds the text of one record, a line per expression with the two type lines first. Null means
// that the record cannot be written this way, and the caller leaves it out.
std::optional<std::string> rawAdText(std::span<const std::string_view> lines, std::string_view myType,
                                     std::string_view targetType) {
  std::string out;
  size_t n = lines.size() + 1;
  for (auto l : lines) n += l.size();
  // The 32 is for the fixed parts: "MyType = " and "TargetType = " take 22 bytes and their line
  // feeds 2, which leaves 8 for quoting. More escapes than that only cost a regrowth.
  out.reserve(n + myType.size() + targetType.size() + 32);
  // A line feed inside a value would split its line in two on the way back.
  auto typeLine = [&](std::string_view name, std::string_view v) {
    // An empty type writes no line and is no failure.
    if (v.empty()) return true;
    if (v.find('\n') != std::string_view::npos) return false;
    out.append(name).append(" = ");
    ast::AppendQuoteStringOld(out, v);
    out.push_back('\n');
    return true;
  };
  if (!typeLine("MyType", myType) || !typeLine("TargetType", targetType)) return std::nullopt;
  for (auto l : lines) {
    if (l.find('\n') != std::string_view::npos) return std::nullopt;
    out.append(l).push_back('\n');
  }
  return out;
}

std::vector<std::string> readAttrNames(reader& r) {
  const int32_t n = r.i32();
  std::vector<std::string> names;
  // Every name takes at least its four-byte length, so a count the rest cannot hold is refused
  // before memory is reserved for it. With 11 bytes left, 11 / 4 is 2 and a count of 3 is too
  // many.
  if (n < 0 || static_cast<size_t>(n) > r.remaining() / 4) {
    // Reading from an empty reader marks it as failed, so a bad count reaches the caller through
    // the same failed() check as a short payload.
    r = reader(std::string_view());
    (void)r.u8();
    return names;
  }
  names.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) names.push_back(r.str());
  return names;
}

// A missing next handler is replaced by a plain Operations, so next_ is never null and the methods
// can forward without a check.
ReadOps::ReadOps(std::shared_ptr<Catalog> cat, std::shared_ptr<Operations> next)
    : cat_(std::move(cat)), next_(next ? std::move(next) : std::make_shared<Operations>()) {}

std::string ReadOps::handle(Request& r) {
  if (r.code == static_cast<uint8_t>(op::KeyProof)) return keyProofReply(r);
  if (r.code == static_cast<uint8_t>(op::KeyRead)) return keyReadReply(r);
  return next_->handle(r);
}
std::optional<std::string> ReadOps::txnTable(uint64_t id) { return next_->txnTable(id); }
void ReadOps::setProposeHook(ProposeFunc hook, bool wire) {
  if (next_) next_->setProposeHook(std::move(hook), wire);
}

// Ends the watches of a closed connection, then passes the news on. The entry is moved out under
// the lock and cancelled after it is released, so nothing a cancel sets off has to wait for wmu_
// held here. A connection without watches just goes to the next handler.
void ReadOps::connEnded(uint64_t conn) {
  std::unordered_map<uint64_t, base::CancelFunc> left;
  {
    std::lock_guard l(wmu_);
    auto it = watches_.find(conn);
    if (it != watches_.end()) {
      left = std::move(it->second);
      watches_.erase(it);
    }
  }
  for (auto& [id, cancel] : left) cancel();
  next_->connEnded(conn);
}

void ReadOps::streamed(Request& r, const FrameWriter& w) {
  switch (static_cast<op>(r.code)) {
    case op::Query:
    case op::QueryAsOf:
    case op::QueryKeys:
      return streamQuery(r, w, r.code);
    case op::MatchSorted:
      return streamMatchSorted(r, w);
    case op::MatchTables:
      return streamMatchTables(cat_.get(), r, w);
    case op::Ordered:
      return streamOrdered(r, w);
    case op::QueryRaw:
      return streamQueryRaw(r, w);
    case op::QueryRawProj:
      return streamQueryRawProjectOpt(r, w, false, false);
    case op::QueryRawProjectRefs:
      return streamQueryRawProjectOpt(r, w, true, false);
    case op::QueryRawProjRefsStats:
      return streamQueryRawProjectOpt(r, w, true, true);
    case op::QueryRawProjSeq:
      return streamQueryRawProjectSeq(cat_.get(), r, w);
    case op::Watch:
      return streamWatch(r, w, false);
    case op::WatchWire:
      return streamWatch(r, w, true);
    case op::QueryValues:
      return streamQueryValues(r, w);
    case op::QueryRawWire:
      return streamQueryRawWireOpt(r, w, false);
    case op::QueryRawWireOpts:
      return streamQueryRawWireOpt(r, w, true);
    case op::TopK:
      return streamTopKOpt(r, w, false);
    case op::TopKStats:
      return streamTopKOpt(r, w, true);
    case op::TopKRows:
      return streamTopKRows(r, w);
    default:
      return next_->streamed(r, w);
  }
}

// The kind tells what the name was found as: 1 a table, 2 a view, 3 an archive, 0 nothing. The
// first hit wins, so a table hides a view or an archive of the same name. A view may also bring a
// sealed archive, which its readers have to add to the live rows or refuse.
ResolvedTable resolveTableIn(Catalog* cat, std::string_view name) {
  ResolvedTable out;
  if (!cat) return out;
  if ((out.table = cat->Table(name))) {
    out.kind = 1;
    out.reader = out.table->Reader();
    return out;
  }
  if ((out.table = cat->ViewBacking(name))) {
    out.kind = 2;
    out.reader = out.table->Reader();
    if (auto* s = cat->viewSealer()) out.sealed = s->SealedArchive(name);
    return out;
  }
  if ((out.archive = cat->ArchiveTable(name))) {
    out.kind = 3;
    out.reader = out.archive->Reader();
  }
  return out;
}

// An empty result means the refusal has already been sent, so the caller just returns. Archives
// get a reply of their own, as they exist but do not serve this operation.
std::optional<ReadOps::resolved> ReadOps::tableRefOr(uint64_t id, uint8_t code, std::string_view name,
                                                     const FrameWriter& w) {
  resolved res = resolveTable(name);
  if (res.kind == 3) {
    w(respArchiveTable(id, name, archiveRefusal(code)));
    return std::nullopt;
  }
  if (res.kind == 0 || !res.reader) {
    w(respErr(id, "no such table: " + std::string(name)));
    return std::nullopt;
  }
  return res;
}

void ReadOps::streamQuery(Request& r, const FrameWriter& w, uint8_t code) {
  std::optional<logOnReturn> lg;
  // Made before the payload is read, so the logged duration includes that and a malformed request
  // is logged too.
  if (r.queryLog) lg.emplace(r);
  const op o = static_cast<op>(code);
  std::string table = r.payload.str();
  int32_t limit = 0;
  int64_t instant = 0;
  // The payload layout depends on the operation: a limit for all but QueryKeys, an instant for
  // QueryAsOf alone, then the constraint. Reading a field that is not there would shift everything
  // after it.
  if (o != op::QueryKeys) limit = r.payload.i32();
  if (o == op::QueryAsOf) instant = static_cast<int64_t>(r.payload.u64());
  std::string constraint = r.payload.str();
  int64_t rows = 0;
  if (lg) {
    lg->log.Op = o == op::Query ? "Query" : o == op::QueryAsOf ? "QueryAsOf" : "QueryKeys";
    lg->log.Table = table;
    lg->log.Constraint = constraint;
    lg->log.Limit = limit;
    lg->log.Phases = r.phases;
  }
  // Writes the final row count into the record on every return. It is declared after lg and rows
  // and so destroyed before them, while the record has not been handed over yet.
  struct rowsOut {
    std::optional<logOnReturn>& lg;
    int64_t& rows;
    ~rowsOut() {
      if (lg) lg->log.Rows = rows;
    }
  } rowsAtEnd{lg, rows};
  if (r.payload.failed()) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  // Comes before the table is looked up, so the refusal is the same whether or not the table
  // exists.
  if (refusePrivateConstraintTimed(r.phases, r.id, constraint, r.includePrivate, w)) return;
  auto res = tableRefOr(r.id, code, table, w);
  if (!res) return;
  const bool redacted = !r.includePrivate;
  bool stopped = false;
  if (o == op::QueryKeys) {
    auto keys = res->reader->KeysWhere(constraint, redacted);
    if (!keys) {
      w(respErr(r.id, keys.error().message()));
      return;
    }
    (*keys)([&](const std::string& key) {
      if (r.ctx->Done()) {
        stopped = true;
        return false;
      }
      w(itemText(r.id, key));
      ++rows;
      return true;
    });
    if (!stopped) w(resp(r.id, kStatusEnd));
    return;
  }
  base::Result<TextSeq> seq = TextSeq();
  if (o == op::QueryAsOf) {
    // Seconds rounded down and a non-negative remainder: system_clock counts
    // nanoseconds here, so the instant is taken as it is.
    const auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(instant));
    auto past = res->reader->QueryAsOf(constraint, t, redacted);
    if (past) {
      seq = renderedText(std::move(*past), r.includePrivate);
    } else {
      seq = std::unexpected(past.error());
    }
  } else {
    seq = res->reader->QueryText(constraint, redacted, r.includePrivate);
  }
  if (!seq) {
    w(respErr(r.id, seq.error().message()));
    return;
  }
  std::optional<RecordSeq> sealed;
  // The sealed part is opened before the first row goes out, so an error in it is answered with no
  // rows sent. QueryAsOf does not include it.
  if (o == op::Query && res->sealed) {
    auto s = res->sealed->Query(constraint, redacted);
    if (!s) {
      w(respErr(r.id, s.error().message()));
      return;
    }
    sealed = std::move(*s);
  }
  // Shared by the live and the sealed rows, so the limit holds over both together: with a limit of
  // 5 and 3 live rows, 2 sealed ones may follow. Reaching the limit ends the walk without setting
  // stopped, so the end frame is still sent.
  auto each = [&](std::string_view text) {
    if (r.ctx->Done()) {
      stopped = true;
      return false;
    }
    w(itemText(r.id, text));
    ++rows;
    return !reached(limit, rows);
  };
  (*seq)(each);
  // The limit has to be tested again here. The row function sends before it checks, so a limit
  // already used up by the live rows would let one sealed row through.
  if (!stopped && sealed && !reached(limit, rows)) {
    (*sealed)([&](const ast::RovelPtr& ad) { return each(adString(ad, r.includePrivate)); });
  }
  if (!stopped) w(resp(r.id, kStatusEnd));
}

void ReadOps::streamMatchSorted(Request& r, const FrameWriter& w) {
  std::string table = r.payload.str();
  const int32_t limit = r.payload.i32();
  std::string text = r.payload.str();
  if (r.payload.failed()) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  auto res = tableRefOr(r.id, r.code, table, w);
  if (!res) return;
  auto request = ParseOld(text);
  if (!request) {
    w(respErr(r.id, request.error().message()));
    return;
  }
  // The request's Requirements and Rank are evaluated against every record:
  // which records come back, and in what order, would tell a private value.
  if (!r.includePrivate) {
    const ast::RovelPtr tree = (*request)->AST();  // the loop walks into it
    for (const auto& a : tree->Attributes) {
      // Attribute names are compared without regard to case, so rank is checked like Rank.
      if (!a || (!base::AsciiEqualFold(a->Name, "Requirements") && !base::AsciiEqualFold(a->Name, "Rank"))) continue;
      if (auto err = privateRefError(db::PrivateExprRef(a->Value.get()))) {
        w(respErr(r.id, *err));
        return;
      }
    }
  }
  // The matches are complete before the first is sent, and the limit is applied by the reader, so
  // the loop does not count.
  auto matches = res->reader->MatchSorted(*request, limit, !r.includePrivate);
  for (const auto& m : matches) {
    if (r.ctx->Done()) return;
    w(itemText(r.id, r.includePrivate ? m->StringWithPrivate() : m->String()));
  }
  w(resp(r.id, kStatusEnd));
}

void ReadOps::streamOrdered(Request& r, const FrameWriter& w) {
  std::string table = r.payload.str();
  const int32_t view = r.payload.i32();
  std::string partition = r.payload.str();
  if (r.payload.failed()) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  auto res = tableRefOr(r.id, r.code, table, w);
  if (!res) return;
  // Refused before the index is opened, since the order of the rows alone would tell something
  // about the sealed values.
  if (!r.includePrivate && res->reader->SealsAtRest()) {
    w(respErr(r.id,
              "ordered index reads require DAEMON authorization on a table that seals values: the index is "
              "maintained from the sealed plaintext"));
    return;
  }
  auto seq = res->reader->Ordered(view, partition, !r.includePrivate);
  if (!seq) {
    w(respErr(r.id, seq.error().message()));
    return;
  }
  bool stopped = false;
  (*seq)([&](const OrderedItem& it) {
    if (r.ctx->Done()) {
      stopped = true;
      return false;
    }
    std::string f = resp(r.id, kStatusItem);
    // Each item carries the signature before the record's text, unlike the items of the other
    // reads here.
    putU64(f, it.Signature);
    putStr(f, adString(it.Ad, r.includePrivate));
    w(std::move(f));
    return true;
  });
  if (!stopped) w(resp(r.id, kStatusEnd));
}

namespace {

// The state of one raw read: its scan counters (kept when a trailer is to be
// sent, statistics are kept or the request is traced) and rows, written into
// its query-log record before the record is handed over.
struct rawRequest {
  logOnReturn lg;
  collections::QueryPhases* phases;
  std::optional<collections::ScanStats> stats;
  int64_t rows = 0;
  bool stopped = false;

  rawRequest(const Request& r, bool trailer) : lg(r), phases(r.phases) {
    if (trailer || r.keepScanStats || phases) {
      stats.emplace();
      stats->Phases = phases;
    }
    lg.log.Phases = phases;
  }
  // The body runs before lg is destroyed, so rows and counters are in the record when lg hands it
  // over. The phases pointer is cleared in the copy, so the record's counters do not refer to the
  // request's phases.
  ~rawRequest() {
    lg.log.Rows = rows;
    if (stats) {
      lg.log.Scan = *stats;
      lg.log.Scan.Phases = nullptr;
    }
  }
  collections::ScanStats* scan() { return stats ? &*stats : nullptr; }
  void header(std::string_view opName, const std::string& table, int32_t limit, const std::string& constraint) {
    lg.log.Op = opName;
    lg.log.Table = table;
    lg.log.Constraint = constraint;
    lg.log.Limit = limit;
  }
  // Sends the rows of seq up to the limit; stopped is set when the request
  // ended meanwhile. A row whose text would not read back is left out.
  void send(const Request& r, const FrameWriter& w, const RawSeq& seq, int32_t limit) {
    seq([&](const collections::RawAd& ad) {
      if (r.ctx->Done()) {
        stopped = true;
        return false;
      }
      auto text = rawAdText(ad.Exprs, ad.MyType, ad.TargetType);
      // A row left out does not count towards the limit: with a limit of 2 and an unwritable first
      // row, the second and third are sent.
      if (!text) return true;
      w(itemText(r.id, *text));
      ++rows;
      return !reached(limit, rows);
    });
  }
};

}  // namespace

void ReadOps::streamQueryRaw(Request& r, const FrameWriter& w) {
  rawRequest rq(r, false);
  std::string table = r.payload.str();
  const int32_t limit = r.payload.i32();
  std::string constraint = r.payload.str();
  // Filled in before the payload is checked, so a malformed request is logged with whatever could
  // be read.
  rq.header("QueryRaw", table, limit, constraint);
  if (r.payload.failed()) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  if (refusePrivateConstraintTimed(rq.phases, r.id, constraint, r.includePrivate, w)) return;
  auto res = tableRefOr(r.id, r.code, table, w);
  if (!res) return;
  // Only the live reader is walked below, so a view with a sealed part is refused and not answered
  // with half of its rows.
  if (res->sealed) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  auto seq = res->reader->QueryRaw(constraint, !r.includePrivate, rq.scan());
  if (!seq) {
    w(respErr(r.id, seq.error().message()));
    return;
  }
  rq.send(r, w, *seq, limit);
  if (!rq.stopped) w(resp(r.id, kStatusEnd));
}

void ReadOps::streamQueryRawProjectOpt(Request& r, const FrameWriter& w, bool chaseRefs, bool sendStats) {
  rawRequest rq(r, sendStats);
  std::string table = r.payload.str();
  const int32_t limit = r.payload.i32();
  std::string constraint = r.payload.str();
  std::vector<std::string> names = readAttrNames(r.payload);
  rq.header(r.code == static_cast<uint8_t>(op::QueryRawProj) ? "QueryRawProject" : "QueryRawProjectRefs", table,
            limit, constraint);
  // 0 as well when the name count was refused, since no names are kept then.
  rq.lg.log.Projection = static_cast<int64_t>(names.size());
  if (r.payload.failed()) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  if (refusePrivateConstraintTimed(rq.phases, r.id, constraint, r.includePrivate, w)) return;
  resolved res = resolveTable(table);
  if (res.kind == 0 || !res.reader) {
    w(res.kind == 3 ? respArchiveTable(r.id, table, archiveRefusal(r.code)) : respErr(r.id, "no such table: " + table));
    return;
  }
  const bool redacted = !r.includePrivate;
  auto seq = res.reader->QueryRawProject(constraint, names, chaseRefs, redacted, rq.scan());
  if (!seq) {
    w(respErr(r.id, seq.error().message()));
    return;
  }
  rq.send(r, w, *seq, limit);
  if (rq.stopped) return;
  // The sealed part is read only when the live rows left room, and send then goes on counting from
  // rq.rows, so the limit covers both parts.
  if (res.sealed && !reached(limit, rq.rows)) {
    std::optional<collections::ScanStats> more;
    if (rq.stats) {
      more.emplace();
      more->Phases = rq.phases;
    }
    auto second = res.sealed->QueryRawProject(constraint, names, chaseRefs, redacted, more ? &*more : nullptr);
    // The live rows are already out by now; an error here ends the answer after them in place of
    // the end frame.
    if (!second) {
      w(respErr(r.id, second.error().message()));
      return;
    }
    rq.send(r, w, *second, limit);
    // Added after the rows were sent, so the counts include the work done while walking them.
    if (more) rq.stats->Add(*more);
    if (rq.stopped) return;
  }
  if (sendStats) {
    std::string f = resp(r.id, kStatusScanStats);
    // The counters exist whenever sendStats is set, as rawRequest was given it as its trailer
    // flag.
    putScanStats(f, *rq.stats);
    w(std::move(f));
  }
  w(resp(r.id, kStatusEnd));
}

}  // namespace rovel::dbrpc
