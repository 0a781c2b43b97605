// Hostile stored records profiled: the stored and the evaluated pass must not
// crash on any bytes, and what they report must hold together: every class
// count is positive and they sum to the attribute's presence, the dominant
// class is one of them, integer bounds are ordered, NaNs are among the reals,
// and the profiles come most present first, then by name.
// Input: one flag byte (bit 0: inline names, bit 1: a data key, bit 2:
// evaluate, bit 3: redact), then records, each a length byte and its bytes,
// stored as they are.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/crypt/secret.h"
#include "rovel/collections/wire/intern.h"

using namespace rovel;
using namespace rovel::collections;

namespace {

void checkCounts(const AttrValueCounts& c, std::int64_t* total) {
  std::int64_t sum = 0;
  for (const auto& [cls, n] : c.Classes) {
    if (n <= 0) std::abort();
    sum += n;
  }
  if (!c.Classes.empty() && c.Classes.find(c.Dominant) == c.Classes.end()) std::abort();
  if (c.Ints > 0 && c.IntMin > c.IntMax) std::abort();
  if (c.RealNaNs > c.Reals || c.IntsLossyAsFloat > c.Ints) std::abort();
  if (c.Reals > c.RealNaNs && c.RealMin > c.RealMax) std::abort();
  *total = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  Options o;
  o.Shards = 1;
  if (flags & 2) {
    o.DataKey = crypt::ShareSecret(std::string(32, 'k'));
    o.EncryptedAttrs = {"Owner"};
  }
  auto made = Collection::New(std::move(o));
  if (!made) std::abort();
  Collection& c = **made;
  if (flags & 1) c.setInlineForOpen(true);
  // The names of the seeds, so that their interned ids resolve.
  for (const char* n : {"N", "R", "S", "L", "E", "Owner", "ClaimId", "Who", "Peek", "Cyc", "Cyc2",
                        "Rec", "a", "U", "Big"})
    c.intern().Intern(n);
  std::size_t pos = 1;
  int stored = 0;
  while (pos < size && stored < 16) {
    const std::size_t want = data[pos++];
    const std::size_t n = std::min(want, size - pos);
    std::string_view body(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    if (c.putBody("k" + std::to_string(stored), body)) stored++;
  }
  auto [ps, sampled] = c.AttrTypeProfilesWith({0, (flags & 4) != 0, (flags & 8) != 0});
  if (sampled < 0 || sampled > stored) std::abort();
  if (sampled == 0 && !ps.empty()) std::abort();
  for (std::size_t k = 0; k < ps.size(); k++) {
    const auto& p = ps[k];
    std::int64_t total = 0;
    checkCounts(p, &total);
    if (total != p.Present || p.Present <= 0) std::abort();
    if (p.Evaluated) {
      if (!(flags & 4)) std::abort();
      checkCounts(*p.Evaluated, &total);
      if (total <= 0) std::abort();
    }
    if (k > 0) {
      const auto& a = ps[k - 1];
      if (a.Present < p.Present || (a.Present == p.Present && !(a.Name < p.Name))) std::abort();
    }
  }
  return 0;
}
