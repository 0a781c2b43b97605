/*
 * Drives the hub's life from configuration check to shutdown: it keeps a map of sources in step
 * with discovery and holds one replication thread per source and table. Run opens the tables,
 * restores sources, then alternates discovery passes with state passes, and waitTurn picks which
 * comes next. A snapshot flows from discover through applySnapshot and admit into startRunners, or
 * into stopRunners when a source drops out. Retire only queues a request under reqMu and waits;
 * serve carries it out between passes, which is why the source map needs no lock. open has to
 * succeed before a runner starts, because startRunner looks its table up in what open stored.
 */
#include "server/federate/hub.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "base/format.h"
#include "rovel/db/db.h"
#include "server/federate/archive_sink.h"
#include "server/federate/cursor_store.h"
#include "server/federate/dedup.h"
#include "server/federate/discovery.h"
#include "server/federate/hub_key.h"
#include "server/federate/literals.h"
#include "server/federate/log.h"
#include "server/federate/metrics.h"
#include "server/federate/table_sink.h"
#include "velmarkit/logging/logger.h"

namespace federate {

namespace {

// New's error text spells these names out again, so a table added here has to be added there too.
constexpr std::array<std::string_view, 5> kFederable = {"jobs", "history", "syncstatus", "job_metrics",
                                                        "epoch_history"};

// The match is exact and case-sensitive: "Jobs" is refused.
bool federable(std::string_view t) {
  return std::find(kFederable.begin(), kFederable.end(), t) != kFederable.end();
}

// Zero and negative durations both mean "not set": a StateInterval of -1 s becomes 5 s, while 1 ns
// is kept as given.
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

// Returns the state of the flag, not whether a wake-up came, so a signal closed earlier gives true
// at once, even for a zero d.
bool doneSignal::waitFor(std::chrono::nanoseconds d) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return closed_; });
}

// Cancelling comes first because the join lasts until the runner's Run returns. The joinable check
// lets the destructor call this again after an explicit stop.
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
  // Copied before cfg is moved into the hub below; the checked list is then written back, so
  // cfg.Tables also shows the default when none was given.
  NameList tables = cfg.Tables.empty() ? NameList{"jobs", "history", "syncstatus"} : cfg.Tables;
  for (const auto& t : tables) {
    if (!federable(t))
      return std::unexpected(base::Error::New(
          fmt::format("federate: cannot federate table {} (want jobs, history, epoch_history, job_metrics, syncstatus)",
                      base::Quote(t))));
  }
  // The constructor is private, which std::make_unique cannot reach.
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
  // Truncates to whole seconds: a threshold of 1500 ms counts as 1.
  return std::chrono::duration_cast<std::chrono::seconds>(cfg.FreshThreshold).count();
}

std::string Hub::foldName(std::string_view name) { return lowerJobqd(name); }

source* Hub::find(std::string_view name) {
  auto it = sources.find(foldName(name));
  return it == sources.end() ? nullptr : &it->second;
}

