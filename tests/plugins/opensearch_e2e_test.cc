// The OpenSearch exporter against a stand-in node: the bulk client's index
// set-up, and the real velmardb supervising the real plug-in while records
// change and the plug-in, the server and the node are killed, throttled,
// failed, stalled and restarted. At the end every document holds its
// record's latest content. Every process started is stopped also when a
// check fails.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "opensearch_standin.h"
#include "plugins/opensearchsync/client.h"
#include "plugins/opensearchsync/mappings.h"
#include "plugins/opensearchsync/session.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "server/standin_support.h"
#include "exporter_fixture.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::PidsOf;
using velmardb_home::Process;
using velmardb_home::WaitFor;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

opensearchsync::Config configFor(const opensearch_standin::Standin& node) {
  opensearchsync::Config c;
  c.table = "jobs";
  c.addresses = {node.url()};
  EXPECT_TRUE(c.Validate().has_value());
  return c;
}

TEST(OpenSearchClient, EnsureIndex) {
  opensearch_standin::Standin node;
  auto client = opensearchsync::NewOSBulkClient(configFor(node));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // A new index is created with the whole mapping document; the next start
  // finds nothing missing.
  ASSERT_TRUE((*client)->EnsureIndex(kCtx, "velmar-000001").has_value());
  EXPECT_EQ(node.properties("velmar-000001").size(), 381u);
  ASSERT_TRUE((*client)->EnsureIndex(kCtx, "velmar-000001").has_value());
  EXPECT_EQ(node.mappingPuts(), 0u);
  // An index made elsewhere, lacking three of the fields, gets one request
  // adding exactly those three.
  auto props = opensearchsync::indexProperties();
  nlohmann::json have = nlohmann::json::parse(props.dump());
  for (const char* n : {"Owner", "QDate", "ToE"}) have.erase(n);
  node.putIndex("other", have);
  ASSERT_TRUE((*client)->EnsureIndex(kCtx, "other").has_value());
  EXPECT_EQ(node.mappingPuts(), 1u);
  EXPECT_EQ(node.properties("other").size(), 381u);
  // A creation that loses the race to another creator patches the mapping.
  node.putIndex("raced", have);
  node.hideIndexes(true);
  ASSERT_TRUE((*client)->EnsureIndex(kCtx, "raced").has_value());
  node.hideIndexes(false);
  EXPECT_EQ(node.mappingPuts(), 2u);
  EXPECT_EQ(node.properties("raced").size(), 381u);
  // A bulk request with a stale version: per-item statuses, no error.
  std::string body = opensearchsync::buildBulkBody({{"a", 5, R"({"x":1})"}, {"b", 1, "{}"}});
  auto r = (*client)->Bulk(kCtx, "velmar-000001", body);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Indexed, 2u);
  r = (*client)->Bulk(kCtx, "velmar-000001", opensearchsync::buildBulkBody({{"a", 4, "{}"}, {"b", 2, "[x"}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Conflicts, 1u);
  ASSERT_EQ(r->Permanent.size(), 1u);
  EXPECT_EQ(r->Permanent[0].Status, 400);
  // Whole-request failures are errors; a node that is away too.
  node.fail(1);
  r = (*client)->Bulk(kCtx, "velmar-000001", body);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("status 503"), std::string::npos) << r.error().message();
  auto gone = opensearchsync::Config(configFor(node));
  gone.addresses = {"http://op:topsecret@127.0.0.1:1"};
  auto away = opensearchsync::NewOSBulkClient(gone);
  ASSERT_TRUE(away.has_value());
  auto refused = (*away)->Bulk(kCtx, "i", body);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().find("topsecret"), std::string::npos) << refused.error().message();
  auto e = (*away)->EnsureIndex(kCtx, "i");
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().message().starts_with("opensearchsync: creating index \"i\": ")) << e.error().message();
}

