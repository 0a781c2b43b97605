/*
 * Runs one libraft server on a single loop thread and connects it to LMDB storage, network streams
 * and the caller's state machine. Proposals and membership changes, like results from the writer,
 * reader and worker threads, reach the engine through Post or Call; the Io and Fsm callbacks serve
 * it from there. A proposal goes from Propose into raft_apply, is stored by LogStore, applied
 * through FsmApply, synced in AfterEngine and then answered through its Waiter. Open starts the
 * loop, Start the engine, and Close ends the engine before the threads and the store.
 */
#include "ha/consistent/node/node.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include "ha/consistent/node/raft_c.h"
#include <sys/stat.h>
#include <unistd.h>

#include "base/bytes.h"
#include "ha/consistent/node/log_store.h"
#include "ha/consistent/node/snapshot_ref.h"
#include "ha/consistent/node/wire.h"

namespace consistent {
namespace {

constexpr size_t kWriteChunk = 512u << 10;  // below one stream frame
constexpr size_t kSnapChunk = 256u << 10;
constexpr size_t kReadChunk = 64u << 10;
// These two limits apply per peer and to lane 0; Enqueue drops the oldest messages once either
// would be exceeded.
constexpr size_t kMaxQueuedMessages = 1024;
constexpr size_t kMaxQueuedBytes = 64u << 20;
constexpr size_t kMaxQueuedSnapshots = 2;
constexpr size_t kMaxConfServers = 4096;
constexpr size_t kMaxInboundBytes = 64u << 20;
// With no proposer waiting (a follower), applied state is synced at most this
// often: one flush of many runs, yet small enough not to stall the loop (and
// so the follower's acknowledgements) for long.
constexpr auto kIdleSyncInterval = std::chrono::milliseconds(20);
// The applied index is recorded in raft.db (an LMDB commit of its own) at
// most this often on any node: a restart replays what came after it.
constexpr auto kRecordInterval = std::chrono::milliseconds(100);

// Refuses control bytes, among them the newline that Composite uses as its separator. Bytes from
// 0x80 up pass, so UTF-8 names work; without the unsigned cast they could compare as negative and
// be refused.
bool Printable(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The engine's address of a member: its string ID and its address, so that
// the configuration alone gives both back.
std::string Composite(const std::string& id, const std::string& addr) { return id + "\n" + addr; }

const char* StateName(int st) {
  switch (st) {
    case RAFT_FOLLOWER: return "follower";
    case RAFT_CANDIDATE: return "candidate";
    case RAFT_LEADER: return "leader";
    default: return "unavailable";
  }
}

// Splits at the first newline, so "n1\nhost:1" gives ID n1 and address host:1. This is exact
// because CheckName keeps newlines out of IDs. Text without a newline is taken as an address with
// an empty ID.
Server SplitComposite(std::string_view c) {
  auto nl = c.find('\n');
  if (nl == std::string_view::npos) return {"", std::string(c)};
  return {std::string(c.substr(0, nl)), std::string(c.substr(nl + 1))};
}

// The limit of 500 bytes per name keeps a composite address at 1001 bytes or less, well within the
// 16-bit length that EncodeConf writes.
base::Status CheckName(std::string_view what, const std::string& s) {
  if (s.empty() || !Printable(s) || s.size() > 500)
    return std::unexpected(base::Errorf("consistent: {} {:?} must be printable and not empty", what, s.substr(0, 64)));
  return {};
}

// Statuses that callers may want to tell apart become fixed error values; the rest become text
// with libraft's description.
base::Error RaftError(int rv, std::string_view what) {
  switch (rv) {
    case RAFT_NOTLEADER:
      return ErrNotLeader;
    case RAFT_LEADERSHIPLOST:
      return ErrLeadershipLost;
    case RAFT_SHUTDOWN:
      return ErrShutdown;
    default:
      return base::Errorf("consistent: {}: {}", what, raft_strerror(rv));
  }
}

// Layout: a 4-byte count, then for each server an 8-byte ID, a role byte, a 2-byte length and the
// address. One server with a 10-byte address takes 4 + 11 + 10 = 25 bytes. DecodeConf must be
// changed together with this.
std::string EncodeConf(const raft_configuration& c) {
  std::string out;
  base::ByteWriter w(&out);
  w.PutU32(c.n);
  for (unsigned i = 0; i < c.n; ++i) {
    std::string_view a = c.servers[i].address != nullptr ? c.servers[i].address : "";
    w.PutU64(c.servers[i].id);
    w.PutU8(static_cast<uint8_t>(c.servers[i].role));
    w.PutU16(static_cast<uint16_t>(a.size()));
    w.PutBytes(a);
  }
  return out;
}

base::Status DecodeConf(std::string_view in, raft_configuration* c) {
  raft_configuration_init(c);
  base::ByteReader r(in);
  auto fail = [&](std::string_view why) {
    // On failure the caller is left with an empty configuration that owns no memory, so it can
    // drop c without closing it. BuildSnapshot relies on this.
    raft_configuration_close(c);
    raft_configuration_init(c);
    return std::unexpected(base::Errorf("consistent: stored configuration: {}", why));
  };
  auto n = r.ReadU32();
  if (!n || *n > kMaxConfServers) return fail("bad count");
  for (uint32_t i = 0; i < *n; ++i) {
    auto id = r.ReadU64();
    auto role = r.ReadU8();
    auto len = r.ReadU16();
    if (!id || !role || !len) return fail("truncated");
    auto addr = r.ReadBytes(*len);
    if (!addr) return fail("truncated");
    // raft_configuration_add needs a terminated string, which the view into the record is not. It
    // keeps its own copy, so this one may go at the end of the pass.
    std::string a(*addr);
    if (raft_configuration_add(c, *id, a.c_str(), *role) != 0) return fail("bad server");
  }
  if (r.remaining() != 0) return fail("trailing bytes");
  return {};
}

// Shared by the calling thread and the loop through a shared_ptr, so a caller that gave up waiting
// can leave while the loop still completes it. The outer result says whether the engine carried
// out the request, the inner status is the state machine's answer.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  base::Result<base::Status> result = base::Status{};

  void Complete(base::Result<base::Status> r) {
    std::lock_guard lock(m);
    // The first answer wins. A halt answers proposals that OnRaftClosed later completes again, and
    // that second call must change nothing.
    if (done) return;
    done = true;
    result = std::move(r);
    cv.notify_all();
  }
  // The result, or nullopt after timeout.
  std::optional<base::Result<base::Status>> Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, timeout, [&] { return done; })) return std::nullopt;
    return result;
  }
  // For a change with no answer of its own: the outer and inner error as one.
  base::Status WaitDone(std::chrono::milliseconds timeout) {
    auto r = Wait(timeout);
    if (!r) return std::unexpected(ErrTimeout);
    if (!*r) return std::unexpected(r->error());
    return {};
  }
};

// Returns fewer than n bytes when the stream ends early, so callers compare the count as well as
// checking for an error.
base::Result<size_t> ReadFull(NodeConn& c, std::byte* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    VELMAR_ASSIGN_OR_RETURN(size_t k, c.Read(std::span(p + got, n - got)));
    if (k == 0) break;
    got += k;
  }
  return got;
}

// A string of 1300 KiB goes out as 512, 512 and 276 KiB.
base::Status WriteChunked(NodeConn& c, std::string_view s) {
  while (!s.empty()) {
    size_t k = std::min(s.size(), kWriteChunk);
    VELMAR_TRY(c.Write(std::as_bytes(std::span(s.data(), k))));
    s.remove_prefix(k);
  }
  return {};
}

// Syncing a file does not make its name durable; a newly created directory entry needs a sync of
// the directory itself.
base::Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::Errorf("consistent: opening {}: {}", dir, std::strerror(errno)));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(base::Errorf("consistent: syncing {}: {}", dir, std::strerror(e)));
  return {};
}

}  // namespace

uint64_t EngineID(const std::string& id) {
  uint64_t h = raft_digest(id.c_str(), 0);
  // An ID of 0 stands for no server, as in the stored vote and the leader lookup, so a digest of 0
  // is moved to 1. The ID depends on the string alone, so each node computes the same one for a
  // given member.
  return h == 0 ? 1 : h;
}

// Lives on the heap because libraft keeps a pointer to req until OnApplied runs; req.data leads
// back to this object. After success it passes to appliedPending and is freed once it has been
// answered.
struct Proposal {
  struct raft_apply req{};
  std::shared_ptr<Waiter> w;
  base::Status response;
};

// One request object serves both steps of AddVoter. assigning tells the callback whether the add
// or the role change has just finished.
struct Change {
  raft_change req{};
  std::shared_ptr<Waiter> w;
  uint64_t id = 0;
  bool assigning = false;
};

// An item for a peer: an encoded message, and for a snapshot the open file
// whose bytes follow it.
struct OutItem {
  std::string bytes;
  int fd = -1;
  uint64_t fileSize = 0;
  ~OutItem() {
    if (fd >= 0) ::close(fd);
  }
  OutItem() = default;
  // Leaves -1 in the source, so the descriptor has one owner and is closed once as items pass
  // through the queues.
  OutItem(OutItem&& o) noexcept : bytes(std::move(o.bytes)), fd(std::exchange(o.fd, -1)), fileSize(o.fileSize) {}
  OutItem& operator=(OutItem&&) = delete;
};

