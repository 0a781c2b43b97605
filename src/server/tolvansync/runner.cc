#include "server/tolvansync/runner.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/collections/store/watch.h"
#include "rovel/collections/vm/query.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/record.h"
#include "rovel/watchfeed/watchfeed.h"
#include "server/tolvansync/peer_record.h"
#include "velmarkit/logging/logger.h"

namespace tolvansync {
namespace {

namespace logging = velmarkit::logging;
using std::chrono::nanoseconds;

constexpr nanoseconds kFirstBackoff = std::chrono::milliseconds(500);
constexpr nanoseconds kMaxBackoff = std::chrono::seconds(30);
constexpr nanoseconds kDefaultFlush = std::chrono::seconds(1);

Status::Time now() { return std::chrono::system_clock::now(); }

// Runs fn on every way out of a scope, once.
template <class Fn>
class onExit {
 public:
  explicit onExit(Fn fn) : fn_(std::move(fn)) {}
  ~onExit() { run(); }
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;
  void run() {
    if (armed_) {
      armed_ = false;
      fn_();
    }
  }

 private:
  Fn fn_;
  bool armed_ = true;
};

bool sleepFor(const base::ContextPtr& ctx, nanoseconds d) {
  if (d <= nanoseconds::zero()) return !ctx->Done();
  // WaitFor answers whether the context ended within d.
  return !ctx->WaitFor(d);
}

}  // namespace

bool isNoSuchTable(const base::Error& err) {
  const auto* se = rovel::dbrpc::AsServerError(err);
  return se != nullptr && se->Msg.starts_with("no such table");
}

// What one session carries between its steps.
struct Runner::sessionState {
  std::uint64_t ver = 0;  // the version of the next change built
  bool sawSynced = false;  // a "synced" change was applied in this session
  rovel::replicate::UndecodableSink* undecodable = nullptr;
  bool usable = false;  // the last event delivered was of use (not refused, not undecodable)
  // The last event seen, to tell a repeat, and how often it came in a row.
  std::uint8_t lastKind = 0;
  std::string lastKey, lastCursor;
  bool haveLast = false;
  int repeats = 0;
  std::int64_t refusedLogged = 0;
};

// The session's progress deadline, on its own thread: it cuts the session
// (cancels its context, keeping why) when nothing usable came within the
// deadline. Once the watch is live a silence is no fault by itself, so
// probe (a second watch from the last cursor) decides: none means the
// source is idle, an error is why to cut.
class Runner::progressWatch {
 public:
  using Probe = std::function<std::optional<base::Error>(const std::string& cursor)>;
  progressWatch(nanoseconds deadline, base::CancelFunc cut, Probe probe)
      : deadline_(deadline), cut_(std::move(cut)), probe_(std::move(probe)), last_(steady::now()) {
    thread_ = std::thread([this] { loop(); });
  }
  // Ends the session's context too, so that a second watch in flight
  // returns at once.
  ~progressWatch() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    cut_();
    thread_.join();
  }
  progressWatch(const progressWatch&) = delete;
  progressWatch& operator=(const progressWatch&) = delete;

  // Something usable arrived; live once the watch is synced, cursor the last
  // resume point seen.
  void progress(bool live, const std::string& cursor) {
    std::lock_guard g(mu_);
    last_ = steady::now();
    ++count_;
    live_ = live;
    if (!cursor.empty()) cursor_ = cursor;
  }
  // An event of no use still moved the stream on to cursor.
  void passed(const std::string& cursor) {
    std::lock_guard g(mu_);
    if (!cursor.empty()) cursor_ = cursor;
  }
  std::optional<base::Error> fired() {
    std::lock_guard g(mu_);
    return why_;
  }

 private:
  using steady = std::chrono::steady_clock;
  void loop() {
    std::unique_lock g(mu_);
    for (;;) {
      cv_.wait_until(g, last_ + deadline_, [&] { return stop_; });
      if (stop_) return;
      if (steady::now() < last_ + deadline_) continue;  // progress came meanwhile
      if (!live_ || cursor_.empty()) {
        why_ = base::Errorf("tolvansync: nothing usable from the source within {}{}", base::FormatDuration(deadline_),
                            count_ == 0 ? " of the watch request" : " during catch-up");
        break;
      }
      const std::int64_t seen = count_;
      const std::string cursor = cursor_;
      g.unlock();
      auto stuck = probe_(cursor);
      g.lock();
      if (stop_) return;
      if (stuck && count_ == seen) {
        why_ = *stuck;
        break;
      }
      last_ = steady::now();
    }
    g.unlock();
    cut_();
  }

