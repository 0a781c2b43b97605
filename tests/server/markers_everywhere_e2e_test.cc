// One table holding idempotency markers, read through every path a user
// sees. The real velmardb is started in a temporary home on free loopback
// ports; velmardb-cli loads the records in chunks of 200 (each chunk leaves
// a marker) and one more record comes through the protocol's at-most-once
// commit (which leaves one too). The protocol's own watch, the stream a
// whole-table replica reads, shows the markers are there; then every user
// path must show exactly the user's records and no marker: the metrics, the
// status record, the HTTP change feed (plain and privileged), the drop-box,
// Kafka (librdkafka's mock cluster in this process) and OpenSearch (a
// stand-in node in this process) exporters, the drop box restored into an
// archive (the tool's report and the archive), an Arrow export, Flight SQL
// COUNT(*) and SELECT *, the queue-log mirror, a pulling replica, a
// leader-follower follower, a federation hub with the server as its static
// spoke, a backup and the server restored from it. Every process started is
// stopped also when a check fails.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "opensearch_standin.h"
#include "plugins/archivedropbox/session.h"
#include "plugins/dropboxmanifest/manifest.h"
#include "plugins/kafkasync/testing_mock.h"
#include "read_arrow.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/client/watch_client.h"
#include "rovel/dbrpc/server/diag_client.h"
#include "rovel/record.h"
#include "server/backup_command.h"
#include "server/jobqdsync/queue_log.h"
#include "server/standin_support.h"
#include "exporter_fixture.h"
#include "sse_client.h"
#include "status_ask.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Home;
using velmardb_home::PidsOf;
using velmardb_home::Process;
using velmardb_home::ReadText;
using velmardb_home::WaitFor;
namespace dbrpc = rovel::dbrpc;
namespace fs = std::filesystem;
using nlohmann::json;

const base::ContextPtr kCtx = base::Context::Background();
// Generous: a loaded machine slows every program down, it never fails them.
constexpr auto kLimit = 300s;
constexpr int kLoaded = 450;          // through the shell's load, chunks of 200
constexpr int kRows = kLoaded + 1;    // and one at-most-once commit
constexpr int kLoadMarkers = 3;       // one per chunk
constexpr const char* kFeedToken = "feed-plain-4c2a";
constexpr const char* kFeedPrivileged = "feed-priv-71e9";
constexpr const char* kSpokeJobqd = "ap1@submit01.example.org";

std::string jobId(int i) { return "submit01.example.org#" + std::to_string(i) + ".0#1700000000"; }
// Old-syntax text; the load keys each record by its Name.
std::string jobText(int i) {
  return "Name = \"" + jobId(i) + "\"\nGlobalJobId = \"" + jobId(i) + "\"\nClusterId = " + std::to_string(i) +
         "\nProcId = 0\nOwner = \"alice\"\nJobStatus = 2\nQDate = " + std::to_string(1700000000 + i) +
         "\nEnteredCurrentStatus = 1700000100\n";
}

// The job id a record's text in any form names (old syntax, JSON, a
// document id); empty when none.
std::string jobIdIn(const std::string& text) {
  constexpr std::string_view kHost = "submit01.example.org#", kTail = ".0#1700000000";
  for (std::size_t at = text.find(kHost); at != std::string::npos; at = text.find(kHost, at + 1)) {
    std::size_t end = at + kHost.size();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at + kHost.size() && std::string_view(text).substr(end, kTail.size()) == kTail)
      return text.substr(at, end + kTail.size() - at);
  }
  return {};
}
// Whether text shows a marker: its attribute, or its key's prefix.
bool showsMarker(std::string_view text) {
  return text.find("IdemAt") != std::string_view::npos || text.find("idem:") != std::string_view::npos ||
         text.find('\0') != std::string_view::npos || text.find("\\u0000") != std::string_view::npos;
}

// What one path showed: the items it delivered (records, rows, documents),
// the job ids they carry and how many showed a marker; for a path that
// reports only a number, that number as the count.
struct Seen {
  std::int64_t items = 0;
  std::multiset<std::string> ids;
  int markers = 0;
  std::string firstMarker;
  std::string error;  // why the path could not be read
  void add(const std::string& text) {
    ++items;
    if (showsMarker(text)) {
      if (markers++ == 0) firstMarker = text.substr(0, 300);
      return;
    }
    if (std::string id = jobIdIn(text); !id.empty()) ids.insert(id);
  }
};
Seen failed(std::string why) {
  Seen s;
  s.error = std::move(why);
  return s;
}

