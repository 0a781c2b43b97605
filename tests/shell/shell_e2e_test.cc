// velmardb-cli end to end: the real velmardb in a temporary directory on a
// free loopback port, found through its address file, with the configuration
// `make run` writes (FS proof of the Unix user, encryption and integrity
// required); the shell driven in a terminal of a private tmux server, and as
// a plain process with piped input or -e. Every process is stopped on every
// way out.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <pwd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "shell_harness.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using shell_e2e::Lines;
using shell_e2e::UntimedLines;
using shell_e2e::Ran;
using shell_e2e::Tmux;
using velmardb_home::Process;
using Screen = std::vector<std::string>;

constexpr const char* kPrompt = "velmardb>";  // the prompt as capture-pane shows it, trailing blank trimmed

std::string me() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? std::string(pw->pw_name) : std::string();
}

bool has(const Screen& s, const std::string& line) { return std::find(s.begin(), s.end(), line) != s.end(); }

bool hasPart(const Screen& s, const std::string& part) {
  return std::any_of(s.begin(), s.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

size_t countPart(const Screen& s, const std::string& part) {
  return std::count_if(s.begin(), s.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Record text with each record's attributes in byte order, since a
// projection's records need not keep the order the columns were named in:
// "[b = 1; a = 2]" as "[a = 2; b = 1]", and the attribute lines of each
// old-syntax record (up to a blank line) sorted.
Screen attrsSorted(Screen lines) {
  for (auto& l : lines) {
    if (!l.starts_with('[') || !l.ends_with(']')) continue;
    Screen parts;
    const std::string body = l.substr(1, l.size() - 2);
    for (size_t at = 0; at <= body.size();) {
      size_t end = body.find("; ", at);
      if (end == std::string::npos) end = body.size();
      parts.push_back(body.substr(at, end - at));
      at = end + 2;
    }
    std::sort(parts.begin(), parts.end());
    l = "[";
    for (size_t i = 0; i < parts.size(); i++) l += (i > 0 ? "; " : "") + parts[i];
    l += "]";
  }
  for (auto from = lines.begin(); from != lines.end();) {
    auto to = std::find(from, lines.end(), "");
    std::sort(from, to);
    from = to == lines.end() ? to : to + 1;
  }
  return lines;
}

std::string joined(const Screen& s) {
  std::string out;
  for (const auto& l : s) out += l + "\n";
  return out;
}

class ShellE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    for (const char* d : {"/server", "/home", "/tmux"}) ASSERT_EQ(::mkdir((tmp_.path() + d).c_str(), 0755), 0);
    home_ = std::make_unique<velmardb_home::Home>(VELMARDB_PATH, tmp_.path() + "/server");
    configure(true);
  }

  void TearDown() override {
    tmux_.reset();
    velmardb_home::Terminate(server_, 60s);
  }

  // The server's policy: READ for this Unix user proved by FS from loopback,
  // and WRITE too when shellMayWrite.
  void configure(bool shellMayWrite) {
    const std::string who = me() + "@example.org/127.0.0.1";
    std::string extra =
        "SEC_DEFAULT_AUTHENTICATION = REQUIRED\n"
        "SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n"
        "SEC_DEFAULT_ENCRYPTION = REQUIRED\n"
        "SEC_DEFAULT_INTEGRITY = REQUIRED\n"
        "ALLOW_READ = " + who + "\n" +
        "ALLOW_WRITE = " + (shellMayWrite ? who : std::string("nobody@example.org/127.0.0.1")) + "\n";
    if (::geteuid() == 0) extra += "FS_ROOT_TO_VELMAR = false\n";
    home_->configure(extra);
  }

  void startServer() {
    home_->clearAddress();
    server_ = home_->start();
    ASSERT_TRUE(server_.running());
    addr_ = home_->waitAddress(server_);
    ASSERT_FALSE(addr_.empty()) << "out:\n" << home_->out() << "\nlog:\n" << home_->log();
    addrLine_ = shell_e2e::Lines(velmardb_home::ReadText(home_->addressFile())).front();
  }

  std::string homeDir() const { return tmp_.path() + "/home"; }
  std::string historyPath() const { return homeDir() + "/.velmardb_history"; }

  // The shell's environment: the server's configuration and address file,
  // and a home of its own for the history file.
  std::vector<std::string> cliEnv() const {
    std::vector<std::string> env = velmardb_home::ChildEnv(
        {"VELMAR_CONFIG=" + home_->configPath(), "VELMARDB_ADDRESS_FILE=" + home_->addressFile(), "HOME=" + homeDir()});
    std::erase_if(env, [](const std::string& e) { return e.starts_with("TMUX="); });
    return env;
  }

  Ran cli(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), VELMARDB_CLI_PATH);
    return shell_e2e::RunProgram(args, cliEnv(), input, tmp_.path());
  }

  Tmux& tmux() {
    if (!tmux_) tmux_.emplace(tmp_.path() + "/tmux", cliEnv());
    return *tmux_;
  }

  // Opens window name with the interactive shell and waits for its banner
  // and first prompt.
  void openShell(const std::string& name) {
    ASSERT_TRUE(tmux().open(name, shell_e2e::ShellQuote(VELMARDB_CLI_PATH)));
    const std::string banner = "Connected to velmardb at " + addrLine_ + ". Type .help for help, .quit to exit.";
    ASSERT_TRUE(tmux().waitFor(name, [&](const Screen& s) { return has(s, banner) && !s.empty() && s.back() == kPrompt; }))
        << tmux().last();
  }

  // Types one line at the prompt and waits for the next prompt; the lines
  // printed in between.
  Screen exec(const std::string& name, const std::string& line) {
    const size_t mark = tmux().screen(name).size() - 1;  // the prompt line the echo overwrites
    tmux().line(name, line);
    Screen out;
    const bool done = tmux().waitFor(
        name,
        [&](const Screen& s) {
          if (s.size() < 2 || s.front() != std::string(kPrompt) + " " + line || s.back() != kPrompt) return false;
          out.clear();
          for (auto l = s.begin() + 1; l != s.end() - 1; ++l) out.push_back(shell_e2e::Untimed(*l));
          return true;
        },
        mark);
    EXPECT_TRUE(done) << "after " << line << ":\n" << tmux().last();
    return out;
  }

  base::TempDir tmp_;
  std::unique_ptr<velmardb_home::Home> home_;
  Process server_;
  std::string addr_;      // host:port
  std::string addrLine_;  // the address file's line, as the shell prints it
  std::optional<Tmux> tmux_;
};

