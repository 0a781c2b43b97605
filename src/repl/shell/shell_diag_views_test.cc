/*
 * Runs the text helpers against tables of inputs, and the exporter, view and export commands
 * against a scripted server, comparing the text they print. A command test first sets the peer's
 * answers through the Views fixture, then passes one command function to run and compares the
 * returned string. Setting an answer again moves the same session on to the next case. Export
 * tests store real records with Put, while exporter replies are encoded by hand as frames. Some
 * tests also read the requests the peer recorded, to show that a command stopped early or skipped
 * a listing.
 */
#include "repl/shell/shell_diag_views.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "repl/exec/exec.h"
#include "repl/shell/shell_diag.h"
#include "repl/shell/shell_session.h"
#include "repl/testing/scripted_server.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/client.h"

namespace repl {
namespace {

using testing::NameListReply;
using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

// A session over the scripted peer; each command's terminal text is returned.
struct Views {
  // Members are built in this order and destroyed in reverse: client comes from srv, e from
  // client, and s keeps references to e and term, so s must stay last.
  ScriptedServer srv;
  std::shared_ptr<dbrpc::Client> client = srv.ConnectDaemon();
  std::unique_ptr<Executor> e = NewExecutor(client);
  std::ostringstream term;
  // The line reader reports end of input at once, so a command that asks for a line cannot block
  // the test.
  Session s{*e, term, [] { return base::Result<std::string>(std::unexpected(ErrEndOfInput)); }};

