/*
 * Drives the shell loop and its helpers against a scripted peer and compares what they print.
 * Shell bundles server, client, executor and a captured terminal; its run feeds a list of lines
 * through Run and returns the terminal text. Other tests call Run with their own reader, build a
 * Session without the loop, or call free functions such as HintFor, whereErrorOffset and
 * writeVersion directly. Expected wording is often taken from the code that produces it
 * (ParseFormat, Parse, FormatResult), so a reworded message need not break a test. A Shell keeps
 * its server and executor between runs, so tables, records and the dialect carry over.
 */
#include "repl/shell/shell_session.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "base/format.h"
#include "base/temp_dir.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/parse/statement.h"
#include "repl/shell/shell_interrupt.h"
#include "repl/testing/scripted_profiles.h"
#include "repl/testing/scripted_server.h"
#include "rovel/dbrpc/client/client.h"

namespace repl {
namespace {

using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

// A session over the scripted peer: lines are fed from a list, the terminal is
// captured, and the lines the loop actually read are counted.
struct Shell {
  // Declaration order matters: client is initialized from srv and e from client, and destruction
  // goes the other way, so the executor is gone before the server it talks to.
  ScriptedServer srv;
  std::shared_ptr<dbrpc::Client> client = srv.Connect(nullptr, true);
  std::unique_ptr<Executor> e = NewExecutor(client);
  std::ostringstream term;
  // Index of the next line to hand out, and so also the number of lines the loop has taken.
  size_t read = 0;

  // The returned reader owns the lines but counts through this Shell, so the Shell must outlive it
  // and stay in place. Once the lines are used up, each further call gives ErrEndOfInput and
  // leaves read unchanged, so read never exceeds the number of lines.
  LineReader reader(std::vector<std::string> lines) {
    return [this, lines = std::move(lines)]() -> base::Result<std::string> {
      if (read >= lines.size()) return std::unexpected(ErrEndOfInput);
      return lines[read++];
    };
  }
  // The terminal text of one run; the run must succeed.
  std::string run(std::vector<std::string> lines) {
    // Clearing the text and the counter lets one Shell run several sessions in a row, each judged
    // by its own output alone.
    term.str("");
    read = 0;
    auto st = Run(base::Context::Background(), *e, reader(std::move(lines)), term);
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function without a
    // value and this one returns a string.
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return term.str();
  }
};

// Reads the bytes unchanged. A file that cannot be opened also reads as an empty string, so a
// comparison with "" says nothing about whether the file exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at newlines and drops them: "a\n\nb\n" gives "a", "", "b". Empty text gives no elements,
// which is why callers check the size before they index.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // A last line without a newline still counts; after a final newline cur is empty and no extra
  // element is added.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The loop must stop reading at the quit command itself. The .format placed after some quit
// commands would print "format: table" if it were reached, so the empty output and the count both
// show that it was not.
TEST(SessionRun, EndingTheSession) {
  struct Case {
    std::vector<std::string> in;
    size_t read;  // lines the loop takes before it ends
  };
  // Blank lines are consumed silently: three of them give read == 3. In the third case the blank
  // line and .QUIT make 2, which also shows that case is ignored; ".q now" shows that a word after
  // the command does not stop it from quitting.
  const Case cases[] = {
      {{}, 0},
      {{"", "   ", "\t"}, 3},
      {{"  ", ".QUIT", ".format"}, 2},
      {{"\\q", ".format"}, 1},
      {{".exit"}, 1},
      {{".q now", ".format"}, 1},
  };
  for (const auto& c : cases) {
    Shell sh;
    EXPECT_EQ(sh.run(c.in), "") << c.in.size();
    EXPECT_EQ(sh.read, c.read);
  }
}

// Unlike ErrEndOfInput, another error from the reader must come back from Run as its result.
TEST(SessionRun, ReaderErrorIsReturned) {
  Shell sh;
  auto broken = base::Error::New("line too long");
  int calls = 0;
  auto st = repl::Run(base::Context::Background(), *sh.e,
                [&]() -> base::Result<std::string> {
                  // The first call supplies a command and the second fails, so the output shows
                  // that the line read before the failure was still carried out.
                  if (calls++ == 0) return std::string(".format");
                  return std::unexpected(broken);
                },
                sh.term);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), broken));
  EXPECT_EQ(sh.term.str(), "format: table\n");
}

// Pins down when the loop looks at its context: before it asks for a line, not between reading a
// line and running it.
TEST(SessionRun, CancelledContextEndsBeforeTheNextLine) {
  Shell sh;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  int calls = 0;
  auto reader = [&]() -> base::Result<std::string> {
    calls++;
    return std::string(".format");
  };
  auto st = repl::Run(ctx, *sh.e, reader, sh.term);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  // Zero calls shows that an already cancelled context is noticed before the reader is touched; a
  // later check would consume a line that never runs.
  EXPECT_EQ(calls, 0);

  // Cancelled while a line was awaited: that line still runs, then the loop ends.
  auto [ctx2, cancel2] = base::Context::WithCancel(base::Context::Background());
  // Only the call counter starts over. The terminal text is kept, so the comparison at the end
  // covers both runs and would also expose output from the first.
  calls = 0;
  auto cancelling = [&, cancel2 = cancel2]() -> base::Result<std::string> {
    calls++;
    cancel2();
    return std::string(".format");
  };
  st = repl::Run(ctx2, *sh.e, cancelling, sh.term);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sh.term.str(), "format: table\n");
}

