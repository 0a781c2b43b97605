#include "rovel/collections/index/val_walk.h"

#include <bit>
#include <cmath>

#include <roaring/roaring.h>

#include "rovel/collections/index/attr_section.h"
#include "rovel/collections/index/mapped_index.h"
#include "rovel/collections/index/seg_index.h"

namespace rovel::collections {

std::optional<std::uint64_t> indexSpecGen(const readIndex& ix) {
  if (const auto* s = dynamic_cast<const segIndex*>(&ix)) return s->specGen;
  if (const auto* m = dynamic_cast<const mmapSegIndex*>(&ix)) return m->specGen;
  return std::nullopt;
}

bool walkValKeys(const readIndex& ix, std::uint32_t id, bool desc, const valKeyVisitor& visit) {
  if (const auto* s = dynamic_cast<const segIndex*>(&ix)) {
    const valPostings* p = s->valFor(id);
    if (p == nullptr) return false;
    const std::size_t n = p->sortedKeys.size();
    for (std::size_t j = 0; j < n; j++) {
      const double key = p->sortedKeys[desc ? n - 1 - j : j];
      auto it = p->post.find(key);
      if (it == p->post.end() || !it->second) continue;
      if (!visit(key, *it->second)) break;
    }
    return true;
  }
  const auto* m = dynamic_cast<const mmapSegIndex*>(&ix);
  if (m == nullptr) return false;
  auto it = m->valDir.find(id);
  if (it == m->valDir.end()) return false;
  // The numeric block: excOff, postedOff, n, n float keys ascending, n bitmap
  // offsets; a block that runs past the section reads as holding nothing.
  const std::uint64_t block = it->second;
  std::uint32_t n = 0;
  if (!loadU32At(m->data, block + 8, &n)) return true;
  const std::uint64_t vals = block + 12;
  if (vals + 12 * std::uint64_t{n} > m->data.size()) return true;
  for (std::uint64_t j = 0; j < n; j++) {
    const std::uint64_t i = desc ? n - 1 - j : j;
    std::uint64_t bits = 0;
    std::uint32_t off = 0;
    if (!loadU64At(m->data, vals + 8 * i, &bits) || !loadU32At(m->data, vals + 8 * std::uint64_t{n} + 4 * i, &off))
      return true;
    const double key = std::bit_cast<double>(bits);
    if (std::isnan(key)) continue;  // only in a damaged section
    BitmapPtr b = m->bitmapAt(off);
    if (!b) continue;
    if (!visit(key, *b)) break;
  }
  return true;
}

bool forEachMember(const Bitmap& b, const std::function<bool(std::uint32_t)>& visit) {
  if (b.raw() == nullptr) return true;
  struct ctx {
    const std::function<bool(std::uint32_t)>* f;
    bool stopped = false;
  } cx{&visit};
  roaring_iterate(
      b.raw(),
      [](std::uint32_t v, void* p) {
        auto* c = static_cast<ctx*>(p);
        if ((*c->f)(v)) return true;
        c->stopped = true;
        return false;
      },
      &cx);
  return !cx.stopped;
}

}  // namespace rovel::collections
