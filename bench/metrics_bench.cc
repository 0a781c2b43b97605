// The metrics exposition of a large catalog: --tables=1000 mutable tables
// (all but --views=10 of them hold three records; those ten are the views'
// base tables) and ten materialized views of --view-rows=1000 rows each, two
// label columns (label_owner, label_schedd) and three metric columns (jobs,
// wall seconds, mean memory), so 39 table series per table and 3,000 view
// series per view.
//
//  1. In process, with Google Benchmark's repetitions interleaved at random:
//     - velmardb_handle: one scrape's work without HTTP, the registry of the
//       catalog and view collectors gathered and written (metrics::Handle);
//     - velmardb_gather: the gathering alone, velmardb_write_text the
//       writing alone of the gathered samples (copied outside the timing);
//     - prometheus_serialize: prometheus-cpp's TextSerializer writing the
//       same families, built once from our samples outside the timing
//       (families and series in our order, so both texts match);
//     - prometheus_collect_serialize: what a prometheus-cpp program pays per
//       scrape, its Registry (Family<Gauge> and Family<Counter> holding the
//       same series) collected and serialized.
//     Bytes of each text; bytes/s as the rate.
//  2. Through the real server: velmardb with VELMARDB_METRICS_ADDRESS on a
//     free loopback port over the same catalog, and prometheus-cpp's own
//     Exposer (its users' HTTP server) over the prometheus-cpp Registry above in
//     this process, both scraped --scrapes=50 times per repetition with libcurl
//     on one kept-alive connection, plain and with "Accept-Encoding: gzip"
//     (what Prometheus sends); p50, p99 and bytes/s per repetition, medians
//     over --reps=5 repetitions, the sides in a new random order each time.
//     Cold: the first scrape after a restart of velmardb (once /startupz
//     answers 200), beside the first scrape of a new Exposer.
//  3. Point reads by key through the protocol (LookupRovel in a transaction
//     each of --clients=4 clients keeps open, one connection each) for
//     --read-seconds=10 per run, with a scrape of /metrics every second
//     beside none, interleaved at random over --reps repetitions: reads/s
//     medians and their ratio.
//
// --no-server measures in process only. Data lives under TMPDIR (or /tmp) and is
// removed at the end; the server started here is stopped, also when a check
// fails.
#include <curl/curl.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_run_dir.h"
#include "interleaved_main.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/db/view.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"
#include "run_stats.h"
#include "served_catalog.h"
#include "server/metrics/metrics.h"
#include "server/metrics/store_collectors.h"
#include "shell_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

struct Flags {
  size_t tables = 1000, views = 10, viewRows = 1000;
  size_t reps = 5, scrapes = 50, readSeconds = 10, clients = 4;
  bool server = true;
};
Flags gFlags;

[[noreturn]] void Fail(const std::string& what);

// ---- the catalog ----

std::string Numbered(const char* prefix, size_t i, int width) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%0*zu", prefix, width, i);
  return buf;
}

std::string BaseTable(size_t v) { return Numbered("history", v, 2); }
std::string JobKey(size_t i) { return Numbered("j", i, 7); }
constexpr size_t kJobsPerOwner = 3;

rovel::ast::RovelPtr JobRecord(size_t i, size_t owners) {
  const size_t owner = i % owners;
  auto r = rovel::Rovel::New();
  r->InsertValue("ClusterId", rovel::NewIntValue(static_cast<int64_t>(100000 + i)));
  r->InsertValue("Owner", rovel::NewStringValue(Numbered("user", owner + 1, 4)));
  r->InsertValue("Schedd", rovel::NewStringValue(Numbered("submit", owner % 4 + 1, 2) + ".example.org"));
  r->InsertValue("JobStatus", rovel::NewIntValue(static_cast<int64_t>(1 + i % 5)));
  r->InsertValue("RemoteWallClockTime", rovel::NewIntValue(static_cast<int64_t>(i * 7919 % 86400)));
  r->InsertValue("RequestMemory", rovel::NewIntValue(static_cast<int64_t>(512 * (1 + i * 31 % 32))));
  return r->AST();
}

