#include "rovel/dbrpc/server/txn_ops.h"

#include "rovel/dbrpc/pool.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>

#include "base/memory_budget.h"
#include "base/typed_error.h"
#include "rovel/collections/wire/encode.h"
#include "base/format.h"
#include "rovel/db/constraint_refs.h"
#include "rovel/db/names.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/old_text_encoder.h"
#include "rovel/db/txn.h"
#include "rovel/dbrpc/authz.h"
#include "rovel/dbrpc/client/catalog_ops.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/pool.h"
#include "rovel/dbrpc/client/wire_writes.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::dbrpc {

namespace {

constexpr std::string_view kNoSuchTxn = "no such transaction";
constexpr std::string_view kIdemAttr = "IdemAt";

std::string done(uint64_t id) { return resp(id, kStatusOK); }
std::string badRequest(uint64_t id) { return resp(id, kStatusBadRequest); }
std::string notFound(uint64_t id) { return resp(id, kStatusNotFound); }
std::string textReply(uint64_t id, std::string_view text) {
  std::string f = resp(id, kStatusOK);
  putStr(f, text);
  return f;
}

// The reply of a table transaction's commit.
std::string commitReply(uint64_t id, const base::Status& st) {
  if (st) return done(id);
  if (const auto* c = base::As<db::ConflictError>(st.error())) {
    std::string f = resp(id, kStatusConflict);
    for (const auto& k : c->Keys) putStr(f, k);
    return f;
  }
  return respErr(id, refusalMsg(st.error()));
}

// Stages one old-syntax record; the refusal text when it cannot be staged.
// Each level of nesting takes at least one byte, so a shorter text cannot nest
// deeper than the record format allows; a longer one is parsed and checked here
// rather than refused only at commit.
constexpr size_t kUncheckedTextMax = 1000;

// An old-syntax record parsed for staging: its tree, or else the refusal text.
struct parsedOld {
  ast::RovelPtr tree;
  std::string refusal;
};

parsedOld parseOld(std::string_view key, std::string_view text) {
  if (text.size() <= kUncheckedTextMax) {
    if (auto rec = parser::ParseOldRovel(text)) return {std::move(*rec), {}};
  }
  auto rec = rovel::ParseOld(text);
  if (!rec) return {nullptr, rec.error().message()};
  auto tree = (*rec)->AST();
  if (auto st = wire::CheckDepth(tree.get()); !st)
    return {nullptr, refusalMsg(base::Error::Wrap("NewRovel " + std::string(key), st.error()))};
  return {std::move(tree), {}};
}

std::optional<std::string> stageOld(db::Txn& tx, std::string_view key, std::string_view text) {
  parsedOld p = parseOld(key, text);
  if (!p.tree) return std::move(p.refusal);
  tx.NewRovel(key, std::move(p.tree));
  return std::nullopt;
}

// What staging holds, estimated from what a request carries so that it is
// charged before anything is built (measured with records of 4 to 40
// attributes, 50 bytes to 1 KiB: about 450 bytes a staged key, 80 a tree
// node, a byte a byte of text; the figures below stay above them).
constexpr int64_t kStagedPerWrite = 512;
constexpr int64_t kStagedPerNode = 96;
// Reserved from the budget at a time: thousands of transactions may be open,
// each with a write or two. A transaction is bounded by the budget alone, not
// by one query's share: it is many requests, and a user who lowers what one
// query may hold does not mean to cap transactions.
constexpr int64_t kStagedChunk = int64_t{16} << 10;
constexpr std::string_view kStagedWhat = "a transaction's staged writes";

// A bound on the tree nodes that old-syntax text parses to: one per token,
// a quoted string being one token however long.
int64_t textTokens(std::string_view text) {
  int64_t n = 0;
  for (size_t i = 0; i < text.size();) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (ch == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      ++n;
    } else if (std::isalnum(ch) || ch == '_' || ch == '.' || ch >= 0x80) {
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' ||
                                 text[i] == '.' || static_cast<unsigned char>(text[i]) >= 0x80))
        ++i;
      ++n;
    } else {
      n += std::isspace(ch) ? 0 : 1;
      ++i;
    }
  }
  return n;
}

// One write of a key and text parsed into a tree.
int64_t stagedTextCost(std::string_view key, std::string_view text) {
  return kStagedPerWrite + static_cast<int64_t>(key.size() + text.size()) + kStagedPerNode * textTokens(text);
}

// One write of a key and encoded bytes, held with their compressed copy.
int64_t stagedBytesCost(std::string_view key, size_t bytes) {
  return kStagedPerWrite + static_cast<int64_t>(key.size() + 2 * bytes);
}

