// The velmardb program under the hostile load of hostile_load.h: every
// hostile caller gets an answer or a refusal that names its limit, the
// normal client's point reads and fresh clients are all served, the unread
// Flight streams and the stalled upload are ended, the slow HTTP clients
// leave both endpoints answering, and the server ends cleanly afterwards.
// The latencies are printed, never judged: bench/hostile_load_bench measures
// them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "hostile_load.h"
#include "server_fixture.h"

namespace {

using ::testing::HasSubstr;
using velmardb_home::Process;

class HostileLoad : public velmardb_home::ServerTest {};

TEST_F(HostileLoad, NoReaderTakesTheServerFromTheOthers) {
  hostile::Sizes sizes;
  const rlim_t files = hostile::RaiseFileLimit();
  if (files < static_cast<rlim_t>(sizes.IdleSessions) * 2 + 2048) {
    sizes.IdleSessions = files > 2048 ? static_cast<int>((files - 2048) / 2) : 0;
  }
  Process p;
  hostile::Load load(*home_, sizes);
  ASSERT_EQ(load.start(p), "");
  ASSERT_EQ(load.load(), "");
  load.pointReads(200, load.out.unloadedMs);
  load.openIdleSessions();
  load.run();
  hostile::Outcome& o = load.out;

  std::string answers;
  for (const auto& [what, n] : o.answers) answers += "  " + std::to_string(n) + "x " + what + "\n";
  std::printf("hostile load: point reads p99 %.2f ms unloaded (%zu), %.2f ms loaded (%zu); VmHWM %lld KiB, "
              "VmRSS %lld KiB; %d idle sessions\n%s",
              hostile::P99(o.unloadedMs), o.unloadedMs.size(), hostile::P99(o.loadedMs), o.loadedMs.size(),
              static_cast<long long>(o.hwmKiB), static_cast<long long>(o.rssKiB), o.idleOpened, answers.c_str());

  // The normal client and every fresh one were served throughout.
  EXPECT_EQ(o.pointFailures, 0) << o.firstPointFailure;
  EXPECT_GT(o.loadedMs.size(), 0u);
  EXPECT_EQ(o.freshFailures, 0) << o.firstFreshFailure;
  EXPECT_GT(o.freshClients, 0);

  // Every hostile statement got an answer or a refusal with a text.
  for (const auto& [what, n] : o.answers) {
    EXPECT_THAT(what, ::testing::Not(::testing::EndsWith(": "))) << "an empty answer";
    EXPECT_THAT(what, ::testing::Not(HasSubstr("connect:"))) << what;
  }

  // Idle sessions: held open in thousands; one past the per-peer cap is told why.
  EXPECT_EQ(o.idleOpened, sizes.IdleSessions);
  EXPECT_THAT(o.perPeerRefusal, HasSubstr("VELMARDB_MAX_SESSIONS_PER_PEER = 8"));

  // Flight: streams past the cap refused by name; the unread ones and the
  // stalled upload ended by the server, after which a fresh stream is served.
  ASSERT_FALSE(o.refusedStreams.empty());
  for (const auto& st : o.refusedStreams) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_THAT(st.error_message(), HasSubstr("too many concurrent Flight streams (limit 8)"));
  }
  EXPECT_FALSE(o.stalledEnds.empty());
  for (const auto& st : o.stalledEnds) EXPECT_FALSE(st.ok()) << "an unread stream was not ended";
  EXPECT_FALSE(o.stalledUpload.ok());
  EXPECT_TRUE(o.freshStreamServed);

  // HTTP: both endpoints answered while the slow clients trickled; the
  // profiling pages refused to an address not listed.
  EXPECT_THAT(o.metricsDuringSlow, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(o.feedDuringSlow, HasSubstr("HTTP/1.1 404"));
  EXPECT_THAT(o.pprofFromElsewhere, HasSubstr("HTTP/1.1 403"));
  EXPECT_THAT(o.pprofFromElsewhere, HasSubstr("VELMARDB_PPROF_ALLOW"));

  // Memory: far below what the unbounded server reached (7 GB); the
  // instrumented build's own overhead is in this figure.
  EXPECT_GT(o.hwmKiB, 0);
  EXPECT_LT(o.hwmKiB, int64_t{4} << 20) << "VmHWM in KiB";

  // Nothing crashed: the server ends cleanly.
  ASSERT_TRUE(p.running());
  EXPECT_EQ(terminate(p), 0) << home_->log().substr(0, 20000);
}

}  // namespace
