// The Arrow IPC streaming format: a schema message, record batch messages and
// the end-of-stream marker, each message an encapsulated flatbuffer header
// followed by its body. Written with our own flatbuffer tables, for the
// column types arrowtype derives.
#pragma once

#include <memory>
#include <ostream>

#include "arrowtype/batch.h"
#include "arrowtype/decision.h"
#include "base/error.h"

namespace arrowipc {

class StreamWriter {
 public:
  // Writes the schema message to out, which must outlive the writer.
  [[nodiscard]] static base::Result<std::unique_ptr<StreamWriter>> Start(std::ostream& out,
                                                                         const arrowtype::ArrowSchema& schema);
  // Writes one record batch whose columns match the schema.
  [[nodiscard]] base::Status WriteBatch(const arrowtype::RecordBatch& batch);
  // Writes the end-of-stream marker; later writes are refused.
  [[nodiscard]] base::Status Close();

 private:
  StreamWriter(std::ostream& out, arrowtype::ArrowSchema schema) : out_(out), schema_(std::move(schema)) {}
  std::ostream& out_;
  arrowtype::ArrowSchema schema_;
  bool closed_ = false;
};

}  // namespace arrowipc