std::optional<server::Federation> Hub::Summary() const {
  // Takes one reference to the published summary and copies from it, so a state pass that
  // publishes a new one meanwhile cannot change what this caller gets.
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
  // Must be in place before any runner starts. runCtx, set next, is the parent of the discovery,
  // validation and runner contexts, so ending the run ends them all.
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
      // A Retire caller already waiting in the queue sees this flag, takes its own request out and
      // returns ErrHubNotRunning.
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
    // Taking reqMu closes the gap between waitTurn's check of the context and its wait; without it
    // the wake-up could fall in between and the loop would sleep until the next tick.
    std::lock_guard l(reqMu);
    reqCv.notify_all();
  });

  loadSources();
  refreshState();
  // Has to come before the runners start: it sets unverified on addresses it cannot confirm, and
  // startRunners skips those sources until admit clears it.
  revalidateRestored();
  for (auto& [key, s] : sources)
    if (!s.retiring() && !s.spokeAddress.empty()) startRunners(s);
  refreshState();

  using steady = std::chrono::steady_clock;
  auto nextState = steady::now() + cfg.StateInterval;
  auto nextDiscover = steady::now() + cfg.DiscoverInterval;
  while (!ctx->Done()) {
    // The first discovery runs at once, not after an interval. The inner loop then repeats state
    // passes until waitTurn reports that a discovery is due.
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
    // Set in the same locked step that empties the queue. Retire checks the flag under reqMu
    // before queuing, so no request can slip in after the swap and wait forever.
    exitedFlag = true;
    left.swap(requests);
  }
  reqCv.notify_all();
  for (auto& r : left) {
    std::lock_guard l(r->mu);
    // Requests the hub never took still get an answer, since their callers may already be waiting
    // for a reply.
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
    // The order of the checks is the priority: end of run, retire request, discovery, state pass.
    // A state tick left due by a discovery fires on the next call.
    if (runCtx->Done()) return false;
    if (!requests.empty()) {
      auto req = requests.front();
      requests.pop_front();
      {
        std::lock_guard rl(req->mu);
        // From here the caller can no longer withdraw the request. It waits on reqCv for this
        // hand-over and on the request's own cv for the reply, so both are notified.
        req->taken = true;
      }
      req->cv.notify_all();
      reqCv.notify_all();
      // Retiring joins threads and deletes rows, which can take long. With reqMu released, other
      // callers can queue or give up meanwhile.
      l.unlock();
      serve(req);
      // Not a discovery, so Run goes straight to a state pass and the summary follows the
      // retirement without waiting for a tick.
      return false;
    }
    auto t = steady::now();
    // A tick that came due while the hub was busy fires once; missed ones
    // are dropped, as a ticker does.
    if (t >= nextDiscover) {
      while (nextDiscover <= t) nextDiscover += cfg.DiscoverInterval;
      // With a 60 s interval and a tick due at 60 s, a hub busy until 190 s steps through 120 and
      // 180 to 240 s and discovers once.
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
  // Runs without the request's lock, so a caller whose context ends can leave. The shared pointer
  // keeps the request alive for the late reply.
  auto st = retire(req->name, "admin request");
  std::lock_guard l(req->mu);
  req->reply = std::move(st);
  req->cv.notify_all();
}

// Waits in two stages: under reqMu until the hub takes the request, then on the request's own lock
// until the reply is set. A context that ends in the first stage withdraws the request; in the
// second the caller gets the context's error, but the retirement still goes on.
base::Status Hub::Retire(const base::ContextPtr& ctx, std::string_view jobqd) {
  auto req = std::make_shared<retireRequest>();
  req->name = std::string(jobqd);
  // Wake this caller when its context ends.
  auto id = ctx->AddCallback([this, req] {
    { std::lock_guard l(reqMu); }
    // The empty locked block before each notify makes sure a waiter that has just checked its
    // condition is already asleep, so the wake-up is not lost.
    reqCv.notify_all();
    { std::lock_guard l(req->mu); }
    req->cv.notify_all();
  });
  // Declared before the locks below, so on each return they are released first and the callback is
  // removed with neither mutex held.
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
    // The hub and the waiting callers share reqCv. Waking just one could reach another caller and
    // leave the hub asleep.
    reqCv.notify_all();
    // The queue holds no request the hub has not taken: wait for the hand
    // over, as a send on an unbuffered queue does.
    for (;;) {
      bool taken;
      {
        std::lock_guard rl(req->mu);
        // A reply counts as taken because Run answers leftover requests directly, without setting
        // taken.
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
  // A reply that is there wins over a context that ended at the same time.
  if (req->reply) return std::move(*req->reply);
  return std::unexpected(*ctx->Err());
}

// ---- discovery ----

namespace {

void noteSpelling(source& s, const std::string& spelling) {
  if (std::find(s.spellings.begin(), s.spellings.end(), spelling) == s.spellings.end())
    s.spellings.push_back(spelling);
}

}  // namespace

foldedSnapshot foldSnapshot(const Snapshot& snap) {
  foldedSnapshot f;
  f.snap.MatchKnown = snap.MatchKnown;
  f.snap.PresentKnown = snap.PresentKnown;
  f.snap.SpokesKnown = snap.SpokesKnown;
  // Rejections keep their original spelling; applySnapshot uses them only for metrics and log
  // lines.
  f.snap.Rejected = snap.Rejected;
  auto spell = [&](const std::string& name) {
    std::string key = Hub::foldName(name);
    auto [it, fresh] = f.spelling.try_emplace(key, name);
    // Keeps the bytewise smallest spelling whatever the order of sight: "node1" and "Node1" share
    // the key "node1" and are shown as "Node1", as capitals sort first.
    if (!fresh && name < it->second) it->second = name;
    return key;
  };
  for (const auto& n : snap.Matched) f.snap.Matched.insert(spell(n));
  for (const auto& n : snap.Present) f.snap.Present.insert(spell(n));
  for (const auto& [n, why] : snap.Untrusted) f.snap.Untrusted.try_emplace(spell(n), why);
  for (const auto& [n, why] : snap.Declined) f.snap.Declined.try_emplace(spell(n), why);
  // Ascending key order: for names that differ only in case the first
  // spoke wins, unless a later one is static and it is not.
  for (const auto& [n, sp] : snap.Spokes) {
    auto [it, fresh] = f.snap.Spokes.try_emplace(spell(n), sp);
    if (!fresh && sp.Static && !it->second.Static) it->second = sp;
  }
  return f;
}

void Hub::discover() {
  // Discovery runs on the hub's own task, so state passes and retire requests wait for it; the
  // time limit keeps a slow query from holding them up without end.
  auto [ctx, cancel] = base::Context::WithTimeout(runCtx, kDiscoverTimeout);
  auto res = cfg.Discovery->Discover(ctx);
  cancel();
  if (res.err) {
    logWarn(log, "federate: discovery failed; keeping the current source set", "err", *res.err);
    // A failed query is not an empty result: applying one could retire sources that are still
    // there.
    return;
  }
  applySnapshot(res.snapshot, now());
}

void Hub::summarizeDiscovery(const Snapshot& f) {
  logDebug(log, "federate: discovery pass", "present", f.Present.size(), "matched", f.Matched.size(), "spokes",
           f.Spokes.size(), "rejected", f.Rejected.size());
  // A pass whose sets are not both known says nothing about the constraint.
  if (!f.MatchKnown || !f.PresentKnown) return;
  const bool empty = f.Matched.empty() && !f.Present.empty();
  // Logs on a change only, so a constraint that keeps matching nothing warns once, not at each
  // pass.
  if (empty == emptyMatch) return;
  emptyMatch = empty;
  if (empty) {
    const auto* std = dynamic_cast<const Discovery*>(cfg.Discovery.get());
    if (std != nullptr && !std->JobqdConstraint.empty()) {
      logWarn(log,
              "federate: the jobqd constraint matches none of the jobqds advertising to the collector; the hub will "
              "federate nothing",
              "jobqds_present", f.Present.size(), "constraint", std->JobqdConstraint);
    } else {
      logWarn(log,
              "federate: the jobqd constraint matches none of the jobqds advertising to the collector; the hub will "
              "federate nothing",
              "jobqds_present", f.Present.size());
    }
  } else {
    logInfo(log, "federate: the jobqd constraint matches again", "matched", f.Matched.size());
  }
}

void Hub::applySnapshot(const Snapshot& snap, Time passTime) {
  const foldedSnapshot folded = foldSnapshot(snap);
  const Snapshot& f = folded.snap;
  summarizeDiscovery(f);
  for (const auto& r : f.Rejected) {
    metrics->RejectedSpokes.WithLabelValues({r.Reason})->Inc();
    logWarn(log, "federate: spoke rejected", "jobqd", r.Jobqd, "spoke", r.SpokeName, "address", r.SpokeAddress,
            "reason", r.Reason, "detail", r.Detail);
  }

  NameSet statics;
  for (const auto& [key, sp] : f.Spokes)
    if (sp.Static) statics.insert(key);
  // Runs before the admissions because admit clears droppedStatic: a source that left the static
  // list but still matches the constraint carries on as an ordinary one.
  for (auto& [key, s] : sources) {
    const bool inStatic = statics.contains(key);
    // The mark stays until an admission clears it. If this pass has no known match set, a later
    // one that has it can still retire the source.
    if (s.isStatic && !inStatic) s.droppedStatic = true;
    s.isStatic = inStatic;
  }

  auto spellingOf = [&](const std::string& key) {
    auto it = folded.spelling.find(key);
    return it == folded.spelling.end() ? key : it->second;
  };
  for (const auto& key : statics) admit(key, spellingOf(key), passTime, f);
  if (f.MatchKnown) {
    for (const auto& key : f.Matched)
      if (!statics.contains(key)) admit(key, spellingOf(key), passTime, f);
    discoveryDone = true;
  }

  const std::string deletedAfter = base::FormatDuration(cfg.RetireAfter);
  for (auto& [key, s] : sources) {
    // An unknown match set counts as a match, so a partial discovery retires nothing.
    const bool matched = !f.MatchKnown || f.Matched.contains(key);
    if (matched) continue;
    s.inSet = false;
    if (s.retiring()) continue;
    // A jobqd that merely stopped advertising is not retired here; it has to be present without
    // matching, or to have lost its static entry. Otherwise the source is just marked as out of
    // the set and its runners go on.
    if (!s.droppedStatic && !(f.PresentKnown && f.Present.contains(key))) continue;
    logWarn(log, "federate: source leaving the AP set; retiring", "jobqd", s.jobqd, "reason",
            s.droppedStatic ? "the static spoke was removed from VELMARDB_FEDERATE_SPOKES"
                            : "the jobqd no longer matches the constraint",
            "deleted_after", deletedAfter);
    // Starts the delay and nothing more. Rows, cursors and the source record stay, so a later
    // admit can undo this and start the runners again.
    s.retiringSince = passTime;
    stopRunners(s);
  }
  countRows();
}

// Brings one matched or static source up to date, creating it at first sight, and ends any
// retirement under way. The display name stays the first spelling; later ones are only added to
// spellings.
void Hub::admit(const std::string& key, const std::string& spelling, Time passTime, const Snapshot& folded) {
  auto it = sources.find(key);
  if (it == sources.end()) {
    source fresh;
    fresh.jobqd = spelling;
    it = sources.emplace(key, std::move(fresh)).first;
    logInfo(log, "federate: new source", "jobqd", spelling);
  }
  source& s = it->second;
  noteSpelling(s, spelling);
  s.droppedStatic = false;
  s.inSet = true;
  s.lastCollectorSeen = passTime;
  if (s.retiring()) {
    logInfo(log, "federate: source matches again; no longer retiring", "jobqd", s.jobqd);
    s.retiringSince = Time{};
  }
  auto reason = [&](const ReasonMap& m) {
    auto r = m.find(key);
    return r == m.end() ? std::string() : r->second;
  };
  s.untrusted = reason(folded.Untrusted);
  s.declined = reason(folded.Declined);
  // Without a spoke in this snapshot the last known address is kept, so a gap in discovery does
  // not interrupt replication.
  if (auto sp = folded.Spokes.find(key); sp != folded.Spokes.end()) {
    // Needed for a source created just above, which applySnapshot's pass over the static flags did
    // not see.
    s.isStatic = sp->second.Static;
    s.spokeName = sp->second.SpokeName;
    // Discovery has now paired the spoke itself, which lifts the hold that revalidateRestored put
    // on a persisted address.
    s.unverified.clear();
    if (sp->second.Address != s.spokeAddress) {
      if (!s.spokeAddress.empty())
        logInfo(log, "federate: spoke address changed; restarting runners", "jobqd", s.jobqd, "from", s.spokeAddress,
                "to", sp->second.Address);
      stopRunners(s);
      s.spokeAddress = sp->second.Address;
    }
  }
  // Called even when nothing changed: tables already running for this address are skipped, and
  // those that failed to start get another try.
  if (!s.spokeAddress.empty()) startRunners(s);
}

void Hub::revalidateRestored() {
  auto* validator = dynamic_cast<RestoreValidator*>(cfg.Discovery.get());
  for (auto& [key, s] : sources) {
    if (s.spokeAddress.empty() || s.retiring()) continue;
    // Starts out as a refusal, so with a discoverer that cannot validate, persisted addresses all
    // wait for discovery.
    Verdict v{"no validator for persisted spoke addresses", false};
    if (validator != nullptr) {
      auto [ctx, cancel] = base::Context::WithTimeout(runCtx, kValidateTimeout);
      v = validator->ValidateRestored(ctx, s.jobqd, s.spokeAddress);
      cancel();
    }
    if (v.valid) continue;
    // The address itself is kept; runners start once admit sees a spoke for this source and clears
    // the reason.
    s.unverified = "persisted spoke address " + s.spokeAddress + " not revalidated (" + v.reason +
                   "); waiting for discovery";
    logWarn(log, "federate: not resuming a persisted spoke address until discovery pairs it again", "jobqd", s.jobqd,
            "spoke", s.spokeAddress, "reason", v.reason);
  }
}

// ---- runners ----

namespace {

// Tables a spoke may lack without that counting as a failure.
bool optionalTable(std::string_view t) { return t == "job_metrics" || t == "epoch_history"; }

}  // namespace

void Hub::startRunners(source& s) {
  if (!s.unverified.empty()) return;
  for (const auto& t : tables) {
    auto it = s.runners.find(t);
    if (it != s.runners.end()) {
      if (it->second->address == s.spokeAddress) continue;
      // Never two sinks on one cursor file.
      it->second->stop();
      // Removed before the new start, so a start that fails leaves no old handle behind and the
      // next admission tries again.
      s.runners.erase(it);
    }
    if (auto st = startRunner(s, t); !st)
      logError(log, "federate: cannot start runner", "jobqd", s.jobqd, "table", t, "err", st.error());
  }
}

// Builds the chain for one table: cursor store, sink, runner, thread. The handle is stored only
// once the thread runs, and the failure paths after the context is made cancel it.
base::Status Hub::startRunner(source& s, const std::string& table) {
  auto store = cursorStore(cfg.CursorDir, s.jobqd, s.spellings, table, log);
  if (!store) return std::unexpected(store.error());
  // Called from a runner's thread, so it captures the folded key by value and touches resetTimes
  // alone, not the source record that belongs to the hub task.
  auto onReset = [this, key = foldName(s.jobqd)] {
    auto t = now_();
    std::lock_guard l(resetMu);
    resetTimes[key] = t;
  };
  auto [ctx, cancel] = base::Context::WithCancel(runCtx);
  std::shared_ptr<rovel::replicate::Sink> sink;
  if (isArchiveTable(table)) {
    auto arch = hub.archives.find(table);
    if (arch == hub.archives.end()) {
      cancel();
      return std::unexpected(base::Error::New("federate: no hub archive " + table));
    }
    auto made = archiveSink::newArchiveSink(ctx, arch->second, table, s.jobqd, *store, metrics, log, onReset, budget);
    if (!made) {
      cancel();
      return std::unexpected(made.error());
    }
    (*made)->setGates(gate, loadGate);
    sink = std::move(*made);
  } else {
    auto tbl = hub.mutables.find(table);
    if (tbl == hub.mutables.end()) {
      cancel();
      return std::unexpected(base::Error::New("federate: no hub table " + table));
    }
    auto made = tableSink::newTableSink(tbl->second, table, s.jobqd, *store, metrics, now_, onReset);
    if (!made) {
      cancel();
      return std::unexpected(made.error());
    }
    (*made)->commitBehind = true;
    sink = std::move(*made);
  }
  tolvansync::Config rc;
  rc.Source = table;
  rc.Src = s.jobqd;
  rc.FlushInterval = cfg.FlushInterval;
  rc.ProgressDeadline = cfg.ProgressDeadline;
  // A retry interval is passed only for tables a spoke may lack; the others get zero.
  rc.MissingRetry = optionalTable(table) ? cfg.MissingTableRetry : std::chrono::nanoseconds::zero();
  auto made = tolvansync::NewRunner(cfg.Dial(s.spokeAddress), sink, log, rc);
  if (!made) {
    cancel();
    return std::unexpected(made.error());
  }
  auto h = std::make_shared<runnerHandle>();
  h->runner = std::shared_ptr<tolvansync::Runner>(std::move(*made));
  h->sink = sink;
  h->address = s.spokeAddress;
  h->cancel = cancel;
  try {
    // The thread holds the runner, context and signal but not the handle. If it held the handle,
    // the last reference could go on this very thread, and the destructor would try to join
    // itself.
    h->task = std::thread([runner = h->runner, ctx, done = h->done] {
      (void)runner->Run(ctx);
      done->close();
    });
  } catch (const std::system_error& e) {
    // Out of threads: this table waits for the source's next admission.
    cancel();
    return std::unexpected(base::Error::New(std::string("federate: starting the runner's thread: ") + e.what()));
  }
  s.runners[table] = std::move(h);
  logInfo(log, "federate: replicating", "jobqd", s.jobqd, "table", table, "spoke", s.spokeAddress);
  return {};
}

void Hub::stopRunners(source& s) {
  for (auto it = s.runners.begin(); it != s.runners.end();) {
    // Runners are stopped one after another, each joined before the next is cancelled, so the
    // caller waits for the sum of their shutdown times.
    it->second->stop();
    it = s.runners.erase(it);
  }
}

void Hub::stopAll() {
  // Leaves the runner maps empty, so the destructor's call after close finds nothing to do.
  for (auto& [key, s] : sources) stopRunners(s);
}

// ---- retirement ----

base::Status Hub::retire(std::string_view given, std::string_view reason) {
  // Works in a fixed order: runners, cursors, the sources row, the mutable rows, then the record
  // in memory. Each error return comes before that last step, so a failed attempt leaves a known
  // source in the map, with its runners stopped until it is next admitted.
  const std::string key = foldName(given);
  source* s = find(given);
  // A copy, because given may be a view into the source record, which is erased before the final
  // log line.
  std::string name(given);
  if (s != nullptr) {
    stopRunners(*s);
    // The runners were started under this name, so the constraint and cursor directories are built
    // from it and not from the spelling in the request.
    name = s->jobqd;
  }
  const std::string cond = jobqdConstraint(name);

  bool row = false;
  if (hub.sources) {
    if (auto keys = hub.sources->KeysWhere(cond)) {
      (*keys)([&](const std::string&) {
        row = true;
        return false;
      });
    }
  }
  // A source known only by its persisted row can be retired too; the name is refused when neither
  // the map nor the table has it.
  if (s == nullptr && !row)
    return std::unexpected(base::Error::New(fmt::format("no federated source named {}", base::Quote(given))));

  // Cursors go before rows: one that outlived its rows would let a returning source resume beyond
  // data the hub no longer holds.
  if (!cfg.CursorDir.empty()) {
    std::vector<std::string> dirs{cursorDir(cfg.CursorDir, name)};
    if (auto legacy = legacyCursorDir(cfg.CursorDir, name); !legacy.empty()) dirs.push_back(legacy);
    if (s != nullptr)
      for (auto& d : legacyCursorDirs(cfg.CursorDir, name, s->spellings)) dirs.push_back(std::move(d));
    for (const auto& d : dirs) {
      if (auto st = removeDirDurably(d); !st)
        return std::unexpected(
            base::Error::Wrap("federate: retiring " + name + ": removing its cursors (no rows deleted)", st.error()));
    }
  }

  if (row) {
    if (auto n = hub.sources->DeleteWhere(cond); !n)
      return std::unexpected(base::Error::Wrap("federate: retiring " + name, n.error()));
    if (s != nullptr) {
      // The row is gone, so the record of the last write must not claim otherwise. If a later step
      // fails and the source stays, it counts as having no written row.
      s->lastStable = nullptr;
      s->lastWrite = Time{};
    }
  }

  std::map<std::string, std::int64_t> deleted;
  for (const auto& [table, db] : hub.mutables) {
    auto n = db->DeleteWhere(cond);
    if (!n)
      return std::unexpected(
          base::Error::Wrap("federate: retiring " + name + ": deleting its " + table + " rows", n.error()));
    deleted[table] = *n;
  }

  // Destroys the record s points to, so neither s nor views into it may be used from here on.
  // Callers must not be in a range-for over sources when they get here.
  sources.erase(key);
  {
    std::lock_guard l(resetMu);
    // The runners were joined at the start, so no late reset can put this entry back.
    resetTimes.erase(key);
  }
  metrics->Retired.Inc();
  logWarn(log, "federate: source retired", "jobqd", name, "reason", reason, "deleted_rows", deletedRowsText(deleted),
          "note", "archive rows are kept and age out with retention");
  return {};
}

std::string deletedRowsText(const std::map<std::string, std::int64_t>& counts) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [table, n] : counts) {
    // The space goes before each entry but the first, which leaves no trailing one; an empty map
    // gives "map[]".
    if (!first) out.push_back(' ');
    first = false;
    out += fmt::format("{}:{}", table, n);
  }
  out.push_back(']');
  return out;
}

base::Status Hub::logRetire(std::string_view name, std::string_view reason) {
  auto st = retire(name, reason);
  // Reads name only after a failure, when the source has not been erased, so a caller may pass a
  // view of the source's own jobqd.
  if (!st) logError(log, "federate: retirement failed", "jobqd", name, "err", st.error());
  return st;
}

}  // namespace federate