const std::vector<std::string> kSetup = {
    "CREATE TABLE jobs",
    "INSERT INTO jobs (Key, Owner, Cpus) VALUES ('j1', 'alice', 2)",
    "INSERT INTO jobs (Key, Owner, Cpus) VALUES ('j2', 'bob', 4)",
};

TEST_F(ShellE2E, StatementsInEveryFormatAndOutputToAFile) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(openShell("s"));
  EXPECT_EQ(exec("s", kSetup[0]), Screen{"CREATE TABLE jobs"});
  EXPECT_EQ(exec("s", kSetup[1]), Screen{"INSERT 1 (key j1)"});
  EXPECT_EQ(exec("s", kSetup[2]), Screen{"INSERT 1 (key j2)"});
  EXPECT_EQ(exec("s", "UPDATE jobs SET Cpus = 8 WHERE Owner == \"bob\""), Screen{"UPDATE 1"});

  const std::string select = "SELECT Key, Owner, Cpus FROM jobs ORDER BY Key";
  Screen table = exec("s", select);
  ASSERT_EQ(table.size(), 5u) << joined(table);
  EXPECT_EQ(table[0], "Key | Owner | Cpus");
  EXPECT_EQ(table[1], "----+-------+-----");
  EXPECT_EQ(table[2], "j1  | alice | 2");
  EXPECT_EQ(table[3], "j2  | bob   | 8");
  EXPECT_TRUE(table[4].starts_with("(2 rows")) << table[4];

  struct FormatCase {
    std::string name;
    Screen lines;
  };
  const std::vector<FormatCase> formats = {
      {"json",
       {R"({"Cpus":2,"Key":"j1","Owner":"alice"})", R"({"Cpus":8,"Key":"j2","Owner":"bob"})"}},
      {"rovel", {"Cpus = 2", "Key = \"j1\"", "Owner = \"alice\"", "", "Cpus = 8", "Key = \"j2\"", "Owner = \"bob\""}},
      {"rovel-new", {"[Cpus = 2; Key = \"j1\"; Owner = \"alice\"]", "[Cpus = 8; Key = \"j2\"; Owner = \"bob\"]"}},
      {"table", table},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(exec("s", ".format " + f.name), Screen{"format: " + f.name});
    Screen got = exec("s", select);
    if (f.name == "table" && got.size() == 5) got[4] = table[4];  // the time taken differs
    while (!got.empty() && got.back().empty()) got.pop_back();      // the old syntax ends each record with a blank line
    if (f.name.starts_with("rovel")) got = attrsSorted(got);
    EXPECT_EQ(got, f.lines) << joined(got);
  }

  // Arrow is binary: refused to the terminal, while a statement that is not a
  // SELECT still prints its note.
  EXPECT_EQ(exec("s", ".format arrow"), Screen{"format: arrow"});
  EXPECT_EQ(exec("s", select),
            Screen{"error: arrow output is binary; redirect it first (`.output results.arrows`) or use `.format table`"});
  EXPECT_EQ(exec("s", "UPDATE jobs SET Cpus = 9 WHERE Owner == \"nobody\""), Screen{"UPDATE 0"});
  EXPECT_EQ(exec("s", ".format table"), Screen{"format: table"});

  // .output sends results to a file (the name quoted, with a blank in it)
  // until .output alone brings them back.
  const std::string file = tmp_.path() + "/out file.txt";
  EXPECT_EQ(exec("s", ".output '" + file + "'"), Screen{"output: " + file});
  EXPECT_EQ(exec("s", select), Screen{});
  EXPECT_EQ(exec("s", ".output"), Screen{"output: stdout"});
  const Screen written = Lines(velmardb_home::ReadText(file));
  ASSERT_EQ(written.size(), 5u) << joined(written);
  EXPECT_EQ(written[2], "j1  | alice | 2");
  EXPECT_EQ(written[3], "j2  | bob   | 8");
  EXPECT_EQ(exec("s", "SELECT Key FROM jobs WHERE Owner == \"alice\"").at(2), "j1");
}

