/*
 * Regenerate writes the whole queue log to a temporary file through writer_, syncs it, renames it
 * over outPath_ and only then publishes a new status. Run calls it once at the start and then on a
 * fixed grid of ticks, logging failures and carrying on until its context ends. The one piece of
 * state shared with other threads is status_, an atomic pointer to a snapshot that is not changed
 * after it is stored.
 */
#include "server/jobqdsync/mirror_out.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.h"
#include "server/jobqdsync/log_sink.h"

namespace jobqdsync {

namespace {

constexpr std::chrono::seconds kDefaultInterval{30};

base::Error sysError(std::string_view what, const std::string& path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// A fresh temporary file at path, mode 0640 before the umask. Whatever was at
// the name is removed first, so that no file a link leads to (symbolic or
// hard) is truncated; a symbolic link there is refused, naming the path.
base::Result<int> createTemp(const std::string& path) {
  // lstat looks at the name itself, where stat would follow a link and hide it from the check
  // below.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(base::Error::New(
          "jobqdsync: mirror-out temporary file " + path + " is a symbolic link; refusing to write through it"));
    }
    if (S_ISDIR(st.st_mode)) {
      return std::unexpected(base::Error::New("jobqdsync: mirror-out temporary file " + path + " is a directory"));
    }
    // unlink drops only this name, so a file hard-linked here keeps its contents under its other
    // names. ENOENT means the name vanished after the lstat, which is the state wanted anyway.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(sysError("remove", path, errno));
  }
  // O_EXCL makes the open fail if anything has taken the name since the unlink, so a file that
  // already exists is never reused.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP || err == EEXIST) {
      // Something was put at the name after the removal above.
      return std::unexpected(base::Error::New("jobqdsync: mirror-out temporary file " + path +
                                              " appeared while it was being created; refusing to write through it"));
    }
    return std::unexpected(sysError("open", path, err));
  }
  return fd;
}

}  // namespace

// An interval of zero or less becomes kDefaultInterval. Run relies on a positive value: its
// catch-up loop adds interval_ until it passes the present and would otherwise never end.
MirrorOut::MirrorOut(QueueLogWriter writer, std::string outPath, std::chrono::nanoseconds interval,
                     base::LogSink log)
    : writer_(std::move(writer)),
      outPath_(std::move(outPath)),
      interval_(interval > std::chrono::nanoseconds(0) ? interval : kDefaultInterval),
      log_(std::move(log)) {}

void MirrorOut::log(base::LogLevel level, std::string message, std::vector<base::LogAttr> attrs) {
  logTo(log_, level, std::move(message), std::move(attrs));
}

SyncStatus MirrorOut::Status() const {
  // The pointer is loaded once, so the null test and the copy see the same snapshot even if
  // Regenerate stores a new one in between.
  auto s = status_.load();
  return s ? *s : SyncStatus{};
}

base::Status MirrorOut::Regenerate() {
  if (outPath_.empty()) return std::unexpected(base::Error::New("jobqdsync: MirrorOut requires an output path"));
  const size_t slash = outPath_.rfind('/');
  // A bare "q.log" or a file directly under "/" has no directory to create; "new/sub/q.log"
  // creates "new/sub".
  if (slash != std::string::npos && slash > 0) {
    if (auto st = base::PosixFs().MkdirAll(outPath_.substr(0, slash), 0755); !st) {
      return std::unexpected(base::Error::Wrap("jobqdsync: creating mirror-out directory", st.error()));
    }
  }
  const std::string tmp = outPath_ + ".tmp";
  VELMAR_ASSIGN_OR_RETURN(int fd, createTemp(tmp));
  // The flag open tells whether fd still has to be closed. Callers build the error first, so errno
  // is read before close and unlink can change it.
  auto fail = [&](base::Error e, bool open) -> base::Status {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  FdLogDestination dest(fd);
  WriteResult wr = writer_.WriteTo(dest);
  if (!wr.status) return fail(wr.status.error(), true);
  // The sync must precede the rename, or a crash could leave the output name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(sysError("sync", tmp, errno), true);
  // After a failed close the descriptor is not closed again, since its number may already belong
  // to another open file.
  if (::close(fd) != 0) return fail(sysError("close", tmp, errno), false);
  if (::rename(tmp.c_str(), outPath_.c_str()) != 0) return fail(sysError("rename", tmp, errno), false);
  auto s = std::make_shared<SyncStatus>();
  s->Kind = "job_queue.log(out)";
  s->Source = outPath_;
  s->Offset = s->FileSize = wr.written;
  s->CaughtUp = true;
  s->LastSync = std::chrono::system_clock::now();
  status_.store(std::move(s));
  return {};
}

base::Status MirrorOut::Run(const base::ContextPtr& ctx) {
  using Clock = std::chrono::steady_clock;
  if (auto st = Regenerate(); !st) {
    log(base::LogLevel::kWarn, "mirror-out: initial regeneration failed",
        {{"out", outPath_}, {"err", st.error().message()}});
  }
  Clock::time_point next = Clock::now() + interval_;
  bool due = false;  // a tick came while a regeneration ran
  while (!ctx->Done()) {
    if (!due) {
      const auto left = next - Clock::now();
      if (left > Clock::duration::zero() && ctx->WaitFor(left)) break;
      if (ctx->Done()) break;
    }
    if (auto st = Regenerate(); !st) {
      log(base::LogLevel::kWarn, "mirror-out: regeneration failed", {{"out", outPath_}, {"err", st.error().message()}});
    }
    // Ticks passed during the regeneration collapse into one, run at once.
    const auto now = Clock::now();
    // When due was set, this run answered a tick already stepped over, so next stays put. With a
    // 30 s interval, a run from 30 to 95 moves next to 60, sets due and skips on to 120; the extra
    // run starts at 95, and if it ends at 100 the loop waits for 120.
    if (!due) next += interval_;
    due = next <= now;
    while (next <= now) next += interval_;
  }
  return std::unexpected(ctx->Err().value_or(base::ErrCanceled));
}

}  // namespace jobqdsync
