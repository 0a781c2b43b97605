// A federation hub velmardb and three spoke velmardb processes on loopback.
// Each spoke mirrors a jobqd from a queue log, a history file and an
// epoch-history file that this test writes, and advertises its VelmarDB
// record to a stand-in collector that answers the hub's discovery queries
// from what it holds. The hub finds two spokes by its jobqd constraint and
// the third as a static spoke reached through a proxy whose connections the
// test drops. Further jobqd records make sources that are untrusted (a spoke
// on another host), declined (two caught-up spokes tie) and absent (no
// spoke).
//
// Spokes, hub and connections are killed (SIGKILL) or stopped (SIGTERM) and
// restarted at random (seeded; the seed is printed). Afterwards each
// mutable hub table equals the spokes' under their hub keys with their
// `JobqdName`, and every spoke archive record is in the hub archive as often
// as on the spoke. `federation_sources` and the advertised record show the
// sources' states with their reasons; a reconfiguration changes tables and
// spokes without a replay; a jobqd leaving the set retires after the delay;
// `.retire` from the shell removes a source's rows and cursors and keeps its
// archive rows. A server asked to be a hub and to sync a jobqd is refused.
//
// Spokes mirror a jobqd, which refuses root: a test running as root lets
// them drop to nobody. Every process started is killed and reaped, also when
// a check fails.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/temp_dir.h"
#include "jobqd_files.h"
#include "rovel/ast/ast.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/record.h"
#include "rovel/watchfeed/watchfeed.h"
#include "server/federate/cursor_store.h"
#include "server/federate/hub_key.h"
#include "standin_collector.h"
#include "status_ask.h"
#include "velmardb_home.h"
#include "watched_rows.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::ExitCode;
using velmardb_home::Home;
using velmardb_home::Process;
using velmardb_home::WaitFor;
namespace dbrpc = rovel::dbrpc;
using watched_rows::Attrs;
using watched_rows::Rows;
using watched_rows::Lower;

const base::ContextPtr kCtx = base::Context::Background();
// Generous: a loaded machine slows the programs down, it never fails the test.
constexpr auto kLimit = 300s;
// Attributes the hub adds to the rows the spokes send.
const std::set<std::string> kHubAttrs = {"jobqdname", "hubreceivedtime"};
constexpr int kFreshSeconds = 30;
constexpr int kRetireAfter = 20;

