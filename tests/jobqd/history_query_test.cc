// The remote history query against the stand-in jobqd, and the query
// records it builds.
#include "velmarkit/history_query.h"

#include <gtest/gtest.h>

#include "rovel/record.h"
#include "rovel/text.h"
#include "standin_jobqd.h"

namespace velmarkit {
namespace {

using namespace std::chrono_literals;

// The record's text (attributes in canonical order).
std::string queryText(std::string_view constraint, const HistoryQueryOptions& o) {
  // A refusal comes back as text behind "error: ", so the want column of a table can hold records
  // and failures alike.
  auto q = createHistoryQueryAd(constraint, o.ApplyDefaults());
  if (!q) return "error: " + q.error().message();
  return (*q)->String();
}

// The whole text of the record is compared, so an attribute too many fails a case as surely as a
// missing one.
TEST(HistoryQueryRecord, Table) {
  struct tc {
    const char* what;
    std::string constraint;
    HistoryQueryOptions opts;
    std::string want;
  };
  // With "*" and a scan limit of -1 the expected record has no Projection and no ScanLimit at all,
  // while the match limit of -1 is still sent as NumJobMatches.
  HistoryQueryOptions importer;
  importer.Projection = {"*"};
  importer.Limit = -1;
  importer.ScanLimit = -1;
  // TRANSFER is not sent as a source of its own: the expected record names JOB_EPOCH and narrows
  // it with HistoryAdTypeFilter, which lists INPUT, OUTPUT and CHECKPOINT when the caller gives no
  // filter.
  HistoryQueryOptions transfer;
  transfer.Source = "TRANSFER";
  transfer.AdTypeFilter = {"INPUT"};
  HistoryQueryOptions transferAll;
  transferAll.Source = "TRANSFER";
  transferAll.Projection = {"*"};
  HistoryQueryOptions epoch;
  epoch.Source = "JOB_EPOCH";
  epoch.ReadFromDirectory = true;
  epoch.Projection = {"*"};
  HistoryQueryOptions bad;
  bad.Source = "QUEUE";
  // The constraint "true" in lower case is taken as no constraint and sends no Requirements;
  // "True" goes through the parser and arrives as Requirements = true.
  std::vector<tc> cases = {
      {"defaults", "", {},
       "[NumJobMatches = 50; Projection = \"ClusterId,ProcId,Owner,QDate,RemoteWallClockTime,JobStatus,"
       "CompletionDate,Cmd\"; ScanLimit = 10000; StreamResults = true]"},
      {"the importer's call", "Owner == \"alice\"", importer,
       "[NumJobMatches = -1; Requirements = (Owner == \"alice\"); StreamResults = true]"},
      {"true sends no requirements", "true", importer, "[NumJobMatches = -1; StreamResults = true]"},
      {"True is an expression", "True", importer,
       "[NumJobMatches = -1; Requirements = true; StreamResults = true]"},
      {"transfer with a type filter", "", transfer,
       "[HistoryAdTypeFilter = \"INPUT\"; HistoryRecordSource = \"JOB_EPOCH\"; NumJobMatches = 50; "
       "Projection = \"ClusterId,ProcId,RunId,TransferType,TransferProtocol,TransferFileBytes,TransferTotalBytes,"
       "TransferStartTime,TransferEndTime\"; ScanLimit = 10000; StreamResults = true]"},
      {"transfer without one", "", transferAll,
       "[HistoryAdTypeFilter = \"INPUT,OUTPUT,CHECKPOINT\"; HistoryRecordSource = \"JOB_EPOCH\"; "
       "NumJobMatches = 50; ScanLimit = 10000; StreamResults = true]"},
      {"epoch from the directory", "", epoch,
       "[HistoryFromDir = true; HistoryRecordSource = \"JOB_EPOCH\"; NumJobMatches = 50; ScanLimit = 10000; "
       "StreamResults = true]"},
      {"unknown source", "", bad, "error: unsupported history source: QUEUE"},
      {"bad constraint", "a ==", importer, "error: failed to parse constraint: "},
  };
  for (const auto& c : cases) {
    std::string got = queryText(c.constraint, c.opts);
    // Here the want text is just the start of the message, since the parser's own words follow it;
    // the continue keeps such a case from the exact comparison below.
    if (c.want.starts_with("error: failed to parse")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(HistoryQueryRecord, SinceForms) {
  struct tc {
    std::string since;
    std::string want;
  };
  // One number means a cluster, two joined by a dot mean cluster and proc, and other text must
  // parse as an expression. "1.2.3" is none of these and is refused with the input repeated in the
  // message.
  std::vector<tc> cases = {
      {"123.4", "((ClusterId == 123) && (ProcId == 4))"},
      {"123", "(ClusterId == 123)"},
      {"-7", "(ClusterId == (-7))"},
      {"EpochWriteDate < 1700000000", "(EpochWriteDate < 1700000000)"},
      {"1.2.3", "error: invalid since parameter: 1.2.3"},
      {"a.)", "error: invalid since parameter: a.) (not a valid expression or job ID)"},
      {"(", "error: invalid since parameter: ("},
  };
  for (const auto& c : cases) {
    auto e = parseSinceExpr(c.since);
    std::string got;
    if (e) {
      // The expression is put into a record under the name S because the record's String gives the
      // text to compare.
      auto r = rovel::Rovel::New();
      r->Insert("S", *e);
      got = r->String();
      // "[S = " takes five characters and the closing bracket one. For "123" the record text is 24
      // characters long, and substr(5, 18) leaves "(ClusterId == 123)".
      got = got.substr(5, got.size() - 6);  // the value of "[S = ...]"
    } else {
      got = "error: " + e.error().message();
    }
    EXPECT_EQ(got, c.want) << c.since;
  }
}

// What a reader got from one stream: records that came before an error stay in ads, so a test can
// check both.
struct Drained {
  std::vector<std::shared_ptr<rovel::Rovel>> ads;
  std::optional<base::Error> err;
};

// Reads until Next returns false, and goes on after an error, so records that followed one would
// be seen too. Of several errors the last is kept. A pause above zero plays a slow reader.
Drained drain(const std::shared_ptr<HistoryQueue>& q, std::chrono::milliseconds pause = 0ms) {
  Drained d;
  HistoryAdResult r;
  // The read has the background context, so it is the queue that ends this loop and not a
  // cancelled reader.
  while (q->Next(base::Context::Background(), r)) {
    if (r.Err) {
      d.err = r.Err;
      continue;
    }
    d.ads.push_back(r.Ad);
    if (pause > 0ms) std::this_thread::sleep_for(pause);
  }
  return d;
}

std::vector<std::int64_t> clusters(const Drained& d) {
  std::vector<std::int64_t> out;
  for (const auto& a : d.ads) out.push_back(a->EvaluateAttrInt("ClusterId").value_or(-1));
  return out;
}

HistoryQueryOptions importerOptions(std::string since = "") {
  HistoryQueryOptions o;
  o.Projection = {"*"};
  o.Limit = -1;
  o.ScanLimit = -1;
  o.Since = std::move(since);
  return o;
}

TEST(HistoryQueryStream, AgainstTheStandIn) {
  jobqd_standin::StandInJobqd jobqd;
  // Cluster 10 is added last and is therefore the newest, so answers start with it. Completion
  // times run from 1700000001 to 1700000010.
  for (int i = 1; i <= 10; i++) jobqd.Add(jobqd_standin::HistoryRecord("submit01.example.org", i, 0, 1700000000 + i));
  Jobqd h = Jobqd::NewJobqd("submit01.example.org", jobqd.Addr());

  struct tc {
    const char* what;
    std::string constraint;
    HistoryQueryOptions opts;
    jobqd_standin::Faults faults;
    std::vector<std::int64_t> want;
    std::string err;  // a prefix; "" for none
  };
  auto limited = importerOptions();
  limited.Limit = 3;
  // With the limit of 3 three records arrive, but the final record claims 5, hence "3 != 5".
  jobqd_standin::Faults mismatch;
  mismatch.numMatches = 5;
  // The connection breaks when a fifth match is due, so clusters 10 to 7 still arrive.
  jobqd_standin::Faults broken;
  broken.breakAfter = 4;
  // The error code travels in the final record, after the matches, which is why this case expects
  // all ten records as well as the error.
  jobqd_standin::Faults refused;
  refused.errorCode = 7;
  refused.errorString = "no history file";
  // The since record itself is left out: "6.0" ends the list at 7. CompletionDate < 1700000005
  // first holds for cluster 4, so 5 is the last one sent.
  std::vector<tc> cases = {
      {"newest first, fillers skipped", "", importerOptions(), {}, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, ""},
      {"stops before the since job", "", importerOptions("6.0"), {}, {10, 9, 8, 7}, ""},
      {"since a cluster", "", importerOptions("8"), {}, {10, 9}, ""},
      {"since an expression", "", importerOptions("CompletionDate < 1700000005"), {}, {10, 9, 8, 7, 6, 5}, ""},
      {"constraint", "ClusterId % 2 == 0", importerOptions(), {}, {10, 8, 6, 4, 2}, ""},
      {"limit", "", limited, {}, {10, 9, 8}, ""},
      {"count mismatch", "", limited, mismatch, {10, 9, 8}, "client and server match count mismatch: 3 != 5"},
      {"dropped connection", "", importerOptions(), broken, {10, 9, 8, 7}, "failed to receive history ad: "},
      {"query error", "", importerOptions(), refused, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
       "history query error 7: no history file"},
  };
  for (const auto& c : cases) {
    jobqd.SetFaults(c.faults);
    HistoryScanStats stats;
    HistoryQueryOptions o = c.opts;
    // The options are copied because the cases are const and the pointer is to this round's stats,
    // which live until the queue is drained.
    o.Stats = &stats;
    auto q = h.QueryHistoryStream(base::Context::Background(), c.constraint, &o);
    ASSERT_TRUE(q) << c.what << ": " << q.error().message();
    Drained d = drain(*q);
    EXPECT_EQ(clusters(d), c.want) << c.what;
    if (c.err.empty()) {
      EXPECT_FALSE(d.err) << c.what << ": " << d.err->message();
      EXPECT_TRUE(stats.Reported) << c.what;
      // Fillers must not be counted: ten matches come with three fillers, and Matches must still
      // be 10.
      EXPECT_EQ(stats.Matches, static_cast<std::int64_t>(c.want.size())) << c.what;
    } else {
      // Must be fatal, since the next line reads the message out of the optional.
      ASSERT_TRUE(d.err) << c.what;
      EXPECT_TRUE(d.err->message().starts_with(c.err)) << c.what << ": " << d.err->message();
    }
  }
  jobqd.SetFaults({});
  auto sent = jobqd.Queries();
  ASSERT_FALSE(sent.empty());
  // Queries are kept in the order received, so index 1 is the second case, since "6.0". Putting a
  // case before it shifts the index.
  EXPECT_EQ(sent[1]->String(),
            "[NumJobMatches = -1; Since = ((ClusterId == 6) && (ProcId == 0)); StreamResults = true]");
}

// The reader needs 50 ms a record and the buffer holds one, so the producer soon waits for room.
// Those waits add up, and a few of them use up the 100 ms, long before the 2 s that 40 records
// would take.
TEST(HistoryQueryStream, ASlowReaderRunsOutOfWriteTime) {
  jobqd_standin::StandInJobqd jobqd;
  for (int i = 1; i <= 40; i++) jobqd.Add(jobqd_standin::HistoryRecord("submit01.example.org", i, 0, 1700000000 + i));
  Jobqd h = Jobqd::NewJobqd("submit01.example.org", jobqd.Addr());
  StreamOptions so;
  so.BufferSize = 1;
  so.WriteTimeout = 100ms;
  auto o = importerOptions();
  auto q = h.QueryHistoryStream(base::Context::Background(), "", &o, &so);
  ASSERT_TRUE(q);
  Drained d = drain(*q, 50ms);
  ASSERT_TRUE(d.err);
  EXPECT_TRUE(d.err->message().starts_with("cumulative write timeout exceeded: ")) << d.err->message();
  EXPECT_LT(d.ads.size(), 40u);
}

TEST(HistoryQueryStream, CancelledReaderEndsWithTheContext) {
  jobqd_standin::StandInJobqd jobqd;
  // The history is far longer than the buffer of 2, so most of it is still to come when the reader
  // cancels after one record.
  for (int i = 1; i <= 400; i++) jobqd.Add(jobqd_standin::HistoryRecord("submit01.example.org", i, 0, 1700000000 + i));
  Jobqd h = Jobqd::NewJobqd("submit01.example.org", jobqd.Addr());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  StreamOptions so;
  so.BufferSize = 2;
  auto o = importerOptions();
  auto q = h.QueryHistoryStream(ctx, "", &o, &so);
  ASSERT_TRUE(q);
  HistoryAdResult r;
  ASSERT_TRUE((*q)->Next(base::Context::Background(), r));
  cancel();
  // Drained with the background context, so what is still queued and the closing error can be read
  // although the query's own context is cancelled.
  Drained rest = drain(*q);
  EXPECT_TRUE(rest.err);
  // One record was taken before the cancel, so 399 would mean that the whole history came through
  // regardless.
  EXPECT_LT(rest.ads.size(), 399u);
}

TEST(HistoryQueryStream, UnreachableJobqd) {
  Jobqd h = Jobqd::NewJobqd("gone.example.org", "<127.0.0.1:1>");
  auto o = importerOptions();
  auto q = h.QueryHistoryStream(base::Context::Background(), "", &o);
  // Starting the query succeeds even with nobody listening; the failed connection is reported as
  // an error result in the queue.
  ASSERT_TRUE(q);
  Drained d = drain(*q);
  ASSERT_TRUE(d.err);
  EXPECT_TRUE(d.err->message().starts_with("failed to connect and authenticate to jobqd at <127.0.0.1:1>: "))
      << d.err->message();
}

}  // namespace
}  // namespace velmarkit
