#include "arrowtype/encoder.h"

#include <fmt/format.h>

namespace arrowtype {

namespace {

base::Error notBuilt(std::string_view what) {
  return base::Error::New(fmt::format("arrowtype: {} into Arrow columns is not built yet", what));
}

const base::Error kReleased = base::Error::New("arrowtype: the encoder was released");

}  // namespace

std::unique_ptr<Encoder> NewEncoder(const std::vector<Decision>& decisions, EncodeOptions options) {
  std::unique_ptr<Encoder> e(new Encoder());
  e->options_ = options;
  for (const Decision& d : decisions) {
    if (d.Verdict != VerdictColumn) continue;
    if (d.Tail) e->tail_ = static_cast<int>(e->names_.size());
    e->names_.push_back(d.Name);
  }
  return e;
}

base::Status Encoder::Append(const rovel::Rovel& record) {
  (void)record;
  if (released_) return std::unexpected(kReleased);
  return std::unexpected(notBuilt("encoding records"));
}

base::Status Encoder::AppendValues(const std::vector<rovel::Value>& values) {
  if (released_) return std::unexpected(kReleased);
  if (values.size() != names_.size())
    return std::unexpected(
        base::Error::New(fmt::format("arrowtype: {} values for {} columns", values.size(), names_.size())));
  if (tail_ >= 0)
    return std::unexpected(
        base::Error::New("arrowtype: this encoder has a tail column, which values alone cannot fill"));
  return std::unexpected(notBuilt("encoding values"));
}

RecordBatch Encoder::TakeBatch() { return {}; }

std::vector<ColumnStats> Encoder::Stats() const { return {}; }

void Encoder::Release() { released_ = true; }

}  // namespace arrowtype
