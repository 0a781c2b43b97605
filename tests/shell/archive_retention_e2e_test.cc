// Archive retention through the real velmardb: records appended through the
// protocol, the policy set with the admin action "retention.set" (what the
// shell's .retention sends) and applied by "rotate" and by the server's periodic archive maintenance (on a one-second
// interval), a restart that keeps policy and records, top-k over what was kept, and SIGKILLs while
// high-water passes evict and trim after appends: what comes back holds no
// record twice and loses none that was kept.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rovel/db/archive_config.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/topk_client.h"
#include "rovel/dbrpc/server/diag_client.h"
#include "served_fixture.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

std::string jobText(std::int64_t id, std::int64_t ts) {
  return "id = " + std::to_string(id) + "\nts = " + std::to_string(ts) + "\nowner = \"alice\"\npad = \"" +
         std::string(150, 'q') + "\"";
}

class ArchiveRetentionE2E : public served_fixture::ServedTest {
 protected:
  // Retention is an administrator's action.
  std::string extraConfig() override {
    return "ALLOW_ADMINISTRATOR = alice@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1, " +
           velmardb_home::LocalUser() + "@example.org/127.0.0.1\nVELMARDB_ARCHIVE_ROTATE_INTERVAL = 1\n";
  }

  void create() {
    rovel::db::ArchiveConfig cfg;
    cfg.SegmentSize = 4096;
    cfg.ZoneAttrs = {"ts"};
    auto st = dbrpc::CreateArchiveTable(client_, kCtx, "history", cfg);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // The ids stored, with a test failure for any stored twice.
  std::vector<std::int64_t> ids() {
    auto got = dbrpc::ArchiveQuery(client_, kCtx, "history", "true", 0);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    std::multiset<std::int64_t> seen;
    for (const auto& t : got.value_or(std::vector<std::string>{})) {
      const auto at = t.find("id = ");
      if (at != std::string::npos) seen.insert(std::stoll(t.substr(at + 5)));
    }
    std::vector<std::int64_t> out;
    for (std::int64_t id : std::set<std::int64_t>(seen.begin(), seen.end())) {
      EXPECT_EQ(seen.count(id), 1u) << "id " << id;
      out.push_back(id);
    }
    return out;
  }
  // Whether the ids run without a gap from the first to last.
  static bool contiguous(const std::vector<std::int64_t>& v) {
    for (std::size_t i = 1; i < v.size(); i++)
      if (v[i] != v[i - 1] + 1) return false;
    return true;
  }
  void restart(bool kill) {
    (void)client_->Close();
    client_.reset();
    if (kill) {
      server_.kill();
    } else {
      ASSERT_EQ(velmardb_home::Terminate(server_), 0) << home_->log();
    }
    home_->clearAddress();
    auto c = home_->startAndConnect(server_, &addr_);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = *c;
  }
  std::string admin(const std::string& action, const std::vector<std::string>& args) {
    auto r = dbrpc::AdminTable(client_, kCtx, "history", action, args);
    EXPECT_TRUE(r.has_value()) << action << ": " << r.error().message();
    return r.value_or("");
  }
};

TEST_F(ArchiveRetentionE2E, PolicyRotationAndPeriodicMaintenanceSurviveARestart) {
  ASSERT_NO_FATAL_FAILURE(create());
  constexpr std::int64_t kRecords = 200;
  for (std::int64_t i = 0; i < kRecords; i++)
    ASSERT_TRUE(dbrpc::ArchiveAppend(client_, kCtx, "history", jobText(i, 1000 + i)).has_value());
  ASSERT_EQ(ids().size(), static_cast<std::size_t>(kRecords));

  ASSERT_NE(admin("retention.set", {"3", "0"}).find("retention"), std::string::npos);
  // The periodic pass applies it without being asked.
  std::vector<std::int64_t> kept;
  ASSERT_TRUE(velmardb_home::WaitFor(
      [&] {
        kept = ids();
        return kept.size() < static_cast<std::size_t>(kRecords);
      },
      300s))
      << home_->log();
  EXPECT_TRUE(contiguous(kept));
  EXPECT_EQ(kept.back(), kRecords - 1);

  // A count of one: "rotate" leaves only the segment still taking appends.
  admin("retention.set", {"1", "0", "ts", "100000000"});
  EXPECT_TRUE(admin("rotate", {}).starts_with("rotated: dropped ")) << home_->log();
  const auto one = ids();
  EXPECT_LT(one.size(), kept.size());
  kept = one;
  EXPECT_TRUE(contiguous(kept));
  EXPECT_EQ(kept.back(), kRecords - 1);

  ASSERT_NO_FATAL_FAILURE(restart(false));
  EXPECT_EQ(ids(), kept);
  auto d = dbrpc::DiagnosticsBasicTable(client_, kCtx, "history");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_TRUE(d->Retention.has_value());
  EXPECT_EQ(d->Retention->MaxAgeAttr, "ts");
  EXPECT_EQ(d->Retention->MaxAge, 100000000);
  EXPECT_EQ(d->Retention->MaxSegments, 1);

  // Top-k over what retention kept, by the zoned ts and by an attribute
  // without zones, equals the order of the ids themselves (ts rises with id).
  struct topCase {
    const char* order;
    const char* constraint;
    bool desc;
    std::vector<std::int64_t> want;
  };
  std::vector<std::int64_t> evens;
  for (std::int64_t id : kept)
    if (id % 2 == 0) evens.push_back(id);
  ASSERT_GE(kept.size(), 3u);
  ASSERT_GE(evens.size(), 3u);
  const topCase cases[] = {
      {"ts", "true", true, {kept[kept.size() - 1], kept[kept.size() - 2], kept[kept.size() - 3]}},
      {"id", "id % 2 == 0", false, {evens[0], evens[1], evens[2]}},
  };
  for (const auto& c : cases) {
    auto top = dbrpc::TopK(client_, kCtx, "history", c.constraint, c.order, {"id"}, c.desc, 3);
    ASSERT_TRUE(top.has_value()) << c.order << ": " << top.error().message();
    std::vector<std::int64_t> got;
    for (const auto& t : *top) {
      const auto at = t.find("id = ");
      ASSERT_NE(at, std::string::npos) << t;
      got.push_back(std::stoll(t.substr(at + 5)));
    }
    EXPECT_EQ(got, c.want) << c.order;
  }
}

TEST_F(ArchiveRetentionE2E, SigkillDuringHighWaterTrimsDoublesOrLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(create());
  // Evicted by ts (the age attribute) above 24 KiB; the age itself never
  // expires these records.
  ASSERT_NE(admin("retention.set", {"0", "24KiB", "ts", "100000000"}).find("retention"), std::string::npos);
  const std::int64_t base = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t next = 0;
  for (int round = 0; round < 3; round++) {
    std::atomic<std::int64_t> acked{-1};
    std::atomic<bool> stop{false};
    auto c = client_;
    std::thread writer([&, c, from = next] {
      for (std::int64_t id = from; !stop.load(); id++) {
        if (!dbrpc::ArchiveAppend(c, kCtx, "history", jobText(id, base + id)).has_value()) return;
        acked = id;
      }
    });
    // Enough appends that high-water passes ran, then a kill mid-stream.
    ASSERT_TRUE(velmardb_home::WaitFor([&] { return acked.load() >= next + 150 + 40 * round; }, 300s));
    server_.signal(SIGKILL);
    stop = true;
    writer.join();
    ASSERT_NO_FATAL_FAILURE(restart(true));
    const auto got = ids();
    ASSERT_FALSE(got.empty());
    std::string gaps;
    for (std::size_t i = 1; i < got.size(); i++)
      if (got[i] != got[i - 1] + 1) gaps += " " + std::to_string(got[i - 1]) + ".." + std::to_string(got[i]);
    EXPECT_TRUE(contiguous(got)) << "round " << round << " from " << got.front() << " to " << got.back()
                                 << ", gaps:" << gaps;
    EXPECT_GE(got.back(), acked.load()) << "round " << round;
    // Segments seal at least at every restart; from then on the passes
    // after appends keep the store near its mark.
    if (round > 0) {
      EXPECT_LT(got.size(), static_cast<std::size_t>(acked.load() + 1)) << "round " << round;
    }
    next = got.back() + 1;
  }
}

}  // namespace
