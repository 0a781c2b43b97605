/*
 * Builds the network by running ip, nft and the vde tools as child processes, and injects faults
 * by rewriting firewall rules and routes inside the nodes' namespaces. Create fills the object in
 * step by step, so that the destructor can also take down one that is half built. The wanted
 * faults live in cut_ and delayed_; applyRules and route derive the kernel's state from them, so
 * the sets must be changed before either is called. Partitions and delays are independent and can
 * overlap on one pair.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace hatest {
namespace {

namespace fs = std::filesystem;
using velmardb_home::Process;
using namespace std::chrono_literals;

// PidOfTag strips this prefix by its length, 4, so the two must change together.
constexpr const char* kPrefix = "vmha";
constexpr const char* kNetnsDir = "/run/netns";

// A zombie no one reaped yet counts as dead.
bool Alive(pid_t pid) {
  // Signal 0 only probes. An error other than ESRCH means that the process exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const std::string stat = velmardb_home::ReadText("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ')', so the state letter
  // is found from the last one: in "12 (a) b) Z 1" it is two characters further on. A text without
  // that letter counts as alive, which keeps the sweep from touching its run.
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// The pid in a name "vmha<pid>-...", or 0.
pid_t PidOfTag(std::string_view name) {
  if (!name.starts_with(kPrefix)) return 0;
  name.remove_prefix(4);
  pid_t pid = 0;
  std::size_t i = 0;
  // At most nine digits are read, so pid cannot overflow; a longer number then fails the '-' test
  // and gives 0. "vmha4321-0n1" gives 4321, while "vmha4321" gives 0 for want of the dash.
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && i < 9; i++) pid = pid * 10 + (name[i] - '0');
  return i > 0 && i < name.size() && name[i] == '-' ? pid : 0;
}

std::string Tail(const std::string& path) {
  std::string t = velmardb_home::ReadText(path);
  return t.size() > 2000 ? t.substr(t.size() - 2000) : t;
}

}  // namespace

// Runs one command to its end and turns a nonzero exit into an error that carries the end of the
// log. The command line is written and the stream closed before the child starts, so its output
// follows its own "+" line. args must hold at least the program name.
base::Status Network::sh(std::vector<std::string> args) const {
  const std::string what = [&] {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
  }();
  { std::ofstream(log_, std::ios::app) << "+ " << what << "\n"; }
  // Copied because args is moved from in the same call that needs the name.
  const std::string prog = args[0];
  Process p = velmardb_home::Spawn(prog, std::move(args), velmardb_home::ChildEnv({}), log_);
  if (!p.running()) return std::unexpected(base::Error::New("cannot start " + prog));
  const int rc = velmardb_home::ExitCode(p.wait(120s));
  if (rc != 0) return std::unexpected(base::Error::New(what + ": exit " + std::to_string(rc) + "\n" + Tail(log_)));
  return {};
}

base::Status Network::ipIn(const std::string& ns, std::vector<std::string> args) const {
  args.insert(args.begin(), {"ip", "-n", ns});
  return sh(std::move(args));
}

// Names of a run that ended without its teardown: namespaces go, and the vde
// processes it left are stopped (found by their socket directory's name).
void Network::sweepLeftovers() {
  std::error_code ec;
  // Collected from both the namespaces and /tmp, since a run may have left only one of the two.
  // Runs whose process is still alive, this one included, are passed over.
  std::set<pid_t> dead;
  for (const auto& e : fs::directory_iterator(kNetnsDir, ec)) {
    const std::string name = e.path().filename();
    const pid_t pid = PidOfTag(name);
    if (pid > 0 && !Alive(pid)) {
      dead.insert(pid);
      Process p = velmardb_home::Spawn("ip", {"ip", "netns", "del", name}, velmardb_home::ChildEnv({}), "/dev/null");
      p.wait(60s);
    }
  }
  for (const auto& e : fs::directory_iterator("/tmp", ec)) {
    const pid_t pid = PidOfTag(e.path().filename().string());
    if (pid > 0 && !Alive(pid)) dead.insert(pid);
  }
  if (dead.empty()) return;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = velmardb_home::ReadText("/proc/" + name + "/cmdline");
    for (pid_t d : dead) {
      // The closing dash keeps pid 12 from matching the paths of pid 123.
      const std::string mark = std::string("/tmp/") + kPrefix + std::to_string(d) + "-";
      if (cmd.find(mark) != std::string::npos) ::kill(std::stoi(name), SIGKILL);
    }
  }
  // The directories go last, after the processes using sockets in them have been sent SIGKILL.
  for (pid_t d : dead) {
    for (const auto& e : fs::directory_iterator("/tmp", ec)) {
      if (PidOfTag(e.path().filename().string()) == d) fs::remove_all(e.path(), ec);
    }
  }
}

base::Result<std::unique_ptr<Network>> Network::Create(const Options& o) {
  if (::geteuid() != 0) return std::unexpected(base::Error::New("network namespaces need root"));
  // Checked before anything is made, so a machine lacking a tool gets a plain error with nothing
  // to undo.
  for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/nft", "/usr/bin/vde_switch", "/usr/bin/wirefilter",
                           "/usr/bin/vde_plug2tap"}) {
    if (::access(tool, X_OK) != 0) return std::unexpected(base::Error::New(std::string("missing ") + tool));
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return std::unexpected(base::Error::New("no /dev/net/tun"));
  sweepLeftovers();
  // Tells apart several networks of one process. The first of pid 4321 is "vmha4321-0", with hub
  // "vmha4321-0h" and node 1 "vmha4321-0n1".
  static std::atomic<int> seq{0};
  std::unique_ptr<Network> n(new Network());
  n->tag_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  n->sock_ = "/tmp/" + n->tag_;
  n->log_ = o.dir + "/" + n->tag_ + ".log";
  n->delayMs_ = o.delayMs;
  n->hub_ = n->tag_ + "h";
  std::error_code ec;
  fs::create_directories(n->sock_, ec);
  if (ec) return std::unexpected(base::Error::New("mkdir " + n->sock_ + ": " + ec.message()));

  // Returning an error destroys n, and its destructor removes what was built so far.
  auto fail = [&](const base::Status& st) -> base::Result<std::unique_ptr<Network>> {
    return std::unexpected(base::Error::New("building the test network: " + st.error().message()));
  };
  // The namespaces exist as soon as they are named in nodes_, so that the
  // destructor removes them whatever fails next.
  if (auto st = n->sh({"ip", "netns", "add", n->hub_}); !st) return fail(st);
  if (auto st = n->ipIn(n->hub_, {"link", "add", "br0", "type", "bridge"}); !st) return fail(st);
  if (auto st = n->ipIn(n->hub_, {"addr", "add", n->clientAddr() + "/24", "dev", "br0"}); !st) return fail(st);
  for (const char* dev : {"br0", "lo"}) {
    if (auto st = n->ipIn(n->hub_, {"link", "set", dev, "up"}); !st) return fail(st);
  }
  // vde_switch and wirefilter read commands from their standard input and
  // end at its end: each gets the read end of a pipe this object holds open.
  int hold[2];
  // Close-on-exec keeps the write end out of the children. A child that inherited it would hold
  // the pipe open after this object closed its own end.
  if (::pipe2(hold, O_CLOEXEC) != 0) return fail(std::unexpected(base::Error::New("pipe")));
  n->stdinHold_ = hold[1];
  // The duplicate made on standard input loses the close-on-exec flag, so the child keeps just
  // that copy. Standard error is duplicated after standard output has been opened on the log, so
  // both land there.
  auto startHeld = [&](std::vector<std::string> args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, hold[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, n->log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    const std::string prog = args[0];
    n->vde_.push_back(velmardb_home::SpawnWith(fa, prog, std::move(args), velmardb_home::ChildEnv({})));
    posix_spawn_file_actions_destroy(&fa);
  };
  const std::string hubSw = n->sock_ + "/hub.sw";
  startHeld({"vde_switch", "-s", hubSw, "-n", "64"});
  for (int i = 0; i < o.nodes; i++) {
    const std::string ns = n->tag_ + "n" + std::to_string(i);
    if (auto st = n->sh({"ip", "netns", "add", ns}); !st) return fail(st);
    n->nodes_.push_back(ns);
    // cut_ runs parallel to nodes_; applyRules indexes both with the same number.
    n->cut_.emplace_back();
    const std::string hubEnd = "n" + std::to_string(i);
    // One command makes both ends: n<i> stays in the hub for the bridge, and the peer appears as
    // eth0 directly in the node's namespace.
    if (auto st = n->ipIn(n->hub_, {"link", "add", hubEnd, "type", "veth", "peer", "name", "eth0", "netns", ns}); !st)
      return fail(st);
    if (auto st = n->ipIn(n->hub_, {"link", "set", hubEnd, "master", "br0", "up"}); !st) return fail(st);
    if (auto st = n->ipIn(ns, {"addr", "add", n->addr(i) + "/24", "dev", "eth0"}); !st) return fail(st);
    for (const char* dev : {"eth0", "lo"}) {
      if (auto st = n->ipIn(ns, {"link", "set", dev, "up"}); !st) return fail(st);
    }
    // Packets of a delayed pair arrive on the tap addressed to the veth
    // address: reverse-path filtering must let them in.
    if (auto st = n->sh({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=0",
                         "net.ipv4.conf.default.rp_filter=0"});
        !st)
      return fail(st);
    const std::string sw = n->sock_ + "/" + hubEnd + ".sw";
    startHeld({"vde_switch", "-s", sw});
  }
  // The switches make their sockets when they are ready.
  for (int i = -1; i < o.nodes; i++) {
    const std::string sw = i < 0 ? hubSw : n->sock_ + "/n" + std::to_string(i) + ".sw";
    if (!velmardb_home::WaitFor([&] { return fs::exists(sw + "/ctl"); }, 60s))
      return fail(std::unexpected(base::Error::New("vde_switch made no socket " + sw + "\n" + Tail(n->log_))));
  }
  for (int i = 0; i < o.nodes; i++) {
    const std::string sw = n->sock_ + "/n" + std::to_string(i) + ".sw";
    // Each node has its own filter between its switch and the hub's, so a frame from node 0 to
    // node 1 passes two: with delayMs 40 that is about 80 ms one way.
    startHeld({"wirefilter", "-v", sw + ":" + hubSw, "-d", std::to_string(o.delayMs)});
    n->vde_.push_back(velmardb_home::Spawn(
        "ip", {"ip", "netns", "exec", n->nodes_[i], "vde_plug2tap", "-s", sw, "tap0"}, velmardb_home::ChildEnv({}),
        n->log_));
    const std::string& ns = n->nodes_[i];
    // The tap is made by the process just started, at some later moment; giving it an address
    // before then would fail.
    if (!velmardb_home::WaitFor(
            [&] {
              Process p = velmardb_home::Spawn("ip", {"ip", "-n", ns, "link", "show", "tap0"},
                                               velmardb_home::ChildEnv({}), "/dev/null");
              return velmardb_home::ExitCode(p.wait(60s)) == 0;
            },
            60s, 20ms))
      return fail(std::unexpected(base::Error::New("no tap in " + ns + "\n" + Tail(n->log_))));
    // The slow path has a subnet of its own. Peers are still addressed by their bridge addresses,
    // and only the route decides which path is taken.
    const std::string tapAddr = "10.77.1." + std::to_string(i + 1);
    if (auto st = n->ipIn(ns, {"addr", "add", tapAddr + "/24", "dev", "tap0"}); !st) return fail(st);
    if (auto st = n->ipIn(ns, {"link", "set", "tap0", "up"}); !st) return fail(st);
    if (auto st = n->applyRules(i); !st) return fail(st);
  }
  ::close(hold[0]);
  // A process may have ended after its socket or tap was seen. The number in the error follows the
  // order of starting: with three nodes, 0 is the hub's switch, 1 to 3 the nodes' switches, then
  // filter and tap alternate, so 6 is node 1's filter.
  for (std::size_t k = 0; k < n->vde_.size(); k++) {
    if (!n->vde_[k].running() || n->vde_[k].ended())
      return fail(std::unexpected(base::Error::New("vde process " + std::to_string(k) + " ended\n" + Tail(n->log_))));
  }
  return n;
}

// The vde processes go first, since a running process keeps its namespace alive even after the
// name is deleted. Failures are ignored so that the remaining steps still run.
Network::~Network() {
  for (auto& p : vde_) p.kill();
  if (stdinHold_ >= 0) ::close(stdinHold_);
  for (const std::string& ns : nodes_) (void)sh({"ip", "netns", "del", ns});
  if (!hub_.empty()) (void)sh({"ip", "netns", "del", hub_});
  std::error_code ec;
  if (!sock_.empty()) fs::remove_all(sock_, ec);
}

// Node 0 is 10.77.0.1. The clients hold .254, so node numbers must stay below 253.
std::string Network::addr(int i) const { return "10.77.0." + std::to_string(i + 1); }
std::string Network::clientAddr() const { return "10.77.0.254"; }

Process Network::run(int i, const std::string& path, std::vector<std::string> args, std::vector<std::string> env,
                     const std::string& outFile) const {
  // ip executes path directly, so path takes the place of the caller's program name; args must not
  // be empty.
  args.erase(args.begin());
  args.insert(args.begin(), {"ip", "netns", "exec", i < 0 ? hub_ : nodes_[i], path});
  return velmardb_home::Spawn("/usr/sbin/ip", std::move(args), std::move(env), outFile);
}

// The node's whole rule set, replaced at once.
base::Status Network::applyRules(int i) {
  std::string set;
  for (int j : cut_[i]) set += (set.empty() ? "" : ", ") + addr(j);
  std::string text = "table inet vmha {}\nflush table inet vmha\ntable inet vmha {\n"
                     "  chain in { type filter hook input priority 0; policy accept;";
  if (!set.empty()) text += " ip saddr { " + set + " } drop;";
  text += " }\n  chain out { type filter hook output priority 0; policy accept;";
  // Matching the destination as well makes a cut hold on the slow path: a packet leaving by tap0
  // may carry the tap's address as its source, but it is still sent to the peer's bridge address.
  if (!set.empty()) text += " ip daddr { " + set + " } drop;";
  text += " }\n}\n";
  const std::string file = sock_ + "/rules" + std::to_string(i) + ".nft";
  // The temporary stream is closed at the end of this statement, so nft reads a complete file.
  std::ofstream(file, std::ios::trunc) << text;
  return sh({"ip", "netns", "exec", nodes_[i], "nft", "-f", file});
}

// Keeps cut_ symmetric: cut(0, {1}) puts 1 in node 0's set and 0 in node 1's, so both ends drop. A
// node listed as its own peer is skipped, which lets isolate pass every number.
base::Status Network::cut(int i, const std::vector<int>& peers) {
  for (int j : peers) {
    if (j == i) continue;
    cut_[i].insert(j);
    cut_[j].insert(i);
  }
  for (int k = 0; k < size(); k++) {
    if (auto st = applyRules(k); !st) return st;
  }
  return {};
}

base::Status Network::isolate(int i) {
  std::vector<int> all;
  for (int j = 0; j < size(); j++) all.push_back(j);
  return cut(i, all);
}

base::Status Network::healPartitions() {
  for (int k = 0; k < size(); k++) {
    cut_[k].clear();
    if (auto st = applyRules(k); !st) return st;
  }
  return {};
}

// The pair's route, both ways: over vde when either end is delayed.
base::Status Network::route(int i, int j) {
  // Read from delayed_ rather than passed in, because the other end may be delayed too: with nodes
  // 0 and 1 delayed, healing 0 returns the pair 0 and 2 to the bridge but leaves 0 and 1 slow.
  const bool slow = delayed_.contains(i) || delayed_.contains(j);
  for (auto [a, b] : {std::pair{i, j}, std::pair{j, i}}) {
    if (slow) {
      if (auto st = ipIn(nodes_[a], {"route", "replace", addr(b) + "/32", "via", "10.77.1." + std::to_string(b + 1),
                                     "dev", "tap0"});
          !st)
        return st;
    } else {
      (void)ipIn(nodes_[a], {"route", "del", addr(b) + "/32"});  // absent when never delayed
    }
  }
  return {};
}

base::Status Network::delay(int i, bool on) {
  if (on) delayed_.insert(i);
  else delayed_.erase(i);
  for (int j = 0; j < size(); j++) {
    if (j == i) continue;
    if (auto st = route(i, j); !st) return st;
  }
  return {};
}

base::Status Network::healAll() {
  if (auto st = healPartitions(); !st) return st;
  // A copy, because delay erases from delayed_ during the loop.
  const std::set<int> was = delayed_;
  for (int i : was) {
    if (auto st = delay(i, false); !st) return st;
  }
  return {};
}

bool Network::routedSlow(int i, int j) const {
  // Asks the kernel for the route in force instead of trusting delayed_. The file is removed first
  // so that an earlier answer cannot be found in it.
  const std::string out = sock_ + "/route.out";
  ::unlink(out.c_str());
  Process p = velmardb_home::Spawn("ip", {"ip", "-n", nodes_[i], "route", "get", addr(j)}, velmardb_home::ChildEnv({}),
                                   out);
  p.wait(60s);
  return velmardb_home::ReadText(out).find("dev tap0") != std::string::npos;
}

// setns moves only the calling thread, hence thread-self for the way back, which must be opened
// before the switch. A socket stays in the namespace it was made in, so it can be used after the
// scope ends. Callers must check ok(): on failure the thread is still where it was.
Network::ClientScope::ClientScope(const Network& n, int node) {
  back_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string& ns = node < 0 ? n.hub_ : n.nodes_[node];
  const int to = ::open((std::string(kNetnsDir) + "/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = back_ >= 0 && to >= 0 && ::setns(to, CLONE_NEWNET) == 0;
  if (to >= 0) ::close(to);
}

// Must run on the thread that made the scope, since it is the calling thread that is moved back.
Network::ClientScope::~ClientScope() {
  if (back_ < 0) return;
  if (ok_) (void)::setns(back_, CLONE_NEWNET);
  ::close(back_);
}

}  // namespace hatest