  const nanoseconds deadline_;
  base::CancelFunc cut_;
  Probe probe_;
  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  steady::time_point last_;
  std::int64_t count_ = 0;
  bool live_ = false;
  std::string cursor_;
  bool stop_ = false;
  std::optional<base::Error> why_;
  std::thread thread_;
};

Runner::Runner(Dial dialFn, Config c, std::shared_ptr<rovel::replicate::Sink> s,
               std::shared_ptr<const rovel::vm::Query> m, std::shared_ptr<velmarkit::logging::Logger> l)
    : dial(std::move(dialFn)), cfg(std::move(c)), sink(std::move(s)), matcher(std::move(m)), log(std::move(l)) {}

Runner::~Runner() = default;

base::Result<std::unique_ptr<Runner>> NewRunner(Dial dial, std::shared_ptr<rovel::replicate::Sink> sink,
                                                std::shared_ptr<velmarkit::logging::Logger> logger, Config cfg) {
  if (!dial || !sink) return std::unexpected(base::Error::New("tolvansync: dial and sink are required"));
  if (base::TrimSpace(cfg.Source).empty() || base::TrimSpace(cfg.Src).empty())
    return std::unexpected(base::Error::New("tolvansync: Source and Src are required"));
  std::shared_ptr<const rovel::vm::Query> matcher;
  if (auto text = base::TrimSpace(cfg.Constraint); !text.empty()) {
    auto q = rovel::vm::Parse(text);
    if (!q) return std::unexpected(base::Error::Wrap(fmt::format("tolvansync: bad constraint {}", base::Quote(text)), q.error()));
    matcher = std::move(*q);
  }
  return std::make_unique<Runner>(std::move(dial), std::move(cfg), std::move(sink), std::move(matcher),
                                  std::move(logger));
}

tolvansync::Status Runner::Status() {
  std::lock_guard g(mu);
  return status;
}

void Runner::setStatus(const std::function<void(tolvansync::Status&)>& update) {
  std::lock_guard g(mu);
  update(status);
}

std::int64_t Runner::noteStall() {
  std::lock_guard g(mu);
  return ++status.StalledSessions;
}