// A string value's text without its quotes.
std::string unquote(const std::string& v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

std::string quotedText(const std::string& s) { return "\"" + s + "\""; }

// The rows of a table as a watch from the start reports them up to its
// synced marker; false when the watch could not be opened or ended first.
bool readRows(const std::shared_ptr<dbrpc::Client>& c, const std::string& table, Rows& rows, std::string* err) {
  rows.clear();
  return watched_rows::CatchUp(c, table, "", rows, err);
}

// The first attribute in which two rows differ, with both values.
std::string firstDifference(const Attrs& hub, const Attrs& spoke) {
  for (const auto& [n, v] : spoke) {
    auto it = hub.find(n);
    if (it == hub.end()) return n + " missing";
    if (it->second != v) return n + " " + it->second + " (spoke " + v + ")";
  }
  for (const auto& [n, v] : hub)
    if (!spoke.contains(n)) return n + " extra";
  return "";
}

// What differs between the hub's rows of a jobqd (hub attributes left out)
// and the spoke's; empty when they are equal. A row the spoke rewrites all
// the time (its heartbeat) may equal any of its recent versions instead.
std::string diff(const Rows& hub, const Rows& spoke, const std::map<std::string, std::vector<Attrs>>& recent = {}) {
  std::ostringstream out;
  for (const auto& [k, attrs] : spoke) {
    auto it = hub.find(k);
    if (it == hub.end()) {
      out << "missing " << k << "; ";
      continue;
    }
    auto h = it->second;
    for (const auto& a : kHubAttrs) h.erase(a);
    if (h == attrs) continue;
    auto r = recent.find(k);
    if (r != recent.end() && std::find(r->second.begin(), r->second.end(), h) != r->second.end()) continue;
    out << "differs " << k << " in " << firstDifference(h, attrs) << "; ";
  }
  for (const auto& [k, _] : hub)
    if (!spoke.contains(k)) out << "phantom " << k << "; ";
  return out.str();
}

// How often each job or run (two integer attributes, which the records'
// identities follow) occurs among the records
// of an archive that satisfy where; nullopt when the query failed.
using Counts = std::map<std::pair<long long, long long>, int>;
std::optional<Counts> archiveCounts(const std::shared_ptr<dbrpc::Client>& c, const std::string& archive,
                                    const std::string& where, const std::string& second) {
  auto rows = dbrpc::ArchiveQuery(c, kCtx, archive, where, 0);
  if (!rows) return std::nullopt;
  Counts out;
  for (const auto& r : *rows) out[{jobqd_files::IntAttr(r, "ClusterId"), jobqd_files::IntAttr(r, second)}]++;
  return out;
}

// Records with the attributes that identify them in an archive (the job's
// global id, and for an epoch its run) and the time retention goes by.
std::string historyRecord(const std::string& jobqd, int cluster, int proc) {
  return fmt::format(
      "ClusterId = {}\nProcId = {}\nGlobalJobId = \"{}#{}.{}#1700000000\"\nOwner = \"bob\"\nJobStatus = 4\n"
      "CompletionDate = {}\nEnteredHistoryTime = {}\nEnteredCurrentStatus = {}\nCmd = \"/bin/sleep\"\n"
      "*** Offset = 0 ClusterId = {} ProcId = {} Owner = \"bob\"\n",
      cluster, proc, jobqd, cluster, proc, 1700000000 + cluster, 1700000000 + cluster, 1700000000 + cluster, cluster,
      proc);
}

std::string epochRecord(const std::string& jobqd, int cluster, int run) {
  return fmt::format(
      "ClusterId = {}\nProcId = 0\nGlobalJobId = \"{}#{}.0#1700000000\"\nRunInstanceID = {}\n"
      "EpochAdType = \"Starter\"\nEpochWriteDate = {}\nOwner = \"alice\"\n*** EpochAd\n",
      cluster, jobqd, cluster, run, 1700000000 + cluster);
}

// A free loopback port, for a server that must come back on the same one.
int freePort() {
  const std::string a = velmardb_home::FreeLoopbackAddress();
  return a.empty() ? 0 : std::stoi(a.substr(a.rfind(':') + 1));
}

// A TCP proxy on loopback to one target, whose connections the test can
// drop at once; the hub reaches the static spoke through it.
class Proxy {
 public:
  explicit Proxy(std::string target) : target_(std::move(target)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Proxy() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    DropAll();
    for (auto& t : pumps_) t.join();
    ::close(fd_);
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  const std::string& addr() const { return addr_; }
  // Ends every connection it carries now; new ones are taken as before.
  int DropAll() {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    return static_cast<int>(open_.size()) / 2;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int in = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in t{};
      t.sin_family = AF_INET;
      t.sin_port = htons(static_cast<uint16_t>(std::stoi(target_.substr(target_.rfind(':') + 1))));
      t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(out, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      std::lock_guard lock(mu_);
      open_.insert(in);
      open_.insert(out);
      pumps_.emplace_back([this, in, out] { pump(in, out); });
    }
  }
  void pump(int a, int b) {
    char buf[65536];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stop_) {
      if (::poll(p, 2, 100) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; i++) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::write(p[1 - i].fd, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    std::lock_guard lock(mu_);
    open_.erase(a);
    open_.erase(b);
    ::close(a);
    ::close(b);
  }

  std::string target_, addr_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;  // guards open_ and pumps_
  std::set<int> open_;
  std::vector<std::thread> pumps_;
};

// The queue log's jobs as the test writes them: key -> attribute -> value.
struct Queue {
  std::map<std::string, std::map<std::string, std::string>> jobs;
  int nextCluster = 1;
  std::string create(const std::string& owner) {
    const int c = nextCluster++;
    const std::string key = fmt::format("{}.0", c);
    std::string out = "105\n101 " + key + " Job Machine\n";
    const std::map<std::string, std::string> attrs = {
        {"ClusterId", std::to_string(c)}, {"ProcId", "0"}, {"Owner", quotedText(owner)}, {"JobStatus", "1"}};
    for (const auto& [n, v] : attrs) {
      out += "103 " + key + " " + n + " " + v + "\n";
      jobs[key][n] = v;
    }
    return out + "106\n";
  }
  std::string set(const std::string& key, const std::string& name, const std::string& value) {
    jobs[key][name] = value;
    return "105\n103 " + key + " " + name + " " + value + "\n106\n";
  }
  std::string destroy(const std::string& key) {
    jobs.erase(key);
    return "105\n102 " + key + "\n106\n";
  }
};

struct Spoke {
  std::string jobqd;  // the mirrored jobqd's name
  std::string name;   // the spoke server's Name
  std::unique_ptr<Home> home;
  std::string spool;
  int port = 0;
  Process proc;
  std::shared_ptr<dbrpc::Client> client;
  Queue queue;
  int historyNext = 1, epochNext = 1;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::string queueLog() const { return spool + "/job_queue.log"; }
  std::string history() const { return spool + "/history"; }
  std::string epochs() const { return spool + "/epoch_history"; }
};

// What the sampler saw of one source in federation_sources.
struct Seen {
  std::string state, reason;
  bool operator<(const Seen& o) const { return std::tie(state, reason) < std::tie(o.state, o.reason); }
};

std::string nobodyLines() {
  if (::geteuid() != 0) return "";
  const passwd* pw = ::getpwnam("nobody");
  EXPECT_NE(pw, nullptr) << "no account nobody for the spokes to drop to";
  if (pw == nullptr) return "";
  return "DROP_PRIVILEGES = true\nVELMAR_IDS = " + std::to_string(pw->pw_uid) + "." + std::to_string(pw->pw_gid) +
         "\n";
}

class HubE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test kills spokes it talks to: a write to one that just died must
    // fail with EPIPE, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_FALSE(tmp_.path().empty());
    // Spokes running as nobody write their stores and logs below.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  }

  void TearDown() override {
    stopSampler();
    hub_.kill();
    for (auto& s : spokes_) {
      if (s.client) (void)s.client->Close();
      s.proc.kill();
    }
    if (HasFailure()) {
      if (hubHome_) std::cerr << "hub log tail:\n" << tail(hubLog()) << "\n";
      for (auto& s : spokes_) std::cerr << s.jobqd << " log tail:\n" << tail(s.home->out() + s.home->log()) << "\n";
    }
  }
  static std::string tail(const std::string& text) {
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
  }

  // ---- spokes ----

  void makeSpoke(const std::string& jobqd, const std::string& name) {
    Spoke s;
    s.jobqd = jobqd;
    s.name = name;
    const std::string root = tmp_.path() + "/" + name;
    ASSERT_EQ(::mkdir(root.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(root.c_str(), 01777), 0);
    s.home = std::make_unique<Home>(VELMARDB_PATH, root);
    ASSERT_EQ(::chmod(s.home->logDir().c_str(), 01777), 0);
    s.spool = root + "/spool";
    ASSERT_EQ(::mkdir(s.spool.c_str(), 0755), 0);
    s.port = freePort();
    ASSERT_GT(s.port, 0);
    jobqd_files::WriteFile(s.spool + "/.jobqd_address", "<127.0.0.1:9618>\nv\np\n");
    std::string q = "107 1 CreationTimestamp 10\n";
    for (int i = 0; i < 5; i++) q += s.queue.create(i % 2 ? "alice" : "bob");
    jobqd_files::WriteFile(s.queueLog(), q);
    std::string h, e;
    for (int i = 0; i < 10; i++) h += historyRecord(s.jobqd, s.historyNext++, 0);
    for (int i = 0; i < 5; i++) e += epochRecord(s.jobqd, s.epochNext++, 1);
    jobqd_files::WriteFile(s.history(), h);
    jobqd_files::WriteFile(s.epochs(), e);
    s.home->configure("ALLOW_READ = */127.0.0.1\n"
                      "COLLECTOR_HOST = " + collector_.Addr() + "\n" +
                      "VELMARDB_UPDATE_INTERVAL = 1\n"
                      "VELMARDB_NAME = " + name + "\n" +
                      "FULL_HOSTNAME = 127.0.0.1\n"
                      "VELMARDB_SYNC_JOBQD = true\n"
                      "VELMARDB_MIRRORED_JOBQD_NAME = " + jobqd + "\n" +
                      "JOB_QUEUE_LOG = " + s.queueLog() + "\n" +
                      "HISTORY = " + s.history() + "\n" +
                      "JOB_EPOCH_HISTORY = " + s.epochs() + "\n" +
                      "JOBQD_ADDRESS_FILE = " + s.spool + "/.jobqd_address\n"
                      "VELMARDB_JOBQDSYNC_POLL_MS = 50\n"
                      "VELMARDB_JOBQDSYNC_IDLE_MAX_MS = 200\n"
                      "VELMARDB_JOBQDSYNC_SAVE_SECONDS = 0\n"
                      "VELMARDB_SYNCSTATUS_INTERVAL = 1\n" + nobodyLines());
    spokes_.push_back(std::move(s));
  }

  void startSpoke(Spoke& s) {
    if (s.client) (void)s.client->Close();
    s.client = nullptr;
    s.home->clearAddress();
    s.proc = s.home->start({"-listen", s.addr()});
    ASSERT_TRUE(s.proc.running());
    const std::string addr = s.home->waitAddress(s.proc);
    ASSERT_EQ(addr, s.addr()) << s.home->out() << s.home->log();
    auto c = velmardb_home::Connect(addr);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    s.client = *c;
  }

  void stopSpoke(Spoke& s, bool clean) {
    if (s.client) (void)s.client->Close();
    s.client = nullptr;
    if (clean) {
      ASSERT_EQ(velmardb_home::Terminate(s.proc, kLimit), 0) << tail(s.home->out());
    } else {
      s.proc.kill();
    }
  }

  // Random changes to a spoke's jobqd files: jobs created, changed and
  // removed; history and epoch records appended.
  void writeRound(Spoke& s, std::mt19937& rng) {
    std::string q;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; i++) {
      const int op = static_cast<int>(rng() % 4);
      // A few jobs always stay, so that an empty table never passes for one
      // not yet read.
      if (op == 0 || s.queue.jobs.size() < 4) {
        q += s.queue.create(rng() % 2 ? "alice" : "bob");
      } else {
        auto it = s.queue.jobs.begin();
        std::advance(it, static_cast<long>(rng() % s.queue.jobs.size()));
        const std::string key = it->first;
        if (op == 1) {
          q += s.queue.destroy(key);
        } else {
          q += s.queue.set(key, "JobStatus", std::to_string(1 + rng() % 5));
        }
      }
    }
    jobqd_files::AppendFile(s.queueLog(), q);
    std::string h, e;
    for (int i = static_cast<int>(rng() % 8); i > 0; i--) h += historyRecord(s.jobqd, s.historyNext++, 0);
    for (int i = static_cast<int>(rng() % 3); i > 0; i--) e += epochRecord(s.jobqd, s.epochNext++, 1);
    if (!h.empty()) jobqd_files::AppendFile(s.history(), h);
    if (!e.empty()) jobqd_files::AppendFile(s.epochs(), e);
  }

  // The spoke holds what its files say: the jobs of the queue log, and each
  // history and epoch record once.
  bool spokeCaughtUp(Spoke& s) {
    if (!s.client) return false;
    Rows jobs;
    std::string err;
    if (!readRows(s.client, "jobs", jobs, &err) || jobs.size() != s.queue.jobs.size()) return false;
    for (const auto& [k, attrs] : s.queue.jobs) {
      auto it = jobs.find(k);
      if (it == jobs.end() || it->second["jobstatus"] != attrs.at("JobStatus")) return false;
    }
    auto h = archiveCounts(s.client, "history", "true", "ProcId");
    auto e = archiveCounts(s.client, "epoch_history", "true", "RunInstanceID");
    if (!h || !e || static_cast<int>(h->size()) != s.historyNext - 1 ||
        static_cast<int>(e->size()) != s.epochNext - 1) {
      return false;
    }
    for (const auto& [_, n] : *h)
      if (n != 1) return false;
    for (const auto& [_, n] : *e)
      if (n != 1) return false;
    return true;
  }

  // ---- the collector's records ----

  void holdJobqd(const std::string& name, bool federate) {
    auto r = rovel::Rovel::New();
    r->InsertAttrString("MyType", "Jobqd");
    r->InsertAttrString("Name", name);
    r->InsertAttrString("MyAddress", "<127.0.0.1:9618>");
    r->InsertAttrBool("Federate", federate);
    collector_.Hold(r);
  }
  // A VelmarDB record of a spoke that runs nowhere, claiming jobqd.
  void holdFakeSpoke(const std::string& name, const std::string& address, const std::string& jobqd) {
    auto r = rovel::Rovel::New();
    r->InsertAttrString("MyType", "VelmarDB");
    r->InsertAttrString("Name", name);
    r->InsertAttrString("MyAddress", address);
    r->InsertAttrString("MirroredJobqdName", jobqd);
    r->InsertAttrBool("Syncing", true);
    r->InsertAttrBool("JobQueueCaughtUp", true);
    r->InsertAttrBool("HistoryCaughtUp", true);
    collector_.Hold(r);
  }
  // The record the hub advertised last; null before the first.
  std::shared_ptr<rovel::Rovel> hubAd() {
    for (const auto& h : collector_.Held()) {
      if (h->EvaluateAttrString("Name").value_or("") == kHubName) return h;
    }
    return nullptr;
  }

  // ---- the hub ----

  void configureHub(const std::string& tables, const std::string& staticSpokes) {
    const std::string me = velmardb_home::LocalUser() + "@example.org/127.0.0.1";
    hubHome_->configure("ALLOW_READ = */127.0.0.1\n"
                        "SEC_DEFAULT_AUTHENTICATION_METHODS = FS, CLAIMTOBE\n"
                        "SEC_CLIENT_AUTHENTICATION_METHODS = FS, CLAIMTOBE\n"
                        "FS_ROOT_TO_VELMAR = false\n"
                        "ALLOW_DAEMON = " + me + "\n" +
                        "COLLECTOR_HOST = " + collector_.Addr() + "\n" +
                        "VELMARDB_UPDATE_INTERVAL = 1\n"
                        "VELMARDB_NAME = " + kHubName + "\n" +
                        "VELMARDB_FEDERATE_JOBQD_CONSTRAINT = Federate == true\n"
                        "VELMARDB_FEDERATE_TABLES = " + tables + "\n" +
                        "VELMARDB_FEDERATE_DISCOVER_INTERVAL = 2\n"
                        "VELMARDB_FEDERATE_STATE_INTERVAL = 1\n"
                        "VELMARDB_FEDERATE_FRESH_SECONDS = " + std::to_string(kFreshSeconds) + "\n" +
                        "VELMARDB_FEDERATE_RETIRE_AFTER = " + std::to_string(kRetireAfter) + "\n" + staticSpokes);
  }
  std::string hubLog() const { return hubHome_->out() + hubHome_->log(); }
  int hubLines(const std::vector<std::string>& parts) const { return velmardb_home::CountLines(hubLog(), parts); }

  void startHub() {
    hubClient_ = nullptr;
    hubHome_->clearAddress();
    hub_ = hubHome_->start({"-listen", "127.0.0.1:" + std::to_string(hubPort_)});
    ASSERT_TRUE(hub_.running());
    const std::string addr = hubHome_->waitAddress(hub_);
    ASSERT_FALSE(addr.empty()) << hubLog();
    auto c = velmardb_home::Connect(addr);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    hubClient_ = *c;
    std::lock_guard lock(sampleMu_);
    hubAddr_ = addr;
  }
  void stopHub(bool clean) {
    {
      std::lock_guard lock(sampleMu_);
      hubAddr_.clear();
    }
    if (hubClient_) (void)hubClient_->Close();
    hubClient_ = nullptr;
    if (clean) {
      ASSERT_EQ(velmardb_home::Terminate(hub_, kLimit), 0) << tail(hubLog());
    } else {
      hub_.kill();
    }
  }

  // federation_sources, keyed by the lower-cased jobqd name.
  bool sourceRows(Rows& rows, std::string* err) {
    if (!hubClient_) return false;
    return readRows(hubClient_, "federation_sources", rows, err);
  }
  // Waits until pred holds for federation_sources; the last rows read go to
  // the failure message.
  ::testing::AssertionResult waitSources(const std::function<bool(Rows&)>& pred) {
    Rows rows;
    std::string err;
    const bool ok = WaitFor([&] { return sourceRows(rows, &err) && pred(rows); }, kLimit, 250ms);
    if (ok) return ::testing::AssertionSuccess();
    std::ostringstream out;
    out << err << "\n";
    for (const auto& [k, a] : rows) {
      out << k << ":";
      for (const auto& [n, v] : a) out << " " << n << "=" << v;
      out << "\n";
    }
    return ::testing::AssertionFailure() << out.str();
  }
  static std::string field(Rows& rows, const std::string& jobqd, const std::string& attr) {
    auto it = rows.find(Lower(jobqd));
    if (it == rows.end()) return "";
    auto a = it->second.find(Lower(attr));
    return a == it->second.end() ? "" : unquote(a->second);
  }

  // A sampler of every state and reason each source shows, while the test
  // kills and restarts around it.
  void startSampler() {
    sampling_ = true;
    sampler_ = std::thread([this] {
      std::shared_ptr<dbrpc::Client> c;
      std::string at;
      while (sampling_) {
        std::string addr;
        {
          std::lock_guard lock(sampleMu_);
          addr = hubAddr_;
        }
        if (addr.empty()) {
          c = nullptr;
        } else if (!c || addr != at) {
          auto made = velmardb_home::Connect(addr);
          c = made ? *made : nullptr;
          at = addr;
        }
        Rows rows;
        std::string err;
        if (c && readRows(c, "federation_sources", rows, &err)) {
          std::lock_guard lock(sampleMu_);
          for (auto& [k, a] : rows) seen_[k].insert(Seen{unquote(a["state"]), unquote(a["reason"])});
        } else {
          c = nullptr;
        }
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  void stopSampler() {
    sampling_ = false;
    if (sampler_.joinable()) sampler_.join();
  }
  bool sawState(const std::string& jobqd, const std::function<bool(const Seen&)>& pred) {
    std::lock_guard lock(sampleMu_);
    for (const auto& s : seen_[Lower(jobqd)])
      if (pred(s)) return true;
    return false;
  }

  // ---- the comparisons ----

  // Empty when every federated spoke's tables and archives are in the hub:
  // its mutable rows under its hub keys with its JobqdName, and each archive
  // record as often as on the spoke.
  std::string divergence(const std::vector<Spoke*>& federated, const std::vector<std::string>& archives) {
    if (!hubClient_) return "no hub client";
    std::ostringstream out;
    for (const std::string table : {"jobs", "syncstatus"}) {
      Rows hub;
      std::string err;
      if (!readRows(hubClient_, table, hub, &err)) return "hub " + err;
      for (Spoke* s : federated) {
        Rows spoke;
        if (!s->client || !readRows(s->client, table, spoke, &err)) return s->jobqd + " " + err;
        if (table == "jobs" && spoke.empty()) return s->jobqd + " has no jobs yet";
        auto& recent = recent_[table + " " + s->jobqd];
        if (table == "syncstatus") {
          for (const auto& [k, a] : spoke) {
            auto& versions = recent[k];
            versions.push_back(a);
            if (versions.size() > 20) versions.erase(versions.begin());
          }
        }
        const std::string prefix = federate::HubKey(s->jobqd, "");
        Rows mine;
        for (const auto& [k, a] : hub) {
          if (!k.starts_with(prefix)) continue;
          auto it = a.find("jobqdname");
          if (it == a.end() || unquote(it->second) != s->jobqd) {
            out << table << " " << k << " lacks JobqdName " << s->jobqd << "; ";
          }
          mine[k.substr(prefix.size())] = a;
        }
        const std::string d = diff(mine, spoke, recent);
        if (!d.empty()) out << table << " of " << s->jobqd << ": " << d;
      }
    }
    for (const auto& archive : archives) {
      const std::string second = archive == "history" ? "ProcId" : "RunInstanceID";
      for (Spoke* s : federated) {
        auto want = archiveCounts(s->client, archive, "true", second);
        auto got = archiveCounts(hubClient_, archive, "JobqdName == " + quotedText(s->jobqd), second);
        if (!want || !got) return archive + " not readable";
        if (*want != *got) {
          out << archive << " of " << s->jobqd << ": spoke " << want->size() << " records, hub " << got->size()
              << " distinct; ";
          for (const auto& [id, n] : *got) {
            auto w = want->find(id);
            if (w == want->end() || w->second != n) {
              out << "(" << id.first << "," << id.second << ") x" << n << " on the hub:";
              auto texts = dbrpc::ArchiveQuery(hubClient_, kCtx, archive,
                                               fmt::format("JobqdName == {} && ClusterId == {}",
                                                           quotedText(s->jobqd), id.first),
                                               0);
              if (texts) {
                for (const auto& t : *texts) out << "\n  " << t;
              }
              out << "\n";
              break;
            }
          }
        }
      }
    }
    return out.str();
  }
  ::testing::AssertionResult waitConverged(const std::vector<Spoke*>& federated,
                                           const std::vector<std::string>& archives) {
    std::string last;
    if (WaitFor([&] { return (last = divergence(federated, archives)).empty(); }, kLimit, 500ms)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << last;
  }
  // The hub archive's records of a jobqd, counted by identity.
  Counts hubArchive(const std::string& archive, const std::string& jobqd) {
    const std::string second = archive == "history" ? "ProcId" : "RunInstanceID";
    return archiveCounts(hubClient_, archive, "JobqdName == " + quotedText(jobqd), second).value_or(Counts{});
  }

  // The shell run against the hub with input on its standard input; its
  // output and errors.
  std::string shell(const std::string& input) {
    const std::string in = tmp_.path() + "/shell.in", out = tmp_.path() + "/shell.out";
    jobqd_files::WriteFile(in, input);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    std::string addr;
    {
      std::lock_guard lock(sampleMu_);
      addr = hubAddr_;
    }
    Process p = velmardb_home::SpawnWith(fa, VELMARDB_CLI_PATH, {"velmardb-cli", "-addr", addr},
                                         velmardb_home::ChildEnv({"VELMAR_CONFIG=" + hubHome_->configPath()}));
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_TRUE(p.running());
    EXPECT_EQ(ExitCode(p.wait(kLimit)), 0);
    return velmardb_home::ReadText(out);
  }

  static constexpr const char* kHubName = "hub@127.0.0.1";

  base::TempDir tmp_;
  velmarkit::standins::StandInCollector collector_;
  std::vector<Spoke> spokes_;
  std::unique_ptr<Home> hubHome_;
  int hubPort_ = 0;
  Process hub_;
  std::shared_ptr<dbrpc::Client> hubClient_;

  // The versions of each spoke's heartbeat rows read lately, by table and jobqd.
  std::map<std::string, std::map<std::string, std::vector<Attrs>>> recent_;

  std::mutex sampleMu_;  // guards hubAddr_ and seen_
  std::string hubAddr_;
  std::map<std::string, std::set<Seen>> seen_;
  std::atomic<bool> sampling_{false};
  std::thread sampler_;
};

TEST_F(HubE2E, FollowsSpokesThroughKillsRestartsAndReconfiguration) {
  collector_.ServeHeld(true);
  makeSpoke("ap1@127.0.0.1", "spoke-ap1@127.0.0.1");
  makeSpoke("ap2@127.0.0.1", "spoke-ap2@127.0.0.1");
  makeSpoke("ap3@127.0.0.1", "spoke-ap3@127.0.0.1");
  if (HasFatalFailure()) return;
  Spoke &s1 = spokes_[0], &s2 = spokes_[1], &s3 = spokes_[2];
  for (auto& s : spokes_) startSpoke(s);
  if (HasFatalFailure()) return;

  // The pool: two jobqds the constraint selects, one only the static list
  // names, one on another host whose only spoke is here, one that two
  // caught-up spokes claim, and one that no spoke mirrors.
  holdJobqd(s1.jobqd, true);
  holdJobqd(s2.jobqd, true);
  holdJobqd(s3.jobqd, false);
  const std::string elsewhere = "ap4@127.0.0.2", tied = "ap5@127.0.0.1", lonely = "ap6@127.0.0.1";
  holdJobqd(elsewhere, true);
  holdJobqd(tied, true);
  holdJobqd(lonely, true);
  holdFakeSpoke("spoke-ap4@127.0.0.1", "<127.0.0.1:1>", elsewhere);
  holdFakeSpoke("spoke-ap5a@127.0.0.1", "<127.0.0.1:2>", tied);
  holdFakeSpoke("spoke-ap5b@127.0.0.1", "<127.0.0.1:3>", tied);

  for (auto& s : spokes_) {
    ASSERT_TRUE(WaitFor([&] { return spokeCaughtUp(s); }, kLimit, 200ms)) << s.jobqd << "\n" << tail(s.home->out());
  }
  // Each spoke advertises the jobqd it mirrors.
  ASSERT_TRUE(WaitFor(
      [&] {
        int n = 0;
        for (const auto& h : collector_.Held()) {
          const auto mirrored = h->EvaluateAttrString("MirroredJobqdName").value_or("");
          for (auto& s : spokes_) {
            const auto addr = h->EvaluateAttrString("MyAddress").value_or("");
            if (mirrored == s.jobqd && addr.find(s.addr()) != std::string::npos) n++;
          }
        }
        return n == 3;
      },
      kLimit, 200ms));

  std::cerr << "hub_e2e: three spokes mirror their jobqds and advertise\n";
  // The static spoke is reached through a proxy that the test can cut.
  Proxy proxy(s3.addr());
  ASSERT_FALSE(proxy.addr().empty());
  const std::string staticAp3 = "VELMARDB_FEDERATE_SPOKES = ap3\n"
                                "VELMARDB_FEDERATE_SPOKE_AP3_ADDRESS = <" + proxy.addr() + ">\n"
                                "VELMARDB_FEDERATE_SPOKE_AP3_JOBQD = " + s3.jobqd + "\n";
  const std::string allTables = "jobs, history, syncstatus, epoch_history";
  const std::vector<std::string> archives = {"history", "epoch_history"};
  const std::string hubRoot = tmp_.path() + "/hub";
  ASSERT_EQ(::mkdir(hubRoot.c_str(), 0755), 0);
  hubHome_ = std::make_unique<Home>(VELMARDB_PATH, hubRoot);
  hubPort_ = freePort();
  configureHub(allTables, staticAp3);
  startHub();
  if (HasFatalFailure()) return;
  startSampler();
  std::cerr << "hub_e2e: hub started\n";

  // ---- The sources' states and reasons ----
  auto isFresh = [&](Rows& r, const Spoke& s) { return field(r, s.jobqd, "State") == "fresh"; };
  ASSERT_TRUE(waitSources([&](Rows& r) {
    return isFresh(r, s1) && isFresh(r, s2) && isFresh(r, s3) && field(r, elsewhere, "State") == "untrusted" &&
           field(r, tied, "State") == "absent" && field(r, lonely, "State") == "absent";
  }));
  {
    Rows r;
    std::string err;
    ASSERT_TRUE(sourceRows(r, &err)) << err;
    EXPECT_EQ(r.size(), 6u);
    for (auto* s : {&s1, &s2, &s3}) {
      EXPECT_EQ(field(r, s->jobqd, "JobqdName"), s->jobqd);
      EXPECT_EQ(field(r, s->jobqd, "Reason"), "");
      EXPECT_FALSE(field(r, s->jobqd, "StalenessSeconds").empty());
      EXPECT_EQ(field(r, s->jobqd, "JobsConnected"), "true");
      EXPECT_EQ(field(r, s->jobqd, "SyncStatusSynced"), "true");
    }
    EXPECT_EQ(field(r, s3.jobqd, "Static"), "true");
    EXPECT_EQ(field(r, s3.jobqd, "SpokeAddress"), "<" + proxy.addr() + ">");
    EXPECT_EQ(field(r, s1.jobqd, "Static"), "false");
    EXPECT_EQ(field(r, s1.jobqd, "SpokeName"), s1.name);
    EXPECT_EQ(field(r, elsewhere, "Reason"), "1 spoke(s) claim this jobqd from another host");
    EXPECT_EQ(field(r, tied, "Reason"),
              "several spokes claim this jobqd and none can be preferred: spoke-ap5a@127.0.0.1 <127.0.0.1:2>, "
              "spoke-ap5b@127.0.0.1 <127.0.0.1:3>");
    EXPECT_EQ(field(r, lonely, "Reason"), "no spoke advertises MirroredJobqdName for this jobqd");
  }
  EXPECT_GE(hubLines({"federate: spoke rejected", "host_mismatch"}), 1) << tail(hubLog());
  EXPECT_GE(hubLines({"federate: spoke rejected", "ha_tie"}), 2) << tail(hubLog());

  // The advertised record carries the summary.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto ad = hubAd();
        return ad && ad->EvaluateAttrInt("SourcesFresh") == 3 && ad->EvaluateAttrInt("SourcesTotal") == 6;
      },
      kLimit, 200ms));
  {
    auto ad = hubAd();
    ASSERT_NE(ad, nullptr);
    EXPECT_EQ(ad->EvaluateAttrString("FederationConstraint"), "(Federate == true) || Name == \"ap3@127.0.0.1\"");
    EXPECT_EQ(ad->EvaluateAttrInt("SourcesAbsent"), 2);
    EXPECT_EQ(ad->EvaluateAttrInt("SourcesUntrusted"), 1);
    EXPECT_EQ(ad->EvaluateAttrInt("SourcesStale"), 0);
    EXPECT_EQ(ad->EvaluateAttrInt("SourcesRetiring"), 0);
    const auto stale = ad->EvaluateAttrInt("MaxSourceStaleness");
    ASSERT_TRUE(stale.has_value()) << ad->String();
    EXPECT_GE(*stale, 0);
    EXPECT_LE(*stale, kFreshSeconds);
    EXPECT_FALSE(ad->Lookup("MirroredJobqdName").has_value());
    // The status command describes the server with the same attributes.
    std::string addr;
    {
      std::lock_guard lock(sampleMu_);
      addr = hubAddr_;
    }
    auto st = velmardb_home::AskStatus(addr);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ((*st)->EvaluateAttrString("FederationConstraint"), ad->EvaluateAttrString("FederationConstraint"));
    EXPECT_EQ((*st)->EvaluateAttrInt("SourcesTotal"), 6);
    EXPECT_EQ((*st)->EvaluateAttrInt("SourcesUntrusted"), 1);
  }

  // ---- Kills, stops and restarts at random ----
  const unsigned seed = ::testing::UnitTest::GetInstance()->random_seed() + 95u;
  std::cerr << "hub_e2e seed " << seed << "\n";
  std::mt19937 rng(seed);
  // A killed spoke's source turns stale, with a reason of the stream or of
  // the staleness.
  auto staleReason = [](const Seen& s) {
    if (s.state != "stale") return false;
    for (const std::string t : {"jobs", "syncstatus"}) {
      for (const std::string how : {"is not connected", "is catching up", "is not running"}) {
        if (s.reason == "the " + t + " stream " + how) return true;
      }
    }
    return s.reason == "staleness exceeds " + std::to_string(kFreshSeconds) + "s" ||
           s.reason == "no live heartbeat received yet";
  };
  std::map<std::string, int> actions;
  for (int round = 0; round < 10 && !HasFatalFailure(); round++) {
    for (auto& s : spokes_) writeRound(s, rng);
    if (HasFatalFailure()) return;
    if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 1400));
    const int action = round == 0 ? 0 : static_cast<int>(rng() % 6);
    Spoke& s = spokes_[rng() % spokes_.size()];
    switch (action) {
      case 0:  // a spoke dies; changes wait for it
        actions["spoke killed"]++;
        stopSpoke(s, false);
        if (round == 0) {
          ASSERT_TRUE(WaitFor([&] { return sawState(s.jobqd, staleReason); }, kLimit, 100ms))
              << s.jobqd << " never showed stale with a reason";
        }
        writeRound(s, rng);
        startSpoke(s);
        break;
      case 1:
        actions["spoke stopped"]++;
        stopSpoke(s, true);
        startSpoke(s);
        break;
      case 2:
        actions["hub killed"]++;
        stopHub(false);
        writeRound(s, rng);
        startHub();
        break;
      case 3:
        actions["hub stopped"]++;
        stopHub(true);
        startHub();
        break;
      case 4:
        actions["connections dropped"]++;
        proxy.DropAll();
        break;
      default:  // both die
        actions["hub and spoke killed"]++;
        stopHub(false);
        stopSpoke(s, false);
        writeRound(s, rng);
        startSpoke(s);
        startHub();
        break;
    }
  }
  if (HasFatalFailure()) return;
  proxy.DropAll();
  for (const auto& [what, n] : actions) std::cerr << what << ": " << n << "\n";
  // A discovered spoke comes back on another port: the hub follows it there.
  stopSpoke(s1, true);
  s1.port = freePort();
  ASSERT_GT(s1.port, 0);
  writeRound(s1, rng);
  startSpoke(s1);
  if (HasFatalFailure()) return;

  std::cerr << "hub_e2e: kills and restarts done\n";
  // ---- Afterwards the hub equals the spokes ----
  for (auto& s : spokes_) {
    ASSERT_TRUE(WaitFor([&] { return spokeCaughtUp(s); }, kLimit, 200ms)) << s.jobqd;
  }
  std::vector<Spoke*> all = {&s1, &s2, &s3};
  ASSERT_TRUE(waitConverged(all, archives));
  ASSERT_TRUE(waitSources([&](Rows& r) {
    return isFresh(r, s1) && isFresh(r, s2) && isFresh(r, s3) &&
           field(r, s1.jobqd, "SpokeAddress").find(s1.addr()) != std::string::npos;
  }));
  EXPECT_GE(hubLines({"federate: spoke address changed; restarting runners", s1.jobqd}), 1) << tail(hubLog());
  EXPECT_TRUE(sawState(s1.jobqd, [](const Seen& s) { return s.state == "fresh" && s.reason.empty(); }));

  std::cerr << "hub_e2e: converged\n";
  // ---- A reconfiguration changes tables and spokes and keeps every cursor ----
  Rows before;
  {
    std::string err;
    ASSERT_TRUE(sourceRows(before, &err)) << err;
  }
  std::map<std::string, Counts> archived;
  for (auto* s : all) archived[s->jobqd] = hubArchive("history", s->jobqd);
  const int running = hubLines({"federate: running as a federation hub"});
  EXPECT_GE(running, 1) << tail(hubLog());
  configureHub("jobs, history, syncstatus",
               "VELMARDB_FEDERATE_SPOKES = ap3, ap2\n"
               "VELMARDB_FEDERATE_SPOKE_AP3_ADDRESS = <" + proxy.addr() + ">\n"
               "VELMARDB_FEDERATE_SPOKE_AP3_JOBQD = " + s3.jobqd + "\n" +
               "VELMARDB_FEDERATE_SPOKE_AP2_ADDRESS = <" + s2.addr() + ">\n"
               "VELMARDB_FEDERATE_SPOKE_AP2_JOBQD = " + s2.jobqd + "\n");
  hub_.signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return hubLines({"federate: running as a federation hub"}) > running; }, kLimit, 200ms))
      << tail(hubLog());
  for (auto& s : spokes_) writeRound(s, rng);
  ASSERT_TRUE(waitSources([&](Rows& r) {
    return isFresh(r, s1) && isFresh(r, s2) && isFresh(r, s3) && field(r, s2.jobqd, "Static") == "true" &&
           field(r, s2.jobqd, "SpokeAddress") == "<" + s2.addr() + ">" && r.contains(Lower(s1.jobqd)) &&
           !r[Lower(s1.jobqd)].contains("epochhistoryconnected");
  }));
  ASSERT_TRUE(waitConverged(all, {"history"}));
  {
    Rows after;
    std::string err;
    ASSERT_TRUE(sourceRows(after, &err)) << err;
    for (auto* s : all) {
      // No stream started over: a full replay would have stamped a reset.
      EXPECT_EQ(field(after, s->jobqd, "LastReset"), field(before, s->jobqd, "LastReset")) << s->jobqd;
      // The archive kept what it had, each record once.
      const Counts now = hubArchive("history", s->jobqd);
      for (const auto& [id, n] : archived[s->jobqd]) {
        auto it = now.find(id);
        EXPECT_TRUE(it != now.end() && it->second == n) << s->jobqd << " (" << id.first << "," << id.second << ")";
      }
    }
  }
  // Back to every table: epoch_history resumes where it was.
  configureHub(allTables, staticAp3);
  hub_.signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return hubLines({"federate: running as a federation hub"}) > running + 1; }, kLimit, 200ms))
      << tail(hubLog());
  ASSERT_TRUE(waitConverged(all, archives));
  ASSERT_TRUE(waitSources([&](Rows& r) {
    return isFresh(r, s1) && isFresh(r, s2) && isFresh(r, s3) && field(r, s2.jobqd, "Static") == "false";
  }));

  std::cerr << "hub_e2e: reconfigured twice\n";
  // ---- A jobqd that leaves the set retires after the delay ----
  // One still advertises but no longer matches: retiring. One stops
  // advertising: absent, and retired once unseen for the delay.
  holdJobqd(lonely, false);
  ASSERT_TRUE(collector_.Drop("Jobqd", elsewhere));
  ASSERT_TRUE(waitSources([&](Rows& r) {
    return field(r, lonely, "State") == "retiring" &&
           field(r, lonely, "Reason") == "left the AP set; rows are deleted when the retirement delay passes" &&
           !field(r, lonely, "RetiringSince").empty() && field(r, elsewhere, "State") == "absent" &&
           field(r, elsewhere, "Reason") == "not in the AP set at the last discovery; rows kept";
  }));
  EXPECT_TRUE(WaitFor([&] { auto ad = hubAd(); return ad && ad->EvaluateAttrInt("SourcesRetiring") == 1; }, kLimit,
                      200ms));
  EXPECT_GE(hubLines({"federate: source leaving the AP set; retiring", "ap6@127.0.0.1"}), 1);
  ASSERT_TRUE(waitSources([&](Rows& r) { return !r.contains(lonely) && !r.contains(elsewhere); }));
  EXPECT_GE(hubLines({"federate: source retired", "ap6@127.0.0.1", "retiring since "}), 1) << tail(hubLog());
  EXPECT_GE(hubLines({"federate: source retired", "ap4@127.0.0.2", "unseen since "}), 1) << tail(hubLog());

  std::cerr << "hub_e2e: a source retired after the delay\n";
  // ---- `.retire` from the shell ----
  // ap1 leaves the set, and the operator retires it at once.
  const Counts ap1History = hubArchive("history", s1.jobqd), ap1Epochs = hubArchive("epoch_history", s1.jobqd);
  ASSERT_FALSE(ap1History.empty());
  const std::string ap1Cursors = federate::cursorDir(hubHome_->dbDir() + "/federate", s1.jobqd);
  EXPECT_TRUE(std::filesystem::exists(ap1Cursors)) << ap1Cursors;
  holdJobqd(s1.jobqd, false);
  ASSERT_TRUE(waitSources([&](Rows& r) { return field(r, s1.jobqd, "State") == "retiring"; }));
  const std::string said = shell(".retire " + s1.jobqd + "\n");
  EXPECT_NE(said.find("retired \"ap1@127.0.0.1\""), std::string::npos) << said;
  {
    Rows r;
    std::string err;
    ASSERT_TRUE(sourceRows(r, &err)) << err;
    EXPECT_FALSE(r.contains(Lower(s1.jobqd)));
    for (const std::string table : {"jobs", "syncstatus"}) {
      Rows rows;
      ASSERT_TRUE(readRows(hubClient_, table, rows, &err)) << err;
      for (const auto& [k, a] : rows) {
        EXPECT_FALSE(k.starts_with(federate::HubKey(s1.jobqd, ""))) << table << " " << k;
      }
    }
    EXPECT_FALSE(std::filesystem::exists(ap1Cursors)) << ap1Cursors;
    EXPECT_EQ(hubArchive("history", s1.jobqd), ap1History);
    EXPECT_EQ(hubArchive("epoch_history", s1.jobqd), ap1Epochs);
  }
  const std::string unknown = shell(".retire nosuch@127.0.0.1\n");
  EXPECT_NE(unknown.find("no federated source named \"nosuch@127.0.0.1\""), std::string::npos) << unknown;

  // The others carry on.
  for (auto& s : spokes_) writeRound(s, rng);
  ASSERT_TRUE(waitConverged({&s2, &s3}, archives));
  EXPECT_EQ(hubArchive("history", s1.jobqd), ap1History);

  stopSampler();
  stopHub(true);
  for (auto& s : spokes_) stopSpoke(s, true);
}

