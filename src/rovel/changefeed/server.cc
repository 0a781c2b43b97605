/*
 * Runs an HTTP listener that serves a change feed and, once a period, turns subscriber
 * acknowledgements into archive collection floors. startChangeFeed reads the settings, ties
 * archive retention to the age attribute, builds the registry and handler, binds the port and then
 * starts three threads. One serves, one waits for the context to end and stops the server, and one
 * runs changeFeedFloorPass. The handler and the floor thread share the registry. Ending the
 * context is the signal that shuts everything down: Stop sends it and joins the threads before
 * Impl is freed.
 */
#include "rovel/changefeed/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include "base/http_guard.h"
#include "base/log.h"
#include "rovel/collections/shard/options.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"

namespace rovel::changefeed {
namespace {

// Threads beyond the admitted connections, for the quick refusals of the
// ones past a cap.
constexpr std::size_t kRefusalThreads = 64;

// Serves each connection on a thread of its own: a subscription holds its
// connection for as long as the consumer follows, so a fixed pool would let
// a few subscribers starve every acknowledgement. The guard admits at most
// its connection cap; the accept loop waits beyond max threads.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  // startChangeFeed passes the connection cap plus kRefusalThreads, so 256 + 64 = 320 with the
  // default cap.
  explicit ThreadPerConnection(std::size_t max) : max_(max) {}
  ~ThreadPerConnection() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ < max_; });
    // A thread cannot join itself, so each new connection collects the ones that have finished
    // since. Without this the list would grow until shutdown.
    reapLocked();
    ++running_;
    // List iterators stay valid while other entries come and go, so the thread can keep hold of
    // its own entry.
    auto it = threads_.emplace(threads_.end());
    // mu_ stays locked until the handle is stored in the entry. Even a very short fn therefore
    // cannot set done, and be reaped, before th holds the thread to join.
    it->th = std::thread([this, it, fn = std::move(fn)] {
      fn();
      std::lock_guard l(mu_);
      it->done = true;
      --running_;
      // enqueue and shutdown wait on the same variable for different conditions, so waking a
      // single waiter could pick the wrong one.
      cv_.notify_all();
    });
  }

  // Waits for running connections but does not interrupt them. A second call, such as the
  // destructor's, finds an empty list and returns at once.
  void shutdown() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
    for (Worker& w : threads_) {
      if (w.th.joinable()) w.th.join();
    }
    threads_.clear();
  }

 private:
  struct Worker {
    std::thread th;
    bool done = false;
  };
  // The caller holds mu_. Joining under the lock cannot deadlock, because done is seen only after
  // its thread has released mu_ for the last time.
  void reapLocked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done) {
        it->th.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::size_t max_;
  std::mutex mu_;  // guards threads_ and running_
  std::condition_variable cv_;
  std::list<Worker> threads_;
  // Connections still being served. threads_ can be longer, since finished threads stay in it
  // until they are joined.
  std::size_t running_ = 0;
};

std::string boolText(bool b) { return b ? "true" : "false"; }

// host and port of "host:port" or "[v6]:port".
bool splitHostPort(std::string_view addr, std::string& host, int& port) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080", and the
  // brackets are removed below.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  const std::string_view p = addr.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int v = 0;
  // from_chars stops at the first character that is not a digit but accepts a minus sign. The end
  // check refuses "80x", and the range check refuses "-1" and "70000".
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v < 0 || v > 65535) {
    return false;
  }
  // ":8080" has an empty host and listens on every IPv4 interface. The outputs are written only on
  // success.
  host = h.empty() ? "0.0.0.0" : std::string(h);
  port = v;
  return true;
}

// Puts back the brackets that splitHostPort removed, so that the port of an IPv6 address stays
// distinguishable.
std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

base::Status writeAddressFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(base::Error::New("open " + path + ": " + std::strerror(errno)));
  std::string_view rest = text;
  // write may take only part of the text, so the loop drops what was written and goes on with the
  // rest.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may change errno, so the write's error is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::Error::New("write " + path + ": " + std::strerror(err)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) {
    return std::unexpected(base::Error::New("close " + path + ": " + std::strerror(errno)));
  }
  return {};
}

}  // namespace

