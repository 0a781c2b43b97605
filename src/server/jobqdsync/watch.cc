/*
 * Turns inotify events for one path into wake-ups on a shared ChangeSignal. A background thread
 * polls the inotify descriptor and a wake pipe, decodes each batch of events, renews the file
 * watch when the path may name a new file, and then signals. The directory watch catches the path
 * being created or moved into place, which a watch on the old file can't report. When inotify
 * setup fails, a watcher that does nothing is returned, leaving a waiter with its deadline.
 */
#include "server/jobqdsync/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"

namespace jobqdsync {

void ChangeSignal::Notify() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Setting the flag under the lock keeps a wake-up from being lost between a waiter's check and
    // its sleep; several calls before one wait merge into a single true.
    pending_ = true;
  }
  cv_.notify_all();
}

bool ChangeSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_until(l, deadline, [&] { return pending_; });
  const bool got = pending_;
  pending_ = false;
  return got;
}

namespace {

class NopWatcher final : public FileWatcher {
 public:
  void Close() override {}
};

constexpr std::uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr size_t kEventBuffer = 16384;

class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(int fd, int wakeR, int wakeW, int dirWD, std::string path, std::shared_ptr<ChangeSignal> ch)
      : fd_(fd), wakeR_(wakeR), wakeW_(wakeW), dirWD_(dirWD), path_(std::move(path)), ch_(std::move(ch)) {
    const size_t slash = path_.rfind('/');
    base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    armFile();
    thread_ = std::thread([this] { run(); });
  }
  ~InotifyWatcher() override { Close(); }

  void Close() override {
    std::call_once(closeOnce_, [&] {
      const char zero = 0;
      while (::write(wakeW_, &zero, 1) < 0 && errno == EINTR) {
      }
      // The thread must end before the descriptors close, since run() polls and reads them.
      if (thread_.joinable()) thread_.join();
      ::close(fd_);
      ::close(wakeR_);
      ::close(wakeW_);
    });
  }

 private:
  void armFile() {
    std::lock_guard<std::mutex> l(mu_);
    // A watch follows the inode, not the name, so it is added again by path; if the path is
    // missing, fileWD_ becomes -1 until a later event re-arms it.
    if (fileWD_ >= 0) ::inotify_rm_watch(fd_, fileWD_);
    fileWD_ = ::inotify_add_watch(fd_, path_.c_str(), kFileMask);
  }

  void run() {
    std::string buf(kEventBuffer, '\0');
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeR_, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked first so that shutdown wins over queued events.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const ssize_t got = ::read(fd_, buf.data(), buf.size());
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return;
      }
      handle(std::string_view(buf.data(), static_cast<size_t>(got)));
    }
  }

  void handle(std::string_view data) {
    int fileWD, dirWD;
    {
      std::lock_guard<std::mutex> l(mu_);
      fileWD = fileWD_;
      dirWD = dirWD_;
    }
    bool rearm = false, notify = false;
    size_t off = 0;
    while (off + sizeof(inotify_event) <= data.size()) {
      inotify_event ev;
      std::memcpy(&ev, data.data() + off, sizeof ev);
      const size_t next = off + sizeof(inotify_event) + ev.len;
      if (next > data.size()) break;
      std::string_view name(data.data() + off + sizeof(inotify_event), ev.len);
      // ev.len counts the NUL padding, so "q.log" in a 16-byte field is cut to 5 characters before
      // the compare.
      name = name.substr(0, name.find('\0'));
      off = next;
      if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        // An overflow means events were dropped, and a replaced file may have gone unseen, so both
        // actions are taken.
        rearm = notify = true;
      } else if (ev.wd == dirWD) {
        if (name == base_) rearm = notify = true;
      } else if (ev.wd == fileWD) {
        notify = true;
        if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) rearm = true;
      }
    }
    // Re-arming comes before the signal, so that writes made after the waiter wakes meet the new
    // watch.
    if (rearm) armFile();
    if (notify) ch_->Notify();
  }

  int fd_, wakeR_, wakeW_;
  std::mutex mu_;  // guards fileWD_ and dirWD_
  int fileWD_ = -1;
  int dirWD_;
  std::string path_, base_;
  std::shared_ptr<ChangeSignal> ch_;
  std::once_flag closeOnce_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<FileWatcher> newNopWatcher() { return std::make_unique<NopWatcher>(); }

std::unique_ptr<FileWatcher> newPlatformWatcher(const std::string& path, std::shared_ptr<ChangeSignal> ch) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    base::LogInfo("jobqdsync: inotify unavailable; falling back to polling only",
                  {{"file", path}, {"err", std::strerror(errno)}});
    return newNopWatcher();
  }
  int p[2];
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
    // Saved because close() may overwrite errno before it is logged.
    const int err = errno;
    ::close(fd);
    base::LogInfo("jobqdsync: inotify shutdown pipe unavailable; polling only", {{"err", std::strerror(err)}});
    return newNopWatcher();
  }
  const size_t slash = path.rfind('/');
  // For example, "q.log" gives ".", "/q.log" gives "/" and "/a/q.log" gives "/a".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int dirWD = ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO);
  if (dirWD < 0) {
    const int err = errno;
    ::close(fd);
    ::close(p[0]);
    ::close(p[1]);
    base::LogInfo("jobqdsync: cannot watch directory; polling only", {{"dir", dir}, {"err", std::strerror(err)}});
    return newNopWatcher();
  }
  return std::make_unique<InotifyWatcher>(fd, p[0], p[1], dirWD, path, std::move(ch));
}

}  // namespace jobqdsync