// Each lane has its own thread, queue and connection. m guards the queues, bytes, stop and conns;
// addr is fixed once the senders run.
struct Peer {
  std::string addr;
  std::mutex m;
  std::condition_variable cv;
  // Lane 0 carries every message but snapshots, lane 1 snapshots, so that a
  // long snapshot transfer never holds up heartbeats.
  std::deque<OutItem> q[2];
  // Counts the queued bytes of lane 0 alone; snapshots are limited by number.
  size_t bytes = 0;
  bool stop = false;
  // Shared, so that another thread can close a connection while a sender is blocked writing to it.
  std::shared_ptr<NodeConn> conns[2];
  std::thread senders[2];
};

struct Node::Impl {
  NodeConfig cfg;
  std::unique_ptr<LogStore> store;
  uint64_t id = 0;
  std::string composite;
  std::string snapDir;

  raft_io io{};
  raft_fsm fsm{};
  raft r{};

  // The loop.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> events;
  bool loopStop = false;
  std::thread loop;
  std::mt19937_64 rng;

  // Loop-thread state.
  bool started = false;
  bool engineClosing = false;
  unsigned tickMs = 100;
  raft_io_tick_cb tickCb = nullptr;
  raft_io_recv_cb recvCb = nullptr;
  bool ioClosing = false;
  bool ioBarrierDone = false;
  int asyncWork = 0;
  raft_io_close_cb ioCloseCb = nullptr;
  // The index the next append will get. It moves when a write is queued, not when it is durable,
  // because the engine may issue more appends before the first completes.
  uint64_t nextIndex = 1;
  std::optional<SnapshotMeta> snap;
  std::string prevSnapFile;
  // The received snapshot file being handed to the engine, until the engine
  // stores it (snapshot_put, in the same call) or passes it over.
  std::string receiving;
  // Proposals the engine has accepted, by log index. FsmApply looks here to see whether an entry's
  // result has a receiver on this node.
  std::map<uint64_t, Proposal*> byIndex;
  // Applied, but not yet answered because the sync has not happened.
  std::vector<Proposal*> appliedPending;
  uint64_t lastSynced = 0;
  std::chrono::steady_clock::time_point lastSyncAt{};
  // Equal to or behind lastSynced: the applied index is handed to the store after the state
  // machine has been synced that far.
  uint64_t lastRecorded = 0;
  std::chrono::steady_clock::time_point lastRecordAt{};
  // Set after a restore: the new state is synced without waiting.
  bool syncNow = false;
  std::map<uint64_t, std::unique_ptr<Peer>> peers;

  // Guarded by mu.
  std::optional<base::Error> halted;
  bool engineClosed = false;
  bool hasState = false;
  bool closed = false;
  std::condition_variable closedCv;

  // Read by any thread; written by the loop.
  mutable std::mutex cacheMu;
  Server leader;
  bool isLeader = false;
  std::vector<Server> conf;
  std::atomic<uint64_t> applied{0};

  // Incoming connections.
  std::thread acceptor;
  std::mutex connMu;
  struct Reader {
    std::shared_ptr<NodeConn> conn;
    std::thread t;
    // Set as the thread's last step, so joining a reader marked done does not wait for network
    // traffic.
    std::atomic<bool> done{false};
  };
  std::vector<std::unique_ptr<Reader>> readers;
  // Received messages not yet handed to the engine: a reader waits while
  // they hold more than kMaxInboundBytes, so a flood from a peer stays
  // bounded.
  std::mutex inMu;
  std::condition_variable inCv;
  size_t inboundBytes = 0;
  // Peers whose address changed: stopped at Close, never on the loop.
  std::vector<std::unique_ptr<Peer>> retired;
  std::vector<std::thread> workers;
  bool acceptStop = false;

  // Loop thread only: what LogTransitions and NoteForeign last said.
  uint64_t loggedTerm = 0;
  uint64_t loggedLeaderTerm = 0;
  std::string loggedLeader;
  struct ForeignPeer {
    std::chrono::steady_clock::time_point last;
    uint64_t skipped = 0;
  };
  static constexpr std::chrono::seconds kForeignLogEvery{60};
  static constexpr size_t kMaxForeignKept = 256;
  std::map<std::string, ForeignPeer> foreignSeen;

  void Log(base::LogLevel lvl, std::string msg, std::vector<base::LogAttr> attrs = {}) {
    if (cfg.Logger)
      cfg.Logger(lvl, std::move(msg), std::move(attrs));
    else
      base::Log(lvl, std::move(msg), std::move(attrs));
  }

  // Queues fn for the loop; false once the loop has stopped.
  bool Post(std::function<void()> fn) {
    // Events accepted before loopStop still run, because the loop leaves only with an empty queue.
    // On false the closure is dropped unrun, and the caller has to release what it would have
    // taken over. Called on the loop itself, this defers fn until the current event is finished.
    std::lock_guard lock(mu);
    if (loopStop) return false;
    events.push_back(std::move(fn));
    cv.notify_all();
    return true;
  }

  // Runs fn on the loop and waits for it.
  template <typename T>
  std::optional<T> Call(std::function<T()> fn) {
    // Shared with the closure because the loop may still be inside notify_all or the unlock when
    // the caller has already returned. Call must not be used on the loop thread, which would then
    // wait for itself.
    auto m = std::make_shared<std::mutex>();
    auto c = std::make_shared<std::condition_variable>();
    auto out = std::make_shared<std::optional<T>>();
    if (!Post([=] {
          T v = fn();
          std::lock_guard lock(*m);
          *out = std::move(v);
          c->notify_all();
        }))
      return std::nullopt;
    std::unique_lock lock(*m);
    c->wait(lock, [&] { return out->has_value(); });
    return std::move(*out);
  }

