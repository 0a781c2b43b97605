// Feeds arbitrary record texts (as the server hands them to an export) to the
// Arrow record encoder, with a column of every type and a tail, and writes the
// batch as an IPC stream. Nothing may crash; every row gives every column one
// cell and every batch the writer takes.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "arrowipc/stream.h"
#include "arrowtype/encoder.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

arrowtype::Decision column(std::string name, arrowtype::DataType t, bool nullable) {
  arrowtype::Decision d;
  d.Name = name;
  d.Field = arrowtype::Field{std::move(name), std::move(t), nullable, {}};
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto rec = rovel::Parse(in);
  if (!rec) return 0;
  const std::vector<arrowtype::Decision> decisions{
      column("i", arrowtype::Int64(), true),     column("f", arrowtype::Float64(), false),
      column("b", arrowtype::Boolean(), true),   column("s", arrowtype::Utf8(), true),
      column("t", arrowtype::TimestampUTC(), true), arrowtype::TailDecision(),
  };
  for (bool strict : {false, true}) {
    auto e = arrowtype::NewEncoder(decisions, arrowtype::EncodeOptions{.Strict = strict});
    (void)e->Append(**rec);
    (void)e->Append(**rec);
    arrowtype::RecordBatch b = e->NewRecord();
    check(b.Rows == 2 && b.Columns.size() == decisions.size());
    for (const auto& c : b.Columns) check(c.Length == 2);
    std::ostringstream out;
    auto w = arrowipc::StreamWriter::Start(out, e->Schema());
    check(w.has_value());
    // Nulls in the non-nullable column are refused by the writer, never written.
    auto st = (*w)->WriteBatch(b);
    check(st.has_value() == (b.Columns[1].NullCount == 0));
    check((*w)->Close().has_value());
    e->Release();
  }
  return 0;
}
