// Index changes on a live table through the real velmardb and velmardb-cli:
// an archive table holding records gets a categorical, a value and a text
// index by CREATE INDEX; the queries return the rows they returned before,
// .explain shows the indexed plan and .indexes the definitions; after SIGTERM
// and a restart every segment still answers from its index (the sealed ones
// from their sidecars) and .indexes prints the sizes; DROP INDEX goes back to
// scans. The server runs in a temporary directory on a free
// loopback port and is stopped on every way out.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/server/diag.h"
#include "rovel/dbrpc/server/explain_client.h"
#include "shell_harness.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using shell_e2e::Ran;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

// Drives one server through a whole index life cycle and compares query results at each stage. The
// fixture owns the server process, its address and one protocol client: tables, records and plan
// requests go through that client, while SELECT, CREATE INDEX, DROP INDEX and dot commands go
// through a new shell process per call. The test first stores the row set of five constraints
// without indexes, then expects the same sets after indexing, after a restart and after the drop.
// Since indexing runs in the background, plans are polled before they are judged. A restart
// replaces both client and address, so neither may be kept across it.
const base::ContextPtr kCtx = base::Context::Background();

std::string me() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? std::string(pw->pw_name) : std::string();
}

constexpr int kRecords = 2000;
const char* const kOwners[] = {"alice", "bob", "carol", "dave", "erin"};
const char* const kWords[] = {"amber", "basalt", "cobalt", "dune", "ember", "fjord", "garnet", "harbor"};

// Two words picked by i, repeating every 64 records, plus the rare word on multiples of 97. For i
// = 97 that is 97 % 8 = 1 and 12 % 8 = 4, giving "basalt ember zircon"; 21 of the 2000 titles
// carry "zircon".
std::string titleOf(int i) {
  std::string t = kWords[i % 8];
  t += " ";
  t += kWords[(i / 8) % 8];
  if (i % 97 == 0) t += " zircon";  // a rare word
  return t;
}

class IndexChangeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(::mkdir((tmp_.path() + "/server").c_str(), 0755), 0);
    home_ = std::make_unique<velmardb_home::Home>(VELMARDB_PATH, tmp_.path() + "/server");
    const std::string all = "alice@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1, " + me() +
                            "@example.org/127.0.0.1";
    std::string extra = "ALLOW_READ = " + all + "\nALLOW_WRITE = " + all + "\nALLOW_ADMINISTRATOR = " + all +
                        "\nALLOW_DAEMON = " + all + "\n";
    if (::geteuid() == 0) extra += "FS_ROOT_TO_VELMAR = false\n";
    home_->configure(extra);
    // An ASSERT inside start() returns from start() alone, so the wrapper is what makes SetUp stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(start());
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and then there may be no client yet.
    if (client_) (void)client_->Close();
    velmardb_home::Terminate(server_, 60s);
  }
  void start() {
    auto c = home_->startAndConnect(server_, &addr_);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = *c;
  }
  void restart() {
    (void)client_->Close();
    // Cleared before the asserts below: if one of them fails, TearDown finds no client and does
    // not close the old one a second time.
    client_.reset();
    ASSERT_EQ(velmardb_home::Terminate(server_, 60s), 0) << home_->log();
    ASSERT_NO_FATAL_FAILURE(start());
  }

  // Every call is a session of its own, so a .use from an earlier call has no effect here. With
  // piped input the shell exits with 0 even after a statement failed, so the exit code alone does
  // not show that a statement worked.
  std::string shell(const std::string& input) {
    const std::vector<std::string> env = velmardb_home::ChildEnv(
        {"VELMAR_CONFIG=" + home_->configPath(), "HOME=" + tmp_.path()});
    const Ran r = shell_e2e::RunProgram({VELMARDB_CLI_PATH, "-addr", addr_}, env, input, tmp_.path());
    EXPECT_EQ(r.code, 0) << "input:\n" << input << "out:\n" << r.out << "err:\n" << r.err;
    return r.out;
  }

  // Sends one request whose payload is two strings, here the table name and then its JSON settings
  // or a record's text. The client supplies the id the frame must carry.
  void call(dbrpc::op code, const std::string& a, const std::string& b) {
    auto got = client_->callCtx(kCtx, [&](uint64_t id) {
      std::string f = dbrpc::req(id, code);
      dbrpc::putStr(f, a);
      dbrpc::putStr(f, b);
      return f;
    });
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->status, dbrpc::kStatusOK);
  }

  // The plan of a constraint once every segment is indexed for it (the
  // server indexes in the background), or the last plan seen.
  dbrpc::QueryExplain settled(const std::string& where, const std::string& plan) {
    dbrpc::QueryExplain ex;
    const auto until = std::chrono::steady_clock::now() + 120s;
    // Running out of time is not reported here: the last plan comes back, and the caller has to
    // check it.
    while (std::chrono::steady_clock::now() < until) {
      auto got = dbrpc::ExplainTable(client_, kCtx, "docs", where);
      EXPECT_TRUE(got.has_value()) << got.error().message();
      if (!got) return ex;
      ex = *got;
      // Any value of plan other than "indexed" means waiting for a plan whose name ends in "scan".
      if (plan == "indexed" ? ex.Plan == plan && ex.UnindexedSegments == 0 : ex.Plan.ends_with("scan")) break;
      std::this_thread::sleep_for(50ms);
    }
    return ex;
  }

  base::TempDir tmp_;
  std::unique_ptr<velmardb_home::Home> home_;
  Process server_;
  std::string addr_;
  std::shared_ptr<dbrpc::Client> client_;
};

