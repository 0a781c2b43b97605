// User functions through the real velmardb and velmardb-cli: configured
// WebAssembly and script functions and aggregates called from SQL; stored
// ones registered, replaced, removed and listed by the shell's function
// subcommand; a looping call that times out while other queries are
// answered; a module looping in its start section refused in time; a restart
// that brings stored functions back with their states. Every process started
// is killed and reaped also when a check fails.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "rovel/collections/wasm/wat_for_tests.h"
#include "served_fixture.h"
#include "userfunc/test_modules.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using served_fixture::Outcome;
using rovel::wasm::testing::Wat;
using userfunc::testmodules::kSpin;
using userfunc::testmodules::kStartSpins;
using userfunc::testmodules::kSum;
using userfunc::testmodules::Linear;

const char* kScript =
    "def triple(x):\n  return x * 3\n"
    "def ssum_init():\n  return 0\n"
    "def ssum_add(s, v):\n  return s + v\n"
    "def ssum_merge(a, b):\n  return a + b\n"
    "def ssum_result(s):\n  return s\n";

// Long enough that a small query beside the looping call finishes first on
// a loaded machine.
constexpr int kTimeoutSeconds = 20;

class UserFuncE2E : public served_fixture::ServedTest {
 protected:
  std::string extraConfig() override {
    const std::string me = velmardb_home::LocalUser();
    const std::string admin = "ALLOW_ADMINISTRATOR = unauthenticated@unmapped/127.0.0.1, " + me +
                              "@example.org/127.0.0.1\n";
    auto wasm = [&](const std::string& name, const std::string& text) {
      auto b = Wat(text);
      const std::string p = tmp_.Join(name);
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
      return p;
    };
    const std::string script = tmp_.Join("conf.rvs");
    std::ofstream(script) << kScript;
    const std::string functions = "VELMARDB_WASM_FUNCTIONS = dbl spin\n"
                                  "VELMARDB_WASM_DBL_PATH = " + wasm("dbl.wasm", Linear(2)) + "\n"
                                  "VELMARDB_WASM_DBL_MIN_ARGS = 1\n"
                                  "VELMARDB_WASM_SPIN_PATH = " + wasm("spin.wasm", kSpin) + "\n"
                                  "VELMARDB_WASM_SPIN_MIN_ARGS = 1\n"
                                  "VELMARDB_WASM_AGGREGATES = wsum\n"
                                  "VELMARDB_WASM_WSUM_PATH = " + wasm("wsum.wasm", kSum) + "\n"
                                  "VELMARDB_SCRIPT_FUNCTIONS = triple\n"
                                  "VELMARDB_SCRIPT_TRIPLE_PATH = " + script + "\n"
                                  "VELMARDB_SCRIPT_AGGREGATES = ssum\n"
                                  "VELMARDB_SCRIPT_SSUM_PATH = " + script + "\n"
                                  "VELMARDB_WASM_TIMEOUT = " + std::to_string(kTimeoutSeconds) + "\n";
    // Stored sources the shell registers.
    std::ofstream(tmp_.Join("quad.rvs")) << "def quad(x):\n  return x * 4\n";
    std::ofstream(tmp_.Join("quint.rvs")) << "def quad(x):\n  return x * 5\n";
    std::ofstream(tmp_.Join("smax.rvs")) << "def smax_init():\n  return 0\n"
                                            "def smax_add(s, v):\n  if v > s:\n    return v\n  return s\n"
                                            "def smax_merge(a, b):\n  if a > b:\n    return a\n  return b\n"
                                            "def smax_result(s):\n  return s\n";
    wasm("inc.wasm", Linear(1));
    wasm("startspin.wasm", kStartSpins);
    return admin + functions;
  }

  void startServer() {
    auto c = home_->startAndConnect(server_, &addr_);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = *c;
  }

  void restart() {
    client_.reset();
    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.wait(300s).has_value()) << "velmardb did not stop";
    startServer();
  }

  Outcome sql(const std::string& statement) { return cli({"-format", "json", "-e", statement}); }

  // The shell's function subcommand, which must succeed.
  std::string function(std::vector<std::string> args) {
    args.insert(args.begin(), "function");
    Outcome o = cli(args);
    EXPECT_EQ(o.code, 0) << o.err << o.out;
    return o.out;
  }

  void fillNumbers() {
    std::vector<std::string> rows;
    for (int i = 1; i <= 100; ++i) rows.push_back("x = " + std::to_string(i) + "\ng = " + std::to_string(i % 2));
    fill("nums", rows);
    fill("one", {"x = 1"});
  }
};

