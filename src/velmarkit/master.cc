/*
 * Sends a daemon's keep-alive and ready messages to the master process named in its environment.
 * MasterFromEnv parses the inherit variable into a Master, whose StartKeepAlive and SendReady hand
 * requests to a sender; tolvanMasterSender turns each request into one message through sendOne,
 * with settings from secConfigForMasterCommand. A keep-alive loop runs on its own thread, reports
 * failures through a shared KeepAliveErrors and ends with its context. The Master's mutex covers
 * the daemon name and the list of loops, and is not held while a message is sent.
 */
#include "velmarkit/master.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/core.h>

#include "base/format.h"
#include "rovel/record.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/security/session_cache.h"
#include "tolvan/stream/stream.h"
#include "velmarkit/credentials.h"
#include "velmarkit/security_config.h"
#include "velmarkit/tracehook/tolvan_connector.h"
#include "velmarkit/tracehook/tracehook.h"

namespace velmarkit {
namespace {

constexpr std::string_view kMasterPurpose = "command to velmar_master";

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

int64_t ownPID() { return static_cast<int64_t>(::getpid()); }

// The inherited session that lets a master command resume instead of
// authenticating anew; null when the cache has none.
std::shared_ptr<tolvan::security::SessionEntry> inheritedSession(const std::string& address, int64_t command) {
  auto cache = tolvan::security::GetSessionCache();
  if (!cache) return nullptr;
  // The command is looked up as decimal text, so 60008 becomes "60008"; a session for the same
  // address but other commands is not found.
  auto [entry, found] = cache->LookupByCommand("", address, std::to_string(command));
  return found ? entry : nullptr;
}

// One message on a new authenticated connection; write puts its values.
base::Status sendOne(const base::ContextPtr& ctx, const config::Config* cfg, int64_t command,
                     const std::string& address,
                     const std::function<base::Status(tolvan::message::Message&, const base::ContextPtr&)>& write) {
  VELMAR_ASSIGN_OR_RETURN(auto sec, secConfigForMasterCommand(ctx, cfg, command, address));
  tracehook::UseTolvanClientByDefault();
  auto client = tracehook::ConnectAndAuthenticate(ctx, address, std::move(sec));
  if (!client) {
    return std::unexpected(
        base::Error::Wrap(fmt::format("failed to connect/authenticate to master at {}", address), client.error()));
  }
  auto stream = (*client)->Stream();
  // The outcome is kept here rather than returned at once, so that the connection is closed on the
  // failing paths too.
  base::Status result;
  if (!stream) {
    result = std::unexpected(base::Errorf("failed to connect/authenticate to master at {}: no stream", address));
  } else {
    stream->SetAuthenticated(true);
    auto m = tolvan::message::Message::NewMessageForStream(stream.get());
    result = write(m, ctx);
  }
  (void)(*client)->Close();
  return result;
}

}  // namespace

// ---- Keep-alive errors ----

std::optional<base::Error> KeepAliveErrors::Receive() {
  std::unique_lock lock(mu_);
  // The predicate is checked before sleeping, so a failure queued earlier or a close that already
  // happened returns at once. A failure still in the slot at close is handed out first; the call
  // after it gets nullopt.
  cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
  auto e = std::move(slot_);
  // Moving from an optional leaves it engaged, so without the reset the slot would look full and
  // offer would drop every later failure.
  slot_.reset();
  return e;
}

std::optional<base::Error> KeepAliveErrors::ReceiveFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return slot_.has_value() || closed_; });
  auto e = std::move(slot_);
  slot_.reset();
  return e;
}

bool KeepAliveErrors::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool KeepAliveErrors::offer(base::Error err) {
  {
    std::lock_guard lock(mu_);
    // A full slot keeps the older failure: if sends 3, 4 and 5 fail unread, the reader gets 3.
    if (closed_ || slot_.has_value()) return false;
    slot_ = std::move(err);
  }
  cv_.notify_all();
  return true;
}

void KeepAliveErrors::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- The link ----

Master::Master(std::string address, std::string daemonName, int64_t parentPID, std::shared_ptr<masterSender> sender)
    : address_(std::move(address)),
      parentPID_(parentPID),
      sender_(std::move(sender)),
      daemonName_(std::move(daemonName)) {}

Master::~Master() {
  // The loops are moved out under the lock and joined without it. Stop only cancels a loop's
  // context, so the join lasts until a send in progress has returned. Loops that already ended are
  // joined as well, because destroying a joinable std::thread terminates the process.
  std::vector<Loop> loops;
  {
    std::lock_guard lock(mu_);
    loops.swap(loops_);
  }
  for (auto& l : loops) {
    l.stop();
    l.thread->join();
  }
}

std::string Master::DaemonName() const {
  std::lock_guard lock(mu_);
  return daemonName_;
}

void Master::SetDaemonName(std::string name) {
  std::lock_guard lock(mu_);
  daemonName_ = std::move(name);
}