std::int64_t ConfigInt(const ConfigLookup& config, std::string_view key) {
  if (!config) return 0;
  const std::string text = config(key);
  std::int64_t v = 0;
  // The whole text must be one number in range: "10s", " 10" and a value past 64 bits all give 0,
  // while "-3" gives -3. The age and lease settings are therefore tested for > 0 where they are
  // used.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

bool bearerMatches(std::string_view header, std::string_view token) {
  // Without this test an unset token would accept the header "Bearer " with nothing after it.
  if (token.empty()) return false;
  const std::string expected = "Bearer " + std::string(token);
  if (header.size() != expected.size()) return false;
  // Differences are gathered with OR, so a later equal byte cannot clear an earlier mismatch.
  // Returning early from the loop would let the time show where the first mismatch is.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < header.size(); ++i) {
    diff |= static_cast<unsigned char>(header[i] ^ expected[i]);
  }
  return diff == 0;
}

GrantAuthorizer changeFeedAuthorizer(std::string privilegedToken, std::string token) {
  return [privilegedToken = std::move(privilegedToken),
          token = std::move(token)](const httplib::Request& req) -> std::pair<Grant, bool> {
    const std::string header = req.get_header_value("Authorization");
    Grant g{req.get_param_value("src"), req.get_param_value("subscriber"), false};
    // Both comparisons run whatever the first gives.
    const bool privileged = bearerMatches(header, privilegedToken);
    const bool plain = bearerMatches(header, token);
    if (privileged) {
      g.Privileged = true;
      return {std::move(g), true};
    }
    if (plain) return {std::move(g), true};
    return {Grant{}, false};
  };
}

base::Result<std::shared_ptr<Handler>> changeFeedHandler(db::Catalog* catalog, std::string token,
                                                         std::string privilegedToken,
                                                         std::shared_ptr<Registry> registry,
                                                         std::string ageAttr,
                                                         base::ContextPtr ctx,
                                                         std::chrono::nanoseconds heartbeat) {
  // The authorizer checks the privileged token first, so equal tokens would make every ordinary
  // caller privileged. Two empty tokens are no conflict. The comparison has to come before the
  // moves below.
  if (!privilegedToken.empty() && privilegedToken == token) {
    return std::unexpected(base::Error::New(
        "change feed: VELMARDB_CHANGEFEED_PRIVILEGED_TOKEN must differ from "
        "VELMARDB_CHANGEFEED_TOKEN"));
  }
  ServerOptions o;
  if (!token.empty() || !privilegedToken.empty()) {
    o.Authorize = changeFeedAuthorizer(std::move(privilegedToken), std::move(token));
  }
  o.Registry = std::move(registry);
  o.AgeAttr = std::move(ageAttr);
  o.Heartbeat = heartbeat;
  return Handler::New(catalog, std::move(o), std::move(ctx));
}

void changeFeedFloorPass(db::Catalog* catalog, Registry& registry, std::string_view ageAttr,
                         bool setFloors, Clock::time_point now) {
  // Evicting first removes the entries whose lease has run out, so they count neither in the floor
  // nor in the logged number.
  registry.Evict(now);
  for (const std::string& name : catalog->ArchiveTables()) {
    // The floor is in milliseconds. The log drops the fraction, so 5500 is logged as 5 while the
    // archive gets 5.5. The log line appears even when no floor is enforced.
    const auto [floor, held] = registry.Floor(name, now);
    if (held) {
      base::LogInfo("change-feed GC floor",
                    {{"table", name},
                     {"floor_unix", std::to_string(floor / 1000)},
                     {"subscribers", std::to_string(registry.Subscribers(name, now).size())}});
    }
    if (ageAttr.empty()) continue;
    auto [arch, ok] = catalog->ArchiveTable(name);
    if (!ok) continue;
    // Writing 0 is deliberate: skipping the call would leave an earlier pass's floor in place
    // after the last subscriber has expired.
    arch->SetGCFloor(setFloors && held ? static_cast<double>(floor) / 1000.0 : 0.0);
  }
}