// Counts the lines of output holding part.
int lines(const std::string& out, const std::string& part) {
  int n = 0;
  std::size_t at = 0;
  while ((at = out.find(part, at)) != std::string::npos) {
    ++n;
    at += part.size();
  }
  return n;
}

TEST_F(UserFuncE2E, ConfiguredFunctionsAndAggregatesAnswerSQL) {
  fillNumbers();
  // dbl(x) = 2x+1 > 151 for x above 75; triple(x) = 3x > 270 for x above 90.
  Outcome o = sql("SELECT COUNT(*) AS n FROM nums WHERE dbl(x) > 151");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"n\":25"), std::string::npos) << o.out;
  o = sql("SELECT COUNT(*) AS n FROM nums WHERE triple(x) > 270");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"n\":10"), std::string::npos) << o.out;
  // The sums of 1..100 by parity: 2550 (even) and 2500 (odd).
  o = sql("SELECT g, wsum(x) AS w, ssum(x) AS s FROM nums GROUP BY g");
  ASSERT_EQ(o.code, 0) << o.err << home_->log();
  EXPECT_NE(o.out.find("\"w\":2550"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"w\":2500"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"s\":2550"), std::string::npos) << o.out;

  const std::string listed = function({"list"});
  for (const char* name : {"dbl", "spin", "wsum", "triple", "ssum"}) EXPECT_NE(listed.find(name), std::string::npos) << listed;
  EXPECT_EQ(lines(listed, "configured"), 5) << listed;
}

TEST_F(UserFuncE2E, LoopingCallTimesOutWhileOtherQueriesAreAnswered) {
  fillNumbers();
  velmardb_home::Process looping = cliStart("loop", {"-format", "json", "-e", "SELECT x FROM one WHERE spin(x) > 0"});
  ASSERT_TRUE(looping.running());
  // Give the looping query time to reach the server.
  std::this_thread::sleep_for(1s);
  Outcome o = sql("SELECT COUNT(*) AS n FROM nums WHERE dbl(x) > 151");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"n\":25"), std::string::npos) << o.out;
  EXPECT_FALSE(looping.ended()) << "the looping call ended before its deadline";
  const int code = velmardb_home::ExitCode(looping.wait(300s));
  EXPECT_EQ(code, 0) << velmardb_home::ReadText(tmp_.Join("loop.err"));
  // The call's error value matches no record.
  EXPECT_EQ(velmardb_home::ReadText(tmp_.Join("loop.out")).find("\"x\""), std::string::npos);
  EXPECT_GE(home_->countLines({"wasm user function failed a call", "spin"}), 1) << home_->log();
}

// A source with double-quoted strings reaches the server whole and registers;
// one the script language refuses comes back with its parse error.
TEST_F(UserFuncE2E, ScriptWithDoubleQuotedStringRegistersAndAnswers) {
  fillNumbers();
  std::ofstream(tmp_.Join("sq.rvs")) << "def sq(x):\n  return \"a\"\n";
  std::string note = function({"register", "sq", "-file", tmp_.Join("sq.rvs")});
  EXPECT_NE(note.find("sq is registered as a script user function taking 1 argument(s)"), std::string::npos) << note;
  Outcome o = sql("SELECT COUNT(*) AS n FROM nums WHERE sq(x) = 'a'");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"n\":100"), std::string::npos) << o.out;

  std::ofstream(tmp_.Join("broken.rvs")) << "def broken(x):\n  return \"a\n";
  Outcome refused = cli({"function", "register", "broken", "-file", tmp_.Join("broken.rvs")});
  EXPECT_NE(refused.code, 0) << refused.out;
  EXPECT_NE(refused.err.find("unterminated string literal"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("EOF"), std::string::npos) << refused.err;
}