// GET of url with libcurl; the body, empty without a 200.
std::string httpGet(const std::string& url) {
  std::string body;
  CURL* c = curl_easy_init();
  if (c == nullptr) return body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status == 200 ? body : std::string();
}

// The value of the series written exactly as series in an exposition; NaN
// when absent.
double seriesValue(const std::string& body, const std::string& series) {
  const std::string line = "\n" + series + " ";
  const auto at = body.find(line);
  return at == std::string::npos ? std::nan("") : std::strtod(body.c_str() + at + line.size(), nullptr);
}

// The entries of a gzip-compressed tar: name and body.
std::vector<std::pair<std::string, std::string>> tarEntries(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string body(static_cast<std::size_t>(archive_entry_size(e)), '\0');
      if (!body.empty()) archive_read_data(a, body.data(), body.size());
      out.emplace_back(archive_entry_pathname(e), std::move(body));
    }
  }
  archive_read_free(a);
  return out;
}

// The operator: the test's own user proved through the file system.
std::string operatorId() { return velmardb_home::LocalUser() + "@example.org/127.0.0.1"; }

tolvan::security::SecurityConfig operatorSecurity() {
  tolvan::security::SecurityConfig cc;
  cc.AuthMethods = {"FS"};
  cc.Authentication = "OPTIONAL";
  cc.Encryption = "PREFERRED";
  cc.Integrity = "PREFERRED";
  return cc;
}

// Lines that let the operator read, write and administer and anyone on
// loopback read; the server's own sessions dial out as the operator.
std::string peerAccess() {
  return "SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n"
         "SEC_CLIENT_AUTHENTICATION_METHODS = FS\n"
         "FS_ROOT_TO_VELMAR = false\n"
         "ALLOW_READ = */127.0.0.1, unauthenticated@unmapped/127.0.0.1\n"
         "ALLOW_WRITE = " + operatorId() + "\n" +
         "ALLOW_ADMINISTRATOR = " + operatorId() + "\n" +
         "ALLOW_DAEMON = " + operatorId() + "\n";
}

