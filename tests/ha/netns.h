// A small private network for the replication end-to-end tests: one network
// namespace per node, each with a veth link to a Linux bridge in a hub
// namespace of its own (the host's network is never touched), and a second,
// slower path through vde: per node a vde_switch, a wirefilter that delays
// every frame, and a tap in the node's namespace, all meeting at one hub
// vde_switch. Faults: a partition drops a node's packets to and from chosen
// peers with nftables in the node's namespace; a delay routes a node's
// traffic to and from every peer over the vde path. Clients run in the hub
// namespace (the bridge holds an address), so a partitioned node still
// serves them. Everything is removed when the Network goes away, and what a
// crashed earlier run left (its names carry its pid) at the next start.
#pragma once

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "velmardb_home.h"

namespace hatest {

class Network {
 public:
  struct Options {
    int nodes = 3;
    int delayMs = 100;  // per wirefilter: a delayed pair sees about twice this one way
    std::string dir;    // scratch for logs
  };
  // Builds the network; an error says why it could not (not root, no
  // namespaces, a missing tool): tests skip then.
  static base::Result<std::unique_ptr<Network>> Create(const Options& o);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  int size() const { return static_cast<int>(nodes_.size()); }
  // Node i's address on the bridge, and the clients' (the hub's).
  std::string addr(int i) const;
  std::string clientAddr() const;
  const std::string& nsName(int i) const { return nodes_[i]; }

  // Starts path with args (args[0] the program name) and env inside node i's
  // namespace (i < 0: the clients' hub); its output appended to outFile. The process is the program
  // itself, so signals reach it.
  velmardb_home::Process run(int i, const std::string& path, std::vector<std::string> args,
                             std::vector<std::string> env, const std::string& outFile) const;

  // Node i drops everything to and from the peers (added to what it drops
  // already); heal lifts every partition of every node.
  base::Status cut(int i, const std::vector<int>& peers);
  // i alone on one side, every other node on the other.
  base::Status isolate(int i);
  base::Status healPartitions();
  // Node i's traffic with every peer goes over the delaying path, or back.
  base::Status delay(int i, bool on);
  base::Status healAll();
  // Whether node i's packets to node j now leave over the delaying path.
  bool routedSlow(int i, int j) const;

  // While alive, the calling thread's sockets are made in the hub namespace
  // (node -1, where clients run) or in node's.
  class ClientScope {
   public:
    explicit ClientScope(const Network& n, int node = -1);
    ~ClientScope();
    bool ok() const { return ok_; }
    ClientScope(const ClientScope&) = delete;
    ClientScope& operator=(const ClientScope&) = delete;

   private:
    int back_ = -1;
    bool ok_ = false;
  };

 private:
  Network() = default;
  base::Status sh(std::vector<std::string> args) const;
  base::Status ipIn(const std::string& ns, std::vector<std::string> args) const;
  base::Status applyRules(int i);
  base::Status route(int i, int j);
  static void sweepLeftovers();

  std::string tag_;   // "vmha<pid>-<n>": prefix of every name
  std::string sock_;  // /tmp/<tag>: vde sockets
  std::string log_;
  std::string hub_;
  std::vector<std::string> nodes_;
  int delayMs_ = 0;
  std::vector<std::set<int>> cut_;
  std::set<int> delayed_;
  std::vector<velmardb_home::Process> vde_;
  int stdinHold_ = -1;
};

}  // namespace hatest
