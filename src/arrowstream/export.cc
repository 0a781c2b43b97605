#include "arrowstream/export.h"

namespace arrowstream {

std::pair<Result, base::Status> Export(const base::ContextPtr&, const std::shared_ptr<rovel::dbrpc::Client>&,
                                       std::ostream&, const Options&) {
  return {Result{}, std::unexpected(base::Error::New("arrowstream: export is not built yet"))};
}

}  // namespace arrowstream