// A server configured as a hub and to sync a jobqd starts neither.
TEST_F(HubE2E, FederationWithJobqdSyncIsRefused) {
  const std::string root = tmp_.path() + "/both";
  ASSERT_EQ(::mkdir(root.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(root.c_str(), 01777), 0);
  Home home(VELMARDB_PATH, root);
  ASSERT_EQ(::chmod(home.logDir().c_str(), 01777), 0);
  jobqd_files::WriteFile(root + "/job_queue.log", "107 1 CreationTimestamp 10\n");
  home.configure("VELMARDB_SYNC_JOBQD = true\n"
                 "FULL_HOSTNAME = 127.0.0.1\n"
                 "VELMARDB_MIRRORED_JOBQD_NAME = ap9@127.0.0.1\n"
                 "JOB_QUEUE_LOG = " + root + "/job_queue.log\n" +
                 "VELMARDB_FEDERATE_SPOKES = ap9\n"
                 "VELMARDB_FEDERATE_SPOKE_AP9_ADDRESS = <127.0.0.1:1>\n" + nobodyLines());
  Process p = home.start();
  ASSERT_TRUE(p.running());
  EXPECT_NE(ExitCode(p.wait(kLimit)), 0) << home.out() << home.log();
  const std::string text =
      "VELMARDB_FEDERATE_JOBQD_CONSTRAINT / VELMARDB_FEDERATE_SPOKES and VELMARDB_SYNC_JOBQD cannot both be set: a "
      "federation hub and jobqd sync both write the jobs, history and syncstatus tables. Run the hub as a separate "
      "velmardb (its own VELMARDB_DIR and local name)";
  EXPECT_NE((home.out() + home.log()).find(text), std::string::npos) << home.out() << home.log();
}

}  // namespace