// The nodes of a tree, counted without recursion.
int64_t treeNodes(const ast::Node* root) {
  int64_t n = 0;
  std::vector<const ast::Node*> stack{root};
  while (!stack.empty()) {
    const ast::Node* node = stack.back();
    stack.pop_back();
    if (node == nullptr) continue;
    ++n;
    ast::ForEachChild(*node, [&](const ast::Node* c) { stack.push_back(c); });
  }
  return n;
}

}  // namespace

std::string idemMarkerKey(std::string_view token) {
  std::string k(1, '\0');
  k += "idem:";
  k += token;
  return k;
}

int64_t nowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void MapCatalog::Add(std::string name, std::shared_ptr<db::DB> d) {
  std::lock_guard l(mu_);
  tables_[std::move(name)] = std::make_shared<DBTable>(std::move(d));
}

void MapCatalog::Remove(std::string_view name) {
  std::lock_guard l(mu_);
  if (auto it = tables_.find(name); it != tables_.end()) tables_.erase(it);
}

std::shared_ptr<CatalogTable> MapCatalog::Table(std::string_view name) {
  std::lock_guard l(mu_);
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : it->second;
}

std::vector<std::string> MapCatalog::Tables() {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [n, t] : tables_) out.push_back(n);
  return out;
}

std::shared_ptr<CatalogTable> MapCatalog::ViewBacking(std::string_view name) {
  std::lock_guard l(mu_);
  auto it = views_.find(name);
  return it == views_.end() ? nullptr : it->second.backing;
}

base::Status MapCatalog::CreateTable(std::string_view name) { return CreateTableInMemory(name); }

base::Status MapCatalog::CreateTableInMemory(std::string_view name) {
  if (!db::validName(name)) return std::unexpected(base::Errorf("catalog: invalid table name {}", base::Quote(name)));
  std::lock_guard l(mu_);
  if (tables_.contains(name)) return {};
  if (views_.contains(name))
    return std::unexpected(base::Errorf("catalog: {} already exists as a materialized view", base::Quote(name)));
  auto d = db::DB::OpenConfig(db::TableConfig{});
  if (!d)
    return std::unexpected(base::Error::Wrap(fmt::format("catalog: creating table {}", base::Quote(name)), d.error()));
  tables_.emplace(std::string(name), std::make_shared<DBTable>(std::move(*d)));
  return {};
}

base::Status MapCatalog::ConvertTableToMemory(std::string_view name) {
  std::lock_guard l(mu_);
  if (!tables_.contains(name)) return std::unexpected(base::Errorf("catalog: no such table {}", base::Quote(name)));
  return {};  // every table here is in memory already
}

base::Status MapCatalog::DropTable(std::string_view name) {
  std::shared_ptr<DBTable> t;
  {
    std::lock_guard l(mu_);
    auto it = tables_.find(name);
    if (it == tables_.end()) return std::unexpected(base::Errorf("catalog: no such table {}", base::Quote(name)));
    t = std::move(it->second);
    tables_.erase(it);
  }
  return t->db->Drop();
}

base::Status MapCatalog::CreateArchiveTable(std::string_view name, const ArchiveConfig&) {
  if (!db::validName(name))
    return std::unexpected(base::Errorf("catalog: invalid archive name {}", base::Quote(name)));
  {
    std::lock_guard l(mu_);
    if (tables_.contains(name))
      return std::unexpected(base::Errorf("catalog: {} already exists as a mutable table", base::Quote(name)));
  }
  return std::unexpected(base::Error::New("catalog: archive tables require a persistent catalog"));
}

base::Status MapCatalog::CreateView(std::string_view name, const ViewSpec& spec) {
  if (!db::validName(name)) return std::unexpected(base::Errorf("catalog: invalid view name {}", base::Quote(name)));
  std::lock_guard l(mu_);
  if (views_.contains(name)) return std::unexpected(base::Errorf("catalog: view {} already exists", base::Quote(name)));
  if (tables_.contains(name))
    return std::unexpected(base::Errorf("catalog: {} already exists as a table", base::Quote(name)));
  if (!tables_.contains(spec.BaseTable))
    return std::unexpected(base::Errorf("catalog: view base table {} does not exist", base::Quote(spec.BaseTable)));
  auto d = db::DB::OpenConfig(db::TableConfig{});
  if (!d)
    return std::unexpected(
        base::Error::Wrap(fmt::format("catalog: creating view backing for {}", base::Quote(name)), d.error()));
  views_.emplace(std::string(name), view{spec, std::make_shared<DBTable>(std::move(*d))});
  return {};
}

base::Status MapCatalog::DropView(std::string_view name) {
  std::shared_ptr<DBTable> backing;
  {
    std::lock_guard l(mu_);
    auto it = views_.find(name);
    if (it == views_.end()) return std::unexpected(base::Errorf("catalog: no such view {}", base::Quote(name)));
    backing = std::move(it->second.backing);
    views_.erase(it);
  }
  return backing->db->Drop();
}

