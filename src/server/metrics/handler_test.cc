#include "server/metrics/handler.h"

#include <chrono>
#include <set>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/db/catalog.h"
#include "rovel/db/view.h"
#include "rovel/parser/parser.h"
#include "server/metrics/backup_schedule.h"

namespace metrics {
namespace {

class MetricsHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    rovel::db::CatalogConfig cfg;
    cfg.Dir = dir.path();
    auto c = rovel::db::Catalog::OpenCatalogConfig(cfg);
    ASSERT_TRUE(c);
    cat = std::move(*c);
  }
  void TearDown() override {
    if (cat) {
      ASSERT_TRUE(cat->Close());
    }
  }
  static std::set<std::string> families(const Registry& reg) {
    auto got = reg.Gather();
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    std::set<std::string> out;
    if (got)
      for (const auto& s : *got) out.insert(s.Desc->FqName);
    return out;
  }

  base::TempDir dir;
  std::unique_ptr<rovel::db::Catalog> cat;
};

// What every server exports before it has a table: the fault gauges, the
// delta fallbacks, the runtime and process families, then the extras.
TEST_F(MetricsHandler, EmptyCatalogServesTheFixedFamiliesAndTheExtras) {
  auto schedules = newScheduleCollector([] { return ScheduleStats{}; },
                                        [] { return std::chrono::system_clock::now(); });
  auto e = Handler(base::Context::Background(), cat.get(), {}, {}, {},
                   {newBackupCollector([] { return BackupStats{}; }), schedules});
  ASSERT_TRUE(e) << e.error().message();
  auto names = families((*e)->registry());
  for (const char* want : {"velmardb_store_corrupt_chain_links_total", "velmardb_dbrpc_request_panics_total",
                           "velmardb_delta_fallback_total", "process_open_fds", "process_start_time_seconds",
                           "velmardb_backup_attempts_total", "velmardb_schedule_active"}) {
    EXPECT_TRUE(names.count(want)) << want;
  }
  // Without a sources function there are no job-metrics totals and no
  // per-table series without tables.
  EXPECT_FALSE(names.count("velmardb_job_metrics_samples_total"));
  EXPECT_FALSE(names.count("velmardb_ads"));
  Response r = (*e)->Serve();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, kTextContentType);
  EXPECT_NE(r.Body.find("# TYPE velmardb_delta_fallback_total counter\n"), std::string::npos);
}

// An extra collector that describes a family the registry already has is a
// programming error: the handler is refused, not served half built.
TEST_F(MetricsHandler, ClashingExtraCollectorIsRefused) {
  auto clash = std::make_shared<GaugeFunc>(Opts{"velmardb", "", "ads", "another meaning"}, [] { return 1.0; });
  auto e = Handler(base::Context::Background(), cat.get(), {}, {}, {}, {clash});
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("velmardb_ads"), std::string::npos) << e.error().message();
}

// A view whose family takes the name of a table family clashes at every
// scrape; the whole scrape answers 500 with the gathering error instead of
// a body a scraper would misread.
TEST_F(MetricsHandler, ViewFamilyClashingWithAStoreFamilyAnswers500) {
  auto jobs = cat->EnsureTable("jobs");
  ASSERT_TRUE(jobs);
  rovel::db::ViewSpec s;
  s.BaseTable = "jobs";
  s.Groups = {{"Owner", "label_table", 0}};
  s.Metrics = {{"count", "*", "metric_ads"}};
  s.Cardinality = 100;
  s.SelectText = "SELECT ...";
  ASSERT_TRUE(cat->CreateView("velmardb", s));
  ASSERT_TRUE((*jobs)->Put("j1", *rovel::parser::ParseRovel("[Owner = \"jobs\"]")));
  auto e = Handler(base::Context::Background(), cat.get(), {}, {}, {}, {});
  ASSERT_TRUE(e);
  Response r;
  for (int i = 0; i < 24000 && r.Status != 500; ++i) {  // the view fills in the background
    r = (*e)->Serve();
    if (r.Status != 500) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(r.Status, 500) << r.Body;
  EXPECT_NE(r.Body.find("velmardb_ads"), std::string::npos) << r.Body;
}

// The behind tracker's task ends with the run's context and with Stop,
// whichever comes first; Stop after either is harmless.
TEST_F(MetricsHandler, TrackerStopsWithTheContextAndWithStop) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto e = Handler(ctx, cat.get(), [] { return std::vector<server::StatusSourcePtr>{}; }, {}, {}, {});
  ASSERT_TRUE(e);
  cancel();
  (*e)->Stop();
  (*e)->Stop();
  auto f = Handler(base::Context::Background(), cat.get(), {}, {}, {}, {});
  ASSERT_TRUE(f);
  (*f)->Stop();
  EXPECT_EQ((*f)->Serve().Status, 200);
}

}  // namespace
}  // namespace metrics
