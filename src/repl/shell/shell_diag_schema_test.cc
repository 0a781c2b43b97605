/*
 * Pins the text of the .schema displays and the calls the command sends. The display tests decode
 * a JSON record with diag, or hand showFit a reply as it stands, and compare the output with exact
 * text, so a change of wording or padding in the displays needs the same change here. The dispatch
 * tests go through Peer, a session over a scripted server with fixed answers: run executes one
 * command and calls then decodes what reached the server. Because run clears the recorded requests
 * first, calls has to be read before the next run.
 */
#include "repl/shell/shell_diag_schema.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// Builds the input with the decoder of the library, so a test record passes through the same key
// names and defaults as a server's reply. A JSON text that does not decode marks the test as
// failed and yields an empty record. EXPECT is used because the fatal ASSERT form needs a function
// that returns void.
dbrpc::Diagnostics diag(std::string_view json) {
  auto d = dbrpc::decodeDiagnostics(json);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
  return d ? *d : dbrpc::Diagnostics{};
}

// A fixed "now" for showGroups, which takes the time as an argument. Ages in the expected texts
// are worked out from this number and do not depend on the clock.
constexpr int64_t kNow = 1'700'000'000;

// json is the raw input and need not be JSON: the fit cases also pass plain text. want is a
// std::string because several cases join a literal with a shared tail.
struct DisplayCase {
  const char* name;
  std::string json;
  std::string want;
};

// Each case's input, shown by show, must print exactly its text.
template <size_t N, typename Show>
void expectDisplays(const DisplayCase (&cases)[N], Show show) {
  for (const auto& c : cases) {
    // A new stream for each case, so one case's output cannot leak into the next comparison.
    std::ostringstream w;
    show(w, c.json);
    EXPECT_EQ(w.str(), c.want) << c.name;
  }
}

// ---- .schema ----