TEST_F(ShellE2E, HistoryIsRecalledAfterARestartAndKeptToAThousandEntries) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(openShell("first"));
  ASSERT_EQ(exec("first", kSetup[0]), Screen{"CREATE TABLE jobs"});
  ASSERT_EQ(exec("first", kSetup[1]), Screen{"INSERT 1 (key j1)"});
  // More lines than the history keeps, each a statement of its own that
  // fails in the parser; the last one is a statement that works.
  const int extra = 1005;
  for (int i = 0; i < extra; i += 100) {
    std::vector<std::string> keys;
    for (int j = i; j < std::min(extra, i + 100); j++) {
      keys.push_back("bogus" + std::to_string(j));
      keys.push_back("Enter");
    }
    tmux().keys("first", keys);
  }
  const std::string last = "SELECT Key, Owner FROM jobs";
  tmux().line("first", last);
  ASSERT_TRUE(tmux().waitFor("first", [](const Screen& s) { return hasPart(s, "j1  | alice"); })) << tmux().last();
  EXPECT_EQ(countPart(tmux().screen("first"), "error: "), static_cast<size_t>(extra));
  tmux().line("first", ".quit");
  ASSERT_TRUE(tmux().waitFor("first", [](const Screen& s) { return has(s, "rc=0"); })) << tmux().last();

  struct stat st {};
  ASSERT_EQ(::stat(historyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  Screen entries = Lines(velmardb_home::ReadText(historyPath()));
  if (!entries.empty() && entries.front().starts_with("_HiStOrY_V")) entries.erase(entries.begin());
  EXPECT_LE(entries.size(), 1000u);
  EXPECT_GE(entries.size(), 990u);
  EXPECT_FALSE(hasPart(entries, "bogus0")) << "the oldest entries are dropped first";

  // A new shell recalls the last statement with Up (past the .quit line,
  // when the editor kept that too), and Enter runs it.
  ASSERT_NO_FATAL_FAILURE(openShell("second"));
  const size_t mark = tmux().screen("second").size() - 1;
  const auto showing = [&](const std::string& text) {
    return [text](const Screen& s) { return !s.empty() && s.back() == std::string(kPrompt) + " " + text; };
  };
  tmux().keys("second", {"Up"});
  ASSERT_TRUE(tmux().waitFor("second", [&](const Screen& s) { return showing(last)(s) || showing(".quit")(s); }, mark))
      << tmux().last();
  if (showing(".quit")(tmux().screen("second"))) tmux().keys("second", {"Up"});
  ASSERT_TRUE(tmux().waitFor("second", showing(last), mark)) << tmux().last();
  tmux().keys("second", {"Enter"});
  EXPECT_TRUE(tmux().waitFor("second", [](const Screen& s) { return hasPart(s, "j1  | alice"); }, mark))
      << tmux().last();
}

// A statement is one line: INSERT typed over two lines is two statements,
// each refused by the parser, and nothing is written.
TEST_F(ShellE2E, StatementOverTwoLinesRunsLineByLine) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(openShell("s"));
  ASSERT_EQ(exec("s", kSetup[0]), Screen{"CREATE TABLE jobs"});
  const Screen first = exec("s", "INSERT INTO jobs (Key, Owner)");
  ASSERT_EQ(first.size(), 1u) << joined(first);
  EXPECT_EQ(first[0], "error: expected VALUES, got \"\"");
  const Screen second = exec("s", "VALUES ('j9', 'carol')");
  ASSERT_EQ(second.size(), 1u) << joined(second);
  EXPECT_TRUE(second[0].starts_with("error: unsupported statement \"VALUES\"")) << second[0];
  const Screen rows = exec("s", "SELECT Key FROM jobs");
  EXPECT_FALSE(hasPart(rows, "j9")) << joined(rows);
  EXPECT_TRUE(hasPart(rows, "(0 rows")) << joined(rows);
}

