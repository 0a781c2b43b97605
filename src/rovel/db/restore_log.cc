// The restore log of a directory table. A restore first reads and checks the
// whole snapshot stream, copying it to "restore.pending.tmp" in the table's
// directory; the copy is synced and renamed to "restore.pending" before the
// table is touched, and removed once the new content is durable. A crash
// before the rename leaves the old content; after it, the next open puts the
// pending snapshot in place again. The copy holds what the snapshot holds
// (sealed values stay sealed) and is owner-only.
#include <istream>
#include <memory>
#include <streambuf>

#include "rovel/collections/store/collection.h"
#include "rovel/db/db.h"
#include "rovel/db/snapshot.h"

namespace rovel::db {
namespace {

constexpr std::string_view kPendingFile = "restore.pending";
constexpr std::size_t kBuf = 1 << 20;

// Hands on the bytes of src and writes each one it hands on to a file.
class teeReadBuf final : public std::streambuf {
 public:
  teeReadBuf(std::streambuf* src, base::Fs& fs, int fd) : src_(src), fs_(fs), fd_(fd), buf_(new char[kBuf]) {
    setg(buf_.get(), buf_.get(), buf_.get());
  }
  const std::optional<base::Error>& err() const { return err_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::streamsize n = src_->sgetn(buf_.get(), static_cast<std::streamsize>(kBuf));
    if (n <= 0) return traits_type::eof();
    if (!err_) {
      if (auto st = fs_.WriteAt(fd_, off_, std::string_view(buf_.get(), static_cast<std::size_t>(n))); !st)
        err_ = st.error();
      off_ += static_cast<std::uint64_t>(n);
    }
    setg(buf_.get(), buf_.get(), buf_.get() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::streambuf* src_;
  base::Fs& fs_;
  const int fd_;
  std::unique_ptr<char[]> buf_;
  std::uint64_t off_ = 0;
  std::optional<base::Error> err_;
};

// Reads a file of an Fs from its start.
class fsReadBuf final : public std::streambuf {
 public:
  fsReadBuf(base::Fs& fs, int fd) : fs_(fs), fd_(fd), buf_(new char[kBuf]) { setg(buf_.get(), buf_.get(), buf_.get()); }
  const std::optional<base::Error>& err() const { return err_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto n = fs_.ReadAt(fd_, off_, buf_.get(), kBuf);
    if (!n) {
      err_ = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    off_ += *n;
    setg(buf_.get(), buf_.get(), buf_.get() + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  base::Fs& fs_;
  const int fd_;
  std::unique_ptr<char[]> buf_;
  std::uint64_t off_ = 0;
  std::optional<base::Error> err_;
};

// Closes a descriptor of an Fs on every way out.
struct fsFile {
  base::Fs& fs;
  int fd = -1;
  base::Status close() {
    const int f = fd;
    fd = -1;
    return f < 0 ? base::Status{} : fs.Close(f);
  }
  ~fsFile() { (void)close(); }
};

}  // namespace

base::Status DB::restoreLogged(std::istream& in) {
  base::Fs& fs = *fs_;
  const std::string pending = dir_ + "/" + std::string(kPendingFile);
  const std::string tmp = pending + ".tmp";
  StagedRecords staged;
  {
    if (fs.Exists(tmp)) VELMAR_TRY_CTX(fs.Unlink(tmp), "db: restore log");
    VELMAR_ASSIGN_OR_RETURN_CTX(int fd, fs.Open(tmp, base::kReadWrite | base::kCreate | base::kExclusive, 0600),
                                "db: restore log");
    fsFile f{fs, fd};
    teeReadBuf tee(in.rdbuf(), fs, fd);
    std::istream tin(&tee);
    auto read = readSnapshot(tin, SnapshotKeys{});
    base::Status st;
    if (!read) st = std::unexpected(std::move(read).error());
    else if (tee.err()) st = std::unexpected(base::Error::Wrap("db: restore log", *tee.err()));
    if (st) st = fs.Fsync(fd);
    if (auto c = f.close(); st && !c) st = std::move(c);
    if (!st) {
      (void)fs.Unlink(tmp);
      return st;
    }
    staged = std::move(*read);
  }
  VELMAR_TRY_CTX(fs.Rename(tmp, pending), "db: restore log");
  VELMAR_TRY_CTX(fs.SyncDir(dir_), "db: restore log");
  VELMAR_TRY(replaceContent(staged));
  VELMAR_TRY_CTX(fs.SyncDir(dir_), "db: restore log");
  VELMAR_TRY_CTX(fs.Unlink(pending), "db: restore log");
  return fs.SyncDir(dir_);
}

base::Status DB::finishPendingRestore() {
  base::Fs& fs = *fs_;
  const std::string pending = dir_ + "/" + std::string(kPendingFile);
  // A copy that never became pending: the restore it belonged to did not happen.
  if (const std::string tmp = pending + ".tmp"; fs.Exists(tmp)) VELMAR_TRY_CTX(fs.Unlink(tmp), "db: restore log");
  if (!fs.Exists(pending)) return {};
  StagedRecords staged;
  {
    VELMAR_ASSIGN_OR_RETURN_CTX(int fd, fs.Open(pending, base::kRead), "db: finishing an interrupted restore");
    fsFile f{fs, fd};
    fsReadBuf rb(fs, fd);
    std::istream pin(&rb);
    auto read = readSnapshot(pin, SnapshotKeys{});
    if (rb.err()) return std::unexpected(base::Error::Wrap("db: finishing an interrupted restore", *rb.err()));
    if (!read) return std::unexpected(base::Error::Wrap("db: finishing an interrupted restore", read.error()));
    staged = std::move(*read);
  }
  VELMAR_TRY(replaceContent(staged));
  VELMAR_TRY_CTX(fs.SyncDir(dir_), "db: finishing an interrupted restore");
  VELMAR_TRY_CTX(fs.Unlink(pending), "db: finishing an interrupted restore");
  return fs.SyncDir(dir_);
}

}  // namespace rovel::db
