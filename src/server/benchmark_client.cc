/*
 * Turns the client flags into a benchmark configuration and carries out the sweep it describes.
 * resolve splits the comma lists and fails only on a limit that is not a number; addresses, table
 * and transport names pass through unchecked. runBenchmarkClient copies the configuration into a
 * bench spec, dials through a callback, and writes the header before the sweep and the report
 * after it.
 */
#include "server/benchmark_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "base/format.h"
#include "bench/sweep.h"
#include "server/run.h"

namespace server {

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view piece = base::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

namespace {

// A decimal integer, optionally signed, and nothing else.
std::optional<int64_t> decimal(std::string_view s) {
  // from_chars takes a minus but no plus, so one plus is dropped here: "+7" gives 7, while "+-1"
  // keeps its plus and is refused.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stopping short is an error too: "5 6" parses as 5 and leaves " 6" over.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<BenchmarkClientConfig> resolve(const BenchmarkClientFlags& flags, int64_t clients, int64_t iterations) {
  BenchmarkClientConfig c;
  c.Addr = flags.client;
  c.FlightAddr = flags.clientFlight;
  c.Table = flags.table;
  c.Constraint = flags.constraint;
  c.SQLWhere = flags.sqlWhere;
  c.Clients = clients;
  c.Iterations = iterations;
  c.Projection = splitList(flags.projection);
  for (const auto& piece : splitList(flags.limits)) {
    auto n = decimal(piece);
    if (!n) return std::unexpected(base::Errorf("-benchmark-limits: {} is not a number", base::Quote(piece)));
    c.Limits.push_back(*n);
  }
  c.Transports = splitList(flags.transports);
  // The Arrow transport joins the defaults only when a flight address is given; otherwise the list
  // stays empty for the sweep to fill.
  if (c.Transports.empty() && !c.FlightAddr.empty()) {
    c.Transports = bench::DefaultTransports;
    c.Transports.emplace_back(bench::kArrowFlightSQL);
  }
  return c;
}

base::Status runBenchmarkClient(const base::ContextPtr& ctx, std::ostream& out, BenchmarkClientConfig config) {
  // Raised before the header is written, so the header shows the counts the sweep is given.
  config.Clients = std::max<int64_t>(config.Clients, 1);
  config.Iterations = std::max<int64_t>(config.Iterations, 1);
  out << "velmardb benchmark client\nserver: " << config.Addr;
  if (!config.FlightAddr.empty()) out << "  flight: " << config.FlightAddr;
  out << fmt::format("\ntable {}  clients={}  iterations={}\n\n", config.Table, config.Clients, config.Iterations);
  out.flush();

  bench::Spec spec;
  spec.Table = config.Table;
  spec.Constraint = config.Constraint;
  spec.Projection = config.Projection;
  spec.Limits = config.Limits;
  spec.Concurrency = config.Clients;
  spec.SQLWhere = config.SQLWhere;
  spec.Iterations = config.Iterations;
  spec.Transports = config.Transports;
  auto report = bench::Run(
      ctx, [&](const base::ContextPtr& c) { return bench::DialClient(c, config.Addr, config.FlightAddr); }, spec);
  if (!report) return std::unexpected(report.error());
  out << report->String();
  out.flush();
  return {};
}

}  // namespace server