// A write on a connection the server authorized READ only: the error, its
// hint, and the session goes on.
TEST_F(ShellE2E, ErrorPrintsItsHintAndTheSessionGoesOn) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  for (const auto& s : kSetup) ASSERT_EQ(cli({"-e", s}).code, 0);
  ASSERT_EQ(velmardb_home::Terminate(server_), 0);
  configure(false);
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(openShell("s"));
  const Screen refused = exec("s", "INSERT INTO jobs (Key, Owner) VALUES ('j3', 'carol')");
  ASSERT_GE(refused.size(), 2u) << joined(refused);
  EXPECT_TRUE(refused[0].starts_with("error: ")) << refused[0];
  EXPECT_NE(refused[0].find("read-only connection"), std::string::npos) << refused[0];
  EXPECT_TRUE(refused[1].starts_with("  hint: the daemon authorized this connection READ-only, so writes are refused."))
      << refused[1];
  const Screen unknown = exec("s", "SELECT * FROM nosuchtable");
  ASSERT_FALSE(unknown.empty());
  EXPECT_TRUE(unknown[0].starts_with("error: ")) << joined(unknown);
  EXPECT_EQ(exec("s", ".frobnicate"), Screen{"unknown command \".frobnicate\" (try .help)"});
  const Screen rows = exec("s", "SELECT Key FROM jobs ORDER BY Key");
  ASSERT_GE(rows.size(), 4u) << joined(rows);
  EXPECT_EQ(rows[2], "j1");
  EXPECT_EQ(rows[3], "j2");
}

TEST_F(ShellE2E, CtrlCGivesAFreshPromptAndCtrlDExitsWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(openShell("s"));
  ASSERT_EQ(exec("s", kSetup[0]), Screen{"CREATE TABLE jobs"});
  const size_t mark = tmux().screen("s").size() - 1;
  tmux().type("s", "INSERT INTO jobs (Key) VALUES ('half')");
  tmux().keys("s", {"C-c"});
  ASSERT_TRUE(tmux().waitFor("s", [](const Screen& s) { return hasPart(s, "^C") && s.back() == kPrompt; }, mark))
      << tmux().last();
  // The interrupted line was dropped: the next statement sees no row.
  const Screen rows = exec("s", "SELECT Key FROM jobs");
  EXPECT_TRUE(hasPart(rows, "(0 rows")) << joined(rows);
  tmux().keys("s", {"C-d"});
  ASSERT_TRUE(tmux().waitFor("s", [](const Screen& s) { return has(s, "rc=0"); }, mark)) << tmux().last();
  EXPECT_TRUE(hasPart(tmux().screen("s"), "exit")) << tmux().last();
}

