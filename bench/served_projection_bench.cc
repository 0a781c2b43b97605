// Projected reads through the real velmardb program on loopback, before and
// after maintenance converts the table's sealed segments to columns: a
// SELECT of three attributes (Owner, RequestCpus, QDate) of all rows and of
// the last tenth by QDate piped into velmardb-cli (timed from exec to the
// reaped exit, every printed row counted), and QueryValues of the same
// attributes through the protocol client (typed batches, operation 70).
// The server is restarted once after the load, so that its segments are
// sealed. Before the conversion both read whole records; after it the
// SELECT reads projections from columns and QueryValues column batches.
//
// The conversion cannot be undone, so the two states are measured one after
// the other, not interleaved: medians of R runs each, with the load average
// before and after. velmardb-cli start-up is measured on empty input and
// shown beside the SELECTs. The filtered SELECT's scan counters (EXPLAIN
// ANALYZE) are printed in both states: after the conversion the filter is
// decided from the columns of the table, whose names are stored inline.
//
// Usage: served_projection_bench [--records=N] [--reps=R]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "rovel/dbrpc/client/value_batch_client.h"
#include "rovel/dbrpc/value_batch.h"
#include "run_stats.h"
#include "shell_pipe.h"
#include "shell_server.h"

namespace {

using namespace std::chrono_literals;
using bench::shell::PipeRun;
using bench::shell::RunPiped;

std::string jobsText(long long n) {
  std::string out;
  out.reserve(static_cast<std::size_t>(n) * 160);
  for (long long i = 0; i < n; i++) {
    out += "Key = \"j" + std::to_string(i) + "\"\n";
    out += "Owner = \"alice" + std::to_string(i % 37) + "\"\n";
    out += "RequestCpus = " + std::to_string(1 + i % 16) + "\n";
    out += "RequestMemory = " + std::to_string(1024 * (1 + i % 64)) + "\n";
    out += "QDate = " + std::to_string(1700000000 + 3 * i) + "\n";
    out += "Cmd = \"/home/alice/bin/step" + std::to_string(i % 1000) + ".sh\"\n";
    out += "JobStatus = " + std::to_string(i % 5) + "\n\n";
  }
  return out;
}

struct timings {
  std::vector<double> selectAll, selectTenth, valuesAll, valuesTenth, start;
  long long rowsAll = 0, rowsTenth = 0, valsAll = 0, valsTenth = 0;
  int errors = 0;
};

}  // namespace