std::vector<std::string> MapCatalog::Views() {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [n, v] : views_) out.push_back(n);
  return out;
}

base::Status MapCatalog::CreateExporter(const ExporterDef& def) {
  if (!db::validName(def.Name)) return std::unexpected(base::Errorf("invalid exporter name {}", base::Quote(def.Name)));
  if (def.Kind.empty()) return std::unexpected(base::Errorf("exporter {}: kind must be set", base::Quote(def.Name)));
  std::lock_guard l(mu_);
  if (exporters_.contains(def.Name))
    return std::unexpected(base::Errorf("exporter {} already exists", base::Quote(def.Name)));
  exporters_.emplace(def.Name, exporter{def, std::nullopt});
  return {};
}

base::Status MapCatalog::DropExporter(std::string_view name) {
  std::lock_guard l(mu_);
  if (auto it = exporters_.find(name); it != exporters_.end()) exporters_.erase(it);
  return {};
}

std::optional<ExporterDef> MapCatalog::Exporter(std::string_view name) {
  std::lock_guard l(mu_);
  auto it = exporters_.find(name);
  if (it == exporters_.end()) return std::nullopt;
  return it->second.def;
}

std::vector<ExporterDef> MapCatalog::Exporters() {
  std::lock_guard l(mu_);
  std::vector<ExporterDef> out;
  for (const auto& [n, e] : exporters_) out.push_back(e.def);
  return out;
}

base::Result<std::optional<std::string>> MapCatalog::LoadExporterState(std::string_view name) {
  std::lock_guard l(mu_);
  auto it = exporters_.find(name);
  if (it == exporters_.end()) return std::unexpected(base::Errorf("exporter {} does not exist", base::Quote(name)));
  return it->second.state;
}

base::Status MapCatalog::SaveExporterState(std::string_view name, std::string_view state) {
  std::lock_guard l(mu_);
  auto it = exporters_.find(name);
  if (it == exporters_.end()) return std::unexpected(base::Errorf("exporter {} does not exist", base::Quote(name)));
  it->second.state = std::string(state);
  return {};
}

struct TxnOps::serverTxn {
  std::shared_ptr<db::DB> db;  // keeps the table open while the transaction lives
  std::unique_ptr<db::Txn> tx;
  std::mutex mu;  // held by a request working inside the transaction and by whoever ends it
  std::string table;
  bool wrote = false;  // guarded by mu
  bool ended = false;  // guarded by mu: taken and ended, later requests find none
  std::vector<WriteOp> batch;  // guarded by mu: the accepted writes, kept while a propose hook is set
  uint64_t conn = 0;
  std::atomic<int64_t> lastTouch{0};
  // What the open transaction and its staged writes hold (charged), and what
  // is reserved for them from the server's budget (staged, whole chunks),
  // guarded by mu; returned when the transaction is dropped, which frees them.
  base::MemoryGrant staged;
  int64_t charged = 0;

  // Ends the transaction under its lock without applying anything.
  void abort() {
    std::lock_guard l(mu);
    ended = true;
    tx->Abort();
  }
};

TxnOps::TxnOps(std::shared_ptr<Catalog> cat) : budget(&base::MemoryBudget::Server()), cat_(std::move(cat)) {}

TxnOps::~TxnOps() {
  std::vector<std::shared_ptr<reaper>> rs;
  {
    std::lock_guard l(reapMu_);
    rs.swap(reapers_);
  }
  for (auto& r : rs) {
    {
      std::lock_guard l(r->mu);
      r->stop = true;
    }
    r->cv.notify_all();
    if (r->th.joinable()) r->th.join();
  }
}

std::shared_ptr<db::DB> TxnOps::tableDB(std::string_view name) {
  auto t = std::dynamic_pointer_cast<DBTable>(cat_->Table(name));
  return t ? t->db : nullptr;
}

std::shared_ptr<TxnOps::serverTxn> TxnOps::loadTxn(uint64_t id, uint64_t conn) {
  std::lock_guard l(txnsMu_);
  auto it = txns_.find(id);
  if (it == txns_.end() || it->second->conn != conn) return nullptr;
  return it->second;
}

std::shared_ptr<TxnOps::serverTxn> TxnOps::take(uint64_t id, uint64_t conn) {
  std::lock_guard l(txnsMu_);
  auto it = txns_.find(id);
  if (it == txns_.end() || (conn != 0 && it->second->conn != conn)) return nullptr;
  auto t = std::move(it->second);
  txns_.erase(it);
  return t;
}

