// Feeds arbitrary bytes to the reader of the saved demand file and restores
// what it reads into a tracker. Anything may be refused; nothing may crash,
// hang or grow beyond the input, and what the tracker then saves must read
// back to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "rovel/collections/store/demand_file.h"

using namespace rovel::collections;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the half-life and the age of the save.
  const int mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto rec = decodeDemand(text);
  if (!rec) return 0;
  constexpr std::int64_t kNow = std::int64_t{1'700'000'000} * 1'000'000'000;
  const std::int64_t halfLife = (mode & 1) ? std::int64_t{3600} * 1'000'000'000 : 0;
  demandTracker d(kNow);
  d.restore(*rec, halfLife, (mode & 2) ? kNow : rec->SavedUnix);
  if (d.tupleCount() > kDemandTupleMax) std::abort();
  auto out = encodeDemand(d.snapshot(kNow + 1));
  if (!out) return 0;
  auto back = decodeDemand(*out);
  if (!back) {
    std::fprintf(stderr, "written:\n%s\nnot read back\n", out->c_str());
    std::abort();
  }
  auto again = encodeDemand(*back);
  if (!again || *again != *out) {
    std::fprintf(stderr, "written:\n%s\nwritten again:\n%s\n", out->c_str(), again ? again->c_str() : "(none)");
    std::abort();
  }
  return 0;
}
