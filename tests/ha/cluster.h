// Real velmardb servers on the test network, one per node namespace, each
// with a home of its own, and the clients' side: database sessions (command
// 74000) and consensus control requests (command 74003) made from the hub
// namespace, every call bounded in time so that a stopped server only makes
// it fail. Records are "V = <n>": the value the history checker follows.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netns.h"
#include "velmardb_home.h"

namespace consistent {
struct Batch;
}

namespace hatest {

inline constexpr int kPort = 9700;
inline constexpr const char* kTable = "jobs";

class Cluster {
 public:
  Cluster(Network& net, std::string program, std::string root);
  ~Cluster();

  int size() const { return net_.size(); }
  Network& net() { return net_; }
  // "<node address>:<port>": where node i listens and what it advertises.
  std::string addr(int i) const;
  int indexOf(const std::string& addr) const;  // -1 when no node's
  velmardb_home::Home& home(int i) { return *homes_[i]; }

  // Writes node i's configuration: the test identities' access from the test
  // network, then extra.
  void configure(int i, const std::string& extra);
  // Starts node i and waits for its address file (minutes); false when it
  // ended first.
  bool start(int i);
  void kill(int i);
  void pause(int i);
  void resume(int i);
  bool running(int i) const { return procs_[i].running(); }
  // SIGTERM to every node and the wait; the nodes that did not exit 0.
  std::vector<int> stopAll();
  // The last lines of every node's log and output, for a failure.
  std::string tails() const;

 private:
  Network& net_;
  std::string program_;
  std::string root_;
  std::vector<std::unique_ptr<velmardb_home::Home>> homes_;
  std::vector<velmardb_home::Process> procs_;
  std::vector<bool> paused_;
};

// Client calls; the calling thread must be in the hub namespace
// (Network::ClientScope). limit bounds each call.
using Values = std::map<std::string, std::optional<int64_t>>;
// The record a write stores: its key (for archives, whose records have
// none) and its value.
std::string RecordText(const std::string& key, int64_t v);
std::string KeyIn(const std::string& text);
std::optional<int64_t> ValueIn(const std::string& text);

class DBClient {
 public:
  // table: the table put and readAll use.
  DBClient(std::string addr, std::chrono::milliseconds limit, std::string table = kTable)
      : addr_(std::move(addr)), limit_(limit), table_(std::move(table)) {}
  // One record written in one transaction.
  base::Status put(const std::string& key, int64_t v);
  // Every record of the table.
  base::Result<Values> readAll();
  // The text of every record of an archive, in its order.
  base::Result<std::vector<std::string>> archive(const std::string& name);
  void drop() { c_.reset(); }

 private:
  base::Status connect();
  std::string addr_;
  std::chrono::milliseconds limit_;
  std::string table_;
  std::shared_ptr<rovel::dbrpc::Client> c_;
};

// The leader's address as node addr names it; empty when it knows none.
base::Result<std::string> AskLeader(const std::string& addr, std::chrono::milliseconds limit);
// One batch through the control command, following redirects from addr.
base::Status ApplyBatch(const std::string& addr, const consistent::Batch& b, std::chrono::milliseconds limit);

}  // namespace hatest