TEST_F(UserFuncE2E, StoredFunctionsThroughTheShellSurviveARestart) {
  fillNumbers();
  std::string note = function({"register", "-file", tmp_.Join("quad.rvs"), "quad"});
  EXPECT_NE(note.find("quad is registered as a script user function taking 1 argument(s)"), std::string::npos) << note;
  note = function({"register", "-file", tmp_.Join("inc.wasm"), "-arity", "1", "inc"});
  EXPECT_NE(note.find("inc is registered as a wasm user function"), std::string::npos) << note;
  note = function({"register", "-file", tmp_.Join("smax.rvs"), "-role", "aggregate", "smax"});
  EXPECT_NE(note.find("smax is registered as a script aggregate"), std::string::npos) << note;

  note = function({"register", "-file", tmp_.Join("wsum.wasm"), "-role", "aggregate", "wtotal"});
  EXPECT_NE(note.find("wtotal is registered as a wasm aggregate"), std::string::npos) << note;

  // The shell learns the server's stored aggregates, which the server computes:
  // the largest x by parity, and the sum of 1..100.
  Outcome agg = sql("SELECT g, smax(x) AS m FROM nums GROUP BY g");
  ASSERT_EQ(agg.code, 0) << agg.err << home_->log();
  EXPECT_NE(agg.out.find("\"m\":100"), std::string::npos) << agg.out;
  EXPECT_NE(agg.out.find("\"m\":99"), std::string::npos) << agg.out;
  agg = sql("SELECT wtotal(x) AS t FROM nums");
  ASSERT_EQ(agg.code, 0) << agg.err;
  EXPECT_NE(agg.out.find("\"t\":5050"), std::string::npos) << agg.out;

  // quad(x) = 4x > 360 for x above 90; inc(x) = x+1 > 100 for x = 100.
  Outcome o = sql("SELECT COUNT(*) AS n FROM nums WHERE quad(x) > 360");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"n\":10"), std::string::npos) << o.out;
  o = sql("SELECT COUNT(*) AS n FROM nums WHERE inc(x) > 100");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"n\":1"), std::string::npos) << o.out;

  // A configured name, and a name already stored, are refused.
  Outcome refused = cli({"function", "register", "-file", tmp_.Join("quad.rvs"), "Quad"});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE((refused.err + refused.out).find("is already a stored user function"), std::string::npos)
      << refused.err << refused.out;
  refused = cli({"function", "register", "-file", tmp_.Join("inc.wasm"), "-arity", "1", "dbl"});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE((refused.err + refused.out).find("is a configured wasm user function"), std::string::npos)
      << refused.err << refused.out;

  // A module looping in its start section is refused within its deadline.
  refused = cli({"function", "register", "-file", tmp_.Join("startspin.wasm"), "-arity", "1", "stuck"});
  EXPECT_NE(refused.code, 0) << refused.out;

  // Replacing: from the next query on, quad(x) = 5x > 360 for x above 72.
  note = function({"replace", "-file", tmp_.Join("quint.rvs"), "quad"});
  EXPECT_NE(note.find("quad now runs sha256:"), std::string::npos) << note;
  o = sql("SELECT COUNT(*) AS n FROM nums WHERE quad(x) > 360");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"n\":28"), std::string::npos) << o.out;

  // Removing: inc answers ERROR until the restart; the aggregate goes at once.
  note = function({"remove", "inc"});
  EXPECT_NE(note.find("inc is removed from the table; the name stays registered"), std::string::npos) << note;
  note = function({"remove", "smax"});
  EXPECT_NE(note.find("is free again with no restart"), std::string::npos) << note;
  agg = sql("SELECT g, smax(x) AS m FROM nums GROUP BY g");
  EXPECT_EQ(agg.out.find("\"m\":100"), std::string::npos) << agg.out;
  o = sql("SELECT COUNT(*) AS n FROM nums WHERE inc(x) > 0");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.find("\"n\":100"), std::string::npos) << o.out;

  std::string listed = function({"list"});
  EXPECT_NE(listed.find("removed"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("smax"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("stuck"), std::string::npos) << listed;

  // A restart brings quad back running its replacement; inc is free.
  restart();
  o = sql("SELECT COUNT(*) AS n FROM nums WHERE quad(x) > 360");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"n\":28"), std::string::npos) << o.out;
  listed = function({"list"});
  EXPECT_NE(listed.find("quad"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("inc"), std::string::npos) << listed;
  EXPECT_EQ(lines(listed, "stored"), 2) << listed;  // quad and wtotal
  agg = sql("SELECT wtotal(x) AS t FROM nums");
  ASSERT_EQ(agg.code, 0) << agg.err;
  EXPECT_NE(agg.out.find("\"t\":5050"), std::string::npos) << agg.out;
  note = function({"register", "-file", tmp_.Join("inc.wasm"), "-arity", "1", "inc"});
  EXPECT_NE(note.find("inc is registered"), std::string::npos) << note;

  // The table belongs to the manager: a client's write is refused.
  o = sql("DELETE FROM user_functions");
  EXPECT_NE(o.code, 0) << o.out;
  listed = function({"list"});
  EXPECT_NE(listed.find("quad"), std::string::npos) << listed;
}

}  // namespace
