// The sweep against a real database service on loopback: its protocol on a
// TCP listener and its Flight SQL endpoint on gRPC, both anonymous, the way a
// benchmark server serves them.
#include "bench/sweep.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <list>
#include <mutex>
#include <thread>

#include "arrowipc/stream.h"
#include "arrowtype/encoder.h"
#include "flightsvc/auth.h"
#include "flightsvc/server.h"
#include "flightsvc/sessions.h"
#include "flightsvc/testing/service.h"
#include "rovel/dbrpc/server/server.h"
#include "tolvan/stream/net.h"

namespace bench {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::ContextPtr kCtx = base::Context::Background();

// Serves one in-memory service over both protocols. The constructor returns early when a step
// fails, so the later members may be null and the destructor checks for that.
class Served {
 public:
  Served() {
    svc_ = flightsvc::testing::MemoryService();
    if (!svc_) return;
    auto l = tolvan::stream::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    if (!l) return;
    listener_ = std::move(*l);
    addr_ = listener_->Addr();
    // Accepts until the listener is closed. Each connection is recorded together with its thread,
    // so that the destructor can close the one and join the other.
    accepting_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        std::shared_ptr<tolvan::stream::NetConn> conn = std::move(*c);
        std::lock_guard l(mu_);
        conns_.push_back(conn);
        // The thread holds its own reference to the connection, which therefore outlives the call
        // that serves it.
        serving_.emplace_back([rpc = svc_->rpcServer(), conn] {
          rovel::dbrpc::ServeOptions opts;
          opts.ReadOnly = true;
          (void)rpc->ServeConnOpts(rovel::dbrpc::NewStreamConn(conn), opts);
        });
      }
    });

    // The callback admits every request, so reads need no credentials and no rights.
    auto sessions = flightsvc::Sessions::New(
        flightsvc::CatalogOf(svc_->rpcServer()), flightsvc::AnonymousAuth(),
        [](const std::string&, const std::string&, const std::string&) { return true; }, {});
    EXPECT_TRUE(sessions.has_value());
    if (!sessions) return;
    sessions_ = *sessions;
    auto server = flightsvc::Server::New(sessions_, {});
    EXPECT_TRUE(server.has_value());
    if (!server) return;
    flight_ = *server;
    grpc::ServerBuilder b;
    // BuildAndStart writes the port the system chose here; the address can be put together only
    // afterwards.
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(flight_->Service());
    grpc_ = b.BuildAndStart();
    EXPECT_NE(grpc_, nullptr);
    flightAddr_ = "127.0.0.1:" + std::to_string(port);
  }

  // Stops Flight first, then the protocol side. Closing the listener ends the accept loop, and
  // closing the connections ends the threads that serve them.
  ~Served() {
    if (grpc_) grpc_->Shutdown();
    if (sessions_) sessions_->Close();
    if (listener_) listener_->Close();
    // Once the accept thread is joined, no connection or serving thread can be added behind the
    // loops below.
    if (accepting_.joinable()) accepting_.join();
    {
      std::lock_guard l(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    for (auto& t : serving_) t.join();
  }

  void put(const std::string& table, const std::string& key, const std::string& text) {
    flightsvc::testing::PutRecord(*svc_, table, key, text);
  }

  const std::string& addr() const { return addr_; }
  const std::string& flightAddr() const { return flightAddr_; }

 private:
  // Declared first and so destroyed last, after the sessions and servers that were built on it.
  std::unique_ptr<server::Service> svc_;
  std::unique_ptr<tolvan::stream::Listener> listener_;
  std::string addr_, flightAddr_;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tolvan::stream::NetConn>> conns_;
  std::list<std::thread> serving_;
  std::shared_ptr<flightsvc::Sessions> sessions_;
  std::shared_ptr<flightsvc::Server> flight_;
  std::unique_ptr<grpc::Server> grpc_;
};

// Gives each test its own server with a jobs table of 30 records, plus a dial function and a spec
// to start from.
class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    // Owners go round in threes, so each of the three has 10 records. MemoryUsage is an expression
    // over ResidentSetSize, which the projection leaves out: (4096 + 1023) / 1024 is 4 in whole
    // numbers.
    for (int i = 0; i < 30; ++i)
      ASSERT_NO_FATAL_FAILURE(served_.put(
          "jobs", "j" + std::to_string(i),
          "[ ClusterId = " + std::to_string(i) + "; Owner = \"owner" + std::to_string(i % 3) +
              "\"; JobStatus = 2; MemoryUsage = ( ResidentSetSize + 1023 ) / 1024; ResidentSetSize = 4096; Cmd = \"/usr/bin/simulate\" ]"));
  }

  // Without flight the address is empty, and DialClient then makes a connection with no Flight
  // client.
  Dial dial(bool flight) {
    return [this, flight](const base::ContextPtr& c) {
      return DialClient(c, served_.addr(), flight ? served_.flightAddr() : "");
    };
  }

  // Two connections with two reads each: a cell that succeeds counts its rows four times.
  Spec spec() {
    Spec s;
    s.Table = "jobs";
    s.Constraint = "true";
    s.Projection = {"ClusterId", "Owner", "JobStatus", "MemoryUsage"};
    s.Concurrency = 2;
    s.Iterations = 2;
    return s;
  }

  // The returned reference points into the report, which must outlive it. A missing sample throws,
  // and that fails the test.
  static const Sample& find(const Report& r, std::string_view t, int64_t limit) {
    for (const auto& s : r.Samples)
      if (s.Transport == t && s.Limit == limit) return s;
    throw std::runtime_error("no sample");
  }

  Served served_;
};

