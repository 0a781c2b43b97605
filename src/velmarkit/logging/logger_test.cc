/*
 * Exercises the daemon log through what it leaves on disk: exact record text, filtering by
 * destination, settings lookup, rotation and reopening. A typical test makes a temporary
 * directory, opens a log there with FileLog, writes records, then reads the file back with ReadAll
 * and Lines and compares text or counts lines. The log is still open while its file is read, which
 * works because a record reaches the file in one write and does not wait in a buffer. FileLog
 * keeps its logs from becoming the process-wide default, so these tests share no logger.
 */
#include "velmarkit/logging/logger.h"

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "velmarkit/config/config.h"

namespace velmarkit::logging {
namespace {

// A file that can't be opened yields an empty string, so a missing log shows up as zero lines
// rather than as an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// std::getline drops the line feed and adds no empty entry after the last one, so the result's
// size is the number of records.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Zero for maxSize or maxNum selects the logger's own defaults. The default verbosity of 3 lets
// debug records through, so a test that expects a dropped record must lower it or apply levels.
std::shared_ptr<Logger> FileLog(const std::string& path, std::int64_t maxSize = 0, int maxNum = 0,
                                int defaultLevel = 3) {
  Config c;
  c.OutputPath = path;
  c.MaxLogSize = maxSize;
  c.MaxNumLogs = maxNum;
  c.DefaultLevel = defaultLevel;
  c.SkipGlobalInstall = true;
  auto log = Logger::New(&c);
  EXPECT_TRUE(log.has_value()) << log.error().message();
  return *log;
}

// time=YYYY-MM-DDTHH:MM:SS.mmm followed by Z or +hh:mm / -hh:mm and a blank.
bool TimeFieldOK(const std::string& l) {
  // In this pattern 'd' stands for one digit; other characters, including the 'T', must match as
  // they are.
  const std::string shape = "time=dddd-dd-ddTdd:dd:dd.ddd";
  // The two extra characters are the shortest possible ending, "Z" and the blank. The check also
  // keeps the indexing below within the line.
  if (l.size() < shape.size() + 2) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(l[i])) : l[i] != shape[i]) return false;
  // The zone runs up to the first blank: "Z", or six characters such as "+02:00", whose colon is
  // at index 3.
  std::string zone = l.substr(shape.size(), l.find(' ') - shape.size());
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':');
}

TEST(Logger, RecordLine) {
  base::TempDir dir;
  auto log = FileLog(dir.Join("log"));
  // The final 42 is a key without a value, and the log keeps it as "!BADKEY=42" instead of
  // dropping it.
  log->Info(General, "hello world", "k", "v v", "n", -3, "ok", true, "d", std::chrono::milliseconds(1500), "e", "",
            "u", 7u, "x", 0.5, 42);
  log->Warnf(Security, "count {} of {}", 2, 3);
  // With no further arguments the plain text overload is chosen, so the braces are not parsed as a
  // format and appear in the record unchanged.
  log->Errorf(HTTP, "literal {}");
  // 99 is outside the destination range, so Enabled uses the default verbosity, here 3, and the
  // record is written under "unknown".
  log->Debug(99, "to nowhere");
  auto lines = Lines(ReadAll(dir.Join("log")));
  ASSERT_EQ(lines.size(), 4u);
  std::string pid = std::to_string(::getpid());
  for (const auto& l : lines) EXPECT_TRUE(TimeFieldOK(l)) << l;
  // Cuts off the time field, which differs from run to run; the + 1 skips the blank before
  // "level=".
  auto rest = [](const std::string& l) { return l.substr(l.find(" level=") + 1); };
  EXPECT_EQ(rest(lines[0]), "level=INFO msg=\"hello world\" pid=" + pid +
                                " destination=general k=\"v v\" n=-3 ok=true d=1.5s e=\"\" u=7 x=0.5 !BADKEY=42");
  EXPECT_EQ(rest(lines[1]), "level=WARN msg=\"count 2 of 3\" pid=" + pid + " destination=security");
  EXPECT_EQ(rest(lines[2]), "level=ERROR msg=\"literal {}\" pid=" + pid + " destination=http");
  EXPECT_EQ(rest(lines[3]), "level=DEBUG msg=\"to nowhere\" pid=" + pid + " destination=unknown");
}

