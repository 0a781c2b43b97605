// The command-line flag parser of the programs: single-dash flags ("-name",
// "-name=value", "-name value"; a doubled dash is accepted too), boolean
// switches that take a value only after "=", and parsing that stops at the
// first argument that is not a flag or after "--". The remaining arguments are
// kept for the caller. "-h" and "-help", when not defined, ask for the summary.
//
// A FlagSet is filled and parsed by one thread; the values it points at
// belong to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Returned by Parse when "-h" or "-help" was given and is not a defined flag.
inline const Error ErrHelp = Error::Sentinel("flag: help requested");
// Every other refusal of Parse passes Is for this: the command line is at
// fault, which the programs answer with status 2.
inline const Error ErrUsage = Error::Sentinel("flag: usage error");

// "-h", "-help" or "--help": the words every program takes as a help request.
[[nodiscard]] bool IsHelpArg(std::string_view arg);

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each registers a flag writing into *target, which receives def now.
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Bool(bool* target, std::string name, bool def, std::string usage);
  void Int64(std::int64_t* target, std::string name, std::int64_t def, std::string usage);
  void Int(int* target, std::string name, int def, std::string usage);

  // Parses args (without the program name). The error names the offending
  // flag; ErrHelp for a help request.
  [[nodiscard]] Status Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  [[nodiscard]] const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <program>:" and one entry per flag in name order, with its
  // default when that is not the zero value.
  [[nodiscard]] std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt64, kInt };
  struct Flag {
    std::string name;
    std::string usage;
    std::string defText;
    Kind kind;
    void* target;
  };
  void add(Flag f);
  [[nodiscard]] Status parse(const std::vector<std::string>& args);
  [[nodiscard]] const Flag* find(std::string_view name) const;
  [[nodiscard]] static Status set(const Flag& f, std::string_view value);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace base
