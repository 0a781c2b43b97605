#include "locate/locate.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/match.h"
#include "rovel/expr.h"
#include "rovel/record.h"
#include "standin_collector.h"
#include "tolvan/stream/net.h"
#include "velmarkit/tracehook/tolvan_connector.h"
#include "velmarkit/tracehook/tracehook.h"

namespace locate {
namespace {

// A std::string copy, because the expected texts are built with +, which does not join a string
// literal to a string_view.
const std::string kAdviceText(kAdvice);

// The stand-in collector knows only the claimed-name method, which the
// library does not offer by default.
void installConnector() {
  // Several tests call this function; the flag keeps a later call from installing the connector
  // again.
  static std::once_flag once;
  std::call_once(once, [] {
    auto direct = velmarkit::tracehook::TolvanConnector();
    velmarkit::tracehook::SetConnector(
        [direct](const base::ContextPtr& ctx, const velmarkit::tracehook::ClientConfig& cfg) {
          // The configuration arrives const, so the changes go through a copy, which is then
          // handed to the original connector.
          auto c = cfg;
          if (c.Security) {
            c.Security->AuthMethods = {"CLAIMTOBE"};
            c.Security->User = "alice";
          }
          return direct(ctx, c);
        });
  });
}

// An address where nothing listens: port 0 has the system choose a free port, and closing the
// listener leaves connections to it refused.
std::string deadAddress() {
  auto l = tolvan::stream::Listener::Listen("127.0.0.1:0").value();
  std::string a = l->Addr();
  l->Close();
  return a;
}

void writeFile(const std::string& path, const std::string& text) {
  // Binary mode keeps "\r\n" as written, and truncation drops what an earlier case left. The
  // stream closes on return, so the text is in the file before the caller reads it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// std::nullopt leaves the attribute out, while a blank string inserts it with a blank value; the
// tests need both, since the code under test treats the two alike.
std::shared_ptr<rovel::Rovel> ad(std::optional<std::string> name, std::optional<std::string> machine,
                                 std::optional<std::string> addr) {
  auto r = rovel::Rovel::New();
  if (name) r->InsertAttrString("Name", *name);
  if (machine) r->InsertAttrString("Machine", *machine);
  if (addr) r->InsertAttrString("MyAddress", *addr);
  return r;
}

// A collector's match: the query's Requirements evaluated with the
// advertised record as its target.
bool requirementsHold(const std::shared_ptr<rovel::Rovel>& query, const std::shared_ptr<rovel::Rovel>& record) {
  auto pair = rovel::NewMatchRovel(query, record);
  auto v = pair.EvaluateAttrLeft("Requirements");
  // The pair links the records to each other; unlinked, they can be freed.
  query->SetTarget(nullptr);
  record->SetTarget(nullptr);
  // Anything but a boolean true counts as no match, including the undefined result of comparing an
  // attribute the record lacks.
  return v.IsBool() && v.BoolValue().value_or(false);
}

bool constraintHolds(const std::string& constraint, const std::shared_ptr<rovel::Rovel>& record) {
  auto e = rovel::ParseExpr(constraint);
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void; the
  // explicit return below then stops the use of a failed parse.
  EXPECT_TRUE(e.has_value()) << constraint << ": " << (e ? "" : e.error().message());
  if (!e) return false;
  auto query = rovel::Rovel::New();
  query->Insert("Requirements", e->AST());
  return requirementsHold(query, record);
}

// The address want, or with an error text, that whole error.
void expectOutcome(const base::Result<std::string>& got, const std::string& want, const std::string& error) {
  // An empty error text selects the success branch, so a case expecting failure must give its
  // text. A failing ASSERT leaves only this function, and the caller's loop goes on with the next
  // case.
  if (error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(), error);
  }
}

// The variables are cleared before each test so that the developer's own settings cannot leak in,
// and afterwards so that a test's settings do not outlive it. GoogleTest builds a new fixture
// object for each test, so files in dir_ are not shared between tests.
class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override { clearEnv(); }
  void TearDown() override { clearEnv(); }
  static void clearEnv() {
    ::unsetenv("VELMARDB_ADDRESS_FILE");
    ::unsetenv("VELMARDB_HOST");
  }
  base::TempDir dir_;
};

// ---- AddressFilePath ----

TEST_F(LocateTest, AddressFilePathEnvironmentWinsOverConfiguration) {
  // The key and LOG are both set, so the environment has to win over each of them, and its
  // surrounding blanks must be gone from the result.
  velmarkit::config::Config cfg;
  cfg.Set("VELMARDB_ADDRESS_FILE", "/srv/conf/addr");
  cfg.Set("LOG", "/var/log/velmar");
  ::setenv("VELMARDB_ADDRESS_FILE", "  /run/env/addr \t", 1);
  EXPECT_EQ(AddressFilePath(cfg), "/run/env/addr");
}

// A variable of three spaces is set but blank, and must behave as if it were unset.
TEST_F(LocateTest, AddressFilePathBlankEnvironmentFallsBackToTheKey) {
  velmarkit::config::Config cfg;
  cfg.Set("VELMARDB_ADDRESS_FILE", " /srv/conf/addr ");
  ::setenv("VELMARDB_ADDRESS_FILE", "   ", 1);
  EXPECT_EQ(AddressFilePath(cfg), "/srv/conf/addr");
}

TEST_F(LocateTest, AddressFilePathLogDirectoryThenNothing) {
  velmarkit::config::Config cfg;
  // The blanks around the directory must go before the file name is joined on, or they would end
  // up in the middle of the path.
  cfg.Set("LOG", " /var/log/velmar ");
  EXPECT_EQ(AddressFilePath(cfg), "/var/log/velmar/.velmardb_address");
  velmarkit::config::Config none;
  EXPECT_EQ(AddressFilePath(none), "");
}

// ---- ReadAddressFile ----

TEST_F(LocateTest, ReadAddressFile) {
  struct Case {
    const char* content;  // null: no file
    const char* want;     // null: an error
    const char* error;    // the error text after the path
  };
  // The second case passes over two blank lines and stops at submit01, so "second" is not reached.
  // The fourth ends without a newline. The blank-only content and the empty file give the same
  // error, while a missing file gives the read error.
  const Case cases[] = {
      {"<127.0.0.1:9618>\n", "<127.0.0.1:9618>", nullptr},
      {"\n  \t\n   submit01.example.org:9620  \nsecond\n", "submit01.example.org:9620", nullptr},
      {"host7:1\r\n", "host7:1", nullptr},
      {"no line end", "no line end", nullptr},
      {"  \n\t\n \r\n", nullptr, " is empty"},
      {"", nullptr, " is empty"},
      {nullptr, nullptr, ": No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string path = dir_.Join("addr");
    // The cases share one path, so without this the case with no file would read the content of
    // the case before it.
    std::remove(path.c_str());
    if (c.content != nullptr) writeFile(path, c.content);
    auto got = ReadAddressFile(path);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << *got;
    // A file that cannot be read and one that holds no address are worded differently: only the
    // first begins with "reading".
    std::string prefix = c.content == nullptr ? "reading address file " : "address file ";
    EXPECT_EQ(got.error().message(), prefix + path + c.error);
  }
}

// ---- LocalDaemonAddress ----

TEST_F(LocateTest, LocalDaemonAddress) {
  std::string file = dir_.Join("addr");
  std::string missing = dir_.Join("missing");
  writeFile(file, "<10.0.0.1:5>\n");
  struct Case {
    std::string path, host;  // configuration values
    std::string description, want;
  };
  // The first two cases resolve to the file's address although the second also has a host. The
  // third shows the host taking over when the file is missing, with the description still naming
  // both.
  const Case cases[] = {
      {file, "", "address file " + file, "<10.0.0.1:5>"},
      {file, " host7:9 ", "address file " + file + " (fallback host7:9)", "<10.0.0.1:5>"},
      {missing, "host7:9", "address file " + missing + " (fallback host7:9)", "host7:9"},
      {"", "host7:9", "host7:9", "host7:9"},
  };
  for (const auto& c : cases) {
    velmarkit::config::Config cfg;
    if (!c.path.empty()) cfg.Set("VELMARDB_ADDRESS_FILE", c.path);
    if (!c.host.empty()) cfg.Set("VELMARDB_HOST", c.host);
    auto local = LocalDaemonAddress(cfg, "VELMARDB");
    ASSERT_TRUE(local.has_value()) << local.error().message();
    EXPECT_EQ(local->description, c.description);
    auto addr = local->resolve();
    ASSERT_TRUE(addr.has_value()) << addr.error().message();
    EXPECT_EQ(*addr, c.want);
  }

  // A missing file without a fallback: locating succeeds, since a path is configured, and the
  // failure appears only in resolve.
  velmarkit::config::Config only;
  only.Set("VELMARDB_ADDRESS_FILE", missing);
  auto local = LocalDaemonAddress(only, "VELMARDB");
  ASSERT_TRUE(local.has_value());
  auto addr = local->resolve();
  ASSERT_FALSE(addr.has_value());
  // rfind with position 0 tests for a prefix, so this leaves open how the cause is worded.
  EXPECT_EQ(addr.error().message().rfind("reading address file " + missing + ": ", 0), 0u);

  // With neither a path nor a host the failure comes at once, before there is anything to resolve.
  auto none = LocalDaemonAddress(velmarkit::config::Config(), "VELMARDB");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "cannot locate VELMARDB: set VELMARDB_ADDRESS_FILE or VELMARDB_HOST (or LOG so $(LOG)/.velmardb_address "
            "resolves)");
}

TEST_F(LocateTest, LocalDaemonAddressReadsTheFileAtEachResolve) {
  std::string file = dir_.Join("late");
  velmarkit::config::Config cfg;
  cfg.Set("LOG", dir_.path());
  // The key must win over the file LOG would imply; this test never creates .velmardb_address, so
  // using LOG would make the second resolve fail.
  cfg.Set("VelmarDB_ADDRESS_FILE", file);
  auto local = LocalDaemonAddress(cfg, "VelmarDB");
  ASSERT_TRUE(local.has_value()) << local.error().message();
  // The same LocalDaemon is resolved before and after the file is written. An address or an error
  // remembered from the first call would break the second.
  EXPECT_FALSE(local->resolve().has_value());
  writeFile(file, "<10.0.0.2:7>\n");
  auto addr = local->resolve();
  ASSERT_TRUE(addr.has_value()) << addr.error().message();
  EXPECT_EQ(*addr, "<10.0.0.2:7>");

  // The subsystem is named as given; only the file name is lower case.
  auto none = LocalDaemonAddress(velmarkit::config::Config(), "VelmarDB");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "cannot locate VelmarDB: set VelmarDB_ADDRESS_FILE or VelmarDB_HOST (or LOG so $(LOG)/.velmardb_address "
            "resolves)");
}