void Commit(rovel::db::DB& db, size_t from, size_t to, size_t owners) {
  auto tx = db.Begin();
  for (size_t i = from; i < to; i++) tx->NewRovel(JobKey(i), JobRecord(i, owners));
  if (auto st = tx->Commit(); !st) Fail("commit: " + st.error().message());
}

// The tables and views of the run, written into a catalog under dir.
void Load(rovel::db::Catalog& cat) {
  const size_t small = gFlags.tables > gFlags.views ? gFlags.tables - gFlags.views : 0;
  for (size_t t = 0; t < small; t++) {
    auto db = cat.EnsureTable(Numbered("queue", t, 4));
    if (!db) Fail("cannot make a table: " + db.error().message());
    Commit(**db, 0, 3, 3);
  }
  for (size_t v = 0; v < gFlags.views; v++) {
    auto db = cat.EnsureTable(BaseTable(v));
    if (!db) Fail("cannot make a table: " + db.error().message());
    const size_t rows = gFlags.viewRows * kJobsPerOwner;
    for (size_t from = 0; from < rows; from += 10'000) Commit(**db, from, std::min(rows, from + 10'000), gFlags.viewRows);
    rovel::db::ViewSpec s;
    s.BaseTable = BaseTable(v);
    s.Groups = {{"Owner", "label_owner", 0}, {"Schedd", "label_schedd", 0}};
    s.Metrics = {{"count", "*", "metric_jobs"},
                 {"sum", "RemoteWallClockTime", "metric_wall_seconds"},
                 {"avg", "RequestMemory", "metric_memory_mean"}};
    s.Cardinality = static_cast<int64_t>(2 * gFlags.viewRows);
    s.SelectText =
        "SELECT Owner AS label_owner, Schedd AS label_schedd, count(*) AS metric_jobs, "
        "sum(RemoteWallClockTime) AS metric_wall_seconds, avg(RequestMemory) AS metric_memory_mean FROM " +
        BaseTable(v) + " GROUP BY Owner, Schedd";
    if (auto st = cat.CreateView(Numbered("owners", v, 2), s); !st) Fail("cannot make a view: " + st.error().message());
  }
}

// Waits until every view holds its rows (they fill in the background).
void WaitForViews(rovel::db::Catalog& cat) {
  const auto end = Clock::now() + 600s;
  for (size_t v = 0; v < gFlags.views; v++) {
    auto backing = cat.ViewBacking(Numbered("owners", v, 2));
    if (!backing) Fail("a view has no backing table");
    while (static_cast<size_t>(backing->Stats().Ads) < gFlags.viewRows) {
      if (Clock::now() > end) Fail("a view did not fill");
      std::this_thread::sleep_for(10ms);
    }
  }
}

// ---- the in-process exposition and its prometheus-cpp counterparts ----

struct InProcess {
  bench::RunDir dir{"metrics_bench"};
  std::shared_ptr<rovel::db::Catalog> cat;
  metrics::Registry reg;
  std::vector<metrics::Sample> samples;           // one gathering, for the writers alone
  std::vector<prometheus::MetricFamily> families;  // the same series, as prometheus-cpp has them
  std::shared_ptr<prometheus::Registry> promReg;   // the same series, as its users hold them
  size_t ourBytes = 0, promBytes = 0;
};
InProcess* gP = nullptr;

// The registry as the server has it for these two collectors: the catalog
// collector checked, the view collector unchecked.
void Register(metrics::Registry& reg, rovel::db::Catalog* cat) {
  if (!reg.Register(metrics::newCatalogCollector(cat)) ||
      !reg.Register(std::make_shared<metrics::viewCollector>(cat)))
    Fail("cannot register the collectors");
}

using Labels = std::vector<prometheus::ClientMetric::Label>;

Labels SortedLabels(const metrics::Sample& s) {
  Labels l;
  for (size_t i = 0; i < s.LabelValues.size(); i++) l.push_back({s.Desc->LabelNames[i], s.LabelValues[i]});
  std::sort(l.begin(), l.end());
  return l;
}

