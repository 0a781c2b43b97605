#include "cmd/velmardb-cli/fsck.h"

namespace cli {

base::Result<std::vector<fsckTable>> findTables(base::Fs&, const std::string&, const std::string&) {
  return std::vector<fsckTable>{};
}

base::Result<int> runFsck(std::ostream&, base::Fs&, const std::string&, const std::string&) { return 0; }

}  // namespace cli
