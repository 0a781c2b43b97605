// Test helpers of the root package: configurations from text, a captured
// daemon log, files with a given mode, and running code in a forked child.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/read_file.h"
#include "base/temp_dir.h"
#include "velmarkit/config/config.h"
#include "velmarkit/logging/logger.h"

namespace velmarkit::testing {

inline std::shared_ptr<config::Config> ConfigFromText(const std::string& text) {
  auto cfg = std::make_shared<config::Config>();
  EXPECT_TRUE(cfg->ParseText(text, "test").has_value());
  return cfg;
}

inline void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Installs a debug-level default log writing into a file until destroyed.
class CapturedLog {
 public:
  CapturedLog() {
    logging::Config c;
    c.OutputPath = dir_.Join("log");
    c.DefaultLevel = 3;
    auto l = logging::Logger::New(&c);
    EXPECT_TRUE(l.has_value());
    if (l) logger_ = *l;
  }
  ~CapturedLog() { logging::SetDefaultLogger(nullptr); }
  [[nodiscard]] std::string Text() const { return base::ReadFile(dir_.Join("log")).value_or(""); }

 private:
  base::TempDir dir_;
  std::shared_ptr<logging::Logger> logger_;
};

// Runs body in a forked child (identity changes must not leak into the test
// process); the child's exit status reports the result.
inline void InChild(const std::function<void()>& body) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child died with status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "child reported a failure (see its output above)";
}

}  // namespace velmarkit::testing
