// For tests: the process-wide log's records while one object lives.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace federate::testing {

class LogCapture {
 public:
  LogCapture() {
    prev_ = base::SetLogSink([this](const base::LogRecord& r) {
      std::lock_guard l(mu_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { base::SetLogSink(prev_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<base::LogRecord> records() {
    std::lock_guard l(mu_);
    return records_;
  }
  // The records with this message.
  std::vector<base::LogRecord> with(std::string_view msg) {
    std::vector<base::LogRecord> out;
    for (auto& r : records())
      if (r.message == msg) out.push_back(std::move(r));
    return out;
  }

 private:
  base::LogSink prev_;
  std::mutex mu_;  // guards records_
  std::vector<base::LogRecord> records_;
};

// The value of a record's field, or "<none>".
inline std::string attr(const base::LogRecord& r, std::string_view key) {
  for (const auto& a : r.attrs)
    if (a.key == key) return a.value;
  return "<none>";
}

}  // namespace federate::testing
