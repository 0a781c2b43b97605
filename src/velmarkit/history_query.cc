/*
 * Runs a history query against one jobqd and passes the records on through a bounded queue. The
 * query record is built in the caller's thread, so a bad constraint, source or Since is returned
 * at once; failures to connect, send or read come later, as the queue's error element. The reader
 * thread then loops over the answers until the final record, which is checked against the number
 * of records queued and fills the statistics. Closing the queue is the thread's last step, so a
 * caller that sees it closed knows that the statistics are settled.
 */
#include "velmarkit/history_query.h"

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "base/format.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/security/security.h"
#include "tolvan/stream/stream.h"
#include "velmarkit/security_config.h"
#include "velmarkit/tracehook/tolvan_connector.h"
#include "velmarkit/tracehook/tracehook.h"

namespace velmarkit {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDefaultBuffer = 100;
constexpr std::chrono::seconds kDefaultWriteTimeout{5};
// Each record is one message; none of a jobqd's records comes near this.
constexpr std::int64_t kMaxRecordBytes = std::int64_t{64} << 20;

// Reads a whole string as a signed decimal number. Blanks, an empty text, a lone sign and a value
// outside 64 bits give nullopt, so parseSinceExpr can go on and try the text as an expression.
std::optional<std::int64_t> decimal(std::string_view s) {
  std::string_view d = s;
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t n = 0;
  // from_chars accepts a leading '-' but not a '+', so only the plus is cut off: "+7" gives 7 and
  // "-7" gives -7. A second sign has already failed the digit check above.
  std::string_view t = s.front() == '+' ? s.substr(1) : s;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// Empty parts are kept, so the result has at least one element: "12.3" gives two parts, "12."
// gives "12" and "", and an empty text gives one empty part.
std::vector<std::string> splitDots(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find('.', i);
    out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

std::string joinComma(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }

std::optional<std::int64_t> intAttr(const rovel::Rovel& r, std::string_view name) {
  return r.EvaluateAttrInt(name);
}

// Copied into the reader thread, so the query doesn't depend on the Jobqd handle that started it.
struct endpoint {
  std::string address;
  std::int64_t command = kHistoryCommand;
  std::string daemon = "jobqd";
};

// Connects and sends the query record; the client is returned connected.
base::Result<std::unique_ptr<tracehook::VelmarClient>> connect(const base::ContextPtr& ctx,
                                                                    const endpoint& ep, const rovel::Rovel& query) {
  auto sec = GetSecurityConfigOrDefault(ctx, nullptr, ep.command, "CLIENT", ep.address);
  if (!sec) return std::unexpected(base::Error::Wrap("failed to create security config", sec.error()));
  tracehook::UseTolvanClientByDefault();
  auto c = tracehook::ConnectAndAuthenticate(ctx, ep.address, std::move(*sec));
  if (!c) {
    return std::unexpected(
        base::Error::Wrap(fmt::format("failed to connect and authenticate to {} at {}", ep.daemon, ep.address), c.error()));
  }
  auto m = tolvan::message::Message::NewMessageForStream((*c)->Stream().get());
  // The connection is open from here on, so both failure paths close it. The result of that close
  // is dropped because the send error is the one worth reporting.
  if (auto st = tolvan::message::PutRovel(m, ctx, query); !st) {
    (void)(*c)->Close();
    return std::unexpected(base::Error::Wrap("failed to serialize history query Rovel", st.error()));
  }
  if (auto st = m.FinishMessage(ctx); !st) {
    (void)(*c)->Close();
    return std::unexpected(base::Error::Wrap("failed to send history query", st.error()));
  }
  return std::move(*c);
}

// The read loop of one query; the error that ends it, none at a good end.
base::Status readHistory(const base::ContextPtr& ctx, tracehook::VelmarClient& c, HistoryQueue& q,
                         const HistoryQueryOptions& opts, std::chrono::nanoseconds writeTimeout) {
  // Counts the records the queue accepted; fillers are skipped before they reach it. finishHistory
  // compares this number with the jobqd's own.
  std::int64_t count = 0;
  std::chrono::nanoseconds waited{0};
  for (;;) {
    // Checked before each message, so a cancelled query ends between records even if the queue
    // always has room.
    if (auto err = ctx->Err()) return std::unexpected(*err);
    auto m = tolvan::message::Message::NewMessageFromStream(c.Stream().get());
    auto rec = tolvan::message::GetRovelWithMaxSize(m, ctx, kMaxRecordBytes);
    if (!rec) return std::unexpected(base::Error::Wrap("failed to receive history ad", rec.error()));
    if (!*rec) return std::unexpected(base::Error::New("failed to receive history ad: empty record"));
    // Owner serves as the marker here: integer 1 is a filler, integer 0 the final record, and a
    // record with anything else in it, or without an integer Owner, is delivered.
    const auto owner = intAttr(**rec, "Owner");
    if (owner && *owner == 1) continue;
    if (owner && *owner == 0) {
      // The verdict comes first, so Stats stays untouched when the jobqd reports an error or the
      // counts differ.
      VELMAR_TRY(finishHistory(**rec, count));
      if (opts.Stats != nullptr) *opts.Stats = historyScanStats(**rec, opts);
      return {};
    }
    const auto start = Clock::now();
    if (!q.Put(ctx, HistoryAdResult{std::move(*rec), std::nullopt})) {
      // A failed Put can mean that the context ended or that the queue was closed; asking the
      // context tells which error to report.
      if (auto err = ctx->Err()) return std::unexpected(*err);
      return std::unexpected(base::Error::New("history query: result queue closed"));
    }
    // Only time spent in Put is added up, not time spent waiting for the jobqd. The sum is never
    // reset: with a limit of 5 s, fifty waits of 110 ms make 5.5 s and end the query, though no
    // single wait was long. The record that went over the limit is already in the queue by then.
    waited += Clock::now() - start;
    if (writeTimeout > std::chrono::nanoseconds::zero() && waited > writeTimeout) {
      return std::unexpected(base::Errorf("cumulative write timeout exceeded: {} > {}", base::FormatDuration(waited),
                                          base::FormatDuration(writeTimeout)));
    }
    count++;
  }
}

}  // namespace

// Zero counts as unset, so a Limit of 0 becomes 50 while -1 stays and means no limit. Applying the
// defaults twice changes nothing more.
HistoryQueryOptions HistoryQueryOptions::ApplyDefaults() const {
  HistoryQueryOptions o = *this;
  if (o.Source.empty()) o.Source = "HISTORY";
  if (o.Limit == 0) o.Limit = 50;
  if (o.ScanLimit == 0) o.ScanLimit = 10000;
  o.Backwards = true;
  o.StreamResults = true;
  return o;
}

std::vector<std::string> HistoryQueryOptions::GetEffectiveProjection() const {
  // The star has a meaning of its own only when it stands alone; {"*", "Cmd"} is returned as it
  // is, as two names.
  if (Projection.size() == 1 && Projection[0] == "*") return {};
  if (!Projection.empty()) return Projection;
  if (Source == "TRANSFER") {
    return {"ClusterId",        "ProcId",           "RunId",           "TransferType",   "TransferProtocol",
            "TransferFileBytes", "TransferTotalBytes", "TransferStartTime", "TransferEndTime"};
  }
  if (Source == "JOB_EPOCH") {
    return {"ClusterId",     "ProcId",           "RunId",          "EnteredCurrentStatus",
            "LastMatchTime", "RemoteWallClockTime", "JobCurrentStartDate", "JobCurrentFinishDate"};
  }
  // Used for every other source: HISTORY, DAEMON and MACHD, and also a Source still empty because
  // the defaults weren't applied.
  return {"ClusterId", "ProcId", "Owner", "QDate", "RemoteWallClockTime", "JobStatus", "CompletionDate", "Cmd"};
}

// Tries the job id forms first and the expression parser last, because "12.3" could also be read
// as a real number. "12" becomes ClusterId == 12 and "12.3" becomes ClusterId == 12 && ProcId ==
// 3, while "12.x" goes to the parser as it stands.
base::Result<rovel::ast::ExprPtr> parseSinceExpr(std::string_view since) {
  const std::vector<std::string> parts = splitDots(since);
  if (parts.size() == 1) {
    if (auto n = decimal(parts[0])) {
      auto e = rovel::parser::ParseExpr(fmt::format("ClusterId == {}", *n));
      if (!e) return std::unexpected(base::Error::Wrap("failed to parse since cluster ID", e.error()));
      return *e;
    }
  }
  if (parts.size() == 2) {
    auto c = decimal(parts[0]);
    auto p = decimal(parts[1]);
    if (c && p) {
      auto e = rovel::parser::ParseExpr(fmt::format("ClusterId == {} && ProcId == {}", *c, *p));
      if (!e) return std::unexpected(base::Error::Wrap("failed to parse since job ID", e.error()));
      return *e;
    }
  }
  if (auto e = rovel::parser::ParseExpr(since)) return *e;
  if (parts.size() == 2) {
    return std::unexpected(base::Errorf("invalid since parameter: {} (not a valid expression or job ID)", since));
  }
  return std::unexpected(base::Errorf("invalid since parameter: {}", since));
}

base::Result<std::shared_ptr<rovel::Rovel>> createHistoryQueryAd(std::string_view constraint,
                                                                const HistoryQueryOptions& opts) {
  auto q = rovel::Rovel::New();
  // An empty constraint and a plain "true" match every record, so Requirements is left out and
  // nothing is parsed.
  if (!constraint.empty() && constraint != "true") {
    auto e = rovel::parser::ParseExpr(constraint);
    if (!e) return std::unexpected(base::Error::Wrap("failed to parse constraint", e.error()));
    q->Insert("Requirements", *e);
  }
  // Any negative limit is sent as -1, so -7 and -1 make the same query. A scan limit without a
  // positive value is left out of the record instead.
  q->InsertAttr("NumJobMatches", opts.Limit < 0 ? -1 : opts.Limit);
  if (opts.ScanLimit > 0) q->InsertAttr("ScanLimit", opts.ScanLimit);
  q->InsertAttrBool("StreamResults", opts.StreamResults);
  const std::string& src = opts.Source;
  // The jobqd's plain job history needs no source attribute. An empty Source doesn't match here
  // and ends in the error below, so ApplyDefaults has to run first.
  if (src == "HISTORY") {
  } else if (src == "DAEMON") {
    q->InsertAttrString("HistoryRecordSource", "DAEMON");
    if (!opts.DaemonSubsystem.empty()) q->InsertAttrString("DaemonHistorySubsys", opts.DaemonSubsystem);
  } else if (src == "MACHD") {
    q->InsertAttrString("HistoryRecordSource", "MACHD");
  } else if (src == "TRANSFER") {
    // Transfer records are asked for as job epoch records narrowed by type; without TransferTypes
    // all three types are named.
    q->InsertAttrString("HistoryRecordSource", "JOB_EPOCH");
    q->InsertAttrString("HistoryAdTypeFilter", opts.TransferTypes.empty() ? std::string("INPUT,OUTPUT,CHECKPOINT")
                                                                           : joinComma(opts.TransferTypes));
  } else if (src == "JOB_EPOCH") {
    q->InsertAttrString("HistoryRecordSource", "JOB_EPOCH");
    if (opts.ReadFromDirectory) q->InsertAttrBool("HistoryFromDir", true);
  } else {
    return std::unexpected(base::Errorf("unsupported history source: {}", src));
  }
  if (!opts.AdTypeFilter.empty()) q->InsertAttrString("HistoryAdTypeFilter", joinComma(opts.AdTypeFilter));
  if (!opts.Since.empty()) {
    VELMAR_ASSIGN_OR_RETURN(auto since, parseSinceExpr(opts.Since));
    q->Insert("Since", since);
  }
  // An empty projection must be left out and not sent as an empty string, since it stands for
  // every attribute.
  if (auto proj = opts.GetEffectiveProjection(); !proj.empty()) q->InsertAttrString("Projection", joinComma(proj));
  return q;
}

// The jobqd's own error is looked at first, because a query that failed there may also have a
// wrong count and its ErrorString says more. A final record without NumMatches skips the
// comparison. With 49 records queued and NumMatches 50, the query fails and the lost record
// doesn't go unnoticed.
base::Status finishHistory(const rovel::Rovel& final, std::int64_t count) {
  if (auto code = intAttr(final, "ErrorCode"); code && *code != 0) {
    return std::unexpected(
        base::Errorf("history query error {}: {}", *code, final.EvaluateAttrString("ErrorString").value_or("")));
  }
  if (auto n = intAttr(final, "NumMatches"); n && *n != count) {
    return std::unexpected(base::Errorf("client and server match count mismatch: {} != {}", count, *n));
  }
  return {};
}

HistoryScanStats historyScanStats(const rovel::Rovel& final, const HistoryQueryOptions& opts) {
  HistoryScanStats s;
  if (opts.ScanLimit > 0) s.ScanLimit = opts.ScanLimit;
  s.Matches = intAttr(final, "NumMatches").value_or(0);
  s.MalformedAds = intAttr(final, "MalformedAds").value_or(0);
  if (auto n = intAttr(final, "AdCount")) {
    s.Reported = true;
    s.RecordsScanned = *n;
    // True when the scan limit and not the match limit ended the scan. With ScanLimit 10000,
    // AdCount 10000 and Limit 50, 12 matches give true; 50 matches give false, as the caller got
    // all it asked for. Without a scan limit it stays false.
    s.ScanLimitReached = s.ScanLimit >= 1 && *n >= s.ScanLimit && (opts.Limit <= 0 || s.Matches < opts.Limit);
  }
  return s;
}

base::Result<std::shared_ptr<HistoryQueue>> Jobqd::QueryHistoryStream(const base::ContextPtr& ctx,
                                                                       std::string_view constraint,
                                                                       const HistoryQueryOptions* opts,
                                                                       const StreamOptions* stream) const {
  HistoryQueryOptions o = (opts != nullptr ? *opts : HistoryQueryOptions{}).ApplyDefaults();
  StreamOptions so = stream != nullptr ? *stream : StreamOptions{};
  if (so.BufferSize <= 0) so.BufferSize = kDefaultBuffer;
  if (so.WriteTimeout <= std::chrono::nanoseconds::zero()) so.WriteTimeout = kDefaultWriteTimeout;
  auto query = createHistoryQueryAd(constraint, o);
  if (!query) return std::unexpected(base::Error::Wrap("failed to create history query ad", query.error()));
  auto q = std::make_shared<HistoryQueue>(static_cast<std::size_t>(so.BufferSize));
  endpoint ep{address_, kHistoryCommand, "jobqd"};
  // Everything is captured by value and the queue is shared, so the thread can outlast this call
  // and the handle. The exception is what o.Stats points to: the caller must keep that alive until
  // the queue is closed.
  std::thread([ctx, q, ep, o, so, query = std::move(*query)] {
    base::Status st;
    if (auto c = connect(ctx, ep, *query)) {
      st = readHistory(ctx, **c, *q, o, so.WriteTimeout);
      // The connection is closed on a read error too, but a failure to close is reported only if
      // reading went well, so it can't hide the first error.
      if (auto closed = (*c)->Close(); !closed && st) {
        st = std::unexpected(base::Error::Wrap("failed to close connection", closed.error()));
      }
    } else {
      st = std::unexpected(c.error());
    }
    // The closing error waits for room whatever the context says: the
    // caller drains the queue until it closes.
    if (!st) (void)q->Put(base::Context::Background(), HistoryAdResult{nullptr, st.error()});
    // The caller may end the program once the queue closes: this thread's
    // handshake state goes first.
    tolvan::security::ReleaseThreadCrypto();
    q->Close();
  }).detach();
  return q;
}

}  // namespace velmarkit
