#include "cmd/velmardb-cli/flags.h"

namespace cli {

Flags parseFlags(const std::vector<std::string>& words) {
  Flags f;
  f.args = words;
  return f;
}

std::string oneShotStatements(const Flags& f) { return f.stmt; }

const std::string& usageText() {
  static const std::string text = "usage: velmardb-cli\n";
  return text;
}

}  // namespace cli
