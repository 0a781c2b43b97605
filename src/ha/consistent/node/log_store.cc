/*
 * Turns typed write requests into LMDB transactions and reads the result back. The queued methods
 * build an Op and pass it to Enqueue; WriterLoop drains the queue, runs the prepare hooks, hands
 * the remaining ops to Commit as one transaction and then calls the done callbacks with the
 * outcome. The blocking setters take the same path through Sync, which waits for its own callback.
 * Two tables are used: meta holds a few named records, log maps an index to one encoded entry. mu_
 * guards the queue and the two flags; env_ is used without it, so it has to be complete before the
 * writer starts.
 */
#include "ha/consistent/node/log_store.h"

#include <cstring>

#include <lmdb.h>

#include "base/bytes.h"

namespace consistent {
namespace {

constexpr std::string_view kTerm = "term";
constexpr std::string_view kVote = "vote";
constexpr std::string_view kSnap = "snapshot";
constexpr std::string_view kApplied = "applied";
constexpr size_t kInitialMapSize = size_t{1} << 30;
// Commit doubles the map from 1 GiB up to this 1 TiB ceiling, at most ten doublings from the
// initial size.
constexpr size_t kMaxMapSize = size_t{1} << 40;

std::string_view AsView(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
std::span<const std::byte> AsBytes(const MDB_val& v) {
  return {static_cast<const std::byte*>(v.mv_data), v.mv_size};
}
// MDB_val has no const form, hence the cast; LMDB only reads the keys and values passed in this
// way. The string must outlive the call that uses the result.
MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

base::Error MdbError(std::string_view what, int rc) {
  return base::Errorf("consistent: log store: {}: {}", what, mdb_strerror(rc));
}

// Big-endian keys, so LMDB's byte order is index order.
std::string IndexKey(uint64_t index) {
  // Index 258 becomes 00 00 00 00 00 00 01 02, filled in from k[7] backwards. The fixed width
  // matters as much as the byte order, since keys of different lengths would not sort by number.
  std::string k(8, '\0');
  for (int i = 7; i >= 0; --i) {
    k[i] = static_cast<char>(index & 0xff);
    index >>= 8;
  }
  return k;
}
// Inverse of IndexKey. The length is checked first because the loop reads exactly eight bytes.
base::Result<uint64_t> KeyIndex(const MDB_val& v) {
  if (v.mv_size != 8) return std::unexpected(base::Error::New("consistent: log store: bad entry key"));
  uint64_t x = 0;
  // The unsigned cast keeps a byte such as 0xff from sign-extending and overwriting the higher
  // bits of x.
  for (size_t i = 0; i < 8; ++i) x = (x << 8) | static_cast<const unsigned char*>(v.mv_data)[i];
  return x;
}

std::string U64(uint64_t v) {
  std::string s;
  base::ByteWriter(&s).PutU64(v);
  return s;
}

}  // namespace

struct LogStore::Env {
  MDB_env* env = nullptr;
  MDB_dbi meta = 0;
  MDB_dbi log = 0;
  // Base for the next doubling in Commit; Open raises it when the file already has a larger map.
  size_t mapSize = kInitialMapSize;
  ~Env() {
    if (env != nullptr) mdb_env_close(env);
  }
};

// One queued write. kind decides which fields count and the others keep their defaults, so a
// default Op is a barrier that carries just a callback.
struct LogStore::Op {
  enum Kind { kPut, kAppend, kTruncate, kSnapshot, kBarrier } kind = kBarrier;
  std::string key;  // kPut
  std::string value;
  bool clearVote = false;
  uint64_t index = 0;  // kAppend: first index; kTruncate: from; kSnapshot: keepFrom
  // Commit encodes these again when it has to redo the transaction with a larger map, so the
  // payload spans must stay valid beyond the first attempt.
  std::vector<LogEntryView> entries;
  SnapshotMeta meta;
  // Runs once per op, outside the transaction, so a redo after a map increase does not repeat it.
  std::function<base::Status()> prepare;
  Done done;
};

// Layout: eight bytes of term, one byte of type, then the payload up to the end of the record. No
// length is stored because LMDB keeps the value's size; "xyz" gives 12 bytes.
std::string EncodeEntryRecord(uint64_t term, uint8_t type, std::span<const std::byte> data) {
  std::string out;
  out.reserve(9 + data.size());
  base::ByteWriter w(&out);
  w.PutU64(term);
  w.PutU8(type);
  w.PutBytes(AsView(data));
  return out;
}

base::Result<LogEntry> DecodeEntryRecord(std::span<const std::byte> rec) {
  base::ByteReader r(AsView(rec));
  LogEntry e;
  VELMAR_ASSIGN_OR_RETURN_CTX(e.Term, r.ReadU64(), "consistent: log store: entry");
  VELMAR_ASSIGN_OR_RETURN_CTX(e.Type, r.ReadU8(), "consistent: log store: entry");
  if (e.Type < 1 || e.Type > 3) return std::unexpected(base::Errorf("consistent: log store: entry type {}", e.Type));
  if (r.remaining() > kMaxEntrySize) return std::unexpected(base::Error::New("consistent: log store: entry too large"));
  // Whatever follows the nine header bytes is the payload, so a record of exactly nine bytes is a
  // valid entry with empty data. The bytes are copied and outlive the read transaction.
  e.Data.assign(AsView(rec.subspan(r.offset())));
  return e;
}

// Three 8-byte integers, then Conf and File, each behind a 4-byte length. Conf "c" and File
// "snap-1" take 24 + 5 + 10 = 39 bytes.
std::string EncodeSnapshotMeta(const SnapshotMeta& m) {
  std::string out;
  base::ByteWriter w(&out);
  w.PutU64(m.Index);
  w.PutU64(m.Term);
  w.PutU64(m.ConfIndex);
  w.PutU32(static_cast<uint32_t>(m.Conf.size()));
  w.PutBytes(m.Conf);
  w.PutU32(static_cast<uint32_t>(m.File.size()));
  w.PutBytes(m.File);
  return out;
}

base::Result<SnapshotMeta> DecodeSnapshotMeta(std::span<const std::byte> rec) {
  base::ByteReader r(AsView(rec));
  SnapshotMeta m;
  constexpr std::string_view ctx = "consistent: log store: snapshot metadata";
  VELMAR_ASSIGN_OR_RETURN_CTX(m.Index, r.ReadU64(), ctx);
  VELMAR_ASSIGN_OR_RETURN_CTX(m.Term, r.ReadU64(), ctx);
  VELMAR_ASSIGN_OR_RETURN_CTX(m.ConfIndex, r.ReadU64(), ctx);
  VELMAR_ASSIGN_OR_RETURN_CTX(uint32_t n, r.ReadU32(), ctx);
  if (n > kMaxConfSize) return std::unexpected(base::Error::New("consistent: log store: configuration too large"));
  VELMAR_ASSIGN_OR_RETURN_CTX(auto conf, r.ReadBytes(n), ctx);
  m.Conf.assign(conf);
  VELMAR_ASSIGN_OR_RETURN_CTX(uint32_t f, r.ReadU32(), ctx);
  if (f == 0 || f > 255) return std::unexpected(base::Error::New("consistent: log store: bad snapshot file name"));
  VELMAR_ASSIGN_OR_RETURN_CTX(auto file, r.ReadBytes(f), ctx);
  m.File.assign(file);
  // The name is later joined to the snapshot directory, so it must be a plain file name there: no
  // separator and no dot entry.
  if (m.File.find('/') != std::string::npos || m.File == "." || m.File == "..")
    return std::unexpected(base::Error::New("consistent: log store: bad snapshot file name"));
  if (r.remaining() != 0) return std::unexpected(base::Error::New("consistent: log store: trailing bytes in snapshot metadata"));
  return m;
}

// Each early return destroys s, whose destructor finds no writer to join and lets Env close
// whatever was opened.
base::Result<std::unique_ptr<LogStore>> LogStore::Open(const std::string& path) {
  std::unique_ptr<LogStore> s(new LogStore());
  s->env_ = std::make_unique<Env>();
  Env& e = *s->env_;
  int rc = mdb_env_create(&e.env);
  if (rc != 0) {
    e.env = nullptr;
    return std::unexpected(MdbError("create", rc));
  }
  // LMDB needs this before mdb_env_open for named tables to work; two of the four slots are used.
  mdb_env_set_maxdbs(e.env, 4);
  mdb_env_set_mapsize(e.env, e.mapSize);
  // Default flags: every commit is synced before it returns.
  rc = mdb_env_open(e.env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0640);
  if (rc != 0) return std::unexpected(MdbError("opening " + path, rc));
  MDB_envinfo info;
  // A file that had grown to 4 GiB must continue from there, so that the next doubling gives 8 GiB
  // and not 2.
  if (mdb_env_info(e.env, &info) == 0 && info.me_mapsize > e.mapSize) e.mapSize = info.me_mapsize;
  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(e.env, nullptr, 0, &txn);
  if (rc != 0) return std::unexpected(MdbError("begin", rc));
  rc = mdb_dbi_open(txn, "meta", MDB_CREATE, &e.meta);
  if (rc == 0) rc = mdb_dbi_open(txn, "log", MDB_CREATE, &e.log);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return std::unexpected(MdbError("opening tables", rc));
  }
  // Committing is what makes the two table handles usable in later transactions; an abort would
  // discard them.
  rc = mdb_txn_commit(txn);
  if (rc != 0) return std::unexpected(MdbError("commit", rc));
  // Started last, with env_ complete. The raw pointer stays valid when s is returned, since moving
  // the unique_ptr does not move the store.
  s->writer_ = std::thread([p = s.get()] { p->WriterLoop(); });
  return s;
}

LogStore::~LogStore() { Close(); }

void LogStore::Close() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The writer uses env_ until it exits, so the join has to come before the reset. A second Close
  // finds nothing to join and nothing to free. Load and HasState must not be called after this.
  if (writer_.joinable()) writer_.join();
  env_.reset();
}