TEST(Logger, Quoting) {
  base::TempDir dir;
  auto log = FileLog(dir.Join("log"));
  // A blank, a quote, a tab, an equals sign or an invalid UTF-8 byte forces quoting, for keys as
  // well as values. A lone backslash does not, and is doubled only inside a quoted value; valid
  // non-ASCII text stays as it is.
  log->Info(General, "m", "a", "say \"hi\" \\ ok", "b", "back\\slash", "c", "tab\there", "d", "n\xc3\xa9 e", "e",
            "n\xc3\xa9", "f", "\xff", "k=ey", "v", "g", "a=b");
  auto lines = Lines(ReadAll(dir.Join("log")));
  ASSERT_EQ(lines.size(), 1u);
  // Raw literals don't interpret \x escapes, so the two bytes of the accented letter are joined in
  // from ordinary literals.
  std::string want = std::string(R"(a="say \"hi\" \\ ok" b=back\slash c="tab\there" d="n)") + "\xc3\xa9" +
                     R"( e" e=n)" + "\xc3\xa9" + R"( f="\xff" "k=ey"=v g="a=b")";
  EXPECT_EQ(lines[0].substr(lines[0].find(" a=") + 1), want);
}

TEST(Logger, LevelsFromConfiguration) {
  config::Config cfg;
  // The words map through parseLevel: "debug" gives 3, "1" gives 2, and "3" is not a known word,
  // so it gives 1. The unknown destination and the entry without a colon are skipped without
  // spoiling the rest.
  cfg.Set("VELMARDB_DEBUG", "tolvan:debug, security:1,http:3, bogus:debug, nocolon");
  auto levels = ParseDestinationLevels("velmardb", &cfg);
  EXPECT_EQ(levels, (std::map<int, int>{{Tolvan, 3}, {Security, 2}, {HTTP, 1}}));
  EXPECT_EQ(ParseDestinationLevels("VELMARDB", nullptr), (std::map<int, int>{{Tolvan, 1}}));

  base::TempDir dir;
  auto log = FileLog(dir.Join("log"), 0, 0, 2);
  // Info needs verbosity 2: Tolvan has its own entry of 1 and is filtered, while General has none
  // and uses the default of 2.
  log->ApplyLevels(ParseDestinationLevels("VELMARDB", nullptr), 2);
  log->Info(Tolvan, "dropped");
  log->Info(General, "kept");
  // The new set replaces the old one entirely; with default 0 only errors pass.
  log->ApplyLevels({}, 0);
  log->Warn(General, "dropped");
  log->Error(General, "error always");
  auto lines = Lines(ReadAll(dir.Join("log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=kept"), std::string::npos);
  EXPECT_NE(lines[1].find("msg=\"error always\""), std::string::npos);
}

TEST(Logger, SettingsFromConfiguration) {
  base::TempDir dir;
  struct Case {
    std::vector<std::pair<std::string, std::string>> kv;
    std::string path;
  };
  // The daemon's own key wins over LOG unless it is empty, stream names are lower-cased, and a
  // directory gets a file name built from the daemon name.
  const Case cases[] = {
      {{{"LOG", "STDERR"}}, "stderr"},
      {{{"VELMARDB_LOG", "Stdout"}, {"LOG", "stderr"}}, "stdout"},
      {{{"LOG", dir.path()}}, dir.Join("VelmardbLog")},
      {{{"VELMARDB_LOG", ""}, {"LOG", dir.path()}}, dir.Join("VelmardbLog")},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    for (const auto& [k, v] : c.kv) cfg.Set(k, v);
    // A limit of "0" means the 10 MiB default, not an unlimited log, and "yes" does not count as
    // turning truncation on.
    cfg.Set("MAX_VELMARDB_LOG", "0");
    cfg.Set("TRUNC_VELMARDB_LOG_ON_OPEN", "yes");
    auto log = FromConfigWithDaemon("VELMARDB", &cfg);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ((*log)->path(), c.path);
    EXPECT_EQ((*log)->settings().MaxLogSize, 10 * 1024 * 1024);
    EXPECT_FALSE((*log)->settings().TruncateOnOpen);
    EXPECT_EQ((*log)->settings().DefaultLevel, 2);
  }
  // Removes any process-wide default left by the loop, so later tests in this process don't
  // inherit it.
  SetDefaultLogger(nullptr);
  EXPECT_EQ(daemonNameToCamelCase("VELMARDB"), "VelmardbLog");
  EXPECT_EQ(daemonNameToCamelCase("MY_DAEMON"), "MyDaemonLog");
  EXPECT_EQ(daemonNameToCamelCase("A__B"), "ABLog");
  EXPECT_EQ(daemonNameToCamelCase(""), "DaemonLog");
  EXPECT_EQ(sanitizeOutputPath("StdErr"), "stderr");
}

TEST(Logger, AnOrdinaryUserFallsBackToStandardOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  base::TempDir dir;
  std::string owned = dir.Join("root-owned.log");
  std::ofstream(owned) << "";
  // Opens the directory to the child, so directory permissions are not what refuses "new.log": an
  // ordinary account is turned away from a new file even here.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The group is changed first, because after giving up root the process could no longer change
  // it. The verdict travels in the exit status, and _exit skips the parent's cleanup, such as the
  // destructor of dir.
  if (pid == 0) {
    // An ordinary account (not root, not velmar) in a forked child.
    bool ok = ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0 &&
              sanitizeOutputPath(owned) == "stdout" && sanitizeOutputPath(dir.Join("absent/x.log")) == "stdout" &&
              sanitizeOutputPath(dir.Join("new.log")) == "stdout";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(sanitizeOutputPath(owned), owned);  // root writes where it is told
}

TEST(Logger, RotatesOnlyPastTheLimit) {
  base::TempDir dir;
  // Each record "0123456789" is estimated at 10 + 50 bytes.
  auto log = FileLog(dir.Join("log"), 120, 3);
  int fds = 0;
  log->OnRotate([&](int) { ++fds; });
  log->Info(General, "0123456789");
  log->Info(General, "0123456789");  // the estimate is now exactly the limit
  // The limit is compared before a record's own size is added: the third record sees 120 and
  // passes, the fourth sees 180 and rotates.
  EXPECT_EQ(log->sizeEstimate(), 120);
  log->Info(General, "first-new!");  // no rotation yet: 120 is not beyond 120
  log->Info(General, "second-new");  // rotates first
  EXPECT_EQ(fds, 1);
  EXPECT_EQ(Lines(ReadAll(dir.Join("log.old"))).size(), 3u);
  auto fresh = Lines(ReadAll(dir.Join("log")));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find("msg=second-new"), std::string::npos);
  for (int i = 0; i < 4; ++i) log->Info(General, "0123456789");  // second rotation
  EXPECT_TRUE(std::filesystem::exists(dir.Join("log.old.1")));
  EXPECT_NE(ReadAll(dir.Join("log.old.1")).find("first-new!"), std::string::npos);
  // From the fourth record on, every third one rotates: 4, 7, 10, 13 and 16. Five generations are
  // made and three are kept.
  for (int i = 0; i < 8; ++i) log->Info(General, "0123456789");  // two more: three old files at most
  EXPECT_TRUE(std::filesystem::exists(dir.Join("log.old.2")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("log.old.3")));
  // One line in the current file plus three in each of the three old files makes 10.
  std::size_t lines = 0;
  for (const char* name : {"log", "log.old", "log.old.1", "log.old.2"}) lines += Lines(ReadAll(dir.Join(name))).size();
  EXPECT_EQ(lines, 10u);  // of 16 written: the two oldest generations went
}

TEST(Logger, EightWritersAcrossARotation) {
  base::TempDir dir;
  constexpr int kThreads = 8, kPerThread = 2000;
  // Every record is "w<t>-<nnnnn>" + 50: 58 bytes; one rotation in the run.
  const std::int64_t total = std::int64_t{kThreads} * kPerThread * 58;
  // The total is 928000 bytes and the limit 556800, reached after about 9600 records. The
  // remaining 6400 or so stay below it, so there is no second rotation, which would discard a
  // generation as only one is kept.
  auto log = FileLog(dir.Join("log"), total * 6 / 10, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      char msg[32];
      for (int i = 0; i < kPerThread; ++i) {
        std::snprintf(msg, sizeof msg, "w%d-%05d", t, i);
        log->Info(General, msg);
      }
    });
  for (auto& th : threads) th.join();
  // A multiset keeps duplicates, so a record written twice is noticed as well as a lost one.
  std::multiset<std::string> seen;
  for (const char* name : {"log", "log.old"})
    for (const auto& line : Lines(ReadAll(dir.Join(name)))) {
      auto at = line.find("msg=");
      ASSERT_NE(at, std::string::npos) << line;
      seen.insert(line.substr(at + 4, 8));
    }
  // Without this check the test could pass with no rotation at all.
  EXPECT_FALSE(Lines(ReadAll(dir.Join("log.old"))).empty());
  ASSERT_EQ(seen.size(), std::size_t{kThreads * kPerThread});
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) {
      char msg[32];
      std::snprintf(msg, sizeof msg, "w%d-%05d", t, i);
      EXPECT_EQ(seen.count(msg), 1u) << msg;
    }
}

