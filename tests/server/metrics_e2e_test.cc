// The metrics endpoint of the real velmardb, read with a plain HTTP client:
// /metrics and /startupz answer 503 with the start-up status line while the
// catalog opens and then serve; the exposition carries every family of the
// tables, an archive, a view, the snapshots, a schedule and a supervised
// stand-in exporter with the values the test made; the profiling routes
// answer only when enabled; a second server on the same address logs the
// failure and serves its database. Every server runs in a temporary home on
// free loopback ports and is killed on every way out.
#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/db/archive_config.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "server/standin_support.h"
#include "shell_harness.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Home;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();
// Generous: a loaded machine slows start-ups and scrapes, never fails them.
constexpr auto kLimit = 300s;

struct Answer {
  long status = 0;  // 0: no answer (nothing listening yet)
  std::string body;
  std::string encoding;  // the Content-Encoding header's value
};

size_t appendBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
size_t takeHeader(char* p, size_t size, size_t n, void* out) {
  std::string_view h(p, size * n);
  constexpr std::string_view kName = "content-encoding:";
  if (h.size() > kName.size()) {
    std::string lower(h.substr(0, kName.size()));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == kName) {
      std::string v(h.substr(kName.size()));
      while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
      *static_cast<std::string*>(out) = v;
    }
  }
  return size * n;
}

// GET of url; with gzip the client offers compression and decodes it.
Answer get(const std::string& url, bool gzip = false) {
  Answer a;
  CURL* c = curl_easy_init();
  if (c == nullptr) return a;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, takeHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.encoding);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (gzip) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(c);
  return a;
}

// The value of the series written exactly as `series` (name and labels as
// the exposition prints them) in body; NaN when absent.
double value(const std::string& body, const std::string& series) {
  const std::string line = "\n" + series + " ";
  const auto at = body.find(line);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(body.c_str() + at + line.size(), nullptr);
}
bool hasFamily(const std::string& body, const std::string& name) {
  return body.find("\n# TYPE " + name + " ") != std::string::npos;
}

class MetricsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // The stand-in exporter runs as nobody: it must reach its program and
    // write its log in the log directory.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    home_ = std::make_unique<Home>(VELMARDB_PATH, tmp_.path());
    ASSERT_EQ(::chmod(home_->logDir().c_str(), 01777), 0);
    metricsAddr_ = velmardb_home::FreeLoopbackAddress();
    ASSERT_FALSE(metricsAddr_.empty());
  }

  // The local user, proved by FS, holds every level from loopback; the
  // test's protocol clients and the shell are that user.
  std::string settings(const std::string& extra) const {
    const std::string me = velmardb_home::LocalUser() + "@example.org/127.0.0.1";
    return "SEC_DEFAULT_AUTHENTICATION_METHODS = FS, CLAIMTOBE\n"
           "SEC_CLIENT_AUTHENTICATION_METHODS = FS, CLAIMTOBE\n"
           "FS_ROOT_TO_VELMAR = false\n"
           "ALLOW_READ = */127.0.0.1\n"
           "ALLOW_WRITE = " + me + ", alice@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1\n" +
           "ALLOW_ADMINISTRATOR = " + me + "\n" +
           "ALLOW_DAEMON = " + me + ", velmar@parent/127.0.0.1\n" +
           "VELMARDB_METRICS_ADDRESS = " + metricsAddr_ + "\n" + extra;
  }

  std::string url(const std::string& path) const { return "http://" + metricsAddr_ + path; }

  // Starts the server and waits for its address file.
  bool start(Process& p) {
    home_->clearAddress();
    p = home_->start();
    addr_ = home_->waitAddress(p, kLimit);
    EXPECT_FALSE(addr_.empty()) << "out:\n" << home_->out() << "\nlog:\n" << home_->log();
    return !addr_.empty();
  }

  std::vector<std::string> shell(const std::string& input) {
    const std::vector<std::string> env =
        velmardb_home::ChildEnv({"VELMAR_CONFIG=" + home_->configPath(), "HOME=" + tmp_.path()});
    const shell_e2e::Ran r =
        shell_e2e::RunProgram({VELMARDB_CLI_PATH, "-addr", addr_}, env, input + "\n", tmp_.path(), kLimit);
    EXPECT_EQ(r.code, 0) << "input:\n" << input << "\nout:\n" << r.out << "err:\n" << r.err;
    EXPECT_EQ(r.out.find("error: "), std::string::npos) << "input:\n" << input << "\nout:\n" << r.out;
    return shell_e2e::Lines(r.out);
  }

  // Scrapes /metrics until cond holds of a 200 body; the last body.
  std::string scrapeUntil(const std::function<bool(const std::string&)>& cond) {
    std::string last;
    velmardb_home::WaitFor(
        [&] {
          Answer a = get(url("/metrics"));
          if (a.status == 200) last = a.body;
          return a.status == 200 && cond(a.body);
        },
        kLimit, 200ms);
    return last;
  }

  base::TempDir tmp_;
  std::unique_ptr<Home> home_;
  std::string metricsAddr_;
  std::string addr_;
};