  void LoopMain() {
    // Callbacks for applies and membership changes receive just a request, and find their node
    // through this.
    current = this;
    auto nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(tickMs);
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::unique_lock lock(mu);
        cv.wait_until(lock, nextTick, [&] { return loopStop || !events.empty(); });
        if (loopStop && events.empty()) return;
        // Taken out in one swap, so events run without mu and may post further ones, which go into
        // the next round.
        batch.swap(events);
      }
      for (auto& ev : batch) {
        ev();
        // Runs after each event and not after the batch, so entries applied by one event are
        // synced and answered before the next one starts.
        AfterEngine();
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= nextTick) {
        if (tickCb != nullptr && !ioClosing) {
          tickCb(&io);
          AfterEngine();
        }
        // Counted from now, not from the missed deadline: after a long stall there is one tick,
        // not a burst of late ones.
        nextTick = now + std::chrono::milliseconds(tickMs);
      }
    }
  }

  // False before Start, and again from the moment a close has begun, although raft_close finishes
  // later.
  bool EngineUsable() const { return started && !engineClosing; }

  // Who led when, from the log alone: each term this member enters and each
  // leader it comes to know (or loses), once. Loop thread only.
  void LogTransitions() {
    const uint64_t term = r.current_term;
    if (term != loggedTerm) {
      loggedTerm = term;
      Log(base::LogLevel::kInfo, "consistent: entered term",
          {{"term", std::to_string(term)}, {"node", cfg.NodeID}, {"state", StateName(raft_state(&r))}});
    }
    const std::string who = leader.ID.empty() ? "" : leader.ID + "@" + leader.Address;
    if (who != loggedLeader || term != loggedLeaderTerm) {
      // A leader lost and found again in the same term is one change, not two.
      if (who.empty() && loggedLeader.empty()) return;
      loggedLeaderTerm = term;
      // The same leader seen under a new term: the term is remembered and nothing is logged.
      if (who == loggedLeader) return;
      loggedLeader = who;
      if (who.empty()) {
        Log(base::LogLevel::kInfo, "consistent: no leader known", {{"term", std::to_string(term)}, {"node", cfg.NodeID}});
      } else {
        Log(base::LogLevel::kInfo, "consistent: leader changed",
            {{"term", std::to_string(term)},
             {"leader", leader.ID},
             {"leader_address", leader.Address},
             {"node", cfg.NodeID},
             {"self", isLeader ? "true" : "false"}});
      }
    }
  }

  // A server outside this member's configuration that sends consensus
  // messages (a member of another group, or one claiming a member's id from
  // another address). libraft decides what to do with them; the operator
  // hears of it, once a minute per claimed identity.
  void NoteForeign(const wire::Message& m) {
    if (r.configuration.n == 0) return;  // not yet a member of anything
    std::string knownAs;
    for (unsigned i = 0; i < r.configuration.n; ++i) {
      const auto& sv = r.configuration.servers[i];
      // Compares the whole composite, ID and address together, so a known ID at a different
      // address does not match here and is noted on the next line instead.
      if (sv.address != nullptr && m.ServerAddress == sv.address) return;
      if (sv.id == m.ServerID && sv.address != nullptr) knownAs = SplitComposite(sv.address).Address;
    }
    const Server claimed = SplitComposite(m.ServerAddress);
    // The text comes from the peer, so the part kept as a map key is bounded.
    const std::string key = m.ServerAddress.substr(0, 600);
    const auto now = std::chrono::steady_clock::now();
    // At 256 identities the map starts over, which bounds its memory at the price of the
    // suppressed counts.
    if (foreignSeen.size() >= kMaxForeignKept && !foreignSeen.contains(key)) foreignSeen.clear();
    auto [it, fresh] = foreignSeen.try_emplace(key, ForeignPeer{now, 0});
    // Messages at 0, 10, 50 and 70 seconds are logged at 0 and at 70, the second time with two
    // suppressed.
    if (!fresh && now - it->second.last < kForeignLogEvery) {
      it->second.skipped++;
      return;
    }
    const uint64_t skipped = fresh ? 0 : it->second.skipped;
    it->second = ForeignPeer{now, 0};
    std::string group;
    for (const auto& si : m.Conf) group += (group.empty() ? "" : " ") + SplitComposite(si.Address).ID;
    Log(base::LogLevel::kWarn, "consistent: consensus messages from a server outside this group",
        {{"peer_address", claimed.Address.substr(0, 200)},
         {"peer_id", claimed.ID.substr(0, 200)},
         {"peer_term", std::to_string(m.Term)},
         {"our_term", std::to_string(r.current_term)},
         {"member_with_that_id", knownAs.empty() ? "none" : knownAs},
         {"its_group", group.empty() ? "not stated" : group.substr(0, 500)},
         {"suppressed_since_last", std::to_string(skipped)}});
  }

  // After every call into the engine: a run of newly applied entries is
  // synced once, and only then do its proposers hear back.
  void AfterEngine() {
    if (!started) return;
    if (!engineClosing) {
      uint64_t la = raft_last_applied(&r);
      auto now = std::chrono::steady_clock::now();
      // Proposers hear back only after the sync; without one waiting the
      // flush is batched over kIdleSyncInterval.
      bool due = !appliedPending.empty() || syncNow || now - lastSyncAt >= kIdleSyncInterval;
      if (la > lastSynced && due) {
        if (auto st = SyncThrough(la, false); !st) {
          HaltNow(st.error());
          // HaltNow has already answered and freed the pending proposals, so the loop below must
          // not be reached.
          return;
        }
      }
      if (lastSynced > lastRecorded && now - lastRecordAt >= kRecordInterval) RecordApplied();
      for (Proposal* p : appliedPending) {
        // The Waiter outlives the proposal through the caller's shared_ptr, so the delete can
        // follow at once.
        p->w->Complete(std::move(p->response));
        delete p;
      }
      appliedPending.clear();
    }
    RefreshCache();
  }

  // Syncs the state machine through la; only a synced index is ever
  // recorded as applied (now when record, else within kIdleSyncInterval).
  base::Status SyncThrough(uint64_t la, bool record) {
    // Without a Sync hook applying counts as syncing. The bookkeeping below moves only on success,
    // so after a failure applied still names the last synced index.
    base::Status st = cfg.Sync ? cfg.Sync(la) : base::Status{};
    if (!st) {
      Log(base::LogLevel::kError, "consistent: syncing applied entries failed; halting",
          {{"error", st.error().message()}});
      return st;
    }
    lastSynced = la;
    lastSyncAt = std::chrono::steady_clock::now();
    syncNow = false;
    applied.store(la);
    if (record) RecordApplied();
    return {};
  }

  // An LMDB commit of its own: kept off the path of every run.
  void RecordApplied() {
    // Advanced when the write is queued, not when it is durable; otherwise later passes would
    // queue the same index again.
    lastRecorded = lastSynced;
    lastRecordAt = std::chrono::steady_clock::now();
    store->SetAppliedAsync(lastRecorded, [this](base::Status s) {
      // The callback arrives on the store's writer thread, while HaltNow has to run on the loop.
      if (!s) Post([this, e = s.error()] { HaltNow(e); });
    });
  }

  void RefreshCache() {
    {
      std::lock_guard lock(cacheMu);
      if (!FillCache()) return;
    }
    // Outside cacheMu: a log sink may ask this node who leads.
    LogTransitions();
  }

  // Under cacheMu; false when the engine is not usable.
  bool FillCache() {
    if (!EngineUsable()) {
      // conf is left as it was, so after a halt Configuration still reports the last known
      // members.
      leader = {};
      isLeader = false;
      return false;
    }
    raft_id lid = 0;
    const char* laddr = nullptr;
    raft_leader(&r, &lid, &laddr);
    leader = lid != 0 && laddr != nullptr ? SplitComposite(laddr) : Server{};
    isLeader = raft_state(&r) == RAFT_LEADER;
    conf.clear();
    for (unsigned i = 0; i < r.configuration.n; ++i) {
      Server sv = SplitComposite(r.configuration.servers[i].address);
      sv.Voter = r.configuration.servers[i].role == RAFT_VOTER;
      conf.push_back(std::move(sv));
    }
    return true;
  }

  // Stops the engine after a local failure (loop thread, outside any
  // engine callback).
  void HaltNow(base::Error err) {
    {
      std::lock_guard lock(mu);
      // The first cause is kept, and Propose reports it from then on.
      if (!halted) halted = err;
    }
    // These entries were applied but not confirmed as synced, so their proposers get the error
    // instead of the response.
    for (Proposal* p : appliedPending) {
      p->w->Complete(std::unexpected(err));
      delete p;
    }
    appliedPending.clear();
    // Answered but not freed: libraft still points to these requests, and OnApplied or
    // OnRaftClosed deletes them.
    for (auto& [idx, p] : byIndex) p->w->Complete(std::unexpected(err));
    if (started && !engineClosing) {
      engineClosing = true;
      // Returns before the engine is closed. OnRaftClosed follows once IoClose has seen the last
      // write and the last worker finish.
      raft_close(&r, &Impl::OnRaftClosed);
    }
    RefreshCache();
  }

  // Only logs and posts, so it can be called from other threads and from inside an engine
  // callback, where closing the engine directly would not be allowed.
  void Halt(base::Error err) {
    Log(base::LogLevel::kError, "consistent: halting the consensus node", {{"error", err.message()}});
    Post([this, err] { HaltNow(err); });
  }

  static Impl* Of(raft_io* io) { return static_cast<Impl*>(io->impl); }

  static void OnRaftClosed(raft* r) {
    auto* self = static_cast<Impl*>(r->data);
    // The engine calls nothing after this: answer what it left waiting.
    for (auto& [idx, p] : self->byIndex) {
      p->w->Complete(std::unexpected(ErrShutdown));
      delete p;
    }
    self->byIndex.clear();
    // Close waits for this flag under mu before it stops the threads the engine depended on.
    std::lock_guard lock(self->mu);
    self->engineClosed = true;
    self->closedCv.notify_all();
  }

  // --- the state machine seen by the engine ---------------------------------

  static int FsmApply(raft_fsm* f, const raft_buffer* buf, void** result) {
    auto* self = static_cast<Impl*>(f->data);
    void* res = nullptr;
    int rv = self->cfg.FSM->apply(self->cfg.FSM, buf, &res);
    if (rv != 0) return rv;
    // While an entry is being applied, the engine's last applied index still names the one before
    // it.
    uint64_t idx = raft_last_applied(&self->r) + 1;
    if (self->byIndex.count(idx) == 0) {
      // No proposer here waits for this entry, as on a follower or during replay, so OnApplied
      // will not receive the result and it is freed now.
      delete static_cast<base::Error*>(res);
      res = nullptr;
    }
    *result = res;
    return 0;
  }
  static int FsmSnapshot(raft_fsm* f, raft_buffer* bufs[], unsigned* n) {
    auto* self = static_cast<Impl*>(f->data);
    // A snapshot lets the engine drop log entries: what it covers must be
    // synced, or a restart could not replay it.
    uint64_t la = raft_last_applied(&self->r);
    // Example: 120 applied and 100 synced means that the state is synced through 120 before the
    // snapshot is taken.
    if (la > self->lastSynced) {
      if (auto st = self->SyncThrough(la, true); !st) {
        // Inside the engine: the halt waits for the loop.
        self->Post([self, e = st.error()] { self->HaltNow(e); });
        return RAFT_IOERR;
      }
    }
    // Covers the case where an earlier batch was synced but its index was still waiting for
    // kRecordInterval.
    if (self->lastSynced > self->lastRecorded) self->RecordApplied();
    auto* u = self->cfg.FSM;
    int rv = u->snapshot(u, bufs, n);
    if (rv != 0 && rv != RAFT_BUSY) {
      // Any other failure would stop the engine without a word; the log
      // still holds every entry, so the snapshot is only retried later.
      self->Log(base::LogLevel::kWarn, "consistent: taking a snapshot failed; retrying later",
                {{"error", raft_strerror(rv)}});
      return RAFT_BUSY;
    }
    return rv;
  }
  static int FsmRestore(raft_fsm* f, raft_buffer* buf) {
    auto* self = static_cast<Impl*>(f->data);
    auto* u = self->cfg.FSM;
    int rv = u->restore(u, buf);
    if (rv == 0) self->syncNow = true;
    return rv;
  }
  static int FsmFinalize(raft_fsm* f, raft_buffer* bufs[], unsigned* n) {
    auto* u = static_cast<Impl*>(f->data)->cfg.FSM;
    return u->snapshot_finalize != nullptr ? u->snapshot_finalize(u, bufs, n) : 0;
  }
  static int FsmAsync(raft_fsm* f, raft_buffer* bufs[], unsigned* n) {
    auto* u = static_cast<Impl*>(f->data)->cfg.FSM;
    return u->snapshot_async(u, bufs, n);
  }

  static void OnApplied(struct raft_apply* req, int status, void* result) {
    auto* p = static_cast<Proposal*>(req->data);
    Impl* self = current;
    auto* err = static_cast<base::Error*>(result);
    self->byIndex.erase(req->index);
    if (status == 0) {
      // The heap error comes from the state machine through FsmApply. It is copied into the
      // response and freed here; null means success.
      if (err != nullptr) p->response = std::unexpected(*err);
      delete err;
      // Answered only after the run's sync (AfterEngine).
      self->appliedPending.push_back(p);
      return;
    }
    delete err;
    p->w->Complete(std::unexpected(RaftError(status, "apply")));
    delete p;
  }
  // The node whose loop runs on this thread.
  static inline thread_local Impl* current = nullptr;

  // --- raft_io ---------------------------------------------------------------

  static int IoInit(raft_io*, raft_id, const char*) { return 0; }

  // Hands the stored state to the engine in libraft's own allocations, which the engine frees
  // later. After an error the outputs must own nothing, so the failure paths below undo what was
  // built.
  static int IoLoad(raft_io* io, raft_term* term, raft_id* vote, raft_snapshot** snapshot, raft_index* start,
                    raft_entry* entries[], size_t* n) {
    Impl* self = Of(io);
    *snapshot = nullptr;
    *entries = nullptr;
    *n = 0;
    auto st = self->store->Load();
    if (!st) {
      self->Log(base::LogLevel::kError, "consistent: loading the raft log", {{"error", st.error().message()}});
      std::snprintf(io->errmsg, sizeof(io->errmsg), "%s", st.error().message().c_str());
      return RAFT_CORRUPT;
    }
    *term = st->Term;
    *vote = st->Vote;
    *start = st->StartIndex;
    self->applied.store(st->Applied);
    if (st->Snapshot) {
      auto* s = BuildSnapshot(self, *st->Snapshot);
      if (s == nullptr) {
        std::snprintf(io->errmsg, sizeof(io->errmsg), "snapshot file %s unusable", st->Snapshot->File.c_str());
        return RAFT_CORRUPT;
      }
      *snapshot = s;
      self->snap = st->Snapshot;
    }
    if (!st->Entries.empty()) {
      size_t total = 0;
      for (const auto& e : st->Entries) total += e.Data.size();
      // At least one byte is requested, so a null result means failure even when all payloads are
      // empty.
      auto* batch = static_cast<char*>(raft_malloc(total == 0 ? 1 : total));
      auto* es = static_cast<raft_entry*>(raft_calloc(st->Entries.size(), sizeof(raft_entry)));
      if (batch == nullptr || es == nullptr) {
        raft_free(batch);
        raft_free(es);
        if (*snapshot != nullptr) FreeSnapshot(*snapshot);
        *snapshot = nullptr;
        return RAFT_NOMEM;
      }
      size_t off = 0;
      for (size_t i = 0; i < st->Entries.size(); ++i) {
        const auto& e = st->Entries[i];
        if (!e.Data.empty()) std::memcpy(batch + off, e.Data.data(), e.Data.size());
        // All payloads share one block: sizes 3, 0 and 2 get offsets 0, 3 and 3. Each entry names
        // the block in its last field, which tells libraft that the payload is not an allocation
        // of its own.
        es[i] = raft_entry{e.Term, e.Type, {batch + off, e.Data.size()}, batch};
        off += e.Data.size();
      }
      *entries = es;
      *n = st->Entries.size();
    }
    // A log that starts at 3 with three entries continues at 6.
    self->nextIndex = st->StartIndex + st->Entries.size();
    return 0;
  }

  // Releases exactly what BuildSnapshot allocated, for the case where the engine has not yet taken
  // the snapshot over.
  static void FreeSnapshot(raft_snapshot* s) {
    raft_configuration_close(&s->configuration);
    for (unsigned i = 0; i < s->n_bufs; ++i) raft_free(s->bufs[i].base);
    raft_free(s->bufs);
    raft_free(s);
  }

  // The engine's view of a stored snapshot: its descriptor, not its data.
  static raft_snapshot* BuildSnapshot(Impl* self, const SnapshotMeta& m) {
    std::string path = self->snapDir + "/" + m.File;
    struct stat sb;
    // Checked before anything is allocated: metadata whose file is missing cannot become a
    // snapshot.
    if (::stat(path.c_str(), &sb) != 0) return nullptr;
    auto desc = snapshot_ref::Encode(path);
    if (!desc) return nullptr;
    auto* s = static_cast<raft_snapshot*>(raft_calloc(1, sizeof(raft_snapshot)));
    if (s == nullptr) return nullptr;
    s->index = m.Index;
    s->term = m.Term;
    s->configuration_index = m.ConfIndex;
    if (!DecodeConf(m.Conf, &s->configuration)) {
      // A failed DecodeConf leaves the configuration empty, so only the struct itself has to be
      // freed.
      raft_free(s);
      return nullptr;
    }
    s->bufs = static_cast<raft_buffer*>(raft_calloc(1, sizeof(raft_buffer)));
    void* base = raft_malloc(desc->size());
    if (s->bufs == nullptr || base == nullptr) {
      raft_free(base);
      raft_configuration_close(&s->configuration);
      raft_free(s->bufs);
      raft_free(s);
      return nullptr;
    }
    std::memcpy(base, desc->data(), desc->size());
    s->bufs[0] = {base, desc->size()};
    s->n_bufs = 1;
    return s;
  }

  static int IoStart(raft_io* io, unsigned msecs, raft_io_tick_cb tick, raft_io_recv_cb recv) {
    Impl* self = Of(io);
    // A tick of zero would give LoopMain a deadline that has already passed and make it spin.
    self->tickMs = std::max(1u, msecs);
    self->tickCb = tick;
    self->recvCb = recv;
    // Started after recvCb is set, so that an arriving message finds its receiver.
    self->StartAcceptor();
    return 0;
  }

  static int IoBootstrap(raft_io* io, const raft_configuration* conf) {
    Impl* self = Of(io);
    auto has = self->store->HasState();
    if (!has) return RAFT_IOERR;
    if (*has) return RAFT_CANTBOOTSTRAP;
    raft_buffer buf{};
    // The first log entry uses libraft's own encoding, since the engine parses it from the log.
    // EncodeConf is the format of the snapshot metadata.
    int rv = raft_configuration_encode(conf, &buf);
    if (rv != 0) return rv;
    auto st = self->store->Bootstrap(std::string_view(static_cast<char*>(buf.base), buf.len), RAFT_CHANGE);
    // Bootstrap returns after its writes have finished, so the buffer is no longer in use.
    raft_free(buf.base);
    if (!st) {
      std::snprintf(io->errmsg, sizeof(io->errmsg), "%s", st.error().message().c_str());
      return RAFT_IOERR;
    }
    return 0;
  }

  static int IoRecover(raft_io*, const raft_configuration*) { return RAFT_INVALID; }

  int WriteFailed(const base::Error& e) {
    Log(base::LogLevel::kError, "consistent: writing the raft log failed", {{"error", e.message()}});
    std::snprintf(io.errmsg, sizeof(io.errmsg), "%s", e.message().c_str());
    // Posted, so the engine call in progress first returns RAFT_IOERR and the engine is closed
    // after that.
    Halt(e);
    return RAFT_IOERR;
  }

  static int IoSetTerm(raft_io* io, raft_term term) {
    Impl* self = Of(io);
    // Blocks the loop until the commit is durable, because the engine treats a return of 0 as
    // persisted and may then send messages that depend on the new term.
    auto st = self->store->SetTerm(term);
    return st ? 0 : self->WriteFailed(st.error());
  }

  static int IoSetVote(raft_io* io, raft_id vote) {
    Impl* self = Of(io);
    auto st = self->store->SetVote(vote);
    return st ? 0 : self->WriteFailed(st.error());
  }

  // Runs a queued write's completion on the loop.
  LogStore::Done OnLoop(std::function<void(base::Status)> fn) {
    return [this, fn = std::move(fn)](base::Status st) {
      Post([this, fn, st]() mutable {
        if (!st) WriteFailed(st.error());
        fn(std::move(st));
      });
    };
  }

  static int IoAppend(raft_io* io, raft_io_append* req, const raft_entry entries[], unsigned n, raft_io_append_cb cb) {
    Impl* self = Of(io);
    std::vector<LogEntryView> views;
    views.reserve(n);
    for (unsigned i = 0; i < n; ++i)
      views.push_back({entries[i].term, static_cast<uint8_t>(entries[i].type),
                       std::span(static_cast<const std::byte*>(entries[i].buf.base), entries[i].buf.len)});
    // With nextIndex 5, three entries take 5 to 7 and the next append starts at 8, even if this
    // one is still queued. The views borrow the engine's buffers, which must stay until cb runs.
    uint64_t first = self->nextIndex;
    self->nextIndex += n;
    self->store->Append(first, std::move(views),
                        self->OnLoop([req, cb](base::Status st) { cb(req, st ? 0 : RAFT_IOERR); }));
    return 0;
  }

  static int IoTruncate(raft_io* io, raft_index index) {
    Impl* self = Of(io);
    // Takes effect at once, while the deletion waits in the queue. An append issued next lands
    // behind the truncate there, so the two cannot swap.
    self->nextIndex = index;
    self->store->Truncate(index, self->OnLoop([](base::Status) {}));
    return 0;
  }

  static int IoSnapshotPut(raft_io* io, unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot* s,
                           raft_io_snapshot_put_cb cb) {
    Impl* self = Of(io);
    // A snapshot consists of one small descriptor that names a file; the state itself does not
    // pass through the engine.
    if (s->n_bufs != 1) return RAFT_INVALID;
    auto path = snapshot_ref::Decode(
        std::span(static_cast<const std::byte*>(s->bufs[0].base), s->bufs[0].len));
    if (!path) {
      self->Log(base::LogLevel::kError, "consistent: snapshot is not a descriptor", {{"error", path.error().message()}});
      return RAFT_INVALID;
    }
    std::filesystem::path p(*path);
    std::error_code ec1, ec2;
    // Canonical forms are compared, so links and dot segments in either path do not matter. The
    // metadata keeps just the file name, which means that a file elsewhere could not be found
    // again after a restart.
    if (std::filesystem::weakly_canonical(p.parent_path(), ec1) !=
            std::filesystem::weakly_canonical(self->snapDir, ec2) ||
        ec1 || ec2) {
      self->Log(base::LogLevel::kError, "consistent: snapshot file outside the snapshot directory", {{"path", *path}});
      return RAFT_INVALID;
    }
    // The engine has accepted the received file, so Deliver must not unlink it when the call
    // returns.
    if (*path == self->receiving) self->receiving.clear();
    SnapshotMeta meta;
    meta.Index = s->index;
    meta.Term = s->term;
    meta.ConfIndex = s->configuration_index;
    meta.Conf = EncodeConf(s->configuration);
    meta.File = p.filename().string();
    uint64_t keepFrom = UINT64_MAX;
    if (trailing > 0) {
      // A snapshot at 100 with 10 trailing keeps entries from 90 on; one at 5 with 10 trailing
      // would go below 1, so it keeps everything.
      keepFrom = s->index > trailing ? s->index - trailing : 1;
    } else {
      // Zero trailing replaces the whole log, so the next entry follows the snapshot directly: 9
      // gives 10.
      self->nextIndex = s->index + 1;
    }
    std::string dir = self->snapDir;
    self->store->PutSnapshot(
        meta, keepFrom, [dir] { return SyncDir(dir); },
        self->OnLoop([self, req, cb, meta](base::Status st) {
          // Rotation waits for the metadata commit; until then raft.db still names the old file.
          if (st) self->RotateSnapshots(meta);
          cb(req, st ? 0 : RAFT_IOERR);
        }));
    return 0;
  }

  // Keeps the new snapshot and the one before it.
  void RotateSnapshots(const SnapshotMeta& m) {
    // With A previous and B current, recording C unlinks A, makes B the previous one and C the
    // current one. The name checks keep a file that is recorded twice from being deleted.
    std::string old = snap ? snap->File : "";
    if (!prevSnapFile.empty() && prevSnapFile != m.File && prevSnapFile != old)
      ::unlink((snapDir + "/" + prevSnapFile).c_str());
    if (old != m.File) prevSnapFile = old;
    snap = m;
  }

  static int IoSnapshotGet(raft_io* io, raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb) {
    Impl* self = Of(io);
    raft_snapshot* s = self->snap ? BuildSnapshot(self, *self->snap) : nullptr;
    int status = s != nullptr ? 0 : RAFT_NOTFOUND;
    // Posted, not called directly, so the callback does not run inside the engine call that asked
    // for it. The engine then owns s.
    self->Post([req, cb, s, status] { cb(req, s, status); });
    return 0;
  }

  static raft_time IoTime(raft_io*) {
    return static_cast<raft_time>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
  }

  static int IoRandom(raft_io* io, int min, int max) {
    if (max <= min) return min;
    return std::uniform_int_distribution<int>(min, max)(Of(io)->rng);
  }

  static int IoAsyncWork(raft_io* io, raft_io_async_work* req, raft_io_async_work_cb cb) {
    Impl* self = Of(io);
    // Holds back the end of IoClose until the matching decrement on the loop.
    self->asyncWork++;
    self->workers.emplace_back([self, req, cb] {
      int rv = req->work(req);
      self->Post([self, req, cb, rv] {
        self->asyncWork--;
        cb(req, rv);
        // The close may have been waiting for just this worker.
        self->MaybeFinishIoClose();
      });
    });
    return 0;
  }

  static void IoClose(raft_io* io, raft_io_close_cb cb) {
    Impl* self = Of(io);
    self->ioClosing = true;
    self->ioCloseCb = cb;
    // Every queued write's completion reaches the loop before the barrier's.
    self->store->Barrier([self](base::Status) {
      self->Post([self] {
        self->ioBarrierDone = true;
        self->MaybeFinishIoClose();
      });
    });
  }

  // Called from the barrier and from each finished worker, whichever comes last. Taking the
  // callback out of the field ensures that it runs once.
  void MaybeFinishIoClose() {
    if (!ioClosing || !ioBarrierDone || asyncWork > 0 || ioCloseCb == nullptr) return;
    auto cb = std::exchange(ioCloseCb, nullptr);
    cb(&io);
  }

  // --- sending ---------------------------------------------------------------

  static int IoSend(raft_io* io, raft_io_send* req, const raft_message* m, raft_io_send_cb cb) {
    Impl* self = Of(io);
    // The message is encoded before this returns, so the engine may release it. Status 0 means
    // queued, not delivered.
    int status = self->Enqueue(*m);
    self->Post([req, cb, status] { cb(req, status); });
    return 0;
  }

  int Enqueue(const raft_message& m) {
    if (m.server_address == nullptr) return RAFT_NOCONNECTION;
    // Owns the snapshot's descriptor from the open onwards, so the early returns below close it.
    OutItem item;
    uint64_t dataSize = 0;
    if (m.type == RAFT_IO_INSTALL_SNAPSHOT) {
      const auto& d = m.install_snapshot.data;
      auto path = snapshot_ref::Decode(std::span(static_cast<const std::byte*>(d.base), d.len));
      if (!path) return RAFT_INVALID;
      item.fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
      struct stat sb;
      if (item.fd < 0 || ::fstat(item.fd, &sb) != 0) {
        Log(base::LogLevel::kWarn, "consistent: opening snapshot to send", {{"path", *path}});
        return RAFT_IOERR;
      }
      // This size is announced in the message, so the sender later has to stream exactly that many
      // bytes.
      item.fileSize = dataSize = static_cast<uint64_t>(sb.st_size);
    }
    auto bodies = wire::EncodeParts(m, id, composite, dataSize);
    if (!bodies) {
      Log(base::LogLevel::kWarn, "consistent: raft message not sent", {{"error", bodies.error().message()}});
      return RAFT_TOOBIG;
    }
    std::vector<OutItem> items;
    for (auto& body : *bodies) {
      OutItem part;
      part.bytes = wire::Prefix(body.size()) + body;
      items.push_back(std::move(part));
    }
    // A snapshot's file follows its one message.
    items.back().fd = std::exchange(item.fd, -1);
    items.back().fileSize = item.fileSize;
    // The engine's ID selects the peer and the bare address is what gets dialed.
    Peer& p = PeerFor(m.server_id, SplitComposite(m.server_address).Address);
    int lane = m.type == RAFT_IO_INSTALL_SNAPSHOT ? 1 : 0;
    {
      std::lock_guard lock(p.m);
      auto& q = p.q[lane];
      // With two snapshots waiting in lane 1, a third evicts the older one, whose destructor
      // closes its file.
      for (auto& it : items) {
        // A dead peer's backlog is dropped from the oldest: the engine resends.
        while (!q.empty() && (lane == 1 ? q.size() >= kMaxQueuedSnapshots
                                        : q.size() >= kMaxQueuedMessages || p.bytes + it.bytes.size() > kMaxQueuedBytes)) {
          if (lane == 0) p.bytes -= q.front().bytes.size();
          q.pop_front();
        }
        if (lane == 0) p.bytes += it.bytes.size();
        q.push_back(std::move(it));
      }
    }
    p.cv.notify_all();
    return 0;
  }

  Peer& PeerFor(uint64_t pid, const std::string& addr) {
    auto it = peers.find(pid);
    // The usual case. A changed address falls through: the old peer is retired and a new one is
    // created with empty queues.
    if (it != peers.end() && it->second->addr == addr) return *it->second;
    if (it != peers.end()) {
      // Joining its senders could wait for a dial: only tell them to stop.
      {
        std::lock_guard lock(it->second->m);
        it->second->stop = true;
        for (auto& c : it->second->conns)
          if (c) c->Close();
      }
      it->second->cv.notify_all();
      retired.push_back(std::move(it->second));
      peers.erase(it);
    }
    auto p = std::make_unique<Peer>();
    p->addr = addr;
    // The threads hold a raw pointer to the Peer. Moving its unique_ptr into peers or retired
    // leaves the object in place, and StopPeer joins them before it is destroyed.
    for (int lane = 0; lane < 2; ++lane) p->senders[lane] = std::thread([this, pp = p.get(), lane] { SenderMain(*pp, lane); });
    return *(peers[pid] = std::move(p));
  }

  // Closing the connections first releases a sender blocked in a write, but the joins can still
  // wait for a dial in progress. That is why PeerFor only signals and the joins are left to
  // shutdown.
  void StopPeer(Peer& p) {
    {
      std::lock_guard lock(p.m);
      p.stop = true;
      for (auto& c : p.conns)
        if (c) c->Close();
    }
    p.cv.notify_all();
    for (auto& t : p.senders)
      if (t.joinable()) t.join();
  }

  void SenderMain(Peer& p, int lane) {
    for (;;) {
      std::optional<OutItem> item;
      std::shared_ptr<NodeConn> conn;
      {
        std::unique_lock lock(p.m);
        p.cv.wait(lock, [&] { return p.stop || !p.q[lane].empty(); });
        // Checked before the queue, so messages still waiting at shutdown are dropped.
        if (p.stop) return;
        item.emplace(std::move(p.q[lane].front()));
        p.q[lane].pop_front();
        if (lane == 0) p.bytes -= item->bytes.size();
        // Copied under the lock; dialing and writing then run without it, so a slow peer does not
        // hold up Enqueue on the loop.
        conn = p.conns[lane];
      }
      if (!conn) {
        auto c = cfg.Streams->Dial(p.addr, cfg.IOTimeout);
        if (!c) {
          // The message is lost; the engine retries on its own schedule.
          std::unique_lock lock(p.m);
          // A short pause between failed dials, which stop can cut short.
          p.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return p.stop; });
          continue;
        }
        conn = std::shared_ptr<NodeConn>(std::move(*c));
        std::lock_guard lock(p.m);
        // stop may have been set during the dial, when this connection was not yet in conns and so
        // could not be closed with the others.
        if (p.stop) {
          conn->Close();
          return;
        }
        p.conns[lane] = conn;
      }
      base::Status st = WriteChunked(*conn, item->bytes);
      if (st && item->fd >= 0) st = StreamFile(*conn, item->fd, item->fileSize);
      if (!st) {
        // Part of a frame may be out already and the receiver cannot find the next one, so the
        // connection is given up and the next item dials again.
        conn->Close();
        std::lock_guard lock(p.m);
        if (p.conns[lane] == conn) p.conns[lane].reset();
      }
    }
  }

  static base::Status StreamFile(NodeConn& c, int fd, uint64_t size) {
    std::vector<char> buf(kSnapChunk);
    uint64_t off = 0;
    while (off < size) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
      ssize_t k = ::pread(fd, buf.data(), want, static_cast<off_t>(off));
      // A file that ends early is an error as well, since the peer waits for the announced number
      // of bytes.
      if (k <= 0) return std::unexpected(base::Error::New("consistent: reading snapshot file"));
      VELMAR_TRY(c.Write(std::as_bytes(std::span(buf.data(), static_cast<size_t>(k)))));
      off += static_cast<uint64_t>(k);
    }
    return {};
  }

  // --- receiving -------------------------------------------------------------

  void StartAcceptor() {
    acceptor = std::thread([this] {
      for (;;) {
        auto c = cfg.Streams->Accept();
        // StopThreads closes Streams and then joins this thread, so a failed Accept has to end it.
        if (!c) return;
        std::shared_ptr<NodeConn> conn(std::move(*c));
        std::lock_guard lock(connMu);
        // Catches a connection accepted while StopThreads was closing the known ones, which would
        // otherwise be left open.
        if (acceptStop) {
          conn->Close();
          return;
        }
        // Finished readers are joined here, so reconnects do not pile up.
        std::erase_if(readers, [](std::unique_ptr<Reader>& r) {
          if (!r->done.load()) return false;
          r->t.join();
          return true;
        });
        auto rd = std::make_unique<Reader>();
        rd->conn = conn;
        // Stays valid while the vector grows, because only the unique_ptr is moved.
        Reader* raw = rd.get();
        rd->t = std::thread([this, raw] {
          ReaderMain(raw->conn);
          raw->done.store(true);
        });
        readers.push_back(std::move(rd));
      }
    });
  }

  // Handles one connection: a 4-byte prefix, the body it announces and, for a snapshot, the file
  // that follows. A malformed part ends the connection, since there is no later point at which to
  // pick up the framing again.
  void ReaderMain(std::shared_ptr<NodeConn> conn) {
    std::vector<std::byte> body;
    for (;;) {
      std::array<std::byte, 4> pre;
      auto got = ReadFull(*conn, pre.data(), pre.size());
      if (!got || *got != pre.size()) break;
      auto n = wire::DecodePrefix(pre);
      if (!n) {
        Log(base::LogLevel::kWarn, "consistent: dropping a raft connection", {{"error", n.error().message()}});
        break;
      }
      // Grown as bytes arrive, never sized by the claim alone.
      body.clear();
      bool ok = true;
      while (body.size() < *n) {
        size_t old = body.size();
        // A claim of 150 KiB is read as 64, 64 and 22 KiB, so memory follows what has arrived.
        size_t want = std::min(kReadChunk, *n - old);
        body.resize(old + want);
        auto k = ReadFull(*conn, body.data() + old, want);
        if (!k || *k != want) {
          ok = false;
          break;
        }
      }
      if (!ok) break;
      auto m = wire::Decode(body);
      if (!m) {
        Log(base::LogLevel::kWarn, "consistent: dropping a raft connection", {{"error", m.error().message()}});
        break;
      }
      std::string desc;
      if (m->Type == RAFT_IO_INSTALL_SNAPSHOT) {
        auto d = ReceiveFile(*conn, m->DataSize);
        if (!d) {
          Log(base::LogLevel::kWarn, "consistent: receiving a snapshot", {{"error", d.error().message()}});
          break;
        }
        desc = std::move(*d);
      }
      // std::function copies its closure, and the pointer spares a copy of the message each time.
      auto msg = std::make_shared<wire::Message>(std::move(*m));
      // The fixed extra makes messages with tiny bodies count towards the limit too.
      size_t cost = body.size() + 64;
      {
        std::unique_lock lock(inMu);
        // Allowing a message through at zero lets one that is larger than the whole limit pass
        // instead of waiting forever.
        inCv.wait(lock, [&] { return inboundBytes + cost <= kMaxInboundBytes || inboundBytes == 0 || acceptStopped(); });
        inboundBytes += cost;
      }
      if (!Post([this, msg, desc, cost] {
            {
              std::lock_guard lock(inMu);
              // StopThreads may have reset the counter while this event was queued; without the
              // min the subtraction would wrap around.
              inboundBytes -= std::min(inboundBytes, cost);
            }
            inCv.notify_all();
            Deliver(*msg, desc);
          })) {
        // The loop has stopped and will not deliver the message, so the file it came with has no
        // other owner.
        DropReceived(desc);
        break;
      }
    }
    conn->Close();
  }

  bool acceptStopped() {
    // Called with inMu held, so the lock order is inMu before connMu. Code that holds connMu must
    // not take inMu.
    std::lock_guard lock(connMu);
    return acceptStop;
  }

  void DropReceived(const std::string& desc) {
    if (desc.empty()) return;
    if (auto p = snapshot_ref::Decode(std::as_bytes(std::span(desc.data(), desc.size())))) ::unlink(p->c_str());
  }

  // The peer's snapshot bytes, written and synced to a file of ours.
  base::Result<std::string> ReceiveFile(NodeConn& c, uint64_t size) {
    std::string path = snapshot_ref::NewPath(cfg.DataDir);
    // O_EXCL makes a name that already exists an error instead of overwriting another snapshot.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) return std::unexpected(base::Errorf("consistent: creating {}: {}", path, std::strerror(errno)));
    std::vector<std::byte> buf(kSnapChunk);
    uint64_t left = size;
    base::Status st;
    while (left > 0 && st) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left));
      auto k = ReadFull(c, buf.data(), want);
      if (!k || *k != want) {
        st = std::unexpected(base::Error::New("consistent: snapshot stream ended early"));
        break;
      }
      size_t off = 0;
      while (off < want) {
        ssize_t w = ::write(fd, buf.data() + off, want - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          st = std::unexpected(base::Errorf("consistent: writing {}: {}", path, std::strerror(errno)));
          break;
        }
        // write may take fewer bytes than asked; the loop goes on from there.
        off += static_cast<size_t>(w);
      }
      left -= want;
    }
    if (st && ::fsync(fd) != 0) st = std::unexpected(base::Errorf("consistent: syncing {}: {}", path, std::strerror(errno)));
    ::close(fd);
    // Contents first, then the directory entry: the returned descriptor names a file that is
    // durable under its name.
    if (st) st = SyncDir(snapshot_ref::Dir(cfg.DataDir));
    if (!st) {
      ::unlink(path.c_str());
      return std::unexpected(st.error());
    }
    return snapshot_ref::Encode(path);
  }

  void Deliver(const wire::Message& m, const std::string& desc) {
    // The engine takes no messages before Start or once closing has begun, so a file received with
    // one is removed as well.
    if (!EngineUsable() || ioClosing || recvCb == nullptr) {
      DropReceived(desc);
      return;
    }
    NoteForeign(m);
    raft_message rm;
    auto st = wire::ToRaft(m, desc, &rm);
    if (!st) {
      DropReceived(desc);
      return;
    }
    receiving.clear();
    // Set just before the call into the engine. IoSnapshotPut clears it if the engine takes the
    // file, so what remains afterwards was not used.
    if (auto p = snapshot_ref::Decode(std::as_bytes(std::span(desc.data(), desc.size())))) receiving = *p;
    recvCb(&io, &rm);
    // Passed over (stale, or another install running): its file goes now.
    if (!receiving.empty()) {
      ::unlink(receiving.c_str());
      receiving.clear();
    }
  }

  // --- shutdown ---------------------------------------------------------------

  void StopThreads() {
    // The order matters: first stop new connections and close the existing ones, then join the
    // acceptor, then the readers, then the senders, and the loop after them, because each of these
    // can still post to it.
    cfg.Streams->Close();
    std::vector<std::unique_ptr<Reader>> rs;
    {
      std::lock_guard lock(connMu);
      acceptStop = true;
      for (auto& rd : readers) rd->conn->Close();
    }
    {
      // Taking inMu before the notify keeps a reader from missing it between its check of
      // acceptStopped and going to sleep.
      std::lock_guard lock(inMu);
      inCv.notify_all();
    }
    if (acceptor.joinable()) acceptor.join();
    {
      std::lock_guard lock(connMu);
      // The acceptor is gone, so the list can no longer grow. The joins happen without connMu
      // because a waiting reader takes it in acceptStopped.
      rs.swap(readers);
    }
    for (auto& rd : rs) rd->t.join();
    {
      std::lock_guard lock(inMu);
      inboundBytes = 0;
      inCv.notify_all();
    }
    // The loop is idle now (the engine closed); peers and workers are its.
    Call<bool>([this] {
      for (auto& [pid, p] : peers) StopPeer(*p);
      peers.clear();
      for (auto& p : retired) StopPeer(*p);
      retired.clear();
      return true;
    });
    {
      std::lock_guard lock(mu);
      loopStop = true;
      cv.notify_all();
    }
    if (loop.joinable()) loop.join();
    // Only the loop adds workers, so the vector is final after its join. A worker that finishes
    // now finds Post refused.
    for (auto& t : workers)
      if (t.joinable()) t.join();
  }
};

