/*
 * Serves table snapshots as a run of item frames and applies uploaded ones through a temporary
 * file. For a snapshot, the table writes to an ostream over chunkWriter, which turns the bytes
 * into frames; an end frame or an error closes the run. For a restore, handleRestore drives one
 * upload in up_: the start checks and creates the spool, chunks append to it, and the end feeds it
 * to the table through fdReadBuf. Chunks are never answered, so their errors wait in the upload
 * until its end.
 */
#include "rovel/dbrpc/snapshot_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <streambuf>

#include "base/fs.h"
#include "rovel/dbrpc/authz.h"
#include "rovel/dbrpc/server/server.h"

namespace rovel::dbrpc {

// The defaults refuse, so a kind of table supports snapshot or restore only by overriding these.
base::Status CatalogTable::SnapshotWithKey(std::ostream&) {
  return std::unexpected(base::Error::New("dbrpc: this table cannot be snapshot"));
}
base::Status CatalogTable::Restore(std::istream&) {
  return std::unexpected(base::Error::New("dbrpc: this table cannot be restored"));
}

namespace {

// Cuts the snapshot stream into item frames of exactly kSnapshotItemBytes,
// the last one shorter. A flush sends nothing: only the caller knows where the
// stream ends. Once the request's context has ended every write fails, which
// stops the snapshot.
class chunkWriter final : public std::streambuf {
 public:
  // ctx and write are kept by reference and must outlive the writer; streamSnapshot keeps it on
  // its own stack for that reason.
  chunkWriter(const base::ContextPtr& ctx, const FrameWriter& write, uint64_t reqID)
      : ctx_(ctx), write_(write), reqID_(reqID), buf_(new char[kSnapshotItemBytes]) {
    setp(buf_.get(), buf_.get() + kSnapshotItemBytes);
  }

  // Sends what is buffered as one item; nothing when the buffer is empty.
  void emit() {
    // The empty check matters at the end of the stream: 131072 bytes make two full items, and the
    // final call must not add a third, empty one.
    const size_t n = static_cast<size_t>(pptr() - pbase());
    if (n == 0) return;
    std::string f = resp(reqID_, kStatusItem);
    f.reserve(kRespHeadLen + 4 + n);
    putU32(f, static_cast<uint32_t>(n));
    f.append(pbase(), n);
    write_(std::move(f));
    setp(buf_.get(), buf_.get() + kSnapshotItemBytes);
  }

  // The context's error when it stopped the snapshot.
  const std::optional<base::Error>& stopped() const { return stopped_; }

 protected:
  // The context is checked once per call. Returning 0 makes the ostream set badbit, which is how
  // the table learns that it should stop.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (ended()) return 0;
    std::streamsize done = 0;
    while (done < n) {
      if (pptr() == epptr()) emit();
      const std::streamsize room = epptr() - pptr();
      const std::streamsize take = std::min(room, n - done);
      std::copy(s + done, s + done + take, pptr());
      // pbump takes an int; take is at most 65536, so the cast loses nothing.
      pbump(static_cast<int>(take));
      done += take;
    }
    // A full buffer goes out at once instead of waiting for the next byte.
    if (pptr() == epptr()) emit();
    return done;
  }
  // Reached when a single character finds the buffer full; emitting makes room for it.
  int_type overflow(int_type c) override {
    if (ended()) return traits_type::eof();
    emit();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  // Succeeds without sending, so a flush by the table does not cut an item short, but it still
  // reports an ended context.
  int sync() override { return ended() ? -1 : 0; }

 private:
  // The first error is latched, so later calls give the same answer. A context that is done
  // without an error counts as cancelled.
  bool ended() {
    if (stopped_) return true;
    if (!ctx_->Done()) return false;
    auto err = ctx_->Err();
    stopped_ = err ? *err : base::ErrCanceled;
    return true;
  }

  const base::ContextPtr& ctx_;
  const FrameWriter& write_;
  const uint64_t reqID_;
  std::unique_ptr<char[]> buf_;
  std::optional<base::Error> stopped_;
};

// An empty TMPDIR counts as unset. It is read anew at each call.
std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

// Reads a descriptor from its start; a read error ends the stream and is kept.
class fdReadBuf final : public std::streambuf {
 public:
  // The empty get area makes the first read call underflow. The descriptor is borrowed and is not
  // closed here.
  explicit fdReadBuf(int fd) : fd_(fd), buf_(new char[kBuf]) { setg(buf_.get(), buf_.get(), buf_.get()); }
  const std::optional<base::Error>& err() const { return err_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.get(), kBuf);
      if (n > 0) {
        setg(buf_.get(), buf_.get(), buf_.get() + n);
        return traits_type::to_int_type(*gptr());
      }
      if (n < 0 && errno == EINTR) continue;
      // The stream's reader sees a plain end of file here, so the caller has to ask err() to tell
      // a failed read from a short file.
      if (n < 0) err_ = base::SysError("read", errno);
      return traits_type::eof();
    }
  }

