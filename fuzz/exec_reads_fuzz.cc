// Feeds arbitrary bytes to what the executor's reads take from outside: AS OF texts,
// wire rows a peer sends (decoded, then checked for self-containment) and projected
// record texts in the old syntax. The first byte picks the reader. Nothing may
// crash; an accepted AS OF text must read the same again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "repl/exec/exec.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto t = repl::parseAsOf(in);
      // Relative forms depend on the clock; absolute ones must be stable.
      const size_t first = in.find_first_not_of(" \t\n\r\v\f");
      if (t && first != std::string_view::npos && in[first] != '+' && in[first] != '-') {
        auto again = repl::parseAsOf(in);
        if (!again || *again != *t) std::abort();
      }
      break;
    }
    case 1: {
      auto tree = rovel::wire::DecodeInline(in);
      if (tree) {
        auto rec = rovel::Rovel::FromAST(std::move(*tree));
        (void)repl::selfContained(rec.get());
      }
      break;
    }
    default: {
      auto recs = repl::parseProjectedAds({std::string(in)});
      if (recs)
        for (const auto& r : *recs) (void)repl::selfContained(r.get());
      break;
    }
  }
  return 0;
}