Node::Node(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Node::~Node() { (void)Close(); }

base::Result<std::unique_ptr<Node>> Node::Open(NodeConfig cfg) {
  VELMAR_TRY(CheckName("node ID", cfg.NodeID));
  VELMAR_TRY(CheckName("address", cfg.Advertise));
  if (cfg.DataDir.empty()) return std::unexpected(base::Error::New("consistent: DataDir is required"));
  if (cfg.FSM == nullptr || cfg.FSM->apply == nullptr)
    return std::unexpected(base::Error::New("consistent: a state machine is required"));
  if (cfg.Streams == nullptr) return std::unexpected(base::Error::New("consistent: no dialer configured"));
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(cfg.DataDir, ec);
  if (ec) return std::unexpected(base::Errorf("consistent: creating data dir: {}", ec.message()));
  // One normalized, absolute spelling without a trailing slash, so that paths derived from it
  // agree and do not depend on a later change of directory.
  cfg.DataDir = dir.lexically_normal().string();
  while (cfg.DataDir.size() > 1 && cfg.DataDir.back() == '/') cfg.DataDir.pop_back();
  for (const std::string& d : {cfg.DataDir, snapshot_ref::Dir(cfg.DataDir)}) {
    // A directory that already exists is the normal case after a restart. Just the last component
    // is created, so the parent has to exist.
    if (::mkdir(d.c_str(), 0750) != 0 && errno != EEXIST)
      return std::unexpected(base::Errorf("consistent: creating data dir: {}", std::strerror(errno)));
  }

  auto impl = std::make_unique<Node::Impl>();
  Impl& s = *impl;
  s.cfg = std::move(cfg);
  s.snapDir = snapshot_ref::Dir(s.cfg.DataDir);
  s.id = EngineID(s.cfg.NodeID);
  s.composite = Composite(s.cfg.NodeID, s.cfg.Advertise);
  // A fixed seed repeats the sequence that IoRandom gives the engine.
  s.rng.seed(s.cfg.Seed ? *s.cfg.Seed : std::random_device{}());
  VELMAR_ASSIGN_OR_RETURN(s.store, LogStore::Open(s.cfg.DataDir + "/raft.db"));
  VELMAR_ASSIGN_OR_RETURN(s.hasState, s.store->HasState());

  // Files in snapshots/ that no metadata names are leftovers of a crash.
  {
    auto st = s.store->Load();
    if (!st) return std::unexpected(st.error());
    std::string keep = st->Snapshot ? st->Snapshot->File : "";
    // An empty keep removes everything. The older snapshot that RotateSnapshots had retained goes
    // too, as the metadata names just the current one.
    for (const auto& e : std::filesystem::directory_iterator(s.snapDir, ec))
      if (e.path().filename().string() != keep) std::filesystem::remove(e.path(), ec);
  }

  s.io.version = 2;
  s.io.impl = &s;
  s.io.init = &Impl::IoInit;
  s.io.close = &Impl::IoClose;
  s.io.load = &Impl::IoLoad;
  s.io.start = &Impl::IoStart;
  s.io.bootstrap = &Impl::IoBootstrap;
  s.io.recover = &Impl::IoRecover;
  s.io.set_term = &Impl::IoSetTerm;
  s.io.set_vote = &Impl::IoSetVote;
  s.io.send = &Impl::IoSend;
  s.io.append = &Impl::IoAppend;
  s.io.truncate = &Impl::IoTruncate;
  s.io.snapshot_put = &Impl::IoSnapshotPut;
  s.io.snapshot_get = &Impl::IoSnapshotGet;
  s.io.time = &Impl::IoTime;
  s.io.random = &Impl::IoRandom;
  s.io.async_work = &Impl::IoAsyncWork;

  raft_fsm* u = s.cfg.FSM;
  // Takes over the caller's version so that the engine uses no callback the caller's struct does
  // not have. The later fields are read only when that version includes them.
  s.fsm.version = u->version;
  s.fsm.data = &s;
  s.fsm.apply = &Impl::FsmApply;
  // Null is passed on as null, so the engine sees that the operation is not supported instead of
  // calling a wrapper with nothing behind it.
  s.fsm.snapshot = u->snapshot != nullptr ? &Impl::FsmSnapshot : nullptr;
  s.fsm.restore = u->restore != nullptr ? &Impl::FsmRestore : nullptr;
  if (u->version >= 2) s.fsm.snapshot_finalize = &Impl::FsmFinalize;
  if (u->version >= 3 && u->snapshot_async != nullptr) s.fsm.snapshot_async = &Impl::FsmAsync;

  // Runs before raft_init, because engine calls belong on this thread, where current is set.
  s.loop = std::thread([p = &s] { p->LoopMain(); });
  auto rv = s.Call<int>([p = &s] {
    int rc = raft_init(&p->r, &p->io, &p->fsm, p->id, p->composite.c_str());
    p->r.data = p;
    return rc;
  });
  if (!rv || *rv != 0) {
    {
      std::lock_guard lock(s.mu);
      s.loopStop = true;
      s.cv.notify_all();
    }
    // There is no engine to close at this point, but the thread must be joined before impl goes:
    // destroying a joinable std::thread ends the process.
    s.loop.join();
    return std::unexpected(base::Errorf("consistent: creating raft: {}", raft_strerror(rv ? *rv : RAFT_SHUTDOWN)));
  }
  return std::unique_ptr<Node>(new Node(std::move(impl)));
}

bool Node::HasExistingState() const {
  std::lock_guard lock(impl_->mu);
  return impl_->hasState;
}

base::Status Node::Bootstrap(const std::vector<Server>& servers) {
  Impl& s = *impl_;
  if (servers.empty()) return std::unexpected(base::Error::New("consistent: bootstrap needs at least one server"));
  std::map<uint64_t, std::string> ids;
  for (const auto& sv : servers) {
    VELMAR_TRY(CheckName("node ID", sv.ID));
    VELMAR_TRY(CheckName("address", sv.Address));
    // Two names with the same digest would be one server to the engine, so they are refused.
    // Listing the same ID twice ends here too.
    auto [it, fresh] = ids.emplace(EngineID(sv.ID), sv.ID);
    if (!fresh) return std::unexpected(base::Errorf("consistent: server ID {} collides with {}", sv.ID, it->second));
  }
  {
    std::lock_guard lock(s.mu);
    if (s.hasState) return std::unexpected(ErrCantBootstrap);
  }
  // Capturing by reference works because Call does not return before the closure has finished.
  auto rv = s.Call<int>([&] {
    if (s.started) return RAFT_BUSY;
    raft_configuration conf;
    raft_configuration_init(&conf);
    int rc = 0;
    for (const auto& sv : servers) {
      rc = raft_configuration_add(&conf, EngineID(sv.ID), Composite(sv.ID, sv.Address).c_str(), RAFT_VOTER);
      if (rc != 0) break;
    }
    if (rc == 0) rc = raft_bootstrap(&s.r, &conf);
    raft_configuration_close(&conf);
    return rc;
  });
  if (!rv) return std::unexpected(ErrShutdown);
  if (*rv == RAFT_CANTBOOTSTRAP) return std::unexpected(ErrCantBootstrap);
  if (*rv != 0) return std::unexpected(base::Errorf("consistent: bootstrap: {}", raft_strerror(*rv)));
  std::lock_guard lock(s.mu);
  // Set after the store has committed the first entry, so a failed bootstrap does not report
  // state.
  s.hasState = true;
  return {};
}

base::Status Node::Start() {
  Impl& s = *impl_;
  auto rv = s.Call<int>([&s] {
    // Starting twice is harmless and reports success.
    if (s.started) return 0;
    raft_set_election_timeout(&s.r, static_cast<unsigned>(s.cfg.ElectionTimeout.count()));
    raft_set_heartbeat_timeout(&s.r, static_cast<unsigned>(s.cfg.HeartbeatTimeout.count()));
    raft_set_snapshot_threshold(&s.r, s.cfg.SnapshotThreshold);
    raft_set_snapshot_trailing(&s.r, s.cfg.SnapshotTrailing);
    // Pre-vote stays off: with it on, libraft 0.15 applied two different
    // entries at one index on different servers in our seeded simulation.
    raft_set_pre_vote(&s.r, false);
    int rc = raft_start(&s.r);
    // Set before the refresh below, which treats an engine that has not started as unusable and
    // would leave the configuration empty.
    if (rc == 0) s.started = true;
    // Configuration() right after Start sees what the engine loaded.
    s.RefreshCache();
    // Begins from the index IoLoad read, so state that was recorded as synced before the restart
    // is not synced again.
    s.lastSynced = s.lastRecorded = s.applied.load();
    return rc;
  });
  if (!rv) return std::unexpected(ErrShutdown);
  if (*rv != 0)
    return std::unexpected(base::Errorf("consistent: starting raft: {}: {}", raft_strerror(*rv), raft_errmsg(&s.r)));
  return {};
}

base::Result<base::Status> Node::Propose(std::span<const std::byte> data, std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.halted) return std::unexpected(*s.halted);
  }
  auto w = std::make_shared<Waiter>();
  // The engine frees this buffer with its own allocator, so it has to come from raft_malloc. One
  // byte is requested for empty data, so that null means failure.
  void* base = raft_malloc(data.empty() ? 1 : data.size());
  if (base == nullptr) return std::unexpected(base::Error::New("consistent: out of memory"));
  if (!data.empty()) std::memcpy(base, data.data(), data.size());
  size_t len = data.size();
  if (!s.Post([&s, w, base, len] {
        if (!s.EngineUsable()) {
          raft_free(base);
          std::lock_guard lock(s.mu);
          w->Complete(std::unexpected(s.halted ? *s.halted : ErrShutdown));
          return;
        }
        auto* p = new Proposal();
        p->w = w;
        p->req.data = p;
        raft_buffer buf{base, len};
        int rv = raft_apply(&s.r, &p->req, &buf, 1, &Impl::OnApplied);
        if (rv != 0) {
          // raft_apply takes the buffer over only on success. Here, as on the other paths that do
          // not reach the engine, it stays ours to free.
          raft_free(base);
          w->Complete(std::unexpected(RaftError(rv, "apply")));
          delete p;
          return;
        }
        // The engine assigned the index during raft_apply. OnApplied cannot run earlier than this
        // line, because the append's completion comes back as a later loop event.
        s.byIndex[p->req.index] = p;
      })) {
    raft_free(base);
    return std::unexpected(ErrShutdown);
  }
  auto r = w->Wait(timeout);
  // Giving up does not withdraw the entry: it may still commit and be applied, and the loop then
  // completes a Waiter nobody reads.
  if (!r) return std::unexpected(ErrTimeout);
  return std::move(*r);
}

