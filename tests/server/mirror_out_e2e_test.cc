// The queue-log mirror-out in the real velmardb: on at start with the output
// named in the configuration, a job written into the jobs table reaches the
// file after a reconfiguration that changes the period (which regenerates at
// once), an unchanged reconfiguration regenerates nothing, the file reads back
// with the queue-log reader, and others get no access to it.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rovel/dbrpc/client/tx.h"
#include "server/jobqdsync/queue_log.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

class MirrorOutE2E : public velmardb_home::ServerTest {
 protected:
  std::string settings(const std::string& seconds) const {
    return "VELMARDB_MIRROR_JOB_QUEUE_LOG = " + outFile() + "\nVELMARDB_MIRROR_JOB_QUEUE_INTERVAL_SECONDS = " +
           seconds + "\n";
  }
  std::string outFile() const { return tmp_.Join("mirror/job_queue.log"); }
  int regenerations() const { return home_->countLines({"mirror-out: regenerating job_queue.log"}); }
  void reload(Process& p, const std::string& seconds) {
    const int before = home_->countLines({"reloaded authorization policy on reconfigure"});
    home_->configure(settings(seconds));
    p.signal(SIGHUP);
    ASSERT_TRUE(velmardb_home::WaitFor(
        [&] { return home_->countLines({"reloaded authorization policy on reconfigure"}) > before; }, 300s, 20ms))
        << home_->log();
  }
  // Key and attribute name of every entry the queue-log reader gives.
  std::vector<std::string> entries() const {
    jobqdsync::Parser parser(outFile());
    std::vector<std::string> out;
    if (!parser.Open()) return out;
    for (;;) {
      auto e = parser.ReadEntry();
      if (!e) break;
      out.push_back(e->Key + "|" + e->Name + "|" + e->Value);
    }
    (void)parser.Close();
    return out;
  }
};

TEST_F(MirrorOutE2E, FollowsTheTablesAndTheSettings) {
  home_->configure(settings("3600"));
  Process p;
  auto c = startAndConnect(p);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(velmardb_home::WaitFor([&] { return ::access(outFile().c_str(), F_OK) == 0; }, 300s, 20ms))
      << home_->log();
  EXPECT_EQ(regenerations(), 1);
  struct stat st {};
  ASSERT_EQ(::stat(outFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07, 0u) << "others may read the mirrored jobs";

  auto tx = dbrpc::BeginTable(c, kCtx, "jobs");
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  ASSERT_TRUE(tx->NewRovel(kCtx, "7.0", "Owner = \"alice\"\nJobStatus = 2").has_value());
  ASSERT_TRUE(tx->Commit(kCtx).has_value());

  // Unchanged settings: nothing restarts.
  reload(p, "3600");
  EXPECT_EQ(regenerations(), 1);
  // A new period: a fresh start that regenerates at once.
  reload(p, "1800");
  ASSERT_TRUE(velmardb_home::WaitFor(
      [&] {
        for (const auto& e : entries()) {
          if (e.starts_with("7.0|Owner|")) return true;
        }
        return false;
      },
      300s, 20ms))
      << home_->log();
  EXPECT_EQ(regenerations(), 2);
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

}  // namespace
