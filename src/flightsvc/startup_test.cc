/*
 * Checks how the endpoint's settings are read and how the endpoint starts and stops. A test puts
 * the keys it needs into a MapGetter, passes that to a function from startup.h and compares the
 * result with a literal or a default constant. Where a fallback has to be reported, a Log supplies
 * a logger writing to a temporary file, and the file's text is searched for the message. The last
 * test opens real loopback listeners, because its second start has to collide with the port the
 * first one was given.
 */
#include "flightsvc/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "flightsvc/testing/service.h"
#include "velmarkit/config/config.h"
#include "velmarkit/logging/logger.h"

namespace flightsvc {
namespace {

using ::testing::HasSubstr;
using velmarkit::config::MapGetter;

// The file name depends on the process id alone, so two Logs alive at once in one process would
// write to and delete the same file. Each test, and each pass of a loop, keeps just one.
struct Log {
  std::string path = (std::filesystem::temp_directory_path() / ("flightlog-" + std::to_string(::getpid()))).string();
  std::shared_ptr<velmarkit::logging::Logger> log;
  Log() {
    // A file left behind by an earlier process with the same id would otherwise add its messages
    // to this run's text.
    std::filesystem::remove(path);
    velmarkit::logging::Config c;
    c.OutputPath = path;
    c.DefaultLevel = 3;
    c.SkipGlobalInstall = true;
    log = *velmarkit::logging::Logger::New(&c);
  }
  ~Log() { std::filesystem::remove(path); }
  // Reads the file afresh at each call, so a test can look at the log before and after a step.
  std::string text() {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST(FlightStartup, Authenticator) {
  struct Case {
    MapGetter cfg;
    std::string name;
    // An empty refusal means the settings must be accepted and name is compared; otherwise the
    // whole error message is compared and name is ignored.
    std::string refusal;
  };
  // Without issuers the default and optional both come down to NONE, while required is an error.
  // An explicit none wins over configured issuers. The values are matched in any letter case, but
  // the refusal quotes Kerberos as it was written.
  const Case cases[] = {
      {{}, "NONE", ""},
      {{{"VELMARDB_FLIGHT_AUTHENTICATION", "optional"}}, "NONE", ""},
      {{{"VELMARDB_FLIGHT_AUTHENTICATION", "none"}, {"VELMARDB_FLIGHT_SCITOKEN_ISSUERS", "https://a.example.org"}},
       "NONE", ""},
      {{{"VELMARDB_FLIGHT_SCITOKEN_ISSUERS", "https://a.example.org"}}, "OPTIONAL(SCITOKEN)", ""},
      {{{"VELMARDB_FLIGHT_AUTHENTICATION", "required"},
        {"VELMARDB_FLIGHT_SCITOKEN_ISSUERS", "https://a.example.org, https://b.example.org"}},
       "SCITOKEN", ""},
      {{{"VELMARDB_FLIGHT_AUTHENTICATION", "SciToken"}, {"VELMARDB_FLIGHT_SCITOKEN_ISSUERS", "https://a.example.org"}},
       "SCITOKEN", ""},
      {{{"VELMARDB_FLIGHT_AUTHENTICATION", "REQUIRED"}}, "",
       "no trusted SciToken issuers configured, so no token could be accepted"},
      {{{"VELMARDB_FLIGHT_AUTHENTICATION", "Kerberos"}}, "",
       "unknown VELMARDB_FLIGHT_AUTHENTICATION \"Kerberos\" (known: OPTIONAL, SCITOKEN, NONE)"},
  };
  for (const auto& c : cases) {
    auto a = flightAuthenticator(c.cfg);
    if (c.refusal.empty()) {
      ASSERT_TRUE(a.has_value()) << a.error().message();
      EXPECT_EQ((*a)->Name(), c.name);
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().message(), c.refusal);
    }
  }
}

TEST(FlightStartup, DeriveOptions) {
  Log l;
  // The list mixes commas and blanks. Bad carries no kind and decimalish names an unknown one,
  // which gives the two messages checked below; Owner has blanks around its colon and must not
  // become an override.
  MapGetter cfg{{"VELMARDB_FLIGHT_ATTR_KINDS", "Cpus:int, Requirements:string Bad decimalish:decimal Owner : string"},
                {"VELMARDB_FLIGHT_TIME_ATTRS", " LastSeen "},
                {"VELMARDB_FLIGHT_EXCLUDE_ATTRS", "rank"},
                {"VELMARDB_FLIGHT_STRICT_MIXED_KINDS", " Yes "}};
  auto o = flightDeriveOptions(cfg, *l.log);
  EXPECT_EQ(o.Overrides["cpus"].Kind, "int");
  EXPECT_FALSE(o.Overrides["requirements"].Exclude);
  EXPECT_EQ(o.Overrides["requirements"].Kind, "string");
  EXPECT_TRUE(o.Overrides["rank"].Exclude);
  // No setting above names start, so its exclusion can only come from the defaults.
  EXPECT_TRUE(o.Overrides["start"].Exclude);
  // Uses contains because the subscript operator would insert the missing key and hide the
  // difference.
  EXPECT_FALSE(o.Overrides.contains("owner"));
  EXPECT_TRUE(o.TimeAttrs.contains("lastseen"));
  EXPECT_TRUE(o.StrictMixedKinds);
  EXPECT_FALSE(o.Tail);
  const std::string text = l.text();
  EXPECT_THAT(text, HasSubstr("ignoring a Flight SQL attribute kind declaration; want Attribute:kind"));
  EXPECT_THAT(text, HasSubstr("ignoring a Flight SQL attribute kind declaration; unknown kind"));

  // When one attribute has both a declared kind and a configured exclusion, the exclusion wins.
  MapGetter both{{"VELMARDB_FLIGHT_ATTR_KINDS", "Requirements:string"},
                 {"VELMARDB_FLIGHT_EXCLUDE_ATTRS", "Requirements"}};
  EXPECT_TRUE(flightDeriveOptions(both, *l.log).Overrides["requirements"].Exclude);
}

TEST(FlightStartup, Numbers) {
  struct Case {
    std::string key, value;
    int64_t want;
    bool logs;
  };
  // An empty value takes the default silently, a malformed or negative one takes it with a
  // message, and 0 is kept as a value of its own. A thread count of 2 is raised to kMinThreads
  // without a message. 2 KiB is 2 * 1024 = 2048, and 2d is 172800 seconds.
  const Case cases[] = {
      {"VELMARDB_FLIGHT_STREAM_MEMORY", "", kDefaultStreamMemory, false},
      {"VELMARDB_FLIGHT_STREAM_MEMORY", "0", 0, false},
      {"VELMARDB_FLIGHT_STREAM_MEMORY", "0 MiB", 0, false},
      {"VELMARDB_FLIGHT_STREAM_MEMORY", "2 KiB", 2048, false},
      {"VELMARDB_FLIGHT_STREAM_MEMORY", "lots", kDefaultStreamMemory, true},
      {"VELMARDB_FLIGHT_MAX_STREAMS", "4", 4, false},
      {"VELMARDB_FLIGHT_MAX_STREAMS", "-3", kDefaultMaxStreams, true},
      {"VELMARDB_FLIGHT_MAX_STREAMS", "", kDefaultMaxStreams, false},
      {"VELMARDB_FLIGHT_MAX_STREAMS", "0", 0, false},
      {"VELMARDB_FLIGHT_MAX_THREADS", "", kDefaultMaxThreads, false},
      {"VELMARDB_FLIGHT_MAX_THREADS", "32", 32, false},
      {"VELMARDB_FLIGHT_MAX_THREADS", "2", kMinThreads, false},
      {"VELMARDB_FLIGHT_MAX_THREADS", "0", 0, false},
      {"VELMARDB_FLIGHT_MAX_THREADS", "many", kDefaultMaxThreads, true},
      {"VELMARDB_FLIGHT_SCHEMA_TTL", "", 30, false},
      {"VELMARDB_FLIGHT_SCHEMA_TTL", "2d", 2 * 86400, false},
      {"VELMARDB_FLIGHT_SCHEMA_TTL", "0", 0, false},
      {"VELMARDB_FLIGHT_SCHEMA_TTL", "-1", 30, true},
  };
  for (const auto& c : cases) {
    Log l;
    MapGetter cfg{{c.key, c.value}};
    int64_t got = 0;
    // A key without a branch here leaves got at 0, so a new setting needs a line here as well as a
    // row in the table.
    if (c.key == "VELMARDB_FLIGHT_STREAM_MEMORY") got = flightStreamMemory(cfg, *l.log);
    if (c.key == "VELMARDB_FLIGHT_MAX_STREAMS") got = flightMaxStreams(cfg, *l.log);
    if (c.key == "VELMARDB_FLIGHT_MAX_THREADS") got = flightMaxThreads(cfg, *l.log);
    if (c.key == "VELMARDB_FLIGHT_SCHEMA_TTL") got = flightSchemaTTL(cfg, *l.log).count();
    EXPECT_EQ(got, c.want) << c.key << "=" << c.value;
    EXPECT_EQ(l.text().find("unparseable") != std::string::npos, c.logs) << c.key << "=" << c.value;
  }
}

TEST(FlightStartup, ColumnTypesFile) {
  Log l;
  EXPECT_EQ(flightColumnTypesFile(MapGetter{{"VELMARDB_FLIGHT_COLUMN_TYPES_FILE", " NONE "}}, *l.log), "");
  EXPECT_EQ(flightColumnTypesFile(MapGetter{{"VELMARDB_FLIGHT_COLUMN_TYPES_FILE", "rel/types.json"}}, *l.log),
            "rel/types.json");
  EXPECT_EQ(flightColumnTypesFile(MapGetter{{"VELMARDB_DIR", "/srv/db"}}, *l.log), "/srv/db/flight-column-types.json");
  // Looked at before the next call, since that one does log and the file keeps growing.
  EXPECT_EQ(l.text(), "");
  EXPECT_EQ(flightColumnTypesFile(MapGetter{}, *l.log), "");
  EXPECT_THAT(l.text(), HasSubstr("no database directory, so Flight column types are declared in memory only"));
}

TEST(FlightStartup, StartStopAndAddressInUse) {
  auto svc = testing::MemoryService();
  ASSERT_NE(svc, nullptr);
  auto authz = [](const std::string&, const std::string&, const std::string&) { return true; };
  Log l;
  auto none = startFlightSQL(MapGetter{}, l.log, CatalogOf(svc->rpcServer()), authz, "v1");
  ASSERT_TRUE(none.has_value());
  // No address is a success holding a null pointer, not an error.
  EXPECT_EQ(*none, nullptr);
  // With its threads capped the endpoint starts all the same.
  MapGetter cfg{{"VELMARDB_FLIGHT_ADDRESS", "127.0.0.1:0"},
                {"VELMARDB_FLIGHT_COLUMN_TYPES_FILE", "none"},
                {"VELMARDB_FLIGHT_MAX_THREADS", "8"}};
  auto ep = startFlightSQL(cfg, l.log, CatalogOf(svc->rpcServer()), authz, "v1");
  ASSERT_TRUE(ep.has_value()) << ep.error().message();
  ASSERT_NE(*ep, nullptr);
  const std::string addr = (*ep)->Address();
  // Port 0 lets the system pick a free port, so the reported address must differ from the
  // configured one.
  EXPECT_NE(addr, "127.0.0.1:0");
  EXPECT_THAT(l.text(), HasSubstr("serving Arrow Flight SQL"));
  // ep still holds this port, so the bind has to fail; stopping ep first would free it.
  MapGetter same{{"VELMARDB_FLIGHT_ADDRESS", addr}, {"VELMARDB_FLIGHT_COLUMN_TYPES_FILE", "none"}};
  auto clash = startFlightSQL(same, l.log, CatalogOf(svc->rpcServer()), authz, "v1");
  ASSERT_FALSE(clash.has_value());
  EXPECT_THAT(clash.error().message(), HasSubstr("flight listener on " + addr + ": "));
  (*ep)->Stop();
  (*ep)->Stop();
}

}  // namespace
}  // namespace flightsvc