std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> keepAliveTiming(std::optional<KeepAliveOptions> opts) {
  using std::chrono::nanoseconds;
  nanoseconds hang = opts && opts->HangTimeout > nanoseconds::zero() ? opts->HangTimeout : nanoseconds(kDefaultHangTimeout);
  nanoseconds interval{0};
  if (opts && opts->Interval > nanoseconds::zero()) {
    interval = opts->Interval;
  } else {
    // 600 s gives 200 - 30 = 170 s, and 96 s gives 2 s. At 90 s the result is 0 and below that
    // negative, so it is raised to 1 s.
    interval = hang / 3 - std::chrono::seconds(30);
    if (interval < std::chrono::seconds(1)) interval = std::chrono::seconds(1);
  }
  return {hang, interval};
}

base::Result<KeepAlive> Master::StartKeepAlive(const base::ContextPtr& ctx, std::optional<KeepAliveOptions> opts) {
  if (!sender_) return std::unexpected(base::Error::New("master sender not configured"));
  auto [hang, interval] = keepAliveTiming(opts);
  // The child context ends with the caller's ctx or through cancel. It is both the loop's stop
  // signal and the context of its sends, so a stop reaches a send in progress too.
  auto [child, cancel] = base::Context::WithCancel(ctx);
  auto errors = std::make_shared<KeepAliveErrors>();
  KeepAliveRequest req{address_, ownPID(), hang};
  if (auto s = sender_->sendKeepAlive(child, req); !s) {
    cancel();
    errors->close();
    return std::unexpected(s.error());
  }
  auto sender = sender_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread captures copies and shared pointers, not this, so it never takes the Master's
  // mutex. That is why a finished loop can be joined below while mu_ is held.
  auto thread = std::make_unique<std::thread>([child = child, sender, req, interval = interval, errors, done] {
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (child->WaitFor(next > now ? next - now : std::chrono::nanoseconds::zero())) break;
      // A ticker's pace: a slow send does not push later ticks back, and
      // ticks missed meanwhile are not made up.
      next += interval;
      // With a 10 s interval and a send lasting from 10 s to 35 s, the tick due at 20 s fires at
      // once at 35 s. The one after it, due at 30 s, has also passed, so it moves to 45 s.
      if (auto after = std::chrono::steady_clock::now(); next <= after) next = after + interval;
      // A send cut short by the loop's own end is not a failure to report.
      if (auto s = sender->sendKeepAlive(child, req); !s && !child->Done()) (void)errors->offer(s.error());
    }
    errors->close();
    // Set as the thread's last act, so a join after seeing true hardly waits.
    done->store(true);
  });
  StopFunc stop = cancel;
  {
    std::lock_guard lock(mu_);
    // Loops that ended on their own are joined here rather than kept.
    std::erase_if(loops_, [](Loop& l) {
      if (!l.done->load()) return false;
      l.thread->join();
      return true;
    });
    loops_.push_back(Loop{stop, std::move(thread), std::move(done)});
  }
  return KeepAlive{stop, errors};
}

base::Status Master::SendReady(const base::ContextPtr& ctx, std::optional<ReadyOptions> opts) {
  if (!sender_) return std::unexpected(base::Error::New("master sender not configured"));
  ReadyRequest req;
  req.Address = address_;
  req.PID = ownPID();
  req.State = opts && !opts->State.empty() ? opts->State : "Ready";
  // The name is read at the time of the call, so an earlier SetDaemonName takes effect. If both
  // names are empty the request carries an empty one, and the Tolvan sender leaves the attribute
  // out.
  req.Name = opts && !opts->Name.empty() ? opts->Name : DaemonName();
  if (opts) req.Attributes = opts->Attributes;
  return sender_->sendReady(ctx, req);
}

// ---- From the environment ----

std::vector<std::string_view> splitInheritFields(std::string_view inherit) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < inherit.size()) {
    while (i < inherit.size() && isSpace(inherit[i])) ++i;
    size_t start = i;
    while (i < inherit.size() && !isSpace(inherit[i])) ++i;
    if (i > start) out.push_back(inherit.substr(start, i - start));
  }
  return out;
}

