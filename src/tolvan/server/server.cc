/*
 * Accepts connections, admits them within limits, authenticates them and runs the registered
 * handler for each command. Serve admits a connection and gives it to the Poller, which holds it
 * without a thread until a first message can be read; serveInThread then runs serveAdmitted, which
 * picks rawPath or authenticatedPath by the first integer. A PendingConn accompanies the
 * connection up to its handler and returns its places in the pending counts exactly once. active_
 * counts the connections that Serve accepted; the destructor waits for it and for the threads to
 * reach zero.
 */
#include "tolvan/server/server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/core.h>

#include "base/format.h"
#include "base/log.h"
#include "base/timer.h"
#include "base/typed_error.h"
#include "tolvan/commands/commands.h"
#include "tolvan/message/rovel_message.h"

namespace tolvan::server {
namespace {

using security::SecurityNegotiation;

// For messages: {"READ", "WRITE"} gives "[READ WRITE]", and an empty list gives "[]".
std::string levelList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) out += ' ';
    out += v[i];
  }
  return out + "]";
}

// These two commands ask about or set up a session on behalf of another command, which the client
// names in AuthCommand. Permission checks therefore use AuthCommand in their place.
bool isSessionCommand(int64_t c) { return c == commands::CMD_AUTHENTICATE || c == commands::CMD_SEC_QUERY; }

// Marks an error as a refusal without changing its text. The inner error stays on as a cause, so
// base::Is and base::As still find it, and isRefusal later tells a denial from a failure of the
// handler.
base::Error refusal(base::Error inner) {
  std::string text = inner.message();
  return base::MakeTypedError(Refusal{}, std::move(text), {inner});
}

bool isRefusal(const base::Status& s) { return !s && base::As<Refusal>(s.error()) != nullptr; }

// A handler that ends its connection with an error leaves a line saying why:
// the peer may have got no answer, and without the line nothing tells an
// operator what was refused.
void logHandlerFailure(int64_t command, const std::string& peer, const base::Error& err) {
  constexpr std::size_t kMaxText = 2048;
  std::string text = err.message();
  // The text can hold what the peer sent, so a line is cut after 2048 bytes and "..." shows that
  // something was left out.
  if (text.size() > kMaxText) text = text.substr(0, kMaxText) + "...";
  std::vector<base::LogAttr> fields = {{"command", std::to_string(command)},
                            {"name", std::string(commands::GetCommandName(command))},
                            {"peer", peer},
                            {"err", text},
                            {"destination", "tolvan"}};
  // A peer that hung up, or a server shutting down, is no refusal.
  if (base::Is(err, stream::ErrEOF) || base::Is(err, stream::ErrClosed) || base::Is(err, base::ErrCanceled)) {
    base::LogDebug("tolvan/server: command ended with its connection", std::move(fields));
    return;
  }
  base::LogWarn("tolvan/server: command failed; closing its connection", std::move(fields));
}

// Keeps both errors as causes: a caller can test for the general one, such as ErrNotAdmitted, and
// still reach the specific one.
base::Error joined(const base::Error& a, const base::Error& b) {
  return base::Error::WithCauses(a.message() + ": " + b.message(), {a, b});
}

// A peer's trace context is accepted into the server's tracing only from a session that is
// authenticated and encrypted as well as carrying a valid context.
bool traceTrusted(const SecurityNegotiation& n) { return n.Trace.IsValid() && n.Authentication && n.Encryption; }

// The host of "host:port" or "[v6]:port", which the per-peer limit counts by.
std::string_view peerHost(std::string_view addr) {
  // Searches from the right, since an IPv6 host has colons of its own: "[::1]:9618" gives "[::1]".
  // An address without a colon counts as a host in full.
  size_t colon = addr.rfind(':');
  return colon == std::string_view::npos ? addr : addr.substr(0, colon);
}

}  // namespace

// ---- Tracing ----

ServerTrace::ServerTrace(FinishFunc finish, stream::Stream* st) : finish_(std::move(finish)), st_(st) {
  // The counters run for the whole stream, so their values now are the baseline. A stream that had
  // sent 100 bytes here and 340 at the end reports 240 for this command.
  if (st_) {
    sent_ = st_->BytesSent();
    recv_ = st_->BytesReceived();
  }
}

void ServerTrace::done(const base::ContextPtr& ctx, const base::Status& result, bool refused, bool keptOpen,
                       bool keepAlive, bool finishedEarly) {
  if (!finish_) return;
  uint32_t zero = 0;
  // The flag is shared by the copies of a trace, of which a Conn holds one. Whoever swaps 0 for 1
  // first reports; a handler that called FinishTrace early thus turns the later call after its
  // return into a no-op.
  if (!reported_->compare_exchange_strong(zero, 1)) return;
  TraceResult r;
  if (!result) {
    // The order matters: a refusal counts as denied even if the context has ended meanwhile, and a
    // cancelled context outranks the plain handler class.
    r.Class = refused ? rpctrace::ErrorClass::kDenied
              : ctx->Done() ? rpctrace::ErrorClass::kCanceled
                            : rpctrace::ErrorClass::kHandler;
  }
  r.KeptOpen = keptOpen;
  r.KeepAlive = keepAlive;
  r.FinishedEarly = finishedEarly;
  if (st_) {
    r.BytesSent = st_->BytesSent() - sent_;
    r.BytesReceived = st_->BytesReceived() - recv_;
  }
  finish_(r);
}

// Returns the context the handler should run with and the trace to finish. Without a hook, or if
// the hook gives no finish function, the trace is empty and done() on it does nothing, so callers
// need no test of their own.
std::pair<base::ContextPtr, ServerTrace> Server::startTrace(const base::ContextPtr& ctx, stream::Stream* st,
                                                            const TracedCommand& tc) const {
  if (!TraceCommand) return {ctx, ServerTrace()};
  base::ContextPtr use = ctx;
  // Only the first command on a connection continues the peer's trace. The context arrived once,
  // with the handshake, and does not describe the commands that follow.
  if (tc.Trusted && !tc.FollowOn) use = rpctrace::ContextWithTraceContext(ctx, tc.Trace);
  auto [hctx, finish] = TraceCommand(use, tc);
  // The hook may add values, never change cancellation.
  if (hctx && hctx->signal() == use->signal()) use = hctx;
  return {use, finish ? ServerTrace(std::move(finish), st) : ServerTrace()};
}

