// The function subcommand: lists, registers, replaces and removes the user
// functions a daemon stores in its database, one request and one reply over
// the daemon's user-function control command (74006) per run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rovel {
class Rovel;
}
namespace velmarkit::config {
class Config;
}

namespace cli {

inline constexpr int64_t kUserFunctionCommand = 74006;

// The largest source file read: it travels in one message.
inline constexpr std::size_t kMaxFunctionSource = std::size_t{16} << 20;

// The parsed words after "function".
struct functionArgs {
  std::string action;  // lowered
  std::string name;    // as typed
  std::string file;
  std::string kind;  // lowered
  std::string role;  // lowered
  // "init", "add", "merge", "result" -> the definition's name.
  std::unordered_map<std::string, std::string> defs;
  int64_t arity = -1;  // -1: not given
  int64_t maxArity = 0;
  bool maxAritySet = false;

  // The request record of the action; reads the source file (at most
  // kMaxFunctionSource bytes) for register and replace.
  [[nodiscard]] base::Result<std::shared_ptr<rovel::Rovel>> request() const;
};

// Parses the words left to right; the first malformed flag is the error.
[[nodiscard]] base::Result<functionArgs> parseFunctionArgs(const std::vector<std::string>& words);

// Runs the subcommand against the daemon at address: the listing or the
// server's note goes to out, the usage text to err on a wrong action or an
// incomplete request.
[[nodiscard]] base::Status runFunction(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                       const std::string& address, const std::vector<std::string>& words,
                                       std::ostream& out, std::ostream& err);
[[nodiscard]] base::Status runFunction(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                       const std::string& address, const std::vector<std::string>& words);

// The listing of the status records, one row each, and their state reasons.
void printFunctionList(std::ostream& w, const std::vector<std::shared_ptr<rovel::Rovel>>& records);

// The subcommand's own usage text.
[[nodiscard]] const std::string& functionUsageText();

}  // namespace cli
