/*
 * Checks what the daemon's start-up code makes of a command line, a configuration and a peer's
 * identity. Many of the tests are tables: a row goes through one function and the result is
 * compared with the values beside it, so a changed rule usually means a changed row. The settings
 * tests read an in-memory Config, while the authorizer tests put a policy from policyOf into a
 * PolicyCell and later store another value there, to see that decisions follow the cell. Where a
 * server or a benchmark runs for real, cancelling a context ends it.
 */
#include "server/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/temp_dir.h"
#include "tolvan/message/message.h"
#include "tolvan/security/security.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/net.h"
#include "velmarkit/authz/policy.h"
#include "velmarkit/config/config.h"

namespace server {
namespace {

using velmarkit::config::Config;

// Keys that are not listed stay unset, which is how a test gets the default of all the other
// settings.
Config configOf(std::initializer_list<std::pair<const char*, const char*>> kv) {
  Config c;
  for (const auto& [k, v] : kv) c.Set(k, v);
  return c;
}

// An empty status means that parsing asks for no exit; 0 answers a request for help and 2 a
// command line that cannot be used.
TEST(CommandLine, Dispatch) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    bool usageOnStderr;
  };
  // In the second row -bogus follows the plain word left and causes no error, while -nosuch in
  // first place gives 2: flags are read only up to the first plain argument.
  const Case cases[] = {
      {{}, std::nullopt, false},
      {{"-listen", "127.0.0.1:0", "-local-name", "db1", "-sock", "x", "left", "-bogus"}, std::nullopt, false},
      {{"-h"}, 0, false},
      {{"-help"}, 0, false},
      {{"-nosuch"}, 2, true},
      {{"-listen"}, 2, true},
      {{"-benchmark-rows", "many"}, 2, true},
      {{"-version=perhaps"}, 2, true},
  };
  for (const auto& c : cases) {
    auto got = parseCommandLine(c.args);
    EXPECT_EQ(got.exitStatus, c.status) << c.args.size();
    // After a bad command line the usage text goes to err and out must stay empty. A request for
    // help is the other way round and finds its flag list in out.
    if (c.usageOnStderr) {
      EXPECT_NE(got.err.find("Usage of velmardb:"), std::string::npos);
      EXPECT_NE(got.err.find("-benchmark-transports"), std::string::npos);
      EXPECT_TRUE(got.out.empty());
    }
    if (c.status == 0) {
      EXPECT_NE(got.out.find("-local-name string"), std::string::npos);
    }
  }
  // Both spellings, -flag=value and -flag value, are used here. The names -benchmark,
  // -benchmark-client and -benchmark-clients share a beginning, so they must be matched whole: a
  // prefix match could put h:1 or 4 into the wrong field.
  auto flags = parseCommandLine({"-listen=127.0.0.1:7", "-local-name", "db1", "-benchmark-clients", "4",
                                 "-benchmark-client", "h:1", "-benchmark"})
                   .flags;
  EXPECT_EQ(flags.listen, "127.0.0.1:7");
  EXPECT_EQ(flags.localName, "db1");
  EXPECT_EQ(flags.bench.clients, 4);
  EXPECT_TRUE(flags.bench.enabled);
  EXPECT_EQ(flags.benchClient.client, "h:1");
  // An empty command line yields the defaults. They are pinned as values, so changing one in the
  // parser has to be matched here.
  auto defaults = parseCommandLine({}).flags;
  EXPECT_EQ(defaults.listen, ":0");
  EXPECT_EQ(defaults.bench.rows, 100000);
  EXPECT_EQ(defaults.bench.iterations, 5);
  EXPECT_EQ(defaults.benchClient.table, "history");
  EXPECT_EQ(defaults.benchClient.projection, "ClusterId,Owner,JobStatus,MemoryUsage");
}

// The version is answered while the flags are parsed, with status 0 and the text in out. The first
// comparison asks columnarSIMDActive because its answer may differ between machines or builds; the
// two literal texts then fix both wordings wherever the test runs.
TEST(CommandLine, VersionEndsWithoutConfiguration) {
  auto got = parseCommandLine({"-version"});
  EXPECT_EQ(got.exitStatus, 0);
  EXPECT_EQ(got.out, versionText(columnarSIMDActive()));
  EXPECT_EQ(versionText(true), "velmardb v0.36.1\ncolumnar SIMD engine: active\n");
  EXPECT_EQ(versionText(false), "velmardb v0.36.1\ncolumnar SIMD engine: not active\n");
}

