#include "cmd/velmardb-cli/lineedit.h"

namespace cli {

base::Result<std::unique_ptr<LineEditor>> OpenLineEditor(const std::string&, const std::string&, int) {
  return std::unexpected(base::Error::New("line editor: not built yet"));
}

}  // namespace cli