void Server::traceHandshakeRefusal(const base::ContextPtr& ctx, stream::Stream* st, const std::string& peer,
                                   SecurityNegotiation neg, const base::Error& err) const {
  // neg is a copy, so the name can be cleared for the hook here: a user name that was not
  // authenticated must not look like an identity.
  if (!neg.Authentication) neg.User.clear();
  int64_t cmd = 0;
  if (neg.ClientConfig) {
    cmd = neg.ClientConfig->Command;
    if (isSessionCommand(cmd)) cmd = neg.ClientConfig->AuthCommand;
  }
  TracedCommand tc;
  tc.Command = cmd;
  tc.Peer = peer;
  tc.Trace = neg.Trace;
  tc.Trusted = traceTrusted(neg);
  tc.Negotiation = std::make_shared<const SecurityNegotiation>(neg);
  auto [tctx, trace] = startTrace(ctx, st, tc);
  trace.done(tctx, std::unexpected(err), true, false, false, false);
}

// ---- Conn ----

std::string Conn::AuthorizationUser() const {
  // A name in the negotiation counts only if it was authenticated; otherwise, and for raw
  // commands, which have no negotiation, the caller gets the fixed unauthenticated user.
  if (Negotiation && Negotiation->Authentication) return Negotiation->User;
  return std::string(security::kUnauthenticatedUser);
}

// nullopt means that the session sets no limits, which is not the same as an empty list.
std::optional<std::vector<std::string>> Conn::AuthorizationLimits() const {
  if (!Negotiation) return std::nullopt;
  return Negotiation->AuthorizationLimits;
}

bool Conn::InAuthorizationBoundingSet(const std::string& level) const {
  return security::AuthorizationLimitsPermit(AuthorizationLimits(), {level});
}

std::string Conn::PeerVersion() const {
  if (!Negotiation || !Negotiation->ClientConfig) return "";
  return Negotiation->ClientConfig->RemoteVersion;
}

// Lets a handler report its command before it returns. The keep-alive state is read now, so a
// change the handler makes afterwards is not in the report.
void Conn::FinishTrace(const base::ContextPtr& ctx, const base::Status& result) {
  trace_.done(ctx, result, false, false, keepAlive_, true);
}

// ---- Server ----

// Refusals and failed handshakes are logged, but a peer that opens
// connections in a loop must not flood the log: one line per kind (reason and
// peer host) per window, the next one saying how many were left out.
struct Server::RefusalLog {
  // Logs the first line of a kind and counts the rest of that window. If a line is logged at 0 s
  // and three more of its kind come by 9 s, they are only counted; the next one at 12 s is logged
  // with suppressed_since_last=3. Logging happens after the lock is released, so a slow log does
  // not hold up other threads.
  void warn(const std::string& kind, std::string message, std::vector<base::LogAttr> attrs) {
    const auto now = std::chrono::steady_clock::now();
    int64_t skipped = 0;
    {
      std::lock_guard l(mu);
      // Kinds carry the peer's host: many hosts must not grow this without end.
      if (kinds.size() >= kMaxKinds && !kinds.contains(kind)) kinds.clear();
      auto& k = kinds[kind];
      if (k.logged && now - k.last < kWindow) {
        k.skipped++;
        return;
      }
      skipped = std::exchange(k.skipped, 0);
      k.last = now;
      k.logged = true;
    }
    if (skipped > 0) attrs.push_back({"suppressed_since_last", std::to_string(skipped)});
    attrs.push_back({"destination", "tolvan"});
    base::LogWarn(std::move(message), std::move(attrs));
  }

  // The error text is part of the kind, so a host over its own limit and the same host hitting the
  // global limit get separate windows.
  void refused(const stream::NetConn& conn, const base::Error& err, int64_t pending, int64_t maxPerPeer) {
    warn("admit " + std::string(peerHost(conn.RemoteAddr())) + " " + err.message(), "tolvan/server: refusing connection",
         {{"remote", conn.RemoteAddr()},
          {"error", err.message()},
          {"pending", std::to_string(pending)},
          {"max_pending_per_address", std::to_string(maxPerPeer)}});
  }

  // Here the kind leaves out the error text: a peer failing in many different ways still gets one
  // line per window.
  void unreached(const std::string& remote, const base::Error& err) {
    warn("handshake " + std::string(peerHost(remote)), "tolvan/server: connection closed before reaching a handler",
         {{"remote", remote}, {"error", err.message()}});
  }

  static constexpr std::chrono::seconds kWindow{10};
  static constexpr size_t kMaxKinds = 4096;
  struct state {
    std::chrono::steady_clock::time_point last;
    int64_t skipped = 0;
    bool logged = false;
  };
  std::mutex mu;  // guards kinds
  std::unordered_map<std::string, state> kinds;
};


std::unique_ptr<Server> Server::New(std::shared_ptr<security::SecurityConfig> config) {
  return std::make_unique<Server>(std::move(config));
}

// The callbacks put into the shared config point at this server, so the config belongs to one
// server at a time: a second Server made from it would take them over. The handshake uses them to
// ask for the commands a user may run and the levels a command needs.
Server::Server(std::shared_ptr<security::SecurityConfig> config)
    : SecurityConfig(std::move(config)), refusals_(std::make_unique<RefusalLog>()) {
  KeepAlive = stream::KeepAliveConfig{true, std::chrono::seconds(360), std::chrono::seconds(5), 5};
  HandshakeDeadline = std::chrono::seconds(120);
  MaxPendingConnections = 4096;
  MaxPendingPerPeer = 8;
  if (SecurityConfig) {
    SecurityConfig->PostAuthPolicy = [this](const std::string& u, const std::string& p, bool a, bool e) {
      return postAuthPolicy(u, p, a, e);
    };
    SecurityConfig->CommandPerms = [this](int64_t c) { return CommandPerms(c); };
  }
}

Server::~Server() {
  {
    // Waits for the connections and for both kinds of thread, as they all use this object. Nothing
    // here stops a running Serve: its context has to be cancelled or its listener closed first, or
    // the wait does not end.
    std::unique_lock lock(threadsMu_);
    threadsCv_.wait(lock, [&] { return active_ == 0 && running_[0] == 0 && running_[1] == 0; });
  }
  // The counts drop shortly before a thread has really ended, so the finished ones must still be
  // joined. Destroying a joinable std::thread would terminate the process.
  reapThreads();
  if (SecurityConfig) {
    SecurityConfig->PostAuthPolicy = nullptr;
    SecurityConfig->CommandPerms = nullptr;
  }
}