// Families sorted by name and series by their sorted labels, as WriteText
// orders them.
std::vector<prometheus::MetricFamily> FamiliesOf(const std::vector<metrics::Sample>& samples) {
  std::map<std::string, prometheus::MetricFamily> byName;
  for (const auto& s : samples) {
    auto& f = byName[s.Desc->FqName];
    if (f.name.empty()) {
      f.name = s.Desc->FqName;
      f.help = s.Desc->Help;
      f.type = s.Desc->Type == metrics::MetricType::kCounter ? prometheus::MetricType::Counter
                                                             : prometheus::MetricType::Gauge;
    }
    prometheus::ClientMetric m;
    m.label = SortedLabels(s);
    (f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value) = s.Value;
    f.metric.push_back(std::move(m));
  }
  std::vector<prometheus::MetricFamily> out;
  for (auto& [name, f] : byName) {
    std::sort(f.metric.begin(), f.metric.end(),
              [](const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) { return a.label < b.label; });
    out.push_back(std::move(f));
  }
  return out;
}

std::shared_ptr<prometheus::Registry> RegistryOf(const std::vector<metrics::Sample>& samples) {
  auto reg = std::make_shared<prometheus::Registry>();
  std::map<std::string, prometheus::Family<prometheus::Gauge>*> gauges;
  std::map<std::string, prometheus::Family<prometheus::Counter>*> counters;
  for (const auto& s : samples) {
    std::map<std::string, std::string> labels;
    for (size_t i = 0; i < s.LabelValues.size(); i++) labels[s.Desc->LabelNames[i]] = s.LabelValues[i];
    const std::string& name = s.Desc->FqName;
    if (s.Desc->Type == metrics::MetricType::kCounter) {
      auto& f = counters[name];
      if (f == nullptr) f = &prometheus::BuildCounter().Name(name).Help(s.Desc->Help).Register(*reg);
      f->Add(labels).Increment(s.Value);
    } else {
      auto& f = gauges[name];
      if (f == nullptr) f = &prometheus::BuildGauge().Name(name).Help(s.Desc->Help).Register(*reg);
      f->Add(labels).Set(s.Value);
    }
  }
  return reg;
}

// The first line where two texts differ, for the report.
std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
  if (i == a.size() && i == b.size()) return "";
  const size_t from = a.rfind('\n', i) == std::string::npos ? 0 : a.rfind('\n', i) + 1;
  auto line = [&](const std::string& s) { return s.substr(from, s.find('\n', from) - from); };
  return "ours: " + line(a) + "\n  prometheus-cpp: " + line(b);
}

void PrepareInProcess() {
  gP = new InProcess;
  std::string err;
  gP->cat = bench::OpenCatalogIn(gP->dir.path, &err);
  if (!gP->cat) Fail(err);
  std::fprintf(stderr, "metrics_bench: loading %zu tables and %zu views of %zu rows\n", gFlags.tables, gFlags.views,
               gFlags.viewRows);
  const double ms = bench::timeMs([] {
    Load(*gP->cat);
    WaitForViews(*gP->cat);
  });
  std::fprintf(stderr, "metrics_bench: loaded in %.0f ms\n", ms);
  Register(gP->reg, gP->cat.get());
  auto g = gP->reg.Gather();
  if (!g) Fail("gathering failed: " + g.error().message());
  gP->samples = std::move(*g);
  gP->families = FamiliesOf(gP->samples);
  gP->promReg = RegistryOf(gP->samples);
  const std::string ours = metrics::WriteText(gP->samples);
  const std::string theirs = prometheus::TextSerializer().Serialize(gP->families);
  gP->ourBytes = ours.size();
  gP->promBytes = theirs.size();
  std::fprintf(stderr, "metrics_bench: %zu series; text %zu bytes (prometheus-cpp %zu)\n", gP->samples.size(),
               ours.size(), theirs.size());
  if (const auto d = FirstDifference(ours, theirs); !d.empty())
    std::fprintf(stderr, "metrics_bench: the texts differ first at\n  %s\n", d.c_str());
}