TEST_F(ShellE2E, WatchReplaysGoesLiveShowsAnotherShellsChangeAndStops) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(openShell("s"));
  for (size_t i = 0; i < kSetup.size(); i++) ASSERT_EQ(exec("s", kSetup[i]).size(), 1u);
  const size_t mark = tmux().screen("s").size() - 1;
  tmux().line("s", "WATCH * FROM jobs SINCE BEGINNING");
  ASSERT_TRUE(tmux().waitFor("s", [](const Screen& s) { return has(s, "# --- now live ---"); }, mark)) << tmux().last();
  Screen shown = tmux().screen("s");
  shown.erase(shown.begin(), shown.begin() + static_cast<long>(mark) + 1);
  ASSERT_GE(shown.size(), 4u) << joined(shown);
  EXPECT_EQ(shown[0], "# replaying jobs from the beginning, then watching for changes (Ctrl+C to stop)");
  const Screen replay(shown.begin() + 1, shown.begin() + 3);
  for (const char* key : {"j1", "j2"}) {
    EXPECT_TRUE(std::any_of(replay.begin(), replay.end(),
                            [&](const std::string& l) { return l.starts_with(std::string("UPSERT ") + key + " "); }))
        << joined(shown);
  }
  EXPECT_EQ(shown[3], "# --- now live ---");

  // A change made by another shell shows while the watch is live.
  const Ran other = cli({"-e", "INSERT INTO jobs (Key, Owner, Cpus) VALUES ('j3', 'carol', 1)"});
  ASSERT_EQ(other.code, 0) << other.out << other.err;
  EXPECT_EQ(UntimedLines(other.out), Screen{"INSERT 1 (key j3)"});
  ASSERT_TRUE(tmux().waitFor("s", [](const Screen& s) { return hasPart(s, "UPSERT j3 "); }, mark)) << tmux().last();
  const Screen live = tmux().screen("s");
  const std::string upsert = *std::find_if(live.begin() + static_cast<long>(mark), live.end(),
                                           [](const std::string& l) { return l.starts_with("UPSERT j3 "); });
  EXPECT_NE(upsert.find("Owner = \"carol\""), std::string::npos) << upsert;

  tmux().keys("s", {"C-c"});
  ASSERT_TRUE(tmux().waitFor("s", [](const Screen& s) { return hasPart(s, "# watch stopped -- 3 event(s) in ") && s.back() == kPrompt; },
                             mark))
      << tmux().last();
  // The session goes on.
  const Screen rows = exec("s", "SELECT Key FROM jobs WHERE Owner == \"carol\"");
  EXPECT_TRUE(has(rows, "j3")) << joined(rows);
}