// Covers connections that the poller still holds as well as those with a thread, since active_ is
// raised before either gets them. Connections given to ServeConn directly are not counted.
void Server::WaitIdle() {
  std::unique_lock lock(threadsMu_);
  threadsCv_.wait(lock, [&] { return active_ == 0; });
}

int64_t Server::connectionThreads() const {
  std::lock_guard lock(threadsMu_);
  return running_[static_cast<int>(ThreadKind::kConnection)];
}

void Server::connectionEnded() {
  std::lock_guard lock(threadsMu_);
  if (--active_ == 0) threadsCv_.notify_all();
}

// Starts fn in a thread that files itself in finished_ when done; the next startThread or the
// destructor joins it. For kConnection the caller must have raised active_ already, as the thread
// lowers it at its end. On false nothing was started and that count is still the caller's to
// lower.
bool Server::startThread(ThreadKind kind, std::function<void()> fn) {
  // Has to come before the lock, which reapThreads takes itself and which is not recursive.
  reapThreads();
  const int k = static_cast<int>(kind);
  // Held until running_ is raised. A very short fn cannot file its thread as finished, or lower
  // the count, before the std::thread object is in the list and counted.
  std::lock_guard lock(threadsMu_);
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  try {
    *self = std::thread([this, self, k, fn = std::move(fn)] {
      fn();
      // Leaving the counts and joining the finished list at once, so that
      // no waiter sees the counts drop before the thread can be joined.
      std::lock_guard lock(threadsMu_);
      finished_.push_back(self);
      running_[k]--;
      if (k == static_cast<int>(ThreadKind::kConnection)) active_--;
      threadsCv_.notify_all();
    });
  } catch (const std::system_error&) {
    threads_.erase(self);
    return false;
  }
  running_[k]++;
  return true;
}