void LogStore::FailWritesForTest(bool fail) {
  std::lock_guard lock(mu_);
  // Commit reads the flag once, at its start, so a batch already past that check is not affected.
  failForTest_ = fail;
}

namespace {

struct ReadTxn {
  MDB_txn* txn = nullptr;
  ~ReadTxn() {
    if (txn != nullptr) mdb_txn_abort(txn);
  }
};

// Tells three cases apart: an absent key is an empty optional, a record of exactly one integer is
// its value, and one of any other length is an error.
base::Result<std::optional<uint64_t>> GetU64(MDB_txn* txn, MDB_dbi dbi, std::string_view key) {
  MDB_val k = Val(key), v;
  int rc = mdb_get(txn, dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<uint64_t>{};
  if (rc != 0) return std::unexpected(MdbError("get", rc));
  base::ByteReader r(AsView(AsBytes(v)));
  VELMAR_ASSIGN_OR_RETURN_CTX(uint64_t x, r.ReadU64(), "consistent: log store: " + std::string(key));
  if (r.remaining() != 0) return std::unexpected(base::Errorf("consistent: log store: bad {} record", key));
  return std::optional<uint64_t>(x);
}

}  // namespace

base::Result<bool> LogStore::HasState() const {
  ReadTxn t;
  int rc = mdb_txn_begin(env_->env, nullptr, MDB_RDONLY, &t.txn);
  if (rc != 0) return std::unexpected(MdbError("begin", rc));
  MDB_stat st;
  rc = mdb_stat(t.txn, env_->meta, &st);
  if (rc != 0) return std::unexpected(MdbError("stat", rc));
  if (st.ms_entries > 0) return true;
  rc = mdb_stat(t.txn, env_->log, &st);
  if (rc != 0) return std::unexpected(MdbError("stat", rc));
  return st.ms_entries > 0;
}

// One read transaction covers the whole load, so term, vote, snapshot and entries belong to the
// same commit even while the writer is busy.
base::Result<StoredState> LogStore::Load() const {
  ReadTxn t;
  int rc = mdb_txn_begin(env_->env, nullptr, MDB_RDONLY, &t.txn);
  if (rc != 0) return std::unexpected(MdbError("begin", rc));
  StoredState st;
  VELMAR_ASSIGN_OR_RETURN(auto term, GetU64(t.txn, env_->meta, kTerm));
  VELMAR_ASSIGN_OR_RETURN(auto vote, GetU64(t.txn, env_->meta, kVote));
  VELMAR_ASSIGN_OR_RETURN(auto applied, GetU64(t.txn, env_->meta, kApplied));
  st.Term = term.value_or(0);
  st.Vote = vote.value_or(0);
  st.Applied = applied.value_or(0);
  MDB_val k = Val(kSnap), v;
  rc = mdb_get(t.txn, env_->meta, &k, &v);
  if (rc == 0) {
    VELMAR_ASSIGN_OR_RETURN(auto m, DecodeSnapshotMeta(AsBytes(v)));
    st.Snapshot = std::move(m);
  } else if (rc != MDB_NOTFOUND) {
    return std::unexpected(MdbError("get snapshot", rc));
  }
  MDB_cursor* cur = nullptr;
  rc = mdb_cursor_open(t.txn, env_->log, &cur);
  if (rc != 0) return std::unexpected(MdbError("cursor", rc));
  // Declared after t, so the cursor is closed before the transaction it belongs to ends.
  std::unique_ptr<MDB_cursor, void (*)(MDB_cursor*)> curGuard(cur, mdb_cursor_close);
  // 0 means that no entry has been read yet, which is one reason why a stored index 0 is refused.
  uint64_t expect = 0;
  for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    VELMAR_ASSIGN_OR_RETURN(uint64_t idx, KeyIndex(k));
    if (expect == 0) {
      if (idx == 0) return std::unexpected(base::Error::New("consistent: log store: entry index 0"));
      st.StartIndex = idx;
    } else if (idx != expect) {
      // Entries are addressed by position from StartIndex, so a hole would shift all later ones.
      // Keys 1, 2, 4 stop here with expect at 3.
      return std::unexpected(base::Errorf("consistent: log store: gap in the log at index {}", expect));
    }
    expect = idx + 1;
    VELMAR_ASSIGN_OR_RETURN(auto e, DecodeEntryRecord(AsBytes(v)));
    st.Entries.push_back(std::move(e));
  }
  if (rc != MDB_NOTFOUND) return std::unexpected(MdbError("reading the log", rc));
  // With no entries the log resumes right after the snapshot: one at index 9 gives 10, and no
  // snapshot gives 1.
  if (st.Entries.empty()) st.StartIndex = st.Snapshot ? st.Snapshot->Index + 1 : 1;
  return st;
}

