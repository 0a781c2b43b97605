/*
 * Joins a consensus node, the state machine that writes a catalog, and the stream layer carrying
 * the node's traffic into one server's member of a group. NewCoordinator builds them in dependency
 * order: stream layer, adapter, state machine, node, then bootstrap, then Start. A write enters
 * through Apply or ProposeHook as a batch, is encoded and size-checked, and goes to the node as
 * one log entry whose outcome returns to the caller. Connections, dialed or accepted, reach the
 * node wrapped as LayerConn. mu_ guards the members recorded here, which can lag behind the
 * engine's own configuration.
 */
#include "ha/consistent/coordinator.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "ha/consistent/control.h"
#include "ha/consistent/fsm.h"
#include "ha/consistent/node/node.h"
#include "ha/consistent/node/wire.h"
#include "ha/consistent/stream_layer.h"
#include "rovel/record.h"
#include "tolvan/stream/stream.h"

namespace consistent {

namespace {

// The largest encoded batch one log entry may hold: it must cross to the
// followers inside one transport message, beside the message's own fields.
constexpr size_t kMaxEntryBytes = wire::kMaxMessage - (64u << 10);

// Presents a shared stream as the node's connection type. Read sets no deadline, so waiting on a
// quiet peer is not cut short here, while each Write call gets one deadline for its whole buffer.
class LayerConn final : public NodeConn {
 public:
  LayerConn(std::shared_ptr<streamConn> c, std::chrono::milliseconds timeout) : c_(std::move(c)), timeout_(timeout) {}
  ~LayerConn() override { (void)c_->Close(); }
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    return c_->Read(reinterpret_cast<char*>(buf.data()), buf.size());
  }
  base::Status Write(std::span<const std::byte> data) override {
    // A peer behind a partition or stopped must not hold this lane forever.
    VELMAR_TRY(c_->SetWriteDeadline(streamConn::Clock::now() + timeout_));
    std::string_view rest(reinterpret_cast<const char*>(data.data()), data.size());
    // A stream write may take only part of the data: with 10 bytes to send and 4 accepted, the
    // next round sends the remaining 6. Success means nothing is left.
    while (!rest.empty()) {
      VELMAR_ASSIGN_OR_RETURN(size_t n, c_->Write(rest));
      // A write of 0 bytes leaves rest unchanged, so carrying on could loop without end.
      if (n == 0) return std::unexpected(base::Error::New("consistent: stream write made no progress"));
      // remove_prefix past the end is undefined behaviour, so the count is capped at what is left.
      rest.remove_prefix(std::min(n, rest.size()));
    }
    return {};
  }
  void Close() override { (void)c_->Close(); }

 private:
  std::shared_ptr<streamConn> c_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

// The node's connections, from the stream layer.
struct Coordinator::Impl final : public NodeStreams, public ControlTarget {
  explicit Impl(Coordinator& c) : c(c) {}
  base::Result<std::unique_ptr<NodeConn>> Dial(const std::string& addr, std::chrono::milliseconds timeout) override {
    // timeout bounds the dial alone; writes on the resulting connection use the coordinator's
    // cfg_.Timeout.
    VELMAR_ASSIGN_OR_RETURN(auto conn, c.layer_->Dial(addr, timeout));
    return std::unique_ptr<NodeConn>(std::make_unique<LayerConn>(std::move(conn), c.cfg_.Timeout));
  }
  base::Result<std::unique_ptr<NodeConn>> Accept() override {
    VELMAR_ASSIGN_OR_RETURN(auto conn, c.layer_->Accept());
    return std::unique_ptr<NodeConn>(std::make_unique<LayerConn>(std::move(conn), c.cfg_.Timeout));
  }
  void Close() override { (void)c.layer_->Close(); }

  std::pair<std::string, std::string> Leader() const override { return c.LeaderAddr(); }
  base::Status RegisterPeer(const std::string& id, const std::string& addr) override { return c.RegisterPeer(id, addr); }
  base::Status Apply(const Batch& b) override { return c.Apply(b); }
  std::string DefaultTable() const override { return c.cfg_.DefaultTable; }