// Times text, which makes one text (empty when it failed); the bytes of
// the text and bytes/s as the rate.
template <typename F>
void TextLoop(benchmark::State& state, F&& text) {
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string t = text();
    if (t.empty()) return state.SkipWithError("no text");
    bytes = t.size();
    benchmark::DoNotOptimize(t.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_velmardb_handle(benchmark::State& state) {
  TextLoop(state, [] {
    auto r = metrics::Handle(gP->reg);
    return r.Status == 200 ? std::move(r.Body) : std::string();
  });
}

void BM_velmardb_gather(benchmark::State& state) {
  size_t n = 0;
  for (auto _ : state) {
    auto g = gP->reg.Gather();
    if (!g) return state.SkipWithError("gathering failed");
    n = g->size();
  }
  state.counters["series"] = static_cast<double>(n);
}

// Each collector's own work (its Collect alone), for where the gathering's
// time goes.
void CollectOnly(benchmark::State& state, const metrics::Collector& c) {
  size_t n = 0;
  for (auto _ : state) {
    std::vector<metrics::Sample> out;
    c.Collect(out);
    n = out.size();
  }
  state.counters["series"] = static_cast<double>(n);
}
void BM_velmardb_collect_tables(benchmark::State& state) {
  CollectOnly(state, metrics::catalogCollector(gP->cat.get()));
}
void BM_velmardb_collect_views(benchmark::State& state) { CollectOnly(state, metrics::viewCollector(gP->cat.get())); }

void BM_velmardb_write_text(benchmark::State& state) {
  TextLoop(state, [&] {
    state.PauseTiming();
    auto copy = gP->samples;  // WriteText takes its samples
    state.ResumeTiming();
    return metrics::WriteText(std::move(copy));
  });
}

void BM_prometheus_serialize(benchmark::State& state) {
  TextLoop(state, [] { return prometheus::TextSerializer().Serialize(gP->families); });
}

void BM_prometheus_collect_serialize(benchmark::State& state) {
  TextLoop(state, [] { return prometheus::TextSerializer().Serialize(gP->promReg->Collect()); });
}

BENCHMARK(BM_velmardb_handle)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_velmardb_gather)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_velmardb_collect_tables)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_velmardb_collect_views)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_velmardb_write_text)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_prometheus_serialize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_prometheus_collect_serialize)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- scraping over HTTP ----

struct Scrape {
  long status = 0;
  double ms = 0;
  size_t bytes = 0;  // of the body, decoded
};

// One libcurl handle: its connection is kept alive between scrapes, as a
// scraper's is.
class Scraper {
 public:
  Scraper(const std::string& url, bool gzip) : h_(curl_easy_init()) {
    if (h_ == nullptr) Fail("curl_easy_init failed");
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Scraper::write);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
    if (gzip) curl_easy_setopt(h_, CURLOPT_ACCEPT_ENCODING, "gzip");
  }
  ~Scraper() { curl_easy_cleanup(h_); }
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;

  // status 0 when the request failed, with why in error. A request on a
  // kept-alive connection the server has just closed fails without an
  // answer; it is sent again once, as scrapers' HTTP clients do, and only
  // that attempt is timed.
  Scrape get() {
    Scrape s = once();
    if (s.status == 0) {
      retries_++;
      s = once();
    }
    return s;
  }
  const std::string& error() const { return error_; }
  size_t retries() const { return retries_; }

 private:
  Scrape once() {
    body_.clear();
    Scrape s;
    const auto t0 = Clock::now();
    const CURLcode rc = curl_easy_perform(h_);
    s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (rc == CURLE_OK) curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &s.status);
    error_ = rc == CURLE_OK ? "status " + std::to_string(s.status) : curl_easy_strerror(rc);
    s.bytes = body_.size();
    return s;
  }
  static size_t write(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }
  CURL* h_;
  std::string body_, error_;
  size_t retries_ = 0;
};

struct Served {
  bench::RunDir dir{"metrics_bench_server"};
  bench::shell::ShellServer server;
  std::string metricsAddr;
  std::unique_ptr<prometheus::Exposer> exposer;
  std::string exposerAddr;
};
Served* gS = nullptr;
std::atomic<size_t> gRetries{0};  // scrapes sent again on a new connection

void Cleanup() {
  if (gS != nullptr) {
    gS->exposer.reset();
    gS->server.stop();
    delete gS;
    gS = nullptr;
  }
  if (gP != nullptr) {
    if (gP->cat) (void)gP->cat->Close();
    delete gP;
    gP = nullptr;
  }
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "metrics_bench: %s\n", what.c_str());
  Cleanup();
  std::exit(1);
}

