/*
 * Runs session persistence from configuration text through to a real database file in a temporary
 * directory. The smaller tests pin the accepted switch values, the file name, the set-up errors
 * and the interval fallback; the last one takes sessions through a periodic save, a final save and
 * a second set-up. Set-up restores into the process-wide session cache, which the tests here
 * share, so a session stored by one test can be seen by those that run after it.
 */
#include "velmarkit/daemon/session_persistence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "base/temp_dir.h"
#include "rovel/record.h"
#include "tolvan/security/session_cache.h"
#include "velmarkit/config/config.h"
#include "velmarkit/signing_keys.h"
#include "velmarkit/test_support.h"

namespace velmarkit::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testing::ConfigFromText;

// Collects log records for a test to inspect. The lock is needed because the snapshot loop may log
// from its own thread while the test thread reads. The function from fn() holds a pointer to this
// object, so a Captured must be declared before the SessionPersistence that logs to it.
struct Captured {
  std::mutex mu;  // guards lines
  std::vector<base::LogRecord> lines;
  SessionPersistence::LogFunc fn() {
    return [this](const base::LogRecord& r) {
      std::lock_guard l(mu);
      lines.push_back(r);
    };
  }
  bool has(std::string_view msg) {
    std::lock_guard l(mu);
    for (const auto& r : lines) {
      if (r.message == msg) return true;
    }
    return false;
  }
};

// The value must match as a whole word after trimming and upper-casing, so "y" and "truely" are
// refused although they resemble accepted ones.
TEST(SessionPersistence, Truthy) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"1", true},  {"t", true},   {"on", true}, {"Yes", true}, {"  true  ", true}, {"TRUE", true},
               {"y", false}, {"0", false},  {"", false},  {"no", false}, {"truely", false}};
  for (const auto& c : cases) EXPECT_EQ(configTruthy(c.text), c.want) << c.text;
}

TEST(SessionPersistence, FileName) {
  EXPECT_EQ(SessionDBFileName("VELMARDB", ""), "sessions_velmardb.db");
  EXPECT_EQ(SessionDBFileName("VELMARDB", "Hub1"), "sessions_velmardb_hub1.db");
}

// Writes one signing key, named POOL, and returns its directory. A second call on the same TempDir
// finds the directory there, ignores the mkdir failure and writes the same material again, so a
// later persistence can open a database made by an earlier one.
std::string keysDir(const base::TempDir& d) {
  std::string dir = d.Join("keys");
  ::mkdir(dir.c_str(), 0700);
  testing::WriteFile(dir + "/POOL", unscrambleSigningKey("pool-secret-k3y-material", kDefaultSigningKeyScramble));
  return dir;
}

TEST(SessionPersistence, OffUnlessTruthy) {
  // Absent, unrecognised and plainly negative settings all succeed with an empty closer, which
  // callers can tell apart from a failed set-up.
  for (const char* v : {"", "SEC_PERSIST_SESSIONS = y\n", "SEC_PERSIST_SESSIONS = off\n"}) {
    auto cfg = ConfigFromText(v);
    SessionPersistence p("VELMARDB", "", cfg.get(), nullptr, {});
    auto r = p.sessionPersistenceFromConfig();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(static_cast<bool>(*r));
    EXPECT_FALSE(p.enabled());
  }
}

TEST(SessionPersistence, SetupFailures) {
  base::TempDir d;
  std::string empty = d.Join("empty");
  ::mkdir(empty.c_str(), 0700);
  struct Case {
    std::string text, want;
  } cases[] = {
      {"SEC_PERSIST_SESSIONS = true\n",
       "daemon: SEC_PERSIST_SESSIONS is set but no SPOOL (nor SEC_SESSION_CACHE_FILE) is configured"},
      {"SEC_PERSIST_SESSIONS = true\nSPOOL = " + d.path() + "\nSEC_PASSWORD_DIRECTORY = " + empty + "\n",
       "daemon: SEC_PERSIST_SESSIONS is set but no pool signing keys are available (set SEC_PASSWORD_DIRECTORY); the "
       "session database cannot be encrypted without one"},
  };
  // The path is settled before the keys are loaded, so the first case fails on the missing SPOOL
  // without needing a key directory, while the second needs a valid SPOOL to get as far as the
  // keys.
  for (const auto& c : cases) {
    auto cfg = ConfigFromText(c.text);
    SessionPersistence p("VELMARDB", "", cfg.get(), nullptr, {});
    auto r = p.sessionPersistenceFromConfig();
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The cache file named here is itself a directory, so opening it as a database fails. Valid keys
  // are supplied because they are checked before the open; only the start of the message is
  // compared, as the rest comes from the store.
  auto cfg = ConfigFromText("SEC_PERSIST_SESSIONS = 1\nSEC_SESSION_CACHE_FILE = " + d.path() +
                            "\nSEC_PASSWORD_DIRECTORY = " + keysDir(d) + "\n");
  SessionPersistence p("VELMARDB", "", cfg.get(), nullptr, {});
  auto r = p.sessionPersistenceFromConfig();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("daemon: SEC_PERSIST_SESSIONS is set but opening " + d.path() +
                                              " failed: "))
      << r.error().message();
}

