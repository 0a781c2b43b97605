// Test helpers of the start-up and close timers: a log captured in a file,
// read back as records without their time and pid, and a clock that moves
// only when told.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/read_file.h"
#include "base/temp_dir.h"
#include "server/beat.h"
#include "velmarkit/logging/logger.h"

namespace server::testing {

class CapturedLog {
 public:
  CapturedLog() {
    velmarkit::logging::Config c;
    c.OutputPath = dir_.Join("log");
    c.DefaultLevel = 3;
    c.SkipGlobalInstall = true;
    auto l = velmarkit::logging::Logger::New(&c);
    EXPECT_TRUE(l.has_value());
    if (l) log_ = *l;
  }
  [[nodiscard]] const std::shared_ptr<velmarkit::logging::Logger>& log() const { return log_; }

  // Each record as `level=INFO msg="..." key=value ...`.
  [[nodiscard]] std::vector<std::string> Records() const {
    std::vector<std::string> out;
    std::istringstream in(base::ReadFile(dir_.Join("log")).value_or(""));
    const std::string tail = " pid=" + std::to_string(::getpid()) + " destination=general";
    for (std::string line; std::getline(in, line);) {
      auto at = line.find("level=");
      if (at != std::string::npos) line = line.substr(at);
      if (auto t = line.find(tail); t != std::string::npos) line.erase(t, tail.size());
      out.push_back(line);
    }
    return out;
  }

 private:
  base::TempDir dir_;
  std::shared_ptr<velmarkit::logging::Logger> log_;
};

class FakeClock {
 public:
  [[nodiscard]] Clock clock() {
    return [this] { return base_ + std::chrono::nanoseconds(offset_.load()); };
  }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

}  // namespace server::testing
