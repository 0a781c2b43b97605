/*
 * Applies committed batches of record changes to a catalog's tables, and moves the catalog's state
 * to and from snapshot files. The raft engine enters through three C callbacks that find the
 * object in raft_fsm::data and turn its results into raft codes. A batch is decoded, grouped by
 * table and committed without durability; Sync later flushes the tables noted in touched_, and
 * WriteSnapshot runs it before capturing anything. Errors that belong to the entry are returned as
 * its answer, while local ones go through halt, after which applying, syncing, snapshotting and
 * restoring are refused.
 */
#include "ha/consistent/fsm.h"

extern "C" {
#include <raft.h>
}

#include <cstring>
#include <istream>
#include <ostream>
#include <set>
#include <streambuf>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"
#include "base/log.h"
#include "base/typed_error.h"
#include "ha/consistent/node/snapshot_ref.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/db/catalog.h"
#include "rovel/db/names.h"
#include "rovel/db/txn.h"
#include "rovel/parser/old_syntax.h"

namespace consistent {

namespace {

// A snapshot file: this magic, the index of the last entry applied when it
// was taken (8 bytes, little-endian), the count of mutable tables (4 bytes)
// and each name (4-byte length, bytes), then the catalog's own snapshot.
constexpr std::string_view kSnapMagic = "VCFSMSN1";
// Bounds on what RestoreFile accepts from a header. They are checked before the loop over names
// starts and before a name is allocated, so a damaged count or length fails at once instead of
// driving a huge loop or allocation.
constexpr std::uint32_t kMaxSnapTables = 1u << 20;
constexpr std::uint32_t kMaxSnapName = 4096;
// Counts commits in all, not repeats after the first: attempts 0, 1 and 2 run, and a conflict on
// attempt 2 halts.
constexpr int kConflictRetries = 3;


// Buffered writes to a file of the file system; the first failure is kept.
class FsWriteBuf : public std::streambuf {
 public:
  // The put area is the whole 1 MiB buffer, so small writes gather there until it fills or is
  // flushed. The destructor writes nothing: bytes still buffered are lost unless Flush is called.
  FsWriteBuf(base::Fs& fs, int fd) : fs_(fs), fd_(fd), buf_(1 << 20) { setp(buf_.data(), buf_.data() + buf_.size()); }
  base::Status Flush() {
    if (err_) return std::unexpected(*err_);
    if (!drain()) return std::unexpected(*err_);
    return {};
  }