std::shared_ptr<TxnOps::serverTxn> TxnOps::takeEnding(uint64_t id, uint64_t conn) {
  auto t = take(id, conn);
  if (t) removeTxn(conn, id);
  return t;
}

void TxnOps::addTxn(uint64_t conn, uint64_t id) {
  std::lock_guard l(tmu_);
  connTxns_[conn].insert(id);
}

void TxnOps::removeTxn(uint64_t conn, uint64_t id) {
  std::lock_guard l(tmu_);
  auto it = connTxns_.find(conn);
  if (it == connTxns_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) connTxns_.erase(it);
}

size_t TxnOps::OpenTxns() {
  std::lock_guard l(txnsMu_);
  return txns_.size();
}

std::optional<std::string> TxnOps::txnTable(uint64_t id) {
  std::lock_guard l(txnsMu_);
  auto it = txns_.find(id);
  if (it == txns_.end()) return std::nullopt;
  return it->second->table;
}

void TxnOps::connEnded(uint64_t conn) {
  std::set<uint64_t> ids;
  {
    std::lock_guard l(tmu_);
    if (auto it = connTxns_.find(conn); it != connTxns_.end()) {
      ids.swap(it->second);
      connTxns_.erase(it);
    }
  }
  for (uint64_t id : ids)
    if (auto t = take(id, 0)) t->abort();
}

int TxnOps::reapIdleTxns(std::chrono::nanoseconds idle) {
  const int64_t cutoff = clock() - idle.count();
  std::vector<uint64_t> idleIDs;
  {
    std::lock_guard l(txnsMu_);
    for (const auto& [id, t] : txns_)
      if (t->lastTouch.load() <= cutoff) idleIDs.push_back(id);
  }
  int n = 0;
  for (uint64_t id : idleIDs) {
    std::shared_ptr<serverTxn> t;
    {
      std::lock_guard l(txnsMu_);
      auto it = txns_.find(id);
      if (it == txns_.end()) continue;
      // Never waits on the transaction's lock: a busy one is tried next tick.
      std::unique_lock tl(it->second->mu, std::try_to_lock);
      if (!tl.owns_lock()) continue;
      // A request that found it touches it before taking the lock.
      if (it->second->lastTouch.load() > cutoff) continue;
      t = std::move(it->second);
      txns_.erase(it);
      t->ended = true;
      t->tx->Abort();
    }
    removeTxn(t->conn, id);
    ++n;
  }
  return n;
}

std::function<void()> TxnOps::startTicker(std::chrono::nanoseconds interval, std::function<void()> tick) {
  auto r = std::make_shared<reaper>();
  r->th = std::thread([r, interval, tick = std::move(tick)] {
    std::unique_lock l(r->mu);
    while (!r->cv.wait_for(l, interval, [&] { return r->stop; })) {
      l.unlock();
      tick();
      l.lock();
    }
  });
  {
    std::lock_guard l(reapMu_);
    reapers_.push_back(r);
  }
  return [r] {
    {
      std::lock_guard l(r->mu);
      r->stop = true;
    }
    r->cv.notify_all();
  };
}

std::function<void()> TxnOps::StartTxnReaper(std::chrono::nanoseconds interval, std::chrono::nanoseconds idle) {
  return startTicker(interval, [this, idle] { (void)reapIdleTxns(idle); });
}

std::function<void()> TxnOps::StartIdemReaper(std::chrono::nanoseconds interval, std::chrono::nanoseconds maxAge) {
  return startTicker(interval, [this, maxAge] { (void)reapIdemMarkers(maxAge); });
}

int TxnOps::reapIdemMarkers(std::chrono::nanoseconds maxAge) {
  const int64_t cutoff = (clock() - maxAge.count()) / 1'000'000'000;
  const std::string prefix = idemMarkerKey("");
  int removed = 0;
  for (const auto& name : cat_->Tables()) {
    auto d = tableDB(name);
    if (!d) continue;
    std::vector<std::string> old;
    d->store().ForEachSystemAd([&](std::string key, ast::RovelPtr ad) {
      if (!key.starts_with(prefix)) return true;
      auto at = rovel::Rovel::FromAST(std::move(ad))->EvaluateAttrInt(kIdemAttr);
      if (!at || *at <= cutoff) old.push_back(std::move(key));
      return true;
    });
    for (const auto& key : old) {
      auto tx = d->Begin();
      tx->DestroyRovel(key);
      if (tx->Commit()) ++removed;
    }
  }
  return removed;
}

std::string TxnOps::withTxn(Request& r, const std::function<std::string(serverTxn&)>& fn) {
  const uint64_t id = r.payload.u64();
  if (r.payload.failed()) return badRequest(r.id);
  auto t = loadTxn(id, r.conn);
  if (!t) return respErr(r.id, kNoSuchTxn);
  t->lastTouch.store(clock());
  std::lock_guard l(t->mu);
  // Taken by a commit, an abort or the reaper while this request waited.
  if (t->ended) return respErr(r.id, kNoSuchTxn);
  return fn(*t);
}

