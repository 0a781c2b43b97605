/*
 * Runs BatchSpanProcessor with its real background thread against an in-memory exporter. Spans go
 * in through OnEnd on the test's thread, come out through Export on the processor's thread, and
 * are compared by name. The exporter keeps its records under its own mutex, and its wait methods
 * let a test block until the other thread has reached a known point instead of sleeping. Most
 * processors here get a delay of an hour, so a batch leaves only because it is full or because
 * Shutdown drains the queue.
 */
#include "server/tracing/batch.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/bounded_queue.h"

namespace tracing {
namespace {

using namespace std::chrono_literals;

// Far longer than kPatience, so a batch seen within a wait cannot have been sent by the delay.
constexpr auto kLong = std::chrono::hours(1);
// Generous: only a broken processor makes a test wait this long.
constexpr auto kPatience = std::chrono::seconds(60);

SpanData spanNamed(std::string name) {
  SpanData s;
  s.Name = std::move(name);
  return s;
}

// Records the batches it is given. While held, Export waits until released
// or its context ends (and then fails with the context's error).
class standInExporter final : public SpanExporter {
 public:
  base::Status Export(const base::ContextPtr& ctx, std::span<const SpanData> spans) override {
    std::unique_lock l(mu_);
    // Counted before the wait below, so waitEntered can return while the export is still held. By
    // then the processor has already taken the batch out of its queue.
    ++entered_;
    cv_.notify_all();
    base::WaitOrDone(ctx, mu_, cv_, l, [&] { return !held_; });
    // Still held after the wait means the context ended first, which is why Err() can be
    // dereferenced. If a release and the end coincide, the release wins and the batch is recorded.
    if (held_) {
      ++abandoned_;
      cv_.notify_all();
      return std::unexpected(*ctx->Err());
    }
    // Pushed under the same lock as the batch, so index i of deadlines_ and batches_ is the same
    // export. An abandoned export adds to neither.
    deadlines_.push_back(ctx->Deadline());
    // Copied, because the processor clears its batch once Export returns and the span would then
    // view destroyed elements.
    batches_.emplace_back(spans.begin(), spans.end());
    cv_.notify_all();
    // A failing export has already recorded its batch, so waitBatches and names include failed
    // exports too.
    return fail_ ? base::Status(std::unexpected(base::Error::New("collector said no"))) : base::Status();
  }