// Works in two committed steps: raft_add brings the server in as a spare, and raft_assign makes it
// a voter. The answer comes after the second, or at the first error.
base::Status Node::AddVoter(const std::string& id, const std::string& addr, std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  VELMAR_TRY(CheckName("node ID", id));
  VELMAR_TRY(CheckName("address", addr));
  {
    std::lock_guard lock(s.mu);
    if (s.halted) return std::unexpected(*s.halted);
  }
  auto w = std::make_shared<Waiter>();
  struct Ctx {
    static void OnChange(raft_change* req, int status) {
      auto* c = static_cast<Change*>(req->data);
      Impl* self = Impl::current;
      if (status == 0 && !c->assigning) {
        c->assigning = true;
        int rv = raft_assign(&self->r, &c->req, c->id, RAFT_VOTER, &Ctx::OnChange);
        // The same Change now belongs to the second request and this callback will run once more,
        // so it is neither answered nor freed here.
        if (rv == 0) return;
        // RAFT_BADROLE says that the server already has the role asked for, which is the wanted
        // outcome.
        status = rv == RAFT_BADROLE ? 0 : rv;
      }
      c->w->Complete(status == 0 ? base::Result<base::Status>(base::Status{})
                                 : std::unexpected(RaftError(status, "adding voter")));
      delete c;
    }
  };
  uint64_t eid = EngineID(id);
  std::string comp = Composite(id, addr);
  if (!s.Post([&s, w, eid, id, comp] {
        if (!s.EngineUsable()) {
          w->Complete(std::unexpected(ErrShutdown));
          return;
        }
        for (unsigned i = 0; i < s.r.configuration.n; ++i) {
          const auto& sv = s.r.configuration.servers[i];
          if (sv.id != eid) continue;
          // Equal engine IDs with different names are a digest collision; going on would promote
          // the wrong member.
          if (SplitComposite(sv.address).ID != id) {
            w->Complete(std::unexpected(base::Errorf("consistent: server ID {} collides with member {}", id,
                                                     SplitComposite(sv.address).ID)));
            return;
          }
        }
        auto* c = new Change();
        c->w = w;
        c->id = eid;
        c->req.data = c;
        int rv = raft_add(&s.r, &c->req, eid, comp.c_str(), &Ctx::OnChange);
        // The server is already a member, for instance after an earlier call that got no further
        // than the add, so only the promotion is left.
        if (rv == RAFT_DUPLICATEID) {
          c->assigning = true;
          rv = raft_assign(&s.r, &c->req, eid, RAFT_VOTER, &Ctx::OnChange);
          // Already a voter: answered here, and rv and c are reset so that the block below neither
          // answers nor frees it again.
          if (rv == RAFT_BADROLE) rv = 0, w->Complete(base::Status{}), delete c, c = nullptr;
        }
        if (rv != 0) {
          w->Complete(std::unexpected(RaftError(rv, "adding voter")));
          delete c;
        }
      }))
    return std::unexpected(ErrShutdown);
  return w->WaitDone(timeout);
}