// ---- Daemon: the environment, then the configuration ----

TEST_F(LocateTest, Daemon) {
  // Each file holds a different address, so the result shows which source was used.
  std::string envFile = dir_.Join("env-addr");
  std::string cfgFile = dir_.Join("cfg-addr");
  std::string blank = dir_.Join("blank");
  std::string missing = dir_.Join("missing");
  writeFile(envFile, "<10.0.0.1:1>\n");
  writeFile(cfgFile, "<10.0.0.2:2>\n");
  writeFile(blank, "\n   \n");
  struct Case {
    const char* what;
    std::string envPath, envHost;  // environment
    std::string cfgPath, cfgHost, cfgLog;  // configuration
    std::string want;   // the address, or
    std::string error;  // the whole error text
  };
  // A blank environment file is an error although the configured file would read, and a missing
  // one falls back to the environment's host, not to the configuration. The case for LOG leaves
  // both want and error empty, because its expected address is filled in by the loop.
  const Case cases[] = {
      {"env host over a configured file", "", " host7:9618 ", cfgFile, "", "", "host7:9618", ""},
      {"env file", envFile, "", cfgFile, "", "", "<10.0.0.1:1>", ""},
      {"env file over env host", envFile, "host7:1", "", "", "", "<10.0.0.1:1>", ""},
      {"missing env file falls back to env host", missing, "host7:1", cfgFile, "", "", "host7:1", ""},
      {"blank env file", blank, "", cfgFile, "", "", "",
       "cannot locate the velmardb daemon via VELMARDB_ADDRESS_FILE from the environment: address file " + blank +
           " is empty (" + kAdviceText + ")"},
      {"configured file", "", "", cfgFile, "host7:2", "", "<10.0.0.2:2>", ""},
      {"missing configured file falls back to configured host", "", "", missing, "host7:2", "", "host7:2", ""},
      {"configured host", "", "", "", " host7:3 ", "", "host7:3", ""},
      {"LOG's address file", "", "", "", "", dir_.path(), "", ""},
      {"nothing set", "", "", "", "", "", "", "cannot locate the velmardb daemon: " + kAdviceText},
      {"blank configured file", "", "", blank, "", "", "",
       "cannot locate the velmardb daemon via address file " + blank + ": address file " + blank + " is empty (" +
           kAdviceText + ")"},
  };
  // This file exists during every case but can be found only through LOG, which one case alone
  // sets.
  writeFile(dir_.Join(".velmardb_address"), "<10.0.0.3:3>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Settings from the case before would otherwise remain, since an empty field below means that
    // the variable is not set at all.
    clearEnv();
    if (!c.envPath.empty()) ::setenv("VELMARDB_ADDRESS_FILE", c.envPath.c_str(), 1);
    if (!c.envHost.empty()) ::setenv("VELMARDB_HOST", c.envHost.c_str(), 1);
    velmarkit::config::Config cfg;
    if (!c.cfgPath.empty()) cfg.Set("VELMARDB_ADDRESS_FILE", c.cfgPath);
    if (!c.cfgHost.empty()) cfg.Set("VELMARDB_HOST", c.cfgHost);
    if (!c.cfgLog.empty()) cfg.Set("LOG", c.cfgLog);
    // A case that sets LOG expects the address written to .velmardb_address above in place of its
    // own want.
    expectOutcome(Daemon(cfg), c.cfgLog.empty() ? c.want : "<10.0.0.3:3>", c.error);
  }
}

