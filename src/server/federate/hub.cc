#include "server/federate/hub.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/format.h"
#include "server/federate/cursor_store.h"
#include "server/federate/dedup.h"
#include "server/federate/hub_key.h"
#include "server/federate/log.h"
#include "server/federate/metrics.h"
#include "velmarkit/logging/logger.h"

namespace federate {

namespace {

constexpr std::array<std::string_view, 5> kFederable = {"jobs", "history", "syncstatus", "job_metrics",
                                                        "epoch_history"};

bool federable(std::string_view t) {
  return std::find(kFederable.begin(), kFederable.end(), t) != kFederable.end();
}

template <class D>
D orDefault(D v, D def) {
  return v <= D::zero() ? def : v;
}

}  // namespace

// ---- signals and runner handles ----

void doneSignal::close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool doneSignal::closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

void doneSignal::wait() const {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_; });
}

bool doneSignal::waitFor(std::chrono::nanoseconds d) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return closed_; });
}

void runnerHandle::stop() {
  if (cancel) cancel();
  if (task.joinable()) task.join();
}

runnerHandle::~runnerHandle() { stop(); }

// ---- creation ----

Hub::Hub(Config c) : cfg(std::move(c)) {}

Hub::~Hub() {
  // A hub whose Run never ran or has returned holds no runner; this only
  // guards against a caller dropping a hub mid-run.
  stopAll();
}

base::Result<std::unique_ptr<Hub>> Hub::New(Config cfg) {
  if (cfg.Catalog == nullptr || !cfg.Discovery || !cfg.Dial)
    return std::unexpected(base::Error::New("federate: Catalog, Discovery and Dial are required"));
  NameList tables = cfg.Tables.empty() ? NameList{"jobs", "history", "syncstatus"} : cfg.Tables;
  for (const auto& t : tables) {
    if (!federable(t))
      return std::unexpected(base::Error::New(
          fmt::format("federate: cannot federate table {} (want jobs, history, epoch_history, job_metrics, syncstatus)",
                      base::Quote(t))));
  }
  std::unique_ptr<Hub> h(new Hub(std::move(cfg)));
  h->tables = std::move(tables);
  h->cfg.Tables = h->tables;
  h->cfg.DiscoverInterval = orDefault(h->cfg.DiscoverInterval, kDefaultDiscoverInterval);
  h->cfg.StateInterval = orDefault(h->cfg.StateInterval, kDefaultStateInterval);
  h->cfg.FreshThreshold = orDefault(h->cfg.FreshThreshold, kDefaultFreshThreshold);
  h->cfg.RetireAfter = orDefault(h->cfg.RetireAfter, kDefaultRetireAfter);
  h->cfg.MissingTableRetry = orDefault(h->cfg.MissingTableRetry, kDefaultMissingTableRetry);
  h->metrics = h->cfg.Metrics ? h->cfg.Metrics : NewMetrics();
  h->cfg.Metrics = h->metrics;
  h->log = h->cfg.Logger;
  h->now_ = h->cfg.Now ? h->cfg.Now : [] { return Clock::now(); };
  h->budget = std::make_shared<identityBudget>(identityBudget::kDefaultLimit);
  h->gate = std::make_shared<probeGate>(2);
  h->loadGate = std::make_shared<probeGate>(1);
  if (std::find(h->tables.begin(), h->tables.end(), "syncstatus") == h->tables.end())
    logWarn(h->log, "federate: syncstatus is not federated; no source can be measured fresh", "tables",
            listText(h->tables));
  return h;
}

std::int64_t Hub::freshSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(cfg.FreshThreshold).count();
}

std::string Hub::foldName(std::string_view name) { return lowerJobqd(name); }

source* Hub::find(std::string_view name) {
  auto it = sources.find(foldName(name));
  return it == sources.end() ? nullptr : &it->second;
}

std::optional<server::Federation> Hub::Summary() const {
  auto s = summary.load();
  if (!s) return std::nullopt;
  return *s;
}

// ---- running ----

base::Status Hub::open(const base::ContextPtr& ctx) {
  auto t = ensureTables(*cfg.Catalog, tables, log, tableWork, cfg.Archive);
  if (!t) {
    tableWork.Wait();
    return std::unexpected(t.error());
  }
  hub = std::move(*t);
  runCtx = ctx;
  runStart = now();
  return {};
}

void Hub::close() {
  stopAll();
  tableWork.Wait();
}

base::Status Hub::Run(const base::ContextPtr& ctx) {
  auto opened = open(ctx);
  if (!opened) {
    {
      std::lock_guard l(reqMu);
      exitedFlag = true;
    }
    reqCv.notify_all();
    exited.close();
    return opened;
  }
  // Wakes the loop (and any Retire caller waiting on the queue) when the run
  // ends.
  auto wakeId = ctx->AddCallback([this] {
    std::lock_guard l(reqMu);
    reqCv.notify_all();
  });

  loadSources();
  refreshState();
  revalidateRestored();
  for (auto& [key, s] : sources)
    if (!s.retiring() && !s.spokeAddress.empty()) startRunners(s);
  refreshState();

  using steady = std::chrono::steady_clock;
  auto nextState = steady::now() + cfg.StateInterval;
  auto nextDiscover = steady::now() + cfg.DiscoverInterval;
  while (!ctx->Done()) {
    discover();
    while (!ctx->Done()) {
      refreshState();
      if (waitTurn(nextState, nextDiscover)) break;
    }
  }

  ctx->RemoveCallback(wakeId);
  std::deque<std::shared_ptr<retireRequest>> left;
  {
    std::lock_guard l(reqMu);
    exitedFlag = true;
    left.swap(requests);
  }
  reqCv.notify_all();
  for (auto& r : left) {
    std::lock_guard l(r->mu);
    r->reply = std::unexpected(ErrHubNotRunning);
    r->cv.notify_all();
  }
  close();
  exited.close();
  return {};
}