// The pair is address first, then ID. Both are empty while no leader is known.
std::pair<std::string, std::string> Node::Leader() const {
  std::lock_guard lock(impl_->cacheMu);
  return {impl_->leader.Address, impl_->leader.ID};
}

bool Node::IsLeader() const {
  std::lock_guard lock(impl_->cacheMu);
  return impl_->isLeader;
}

base::Result<std::vector<Server>> Node::Configuration() const {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return std::unexpected(ErrShutdown);
  }
  std::lock_guard lock(impl_->cacheMu);
  return impl_->conf;
}

// Meant for use inside the state machine's apply, where the last applied index is still that of
// the previous entry. It reads the engine without a lock, so it belongs on the loop thread.
uint64_t Node::ApplyingIndex() const { return raft_last_applied(&impl_->r) + 1; }

uint64_t Node::AppliedIndex() const { return impl_->applied.load(); }

base::Status Node::SetAppliedIndex(uint64_t index) {
  // Stored first, so that AppliedIndex does not report an index whose write failed. The call
  // blocks until the commit.
  VELMAR_TRY(impl_->store->SetApplied(index));
  impl_->applied.store(index);
  return {};
}

void Node::Halt(base::Error err) { impl_->Halt(std::move(err)); }

void Node::FailStoreWritesForTest(bool fail) { impl_->store->FailWritesForTest(fail); }