  // Needs no notify, since nothing waits for held_ to become true. Call it before the first span
  // is queued, or an export may already have got past the wait.
  void hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard l(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void failAll() {
    std::lock_guard l(mu_);
    fail_ = true;
  }
  // Waits until Export has been entered n times; false after kPatience.
  bool waitEntered(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return entered_ >= n; });
  }
  bool waitBatches(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return batches_.size() >= n; });
  }
  bool waitAbandoned(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return abandoned_ >= n; });
  }
  // Returns a copy, so a test can compare it unlocked while the processor's thread keeps
  // appending.
  std::vector<std::vector<std::string>> names() {
    std::lock_guard l(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& b : batches_) {
      out.emplace_back();
      for (const auto& s : b) out.back().push_back(s.Name);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool fail_ = false;
  int entered_ = 0;
  int abandoned_ = 0;
  std::vector<std::vector<SpanData>> batches_;
  std::vector<std::optional<base::Context::Clock::time_point>> deadlines_;

 public:
  std::vector<std::optional<base::Context::Clock::time_point>> deadlines() {
    std::lock_guard l(mu_);
    return deadlines_;
  }
};

// ExportTimeout keeps its default of 30 seconds unless the test changes it.
BatchOptions small(std::size_t queue, std::size_t batch, std::chrono::milliseconds delay = kLong) {
  BatchOptions o;
  o.MaxQueueSize = queue;
  o.MaxExportBatchSize = batch;
  o.ScheduleDelay = delay;
  return o;
}

TEST(BatchSpanProcessor, DefaultsAreTheSDKs) {
  const BatchOptions o;
  EXPECT_EQ(o.MaxQueueSize, 2048u);
  EXPECT_EQ(o.MaxExportBatchSize, 512u);
  EXPECT_EQ(o.ScheduleDelay, 5000ms);
  EXPECT_EQ(o.ExportTimeout, 30000ms);
}

TEST(BatchSpanProcessor, OptionsFromEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    BatchOptions want;
  };
  BatchOptions adjusted;
  adjusted.MaxQueueSize = 100;
  adjusted.ScheduleDelay = 250ms;
  adjusted.ExportTimeout = 1000ms;
  adjusted.MaxExportBatchSize = 10;
  // Only the queue size is set in this case's environment: the default batch of 512 exceeds 100,
  // so min(512, 100) gives 100.
  BatchOptions cut;
  cut.MaxQueueSize = 100;
  cut.MaxExportBatchSize = 100;
  // The rejected values fail at different checks: "lots" does not parse, "5s" leaves a character
  // unread, "-1" and "0" parse but are not positive, and the long run of nines is refused by its
  // length before parsing.
  const Case cases[] = {
      {"none", {}, BatchOptions{}},
      {"all four",
       {{"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
        {"OTEL_BSP_SCHEDULE_DELAY", "250"},
        {"OTEL_BSP_EXPORT_TIMEOUT", "1000"},
        {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "10"}},
       adjusted},
      {"batch beyond the queue is cut to it", {{"OTEL_BSP_MAX_QUEUE_SIZE", "100"}}, cut},
      {"not numbers keep defaults",
       {{"OTEL_BSP_MAX_QUEUE_SIZE", "lots"},
        {"OTEL_BSP_SCHEDULE_DELAY", "5s"},
        {"OTEL_BSP_EXPORT_TIMEOUT", "-1"},
        {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "0"}},
       BatchOptions{}},
      {"too many digits keeps the default", {{"OTEL_BSP_MAX_QUEUE_SIZE", "99999999999999999999"}}, BatchOptions{}},
  };
  for (const auto& c : cases) {
    auto got = BatchOptionsFromEnv([&](const char* key) -> std::optional<std::string> {
      auto it = c.env.find(key);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got.MaxQueueSize, c.want.MaxQueueSize) << c.name;
    EXPECT_EQ(got.ScheduleDelay, c.want.ScheduleDelay) << c.name;
    EXPECT_EQ(got.ExportTimeout, c.want.ExportTimeout) << c.name;
    EXPECT_EQ(got.MaxExportBatchSize, c.want.MaxExportBatchSize) << c.name;
  }
}

TEST(BatchSpanProcessor, FullBatchLeavesWithoutWaitingForTheDelay) {
  auto exporter = std::make_shared<standInExporter>();
  BatchSpanProcessor p(exporter, small(100, 3));
  // Seven spans at three a batch make two full batches and one span over. The split is the same if
  // all seven queue up before the thread wakes, as it takes at most three at a time.
  for (int i = 0; i < 7; ++i) p.OnEnd(spanNamed("s" + std::to_string(i)));
  ASSERT_TRUE(exporter->waitBatches(2));
  auto got = exporter->names();
  EXPECT_EQ(got[0], (std::vector<std::string>{"s0", "s1", "s2"}));
  EXPECT_EQ(got[1], (std::vector<std::string>{"s3", "s4", "s5"}));
  // s6 waits for the delay (an hour) or the shutdown.
  EXPECT_EQ(got.size(), 2u);
  ASSERT_TRUE(p.Shutdown(base::Context::Background()).has_value());
  got = exporter->names();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], (std::vector<std::string>{"s6"}));
}

TEST(BatchSpanProcessor, PartBatchLeavesAfterTheDelay) {
  auto exporter = std::make_shared<standInExporter>();
  // One span cannot fill a batch of 50, so only the 1 ms delay can send it.
  BatchSpanProcessor p(exporter, small(100, 50, 1ms));
  p.OnEnd(spanNamed("alone"));
  ASSERT_TRUE(exporter->waitBatches(1));
  EXPECT_EQ(exporter->names()[0], (std::vector<std::string>{"alone"}));
}