int main(int argc, char** argv) {
  long long records = 200000;
  int reps = 5;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) records = std::atoll(argv[i] + 10);
    if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::atoi(argv[i] + 7);
  }
  ::signal(SIGPIPE, SIG_IGN);
  const double loadBefore = bench::loadAverage();
  // The data lies under $TMPDIR (else /tmp).
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                     "/served_projection_benchXXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  bench::shell::ShellServer srv;
  // The conversion step is an administrative action. Segments of 256 KiB,
  // so that the load fills and seals most of them.
  if (auto err = srv.start(dir, true, "VELMARDB_SEGMENT_SIZE = 262144\n"); !err.empty()) {
    std::fprintf(stderr, "velmardb: %s\n", err.c_str());
    return 1;
  }
  const auto cli = [&](const std::string& input) {
    return RunPiped(VELMARDB_CLI_PATH, {"velmardb-cli", "-addr", srv.addr()}, srv.cliEnv(), input, 600s);
  };
  int rc = 0;
  const auto done = [&] {
    srv.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  const PipeRun load = RunPiped(VELMARDB_CLI_PATH,
                                {"velmardb-cli", "-addr", srv.addr(), "load", "-table", "jobs", "-key", "Key"},
                                srv.cliEnv(), jobsText(records), 1800s);
  if (!load.started || load.exitCode != 0 || srv.rows("jobs") != records) {
    std::fprintf(stderr, "load failed: %s\n", load.lastStderr.c_str());
    done();
    return 1;
  }
  std::printf("records: %lld loaded in %.1f s; load average %.1f\n", records, load.seconds, bench::loadAverage());
  // A clean restart seals the segments the load filled, so that there is
  // something to convert; both states are measured after it.
  if (auto err = srv.restart(); !err.empty()) {
    std::fprintf(stderr, "restart: %s\n", err.c_str());
    done();
    return 1;
  }
  const std::string tenth = "QDate >= " + std::to_string(1700000000 + 3 * (records / 10 * 9));
  const std::vector<std::string> attrs = {"Owner", "RequestCpus", "QDate"};
  const std::string select = "SELECT Owner, RequestCpus, QDate FROM jobs";
  const auto values = [&](const std::string& constraint, long long& rows) {
    rows = 0;
    auto st = rovel::dbrpc::QueryValuesStreamOpts(srv.client(), base::Context::Background(), "jobs", constraint, 0,
                                                  false, attrs, {}, [&](const rovel::dbrpc::ValueBatch& b) {
                                                    rows += b.Rows;
                                                    return true;
                                                  });
    return st.has_value();
  };
  const auto measure = [&](timings& t) {
    for (int r = 0; r < reps; r++) {
      PipeRun s = cli("");
      t.start.push_back(s.seconds * 1e3);
      PipeRun a = cli(select + "\n");
      t.selectAll.push_back(a.seconds * 1e3);
      // Every printed line: the rows, the header and the row count.
      t.rowsAll = a.lines;
      PipeRun b = cli(select + " WHERE " + tenth + "\n");
      t.selectTenth.push_back(b.seconds * 1e3);
      t.rowsTenth = b.lines;
      t.errors += a.errors + b.errors + (a.exitCode != 0) + (b.exitCode != 0);
      bool ok = true;
      t.valuesAll.push_back(bench::timeMs([&] { ok = values("", t.valsAll) && ok; }));
      t.valuesTenth.push_back(bench::timeMs([&] { ok = values(tenth, t.valsTenth) && ok; }));
      t.errors += ok ? 0 : 1;
    }
  };
  // What the filtered scan's counters say: records decided from the columns
  // against records rebuilt whole to read the filter.
  const auto counters = [&](const char* when) {
    const PipeRun e = cli("EXPLAIN ANALYZE " + select + " WHERE " + tenth + "\n");
    const size_t at = e.head.find("records visited=");
    std::printf("scan counters %s: %s\n", when,
                at == std::string::npos ? "none" : e.head.substr(at, e.head.find('\n', at) - at).c_str());
  };
  timings rowsT, colsT;
  counters("before the conversion");
  measure(rowsT);
  const PipeRun analyzed = cli(".analyze jobs\n");
  if (analyzed.exitCode != 0 || analyzed.errors != 0) {
    std::fprintf(stderr, "analyze failed: %s\n", analyzed.firstError.c_str());
    rc = 1;
  }
  // One analysis converts a budget of segments; the rest wait for later
  // passes: analyse again until none is left row-native (at most 40 times).
  PipeRun schema;
  for (int i = 0; i < 40; i++) {
    schema = cli(".schema jobs\n");
    if (schema.head.find("still row-native") == std::string::npos) break;
    (void)cli(".analyze jobs\n");
  }
  std::printf("%s", schema.head.c_str());
  counters("after the conversion");
  measure(colsT);
  std::printf("%-22s | %10s %9s | %10s %9s | %7s\n", "case", "rows ms", "rows", "columns ms", "rows", "ratio");
  const auto line = [](const char* name, const std::vector<double>& a, long long ra, const std::vector<double>& b,
                       long long rb) {
    const double x = bench::median(a), y = bench::median(b);
    std::printf("%-22s | %10.1f %9lld | %10.1f %9lld | %7.2f\n", name, x, ra, y, rb, y > 0 ? x / y : 0);
  };
  line("cli start-up", rowsT.start, 0, colsT.start, 0);
  line("SELECT 3 attrs, all", rowsT.selectAll, rowsT.rowsAll, colsT.selectAll, colsT.rowsAll);
  line("SELECT 3 attrs, tenth", rowsT.selectTenth, rowsT.rowsTenth, colsT.selectTenth, colsT.rowsTenth);
  line("QueryValues 3, all", rowsT.valuesAll, rowsT.valsAll, colsT.valuesAll, colsT.valsAll);
  line("QueryValues 3, tenth", rowsT.valuesTenth, rowsT.valsTenth, colsT.valuesTenth, colsT.valsTenth);
  if (rowsT.errors + colsT.errors > 0) {
    std::printf("errors: %d before, %d after\n", rowsT.errors, colsT.errors);
    rc = 1;
  }
  std::printf("medians of %d; load average %.1f before, %.1f after\n", reps, loadBefore, bench::loadAverage());
  done();
  return rc;
}