TEST_F(Sweep, EveryTransportYieldsItsRows) {
  Spec s = spec();
  s.Limits = {0, 10};
  s.Transports = DefaultTransports;
  // Arrow is not among the defaults and has to be added: 6 transports at 2 limits make the 12
  // samples expected below.
  s.Transports.emplace_back(kArrowFlightSQL);
  auto r = bench::Run(kCtx, dial(true), s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->Samples.size(), 12u);
  EXPECT_EQ(r->Readiness.Records, 30);
  EXPECT_EQ(r->Readiness.Table, "jobs");
  // Sweep order: transport by transport, limit by limit.
  EXPECT_EQ(r->Samples[0].Transport, kTextWhole);
  EXPECT_EQ(r->Samples[1].Limit, 10);
  for (const auto& x : r->Samples) {
    SCOPED_TRACE(x.Transport + " " + std::to_string(x.Limit));
    EXPECT_FALSE(x.Err.has_value()) << x.Err->message();
    EXPECT_EQ(x.Note, "");
    EXPECT_EQ(x.Concurrency, 2);
    // Two connections, two reads each.
    EXPECT_EQ(x.Rows, (x.Limit == 0 ? 30 : 10) * 4);
    EXPECT_GT(x.Bytes, 0);
    EXPECT_GT(x.Elapsed.count(), 0);
  }
  // The whole record says more than its projection.
  EXPECT_GT(find(*r, kTextWhole, 0).Bytes, find(*r, kTextProjected, 0).Bytes);
  const std::string text = r->String();
  EXPECT_THAT(text, StartsWith("table jobs  records=30"));
  // The report prints the transports in two groups, stored form before evaluated form. Arrow
  // belongs to the second and wire-refs to the first, which the positions in the text confirm.
  const size_t stored = text.find("STORED form"), evaluated = text.find("EVALUATED form");
  ASSERT_NE(stored, std::string::npos);
  ASSERT_NE(evaluated, std::string::npos);
  EXPECT_GT(text.find("  arrow/flight-sql  all"), evaluated);
  EXPECT_LT(text.find("  dbrpc/wire-refs       10 "), evaluated) << text;
}

// One sweep holds a transport that cannot express the constraint, one that does not exist and one
// that works. The first two must leave a note and no more.
TEST_F(Sweep, FailingCellsAreNotedAndTheRunGoesOn) {
  Spec s = spec();
  s.Constraint = "Owner == \"owner1\"";
  s.Transports = {"arrow/flight-sql", "dbrpc/bogus", "dbrpc/text-whole"};
  auto r = bench::Run(kCtx, dial(true), s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->Samples.size(), 3u);
  EXPECT_EQ(r->Samples[0].Note,
            "failed: the other arms filter with the Rovel constraint \"Owner == \\\"owner1\\\"\", which is not SQL; "
            "set Spec.SQLWhere to the equivalent so this arm asks the same question, or the comparison would be "
            "between an unfiltered Arrow read and a filtered one");
  EXPECT_EQ(r->Samples[0].Rows, 0);
  EXPECT_EQ(r->Samples[1].Note, "failed: unknown transport \"dbrpc/bogus\"");
  EXPECT_EQ(r->Samples[2].Note, "");
  // One owner in three matches: 10 records, read four times.
  EXPECT_EQ(r->Samples[2].Rows, 10 * 4);
  EXPECT_THAT(r->Readiness.Warnings,
              ::testing::Contains(HasSubstr("no index is built: a selective constraint is answered by a full scan")));

  // The same question in SQL, and a constraint that only looks unlike true.
  s.SQLWhere = "Owner = 'owner1'";
  s.Transports = {"arrow/flight-sql"};
  r = bench::Run(kCtx, dial(true), s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Samples[0].Rows, 10 * 4) << r->Samples[0].Note;
  s.SQLWhere.clear();
  // Trimmed and lowercased this is "true", so the Arrow read goes ahead without a WHERE clause.
  s.Constraint = "  TRUE ";
  s.Limits = {5};
  r = bench::Run(kCtx, dial(true), s);
  ASSERT_TRUE(r.has_value());
  // The limit of 5 holds for each read, so four reads give 20 rows.
  EXPECT_EQ(r->Samples[0].Rows, 5 * 4) << r->Samples[0].Note;
}

