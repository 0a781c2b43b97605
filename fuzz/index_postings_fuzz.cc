// Segment bytes from a damaged or hostile file, read as records by the index
// builder: building postings over them (interned ids, paths and composites,
// and the inline form) and answering probes from them must stay inside the
// arena, end, and give candidate counts equal to the candidate sets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/wire/intern.h"

using namespace rovel::collections;

namespace {

usableProbe probe(std::uint32_t id, bool cat, const char* op, std::string s, double f) {
  usableProbe p;
  p.attrID = id;
  p.cat = cat;
  p.op = op;
  if (cat) {
    p.svals = {std::move(s)};
  } else {
    p.fvals = {f};
  }
  return p;
}

void ask(const segIndex& idx, const probeList& probes) {
  auto set = idx.candidateOffsets(probes);
  auto n = idx.candidateCount(probes);
  if (set.has_value() != n.has_value() || (set && set->cardinality() != *n)) std::abort();
  (void)idx.skipsPrefix(probes);
  for (const auto& p : probes) (void)idx.estCandidates(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1 << 20)) return 0;
  auto seg = Segment::NewMemory(0, size + 64, IdentityCodec());
  if (size > 0) std::memcpy(seg->data(), data, size);
  seg->setUsedForLoad(size);
  rovel::wire::InternTable intern;
  // Ids 0 to 7 are what small interned records name.
  for (const char* n : {"a", "b", "c", "d", "e", "f", "g", "h"}) intern.Intern(n);
  indexSpec spec = newIndexSpec(&intern, {"a", "b", "e.f"}, {"c", "d", "b"});
  spec.setComponentAttrs(&intern, {"g"}, {"h"});
  spec.setComposites(&intern, {{"a", "c"}, {"a", "g", "h"}}, false);
  indexSpec inl = newInlineIndexSpec({"a", "x.y"}, {"c"});
  for (const indexSpec* s : {&spec, &inl}) {
    auto idx = buildSegIndex(*seg, static_cast<std::uint32_t>(size), *s, nullptr, false);
    const std::uint32_t a = s->catIDs[0], c = s->valIDs[0];
    ask(*idx, {probe(a, true, "==", "x", 0)});
    ask(*idx, {probe(a, true, "prefix", "", 0)});
    ask(*idx, {probe(a, true, "!=", "x", 0), probe(c, false, "<", "", 3)});
    ask(*idx, {probe(a, true, "==", "x", 0), probe(c, false, "==", "", 1)});
    ask(*idx, {probe(c, false, ">=", "", -1e300)});
    (void)idx->catCanonicalValues(a, [](std::string_view) { return true; });
    (void)idx->catValueCount(a, "x");
  }
  return 0;
}
