// Feeds arbitrary attribute type reports (as the server sends them) to the Arrow
// column derivation, and arbitrary cell texts to the cell readings of every column
// type. Nothing may crash; every report profile gives one decision, a typed one
// with its field named after it, and the column lookup finds every decision.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "arrowtype/decision.h"
#include "repl/exec/arrow_out.h"
#include "rovel/dbrpc/client/reads.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (arrowtype::DataType t : {arrowtype::Int64(), arrowtype::Float64(), arrowtype::Boolean(), arrowtype::Utf8(),
                                arrowtype::TimestampUTC()}) {
    arrowtype::Decision d;
    d.Field.Type = t;
    (void)repl::ArrowCellValue(in, d);
  }
  auto rep = rovel::dbrpc::decodeAttrTypeReport(in);
  if (!rep) return 0;
  auto measured = arrowtype::FromProfilesComplete(repl::profilesOf(rep->Profiles), rep->Sampled, rep->Sampled < 10);
  for (bool strict : {false, true}) {
    arrowtype::Options o;
    o.StrictMixedKinds = strict;
    o.Tail = true;
    o.TimeAttrs = arrowtype::DefaultTimeAttrs();
    auto [schema, decisions] = arrowtype::Schema(measured, o);
    check(decisions.size() == measured.size() + 1);
    size_t typed = 0;
    for (const auto& d : decisions)
      if (d.Verdict == arrowtype::VerdictColumn) {
        check(d.Field.Name == d.Name);
        typed++;
      }
    check(schema.Fields.size() == typed);
    auto look = arrowtype::Columns(decisions);
    for (const auto& d : decisions) check(look(d.Name).second);
    check(arrowtype::Fingerprint(decisions).size() == 32);
  }
  return 0;
}