// Collects the d<n> keys from printed output, whatever the table layout. "d12" is taken; "dune"
// has no digit after the d, "d12x" runs on into a letter, and the d in "and7" follows a letter.
// Being a set, the result ignores row order and would hide a row printed twice.
std::set<std::string> keysIn(const std::string& out) {
  std::set<std::string> keys;
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < out.size(); i++) {
    if (out[i] != 'd' || (i > 0 && alnum(out[i - 1]))) continue;
    std::size_t j = i + 1;
    while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j]))) j++;
    if (j > i + 1 && (j == out.size() || !alnum(out[j]))) keys.insert(out.substr(i, j - i));
  }
  return keys;
}

TEST_F(IndexChangeE2E, IndexesAddedToALiveTableAnswerAsScansAndSurviveARestart) {
  ASSERT_NO_FATAL_FAILURE(call(dbrpc::op::ArchiveCreate, "docs", R"({"SegmentSize": 65536})"));
  for (int i = 0; i < kRecords; i++) {
    // Record 7 gets K "d7", Owner "carol", Cpus 59 (259 % 100), Title "harbor amber" and Body
    // "notes for cobalt run". As 37 and 100 share no factor, Cpus takes each value from 0 to 99
    // once per 100 records, so "Cpus > 95" matches 80 of the 2000.
    ASSERT_NO_FATAL_FAILURE(call(dbrpc::op::ArchiveAppend, "docs",
                                 "K = \"d" + std::to_string(i) + "\"\nOwner = \"" + kOwners[i % 5] +
                                     "\"\nCpus = " + std::to_string((i * 37) % 100) + "\nTitle = \"" + titleOf(i) +
                                     "\"\nBody = \"notes for " + kWords[(i / 3) % 8] + " run\"\n"));
  }
  const std::vector<std::string> wheres = {
      "Owner == \"carol\"",
      "Cpus > 95",
      "textmatch(Title, \"zircon\")",
      "textmatch({Title, Body}, \"amber cob*\")",
      "textmatch(Title, \"dune\") && Cpus < 20",
  };
  auto rows = [&](const std::string& where) { return keysIn(shell("SELECT K FROM docs WHERE " + where + "\n")); };
  std::vector<std::set<std::string>> before;
  for (const auto& w : wheres) {
    before.push_back(rows(w));
    // An empty baseline would let the later comparisons pass without showing anything.
    EXPECT_FALSE(before.back().empty()) << w;
  }
  EXPECT_TRUE(settled("textmatch(Title, \"zircon\")", "scan").Plan.ends_with("scan"));

  for (const char* create : {"CREATE CATEGORICAL INDEX ON docs (Owner)\n", "CREATE VALUE INDEX ON docs (Cpus)\n",
                             "CREATE TEXT INDEX ON docs (Title, Body)\n"}) {
    const std::string out = shell(create);
    // A refused statement shows up as text in the output, not in the exit code.
    EXPECT_EQ(out.find("error"), std::string::npos) << create << out;
  }
  const std::string listed = shell(".indexes docs\n");
  EXPECT_NE(listed.find("categorical (string eq/membership): Owner"), std::string::npos) << listed;
  EXPECT_NE(listed.find("value       (numeric + range):      Cpus"), std::string::npos) << listed;
  // The columns are listed as Body+Title although the statement named Title first.
  EXPECT_NE(listed.find("text        (words, MATCH AGAINST): Body+Title"), std::string::npos) << listed;

  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    // Waits for the categorical and the text index; the value index on Cpus is covered by the row
    // comparison below, not by a plan check.
    for (const auto& w : {std::string("Owner == \"carol\""), std::string("textmatch(Title, \"zircon\")")}) {
      const dbrpc::QueryExplain ex = settled(w, "indexed");
      EXPECT_EQ(ex.Plan, "indexed") << w << ": " << ex.Reason;
      // Every segment answers from its index: none is scanned in full.
      EXPECT_EQ(ex.UnindexedSegments, 0) << w;
      // Segments the index probed plus those it let the server skip. More than one is needed to
      // show that the answer spans several segments, which the SegmentSize given at creation has
      // to bring about.
      EXPECT_GT(ex.IndexSegments + ex.IndexSkippedSegments, 1) << w;
    }
    for (std::size_t i = 0; i < wheres.size(); i++) EXPECT_EQ(rows(wheres[i]), before[i]) << wheres[i];
    // Both commands go in one input because .explain needs the table chosen by .use in the same
    // session.
    const std::string plan = shell(".use docs\n.explain textmatch(Title, \"zircon\")\n");
    EXPECT_NE(plan.find("plan:         indexed"), std::string::npos) << plan;
    EXPECT_NE(plan.find("textMatch(Title)"), std::string::npos) << plan;
  };
  check("after CREATE INDEX");
  const std::string sized = shell(".indexes docs\n");
  EXPECT_NE(sized.find("index memory: "), std::string::npos) << sized;
  EXPECT_NE(sized.find("sidecar index: "), std::string::npos) << sized;
  ASSERT_NO_FATAL_FAILURE(restart());
  check("after a restart");
  // After the restart the sealed segments answer from their sidecars; the
  // segment still taking appends from the index the reopening built.
  const std::string reopened = shell(".indexes docs\n");
  EXPECT_NE(reopened.find("sidecar index: "), std::string::npos) << reopened;
  EXPECT_NE(reopened.find("sealed segments: "), std::string::npos) << reopened;
  EXPECT_EQ(reopened.find("still on a previous index set"), std::string::npos) << reopened;
  EXPECT_NE(reopened.find("index memory: "), std::string::npos) << reopened;
  for (const char* row : {"  Owner                     categorical  human  ", "  Cpus                      value        human  "})
    EXPECT_NE(reopened.find(row), std::string::npos) << row << "\n" << reopened;
  (void)shell("DROP INDEX ON docs (Owner)\nDROP TEXT INDEX ON docs (Title, Body)\n");
  // These two constraints lost their index. The one on Cpus is still in place, so no scan is
  // expected for it.
  for (const auto& w : {std::string("Owner == \"carol\""), std::string("textmatch(Title, \"zircon\")")}) {
    const dbrpc::QueryExplain ex = settled(w, "scan");
    EXPECT_TRUE(ex.Plan.ends_with("scan")) << w << ": " << ex.Plan << " " << ex.Reason;
  }
  for (std::size_t i = 0; i < wheres.size(); i++) EXPECT_EQ(rows(wheres[i]), before[i]) << wheres[i];
}

}  // namespace
