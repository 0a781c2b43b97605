// The process's structured logger: a level, a message and key/value attributes,
// handed to one replaceable sink (stderr lines by default; the daemon log once
// it exists; tests capture records). Never log a secret.
//
// Safe from any thread; the sink is called under no lock of the caller's.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct LogAttr {
  std::string key;
  std::string value;
};

struct LogRecord {
  LogLevel level;
  std::string message;
  std::vector<LogAttr> attrs;
};

using LogSink = std::function<void(const LogRecord&)>;

// Replaces the sink and returns the previous one; an empty sink restores the
// default. Records below `minLevel` are dropped before the sink (default kInfo).
LogSink SetLogSink(LogSink sink);
void SetLogLevel(LogLevel minLevel);

void Log(LogLevel level, std::string message, std::vector<LogAttr> attrs = {});
inline void LogDebug(std::string m, std::vector<LogAttr> a = {}) { Log(LogLevel::kDebug, std::move(m), std::move(a)); }
inline void LogInfo(std::string m, std::vector<LogAttr> a = {}) { Log(LogLevel::kInfo, std::move(m), std::move(a)); }
inline void LogWarn(std::string m, std::vector<LogAttr> a = {}) { Log(LogLevel::kWarn, std::move(m), std::move(a)); }
inline void LogError(std::string m, std::vector<LogAttr> a = {}) { Log(LogLevel::kError, std::move(m), std::move(a)); }

// The default line form: level=ERROR msg="..." key="value" ...
std::string FormatLogRecord(const LogRecord& r);

}  // namespace base
