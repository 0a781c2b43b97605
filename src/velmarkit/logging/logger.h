// The daemon log: one key=value line per record (time, level, msg, pid,
// destination, then the caller's pairs), a destination naming the area of the
// program that wrote it, per-destination verbosity, rotation by size into
// ".old" files, and a fallback to standard output when the process may not
// write the configured file.
//
// Any thread may log at any time. The level check is one relaxed load; a
// record is formatted without any lock and goes out in one write(2) on a file
// opened for appending, writers taking turns only for that write. Rotation
// renames and opens the new file without holding up writers, then swaps it in
// between two writes; the old descriptor is closed only when no writer and no
// holder of File() uses it, so no line is lost or written to a reused
// descriptor.
//
// Other loggers write through a Logger with Emit (a record with an explicit
// destination) or EmitDefault (the process-wide default, which filters by a
// "destination" pair); see SlogHandle for the structured-logging form.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"

namespace velmarkit::config {
class Config;
}

namespace velmarkit::logging {

// Areas of the program; the name is written into every record.
enum Destination : int {
  General = 0,
  HTTP = 1,
  Jobqd = 2,
  Collector = 3,
  Metrics = 4,
  Security = 5,
  Tolvan = 6,
  MCP = 7,
};
inline constexpr int kNumDestinations = 8;

// "general" ... "mcp"; "unknown" for any other value.
[[nodiscard]] std::string_view DestinationName(int destination);
// The destination a configuration word names (trimmed, any case); -1 if none.
[[nodiscard]] int parseDestination(std::string_view word);
// "0"/"error" 0, "1"/"info" 2, "2"/"debug" 3, anything else 1.
[[nodiscard]] int parseLevel(std::string_view word);

// Structured-logging levels: 8 and above error, 4..7 warning, 0..3 info,
// below 0 debug.
inline constexpr int kLevelDebug = -4;
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarn = 4;
inline constexpr int kLevelError = 8;

// One key or value of a record, borrowed for the duration of one call.
class Arg {
 public:
  enum class Kind : std::uint8_t { Text, Int, Uint, Double, Bool, Duration, Time, Error };

  Arg(std::string_view s) : kind_(Kind::Text), text_(s) {}  // NOLINT: implicit on purpose
  Arg(const char* s) : kind_(Kind::Text), text_(s != nullptr ? s : "") {}
  Arg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::Int), int_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::Uint), uint_(v) {}
  Arg(bool v) : kind_(Kind::Bool), bool_(v) {}
  Arg(double v) : kind_(Kind::Double), double_(v) {}
  Arg(float v) : kind_(Kind::Double), double_(v) {}
  template <class R, class P>
  Arg(std::chrono::duration<R, P> d)
      : kind_(Kind::Duration), int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Arg(std::chrono::system_clock::time_point t)
      : kind_(Kind::Time),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) {}
  Arg(const base::Error& e) : kind_(Kind::Error), text_(e.message()) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool isText() const { return kind_ == Kind::Text; }
  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] std::int64_t intValue() const { return int_; }
  [[nodiscard]] std::uint64_t uintValue() const { return uint_; }
  [[nodiscard]] double doubleValue() const { return double_; }
  [[nodiscard]] bool boolValue() const { return bool_; }

 private:
  Kind kind_;
  std::string_view text_;
  union {
    std::int64_t int_ = 0;
    std::uint64_t uint_;
    double double_;
    bool bool_;
  };
};

// The settings of a log; zero limits take their defaults.
struct Config {
  std::string OutputPath;                 // a file, "stdout" or "stderr"; empty is standard output
  std::map<int, int> DestinationLevels;   // destination -> verbosity
  int DefaultLevel = 0;                   // 0 errors, 1 +warnings, 2 +info, 3 +debug
  bool SkipGlobalInstall = false;         // do not become the process-wide default
  std::int64_t MaxLogSize = 0;            // rotate beyond this many bytes (10 MiB)
  int MaxNumLogs = 0;                     // old generations kept (1)
  bool TruncateOnOpen = false;
  int TouchLogInterval = 0;               // seconds between maintenance passes (60)
};