TEST_F(LocateTest, UnreadableFilesKeepTheReadErrorAsCause) {
  std::string missing = dir_.Join("missing");
  ::setenv("VELMARDB_ADDRESS_FILE", missing.c_str(), 1);
  auto env = Daemon(velmarkit::config::Config());
  ASSERT_FALSE(env.has_value());
  // Prefix and suffix are checked apart, leaving the system's wording of the cause between them
  // open.
  EXPECT_EQ(env.error().message().rfind("cannot locate the velmardb daemon via VELMARDB_ADDRESS_FILE from the "
                                        "environment: reading address file " + missing + ": ",
                                        0),
            0u)
      << env.error().message();
  EXPECT_TRUE(env.error().message().ends_with(" (" + kAdviceText + ")"));
  // The read error must also be reachable as a cause, not only as text inside the message.
  ASSERT_TRUE(env.error().cause().has_value());
  EXPECT_EQ(env.error().cause()->message().rfind("reading address file ", 0), 0u);

  clearEnv();
  velmarkit::config::Config cfg;
  // The new directory holds no .velmardb_address, so the path implied by LOG is named but cannot
  // be read.
  cfg.Set("LOG", dir_.path());
  auto conf = Daemon(cfg);
  ASSERT_FALSE(conf.has_value());
  std::string path = dir_.Join(".velmardb_address");
  EXPECT_EQ(conf.error().message().rfind(
                "cannot locate the velmardb daemon via address file " + path + ": reading address file " + path, 0),
            0u)
      << conf.error().message();
}