class OpenSearchE2E : public exporter_fixture::ExporterTest {
 protected:
  void SetUp() override {
    bin_ = pluginCopy(OPENSEARCH_PLUGIN);
    ASSERT_NO_FATAL_FAILURE(makeHome({bin_}, "VELMARDB_EXPORTER_OPENSEARCH_BINARY = " + bin_ + "\n"));
  }
  static std::string record(const std::string& key, long v) {
    return "GlobalJobId = \"submit01.example.org#" + key + "#1700000000\"\nJobStatus = 2\n"
           "EnteredCurrentStatus = 1700000100\nOwner = \"owner" + std::to_string(v) + "\"\nV = " + std::to_string(v);
  }
  static std::string docId(const std::string& key) { return "submit01.example.org#" + key + "#1700000000#1700000100"; }
  bool change(const std::string& key, long v) { return commit(key, record(key, v)); }
  std::string bin_;  // this test's copy of the plug-in
};

TEST_F(OpenSearchE2E, LatestContentSurvivesFaults) {
  opensearch_standin::Standin node;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(dbrpc::CreateTable(client_, kCtx, "jobs").has_value());
  std::map<std::string, long> table;
  long next = 0;
  {
    std::vector<dbrpc::AdKV> bulk;
    for (int i = 0; i < 1500; ++i) {
      const std::string key = "b" + std::to_string(i);
      bulk.push_back({key, record(key, next)});
      table[key] = next++;
    }
    auto tx = dbrpc::BeginTable(client_, kCtx, "jobs");
    ASSERT_TRUE(tx.has_value());
    auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, bulk, 64);
    ASSERT_FALSE(err.has_value()) << err->message();
    ASSERT_TRUE(tx->Commit(kCtx).has_value());
  }
  ASSERT_EQ(plugin(OPENSEARCH_PLUGIN, {"velmardb-plugin-opensearch", "create", "-addr", addr_, "-name", "os1", "-table", "jobs",
                    "-addresses", node.url(), "-batch", "20"}),
            0)
      << pluginOut();
  EXPECT_NE(pluginOut()
                .find("created opensearch exporter \"os1\" (table \"jobs\" -> index \"velmar-000001\")"),
            std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return !PidsOf(bin_).empty(); }, 60s, 50ms)) << home_->log();

  std::mt19937 rng(97);
  for (int round = 0; round < 14; ++round) {
    for (int i = 0; i < 40; ++i) {
      const std::string key = "k" + std::to_string(rng() % 50);
      const long v = next++;
      if (change(key, v)) table[key] = v;
    }
    switch (rng() % 8) {
      case 0:
        for (pid_t p : PidsOf(bin_)) ::kill(p, SIGKILL);
        break;
      case 1:
        ASSERT_NO_FATAL_FAILURE(restart(rng() % 2 == 0));
        break;
      case 2:
        node.throttle(3);
        break;
      case 3:
        node.fail(2);
        break;
      case 4:
        node.stall(2, 700ms);
        break;
      case 5:
        node.restart(std::chrono::milliseconds(200 + rng() % 800));
        break;
      case 6: {
        // Killed after a send and before the checkpoint that covers it,
        // with the server gone too: the resumed watch starts over from a
        // snapshot that numbers the documents anew, and each must still
        // replace what the lost session sent.
        const auto before = node.bulkRequests();
        for (int i = 0; i < 30; ++i) {
          const std::string key = "k" + std::to_string(rng() % 5);
          const long v = next++;
          if (change(key, v)) table[key] = v;
        }
        WaitFor([&] { return node.bulkRequests() > before; }, 30s, 1ms);
        for (pid_t p : PidsOf(bin_)) ::kill(p, SIGKILL);
        ASSERT_NO_FATAL_FAILURE(restart(true));
        break;
      }
      default:
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
  }

  std::string why;
  const bool done = WaitFor(
      [&] {
        auto docs = node.docs();
        for (const auto& [k, v] : table) {
          auto it = docs.find(docId(k));
          if (it == docs.end()) {
            why = k + " is not indexed";
            return false;
          }
          auto body = nlohmann::json::parse(it->second.body, nullptr, false);
          if (body.is_discarded() || body.value("v", "") != std::to_string(v) ||
              body.value("Owner", "") != "owner" + std::to_string(v)) {
            why = k + " holds " + it->second.body + ", table has version " + std::to_string(v);
            return false;
          }
        }
        return true;
      },
      300s, 1s);
  EXPECT_TRUE(done) << why << "\n" << home_->log();
  EXPECT_TRUE(node.hasIndex("velmar-000001"));
  // The password-free definition shows nothing secret in the log either.
  EXPECT_EQ(home_->log().find("password"), std::string::npos);
}

}  // namespace