// Waits on variables of its own stack frame. It must not be called from a done callback or a
// prepare, because both run on the writer thread that would have to end the wait.
base::Status LogStore::Sync(std::unique_ptr<Op> op) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<base::Status> result;
  op->done = [&](base::Status s) {
    std::lock_guard lock(m);
    result = std::move(s);
    // Notified with m held, so that the waiter cannot return and destroy m and cv while this call
    // still uses them.
    cv.notify_all();
  };
  Enqueue(std::move(op));
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

namespace {

std::unique_ptr<LogStore::Op> PutOp(std::string_view key, uint64_t value, bool clearVote = false) {
  auto op = std::make_unique<LogStore::Op>();
  op->kind = LogStore::Op::kPut;
  op->key = key;
  op->value = U64(value);
  op->clearVote = clearVote;
  return op;
}

}  // namespace

// Deleting the vote in the same transaction means that a restart cannot read a vote of the old
// term together with the new term.
base::Status LogStore::SetTerm(uint64_t term) { return Sync(PutOp(kTerm, term, true)); }
base::Status LogStore::SetVote(uint64_t vote) { return Sync(PutOp(kVote, vote)); }
base::Status LogStore::SetApplied(uint64_t index) { return Sync(PutOp(kApplied, index)); }

void LogStore::SetAppliedAsync(uint64_t index, Done done) {
  auto op = PutOp(kApplied, index);
  op->done = std::move(done);
  Enqueue(std::move(op));
}