// Without a terminal: results and the session's error lines on standard
// output, exit status 0 at the end of input; a one-shot statement prints its
// result on standard output, and its error on standard error with status 1.
TEST_F(ShellE2E, PipedInputAndOneShotStatements) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const Ran piped = cli({}, kSetup[0] + "\n" + kSetup[1] + "\n\nSELECT * FROM nosuchtable\n" + ".format json\n" +
                                "SELECT Key, Owner FROM jobs\n");
  ASSERT_EQ(piped.code, 0) << piped.out << piped.err;
  const Screen out = UntimedLines(piped.out);
  ASSERT_EQ(out.size(), 5u) << piped.out;
  EXPECT_EQ(out[0], "CREATE TABLE jobs");
  EXPECT_EQ(out[1], "INSERT 1 (key j1)");
  EXPECT_TRUE(out[2].starts_with("error: ")) << out[2];
  EXPECT_EQ(out[3], "format: json");
  EXPECT_EQ(out[4], R"({"Key":"j1","Owner":"alice"})");
  EXPECT_EQ(piped.out.find("Connected to"), std::string::npos) << "no banner without a terminal";

  const Ran ok = cli({"-e", "SELECT Key, Owner FROM jobs", "-format", "rovel-new"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(attrsSorted(Lines(ok.out)), Screen{"[Key = \"j1\"; Owner = \"alice\"]"}) << ok.out;
  const Ran positional = cli({"SELECT", "Key", "FROM", "jobs"});
  EXPECT_EQ(positional.code, 0) << positional.err;
  EXPECT_TRUE(Lines(positional.out).size() == 4 && Lines(positional.out)[2] == "j1") << positional.out;

  const Ran bad = cli({"-e", "SELECT * FROM nosuchtable"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("velmardb-cli: ")) << bad.err;
}

// Every row whose INSERT the shell acknowledged is there after the server is
// killed with SIGKILL and started again.
TEST_F(ShellE2E, AcknowledgedRowsSurviveAServerKill) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  std::string input = kSetup[0] + "\n";
  const int rows = 40;
  for (int i = 0; i < rows; i++) {
    input += "INSERT INTO jobs (Key, Owner, Cpus) VALUES ('k" + std::to_string(i) + "', 'alice', " + std::to_string(i) +
             ")\n";
  }
  const Ran load = cli({}, input);
  ASSERT_EQ(load.code, 0) << load.out << load.err;
  for (int i = 0; i < rows; i++) {
    ASSERT_TRUE(has(UntimedLines(load.out), "INSERT 1 (key k" + std::to_string(i) + ")")) << load.out;
  }
  server_.kill();
  ASSERT_NO_FATAL_FAILURE(startServer());
  const Ran back = cli({"-e", "SELECT Key, Cpus FROM jobs", "-format", "json"});
  ASSERT_EQ(back.code, 0) << back.err;
  const Screen got = Lines(back.out);
  EXPECT_EQ(got.size(), static_cast<size_t>(rows)) << back.out;
  for (int i = 0; i < rows; i++) {
    const std::string row = "{\"Cpus\":" + std::to_string(i) + ",\"Key\":\"k" + std::to_string(i) + "\"}";
    EXPECT_TRUE(has(got, row)) << row;
  }
}

// ---- What a first hour at the shell ran into ----

// Records for load: n of them in table name, keys n0.., v = 0..n-1, seven owners.
std::string oldSyntaxRecords(int n) {
  std::string text;
  for (int i = 0; i < n; i++)
    text += "Name = \"n" + std::to_string(i) + "\"\nv = " + std::to_string(i) + "\nOwner = \"o" +
            std::to_string(i % 7) + "\"\n\n";
  return text;
}

TEST_F(ShellE2E, CtrlCCancelsARunningStatementAndTheSessionGoesOn) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const Ran load = cli({"load", "-table", "big"}, oldSyntaxRecords(3000));
  ASSERT_EQ(load.code, 0) << load.out << load.err;
  ASSERT_NO_FATAL_FAILURE(openShell("s"));
  // No equality in ON: every pair is compared on the client, which takes a while.
  const std::string slow = "SELECT COUNT(*) FROM big a JOIN big b ON a.v + b.v < 0";
  const size_t mark = tmux().screen("s").size() - 1;
  tmux().line("s", slow);
  ASSERT_TRUE(tmux().waitFor("s", [&](const Screen& s) { return has(s, std::string(kPrompt) + " " + slow); }, mark))
      << tmux().last();
  // Let the statement get under way; the cancel is what is waited for below.
  std::this_thread::sleep_for(500ms);
  tmux().keys("s", {"C-c"});
  ASSERT_TRUE(tmux().waitFor(
      "s", [](const Screen& s) { return hasPart(s, "cancelled: the statement was interrupted (Ctrl+C)") && s.back() == kPrompt; },
      mark))
      << tmux().last();
  EXPECT_FALSE(hasPart(tmux().screen("s"), "rc=")) << tmux().last();
  const Screen rows = exec("s", "SELECT COUNT(*) FROM big");
  ASSERT_GE(rows.size(), 3u) << joined(rows);
  EXPECT_EQ(rows[2], "3000");
}

TEST_F(ShellE2E, ReconnectsOnceToARestartedServer) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(openShell("s"));
  ASSERT_EQ(exec("s", kSetup[0]), Screen{"CREATE TABLE jobs"});
  ASSERT_EQ(exec("s", kSetup[1]), Screen{"INSERT 1 (key j1)"});
  velmardb_home::Terminate(server_, 60s);
  const std::string before = addrLine_;
  ASSERT_NO_FATAL_FAILURE(startServer());
  // The statement that finds the connection closed says so; the next one reconnects first.
  const Screen failed = exec("s", "SELECT Key FROM jobs");
  EXPECT_TRUE(hasPart(failed, "connection closed")) << joined(failed);
  EXPECT_TRUE(has(failed, "  the connection to the server closed; the next statement reconnects first")) << joined(failed);
  const Screen again = exec("s", "SELECT Key FROM jobs");
  ASSERT_GE(again.size(), 4u) << joined(again);
  EXPECT_EQ(again[0], "reconnected to velmardb at " + addrLine_);
  EXPECT_EQ(again[3], "j1");
  EXPECT_EQ(exec("s", "SELECT Key FROM jobs WHERE Key == 'none'").size(), 3u);
}