TEST(ShowSchema, Golden) {
  // The cases follow the branches of showSchema. Größe has five characters but seven bytes in
  // UTF-8, so padding by bytes would move its row two columns to the left. The required list
  // without a required field must still print its line, with 0. In the last case the counts are
  // the largest and smallest int64_t, whose difference fits only in an unsigned number.
  const DisplayCase cases[] = {
      {"off", R"({"schemaScan":{"enabled":false,"schemaFields":4}})",
       "columnar accelerator: off — no derived schema\n"
       "  a mutable table builds one during maintenance (or .analyze); an archive\n"
       "  only when the server is configured to (ArchiveSchemaScanHotTopN)\n"},
      {"no fields reported, no hot columns, nothing sealed", R"({"schemaScan":{"enabled":true}})",
       "columnar accelerator: on — 0/0 sealed segments covered, 0 schema field(s)\n"
       "  (this server does not report the schema's fields; hot columns: (none))\n"},
      {"no fields reported, conversion count absent",
       R"({"schemaScan":{"enabled":true,"hotFields":["Owner","Cpus"],"schemaFields":2,)"
       R"("sealedSegments":6,"coveredSegments":5}})",
       "columnar accelerator: on — 5/6 sealed segments covered, 2 schema field(s)\n"
       "  none of 6 sealed segments are converted, or this server does not\n"
       "  report the count; an expression-valued attribute is read from each record\n"
       "  (this server does not report the schema's fields; hot columns: Owner, Cpus)\n"},
      {"fields, some row-native segments, no groups",
       R"({"schemaScan":{"enabled":true,"schemaFields":3,"sealedSegments":6,"coveredSegments":6,)"
       R"("columnarSegments":4,"schema":[)"
       R"({"name":"Owner","kind":"string","width":16,"hot":true},)"
       R"({"name":"ImageSize","kind":"int","width":8,"unsigned":true},)"
       R"({"name":"Requirements","kind":"expr"}]}})",
       "columnar accelerator: on — 6/6 sealed segments covered, 3 schema field(s)\n"
       "  2 of 6 sealed segments are still row-native; an expression-valued\n"
       "  attribute is read from the records in those until maintenance converts them\n"
       "  attribute                 kind     width  tier  why\n"
       "  Owner                     string      16  HOT   presence\n"
       "  ImageSize                 int (u)      8  cold  presence\n"
       "  Requirements              expr         -  cold  presence\n"
       "  no secondary schemas yet; `.schema groups` shows co-occurring-attribute candidates\n"
       "  run `.schema fit` to see whether the schema still matches the data\n"},
      {"required fields and groups, all converted",
       R"({"schemaScan":{"enabled":true,"schemaFields":2,"sealedSegments":3,"coveredSegments":3,)"
       R"("columnarSegments":3,"groupSchemas":2,"groupSchemaFields":5,"require":["Owner","Cmd"],"schema":[)"
       R"({"name":"Owner","kind":"string","width":16,"hot":true,"required":true},)"
       R"({"name":"Größe","kind":"real","width":8}]}})",
       "columnar accelerator: on — 3/3 sealed segments covered, 2 schema field(s)\n"
       "  attribute                 kind     width  tier  why\n"
       "  Owner                     string      16  HOT   REQUIRED\n"
       "  Größe                     real         8  cold  presence\n"
       "  1 field(s) required regardless of presence — see `.schema require`\n"
       "  2 secondary schema(s), 5 field(s) total — see `.schema groups`\n"
       "  run `.schema fit` to see whether the schema still matches the data\n"},
      {"required list with no required field in the schema",
       R"({"schemaScan":{"enabled":true,"schemaFields":1,"require":["Cmd"],)"
       R"("schema":[{"name":"Owner","kind":"string","width":16}]}})",
       "columnar accelerator: on — 0/0 sealed segments covered, 1 schema field(s)\n"
       "  attribute                 kind     width  tier  why\n"
       "  Owner                     string      16  cold  presence\n"
       "  0 field(s) required regardless of presence — see `.schema require`\n"
       "  no secondary schemas yet; `.schema groups` shows co-occurring-attribute candidates\n"
       "  run `.schema fit` to see whether the schema still matches the data\n"},
      {"counts at the ends of the range",
       R"({"schemaScan":{"enabled":true,"sealedSegments":9223372036854775807,"coveredSegments":0,)"
       R"("columnarSegments":-9223372036854775808}})",
       "columnar accelerator: on — 0/9223372036854775807 sealed segments covered, 0 schema field(s)\n"
       "  18446744073709551615 of 9223372036854775807 sealed segments are still row-native; an expression-valued\n"
       "  attribute is read from the records in those until maintenance converts them\n"
       "  (this server does not report the schema's fields; hot columns: (none))\n"},
  };
  // showSchema takes a decoded record, so the lambda puts diag between the JSON text of the case
  // and the display.
  expectDisplays(cases, [](std::ostream& w, std::string_view j) { showSchema(w, diag(j)); });
}

// ---- .schema require ----

constexpr std::string_view kRequireTail =
    "changing the set rewrites nothing now: the next maintenance pass adopts the re-derived schema and rewrites "
    "sealed segments onto it a budgeted number per pass; `.schema rebuild` adopts it at once\n";