void Server::reapThreads() {
  std::vector<std::thread> done;
  {
    // The finished threads are moved out under the lock and joined after it, so that waiting for a
    // thread's last steps does not block others that need threadsMu_.
    std::lock_guard lock(threadsMu_);
    for (auto it : finished_) {
      done.push_back(std::move(*it));
      threads_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

void Server::Handle(int64_t command, HandlerFunc fn, std::vector<std::string> perms) {
  std::unique_lock lock(mu_);
  // A second registration for the same command replaces the first, along with its permission
  // levels.
  handlers_[command] = Registered{std::move(fn), false, std::move(perms)};
}

std::vector<std::string> Server::CommandPerms(int64_t command) const {
  std::shared_lock lock(mu_);
  auto it = handlers_.find(command);
  return it == handlers_.end() ? std::vector<std::string>{} : it->second.perms;
}

// Returns a copy, so the handler runs without mu_ held and a later Handle cannot pull it away
// while it runs.
std::optional<Server::Registered> Server::lookup(int64_t command) const {
  std::shared_lock lock(mu_);
  auto it = handlers_.find(command);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

// ---- Authorization ----

bool Server::commandLevelSatisfied(int64_t command, bool authenticated, bool encrypted) const {
  // The command's own policy replaces the server's; the two are not merged. With neither there is
  // nothing to meet. Only the exact value "REQUIRED" demands anything, and required integrity is
  // met by encryption.
  std::shared_ptr<security::SecurityConfig> policy;
  if (SecurityConfigForCommand) policy = SecurityConfigForCommand(command);
  if (!policy) policy = SecurityConfig;
  if (!policy) return true;
  if (policy->Authentication == "REQUIRED" && !authenticated) return false;
  if ((policy->Encryption == "REQUIRED" || policy->Integrity == "REQUIRED") && !encrypted) return false;
  return true;
}

// Returns nullopt when the session may run the command, otherwise the reason. The checks go from
// the session itself over its security level and its limits to the identity, so the message names
// the first one that failed.
std::optional<base::Error> Server::sessionSatisfies(int64_t command, const std::string& peer,
                                                    const SecurityNegotiation* neg) const {
  if (!neg) return base::Error::New("no negotiated session");
  if (!commandLevelSatisfied(command, neg->Authentication, neg->Encryption)) {
    return base::Errorf("session (authenticated={} encrypted={}) does not meet the command's security level",
                        neg->Authentication, neg->Encryption);
  }
  std::vector<std::string> perms = CommandPerms(command);
  if (!security::AuthorizationLimitsPermit(neg->AuthorizationLimits, perms)) {
    return base::Errorf("authorization levels {} are outside the session's authorization limits {}",
                        levelList(perms), levelList(neg->AuthorizationLimits.value_or(std::vector<std::string>{})));
  }
  if (!Authorizer) return std::nullopt;
  std::string user = neg->Authentication ? neg->User : std::string(security::kUnauthenticatedUser);
  // A command registered without levels asks for no identity. It has still passed the security
  // level and the limits check above.
  if (perms.empty()) return std::nullopt;
  // A level counts only when the session's limits permit it and the identity
  // holds it: limits and identity are tested on the same level.
  for (const auto& level : perms) {
    // Suppose a command lists READ and WRITE, the session's limits permit only READ, and the user
    // holds only WRITE. Two separate tests would each find a level, but no single level passes
    // both, so the command is refused.
    if (security::AuthorizationLimitsPermit(neg->AuthorizationLimits, {level}) && Authorizer(level, peer, user)) {
      return std::nullopt;
    }
  }
  return base::Errorf("identity {} does not satisfy any of the command's authorization levels {}", base::Quote(user),
                      levelList(perms));
}

std::optional<base::Error> Server::commandRefusal(int64_t command, const std::string& peer,
                                                  const SecurityNegotiation* neg) const {
  auto reg = lookup(command);
  std::string name = commands::GetCommandName(command);
  // A raw handler does not expect a negotiated session, so on this path its command is reported as
  // not found, just like an unregistered one.
  if (!reg || reg->raw) {
    return refusal(base::Error::WithCauses(
        fmt::format("tolvan/server: no authenticated handler for command {} ({}): {}", command, name,
                    security::ErrCommandNotFound.message()),
        {security::ErrCommandNotFound}));
  }
  if (auto err = sessionSatisfies(command, peer, neg)) {
    return refusal(base::Error::Wrap(fmt::format("tolvan/server: command {} ({}) refused", command, name), *err));
  }
  return std::nullopt;
}

std::string Server::mapFQU(const std::string& user, const std::string& peer) const {
  if (!FQUMapper) return user;
  // An empty answer means that the mapper has no opinion, and the user keeps the name it had. Any
  // other answer is brought into the full form with the server's domain.
  std::string mapped = FQUMapper(user, peer);
  if (mapped.empty()) return user;
  return security::canonicalFQU(mapped, SecurityConfig ? SecurityConfig->UIDDomain : std::string());
}

// Gives the handshake the user name to record and the commands that user may run. The list is
// empty without an Authorizer, and it leaves out raw commands and commands without levels; it is
// information for the client, while commandRefusal decides when a command arrives.
std::pair<std::string, std::vector<int64_t>> Server::postAuthPolicy(const std::string& user, const std::string& peer,
                                                                    bool authenticated, bool encrypted) const {
  std::string u = authenticated ? mapFQU(user, peer) : std::string(security::kUnauthenticatedUser);
  if (!Authorizer) return {u, {}};
  std::vector<std::pair<int64_t, std::vector<std::string>>> candidates;
  {
    // The levels are copied so that Authorizer, which is supplied from outside, runs without mu_
    // held and may itself call into the server.
    std::shared_lock lock(mu_);
    for (const auto& [cmd, reg] : handlers_) {
      if (!reg.raw && !reg.perms.empty()) candidates.emplace_back(cmd, reg.perms);
    }
  }
  std::vector<int64_t> out;
  for (const auto& [cmd, perms] : candidates) {
    if (!commandLevelSatisfied(cmd, authenticated, encrypted)) continue;
    for (const auto& level : perms) {
      if (Authorizer(level, peer, u)) {
        out.push_back(cmd);
        // One level that fits is enough; going on would add the command again.
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return {u, out};
}

// ---- Admission ----

struct Server::PendingConn {
  Server* s = nullptr;
  base::TimerId timer = 0;
  std::function<void()> release;
  // Shared with the deadline timer, which may fire when this object is already gone and therefore
  // holds the flag and the connection but not the PendingConn.
  std::shared_ptr<std::atomic<bool>> expired = std::make_shared<std::atomic<bool>>(false);
  std::once_flag once;
  base::Status err;
  std::string peer;  // the host counted against MaxPendingPerPeer, or empty
  std::atomic<bool> reached{false};  // the connection got to a handler

  // Leaves the global and the per-peer count.
  void leave() {
    s->pending_.fetch_sub(1);
    if (peer.empty()) return;
    std::lock_guard lock(s->peersMu_);
    auto it = s->pendingByPeer_.find(peer);
    // Erasing a host at zero keeps the map no larger than the number of hosts that have a
    // connection pending.
    if (it != s->pendingByPeer_.end() && --it->second <= 0) s->pendingByPeer_.erase(it);
  }
  // Ends the pending phase, and may be called from several places: the first call gives back the
  // counts, runs the release function and stops the timer, and later ones return the same result.
  // An error means that the deadline passed first, so the connection is already shut.
  base::Status done() {
    std::call_once(once, [&] {
      leave();
      if (release) release();
      if (timer != 0) base::StopTimer(timer);
      if (expired->load()) err = std::unexpected(ErrHandshakeDeadline);
    });
    return err;
  }
  // After the deadline a blocked read fails with some error about a closed socket. Putting
  // ErrHandshakeDeadline in front names the real cause.
  base::Error failed(const base::Error& e) const { return expired->load() ? joined(ErrHandshakeDeadline, e) : e; }
};

// Takes a place in the global count, then in the peer's count, then asks the AdmitConnection hook,
// then starts the deadline. A failure at any stage gives back the places taken before it, so the
// caller only has to close the connection.
base::Result<std::shared_ptr<Server::PendingConn>> Server::admit(const std::shared_ptr<stream::NetConn>& conn) {
  // Counting first and comparing afterwards means that two threads cannot both take the last
  // place. With a limit of 4096, the connection that raises the count to 4097 takes itself off
  // again.
  int64_t n = pending_.fetch_add(1) + 1;
  if (MaxPendingConnections > 0 && n > MaxPendingConnections) {
    pending_.fetch_sub(1);
    return std::unexpected(ErrTooManyPending);
  }
  auto pc = std::make_shared<PendingConn>();
  pc->s = this;
  if (MaxPendingPerPeer > 0 && !conn->RemoteAddr().empty()) {
    std::string_view host = peerHost(conn->RemoteAddr());
    std::lock_guard lock(peersMu_);
    auto it = pendingByPeer_.find(host);
    if (it == pendingByPeer_.end()) {
      it = pendingByPeer_.emplace(std::string(host), 0).first;
    } else if (it->second >= MaxPendingPerPeer) {
      pending_.fetch_sub(1);
      return std::unexpected(ErrTooManyPendingFromPeer);
    }
    it->second++;
    // Set only after the peer's count was raised: leave() reads it to know whether there is a
    // place to give back.
    pc->peer = it->first;
  }
  if (AdmitConnection) {
    auto r = AdmitConnection(*conn);
    if (!r) {
      pc->leave();
      return std::unexpected(joined(ErrNotAdmitted, r.error()));
    }
    pc->release = std::move(*r);
  }
  if (HandshakeDeadline > std::chrono::nanoseconds::zero()) {
    auto expired = pc->expired;
    // Shuts the socket down; the blocked thread then fails and closes it.
    pc->timer = base::StartTimerAfter(HandshakeDeadline, [expired, conn] {
      // The flag must be set before the close. The thread that the close wakes asks for it at
      // once, to tell a deadline from a peer that hung up.
      expired->store(true);
      (void)conn->Close();
    });
  }
  return pc;
}

base::Status Server::ServeConn(const base::ContextPtr& ctx, std::shared_ptr<stream::NetConn> conn) {
  auto pc = admit(conn);
  if (!pc) {
    (void)conn->Close();
    refusals_->refused(*conn, pc.error(), pending_.load(), MaxPendingPerPeer);
    return std::unexpected(pc.error());
  }
  // Kept because serveAdmitted takes the other pointer, and reached is read after it returns. The
  // address is copied for the same reason, as conn is moved away.
  std::shared_ptr<PendingConn> held = *pc;
  const std::string remote = conn->RemoteAddr();
  base::Status st = serveAdmitted(ctx, std::move(conn), std::move(*pc));
  if (!st && !held->reached.load()) refusals_->unreached(remote, st.error());
  return st;
}

base::Status Server::serveAdmitted(const base::ContextPtr& parent, std::shared_ptr<stream::NetConn> conn,
                                   std::shared_ptr<PendingConn> pc) {
  // The handler gets a context of its own, cancelled on return, so that work it started under this
  // context does not outlive the connection.
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  struct CancelOnExit {
    base::CancelFunc& c;
    ~CancelOnExit() { c(); }
  } cancelOnExit{cancel};
  // Gives the places back on each way out, including an exception. On paths that already called
  // done() this has no further effect.
  struct DoneOnExit {
    PendingConn& pc;
    ~DoneOnExit() { (void)pc.done(); }
  } doneOnExit{*pc};

  auto st = std::make_shared<stream::Stream>(conn);
  st->SetPeerAddr(conn->RemoteAddr());
  auto first = message::Message::NewMessageFromStream(st.get());
  auto cmd = first.GetInt(ctx);
  if (!cmd) {
    (void)conn->Close();
    return std::unexpected(pc->failed(base::Error::Wrap("tolvan/server: failed to read command", cmd.error())));
  }
  // The first integer decides the path: an authentication request leads to a handshake, and any
  // other number must have a raw handler.
  if (*cmd == commands::CMD_AUTHENTICATE) return authenticatedPath(ctx, conn, st, first, *pc);
  return rawPath(ctx, conn, st, first, *cmd, *pc);
}

base::Status Server::rawPath(const base::ContextPtr& ctx, const std::shared_ptr<stream::NetConn>& conn,
                             const std::shared_ptr<stream::Stream>& st, message::Message& first, int64_t command,
                             PendingConn& pc) {
  auto reg = lookup(command);
  if (!reg || !reg->raw) {
    (void)conn->Close();
    return std::unexpected(base::Errorf("tolvan/server: no raw handler for command {} ({})", command,
                                        commands::GetCommandName(command)));
  }
  // The deadline is meant for the time before the handler, so it is ended here and a long-running
  // handler is not cut off by it. If it has fired already, the socket is closed and the handler is
  // not started.
  if (auto d = pc.done(); !d) {
    (void)conn->Close();
    return d;
  }
  pc.reached.store(true);
  TracedCommand tc;
  tc.Command = command;
  tc.Peer = conn->RemoteAddr();
  tc.Raw = true;
  auto [tctx, trace] = startTrace(ctx, st.get(), tc);
  Conn c;
  c.Stream = st;
  c.Command = command;
  // The message whose first integer was the command; the handler reads on from there. It lives in
  // serveAdmitted, so a handler that keeps the connection open must not keep this pointer.
  c.Message = &first;
  c.RemoteAddr = conn->RemoteAddr();
  c.trace_ = trace;
  base::Status r = reg->fn(tctx, c);
  // With ErrKeptOpen the handler says it has taken over the stream. That is a success, and the
  // connection must not be closed here; the shared pointers the handler kept decide how long it
  // lives.
  if (!r && base::Is(r.error(), ErrKeptOpen)) {
    c.trace_.done(tctx, {}, false, true, false, false);
    return {};
  }
  c.trace_.done(tctx, r, isRefusal(r), false, false, false);
  if (!r) logHandlerFailure(command, tc.Peer, r.error());
  (void)conn->Close();
  return r;
}

base::Status Server::answerSessionCommand(const base::ContextPtr& ctx, stream::Stream& st, int64_t requested,
                                          const SecurityNegotiation& neg, const std::string& peer) {
  int64_t check = requested;
  if (isSessionCommand(requested) && neg.ClientConfig) check = neg.ClientConfig->AuthCommand;
  if (auto r = commandRefusal(check, peer, &neg)) return std::unexpected(*r);
  // CMD_AUTHENTICATE gets no message of its own here, as the handshake has told the client enough.
  // CMD_SEC_QUERY asks a question and so gets a record as its answer.
  if (requested == commands::CMD_AUTHENTICATE) return {};
  auto m = message::Message::NewMessageForStream(&st);
  auto reply = rovel::Rovel::New();
  reply->InsertAttrBool("AuthorizationSucceeded", true);
  if (auto s = message::PutRovel(m, ctx, *reply); !s) {
    return std::unexpected(base::Error::Wrap("tolvan/server: send CMD_SEC_QUERY reply", s.error()));
  }
  if (auto s = m.FinishMessage(ctx); !s) {
    return std::unexpected(base::Error::Wrap("tolvan/server: send CMD_SEC_QUERY reply", s.error()));
  }
  return {};
}

// Runs the handshake, then serves commands in a loop over the same session for as long as handlers
// ask to keep the connection. A session command ends after its answer. Each way out of this method
// closes the connection except ErrKeptOpen, which leaves it to the handler.
base::Status Server::authenticatedPath(const base::ContextPtr& ctx, const std::shared_ptr<stream::NetConn>& conn,
                                       const std::shared_ptr<stream::Stream>& st, message::Message& first,
                                       PendingConn& pc) {
  if (!SecurityConfig) {
    (void)conn->Close();
    return std::unexpected(base::Error::New("tolvan/server: authenticated command received but no SecurityConfig set"));
  }
  std::string peer = conn->RemoteAddr();
  security::Authenticator auth(*SecurityConfig, st.get());
  if (SecurityConfigForCommand) {
    auth.ServerConfigForCommand = [this](int64_t c) -> std::optional<security::SecurityConfig> {
      auto cfg = SecurityConfigForCommand(c);
      if (!cfg) return std::nullopt;
      // The shared config must not be changed, so the copy is filled in. Callbacks left unset
      // would lose the command list and the permission levels, and without the server's cache a
      // session could not be resumed later.
      security::SecurityConfig copy = *cfg;
      if (!copy.PostAuthPolicy) copy.PostAuthPolicy = SecurityConfig->PostAuthPolicy;
      if (!copy.CommandPerms) copy.CommandPerms = SecurityConfig->CommandPerms;
      if (!copy.Cache) copy.Cache = SecurityConfig->Cache;
      return copy;
    };
  }
  // Refuses a command while the handshake is still running, so the client can be told of it there.
  // peer is captured by value, as the function object is not tied to this scope.
  auth.AuthorizeCommand = [this, peer](const SecurityNegotiation& n) -> base::Status {
    int64_t c = n.ClientConfig ? n.ClientConfig->Command : 0;
    if (isSessionCommand(c) && n.ClientConfig) c = n.ClientConfig->AuthCommand;
    if (auto r = commandRefusal(c, peer, &n)) return std::unexpected(*r);
    return {};
  };
  auth.WantTraceContext = static_cast<bool>(TraceCommand);
  auto negr = auth.ServerHandshakeWithMessage(ctx, first, commands::CMD_AUTHENTICATE);
  if (!negr) {
    (void)conn->Close();
    // The handshake itself worked and the command was turned down, so the inner refusal is
    // returned as it is, without the "handshake failed" text, and isRefusal still recognizes it.
    if (const auto* cr = base::As<security::CommandRefusedError>(negr.error())) {
      if (TraceCommand && cr->Negotiation) traceHandshakeRefusal(ctx, st.get(), peer, *cr->Negotiation, cr->Err);
      return std::unexpected(cr->Err);
    }
    return std::unexpected(pc.failed(base::Error::Wrap("tolvan/server: handshake failed", negr.error())));
  }
  if (auto d = pc.done(); !d) {
    (void)conn->Close();
    return d;
  }
  pc.reached.store(true);
  auto neg = std::make_shared<SecurityNegotiation>(std::move(*negr));
  int64_t requested = neg->ClientConfig ? neg->ClientConfig->Command : 0;
  // From here on the name is seen by handlers and by the trace hook, so one that was not
  // authenticated is removed.
  if (!neg->Authentication) neg->User.clear();
  bool trusted = TraceCommand ? traceTrusted(*neg) : false;

  auto traced = [&](int64_t command, bool followOn, int64_t seq) {
    TracedCommand tc;
    tc.Command = command;
    tc.Peer = peer;
    tc.FollowOn = followOn;
    tc.Sequence = seq;
    tc.Negotiation = neg;
    tc.Trace = neg->Trace;
    tc.Trusted = trusted;
    return tc;
  };

  if (isSessionCommand(requested)) {
    auto [tctx, trace] = startTrace(ctx, st.get(), traced(requested, false, 0));
    base::Status r = answerSessionCommand(tctx, *st, requested, *neg, peer);
    trace.done(tctx, r, isRefusal(r), false, false, false);
    (void)conn->Close();
    return r;
  }

  int64_t command = requested;
  // Declared outside the loop because the handler of a follow-on command reads from it through
  // Conn::Message. It is replaced only after that handler has returned.
  std::optional<message::Message> next;
  for (int64_t seq = 0;; seq++) {
    auto [tctx, trace] = startTrace(ctx, st.get(), traced(command, seq > 0, seq));
    // Repeated for each command, since a follow-on one has had no handshake to check it: a session
    // opened for a harmless command must not reach one that its user may not run.
    if (auto r = commandRefusal(command, peer, neg.get())) {
      trace.done(tctx, std::unexpected(*r), true, false, false, false);
      (void)conn->Close();
      return std::unexpected(*r);
    }
    auto reg = lookup(command);
    if (!reg) {
      (void)conn->Close();
      return std::unexpected(base::Errorf("tolvan/server: command {} is no longer registered", command));
    }
    Conn c;
    c.Stream = st;
    c.Command = command;
    c.Negotiation = neg;
    // Null for the first command, whose handler begins with a message of its own. For a follow-on
    // command it is the message that the command number was read from.
    c.Message = next ? &*next : nullptr;
    c.RemoteAddr = peer;
    c.trace_ = trace;
    base::Status r = reg->fn(tctx, c);
    if (!r && base::Is(r.error(), ErrKeptOpen)) {
      c.trace_.done(tctx, {}, false, true, false, false);
      return {};
    }
    // The connection stays open only if the handler both succeeded and asked for it; after an
    // error the position in the stream is unknown.
    bool keep = r.has_value() && c.keepAlive_;
    c.trace_.done(tctx, r, isRefusal(r), false, keep, false);
    if (!r) {
      logHandlerFailure(command, peer, r.error());
      (void)conn->Close();
      return r;
    }
    if (!keep) {
      (void)conn->Close();
      return {};
    }
    next.emplace(message::Message::NewMessageFromStream(st.get()));
    auto n = next->GetInt(ctx);
    // A client that has no further command simply hangs up, so a failed read at this point is the
    // normal end and not an error.
    if (!n) {
      (void)conn->Close();
      return {};
    }
    command = *n;
  }
}

// ---- Connections awaiting their first message ----

namespace {

// A peer that has sent this much is served even before its first message is
// whole; the client's first message (the command and its policy record) fits
// in one frame of the message encoder.
constexpr size_t kFirstMessageWindow = message::kFlushPoint + stream::kFrameHeadLength;

// Whether b, the first bytes of a connection, holds a whole message, or a
// frame head the stream refuses (the connection's thread then fails at once);
// when it does not, *need is the byte count at which the answer can change.
bool firstMessageArrived(std::string_view b, size_t* need) {
  // at walks over whole frames. Each head is one flag byte followed by a four-byte length, high
  // byte first: 0, 0, 0, 1, 4 is a frame of 260 bytes that does not end its message. If only 100
  // of those have come, need becomes at + kFrameHeadLength + 260.
  size_t at = 0;
  for (;;) {
    if (b.size() - at < stream::kFrameHeadLength) {
      *need = at + stream::kFrameHeadLength;
      return false;
    }
    auto u = reinterpret_cast<const uint8_t*>(b.data() + at);
    uint32_t len = (uint32_t{u[1]} << 24) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 8) | u[4];
    if (len > stream::kMaxFrameLength || u[0] > 10) return true;
    if (b.size() - at - stream::kFrameHeadLength < len) {
      *need = at + stream::kFrameHeadLength + len;
      return false;
    }
    // A flag other than 0 marks the last frame, so the message is whole. Otherwise the walk goes
    // on behind this frame's content.
    if (u[0] != 0) return true;
    at += stream::kFrameHeadLength + len;
  }
}

}  // namespace

// Holds the connections one Serve call admitted until a whole first message
// (or a window's worth of bytes) has arrived, so that a peer that sends
// nothing, or trickles, costs a registration here instead of a thread. It
// only peeks: the bytes stay in the socket, and the connection's thread reads
// them as if it had waited for them itself. The handshake deadline closes a
// held connection as it would a blocked read; the poller then lets it go.
class Server::Poller {
 public:
  Poller(Server& s, base::ContextPtr ctx) : s_(s), ctx_(std::move(ctx)), window_(new char[kFirstMessageWindow]) {}
  ~Poller() {
    if (ep_ >= 0) ::close(ep_);
    if (wake_ >= 0) ::close(wake_);
  }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  base::Status open() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return std::unexpected(base::Errorf("epoll_create1: {}", std::strerror(errno)));
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return std::unexpected(base::Errorf("eventfd: {}", std::strerror(errno)));
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Id 0 stands for the eventfd; connection ids start at 1. The eventfd is registered
    // level-triggered, so it has to be read after each wake or epoll_wait would return at once
    // again and again.
    ev.data.u64 = kWakeId;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
      return std::unexpected(base::Errorf("epoll_ctl: {}", std::strerror(errno)));
    }
    return {};
  }

  // Holds a connection (counted in the server's active_) until it is ready
  // or gone; false when the poller takes no more, and the caller serves it.
  bool add(const std::shared_ptr<stream::NetConn>& conn, const std::shared_ptr<PendingConn>& pc) {
    std::lock_guard lock(mu_);
    if (!taking_) return false;
    // Ids are counted up and not reused, unlike descriptors. An event still waiting in a batch for
    // a connection that was let go finds no entry and cannot hit a newer connection.
    uint64_t id = nextId_++;
    held_.emplace(id, Held{conn, pc});
    // Edge-triggered: bytes that stay unread must not wake the poller again.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    // The entry is in held_ before the descriptor is registered, since bytes that have already
    // arrived cause an event at once. On failure the entry is taken out again, and the connection
    // stays with the caller.
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, conn->fd(), &ev) != 0) {
      held_.erase(id);
      return false;
    }
    return true;
  }

  // Serve has returned: the poller ends once it holds no connection.
  void finishTaking() {
    std::lock_guard lock(mu_);
    taking_ = false;
    wake();
  }

  // The poller thread's loop. It ends when the context is done, when epoll fails, or when Serve
  // has returned and nothing is held. What it still holds at that point is closed.
  void run() {
    // epoll_wait has no timeout, so a cancelled context must wake it through the eventfd.
    auto cb = ctx_->AddCallback([this] { wake(); });
    std::array<epoll_event, 64> events;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (ctx_->Done() || (!taking_ && held_.empty())) break;
      }
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        base::LogError("tolvan/server: connection poller failed; closing the connections it held",
                       {{"error", std::strerror(errno)}, {"destination", "tolvan"}});
        break;
      }
      for (int i = 0; i < n; i++) event(events[i]);
    }
    ctx_->RemoveCallback(cb);
    std::unordered_map<uint64_t, Held> left;
    {
      std::lock_guard lock(mu_);
      // Cleared in the same locked step that empties held_. An add() that comes later returns
      // false and its connection gets a thread at once; otherwise it would sit in a poller that no
      // longer runs.
      taking_ = false;
      left.swap(held_);
    }
    for (auto& [id, h] : left) drop(h);
  }

 private:
  static constexpr uint64_t kWakeId = 0;
  // A first message of many tiny frames makes every peek progress by a few
  // bytes; past this many peeks its connection is handed to a thread.
  static constexpr int kMaxPeeks = 64;
  struct Held {
    std::shared_ptr<stream::NetConn> conn;
    std::shared_ptr<PendingConn> pc;
    size_t need = stream::kFrameHeadLength;  // bytes before a peek can tell more
    int peeks = 0;
  };
  enum class State { kWaiting, kReady, kGone };

  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Decides about one connection. It works on a copy of the entry so that the ioctl and the peek
  // run without mu_, and Serve can go on adding connections. If the connection must wait, need and
  // peeks are written back.
  void event(const epoll_event& ev) {
    if (ev.data.u64 == kWakeId) {
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
      return;
    }
    Held h;
    {
      std::lock_guard lock(mu_);
      auto it = held_.find(ev.data.u64);
      if (it == held_.end()) return;
      h = it->second;
    }
    State st = state(h, ev.events);
    if (st == State::kWaiting) {
      std::lock_guard lock(mu_);
      auto it = held_.find(ev.data.u64);
      if (it != held_.end()) {
        it->second.need = h.need;
        it->second.peeks = h.peeks;
      }
      return;
    }
    {
      // The entry goes first and then the epoll registration, both before the connection is handed
      // on, so the poller has no more to do with a socket that another thread reads from.
      std::lock_guard lock(mu_);
      held_.erase(ev.data.u64);
    }
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, h.conn->fd(), nullptr);
    if (st == State::kReady) {
      s_.serveInThread(ctx_, std::move(h.conn), std::move(h.pc));
    } else {
      drop(h);
    }
  }

  // Peeks only once enough bytes are buffered to tell more (FIONREAD is
  // cheap), so that a peer trickling bytes costs no copying of what it sent.
  State state(Held& h, uint32_t events) {
    stream::NetConn& conn = *h.conn;
    if (conn.closed()) return State::kGone;  // the deadline closed it
    if (conn.Buffered() > 0) return State::kReady;
    // After a hang-up no further bytes come, and edge-triggering gives no further event for them,
    // so the state has to be settled now: the shortcut below is skipped and the bytes are looked
    // at.
    const bool hungUp = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    int avail = 0;
    // The second bound is for a frame larger than the window: its need may be more than the window
    // holds, and a full window is enough to be ready. On hold are only connections below both
    // bounds.
    if (!hungUp && ::ioctl(conn.fd(), FIONREAD, &avail) == 0 && static_cast<size_t>(avail) < h.need &&
        static_cast<size_t>(avail) < kFirstMessageWindow) {
      return State::kWaiting;
    }
    for (;;) {
      ssize_t n = ::recv(conn.fd(), window_.get(), kFirstMessageWindow, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        auto got = static_cast<size_t>(n);
        // A full window counts as ready whether or not the message is whole, because a longer peek
        // would not fit. The connection's own thread then waits for the rest, under the same
        // deadline.
        if (got == kFirstMessageWindow || firstMessageArrived({window_.get(), got}, &h.need)) return State::kReady;
        if (++h.peeks >= kMaxPeeks) return State::kReady;
        break;
      }
      if (n == 0) return State::kGone;  // closed before its first byte
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return State::kGone;
      break;
    }
    // A peer that stopped sending short of its first message never completes it.
    return hungUp ? State::kGone : State::kWaiting;
  }

  // Undoes what Serve did for a connection that gets no thread. active_ is lowered last, so that
  // whoever WaitIdle wakes finds the pending counts already settled.
  void drop(Held& h) {
    (void)h.conn->Close();
    (void)h.pc->done();
    s_.connectionEnded();
  }

  Server& s_;
  base::ContextPtr ctx_;
  int ep_ = -1, wake_ = -1;
  std::mutex mu_;  // guards held_, nextId_ and taking_
  std::unordered_map<uint64_t, Held> held_;
  uint64_t nextId_ = kWakeId + 1;
  bool taking_ = true;
  std::unique_ptr<char[]> window_;  // the poller thread's, for peeking
};

