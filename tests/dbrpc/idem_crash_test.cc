// A server over a directory table killed after applying an idempotent commit
// and before answering it: after a restart the client's retry with the same
// token is answered done and the writes are there once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/temp_dir.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/server/txn_ops.h"
#include "tolvan/stream/net.h"
#include "child_server.h"

namespace rovel::dbrpc {
namespace {

using testing::Child;
using testing::ChildOptions;

// With dieAfterCommit the server kills itself after its first idempotent commit.
ChildOptions commitOps(bool dieAfterCommit) {
  ChildOptions o;
  o.ops = [dieAfterCommit](const std::shared_ptr<MapCatalog>& cat) {
    auto ops = std::make_shared<TxnOps>(cat);
    if (dieAfterCommit) ops->afterIdempotentCommit = [] { ::raise(SIGKILL); };
    return ops;
  };
  return o;
}

TEST(IdempotentCommitCrash, RetryAfterRestartAppliesOnce) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto bg = base::Context::Background();
  {
    Child first(dir.path(), commitOps(true));
    ASSERT_GT(first.port(), 0);
    auto c = first.connect();
    ASSERT_TRUE(c);
    auto tx = Begin(c, bg);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->NewRovel(bg, "job1", "Owner = \"alice\"\nCount = 1"));
    auto st = tx->CommitIdempotent(bg, "token-1");
    EXPECT_FALSE(st);  // the server died before answering
    const int status = first.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    (void)c->Close();
  }
  Child second(dir.path(), commitOps(false));
  ASSERT_GT(second.port(), 0);
  auto c = second.connect();
  ASSERT_TRUE(c);
  auto retry = Begin(c, bg);
  ASSERT_TRUE(retry.has_value());
  ASSERT_TRUE(retry->NewRovel(bg, "job1", "Owner = \"alice\"\nCount = 2"));
  ASSERT_TRUE(retry->NewRovel(bg, "job2", "Owner = \"bob\""));
  ASSERT_TRUE(retry->CommitIdempotent(bg, "token-1"));
  auto look = Begin(c, bg);
  ASSERT_TRUE(look.has_value());
  auto count = look->LookupAttr(bg, "job1", "Count");
  ASSERT_TRUE(count.has_value());
  EXPECT_TRUE(count->Found);
  EXPECT_EQ(count->Text, "1");
  auto job2 = look->LookupRovel(bg, "job2");
  ASSERT_TRUE(job2.has_value());
  EXPECT_FALSE(job2->Found);
  ASSERT_TRUE(look->Abort(bg));
  // A new token still commits.
  auto fresh = Begin(c, bg);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(fresh->NewRovel(bg, "job3", "Owner = \"carol\""));
  ASSERT_TRUE(fresh->CommitIdempotent(bg, "token-2"));
  (void)c->Close();
}

}  // namespace
}  // namespace rovel::dbrpc