TEST(ShowRequire, Golden) {
  // The second case lists the schema as Cpus, Cmd, OWNER and the requirements as owner, Cmd, cpus.
  // The expected "owner, cpus" shows that the match ignores case and that order and spelling come
  // from the requirements. Cmd is in the schema without the required mark, so the count is 2 and
  // not 3. The off case checks that the closing text appears there too.
  const DisplayCase cases[] = {
      {"empty", R"({"schemaScan":{"enabled":true,"require":[]}})",
       "no required schema attributes: every field is admitted on presence alone\n"
       "  (VELMARDB_SCHEMA_REQUIRE_ATTRS sets the pool-wide list; `.schema require add`\n"
       "   adds one to this table)\n"},
      {"enabled: matched ignoring case, in the list's order, with refusals",
       R"({"schemaScan":{"enabled":true,"require":["owner","Cmd","cpus"],"schema":[)"
       R"({"name":"Cpus","kind":"int","required":true},{"name":"Cmd","kind":"string"},)"
       R"({"name":"OWNER","kind":"string","required":true}],)"
       R"("requireSkipped":[{"name":"Cmd","reason":"expression-valued in 40% of the sample"}]}})",
       "required schema attributes (3): owner, Cmd, cpus\n"
       "  2 of them are in the schema because they were required: owner, cpus\n"
       "refused by the last derivation:\n"
       "  Cmd                       expression-valued in 40% of the sample\n" +
           std::string(kRequireTail)},
      {"enabled, none in the schema", R"({"schemaScan":{"enabled":true,"require":["Cmd"]}})",
       "required schema attributes (1): Cmd\n"
       "  0 of them are in the schema because they were required: (none)\n" +
           std::string(kRequireTail)},
      {"off", R"({"schemaScan":{"enabled":false,"require":["Cmd","Owner"]}})",
       "required schema attributes (2): Cmd, Owner\n"
       "  columnar accelerator is off, so none of them is a field yet\n" +
           std::string(kRequireTail)},
  };
  expectDisplays(cases, [](std::ostream& w, std::string_view j) { showRequire(w, diag(j)); });
}

// ---- .schema fit ----

constexpr std::string_view kFitLegend =
    "  escaped   = value was not in its fixed slot (the slow path)\n"
    "  missing   = attribute absent; no schema change would fix it\n"
    "  unstorable = present but wrong kind or too wide -- what a rebuild recovers\n";
// Kept apart from the legend because it is printed only when a hot column is over the limit; the
// threshold test looks for it as the end of the output.
constexpr std::string_view kFitAdvice =
    "a HOT column is escaping: `.schema rebuild` would re-derive the schema (cost: one columnar block rebuilt per "
    "sealed segment)\n";

TEST(ShowFit, Golden) {
  // The first three inputs are not usable reports and must come back unchanged with a newline
  // added: plain text, a report with an empty list, and one with a word where a number belongs. In
  // the last, Owner is hot with 25% unstorable, which brings the advice. Cpus has no hot key and
  // so shows as cold, and 0.0 less 0.5 prints as -50.0%.
  const DisplayCase cases[] = {
      {"plain text", "schema.fit: no columnar schema yet", "schema.fit: no columnar schema yet\n"},
      {"report without fields", R"({"sampled":0,"fields":[]})", "{\"sampled\":0,\"fields\":[]}\n"},
      {"report of the wrong shape", R"({"sampled":2,"fields":[{"name":"A","escaped":"high"}]})",
       "{\"sampled\":2,\"fields\":[{\"name\":\"A\",\"escaped\":\"high\"}]}\n"},
      {"report",
       R"({"sampled":4,"fields":[{"name":"Owner","kind":"string","width":8,"hot":true,"escaped":0.25,)"
       R"("missing":0.0},{"name":"Cpus","kind":"int","escaped":0.0,"missing":0.5}]})",
       "schema fit over 4 sampled record(s)\n"
       "  attribute                 kind     tier  escaped  missing  unstorable\n"
       "  Owner                     string   HOT     25.0%      0.0%        25.0%\n"
       "  Cpus                      int      cold     0.0%     50.0%       -50.0%\n" +
           std::string(kFitLegend) + std::string(kFitAdvice)},
  };
  // showFit fits expectDisplays without a lambda, because it takes the reply text itself and not a
  // decoded record.
  expectDisplays(cases, showFit);
}

