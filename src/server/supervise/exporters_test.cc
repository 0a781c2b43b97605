#include "server/supervise/exporters.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/temp_dir.h"
#include "rovel/db/catalog.h"
#include "server/service.h"
#include "server/supervise/child_test_support.h"
#include "tolvan/security/security.h"
#include "tolvan/security/session_cache.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/stream.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using velmarkit::config::Config;

using testing::cfgOf;

TEST(ExporterSettings, EnabledFormsAndDefaults) {
  struct Case {
    std::optional<const char*> value;
    bool enabled;
  };
  const Case cases[] = {{std::nullopt, true}, {"True", true}, {"YES", true}, {"1", true}, {"t", true},
                        {"on", false},        {"false", false}, {"tRuE", false}, {" true", false}, {"", false}};
  for (const auto& c : cases) {
    Config cfg;
    if (c.value) cfg.Set("VELMARDB_MANAGE_EXPORTERS", *c.value);
    auto s = resolveExporterSettings(cfg);
    EXPECT_EQ(s.enabled, c.enabled) << c.value.value_or("<unset>");
    if (!c.enabled) {
      EXPECT_EQ(s, exporterSettings{});
    }
  }
  auto d = resolveExporterSettings(Config{});
  EXPECT_EQ(d.runAsUser, "nobody");
  EXPECT_EQ(d.dropboxUser, "velmar");
  EXPECT_EQ(d.pollInterval, 30s);
  EXPECT_EQ(d.livenessTimeout, 90s);
  EXPECT_EQ(d.gracefulTimeout, 30s);
  EXPECT_EQ(d.kafkaBin, "");

  for (const char* poll : {"0", "-5", "soon", ""}) {
    EXPECT_EQ(resolveExporterSettings(cfgOf({{"VELMARDB_EXPORTER_POLL_SECONDS", poll}})).pollInterval, 30s) << poll;
  }
  auto s = resolveExporterSettings(cfgOf({{"VELMARDB_EXPORTER_POLL_SECONDS", "5"},
                                          {"VELMARDB_EXPORTER_LIVENESS_SECONDS", "7s"},
                                          {"VELMARDB_EXPORTER_SHUTDOWN_SECONDS", "2"},
                                          {"VELMARDB_EXPORTER_USER", "alice"},
                                          {"VELMARDB_EXPORTER_DROPBOX_USER", ""},
                                          {"VELMARDB_EXPORTER_KAFKA_BINARY", ""},
                                          {"KAFKASYNC", "/opt/k"},
                                          {"VELMARDB_EXPORTER_OPENSEARCH_BINARY", "/opt/o"},
                                          {"OPENSEARCHSYNC", "/opt/other"}}));
  EXPECT_EQ(s.pollInterval, 5s);
  EXPECT_EQ(s.livenessTimeout, 7s);
  EXPECT_EQ(s.gracefulTimeout, 2s);
  EXPECT_EQ(s.runAsUser, "alice");
  EXPECT_EQ(s.dropboxUser, "velmar");
  EXPECT_EQ(s.kafkaBin, "/opt/k");
  EXPECT_EQ(s.opensearchBin, "/opt/o");
  EXPECT_EQ(accountFor(s, "dropbox"), "velmar");
  EXPECT_EQ(accountFor(s, "kafka"), "alice");
}

TEST(ExporterPrograms, KindsAndResolution) {
  EXPECT_EQ(pluginProgramName("kafka"), "velmardb-plugin-kafka");
  EXPECT_EQ(pluginProgramName("opensearch"), "velmardb-plugin-opensearch");
  EXPECT_EQ(pluginProgramName("dropbox"), "velmardb-plugin-dropbox");
  for (const char* k : {"Kafka", "kafka2", "", "KAFKA"}) EXPECT_EQ(pluginProgramName(k), "") << k;

  base::TempDir dir;
  ::mkdir(dir.Join("bin").c_str(), 0755);
  ::mkdir(dir.Join("self").c_str(), 0755);
  ::mkdir(dir.Join("self/velmardb-plugin-dropbox").c_str(), 0755);
  for (std::string p : {dir.Join("bin/velmardb-plugin-kafka"), dir.Join("self/velmardb-plugin-opensearch")}) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
  }
  const std::string path = "/nonexistent:" + dir.Join("bin");
  EXPECT_EQ(resolveBinary("/given/unchecked", "velmardb-plugin-kafka", path, dir.Join("self")), "/given/unchecked");
  EXPECT_EQ(resolveBinary("", "velmardb-plugin-kafka", path, dir.Join("self")), dir.Join("bin/velmardb-plugin-kafka"));
  EXPECT_EQ(resolveBinary("", "velmardb-plugin-opensearch", path, dir.Join("self")),
            dir.Join("self/velmardb-plugin-opensearch"));
  EXPECT_EQ(resolveBinary("", "velmardb-plugin-dropbox", path, dir.Join("self")), "");  // a directory
  EXPECT_EQ(resolveBinary("", "", path, dir.Join("self")), "");
}

