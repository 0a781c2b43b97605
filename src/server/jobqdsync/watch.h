// Wakes a tailer when the file it follows may have changed: written, replaced,
// removed, moved, or created again. Linux inotify watches the file and its
// directory; where that cannot be set up the no-op watcher stands in and the
// tailer relies on its timer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace jobqdsync {

// A wake-up that holds at most one pending signal: bursts collapse into one.
class ChangeSignal {
 public:
  void Notify();
  // Waits until a signal is pending or the deadline passes; takes the signal.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;  // guards pending_
  std::condition_variable cv_;
  bool pending_ = false;
};

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Stops watching; later calls do nothing.
  virtual void Close() = 0;
};

// Notifies `ch` when path may have changed. Falls back to a watcher that never
// notifies, with an info log, when inotify cannot be set up.
std::unique_ptr<FileWatcher> newPlatformWatcher(const std::string& path, std::shared_ptr<ChangeSignal> ch);
std::unique_ptr<FileWatcher> newNopWatcher();

}  // namespace jobqdsync
