// The plug-ins' logger: one line per record on a stream (standard error in
// the programs), in key=value form: time, level, message, then the fields.
// The server forwards each line into its own log. Safe from several threads.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plugins {

enum class Level { Debug, Info, Warn, Error };

using Fields = std::vector<std::pair<std::string, std::string>>;

class Logger {
 public:
  explicit Logger(std::FILE* out = stderr, Level least = Level::Info) : out_(out), least_(least) {}

  void Log(Level level, std::string_view msg, const Fields& fields = {});
  void Debug(std::string_view msg, const Fields& fields = {}) { Log(Level::Debug, msg, fields); }
  void Info(std::string_view msg, const Fields& fields = {}) { Log(Level::Info, msg, fields); }
  void Warn(std::string_view msg, const Fields& fields = {}) { Log(Level::Warn, msg, fields); }

 private:
  std::FILE* out_;
  Level least_;
  std::mutex mu_;  // keeps each line whole
};

// One record as its line (no line feed): values holding blanks, quotes or
// '=' are quoted.
[[nodiscard]] std::string formatLine(std::string_view time, Level level, std::string_view msg,
                                     const Fields& fields);

}  // namespace plugins