TEST(BatchSpanProcessor, FullQueueDropsWithoutBlocking) {
  auto exporter = std::make_shared<standInExporter>();
  exporter->hold();
  BatchSpanProcessor p(exporter, small(4, 2));
  p.OnEnd(spanNamed("a"));
  p.OnEnd(spanNamed("b"));
  // The first batch is with the held exporter; the queue holds four more.
  ASSERT_TRUE(exporter->waitEntered(1));
  // The queue takes c, d, e and f; g and h are dropped. Without the wait above, a and b could
  // still fill two of the four places and more would be lost.
  for (const char* n : {"c", "d", "e", "f", "g", "h"}) p.OnEnd(spanNamed(n));
  EXPECT_EQ(p.Dropped(), 2);
  // Must come before Shutdown: a held export would end only at its timeout, and a and b would go
  // unrecorded.
  exporter->release();
  ASSERT_TRUE(p.Shutdown(base::Context::Background()).has_value());
  EXPECT_EQ(exporter->names(), (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d"}, {"e", "f"}}));
}

TEST(BatchSpanProcessor, ShutdownFlushesEveryQueuedSpanInBatches) {
  auto exporter = std::make_shared<standInExporter>();
  BatchSpanProcessor p(exporter, small(100, 4));
  // Two full batches may leave at once; the last two wait for the shutdown.
  for (int i = 0; i < 10; ++i) p.OnEnd(spanNamed(std::to_string(i)));
  ASSERT_TRUE(p.Shutdown(base::Context::Background()).has_value());
  std::vector<std::string> all;
  for (const auto& b : exporter->names()) {
    EXPECT_LE(b.size(), 4u);
    all.insert(all.end(), b.begin(), b.end());
  }
  EXPECT_EQ(all, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  // Spans after the shutdown are dropped; a second shutdown returns at once.
  p.OnEnd(spanNamed("late"));
  EXPECT_EQ(p.Dropped(), 1);
  EXPECT_TRUE(p.Shutdown(base::Context::Background()).has_value());
}

TEST(BatchSpanProcessor, ShutdownPastItsDeadlineAbandonsTheExport) {
  auto exporter = std::make_shared<standInExporter>();
  exporter->hold();
  // With a batch size of one, "stuck" is exported alone and "never" stays in the queue behind it.
  BatchSpanProcessor p(exporter, small(100, 1));
  p.OnEnd(spanNamed("stuck"));
  p.OnEnd(spanNamed("never"));
  ASSERT_TRUE(exporter->waitEntered(1));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The context has ended before Shutdown sees it, so Shutdown gives up while the export is still
  // held and cancels it through the processor's own context.
  cancel();
  auto st = p.Shutdown(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().message();
  EXPECT_EQ(st.error().message(), "tracing: shutdown: context canceled");
  // The export in progress sees its context end.
  EXPECT_TRUE(exporter->waitAbandoned(1));
}

TEST(BatchSpanProcessor, ExportsKeepTheirTimeoutAndTheShutdownsDeadline) {
  auto exporter = std::make_shared<standInExporter>();
  BatchOptions o = small(100, 2);
  // Longer than the hour given to Shutdown below, so the two limits can be told apart: the drain's
  // export must get the earlier one.
  o.ExportTimeout = std::chrono::hours(2);
  BatchSpanProcessor p(exporter, o);
  // Taken before any span is queued, so the first export's deadline, its own start plus two hours,
  // cannot fall below before plus two hours.
  const auto before = base::Context::Clock::now();
  p.OnEnd(spanNamed("a"));
  p.OnEnd(spanNamed("b"));
  ASSERT_TRUE(exporter->waitBatches(1));
  p.OnEnd(spanNamed("c"));  // waits for the delay (an hour) or the shutdown
  const auto shutdownBy = base::Context::Clock::now() + std::chrono::hours(1);
  auto [ctx, cancel] = base::Context::WithDeadline(base::Context::Background(), shutdownBy);
  ASSERT_TRUE(p.Shutdown(ctx).has_value());
  auto d = exporter->deadlines();
  ASSERT_EQ(d.size(), 2u);
  ASSERT_TRUE(d[0].has_value());
  EXPECT_GE(*d[0], before + std::chrono::hours(2)) << "an export gets the export timeout";
  ASSERT_TRUE(d[1].has_value());
  EXPECT_LE(*d[1], shutdownBy) << "the drain keeps the shutdown's deadline";
}

TEST(BatchSpanProcessor, ExportFailuresReachTheErrorCallback) {
  auto exporter = std::make_shared<standInExporter>();
  exporter->failAll();
  std::mutex mu;
  std::vector<std::string> errors;
  // The callback runs on the processor's thread and captures mu and errors by reference. Declaring
  // the processor after them means it is destroyed, and its thread joined, first.
  BatchSpanProcessor p(exporter, small(100, 2), [&](const base::Error& e) {
    std::lock_guard l(mu);
    errors.push_back(e.message());
  });
  // Four spans at two a batch make two failing exports, hence two errors. Shutdown still succeeds,
  // because export failures go only to the callback.
  for (int i = 0; i < 4; ++i) p.OnEnd(spanNamed("x"));
  ASSERT_TRUE(p.Shutdown(base::Context::Background()).has_value());
  std::lock_guard l(mu);
  EXPECT_EQ(errors, (std::vector<std::string>{"collector said no", "collector said no"}));
}

}  // namespace
}  // namespace tracing