base::Result<std::pair<int64_t, std::string>> parseVelmarInherit(std::string_view inherit) {
  auto f = splitInheritFields(inherit);
  if (f.size() < 2) return std::unexpected(base::Errorf("VELMAR_INHERIT format unexpected: {}", base::Quote(inherit)));
  // A decimal with an optional sign.
  std::string_view pidText = f[0];
  bool negative = false;
  // Only one sign is removed. from_chars takes no sign into an unsigned value, and a second one,
  // as in --1, is a syntax error.
  if (!pidText.empty() && (pidText.front() == '+' || pidText.front() == '-')) {
    negative = pidText.front() == '-';
    pidText.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), magnitude);
  // On overflow from_chars still moves p past all the digits, so 99999999999999999999 passes this
  // test and is reported as out of range, while 12a stops at the a and is a syntax error.
  bool syntax = !pidText.empty() && pidText.front() != '+' && pidText.front() != '-' &&
                p == pidText.data() + pidText.size() && ec != std::errc::invalid_argument;
  bool range = ec != std::errc::result_out_of_range &&
               magnitude <= (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1);
  if (!syntax || !range) {
    auto cause = base::Errorf("parsing {}: {}", base::Quote(f[0]), syntax ? "value out of range" : "invalid syntax");
    return std::unexpected(base::Error::Wrap("failed to parse parent pid from VELMAR_INHERIT", cause));
  }
  // Negating in unsigned arithmetic keeps 2^63 from overflowing; the cast then yields the smallest
  // int64_t.
  int64_t pid = negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
  // The second field is the fallback. The first field after the pid that holds both < and : wins
  // over it, so a 0 standing between the pid and a bracketed address is passed over.
  std::string address(f[1]);
  for (size_t i = 1; i < f.size(); ++i) {
    if (f[i].find('<') != std::string_view::npos && f[i].find(':') != std::string_view::npos) {
      address = std::string(f[i]);
      break;
    }
  }
  return std::pair<int64_t, std::string>{pid, std::move(address)};
}

base::Result<std::unique_ptr<Master>> MasterFromEnv() {
  std::string inherit = envOrEmpty("VELMAR_INHERIT");
  if (inherit.empty()) return std::unexpected(base::Error::New("VELMAR_INHERIT not set"));
  VELMAR_ASSIGN_OR_RETURN(auto parsed, parseVelmarInherit(inherit));
  (void)tolvan::security::GetSessionCache();
  // The parent pid is only kept for ParentPID; messages carry this process's own pid. A missing
  // daemon name is no error and gives an empty name.
  return std::make_unique<Master>(std::move(parsed.second), envOrEmpty("_VELMAR_DAEMON_NAME"), parsed.first,
                                  std::make_shared<tolvanMasterSender>());
}

// ---- Security of master commands ----

bool hasInheritedSessionForCommand(const std::string& address, int64_t command) {
  return inheritedSession(address, command) != nullptr;
}

base::Result<tolvan::security::SecurityConfig> secConfigForMasterCommand(const base::ContextPtr& ctx,
                                                                        const config::Config* cfg, int64_t command,
                                                                        const std::string& address) {
  auto daemonCtx = WithDaemonCredential(ctx, std::string(kMasterPurpose));
  auto sec = GetSecurityConfigOrDefault(daemonCtx, cfg, command, "DAEMON", address);
  if (!sec) return std::unexpected(base::Error::Wrap("failed to create security config", sec.error()));
  // The lookup is made anew for each message, so a session that has left the cache by the next
  // keep-alive leads to authentication instead.
  if (auto session = inheritedSession(address, command)) {
    // The parent's session is resumed; no new authentication is wanted.
    sec->Authentication = "NEVER";
    sec->SessionID = session->ID();
  } else {
    sec->Authentication = "REQUIRED";
  }
  return std::move(*sec);
}

// ---- Sending ----

base::Status tolvanMasterSender::sendKeepAlive(const base::ContextPtr& ctx, const KeepAliveRequest& req) {
  // The message carries whole seconds, and the cast cuts toward zero: 1500 ms is sent as 1.
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(req.HangTimeout).count();
  return sendOne(ctx, cfg_, kCommandChildAlive, req.Address,
                 [&](tolvan::message::Message& m, const base::ContextPtr& c) -> base::Status {
                   VELMAR_TRY_CTX(m.PutInt(c, req.PID), "failed to serialize child pid");
                   VELMAR_TRY_CTX(m.PutInt(c, seconds), "failed to serialize hang timeout");
                   VELMAR_TRY_CTX(m.FinishMessage(c), "failed to send keepalive");
                   return {};
                 });
}

base::Status tolvanMasterSender::sendReady(const base::ContextPtr& ctx, const ReadyRequest& req) {
  auto record = rovel::Rovel::New();
  record->InsertAttr("DaemonPID", req.PID);
  if (!req.Name.empty()) record->InsertAttrString("DaemonName", req.Name);
  record->InsertAttrString("DaemonState", req.State);
  // Inserted last, so that an entry named DaemonState takes the place of the value set above.
  for (const auto& [name, value] : req.Attributes) record->InsertValue(name, value);
  return sendOne(ctx, cfg_, kCommandSetReady, req.Address,
                 [&](tolvan::message::Message& m, const base::ContextPtr& c) -> base::Status {
                   VELMAR_TRY_CTX(tolvan::message::PutRovel(m, c, *record), "failed to serialize ready Rovel");
                   VELMAR_TRY_CTX(m.FinishMessage(c), "failed to send ready state");
                   return {};
                 });
}

}  // namespace velmarkit