base::Status Runner::Run(const base::ContextPtr& ctx) {
  const auto wait = [&](nanoseconds d) { return sleep ? sleep(ctx, d) : sleepFor(ctx, d); };
  int failures = 0;
  nanoseconds backoff = kFirstBackoff;
  for (;;) {
    if (ctx->Done()) return {};
    auto r = session(ctx);
    if (ctx->Done()) return {};
    const bool closed = r.err && base::Is(*r.err, ErrStreamClosed);
    if (closed && r.progress) {
      failures = 0;
      backoff = kFirstBackoff;
    } else if (closed) {
      const auto n = noteStall();
      if ((n == 1 || n % 10 == 0) && log)
        log->Warn(logging::General, "tolvansync: the session ended without committing anything; it will be replayed",
                  "src", cfg.Src, "table", cfg.Source, "consecutive", n);
    } else {
      // A session that ends with no error and a live context does not
      // happen; it is counted as a failure like any other end.
      const base::Error err = r.err.value_or(ErrStreamClosed);
      ++failures;
      const bool giveUp = cfg.MaxConsecutiveFailures > 0 && failures >= cfg.MaxConsecutiveFailures;
      const auto giveUpErr = [&] {
        return std::unexpected(
            base::Error::Wrap(fmt::format("tolvansync: giving up after {} consecutive failures", failures), err));
      };
      if (cfg.MissingRetry > nanoseconds::zero() && base::Is(err, ErrNoSuchTable)) {
        bool already = false;
        setStatus([&](tolvansync::Status& s) {
          already = s.SourceMissing;
          s.LastError = err.message();
          s.LastErrorTime = now();
          s.SourceMissing = true;
        });
        if (!already && log)
          log->Warn(logging::General, "tolvansync: the source has no such table; asking again periodically", "src",
                    cfg.Src, "table", cfg.Source, "every", cfg.MissingRetry);
        if (giveUp) return giveUpErr();
        if (!wait(cfg.MissingRetry)) return {};
        backoff = kFirstBackoff;
        continue;
      }
      setStatus([&](tolvansync::Status& s) {
        s.LastError = err.message();
        s.LastErrorTime = now();
        s.SourceMissing = false;
      });
      if (log)
        log->Warn(logging::General, "tolvansync: session error; reconnecting", "src", cfg.Src, "table", cfg.Source,
                  "err", err);
      if (giveUp) return giveUpErr();
    }
    if (!wait(backoff)) return {};
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

Runner::sessionResult Runner::session(const base::ContextPtr& outer) {
  const nanoseconds deadline =
      cfg.ProgressDeadline > nanoseconds::zero() ? cfg.ProgressDeadline : kDefaultProgressDeadline;
  // Everything the session waits for waits on ctx, which the progress
  // deadline ends; outer ends the runner.
  auto [ctx, cutSession] = base::Context::WithCancel(outer);
  onExit cutAtEnd([&] { cutSession(); });
  auto dialled = dial(outer);
  if (!dialled) return {false, dialled.error()};
  auto release = dialled->release;
  onExit released([&] {
    if (release) release();
  });

  const std::string startCur = sink->Cursor();
  // A Dial that answers without a client fails the session instead of the
  // process.
  std::shared_ptr<rovel::watchfeed::WatchClient> watches;
  if (watchesFor) {
    watches = watchesFor(dialled->client);
  } else if (dialled->client) {
    watches = rovel::watchfeed::RPCWatches(dialled->client);
  }
  // The source idle after synced is asked again from the last cursor: a
  // source with changes past it has a stream that does not deliver them.
  const auto probe = [&, watches](const std::string& cursor) -> std::optional<base::Error> {
    auto [pctx, pcancel] = base::Context::WithTimeout(ctx, deadline);
    onExit cancelled([&] { pcancel(); });
    auto second = rovel::watchfeed::Watch(pctx, *watches, cfg.Source, cursor, true);
    if (!second) {
      if (ctx->Done()) return std::nullopt;
      return base::Error::Wrap(fmt::format("tolvansync: no change within {} and a second watch failed",
                                           base::FormatDuration(deadline)),
                               second.error());
    }
    rovel::watchfeed::Event first;
    const bool got = (*second)->Events->Next(pctx, first);
    if ((*second)->Stop) (*second)->Stop();
    if (ctx->Done()) return std::nullopt;
    if (!got)
      return base::Errorf("tolvansync: no change within {} and a second watch gave nothing within as long",
                          base::FormatDuration(deadline));
    if (first.Kind == static_cast<std::uint8_t>(rovel::collections::WatchKind::Synced)) return std::nullopt;
    return base::Errorf(
        "tolvansync: no change arrived within {} while the source has changes past the session's cursor",
        base::FormatDuration(deadline));
  };
  std::optional<progressWatch> watchdog;
  if (watches) watchdog.emplace(deadline, cutSession, probe);
  // The watchdog's reason, when it cut the session; else err as it is.
  const auto why = [&](base::Error err) -> base::Error {
    if (watchdog && !outer->Done()) {
      if (auto w = watchdog->fired()) return *w;
    }
    return err;
  };
  // System records come too: the runner counts and skips them itself.
  auto opened = watches ? rovel::watchfeed::Watch(ctx, *watches, cfg.Source, startCur, true)
                        : std::unexpected(base::Error::New("tolvansync: the session has no client"));
  if (!opened) {
    if (watchdog && watchdog->fired()) return {false, why(opened.error())};
    if (cfg.MissingRetry > nanoseconds::zero() && isNoSuchTable(opened.error()))
      return {false, base::Error::WithCauses(fmt::format("{}: {}", ErrNoSuchTable.message(), cfg.Source),
                                             {ErrNoSuchTable})};
    return {false, opened.error()};
  }
  std::unique_ptr<rovel::watchfeed::Watching> w = std::move(*opened);
  onExit stopped([&] {
    if (w->Stop) w->Stop();
    w.reset();
  });
  if (watchdog) watchdog->progress(false, "");
  if (log) log->Debug(logging::General, "tolvansync: change feed open", "src", cfg.Src, "wire", w->Wire);

  setStatus([&](tolvansync::Status& s) {
    s.Connected = true;
    s.LastConnected = now();
    s.SourceMissing = false;
    s.Synced = false;
    s.Sessions++;
  });

  auto* aware = dynamic_cast<rovel::replicate::SessionAware*>(sink.get());
  auto* flusher = dynamic_cast<rovel::replicate::Flusher*>(sink.get());
  sessionState st;
  st.undecodable = dynamic_cast<rovel::replicate::UndecodableSink*>(sink.get());
  if (aware) aware->BeginSession();

  sessionResult res;
  onExit ended([&] {
    if (flusher) {
      auto f = flusher->Flush();
      if (!f && (!res.err || base::Is(*res.err, ErrStreamClosed))) res.err = f.error();
    }
    if (aware) aware->EndSession();
    res.progress = sink->Cursor() != startCur || st.sawSynced;
    const bool progress = res.progress;
    setStatus([&](tolvansync::Status& s) {
      s.Connected = false;
      s.Synced = false;
      if (progress) {
        s.StalledSessions = 0;
        s.LastProgress = now();
      }
    });
  });

  const nanoseconds interval = cfg.FlushInterval > nanoseconds::zero() ? cfg.FlushInterval : kDefaultFlush;
  using steady = std::chrono::steady_clock;
  auto nextTick = steady::now() + interval;
  base::ContextPtr tickCtx;
  base::CancelFunc tickCancel;
  const auto newTick = [&] {
    if (tickCancel) tickCancel();
    std::tie(tickCtx, tickCancel) = base::Context::WithDeadline(ctx, nextTick);
  };
  onExit ticker([&] {
    if (tickCancel) tickCancel();
  });
  if (flusher) newTick();
  // A tick that came due: flush, and arm the next one an interval after the
  // flush ended, so that a flush slower than the interval still leaves the
  // stream a whole interval to deliver in.
  const auto tick = [&]() -> base::Status {
    auto f = flusher->Flush();
    nextTick = steady::now() + interval;
    newTick();
    return f;
  };

  rovel::watchfeed::Event ev;
  for (;;) {
    if (outer->Done()) break;
    if (ctx->Done()) {
      res.err = why(ErrStreamClosed);
      break;
    }
    if (w->Events->Next(flusher ? tickCtx : ctx, ev)) {
      if (auto r = repeated(st, ev); !r) {
        res.err = r.error();
        break;
      } else if (*r) {
        continue;
      }
      if (auto d = deliver(st, ev); !d) {
        res.err = d.error();
        break;
      }
      if (watchdog) {
        if (st.usable) {
          watchdog->progress(st.sawSynced, ev.Cursor);
        } else {
          watchdog->passed(ev.Cursor);
        }
      }
      if (flusher && steady::now() >= nextTick) {
        if (auto f = tick(); !f) {
          res.err = f.error();
          break;
        }
      }
      continue;
    }
    if (outer->Done()) break;
    if (ctx->Done()) {
      res.err = why(ErrStreamClosed);
      break;
    }
    if (flusher && tickCtx->Done()) {
      if (auto f = tick(); !f) {
        res.err = f.error();
        break;
      }
      continue;
    }
    res.err = w->Events->Err().value_or(ErrStreamClosed);
    break;
  }
  watchdog.reset();
  ticker.run();
  ended.run();
  stopped.run();
  released.run();
  return res;
}

base::Result<bool> Runner::repeated(sessionState& s, const rovel::watchfeed::Event& ev) {
  if (s.haveLast && ev.Kind == s.lastKind && ev.Key == s.lastKey && ev.Cursor == s.lastCursor) {
    setStatus([](tolvansync::Status& st) { st.Repeats++; });
    if (++s.repeats >= kMaxRepeats)
      return std::unexpected(base::Errorf("tolvansync: the source repeated one event {} times in a row (key {})",
                                          s.repeats, base::Quote(ev.Key)));
    return true;
  }
  s.haveLast = true;
  s.lastKind = ev.Kind;
  s.lastKey = ev.Key;
  s.lastCursor = ev.Cursor;
  s.repeats = 0;
  return false;
}

base::Status Runner::deliver(sessionState& s, const rovel::watchfeed::Event& ev) {
  s.usable = false;
  if (isSystemKey(ev.Key)) return skipRow(s, ev, nullptr);
  if (ev.Err) return deliverUndecodable(s, ev);
  if (ev.Ad) {
    const rovel::ast::RovelPtr tree = ev.Ad->tree() ? ev.Ad->tree() : ev.Ad->AST();
    if (tree) {
      if (auto refusal = clientRefusal(*tree)) return skipRow(s, ev, &*refusal);
    }
  }
  s.usable = true;
  rovel::collections::WatchEvent we;
  we.Kind = static_cast<rovel::collections::WatchKind>(ev.Kind);
  we.Key = ev.Key;
  // The record as written where it keeps its tree, else its canonical tree.
  if (ev.Ad) we.Ad = ev.Ad->tree() ? ev.Ad->tree() : ev.Ad->AST();
  we.Cursor = ev.Cursor;
  auto [c, ok] = rovel::replicate::ChangeFromWatch(we, cfg.Src, s.ver);
  if (!ok) {
    setStatus([](tolvansync::Status& st) { st.Synced = false; });
    return {};
  }
  s.ver++;
  if (c.Kind == rovel::replicate::kUpsert && ev.Ad && matcher && !matcher->Matches(ev.Ad.get())) return {};
  if (c.Kind == rovel::replicate::kReset) setStatus([](tolvansync::Status& st) { st.Synced = false; });
  if (auto a = sink->Apply(c); !a) return a;
  const bool synced = c.Kind == rovel::replicate::kSynced;
  if (synced) s.sawSynced = true;
  setStatus([&](tolvansync::Status& st) {
    const auto t = now();
    st.LastEvent = t;
    if (synced) {
      st.LastError.clear();
      st.Synced = true;
      st.SyncedAt = t;
    }
  });
  return {};
}

base::Status Runner::skipRow(sessionState& s, const rovel::watchfeed::Event& ev, const std::string* refusal) {
  std::int64_t n = 0;
  setStatus([&](tolvansync::Status& st) { n = refusal ? ++st.RefusedRows : ++st.SystemRows; });
  // The source's own records are sound data, only not ours to copy.
  s.usable = refusal == nullptr;
  if (refusal && log && (s.refusedLogged < 10 || n % 1000 == 0)) {
    ++s.refusedLogged;
    log->Warn(logging::General, "tolvansync: refusing a row no client could write", "src", cfg.Src, "table",
              cfg.Source, "key", ev.Key, "why", *refusal, "refused", n);
  }
  // The change moves the cursor on and writes nothing: a kind sinks pass by.
  rovel::replicate::Change c;
  c.Kind = refusal ? "refused" : "system";
  c.Src = cfg.Src;
  c.Ver = s.ver++;
  c.Key = ev.Key;
  c.Cursor = ev.Cursor;
  return sink->Apply(c);
}

base::Status Runner::deliverUndecodable(sessionState& s, const rovel::watchfeed::Event& ev) {
  if (s.undecodable == nullptr || ev.Kind != 0) {
    if (log)
      log->Warn(logging::General, "tolvansync: skipping undecodable ad", "src", cfg.Src, "key", ev.Key, "err", *ev.Err);
    return {};
  }
  if (log)
    log->Warn(logging::General, "tolvansync: undecodable ad; the sink keeps what it holds for the key", "src", cfg.Src,
              "key", ev.Key, "err", *ev.Err);
  rovel::replicate::Change c;
  c.Kind = std::string(rovel::replicate::kUpsert);
  c.Src = cfg.Src;
  c.Ver = s.ver++;
  c.Key = ev.Key;
  c.Cursor = ev.Cursor;
  if (auto a = s.undecodable->ApplyUndecodable(c, *ev.Err); !a) return a;
  setStatus([](tolvansync::Status& st) { st.LastEvent = now(); });
  return {};
}

}  // namespace tolvansync
