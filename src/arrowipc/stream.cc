#include "arrowipc/stream.h"

namespace arrowipc {

namespace {
const base::Error kNotBuilt = base::Error::New("arrowipc: stream writer is not built yet");
}

base::Result<std::unique_ptr<StreamWriter>> StreamWriter::Start(std::ostream&, const arrowtype::ArrowSchema&) {
  return std::unexpected(kNotBuilt);
}

base::Status StreamWriter::WriteBatch(const arrowtype::RecordBatch&) { return std::unexpected(kNotBuilt); }

base::Status StreamWriter::Close() { return std::unexpected(kNotBuilt); }

}  // namespace arrowipc
