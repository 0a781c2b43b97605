// Snapshots and restore of the database service.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <streambuf>

#include <fmt/format.h>

#include "base/format.h"
#include "base/fs.h"
#include "rovel/db/catalog.h"
#include "server/manifest.h"
#include "server/service.h"
#include "server/snapshot.h"
#include "velmarkit/logging/logger.h"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

// The snapshot's bytes on their way to the temporary file: buffered, hashed
// and counted. Once stop is set every further write fails, so a snapshot cut
// short by shutdown can never be taken for a whole one.
class snapshotSink : public std::streambuf {
 public:
  // The whole 1 MiB buffer is the put area, so overflow runs only when it is full. The sink keeps
  // references to fs and stop, so both must outlive it; fd stays the caller's to close.
  snapshotSink(base::Fs& fs, int fd, const std::atomic<bool>& stop) : fs_(fs), fd_(fd), stop_(stop), buf_(1 << 20) {
    setp(buf_.data(), buf_.data() + buf_.size());
  }

  // The bytes the file accepted.
  [[nodiscard]] std::int64_t count() const { return n_; }
  // At most one of stopped() and error() is ever set, since flush returns at once after either.
  // snapshotToFile words its failure by which one it finds.
  [[nodiscard]] bool stopped() const { return stopped_; }
  [[nodiscard]] const std::optional<base::Error>& error() const { return err_; }
  // Covers the same bytes count() does: what the file accepted, not what still waits in the
  // buffer.
  [[nodiscard]] std::string hexDigest() { return sha_.hexDigest(); }

 protected:
  // Empties the buffer first, which makes room for ch. Called with eof there is nothing to store,
  // and not_eof keeps that success from reading as a failure.
  int_type overflow(int_type ch) override {
    if (!flush()) return traits_type::eof();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
  }
  int sync() override { return flush() ? 0 : -1; }