TEST(ChildStatus, ParseTable) {
  struct Case {
    std::string state;
    std::optional<std::int64_t> beat;
    std::uint64_t indexed = 0;
  };
  const Case cases[] = {
      {R"({"status":{"beat":1700000000,"docsIndexed":12,"docsSkipped":1,"inFlight":2},"cursor":"x"})", 1700000000,
       12},
      {R"({"status":{"beat":5}})", 5, 0},
      {R"({"status":{"beat":0,"docsIndexed":3}})", std::nullopt},
      {R"({"cursor":1})", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"status":{"beat":"soon"}})", std::nullopt},
      {R"({"status":{"beat":9,"docsIndexed":-1}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = parseChildStatus(c.state);
    ASSERT_EQ(s.has_value(), c.beat.has_value()) << c.state;
    if (!s) continue;
    EXPECT_EQ(s->beat, *c.beat);
    EXPECT_EQ(s->docsIndexed, c.indexed);
  }
}

// An exporter manager over the catalog of a served database.
class Supervised : public testing::WithManager<exporterManager> {
 protected:
  void SetUp() override {
    ServedDatabase::SetUp();
    if (HasFatalFailure()) return;
    manager = std::make_unique<exporterManager>(runCtx, exporterCatalogOf(service->catalog()), captured.log(),
                                                listener->Addr(), "");
  }

  // The liveness window is long unless a test is about it: a loaded machine
  // can take seconds to start a sanitized child.
  Config settings(const std::string& liveness = "12") {
    return cfgOf({{"VELMARDB_EXPORTER_KAFKA_BINARY", testing::standin()},
                  {"VELMARDB_EXPORTER_POLL_SECONDS", "1"},
                  {"VELMARDB_EXPORTER_LIVENESS_SECONDS", liveness.c_str()},
                  {"VELMARDB_EXPORTER_SHUTDOWN_SECONDS", "2"},
                  {"VELMARDB_EXPORTER_USER", "nobody"}});
  }


};

TEST_F(Supervised, ChildRunsRestartsResyncsAndStops) {
  auto& cat = service->catalog();
  ASSERT_TRUE(cat.CreateExporter({"orders", "kafka", R"({"beat_ms":100})"}).has_value());
  ASSERT_TRUE(cat.CreateExporter({"ignored", "Kafka", ""}).has_value());
  ASSERT_TRUE(manager->apply(settings()).has_value());
  EXPECT_TRUE(logHas("exporter manager: enabled"));

  // The child connects back with its minted session and beats.
  ASSERT_TRUE(eventually([&] {
    auto s = status("orders");
    return s && s->Running && s->DocsIndexed >= 2 && s->LastBeat != std::chrono::system_clock::time_point{};
  })) << log();
  EXPECT_FALSE(status("ignored"));
  EXPECT_TRUE(logHas("name=orders stream=stdout line=\"standin orders started from=0 user=velmar@parent\""))
      << log();
  EXPECT_EQ(status("orders")->Kind, "kafka");
  // Reapplying the same settings restarts nothing.
  ASSERT_TRUE(manager->apply(settings()).has_value());
  EXPECT_EQ(status("orders")->Restarts, 0);

  // A killed child comes back after its back-off, resuming its count.
  pid_t first = -1;
  killChild("orders", 1, &first);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return logHas("standin orders started from=") && pidOf("orders") > 0 &&
                                      pidOf("orders") != first; }));
  EXPECT_TRUE(logHas("exporter manager: exporter exited; restarting")) << log();
  EXPECT_TRUE(logHas("backoff=1s")) << log();

  // A resync terminates the child, clears its state and starts it again at
  // once from nothing.
  // The restarted child must be up (its SIGTERM handler set, its first line
  // out) before the resync, or SIGTERM ends it before it can say so.
  auto starts = [&] { return logCount("standin orders started from="); };
  ASSERT_TRUE(eventually([&] { return status("orders")->Running && starts() >= 2; })) << log();
  ASSERT_TRUE(manager->Resync("orders").has_value());
  ASSERT_TRUE(eventually([&] { return logHas("resync -- cleared cursor; re-exporting from the start"); })) << log();
  ASSERT_TRUE(eventually([&] {
    std::string l = log();
    std::size_t cleared = l.find("resync -- cleared cursor");
    return cleared != std::string::npos &&
           l.find("standin orders started from=0", cleared) != std::string::npos;
  })) << log();
  // The old child's last line comes through its own forwarder, maybe after
  // the new child's first.
  EXPECT_TRUE(eventually([&] { return logHas("name=orders stream=stderr line=\"standin orders stopping\""); }))
      << log();
  auto resync = manager->Resync("nothing");
  ASSERT_FALSE(resync.has_value());
  EXPECT_EQ(resync.error().message(),
            "no such managed exporter \"nothing\" (is it registered and managed by this daemon?)");

  // Removing the definition stops the child and forgets it.
  pid_t last = pidOf("orders");
  ASSERT_TRUE(cat.DropExporter("orders").has_value());
  ASSERT_TRUE(eventually([&] { return !status("orders") && pidOf("orders") < 0; })) << log();
  EXPECT_TRUE(logHas("exporter manager: exporter removed; stopping")) << log();
  EXPECT_NE(last, -1);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(status("orders"));
}

