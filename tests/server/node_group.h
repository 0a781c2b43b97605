// A test fixture for several real velmardb servers, each in a home of its own
// on a loopback port fixed before its first start, so that the others can be
// told its address. Every server is killed at teardown; a failed test prints
// each server's output and the tail of its log.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <iostream>
#include <memory>
#include <string>

#include "base/temp_dir.h"
#include "velmardb_home.h"

namespace node_group {

// A port nothing listens on now.
inline std::string freeAddr() { return velmardb_home::FreeLoopbackAddress(); }

struct Node {
  std::string name;
  std::unique_ptr<velmardb_home::Home> home;
  std::string addr;  // host:port, fixed before the first start
  velmardb_home::Process proc;
};

class NodeGroup : public ::testing::Test {
 protected:
  explicit NodeGroup(std::string program) : program_(std::move(program)) {}

  void TearDown() override {
    for (auto& n : nodes_) n.proc.kill();
    if (!HasFailure()) return;
    for (auto& n : nodes_) {
      std::cerr << "---- " << n.name << " out:\n" << n.home->out() << "\n---- " << n.name << " log (tail):\n";
      const std::string log = n.home->log();
      std::cerr << (log.size() > 16000 ? log.substr(log.size() - 16000) : log) << "\n";
    }
  }

  // A new, unconfigured home; the reference stays valid for the test.
  Node& addNode(const std::string& name) {
    const std::string root = tmp_.Join(name);
    EXPECT_EQ(::mkdir(root.c_str(), 0755), 0);
    Node& n = nodes_.emplace_back();
    n.name = name;
    n.home = std::make_unique<velmardb_home::Home>(program_, root);
    n.addr = freeAddr();
    return n;
  }

  // Starts n on its fixed port; false when it does not publish its address.
  bool start(Node& n) {
    n.home->clearAddress();
    n.proc = n.home->start({"-listen", n.addr});
    if (!n.proc.running()) return false;
    return !n.home->waitAddress(n.proc).empty();
  }

  base::TempDir tmp_;
  std::deque<Node> nodes_;

 private:
  std::string program_;
};

}  // namespace node_group