std::string FreeMetricsAddress() {
  std::string a = velmardb_home::FreeLoopbackAddress();
  if (a.empty()) Fail("no free loopback port");
  return a;
}

// Whether the server answers /startupz with 200 within the limit.
bool WaitServing(std::chrono::milliseconds limit) {
  Scraper probe("http://" + gS->metricsAddr + "/startupz", false);
  return velmardb_home::WaitFor([&] { return probe.get().status == 200; }, limit, 20ms);
}

std::unique_ptr<prometheus::Exposer> NewExposer(std::string* addr) {
  auto e = std::make_unique<prometheus::Exposer>("127.0.0.1:0");
  e->RegisterCollectable(gP->promReg);
  const auto ports = e->GetListeningPorts();
  if (ports.empty()) Fail("the prometheus-cpp exposer does not listen");
  *addr = "127.0.0.1:" + std::to_string(ports.front());
  return e;
}

// The same catalog written again under the server's home, and the
// server started on it; false when it serves no metrics (the endpoint not
// wired yet).
bool StartServer() {
  gS = new Served;
  const std::string root = gS->dir.path + "/velmardb";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  std::string err;
  auto cat = bench::OpenCatalogIn(root, &err);
  if (!cat) Fail(err);
  Load(*cat);
  WaitForViews(*cat);
  if (auto st = cat->Close(); !st) Fail("closing the catalog: " + st.error().message());
  cat.reset();
  gS->metricsAddr = FreeMetricsAddress();
  if (auto e = gS->server.start(gS->dir.path, false, "VELMARDB_METRICS_ADDRESS = " + gS->metricsAddr + "\n");
      !e.empty())
    Fail("velmardb: " + e);
  if (!WaitServing(600s)) return false;
  Scraper s("http://" + gS->metricsAddr + "/metrics", false);
  const auto first = s.get();
  if (first.status != 200) return false;
  gS->exposer = NewExposer(&gS->exposerAddr);
  std::fprintf(stderr, "metrics_bench: velmardb serves %zu bytes of metrics on %s; prometheus-cpp's exposer on %s\n",
               first.bytes, gS->metricsAddr.c_str(), gS->exposerAddr.c_str());
  return true;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct ScrapeFigures {
  std::vector<double> p50, p99, mbps, bytes;
  size_t retries = 0;
};

void ScrapeRun(const std::string& addr, bool gzip, ScrapeFigures& f) {
  Scraper s("http://" + addr + "/metrics", gzip);
  auto check = [&](const Scrape& r) {
    if (r.status != 200) Fail("a scrape of " + addr + (gzip ? " (gzip)" : "") + " failed: " + s.error());
  };
  check(s.get());  // the connection, made untimed
  std::vector<double> ms;
  size_t bytes = 0;
  for (size_t i = 0; i < gFlags.scrapes; i++) {
    const auto r = s.get();
    check(r);
    ms.push_back(r.ms);
    bytes += r.bytes;
  }
  gRetries += s.retries();
  f.retries += s.retries();
  double total = 0;
  for (double m : ms) total += m;
  f.p50.push_back(Percentile(ms, 0.50));
  f.p99.push_back(Percentile(ms, 0.99));
  f.mbps.push_back(static_cast<double>(bytes) / 1e6 / (total / 1e3));
  f.bytes.push_back(static_cast<double>(bytes) / static_cast<double>(gFlags.scrapes));
}

// The first scrape of velmardb after a restart, once it serves.
double ColdVelmardb() {
  if (auto e = gS->server.restart(); !e.empty()) Fail("velmardb restart: " + e);
  if (!WaitServing(600s)) Fail("velmardb does not serve after a restart");
  Scraper s("http://" + gS->metricsAddr + "/metrics", false);
  const auto r = s.get();
  if (r.status != 200) Fail("the first scrape after a restart failed");
  return r.ms;
}

double ColdExposer() {
  gS->exposer.reset();
  gS->exposer = NewExposer(&gS->exposerAddr);
  Scraper s("http://" + gS->exposerAddr + "/metrics", false);
  const auto r = s.get();
  if (r.status != 200) Fail("the first scrape of a new exposer failed");
  return r.ms;
}

void PrintScrapes(std::mt19937& rng) {
  struct Side {
    const char* name;
    bool velmardb, gzip;
  };
  std::vector<Side> sides = {
      {"velmardb", true, false}, {"velmardb gzip", true, true}, {"prometheus-cpp", false, false},
      {"prometheus-cpp gzip", false, true}, {"velmardb cold", true, false}, {"prometheus-cpp cold", false, false}};
  std::map<std::string, ScrapeFigures> figs;
  std::map<std::string, std::vector<double>> cold;
  for (size_t rep = 0; rep < gFlags.reps; rep++) {
    std::shuffle(sides.begin(), sides.end(), rng);
    for (const auto& s : sides) {
      const std::string name = s.name;
      if (name.ends_with("cold")) {
        cold[name].push_back(s.velmardb ? ColdVelmardb() : ColdExposer());
      } else {
        ScrapeRun(s.velmardb ? gS->metricsAddr : gS->exposerAddr, s.gzip, figs[name]);
      }
    }
    std::fprintf(stderr, "metrics_bench: scrape repetition %zu done\n", rep + 1);
  }
  std::printf("\nscrapes of /metrics over HTTP, %zu per repetition, medians of %zu repetitions\n", gFlags.scrapes,
              gFlags.reps);
  std::printf("%-22s %10s %10s %12s %10s %8s\n", "side", "p50 ms", "p99 ms", "bytes", "MB/s", "resent");
  for (const auto& [name, f] : figs)
    std::printf("%-22s %10.2f %10.2f %12.0f %10.1f %8zu\n", name.c_str(), bench::median(f.p50), bench::median(f.p99),
                bench::median(f.bytes), bench::median(f.mbps), f.retries);
  for (const auto& [name, v] : cold)
    std::printf("%-22s %10.2f %10s (first scrape; min %.2f, max %.2f)\n", name.c_str(), bench::median(v), "",
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  const double ours = bench::median(figs["velmardb"].p50), theirs = bench::median(figs["prometheus-cpp"].p50);
  if (ours > 0) std::printf("p50 prometheus-cpp/velmardb %.2f (goal: velmardb p50 and p99 under 50 ms)\n", theirs / ours);
}

// ---- point reads beside scrapes ----

// Reads/s of one run; *scrapeMs receives the scrapes' times when scraping.
double ReadRun(bool scrape, std::vector<double>* scrapeMs) {
  const size_t keys = gFlags.viewRows * kJobsPerOwner;
  std::vector<std::shared_ptr<dbrpc::Client>> clients;
  std::vector<dbrpc::Tx> txs;
  for (size_t c = 0; c < gFlags.clients; c++) {
    auto cl = velmardb_home::Connect(gS->server.addr());
    if (!cl) Fail("connect: " + cl.error().message());
    auto tx = dbrpc::BeginTable(*cl, kCtx, BaseTable(0));
    if (!tx) Fail("begin: " + tx.error().message());
    clients.push_back(*cl);
    txs.push_back(std::move(*tx));
  }
  std::atomic<bool> go{false}, failed{false};
  std::vector<size_t> counts(gFlags.clients, 0);
  const auto length = std::chrono::seconds(gFlags.readSeconds);
  std::vector<std::thread> threads;
  Clock::time_point start;
  for (size_t c = 0; c < gFlags.clients; c++) {
    threads.emplace_back([&, c] {
      std::mt19937_64 rng(c + 1);
      while (!go.load()) std::this_thread::yield();
      size_t n = 0;
      while (Clock::now() - start < length) {
        auto r = txs[c].LookupRovel(kCtx, JobKey(rng() % keys));
        if (!r || !r->Found) {
          failed = true;
          break;
        }
        n++;
      }
      counts[c] = n;
    });
  }
  std::thread scraper;
  if (scrape) {
    scraper = std::thread([&] {
      Scraper s("http://" + gS->metricsAddr + "/metrics", false);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; Clock::now() - start < length; i++) {
        const auto r = s.get();
        if (r.status != 200) failed = true;
        scrapeMs->push_back(r.ms);
        std::this_thread::sleep_until(start + std::chrono::seconds(i + 1));
      }
      gRetries += s.retries();
    });
  }
  start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  if (scraper.joinable()) scraper.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& tx : txs) (void)tx.Abort(kCtx);
  for (auto& c : clients) (void)c->Close();
  if (failed) Fail("a read or a scrape failed");
  size_t total = 0;
  for (size_t n : counts) total += n;
  return static_cast<double>(total) / secs;
}