// ---- Accept loop ----

void Server::runConnection(const base::ContextPtr& ctx, std::shared_ptr<stream::NetConn> conn,
                           std::shared_ptr<PendingConn> pc) {
  std::string remote = conn->RemoteAddr();
  // An exception that leaves a std::thread's function ends the whole process, so it is caught and
  // costs this one connection only. conn is passed on as a copy so that it is still here to be
  // closed; the pending places were given back as the stack unwound.
  try {
    std::shared_ptr<PendingConn> held = pc;
    base::Status st = serveAdmitted(ctx, conn, std::move(pc));
    // The client sees only a closed connection: the reason is said here.
    if (!st && !held->reached.load()) refusals_->unreached(remote, st.error());
  } catch (const std::exception& e) {
    base::LogError("tolvan/server: panic in connection handler; recovered",
                   {{"panic", e.what()}, {"remote", remote}, {"stack", "(not kept)"}, {"destination", "tolvan"}});
    (void)conn->Close();
  } catch (...) {
    base::LogError("tolvan/server: panic in connection handler; recovered",
                   {{"panic", "unknown exception"}, {"remote", remote}, {"stack", "(not kept)"},
                    {"destination", "tolvan"}});
    (void)conn->Close();
  }
}

// Takes over a connection that is counted in active_. If no thread can be started, it does by hand
// what the thread would have done at its end, so that the counts come out even.
void Server::serveInThread(const base::ContextPtr& ctx, std::shared_ptr<stream::NetConn> conn,
                           std::shared_ptr<PendingConn> pc) {
  if (startThread(ThreadKind::kConnection, [this, ctx, conn, pc] { runConnection(ctx, conn, pc); })) return;
  base::LogError("tolvan/server: cannot start a connection thread; closing the connection",
                 {{"remote", conn->RemoteAddr()}, {"destination", "tolvan"}});
  (void)conn->Close();
  (void)pc->done();
  connectionEnded();
}

