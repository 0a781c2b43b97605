// Rate limits on one process's queries to the pool's daemons: token buckets
// for queries to jobqd daemons and to collectors, each with an optional
// global bucket and optional per-user buckets, and for jobqd queries an
// independent limiter per named jobqd daemon.
//
// A bucket has a rate in tokens per second and a burst, starts full and
// refills continuously. Time comes from a Clock, which tests replace. Every
// operation is safe from any thread. Nothing here logs.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmarkit::config {
class ConfigGetter;
}

namespace velmarkit::ratelimit {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint Now() = 0;
  // Waits d unless ctx ends first; true when the whole time passed.
  [[nodiscard]] virtual bool Sleep(const base::ContextPtr& ctx, std::chrono::nanoseconds d) = 0;
};
// The steady clock, sleeping on the context.
[[nodiscard]] std::shared_ptr<Clock> SystemClock();

// A token bucket. Wait reserves a token (tokens may go below zero while
// waiters are queued) and returns it when the wait is abandoned.
class TokenBucket {
 public:
  TokenBucket(double rate, int burst, std::shared_ptr<Clock> clock);
  // Takes a token now if there is one.
  [[nodiscard]] bool Allow();
  // Waits for a token, failing at once when the wait would outlast the
  // context's deadline, or when the context ends first (its error).
  [[nodiscard]] base::Status Wait(const base::ContextPtr& ctx);
  [[nodiscard]] double Rate() const { return rate_; }
  [[nodiscard]] int Burst() const { return burst_; }
  [[nodiscard]] double Tokens();

 private:
  void advance(Clock::TimePoint now);  // under mu_

  const double rate_;
  const int burst_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;  // guards tokens_ and last_
  double tokens_;
  Clock::TimePoint last_;
};

// max(1, floor(2 * rate)) for a positive rate, else 1.
[[nodiscard]] int burstFor(double rate);

// A refusal or an abandoned wait.
inline const base::Error ErrRateLimited = base::Error::Sentinel("rate limit");

struct Stats {
  double GlobalRate = 0;
  double PerUserRate = 0;
  int UserCount = 0;
  double GlobalTokens = 0;
  int GlobalBurst = 0;
  int PerUserBurst = 0;
};

class Limiter {
 public:
  Limiter(double globalRate, double perUserRate, std::shared_ptr<Clock> clock);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  [[nodiscard]] base::Status Allow(std::string_view user);
  [[nodiscard]] base::Status Wait(const base::ContextPtr& ctx, std::string_view user);
  void Reset();
  [[nodiscard]] Stats GetStats();

  [[nodiscard]] double globalRate() const { return globalRate_; }
  [[nodiscard]] double perUserRate() const { return perUserRate_; }

 private:
  // The user's bucket (made on first use); null without a per-user limit.
  std::shared_ptr<TokenBucket> userBucket(std::string_view name);

  std::shared_ptr<Clock> clock_;
  double globalRate_;
  std::unique_ptr<TokenBucket> globalLimiter_;  // null: no global limit
  std::shared_mutex mu_;                        // guards userLimiters_
  std::map<std::string, std::shared_ptr<TokenBucket>, std::less<>> userLimiters_;
  double perUserRate_;
  int perUserBurst_;
};

class Manager {
 public:
  Manager(double jobqdGlobalRate, double jobqdPerUserRate, double collectorGlobalRate, double collectorPerUserRate,
          std::shared_ptr<Clock> clock = nullptr);

  [[nodiscard]] base::Status AllowJobqd(std::string_view user) { return jobqdLimiter_.Allow(user); }
  [[nodiscard]] base::Status WaitJobqd(const base::ContextPtr& ctx, std::string_view user) {
    return jobqdLimiter_.Wait(ctx, user);
  }
  [[nodiscard]] base::Status AllowCollector(std::string_view user) { return collectorLimiter_.Allow(user); }
  [[nodiscard]] base::Status WaitCollector(const base::ContextPtr& ctx, std::string_view user) {
    return collectorLimiter_.Wait(ctx, user);
  }
  [[nodiscard]] base::Status AllowJobqdFor(std::string_view jobqd, std::string_view user);
  [[nodiscard]] base::Status WaitJobqdFor(const base::ContextPtr& ctx, std::string_view jobqd, std::string_view user);
  [[nodiscard]] Stats GetJobqdStats() { return jobqdLimiter_.GetStats(); }
  [[nodiscard]] Stats GetCollectorStats() { return collectorLimiter_.GetStats(); }
  void ResetAll();

 private:
  // The named daemon's own limiter, made on first use.
  std::shared_ptr<Limiter> jobqdPartition(std::string_view jobqd);

  std::shared_ptr<Clock> clock_;
  Limiter jobqdLimiter_;
  Limiter collectorLimiter_;
  double jobqdGlobalRate_;
  double jobqdPerUserRate_;
  std::mutex partitionsMu_;  // guards partitions_
  std::map<std::string, std::shared_ptr<Limiter>, std::less<>> partitions_;
};

[[nodiscard]] std::unique_ptr<Manager> NewManager(double jobqdGlobalRate, double jobqdPerUserRate,
                                                  double collectorGlobalRate, double collectorPerUserRate,
                                                  std::shared_ptr<Clock> clock = nullptr);
// From JOBQD_QUERY_RATE_LIMIT, JOBQD_QUERY_PER_USER_RATE_LIMIT,
// COLLECTOR_QUERY_RATE_LIMIT and COLLECTOR_QUERY_PER_USER_RATE_LIMIT (no
// configuration: no limits).
[[nodiscard]] std::unique_ptr<Manager> ConfigFromVelmar(const config::ConfigGetter* cfg,
                                                        std::shared_ptr<Clock> clock = nullptr);
// The key's rate: a number, negatives and anything else 0.
[[nodiscard]] double getFloatParam(const config::ConfigGetter& cfg, std::string_view key);

}  // namespace velmarkit::ratelimit