bool TxnOps::withTxnStream(const Request& r, uint64_t txnID, const FrameWriter& w,
                           const std::function<void(db::Txn& tx, const std::string& table)>& body) {
  auto t = loadTxn(txnID, r.conn);
  if (!t) {
    w(respErr(r.id, kNoSuchTxn));
    return false;
  }
  t->lastTouch.store(clock());
  std::lock_guard l(t->mu);
  if (t->ended) {
    w(respErr(r.id, kNoSuchTxn));
    return false;
  }
  body(*t->tx, t->table);
  return true;
}

void TxnOps::streamed(Request& r, const FrameWriter& w) {
  switch (static_cast<op>(r.code)) {
    case op::TxnQuery: return streamTxnRead(r, w, false);
    case op::TxnQueryKeys: return streamTxnRead(r, w, true);
    default: return Operations::streamed(r, w);
  }
}

void TxnOps::setProposeHook(ProposeFunc hook, bool wire) {
  propose_ = std::move(hook);
  proposeWire_ = wire && propose_;
}

void TxnOps::recordWrite(serverTxn& t, WriteOp w) {
  if (propose_) t.batch.push_back(std::move(w));
}

std::optional<std::string> TxnOps::chargeStaged(serverTxn& t, int64_t held) {
  const int64_t need = t.charged + held - t.staged.Bytes();
  if (need > 0)
    if (auto st = t.staged.Grow((need + kStagedChunk - 1) / kStagedChunk * kStagedChunk, kStagedWhat); !st)
      return st.error().message();
  t.charged += held;
  return std::nullopt;
}

std::optional<std::string> TxnOps::bufferWireAd(serverTxn& t, std::string_view key, ast::RovelPtr ad,
                                                std::string_view bytes) {
  std::string text;
  if (propose_) {
    // The replicated form carries the old text too; a record that cannot be
    // written so is refused rather than replicated without it.
    auto old = rovel::MarshalOldWithPrivate(*rovel::Rovel::FromAST(ad));
    if (!old) return fmt::format("NewRovel {}: {}", key, old.error().message());
    text = std::move(*old);
  }
  t.tx->NewRovel(key, std::move(ad));
  t.wrote = true;
  // Without a hook nothing is replicated: no copy of the bytes.
  if (propose_) recordWrite(t, WriteOp{WriteKind::NewRovel, std::string(key), {}, std::move(text), std::string(bytes)});
  return std::nullopt;
}

std::string TxnOps::proposeCommit(uint64_t reqID, serverTxn& t) {
  t.tx->Abort();
  std::vector<WriteOp> batch;
  batch.swap(t.batch);
  if (auto st = propose_(t.table, batch); !st) return respErr(reqID, st.error().message());
  return done(reqID);
}

std::string TxnOps::begin(Request& r) {
  std::string name = r.payload.str();
  if (r.payload.failed()) return badRequest(r.id);
  auto d = tableDB(name);
  if (!d) return respErr(r.id, "no such table: " + name);
  const uint64_t id = nextID_.fetch_add(1) + 1;
  // An open transaction holds memory before it writes: charged too, so that
  // Begins without end cannot take the server's memory.
  auto grant = budget->Reserve(kStagedChunk, kStagedWhat);
  if (!grant) return respErr(r.id, grant.error().message());
  auto t = std::make_shared<serverTxn>();
  t->staged = std::move(*grant);
  t->charged = kStagedPerWrite;
  t->db = d;
  t->tx = r.includePrivate ? d->Begin() : d->BeginRedacted();
  t->table = std::move(name);
  t->conn = r.conn;
  t->lastTouch.store(clock());
  {
    std::lock_guard l(txnsMu_);
    txns_.emplace(id, std::move(t));
  }
  addTxn(r.conn, id);
  std::string f = resp(r.id, kStatusOK);
  putU64(f, id);
  return f;
}

std::string TxnOps::commit(Request& r) {
  const uint64_t id = r.payload.u64();
  if (r.payload.failed()) return badRequest(r.id);
  auto t = takeEnding(id, r.conn);
  if (!t) return respErr(r.id, kNoSuchTxn);
  std::unique_ptr<db::Txn> spent;
  int64_t held = 0;
  std::string rep = [&] {
    std::lock_guard l(t->mu);
    t->ended = true;
    if (t->wrote && r.tableWritable && *r.tableWritable && !(*r.tableWritable)(t->table)) {
      t->tx->Abort();
      return respTableReadOnly(r.id, t->table, "Commit");
    }
    if (propose_) return proposeCommit(r.id, *t);
    std::string out = commitReply(r.id, t->tx->Commit());
    spent = std::move(t->tx);
    held = t->charged;
    return out;
  }();
  releaseSpent(std::move(spent), held);
  return rep;
}