TEST(Logger, FailedRotationLosesNothing) {
  base::TempDir dir;
  // A directory in the way of the ".old" name makes the rename fail.
  std::filesystem::create_directories(dir.Join("log.old/blocker"));
  // Records are estimated at 60 bytes or more, so from the third on the limit is exceeded and
  // rotation is tried. The failed rename must leave the current file in use.
  auto log = FileLog(dir.Join("log"), 100, 1);
  for (int i = 0; i < 5; ++i) log->Info(General, "0123456789", "i", i);
  auto lines = Lines(ReadAll(dir.Join("log")));
  EXPECT_EQ(lines.size(), 5u);
}

TEST(Logger, MaintenanceReopensAMovedFile) {
  base::TempDir dir;
  auto log = FileLog(dir.Join("log"));
  int reopened = 0;
  log->OnRotate([&](int) { ++reopened; });
  log->Info(General, "before");
  // The open descriptor follows the renamed file; only the maintenance pass notices that the path
  // no longer leads to it.
  std::filesystem::rename(dir.Join("log"), dir.Join("moved"));
  ASSERT_TRUE(log->PerformMaintenance().has_value());
  EXPECT_EQ(reopened, 1);
  log->Info(General, "after");
  EXPECT_NE(ReadAll(dir.Join("moved")).find("before"), std::string::npos);
  EXPECT_NE(ReadAll(dir.Join("log")).find("after"), std::string::npos);
  // With the file in place this pass reopens nothing, but it replaces the size estimate with the
  // file's real size.
  ASSERT_TRUE(log->PerformMaintenance().has_value());
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(log->sizeEstimate(), static_cast<std::int64_t>(std::filesystem::file_size(dir.Join("log"))));

  std::stop_source stop;
  ASSERT_TRUE(log->StartMaintenance(stop.get_token()).has_value());
  // A log runs one maintenance thread at a time; a second start returns an error.
  auto again = log->StartMaintenance(stop.get_token());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "maintenance already running");
  stop.request_stop();
  log->StopMaintenance();
}