// Three runs share one set of flags, and each removes what stopped the run before it. In the
// first, both benchmark modes are requested and the missing directory is reported, so -benchmark
// is looked at before the client address.
TEST(Run, BenchmarkModesEndWithAnError) {
  ProgramFlags f;
  f.bench.enabled = true;
  f.benchClient.client = "127.0.0.1:1";
  auto st = run(f);
  ASSERT_FALSE(st.has_value());
  // Benchmark mode runs before any configuration is read.
  EXPECT_EQ(st.error().message(),
            "benchmark mode needs -benchmark-dir; it will not use the configured SPOOL or database directory");
  // With the first mode off, the client mode takes over. Of the limits 10 and x the second cannot
  // be read, and this is reported instead of a failed connection, so the limits are parsed before
  // anything is dialed.
  f.bench.enabled = false;
  f.benchClient.limits = "10,x";
  st = run(f);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "-benchmark-limits: \"x\" is not a number");
  // Nothing listens on port 1: the client ends before any configuration.
  f.benchClient.limits = "0";
  st = run(f);
  ASSERT_FALSE(st.has_value());
  // Only the front is compared, because what follows the last colon comes from the failed
  // connection and may differ between systems.
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("dialing client 0: dialing dbrpc at 127.0.0.1:1: "));
}

