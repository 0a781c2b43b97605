// Feeds arbitrary bytes to the hub's record identities and literals. The
// first byte picks an archive table, the rest is record text. Nothing may
// crash or hang; a literal the hub writes must read back as what it wrote,
// and every probe constraint built from a record must parse.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "server/federate/hub_key.h"
#include "server/federate/identity.h"
#include "server/federate/literals.h"

namespace {

void mustReadBack(std::string_view s) {
  auto r = rovel::parser::ParseRovel("[x = " + federate::stringLit(s) + "]");
  if (!r) std::abort();
  auto v = rovel::Rovel::FromAST(*r)->EvaluateAttrString("x");
  if (!v || *v != s) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kTables[] = {"history", "epoch_history", "job_metrics", "jobs"};
  std::string_view table = kTables[data[0] % 4];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  mustReadBack(text);
  (void)federate::HubKey(text, text);
  if (text.size() >= 8) {
    double x;
    std::memcpy(&x, text.data(), 8);
    if (std::isfinite(x)) {
      auto r = rovel::parser::ParseRovel("[x = " + federate::numberLit(x) + "]");
      if (!r) std::abort();
      auto v = rovel::Rovel::FromAST(*r)->EvaluateAttrNumber("x");
      if (!v || *v != x) std::abort();
    }
  }

  auto tree = rovel::parser::ParseRovel(text);
  if (!tree) return 0;
  auto rec = rovel::Rovel::FromAST(*tree);
  (void)federate::approxAdBytes(rec.get());
  (void)federate::twinKey(table, rec.get());
  if (auto id = federate::archiveIdentity(table, rec.get())) {
    for (const auto& v : id->vals)
      if (v.set && !v.s.empty()) mustReadBack(v.s);
    (void)id->digest();
    std::string extra = federate::retentionTerm(table, rec.get()).value_or("");
    if (!rovel::parser::ParseExpr(id->probeConstraint(text, extra))) std::abort();
  }
  return 0;
}
