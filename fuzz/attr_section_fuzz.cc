// Attribute index sections damaged after their checksum was made: the input
// is either a section itself or the recipe of a small index whose section is
// then changed at the positions the input names. The checksum is recomputed,
// so the reader meets bytes that pass it. Parsing and every probe must stay
// inside the section, end, and hand out sets that are whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/crc.h"
#include "rovel/collections/index/attr_section.h"
#include "rovel/collections/index/composite.h"
#include "rovel/collections/index/mapped_index.h"
#include "rovel/collections/index/seg_index.h"

using namespace rovel::collections;

namespace {

BitmapPtr set(const std::vector<std::uint32_t>& v) {
  return std::make_shared<Bitmap>(Bitmap::fromSorted(v.data(), v.size()));
}

// An index of the keys, each posted at a record offset; a numeric attribute
// and a composite beside it.
std::vector<std::string> recipeKeys(std::string_view in) {
  std::vector<std::string> keys;
  std::size_t at = 0;
  while (at < in.size() && keys.size() < 64) {
    std::size_t nl = in.find('\n', at);
    if (nl == std::string_view::npos) nl = in.size();
    keys.emplace_back(in.substr(at, nl - at));
    at = nl + 1;
  }
  return keys;
}

std::unique_ptr<segIndex> indexOf(const std::vector<std::string>* keys) {
  auto idx = std::make_unique<segIndex>();
  std::vector<std::uint32_t> all;
  auto c = std::make_unique<catPostings>();
  auto v = std::make_unique<valPostings>();
  auto cp = std::make_unique<compPostings>();
  cp->spec.ids = {1, 2};
  cp->spec.cats = {true, false};
  cp->spec.key = std::string("\x01\0\0\0\x02\0\0\0", 8);
  bloomFilter bloom = newBloom(keys->size());
  std::vector<std::uint32_t> posted;
  for (std::size_t i = 0; i < keys->size(); i++) {
    const std::uint32_t off = static_cast<std::uint32_t>(8 * (i + 1));
    all.push_back(off);
    posted.push_back(off);
    const std::string f = foldKey((*keys)[i]);
    if (c->post.contains(f)) continue;
    c->post[f] = set({off});
    if (f != (*keys)[i]) c->exactCase[f] = (*keys)[i];
    bloom.add(mix64(fnv64(f)));
    v->post[static_cast<double>(i) / 2] = set({off});
    v->sortedKeys.push_back(static_cast<double>(i) / 2);
    std::string tk;
    appendTupleCat(tk, f);
    appendTupleVal(tk, static_cast<double>(i) / 2);
    cp->post[tk] = set({off});
  }
  idx->all = set(all);
  c->exc = set({});
  c->posted = set(posted);
  c->stats.bloom = std::make_shared<bloomFilter>(std::move(bloom));
  v->exc = set({});
  v->posted = set(posted);
  cp->exc = set({});
  idx->cat[1] = std::move(c);
  idx->val[2] = std::move(v);
  idx->comp[cp->spec.key] = std::move(cp);
  idx->upto = static_cast<std::uint32_t>(8 * (keys->size() + 1));
  return idx;
}

void use(const Bitmap& b) {
  if (b.values().size() != b.cardinality()) std::abort();
}

usableProbe probe(std::uint32_t id, bool cat, const char* op, std::vector<std::string> s, std::vector<double> f) {
  usableProbe p;
  p.attrID = id;
  p.cat = cat;
  p.op = op;
  p.svals = std::move(s);
  p.fvals = std::move(f);
  return p;
}

void probeAll(const mmapSegIndex& ix, const std::vector<std::string>& keys) {
  std::vector<std::string> vals = {"", "zz", "\xff"};
  for (std::size_t i = 0; i < keys.size() && i < 8; i++) vals.push_back(foldKey(keys[i]));
  if (keys.size() > 100) vals.push_back("k4099");
  std::vector<std::uint32_t> cats, nums;
  for (const auto& [id, _] : ix.catDir) cats.push_back(id);
  for (const auto& [id, _] : ix.valDir) nums.push_back(id);
  // Over thousands of keys, the operators that read one key each: the others
  // decode every bitmap of the block, which only slows the search down.
  const bool many = keys.size() > 100;
  const std::vector<const char*> catOps = many ? std::vector<const char*>{"==", "is"}
                                               : std::vector<const char*>{"==", "!=", "is", "isnt", "prefix",
                                                                          "present", "absent"};
  const std::vector<const char*> numOps = many ? std::vector<const char*>{"=="}
                                               : std::vector<const char*>{"==", "!=", "<", "<=", ">", ">=",
                                                                          "present", "absent"};
  for (std::uint32_t id : cats) {
    for (const char* op : catOps) {
      for (const auto& v : vals) use(ix.probeOffsets(probe(id, true, op, {v}, {})));
    }
    use(ix.probeOffsets(probe(id, true, "in", vals, {})));
    (void)ix.bloomAbsent(probe(id, true, "in", vals, {}));
    (void)ix.prefixKeyCount(probe(id, true, "prefix", {"k"}, {}));
    if (many) continue;
    (void)ix.catCanonicalValues(id, [](std::string_view) { return true; });
    (void)ix.catValueCount(id, vals.back());
    (void)ix.estCandidates(probe(id, true, "==", {vals.back()}, {}));
  }
  for (std::uint32_t id : nums) {
    for (const char* op : numOps) {
      for (double f : {0.0, 1.5, -1.0, 1e300}) use(ix.probeOffsets(probe(id, false, op, {}, {f})));
    }
    if (many) continue;
    auto band = probe(id, false, ">", {}, {0.5});
    band.hiOp = "<=";
    band.hiVal = 3;
    use(ix.probeOffsets(band));
  }
  for (const auto& c : ix.comps) {
    probeList l;
    for (std::size_t i = 0; i < c.spec.ids.size(); i++) {
      l.push_back(c.spec.cats[i] ? probe(c.spec.ids[i], true, "==", {vals.back()}, {})
                                 : probe(c.spec.ids[i], false, "==", {}, {0.5}));
    }
    if (auto m = ix.compositeMatchOf(l)) use(m->candidates());
    if (auto s = ix.candidateOffsets(l)) use(*s);
    (void)ix.skipsPrefix(l);
  }
  use(ix.allOffsets());
  (void)ix.recordCount();
}

// A section's bytes from keys; aborts when the writer's own section does
// not read back.
std::string sectionOf(const std::vector<std::string>& keys) {
  auto built = buildSidecarIndex(*indexOf(&keys));
  if (!built || !parseMmapSidecar(*built)) std::abort();
  return std::move(*built);
}

// The section of 4,100 made-up keys (enough for the perfect hash), built
// once: building it costs about a tenth of a second.
const std::pair<std::string, std::vector<std::string>>& bigSection() {
  static const auto* made = [] {
    auto* m = new std::pair<std::string, std::vector<std::string>>();
    for (int i = 0; i < 4100; i++) m->second.push_back("k" + std::to_string(i));
    m->first = sectionOf(m->second);
    return m;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  // Decoded sets stay cached past each run by design; a small budget keeps
  // the process small.
  static const bool budget = (setMappedBitmapCacheBudget(std::int64_t{8} << 20), true);
  (void)budget;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string section;
  std::vector<std::string> keys;
  if (in[0] & 1) {
    // A recipe: lines of keys up to a 0 byte, then {u16 position, u8 xor} edits.
    const std::size_t end = in.find('\0');
    const std::string_view lines = in.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    if ((in[0] & 6) == 6) {
      // The big index, one recipe in four: its keys are fixed.
      section = bigSection().first;
      keys = bigSection().second;
    } else {
      keys = recipeKeys(lines);
      section = sectionOf(keys);
    }
    if (end != std::string_view::npos) {
      for (std::size_t at = end + 1; at + 3 <= in.size(); at += 3) {
        std::uint16_t pos;
        std::memcpy(&pos, in.data() + at, 2);
        if (section.size() > 4) section[pos % (section.size() - 4)] ^= in[at + 2];
      }
    }
  } else {
    section.assign(in.substr(1));
    keys = {"alpha", "k1", "user1"};
    // The stored set read in place, over an exact-size copy: whatever it
    // takes, the whole decoding takes with the same members.
    std::unique_ptr<char[]> raw(new char[section.size()]);
    std::memcpy(raw.get(), section.data(), section.size());
    std::vector<std::uint32_t> got;
    if (Bitmap::appendPortableArrays(std::string_view(raw.get(), section.size()), got)) {
      auto whole = Bitmap::fromPortable(section);
      if (!whole || whole->values() != got) std::abort();
    }
  }
  if (section.size() >= 4) {
    const std::uint32_t crc = base::Crc32c(std::string_view(section).substr(0, section.size() - 4));
    std::memcpy(section.data() + section.size() - 4, &crc, 4);
  }
  // An exact-size copy, so a read past the section shows under the sanitizer.
  std::unique_ptr<char[]> own(new char[section.size()]);
  std::memcpy(own.get(), section.data(), section.size());
  auto ix = parseMmapSidecar(std::string_view(own.get(), section.size()));
  if (ix) probeAll(**ix, keys);
  return 0;
}