class MarkersEverywhere : public exporter_fixture::ExporterTest {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    ASSERT_FALSE(velmardb_home::LocalUser().empty());
    // The drop-box plug-in writes its batches as nobody.
    dropbox_ = tmp_.Join("dropbox");
    fs::create_directories(dropbox_);
    ASSERT_EQ(::chmod(dropbox_.c_str(), 0777), 0);
    dropboxBin_ = pluginCopy(DROPBOX_PLUGIN);
    kafkaBin_ = pluginCopy(KAFKA_PLUGIN);
    opensearchBin_ = pluginCopy(OPENSEARCH_PLUGIN);
    metricsAddr_ = velmardb_home::FreeLoopbackAddress();
    ASSERT_FALSE(metricsAddr_.empty());
    ASSERT_NO_FATAL_FAILURE(makeHome(
        {dropboxBin_, kafkaBin_, opensearchBin_},
        "ALLOW_READ = " + operatorId() + ", */127.0.0.1, unauthenticated@unmapped/127.0.0.1\n" +
            "VELMARDB_EXPORTER_DROPBOX_USER = nobody\n"
            "VELMARDB_EXPORTER_DROPBOX_BINARY = " + dropboxBin_ + "\n" +
            "VELMARDB_EXPORTER_KAFKA_BINARY = " + kafkaBin_ + "\n" +
            "VELMARDB_EXPORTER_OPENSEARCH_BINARY = " + opensearchBin_ + "\n" +
            "VELMARDB_METRICS_ADDRESS = " + metricsAddr_ + "\n" +
            "VELMARDB_CHANGEFEED_ADDRESS = 127.0.0.1:0\n"
            "VELMARDB_CHANGEFEED_ADDRESS_FILE = " + feedFile() + "\n" +
            "VELMARDB_CHANGEFEED_TOKEN = " + kFeedToken + "\n" +
            "VELMARDB_CHANGEFEED_PRIVILEGED_TOKEN = " + kFeedPrivileged + "\n" +
            "VELMARDB_FLIGHT_ADDRESS = 127.0.0.1:0\n"
            "VELMARDB_FLIGHT_AUTHENTICATION = NONE\n"
            "VELMARDB_MIRROR_JOB_QUEUE_LOG = " + mirrorFile() + "\n" +
            "VELMARDB_MIRROR_JOB_QUEUE_INTERVAL_SECONDS = 1\n"
            "VELMARDB_SNAPSHOT_DIR = " + tmp_.Join("snapshots") + "\n" +
            "VELMARDB_HA_MODE = leader-follower\n"));
    ASSERT_EQ(rd_kafka_mock_topic_create(mc_.cluster(), "orders", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  }

  void TearDown() override {
    for (auto* p : {&puller_, &follower_, &hub_, &restored_}) p->kill();
    exporter_fixture::ExporterTest::TearDown();
    if (!HasFailure()) return;
    for (const auto& [name, home] :
         {std::pair{"server", home_.get()}, std::pair{"puller", pullerHome_.get()},
          std::pair{"follower", followerHome_.get()},
          std::pair{"hub", hubHome_.get()}, std::pair{"restored", restoredHome_.get()}}) {
      if (home == nullptr) continue;
      const std::string log = home->out() + home->log();
      std::cerr << "---- " << name << " (tail):\n" << (log.size() > 12000 ? log.substr(log.size() - 12000) : log);
    }
  }

  std::string feedFile() const { return tmp_.Join("log/feed.addr"); }
  std::string mirrorFile() const { return tmp_.Join("mirror/job_queue.log"); }

  // A second server in its own home under the test's directory, started
  // with settings after the access lines; false when it publishes no address.
  bool startPeer(const std::string& name, const std::string& settings, std::unique_ptr<Home>& home, Process& p,
                 std::string& addr) {
    const std::string root = tmp_.Join(name);
    fs::create_directories(root);
    home = std::make_unique<Home>(VELMARDB_PATH, root);
    home->configure(peerAccess() + settings);
    p = home->start();
    addr = home->waitAddress(p, kLimit);
    return !addr.empty();
  }
  std::shared_ptr<dbrpc::Client> connectTo(const std::string& addr) {
    auto c = velmardb_home::Connect(addr, "", {"FS"});
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : nullptr;
  }

  // The shell's load of records from a file into jobs, chunks of 200; its
  // exit status (output in load.out).
  int load(const std::string& records) {
    const std::string in = tmp_.Join("load.in"), out = tmp_.Join("load.out");
    std::ofstream(in) << records;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    Process p = velmardb_home::SpawnWith(fa, VELMARDB_CLI_PATH,
                                         {"velmardb-cli", "-addr", addr_, "load", "-table", "jobs", "-chunk", "200"},
                                         velmardb_home::ChildEnv({"VELMAR_CONFIG=" + home_->configPath()}));
    posix_spawn_file_actions_destroy(&fa);
    return velmardb_home::ExitCode(p.wait(kLimit));
  }

  // The keys of a wire watch of table from its start up to its synced mark.
  std::vector<std::string> watchedKeys(const std::shared_ptr<dbrpc::Client>& c, const std::string& table) {
    std::vector<std::string> out;
    auto w = dbrpc::WatchWireTable(c, kCtx, table, "");
    EXPECT_TRUE(w.has_value()) << w.error().message();
    if (!w) return out;
    dbrpc::WireWatchEvent ev;
    auto [ctx, cancel] = base::Context::WithTimeout(kCtx, kLimit);
    while (w->Events->Next(ctx, ev) && ev.Kind != 3) {
      if (ev.Kind == 0) out.push_back(ev.Key);
    }
    cancel();
    w->Stop();
    return out;
  }

  // Every record text of a table through a plain query.
  Seen queried(const std::shared_ptr<dbrpc::Client>& c, const std::string& table) {
    Seen s;
    if (c == nullptr) {
      s.error = "no connection";
      return s;
    }
    auto st = dbrpc::QueryRawTableStream(c, kCtx, table, "true", 0, [&](std::string_view text) {
      s.add(std::string(text));
      return true;
    });
    if (!st) s.error = st.error().message();
    return s;
  }

  // The rows of the drop box's batches that match their manifests.
  Seen dropboxRows() {
    Seen s;
    std::int64_t declared = 0;
    for (const auto& e : fs::directory_iterator(dropbox_)) {
      const std::string name = e.path().filename();
      if (!name.starts_with("batch-") || !name.ends_with(".tar.gz")) continue;
      auto m = dropboxmanifest::Read(e.path());
      if (!m) continue;  // its manifest comes next
      auto h = dropboxmanifest::HashFile(e.path());
      if (!h || m->SHA256 != h->hex || m->Bytes != h->size) {
        s.error = "batch " + name + " does not match its manifest";
        return s;
      }
      declared += m->Records;
      for (const auto& [entry, body] : tarEntries(e.path())) s.add(entry + "\n" + body);
    }
    if (declared != s.items) s.error = "the manifests declare " + std::to_string(declared) + " records";
    return s;
  }

  // The Flight SQL endpoint's answer to sql through node's gRPC client, rows
  // read by apache-arrow: the JSON document it printed.
  json flight(const std::string& sql) {
    auto r = velmartest::RunNode({FLIGHT_CLIENT_JS, FLIGHT_PROTO_DIR, flightAddr_, "query", sql},
                                 tmp_.Join("flight" + std::to_string(flightRuns_++)));
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.json, nullptr, false);
  }

