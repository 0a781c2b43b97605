// The benchmark server: a scratch catalog filled with generated archive tables
// and brought into a maintained state, served to benchmark clients over
// anonymous, read-only connections (the database protocol over plain TCP and
// an Arrow Flight SQL endpoint).
//
// Threads: Build, the Serve calls and Close belong to one thread. While
// serving, an accept thread and one thread per connection run; Close stops and
// joins them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "arrowtype/decision.h"
#include "base/context.h"
#include "base/error.h"
#include "bench/dataset.h"
#include "bench/prepare.h"
#include "rovel/db/archive_config.h"
#include "rovel/db/catalog.h"

namespace bench {

struct BuildConfig {
  std::string Dir;
  std::int64_t Rows = 0;      // 0 or less: 100000
  std::vector<Shape> Shapes;  // empty: jobs, history, epoch_history
  std::int64_t Seed = 0;      // 0: the generator's own seed
};

struct BuildReport {
  bench::Shape Shape;
  std::int64_t Rows = 0;
  PrepareReport Prepare;
  std::chrono::nanoseconds Elapsed{0};
};

inline constexpr std::int64_t kDefaultRows = 100000;

// The archive settings of every benchmark table.
rovel::db::ArchiveConfig BenchArchiveConfig();
// How the Flight endpoint types the generated attributes.
arrowtype::Options DefaultDeriveOptions();

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  std::shared_ptr<rovel::db::Catalog> Catalog;
  std::string Addr;
  std::string FlightAddr;
  std::map<Shape, rovel::db::ArchivePtr> Tables;

  // Starts the database protocol listener; an empty address starts nothing.
  [[nodiscard]] base::Result<std::string> ServeAnonymous(const base::ContextPtr& ctx, const std::string& address);
  // Starts the Flight SQL endpoint; an empty address starts nothing.
  [[nodiscard]] base::Result<std::string> ServeFlight(const base::ContextPtr& ctx, const std::string& address);
  // Stops what was started, last started first, then closes the catalog.
  // Later calls do nothing.
  [[nodiscard]] base::Status Close();

 private:
  friend base::Result<std::pair<std::unique_ptr<Server>, std::vector<BuildReport>>> Build(std::ostream* out,
                                                                                         BuildConfig cfg);
  explicit Server(std::shared_ptr<rovel::db::Catalog> cat) : Catalog(std::move(cat)) {}
  // Each serve step puts its own stop in front of the previous one.
  void chainStop(std::function<void()> stop);

  std::function<void()> stop_;
  bool closed_ = false;
};

// Builds the scratch catalog and its tables; progress lines go to out when it
// is given. The reports are in table order.
[[nodiscard]] base::Result<std::pair<std::unique_ptr<Server>, std::vector<BuildReport>>> Build(std::ostream* out,
                                                                                              BuildConfig cfg);

}  // namespace bench
