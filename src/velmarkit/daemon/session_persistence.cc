/*
 * Turns the configuration into an open session store, then moves sessions between that store and
 * the process-wide session cache. Set-up finds the database path, loads the signing keys, opens
 * the store, records it in sessionStore_ and restores from it; a failure at any of these steps is
 * returned as an error with sessionStore_ null. The loop and the final save both go through
 * snapshotSessions, which does nothing without a store. The closer that set-up returns leaves
 * sessionStore_ set, so it must run after the last save. No lock guards the members; the order of
 * calls does.
 */
#include "velmarkit/daemon/session_persistence.h"

#include <charconv>

#include "tolvan/security/session_cache.h"
#include "velmarkit/config/config.h"
#include "velmarkit/sessioncache/session_record.h"
#include "velmarkit/sessioncache/sqlite/store.h"
#include "velmarkit/signing_keys.h"

namespace velmarkit::daemon {
namespace {

// The result is a view into the caller's text and lasts only as long as that text; all-blank input
// gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

base::Error setupError(std::string tail) {
  return base::Error::New("daemon: SEC_PERSIST_SESSIONS is set but " + tail);
}

}  // namespace

std::string SessionDBFileName(std::string_view subsys, std::string_view localName) {
  std::string name = "sessions_" + lower(subsys);
  if (!localName.empty()) name += "_" + lower(localName);
  return name + ".db";
}

bool configTruthy(std::string_view text) {
  std::string u(trim(text));
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u == "1" || u == "T" || u == "ON" || u == "YES" || u == "TRUE";
}

SessionPersistence::SessionPersistence(std::string subsys, std::string localName, const config::ConfigGetter* cfg,
                                       droppriv::Manager* privs, LogFunc log)
    : subsys_(std::move(subsys)), localName_(std::move(localName)), cfg_(cfg), privs_(privs), log_(std::move(log)) {}

SessionPersistence::~SessionPersistence() = default;

void SessionPersistence::logAt(base::LogLevel level, std::string msg, std::vector<base::LogAttr> attrs) {
  if (log_) {
    log_(base::LogRecord{level, std::move(msg), std::move(attrs)});
  } else {
    base::Log(level, std::move(msg), std::move(attrs));
  }
}

void SessionPersistence::EnableSessionPersistence(std::shared_ptr<sessioncache::SessionStore> store,
                                                  std::chrono::seconds interval) {
  sessionStore_ = std::move(store);
  sessionInterval_ = interval;
}

base::Result<std::function<void()>> SessionPersistence::sessionPersistenceFromConfig() {
  // With a store already in place the caller gets an empty function, so it never closes a store
  // this call did not open.
  if (sessionStore_) return std::function<void()>{};
  auto get = [&](std::string_view key) -> std::string {
    if (!cfg_) return "";
    return std::string(trim(cfg_->Get(key).value_or("")));
  };
  // A null cfg_ or an absent key means off, which is a success and not an error.
  if (!cfg_ || !cfg_->Get("SEC_PERSIST_SESSIONS") || !configTruthy(*cfg_->Get("SEC_PERSIST_SESSIONS"))) {
    return std::function<void()>{};
  }
  std::string path = get("SEC_SESSION_CACHE_FILE");
  if (path.empty()) {
    std::string spool = get("SPOOL");
    if (spool.empty()) return std::unexpected(setupError("no SPOOL (nor SEC_SESSION_CACHE_FILE) is configured"));
    path = spool + "/" + SessionDBFileName(subsys_, localName_);
  }
  auto keys = LoadSigningKeys(cfg_, privs_);
  if (!keys) return std::unexpected(setupError("loading pool signing keys failed: " + keys.error().message()));
  if (!*keys || (*keys)->empty()) {
    return std::unexpected(setupError(
        "no pool signing keys are available (set SEC_PASSWORD_DIRECTORY); the session database cannot be encrypted "
        "without one"));
  }
  std::vector<sessioncache::sqlite::SigningKey> list;
  for (const auto& [name, material] : **keys) list.push_back({name, material});
  auto store = sessioncache::sqlite::Open(path, list, log_);
  if (!store) return std::unexpected(setupError("opening " + path + " failed: " + store.error().message()));
  std::shared_ptr<sessioncache::SessionStore> shared(std::move(*store));

  std::chrono::seconds interval{0};
  std::string iv = get("SEC_SESSION_SNAPSHOT_INTERVAL");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(iv.data(), iv.data() + iv.size(), n);
  // The whole trimmed text must be a positive number: "10" gives 10 s, while "10s" stops before
  // the end, "-5" fails n > 0 and a value too big for int64_t sets ec, so those three fall back to
  // 30 s.
  if (!iv.empty() && ec == std::errc() && p == iv.data() + iv.size() && n > 0) interval = std::chrono::seconds(n);
  if (interval.count() <= 0) interval = kDefaultSnapshotInterval;
  // restoreSessions reads sessionStore_, so the store goes in first; if the restore fails,
  // clearing the member puts enabled() back to false.
  EnableSessionPersistence(shared, interval);

  if (auto r = restoreSessions(); !r) {
    shared->Close();
    sessionStore_.reset();
    return std::unexpected(setupError("restoring persisted sessions from " + path + " failed: " + r.error().message()));
  }
  logAt(base::LogLevel::kInfo, "session persistence enabled",
        {{"path", path}, {"signing_keys", std::to_string(list.size())}});
  // The closure shares ownership, so the store is still there to close even if this object is
  // destroyed first.
  return std::function<void()>([shared] { shared->Close(); });
}

base::Status SessionPersistence::restoreSessions() {
  if (!sessionStore_) return {};
  // A record reported to the callback costs only a warning; an error from Restore itself makes
  // set-up fail.
  auto n = sessioncache::Restore(
      base::Context::Background(), *sessionStore_, *tolvan::security::GetSessionCache(),
      [&](const base::Error& e, const sessioncache::SessionRecord& r) {
        logAt(base::LogLevel::kWarn, "session cache: skipping unrestorable record", {{"id", r.ID}, {"error", e.message()}});
      });
  if (!n) return std::unexpected(n.error());
  if (*n > 0) logAt(base::LogLevel::kInfo, "session cache restored", {{"count", std::to_string(*n)}});
  return {};
}

base::Status SessionPersistence::snapshotSessions(const base::ContextPtr& ctx) {
  if (!sessionStore_) return {};
  return sessionStore_->Save(ctx, sessioncache::Snapshot(*tolvan::security::GetSessionCache()));
}

void SessionPersistence::sessionSnapshotLoop(const base::ContextPtr& ctx) {
  // EnableSessionPersistence stores the interval unchecked; zero or less would make this loop save
  // without pause.
  auto every = sessionInterval_.count() > 0 ? sessionInterval_ : kDefaultSnapshotInterval;
  auto next = std::chrono::steady_clock::now() + every;
  while (true) {
    auto left = next - std::chrono::steady_clock::now();
    if (left > std::chrono::nanoseconds(0) && ctx->WaitFor(left)) return;  // the context ended
    // An overdue tick skips the wait above, so the end of the context has to be tested here as
    // well.
    if (ctx->Done()) return;
    // As a ticker: a slow save drops the ticks it missed rather than bunching them.
    next += every;
    // With 30 s ticks, a save that starts at 30 and ends at 100 finds next at 60: another save
    // runs at once, and next goes to 90, which is past, and so to 130.
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + every;
    // A failure does not end the loop; the next tick saves the cache as it then stands.
    if (auto s = snapshotSessions(ctx); !s) {
      logAt(base::LogLevel::kWarn, "session cache: snapshot failed", {{"error", s.error().message()}});
    }
  }
}

void SessionPersistence::finalSessionSnapshot() {
  if (!sessionStore_) return;
  // Built from Background and not from the loop's context, which has ended by the time this save
  // runs.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kFinalSnapshotTimeout);
  if (auto s = snapshotSessions(ctx); !s) {
    logAt(base::LogLevel::kWarn, "session cache: final snapshot failed", {{"error", s.error().message()}});
  }
  cancel();
}

}  // namespace velmarkit::daemon