TEST(SessionPersistence, Intervals) {
  base::TempDir d;
  std::string keys = keysDir(d);
  struct Case {
    const char* value;
    std::chrono::seconds want;
  } cases[] = {{"0", 30s}, {"-5", 30s}, {"abc", 30s}, {" 10 ", 10s}, {nullptr, 30s}};
  for (const auto& c : cases) {
    std::string text = "SEC_PERSIST_SESSIONS = true\nSPOOL = " + d.path() + "\nSEC_PASSWORD_DIRECTORY = " + keys + "\n";
    if (c.value) text += std::string("SEC_SESSION_SNAPSHOT_INTERVAL = ") + c.value + "\n";
    auto cfg = ConfigFromText(text);
    SessionPersistence p("VELMARDB", "Hub1", cfg.get(), nullptr, [](const base::LogRecord&) {});
    auto r = p.sessionPersistenceFromConfig();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(p.interval(), c.want) << (c.value ? c.value : "unset");
    // Every case opens the same database file, so each store is closed before the next round
    // starts.
    ASSERT_TRUE(static_cast<bool>(*r));
    (*r)();
  }
  // The file sits directly under SPOOL, with both the subsystem and the local name in lower case.
  struct stat st {};
  EXPECT_EQ(::stat(d.Join("sessions_velmardb_hub1.db").c_str(), &st), 0);
}

// Sessions saved by one daemon's persistence come back into the process
// cache of the next one, and the snapshot loop and the final snapshot save.
TEST(SessionPersistence, SurvivesARestart) {
  base::TempDir d;
  auto cfg = ConfigFromText("SEC_PERSIST_SESSIONS = true\nSPOOL = " + d.path() + "\nSEC_PASSWORD_DIRECTORY = " +
                            keysDir(d) + "\nSEC_SESSION_SNAPSHOT_INTERVAL = 1\n");
  auto cache = tolvan::security::GetSessionCache();
  auto policy = rovel::Rovel::New();
  policy->InsertAttrString("User", "alice@example.org");
  cache->Store(tolvan::security::NewSessionEntry("persist-1", "<127.0.0.1:9618>",
                                                 tolvan::security::KeyInfo{std::string(32, 'k'), "AES"}, policy,
                                                 Clock::now() + 1h, 60s, "", Clock::now()));
  {
    Captured log;
    SessionPersistence p("VELMARDB", "", cfg.get(), nullptr, log.fn());
    auto close = p.sessionPersistenceFromConfig();
    ASSERT_TRUE(close.has_value()) << close.error().message();
    EXPECT_TRUE(log.has("session persistence enabled"));
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // The thread takes its own copy of the context handle but uses p by reference, so it has to be
    // joined before p goes out of scope.
    std::thread loop([&, c = ctx] { p.sessionSnapshotLoop(c); });
    std::this_thread::sleep_for(1500ms);  // one tick saves
    // Stored at about 1.5 s, between the tick at 1 s and the one due at 2 s, so the final snapshot
    // is what puts it in the file. It also covers an entry with no key and no policy.
    cache->Store(tolvan::security::NewSessionEntry("persist-2", "<127.0.0.1:9618>", std::nullopt, nullptr, {}, 0s, "",
                                                   Clock::now()));
    // Cancelling wakes the loop from its wait, and the join ensures no periodic save overlaps the
    // final one; the store is closed last, since the final snapshot still writes to it.
    cancel();
    loop.join();
    p.finalSessionSnapshot();  // saves the session made after the last tick
    (*close)();
  }
  // A "restart": a fresh persistence restores into the (same) process cache.
  auto fresh = ConfigFromText("SEC_PERSIST_SESSIONS = true\nSPOOL = " + d.path() + "\nSEC_PASSWORD_DIRECTORY = " +
                              keysDir(d) + "\n");
  Captured log;
  SessionPersistence p("VELMARDB", "", fresh.get(), nullptr, log.fn());
  auto close = p.sessionPersistenceFromConfig();
  ASSERT_TRUE(close.has_value()) << close.error().message();
  std::string restored;
  // The process cache still holds both entries from the first half, so finding them there proves
  // little; the logged count is what shows they were read from the file. A test that left other
  // sessions in the cache could change this number.
  for (const auto& r : log.lines) {
    if (r.message == "session cache restored") restored = r.attrs.at(0).value;
  }
  EXPECT_EQ(restored, "2");  // both sessions came back from the file
  auto e = cache->Lookup("persist-2");
  ASSERT_NE(e, nullptr);
  auto one = cache->Lookup("persist-1");
  ASSERT_NE(one, nullptr);
  ASSERT_TRUE(one->KeyInfo().has_value());
  EXPECT_EQ(one->KeyInfo()->Data, std::string(32, 'k'));
  (*close)();
}

}  // namespace
}  // namespace velmarkit::daemon