bool Hub::waitTurn(std::chrono::steady_clock::time_point& nextState,
                   std::chrono::steady_clock::time_point& nextDiscover) {
  using steady = std::chrono::steady_clock;
  std::unique_lock l(reqMu);
  for (;;) {
    if (runCtx->Done()) return false;
    if (!requests.empty()) {
      auto req = requests.front();
      requests.pop_front();
      {
        std::lock_guard rl(req->mu);
        req->taken = true;
      }
      req->cv.notify_all();
      reqCv.notify_all();
      l.unlock();
      serve(req);
      return false;
    }
    auto t = steady::now();
    // A tick that came due while the hub was busy fires once; missed ones
    // are dropped, as a ticker does.
    if (t >= nextDiscover) {
      while (nextDiscover <= t) nextDiscover += cfg.DiscoverInterval;
      return true;
    }
    if (t >= nextState) {
      while (nextState <= t) nextState += cfg.StateInterval;
      return false;
    }
    reqCv.wait_until(l, std::min(nextState, nextDiscover));
  }
}

void Hub::serve(const std::shared_ptr<retireRequest>& req) {
  auto st = retire(req->name, "admin request");
  std::lock_guard l(req->mu);
  req->reply = std::move(st);
  req->cv.notify_all();
}

base::Status Hub::Retire(const base::ContextPtr& ctx, std::string_view jobqd) {
  auto req = std::make_shared<retireRequest>();
  req->name = std::string(jobqd);
  // Wake this caller when its context ends.
  auto id = ctx->AddCallback([this, req] {
    { std::lock_guard l(reqMu); }
    reqCv.notify_all();
    { std::lock_guard l(req->mu); }
    req->cv.notify_all();
  });
  struct unhook {
    const base::ContextPtr& c;
    base::Context::CallbackId id;
    ~unhook() { c->RemoveCallback(id); }
  } u{ctx, id};

  {
    std::unique_lock l(reqMu);
    if (exitedFlag) return std::unexpected(ErrHubNotRunning);
    if (auto e = ctx->Err()) return std::unexpected(*e);
    requests.push_back(req);
    reqCv.notify_all();
    // The queue holds no request the hub has not taken: wait for the hand
    // over, as a send on an unbuffered queue does.
    for (;;) {
      bool taken;
      {
        std::lock_guard rl(req->mu);
        taken = req->taken || req->reply.has_value();
      }
      if (taken) break;
      if (exitedFlag || ctx->Done()) {
        auto it = std::find(requests.begin(), requests.end(), req);
        if (it != requests.end()) {
          requests.erase(it);
          if (exitedFlag) return std::unexpected(ErrHubNotRunning);
          return std::unexpected(*ctx->Err());
        }
        break;  // taken meanwhile
      }
      reqCv.wait(l);
    }
  }
  std::unique_lock rl(req->mu);
  req->cv.wait(rl, [&] { return req->reply.has_value() || ctx->Done(); });
  if (req->reply) return std::move(*req->reply);
  return std::unexpected(*ctx->Err());
}

// ---- discovery ----

void Hub::discover() {}

void Hub::applySnapshot(const Snapshot&, Time) {}

void Hub::admit(const std::string&, const std::string&, Time, const Snapshot&) {}

void Hub::revalidateRestored() {}

// ---- runners ----

void Hub::startRunners(source& s) {
  if (!s.unverified.empty()) return;
  for (const auto& t : tables) {
    auto it = s.runners.find(t);
    if (it != s.runners.end() && it->second->address == s.spokeAddress) continue;
    if (auto st = startRunner(s, t); !st)
      logError(log, "federate: cannot start runner", "jobqd", s.jobqd, "table", t, "err", st.error());
  }
}

base::Status Hub::startRunner(source&, const std::string&) {
  return std::unexpected(base::Error::New("federate: runners are not built yet"));
}

void Hub::stopRunners(source& s) {
  for (auto it = s.runners.begin(); it != s.runners.end();) {
    it->second->stop();
    it = s.runners.erase(it);
  }
}

void Hub::stopAll() {
  for (auto& [key, s] : sources) stopRunners(s);
}

// ---- retirement ----

base::Status Hub::retire(std::string_view, std::string_view) {
  return std::unexpected(base::Error::New("federate: retirement is not built yet"));
}

base::Status Hub::logRetire(std::string_view name, std::string_view reason) {
  auto st = retire(name, reason);
  if (!st) logError(log, "federate: retirement failed", "jobqd", name, "err", st.error());
  return st;
}

}  // namespace federate
