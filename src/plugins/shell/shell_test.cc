/*
 * Checks the shell through runShell and its helpers, with temporary files for the output streams
 * and fakes for the dialer, the sleep and the context, so that no server is needed. The command
 * line tests compare the exit status and the exact text, and the retry test counts dials and
 * records waits. The address and run state tests go through tables of fixed inputs, with the time
 * passed in as a number.
 */
#include "plugins/shell/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/temp_dir.h"

namespace plugins {
namespace {

using velmarkit::config::MapGetter;

// name and run stay unset: the texts then fall back to the prefix, and no test here gets as far as
// calling run.
Program testProgram() {
  Program p;
  p.prefix = "kafkasync";
  p.kind = "kafka";
  p.usageFirst = "kafkasync -- manage and run velmardb Kafka exporters";
  p.createLine = "  kafkasync create -name N -table T -brokers b1,b2 -topic TOPIC [options]";
  p.create = [](const base::ContextPtr&, const std::vector<std::string>&, const DialFunc&, std::FILE*) {
    return base::Status{};
  };
  return p;
}

// Owns the two temporary files that stand for the output and error streams. It closes them at its
// end, so it has to outlive each runShell call that writes to them.
struct captured {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ~captured() {
    std::fclose(out);
    std::fclose(err);
  }
  // Flushes first so that buffered writes reach the file, then reads from the start, which gives
  // all that was written so far.
  static std::string text(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
};

TEST(Shell, Usage) {
  const std::string want =
      "kafkasync -- manage and run velmardb Kafka exporters\n\n"
      "  kafkasync create -name N -table T -brokers b1,b2 -topic TOPIC [options]\n"
      "  kafkasync list\n  kafkasync drop -name N\n  kafkasync run  -name N\n\n"
      "Common: -addr HOST:PORT (else VELMARDB_ADDRESS_FILE / LOG/.velmardb_address / VELMARDB_HOST).\n";
  // Every help word, also after a subcommand, prints the usage on standard
  // output; the installed program's name heads it when the program has one.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-h"}, {"-help"}, {"help"}, {"--help"},
                                        {"create", "-help"}, {"run", "-name", "x", "--help"}}) {
    // New files for each argument list keep the output of one case out of the next.
    captured c;
    ShellIO io;
    io.out = c.out;
    io.err = c.err;
    EXPECT_EQ(runShell(testProgram(), args, io), 0);
    EXPECT_EQ(captured::text(c.out), want);
    EXPECT_EQ(captured::text(c.err), "");
  }
  Program named = testProgram();
  named.name = "velmardb-plugin-kafka";
  captured c;
  ShellIO io;
  io.out = c.out;
  io.err = c.err;
  // With a name set, the error line and the hint both show it in place of the prefix.
  EXPECT_EQ(runShell(named, {"frob"}, io), 2);
  EXPECT_EQ(captured::text(c.err), "velmardb-plugin-kafka: unknown subcommand \"frob\" (want create|drop|list|run)\n"
                                   "Run velmardb-plugin-kafka -h for the usage.\n");
}

TEST(Shell, Refusals) {
  struct tc {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"frob"}, "kafkasync: unknown subcommand \"frob\" (want create|drop|list|run)\n"},
      {{"drop"}, "kafkasync: drop: -name required\n"},
      {{"run", "-debug"}, "kafkasync: run: -name required\n"},
      {{"list", "-bogus"}, "kafkasync: flag provided but not defined: -bogus\n"},
  };
  for (const auto& c : cases) {
    captured cap;
    ShellIO io;
    io.out = cap.out;
    io.err = cap.err;
    // These command lines must be refused before any connection is made, so a call to the dialer
    // is itself a failure.
    io.dialer = [](const base::ContextPtr&, const std::string&) -> base::Result<Dialed> {
      ADD_FAILURE() << "dialed";
      return std::unexpected(base::Error::New("no"));
    };
    // Each is the command line's fault: status 2 and the way to the usage.
    EXPECT_EQ(runShell(testProgram(), c.args, io), 2) << c.args[0];
    EXPECT_EQ(captured::text(cap.err), c.err + "Run kafkasync -h for the usage.\n");
  }
}

