// Feeds arbitrary group key and aggregate result texts, as a server's aggregate rows
// carry them, to the group projection: literal binding, key display, HAVING and the
// row's cells. The input is split at NUL bytes; the first byte picks how many texts
// are keys. Nothing may crash, every row has one cell per item, and a printable
// string written as the record language writes it binds and shows as itself.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "repl/exec/agg/aggproj.h"
#include "repl/parse/sql.h"
#include "rovel/record.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Kept for the whole run and never destroyed: parsed trees must not outlive the
// evaluator's own statics at exit.
const repl::Statement& statement() {
  static const repl::Statement* st = [] {
    auto r = repl::Parse(
        "SELECT Job.Owner, Name, SUM(x) / COUNT(*) AS r, MAX(x) FROM t GROUP BY Job.Owner, Name "
        "HAVING COUNT(*) > 1 AND Job.Owner <> 'x' AND Name = 'n'");
    check(r.has_value());
    return r->release();
  }();
  return *st;
}

bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t nkeys = data[0] % 4;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> texts;
  while (texts.size() < 8) {
    const size_t nul = in.find('\0');
    texts.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  const size_t split = nkeys < texts.size() ? nkeys : texts.size();
  const std::vector<std::string> keys(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(split));
  const std::vector<std::string> aggs(texts.begin() + static_cast<std::ptrdiff_t>(split), texts.end());

  static const repl::aggProjector& p = *[] {
    auto r = repl::newAggProjector(statement(), {0, 1, -1, -1}, {"Job.Owner", "Name"});
    check(r.has_value());
    return new repl::aggProjector(std::move(*r));
  }();
  (void)p.keep(keys, aggs);
  const auto row = p.project(keys, {}, aggs);
  check(row.cells.size() == 4);
  check(row.record == nullptr);

  for (const auto& t : texts) {
    (void)repl::groupDisplay(t);
    auto r = rovel::Rovel::New();
    repl::setLiteral(*r, "v", t);
    if (!printable(t)) continue;
    const std::string written = rovel::NewStringValue(t).String();
    check(repl::groupDisplay(written) == t);
    auto s = rovel::Rovel::New();
    repl::setLiteral(*s, "v", written);
    const rovel::Value v = s->EvaluateAttr("v");
    check(v.IsString() && v.StringView() == t);
  }
  return 0;
}