TEST(ShowFit, RebuildAdviceThreshold) {
  struct Case {
    bool hot;
    double escaped, missing;
    bool advice;
  };
  // The first two rows escape at similar rates but differ in how much of it is missing, which
  // shows that the advice depends on the difference and not on escaped alone. The last row is far
  // over the limit but cold, so it gets no advice.
  const Case cases[] = {
      {true, 0.20, 0.195, false},  // unstorable 0.5%
      {true, 0.30, 0.25, true},    // unstorable 5%
      {true, 0.011, 0.0, true},
      {true, 0.01, 0.0, false},  // one per cent exactly is not above it
      {false, 0.90, 0.0, false},
  };
  for (const auto& c : cases) {
    // Doubled braces come out as single ones in the JSON. The hot key is left out instead of set
    // to false, which also tests the default. fmt writes a double in its shortest form that reads
    // back to the same value, so 0.01 reaches showFit exactly as the limit and not a hair above
    // it.
    const std::string reply = fmt::format(R"({{"sampled":10,"fields":[{{"name":"A","kind":"int"{},)"
                                          R"("escaped":{},"missing":{}}}]}})",
                                          c.hot ? R"(,"hot":true)" : "", c.escaped, c.missing);
    std::ostringstream w;
    showFit(w, reply);
    // The advice is the last thing showFit prints, so looking at the end of the output is enough.
    EXPECT_EQ(w.str().ends_with(kFitAdvice), c.advice) << reply << "\n" << w.str();
    // Without this check the rows that expect no advice would also pass if the reply were refused
    // and printed as plain text.
    EXPECT_TRUE(w.str().starts_with("schema fit over 10 sampled record(s)\n")) << w.str();
  }
}

// ---- .schema groups ----

constexpr std::string_view kGroupsTail =
    "run `.schema groups sample` for a fresh candidate derivation from the current data (needs ADMINISTRATOR or "
    "DAEMON)\n";

TEST(ShowGroups, Golden) {
  // The off case carries a drift with 3 derivations to prove that the early return hides it. In
  // the third case firstUnix is 0, so the churn line has no span, and with ofFirst left out the
  // line on retained groups is missing as well. Its agreement has no time and thus no "as of"
  // part, and 0.755 rounds to 76%.
  const DisplayCase cases[] = {
      {"off", R"({"schemaScan":{"enabled":false},"groupDrift":{"derivations":3}})",
       "columnar accelerator: off — no group schemas\n"},
      {"nothing committed, no history", R"({"schemaScan":{"enabled":true}})",
       "no committed secondary schemas yet\n"
       "  (a group is committed only after its members keep co-occurring across several\n"
       "   derivations; `.schema groups sample` shows the current candidates — needs ADMINISTRATOR or DAEMON)\n" +
           std::string(kGroupsTail)},
      {"churn without a span, agreement without a time",
       R"({"schemaScan":{"enabled":true},"groupDrift":{"derivations":2,"committedChanges":0,"firstUnix":0,)"
       R"("lastUnix":5},"groupAgreement":{"segments":4,"groups":[{"attrs":["A","B"],"frac":0.755}]}})",
       "no committed secondary schemas yet\n"
       "  (a group is committed only after its members keep co-occurring across several\n"
       "   derivations; `.schema groups sample` shows the current candidates — needs ADMINISTRATOR or DAEMON)\n"
       "churn: 0 committed change(s); 2 derivation snapshot(s)\n"
       "per-segment agreement, 4 segment(s):\n"
       "  {A,B}: 76% of segments re-derived it\n" +
           std::string(kGroupsTail)},
      {"agreement without groups is left out",
       R"({"schemaScan":{"enabled":true},"groupAgreement":{"unix":5,"segments":4,"groups":[]}})",
       "no committed secondary schemas yet\n"
       "  (a group is committed only after its members keep co-occurring across several\n"
       "   derivations; `.schema groups sample` shows the current candidates — needs ADMINISTRATOR or DAEMON)\n" +
           std::string(kGroupsTail)},
  };
  // kNow takes the place of the clock that the command itself reads.
  expectDisplays(cases, [](std::ostream& w, std::string_view j) { showGroups(w, diag(j), kNow); });
}