  using Cmd = void (*)(Session&, std::ostream&, std::string_view);
  // A fresh stream per call keeps earlier output out of the result; what a command writes to term
  // instead of w is not returned.
  std::string run(Cmd cmd, std::string_view rest = "") {
    std::ostringstream w;
    cmd(s, w, rest);
    return w.str();
  }
  // The handler runs after this returns, so text is captured by value.
  void fail(dbrpc::op o, std::string text) {
    srv.Ops().Answer(o, [text](dbrpc::Request& r, const dbrpc::FrameWriter& w) { w(dbrpc::respErr(r.id, text)); });
  }
  void exporters(std::vector<std::pair<std::string, std::string>> list) {
    // Pairs are sent in the order given, so sorted output in a test is the command's own work.
    srv.Ops().Answer(dbrpc::op::ListExporters, [list](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
      std::string f = dbrpc::resp(r.id, dbrpc::kStatusOK);
      dbrpc::putU32(f, static_cast<uint32_t>(list.size()));
      for (const auto& [name, kind] : list) {
        dbrpc::putStr(f, name);
        dbrpc::putStr(f, kind);
      }
      w(std::move(f));
    });
  }
  // One exporter definition (none when name is empty) and its state (none when
  // state is null).
  void exporter(std::string name, std::string kind, std::string config, const char* state) {
    srv.Ops().Answer(dbrpc::op::GetExporter, [=](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
      std::string f = dbrpc::resp(r.id, dbrpc::kStatusOK);
      // The status is OK either way; a zero byte with nothing after it means no such exporter,
      // which keeps a missing one apart from a failed request.
      f.push_back(name.empty() ? 0 : 1);
      if (!name.empty()) dbrpc::putStr(f, *dbrpc::encodeExporterDefText(name, kind, config));
      w(std::move(f));
    });
    // Copying into an optional keeps null and "" apart: null sends only a 0 byte, "" sends a 1 and
    // an empty string.
    std::optional<std::string> st;
    if (state) st = state;
    srv.Ops().Answer(dbrpc::op::GetExporterState, [st](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
      std::string f = dbrpc::resp(r.id, dbrpc::kStatusOK);
      f.push_back(st ? 1 : 0);
      if (st) dbrpc::putStr(f, *st);
      w(std::move(f));
    });
  }
};

TEST(DiagViews, PromEscape) {
  EXPECT_EQ(promEscape("plain"), "plain");
  EXPECT_EQ(promEscape("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(promEscape("\\n"), "\\\\n");  // a backslash and n, not a line feed
  EXPECT_EQ(promEscape("tab\there"), "tab\there");
}

// The decimal exponent picks the form: 999999 has exponent 5 and stays plain, 1e6 has 6 and
// becomes 1e+06; 0.0001 has -4 and stays plain, 2.5e-5 has -5. The sum 0.1 + 0.2 needs 17 digits
// to read back exactly.
TEST(DiagViews, PromValue) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {1e6, "1e+06"},
      {999999, "999999"},
      {123456.5, "123456.5"},
      {2.5e-5, "2.5e-05"},
      {0.0001, "0.0001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1234567, "-1.234567e+06"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing text also covers NaN, which is not equal to itself, and -0.0, which equals 0.
  for (const auto& c : cases) EXPECT_EQ(promValue(c.v), c.text) << c.text;
}

TEST(DiagViews, PromName) {
  EXPECT_EQ(promName("owners_Count", true), "owners_Count");
  EXPECT_EQ(promName("a:b", true), "a:b");
  EXPECT_EQ(promName("a:b", false), "a_b");
  EXPECT_EQ(promName("queue-7.load_x", true), "queue_7_load_x");
  // A leading digit is kept behind an added underscore, and an empty name becomes one underscore,
  // so the result is not empty.
  EXPECT_EQ(promName("9lives", false), "_9lives");
  EXPECT_EQ(promName("", false), "_");
}

TEST(DiagViews, IndentJSON) {
  const struct {
    std::string_view in;
    // Empty can mark a refusal because a valid value has at least one character of output.
    std::string_view out;  // empty: not valid JSON
  } cases[] = {
      {R"({"a":1})", "{\n>  \"a\": 1\n>}"},
      {R"({"b":[1,{"c":null}],"d":{},"e":[]})",
       "{\n>  \"b\": [\n>    1,\n>    {\n>      \"c\": null\n>    }\n>  ],\n>  \"d\": {},\n>  \"e\": []\n>}"},
      {R"(  [ "x\"y" , -1.5e+3 ] )", "[\n>  \"x\\\"y\",\n>  -1.5e+3\n>] "},
      {"true", "true"},
      {R"("\u00e9")", R"("\u00e9")"},
      {"", ""},
      {"{", ""},
      {R"({"a" 1})", ""},
      {R"({"a":1,})", ""},
      {"[1 2]", ""},
      {"[01]", ""},
      {"[1.]", ""},
      {"{\"a\":1}]", ""},
      {"[}", ""},
      {"\"a\tb\"", ""},
      {R"("\x")", ""},
      {"nul", ""},
      {"truex", ""},
  };
  // The prefix ">" shows where it lands: after each line break but not before the first line.
  // Leading blanks are dropped, the blank after the closing bracket stays.
  for (const auto& c : cases) {
    std::string out;
    const bool ok = indentJSON(c.in, ">", out);
    EXPECT_EQ(ok, !c.out.empty()) << c.in;
    if (ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(DiagViews, DeepNestingIsBounded) {
  // Moderate depth is indented; a depth whose indentation would grow with its
  // square is refused (and printed as stored), without recursion either way.
  std::string out;
  const std::string mid = std::string(40, '[') + std::string(40, ']');
  ASSERT_TRUE(indentJSON(mid, "", out));
  EXPECT_EQ(out.substr(0, 19), "[\n  [\n    [\n      [");
  // Indented in full, the opening lines alone would take 2 * (0 + 1 + ... + 199999) blanks, about
  // 40 billion characters.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_FALSE(indentJSON(deep, "", out));
  // The bound is 64 times the input plus 65536, and one last line may overshoot it by its line
  // feed and up to 400000 blanks: 26065537 characters in all.
  EXPECT_LE(out.size(), 64 * deep.size() + 65536 + 2 * 200000 + 1);
  EXPECT_FALSE(indentJSON(std::string(200000, '['), "", out));
}

TEST(DiagViews, Exporters) {
  Views v;
  v.exporters({});
  EXPECT_EQ(v.run(cmdExporters), "no exporters\n");
  // The ASCII name is wider than the column, so it is kept whole with one blank after it; the
  // other checks padding of multibyte characters.
  v.exporters({{"名前", "kafka"}, {"a-name-longer-than-the-column", "dropbox"}});
  EXPECT_EQ(v.run(cmdExporters),
            "  a-name-longer-than-the-column dropbox\n"
            "  名前                       kafka\n");
  // Order is by byte value, so the capital K sorts before the small d.
  v.exporters({{"ship-opensearch", "opensearch"}, {"drop1", "dropbox"}, {"Kafka-Main", "kafka"}});
  EXPECT_EQ(v.run(cmdExporters),
            "  Kafka-Main               kafka\n"
            "  drop1                    dropbox\n"
            "  ship-opensearch          opensearch\n");
  // The dispatcher takes the command in any case.
  std::ostringstream w;
  EXPECT_FALSE(v.s.runMeta(base::Context::Background(), w, ".EXPORTERS"));
  EXPECT_EQ(w.str(), "  Kafka-Main               kafka\n"
                     "  drop1                    dropbox\n"
                     "  ship-opensearch          opensearch\n");
  v.fail(dbrpc::op::ListExporters, "permission denied");
  EXPECT_EQ(v.run(cmdExporters), "error: dbrpc: permission denied\n");
}

TEST(DiagViews, ExporterShowsReindentedConfigAndState) {
  Views v;
  // The closing brace lines up under the value, eight columns in, and members sit two further. Of
  // the state only its size is shown.
  v.exporter("k1", "kafka", R"({"brokers":["b1.example.org:9092","b2.example.org:9092"],"topic":"jobs","tls":{}})",
             "0123456789");
  EXPECT_EQ(v.run(cmdExporter, "k1"),
            "name:   k1\n"
            "kind:   kafka\n"
            "config: {\n"
            "          \"brokers\": [\n"
            "            \"b1.example.org:9092\",\n"
            "            \"b2.example.org:9092\"\n"
            "          ],\n"
            "          \"topic\": \"jobs\",\n"
            "          \"tls\": {}\n"
            "        }\n"
            "state:  present (10 bytes)\n");
  auto asked = v.srv.Ops().RequestsOf(dbrpc::op::GetExporter);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].Payload.find("k1"), std::string::npos);

  // An empty configuration leaves out the config line altogether.
  v.exporter("d1", "dropbox", "", nullptr);
  EXPECT_EQ(v.run(cmdExporter, "d1"),
            "name:   d1\n"
            "kind:   dropbox\n"
            "state:  none (not yet checkpointed)\n");

  v.exporter("d1", "dropbox", "", "");
  EXPECT_EQ(v.run(cmdExporter, "d1"),
            "name:   d1\n"
            "kind:   dropbox\n"
            "state:  present (0 bytes)\n");

  // The definition has been read by then, so a failing state request changes only the state line.
  v.fail(dbrpc::op::GetExporterState, "state store offline");
  EXPECT_EQ(v.run(cmdExporter, "d1"),
            "name:   d1\n"
            "kind:   dropbox\n"
            "state:  (error: dbrpc: state store offline)\n");
}

TEST(DiagViews, ExporterMissingOrFailing) {
  Views v;
  EXPECT_EQ(v.run(cmdExporter, ""), "usage: .exporter <name>\n");
  EXPECT_EQ(v.run(cmdExporter, "  "), "usage: .exporter <name>\n");
  // A blank name is answered without asking the server. This must be checked before the next run,
  // which does send the request.
  EXPECT_TRUE(v.srv.Ops().RequestsOf(dbrpc::op::GetExporter).empty());
  v.exporter("", "", "", nullptr);
  EXPECT_EQ(v.run(cmdExporter, "nosuch"), "no exporter named \"nosuch\"\n");
  // With no definition found, the state is not asked for.
  EXPECT_TRUE(v.srv.Ops().RequestsOf(dbrpc::op::GetExporterState).empty());
  v.fail(dbrpc::op::GetExporter, "boom");
  EXPECT_EQ(v.run(cmdExporter, "k1"), "error: dbrpc: boom\n");
}

TEST(DiagViews, Views) {
  Views v;
  v.srv.Ops().Answer(dbrpc::op::ListViews, NameListReply({}));
  EXPECT_EQ(v.run(cmdViews), "no materialized views\n");
  v.srv.Ops().Answer(dbrpc::op::ListViews, NameListReply({"queue_depth", "Owners", "by_slot"}));
  EXPECT_EQ(v.run(cmdViews), "  Owners\n  by_slot\n  queue_depth\n");
  v.fail(dbrpc::op::ListViews, "no catalog");
  EXPECT_EQ(v.run(cmdViews), "error: dbrpc: no catalog\n");
}

TEST(DiagViews, ExportOneView) {
  Views v;
  v.srv.AddTable("owners");
  ASSERT_TRUE(v.srv.Put("owners", "r1", R"([label_Owner = "alice"; metric_Count = 3; Other = 1])"));
  // Only r2 has metric_Load, so that family has a single sample; Other has neither prefix and is
  // left out.
  ASSERT_TRUE(v.srv.Put("owners", "r2", R"([label_Owner = "bob"; metric_Count = 1000000; metric_Load = 2.5e-5])"));
  const std::string out = v.run(cmdExport, "owners");
  // Rows come in the server's order; check the families with the rows in either order.
  const std::string head =
      "# HELP owners_Count Materialized view \"owners\" metric.\n"
      "# TYPE owners_Count gauge\n";
  const std::string a = "owners_Count{Owner=\"alice\"} 3\n", b = "owners_Count{Owner=\"bob\"} 1e+06\n";
  const std::string load =
      "# HELP owners_Load Materialized view \"owners\" metric.\n"
      "# TYPE owners_Load gauge\n"
      "owners_Load{Owner=\"bob\"} 2.5e-05\n";
  EXPECT_TRUE(out == head + a + b + load || out == head + b + a + load) << out;
  // Nothing but the view's rows were asked for: no listing.
  EXPECT_TRUE(v.srv.Ops().RequestsOf(dbrpc::op::ListViews).empty());
}

TEST(DiagViews, ExportLabelsAndSkippedMetrics) {
  Views v;
  v.srv.AddTable("slots");
  // Labels come out sorted by name, not in record order. The boolean, the string "12" and the
  // undefined value are not numbers, so those metrics get no sample and no header.
  ASSERT_TRUE(v.srv.Put("slots", "r1",
                        "[label_b = \"x\\\"y\\\\z\"; label_a = 7; metric_zeta = 1; metric_alpha = true; "
                        "metric_Mid = \"12\"; metric_undef = nosuch; label_c = \"line1\\nline2\"]"));
  // This row has no numeric metric, so nothing of it appears, its label included.
  ASSERT_TRUE(v.srv.Put("slots", "r2", R"([label_hidden = "never"; metric_zeta = "text"; metric_alpha = false])"));
  EXPECT_EQ(v.run(cmdExport, "slots"),
            "# HELP slots_zeta Materialized view \"slots\" metric.\n"
            "# TYPE slots_zeta gauge\n"
            "slots_zeta{a=\"7\",b=\"x\\\"y\\\\z\",c=\"line1\\nline2\"} 1\n");
}

TEST(DiagViews, ExportKeepsNamesReadable) {
  Views v;
  v.srv.AddTable("odd\"view-1");
  ASSERT_TRUE(v.srv.Put("odd\"view-1", "r", "[metric_n = 1; label_x = \"a\"]"));
  // The metric name has its odd characters replaced, while the HELP text keeps the view's name:
  // the quote carries a backslash from quoting, and that backslash is doubled by HELP escaping.
  EXPECT_EQ(v.run(cmdExport, "odd\"view-1"),
            "# HELP odd_view_1_n Materialized view \"odd\\\\\"view-1\" metric.\n"
            "# TYPE odd_view_1_n gauge\n"
            "odd_view_1_n{x=\"a\"} 1\n");
}

TEST(DiagViews, ExportAllViews) {
  Views v;
  v.srv.Ops().Answer(dbrpc::op::ListViews, NameListReply({}));
  // No views gives empty output instead of a message, which is still valid exposition text.
  EXPECT_EQ(v.run(cmdExport), "");

  v.srv.AddTable("b_view");
  v.srv.AddTable("a_view");
  v.srv.AddTable("quiet");
  ASSERT_TRUE(v.srv.Put("b_view", "r", "[metric_n = 2]"));
  ASSERT_TRUE(v.srv.Put("a_view", "r", "[metric_n = -0.5; label_host = \"slot1@host7\"]"));
  ASSERT_TRUE(v.srv.Put("quiet", "r", "[label_x = 1]"));
  // The listing is out of order on purpose; "gone" has no table behind it and "quiet" has no
  // metric column.
  v.srv.Ops().Answer(dbrpc::op::ListViews, NameListReply({"b_view", "quiet", "gone", "a_view"}));
  const std::string out = v.run(cmdExport);
  const std::string want =
      "# HELP a_view_n Materialized view \"a_view\" metric.\n"
      "# TYPE a_view_n gauge\n"
      "a_view_n{host=\"slot1@host7\"} -0.5\n"
      "# HELP b_view_n Materialized view \"b_view\" metric.\n"
      "# TYPE b_view_n gauge\n"
      "b_view_n 2\n"
      "# error exporting gone: ";
  // Only the start of the error line is fixed, since its reason comes from elsewhere. The leading
  // # makes it a comment to a Prometheus reader.
  ASSERT_EQ(out.substr(0, want.size()), want) << out;
  // The next line feed is the last character, so the error takes one line and "quiet" adds nothing
  // after it.
  EXPECT_EQ(out.find('\n', want.size()), out.size() - 1) << out;

  v.fail(dbrpc::op::ListViews, "no catalog");
  EXPECT_EQ(v.run(cmdExport), "error: dbrpc: no catalog\n");
}

}  // namespace
}  // namespace repl
