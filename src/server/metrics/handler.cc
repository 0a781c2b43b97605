/*
 * Builds the metrics registry, wraps it in a shared exposition and ties the sampling thread's life
 * to that object. Collectors are registered first and the thread starts last, so a refused
 * collector returns an error with no thread running. Stopping cancels the thread's context and
 * then joins it, once, however many callers ask.
 */
#include "server/metrics/handler.h"

#include <fmt/format.h>

#include "server/metrics/store_collectors.h"
#include "server/metrics/sync_collectors.h"

namespace metrics {

Exposition::~Exposition() { Stop(); }

void Exposition::Stop() {
  std::call_once(stopOnce_, [this] {
    // Both members are still unset when a failed registration drops the exposition, so each is
    // tested before use.
    if (stop_) stop_();
    if (tracker_.joinable()) tracker_.join();
  });
}

base::Result<std::shared_ptr<Exposition>> Handler(const base::ContextPtr& ctx, rovel::db::Catalog* cat,
                                                  server::SourcesFunc sources, server::ExportersFunc exporters,
                                                  server::ImportersFunc importers,
                                                  std::vector<std::shared_ptr<const Collector>> extra) {
  std::shared_ptr<Exposition> e(new Exposition());
  auto behind = newBehindTracker(sources);
  std::vector<std::shared_ptr<const Collector>> all = {
      behind,
      newCorruptChainLinksCollector(),
      newRequestPanicsCollector(),
      newCatalogCollector(cat),
      std::make_shared<viewCollector>(cat),
      newSyncCollector(sources, std::move(exporters), std::move(importers)),
      NewRuntimeCollector(),
      NewProcessCollector(),
  };
  for (auto& c : extra)
    if (c) all.push_back(std::move(c));
  for (const auto& c : all)
    if (auto st = e->reg_.Register(c); !st) return std::unexpected(base::Error::Wrap("metrics registry", st.error()));
  // The tracker needs samples between scrapes, so it runs whether or not
  // anyone scrapes, until the run ends or the exposition goes.
  auto [tctx, cancel] = base::Context::WithCancel(ctx);
  // Set before the thread exists, so a failed thread start still cancels the context.
  e->stop_ = cancel;
  e->tracker_ = std::thread([behind, tctx = tctx] { behind->Run(tctx); });
  return e;
}

}  // namespace metrics
