// A component's logger: a sink of its own, or the process's logger when none.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"

namespace jobqdsync {

inline void logTo(const base::LogSink& sink, base::LogLevel level, std::string message,
                  std::vector<base::LogAttr> attrs = {}) {
  if (sink) {
    sink(base::LogRecord{level, std::move(message), std::move(attrs)});
  } else {
    base::Log(level, std::move(message), std::move(attrs));
  }
}

}  // namespace jobqdsync