TEST(ShowGroups, HistoryShowsTheFiveNewestChanges) {
  // Seven changes, oldest first; the newest is 90 s old and has no time.
  std::string changes;
  // Appended from oldest to newest, the order showGroups expects, since it reads the list from the
  // end.
  for (int i = 1; i <= 7; i++) {
    // Change 7 gets 0, which must show as "?". Each of the others is one hour older than the next:
    // change 6 is 3600 seconds before kNow and change 3 is 14400, shown as 4h0m0s.
    const int64_t unix = i == 7 ? 0 : kNow - 3600 * (7 - i);
    // The object is left open here so that change 6 can add further members; the brace after the
    // if closes it. The comma goes in front of each object but the first.
    changes += fmt::format(R"({}{{"unix":{},"reason":"derivation {}")", i > 1 ? "," : "", unix, i);
    // One change holds every kind of line. The second changed group has no removed list, so its
    // line must end after +Y.
    if (i == 6)
      changes += R"(,"added":[["GpuCount","GpuMemory"]],"removed":[["Disk","Memory"]],)"
                 R"("changed":[{"before":["A","B"],"after":["A","C"],"added":["C"],"removed":["B"]},)"
                 R"({"before":["X"],"after":["X","Y"],"added":["Y"]}])";
    changes += "}";
  }
  // The times are chosen for round spans: 1699999000 less 1699990000 is 9000 seconds, or 2h30m0s,
  // and the agreement at 1699999910 is 90 seconds before kNow, or 1m30s.
  const std::string json =
      R"({"schemaScan":{"enabled":true,"groupSchemas":2,"groupSchemaFields":5,"groups":[)"
      R"({"fields":[{"name":"GpuCount","kind":"int"},{"name":"GpuMemory","kind":"int"}]},)"
      R"({"fields":[{"name":"A","kind":"int"},{"name":"C","kind":"int"},{"name":"X","kind":"int"}]}]},)"
      R"("groupDrift":{"derivations":9,"committedChanges":7,"firstUnix":1699990000,"lastUnix":1699999000,)"
      R"("retained":1,"ofFirst":3,"maxPartialFrac":0.12345},)"
      R"("groupChanges":[)" +
      changes +
      R"(],"groupAgreement":{"unix":1699999910,"segments":12,"groups":[)"
      R"({"attrs":["GpuCount","GpuMemory"],"frac":1},{"attrs":["A","C","X"],"frac":0.5}]}})";
  std::ostringstream w;
  showGroups(w, diag(json), kNow);
  // Five of the seven changes appear, 7 down to 3, and the closing line counts the 2 left out.
  // Within change 6 the order is added, changed, removed, whatever the order of the keys in the
  // JSON.
  EXPECT_EQ(w.str(),
            "committed secondary schemas: 2 (5 field(s) total)\n"
            "  group 1: GpuCount, GpuMemory\n"
            "  group 2: A, C, X\n"
            "churn: 7 committed change(s); 9 derivation snapshot(s) over 2h30m0s\n"
            "  1 of the earliest snapshot's 3 group(s) still present; worst partial 12.35%\n"
            "recent committed changes (newest first):\n"
            "  ?: derivation 7\n"
            "  1h0m0s ago: derivation 6\n"
            "      + {GpuCount,GpuMemory}\n"
            "      ~ {A,C} +C -B\n"
            "      ~ {X,Y} +Y\n"
            "      - {Disk,Memory}\n"
            "  2h0m0s ago: derivation 5\n"
            "  3h0m0s ago: derivation 4\n"
            "  4h0m0s ago: derivation 3\n"
            "  … 2 older change(s) not shown\n"
            "per-segment agreement (as of 1m30s ago), 12 segment(s):\n"
            "  {GpuCount,GpuMemory}: 100% of segments re-derived it\n"
            "  {A,C,X}: 50% of segments re-derived it\n" +
                std::string(kGroupsTail));
}