 private:
  static constexpr size_t kBuf = 1 << 20;
  const int fd_;
  std::unique_ptr<char[]> buf_;
  std::optional<base::Error> err_;
};

}  // namespace

// The temporary file an upload is spooled to. It is removed when this object
// goes away, whatever happened before.
class restoreSpool {
 public:
  static base::Result<std::unique_ptr<restoreSpool>> Create() {
    // mkostemps replaces the six X in place, so path holds the real name afterwards; it needs the
    // suffix length to find them.
    std::string path = tempDir() + "/" + std::string(kRestoreSpoolPrefix) + "XXXXXX" + std::string(kRestoreSpoolSuffix);
    // Exclusive creation, mode 0600, close-on-exec.
    const int fd = ::mkostemps(path.data(), static_cast<int>(kRestoreSpoolSuffix.size()), O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::SysError("create " + path, errno));
    // The object takes over the file before the next checks, so a failure there still closes and
    // unlinks it.
    auto s = std::unique_ptr<restoreSpool>(new restoreSpool(std::move(path), fd));
    struct stat st {};
    // Owner-only whatever the umask allowed; its identity is checked when it is read back.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ::fstat(fd, &st) != 0)
      return std::unexpected(base::SysError("create " + s->path_, errno));
    s->dev_ = st.st_dev;
    s->ino_ = st.st_ino;
    return s;
  }
  ~restoreSpool() {
    if (wfd_ >= 0) ::close(wfd_);
    if (rfd_ >= 0) ::close(rfd_);
    ::unlink(path_.c_str());
  }
  restoreSpool(const restoreSpool&) = delete;
  restoreSpool& operator=(const restoreSpool&) = delete;

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