// The records a large transaction buffered take long to free: that is done on
// a task of its own, so that the reply is not held back by it. A small one is
// freed here, which costs less than waking a worker for it. A spent
// transaction no longer reaches its table. The task empties the box, so it
// frees the transaction whoever drops the last copy of the task; when no task
// starts, this thread does.
void TxnOps::releaseSpent(std::unique_ptr<db::Txn> spent, int64_t held) {
  if (!spent) return;
  if (held <= kStagedChunk) return;
  auto box = std::make_shared<std::unique_ptr<db::Txn>>(std::move(spent));
  (void)runTask([box] { box->reset(); });
}

std::string TxnOps::commitIdempotent(Request& r) {
  const uint64_t id = r.payload.u64();
  std::string token = r.payload.str();
  if (r.payload.failed()) return badRequest(r.id);
  auto t = takeEnding(id, r.conn);
  if (!t) return respErr(r.id, kNoSuchTxn);
  std::unique_ptr<db::Txn> spent;
  int64_t held = 0;
  std::string rep = [&] {
    std::lock_guard l(t->mu);
    t->ended = true;
    if (propose_) return proposeCommit(r.id, *t);
    auto d = tableDB(t->table);
    if (!d) {
      t->tx->Abort();
      return respErr(r.id, "no such table: " + t->table);
    }
    const std::string key = idemMarkerKey(token);
    // One token's commits on one server run one at a time from the marker
    // look-up to the commit, so a racing duplicate finds the marker.
    std::lock_guard idem(idemMu_[std::hash<std::string>{}(t->table + '\0' + token) % kIdemStripes]);
    {
      auto look = d->Begin();
      const bool seen = look->LookupRovel(key).has_value();
      look->Abort();
      if (seen) {
        t->tx->Abort();
        return done(r.id);
      }
    }
    const int64_t secs = clock() / 1'000'000'000;
    auto marker = rovel::ParseOld(std::string(kIdemAttr) + " = " + std::to_string(secs));
    if (!marker) return respErr(r.id, marker.error().message());
    t->tx->NewRovel(key, (*marker)->AST());
    auto st = t->tx->Commit();
    spent = std::move(t->tx);
    held = t->charged;
    if (!st) {
      if (const auto* c = base::As<db::ConflictError>(st.error())) {
        for (const auto& k : c->Keys)
          if (k == key) return done(r.id);  // another commit of this token won
      }
    }
    if (st && afterIdempotentCommit) afterIdempotentCommit();
    return commitReply(r.id, st);
  }();
  releaseSpent(std::move(spent), held);
  return rep;
}

std::string TxnOps::abort(Request& r) {
  const uint64_t id = r.payload.u64();
  if (r.payload.failed()) return badRequest(r.id);
  if (auto t = takeEnding(id, r.conn)) t->abort();
  return done(r.id);
}

std::string TxnOps::deleteWhere(Request& r) {
  std::string name = r.payload.str();
  std::string constraint = r.payload.str();
  if (r.payload.failed()) return badRequest(r.id);
  if (!r.includePrivate) {
    // Which records go would tell a private value; the refusal is this
    // family's shorter text, not the read gate's.
    const auto ref = db::PrivateConstraintRef(constraint);
    if (!ref.Name.empty()) return respErr(r.id, "cannot reference private attribute " + ref.Name + " in a constraint");
    if (ref.Dynamic) return respErr(r.id, "cannot use a dynamic attribute reference in a constraint");
  }
  auto d = tableDB(name);
  if (!d) return respErr(r.id, "no such table: " + name);
  auto n = r.includePrivate ? d->DeleteWhere(constraint) : d->DeleteWhereRedacted(constraint);
  if (!n) return respErr(r.id, n.error().message());
  std::string f = resp(r.id, kStatusOK);
  putU32(f, static_cast<uint32_t>(*n));
  return f;
}

// The records of an insert batch, read and parsed before the transaction's
// lock is taken, so that batches in flight together parse at once. bad: the
// count is negative or the payload ends before items.size() of them.
// A record the store's fast encoder reads whole is encoded here instead, into
// the bytes the tree would have been encoded to at commit, and compressed as
// the commit would store it; the others are parsed into trees as before,
// which also words every refusal.
struct TxnOps::oldBatch {
  struct item {
    std::string_view key, text;
    parsedOld parsed;  // refusal holds the system-key refusal too
    std::optional<std::string> encoded;
    std::string packed;  // encoded, compressed by packedBy
    const collections::Codec* packedBy = nullptr;
  };
  bool bad = false;
  std::vector<item> items;

