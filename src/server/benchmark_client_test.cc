/*
 * Checks the flag parsing without a network, then runs the client once against a loopback port
 * with no listener. The parsing tests start from a default-constructed flag struct and change only
 * the fields they need, so the flag defaults are part of what they pin down. The last test shows
 * that the header is already written when dialing fails, and that the failure reaches the caller
 * as an error.
 */
#include "server/benchmark_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "server/run.h"
#include "tolvan/stream/net.h"

namespace server {
namespace {

TEST(BenchmarkClient, SplitList) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Blank pieces vanish wherever they stand, and tabs and newlines are trimmed like spaces: the
  // fourth text has seven pieces, of which only a and b survive.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {" a , b ,c ", {"a", "b", "c"}},
      {",,a,, ,\tb\n,", {"a", "b"}},
      {"ClusterId,Owner,JobStatus,MemoryUsage", {"ClusterId", "Owner", "JobStatus", "MemoryUsage"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitList(c.text), c.want) << c.text;
}

TEST(BenchmarkClient, ResolveDefaults) {
  BenchmarkClientFlags f;
  f.client = "submit01.example.org:9618";
  auto c = resolve(f, 3, 7);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Addr, "submit01.example.org:9618");
  EXPECT_EQ(c->FlightAddr, "");
  EXPECT_EQ(c->Table, "history");
  EXPECT_EQ(c->Constraint, "true");
  EXPECT_EQ(c->Projection, (std::vector<std::string>{"ClusterId", "Owner", "JobStatus", "MemoryUsage"}));
  EXPECT_EQ(c->SQLWhere, "");
  // The single 0 comes from the flag default; an empty flag would give an empty list.
  EXPECT_EQ(c->Limits, (std::vector<int64_t>{0}));
  EXPECT_EQ(c->Clients, 3);
  EXPECT_EQ(c->Iterations, 7);
  // Left empty: the sweep takes its defaults.
  EXPECT_TRUE(c->Transports.empty());
}

TEST(BenchmarkClient, ResolveLists) {
  BenchmarkClientFlags f;
  f.clientFlight = "127.0.0.1:31337";
  f.limits = "0, 100,-5, +7";
  f.projection = " Owner ,,";
  auto c = resolve(f, 0, 0);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Limits, (std::vector<int64_t>{0, 100, -5, 7}));
  EXPECT_EQ(c->Projection, (std::vector<std::string>{"Owner"}));
  // No transports were named but a flight address was, so the five defaults get the Arrow one
  // appended.
  EXPECT_EQ(c->Transports, (std::vector<std::string>{"dbrpc/text-whole", "dbrpc/text-projected", "dbrpc/wire",
                                                     "dbrpc/wire-refs", "dbrpc/values", "arrow/flight-sql"}));
  // Named transports are taken as given, unknown ones too.
  f.transports = "dbrpc/wire, nope";
  c = resolve(f, 1, 1);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Transports, (std::vector<std::string>{"dbrpc/wire", "nope"}));
}

TEST(BenchmarkClient, ResolveRefusesALimitThatIsNotANumber) {
  // Each text fails in its own way: a letter after a good limit, an exponent, an inner space, a
  // value beyond 64 bits and a double sign.
  const std::pair<const char*, const char*> cases[] = {
      {"10,x", "-benchmark-limits: \"x\" is not a number"},
      {"1e3", "-benchmark-limits: \"1e3\" is not a number"},
      {"5 6", "-benchmark-limits: \"5 6\" is not a number"},
      {"99999999999999999999", "-benchmark-limits: \"99999999999999999999\" is not a number"},
      {"+-1", "-benchmark-limits: \"+-1\" is not a number"},
  };
  for (const auto& [limits, want] : cases) {
    BenchmarkClientFlags f;
    f.limits = limits;
    auto c = resolve(f, 1, 1);
    ASSERT_FALSE(c.has_value()) << limits;
    EXPECT_EQ(c.error().message(), want);
  }
}

TEST(BenchmarkClient, HeaderThenDialFailure) {
  // A port that was just free: nothing listens there.
  auto l = tolvan::stream::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  const std::string addr = (*l)->Addr();
  (*l)->Close();
  l->reset();
  // Clients and Iterations stay 0 here, and the expected header shows both raised to 1.
  BenchmarkClientConfig c;
  c.Addr = addr;
  c.FlightAddr = "flight01.example.org:31337";
  c.Table = "jobs";
  std::ostringstream out;
  auto st = runBenchmarkClient(base::Context::Background(), out, c);
  ASSERT_FALSE(st.has_value());
  // Only the start is matched; what follows the address is left open.
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("dialing client 0: dialing dbrpc at " + addr + ": "));
  EXPECT_EQ(out.str(), "velmardb benchmark client\nserver: " + addr +
                           "  flight: flight01.example.org:31337\ntable jobs  clients=1  iterations=1\n\n");
}

}  // namespace
}  // namespace server