TEST_F(LocateTest, FromEnvironmentNeverReturnsAnEmptyAddress) {
  // Called directly because Daemon calls fromEnvironment only when a path or a host is set, so it
  // cannot produce this pair of empty values.
  auto got = fromEnvironment("", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "cannot locate the velmardb daemon: " + kAdviceText);
  EXPECT_EQ(fromEnvironment("", "host7:1").value_or(""), "host7:1");
}

// ---- PoolConstraint ----

TEST_F(LocateTest, PoolConstraintText) {
  struct Case {
    std::string name, want;
  };
  // Blank names ask for everything. "a@b@c" splits at its first '@' only, and "@host7" and
  // "slot1@" do not split because one side would be empty. The last case shows a quote and a
  // backslash escaped inside the literal.
  const Case cases[] = {
      {"", ""},
      {"  \t", ""},
      {"slot1@host7", R"(Name == "slot1@host7" || (Name == "slot1" && Machine == "host7"))"},
      {" slot1@host7 ", R"(Name == "slot1@host7" || (Name == "slot1" && Machine == "host7"))"},
      {"a@b@c", R"(Name == "a@b@c" || (Name == "a" && Machine == "b@c"))"},
      {"@host7", R"(Name == "@host7" || Machine == "@host7")"},
      {"slot1@", R"(Name == "slot1@" || Machine == "slot1@")"},
      {"host7.example.org", R"(Name == "host7.example.org" || Machine == "host7.example.org")"},
      {"q\"b\\c", R"(Name == "q\"b\\c" || Machine == "q\"b\\c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(PoolConstraint(c.name), c.want) << c.name;
}

// Which of the records a constraint picks, as the collector would.
std::vector<bool> picks(const std::string& constraint, const std::vector<std::shared_ptr<rovel::Rovel>>& records) {
  std::vector<bool> out;
  for (const auto& r : records) out.push_back(constraintHolds(constraint, r));
  return out;
}

TEST_F(LocateTest, PoolConstraintMatches) {
  // Mixes a quote, a backslash, control characters and a two-byte UTF-8 character, to show that
  // quoting and parsing give back the same bytes.
  const std::string odd = "d\"b\\x\x01y\n\tz\x7f\xc3\xa9";
  // Has single bytes that are not valid UTF-8, which must also survive the round trip.
  const std::string raw = "nu\xffl\x80";
  std::vector<std::shared_ptr<rovel::Rovel>> records = {
      ad("slot1@host7", "other", std::nullopt),  // 0
      ad("slot1", "host7", std::nullopt),        // 1
      ad("slot1", "host8", std::nullopt),        // 2
      ad("x", "host7", std::nullopt),            // 3
      ad("@host7", "m", std::nullopt),           // 4
      ad(odd, "m", std::nullopt),                // 5
      ad("d\"b\\x", "m", std::nullopt),          // 6
      ad("n", odd, std::nullopt),                // 7
      ad(raw, "m", std::nullopt),                // 8
  };
  struct Case {
    std::string name;
    std::vector<bool> want;
  };
  // The columns follow the record numbers above. "slot1@host7" picks 0 by its whole Name and 1 by
  // Name and Machine together, but not 2 or 3, where only one part fits. The odd name picks 5 by
  // Name and 7 by Machine, and not 6, whose Name is only its beginning.
  const Case cases[] = {
      {"slot1@host7", {true, true, false, false, false, false, false, false, false}},
      {"host7", {false, true, false, true, false, false, false, false, false}},
      {"@host7", {false, false, false, false, true, false, false, false, false}},
      {odd, {false, false, false, false, false, true, false, true, false}},
      {raw, {false, false, false, false, false, false, false, false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(picks(PoolConstraint(c.name), records), c.want) << c.name;
  // Without a name every record is asked for.
  EXPECT_EQ(PoolConstraint(""), "");
}

// ---- pickDaemon, candidateNames, describeCandidate ----

TEST_F(LocateTest, PickDaemon) {
  using Ads = std::vector<std::shared_ptr<rovel::Rovel>>;
  struct Case {
    const char* what;
    Ads records;
    std::string name;
    std::string want, error;
  };
  const std::string cm = "cm01.example.org";
  // The list in an error uses each record's first usable attribute: "alpha" is a Machine, and the
  // record with blank Name and Machine is listed by its address. That address sorts first because
  // '<' comes before letters in byte order, and the two "db" entries both stay. A MyAddress of
  // blanks counts as missing.
  const Case cases[] = {
      {"none", {}, "", "", "no velmardb daemon is advertising to the collector at " + cm},
      {"none by name", {}, "db\"1", "", "no velmardb daemon named \"db\\\"1\" is advertising to the collector at " + cm},
      {"one", {ad("db1", "host7", "  <10.0.0.1:9>  ")}, "", "<10.0.0.1:9>", ""},
      {"two sorted",
       {ad("zeta", "host9", "<a>"), ad(std::nullopt, "alpha", "<b>")},
       "",
       "",
       "2 velmardb daemons are advertising to the collector at " + cm + "; name one: alpha, zeta"},
      {"three by name, one named by its address",
       {ad("db", "host9", "<a>"), ad(" ", " ", "<10.0.0.5:1>"), ad("db", "host1", "<c>")},
       "db",
       "",
       "3 velmardb daemons match \"db\" at the collector " + cm + ": <10.0.0.5:1>, db, db"},
      {"no MyAddress, by Name", {ad(" db1 ", "host7", std::nullopt)}, "", "",
       "the VelmarDB ad for db1 at the collector " + cm + " has no MyAddress"},
      {"blank MyAddress, by Machine", {ad("  ", "host7", "   ")}, "", "",
       "the VelmarDB ad for host7 at the collector " + cm + " has no MyAddress"},
      {"no names at all", {ad(std::nullopt, std::nullopt, std::nullopt)}, "", "",
       "the VelmarDB ad for (unnamed) at the collector " + cm + " has no MyAddress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectOutcome(pickDaemon(c.records, cm, c.name), c.want, c.error);
  }
}

// Integer attributes are neither used as a name nor turned into an address: the Name 7 is passed
// over for the Machine, and the MyAddress 9618 leaves the record without an address.
TEST_F(LocateTest, NonStringNamesAreSkipped) {
  auto r = rovel::Rovel::New();
  r->InsertAttr("Name", 7);
  r->InsertAttrString("Machine", "host7");
  r->InsertAttr("MyAddress", 9618);
  EXPECT_EQ(describeCandidate(*r), "host7");
  auto got = pickDaemon({r}, "cm", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "the VelmarDB ad for host7 at the collector cm has no MyAddress");
}

// ---- DaemonInPool against a stand-in collector ----

TEST_F(LocateTest, DaemonInPoolAsksTheCollector) {
  installConnector();
  velmarkit::standins::StandInCollector sc;
  // The blanks around the address, and those around the pool and the name below, must not reach
  // the result or the connection.
  sc.SetAnswer({ad("db1", "host7", " <10.0.0.1:9620> ")});
  velmarkit::config::Config cfg;
  auto got = DaemonInPool(base::Context::Background(), cfg, " " + sc.Addr() + " ", " slot1@host7 ");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "<10.0.0.1:9620>");

  // Looks at the query as it arrived, so the type, the limit and the attribute list are checked
  // after passing through the client library.
  auto received = sc.Received();
  ASSERT_EQ(received.size(), 1u);
  const auto& q = received[0].record;
  EXPECT_EQ(q->EvaluateAttrString("TargetType"), "VelmarDB");
  // kPoolQueryLimit is private to locate.cc, so its value is repeated here and must change
  // together with it.
  EXPECT_EQ(q->EvaluateAttrInt("LimitResults"), 64);
  EXPECT_EQ(q->EvaluateAttrString("Projection"), "Name,Machine,MyAddress");
  auto req = q->Lookup("Requirements");
  // Only the presence of a constraint is checked here; the test with awkward bytes evaluates one
  // that was received.
  ASSERT_TRUE(req.has_value());

  // Two records from the collector are refused by name, with the trimmed name.
  sc.SetAnswer({ad("db2", "host7", "<b>"), ad("db1", "host7", "<a>")});
  // The pool argument is now empty, so the collector has to come from the configuration.
  cfg.Set("COLLECTOR_HOST", sc.Addr());
  got = DaemonInPool(base::Context::Background(), cfg, "", " host7 ");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "2 velmardb daemons match \"host7\" at the collector " + sc.Addr() + ": db1, db2");
}

TEST_F(LocateTest, ANameWithAwkwardBytesReachesTheCollectorIntact) {
  installConnector();
  const std::string odd = "q\"uo\\te\x01\x1f\n\t\xc3\xa9";
  velmarkit::standins::StandInCollector sc;
  sc.SetAnswer({ad(odd, "host7", "<10.0.0.1:1>")});
  auto got = DaemonInPool(base::Context::Background(), velmarkit::config::Config(), sc.Addr(), odd);
  ASSERT_TRUE(got.has_value()) << got.error().message();

  // The collector's match: the query it received, evaluated with each ad as its target.
  auto received = sc.Received();
  ASSERT_EQ(received.size(), 1u);
  auto query = received[0].record;
  auto matches = [&](const std::shared_ptr<rovel::Rovel>& target) { return requirementsHold(query, target); };
  EXPECT_TRUE(matches(ad(odd, "m", std::nullopt)));
  EXPECT_TRUE(matches(ad("n", odd, std::nullopt)));
  // Two near misses, one cut off before the first control character and one with an extra "x",
  // show that the name was neither shortened nor matched loosely.
  EXPECT_FALSE(matches(ad("q\"uo\\te", "m", std::nullopt)));
  EXPECT_FALSE(matches(ad(odd + "x", "m", std::nullopt)));
}

TEST_F(LocateTest, DaemonInPoolFailures) {
  installConnector();
  // A pool of blanks counts as none, and with COLLECTOR_HOST unset the call fails before a client
  // is made.
  auto none = DaemonInPool(base::Context::Background(), velmarkit::config::Config(), "  ", "db1");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "cannot locate the velmardb daemon: no collector to ask (name one, or set COLLECTOR_HOST)");

  std::string dead = deadAddress();
  auto down = DaemonInPool(base::Context::Background(), velmarkit::config::Config(), dead, "");
  ASSERT_FALSE(down.has_value());
  // Only the part added by DaemonInPool is compared, as the rest is the connection error.
  EXPECT_EQ(down.error().message().rfind("querying the collector at " + dead + " for VelmarDB ads: ", 0), 0u)
      << down.error().message();

  velmarkit::standins::StandInCollector sc;
  // The record language has no string with a NUL in it: no daemon can carry
  // such a name, and the query cannot be made.
  auto nul = DaemonInPool(base::Context::Background(), velmarkit::config::Config(), sc.Addr(), std::string("a\0b", 3));
  // The name was built with its length of 3, because a literal alone would end at the NUL and
  // leave the valid name "a".
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message().rfind(
                "querying the collector at " + sc.Addr() + " for VelmarDB ads: failed to parse constraint expression: ", 0),
            0u)
      << nul.error().message();

  // An answer without records is a successful query, so this error comes from pickDaemon and has
  // no "querying the collector" prefix.
  sc.SetAnswer({});
  auto empty = DaemonInPool(base::Context::Background(), velmarkit::config::Config(), sc.Addr(), "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "no velmardb daemon is advertising to the collector at " + sc.Addr());
}

}  // namespace
}  // namespace locate