TEST(Shell, LocateDaemon) {
  base::TempDir dir;
  const std::string blank = dir.path() + "/blank";
  // Two blank lines precede the address and another line follows it, so this case shows that
  // blanks are skipped, the space around the address is cut and the first hit ends the search. The
  // stream is a temporary and closes at the end of the statement, so the text is in the file
  // before it is read.
  std::ofstream(blank) << "\n   \n\t<127.0.0.1:9618?x=1>  \nlater\n";
  // The file name is the one locateDaemon appends to LOG, so the directory alone leads to it.
  std::ofstream(dir.path() + "/.velmardb_address") << "<10.0.0.1:1>\n";
  struct tc {
    std::string name;
    MapGetter cfg;
    std::string addr;
    std::string want;
  } cases[] = {
      {"flag wins", MapGetter{{"VELMARDB_HOST", "h:1"}}, "anything", "anything"},
      {"first non-blank line", MapGetter{{"VELMARDB_ADDRESS_FILE", " " + blank + " "}}, "", "<127.0.0.1:9618?x=1>"},
      {"LOG directory", MapGetter{{"LOG", dir.path()}}, "", "<10.0.0.1:1>"},
      {"unreadable file falls to the host, not LOG",
       MapGetter{{"VELMARDB_ADDRESS_FILE", dir.path() + "/none"}, {"LOG", dir.path()}, {"VELMARDB_HOST", " h:2 "}},
       "",
       "h:2"},
  };
  for (const auto& c : cases) {
    auto got = locateDaemon(c.cfg, c.addr);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // With no address, file or host set, the search runs out and has to return an error, not an
  // empty address.
  auto none = locateDaemon(MapGetter{}, "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "cannot locate velmardb: pass -addr, or set VELMARDB_ADDRESS_FILE / VELMARDB_HOST");
}

TEST(Shell, SplitCSV) {
  // The space around the pieces is cut, and the empty piece between the two commas is dropped.
  EXPECT_THAT(splitCSV(" a:1 ,, b:2 "), ::testing::ElementsAre("a:1", "b:2"));
  // A lone comma makes two pieces, both empty, so nothing is left.
  EXPECT_TRUE(splitCSV(",").empty());
}

TEST(Shell, RunRetriesWithGrowingWaitsUntilTheContextEnds) {
  captured cap;
  ShellIO io;
  io.out = cap.out;
  io.err = cap.err;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // With a context given, run sets up no signal handling, and the test can end the loop by
  // cancelling.
  io.ctx = ctx;
  int dials = 0;
  // Each dial fails, so an attempt ends in runOnce before a definition is asked for.
  io.dialer = [&](const base::ContextPtr&, const std::string&) -> base::Result<Dialed> {
    ++dials;
    return std::unexpected(base::Error::New("connection refused"));
  };
  std::vector<long> waits;
  io.sleep = [&, c = cancel](const base::ContextPtr&, std::chrono::nanoseconds d) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    // The eighth wait cancels the context and reports the wait as cut short, so the loop stops
    // before a ninth dial. That is why dials and waits are both 8.
    if (waits.size() == 8) c();
    return waits.size() < 8;
  };
  // The status is 0 although each attempt failed, because the context ended the run.
  EXPECT_EQ(runShell(testProgram(), {"run", "-name", "x", "-addr", "h:1"}, io), 0);
  // 16 is still below the limit of 30 and doubles to 32, which is not, so the wait stays there.
  EXPECT_THAT(waits, ::testing::ElementsAre(1, 2, 4, 8, 16, 32, 32, 32));
  EXPECT_EQ(dials, 8);
  EXPECT_THAT(captured::text(cap.err), ::testing::HasSubstr("kafkasync: exporter stopped; reconnecting"));
}

// list says whether each exporter runs, from the status beat its child saves.
TEST(Shell, RunStateFromTheStatusBeat) {
  const struct {
    std::optional<std::string> state;
    std::string want;
  } cases[] = {
      {std::nullopt, "not running: no status beat yet (the server's log says why it has not started)"},
      {"", "not running: no status beat yet (the server's log says why it has not started)"},
      {"{\"cursor\":\"x\"}", "not running: no status beat yet (the server's log says why it has not started)"},
      {"not json", "not running: no status beat yet (the server's log says why it has not started)"},
      {"{\"status\":{\"beat\":0}}", "not running: no status beat yet (the server's log says why it has not started)"},
      {"{\"status\":{\"beat\":990}}", "running (last status beat 10s ago)"},
      {"{\"status\":{\"beat\":800}}", "not running: last status beat 200s ago"},
  };
  // The time is 1000 and the limit 90: the beat at 990 is 10 s old and counts as running, the one
  // at 800 is 200 s old and does not.
  for (const auto& c : cases) EXPECT_EQ(runStateText(c.state, 1000, 90), c.want) << c.state.value_or("<none>");
}

}  // namespace
}  // namespace plugins
