// The worker group of a parallel scan: workers run on threads of their own,
// and a failure that escapes a worker (an exception) does not end the process
// but is caught with the worker's stack, stops the other workers through the
// run's stop flag, and is raised again in the thread that started them, as a
// WorkerPanic, when it waits. The first failure wins; later ones are dropped.
//
// start and wait are called by the starting thread only.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace rovel::collections {

class WorkerPanic : public std::exception {
 public:
  WorkerPanic(std::string value, std::string stack, std::optional<base::Error> err)
      : msg_("panic in scan worker: " + value), stack_(std::move(stack)), err_(std::move(err)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& Error() const { return msg_; }
  const std::string& PanicStack() const { return stack_; }
  // The failure value when it was an error, so that matching sees through.
  const std::optional<base::Error>& Unwrap() const { return err_; }

 private:
  std::string msg_;
  std::string stack_;
  std::optional<base::Error> err_;
};

class WorkerGroup {
 public:
  // stop, when given, is set by the first failing worker.
  explicit WorkerGroup(std::atomic<bool>* stop = nullptr) : stop_(stop) {}
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  // Joins workers still running; nothing is raised from here.
  ~WorkerGroup();

  void start(std::function<void()> work);
  // Waits for every worker, then raises the first captured failure.
  void wait();

 private:
  void capture(std::string value, std::optional<base::Error> err);

  std::atomic<bool>* stop_;
  std::vector<std::thread> threads_;
  // Guards got_.
  std::mutex mu_;
  std::optional<WorkerPanic> got_;
};

}  // namespace rovel::collections