  // enc: the encoder of the transaction's table, or null.
  static oldBatch read(reader& p, collections::OldTextEncoder* enc);
};

TxnOps::oldBatch TxnOps::oldBatch::read(reader& p, collections::OldTextEncoder* enc) {
  oldBatch b;
  const int32_t count = p.i32();
  if (p.failed() || count < 0) {
    b.bad = true;
    return b;
  }
  // The count is a claim: records are read one by one and nothing is sized by it.
  for (int32_t i = 0; i < count; ++i) {
    std::string_view key = p.strView();
    std::string_view text = p.strView();
    if (p.failed()) {
      b.bad = true;
      break;
    }
    std::string refusal = systemKeyRefusal(op::NewRovel, key);
    if (!refusal.empty()) {
      b.items.push_back({key, text, parsedOld{nullptr, std::move(refusal)}, std::nullopt, {}, nullptr});
      continue;
    }
    // A longer text is staged as its record's canonical tree (parseOld), in
    // an order the encoder does not write.
    std::string bytes;
    if (enc != nullptr && text.size() <= kUncheckedTextMax && enc->Encode(text, bytes)) {
      std::string packed;
      const collections::Codec* by = enc->Pack(bytes, packed);
      b.items.push_back({key, text, {}, std::move(bytes), std::move(packed), by});
    } else {
      b.items.push_back({key, text, parseOld(key, text), std::nullopt, {}, nullptr});
    }
  }
  return b;
}

std::string TxnOps::newRovelBatch(Request& r, serverTxn& t, oldBatch& b) {
  int64_t held = 0;
  for (const oldBatch::item& it : b.items)
    held += it.encoded ? stagedBytesCost(it.key, it.encoded->size() + it.text.size()) : stagedTextCost(it.key, it.text);
  if (auto refusal = chargeStaged(t, held)) return respErr(r.id, *refusal);
  std::vector<std::pair<uint32_t, std::string>> rejects;
  for (size_t i = 0; i < b.items.size(); ++i) {
    oldBatch::item& it = b.items[i];
    if (it.encoded) {
      t.tx->NewRovelEncodedBytes(it.key, std::move(*it.encoded), it.text, std::move(it.packed), it.packedBy);
    } else if (!it.parsed.tree) {
      rejects.emplace_back(static_cast<uint32_t>(i), std::move(it.parsed.refusal));
      continue;
    } else {
      t.tx->NewRovel(it.key, std::move(it.parsed.tree));
    }
    t.wrote = true;
    recordWrite(t, WriteOp{WriteKind::NewRovel, std::string(it.key), {}, std::string(it.text), {}});
  }
  // A cut payload still stages the records before the cut, as it always did.
  if (b.bad) return badRequest(r.id);
  std::string f = resp(r.id, kStatusOK);
  putU32(f, static_cast<uint32_t>(rejects.size()));
  for (const auto& [i, why] : rejects) {
    putU32(f, i);
    putStr(f, why);
  }
  return f;
}

