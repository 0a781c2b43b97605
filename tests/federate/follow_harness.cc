// A hub in miniature for the federation end-to-end test: it follows the
// `jobs` and `syncstatus` tables of each named spoke through pull-replication
// runners into hub tables of its own database directory, with the
// mutable-table sink and the hub's cursor store, until SIGTERM or SIGINT.
//
//   federate_follow_harness --hub DIR --cursors DIR --status FILE
//       [--flush-ms N] --spoke JOBQD=ADDRESS_FILE ...
//
// The spokes' addresses are read from their address files at every dial, so
// a spoke restarted on another port is found again. Every 100 ms the status
// file is replaced with one line per stream:
//   stream TABLE JOBQD connected=0|1 synced=0|1 sessions=N upserts=N
//   deletes=N identical=N resets=N phantoms=N event_age_ms=N
// (event_age_ms -1: no change applied yet). The client security settings
// come from the configuration that VELMAR_CONFIG names.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "server/federate/cursor_store.h"
#include "server/federate/hub_tables.h"
#include "server/federate/metrics.h"
#include "server/federate/table_sink.h"
#include "server/tolvansync/dial.h"
#include "server/tolvansync/runner.h"
#include "velmarkit/config/config.h"
#include "velmarkit/logging/logger.h"

namespace {

struct spoke {
  std::string jobqd;
  std::string addressFile;
};

struct stream {
  std::string table;
  std::string jobqd;
  std::unique_ptr<tolvansync::Runner> runner;
  std::thread task;
};

std::string readAddress(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  if (line.starts_with('<')) line.erase(0, 1);
  line = line.substr(0, line.find('>'));
  line = line.substr(0, line.find('?'));
  return line;
}

int fail(const std::string& what) {
  std::cerr << "federate_follow_harness: " << what << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string hubDir, cursorRoot, statusPath;
  int flushMs = 50;
  std::vector<spoke> spokes;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--hub") {
      hubDir = value;
    } else if (flag == "--cursors") {
      cursorRoot = value;
    } else if (flag == "--status") {
      statusPath = value;
    } else if (flag == "--flush-ms") {
      flushMs = std::stoi(value);
    } else if (flag == "--spoke") {
      const auto eq = value.find('=');
      if (eq == std::string::npos) return fail("--spoke wants JOBQD=ADDRESS_FILE");
      spokes.push_back({value.substr(0, eq), value.substr(eq + 1)});
    } else {
      return fail("unknown flag " + flag);
    }
  }
  if (hubDir.empty() || cursorRoot.empty() || statusPath.empty() || spokes.empty())
    return fail("--hub, --cursors, --status and --spoke are required");

  // Signals end the run through the context; every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread signals([&stopSignals, cancel = cancel] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    cancel();
  });
  signals.detach();

  velmarkit::logging::Config lc;
  lc.OutputPath = "stderr";
  lc.DefaultLevel = 1;
  lc.SkipGlobalInstall = true;
  auto logger = velmarkit::logging::Logger::New(&lc);
  if (!logger) return fail("log: " + logger.error().message());
  auto cfg = velmarkit::config::New();
  if (!cfg) return fail("configuration: " + cfg.error().message());

  rovel::db::CatalogConfig cc;
  cc.Dir = hubDir;
  auto cat = rovel::db::Catalog::OpenCatalogConfig(cc);
  if (!cat) return fail("catalog: " + cat.error().message());
  federate::WaitGroup wg;
  auto tables = federate::ensureTables(**cat, {"jobs", "syncstatus"}, *logger, wg, {});
  if (!tables) return fail(tables.error().message());
  auto metrics = std::make_shared<federate::Metrics>();

  std::vector<stream> streams;
  for (const auto& sp : spokes) {
    for (const std::string table : {"jobs", "syncstatus"}) {
      auto store = federate::cursorStore(cursorRoot, sp.jobqd, {}, table, *logger);
      if (!store) return fail(store.error().message());
      auto sink = federate::tableSink::newTableSink(tables->mutables.at(table), table, sp.jobqd, *store, metrics,
                                                    nullptr, nullptr);
      if (!sink) return fail(sink.error().message());
      (*sink)->commitBehind = true;
      auto dialTo = [parent = ctx, conf = *cfg, file = sp.addressFile](
                        const base::ContextPtr& c) -> base::Result<tolvansync::DialSession> {
        const std::string addr = readAddress(file);
        if (addr.empty()) return std::unexpected(base::Error::New("no address in " + file));
        return server::dbSessionDial(parent, conf, "<" + addr + ">", "federate", "")(c);
      };
      tolvansync::Config rc;
      rc.Source = table;
      rc.Src = sp.jobqd;
      rc.FlushInterval = std::chrono::milliseconds(flushMs);
      auto runner = tolvansync::NewRunner(dialTo, std::shared_ptr<rovel::replicate::Sink>(std::move(*sink)),
                                          *logger, rc);
      if (!runner) return fail(runner.error().message());
      streams.push_back({table, sp.jobqd, std::move(*runner), {}});
    }
  }
  for (auto& s : streams) {
    s.task = std::thread([&s, ctx = ctx] { (void)s.runner->Run(ctx); });
  }

  const auto writeStatus = [&] {
    std::ostringstream out;
    const auto now = std::chrono::system_clock::now();
    for (auto& s : streams) {
      const auto st = s.runner->Status();
      const auto count = [&](metrics::CounterVec& v, std::initializer_list<std::string_view> labels) {
        return static_cast<long long>(v.WithLabelValues(labels)->Value());
      };
      const long long age =
          st.LastEvent == tolvansync::Status::Time{}
              ? -1
              : std::chrono::duration_cast<std::chrono::milliseconds>(now - st.LastEvent).count();
      out << "stream " << s.table << " " << s.jobqd << " connected=" << st.Connected << " synced=" << st.Synced
          << " sessions=" << st.Sessions
          << " upserts=" << count(metrics->EventsApplied, {s.table, s.jobqd, federate::kKindUpsert})
          << " deletes=" << count(metrics->EventsApplied, {s.table, s.jobqd, federate::kKindDelete})
          << " identical=" << count(metrics->IdenticalSkips, {s.table, s.jobqd})
          << " resets=" << count(metrics->Resets, {s.table, s.jobqd})
          << " phantoms=" << count(metrics->PhantomDeletes, {s.table, s.jobqd}) << " event_age_ms=" << age << "\n";
    }
    const std::string tmp = statusPath + ".tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << out.str();
    }
    std::rename(tmp.c_str(), statusPath.c_str());
  };
  while (!ctx->WaitFor(std::chrono::milliseconds(100))) writeStatus();
  for (auto& s : streams) s.task.join();
  writeStatus();
  wg.Wait();
  if (auto c = (*cat)->Close(); !c) return fail("closing the catalog: " + c.error().message());
  return 0;
}