 protected:
  // Called when the put area is full. The drain moves pptr back to the start, so there is room to
  // store ch; an eof argument asks for the drain alone.
  int_type overflow(int_type ch) override {
    if (!drain()) return traits_type::eof();
    if (ch != traits_type::eof()) {
      *pptr() = static_cast<char>(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    // An earlier failure is final: off_ moves only past data that was written, and the unwritten
    // bytes stay in the buffer.
    if (err_) return false;
    const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    if (n > 0) {
      if (auto st = fs_.WriteAt(fd_, off_, std::string_view(pbase(), n)); !st) {
        err_ = st.error();
        return false;
      }
      off_ += n;
    }
    setp(buf_.data(), buf_.data() + buf_.size());
    return true;
  }
  base::Fs& fs_;
  int fd_;
  std::vector<char> buf_;
  std::uint64_t off_ = 0;
  std::optional<base::Error> err_;
};

// Buffered reads of a file of the file system; the first failure is kept.
class FsReadBuf : public std::streambuf {
 public:
  FsReadBuf(base::Fs& fs, int fd) : fs_(fs), fd_(fd), buf_(1 << 20) { setg(buf_.data(), buf_.data(), buf_.data()); }
  const std::optional<base::Error>& Err() const { return err_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (err_) return traits_type::eof();
    auto n = fs_.ReadAt(fd_, off_, buf_.data(), buf_.size());
    // A failed read looks like end of file to the istream, so the error is kept in err_ for the
    // caller to tell the two apart.
    if (!n) {
      err_ = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    off_ += *n;
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  base::Fs& fs_;
  int fd_;
  std::vector<char> buf_;
  std::uint64_t off_ = 0;
  std::optional<base::Error> err_;
};

// Refusals the store gives every node alike for the same record: its size or
// nesting. Anything else it refuses reflects this node's own files.
bool sharedRefusal(const rovel::db::UnappliedError& u) {
  // An empty list does not show that other nodes would refuse too, so it counts as local. So does
  // a mixed one: "too-large" with "too-deep" is shared, "too-large" with a different reason is
  // not.
  if (u.Reasons.empty()) return false;
  for (const std::string& r : u.Reasons)
    if (!r.starts_with("too-large") && !r.starts_with("too-deep")) return false;
  return true;
}

std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

int rawApply(raft_fsm* fsm, const raft_buffer* buf, void** result) {
  auto* self = static_cast<FSM*>(fsm->data);
  *result = nullptr;
  ApplyOutcome out = self->ApplyEntry(std::string_view(static_cast<const char*>(buf->base), buf->len));
  // A local failure becomes a raft error, so the entry does not count as applied. A refusal still
  // returns 0 and travels in *result.
  if (!out) return RAFT_IOERR;
  if (out->has_value()) *result = new base::Error(std::move(**out));
  return 0;
}

int rawSnapshot(raft_fsm* fsm, raft_buffer* bufs[], unsigned* n) {
  auto* self = static_cast<FSM*>(fsm->data);
  auto path = self->WriteSnapshot();
  if (!path) return RAFT_IOERR;
  auto ref = snapshot_ref::Encode(*path);
  if (!ref) return RAFT_IOERR;
  // The engine releases the array and its buffer with raft_free, so both must come from
  // raft_malloc. The output parameters are set only once both allocations have succeeded.
  auto* out = static_cast<raft_buffer*>(raft_malloc(sizeof(raft_buffer)));
  if (out == nullptr) return RAFT_NOMEM;
  out->len = ref->size();
  out->base = raft_malloc(ref->size());
  if (out->base == nullptr) {
    raft_free(out);
    return RAFT_NOMEM;
  }
  std::memcpy(out->base, ref->data(), ref->size());
  *bufs = out;
  *n = 1;
  return 0;
}

int rawRestore(raft_fsm* fsm, raft_buffer* buf) {
  auto* self = static_cast<FSM*>(fsm->data);
  auto path = snapshot_ref::Decode(std::span<const std::byte>(static_cast<const std::byte*>(buf->base), buf->len));
  if (!path) return RAFT_CORRUPT;
  if (auto st = self->RestoreFile(*path); !st) return RAFT_IOERR;
  // On success the buffer belongs to this callback and is freed here; on the error returns it
  // stays with the engine.
  raft_free(buf->base);
  return 0;
}

}  // namespace

// cfg_ is declared first and so is filled first; fs_ reads it rather than the moved-from
// parameter. The adapter keeps a raw pointer to this object, which must outlive the engine's use
// of it.
FSM::FSM(FSMConfig cfg)
    : cfg_(std::move(cfg)), fs_(cfg_.Fs != nullptr ? cfg_.Fs : &base::PosixFs()), raft_(std::make_unique<raft_fsm>()) {
  if (cfg_.DefaultTable.empty()) cfg_.DefaultTable = "ads";
  std::memset(raft_.get(), 0, sizeof(raft_fsm));
  raft_->version = 1;
  raft_->data = this;
  raft_->apply = rawApply;
  raft_->snapshot = rawSnapshot;
  raft_->restore = rawRestore;
  lastIndex_ = cfg_.SkipThrough;
}

FSM::~FSM() = default;

std::optional<base::Error> FSM::HaltError() const {
  std::lock_guard l(mu_);
  return haltErr_;
}

// Keeps the first error for HaltError but returns the one passed in, so that callers can wrap the
// call in std::unexpected.
base::Error FSM::halt(base::Error err) {
  bool first = false;
  {
    std::lock_guard l(mu_);
    if (!haltErr_) {
      haltErr_ = err;
      first = true;
    }
  }
  // Stored after haltErr_ is set, because callers that see true dereference HaltError() without
  // checking it. The lock is released by now, so OnHalt may itself call HaltError, which takes
  // mu_.
  halted_.store(true);
  if (first) {
    base::LogError("consistent: state machine halted: a local failure stops applying until a restart",
                   {{"error", err.message()}});
    if (cfg_.OnHalt) cfg_.OnHalt(err);
  }
  return err;
}

ApplyOutcome FSM::ApplyEntry(std::string_view data) {
  if (halted_.load()) return std::unexpected(*HaltError());
  if (cfg_.EntryIndex) {
    const std::uint64_t index = cfg_.EntryIndex();
    // Already applied and synced before the last restart.
    if (index <= cfg_.SkipThrough) return std::optional<base::Error>();
    // Set before decoding, since an entry that is refused counts as applied too. Skipped entries
    // leave it alone.
    lastIndex_ = index;
  }
  auto batch = DecodeBatch(data);
  if (!batch) return std::optional<base::Error>(std::move(batch).error());

  // Tables in the order first named, each with its ops in order.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Op*>, std::less<>> byTable;
  for (const Op& op : batch->Ops) {
    // An op without a table joins the ops that name the default one: with "ads" as default, ops
    // for "", "b" and "ads" make two groups, "ads" then "b".
    const std::string& t = op.Table.empty() ? cfg_.DefaultTable : op.Table;
    auto [it, fresh] = byTable.try_emplace(t);
    if (fresh) order.push_back(t);
    it->second.push_back(&op);
  }
  for (const std::string& t : order) {
    ApplyOutcome r = applyTable(t, byTable[t]);
    if (!r || r->has_value()) return r;
  }
  return std::optional<base::Error>();
}

ApplyOutcome FSM::applyTable(const std::string& table, const std::vector<const Op*>& ops) {
  auto db = cfg_.Catalog->EnsureTable(table);
  if (!db) {
    base::Error err = base::Error::Wrap("consistent: ensuring table " + base::Quote(table), db.error());
    // A name no node accepts is the entry's answer; anything else (files,
    // a local archive or view of that name) is this node's own trouble.
    if (!rovel::db::validName(table)) return std::optional<base::Error>(std::move(err));
    return std::unexpected(halt(std::move(err)));
  }
  touched_.try_emplace(table, *db);
  for (int attempt = 0;; ++attempt) {
    auto tx = (*db)->Begin();
    for (const Op* op : ops) {
      switch (op->Kind) {
        case OpNewRovel: {
          // Wire bytes win over text: Value is parsed only if Wire is empty, and a good Value does
          // not make up for bad wire bytes.
          auto rec = op->Wire.empty()
                         ? rovel::parser::ParseOldRovel(op->Value)
                         : [&]() -> base::Result<rovel::ast::RovelPtr> {
                             auto r = rovel::wire::DecodeInline(op->Wire);
                             if (!r) return std::unexpected(base::Error::Wrap("decoding wire record", r.error()));
                             return r;
                           }();
          if (!rec) {
            tx->Abort();
            return std::optional<base::Error>(base::Error::Wrap("consistent: apply NewRovel " + op->Key, rec.error()));
          }
          tx->NewRovel(op->Key, std::move(*rec));
          break;
        }
        case OpDestroyRovel:
          tx->DestroyRovel(op->Key);
          break;
        case OpSetAttribute:
          if (auto st = tx->SetAttribute(op->Key, op->Name, op->Value); !st) {
            tx->Abort();
            return std::optional<base::Error>(
                base::Error::Wrap("consistent: apply SetAttribute " + op->Key + "." + op->Name, st.error()));
          }
          break;
        case OpDeleteAttribute:
          tx->DeleteAttribute(op->Key, op->Name);
          break;
        default:
          tx->Abort();
          return std::optional<base::Error>(
              base::Errorf("consistent: unknown op kind {}", static_cast<int>(op->Kind)));
      }
    }
    auto st = tx->CommitNondurable();
    if (st) return std::optional<base::Error>();
    if (const auto* u = base::As<rovel::db::UnappliedError>(st.error()); u != nullptr && sharedRefusal(*u))
      return std::optional<base::Error>(std::move(st).error());
    // Another writer of this node got to a key first: the ops are
    // assignments, so running them again gives the same result.
    if (base::As<rovel::db::ConflictError>(st.error()) != nullptr && attempt + 1 < kConflictRetries) continue;
    return std::unexpected(halt(base::Error::Wrap("consistent: committing to table " + base::Quote(table), st.error())));
  }
}

base::Status FSM::Sync() {
  if (halted_.load()) return std::unexpected(*HaltError());
  // A table leaves touched_ only after its sync succeeded, so the failing one and those after it
  // stay listed.
  for (auto it = touched_.begin(); it != touched_.end(); it = touched_.erase(it)) {
    if (auto st = it->second->store().syncAll(); !st)
      return std::unexpected(halt(base::Error::Wrap("consistent: syncing table " + base::Quote(it->first), st.error())));
  }
  return {};
}

// Apart from a failing Sync, errors here do not halt: a file already begun is unlinked and the
// machine can go on applying.
base::Result<std::string> FSM::WriteSnapshot() {
  if (halted_.load()) return std::unexpected(*HaltError());
  auto fail = [](base::Error e) { return std::unexpected(base::Error::Wrap("consistent: capturing snapshot", std::move(e))); };
  // Unsynced commits are in the snapshot; make them durable first so the
  // snapshot never runs ahead of what this node has kept.
  if (auto st = Sync(); !st) return fail(st.error());
  const std::string path = snapshot_ref::NewPath(cfg_.DataDir);
  const std::string dir = parentDir(path);
  if (auto st = fs_->MkdirAll(dir, 0750); !st) return fail(st.error());
  auto fd = fs_->Open(path, base::kReadWrite | base::kCreate | base::kTruncate, 0600);
  if (!fd) return fail(fd.error());
  std::optional<base::Error> err;
  {
    FsWriteBuf wb(*fs_, *fd);
    std::ostream out(&wb);
    std::string head(kSnapMagic);
    base::ByteWriter w(&head);
    // Tells a restoring node how far the content reaches. For tables "a" and "b" the header takes
    // 8 + 8 + 4 + 2 * (4 + 1) = 30 bytes.
    w.PutU64(lastIndex_);
    std::vector<std::string> tables = cfg_.Catalog->Tables();
    w.PutU32(static_cast<std::uint32_t>(tables.size()));
    for (const std::string& t : tables) {
      w.PutU32(static_cast<std::uint32_t>(t.size()));
      w.PutBytes(t);
    }
    // The stream's state is not checked: a failed write stays in wb and comes back from Flush,
    // which also pushes out the last partly filled buffer before the file is synced.
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    if (auto st = cfg_.Catalog->Snapshot(out); !st) err = st.error();
    if (auto st = wb.Flush(); !st && !err) err = st.error();
  }
  // The file's bytes are synced first, then its directory entry, so the path is returned only
  // after both steps have succeeded.
  if (!err) {
    if (auto st = fs_->Fsync(*fd); !st) err = st.error();
  }
  (void)fs_->Close(*fd);
  if (!err) {
    if (auto st = fs_->SyncDir(dir); !st) err = st.error();
  }
  if (err) {
    (void)fs_->Unlink(path);
    return fail(*err);
  }
  return path;
}

base::Status FSM::RestoreFile(const std::string& path) {
  if (halted_.load()) return std::unexpected(*HaltError());
  auto fail = [this](base::Error e) {
    return std::unexpected(halt(base::Error::Wrap("consistent: restoring snapshot", std::move(e))));
  };
  auto fd = fs_->Open(path, base::kRead);
  if (!fd) return fail(fd.error());
  struct Closer {
    base::Fs* fs;
    int fd;
    ~Closer() { (void)fs->Close(fd); }
  } closer{fs_, *fd};
  FsReadBuf rb(*fs_, *fd);
  std::istream in(&rb);
  auto readN = [&](char* p, std::size_t n) -> bool {
    in.read(p, static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount()) == n;
  };
  char head[12];
  if (!readN(head, 8) || std::string_view(head, 8) != kSnapMagic)
    return fail(rb.Err() ? *rb.Err() : base::Error::New("not a state machine snapshot (bad header)"));
  if (!readN(head, 12)) return fail(base::Error::New("snapshot header cut short"));
  base::ByteReader hr(std::string_view(head, 12));
  const std::uint64_t index = *hr.ReadU64();
  const std::uint32_t count = *hr.ReadU32();
  if (count > kMaxSnapTables) return fail(base::Errorf("snapshot names {} tables, more than {}", count, kMaxSnapTables));
  std::set<std::string, std::less<>> named;
  for (std::uint32_t i = 0; i < count; ++i) {
    char lenb[4];
    if (!readN(lenb, 4)) return fail(base::Error::New("snapshot header cut short"));
    const std::uint32_t len = *base::ByteReader(std::string_view(lenb, 4)).ReadU32();
    if (len > kMaxSnapName) return fail(base::Error::New("snapshot names a table longer than 4096 bytes"));
    std::string name(len, '\0');
    if (!readN(name.data(), len)) return fail(base::Error::New("snapshot header cut short"));
    named.insert(std::move(name));
  }
  // This node already holds (durably) everything up to the snapshot or past
  // it: restoring would move values back.
  if (cfg_.EntryIndex && index <= cfg_.SkipThrough) return {};
  // The stream now stands just after the last name, where the catalog's own data begins. A read
  // error is reported in preference to the catalog's, which would have seen only an early end.
  if (auto st = cfg_.Catalog->Restore(in); !st) return fail(rb.Err() ? *rb.Err() : st.error());
  // The catalog keeps tables a snapshot does not name; here they must end as
  // the snapshot has them: absent, so empty.
  for (const std::string& t : cfg_.Catalog->Tables()) {
    if (named.count(t)) continue;
    auto [db, ok] = cfg_.Catalog->Table(t);
    if (!ok) continue;
    db->Truncate();
    // Synced at once, as touched_ is cleared below and the next Sync would not cover this
    // truncation.
    if (auto st = db->store().syncAll(); !st) return fail(st.error());
  }
  touched_.clear();
  lastIndex_ = index;
  return {};
}

}  // namespace consistent