// Shows what a cell reports when its connection or its spec lacks something the transport needs,
// then runs a spec that names no transports and no limits.
TEST_F(Sweep, WithoutFlightOrProjection) {
  Spec s = spec();
  s.Projection.clear();
  s.Transports = {"arrow/flight-sql", "dbrpc/values", "dbrpc/text-projected"};
  auto r = bench::Run(kCtx, dial(false), s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->Samples.size(), 3u);
  EXPECT_EQ(r->Samples[0].Note, "failed: no Flight SQL endpoint for this connection");
  // A read of values needs a projection; without one the cell fails and counts nothing.
  EXPECT_THAT(r->Samples[1].Note, HasSubstr("failed: "));
  EXPECT_EQ(r->Samples[1].Rows, 0);
  // Unmeasured without a projection.
  EXPECT_FALSE(r->Readiness.Escape.Measured);

  // The defaults: the five transports, the whole result.
  s = spec();
  r = bench::Run(kCtx, dial(false), s);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Samples.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r->Samples[i].Transport, DefaultTransports[i]);
  EXPECT_EQ(r->String().find("arrow/flight-sql"), std::string::npos);
}

TEST_F(Sweep, EmptyTableAndMissingTable) {
  Spec s = spec();
  ASSERT_NO_FATAL_FAILURE(served_.put("empty", "k", "[ A = 1 ]"));
  s.Table = "nosuch";
  auto r = bench::Run(kCtx, dial(false), s);
  // The probe fails on the unknown table, yet Run returns a report whose single warning carries
  // the error.
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Readiness.Warnings.size(), 1u);
  EXPECT_THAT(r->Readiness.Warnings[0], StartsWith("readiness unavailable: diagnostics for \"nosuch\": "));
}

TEST_F(Sweep, DialFailureEndsTheRun) {
  int dialled = 0;
  // The first dial works and the second is refused, so Run has an open connection to close on its
  // way out.
  auto r = bench::Run(
      kCtx,
      [&](const base::ContextPtr& c) -> base::Result<Conn> {
        if (dialled++ == 1) return std::unexpected(base::Error::New("refused"));
        return DialClient(c, served_.addr(), "");
      },
      spec());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dialing client 1: refused");
  // 256 does not fit in an address byte, so the dial fails without depending on the network. The
  // message must name the address.
  auto flight = DialFlight("256.0.0.1:1");
  ASSERT_FALSE(flight.has_value());
  EXPECT_THAT(flight.error().message(), StartsWith("dialing flight sql at 256.0.0.1:1: "));
}

// Uses a connected socket pair, so that bytes can be sent from the far end and the counter
// compared with what was read.
TEST(CountingConn, CountsReadsOnly) {
  auto p = tolvan::stream::SocketPair();
  ASSERT_TRUE(p.has_value());
  std::shared_ptr<tolvan::stream::NetConn> a = std::move(p->first), b = std::move(p->second);
  auto [counted, bytes] = NewCountingConn(a);
  ASSERT_TRUE(counted->WriteAll("hello", 5).has_value());
  EXPECT_EQ(bytes(), 0);
  // Seven bytes are waiting, but the count follows what is read: 3 after ReadFull, then whatever
  // ReadSome returns on top.
  ASSERT_TRUE(b->Write("abcdefg", 7).has_value());
  char buf[8];
  ASSERT_TRUE(counted->ReadFull(buf, 3).has_value());
  EXPECT_EQ(bytes(), 3);
  // May return fewer bytes than the buffer holds, so the expected total is computed from its
  // result.
  auto n = counted->ReadSome(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(bytes(), 3 + static_cast<int64_t>(*n));
}

}  // namespace
}  // namespace bench

namespace bench {
namespace {

// Builds real Arrow messages with one integer column and checks that row counts come from record
// batches alone. -1 means the header is not a readable batch, which differs from a batch with 0
// rows.
TEST(FlightClient, BatchRowsOfVerifiedHeadersOnly) {
  arrowtype::Decision d;
  d.Name = "N";
  d.Field = {"N", arrowtype::Int64(), true, {}};
  auto enc = arrowtype::NewEncoder({d});
  // Three appended rows are what the batch header must report.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(enc->AppendValues({rovel::NewIntValue(i)}).has_value());
  auto schema = arrowipc::SchemaMessage(enc->Schema());
  auto batch = arrowipc::BatchMessage(enc->Schema(), enc->NewRecord());
  EXPECT_EQ(BatchRows(batch->Header), 3);
  EXPECT_EQ(BatchRows(schema->Header), -1);
  EXPECT_EQ(BatchRows(""), -1);
  EXPECT_EQ(BatchRows(std::string("\xff\xff\xff\x7f", 4)), -1);
  // Every truncation of a real header is refused or read whole, never past its end.
  for (size_t n = 0; n < batch->Header.size(); ++n) {
    // A cut header may still be complete enough to read, so both -1 and 3 are accepted; any other
    // number would come from damaged data.
    const int64_t got = BatchRows(batch->Header.substr(0, n));
    EXPECT_TRUE(got == -1 || got == 3) << n;
  }
}

}  // namespace
}  // namespace bench
