// Feeds a record to the hub's readers of spoke heartbeats and of its own
// federation_sources rows. The first 8 bytes are the clock (Unix seconds,
// little-endian); the rest is the record's text. The staleness and its
// reason must agree (a bound is known exactly when no reason is given) and
// stay within their caps; a restored row, written back and restored again,
// must give the same source.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"
#include "server/federate/discovery.h"
#include "server/federate/hub.h"
#include "server/federate/source_state.h"

namespace {

using namespace federate;

std::int64_t clockSecs = 0;

struct nullDiscoverer final : Discoverer {
  std::string Constraint() const override { return ""; }
  DiscoverResult Discover(const base::ContextPtr&) override { return {}; }
};

struct fixture {
  std::unique_ptr<rovel::db::Catalog> cat;
  std::unique_ptr<Hub> hub;
  fixture() {
    auto c = rovel::db::Catalog::OpenCatalogConfig(rovel::db::CatalogConfig{});  // in memory
    if (!c) abort();
    cat = std::move(*c);
    Config cfg;
    cfg.Catalog = cat.get();
    cfg.Tables = {"jobs", "syncstatus"};
    cfg.Discovery = std::make_shared<nullDiscoverer>();
    cfg.Dial = [](const std::string&) { return tolvansync::Dial(); };
    cfg.Now = [] { return fromUnixSeconds(clockSecs); };
    auto h = Hub::New(std::move(cfg));
    if (!h) abort();
    hub = std::move(*h);
    if (!hub->open(base::Context::Background())) abort();
  }
  void clear() {
    hub->sources.clear();
    auto t = hub->hub.sources->Begin();
    for (const auto& k : hub->hub.sources->Keys()) t->DestroyRovel(k);
    if (!t->Commit()) abort();
  }
};

bool sameSource(const source& a, const source& b) {
  return a.jobqd == b.jobqd && a.spokeAddress == b.spokeAddress && a.spokeName == b.spokeName &&
         a.isStatic == b.isStatic && a.lastCollectorSeen == b.lastCollectorSeen && a.lastContact == b.lastContact &&
         a.lastReset == b.lastReset && a.retiringSince == b.retiringSince && a.rows == b.rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  std::int64_t now = 0;
  std::memcpy(&now, data, 8);
  // The hub's clock holds about 292 years each side of 1970.
  now %= std::int64_t{9'000'000'000};
  const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);
  auto parsed = rovel::parser::ParseRovel(text);
  if (!parsed || !*parsed) return 0;
  const Time t = Time(std::chrono::seconds(now));

  auto [secs, known] = Hub::staleness(*parsed, t);
  const std::string why = Hub::unmeasuredReason(*parsed, t);
  if (known != why.empty()) abort();
  if (known && (secs < 0 || secs > 3 * std::int64_t{3'153'600'000})) abort();

  static fixture f;
  clockSecs = now;
  f.clear();
  {
    auto txn = f.hub->hub.sources->Begin();
    txn->NewRovel("row", *parsed);
    if (!txn->Commit()) return 0;
  }
  f.hub->loadSources();
  if (f.hub->sources.size() > 1) abort();
  if (f.hub->sources.empty()) return 0;
  const source first = f.hub->sources.begin()->second;
  f.hub->refreshState();
  // The row just written is now the only one.
  {
    auto txn = f.hub->hub.sources->Begin();
    if (Hub::foldName(first.jobqd) != "row") txn->DestroyRovel("row");
    if (!txn->Commit()) abort();
  }
  f.hub->sources.clear();
  f.hub->loadSources();
  // The writer refuses a name the table cannot key; nothing comes back then.
  if (!rowKeyUsable(Hub::foldName(first.jobqd))) {
    if (!f.hub->sources.empty()) abort();
    return 0;
  }
  if (f.hub->sources.size() != 1) abort();
  if (!sameSource(first, f.hub->sources.begin()->second)) abort();
  return 0;
}
