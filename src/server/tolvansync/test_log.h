// The log of a runner or a manager in a test, read back by message.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/timer_test_support.h"
#include "velmarkit/logging/logger.h"

namespace tolvansync::testing {

class CapturedLog {
 public:
  const std::shared_ptr<velmarkit::logging::Logger>& log() const { return log_.log(); }
  // How many records carry the message.
  int Count(std::string_view msg) const {
    int n = 0;
    for (const auto& l : log_.Records())
      if (l.find("msg=\"" + std::string(msg) + "\"") != std::string::npos) ++n;
    return n;
  }
  // The first record with the message; empty when none.
  std::string With(std::string_view msg) const {
    for (const auto& l : log_.Records())
      if (l.find("msg=\"" + std::string(msg) + "\"") != std::string::npos) return l;
    return "";
  }

 private:
  server::testing::CapturedLog log_;
};

}  // namespace tolvansync::testing
