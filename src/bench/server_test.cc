/*
 * Tests the benchmark server end to end on scratch directories that vanish with the test. buildOne
 * fills one small history table, and most tests start from its result: a server and its build
 * reports. The build tests read the table directly and rerun over the same directory. The serving
 * tests open loopback listeners, read the table back as a network client and then close the
 * server. flightQuery carries the two-step Flight SQL exchange for the last of them.
 */
#include "bench/server.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "bench/flight_client.h"
#include "bench/guard.h"
#include "flightsvc/testing/ipc_decode.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/transport.h"
#include "tolvan/stream/net.h"

namespace bench {
namespace {

constexpr std::int64_t kRows = 60;

// Builds a server with one history table of 60 rows in dir. The result is returned even when the
// build failed, so callers must check it before they take the server out.
auto buildOne(const std::string& dir, std::int64_t seed = 0) {
  BuildConfig cfg;
  cfg.Dir = dir;
  cfg.Rows = kRows;
  cfg.Shapes = {Shape(kShapeHistory)};
  cfg.Seed = seed;
  std::ostringstream out;
  auto built = Build(&out, cfg);
  // The conditional is needed because the message is built on success too, when there is no error
  // to read.
  EXPECT_TRUE(built) << (built ? "" : built.error().message());
  // Progress lines start at 100000 rows.
  EXPECT_EQ(out.str(), "");
  return built;
}

// Renders three attributes of each record as one line, so that tables can be compared as lists of
// strings. A failed query is recorded as a test failure and gives an empty list.
std::vector<std::string> texts(rovel::db::ArchiveTable& t) {
  std::vector<std::string> out;
  auto rows = t.QueryProject("true", {"GlobalJobId", "Owner", "ClusterId"});
  EXPECT_TRUE(rows);
  if (!rows) return out;
  (*rows)([&](const std::vector<rovel::Value>& r) {
    // Each value is followed by a bar, so neighbouring values cannot run together into an equal
    // line.
    std::string line;
    for (const auto& v : r) line += v.String() + "|";
    out.push_back(line);
    return true;
  });
  return out;
}

// Two builds over one directory: the first creates the table and its indexes, the second must find
// both and add its records to them.
TEST(BenchBuild, FillsThePreparedTableAndRerunsAppend) {
  base::TempDir tmp;
  const std::string dir = tmp.Join("scratch");
  std::vector<std::string> first;
  {
    // The block ends the first server's life before the rerun opens the same directory.
    auto built = buildOne(dir);
    ASSERT_TRUE(built);
    auto& [srv, reports] = *built;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Shape, "history");
    EXPECT_EQ(reports[0].Rows, kRows);
    ASSERT_EQ(srv->Tables.count("history"), 1u);
    auto& t = *srv->Tables.at("history");
    EXPECT_EQ(t.Count(), kRows);
    EXPECT_TRUE(reports[0].Prepare.IndexesAdded);
    for (const char* a : {"Owner", "JobStatus", "ClusterId"}) {
      EXPECT_NE(std::find(reports[0].Prepare.HotAttrs.begin(), reports[0].Prepare.HotAttrs.end(), a),
                reports[0].Prepare.HotAttrs.end())
          << a;
    }
    EXPECT_GE(reports[0].Prepare.ColumnarPasses, 1);
    first = texts(t);
    ASSERT_TRUE(srv->Close());
    ASSERT_TRUE(srv->Close());  // a second close does nothing
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/" + std::string(kScratchMarker)));

  // Seed 0 is the generator's own seed 1; the rerun appends the same records.
  auto again = buildOne(dir, 1);
  ASSERT_TRUE(again);
  auto& [srv, reports] = *again;
  // The index set was stored with the table by the first build, so the rerun has nothing to add
  // and says so in its first note.
  EXPECT_FALSE(reports[0].Prepare.IndexesAdded);
  ASSERT_FALSE(reports[0].Prepare.Notes.empty());
  EXPECT_EQ(reports[0].Prepare.Notes[0],
            "AddIndex declined: the table's index set was already what was asked for, or the attributes are not "
            "indexable");
  auto& t = *srv->Tables.at("history");
  // 60 records from the first build and the same 60 again make 120.
  EXPECT_EQ(t.Count(), 2 * kRows);
  std::vector<std::string> both = texts(t);
  // The expected content is the first build's lines twice. Both lists are sorted because the order
  // of a scan is not part of what is tested.
  std::vector<std::string> want = first;
  want.insert(want.end(), first.begin(), first.end());
  std::sort(both.begin(), both.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(both, want);
}

TEST(BenchBuild, RefusedDirectoryIsReturnedUnchanged) {
  base::TempDir tmp;
  // One unknown file makes the directory foreign: it is not empty and carries no scratch marker.
  std::ofstream(tmp.Join("foreign")) << "x";
  BuildConfig cfg;
  cfg.Dir = tmp.path();
  cfg.Rows = 1;
  auto built = Build(nullptr, cfg);
  ASSERT_FALSE(built);
  // Build must pass the guard's error on so that callers can still recognise it, and it must not
  // mark the directory as its own.
  EXPECT_TRUE(base::Is(built.error(), ErrNotScratch));
  EXPECT_FALSE(std::filesystem::exists(tmp.Join(std::string(kScratchMarker))));
}

// The jobs table gets one value index where epoch_history gets two, the second on CompletionDate.
TEST(BenchPrepare, DefaultOptions) {
  auto jobs = DefaultPrepareOptions("jobs");
  EXPECT_EQ(jobs.ValueAttrs, std::vector<std::string>{"ClusterId"});
  auto hist = DefaultPrepareOptions("epoch_history");
  EXPECT_EQ(hist.ValueAttrs, (std::vector<std::string>{"ClusterId", "CompletionDate"}));
  EXPECT_EQ(hist.CategoricalAttrs, (std::vector<std::string>{"Owner", "JobStatus"}));
  EXPECT_EQ(hist.HotAttrs, (std::vector<std::string>{"Owner", "JobStatus", "ClusterId"}));
  EXPECT_EQ(hist.SchemaSample, 4000);
  EXPECT_EQ(hist.SchemaHotTopN, 8);
  EXPECT_TRUE(hist.EscapeProjection.empty());
}

TEST(BenchPrepare, EmptyOptionsAddNothingAndReportTheColumnarState) {
  base::TempDir tmp;
  auto built = buildOne(tmp.Join("s"));
  ASSERT_TRUE(built);
  auto& t = *built->first->Tables.at("history");
  // Build has already prepared this table. A second preparation with empty options therefore shows
  // what happens when nothing is asked for: no index, no hot attribute, one columnar pass.
  PrepareReport r = PrepareArchive(t, PrepareOptions{});
  EXPECT_FALSE(r.IndexesAdded);
  EXPECT_TRUE(r.HotAttrs.empty());
  EXPECT_EQ(r.ColumnarPasses, 1);
  // Whether the accelerator builds is left open here; when it does not, that must be the one note.
  if (!r.SchemaScanOn) {
    ASSERT_EQ(r.Notes.size(), 1u);
    EXPECT_EQ(r.Notes[0], "the columnar accelerator did not build: every projected read is served from records");
  }
  Escape e = SampleEscape(t, {}, 10);
  EXPECT_TRUE(e.Measured);
  EXPECT_GT(e.Visited, 0);
}

TEST(BenchEscape, Rates) {
  // 1 of 4 gives the rate 0.25 and 2 of 4 the closure rate 0.5. An unmeasured sample, or one with
  // a zero count to divide by, gives 0.
  Escape e{true, 4, 1, 2, 3, 4};
  EXPECT_DOUBLE_EQ(e.Rate(), 0.25);
  EXPECT_DOUBLE_EQ(e.ClosureRate(), 0.5);
  e.Measured = false;
  EXPECT_EQ(e.Rate(), 0);
  EXPECT_EQ((Escape{true, 0, 1, 1, 0, 0}).Rate(), 0);
}

TEST(BenchServe, AnonymousReadsAndRefusedWrites) {
  base::TempDir tmp;
  auto built = buildOne(tmp.Join("s"));
  ASSERT_TRUE(built);
  auto& srv = built->first;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto none = srv->ServeAnonymous(ctx, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  // Port 0 lets the system pick a free port, so the address to dial is the returned one.
  auto addr = srv->ServeAnonymous(ctx, "127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  EXPECT_EQ(srv->Addr, *addr);

  // Connections one after another: each is served, and the threads of the
  // ended ones are reaped as the next arrives.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto conn = tolvan::stream::Dial(ctx, *addr, std::chrono::seconds(30));
    ASSERT_TRUE(conn) << conn.error().message();
    auto client = rovel::dbrpc::Client::NewClient(rovel::dbrpc::NewStreamConn(std::move(*conn)));
    auto rows = rovel::dbrpc::ArchiveQuery(client, ctx, "history", "true", 0);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(static_cast<std::int64_t>(rows->size()), kRows);

    // The write must fail with an error that names the reason, and the table must still hold its
    // 60 records afterwards.
    auto wrote = rovel::dbrpc::ArchiveAppend(client, ctx, "history", "Owner = \"intruder\"\n");
    ASSERT_FALSE(wrote);
    EXPECT_NE(wrote.error().message().find("read-only"), std::string::npos) << wrote.error().message();
    EXPECT_EQ(srv->Tables.at("history")->Count(), kRows);
    (void)client->Close();
  }

  // The context ends before the server is closed, and Close must still succeed.
  cancel();
  ASSERT_TRUE(srv->Close());
}

// The rows of an SQL query through GetFlightInfo and DoGet, without any
// credentials; the status of the first call that failed.
std::pair<grpc::Status, std::vector<std::vector<std::string>>> flightQuery(const std::string& addr,
                                                                           const std::string& sql) {
  FlightSQLClient client(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  fp::FlightInfo fi;
  grpc::ClientContext c1;
  // The deadline turns a hanging server into a failed call instead of a hanging test.
  c1.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  if (auto st = client.Execute(&c1, sql, &fi); !st.ok()) return {st, {}};
  if (fi.endpoint_size() != 1) return {grpc::Status(grpc::StatusCode::INTERNAL, "endpoints"), {}};
  // A gRPC client context serves a single call, so the fetch needs its own.
  grpc::ClientContext c2;
  c2.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto reader = client.Get(&c2, fi.endpoint(0).ticket().ticket());
  std::vector<flightsvc::testing::DecodedField> schema;
  std::vector<std::vector<std::string>> rows;
  fp::FlightData data;
  // The first message carries the schema and no rows. The continue still runs the loop's step,
  // which clears first for the messages that follow.
  for (bool first = true; reader->Read(&data); first = false) {
    if (first) {
      schema = flightsvc::testing::DecodeSchema(data.data_header());
      continue;
    }
    for (auto& r : flightsvc::testing::DecodeRows(schema, data.data_header(), data.data_body())) rows.push_back(r);
  }
  // Read returns false at the end of the stream and on failure alike; Finish tells which it was.
  return {reader->Finish(), rows};
}

TEST(BenchServe, FlightServesAnonymousReads) {
  base::TempDir tmp;
  auto built = buildOne(tmp.Join("s"));
  ASSERT_TRUE(built);
  auto& srv = built->first;
  auto ctx = base::Context::Background();
  auto none = srv->ServeFlight(ctx, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  auto addr = srv->ServeFlight(ctx, "127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  EXPECT_TRUE(addr->starts_with("127.0.0.1:")) << *addr;
  // The reported address must hold the port that was bound, not the 0 that was asked for.
  EXPECT_NE(*addr, "127.0.0.1:0");
  EXPECT_EQ(srv->FlightAddr, *addr);
  auto db = srv->ServeAnonymous(ctx, "127.0.0.1:0");
  ASSERT_TRUE(db);

  auto [st, rows] = flightQuery(*addr, "SELECT ClusterId, Owner FROM history");
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(static_cast<std::int64_t>(rows.size()), kRows);
  // Both endpoints stop, the later started first, and the catalog closes.
  ASSERT_TRUE(srv->Close());
}

}  // namespace
}  // namespace bench
