// A test fixture for the executor's store-side joins: an executor over the scripted
// peer whose join calls are the scripted double, both made anew by connect.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "repl/exec/exec.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_join.h"
#include "repl/testing/scripted_server.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/features.h"

namespace repl::testing {

struct ScriptedJoinTest : ::testing::Test {
  ScriptedServer srv;
  std::shared_ptr<rovel::dbrpc::Client> client;
  std::unique_ptr<Executor> e;
  std::shared_ptr<ScriptedJoin> join;

  void SetUp() override { connect(nullptr); }

  // features null: every feature, the join ones included.
  virtual void connect(const std::vector<rovel::dbrpc::Feature>* features) {
    const auto all = featuresWithout({});
    client = srv.Connect(features ? features : &all);
    e = NewExecutor(client);
    join = std::make_shared<ScriptedJoin>(client);
    e->joinOps = join;
  }
};

}  // namespace repl::testing