 private:
  // Writes the pending bytes at offset n_, and moves hash, count and buffer on only after the
  // write succeeded, so digest and count describe the file. If the first two flushes each find a
  // full buffer, they write at offsets 0 and 1048576. A failure is sticky: later calls return
  // false without touching the file.
  bool flush() {
    if (err_ || stopped_) return false;
    // Asked before the check for an empty buffer, so even a sync with nothing to write fails once
    // a stop is set.
    if (stop_.load(std::memory_order_acquire)) {
      stopped_ = true;
      return false;
    }
    std::string_view data(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    if (data.empty()) return true;
    auto st = fs_.WriteAt(fd_, static_cast<std::uint64_t>(n_), data);
    if (!st) {
      err_ = st.error();
      return false;
    }
    sha_.update(data);
    n_ += static_cast<std::int64_t>(data.size());
    setp(buf_.data(), buf_.data() + buf_.size());
    return true;
  }

  base::Fs& fs_;
  int fd_;
  // The service's own flag, not a copy: a stop raised in the middle of a snapshot is seen at the
  // next flush.
  const std::atomic<bool>& stop_;
  std::vector<char> buf_;
  Sha256 sha_;
  std::int64_t n_ = 0;
  bool stopped_ = false;
  std::optional<base::Error> err_;
};

// "/data/a.snap" gives "a.snap", a bare name comes back whole, and a path ending in a slash gives
// an empty string.
std::string lastElement(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Setting the flag under snapMu_, where SnapshotToFile also admits, leaves no gap: a snapshot is
// either counted already and waited for, or refused. Running ones fail at their next flush, which
// keeps the wait short.
void Service::stopSnapshots() {
  std::unique_lock lock(snapMu_);
  snapStopping_.store(true, std::memory_order_release);
  snapCv_.wait(lock, [this] { return snapRunning_ == 0; });
}

BackupStats Service::backupStats() const {
  std::lock_guard lock(backupsMu_);
  return backups_;
}

// Writes to a temporary file beside path, syncs it, and only then renames it, so path never names
// a half-written snapshot. Returns the bytes written.
base::Result<std::int64_t> Service::snapshotToFile(const std::string& path) {
  base::Fs& fs = base::PosixFs();
  const auto start = Clock::now();
  VELMAR_ASSIGN_OR_RETURN(TempFile tmp, createTempBeside(path, kSnapshotFileMode));

  snapshotSink sink(fs, tmp.fd, snapStopping_);
  base::Status st;
  {
    std::ostream out(&sink);
    st = cat_->Snapshot(out);
  }
  // The sink's own reason replaces whatever the catalog returned, even a success, so a cut-short
  // file cannot pass as complete.
  if (sink.stopped()) {
    st = std::unexpected(base::Error::New("server: snapshot stopped by shutdown before every table was written"));
  } else if (sink.error()) {
    st = std::unexpected(base::Error::Wrap("server: writing snapshot", *sink.error()));
  }
  // The descriptor is closed on failure too, but a close error counts only when nothing failed
  // before it.
  if (st) st = fs.Fsync(tmp.fd);
  auto closed = fs.Close(tmp.fd);
  if (st && !closed) st = std::move(closed);
  if (!st) {
    (void)fs.Unlink(tmp.path);
    return std::unexpected(st.error());
  }
  VELMAR_TRY(fs.Rename(tmp.path, path));
  // Until the directory is synced the new name may not survive a power cut,
  // and nothing older may be pruned on its strength.
  VELMAR_TRY(fs.SyncDir(base::DirName(path)));

  Manifest m;
  m.Format = 1;
  m.File = lastElement(path);
  m.Created = std::chrono::system_clock::now();
  m.Bytes = sink.count();
  m.SHA256 = sink.hexDigest();
  m.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  m.Tables = cat_->Tables();
  m.SkippedArchives = cat_->ArchiveTables();
  std::sort(m.Tables.begin(), m.Tables.end());
  std::sort(m.SkippedArchives.begin(), m.SkippedArchives.end());
  // The snapshot is already durable here, so a missing manifest costs only a warning;
  // RestoreFromFile takes a file without one, unchecked.
  if (auto w = writeManifest(path, m); !w) {
    snapshotLog(log_.get(), velmarkit::logging::kLevelWarn, "snapshot written but its manifest was not", "file", path, "err", w.error());
  }
  return sink.count();
}

// Admits the snapshot, runs it and records the outcome. A refusal during shutdown counts in Total
// and Failures too.
base::Status Service::SnapshotToFile(const std::string& path) {
  const auto start = Clock::now();
  base::Result<std::int64_t> bytes = std::unexpected(base::Error::New("server: shutting down; no snapshot taken"));
  bool admitted = false;
  {
    std::lock_guard lock(snapMu_);
    // Relaxed is enough: stopSnapshots sets the flag under this same mutex.
    if (!snapStopping_.load(std::memory_order_relaxed)) {
      ++snapRunning_;
      admitted = true;
    }
  }
  if (admitted) {
    // Runs without snapMu_, so snapshots may overlap and stopSnapshots can raise its flag
    // meanwhile.
    bytes = snapshotToFile(path);
    std::lock_guard lock(snapMu_);
    if (--snapRunning_ == 0) snapCv_.notify_all();
  }

  std::lock_guard lock(backupsMu_);
  ++backups_.Total;
  // A failure leaves the last success's time, size and duration in place; a success clears
  // LastError but keeps LastFailure.
  if (!bytes) {
    ++backups_.Failures;
    backups_.LastFailure = std::chrono::system_clock::now();
    backups_.LastError = bytes.error().message();
    return std::unexpected(bytes.error());
  }
  backups_.LastSuccess = std::chrono::system_clock::now();
  backups_.LastBytes = *bytes;
  backups_.LastDuration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  backups_.LastError.clear();
  return {};
}

base::Status Service::RestoreFromFile(const std::string& path) {
  // A damaged file is refused before any table changes.
  if (auto m = ReadManifest(path); m) {
    VELMAR_ASSIGN_OR_RETURN(FileDigest d, digestFile(path));
    if (d.bytes != static_cast<std::uint64_t>(m->Bytes)) {
      return std::unexpected(base::Errorf("server: {} holds {} bytes but its manifest records {}", path, d.bytes,
                                          m->Bytes));
    }
    if (d.sha256 != m->SHA256) {
      return std::unexpected(base::Errorf("server: {} does not match the SHA-256 its manifest records", path));
    }
  } else if (!base::Is(m.error(), base::ErrNotFound)) {
    // Only an absent manifest lets the restore go on unchecked; one that exists but cannot be read
    // refuses it.
    return std::unexpected(base::Error::Wrap("server: reading the manifest of " + path, m.error()));
  }

  std::ifstream in(path, std::ios::binary);
  // A failed stream open need not set errno; EIO then keeps the error from carrying code 0.
  if (!in.is_open()) return std::unexpected(base::SysError("open " + path, errno != 0 ? errno : EIO));
  return cat_->Restore(in);
}

// False means there was nothing to restore, true that the tables were restored. The file is moved
// aside so that the next start does not restore it again.
base::Result<bool> Service::RestoreOnStartup(const std::string& path) {
  if (path.empty()) return false;
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(base::SysError("stat " + path, errno));
  }
  VELMAR_TRY(RestoreFromFile(path));
  const std::string aside = fmt::format("{}.restored-{}", path, compactUTC(std::chrono::system_clock::now()));
  base::Fs& fs = base::PosixFs();
  if (auto st = fs.Rename(path, aside); !st) {
    snapshotLog(log_.get(), velmarkit::logging::kLevelWarn, "restored, but could not move the restore file aside", "file", path, "err", st.error());
    return true;
  }
  // Were the move lost in a power cut, the next start would restore the file
  // again over writes acknowledged in between.
  if (auto st = fs.SyncDir(base::DirName(path)); !st) {
    return std::unexpected(base::Error::Wrap("server: restored, but moving the restore file aside is not durable",
                                             st.error()));
  }
  return true;
}

// Blocks until ctx ends the wait, so it needs a thread of its own. An empty dir or an interval of
// zero or less turns it off, and a keep of zero or less prunes nothing.
void Service::RunPeriodicSnapshots(const base::ContextPtr& ctx, const std::string& dir,
                                   std::chrono::nanoseconds interval, std::int64_t keep) {
  if (dir.empty() || interval <= std::chrono::nanoseconds::zero()) return;
  if (auto st = base::PosixFs().MkdirAll(dir, kSnapshotDirMode); !st) {
    snapshotLog(log_.get(), velmarkit::logging::kLevelWarn, "periodic snapshots disabled: cannot create directory", "dir", dir, "err", st.error());
    return;
  }
  snapshotLog(log_.get(), velmarkit::logging::kLevelInfo, "periodic snapshots enabled", "dir", dir, "interval", interval, "keep", keep);
  // What runs stopped in the middle of a snapshot left behind.
  removeSnapshotTemps(dir, log_.get());
  // Keeps the clock arithmetic below far from overflow.
  interval = std::min<std::chrono::nanoseconds>(interval, std::chrono::hours(24 * 365 * 10));
  auto next = Clock::now() + interval;
  for (;;) {
    const auto wait = next - Clock::now();
    if (ctx->WaitFor(std::max<Clock::duration>(wait, Clock::duration::zero()))) return;
    // The claim lives to the end of this round, through both the write and the pruning.
    const snapshotPathClaim claim = claimSnapshotPath(dir, std::chrono::system_clock::now());
    const std::string& path = claim.path();
    if (auto st = SnapshotToFile(path); !st) {
      snapshotLog(log_.get(), velmarkit::logging::kLevelWarn, "periodic snapshot failed", "file", path, "err", st.error());
    } else {
      snapshotLog(log_.get(), velmarkit::logging::kLevelInfo, "wrote periodic snapshot", "file", path);
      // Reached only after a success, so a run of failures never eats into the older snapshots.
      if (keep > 0) pruneSnapshots(dir, keep, log_.get());
    }
    // Ticks missed while writing collapse into one, taken at once; the rest
    // keep the schedule measured from the start.
    const auto now = Clock::now();
    next += interval;
    // With a 10-minute interval, a tick due at 0:10 whose write ends at 0:47 moves next to 0:20,
    // then by two whole intervals to 0:40. That is past, so one snapshot follows at once, and the
    // next is due at 0:50.
    if (next <= now) next += ((now - next) / interval) * interval;
  }
}

}  // namespace server
