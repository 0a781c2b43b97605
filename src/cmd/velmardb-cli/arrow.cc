#include "cmd/velmardb-cli/arrow.h"

namespace cli {

base::Status runArrow(const base::ContextPtr&, const velmarkit::config::Config&, const std::string&,
                      const Flags&) {
  return std::unexpected(base::Error::New("arrow: not available in this build"));
}

void writeArrowReport(std::ostream&, const std::string&, const arrowstream::Result&) {}

bool isTerminal(int) { return false; }

}  // namespace cli
