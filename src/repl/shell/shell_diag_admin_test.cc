/*
 * Checks the shell's text helpers on literal inputs, and runs its administration commands through
 * a real Session against a scripted server. In the command tests, Shell::run hands one typed line
 * to Session::runMeta, the session sends its requests through the executor and client to srv, and
 * the test compares both the terminal text and the requests srv recorded. A scripted answer has to
 * be set before the line that needs it is run, and setting another for the same operation replaces
 * it. Recorded requests pile up for the life of a Shell, so the table-driven tests build a fresh
 * one for each case.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "repl/exec/exec.h"
#include "repl/shell/shell_diag.h"
#include "repl/shell/shell_session.h"
#include "repl/testing/scripted_server.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/server/diag.h"

namespace repl {
namespace {

namespace dbrpc = rovel::dbrpc;
using testing::ScriptedServer;

// The unit is chosen from the exact value, before rounding to one decimal: 1048575 is under 1 MiB,
// so it stays in KiB and prints as 1024.0 KiB, while one byte more gives 1.0 MiB. Negative counts
// are printed as plain bytes, which also spares the smallest int64_t a negation that would
// overflow.
TEST(ShellDiagHelpers, HumanBytes) {
  const struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {int64_t{5} << 30, "5.0 GiB"},
      {int64_t{3} << 40, "3.0 TiB"},
      {int64_t{1} << 50, "1.0 PiB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

// At most two decimals are kept, halves round away from zero, and trailing zeros go: 1235 ns is
// 1.235µs and prints as 1.24µs, while 1234 gives 1.23µs. Unlike in humanBytes, rounding may carry
// into the next unit: 999999999 ns is 999.999999ms, which rounds to 1000ms and prints as 1s. From
// one second up, rounding is to hundredths of a second, so the 5 ms past one hour show as 0.01s.
TEST(ShellDiagHelpers, FmtDur) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {1000, "1µs"},
      {1234, "1.23µs"},
      {1235, "1.24µs"},
      {999994, "999.99µs"},
      {1234567, "1.23ms"},
      {1235000, "1.24ms"},
      {999999999, "1s"},
      {1000000000, "1s"},
      {1234999999, "1.23s"},
      {61234567890, "1m1.23s"},
      {3600000000000 + 5000000, "1h0m0.01s"},
      {-1500000, "-1.5ms"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.85s"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtDur(c.ns), c.want) << c.ns;
}

TEST(ShellDiagHelpers, HumanSince) {
  const struct {
    int64_t s;
    const char* want;
  } cases[] = {
      {-7, "0s"},
      {0, "0s"},
      {59, "59s"},
      {3725, "1h2m5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanSince(c.s), c.want) << c.s;
}

// Commas and white space separate alike, and a run of them counts as one separator, so "a, b,,c"
// yields three names and no blank one. The case of the names is kept.
TEST(ShellDiagHelpers, SplitAttrs) {
  const struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" ,\t, ", {}},
      {"a, b,,c", {"a", "b", "c"}},
      {"Owner\tCpus  Memory", {"Owner", "Cpus", "Memory"}},
      {"x,", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitAttrs(c.text), c.want) << c.text;
}

// The "unbounded" text belongs to a policy with all fields at their defaults, not to one that
// merely has nothing to print. A bound is listed only when positive, and the age part needs both
// an attribute and an age above zero. The age is printed in whole seconds, so 86400.4 becomes
// 86400s.
TEST(ShellDiagHelpers, RetentionSummary) {
  auto pol = [](int64_t segs, int64_t bytes, std::string attr, double age) {
    dbrpc::Retention r;
    r.MaxSegments = segs;
    r.MaxBytes = bytes;
    r.MaxAgeAttr = std::move(attr);
    r.MaxAge = age;
    return r;
  };
  // Sets only fields that the summary does not print. The policy is no longer the default one, so
  // it must not be reported as unbounded either.
  dbrpc::Retention onlyHidden;
  onlyHidden.MinAgeAttr = "QDate";
  onlyHidden.MinAge = 60;
  onlyHidden.EvictByAttr = "QDate";
  onlyHidden.TargetBytes = 100;
  const struct {
    dbrpc::Retention r;
    const char* want;
  } cases[] = {
      {{}, "unbounded (keep everything; set with .retention <table> ...)"},
      {pol(10, 0, "", 0), "max 10 segments"},
      {pol(0, 1536, "", 0), "max 1.5 KiB"},
      {pol(10, 1 << 20, "CompletionDate", 86400.4), "max 10 segments, max 1.0 MiB, age CompletionDate > 86400s"},
      {pol(0, 0, "CompletionDate", 0), ""},
      {pol(0, 0, "QDate", std::numeric_limits<double>::infinity()), "age QDate > +Infs"},
      {pol(0, 0, "", 5), ""},
      {pol(-1, -1, "", 0), ""},
      {onlyHidden, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(retentionSummary(c.r), c.want) << c.want;
}

// ---- Commands, against a scripted server that records every request ----

testing::ScriptFn textReply(std::string t, int32_t status = dbrpc::kStatusOK) {
  // The text and status are captured by value because the handler runs long after textReply has
  // returned. The frame is the response header for the request's id, followed by the text as one
  // string.
  return [t, status](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
    std::string f = dbrpc::resp(r.id, status);
    dbrpc::putStr(f, t);
    w(std::move(f));
  };
}
testing::ScriptFn okReply() {
  return [](dbrpc::Request& r, const dbrpc::FrameWriter& w) { w(dbrpc::resp(r.id, dbrpc::kStatusOK)); };
}
testing::ScriptFn errReply(std::string t) {
  // Only the message travels. In the expected output the text gains a "dbrpc: " prefix, and the
  // shell puts "error: " in front of that.
  return [t](dbrpc::Request& r, const dbrpc::FrameWriter& w) { w(dbrpc::respErr(r.id, t)); };
}

// One admin request as sent: table, action, then the argument words.
std::vector<std::string> adminSent(const std::string& payload) {
  dbrpc::reader r(payload);
  // The elements of a braced list are evaluated left to right, so the table is read before the
  // action. As arguments of an ordinary function call, the two reads could happen in either order.
  std::vector<std::string> out{r.str(), r.str()};
  const uint32_t n = r.u32();
  // Stopping at the first failed read keeps a damaged count from adding up to four billion
  // entries; the check after the loop then reports the failure.
  for (uint32_t i = 0; i < n && !r.failed(); i++) out.push_back(r.str());
  EXPECT_FALSE(r.failed());
  return out;
}

using Sent = std::vector<std::vector<std::string>>;

// A session over the scripted server with the tables ads, jobs and history and
// the archive hist; every admin action answers "done".
struct Shell {
  // Members are built in this order and destroyed in reverse. The session refers to the executor
  // and the terminal stream, and the client talks to srv, so srv has to stay first and s after e
  // and term.
  ScriptedServer srv;
  std::shared_ptr<dbrpc::Client> client;
  std::unique_ptr<Executor> e;
  std::ostringstream term;
  Session s;
  std::vector<std::string> control;  // sync-control requests: action, target, args

  // The comma expression adds the tables before the client connects. The session's input source
  // reports end of input at once, so a command that tried to read a further line could not block
  // the test.
  Shell()
      : client((srv.AddTable("jobs"), srv.AddTable("history"), srv.Connect(nullptr, true))),
        e(NewExecutor(client)),
        s(*e, term, [] { return base::Result<std::string>(std::unexpected(ErrEndOfInput)); }) {
    srv.Ops().Answer(dbrpc::op::ArchiveList, testing::NameListReply({"hist"}));
    srv.Ops().Answer(dbrpc::op::Admin, textReply("done"));
  }
  // Replaces the handler on each call, but the control log is kept, so a test can change the reply
  // halfway and still check the whole sequence. The handler holds this, so the Shell must not be
  // copied or moved afterwards. A request is logged as one line, such as "retention.set jobs 4 0".
  void withSyncControl(base::Result<std::string> reply) {
    e->syncCtl = [this, reply](std::string_view action, std::string_view target,
                               const std::vector<std::string>& args) {
      std::string line = std::string(action) + " " + std::string(target);
      for (const auto& a : args) line += " " + a;
      control.push_back(line);
      return reply;
    };
  }
  // The terminal text of one dot-command line.
  std::string run(std::string_view line) {
    // Clearing the stream first makes the returned text that of this line alone. The expectation
    // on runMeta holds for failing and unknown commands too: errors are shown on the terminal, not
    // by the return value.
    term.str("");
    EXPECT_FALSE(s.runMeta(base::Context::Background(), term, line)) << line;
    return term.str();
  }
  // Covers the Admin operation only, in the order received and since the Shell was built.
  // Conversions to memory and diagnostics requests use operations of their own and do not appear
  // here.
  Sent admins() {
    Sent out;
    for (const auto& r : srv.Ops().RequestsOf(dbrpc::op::Admin)) out.push_back(adminSent(r.Payload));
    return out;
  }
};

TEST(ShellDiagAdmin, Dispatch) {
  Shell sh;
  // Here false means that the word is not a diagnostic command. The same word sent through runMeta
  // on the next line gets the unknown-command message.
  EXPECT_FALSE(sh.s.runDiagMeta(base::Context::Background(), sh.term, ".nosuch", ""));
  EXPECT_EQ(sh.run(".nosuch"), "unknown command \".nosuch\" (try .help)\n");
  EXPECT_EQ(sh.run(".use"), "current table: ads\n");
  // The name is taken as typed, without a look at the server's tables: "Jobs" is accepted although
  // only "jobs" exists. Command words ignore case; table names do not.
  EXPECT_EQ(sh.run(".Use Jobs"), "using table: Jobs\n");
  EXPECT_EQ(sh.s.currentTable, "Jobs");
  EXPECT_EQ(sh.run(".USE"), "current table: Jobs\n");
  EXPECT_EQ(sh.run(".use jobs"), "using table: jobs\n");
  // Archives follow the live tables, and the star marks the current one, which is why jobs is
  // selected again in lower case just before.
  EXPECT_EQ(sh.run(".TABLES"), "  ads\n  history\n* jobs\n  hist\n");
  sh.srv.Ops().Refuse(dbrpc::op::ListTables);
  EXPECT_EQ(sh.run(".tables"), "error: dbrpc: bad request\n");
}

// Every word of the command table is taken, whatever its case.
TEST(ShellDiagAdmin, EveryCommandIsDispatched) {
  const char* const words[] = {
      ".TABLES", ".Use", ".Stats", ".INDEX", ".Indexes", ".HOT", ".Suggest", ".EXPLAIN", ".AddIndex",
      ".DropIndex", ".AddHot", ".RefreshHot", ".Analyze", ".COMPACT", ".Rewrite", ".Retrain", ".Reindex",
      ".Rotate", ".Truncate", ".Retention", ".TimeTravel", ".Memory", ".Resync", ".Retire", ".Backup",
      ".Verify", ".Schema", ".Slow", ".Views", ".Export", ".Exporters", ".Exporter", ".Schedules",
  };
  for (const char* word : words) {
    // A new session for each word keeps one command's effects from reaching the next. Most of the
    // words lack arguments they need, so only the absence of the unknown-command message is
    // checked.
    Shell sh;
    EXPECT_EQ(sh.run(word).find("unknown command"), std::string::npos) << word;
  }
}

TEST(ShellDiagAdmin, Maintenance) {
  const Sent everyTable = {{"ads", "compact"}, {"history", "compact"}, {"jobs", "compact"}, {"hist", "compact"}};
  const std::string everyReply = "[ads] done\n[history] done\n[jobs] done\n[hist] done\n";
  const struct {
    std::string line;
    Sent sent;
    std::string out;
  } cases[] = {
      {".compact", {{"ads", "compact"}}, "done\n"},
      {".compact all", everyTable, everyReply},
      {".compact ALL", everyTable, everyReply},
      {".COMPACT -all", everyTable, everyReply},
      {".compact -ALL", {{"ads", "compact", "-ALL"}}, "done\n"},
      {".compact all 3", {{"ads", "compact", "3"}, {"history", "compact", "3"}, {"jobs", "compact", "3"},
                          {"hist", "compact", "3"}}, everyReply},
      {".compact jobs", {{"jobs", "compact"}}, "done\n"},
      {".compact Jobs", {{"ads", "compact", "Jobs"}}, "done\n"},
      {".compact hist", {{"hist", "compact"}}, "done\n"},
      {".reindex history 4", {{"history", "index.reindex", "4"}}, "done\n"},
      {".reindex nosuch 4", {{"ads", "index.reindex", "nosuch", "4"}}, "done\n"},
      {".analyze  jobs\t a  b", {{"jobs", "analyze", "a", "b"}}, "done\n"},
      {".rewrite", {{"ads", "rewrite"}}, "done\n"},
      {".retrain jobs", {{"jobs", "codec.retrain"}}, "done\n"},
      {".rotate hist", {{"hist", "rotate"}}, "done\n"},
      {".addhot Owner, Cpus,,Memory", {{"ads", "hot.add", "Owner", "Cpus", "Memory"}}, "done\n"},
  };
  for (const auto& c : cases) {
    Shell sh;
    EXPECT_EQ(sh.run(c.line), c.out) << c.line;
    EXPECT_EQ(sh.admins(), c.sent) << c.line;
  }
}

TEST(ShellDiagAdmin, MaintenanceTableListAndFailures) {
  Shell sh;
  // Both lists have to be emptied, since "all" covers the archives as well and hist alone would
  // still be a target.
  sh.srv.Ops().Answer(dbrpc::op::ListTables, testing::NameListReply({}));
  sh.srv.Ops().Answer(dbrpc::op::ArchiveList, testing::NameListReply({}));
  EXPECT_EQ(sh.run(".rotate all"), "no tables\n");
  sh.srv.Ops().Refuse(dbrpc::op::ListTables);
  EXPECT_EQ(sh.run(".rotate -all"), "error: dbrpc: bad request\n");
  EXPECT_TRUE(sh.admins().empty());

  // One failing table does not stop the others.
  Shell per;
  per.srv.Ops().Answer(dbrpc::op::ListTables, testing::NameListReply({"ads", "jobs"}));
  // jobs is in both lists on purpose: it must be compacted once, so the expected output has a
  // single line for it.
  per.srv.Ops().Answer(dbrpc::op::ArchiveList, testing::NameListReply({"jobs"}));
  per.srv.Ops().Answer(dbrpc::op::Admin, [](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
    // Reads from a copy of the payload reader, which leaves the request's own position where it
    // was when textReply is given the same request.
    dbrpc::reader rd = r.payload;
    if (rd.str() == "ads") w(dbrpc::respErr(r.id, "compaction already running"));
    else textReply("compacted 3 segments")(r, w);
  });
  EXPECT_EQ(per.run(".compact all"), "[ads] error: dbrpc: compaction already running\n[jobs] compacted 3 segments\n");
}

// The session tells this refusal from other failures by its wording alone, because errReply sends
// nothing but text. A change to the phrase would take the hint and the routing to the owner away
// from the tests below.
const char kReadOnly[] = "read-only table \"jobs\": admin not permitted";

// Unlike the maintenance commands, this one never falls back to the current table, and a name that
// does not match exactly is refused before anything is sent. Words after the name are dropped, so
// the request has no arguments.
TEST(ShellDiagAdmin, Truncate) {
  Shell sh;
  EXPECT_EQ(sh.run(".truncate"), "usage: .truncate <table>   (empties the table; DAEMON-authorized, destructive)\n");
  EXPECT_EQ(sh.run(".truncate nosuch"), "no such table: nosuch\n");
  EXPECT_EQ(sh.run(".truncate JOBS"), "no such table: JOBS\n");
  EXPECT_TRUE(sh.admins().empty());
  EXPECT_EQ(sh.run(".truncate jobs and more"), "done\n");
  EXPECT_EQ(sh.admins(), (Sent{{"jobs", "truncate"}}));
}

// A refusal for a table kept by an in-server writer goes to its owner for the
// three actions the owner carries out, when the session has sync control.
TEST(ShellDiagAdmin, ReadOnlyRouting) {
  const struct {
    std::string line;
    bool syncCtl;
    base::Result<std::string> reply;
    std::vector<std::string> control;
    std::string out;  // the first line, and for the hint only its opening
    bool hint;
  } cases[] = {
      {".truncate jobs", true, std::string("truncated by the jobqd sync"), {"truncate jobs"},
       "truncated by the jobqd sync\n", false},
      {".rotate jobs", true, std::string("rotated"), {"rotate jobs"}, "rotated\n", false},
      {".retention jobs 4 0", true, std::string("policy set"), {"retention.set jobs 4 0"}, "policy set\n", false},
      {".truncate jobs", true, std::unexpected(base::Error::New("owner refused")), {"truncate jobs"},
       "error: owner refused\n", false},
      // Not one of the routed actions: the refusal, its hint and the owner.
      {".compact jobs", true, std::string("jobqd sync of submit01.example.org"), {"owner jobs"},
       "error: dbrpc: read-only table \"jobs\": admin not permitted\n", true},
      {".truncate jobs", false, std::string("unused"), {},
       "error: dbrpc: read-only table \"jobs\": admin not permitted\n", true},
  };
  for (const auto& c : cases) {
    Shell sh;
    // The server is asked first in every case and always refuses; going to the owner is the second
    // step. When the owner fails as well, its error is printed in place of the server's.
    sh.srv.Ops().Answer(dbrpc::op::Admin, errReply(kReadOnly));
    if (c.syncCtl) sh.withSyncControl(c.reply);
    std::string got = sh.run(c.line);
    // Compares only the opening, as the cases with a hint have more lines after it; the others are
    // compared in full below.
    EXPECT_EQ(got.substr(0, c.out.size()), c.out) << c.line;
    EXPECT_EQ(sh.control, c.control) << c.line;
    if (c.hint) {
      EXPECT_NE(got.find("\n  hint: the table is maintained by a writer inside the daemon"), std::string::npos)
          << got;
      // Tests both directions at once: the owner line must be there with sync control and must be
      // missing without it. Its text is the reply to the "owner jobs" request.
      EXPECT_EQ(got.ends_with("\n  owner: jobqd sync of submit01.example.org\n"), c.syncCtl) << got;
    } else {
      EXPECT_EQ(got, c.out) << c.line;
    }
  }
  // Any other failure prints the error line alone.
  Shell sh;
  // Sync control is installed and rotate is one of the routed actions, so an untouched control log
  // shows that the wording of the error alone kept the owner out of it.
  sh.withSyncControl(std::string("unused"));
  sh.srv.Ops().Answer(dbrpc::op::Admin, errReply("unknown admin action \"rotate\""));
  EXPECT_EQ(sh.run(".rotate"), "error: dbrpc: unknown admin action \"rotate\"\n");
  EXPECT_TRUE(sh.control.empty());
}

// With nothing after the optional table name the command reads the policy through the diagnostics
// request; with more words it sets one. "10" is not a table, so ".retention 10 0" goes to ads with
// both words as arguments. Setting does not check that the table is an archive, and the values are
// sent on as typed.
TEST(ShellDiagAdmin, Retention) {
  Shell sh;
  EXPECT_EQ(sh.run(".retention"), "ads is not an archive; retention applies to append-only history tables\n");
  EXPECT_EQ(sh.run(".retention hist 10 1048576 CompletionDate 86400"), "done\n");
  EXPECT_EQ(sh.run(".retention 10 0"), "done\n");
  EXPECT_EQ(sh.admins(), (Sent{{"hist", "retention.set", "10", "1048576", "CompletionDate", "86400"},
                               {"ads", "retention.set", "10", "0"}}));

  dbrpc::Diagnostics d;
  d.Archive = true;
  sh.srv.Ops().Answer(dbrpc::op::Diagnostics, textReply(dbrpc::ToJSON(d)));
  EXPECT_EQ(sh.run(".retention hist"),
            "retention (hist): unbounded (keep everything; set with .retention <table> ...)\n"
            "  set: .retention hist <maxSegments> <maxBytes> [maxAgeAttr maxAgeSeconds]   (0 = no bound)\n");
  // An archive without a policy was reported as unbounded above. Now one is filled in, and the
  // answer has to be scripted again because the earlier reply holds the JSON text made at that
  // time.
  d.Retention = dbrpc::Retention{};
  d.Retention->MaxSegments = 12;
  d.Retention->MaxBytes = 1536;
  sh.srv.Ops().Answer(dbrpc::op::Diagnostics, textReply(dbrpc::ToJSON(d)));
  EXPECT_EQ(sh.run(".retention hist"),
            "retention (hist): max 12 segments, max 1.5 KiB\n"
            "  set: .retention hist <maxSegments> <maxBytes> [maxAgeAttr maxAgeSeconds]   (0 = no bound)\n");
  const auto asked = sh.srv.Ops().RequestsOf(dbrpc::op::Diagnostics);
  // Has to stop the test here, since back() on an empty list is undefined.
  ASSERT_FALSE(asked.empty());
  dbrpc::reader r(asked.back().Payload);
  EXPECT_EQ(r.str(), "hist");
  EXPECT_EQ(r.u32(), 0u);  // the basic form
  sh.srv.Ops().Answer(dbrpc::op::Diagnostics, errReply("no such table \"hist\""));
  EXPECT_EQ(sh.run(".retention hist"), "error: dbrpc: no such table \"hist\"\n");
}

// Durations are sent as whole seconds with the fraction dropped: 168h becomes 604800, 1.5h becomes
// 5400, and 500ms becomes 0. The window must be above zero, but that is tested before the
// conversion, so 500ms passes while 0s does not. The checkpoint may be zero; left out, it is not
// sent at all. A number without a unit is refused, except for a bare 0, and a bad value sends no
// request.
TEST(ShellDiagAdmin, TimeTravel) {
  const std::string usage = "usage: .timetravel on <window> [checkpoint] | off   (e.g. .timetravel on 168h 1m)\n";
  const std::string onUsage = "usage: .timetravel on <window> [checkpoint]  (e.g. .timetravel on 168h 1m)\n";
  const struct {
    std::string line;
    Sent sent;
    std::string out;
  } cases[] = {
      {".timetravel", {}, usage},
      {".timetravel on", {}, onUsage},
      {".timetravel ENABLE", {}, onUsage},
      {".timetravel later", {}, "unknown .timetravel subcommand \"later\" (use: on <window> [checkpoint] | off)\n"},
      {".timetravel on 168h", {{"ads", "timetravel.enable", "604800"}}, "done\n"},
      {".timetravel On 90m", {{"ads", "timetravel.enable", "5400"}}, "done\n"},
      {".timetravel on 500ms", {{"ads", "timetravel.enable", "0"}}, "done\n"},
      {".timetravel on 168h 0s", {{"ads", "timetravel.enable", "604800", "0"}}, "done\n"},
      {".timetravel enable 1h 1m30s extra", {{"ads", "timetravel.enable", "3600", "90"}}, "done\n"},
      {".timetravel on 1.5h 0", {{"ads", "timetravel.enable", "5400", "0"}}, "done\n"},
      {".timetravel on 0s", {}, "error: bad window \"0s\" (use a duration like 168h)\n"},
      {".timetravel on -1h", {}, "error: bad window \"-1h\" (use a duration like 168h)\n"},
      {".timetravel on 7d", {}, "error: bad window \"7d\" (use a duration like 168h)\n"},
      {".timetravel on 168", {}, "error: bad window \"168\" (use a duration like 168h)\n"},
      {".timetravel on 99999999999999999999h", {},
       "error: bad window \"99999999999999999999h\" (use a duration like 168h)\n"},
      {".timetravel on 1h -1m", {}, "error: bad checkpoint interval \"-1m\"\n"},
      {".timetravel on 1h soon", {}, "error: bad checkpoint interval \"soon\"\n"},
      {".timetravel off", {{"ads", "timetravel.disable"}}, "done\n"},
      {".timetravel DISABLE now", {{"ads", "timetravel.disable"}}, "done\n"},
  };
  for (const auto& c : cases) {
    Shell sh;
    EXPECT_EQ(sh.run(c.line), c.out) << c.line;
    EXPECT_EQ(sh.admins(), c.sent) << c.line;
  }
}

TEST(ShellDiagAdmin, Memory) {
  Shell sh;
  sh.srv.Ops().Answer(dbrpc::op::ConvertTableToMemory, okReply());
  // The current table is never converted by an empty line: its rows would be
  // gone at the next restart.
  EXPECT_EQ(sh.run(".memory"),
            "usage: .memory <table>   (makes the table memory-only: on-disk backing dropped, data gone after a "
            "daemon restart)\n");
  EXPECT_TRUE(sh.srv.Ops().RequestsOf(dbrpc::op::ConvertTableToMemory).empty());
  // The whole rest of the line is the name: outer blanks are trimmed, while the one inside belongs
  // to the table.
  EXPECT_EQ(sh.run(".memory  scratch table "),
            "table \"scratch table\" is now memory-only (on-disk backing dropped; data gone after a daemon "
            "restart)\n");
  auto asked = sh.srv.Ops().RequestsOf(dbrpc::op::ConvertTableToMemory);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(dbrpc::reader(asked[0].Payload).str(), "scratch table");

  // Even with sync control at hand, a refused conversion is not passed to the owner and gets the
  // hint without an owner line, unlike a refused .compact.
  sh.withSyncControl(std::string("jobqd sync of submit01.example.org"));
  sh.srv.Ops().Answer(dbrpc::op::ConvertTableToMemory, errReply(kReadOnly));
  std::string got = sh.run(".memory jobs");
  EXPECT_EQ(got.rfind("error: dbrpc: read-only table \"jobs\": admin not permitted\n  hint: the table is", 0), 0u)
      << got;
  EXPECT_EQ(got.find("owner:"), std::string::npos) << got;
  sh.srv.Ops().Answer(dbrpc::op::ConvertTableToMemory, errReply("no such table \"gone\""));
  EXPECT_EQ(sh.run(".memory gone"), "error: dbrpc: no such table \"gone\"\n");
}

TEST(ShellDiagAdmin, ControlCommands) {
  Shell sh;
  // The usage text comes before the check for sync control, so it is shown even in a session that
  // cannot carry out the command.
  EXPECT_EQ(sh.run(".resync"),
            "usage: .resync <jobs|history|epoch|exporter-name>   (re-read/re-export a sync source from the start; "
            "non-destructive)\n");
  EXPECT_EQ(sh.run(".retire"),
            "usage: .retire <jobqd-name>   (federation hub: delete that AP's rows from the mutable tables now)\n");
  EXPECT_EQ(sh.run(".resync jobs"), "error: resync is not available in this session\n");
  EXPECT_EQ(sh.run(".retire ap1"), "error: retire is not available in this session\n");
  EXPECT_EQ(sh.run(".backup"), "error: on-demand backup is not available on this connection\n");
  EXPECT_EQ(sh.run(".verify /srv/snap"), "error: snapshot verification is not available on this connection\n");
  EXPECT_TRUE(sh.control.empty());

  // .resync confirms in its own words and drops the reply, whereas .retire prints the reply
  // itself.
  sh.withSyncControl(std::string("reply not shown"));
  EXPECT_EQ(sh.run(".resync my exporter"), "resync requested for \"my exporter\"\n");
  EXPECT_EQ(sh.run(".retire ap1.example.org"), "reply not shown\n");
  sh.withSyncControl(std::string(""));
  EXPECT_EQ(sh.run(".retire ap2"), "retired \"ap2\"\n");
  EXPECT_EQ(sh.control, (std::vector<std::string>{"resync my exporter", "retire ap1.example.org", "retire ap2"}));
  sh.withSyncControl(std::unexpected(base::Error::New("no such source \"x\"")));
  EXPECT_EQ(sh.run(".resync x"), "error: no such source \"x\"\n");
  EXPECT_EQ(sh.run(".retire x"), "error: no such source \"x\"\n");

  std::vector<std::string> paths;
  // The callback keeps its own copy of word, which is gone once report returns, but refers to the
  // test's paths so that both callbacks write to one log. The brackets around the argument make
  // stray blanks visible.
  auto report = [&paths](std::string word) {
    return [&paths, word](std::string_view arg) -> base::Result<std::string> {
      paths.push_back(word + " [" + std::string(arg) + "]");
      if (arg == "/bad") return std::unexpected(base::Error::New("snapshot directory not writable"));
      // The text already ends in a newline, and the expected output shows that the shell adds no
      // second one.
      return word + " report\nline two\n";
    };
  };
  sh.e->backup = report("backup");
  sh.e->verify = report("verify");
  EXPECT_EQ(sh.run(".backup"), "backup report\nline two\n");
  EXPECT_EQ(sh.run(".backup /srv/snap"), "backup report\nline two\n");
  EXPECT_EQ(sh.run(".VERIFY  /srv/Snap 2 "), "verify report\nline two\n");
  EXPECT_EQ(sh.run(".backup /bad"), "error: snapshot directory not writable\n");
  // The argument arrives trimmed at the ends, with its case and inner blank kept, and a failed
  // call is logged like the rest.
  EXPECT_EQ(paths, (std::vector<std::string>{"backup []", "backup [/srv/snap]", "verify [/srv/Snap 2]",
                                             "backup [/bad]"}));
}

}  // namespace
}  // namespace repl
