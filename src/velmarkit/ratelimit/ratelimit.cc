/*
 * Limits query rates with token buckets, either refusing at once (Allow) or sleeping until a token
 * is due (Wait). A Manager picks a Limiter by daemon, and the Limiter charges its global bucket
 * first and then the user's. Buckets refill lazily, from the time elapsed since they were last
 * used, so no background thread runs. User buckets and daemon limiters are made on first use and
 * held by shared pointers, so a reset can drop them while a caller still waits on one.
 */
#include "velmarkit/ratelimit/ratelimit.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <thread>

#include "velmarkit/config/config.h"

namespace velmarkit::ratelimit {

namespace {

// Without a context the sleep cannot be interrupted and so always reports the full time as passed.
class systemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool Sleep(const base::ContextPtr& ctx, std::chrono::nanoseconds d) override {
    if (!ctx) {
      std::this_thread::sleep_for(d);
      return true;
    }
    return !ctx->WaitFor(d);
  }
};

// ErrRateLimited is the only cause attached; whatever stopped a wait survives as message text.
base::Error limitError(std::string message) { return base::Error::WithCauses(std::move(message), {ErrRateLimited}); }

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<systemClock>();
  return clock;
}

// The negated test also sends NaN to 1. A rate of 2.5 gives 5, while 0.3 gives floor(0.6) = 0,
// raised to 1 because a bucket that never holds a whole token would never allow anything. The
// INT_MAX check comes before the cast, which is undefined for values out of range.
int burstFor(double rate) {
  if (!(rate > 0)) return 1;
  double b = std::floor(2 * rate);
  if (b < 1) return 1;
  if (b >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(b);
}

// last_ reads clock_, so clock_ must stay declared before it and must not be null.
TokenBucket::TokenBucket(double rate, int burst, std::shared_ptr<Clock> clock)
    : rate_(rate), burst_(burst), clock_(std::move(clock)), tokens_(burst), last_(clock_->Now()) {}

// The caller holds mu_. At rate 2 and burst 4, a bucket with 1 token has 2 after half a second and
// stops at 4 however long it idles. A time not later than last_ changes nothing, so an interval is
// never credited twice.
void TokenBucket::advance(Clock::TimePoint now) {
  if (now <= last_) return;
  double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_);
  last_ = now;
}

bool TokenBucket::Allow() {
  std::lock_guard lock(mu_);
  advance(clock_->Now());
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

double TokenBucket::Tokens() {
  std::lock_guard lock(mu_);
  advance(clock_->Now());
  return tokens_;
}

// The token is taken before sleeping, which queues the callers: at rate 2 with 0.5 tokens left,
// the first goes to -0.5 and waits 0.25 s, the next goes to -1.5 and waits 0.75 s. The division
// needs a positive rate, which Limiter ensures by making buckets only for such rates.
base::Status TokenBucket::Wait(const base::ContextPtr& ctx) {
  if (ctx) {
    if (auto err = ctx->Err()) return std::unexpected(*err);
  }
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard lock(mu_);
    advance(clock_->Now());
    tokens_ -= 1;
    if (tokens_ >= 0) return {};
    double seconds = -tokens_ / rate_;
    // Capping at 1e9 seconds keeps the nanosecond count inside 64 bits. Rounding up avoids waking
    // before the token is due.
    wait = seconds >= 1e9 ? std::chrono::nanoseconds::max()
                          : std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e9)));
    // The reservation is undone under the same lock, so no other caller sees it.
    if (ctx) {
      if (auto left = ctx->TimeLeft(); left && *left < wait) {
        tokens_ += 1;
        return std::unexpected(base::Error::New("waiting for a token would outlast the context's deadline"));
      }
    }
  }
  // Slept without the lock, so others can use the bucket meanwhile. Nothing is rechecked
  // afterwards, since the token is already paid for.
  if (clock_->Sleep(ctx, wait)) return {};
  {
    std::lock_guard lock(mu_);
    tokens_ += 1;
  }
  return std::unexpected(ctx && ctx->Err() ? *ctx->Err() : base::ErrCanceled);
}

// A global rate that is zero, negative or NaN becomes 0 and leaves the global bucket null. The
// body uses clock_ because the parameter may have been moved from.
Limiter::Limiter(double globalRate, double perUserRate, std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()),
      globalRate_(globalRate > 0 ? globalRate : 0),
      perUserRate_(perUserRate),
      perUserBurst_(burstFor(perUserRate)) {
  if (globalRate_ > 0) globalLimiter_ = std::make_unique<TokenBucket>(globalRate_, burstFor(globalRate_), clock_);
}