TEST_F(ShellE2E, TableCellsKeepTheirDigitsAndAlignByDisplayWidth) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const Ran r = cli({}, "CREATE TABLE people\n"
                        "INSERT INTO people (Key, Name, v) VALUES ('p1', 'Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m', 12345678)\n"
                        "INSERT INTO people (Key, Name, v) VALUES ('p2', 'Bo', 1)\n");
  ASSERT_EQ(r.code, 0) << r.err;
  const Ran sum = cli({"-e", "SELECT SUM(v) FROM people"});
  ASSERT_EQ(sum.code, 0) << sum.err;
  EXPECT_EQ(Lines(sum.out)[2], "12345679") << sum.out;
  const Ran names = cli({"-e", "SELECT Name, v FROM people ORDER BY Key"});
  ASSERT_EQ(names.code, 0) << names.err;
  const Screen ls = Lines(names.out);
  ASSERT_GE(ls.size(), 4u) << names.out;
  EXPECT_EQ(ls[0], "Name         | v");
  EXPECT_EQ(ls[2], "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m | 12345678");
  EXPECT_EQ(ls[3], "Bo           | 1");
}

TEST_F(ShellE2E, HelpIsTrueSplitIntoTopicsAndPaged) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  // What the help says of transactions and IN lists is what the shell does.
  const Ran r = cli({}, ".help sql\nCREATE TABLE t\nINSERT INTO t (Key, a) VALUES ('k0', 0)\nBEGIN\n"
                        "INSERT INTO t (Key, a) VALUES ('k1', 1)\nSELECT COUNT(*) FROM t WHERE a IN (0, 1)\nROLLBACK\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("reads inside see the transaction's own\n    writes so far"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ansi"), std::string::npos);
  const Screen ls = UntimedLines(r.out);
  const auto count = std::find(ls.begin(), ls.end(), "COUNT(*)");
  ASSERT_NE(count, ls.end()) << r.out;
  ASSERT_LT(count + 2, ls.end());
  EXPECT_EQ(*(count + 2), "2");

  // On a terminal the text goes through $PAGER.
  const std::string paged = tmp_.path() + "/paged.txt";
  ASSERT_TRUE(tmux().open("p", "PAGER=" + shell_e2e::ShellQuote("cat > " + paged) + " " +
                                   shell_e2e::ShellQuote(VELMARDB_CLI_PATH)));
  ASSERT_TRUE(tmux().waitFor("p", [](const Screen& s) { return !s.empty() && s.back() == kPrompt; })) << tmux().last();
  tmux().line("p", ".help meta");
  ASSERT_TRUE(velmardb_home::WaitFor([&] { return velmardb_home::ReadText(paged).find(".truncate") != std::string::npos; },
                                     60s, 50ms))
      << tmux().last();
  EXPECT_TRUE(velmardb_home::ReadText(paged).starts_with("Meta-commands:")) << velmardb_home::ReadText(paged);
}

TEST_F(ShellE2E, CtrlRSearchSaysWhatItIsAndArrowKeysEndIt) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(openShell("s"));
  ASSERT_EQ(exec("s", kSetup[0]), Screen{"CREATE TABLE jobs"});
  ASSERT_EQ(exec("s", kSetup[1]), Screen{"INSERT 1 (key j1)"});
  EXPECT_EQ(exec("s", ".format json"), Screen{"format: json"});
  const size_t mark = tmux().screen("s").size() - 1;
  tmux().keys("s", {"C-r"});
  tmux().type("s", "CREATE");
  ASSERT_TRUE(tmux().waitFor("s", [](const Screen& s) { return hasPart(s, "(reverse-i-search)`CREATE': CREATE TABLE jobs"); },
                             mark))
      << tmux().last();
  // Right ends the search on the match; the line is edited from there, with nothing inserted.
  tmux().keys("s", {"Right", "BSpace", "BSpace", "BSpace", "BSpace"});
  tmux().line("s", "more");
  ASSERT_TRUE(tmux().waitFor("s", [](const Screen& s) { return has(s, std::string(kPrompt) + " CREATE TABLE more") && s.back() == kPrompt; },
                             mark))
      << tmux().last();
  EXPECT_FALSE(hasPart(tmux().screen("s"), "[C")) << tmux().last();
  EXPECT_FALSE(hasPart(tmux().screen("s"), "bck:")) << tmux().last();
}