// ---- Dispatch: which table, which call, which words ----

// A session over the scripted peer: diagnostics answer with a fixed record,
// admin actions with a fixed reply or a refusal.
struct Peer {
  // The order of the members matters. They are built from top to bottom, each from the ones above
  // it, and destroyed in reverse, so the session goes before the executor and the stream it refers
  // to, and the client before the server.
  testing::ScriptedServer srv;
  std::shared_ptr<dbrpc::Client> client = srv.Connect(nullptr, true);
  std::unique_ptr<Executor> e = NewExecutor(client);
  std::ostringstream term;
  // The session's input ends at once, because commands come through run and not from typed lines.
  Session s{*e, term, [] { return base::Result<std::string>(std::unexpected(ErrEndOfInput)); }};

  // The defaults give a record with the accelerator off and an admin reply of "done" with status
  // OK. A test passes its own text or status where the output matters.
  explicit Peer(std::string diagJSON = R"({"schemaScan":{"enabled":false}})", std::string adminReply = "done",
                int32_t adminStatus = dbrpc::kStatusOK) {
    srv.Ops().Answer(dbrpc::op::Diagnostics, text(std::move(diagJSON), dbrpc::kStatusOK));
    srv.Ops().Answer(dbrpc::op::Admin, text(std::move(adminReply), adminStatus));
  }
  static testing::ScriptFn text(std::string t, int32_t status) {
    // Both values are captured by copy, since the function is stored in the server and runs after
    // text has returned. The answer carries the id of its request, followed by the status and the
    // string.
    return [t, status](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
      std::string f = dbrpc::resp(r.id, status);
      dbrpc::putStr(f, t);
      w(std::move(f));
    };
  }
  // Clears the terminal text and the recorded requests before the command, so that the returned
  // text and a later calls() belong to this command alone.
  std::string run(std::string_view rest) {
    term.str("");
    srv.Ops().ClearRequests();
    cmdSchema(s, term, rest);
    return term.str();
  }
  // The calls of the last run, one text each: "diag <table> <detail>" or
  // "admin <table> <action> [<arg>...]", words joined by '|'.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : srv.Ops().Requests()) {
      dbrpc::reader b(r.Payload);
      // Requests of other kinds add no line, so a test compares diagnostics and admin calls only.
      if (r.Op == dbrpc::op::Diagnostics) {
        // The table is read in a statement of its own because the order in which function
        // arguments are evaluated is not fixed: with both reads inside format, the number could be
        // taken first.
        std::string table = b.str();
        out.push_back(fmt::format("diag|{}|{}", table, b.u32()));
      } else if (r.Op == dbrpc::op::Admin) {
        std::string line = "admin|" + b.str();
        line += "|" + b.str();
        const uint32_t n = b.u32();
        // The test of failed() ends the loop when the payload runs short, so a wrong count cannot
        // keep it going.
        for (uint32_t i = 0; i < n && !b.failed(); i++) line += "|" + b.str();
        out.push_back(line);
      }
      // A payload that could not be read in this layout fails the test, even where the resulting
      // text happens to match.
      EXPECT_FALSE(b.failed());
    }
    return out;
  }
};