// One open output: a log file (owned) or a standard stream (borrowed). The
// descriptor stays open while anyone holds the object.
class LogFile {
 public:
  LogFile(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool owned() const { return owned_; }

 private:
  int fd_;
  bool owned_;
};

class SlogHandle;

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  // A log from settings (nullptr: standard error, verbosity 1). Unless
  // SkipGlobalInstall, it also becomes the process-wide default.
  [[nodiscard]] static base::Result<std::shared_ptr<Logger>> New(const Config* settings);
  ~Logger();

  // Whether a record of this destination needing this verbosity passes.
  [[nodiscard]] bool Enabled(int destination, int verbosity) const {
    std::uint64_t s = levels_.load(std::memory_order_relaxed);
    unsigned n = destination >= 0 && destination < kNumDestinations ? (s >> (4 * destination)) & 0xF : 0xF;
    if (n == 0xF) n = (s >> (4 * kNumDestinations)) & 0xF;
    return static_cast<int>(n) - 1 >= verbosity;
  }

  template <class... A>
  void Error(int destination, std::string_view msg, const A&... kv) {
    if (Enabled(destination, 0)) Log(kLevelError, destination, msg, {Arg(kv)...});
  }
  template <class... A>
  void Warn(int destination, std::string_view msg, const A&... kv) {
    if (Enabled(destination, 1)) Log(kLevelWarn, destination, msg, {Arg(kv)...});
  }
  template <class... A>
  void Info(int destination, std::string_view msg, const A&... kv) {
    if (Enabled(destination, 2)) Log(kLevelInfo, destination, msg, {Arg(kv)...});
  }
  template <class... A>
  void Debug(int destination, std::string_view msg, const A&... kv) {
    if (Enabled(destination, 3)) Log(kLevelDebug, destination, msg, {Arg(kv)...});
  }