// A piped session's running statement ends when a signal watcher asks
// (CancelRunningStatement): the peer is left waiting, the statement reports its
// cancellation, and the session reads on.
TEST(SessionRun, RunningStatementIsCancelledOnRequest) {
  Shell sh;
  sh.srv.AddTable("jobs");
  sh.srv.AddTable("machines");
  // Both flags are shared between this thread, the watcher and the handler that serves the
  // request, hence atomics.
  std::atomic<bool> entered{false};
  std::atomic<bool> peerCancelled{false};
  // The handler writes no frame, so the client has nothing to finish the statement with and stays
  // blocked until it is cancelled.
  sh.srv.Ops().Answer(dbrpc::op::MatchTables, [&](dbrpc::Request& r, const dbrpc::FrameWriter&) {
    entered = true;
    // Bounded, so that the peer's thread ends even should the cancel not reach it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(r.ctx && r.ctx->Done()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A request without a context, or one that ran into the time limit uncancelled, leaves this
    // false, so the check further down can tell a delivered cancel from a timeout.
    peerCancelled = r.ctx && r.ctx->Done();
  });
  // The watcher waits for the handler to be entered before it cancels. A request made earlier,
  // with no statement running, would have no effect, and the statement would then sit out the full
  // wait.
  std::thread watcher([&] {
    while (!entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    repl::CancelRunningStatement();
  });
  const std::string out = sh.run({"MATCH jobs TO machines", ".format"});
  // The thread holds a reference to entered, and destroying a joinable std::thread terminates the
  // process, so it is joined before any assertion.
  watcher.join();
  // Two lines read means that the loop went on to .format after the cancelled MATCH.
  EXPECT_EQ(sh.read, 2u);
  EXPECT_NE(out.find("error: "), std::string::npos) << out;
  // The statement was cancelled, not left to run out: the cancel reached the peer.
  for (int i = 0; i < 6000 && !peerCancelled.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The statement can return here before the peer's handler has noticed the cancel, so the flag is
  // polled first, for at most 6000 waits of 10 ms, about 60 seconds.
  EXPECT_TRUE(peerCancelled.load());
  EXPECT_NE(out.find("format: table"), std::string::npos) << out;
  // With no statement running, a request cancels nothing later.
  repl::CancelRunningStatement();
  // If the idle request were remembered, it would surface in this next run.
  EXPECT_NE(sh.run({".format"}).find("format: table"), std::string::npos);
}

// Compares the whole terminal text of each script, so an extra or missing line fails as much as a
// wrong one.
TEST(SessionRun, DotCommands) {
  struct Case {
    std::vector<std::string> in;
    std::string out;
  };
  const std::string ansiOn =
      "dialect: ansi\n  WHERE is read as ANSI SQL over the columns some record of the table holds; a column no "
      "record holds is refused. `.dialect rovel` to go back.\n";
  // Switching back to rovel prints no note.
  const std::string rovelNote;
  // Command words and format names ignore case, .mode acts like .format, and "old" and "ipc" are
  // other names for rovel and arrow. An unknown command is echoed in lower case up to the first
  // space or tab, beyond ASCII too: the bytes C3 96 come back as C3 B6. The echo is quoted, so the
  // backslash of \x appears doubled. The literal is split before "B" because B is a hex digit and
  // would be taken into the escape.
  const Case cases[] = {
      {{".format"}, "format: table\n"},
      {{".format JSON", ".mode"}, "format: json\nformat: json\n"},
      {{".FORMAT rovel-new", ".format old", ".format ipc"}, "format: rovel-new\nformat: rovel\nformat: arrow\n"},
      {{".dialect"}, "dialect: rovel\n" + rovelNote},
      {{".dialect ANSI", ".dialect"}, ansiOn + "dialect: ansi\n"},
      {{".dialect ansi", ".dialect rovel", ".dialect"}, ansiOn + "dialect: rovel\ndialect: rovel\n" + rovelNote},
      {{".frobnicate now"}, "unknown command \".frobnicate\" (try .help)\n"},
      {{".FROB\tx"}, "unknown command \".frob\" (try .help)\n"},
      {{".FR\xC3\x96" "B"}, "unknown command \".fr\xC3\xB6" "b\" (try .help)\n"},
      {{"\\x"}, "unknown command \"\\\\x\" (try .help)\n"},
      {{".output", ".output STDOUT", "\\o -"}, "output: stdout\noutput: stdout\noutput: stdout\n"},
  };
  for (const auto& c : cases) {
    Shell sh;
    EXPECT_EQ(sh.run(c.in), c.out) << c.in[0];
  }
}

// A rejected value must leave the setting as it was, so each bad command is followed by the bare
// command that prints the current value.
TEST(SessionRun, BadFormatAndDialectKeepTheirValues) {
  Shell sh;
  std::string out = sh.run({".format xml", ".format", ".dialect klingon", ".dialect"});
  auto ls = lines(out);
  ASSERT_EQ(ls.size(), 4u) << out;
  // The expected text comes from the parser's own error, which ties the test to the "error: "
  // prefix and not to the wording.
  EXPECT_EQ(ls[0], "error: " + ParseFormat("xml").error().message());
  EXPECT_EQ(ls[1], "format: table");
  EXPECT_EQ(ls[2], "error: " + ParseDialect("klingon").error().message());
  EXPECT_EQ(ls[3], "dialect: rovel");
}

TEST(SessionRun, StatementsRunOnePerLineAndErrorsDoNotEndTheSession) {
  Shell sh;
  ASSERT_TRUE(sh.srv.Put("ads", "slot1@host7", R"([ Key = "slot1@host7"; Owner = "alice" ])"));
  // An INSERT spread over two lines is not joined: each half is a statement of its own and fails,
  // as does SELECT FROM. That makes three errors before the valid SELECT, whose trailing semicolon
  // is accepted.
  std::string out = sh.run({"INSERT INTO ads (Key, Owner)", "VALUES ('slot2@host7', 'bob')", "SELECT FROM",
                            "SELECT Owner FROM ads;", ".format"});
  auto ls = lines(out);
  ASSERT_GE(ls.size(), 4u) << out;
  EXPECT_EQ(ls[0].rfind("error: ", 0), 0u) << ls[0];
  EXPECT_EQ(ls[1].rfind("error: ", 0), 0u) << ls[1];
  EXPECT_EQ(ls[2].rfind("error: ", 0), 0u) << ls[2];
  EXPECT_NE(out.find("alice"), std::string::npos) << out;
  EXPECT_EQ(ls.back(), "format: table");
  // No insert request reached the server, so the two halves were neither combined nor partly
  // executed.
  EXPECT_TRUE(sh.srv.Ops().RequestsOf(dbrpc::op::NewRovel).empty());
  EXPECT_EQ(sh.read, 5u);
}

// A piped or typed line is read in the session's dialect, as -e reads its
// statement: what one path runs, the other runs with the same rows, and what
// one refuses the other refuses.
TEST(SessionRun, LinesAreReadInTheSessionsDialect) {
  // These cover BETWEEN alone, negated and inside an OR, together with IN and the two NULL tests.
  const std::vector<std::string> statements = {
      "SELECT Owner FROM jobs WHERE Mem BETWEEN 5 AND 10",
      "SELECT Owner FROM jobs WHERE NOT (Mem BETWEEN 5 AND 10) ORDER BY Owner",
      "SELECT Owner FROM jobs WHERE Mem BETWEEN 1 AND 5 OR Owner IN ('carol')",
      "SELECT Owner FROM jobs WHERE Owner = 'alice' AND Mem IS NOT NULL",
      "SELECT Owner FROM jobs WHERE ExitCode IS NULL",
  };
  for (const auto& stmt : statements) {
    SCOPED_TRACE(stmt);
    Shell sh;
    sh.srv.AddTable("jobs");
    ASSERT_TRUE(sh.srv.Put("jobs", "j1", "[Owner = \"alice\"; Mem = 4]"));
    ASSERT_TRUE(sh.srv.Put("jobs", "j2", "[Owner = \"bob\"; Mem = 9]"));
    ASSERT_TRUE(sh.srv.Put("jobs", "j3", "[Owner = \"carol\"; Mem = 12]"));
    // The profile names Owner and Mem but not ExitCode, so the last statement asks for a column
    // that no record holds, the case the .dialect note says is refused.
    testing::AnswerProfiles(sh.srv, {{"jobs", R"({"profiles":[{"name":"Owner","present":3,"classes":{"string":3}},)"
                                               R"({"name":"Mem","present":3,"classes":{"int":3}}],"sampled":3})"}});
    // The dialect is set on the executor, which the later run shares, so no .dialect line is
    // needed in the script.
    sh.e->SetDialect(DialectANSI);
    // The direct run comes first and provides the reference. The statements only read, so the
    // second run through the loop sees the same three records.
    auto once = sh.e->ExecString(stmt);
    // Success and refusal are both rendered with the functions that define their printed form, so
    // the comparison holds whichever way the statement goes.
    std::ostringstream want;
    if (once) {
      FormatResult(want, std::move(*once), Format::Table);
    } else {
      (void)WriteStatementError(want, stmt, true, once.error(), "error: ", DialectANSI);
    }
    // The time a run took differs between the two: " in <time>)" is cut.
    const auto untimed = [](std::string t) {
      // Cuts from " in " up to but not including the next ")", and only if that parenthesis is on
      // the same line: "(2 rows in 3ms)" becomes "(2 rows)". The search resumes at at + 1, so it
      // moves forward even when nothing was cut.
      for (size_t at = t.find(" in "); at != std::string::npos; at = t.find(" in ", at + 1)) {
        const size_t close = t.find(')', at);
        if (close != std::string::npos && t.find('\n', at) > close) t.erase(at, close - at);
      }
      return t;
    };
    const std::string got = untimed(sh.run({stmt}));
    // Checked separately because the equality below would also hold if both paths printed this
    // same message.
    EXPECT_EQ(got.find("BETWEEN declares"), std::string::npos) << got;
    EXPECT_EQ(got, untimed(want.str()));
  }
}

TEST(SessionRun, WatchRunsAsALiveTail) {
  Shell sh;
  // The table does not exist, so the WATCH ends with an error at once; a tail that started
  // successfully would keep the test waiting.
  std::string out = sh.run({"WATCH * FROM nosuch", ".format"});
  auto ls = lines(out);
  ASSERT_EQ(ls.size(), 2u) << out;
  EXPECT_EQ(ls[0].rfind("error: ", 0), 0u) << out;
  // The executor itself does not run WATCH.
  EXPECT_EQ(out.find(ErrUnknownStatementKind.message()), std::string::npos) << out;
  // The failed tail gives control back to the loop, which runs the next command.
  EXPECT_EQ(ls[1], "format: table");
}

// Results follow .output while errors and command replies stay on the terminal, so a redirected
// file holds nothing but data.
TEST(SessionRun, OutputFileReceivesResultsOnly) {
  base::TempDir dir;
  const std::string path = dir.path() + "/out file.txt";
  Shell sh;
  ASSERT_TRUE(sh.srv.Put("ads", "slot1@host7", R"([ Key = "slot1@host7"; Owner = "alice" ])"));
  // The umask belongs to the whole process and decides the mode of the created file, so it is
  // fixed for the run and then restored. With 022, a file requested as 0666 ends up as 0644.
  const mode_t mask = ::umask(022);
  // The path contains a space, hence the quotes. The bare .output sends results back to the
  // terminal, and the last SELECT looks for 'nobody' so that it cannot itself print "alice" there.
  std::string out = sh.run({".output '" + path + "'", "SELECT Owner FROM ads", "SELECT FROM", ".output",
                            "SELECT Owner FROM ads WHERE Owner = 'nobody'"});
  ::umask(mask);
  auto ls = lines(out);
  ASSERT_GE(ls.size(), 3u) << out;
  EXPECT_EQ(ls[0], "output: " + path);
  EXPECT_EQ(ls[1].rfind("error: ", 0), 0u);
  EXPECT_EQ(ls[2], "output: stdout");
  EXPECT_EQ(out.find("alice"), std::string::npos) << out;
  std::string file = readFile(path);
  EXPECT_NE(file.find("alice"), std::string::npos) << file;
  EXPECT_EQ(file.find("error"), std::string::npos) << file;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type bits that stat also reports.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Naming the file again truncates it.
  out = sh.run({".output \"" + path + "\""});
  // This run opens the file and writes no result, so the empty content that follows is due to the
  // opening alone.
  EXPECT_EQ(out, "output: " + path + "\n");
  EXPECT_EQ(readFile(path), "");
}

// A failed open is reported with the path and the reason, and the session continues.
TEST(SessionRun, OutputFileThatCannotBeOpened) {
  base::TempDir dir;
  Shell sh;
  const std::string path = dir.path() + "/missing/x.txt";
  std::string out = sh.run({".output " + path, ".format"});
  EXPECT_EQ(out, "error: open " + path + ": no such file or directory\nformat: table\n");
  // The explicit length keeps the NUL byte inside the string; without it the literal would end at
  // "/a".
  out = sh.run({".output " + dir.path() + std::string("/a\0b", 4)});
  EXPECT_EQ(out, "error: open " + dir.path() + std::string("/a\0b", 4) + ": " + std::strerror(EINVAL) + "\n");
  // A path handed to the system as a C string would stop at the NUL and create "a", so the name
  // has to be refused before anything is opened.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/a"));
}

// A refused write prints the error, then the hint, then an owner line if one can be learned.
// Asking for the owner is optional: an empty answer, a failed one or no syncCtl at all just leaves
// that line out.
TEST(SessionRun, ReadOnlyRefusalPrintsHintAndOwner) {
  struct Case {
    bool syncCtl;
    base::Result<std::string> owner;
    bool ownerLine;
  };
  const Case cases[] = {
      {true, std::string("jobqd sync of submit01.example.org"), true},
      {true, std::string(""), false},
      {true, std::unexpected(base::Error::New("sync control refused")), false},
      {false, std::string("unused"), false},
  };
  for (const auto& c : cases) {
    Shell sh;
    sh.srv.AddTable("jobs");
    // The server is scripted to refuse the insert, so the client has to recognize the condition
    // from the returned error.
    sh.srv.Ops().Answer(dbrpc::op::NewRovel, [](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
      w(dbrpc::respErr(r.id, "read-only table \"jobs\": NewRovel not permitted"));
    });
    std::vector<std::string> asked;
    if (c.syncCtl)
      sh.e->syncCtl = [&](std::string_view action, std::string_view target, const std::vector<std::string>& args) {
        // Records each call as action, target and argument count, as in "owner jobs 0".
        asked.push_back(std::string(action) + " " + std::string(target) + " " + std::to_string(args.size()));
        return c.owner;
      };
    auto ls = lines(sh.run({"INSERT INTO jobs (Key, Owner) VALUES ('job.1', 'alice')"}));
    ASSERT_EQ(ls.size(), c.ownerLine ? 3u : 2u);
    EXPECT_EQ(ls[0].rfind("error: ", 0), 0u);
    EXPECT_NE(ls[0].find("read-only table \"jobs\""), std::string::npos) << ls[0];
    EXPECT_EQ(ls[1].rfind("  hint: the table is maintained by a writer inside the daemon", 0), 0u) << ls[1];
    if (c.ownerLine) {
      EXPECT_EQ(ls[2], "  owner: jobqd sync of submit01.example.org");
    }
    if (c.syncCtl) {
      // Equality with a single entry shows that the owner was asked for once, with the table name
      // taken from the error.
      EXPECT_EQ(asked, (std::vector<std::string>{"owner jobs 0"}));
    }
  }
}

// The hint and the table name are judged separately: an error can earn the table hint although no
// name can be read from it.
TEST(SessionHints, HintForAndReadOnlyTable) {
  auto ro = [](std::string msg) { return dbrpc::ServerError{std::move(msg)}.Error(); };
  struct Case {
    base::Error err;
    std::string hintPrefix;  // empty: no hint
    std::string table;
  };
  const std::string tableHint = "the table is maintained by a writer inside the daemon";
  const std::string connHint = "the daemon authorized this connection READ-only";
  const Case cases[] = {
      {ro("read-only table \"jobs\": NewRovel not permitted"), tableHint, "jobs"},
      {base::Error::Wrap("insert", ro("read-only table \"jobs\": NewRovel not permitted")), tableHint, "jobs"},
      {ro("read-only table \"a\\\"b\\\\c\\u00e9\": x"), tableHint, "a\"b\\c\xc3\xa9"},
      {ro("read-only table \"\\x41\\U0001F600\\ud800\\U00110000\": x"), tableHint,
       "A\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD"},
      {ro("read-only table \"a\\q\": x"), tableHint, ""},
      {ro("read-only table \"a\\u12\": x"), tableHint, ""},
      {ro("read-only table jobs: x"), tableHint, ""},
      {ro("read-only table \"jobs: x"), tableHint, ""},
      {dbrpc::ErrTableReadOnly, tableHint, ""},
      {ro("read-only connection: NewRovel not permitted"), connHint, ""},
      {base::Error::New("commit: read-only connection: Commit not permitted"), connHint, ""},
      {base::Error::New("no such table: jobs"), "", ""},
  };
  for (const auto& c : cases) {
    std::string hint = HintFor(c.err);
    if (c.hintPrefix.empty()) {
      EXPECT_EQ(hint, "") << c.err.message();
    } else {
      EXPECT_EQ(hint.rfind(c.hintPrefix, 0), 0u) << c.err.message();
    }
    EXPECT_EQ(ReadOnlyTable(c.err), c.table) << c.err.message();
  }
}

// A single pair is removed, and only if both ends match: 'a'b' keeps its inner quote and three
// double quotes leave one. A lone quote is not a pair and stays. Blanks outside the quotes are
// trimmed first.
TEST(SessionHints, StripQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"'out file.txt'", "out file.txt"}, {" \"a b\" ", "a b"}, {"'x\"", "'x\""}, {"'", "'"},
      {"''", ""},                         {"plain", "plain"},   {"'a'b'", "a'b"}, {"\"\"\"", "\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stripQuotes(in), want) << in;
}

// /dev/null is a character device that exists without a terminal, so it triggers the same refusal
// of binary output. The hint offers both ways out, a file or another format.
TEST(SessionArrow, RefusedToACharacterDevice) {
  Shell sh;
  ASSERT_TRUE(sh.srv.Put("ads", "slot1@host7", R"([ Key = "slot1@host7"; Owner = "alice" ])"));
  std::string out = sh.run({".format arrow", ".output /dev/null", "SELECT Owner FROM ads"});
  EXPECT_EQ(out,
            "format: arrow\noutput: /dev/null\nerror: arrow output is binary; redirect it first (`.output "
            "results.arrows`) or use `.format table`\n");
}

TEST(SessionArrow, NonSelectPrintsItsNoteAsTable) {
  Shell sh;
  base::TempDir dir;
  const std::string path = dir.path() + "/r.arrows";
  ASSERT_TRUE(sh.srv.Put("ads", "slot1@host7", R"([ Key = "slot1@host7"; Owner = "alice" ])"));
  // An UPDATE has no rows to stream, so under format arrow its note is printed as text instead.
  std::string out = sh.run({".output " + path, ".format arrow", "UPDATE ads SET Owner = 'bob' WHERE Owner = 'alice'"});
  // Matching 'bob' relies on the update just made through the loop; both statements therefore
  // change one record and their notes can be compared.
  auto r = sh.e->ExecString("UPDATE ads SET Owner = 'carol' WHERE Owner = 'bob'");
  ASSERT_TRUE(r);
  std::ostringstream want;
  FormatResult(want, *r, Format::Table);
  auto ls = lines(out);
  ASSERT_EQ(ls.size(), 3u) << out;
  // Comparing the first eight characters leaves out the rest of the line, which may differ between
  // the two runs.
  EXPECT_EQ(ls[2].substr(0, 8), lines(want.str())[0].substr(0, 8)) << out;
  // The note must not land in the redirected file, where text would corrupt an Arrow stream.
  EXPECT_EQ(readFile(path), "");
}

TEST(SessionArrow, SecondStreamNoteAndNewTarget) {
  base::TempDir dir;
  const std::string path = dir.path() + "/r.arrows";
  Shell sh;
  ASSERT_TRUE(sh.srv.Put("ads", "slot1@host7", R"([ Key = "slot1@host7"; Owner = "alice" ])"));
  // The reader is null because the session's methods are called directly and no loop ever reads a
  // line.
  Session s(*sh.e, sh.term, nullptr);
  s.setOutput(sh.term, path);
  auto r = sh.e->ExecString("SELECT Owner FROM ads");
  ASSERT_TRUE(r);

  // The first stream: no note, whatever the writer answers.
  s.writeArrow(sh.term, "SELECT Owner FROM ads", *r);
  EXPECT_EQ(sh.term.str().find("note:"), std::string::npos);
  // If the writer did not report a one-row stream, the flag is set by hand, so the second call
  // meets the state it is meant to be tested in.
  if (sh.term.str().find("arrow: 1 row(s)\n") == std::string::npos) s.arrowWritten = true;

  sh.term.str("");
  s.writeArrow(sh.term, "SELECT Owner FROM ads", *r);
  EXPECT_EQ(lines(sh.term.str())[0], "note: appending a second Arrow stream to " + path +
                                         "; most readers will see only the first. `.output <file>` again to "
                                         "start a new one");

  *s.output << "bytes";
  // Choosing a target again, even under the same path, starts afresh: the file is emptied and
  // arrowWritten is cleared, so the next stream is a first one without a note.
  s.setOutput(sh.term, path);
  EXPECT_FALSE(s.arrowWritten);
  EXPECT_EQ(readFile(path), "");

  sh.term.str("");
  // The statement text is parsed before anything is written, so text that does not parse gives the
  // parser's error although the result passed along is valid.
  s.writeArrow(sh.term, "SELECT Owner FROM", *r);
  EXPECT_EQ(sh.term.str(), "error: " + Parse("SELECT Owner FROM").error().message() + "\n");
}

// A missing schedules table and an empty one read the same to the user: "no schedules", not an
// error.
TEST(SessionSchedules, Listing) {
  {
    Shell sh;
    Session s(*sh.e, sh.term, nullptr);
    s.showSchedules(sh.term);
    EXPECT_EQ(sh.term.str(), "no schedules\n");
  }
  {
    Shell sh;
    sh.srv.AddTable("schedules");
    Session s(*sh.e, sh.term, nullptr);
    s.showSchedules(sh.term);
    EXPECT_EQ(sh.term.str(), "no schedules\n");
  }
  {
    Shell sh;
    sh.srv.AddTable("schedules");
    ASSERT_TRUE(sh.srv.Put("schedules", "hourly",
                           R"([ Key = "hourly"; Name = "hourly"; EveryText = "1h"; Target = "summary"; Runs = 3 ])"));
    base::TempDir dir;
    const std::string path = dir.path() + "/s.txt";
    Session s(*sh.e, sh.term, nullptr);
    s.setOutput(sh.term, path);
    // Discards what setOutput printed, so that the empty terminal below speaks for the listing
    // alone.
    sh.term.str("");
    s.showSchedules(sh.term);
    // The listing goes to the session's output target and not to the stream passed in.
    EXPECT_EQ(sh.term.str(), "");
    // The session still holds the file open here, so the listing must have been flushed by the
    // time showSchedules returns.
    std::string file = readFile(path);
    EXPECT_NE(file.find("hourly"), std::string::npos) << file;
    EXPECT_NE(file.find("EveryText"), std::string::npos) << file;
  }
}

// Keeps the help in step with the shell: its examples must parse, its statement forms and commands
// must be present, and the topics must agree with the full text.
TEST(SessionHelp, TextAndStatements) {
  const std::string help(helpText());
  auto ls = lines(help);
  ASSERT_GT(ls.size(), 100u);
  EXPECT_EQ(ls.front(),
            "velmardb shell: SQL over tables of Rovel records. Each table is a collection of Rovel records (ads),");
  EXPECT_GT(help.size(), 11000u);

  // Every example statement, on a line of its own, is one the parser accepts.
  int statements = 0;
  for (const auto& l : ls) {
    std::string_view t = base::TrimSpace(l);
    // If the line has no space, find returns npos and the whole line is the word, which is how
    // "BEGIN;" and "COMMIT;" match with their semicolon attached. The match is case-sensitive, so
    // a prose line counts as a statement only if it opens with one of these upper-case words.
    std::string_view word = t.substr(0, t.find(' '));
    bool statement = false;
    for (const char* kw : {"SELECT", "EXPLAIN", "CREATE", "DROP", "MATCH", "WATCH", "INSERT", "UPDATE", "DELETE",
                           "BEGIN;", "COMMIT;"})
      statement = statement || word == kw;
    if (!statement) continue;
    // Cutting at the first semicolon removes any remark after the example, which the parser would
    // reject.
    t = t.substr(0, t.find(';'));
    auto s = Parse(t);
    EXPECT_TRUE(s.has_value()) << t << ": " << (s ? "" : s.error().message());
    statements++;
  }
  // A lower bound on the count, so that a change in the help's layout cannot make the loop above
  // skip the examples unnoticed.
  EXPECT_GE(statements, 40);
  for (const char* form :
       {"CREATE TABLE", "MEMORY", "CREATE VALUE INDEX", "CREATE TEXT INDEX", "ORDER BY", "LIMIT", "AGAINST",
        "DISTINCT", "GROUP BY", "HAVING", "INSERT INTO", "UPDATE", "DELETE FROM", "DROP INDEX", "DROP TABLE",
        "BEGIN", "COMMIT", "ROLLBACK", "CREATE MATERIALIZED VIEW", "DROP MATERIALIZED VIEW", "WHERE TARGET",
        "USING (", "MATCH KEY", "SINCE BEGINNING", "WATCH", "EXPLAIN ANALYZE", "QUALIFY", "COUNT(DISTINCT",
        "FILTER (WHERE", "UNION", "MAXSERIES", "label_", "metric_", "CREATE SCHEDULE", "DROP SCHEDULE",
        "FOR SYSTEM_TIME AS OF", "'-1h'"})
    EXPECT_NE(help.find(form), std::string::npos) << form;
  for (const char* cmd : {".help", ".tables", ".use", ".format", ".dialect", ".output", ".views", ".schedules",
                          ".export", ".version", ".quit", ".stats", ".indexes", ".hot", ".schema fit",
                          ".schema groups sample", ".schema require", ".slow reset", ".suggest -i",
                          ".explain MATCH KEY", ".addindex", ".dropindex", ".reindex", ".addhot", ".refreshhot",
                          ".analyze", ".rewrite", ".schema require add", ".schema require drop", ".schema rebuild",
                          ".compact", ".retrain", ".rotate", ".retention", ".truncate", ".resync", ".backup",
                          ".verify", ".retire", ".memory", ".timetravel", "-all"})
    EXPECT_NE(help.find(cmd), std::string::npos) << cmd;

  // What the help says of reads in a transaction, of IN lists and of dialects is what the shell does.
  EXPECT_NE(help.find("reads inside see the transaction's own\n    writes so far"), std::string::npos);
  EXPECT_EQ(help.find("x IN (a, b) is written member"), std::string::npos);
  // Both dialects read WHERE, and the help offers both.
  EXPECT_NE(help.find(".dialect [rovel|ansi]"), std::string::npos);

  // .help gives the overview that names the topics; each topic is part of .help all.
  const std::string overview(*helpTopic(""));
  for (const char* topic : {".help sql", ".help meta", ".help load", ".help all"})
    EXPECT_NE(overview.find(topic), std::string::npos) << topic;
  EXPECT_LT(lines(overview).size(), 40u);
  // Each topic must appear word for word in the full help, so editing one copy and not the other
  // fails here.
  for (const char* topic : {"sql", "meta", "load"}) EXPECT_NE(help.find(*helpTopic(topic)), std::string::npos) << topic;
  EXPECT_NE(helpTopic("sql")->find("GROUP BY"), std::string::npos);
  EXPECT_NE(helpTopic("meta")->find(".truncate"), std::string::npos);
  EXPECT_NE(helpTopic("load")->find("velmardb-cli load"), std::string::npos);
  EXPECT_EQ(*helpTopic("all"), help);
  EXPECT_FALSE(helpTopic("nosuch"));

  for (const char* alias : {".help", ".h", "\\?", "\\h"}) {
    Shell sh;
    EXPECT_EQ(sh.run({alias}), overview) << alias;
  }
  Shell sh;
  // The topic word ignores case just as the command does.
  EXPECT_EQ(sh.run({".HELP SQL"}), std::string(*helpTopic("sql")));
  EXPECT_EQ(sh.run({".help all"}), help);
  EXPECT_EQ(sh.run({".help extra"}),
            "no help topic \"extra\" (try .help sql, .help meta, .help load or .help all)\n");
}

// Layer prefixes are removed from the start only, and repeatedly: "dbrpc: rovel-db: bad
// constraint" loses both. The same words further in belong to the message.
TEST(StatementErrorText, DropsInternalPrefixes) {
  struct Case {
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"dbrpc: rovel-db: bad constraint \"(Owner == \\\"a\\\"\": parse error at line 1, col 13",
       "bad constraint \"(Owner == \\\"a\\\"\": parse error at line 1, col 13"},
      {"rovel-db: 1 key(s) conflicted: [row-1]", "1 key(s) conflicted: [row-1]"},
      {"dbrpc: connection closed: failed to read frame header: EOF", "connection closed: failed to read frame header: EOF"},
      {"no such table \"x\"", "no such table \"x\""},
      // A prefix that is all there is stays, and one inside the text is left alone.
      {"dbrpc: ", "dbrpc: "},
      {"scan jobs: dbrpc: boom", "scan jobs: dbrpc: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(statementErrorText(base::Error::New(c.message)), c.shown) << c.message;
}

// The server counts columns in the translated constraint, while the user needs a place in the line
// as typed, so each case pairs a column with the byte offset expected in the original.
TEST(WhereErrorOffset, PointsIntoTheStatementAsTyped) {
  struct Case {
    std::string line;
    int col;                     // the server's column in the translated constraint
    std::optional<size_t> want;  // the offset in line
  };
  // In the translation (Owner == "a" the string covers columns 11 to 13, so column 13 falls inside
  // it. The caret goes to the start of the matching token as typed, 'a' at offset 31.
  const std::string open = "SELECT * FROM t WHERE (Owner = 'a'";
  const std::string tail = "SELECT * FROM t WHERE Owner = 'a' AND v >";
  // The expected place is searched for as "* 2" because a bare "*" would find the one after
  // SELECT.
  const std::string nulls = "SELECT * FROM t WHERE Owner IS NOT NULL AND v + * 2";
  const Case cases[] = {
      // The token the parser stopped in: "a" of (Owner == "a" is 'a' as typed.
      {open, 13, open.find("'a'")},
      // Past the end: the end of the clause.
      {tail, 21, tail.size()},
      // IS NOT NULL is translated into two tokens; the operator after it still lines up.
      {nulls, 29, nulls.find("* 2")},
      {nulls, 1, nulls.find("Owner")},
  };
  for (const auto& c : cases) {
    auto stmt = Parse(c.line);
    ASSERT_TRUE(stmt) << c.line;
    // The quoted constraint is the parser's own translation, as the offset is accepted only if the
    // error is about this very clause; the "other" case below shows the refusal.
    const base::Error err = base::Error::New("dbrpc: rovel-db: bad constraint " + base::Quote((*stmt)->Where) +
                                             ": parse error at line 1, col " + std::to_string(c.col) + ": syntax error");
    EXPECT_EQ(whereErrorOffset(c.line, **stmt, err), c.want) << c.line << " col " << c.col;
  }

  // No position when the error is another, or the translation does not line up (an IN list).
  auto in = Parse("SELECT * FROM t WHERE Owner IN ('a', 'b') AND (v >");
  ASSERT_TRUE(in);
  // An IN list does not translate token for token, so no column can be mapped back; giving no
  // position is preferred to pointing at the wrong word.
  const base::Error inErr = base::Error::New("bad constraint " + base::Quote((*in)->Where) +
                                             ": parse error at line 1, col 33: syntax error");
  EXPECT_EQ(whereErrorOffset("SELECT * FROM t WHERE Owner IN ('a', 'b') AND (v >", **in, inErr), std::nullopt);
  auto plain = Parse(open);
  ASSERT_TRUE(plain);
  EXPECT_EQ(whereErrorOffset(open, **plain, base::Error::New("no such table \"t\"")), std::nullopt);
  EXPECT_EQ(whereErrorOffset(open, **plain, base::Error::New("bad constraint \"other\": parse error at line 1, col 2")),
            std::nullopt);
}

TEST(SessionVersion, Report) {
  using velmarkit::version::BuildInfo;
  using velmarkit::version::ModuleInfo;
  // Taken from the running build, so the expected report does not depend on one toolchain release.
  const std::string tool = "  toolchain       " + velmarkit::version::GetBuild().Stack.Toolchain + "\n";
  // release is global to the program, so it is saved here and put back after the cases, before the
  // .version check and later tests use it.
  const std::string saved = release;
  struct Case {
    std::string release;
    bool present;
    BuildInfo info;
    std::string out;
  };
  // An empty release prints as "dev" and the module version "(devel)" is left out. A revision is
  // cut to 12 characters, so 0123456789abcdef0123 shows as 0123456789ab, and gets "(dirty)" if
  // vcs.modified is "true"; the shorter "abc" stays whole. Dependencies print in a fixed order,
  // whatever the input order, and "other" is omitted. A replacement without a version shows its
  // path, one with a version shows that version.
  const Case cases[] = {
      {"v0.36.1", false, {}, "velmardb v0.36.1\n" + tool + "  build info      none embedded in this program\n"},
      {"", true, {{"velmardb", "(devel)"}, {}, {}},
       "velmardb dev\n  module          velmardb\n" + tool + "  platform        linux/amd64\n"},
      {"v1", true,
       {{"velmardb", "v1.2.3"},
        {{"tolvan", "v0.9.0"},
         {"velmarkit", "v1.0.0", true, "../velmarkit", ""},
         {"rovel", "v0.1.0", true, "example.org/fork/rovel", "v0.1.1"},
         {"other", "v9"}},
        {{"vcs.revision", "0123456789abcdef0123"}, {"vcs.modified", "true"}}},
       "velmardb v1\n  module          velmardb v1.2.3\n  revision        0123456789ab (dirty)\n"
       "  velmarkit       (replaced by ../velmarkit)\n  rovel           v0.1.1\n  tolvan          v0.9.0\n" +
           tool + "  platform        linux/amd64\n"},
      {"v1", true, {{"velmardb", ""}, {}, {{"vcs.revision", "abc"}, {"vcs.modified", "false"}}},
       "velmardb v1\n  module          velmardb\n  revision        abc\n" + tool + "  platform        linux/amd64\n"},
  };
  for (const auto& c : cases) {
    release = c.release;
    std::ostringstream w;
    writeVersion(w, c.info, c.present);
    EXPECT_EQ(w.str(), c.out);
  }
  release = saved;

  Shell sh;
  // The short form ignores case and must give the same report as .version.
  std::string out = sh.run({".VER"});
  auto ls = lines(out);
  ASSERT_GE(ls.size(), 3u);
  EXPECT_EQ(ls.front(), "velmardb " + release);
  EXPECT_EQ(ls.back(), "  platform        linux/amd64");
  EXPECT_NE(out.find(tool), std::string::npos) << out;
  EXPECT_EQ(sh.run({".version"}), out);
}

}  // namespace
}  // namespace repl