// Many tables make the next open take long enough to watch: the endpoint
// answers before the catalog is open, with the status line. Small segments
// keep their files small (each shard reserves a whole segment).
TEST_F(MetricsE2E, AnswersWhileTheCatalogOpensThenServes) {
  home_->configure(settings("VELMARDB_SEGMENT_SIZE = 64KiB\n"));
  constexpr int kTables = 200;
  {
    Process p;
    ASSERT_TRUE(start(p));
    auto c = velmardb_home::Connect(addr_, "", {"FS"});
    ASSERT_TRUE(c.has_value()) << c.error().message();
    for (int t = 0; t < kTables; ++t) {
      const std::string name = "t" + std::to_string(t);
      auto made = dbrpc::CreateTable(*c, kCtx, name);
      ASSERT_TRUE(made.has_value()) << made.error().message();
      auto tx = dbrpc::BeginTable(*c, kCtx, name);
      ASSERT_TRUE(tx.has_value()) << tx.error().message();
      std::vector<dbrpc::AdKV> ads;
      for (int i = 0; i < 50; ++i)
        ads.push_back({"submit01.example.org#" + std::to_string(i), "Owner = \"user" + std::to_string(i % 7) + "\""});
      auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, ads, 500);
      ASSERT_FALSE(err.has_value()) << err->message();
      auto done = tx->Commit(kCtx);
      ASSERT_TRUE(done.has_value()) << name << ": " << done.error().message();
    }
    (void)(*c)->Close();
    ASSERT_EQ(velmardb_home::Terminate(p, kLimit), 0);
  }

  // Poll from the moment the process starts: every answer before the
  // catalog is open is a 503 carrying the status line.
  home_->clearAddress();
  Process p = home_->start();
  Answer opening;
  Answer startupOpening;
  ASSERT_TRUE(velmardb_home::WaitFor(
      [&] {
        Answer a = get(url("/metrics"));
        if (a.status == 503 && opening.status == 0) {
          opening = a;
          startupOpening = get(url("/startupz"));
        }
        return a.status == 200 || p.ended();
      },
      kLimit, 1ms))
      << home_->log();
  ASSERT_FALSE(p.ended()) << home_->out();
  ASSERT_EQ(opening.status, 503) << "the catalog opened before the first answer; log:\n" << home_->log();
  // Two comment lines, the second the start-up timer's status line.
  EXPECT_EQ(opening.body.rfind("# the catalog is still opening; no table metrics yet\n"
                               "# opening the catalog: elapsed=", 0),
            0u)
      << opening.body;
  EXPECT_EQ(std::count(opening.body.begin(), opening.body.end(), '\n'), 2) << opening.body;
  EXPECT_EQ(opening.body.back(), '\n');
  // /startupz, asked right after, either still opens or has just turned.
  if (startupOpening.status == 503) {
    EXPECT_EQ(startupOpening.body.rfind("opening the catalog: elapsed=", 0), 0u) << startupOpening.body;
    EXPECT_EQ(startupOpening.body.back(), '\n');
  } else {
    EXPECT_EQ(startupOpening.status, 200);
  }
  Answer up = get(url("/startupz"));
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "catalog open; serving\n");
  addr_ = home_->waitAddress(p, kLimit);
  ASSERT_FALSE(addr_.empty());
  const std::string body = get(url("/metrics")).body;
  EXPECT_EQ(value(body, "velmardb_ads{table=\"t0\"}"), 50);
  EXPECT_EQ(value(body, "velmardb_ads{table=\"t" + std::to_string(kTables - 1) + "\"}"), 50);
  // The profiling routes are off unless enabled.
  EXPECT_EQ(get(url("/debug/pprof/cmdline")).status, 404);
  EXPECT_EQ(velmardb_home::Terminate(p, kLimit), 0);
}