  kafkasync::mockCluster mc_;
  std::string dropboxBin_, kafkaBin_, opensearchBin_;
  std::string dropbox_;
  std::string metricsAddr_, feedUrl_, flightAddr_;
  int flightRuns_ = 0;
  std::unique_ptr<Home> pullerHome_, followerHome_, hubHome_, restoredHome_;
  Process puller_, follower_, hub_, restored_;
  std::string pullerAddr_, followerAddr_, hubAddr_, restoredAddr_;
};

TEST_F(MarkersEverywhere, NoUserPathShowsAMarker) {
  opensearch_standin::Standin node;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string line = ReadText(feedFile());
        if (line.empty() || line.back() != '\n') return false;
        feedUrl_ = "http://" + line.substr(0, line.size() - 1);
        const std::string log = home_->log();
        const size_t at = log.find("address=", std::min(log.size(), log.find("serving Arrow Flight SQL")));
        if (at == std::string::npos) return false;
        flightAddr_ = log.substr(at + 8, log.find_first_of(" \n", at) - at - 8);
        return !flightAddr_.empty();
      },
      kLimit))
      << home_->log();
  ASSERT_TRUE(dbrpc::CreateTable(client_, kCtx, "jobs").has_value());

  // A replica pulling the table, a leader-follower follower and a hub over
  // this server as its static spoke, all following from before the first
  // write.
  ASSERT_TRUE(startPeer("puller",
                        "VELMARDB_REPLICATE_SOURCES = jobs1\n"
                        "VELMARDB_REPLICATE_JOBS1_ADDRESS = <" + addr_ + ">\n"
                        "VELMARDB_REPLICATE_JOBS1_TABLE = jobs\n"
                        "VELMARDB_REPLICATE_JOBS1_TYPE = table\n",
                        pullerHome_, puller_, pullerAddr_));
  ASSERT_TRUE(startPeer("hub",
                        "VELMARDB_FEDERATE_SPOKES = ap1\n"
                        "VELMARDB_FEDERATE_SPOKE_AP1_JOBQD = " + std::string(kSpokeJobqd) + "\n" +
                        "VELMARDB_FEDERATE_SPOKE_AP1_ADDRESS = <" + addr_ + ">\n" +
                        "VELMARDB_FEDERATE_TABLES = jobs\n"
                        "VELMARDB_FEDERATE_DISCOVER_INTERVAL = 2\n"
                        "VELMARDB_FEDERATE_STATE_INTERVAL = 1\n",
                        hubHome_, hub_, hubAddr_));
  ASSERT_TRUE(startPeer("follower",
                        "VELMARDB_HA_MODE = leader-follower\n"
                        "VELMARDB_ROLE = follower\n"
                        "VELMARDB_LEADER = " + addr_ + "\n" +
                        "VELMARDB_CURSOR_DIR = " + tmp_.Join("follower/cursors") + "\n",
                        followerHome_, follower_, followerAddr_));

  std::string records;
  for (int i = 0; i < kLoaded; ++i) records += jobText(i) + "\n";
  ASSERT_EQ(load(records), 0) << ReadText(tmp_.Join("load.out"));
  EXPECT_NE(ReadText(tmp_.Join("load.out")).find("loaded 450 ads"), std::string::npos)
      << ReadText(tmp_.Join("load.out"));

  // The exporters start from the table as it is now; the last write below
  // reaches them live.
  ASSERT_EQ(plugin(DROPBOX_PLUGIN, {"velmardb-plugin-dropbox", "create", "-addr", addr_, "-name", "drop1", "-table",
                                    "jobs", "-dir", dropbox_, "-roll-jobs", "100", "-roll-interval", "1s"}),
            0)
      << pluginOut();
  ASSERT_EQ(plugin(KAFKA_PLUGIN, {"velmardb-plugin-kafka", "create", "-addr", addr_, "-name", "kaf1", "-table", "jobs",
                                  "-brokers", mc_.bootstraps(), "-topic", "orders", "-no-manage-topic", "-batch",
                                  "50"}),
            0)
      << pluginOut();
  ASSERT_EQ(plugin(OPENSEARCH_PLUGIN, {"velmardb-plugin-opensearch", "create", "-addr", addr_, "-name", "os1",
                                       "-table", "jobs", "-addresses", node.url(), "-batch", "50"}),
            0)
      << pluginOut();
  ASSERT_TRUE(WaitFor([&] { return !PidsOf(dropboxBin_).empty() && !PidsOf(kafkaBin_).empty() &&
                                   !PidsOf(opensearchBin_).empty(); },
                      kLimit, 50ms))
      << home_->log();

  // Change-feed subscribers from before the last write: the table's state,
  // then that write live.
  changefeed_test::SseClient plain(feedUrl_ + "/changefeed/v1/subscribe?table=jobs&src=e2e&subscriber=w1",
                                   std::string("Bearer ") + kFeedToken);
  changefeed_test::SseClient privileged(feedUrl_ + "/changefeed/v1/subscribe?table=jobs&src=e2e&subscriber=w2",
                                        std::string("Bearer ") + kFeedPrivileged);
  ASSERT_TRUE(plain.WaitKind("synced", kLimit)) << home_->log();
  ASSERT_TRUE(privileged.WaitKind("synced", kLimit)) << home_->log();

  // The last record through the protocol's at-most-once commit, sent twice
  // under one token as a client retrying a lost answer does.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto tx = dbrpc::BeginTable(client_, kCtx, "jobs");
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    ASSERT_TRUE(tx->NewRovel(kCtx, jobId(kLoaded), jobText(kLoaded)).has_value());
    auto st = tx->CommitIdempotent(kCtx, "e2e-at-most-once-1");
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // The markers are there: the protocol's own watch, the stream a replica
  // of the whole table reads, carries them beside the user's records.
  std::set<std::string> want;
  for (int i = 0; i < kRows; ++i) want.insert(jobId(i));
  {
    int markers = 0, user = 0;
    for (const auto& k : watchedKeys(client_, "jobs")) (!k.empty() && k.front() == '\0' ? markers : user)++;
    EXPECT_EQ(user, kRows);
    ASSERT_GE(markers, kLoadMarkers + 1) << "the table holds no markers: the checks below would prove nothing";
  }
  auto keys = dbrpc::QueryKeysTable(client_, kCtx, "jobs", "true");
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  EXPECT_EQ(std::set<std::string>(keys->begin(), keys->end()), want);

  // The backup, and a server restored from it.
  const std::string snapshot = tmp_.Join("restore/velmardb-restore.zuva");
  {
    auto b = server::askBackup(kCtx, addr_, operatorSecurity(), "backup", snapshot);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    ASSERT_TRUE((*b)->EvaluateAttrBool("Ok").value_or(false)) << (*b)->String();
    EXPECT_NE((*b)->EvaluateAttrString("Tables").value_or("").find("jobs"), std::string::npos) << (*b)->String();
  }
  ASSERT_TRUE(startPeer("restored", "VELMARDB_RESTORE_FILE = " + snapshot + "\n", restoredHome_, restored_,
                        restoredAddr_));
  EXPECT_EQ(restoredHome_->countLines({"restored database from snapshot"}), 1) << restoredHome_->log();

  auto puller = connectTo(pullerAddr_);
  auto follower = connectTo(followerAddr_);
  auto hub = connectTo(hubAddr_);
  auto restored = connectTo(restoredAddr_);
  ASSERT_TRUE(puller && follower && hub && restored);

  // Each path: what it shows, read again until it holds every record (a
  // path that follows the table catches up in its own time). ids: whether
  // the path names the records (else only its count is compared).
  struct Path {
    std::string name;
    bool ids;
    std::function<Seen()> read;
  };
  auto count = [](double v) {
    Seen s;
    if (std::isnan(v)) {
      s.error = "absent";
    } else {
      s.items = static_cast<std::int64_t>(v);
    }
    return s;
  };
  auto feed = [](changefeed_test::SseClient& sub) {
    Seen s;
    for (const auto& raw : sub.Raw()) {
      auto e = json::parse(raw, nullptr, false);
      if (e.is_object() && (e.value("kind", "") == "upsert" || e.value("kind", "") == "delete")) s.add(raw);
    }
    return s;
  };
  const std::vector<Path> paths = {
      {"metrics velmardb_ads", false,
       [&] {
         return count(seriesValue(httpGet("http://" + metricsAddr_ + "/metrics"), "velmardb_ads{table=\"jobs\"}"));
       }},
      {"status record Table_jobs_Ads", false,
       [&] {
         auto r = velmardb_home::AskStatus(addr_);
         if (!r) return failed(r.error().message());
         auto n = (*r)->EvaluateAttrInt("Table_jobs_Ads");
         return n ? count(static_cast<double>(*n)) : failed("no Table_jobs_Ads in " + (*r)->String());
       }},
      {"diagnostics of the table", false,
       [&] {
         auto d = dbrpc::DiagnosticsBasicTable(client_, kCtx, "jobs");
         return d ? count(static_cast<double>(d->Stats.Ads)) : failed(d.error().message());
       }},
      {"change feed", true, [&] { return feed(plain); }},
      {"privileged change feed", true, [&] { return feed(privileged); }},
      {"drop-box batches", true, [&] { return dropboxRows(); }},
      // The drop box restored into an archive: the tool's report of what it
      // read, and the archive it wrote.
      {"drop-box restore's report", false,
       [&] {
         const std::string out = tmp_.Join("restore-dropbox.out");
         std::error_code ec;
         fs::remove(out, ec);
         Process p = velmardb_home::Spawn(
             RESTORE_DROPBOX_PATH,
             {"velmardb-restore-dropbox", "-dir", dropbox_, "-table", "restored_jobs", "-addr", addr_, "-quiet"},
             velmardb_home::ChildEnv({"VELMAR_CONFIG=" + home_->configPath()}), out);
         const int code = velmardb_home::ExitCode(p.wait(kLimit));
         const std::string report = ReadText(out);
         const auto at = report.find(" batches, ");
         if (code != 0 || at == std::string::npos) return failed("exit " + std::to_string(code) + ": " + report);
         return count(std::strtod(report.c_str() + at + 10, nullptr));
       }},
      {"archive restored from the drop box", true,
       [&] {
         auto rows = dbrpc::ArchiveQuery(client_, kCtx, "restored_jobs", "true", 0);
         if (!rows) return failed(rows.error().message());
         Seen s;
         for (const auto& r : *rows) s.add(r);
         return s;
       }},
      {"Kafka topic", true,
       [&] {
         Seen s;
         for (const auto& r : mc_.consumeAll("orders", SIZE_MAX, 3s)) s.add(r.key + "\n" + r.value.value_or(""));
         return s;
       }},
      {"OpenSearch documents", true,
       [&] {
         Seen s;
         for (const auto& [id, d] : node.docs()) s.add(id + "\n" + d.body);
         return s;
       }},
      {"Arrow export", true,
       [&] {
         Seen s;
         const std::string out = tmp_.Join("jobs.arrows");
         std::error_code ec;
         fs::remove(out, ec);
         Process p = velmardb_home::Spawn(VELMARDB_CLI_PATH,
                                          {"velmardb-cli", "arrow", "-addr", addr_, "-table", "jobs", "-o", out},
                                          velmardb_home::ChildEnv({"VELMAR_CONFIG=" + home_->configPath()}),
                                          tmp_.Join("arrow.err"));
         if (const int code = velmardb_home::ExitCode(p.wait(kLimit)); code != 0)
           return failed("exit " + std::to_string(code) + ": " + ReadText(tmp_.Join("arrow.err")));
         const auto read = velmartest::ReadArrow(out);
         const json doc = json::parse(read.json, nullptr, false);
         if (read.status != 0 || doc.is_discarded()) return failed(read.err);
         for (const auto& f : doc["schema"]["fields"])
           if (showsMarker(f["name"].get<std::string>())) s.add("column " + f["name"].get<std::string>());
         for (const auto& b : doc["batches"])
           for (const auto& r : b["rows"]) s.add(r.dump());
         return s;
       }},
      {"Flight SQL SELECT COUNT(*)", false,
       [&] {
         const json doc = flight("SELECT COUNT(*) FROM jobs");
         if (doc.is_discarded() || !doc.value("ok", false) || doc["rows"].size() != 1)
           return failed(doc.dump());
         const json& cell = doc["rows"][0][0];
         return count(cell.is_string() ? std::stod(cell.get<std::string>()) : cell.get<double>());
       }},
      {"Flight SQL SELECT *", true,
       [&] {
         const json doc = flight("SELECT * FROM jobs");
         if (doc.is_discarded() || !doc.value("ok", false)) return failed(doc.dump());
         Seen s;
         for (const auto& name : doc["schema"])
           if (showsMarker(name.get<std::string>())) s.add("column " + name.get<std::string>());
         for (const auto& r : doc["rows"]) s.add(r.dump());
         return s;
       }},
      {"queue-log mirror", true,
       [&] {
         Seen s;
         jobqdsync::Parser parser(mirrorFile());
         if (!parser.Open()) return failed("cannot open " + mirrorFile());
         // One item per job: the creation line, its attributes in the text.
         std::map<std::string, std::string> jobs;
         for (;;) {
           auto e = parser.ReadEntry();
           if (!e) break;
           if (e->OpType == jobqdsync::OpType::NewRovel || e->OpType == jobqdsync::OpType::SetAttribute)
             jobs[e->Key] += e->Name + " = " + e->Value + "\n";
         }
         (void)parser.Close();
         for (const auto& [key, text] : jobs) s.add(key + "\n" + text);
         return s;
       }},
      {"pulling replica", true, [&] { return queried(puller, "jobs"); }},
      {"pulling replica's diagnostics", false,
       [&] {
         auto d = dbrpc::DiagnosticsBasicTable(puller, kCtx, "jobs");
         return d ? count(static_cast<double>(d->Stats.Ads)) : failed(d.error().message());
       }},
      {"leader-follower follower", true, [&] { return queried(follower, "jobs"); }},
      {"follower's diagnostics", false,
       [&] {
         auto d = dbrpc::DiagnosticsBasicTable(follower, kCtx, "jobs");
         return d ? count(static_cast<double>(d->Stats.Ads)) : failed(d.error().message());
       }},
      {"federation hub", true, [&] { return queried(hub, "jobs"); }},
      {"server restored from the backup", true, [&] { return queried(restored, "jobs"); }},
      {"restored server's diagnostics", false,
       [&] {
         auto d = dbrpc::DiagnosticsBasicTable(restored, kCtx, "jobs");
         return d ? count(static_cast<double>(d->Stats.Ads)) : failed(d.error().message());
       }},
  };

  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    Seen s;
    WaitFor(
        [&] {
          s = p.read();
          return s.markers > 0 || (s.error.empty() && s.items >= kRows && (!p.ids || s.ids.size() >= want.size()));
        },
        kLimit, 1s);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.markers, 0) << "first: " << s.firstMarker;
    EXPECT_EQ(s.items, kRows);
    if (p.ids) {
      EXPECT_EQ(std::set<std::string>(s.ids.begin(), s.ids.end()), want);
      EXPECT_EQ(s.ids.size(), want.size()) << "a record came twice";
    }
  }

  // The checks above took their time and the drop box rolls a batch every
  // second: a marker that followed the last record would be in a batch by
  // now. (Its stored cursor cannot tell: it stays before the markers, which
  // never reach an exporter.)
  const Seen last = dropboxRows();
  EXPECT_EQ(last.markers, 0) << last.firstMarker;
  EXPECT_EQ(last.items, kRows);
}

}  // namespace
