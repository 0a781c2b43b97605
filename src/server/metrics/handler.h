// The metrics endpoint's registry as the server builds it: the behind
// tracker, the two fault gauges, the catalog and view collectors, the sync
// collector, the runtime and process collectors, then the caller's extra
// collectors, in that order, and the exposition over them.
//
// Threads: Serve runs from any number of scrape threads at once; the behind
// tracker samples in a thread of its own until the context ends or the
// handler is destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/metrics/metrics.h"
#include "server/status_record.h"

namespace rovel::db {
class Catalog;
}

namespace metrics {

class behindTracker;

class Exposition {
 public:
  ~Exposition();
  Exposition(const Exposition&) = delete;
  Exposition& operator=(const Exposition&) = delete;

  // One scrape: 200 with the text exposition, or 500 with the gathering error.
  [[nodiscard]] Response Serve() const { return Handle(reg_); }
  [[nodiscard]] const Registry& registry() const { return reg_; }
  // Stops the behind tracker and waits for it; idempotent.
  void Stop();

 private:
  friend base::Result<std::shared_ptr<Exposition>> Handler(const base::ContextPtr&, rovel::db::Catalog*,
                                                            server::SourcesFunc, server::ExportersFunc,
                                                            server::ImportersFunc,
                                                            std::vector<std::shared_ptr<const Collector>>);
  Exposition() = default;
  Registry reg_;
  base::CancelFunc stop_;
  std::thread tracker_;
  std::once_flag stopOnce_;
};

// Builds the registry over cat (which must outlive the result) and starts the
// behind tracker bound to ctx. Any status function may be empty. A collector
// that cannot be registered is a programming error, returned as the error.
[[nodiscard]] base::Result<std::shared_ptr<Exposition>> Handler(const base::ContextPtr& ctx, rovel::db::Catalog* cat,
                                                                server::SourcesFunc sources,
                                                                server::ExportersFunc exporters,
                                                                server::ImportersFunc importers,
                                                                std::vector<std::shared_ptr<const Collector>> extra);

}  // namespace metrics