TEST_F(ShellE2E, ExplainSaysThePathThatRunsAndItsRealCounts) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const Ran load = cli({"load", "-table", "jobs"}, oldSyntaxRecords(70));
  ASSERT_EQ(load.code, 0) << load.out << load.err;
  const Ran plan = cli({"-e", "EXPLAIN SELECT COUNT(*) FROM jobs"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_NE(plan.out.find("path: server-side aggregate"), std::string::npos) << plan.out;
  const Ran analyze = cli({"-e", "EXPLAIN ANALYZE SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner"});
  ASSERT_EQ(analyze.code, 0) << analyze.err;
  EXPECT_NE(analyze.out.find("server-side aggregate: only the result crosses the wire"), std::string::npos)
      << analyze.out;
  EXPECT_EQ(analyze.out.find("client-side reduction"), std::string::npos) << analyze.out;
  EXPECT_EQ(analyze.out.find("FILTER or COUNT DISTINCT"), std::string::npos) << analyze.out;
  EXPECT_EQ(analyze.out.find("records visited=0"), std::string::npos) << analyze.out;
  // The server sends its scan counters for a table's aggregate too: the path it
  // took and the records it read.
  EXPECT_NE(analyze.out.find("answered by: "), std::string::npos) << analyze.out;
  EXPECT_NE(analyze.out.find("records visited=70 "), std::string::npos) << analyze.out;
  EXPECT_EQ(analyze.out.find("the server's query log names the path"), std::string::npos) << analyze.out;
}

TEST_F(ShellE2E, WhereErrorsPointIntoTheStatementAsTyped) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const std::string bad = "SELECT * FROM jobs WHERE Owner = 'a' AND Cpus >";
  const Ran r = cli({}, kSetup[0] + "\n" + bad + "\n");
  ASSERT_EQ(r.code, 0) << r.err;
  const Screen ls = Lines(r.out);
  const auto at = std::find(ls.begin(), ls.end(), "error: the WHERE clause does not parse: syntax error");
  ASSERT_NE(at, ls.end()) << r.out;
  ASSERT_LT(at + 2, ls.end()) << r.out;
  EXPECT_EQ(*(at + 1), "  " + bad);
  // The parser stops in the last token, the ">" the clause ends with.
  EXPECT_EQ(*(at + 2), "  " + std::string(bad.size() - 1, ' ') + "^");
  EXPECT_EQ(r.out.find("dbrpc:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("rovel-db:"), std::string::npos) << r.out;

  // -e gives the same error, under the text as typed, and fails.
  const Ran once = cli({"-e", bad});
  EXPECT_EQ(once.code, 1) << once.out;
  const Screen el = Lines(once.err);
  ASSERT_GE(el.size(), 3u) << once.err;
  EXPECT_EQ(el[0], "velmardb-cli: the WHERE clause does not parse: syntax error") << once.err;
  EXPECT_EQ(el[1], "  " + bad);
  EXPECT_EQ(el[2], "  " + std::string(bad.size() - 1, ' ') + "^");
  EXPECT_EQ(once.err.find("rovel-db:"), std::string::npos) << once.err;
}

TEST_F(ShellE2E, UnknownAndMalformedFlagsAreUsageErrors) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_EQ(cli({"-e", "CREATE TABLE x"}).code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-frmat", "json", "-e", "SELECT * FROM x"}, "unknown flag -frmat"},
      {{"--format=json", "-e", "SELECT * FROM x"}, "unknown flag --format=json: write --format json"},
      {{"-dialect", "klingon", "-e", "SELECT * FROM x"}, "-dialect: unknown dialect \"klingon\""},
      {{"-e"}, "flag -e needs a value"},
      {{"load", "-tabel", "x"}, "unknown flag -tabel"},
      {{"arrow", "-table", "x", "-limit", "abc", "-o", tmp_.path() + "/x.arrows"},
       "flag -limit wants a whole number of rows, not \"abc\""},
      {{"-e", "SELECT * FROM x", "WHERE", "a"}, "-e runs one statement, but more words follow: \"WHERE\""},
  };
  for (const auto& c : cases) {
    const Ran r = cli(c.args, "Name = \"n1\"\n\n");
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_TRUE(r.err.starts_with("velmardb-cli: " + c.message)) << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  // Nothing was loaded into the default table by the misspelt -table.
  const Ran ads = cli({"-e", "SELECT COUNT(*) FROM ads"});
  EXPECT_EQ(ads.out.find("1\n"), std::string::npos) << ads.out;
}

}  // namespace