TEST(SchemaCmd, ChoosesTableActionAndWords) {
  struct Case {
    const char* rest;
    std::vector<std::string> calls;
  };
  // ads is the current table of a new session, so it appears wherever the words name no table. A
  // row such as "fit -5" fixes the rule that any character other than a digit makes the word a
  // table. The row with the long s covers the folding in both the sub-command and the word after
  // it.
  const Case cases[] = {
      {"", {"diag|ads|0"}},
      {"Jobs", {"diag|Jobs|0"}},
      {"  jobs 5  ", {"diag|jobs 5|0"}},  // the whole rest names the table
      {"FIT", {"admin|ads|schema.fit"}},
      {"fit 5000", {"admin|ads|schema.fit|5000"}},
      {"fit jobs 5000", {"admin|jobs|schema.fit|5000"}},
      {"fit -5", {"admin|-5|schema.fit"}},  // a sign is not a digit
      {"rebuild", {"admin|ads|schema.rebuild"}},
      {"rebuild 2000 16", {"admin|ads|schema.rebuild|2000|16"}},
      {"Rebuild jobs 2000 16", {"admin|jobs|schema.rebuild|2000|16"}},
      {"require", {"diag|ads|0"}},
      {"require Jobs", {"diag|Jobs|0"}},
      {"require ADD Owner", {"admin|ads|schema.require.add|Owner"}},
      {"require drop Owner,Cmd  Cpus", {"admin|ads|schema.require.drop|Owner,Cmd|Cpus"}},
      {"require add jobs Owner", {"admin|ads|schema.require.add|jobs|Owner"}},  // always the current table
      {"groups", {"diag|ads|0"}},
      {"groups 7", {"diag|ads|0"}},
      {"GROUPS jobs 7", {"diag|jobs|0"}},
      {"groups sample", {"admin|ads|schema.groups"}},
      {"groups Sample 500 3", {"admin|ads|schema.groups|500|3"}},
      {"GROUPſ \u017FAMPLE", {"admin|ads|schema.groups"}},  // the long s folds to s
      {"groups sample jobs 500", {"admin|jobs|schema.groups|500"}},
  };
  // One peer serves all rows. Naming a table in one row must not change the current one: "FIT"
  // still goes to ads after "Jobs" and "jobs 5".
  Peer p;
  for (const auto& c : cases) {
    p.run(c.rest);
    EXPECT_EQ(p.calls(), c.calls) << c.rest;
  }
}

TEST(SchemaCmd, UsageLinesSendNothing) {
  struct Case {
    const char* rest;
    const char* want;
  };
  // The rebuild rows leave one and three arguments, neither of which is allowed. `require DROP`
  // shows that the usage line prints the verb in lower case. In `require 5` the number is no
  // table, so it counts as a word too many.
  const Case cases[] = {
      {"rebuild 2000", "usage: .schema rebuild [table] [sampleMax topN]\n"},
      {"rebuild jobs 1 2 3", "usage: .schema rebuild [table] [sampleMax topN]\n"},
      {"require add",
       "usage: .schema require add <attr>...  (applies to the current table; `.use <table>` to switch)\n"},
      {"require DROP",
       "usage: .schema require drop <attr>...  (applies to the current table; `.use <table>` to switch)\n"},
      {"require jobs Owner", "usage: .schema require [table] | .schema require add|drop <attr>...\n"},
      {"require 5", "usage: .schema require [table] | .schema require add|drop <attr>...\n"},
  };
  Peer p;
  for (const auto& c : cases) {
    EXPECT_EQ(p.run(c.rest), c.want) << c.rest;
    // The usage text alone would not prove this: the word count has to be checked before anything
    // is sent.
    EXPECT_EQ(p.calls(), std::vector<std::string>{}) << c.rest;
  }
}

TEST(SchemaCmd, CurrentTableFollowsUse) {
  Peer p;
  // Set directly, without a `.use` command. The two runs below cover both ways the table is
  // picked: fit through nonNumericTable, and add straight from the session.
  p.s.currentTable = "history";
  p.run("fit 10");
  EXPECT_EQ(p.calls(), std::vector<std::string>{"admin|history|schema.fit|10"});
  p.run("require add Owner");
  EXPECT_EQ(p.calls(), std::vector<std::string>{"admin|history|schema.require.add|Owner"});
}