  // A plain reference: the coordinator owns this object through streams_ and so outlives it.
  Coordinator& c;
};

Coordinator::Coordinator(CoordinatorConfig cfg) : cfg_(std::move(cfg)) {}

Coordinator::~Coordinator() { (void)Close(); }

void Coordinator::log(base::LogLevel level, std::string msg, std::vector<base::LogAttr> attrs) {
  if (cfg_.Logger) {
    cfg_.Logger(level, std::move(msg), std::move(attrs));
  } else {
    base::Log(level, std::move(msg), std::move(attrs));
  }
}

base::Result<std::unique_ptr<Coordinator>> NewCoordinator(CoordinatorConfig cfg) {
  // The first failed check is the one reported, so a config missing everything complains about
  // Catalog. The disk is not touched until the required fields have passed.
  if (cfg.Catalog == nullptr) return std::unexpected(base::Error::New("consistent: Catalog is required"));
  if (cfg.DefaultTable.empty()) cfg.DefaultTable = "ads";
  if (!cfg.Dial) return std::unexpected(base::Error::New("consistent: Dial is required"));
  if (cfg.NodeID.empty() || cfg.Advertise.empty())
    return std::unexpected(base::Error::New("consistent: NodeID and Advertise are required"));
  if (cfg.DataDir.empty()) return std::unexpected(base::Error::New("consistent: DataDir is required"));
  if (cfg.Timeout.count() <= 0) cfg.Timeout = kDefaultCoordinatorTimeout;
  {
    std::error_code ec;
    std::filesystem::create_directories(cfg.DataDir, ec);
    // create_directories is subject to the umask, so the mode is set explicitly; a directory that
    // was already there gets 0750 too.
    if (!ec && ::chmod(cfg.DataDir.c_str(), 0750) != 0) ec = std::error_code(errno, std::generic_category());
    if (ec) return std::unexpected(base::Error::New("consistent: creating data dir: " + ec.message()));
  }

  std::unique_ptr<Coordinator> c(new Coordinator(std::move(cfg)));
  // cfg has been moved from, so later reads go through the stored copy.
  const CoordinatorConfig& k = c->cfg_;
  auto dial = k.Dial;
  c->layer_ = std::make_unique<StreamLayer>(
      k.Advertise, [dial](const base::ContextPtr& ctx, const std::string& addr,
                          std::chrono::nanoseconds timeout) -> base::Result<StreamPtr> {
        // The cast drops fractions of a millisecond: 1500000 ns becomes 1 ms, and 900000 ns
        // becomes 0.
        VELMAR_ASSIGN_OR_RETURN(auto s, dial(ctx, addr, std::chrono::duration_cast<std::chrono::milliseconds>(timeout)));
        auto real = std::dynamic_pointer_cast<tolvan::stream::Stream>(s);
        // The layer takes the concrete Stream type. A null stream also fails the cast and ends
        // here.
        if (!real) return std::unexpected(base::Error::New("consistent: dial gave a stream of an unknown kind"));
        return real;
      });
  c->streams_ = std::make_unique<Coordinator::Impl>(*c);

  FSMConfig fc;
  fc.Catalog = k.Catalog;
  fc.DefaultTable = k.DefaultTable;
  fc.DataDir = k.DataDir;
  Coordinator* self = c.get();
  // This callback exists before Node::Open has returned and node_ is set, hence the null check.
  fc.OnHalt = [self](const base::Error& err) {
    if (self->node_) self->node_->Halt(err);
  };
  // Dereferences node_ unchecked, so the state machine may ask for the index only once node_ is
  // assigned.
  fc.EntryIndex = [self] { return self->node_->ApplyingIndex(); };
  c->fsm_ = std::make_unique<FSM>(std::move(fc));

  NodeConfig nc;
  nc.NodeID = k.NodeID;
  nc.Advertise = k.Advertise;
  nc.DataDir = k.DataDir;
  nc.FSM = c->fsm_->Raft();
  FSM* fsm = c->fsm_.get();
  // The index is ignored because FSM::Sync takes none. The raw pointer stays valid for the node's
  // lifetime: fsm_ is declared before node_, so it is destroyed after it.
  nc.Sync = [fsm](std::uint64_t) { return fsm->Sync(); };
  nc.Streams = c->streams_.get();
  nc.IOTimeout = k.Timeout;
  nc.Logger = k.Logger;
  auto node = Node::Open(std::move(nc));
  if (!node) {
    (void)c->layer_->Close();
    return std::unexpected(base::Error::Wrap("consistent: creating raft", node.error()));
  }
  c->node_ = std::move(*node);
  // Handed over before Start, so the state machine has the node's applied index before the node
  // runs.
  c->fsm_->SetSkipThrough(c->node_->AppliedIndex());

  // Bootstrapping sits between Open and Start: it needs the opened node to tell whether state
  // exists, and a first configuration has to be in place when the node starts.
  if (auto st = c->bootstrap(); !st) {
    (void)c->Close();
    return std::unexpected(st.error());
  }
  if (auto st = c->node_->Start(); !st) {
    (void)c->Close();
    return std::unexpected(base::Error::Wrap("consistent: creating raft", st.error()));
  }
  // On a restart the members come from the engine, not from cfg_.Peers, which may be out of date
  // by then. Failing to read the configuration is not fatal; members_ just stays empty.
  if (c->recordConfiguration_) {
    if (auto conf = c->node_->Configuration(); conf) {
      std::lock_guard l(c->mu_);
      for (const Server& s : *conf) c->members_[s.ID] = s.Address;
    }
  }
  return c;
}

base::Status Coordinator::bootstrap() {
  // Without the flag a node starts with no configuration of its own making and can be admitted
  // later by a leader's RegisterPeer.
  if (!cfg_.Bootstrap) return {};
  if (!node_->HasExistingState()) {
    std::vector<Server> servers;
    if (cfg_.Peers.empty()) {
      servers.push_back({cfg_.NodeID, cfg_.Advertise});
    } else {
      for (const RaftPeer& p : cfg_.Peers) servers.push_back({p.ID, p.Address});
    }
    // ErrCantBootstrap is tolerated: the configured servers are still recorded and startup goes
    // on.
    if (auto st = node_->Bootstrap(servers); !st && !base::Is(st.error(), ErrCantBootstrap))
      return std::unexpected(base::Error::Wrap("consistent: bootstrap", st.error()));
    std::lock_guard l(mu_);
    for (const Server& s : servers) members_[s.ID] = s.Address;
    log(base::LogLevel::kInfo, "consistent: bootstrapped raft cluster",
        {{"servers", std::to_string(servers.size())}, {"cluster_size", std::to_string(cfg_.ClusterSize)}});
    return {};
  }
  log(base::LogLevel::kInfo, "consistent: existing raft state found; skipping bootstrap", {});
  recordConfiguration_ = true;  // once the engine has loaded it (after Start)
  return {};
}

base::Status Coordinator::Apply(const Batch& b) {
  if (b.Empty()) return {};
  VELMAR_ASSIGN_OR_RETURN(std::string data, b.Encode());
  // Checked before proposing, so an oversized batch never enters the log.
  if (data.size() > kMaxEntryBytes)
    return std::unexpected(base::Errorf(
        "consistent: the transaction's batch is {} bytes, more than the {} bytes one consensus log entry can carry; "
        "split the transaction into smaller ones",
        data.size(), kMaxEntryBytes));
  if (!node_) return std::unexpected(ErrShutdown);
  // Two outcomes are unpacked here. A failed Propose returns at once with the node's error;
  // otherwise resp is the state machine's own verdict on the entry, which may itself be an error.
  VELMAR_ASSIGN_OR_RETURN(base::Status resp,
                          node_->Propose(std::as_bytes(std::span(data.data(), data.size())), cfg_.Timeout));
  return resp;
}

base::Status Coordinator::RegisterPeer(const std::string& id, const std::string& addr) {
  if (!node_) return std::unexpected(ErrShutdown);
  if (!node_->IsLeader()) return std::unexpected(ErrNotLeader);
  {
    // The engine's configuration, not what this node happened to record:
    // members admitted by an earlier leader count too.
    std::lock_guard l(mu_);
    // The lock covers only this check and the later bookkeeping. AddVoter may take up to
    // cfg_.Timeout, and holding mu_ across it would block Members for that long.
    VELMAR_ASSIGN_OR_RETURN(std::vector<Server> conf, node_->Configuration());
    bool spare = false;
    for (const Server& s : conf) {
      if (s.ID != id) continue;
      // A spare is already counted: promoting it is the admission that was
      // cut off, so it goes on to AddVoter past the size check.
      if (s.Voter) return {};
      spare = true;
    }
    // With ClusterSize 3 and a configuration of n1, n2 and spare n3, registering n3 continues to
    // AddVoter while n4 is refused, since 3 >= 3.
    if (!spare && cfg_.ClusterSize > 0 && conf.size() >= static_cast<size_t>(cfg_.ClusterSize))
      return std::unexpected(
          base::Errorf("consistent: cluster is full ({} members); refusing {}", cfg_.ClusterSize, id));
  }
  if (auto st = node_->AddVoter(id, addr, cfg_.Timeout); !st)
    return std::unexpected(base::Error::Wrap("consistent: adding voter " + id, st.error()));
  size_t count = 0;
  {
    std::lock_guard l(mu_);
    // Recorded only after AddVoter succeeded, so a failed admission leaves no trace in members_.
    members_[id] = addr;
    count = members_.size();
    // members_ can miss servers admitted by an earlier leader, so the larger count is logged: 1
    // recorded here and 3 in the engine gives 3.
    if (auto conf = node_->Configuration(); conf) count = std::max(count, conf->size());
  }
  log(base::LogLevel::kInfo, "consistent: added raft voter",
      {{"id", id}, {"addr", addr}, {"members", std::to_string(count)}, {"cluster_size", std::to_string(cfg_.ClusterSize)}});
  return {};
}

base::Status Coordinator::Close() {
  // Concurrent callers wait for the first one to finish, and later ones, the destructor included,
  // get the stored result. The node goes down before the layer it talks through. node_ is null
  // when Node::Open failed.
  std::call_once(closeOnce_, [this] {
    std::optional<base::Error> first;
    if (node_) {
      if (auto st = node_->Close(); !st) first = st.error();
    }
    if (layer_) {
      if (auto st = layer_->Close(); !st && !first) first = st.error();
    }
    if (first) closeResult_ = std::unexpected(*first);
  });
  return closeResult_;
}

std::shared_ptr<rovel::Rovel> Coordinator::HandleControlAs(const rovel::Rovel& request,
                                                           const std::function<bool(std::string_view)>& gate) {
  // The qualifier is needed: an unqualified name would find this member function itself. streams_
  // is passed as the ControlTarget through which the command reaches Leader, RegisterPeer and
  // Apply.
  return consistent::HandleControlAs(*streams_, request, gate);
}

base::Status Coordinator::ServeTransport(const base::ContextPtr& ctx,
                                         std::shared_ptr<tolvan::stream::StreamInterface> s, const std::string&) {
  auto real = std::dynamic_pointer_cast<tolvan::stream::Stream>(s);
  if (!real) return std::unexpected(base::Error::New("consistent: transport stream of an unknown kind"));
  VELMAR_ASSIGN_OR_RETURN(auto done, layer_->DeliverWait(std::move(real)));
  // The outcome of the wait is not reported: a closed connection and an ended ctx both return
  // success.
  done->Wait(ctx);
  return {};
}

bool Coordinator::IsLeader() { return node_ && node_->IsLeader(); }

std::pair<std::string, std::string> Coordinator::LeaderAddr() {
  if (!node_) return {};
  return node_->Leader();
}

std::map<std::string, std::string> Coordinator::Members() {
  std::lock_guard l(mu_);
  return members_;
}

rovel::dbrpc::ProposeFunc ProposeHook(Coordinator* c) {
  return [c](std::string_view table, const std::vector<rovel::dbrpc::WriteOp>& writes) -> base::Status {
    Batch b = NewBatch();
    const std::string t(table);
    for (const rovel::dbrpc::WriteOp& w : writes) {
      switch (w.Kind) {
        case rovel::dbrpc::WriteKind::NewRovel:
          // A write that carries its wire form passes it along with the text value; otherwise the
          // text stands alone.
          if (!w.Wire.empty()) {
            b.NewRovelWireIn(t, w.Key, w.Value, w.Wire);
          } else {
            b.NewRovelIn(t, w.Key, w.Value);
          }
          break;
        case rovel::dbrpc::WriteKind::DestroyRovel:
          b.DestroyRovelIn(t, w.Key);
          break;
        case rovel::dbrpc::WriteKind::SetAttribute:
          b.SetAttributeIn(t, w.Key, w.Name, w.Value);
          break;
        case rovel::dbrpc::WriteKind::DeleteAttribute:
          b.DeleteAttributeIn(t, w.Key, w.Name);
          break;
        default:
          // An unknown kind adds no operation, so a transaction made only of such writes ends as
          // an empty batch and succeeds without a log entry.
          break;
      }
    }
    if (b.Empty()) return {};
    return c->Apply(b);
  };
}

}  // namespace consistent