TEST_F(MetricsE2E, EveryFamilyWithTheValuesMade) {
  const std::string snaps = tmp_.Join("snapshots");
  home_->configure(settings("VELMARDB_ENABLE_PPROF = true\n"
                            "VELMARDB_SNAPSHOT_DIR = " + snaps + "\n"
                            "VELMARDB_SNAPSHOT_INTERVAL = 1\n"
                            "VELMARDB_EXPORTER_KAFKA_BINARY = " + std::string(server::testing::standin()) + "\n"
                            "VELMARDB_EXPORTER_USER = nobody\n"
                            "VELMARDB_EXPORTER_POLL_SECONDS = 1\n"
                            "VELMARDB_EXPORTER_LIVENESS_SECONDS = 60\n"
                            "VELMARDB_EXPORTER_SHUTDOWN_SECONDS = 2\n"));
  Process p;
  ASSERT_TRUE(start(p));
  {
    auto c = velmardb_home::Connect(addr_, "", {"FS"});
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ASSERT_TRUE(dbrpc::CreateTable(*c, kCtx, "jobs").has_value());
    auto tx = dbrpc::BeginTable(*c, kCtx, "jobs");
    ASSERT_TRUE(tx.has_value());
    std::vector<dbrpc::AdKV> ads;
    for (int i = 0; i < 6; ++i)
      ads.push_back({"submit01.example.org#" + std::to_string(i),
                     "Owner = \"" + std::string(i < 4 ? "alice" : "bob") + "\"\nRequestCpus = " + std::to_string(i)});
    auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, ads, 500);
    ASSERT_FALSE(err.has_value());
    ASSERT_TRUE(tx->Commit(kCtx).has_value());
    rovel::db::ArchiveConfig acfg;
    ASSERT_TRUE(dbrpc::CreateArchiveTable(*c, kCtx, "finished", acfg).has_value());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(dbrpc::ArchiveAppend(*c, kCtx, "finished",
                                       "GlobalJobId = \"submit01.example.org#" + std::to_string(i) + "\"\nOwner = \"alice\"")
                      .has_value());
    }
    auto exporter = dbrpc::CreateExporter(*c, kCtx, "orders", "kafka", R"({"beat_ms":200})");
    ASSERT_TRUE(exporter.has_value()) << exporter.error().message();
    (void)(*c)->Close();
  }
  shell("CREATE MATERIALIZED VIEW per_owner AS SELECT Owner AS label_owner, COUNT(*) AS metric_jobs FROM jobs "
        "GROUP BY Owner;\n"
        "CREATE TABLE summary PRIMARY KEY (Owner);\n"
        "CREATE SCHEDULE hourly EVERY '1h' AS INSERT INTO summary SELECT Owner, COUNT(*) AS n FROM jobs GROUP BY "
        "Owner;");

  const std::string body = scrapeUntil([](const std::string& b) {
    return value(b, "per_owner_jobs{owner=\"alice\"}") == 4 &&
           value(b, "velmardb_schedule_runs_total{schedule=\"hourly\",target=\"summary\"}") >= 1 &&
           value(b, "velmardb_exporter_up{exporter=\"orders\",kind=\"kafka\"}") == 1 &&
           hasFamily(b, "velmardb_exporter_last_beat_timestamp_seconds") &&
           value(b, "velmardb_backup_attempts_total") >= 1 && value(b, "velmardb_backup_last_bytes") > 0;
  });
  ASSERT_FALSE(body.empty()) << home_->log();
  // Tables and the archive.
  EXPECT_EQ(value(body, "velmardb_ads{table=\"jobs\"}"), 6) << body;
  EXPECT_EQ(value(body, "velmardb_ads{table=\"finished\"}"), 3);
  EXPECT_EQ(value(body, "velmardb_live_bytes{table=\"jobs\"}"),
            value(body, "velmardb_used_bytes{table=\"jobs\"}") - value(body, "velmardb_dead_bytes{table=\"jobs\"}"));
  EXPECT_GE(value(body, "velmardb_op_ops_total{op=\"commit_sync\",table=\"jobs\"}"), 1);
  EXPECT_EQ(value(body, "velmardb_op_ops_total{op=\"snapshot_lock\",table=\"finished\"}"), 0);
  EXPECT_FALSE(std::isnan(value(body, "velmardb_estimated_mmaps{table=\"finished\"}")));
  EXPECT_TRUE(std::isnan(value(body, "velmardb_estimated_mmaps{table=\"jobs\"}")));
  // The view's own family.
  EXPECT_EQ(value(body, "per_owner_jobs{owner=\"bob\"}"), 2);
  EXPECT_NE(body.find("# HELP per_owner_jobs Materialized view \"per_owner\" metric \"jobs\".\n"), std::string::npos);
  // The fault gauges, the sync collector without a jobqd, the process.
  EXPECT_EQ(value(body, "velmardb_store_corrupt_chain_links_total"), 0);
  EXPECT_EQ(value(body, "velmardb_dbrpc_request_panics_total"), 0);
  EXPECT_FALSE(std::isnan(value(body, "velmardb_delta_fallback_total{reason=\"no_base\"}")));
  EXPECT_EQ(value(body, "velmardb_job_metrics_samples_total{outcome=\"appended\"}"), 0);
  EXPECT_GT(value(body, "process_open_fds"), 0);
  EXPECT_GT(value(body, "process_resident_memory_bytes"), 0);
  // Snapshots, the schedule, the exporter.
  EXPECT_EQ(value(body, "velmardb_backup_failures_total"), 0);
  EXPECT_GT(value(body, "velmardb_backup_last_success_timestamp_seconds"), 1.7e9);
  EXPECT_EQ(value(body, "velmardb_schedule_active"), 1);
  EXPECT_EQ(value(body, "velmardb_schedule_not_adopted{reason=\"foreign\"}"), 0);
  EXPECT_EQ(value(body, "velmardb_schedule_failures_total{schedule=\"hourly\",target=\"summary\"}"), 0);
  EXPECT_EQ(value(body, "velmardb_exporter_restarts_total{exporter=\"orders\",kind=\"kafka\"}"), 0);

  // A scraper that accepts gzip gets the same exposition compressed.
  Answer zipped = get(url("/metrics"), true);
  EXPECT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.encoding, "gzip");
  EXPECT_TRUE(hasFamily(zipped.body, "velmardb_ads"));

  // Profiling is enabled here.
  Answer cmd = get(url("/debug/pprof/cmdline"));
  EXPECT_EQ(cmd.status, 200);
  EXPECT_NE(cmd.body.find("velmardb"), std::string::npos);
  Answer sym = get(url("/debug/pprof/symbol"));
  EXPECT_EQ(sym.status, 200);
  EXPECT_EQ(sym.body, "num_symbols: 1\n");
  EXPECT_EQ(velmardb_home::Terminate(p, kLimit), 0);
}