// Known users need only the shared lock. The second lookup is required because another thread may
// have added the bucket between the two locks, and both must share one.
std::shared_ptr<TokenBucket> Limiter::userBucket(std::string_view name) {
  if (!(perUserRate_ > 0)) return nullptr;
  {
    std::shared_lock lock(mu_);
    auto it = userLimiters_.find(name);
    if (it != userLimiters_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  auto it = userLimiters_.find(name);
  if (it != userLimiters_.end()) return it->second;
  auto b = std::make_shared<TokenBucket>(perUserRate_, perUserBurst_, clock_);
  userLimiters_.emplace(std::string(name), b);
  return b;
}

// A global refusal returns before the user's bucket is touched. Calls without a user share one
// bucket.
base::Status Limiter::Allow(std::string_view user) {
  if (globalLimiter_ && !globalLimiter_->Allow()) return std::unexpected(limitError("global rate limit exceeded"));
  std::string_view name = user.empty() ? "unauthenticated" : user;
  if (auto b = userBucket(name); b && !b->Allow()) {
    return std::unexpected(limitError("rate limit exceeded for user " + std::string(name)));
  }
  return {};
}

// The two waits run one after the other, so the user's wait is worked out only once the global one
// is over.
base::Status Limiter::Wait(const base::ContextPtr& ctx, std::string_view user) {
  if (globalLimiter_) {
    if (auto st = globalLimiter_->Wait(ctx); !st) {
      return std::unexpected(limitError("global rate limit wait cancelled: " + st.error().message()));
    }
  }
  std::string_view name = user.empty() ? "unauthenticated" : user;
  if (auto b = userBucket(name)) {
    if (auto st = b->Wait(ctx); !st) {
      return std::unexpected(
          limitError("rate limit wait cancelled for user " + std::string(name) + ": " + st.error().message()));
    }
  }
  return {};
}

// Users start again with full buckets; the global bucket keeps its level.
void Limiter::Reset() {
  std::unique_lock lock(mu_);
  userLimiters_.clear();
}

Stats Limiter::GetStats() {
  Stats s;
  s.PerUserRate = perUserRate_;
  s.PerUserBurst = perUserBurst_;
  {
    std::shared_lock lock(mu_);
    s.UserCount = static_cast<int>(userLimiters_.size());
  }
  // Without a global limit these three fields stay 0. GlobalTokens can be negative while callers
  // wait.
  if (globalLimiter_) {
    s.GlobalRate = globalLimiter_->Rate();
    s.GlobalTokens = globalLimiter_->Tokens();
    s.GlobalBurst = globalLimiter_->Burst();
  }
  return s;
}

Manager::Manager(double jobqdGlobalRate, double jobqdPerUserRate, double collectorGlobalRate,
                 double collectorPerUserRate, std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()),
      jobqdLimiter_(jobqdGlobalRate, jobqdPerUserRate, clock_),
      collectorLimiter_(collectorGlobalRate, collectorPerUserRate, clock_),
      jobqdGlobalRate_(jobqdGlobalRate),
      jobqdPerUserRate_(jobqdPerUserRate) {}

// Each named daemon gets the full jobqd rates for itself: at a global rate of 10, two daemons
// allow 10 per second each. The mutex covers only the lookup, so a long wait on one daemon does
// not block the others.
std::shared_ptr<Limiter> Manager::jobqdPartition(std::string_view jobqd) {
  std::lock_guard lock(partitionsMu_);
  auto it = partitions_.find(jobqd);
  if (it == partitions_.end()) {
    it = partitions_.emplace(std::string(jobqd), std::make_shared<Limiter>(jobqdGlobalRate_, jobqdPerUserRate_, clock_))
             .first;
  }
  return it->second;
}

base::Status Manager::AllowJobqdFor(std::string_view jobqd, std::string_view user) {
  if (jobqd.empty()) return jobqdLimiter_.Allow(user);
  return jobqdPartition(jobqd)->Allow(user);
}

base::Status Manager::WaitJobqdFor(const base::ContextPtr& ctx, std::string_view jobqd, std::string_view user) {
  if (jobqd.empty()) return jobqdLimiter_.Wait(ctx, user);
  // Held by its reference count, so a ResetAll during the wait cannot free it.
  return jobqdPartition(jobqd)->Wait(ctx, user);
}

// Clearing the partitions also discards their global buckets, whereas the two fixed limiters lose
// only their user buckets.
void Manager::ResetAll() {
  jobqdLimiter_.Reset();
  collectorLimiter_.Reset();
  std::lock_guard lock(partitionsMu_);
  partitions_.clear();
}

std::unique_ptr<Manager> NewManager(double jobqdGlobalRate, double jobqdPerUserRate, double collectorGlobalRate,
                                    double collectorPerUserRate, std::shared_ptr<Clock> clock) {
  return std::make_unique<Manager>(jobqdGlobalRate, jobqdPerUserRate, collectorGlobalRate, collectorPerUserRate,
                                   std::move(clock));
}

double getFloatParam(const config::ConfigGetter& cfg, std::string_view key) {
  auto v = cfg.Get(key);
  if (!v) return 0;
  std::string_view t = *v;
  // from_chars rejects a leading plus, so "+5" is read as "5".
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // The whole text must be a number: "5/s" stops early and gives 0, and so does a value out of
  // range.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
  // An endless rate limits nothing, like no rate at all.
  if (!std::isfinite(d) || d < 0) return 0;
  return d;
}

std::unique_ptr<Manager> ConfigFromVelmar(const config::ConfigGetter* cfg, std::shared_ptr<Clock> clock) {
  // A rate of 0 creates no bucket, so this manager lets every call through.
  if (cfg == nullptr) return NewManager(0, 0, 0, 0, std::move(clock));
  return NewManager(getFloatParam(*cfg, "JOBQD_QUERY_RATE_LIMIT"), getFloatParam(*cfg, "JOBQD_QUERY_PER_USER_RATE_LIMIT"),
                    getFloatParam(*cfg, "COLLECTOR_QUERY_RATE_LIMIT"),
                    getFloatParam(*cfg, "COLLECTOR_QUERY_PER_USER_RATE_LIMIT"), std::move(clock));
}

}  // namespace velmarkit::ratelimit