struct ChangeFeed::Impl {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::unique_ptr<base::GuardedHttpServer> http;
  std::thread serving;
  std::thread closer;
  std::thread floor;
  // Set once the listener has returned; the closer thread repeats its stop calls until it sees
  // this.
  std::atomic<bool> servingDone{false};
  std::once_flag stopOnce;
};

ChangeFeed::ChangeFeed(std::unique_ptr<Impl> impl, std::string addr,
                       std::shared_ptr<Registry> registry)
    : impl_(std::move(impl)), addr_(std::move(addr)), registry_(std::move(registry)) {}

ChangeFeed::~ChangeFeed() { Stop(); }

void ChangeFeed::Stop() {
  // A concurrent caller waits here until the first has joined all the threads, and a later one
  // returns at once.
  std::call_once(impl_->stopOnce, [&] {
    impl_->cancel();
    // The cancel wakes the closer and floor threads, and the closer in turn ends serving, so no
    // join waits on a thread that was not told to end.
    for (std::thread* t : {&impl_->closer, &impl_->floor, &impl_->serving}) {
      if (t->joinable()) t->join();
    }
  });
}

base::Result<std::unique_ptr<ChangeFeed>> startChangeFeed(base::ContextPtr ctx,
                                                          const ChangeFeedOptions& options) {
  const auto get = [&](std::string_view key) {
    return options.Config ? options.Config(key) : std::string();
  };
  const std::string addr = get(kAddressKey);
  if (addr.empty()) return std::unique_ptr<ChangeFeed>();
  const std::string token = get(kTokenKey);
  const std::string privilegedToken = get(kPrivilegedTokenKey);
  const std::string ageAttr = get(kAgeAttrKey);
  db::Catalog* catalog = options.Catalog;

  if (!ageAttr.empty()) {
    const std::int64_t minAge = ConfigInt(options.Config, kMinAgeKey);
    for (const std::string& name : catalog->ArchiveTables()) {
      auto [arch, ok] = catalog->ArchiveTable(name);
      if (!ok) continue;
      collections::Retention r = arch->Retention();
      bool changed = false;
      if (r.MinAgeAttr != ageAttr) {
        r.MinAgeAttr = ageAttr;
        changed = true;
      }
      // A minimum age of 0 or less leaves each archive's own setting as it is.
      if (minAge > 0) {
        // The cap is 9223372036 seconds, the most whole seconds a signed 64-bit count of
        // nanoseconds can hold, so a huge setting is cut down instead of overflowing.
        constexpr std::int64_t kMaxSeconds =
            std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
        const collections::Duration d =
            std::chrono::seconds(std::min(minAge, kMaxSeconds));
        if (r.MinAge != d) {
          r.MinAge = d;
          changed = true;
        }
      }
      if (!changed) continue;
      if (auto st = arch->SetRetention(r); !st) {
        base::LogWarn("change feed: could not couple archive retention to age attr",
                      {{"table", name}, {"age_attr", ageAttr}, {"err", st.error().message()}});
      }
    }
  } else {
    base::LogWarn("change feed: GC floor enforcement disabled; set VELMARDB_CHANGEFEED_AGE_ATTR to enable",
                  {{"addr", addr}});
  }

  const std::int64_t leaseSeconds = ConfigInt(options.Config, kLeaseKey);
  Clock::duration lease{};
  if (leaseSeconds > 0) {
    lease = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(
        std::min<std::int64_t>(leaseSeconds, std::numeric_limits<std::int64_t>::max() / 1'000'000'000)));
  }
  auto registry = std::make_shared<MemRegistry>(lease, ConfigInt(options.Config, kMaxSubscribersKey));

  auto impl = std::make_unique<ChangeFeed::Impl>();
  // A child context lets Stop end the feed without ending the caller's context, while the end of
  // the caller's context still reaches the feed.
  std::tie(impl->ctx, impl->cancel) = base::Context::WithCancel(ctx ? ctx : base::Context::Background());
  auto handler = changeFeedHandler(catalog, token, privilegedToken, registry, ageAttr, impl->ctx,
                                   options.Heartbeat);
  if (!handler) {
    impl->cancel();
    return std::unexpected(handler.error());
  }
  // Without a token anyone could acknowledge as any subscriber and let an
  // archive collect data no consumer has taken.
  const bool tokenSet = !token.empty() || !privilegedToken.empty();
  if (!tokenSet) {
    base::LogWarn(
        "change feed served WITHOUT a token (set VELMARDB_CHANGEFEED_TOKEN); every subscriber is "
        "unprivileged",
        {{"addr", addr}});
    base::LogWarn("change feed: without a token acknowledgements set no collection floor",
                  {{"addr", addr}});
  }

  // A consumer that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  base::HttpLimits def;
  def.MaxConnections = 256;
  def.MaxConnectionsPerPeer = 32;
  impl->http = std::make_unique<base::GuardedHttpServer>(base::ReadHttpLimits(
      [&](const std::string& k) { return get(k); }, "VELMARDB_CHANGEFEED", def,
      [&](const std::string& k, const std::string& v) {
        base::LogWarn("change feed: unparseable limit; using the default", {{"knob", k}, {"value", v}});
      }));
  // The server takes ownership of the returned queue. The cap is captured by value when the
  // factory is set.
  impl->http->new_task_queue = [n = impl->http->limits().MaxConnections] {
    return new ThreadPerConnection(static_cast<std::size_t>(n) + kRefusalThreads);
  };
  impl->http->set_payload_max_length(kMaxAckBody);
  // Each event is flushed as it is written; Nagle's algorithm would hold the
  // small writes back until the consumer's delayed acknowledgement.
  impl->http->set_tcp_nodelay(true);
  (*handler)->Mount(*impl->http);

  std::string host;
  int port = 0;
  bool listening = splitHostPort(addr, host, port);
  if (listening) {
    // Port 0 asks the system for a free port. The chosen number replaces it, so the address
    // reported later is one a client can connect to.
    if (port == 0) {
      port = impl->http->bind_to_any_port(host);
      listening = port > 0;
    } else {
      listening = impl->http->bind_to_port(host, port);
    }
  }
  if (!listening) {
    base::LogError("change feed: cannot listen", {{"addr", addr}, {"err", "cannot bind " + addr}});
    impl->cancel();
    return std::unique_ptr<ChangeFeed>();
  }
  const std::string actual = joinHostPort(host, port);

  // Written after the bind, when the real port is known. A failure here is logged and the feed
  // still runs.
  if (const std::string path = get(kAddressFileKey); !path.empty()) {
    if (auto st = writeAddressFile(path, actual + "\n"); !st) {
      base::LogWarn("change feed: could not write address file",
                    {{"path", path}, {"err", st.error().message()}});
    }
  }
  // Only whether each token is set goes to the log, not its text.
  base::LogInfo("serving change feed", {{"addr", actual},
                                        {"token", boolText(!token.empty())},
                                        {"privileged_token", boolText(!privilegedToken.empty())}});

  // The threads keep this raw pointer. It stays valid when the unique_ptr moves into ChangeFeed,
  // because the Impl object itself does not move.
  ChangeFeed::Impl* p = impl.get();
  p->serving = std::thread([p] {
    // The listener also returns on a normal stop, so an error is logged only while the context is
    // still alive.
    if (!p->http->listen_after_bind() && !p->ctx->Done()) {
      base::LogError("change feed listener stopped", {{"err", "listener failed"}});
    }
    p->servingDone = true;
  });
  p->closer = std::thread([p] {
    p->ctx->Wait();
    // A stop before the server has begun to run is not seen by it: repeat
    // until serving has ended.
    while (!p->servingDone) {
      p->http->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The wait comes before the work, so the first pass runs one full period after the start, 60 s
  // by default. The thread shares ownership of the registry but borrows the catalog, which must
  // outlive the feed.
  p->floor = std::thread([p, catalog, registry, ageAttr, tokenSet, period = options.FloorPeriod] {
    while (!p->ctx->WaitFor(period)) {
      changeFeedFloorPass(catalog, *registry, ageAttr, tokenSet, Clock::now());
    }
  });
  return std::make_unique<ChangeFeed>(std::move(impl), actual, registry);
}

}  // namespace rovel::changefeed