base::Status LogStore::Bootstrap(std::string_view conf, uint8_t confType) {
  VELMAR_ASSIGN_OR_RETURN(bool has, HasState());
  if (has) return std::unexpected(base::Error::New("consistent: log store: state exists"));
  VELMAR_TRY(Sync(PutOp(kTerm, 1, true)));
  auto app = std::make_unique<Op>();
  app->kind = Op::kAppend;
  app->index = 1;
  app->entries.push_back({1, confType, std::as_bytes(std::span(conf.data(), conf.size()))});
  return Sync(std::move(app));
}

void LogStore::Append(uint64_t firstIndex, std::vector<LogEntryView> entries, Done done) {
  auto op = std::make_unique<Op>();
  op->kind = Op::kAppend;
  op->index = firstIndex;
  op->entries = std::move(entries);
  op->done = std::move(done);
  Enqueue(std::move(op));
}

void LogStore::Truncate(uint64_t index, Done done) {
  auto op = std::make_unique<Op>();
  op->kind = Op::kTruncate;
  op->index = index;
  op->done = std::move(done);
  Enqueue(std::move(op));
}

void LogStore::PutSnapshot(SnapshotMeta meta, uint64_t keepFrom, std::function<base::Status()> prepare, Done done) {
  auto op = std::make_unique<Op>();
  op->kind = Op::kSnapshot;
  op->meta = std::move(meta);
  // Commit takes index as the exclusive end of the range it deletes, which starts at 1.
  op->index = keepFrom;
  op->prepare = std::move(prepare);
  op->done = std::move(done);
  Enqueue(std::move(op));
}