TEST(Logger, StructuredHandleAndDefaultSink) {
  base::TempDir dir;
  auto log = FileLog(dir.Join("log"));
  log->ApplyLevels({{Security, 2}, {HTTP, 0}}, 3);
  std::string who = "alice";
  // The argument vector is gone after this statement, so the handle must hold its own copy of the
  // pair.
  SlogHandle h = log->Slog(General).With(std::vector<Arg>{"req", 7});
  // The "destination" pair is used up by the redirection and does not appear among the written
  // pairs.
  h.Handle(kLevelInfo, "redirected", std::vector<Arg>{"destination", "security", "user", who});
  // The group prefixes only pairs added after it, so "req" stays bare, and h itself is unchanged.
  h.WithGroup("g").Handle(kLevelInfo, "grouped", std::vector<Arg>{"user", who});
  // Filtered by the named destination: http allows errors only, although general would let this
  // through.
  h.Handle(kLevelInfo, "dropped", std::vector<Arg>{"destination", "http"});
  log->EmitDefault(kLevelWarn, "plain", std::vector<Arg>{"destination", "http", "x", 1});  // http: errors only
  // Without a "destination" pair the default verbosity of 3 decides, and the line carries no
  // destination field.
  log->EmitDefault(kLevelWarn, "default", std::vector<Arg>{"x", 1});
  // Both line feeds are stripped, so one record results and no empty one follows.
  StdLogWriter(log).Write("from a library\n\n");
  auto lines = Lines(ReadAll(dir.Join("log")));
  ASSERT_EQ(lines.size(), 4u) << ReadAll(dir.Join("log"));
  auto rest = [](const std::string& l) { return l.substr(l.find(" level=") + 1); };
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(rest(lines[0]), "level=INFO msg=redirected pid=" + pid + " destination=security req=7 user=alice");
  EXPECT_EQ(rest(lines[1]), "level=INFO msg=grouped pid=" + pid + " destination=general req=7 g.user=alice");
  EXPECT_EQ(rest(lines[2]), "level=WARN msg=default pid=" + pid + " x=1");
  EXPECT_EQ(rest(lines[3]), "level=INFO msg=\"from a library\" pid=" + pid + " destination=general");
}

}  // namespace
}  // namespace velmarkit::logging