std::string TxnOps::handle(Request& r) {
  const uint64_t rid = r.id;
  switch (r.code) {
    case 1: return begin(r);
    case 2: return commit(r);
    case 3: return abort(r);
    case 34: return deleteWhere(r);
    case 36: return commitIdempotent(r);
    case 4:
      return withTxn(r, [&](serverTxn& t) {
        std::string_view key = r.payload.strView();
        std::string_view text = r.payload.strView();
        if (r.payload.failed()) return badRequest(rid);
        if (auto refusal = systemKeyRefusal(op::NewRovel, key); !refusal.empty()) return respErr(rid, refusal);
        if (auto refusal = chargeStaged(t, stagedTextCost(key, text))) return respErr(rid, *refusal);
        if (auto refusal = stageOld(*t.tx, key, text)) return respErr(rid, *refusal);
        t.wrote = true;
        recordWrite(t, WriteOp{WriteKind::NewRovel, std::string(key), {}, std::string(text), {}});
        return done(rid);
      });
    case 5:
      return withTxn(r, [&](serverTxn& t) {
        std::string_view key = r.payload.strView();
        if (r.payload.failed()) return badRequest(rid);
        if (auto refusal = systemKeyRefusal(op::DestroyRovel, key); !refusal.empty()) return respErr(rid, refusal);
        if (auto refusal = chargeStaged(t, kStagedPerWrite + static_cast<int64_t>(key.size()))) return respErr(rid, *refusal);
        t.wrote = true;
        t.tx->DestroyRovel(key);
        recordWrite(t, WriteOp{WriteKind::DestroyRovel, std::string(key), {}, {}, {}});
        return done(rid);
      });
    case 6:
      return withTxn(r, [&](serverTxn& t) {
        std::string_view key = r.payload.strView();
        std::string_view name = r.payload.strView();
        std::string_view expr = r.payload.strView();
        if (r.payload.failed()) return badRequest(rid);
        if (auto refusal = systemKeyRefusal(op::SetAttribute, key); !refusal.empty()) return respErr(rid, refusal);
        if (auto refusal = chargeStaged(t, stagedTextCost(key, expr) + static_cast<int64_t>(name.size()))) return respErr(rid, *refusal);
        t.wrote = true;
        if (auto st = t.tx->SetAttribute(key, name, expr); !st) return respErr(rid, refusalMsg(st.error()));
        recordWrite(t, WriteOp{WriteKind::SetAttribute, std::string(key), std::string(name), std::string(expr), {}});
        return done(rid);
      });
    case 7:
      return withTxn(r, [&](serverTxn& t) {
        std::string_view key = r.payload.strView();
        std::string_view name = r.payload.strView();
        if (r.payload.failed()) return badRequest(rid);
        if (auto refusal = systemKeyRefusal(op::DeleteAttribute, key); !refusal.empty())
          return respErr(rid, refusal);
        if (auto refusal = chargeStaged(t, kStagedPerWrite + static_cast<int64_t>(key.size() + name.size()))) return respErr(rid, *refusal);
        t.wrote = true;
        t.tx->DeleteAttribute(key, name);
        recordWrite(t, WriteOp{WriteKind::DeleteAttribute, std::string(key), std::string(name), {}, {}});
        return done(rid);
      });
    case 8:
      return withTxn(r, [&](serverTxn& t) {
        std::string_view key = r.payload.strView();
        if (r.payload.failed()) return badRequest(rid);
        // The stored bytes written as text where they can be; the record
        // tree otherwise (and for every refusal, whose message it words).
        if (auto text = t.tx->LookupRovelOldText(key, r.includePrivate)) return textReply(rid, *text);
        auto got = t.tx->LookupRovel(key);
        if (!got || !*got) return notFound(rid);
        auto rec = rovel::Rovel::FromAST(*got);
        auto text = r.includePrivate ? rovel::MarshalOldWithPrivate(*rec) : rovel::MarshalOld(*rec);
        if (!text) return respErr(rid, text.error().message());
        return textReply(rid, *text);
      });
    case 9:
      return withTxn(r, [&](serverTxn& t) {
        std::string_view key = r.payload.strView();
        std::string_view name = r.payload.strView();
        if (r.payload.failed()) return badRequest(rid);
        // A reader without private access sees no private attribute, by name either.
        if (!r.includePrivate && rovel::IsPrivateAttribute(name)) return notFound(rid);
        auto v = t.tx->LookupAttr(key, name);
        if (!v) return notFound(rid);
        return textReply(rid, *v);
      });
    case 44: {
      reader rest = r.payload;
      const uint64_t id = rest.u64();
      // The table is the transaction's for its whole life, so its encoder is
      // made without the transaction's lock; a transaction gone meanwhile is
      // answered by withTxn as before.
      std::optional<collections::OldTextEncoder> enc;
      if (!rest.failed()) {
        if (auto found = loadTxn(id, r.conn)) enc.emplace(found->db->store());
      }
      oldBatch b = oldBatch::read(rest, enc ? &*enc : nullptr);
      return withTxn(r, [&](serverTxn& t) { return newRovelBatch(r, t, b); });
    }
    case 96:
    case 97:
      // A text-only hook cannot carry every value of a wire-form record.
      if (propose_ && !proposeWire_) return respErr(rid, kWireWritesRefusal);
      {
        // Decoded before the transaction's lock is taken (from after the id
        // that withTxn reads), so that batches in flight together decode on
        // their own tasks at once; only the buffering is serialised.
        reader rest = r.payload;
        (void)rest.u64();
        WireItems items = readWireItems(rest, r.code == 97);
        return withTxn(r, [&](serverTxn& t) {
          int64_t held = 0;
          for (const WireItem& it : items.items)
            held += stagedBytesCost(it.key, it.bytes.size()) + kStagedPerNode * treeNodes(it.ad.get());
          if (auto refusal = chargeStaged(t, held)) return respErr(rid, *refusal);
          const WireAdSink buffer = [&](std::string_view key, ast::RovelPtr ad, std::string_view bytes) {
            return bufferWireAd(t, key, std::move(ad), bytes);
          };
          return applyWireItems(rid, items, r.code == 97, buffer);
        });
      }
    default:
      if (auto rep = handleCatalogOp(*cat_, r)) return std::move(*rep);
      return Operations::handle(r);
  }
}

}  // namespace rovel::dbrpc