TEST(SchemaCmd, PrintsRepliesAndDisplays) {
  {
    // The peer gives this one reply to every admin action. It has no fields, so fit prints it as
    // plain text, and groups sample and rebuild must print the same line.
    Peer p(R"({"schemaScan":{"enabled":true,"require":["Owner"]}})", R"({"sampled":1,"fields":[]})");
    EXPECT_EQ(p.run("fit"), "{\"sampled\":1,\"fields\":[]}\n");
    EXPECT_EQ(p.run("groups sample"), "{\"sampled\":1,\"fields\":[]}\n");
    EXPECT_EQ(p.run("require"),
              "required schema attributes (1): Owner\n"
              "  0 of them are in the schema because they were required: (none)\n" +
                  std::string(kRequireTail));
    EXPECT_EQ(p.run("groups"),
              "no committed secondary schemas yet\n"
              "  (a group is committed only after its members keep co-occurring across several\n"
              "   derivations; `.schema groups sample` shows the current candidates — needs ADMINISTRATOR or "
              "DAEMON)\n" +
                  std::string(kGroupsTail));
    EXPECT_EQ(p.run("rebuild"), "{\"sampled\":1,\"fields\":[]}\n");
  }
  {
    // The default record has the accelerator off, and an empty rest asks for the base schema of
    // the current table.
    Peer p;
    EXPECT_EQ(p.run(""), "columnar accelerator: off — no derived schema\n"
                         "  a mutable table builds one during maintenance (or .analyze); an archive\n"
                         "  only when the server is configured to (ArchiveSchemaScanHotTopN)\n");
  }
}

TEST(SchemaCmd, ReachedFromTheSessionLoop) {
  Peer p;
  // The command word is tried in several letter cases. After `.use history` the last line has only
  // a number, which is ignored, so the call must go to history.
  std::vector<std::string> in = {".SCHEMA FIT jobs", ".Schema Jobs", ".use history", ".schema groups 7"};
  size_t next = 0;
  // Run gets the executor, the input and the terminal but not p.s, so the change of table has to
  // happen inside the loop. When the lines are used up the callback reports the end of input,
  // which Run must treat as a normal finish.
  auto st = repl::Run(base::Context::Background(), *p.e,
                [&]() -> base::Result<std::string> {
                  if (next >= in.size()) return std::unexpected(ErrEndOfInput);
                  return in[next++];
                },
                p.term);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Exact equality also shows that `.use` sends neither a diagnostics nor an admin request.
  EXPECT_EQ(p.calls(), (std::vector<std::string>{"admin|jobs|schema.fit", "diag|Jobs|0", "diag|history|0"}));
}

TEST(SchemaCmd, Failures) {
  Peer p(R"({"schemaScan":{"enabled":true}})", "read-only table \"jobs\" (owner: jobqd sync)", dbrpc::kStatusError);
  // The expected hint is taken from the error that the same refusal produces, so the test does not
  // depend on the wording of the hint.
  const std::string hint = "  hint: " + HintFor(p.e->Admin("jobs", "schema.fit", {}).error()) + "\n";
  // Makes sure there is a hint for this error; with an empty one the checks below would expect a
  // line that is not printed.
  ASSERT_NE(hint, "  hint: \n");
  // Both commands go through adminShown, which prints the error and the hint and leaves the
  // display function uncalled.
  for (const char* rest : {"fit jobs", "groups sample jobs"}) {
    const std::string out = p.run(rest);
    EXPECT_TRUE(out.starts_with("error: ") && out.find("read-only table") != std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\n" + hint)) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;  // error and hint, no owner line
  }
  // From here on diagnostics requests fail, so the last part tests the path of the commands that
  // read a record.
  p.srv.Ops().Refuse(dbrpc::op::Diagnostics);
  const std::string out = p.run("jobs");
  EXPECT_TRUE(out.starts_with("error: ")) << out;
  // This error has no hint, so a single line is expected and no empty hint line after it.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

}  // namespace
}  // namespace repl
