// The -benchmark-client mode: the client flags resolved into a configuration,
// and the run that measures a benchmark server and prints its report.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bench/report.h"

namespace server {

struct BenchmarkClientFlags;

struct BenchmarkClientConfig {
  std::string Addr;
  std::string FlightAddr;
  std::string Table;
  std::string Constraint;
  std::vector<std::string> Projection;
  std::string SQLWhere;
  std::vector<int64_t> Limits;
  int64_t Clients = 0;
  int64_t Iterations = 0;
  std::vector<bench::Transport> Transports;
};

// The pieces of text between commas, trimmed, empty ones dropped.
[[nodiscard]] std::vector<std::string> splitList(std::string_view text);

// The configuration of the flags, with clients and iterations from the
// benchmark server's flags of the same names.
[[nodiscard]] base::Result<BenchmarkClientConfig> resolve(const BenchmarkClientFlags& flags, int64_t clients,
                                                          int64_t iterations);

// Prints the header, sweeps and prints the report.
[[nodiscard]] base::Status runBenchmarkClient(const base::ContextPtr& ctx, std::ostream& out,
                                              BenchmarkClientConfig config);

}  // namespace server
