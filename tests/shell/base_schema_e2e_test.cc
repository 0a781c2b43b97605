// The base schema's lifecycle through the real velmardb and velmardb-cli: a
// table is loaded, `.analyze` turns the columnar mode on, a required
// attribute is added, the fit report read and the schema rebuilt, and the
// answers stay as they were. After SIGTERM and a restart the committed
// schema, its hot names and its change history are back; after SIGKILL
// during a rebuild every row reads back once and the schema is one of the
// committed ones. Every process is stopped on every way out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "columnar_fixture.h"
#include "rovel/dbrpc/server/diag.h"
#include "rovel/dbrpc/server/diag_client.h"

namespace {

using namespace std::chrono_literals;
using columnar_e2e::joined;
using columnar_e2e::Screen;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

bool anyLine(const Screen& s, std::string_view text) {
  return std::any_of(s.begin(), s.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The schema as the server reports it: fields by name, kind, width and
// flags, the hot names and the committed changes by reason.
struct schemaView {
  std::vector<std::string> fields, hot, changes;
  bool operator==(const schemaView&) const = default;
};
std::ostream& operator<<(std::ostream& o, const schemaView& v) {
  o << "fields:";
  for (const auto& f : v.fields) o << " " << f;
  o << "\nhot:";
  for (const auto& h : v.hot) o << " " << h;
  o << "\nchanges:";
  for (const auto& c : v.changes) o << " [" << c << "]";
  return o << "\n";
}

class BaseSchemaE2E : public columnar_e2e::ServerTest {
 protected:
  // A shell started on input and left running.
  Process shellAsync(const std::string& input) {
    const std::string in = tmp_.path() + "/async.in";
    std::ofstream(in, std::ios::trunc) << input;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    Process p = shell_e2e::SpawnWith(fa, {VELMARDB_CLI_PATH, "-addr", addr_}, shellEnv());
    posix_spawn_file_actions_destroy(&fa);
    return p;
  }
  void insertRows(int first, int n) {
    std::string load;
    for (int i = first; i < first + n; i++) {
      const std::string k = std::to_string(i);
      const std::string common = "'j" + k + "', 'user" + std::to_string(i % 7) + "', " + std::to_string(i % 16) +
                                 ", " + std::to_string(i * 1000) + ", " + std::to_string(i % 100) + ".5";
      if (i % 2 == 0) {
        load += "INSERT INTO jobs (Key, Owner, Cpus, Memory, Load, Rare) VALUES (" + common + ", " +
                std::to_string(i % 300) + ")\n";
      } else {
        load += "INSERT INTO jobs (Key, Owner, Cpus, Memory, Load) VALUES (" + common + ")\n";
      }
    }
    const Screen out = shell(load);
    ASSERT_TRUE(std::none_of(out.begin(), out.end(), [](const std::string& l) { return l.starts_with("error"); }))
        << joined(out);
  }
  // Answers compared across the changes.
  std::vector<Screen> answers() {
    std::vector<Screen> out;
    for (const char* q : {"SELECT Key, Owner, Cpus, Memory, Load, Rare FROM jobs WHERE Cpus > 8\n",
                          "SELECT Key, Rare FROM jobs WHERE Rare > 200\n", "SELECT COUNT(*) FROM jobs\n",
                          "SELECT Key, Owner, Rare FROM jobs WHERE Key == \"j1234\"\n"})
      out.push_back(rowsOnly(shell(q)));
    return out;
  }
  schemaView schema() {
    auto d = dbrpc::DiagnosticsBasicTable(client_, kCtx, "jobs");
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
    schemaView v;
    if (!d) return v;
    const auto& sc = d->SchemaScan;
    EXPECT_TRUE(sc.Enabled);
    for (const auto& f : sc.Schema)
      v.fields.push_back(f.Name + ":" + f.Kind + ":" + std::to_string(f.Width) + (f.Unsigned ? "u" : "") +
                         (f.Required ? ":required" : ""));
    v.hot = sc.HotFields;
    std::sort(v.hot.begin(), v.hot.end());
    for (const auto& c : sc.BaseChanges) v.changes.push_back(c.Reason);
    return v;
  }
  static bool hasField(const schemaView& v, std::string_view prefix) {
    return std::any_of(v.fields.begin(), v.fields.end(), [&](const std::string& f) { return f.starts_with(prefix); });
  }
};

TEST_F(BaseSchemaE2E, RequireFitRebuildSurviveRestartAndKill) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_FALSE(shell("CREATE TABLE jobs\n").empty());
  ASSERT_NO_FATAL_FAILURE(insertRows(0, 3000));
  const std::vector<Screen> want = answers();
  ASSERT_GT(want[0].size(), 100u) << joined(want[0]);

  const Screen analyzed = shell(".analyze jobs\n");
  ASSERT_FALSE(analyzed.empty());
  ASSERT_TRUE(analyzed[0].find("analyzed: hot set = ") != std::string::npos) << joined(analyzed);
  const Screen on = shell(".schema jobs\n");
  ASSERT_FALSE(on.empty());
  ASSERT_TRUE(on[0].starts_with("columnar accelerator: on — ")) << joined(on);
  const schemaView first = schema();
  EXPECT_FALSE(hasField(first, "Rare:")) << first << "Rare is in half the rows only";

  const Screen required = shell(".use jobs\n.schema require add Rare\n.schema require\n");
  EXPECT_TRUE(anyLine(required, "required schema attributes: rare")) << joined(required);
  const Screen fit = shell(".schema fit jobs\n");
  EXPECT_TRUE(anyLine(fit, "schema fit over ")) << joined(fit);
  EXPECT_TRUE(anyLine(fit, "Cpus")) << joined(fit);
  const Screen rebuilt = shell(".schema rebuild jobs\n");
  EXPECT_TRUE(anyLine(rebuilt, "schema rebuilt: ")) << joined(rebuilt);
  EXPECT_FALSE(anyLine(rebuilt, "schema rebuilt: 0 field(s)")) << joined(rebuilt);
  const schemaView after = schema();
  EXPECT_TRUE(hasField(after, "Rare:int:")) << after;
  ASSERT_FALSE(after.changes.empty()) << after;
  EXPECT_EQ(after.changes.back(), "schema rebuild") << after;
  EXPECT_FALSE(after.hot.empty()) << after;
  EXPECT_EQ(answers(), want);
  const Screen fitted = shell(".schema fit jobs\n");
  EXPECT_TRUE(anyLine(fitted, "Rare")) << joined(fitted);

  // SIGTERM: the committed schema, its hot names and its history are back.
  ASSERT_NO_FATAL_FAILURE(restartServer());
  const schemaView back = schema();
  EXPECT_EQ(back.fields, after.fields) << back;
  EXPECT_EQ(back.hot, after.hot) << back;
  // A review may append a change of its own after the restart, never lose one.
  ASSERT_GE(back.changes.size(), after.changes.size()) << back;
  EXPECT_TRUE(std::equal(after.changes.begin(), after.changes.end(), back.changes.begin())) << back;
  EXPECT_EQ(answers(), want);

  // SIGKILL while rebuilds run: the required set changes each round, so the
  // rebuild installs a new schema and converts the segments onto it.
  std::vector<std::string> wantKeys;
  for (int i = 0; i < 3000; i++) wantKeys.push_back("j" + std::to_string(i));
  std::sort(wantKeys.begin(), wantKeys.end());
  const char* rounds[] = {".use jobs\n.schema require drop Rare\n.schema rebuild jobs\n",
                          ".use jobs\n.schema require add Rare\n.schema rebuild jobs\n",
                          ".use jobs\n.schema require drop Rare\n.schema rebuild jobs\n"};
  int round = 0;
  for (const char* input : rounds) {
    SCOPED_TRACE("round " + std::to_string(round));
    Process cli = shellAsync(input);
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 200 * round++));
    dropClient();
    server_.kill();
    cli.kill();
    ASSERT_NO_FATAL_FAILURE(startServer());
    EXPECT_EQ(keys(), wantKeys);
    EXPECT_EQ(answers(), want);
    const Screen s = shell(".schema jobs\n");
    ASSERT_FALSE(s.empty());
    EXPECT_TRUE(s[0].starts_with("columnar accelerator: on — ")) << joined(s);
    const schemaView v = schema();
    EXPECT_TRUE(hasField(v, "Cpus:int:")) << v;
    EXPECT_FALSE(v.changes.empty()) << v;
  }
}

}  // namespace
