/*
 * Drops records below an atomic minimum level and hands the rest to the installed sink, or writes
 * them to stderr as one line each when there is none. The mutex guards only the sink pointer. Log
 * copies that pointer under the lock and calls the sink after the lock is released.
 */
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/format.h"

namespace base {
namespace {

std::mutex gSinkMu;  // guards gSink
std::shared_ptr<const LogSink> gSink;
std::atomic<int> gMinLevel{static_cast<int>(LogLevel::kInfo)};

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(gSinkMu);
  LogSink old = gSink ? *gSink : LogSink();
  gSink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  return old;
}

void SetLogLevel(LogLevel minLevel) { gMinLevel.store(static_cast<int>(minLevel)); }

std::string FormatLogRecord(const LogRecord& r) {
  std::string out = "level=";
  out += levelName(r.level);
  out += " msg=";
  AppendQuote(out, r.message);
  for (const auto& a : r.attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    AppendQuote(out, a.value);
  }
  return out;
}

void Log(LogLevel level, std::string message, std::vector<LogAttr> attrs) {
  if (static_cast<int>(level) < gMinLevel.load()) return;
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(gSinkMu);
    // This reference keeps the sink alive through the call even if SetLogSink replaces it
    // meanwhile. Calling outside the lock also lets a sink call SetLogSink without deadlock.
    sink = gSink;
  }
  LogRecord r{level, std::move(message), std::move(attrs)};
  if (sink) {
    (*sink)(r);
    return;
  }
  std::string line = FormatLogRecord(r);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace base