// A second server configured with the same metrics address cannot listen
// there: it says so in its log and serves its database all the same.
TEST_F(MetricsE2E, SecondServerOnTheSameAddressLogsAndServes) {
  home_->configure(settings(""));
  Process first;
  ASSERT_TRUE(start(first));
  ASSERT_EQ(get(url("/startupz")).status, 200);

  base::TempDir otherRoot;
  ASSERT_FALSE(otherRoot.path().empty());
  Home other(VELMARDB_PATH, otherRoot.path());
  other.configure(settings(""));
  Process second = other.start();
  const std::string addr = other.waitAddress(second, kLimit);
  ASSERT_FALSE(addr.empty()) << other.out() << other.log();
  EXPECT_TRUE(velmardb_home::WaitFor([&] { return other.countLines({"metrics endpoint failed"}) > 0; }, kLimit, 50ms))
      << other.log();
  auto c = velmardb_home::Connect(addr, "", {"FS"});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_TRUE(dbrpc::CreateTable(*c, kCtx, "jobs").has_value());
  (void)(*c)->Close();
  // The first still answers for itself.
  EXPECT_EQ(get(url("/startupz")).status, 200);
  EXPECT_EQ(velmardb_home::Terminate(second, kLimit), 0);
  EXPECT_EQ(velmardb_home::Terminate(first, kLimit), 0);
}

}  // namespace
