// The velmardb program in benchmark mode: refused without a directory and on
// a foreign directory (left untouched); on a missing and on an empty directory
// it builds small tables, serves them to an anonymous reader and ends cleanly
// on SIGINT or SIGTERM, or with the self-test measures them and exits.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::ExitCode;
using velmardb_home::Process;
using velmardb_home::ReadText;
namespace fs = std::filesystem;

constexpr auto kLimit = 120s;
const std::string kMarker = ".velmardb-benchmark-scratch";

class BenchmarkModeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  Process start(std::vector<std::string> args) {
    out_ = tmp_.Join("out" + std::to_string(++runs_) + ".txt");
    args.insert(args.begin(), {"velmardb", "-benchmark"});
    return velmardb_home::Spawn(VELMARDB_PATH, std::move(args), velmardb_home::ChildEnv({}), out_);
  }
  std::string output() const { return ReadText(out_); }
  // The exit code of a run that should end by itself.
  int finish(Process& p) { return ExitCode(p.wait(kLimit)); }
  // Waits for the banner; false when the program ended or never got there.
  bool serving(Process& p) {
    return velmardb_home::WaitFor([&] { return output().find("Ctrl-C to stop.\n") != std::string::npos || p.ended(); },
                                  kLimit, 20ms) &&
           p.running();
  }
  // The address that follows label on its line of the banner, or "".
  std::string addressAfter(const std::string& label) const {
    const std::string text = output();
    auto at = text.find("  " + label);
    if (at == std::string::npos) return "";
    at = text.find_first_not_of(' ', at + 2 + label.size());
    const auto end = text.find('\n', at);
    if (at == std::string::npos || end == std::string::npos) return "";
    return text.substr(at, end - at);
  }
  // The build line of a table.
  std::string buildLine(const std::string& shape) const {
    std::istringstream in(output());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("  " + shape + " ")) return line;
    }
    return "";
  }

  base::TempDir tmp_;
  std::string out_;
  int runs_ = 0;
};

TEST_F(BenchmarkModeTest, RefusedBeforeAnythingIsCreated) {
  Process p = start({"-benchmark-self-test"});
  EXPECT_EQ(finish(p), 1);
  const std::string want =
      "benchmark mode needs -benchmark-dir; it will not use the configured SPOOL or database directory";
  EXPECT_NE(output().find(want), std::string::npos) << output();
  EXPECT_EQ(output().find("SELF-TEST"), std::string::npos) << output();
}

TEST_F(BenchmarkModeTest, ForeignDirectoryIsRefusedAndLeftAlone) {
  const std::string dir = tmp_.Join("data");
  fs::create_directory(dir);
  std::ofstream(dir + "/ads.db") << "precious";
  Process p = start({"-benchmark-dir", dir, "-benchmark-rows", "20"});
  EXPECT_EQ(finish(p), 1);
  EXPECT_NE(output().find("velmardb benchmark mode\nscratch: " + dir + "\n"), std::string::npos) << output();
  EXPECT_NE(output().find("bench: directory is not benchmark scratch: " + dir + " is not empty and carries no " +
                          kMarker + " marker (found: ads.db)"),
            std::string::npos)
      << output();
  EXPECT_EQ(output().find("generating"), std::string::npos) << output();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"ads.db"});
  EXPECT_EQ(ReadText(dir + "/ads.db"), "precious");
}