TEST_F(Supervised, UnresponsiveChildIsRestartedAndShutdownKillsStragglers) {
  auto& cat = service->catalog();
  ASSERT_TRUE(cat.CreateExporter({"silent", "kafka", R"({"no_beat":true})"}).has_value());
  ASSERT_TRUE(cat.CreateExporter({"stubborn", "kafka", R"({"ignore_term":true,"beat_ms":100})"}).has_value());
  ASSERT_TRUE(manager->apply(settings("3")).has_value());
  // The silence limit is 3 s, checked once a second. A loaded machine sees
  // the child later (a check also waits while another child's state is
  // written out), never sooner.
  const char* unresponsive = "child unresponsive (no status beat); restarting";
  int up = -1;
  ASSERT_TRUE(eventually([&] { return (up = unresponsiveUp(unresponsive, "silent")) >= 0; }, 60s)) << log();
  EXPECT_GE(up, 3) << log();
  ASSERT_TRUE(eventually([&] { return status("silent") && status("silent")->Restarts >= 1; }, 60s)) << log();

  shutdownKillsStraggler("stubborn");
  if (HasFatalFailure()) return;
  EXPECT_LT(pidOf("silent"), 0);
  for (auto& s : manager->Statuses()) EXPECT_FALSE(s.Running) << s.Name;
  // Every minted session was invalidated with its run.
  for (auto& e : tolvan::security::GetSessionCache()->Snapshot()) {
    EXPECT_NE(e->Addr(), listener->Addr()) << e->ID();
  }
}

TEST_F(Supervised, DisabledManagerStartsNothing) {
  ASSERT_TRUE(service->catalog().CreateExporter({"orders", "kafka", ""}).has_value());
  auto c = settings();
  c.Set("VELMARDB_MANAGE_EXPORTERS", "on");
  ASSERT_TRUE(manager->apply(c).has_value());
  // A manager that stays disabled says nothing; one that turns off says so.
  EXPECT_FALSE(logHas("exporter manager: disabled"));
  ASSERT_TRUE(manager->apply(settings()).has_value());
  ASSERT_TRUE(eventually([&] { return status("orders") && status("orders")->Running; }));
  ASSERT_TRUE(manager->apply(c).has_value());
  EXPECT_TRUE(logHas("exporter manager: disabled"));
  EXPECT_LT(pidOf("orders"), 0);
  // The last state stays reported.
  ASSERT_TRUE(status("orders"));
  EXPECT_FALSE(status("orders")->Running);
  EXPECT_EQ(status("orders")->Restarts, 1);
  auto before = manager->Statuses();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(manager->Statuses().size(), before.size());
  EXPECT_LT(pidOf("orders"), 0);
}

// With the default drop-box account (the service account, a name the account
// check keeps for the privilege manager) a server running as its invoking
// user, dropping nothing, starts the drop-box exporter.
TEST_F(Supervised, DropboxDefaultAccountStarts) {
  if (::geteuid() == 0) GTEST_SKIP() << "runs as the invoking, unprivileged user";
  ASSERT_TRUE(service->catalog().CreateExporter({"box", "dropbox", R"({"beat_ms":100})"}).has_value());
  auto c = settings();
  c.Set("VELMARDB_EXPORTER_DROPBOX_BINARY", testing::standin());
  ASSERT_TRUE(manager->apply(c).has_value());
  ASSERT_TRUE(eventually([&] { return status("box") && status("box")->Running && status("box")->DocsIndexed >= 1; }))
      << log();
  EXPECT_FALSE(logHas("invalid username")) << log();
  EXPECT_EQ(status("box")->Restarts, 0) << log();
}

}  // namespace
}  // namespace server