  // The message is the arguments formatted into the format (fmt's "{}"
  // syntax); with no arguments the text itself. No further pairs.
  void Errorf(int destination, std::string_view text) {
    if (Enabled(destination, 0)) Logf(kLevelError, destination, std::string(text));
  }
  template <class A0, class... A>
  void Errorf(int destination, fmt::format_string<A0, A...> f, A0&& a0, A&&... a) {
    if (Enabled(destination, 0)) Logf(kLevelError, destination, fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
  }
  void Warnf(int destination, std::string_view text) {
    if (Enabled(destination, 1)) Logf(kLevelWarn, destination, std::string(text));
  }
  template <class A0, class... A>
  void Warnf(int destination, fmt::format_string<A0, A...> f, A0&& a0, A&&... a) {
    if (Enabled(destination, 1)) Logf(kLevelWarn, destination, fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
  }
  void Infof(int destination, std::string_view text) {
    if (Enabled(destination, 2)) Logf(kLevelInfo, destination, std::string(text));
  }
  template <class A0, class... A>
  void Infof(int destination, fmt::format_string<A0, A...> f, A0&& a0, A&&... a) {
    if (Enabled(destination, 2)) Logf(kLevelInfo, destination, fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
  }
  void Debugf(int destination, std::string_view text) {
    if (Enabled(destination, 3)) Logf(kLevelDebug, destination, std::string(text));
  }
  template <class A0, class... A>
  void Debugf(int destination, fmt::format_string<A0, A...> f, A0&& a0, A&&... a) {
    if (Enabled(destination, 3)) Logf(kLevelDebug, destination, fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
  }

  // Sink entry points for other loggers. Emit writes a record of a
  // destination after the verbosity check; EmitDefault writes a record that
  // names its destination, if at all, in a "destination" pair, filtered by it
  // (or by the default verbosity) and written without a destination field.
  // pairs alternate key and value.
  void Emit(int level, int destination, std::string_view msg, std::span<const Arg> pairs);
  void EmitDefault(int level, std::string_view msg, std::span<const Arg> pairs);

  // Publishes a new level set; later records use it at once.
  void ApplyLevels(const std::map<int, int>& destinationLevels, int defaultLevel);

  // The structured-logging handle of a destination.
  [[nodiscard]] SlogHandle Slog(int destination);

  // The open log file; nullptr when writing to a standard stream.
  [[nodiscard]] std::shared_ptr<const LogFile> File() const;
  // Adds a function called with the new descriptor after every rotation and
  // reopen (for example to aim standard output and error at it).
  void OnRotate(std::function<void(int fd)> callback);

  [[nodiscard]] base::Status StartMaintenance(std::stop_token stop);
  void StopMaintenance();
  [[nodiscard]] base::Status PerformMaintenance();

  // The log's path after sanitizing ("stdout" when it fell back).
  [[nodiscard]] const std::string& path() const { return settings_.OutputPath; }
  [[nodiscard]] const Config& settings() const { return settings_; }
  [[nodiscard]] std::int64_t sizeEstimate() const { return size_.load(std::memory_order_relaxed); }

 private:
  Logger() = default;
  void Log(int level, int destination, std::string_view msg, std::initializer_list<Arg> pairs);
  void Logf(int level, int destination, const std::string& msg);
  void writeLog(int level, int destination, std::string_view msg, std::span<const Arg> pairs, bool withPairSizes);
  [[nodiscard]] base::Status rotateLogIfNeeded();
  [[nodiscard]] base::Status reopenLogFile();
  void install(std::shared_ptr<LogFile> file, std::int64_t size);
  void writeLine(std::string_view line);

  Config settings_;
  std::atomic<std::uint64_t> levels_{0};            // packed level set, see Enabled
  mutable std::mutex writeMu_;        // guards output_; held for one line's write
  std::shared_ptr<LogFile> output_;  // where lines go now
  bool toFile_ = false;              // output_ is a log file, not a stream
  std::atomic<std::int64_t> size_{0};               // estimate of the file's size
  std::atomic<int> rotating_{0};                    // one rotation at a time
  // " pid=N destination=NAME" per destination, then for "unknown", then
  // " pid=N" alone for records without a destination.
  std::string tails_[kNumDestinations + 2];

  std::mutex rotMu_;  // guards onRotate_
  std::vector<std::function<void(int)>> onRotate_;

  std::mutex maintMu_;  // guards maintThread_ and maintRunning_
  std::thread maintThread_;
  bool maintRunning_ = false;
};

// Reads the log's settings for the daemon named name (for example VELMARDB)
// from cfg and makes the log; without a configuration, New(nullptr).
[[nodiscard]] base::Result<std::shared_ptr<Logger>> FromConfigWithDaemon(std::string_view name,
                                                                         const config::Config* cfg);
// NAME_DEBUG as destination -> verbosity; "tolvan" starts at 1.
[[nodiscard]] std::map<int, int> ParseDestinationLevels(std::string_view name, const config::Config* cfg);
// "VELMARDB" -> "VelmardbLog", "MY_DAEMON" -> "MyDaemonLog", "" -> "DaemonLog".
[[nodiscard]] std::string daemonNameToCamelCase(std::string_view name);
// "stdout"/"stderr" in any case lower-cased; a path the process may not
// write becomes "stdout".
[[nodiscard]] std::string sanitizeOutputPath(std::string_view path);

// The process-wide default log (nullptr when none is installed).
[[nodiscard]] std::shared_ptr<Logger> DefaultLogger();
void SetDefaultLogger(std::shared_ptr<Logger> logger);
// Writes through the default log, or to standard error when there is none.
void EmitDefault(int level, std::string_view msg, std::span<const Arg> pairs);

// A structured-logging handle: pairs and groups added to it prefix every
// record; a "destination" pair naming a destination redirects the record.
class SlogHandle {
 public:
  SlogHandle(std::shared_ptr<Logger> logger, int destination);
  // pairs alternate key and value.
  [[nodiscard]] SlogHandle With(std::span<const Arg> pairs) const;
  [[nodiscard]] SlogHandle WithGroup(std::string_view name) const;
  [[nodiscard]] bool Enabled(int /*level*/) const { return true; }
  void Handle(int level, std::string_view msg, std::span<const Arg> attrs) const;

 private:
  struct Stored {
    std::string key;
    Arg value;
    std::string text;  // the value's text when it is a text or an error
  };
  static Stored Store(std::string key, const Arg& value);

  std::shared_ptr<Logger> logger_;
  int destination_;
  std::vector<Stored> pairs_;
  std::string prefix_;  // every group name followed by "."
};

// Lines written to it become Info records of destination "general", trailing
// line feeds removed; what the process's other plain text loggers can be
// pointed at.
class StdLogWriter {
 public:
  explicit StdLogWriter(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
  std::size_t Write(std::string_view text);

 private:
  std::shared_ptr<Logger> logger_;
};

}  // namespace velmarkit::logging