TEST_F(BenchmarkModeTest, MissingDirectoryServesAnonymousReadsUntilSigint) {
  const std::string dir = tmp_.Join("a/scratch");
  Process p = start({"-benchmark-dir", dir, "-benchmark-rows", "40", "-benchmark-seed", "7"});
  ASSERT_TRUE(serving(p)) << output();
  const std::string text = output();
  EXPECT_TRUE(text.starts_with("velmardb benchmark mode\nscratch: " + dir + "\ngenerating 40 rows per table (seed 7)...\n"))
      << text;
  for (const char* shape : {"jobs", "history", "epoch_history"}) {
    const std::string line = buildLine(shape);
    EXPECT_EQ(line.find(" 40 rows in "), 21u) << line;
    EXPECT_NE(line.find(" columnar="), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" indexes=true")) << line;
  }
  EXPECT_NE(text.find("\nSERVING GENERATED DATA WITH ANONYMOUS READS -- do not expose these ports\n"),
            std::string::npos);
  EXPECT_NE(text.find("tables: jobs, history, epoch_history\nCtrl-C to stop.\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir + "/" + kMarker));
  ASSERT_TRUE(addressAfter("flight sql:").starts_with("127.0.0.1:")) << text;
  const std::string addr = addressAfter("dbrpc:");
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << text;

  auto ctx = base::Context::Background();
  auto conn = tolvan::stream::Dial(ctx, addr, 30s);
  ASSERT_TRUE(conn) << conn.error().message();
  auto client = rovel::dbrpc::Client::NewClient(rovel::dbrpc::NewStreamConn(std::move(*conn)));
  auto rows = rovel::dbrpc::ArchiveQuery(client, ctx, "jobs", "true", 0);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), 40u);
  EXPECT_FALSE(rovel::dbrpc::ArchiveAppend(client, ctx, "jobs", "Owner = \"intruder\"\n"));
  (void)client->Close();

  p.signal(SIGINT);
  EXPECT_EQ(ExitCode(p.wait(kLimit)), 0) << output();
  EXPECT_TRUE(output().ends_with("Ctrl-C to stop.\nstopping\n")) << output();
}

TEST_F(BenchmarkModeTest, EmptyDirectoryWithoutFlightStopsOnSigterm) {
  const std::string dir = tmp_.Join("empty");
  fs::create_directory(dir);
  Process p = start({"-benchmark-dir", dir, "-benchmark-rows", "20", "-benchmark-flight", ""});
  ASSERT_TRUE(serving(p)) << output();
  EXPECT_TRUE(fs::exists(dir + "/" + kMarker));
  EXPECT_NE(addressAfter("dbrpc:"), "") << output();
  EXPECT_EQ(output().find("flight sql:"), std::string::npos) << output();
  EXPECT_EQ(velmardb_home::Terminate(p, kLimit), 0) << output();
  EXPECT_TRUE(output().ends_with("stopping\n")) << output();
}

TEST_F(BenchmarkModeTest, SelfTestReportsEveryTableAndExits) {
  const std::string dir = tmp_.Join("selftest");
  Process p = start({"-benchmark-dir", dir, "-benchmark-rows", "20", "-benchmark-self-test", "-benchmark-clients", "2",
                     "-benchmark-iterations", "2"});
  EXPECT_EQ(finish(p), 0) << output();
  const std::string text = output();
  std::size_t at = text.find("\nbuilt in ");
  ASSERT_NE(at, std::string::npos) << text;
  for (const char* shape : {"jobs", "history", "epoch_history"}) {
    SCOPED_TRACE(shape);
    const std::string header = std::string("\n\nSELF-TEST (in process, no client and no network): table ") + shape +
                               ", constraint \"true\", 2 reader(s)\n";
    const std::size_t next = text.find(header, at);
    ASSERT_NE(next, std::string::npos) << text;
    at = next + header.size();
  }
  auto count = [&](const std::string& part) {
    std::size_t n = 0;
    for (std::size_t i = 0; (i = text.find(part, i)) != std::string::npos; i += part.size()) n++;
    return n;
  };
  EXPECT_EQ(count(" produce "), 15u) << text;
  EXPECT_EQ(count(" consume "), 15u) << text;
  EXPECT_EQ(count("  (no serialized bytes)\n"), 3u) << text;
  EXPECT_EQ(count("FAILED"), 0u) << text;
  EXPECT_EQ(text.find("SERVING"), std::string::npos) << text;
}

}  // namespace