void PrintReads(std::mt19937& rng) {
  std::map<bool, std::vector<double>> rates;
  std::vector<double> paired;  // per repetition, with scrapes / none: the two runs are adjacent in time
  std::vector<double> scrapeMs;
  (void)ReadRun(false, nullptr);  // warms the server's caches and connections
  for (size_t rep = 0; rep < gFlags.reps; rep++) {
    std::vector<bool> order = {false, true};
    std::shuffle(order.begin(), order.end(), rng);
    for (bool scrape : order) {
      const double r = ReadRun(scrape, &scrapeMs);
      rates[scrape].push_back(r);
      std::fprintf(stderr, "  reads %s rep %zu: %.0f/s\n", scrape ? "scrape" : "none", rep + 1, r);
    }
    paired.push_back(rates[true].back() / rates[false].back());
  }
  const double none = bench::median(rates[false]), with = bench::median(rates[true]);
  std::printf("\npoint reads by key, %zu clients, %zu s per run, medians of %zu runs\n", gFlags.clients,
              gFlags.readSeconds, gFlags.reps);
  std::printf("%-22s %12s %12s %12s\n", "scrapes", "reads/s", "min", "max");
  for (const auto& [scrape, v] : rates)
    std::printf("%-22s %12.0f %12.0f %12.0f\n", scrape ? "one every second" : "none", bench::median(v),
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  std::printf("scrapes under load: %zu, p50 %.2f ms, p99 %.2f ms\n", scrapeMs.size(), Percentile(scrapeMs, 0.5),
              Percentile(scrapeMs, 0.99));
  if (none > 0)
    std::printf("reads/s with scrapes / none %.4f, median of the repetitions' own ratios %.4f (goal: at least 0.98)\n",
                with / none, bench::median(paired));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; i++) {
    if (i > 0 && std::strcmp(argv[i], "--no-server") == 0) {
      gFlags.server = false;
    } else {
      args.push_back(argv[i]);
    }
  }
  struct {
    const char* prefix;
    size_t* value;
    size_t min;
  } counts[] = {{"--tables=", &gFlags.tables, 1},          {"--views=", &gFlags.views, 0},
                {"--view-rows=", &gFlags.viewRows, 1},     {"--reps=", &gFlags.reps, 1},
                {"--scrapes=", &gFlags.scrapes, 1},        {"--read-seconds=", &gFlags.readSeconds, 1},
                {"--clients=", &gFlags.clients, 1}};
  for (const auto& c : counts) args = bench::TakeCountFlag(static_cast<int>(args.size()), args.data(), c.prefix, c.value, c.min);
  if (gFlags.views > gFlags.tables) gFlags.tables = gFlags.views;
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const double loadBefore = bench::loadAverage();

  bench::MedianRatios display({{"BM_velmardb_write_text", "BM_prometheus_serialize"},
                               {"BM_velmardb_handle", "BM_prometheus_collect_serialize"}});
  bench::RunInterleaved(static_cast<int>(args.size()), args.data(), PrepareInProcess, &display);
  std::printf("text: velmardb %zu bytes, prometheus-cpp %zu bytes; goal: velmardb_write_text 2x faster than "
              "prometheus_serialize\n",
              gP->ourBytes, gP->promBytes);

  if (gFlags.server) {
    std::mt19937 rng(20261230);
    if (!StartServer()) {
      std::printf("\nvelmardb serves no /metrics here: the scrape and read parts are skipped\n");
    } else {
      PrintScrapes(rng);
      PrintReads(rng);
    }
  }
  if (gFlags.server) std::printf("\nscrapes sent again after a closed kept-alive connection: %zu\n", gRetries.load());
  std::printf("\nload average %.1f before, %.1f after\n", loadBefore, bench::loadAverage());
  Cleanup();
  curl_global_cleanup();
  return 0;
}
