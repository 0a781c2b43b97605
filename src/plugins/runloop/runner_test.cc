/*
 * Drives the Runner with a scripted exporter and a fake sleep, so that retry counts and back-off
 * waits are checked exactly and without real delay. runScript feeds one script through Run and
 * returns the final status with the waits the Runner asked for. The last two tests need no Runner:
 * they cover the JSON members of a saved state and the format of a log line.
 */
#include "plugins/runloop/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

namespace plugins {
namespace {

using namespace std::chrono_literals;

// The same sentinel goes into the Runner's options and, wrapped in another error, into the
// scripted session's result, so the Runner has to recognise it through the wrapping.
const base::Error kResync = base::Error::Sentinel("testsync: watch resync");

// Plays a script of outcomes: 'f' a failed state load, 'e' a session error,
// 'r' a resync, 'k' a clean end.
class scripted final : public Exporter {
 public:
  explicit scripted(std::string script) : script_(std::move(script)) {}
  base::Status loadState(const base::ContextPtr&) override {
    if (next() == 'f') return std::unexpected(base::Error::New("state unreadable"));
    // The character was not an 'f', so it belongs to session, and stepping back leaves it there.
    // In "fk" the first load fails on 'f', the second reads 'k' and hands it back, and session
    // then consumes it.
    --pos_;
    return {};
  }
  base::Status session(const base::ContextPtr&) override {
    switch (next()) {
      case 'e':
        return std::unexpected(base::Error::New("broker down"));
      case 'r':
        return std::unexpected(base::Error::Wrap("watch", kResync));
      default:
        return {};
    }
  }

 private:
  char next() {
    const std::size_t at = pos_++;
    // Past the end of the script each read gives 'e', so a script without a 'k' goes on failing.
    // The position still advances there, which keeps the step back in loadState balanced.
    return at < script_.size() ? script_[at] : 'e';
  }
  std::string script_;
  std::size_t pos_ = 0;
};

struct loopRun {
  base::Status result;
  std::vector<double> waits;
};

loopRun runScript(std::string script) {
  loopRun out;
  RunnerOptions o;
  o.name = "x";
  o.prefix = "testsync";
  o.resync = kResync;
  // Records the wait in seconds and returns true at once, the answer that lets the Runner go on.
  o.sleep = [&](const base::ContextPtr&, std::chrono::nanoseconds d) {
    out.waits.push_back(std::chrono::duration<double>(d).count());
    return true;
  };
  Runner r(o);
  scripted s(std::move(script));
  out.result = r.Run(base::Context::Background(), s);
  return out;
}

TEST(Runner, GivesUpOnTheTwentiethFailure) {
  auto r = runScript("");
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().message(), "testsync: giving up after 20 consecutive failures: broker down");
  // The twentieth failure gives up instead of sleeping, so there is one wait fewer than failures.
  ASSERT_EQ(r.waits.size(), 19u);
  double total = 0;
  for (double w : r.waits) total += w;
  // The six doubling waits from 0.5 to 16 add up to 31.5, and the other 13 of 30 s each to 390.
  EXPECT_DOUBLE_EQ(total, 421.5);
  EXPECT_THAT(std::vector<double>(r.waits.begin(), r.waits.begin() + 8),
              ::testing::ElementsAre(0.5, 1, 2, 4, 8, 16, 30, 30));
}

TEST(Runner, Outcomes) {
  struct tc {
    std::string script;
    std::vector<double> waits;
    bool ok;
  } cases[] = {
      {"k", {}, true},
      {"fk", {0.5}, true},
      {"eefk", {0.5, 1, 2}, true},
      // A resync restarts at once and clears the count and the back-off.
      {"eerrrek", {0.5, 1, 0.5}, true},
  };
  for (const auto& c : cases) {
    auto r = runScript(c.script);
    EXPECT_EQ(r.result.has_value(), c.ok) << c.script;
    EXPECT_EQ(r.waits, c.waits) << c.script;
  }
  // 19 failures, a resync, then 20 more before giving up.
  auto r = runScript(std::string(19, 'e') + "r");
  ASSERT_FALSE(r.result.has_value());
  // The first 19 failures each wait, the resync adds no wait, and the second run of 20 failures
  // waits 19 times before it gives up.
  EXPECT_EQ(r.waits.size(), 19u + 19u);
}

TEST(Runner, ContextEndsDuringWait) {
  RunnerOptions o;
  o.prefix = "testsync";
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancels from inside the wait and reports the wait as cut short, so Run has to return the
  // cancellation and not the session's error.
  o.sleep = [c = cancel](const base::ContextPtr&, std::chrono::nanoseconds) {
    c();
    return false;
  };
  Runner r(o);
  scripted s("e");
  auto st = r.Run(ctx, s);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
}

TEST(State, SharedMembers) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  putCursor(j, "");
  EXPECT_FALSE(j.contains("cursor"));
  // The bytes are not valid UTF-8, so they could not stand in JSON as they are; the dump below
  // shows them as base64. The explicit length keeps all three.
  putCursor(j, std::string("\x01\x02\xff", 3));
  putStatus(j, Status{12, 3, 4, 5});
  EXPECT_EQ(j.dump(), R"({"cursor":"AQL/","status":{"beat":12,"docsIndexed":3,"docsSkipped":4,"inFlight":5}})");
  auto back = nlohmann::json::parse(j.dump());
  EXPECT_EQ(readCursor(back).value(), std::string("\x01\x02\xff", 3));
  EXPECT_EQ(readStatus(back).value(), (Status{12, 3, 4, 5}));
  // A cursor of the wrong type, a negative count and a state that is not an object are errors;
  // none of them is read as an absent value.
  EXPECT_FALSE(readCursor(nlohmann::json::parse(R"({"cursor":5})")).has_value());
  EXPECT_FALSE(readStatus(nlohmann::json::parse(R"({"status":{"docsIndexed":-1}})")).has_value());
  EXPECT_FALSE(parseStateObject("x", "[1]").has_value());
}

TEST(Logger, Lines) {
  EXPECT_EQ(formatLine("T", Level::Warn, "kafkasync: exporter stopped; reconnecting", {{"err", "a=b"}, {"n", "3"}}),
            "time=T level=WARN msg=\"kafkasync: exporter stopped; reconnecting\" err=\"a=b\" n=3");
}

}  // namespace
}  // namespace plugins