  base::Status Append(std::string_view b) {
    while (!b.empty()) {
      // write may take just part of the bytes, so the loop goes on with the rest.
      const ssize_t n = ::write(wfd_, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(base::SysError("write " + path_, errno));
      b.remove_prefix(static_cast<size_t>(n));
      size_ += static_cast<uint64_t>(n);
    }
    return {};
  }
  base::Status CloseWrite() {
    const int fd = wfd_;
    // Cleared before closing, so the destructor cannot close the same number again after another
    // thread has been given it. A repeated call does nothing.
    wfd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(base::SysError("close " + path_, errno));
    return {};
  }
  // A descriptor reading the spool from its start, owned by the spool. The
  // file must still be the one this spool created.
  base::Result<int> OpenRead() {
    // Opening by name gives a new offset at zero; O_NOFOLLOW refuses a symbolic link put in the
    // file's place.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(base::SysError("open " + path_, errno));
    // Stored before the checks, so the destructor closes it on the error returns too.
    rfd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(base::SysError("stat " + path_, errno));
    if (st.st_dev != dev_ || st.st_ino != ino_)
      return std::unexpected(base::Error::New("open " + path_ + ": the spool file was replaced"));
    return fd;
  }

 private:
  restoreSpool(std::string path, int fd) : path_(std::move(path)), wfd_(fd) {}
  std::string path_;
  int wfd_ = -1;
  int rfd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t size_ = 0;
};

void streamSnapshot(Catalog& cat, const authz& a, const base::ContextPtr& ctx, uint64_t id, reader payload,
                    const FrameWriter& write) {
  const std::string name = payload.str();
  auto ref = tableRefOr(cat, id, static_cast<uint8_t>(op::Snapshot), name, write);
  if (!ref) return;
  // An encrypted table's snapshot is open to either level; a plain one needs Daemon.
  if (ref->db->EncryptedAtRest()) {
    if (auto st = a.authorize("snapshot"); !st) {
      write(respErr(id, st.error().message()));
      return;
    }
  } else if (auto st = a.require("snapshot", authLevel::Daemon); !st) {
    write(respErr(id, st.error().message() + " on a table that is not encrypted: " +
                          "the snapshot carries private attributes in the clear"));
    return;
  }
  chunkWriter cw(ctx, write, id);
  std::ostream out(&cw);
  if (auto st = ref->db->SnapshotWithKey(out); !st) {
    // After a stop the table knows only that a write failed, so the context's own error is the one
    // sent. Items may already have gone out; the error frame ends the run in place of the end
    // frame.
    write(respErr(id, cw.stopped() ? cw.stopped()->message() : st.error().message()));
    return;
  }
  // Sends the last, shorter item, which has to precede the end frame.
  cw.emit();
  write(resp(id, kStatusEnd));
}

// err holds a failure until RestoreEnd reports it. Destroying the upload destroys the spool and
// thereby its file.
struct restoreState::upload {
  uint64_t reqID = 0;
  std::string table;
  std::unique_ptr<restoreSpool> spool;
  std::optional<base::Error> err;
};

restoreState::restoreState(Catalog& cat, const ServeOptions& opts, FrameWriter send)
    : cat_(cat), opts_(opts), send_(std::move(send)) {}

// Defined here, where upload is complete, because unique_ptr needs the full type to delete it.
restoreState::~restoreState() { abortRestore(); }

void restoreState::abortRestore() { up_.reset(); }

std::string restoreState::spoolPath() const { return up_ ? up_->spool->path() : std::string(); }

void restoreState::handleRestore(uint64_t id, uint8_t code, reader payload) {
  switch (code) {
    case static_cast<uint8_t>(op::Restore): return restoreStart(id, payload);
    case static_cast<uint8_t>(op::RestoreChunk): return restoreChunk(id, payload);
    case static_cast<uint8_t>(op::RestoreEnd): return restoreEnd(id);
    default: return;
  }
}

std::optional<std::string> restoreState::writeGate(uint64_t id, std::string_view table) const {
  // An empty TableWritable function means that no table is gated.
  if (opts_.TableWritable && !opts_.TableWritable(table)) return respTableReadOnly(id, table, "Restore");
  return std::nullopt;
}

void restoreState::restoreStart(uint64_t id, reader payload) {
  // Comes before the checks, so even a refused start drops the earlier upload.
  abortRestore();
  const authz a{opts_.Privileged, opts_.Administrator};
  if (auto st = a.authorize("restore"); !st) return send_(respErr(id, st.error().message()));
  if (opts_.ReadOnly) return send_(respErr(id, "read-only connection: restore not permitted"));
  std::string name = payload.str();
  if (payload.failed()) return send_(resp(id, kStatusBadRequest));
  if (!cat_.Table(name)) return send_(respErr(id, "no such table: " + name));
  if (auto refusal = writeGate(id, name)) return send_(std::move(*refusal));
  // Created after every check has passed, so a refused start leaves nothing on disk. A successful
  // start sends no reply; the answer comes at RestoreEnd.
  auto spool = restoreSpool::Create();
  if (!spool) return send_(respErr(id, "restore spool: " + spool.error().message()));
  up_ = std::make_unique<upload>(upload{id, std::move(name), std::move(*spool), std::nullopt});
}

void restoreState::restoreChunk(uint64_t id, reader payload) {
  // Chunks of a refused, aborted or foreign upload are dropped without a reply.
  if (!up_ || up_->reqID != id) return;
  std::string_view bytes = payload.strView();
  if (payload.failed()) {
    up_->err = base::Error::New("malformed restore chunk");
    return;
  }
  if (up_->err) return;
  if (auto st = up_->spool->Append(bytes); !st) up_->err = st.error();
}

void restoreState::restoreEnd(uint64_t id) {
  if (!up_ || up_->reqID != id) return send_(respErr(id, "no restore in progress"));
  // The upload is forgotten and its spool removed before the answer goes out.
  std::unique_ptr<upload> up = std::move(up_);
  std::string reply = applyUpload(id, *up);
  up.reset();
  send_(std::move(reply));
}

std::string restoreState::applyUpload(uint64_t id, upload& up) {
  // The write side is closed in any case, but an error from an earlier chunk takes precedence.
  if (auto st = up.spool->CloseWrite(); !st && !up.err) up.err = st.error();
  if (up.err) return respErr(id, "restore spool: " + up.err->message());
  // Table and write gate are looked up again, since both may have changed while the chunks
  // arrived.
  auto t = cat_.Table(up.table);
  if (!t) return respErr(id, "no such table: " + up.table);
  if (auto refusal = writeGate(id, up.table)) return std::move(*refusal);
  auto fd = up.spool->OpenRead();
  if (!fd) return respErr(id, fd.error().message());
  fdReadBuf rb(*fd);
  std::istream in(&rb);
  if (auto st = t->Restore(in); !st)
    return respErr(id, rb.err() ? "restore spool: " + rb.err()->message() : st.error().message());
  return resp(id, kStatusOK);
}

}  // namespace rovel::dbrpc