void LogStore::Barrier(Done done) {
  auto op = std::make_unique<Op>();
  op->done = std::move(done);
  Enqueue(std::move(op));
}

void LogStore::Enqueue(std::unique_ptr<Op> op) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(op));
      cv_.notify_all();
      return;
    }
  }
  // Runs on the caller's thread and outside mu_, so the callback is answered even after Close and
  // may take locks of its own.
  if (op->done) op->done(std::unexpected(base::Error::New("consistent: log store closed")));
}

void LogStore::WriterLoop() {
  for (;;) {
    std::vector<std::unique_ptr<Op>> ops;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // stopping_ alone does not end the loop: what was queued before Close is still committed and
      // answered first.
      if (queue_.empty()) return;
      while (!queue_.empty()) {
        ops.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    // Snapshot files are moved into place before their metadata commits;
    // a failed preparation fails that write alone.
    std::vector<std::optional<base::Status>> early(ops.size());
    for (size_t i = 0; i < ops.size(); ++i) {
      if (ops[i]->prepare) {
        auto st = ops[i]->prepare();
        if (!st) early[i] = std::move(st);
      }
    }
    // Commit takes one vector, so the ops that passed are moved out and where remembers their
    // places. If op 1 of 0, 1, 2 failed, batch holds two ops and where is {0, 2}. They are moved
    // back afterwards so that callbacks run in queue order.
    std::vector<std::unique_ptr<Op>> batch;
    std::vector<size_t> where;
    for (size_t i = 0; i < ops.size(); ++i)
      if (!early[i]) {
        batch.push_back(std::move(ops[i]));
        where.push_back(i);
      }
    base::Status st = Commit(batch);
    for (size_t j = 0; j < batch.size(); ++j) ops[where[j]] = std::move(batch[j]);
    for (size_t i = 0; i < ops.size(); ++i) {
      if (!ops[i]->done) continue;
      ops[i]->done(early[i] ? *early[i] : st);
    }
  }
}

// All or nothing for the batch. Ops are applied in order inside one transaction, so a truncate
// sees the entries an earlier append in the same batch wrote.
base::Status LogStore::Commit(std::vector<std::unique_ptr<Op>>& ops) {
  {
    std::lock_guard lock(mu_);
    if (failForTest_) return std::unexpected(base::Error::New("consistent: log store: write failed (injected)"));
  }
  bool any = false;
  for (auto& op : ops) any = any || op->kind != Op::kBarrier;
  // A batch of barriers needs no transaction; its callbacks still come after those of earlier
  // batches.
  if (!any) return {};
  for (;;) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_->env, nullptr, 0, &txn);
    if (rc != 0) return std::unexpected(MdbError("begin", rc));
    auto put = [&](MDB_dbi dbi, std::string_view key, std::string_view value) {
      MDB_val k = Val(key), v = Val(value);
      return mdb_put(txn, dbi, &k, &v, 0);
    };
    auto del = [&](MDB_dbi dbi, std::string_view key) {
      MDB_val k = Val(key);
      int r = mdb_del(txn, dbi, &k, nullptr);
      // A missing key is fine: a new term clears the vote whether or not one was stored.
      return r == MDB_NOTFOUND ? 0 : r;
    };
    // Deletes the log entries with from <= index < to (to 0: no end).
    auto delRange = [&](uint64_t from, uint64_t to) {
      MDB_cursor* cur = nullptr;
      int r = mdb_cursor_open(txn, env_->log, &cur);
      if (r != 0) return r;
      std::string key = IndexKey(from);
      MDB_val k = Val(key), v;
      // MDB_SET_RANGE lands on the first key at or after from, which need not exist itself. After
      // a delete, MDB_NEXT yields the record that followed the deleted one, so none is skipped.
      for (r = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE); r == 0; r = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
        auto idx = KeyIndex(k);
        if (!idx || (to != 0 && *idx >= to)) break;
        r = mdb_cursor_del(cur, 0);
        if (r != 0) break;
      }
      mdb_cursor_close(cur);
      return r == MDB_NOTFOUND || r == 0 ? 0 : r;
    };
    for (auto& op : ops) {
      switch (op->kind) {
        case Op::kPut:
          rc = put(env_->meta, op->key, op->value);
          if (rc == 0 && op->clearVote) rc = del(env_->meta, kVote);
          break;
        case Op::kAppend: {
          // An append at index i replaces whatever was stored from i on.
          rc = delRange(op->index, 0);
          uint64_t idx = op->index;
          for (const auto& e : op->entries) {
            if (rc != 0) break;
            if (e.Data.size() > kMaxEntrySize) {
              // This return bypasses the common exit below, so it has to end the transaction
              // itself. Nothing of the batch is stored.
              mdb_txn_abort(txn);
              return std::unexpected(base::Error::New("consistent: log store: entry too large"));
            }
            rc = put(env_->log, IndexKey(idx++), EncodeEntryRecord(e.Term, e.Type, e.Data));
          }
          break;
        }
        case Op::kTruncate:
          rc = delRange(op->index, 0);
          break;
        case Op::kSnapshot:
          rc = put(env_->meta, kSnap, EncodeSnapshotMeta(op->meta));
          // With keepFrom 3, entries 1 and 2 go in the same transaction that records the snapshot
          // covering them.
          if (rc == 0) rc = delRange(1, op->index);
          break;
        case Op::kBarrier:
          break;
      }
      if (rc != 0) break;
    }
    if (rc == 0) {
      // LMDB frees the transaction even when the commit fails, so only the other branch may abort
      // it.
      rc = mdb_txn_commit(txn);
      if (rc == 0) return {};
    } else {
      mdb_txn_abort(txn);
    }
    // The map is only a ceiling on the file's size: raise it and redo the
    // whole transaction (only this thread writes, and no reader runs now).
    if (rc == MDB_MAP_FULL && env_->mapSize < kMaxMapSize) {
      env_->mapSize *= 2;
      rc = mdb_env_set_mapsize(env_->env, env_->mapSize);
      if (rc == 0) continue;
    }
    return std::unexpected(MdbError("write", rc));
  }
}

}  // namespace consistent
