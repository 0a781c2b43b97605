#include "cmd/velmardb-cli/control.h"

namespace cli {

ControlClients makeControlClients(const base::ContextPtr&, const velmarkit::config::Config&, const std::string&,
                                  bool) {
  return {};
}

}  // namespace cli