// Runs until the context is cancelled or the listener is closed, and returns that as its error;
// other accept errors are retried. Connections it accepted may still be running when it returns,
// and WaitIdle waits for them.
base::Status Server::Serve(const base::ContextPtr& ctx, stream::NetListener& listener) {
  // Accept does not watch the context, so cancelling closes the listener to make it return. The
  // callback refers to the listener and is removed on the way out, as the listener may not live
  // longer than this call.
  auto cb = ctx->AddCallback([&listener] { listener.Close(); });
  struct Remove {
    const base::ContextPtr& ctx;
    base::Context::CallbackId id;
    ~Remove() { ctx->RemoveCallback(id); }
  } remove{ctx, cb};
  // Shared with the poller's thread, which can go on after Serve has returned while connections
  // are still held.
  auto poller = std::make_shared<Poller>(*this, ctx);
  if (auto s = poller->open(); !s || !startThread(ThreadKind::kPoller, [poller] { poller->run(); })) {
    base::LogError("tolvan/server: no connection poller; every connection gets a thread from its start",
                   {{"error", s ? "cannot start a thread" : s.error().message()}, {"destination", "tolvan"}});
    poller.reset();
  }
  // Declared after poller and so destroyed before it, which keeps the plain pointer valid for the
  // call.
  struct FinishTaking {
    Poller* p;
    ~FinishTaking() {
      if (p) p->finishTaking();
    }
  } finishTaking{poller.get()};
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto c = listener.Accept();
    if (!c) {
      if (auto e = ctx->Err()) return std::unexpected(*e);
      if (base::Is(c.error(), stream::ErrClosed)) return std::unexpected(c.error());
      // The wait doubles from 5 ms to 10, 20 and so on up to 640, then stays at 1000. This keeps a
      // lasting error, such as running out of descriptors, from turning the loop into a busy one;
      // one successful accept sets it back to 0.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      base::LogError("tolvan/server: accept failed; retrying", {{"error", c.error().message()},
                                                                 {"retry_in", base::FormatDuration(delay)},
                                                                 {"destination", "tolvan"}});
      if (ctx->WaitFor(delay)) return std::unexpected(*ctx->Err());
      continue;
    }
    delay = std::chrono::milliseconds(0);
    std::shared_ptr<stream::NetConn> conn = std::move(*c);
    (void)KeepAlive.Apply(*conn);
    auto pc = admit(conn);
    if (!pc) {
      (void)conn->Close();
      refusals_->refused(*conn, pc.error(), pending_.load(), MaxPendingPerPeer);
      continue;
    }
    {
      std::lock_guard lock(threadsMu_);
      // Raised before the connection is handed on, since the poller or the thread may finish with
      // it, and lower the count, at any time after that.
      active_++;
    }
    // If the poller took the connection, it now has its own references and this loop is done with
    // it. Without a poller, or after a refusal by it, the connection gets a thread now and waits
    // for its first message there.
    if (poller && poller->add(conn, *pc)) continue;
    serveInThread(ctx, std::move(conn), std::move(*pc));
  }
}

}  // namespace tolvan::server
