// Tiered merging of an archive through the server: an archive of small
// segments filled over the protocol, the service's periodic maintenance (on a
// one-second interval) merges runs of them, and every record reads back once
// through the protocol, while the merges go on and after the service is
// closed and opened again on the same directory. The velmardb program keeps
// its maintenance at the server's fixed period of 15 minutes, so the service
// runs in this process, served on a loopback port as the program serves it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/temp_dir.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/archive.h"
#include "rovel/db/archive_config.h"
#include "rovel/db/catalog.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "server/served_test_support.h"
#include "server/service.h"

namespace {

using namespace std::chrono_literals;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();
constexpr int kRecords = 5000;

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string jobText(int id) {
  return "id = " + std::to_string(id) + "\nowner = \"" + (id % 2 ? "alice" : "bob") + "\"\nhost = \"exec" +
         std::to_string(id % 40) + ".example.org\"\npad = \"" + std::string(120, 'q') + "\"";
}

server::ServiceConfig serviceConfig(const std::string& dir) {
  server::ServiceConfig cfg;
  cfg.Dir = dir;
  cfg.Authorize = [](const std::string&, const std::string&, const std::string&) { return true; };
  cfg.MaintenanceInterval = 1s;
  return cfg;
}

// The service on dir with maintenance every second, served on a free
// loopback port; stopped and closed with the object.
class served : public server::loopback::servedService {
 public:
  explicit served(const std::string& dir)
      : servedService(serviceConfig(dir), [](const std::string&, const std::string&, const std::string&) {
          return true;
        }) {}
  ~served() {
    stop();
    if (service) {
      EXPECT_TRUE(service->Close().has_value());
    }
  }

  std::shared_ptr<dbrpc::Client> dial() { return servedService::dial("alice"); }

  // The archive's segments holding records.
  std::size_t segments() {
    auto [a, ok] = service->catalog().ArchiveTable("history");
    if (!ok || !a) return 0;
    std::size_t n = 0;
    auto& c = a->store();
    for (std::size_t i = 0; i < c.shardCount(); i++) {
      std::shared_lock l(c.shard(i).mu());
      for (const auto& s : c.shard(i).segs())
        if (s && s->used() > 0) n++;
    }
    return n;
  }
};

// How often each id was read back; a failure for an id not appended.
std::map<int, int> readIds(const std::shared_ptr<dbrpc::Client>& c) {
  std::map<int, int> seen;
  auto got = dbrpc::ArchiveQuery(c, kCtx, "history", "true", 0);
  EXPECT_TRUE(got.has_value()) << got.error().message();
  for (const auto& t : got.value_or(std::vector<std::string>{})) {
    const auto at = t.find("id = ");
    if (at == std::string::npos) {
      ADD_FAILURE() << "record without id: " << t;
      continue;
    }
    const int id = std::stoi(t.substr(at + 5));
    EXPECT_TRUE(id >= 0 && id < kRecords) << t;
    EXPECT_NE(t.find(jobText(id).substr(jobText(id).find("pad"))), std::string::npos) << t;
    seen[id]++;
  }
  return seen;
}

void expectEveryRecordOnce(const std::shared_ptr<dbrpc::Client>& c, const std::string& when) {
  SCOPED_TRACE(when);
  const std::map<int, int> seen = readIds(c);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRecords));
  int faults = 0;
  for (int id = 0; id < kRecords && faults < 10; id++) {
    auto it = seen.find(id);
    const int times = it == seen.end() ? 0 : it->second;
    if (times != 1) {
      ADD_FAILURE() << "id " << id << " read " << times << " times";
      faults++;
    }
  }
}

TEST(ArchiveMergeE2E, MaintenanceMergesSmallSegmentsAndEveryRecordReadsBack) {
  base::TempDir tmp;
  const std::string dir = tmp.Join("db");
  std::size_t merged = 0;
  {
    served s(dir);
    ASSERT_TRUE(s.service);
    auto c = s.dial();
    ASSERT_TRUE(c);
    rovel::db::ArchiveConfig cfg;
    cfg.SegmentSize = 4096;
    auto made = dbrpc::CreateArchiveTable(c, kCtx, "history", cfg);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    std::size_t most = 0;
    for (int id = 0; id < kRecords; id++) {
      auto st = dbrpc::ArchiveAppend(c, kCtx, "history", jobText(id));
      ASSERT_TRUE(st.has_value()) << id << ": " << st.error().message();
      most = std::max(most, s.segments());
    }
    // More than the newest segments a merge leaves alone (16) and a whole
    // run (64), so that a run of small segments closes. The merges run while
    // the appends do, so the peak depends on their timing: only the bound
    // itself is asked for.
    ASSERT_GT(most, 80u);
    ASSERT_TRUE(waitFor([&] { return s.segments() <= most / 2; }, 600s))
        << s.segments() << " segments of at most " << most;
    expectEveryRecordOnce(c, "after merging");
    merged = s.segments();
    std::printf("segments: %zu at most while appending, %zu after merging\n", most, merged);
    (void)c->Close();
  }
  served again(dir);
  ASSERT_TRUE(again.service);
  EXPECT_LE(again.segments(), merged);
  auto c = again.dial();
  ASSERT_TRUE(c);
  expectEveryRecordOnce(c, "after the restart");
  (void)c->Close();
}

}  // namespace