// The context is cancelled before the call, so runBenchmark still builds its tables and prints its
// banner but has no reason to wait at the end. Cancelling later would need a second thread, since
// the call blocks the test.
TEST(Run, BenchmarkModeEndsWithItsContext) {
  base::TempDir tmp;
  BenchmarkFlags b;
  b.dir = tmp.Join("scratch");
  b.rows = 5;
  b.flight = "";
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  std::ostringstream out;
  ASSERT_TRUE(runBenchmark(ctx, out, b));
  // The closing lines are compared exactly. The address is checked only up to its colon and the
  // build time only by its label, since the test fixes neither the port nor the duration.
  EXPECT_TRUE(out.str().ends_with("tables: jobs, history, epoch_history\nCtrl-C to stop.\n")) << out.str();
  EXPECT_NE(out.str().find("  dbrpc:      127.0.0.1:"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\nbuilt in "), std::string::npos) << out.str();
}

// OPTIONAL is the value that gets translated, to PREFERRED; REQUIRED, PREFERRED and NEVER pass
// through. The match is on upper case, so optional comes back as it was written.
TEST(Security, DatabaseAuthentication) {
  const std::pair<const char*, const char*> cases[] = {
      {"OPTIONAL", "PREFERRED"}, {"REQUIRED", "REQUIRED"}, {"PREFERRED", "PREFERRED"},
      {"NEVER", "NEVER"},        {"optional", "optional"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(databaseAuthentication(in), want) << in;
}

// The policy is handed out as const, so a test changes the rules by storing another policy in the
// cell and not by editing this one.
std::shared_ptr<const velmarkit::authz::Policy> policyOf(velmarkit::config::MapGetter g) {
  auto p = velmarkit::authz::NewPolicy(g, "VELMARDB");
  EXPECT_TRUE(p.has_value());
  return *p;
}

// Callers the security layer did not authenticate (Flight SQL) may name the
// daemon's inherited identities in a credential: no level is granted by name.
TEST(Security, PolicyAuthorizerGrantsNothingByName) {
  auto cell = std::make_shared<PolicyCell>(policyOf({{"ALLOW_READ", "velmar@parent, alice@example.org"},
                                                     {"ALLOW_DAEMON", "alice@example.org"}}));
  // Here the reserved names count only as far as the policy lists them: velmar@parent gets READ
  // from ALLOW_READ but no DAEMON. The same DAEMON question is answered with true by
  // makeAuthorizer in the next test, and this difference is the reason for having two authorizers.
  Authorizer a = policyAuthorizer(cell);
  struct Case {
    const char* level;
    const char* user;
    bool want;
  };
  const Case cases[] = {
      {"DAEMON", "velmar@parent", false}, {"DAEMON", "velmar@family", false}, {"READ", "velmar@parent", true},
      {"DAEMON", "alice@example.org", true}, {"READ", "bob@example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(a(c.level, "127.0.0.1:4000", c.user), c.want) << c.level << " " << c.user;
  // The authorizer was built before this store and still changes its answer, so it reads the cell
  // when it is called. An empty cell refuses even alice, whom the stored policy listed for READ:
  // no policy means no access.
  cell->store(nullptr);
  EXPECT_FALSE(a("READ", "127.0.0.1:4000", "alice@example.org"));
}

TEST(Security, Authorizer) {
  auto cell = std::make_shared<PolicyCell>(policyOf({{"ALLOW_READ", "alice@example.org, velmar@parent"},
                                                     {"ALLOW_WRITE", "alice@example.org"},
                                                     {"ALLOW_ADMINISTRATOR", "root@example.org"}}));
  // This authorizer adds one rule to the policy: velmar@parent and velmar@family hold DAEMON
  // although no ALLOW_DAEMON is set. The rule reaches no further, so velmar@parent reads only
  // because ALLOW_READ lists it, and it may not write.
  Authorizer a = makeAuthorizer(cell);
  struct Case {
    const char* level;
    const char* user;
    bool want;
  };
  const Case cases[] = {
      {"DAEMON", "velmar@parent", true},     {"DAEMON", "velmar@family", true},
      {"READ", "velmar@parent", true},       {"WRITE", "velmar@parent", false},
      {"ADMINISTRATOR", "velmar@parent", false}, {"WRITE", "velmar@family", false},
      {"DAEMON", "Velmar@parent", false},    {"DAEMON", "velmar@parent.example.org", false},
      {"DAEMON", "alice@example.org", false}, {"WRITE", "alice@example.org", true},
      {"ADMINISTRATOR", "alice@example.org", false}, {"ADMINISTRATOR", "root@example.org", true},
      {"READ", "bob@example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(a(c.level, "127.0.0.1:4000", c.user), c.want) << c.level << " " << c.user;

  // A reload replaces the policy whole; the reserved names keep DAEMON.
  cell->store(policyOf({{"ALLOW_WRITE", "bob@example.org"}}));
  EXPECT_TRUE(a("WRITE", "127.0.0.1:4000", "bob@example.org"));
  EXPECT_FALSE(a("WRITE", "127.0.0.1:4000", "alice@example.org"));
  EXPECT_TRUE(a("DAEMON", "127.0.0.1:4000", "velmar@parent"));
  cell->store(nullptr);
  EXPECT_FALSE(a("READ", "127.0.0.1:4000", "bob@example.org"));
}

TEST(Security, IdentityMapper) {
  auto m = identityMapper("Pool.Example.org");
  const std::pair<const char*, const char*> cases[] = {
      {"alice", "alice@Pool.Example.org"},
      {"alice@other.org", "alice@other.org"},
      {"", ""},
      {"velmar@parent", "velmar@parent"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(m(in, "127.0.0.1:1"), want) << in;
}

// A peer that logs in afresh under the parent's or the family's name gets no
// DAEMON command: the names belong to inherited sessions only.
TEST(Security, PeerCannotClaimTheParentsName) {
  using namespace std::chrono_literals;
  // With CLAIMTOBE the client simply states its name. The mapper for the domain parent also turns
  // the bare name velmar into velmar@parent, so the third name tried below arrives at a reserved
  // identity by another way.
  auto sec = std::make_shared<tolvan::security::SecurityConfig>();
  sec->AuthMethods = {"CLAIMTOBE"};
  sec->Authentication = "REQUIRED";
  sec->Encryption = "PREFERRED";
  sec->UIDDomain = "parent";
  auto srv = tolvan::server::Server::New(sec);
  srv->HandshakeDeadline = 5s;
  // READ is open to everyone and nobody is listed for DAEMON, but makeAuthorizer by itself would
  // grant DAEMON to velmar@parent. The refusal expected below therefore cannot be left to the
  // authorizer.
  auto cell = std::make_shared<PolicyCell>(policyOf({{"ALLOW_READ", "*"}}));
  srv->Authorizer = makeAuthorizer(cell);
  srv->FQUMapper = identityMapper("parent");
  // Atomic because the handler would run outside the test's own thread. The count shows that the
  // command was not executed, which the client's failed handshake alone does not prove.
  std::atomic<int> ran{0};
  srv->Handle(
      74004, [&ran](const base::ContextPtr&, tolvan::server::Conn&) -> base::Status {
        ran++;
        return {};
      },
      {"DAEMON"});
  // Port 0 lets the system pick a free port, and Addr tells the clients which one it was.
  auto l = tolvan::stream::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The thread uses the server and the listener by reference, so both have to stay alive until it
  // is joined.
  std::thread serving([&, c = ctx] { (void)srv->Serve(c, **l); });
  for (const char* name : {"velmar@parent", "velmar@family", "velmar"}) {
    auto conn = tolvan::stream::Dial(base::Context::Background(), (*l)->Addr(), 2s);
    ASSERT_TRUE(conn.has_value());
    tolvan::stream::Stream st(std::shared_ptr<tolvan::stream::NetConn>(std::move(*conn)));
    tolvan::security::SecurityConfig c;
    c.AuthMethods = {"CLAIMTOBE"};
    c.User = name;
    c.Command = 74004;
    tolvan::security::Authenticator a(c, &st);
    auto neg = a.ClientHandshake(base::Context::Background());
    EXPECT_FALSE(neg.has_value()) << name;
  }
  // The order matters: cancelling makes Serve return, the join waits for that, and only then does
  // the test let go of the server. The counter is read last.
  cancel();
  serving.join();
  srv.reset();
  EXPECT_EQ(ran.load(), 0);
}

TEST(Settings, RunSettingsAndNotices) {
  {
    // With nothing set, both notice lists are empty. Notices speak of settings that somebody made,
    // not of defaults.
    auto s = readRunSettings(Config{});
    EXPECT_FALSE(s.logQueries);
    EXPECT_FALSE(s.disableQueryStats);
    EXPECT_TRUE(s.memoryTables.empty());
    EXPECT_EQ(s.deltaMax, 0);
    EXPECT_FALSE(s.archiveMergeDisabled);
    EXPECT_TRUE(s.storeNotices.empty());
    EXPECT_TRUE(s.queryNotices.empty());
  }
  // Numbers are read leniently: -5x gives -5 and 3 cores gives 3, as the digits in front count and
  // the rest is dropped, while the suffix in 2KiB is understood and gives 2048. The words off and
  // no mean false. The table list loses its blanks and its empty item, so three names remain.
  auto s = readRunSettings(configOf({{"VELMARDB_LOG_QUERIES", "true"},
                                     {"VELMARDB_QUERY_STATS", "off"},
                                     {"VELMARDB_MEMORY_TABLES", "scratch, tmp,,x"},
                                     {"VELMARDB_DELTA_MAX", "-1"},
                                     {"VELMARDB_ARCHIVE_INDEX_MIN_DEMAND", "-5x"},
                                     {"VELMARDB_ARCHIVE_MERGE", "no"},
                                     {"VELMARDB_ARCHIVE_MERGE_BYTES_PER_PASS", "2KiB"},
                                     {"VELMARDB_QUERY_PARALLELISM", "3 cores"}}));
  EXPECT_TRUE(s.logQueries);
  EXPECT_TRUE(s.disableQueryStats);
  EXPECT_EQ(s.memoryTables, (std::vector<std::string>{"scratch", "tmp", "x"}));
  EXPECT_EQ(s.deltaMax, -1);
  EXPECT_EQ(s.archiveIndexMinDemand, -5);
  EXPECT_TRUE(s.archiveMergeDisabled);
  EXPECT_EQ(s.archiveMergeBytesPerPass, 2048);
  EXPECT_EQ(s.queryParallelism, 3);
  // Comparing whole vectors pins the order of the notices as well as their text. The wording is
  // fixed and does not echo the input: merging was set to no, and the notice still says false.
  EXPECT_EQ(s.storeNotices, (std::vector<Notice>{
                                {"delta records disabled (VELMARDB_DELTA_MAX < 0)", "", ""},
                                {"archive index auto-tune disabled (VELMARDB_ARCHIVE_INDEX_MIN_DEMAND < 0)", "", ""},
                                {"archive segment merging disabled (VELMARDB_ARCHIVE_MERGE = false)", "", ""},
                            }));
  // The last notice carries a key and a value beside its message. The value is joined from the
  // cleaned list, so it reads scratch,tmp,x and not as the setting was typed.
  EXPECT_EQ(s.queryNotices,
            (std::vector<Notice>{
                {"per-query logging enabled (VELMARDB_LOG_QUERIES)", "", ""},
                {"query aggregation disabled (VELMARDB_QUERY_STATS = false); .slow will report nothing", "", ""},
                {"in-memory (non-persistent) tables configured", "tables", "scratch,tmp,x"},
            }));
  // A true form keeps statistics and merging on.
  auto on = readRunSettings(configOf({{"VELMARDB_QUERY_STATS", "yes"}, {"VELMARDB_ARCHIVE_MERGE", "true"}}));
  EXPECT_FALSE(on.disableQueryStats);
  EXPECT_FALSE(on.archiveMergeDisabled);
}

// The size of a mutable table's new segments: 0 (or unset, or negative)
// keeps the store's default; others are held where frame offsets fit.
TEST(Settings, SegmentSize) {
  // A positive size out of range moves to the nearer limit and earns one notice: 100 becomes 4096,
  // and 4GiB becomes 1073741824. The value -5 is not treated as out of range; it selects the
  // default and gives 0 without a notice.
  struct tc {
    const char* value;
    std::int64_t want;
    bool notice;
  };
  for (const tc& c : {tc{"", 0, false}, tc{"16384", 16384, false}, tc{"-5", 0, false}, tc{"100", 4096, true},
                      tc{"4GiB", std::int64_t{1} << 30, true}, tc{"1MiB", 1 << 20, false}}) {
    // An empty value in a row stands for a key that is not set at all, so the row gets an empty
    // Config. The two table tests with a key column do the same.
    auto s = readRunSettings(c.value[0] ? configOf({{"VELMARDB_SEGMENT_SIZE", c.value}}) : Config{});
    EXPECT_EQ(s.segmentSize, c.want) << c.value;
    EXPECT_EQ(s.storeNotices.size(), c.notice ? 1u : 0u) << c.value;
  }
}

// For the first three settings 0 stands for unset. For decodedCache 0 is a real choice, so unset
// needs a mark of its own, -1; code that treated the two alike would turn a disabled cache into a
// default one.
TEST(Settings, MemoryBudgetAndWorkBounds) {
  auto unset = readRunSettings(Config{});
  EXPECT_EQ(unset.memoryBudget, 0);
  EXPECT_EQ(unset.queryMemory, 0);
  EXPECT_EQ(unset.matchMaxPairs, 0);
  EXPECT_EQ(unset.decodedCache, -1);  // a quarter of the budget
  // The suffixes are powers of 1024: 2GiB is 2 shifted left by 30, or 2147483648. That no longer
  // fits a 32-bit int, so the expected values are computed in 64 bits.
  auto s = readRunSettings(configOf({{"VELMARDB_MEMORY_BUDGET", "2GiB"},
                                     {"VELMARDB_QUERY_MEMORY", "256MiB"},
                                     {"VELMARDB_MATCH_MAX_PAIRS", "1000"},
                                     {"VELMARDB_DECODED_CACHE", "64MiB"}}));
  EXPECT_EQ(s.memoryBudget, std::int64_t{2} << 30);
  EXPECT_EQ(s.queryMemory, std::int64_t{256} << 20);
  EXPECT_EQ(s.matchMaxPairs, 1000);
  EXPECT_EQ(s.decodedCache, std::int64_t{64} << 20);
  EXPECT_TRUE(s.queryNotices.empty());
  // 0 keeps no decoded bodies.
  EXPECT_EQ(readRunSettings(configOf({{"VELMARDB_DECODED_CACHE", "0"}})).decodedCache, 0);
}

// Each row sets at most one key but checks all three fields, so it also shows that the other two
// settings are untouched. Unlike the segment size, a value out of range falls back to the default
// and not to the nearer limit: a slice of 100001 gives 100, and a nice value of -5 gives 19, not
// 0. For bulkRequests -1 means unset, because 0 is accepted as given.
TEST(Settings, RequestSliceScanWorkerNiceAndBulkRequests) {
  struct tc {
    const char* key;
    const char* value;
    std::int64_t slice, nice, bulk;
    bool notice;
  };
  // By default bulk work runs at nice 19 and request threads take a 100 us
  // slice, so that short requests go first; either setting turns its part off.
  for (const tc& c : {tc{"VELMARDB_REQUEST_SLICE_US", "", 100, 19, -1, false},
                      tc{"VELMARDB_REQUEST_SLICE_US", "0", 0, 19, -1, false},
                      tc{"VELMARDB_REQUEST_SLICE_US", "250", 250, 19, -1, false},
                      tc{"VELMARDB_REQUEST_SLICE_US", "-1", 100, 19, -1, true},
                      tc{"VELMARDB_REQUEST_SLICE_US", "100001", 100, 19, -1, true},
                      tc{"VELMARDB_SCAN_WORKER_NICE", "0", 100, 0, -1, false},
                      tc{"VELMARDB_SCAN_WORKER_NICE", "10", 100, 10, -1, false},
                      tc{"VELMARDB_SCAN_WORKER_NICE", "20", 100, 19, -1, true},
                      tc{"VELMARDB_SCAN_WORKER_NICE", "-5", 100, 19, -1, true},
                      tc{"VELMARDB_BULK_REQUESTS", "0", 100, 19, 0, false},
                      tc{"VELMARDB_BULK_REQUESTS", "3", 100, 19, 3, false},
                      tc{"VELMARDB_BULK_REQUESTS", "-2", 100, 19, -1, true},
                      tc{"VELMARDB_BULK_REQUESTS", "65537", 100, 19, -1, true}}) {
    auto s = readRunSettings(c.value[0] ? configOf({{c.key, c.value}}) : Config{});
    EXPECT_EQ(s.requestSliceUs, c.slice) << c.key << "=" << c.value;
    EXPECT_EQ(s.scanWorkerNice, c.nice) << c.key << "=" << c.value;
    EXPECT_EQ(s.bulkRequests, c.bulk) << c.key << "=" << c.value;
    EXPECT_EQ(s.queryNotices.size(), c.notice ? 1u : 0u) << c.key << "=" << c.value;
  }
}

// The defaults are 4096 sessions, 64 per peer, 64 requests and 1024 watches. Here 0 does not mean
// unlimited or off: 0, -3 and the word many bring back the default together with a notice.
TEST(Settings, SessionCaps) {
  struct tc {
    const char* key;
    const char* value;
    std::int64_t max, perPeer, requests, watches;
    bool notice;
  };
  for (const tc& c : {tc{"VELMARDB_MAX_SESSIONS", "", 4096, 64, 64, 1024, false},
                      tc{"VELMARDB_MAX_SESSIONS", "10", 10, 64, 64, 1024, false},
                      tc{"VELMARDB_MAX_SESSIONS_PER_PEER", "0", 4096, 64, 64, 1024, true},
                      tc{"VELMARDB_SESSION_REQUESTS", "8", 4096, 64, 8, 1024, false},
                      tc{"VELMARDB_SESSION_REQUESTS", "0", 4096, 64, 64, 1024, true},
                      tc{"VELMARDB_SESSION_REQUESTS", "-3", 4096, 64, 64, 1024, true},
                      tc{"VELMARDB_SESSION_WATCHES", "5000", 4096, 64, 64, 5000, false},
                      tc{"VELMARDB_SESSION_WATCHES", "many", 4096, 64, 64, 1024, true}}) {
    auto s = readRunSettings(c.value[0] ? configOf({{c.key, c.value}}) : Config{});
    EXPECT_EQ(s.sessions.Max, c.max) << c.key << "=" << c.value;
    EXPECT_EQ(s.sessions.PerPeer, c.perPeer) << c.key << "=" << c.value;
    EXPECT_EQ(s.sessions.Requests, c.requests) << c.key << "=" << c.value;
    EXPECT_EQ(s.sessions.Watches, c.watches) << c.key << "=" << c.value;
    EXPECT_EQ(s.queryNotices.size(), c.notice ? 1u : 0u) << c.key << "=" << c.value;
  }
}

// A schedule needs both a directory and a positive interval; without either there is none. The
// number to keep is treated more mildly: missing, zero or negative, it becomes 7 and the schedule
// still runs.
TEST(Settings, SnapshotSchedule) {
  struct Case {
    const char* dir;
    const char* interval;
    const char* keep;
    std::optional<SnapshotSchedule> want;
  };
  // A plain number counts seconds, and parts add up: 1h30m is 3600 plus 1800, or 5400. Unlike the
  // lenient numbers above, an interval must be readable as a whole, so 10x starts no snapshots
  // instead of one every 10 seconds.
  const Case cases[] = {
      {nullptr, "60", nullptr, std::nullopt},
      {"/snap", nullptr, nullptr, std::nullopt},
      {"/snap", "0", "3", std::nullopt},
      {"/snap", "-5", "3", std::nullopt},
      {"/snap", "60", nullptr, SnapshotSchedule{"/snap", 60, 7}},
      {"/snap", "60", "0", SnapshotSchedule{"/snap", 60, 7}},
      {"/snap", "60", "-3", SnapshotSchedule{"/snap", 60, 7}},
      {"/snap", "60", "2", SnapshotSchedule{"/snap", 60, 2}},
      // Durations mean what they say; a text that is none starts nothing.
      {"/snap", "1h", "2", SnapshotSchedule{"/snap", 3600, 2}},
      {"/snap", "30m", "2", SnapshotSchedule{"/snap", 1800, 2}},
      {"/snap", "10s", "2", SnapshotSchedule{"/snap", 10, 2}},
      {"/snap", "1h30m", "2", SnapshotSchedule{"/snap", 5400, 2}},
      {"/snap", " 90 ", "2", SnapshotSchedule{"/snap", 90, 2}},
      {"/snap", "1d", "2", SnapshotSchedule{"/snap", 86400, 2}},
      {"/snap", "soon", "2", std::nullopt},
      {"/snap", "10x", "2", std::nullopt},
  };
  for (const auto& c : cases) {
    Config cfg;
    if (c.dir) cfg.Set("VELMARDB_SNAPSHOT_DIR", c.dir);
    if (c.interval) cfg.Set("VELMARDB_SNAPSHOT_INTERVAL", c.interval);
    if (c.keep) cfg.Set("VELMARDB_SNAPSHOT_KEEP", c.keep);
    EXPECT_EQ(snapshotSchedule(cfg), c.want) << (c.interval ? c.interval : "-") << " " << (c.keep ? c.keep : "-");
  }
}

// In these rows runs follows the rotation period alone and wants it above zero: 0 with a retrain
// period of 5 does not run, 120 with 0 does. A period of -10 is kept as it is, so a test for zero
// would not be enough.
TEST(Settings, ArchiveMaintenancePeriods) {
  struct Case {
    const char* rotate;
    const char* retrain;
    ArchiveMaintenance want;
    bool runs;
  };
  const Case cases[] = {
      {nullptr, nullptr, {3600, 86400}, true},
      {"", nullptr, {0, 86400}, false},
      {"soon", nullptr, {0, 86400}, false},
      {"1h", nullptr, {3600, 86400}, true},
      {"30m", "10s", {1800, 10}, true},
      {"10x", "1d", {0, 86400}, false},
      {"0", "5", {0, 5}, false},
      {"-10", nullptr, {-10, 86400}, false},
      {"120", "", {120, 0}, true},
  };
  for (const auto& c : cases) {
    Config cfg;
    // A null leaves the key unset, which gives the default of 3600 or 86400 seconds. A key that is
    // set but unreadable, such as soon, gives 0 instead, so a typing error stops rotation and does
    // not quietly select the default.
    if (c.rotate) cfg.Set("VELMARDB_ARCHIVE_ROTATE_INTERVAL", c.rotate);
    if (c.retrain) cfg.Set("VELMARDB_ARCHIVE_RETRAIN_INTERVAL", c.retrain);
    auto got = archiveMaintenance(cfg);
    EXPECT_EQ(got, c.want) << (c.rotate ? c.rotate : "unset");
    EXPECT_EQ(got.runs(), c.runs);
  }
}

// Reverse order lets a step rely on what was set up before it, as long as that has not been undone
// yet.
TEST(Run, UndoStepsRunInReverseOnce) {
  std::vector<int> order;
  {
    UndoSteps u;
    u.add([&] { order.push_back(1); });
    u.add([&] { order.push_back(2); });
    u.add([&] { order.push_back(3); });
    u.runAll();
    // Added after runAll, this step is run by the destructor at the end of the block. The earlier
    // three do not run a second time, so runAll must have emptied the list.
    u.add([&] { order.push_back(4); });
  }
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 4}));
}

}  // namespace
}  // namespace server