// The first step of AddVoter on its own, which leaves the server as a spare without a vote.
base::Status Node::AddSpareForTest(const std::string& id, const std::string& addr, std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  auto w = std::make_shared<Waiter>();
  struct Ctx {
    static void OnChange(raft_change* req, int status) {
      auto* c = static_cast<Change*>(req->data);
      c->w->Complete(status == 0 ? base::Result<base::Status>(base::Status{})
                                 : std::unexpected(RaftError(status, "adding spare")));
      delete c;
    }
  };
  std::string comp = Composite(id, addr);
  if (!s.Post([&s, w, eid = EngineID(id), comp] {
        auto* c = new Change();
        c->w = w;
        c->id = eid;
        c->req.data = c;
        if (int rv = raft_add(&s.r, &c->req, eid, comp.c_str(), &Ctx::OnChange); rv != 0) {
          w->Complete(std::unexpected(RaftError(rv, "adding spare")));
          delete c;
        }
      }))
    return std::unexpected(ErrShutdown);
  return w->WaitDone(timeout);
}

base::Status Node::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // The first call does the work; a later one returns at once, as when the destructor follows an
    // explicit Close.
    if (s.closed) return {};
    s.closed = true;
  }
  // raft_close is needed even when the engine never started: it frees
  // what raft_init allocated.
  s.Post([&s] {
    // A halt may have begun the close already, and raft_close must be called just once.
    if (!s.engineClosing) {
      // What was applied since the last batched sync is kept; a failure
      // here only means a restart replays it.
      if (s.started && raft_last_applied(&s.r) > s.lastSynced) (void)s.SyncThrough(raft_last_applied(&s.r), true);
      if (s.started && s.lastSynced > s.lastRecorded) s.RecordApplied();
      s.engineClosing = true;
      raft_close(&s.r, &Impl::OnRaftClosed);
    }
    s.RefreshCache();
  });
  {
    std::unique_lock lock(s.mu);
    // Wakes when OnRaftClosed has run, which is after the store's barrier and the last worker.
    // Until then the loop and the writer have to keep going.
    s.closedCv.wait(lock, [&] { return s.engineClosed || s.loopStop; });
  }
  s.StopThreads();
  // Last of all, because closing the engine depends on the store answering the barrier. Once the
  // loop has stopped, completions still in the queue find Post refused.
  s.store->Close();
  return {};
}

}  // namespace consistent
