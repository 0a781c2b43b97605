#include "rovel/collections/index/val_walk.h"

#include <bit>
#include <cmath>
#include <utility>

#include <roaring/roaring.h>

#include "rovel/collections/index/attr_section.h"
#include "rovel/collections/index/mapped_index.h"
#include "rovel/collections/index/ranges.h"
#include "rovel/collections/index/seg_index.h"

namespace rovel::collections {

std::optional<std::uint64_t> indexSpecGen(const readIndex& ix) {
  if (const auto* s = dynamic_cast<const segIndex*>(&ix)) return s->specGen;
  if (const auto* m = dynamic_cast<const mmapSegIndex*>(&ix)) return m->specGen;
  return std::nullopt;
}

namespace {

// The numeric block of a mapped index at block: excOff, postedOff, n, n float
// keys ascending, n bitmap offsets. Its n and where its keys start; none when
// the block runs past the section.
std::optional<std::pair<std::uint32_t, std::uint64_t>> numericBlock(const mmapSegIndex& m, std::uint64_t block) {
  std::uint32_t n = 0;
  if (!loadU32At(m.data, block + 8, &n)) return std::nullopt;
  const std::uint64_t vals = block + 12;
  if (vals + 12 * std::uint64_t{n} > m.data.size()) return std::nullopt;
  return std::pair{n, vals};
}

}  // namespace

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
  // A block that runs past the section reads as holding nothing.
  const auto b = numericBlock(*m, it->second);
  if (!b) return true;
  const std::uint32_t n = b->first;
  const std::uint64_t vals = b->second;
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

namespace {

// The positions [lo, hi) of the n ascending keys (key(i)) the probe admits.
// part, when given, finds the same positions as the search over key does
// (part(x, false): the first key not below x; part(x, true): the first past x).
std::optional<std::pair<std::size_t, std::size_t>> admittedSpan(
    std::size_t n, const std::function<double(std::size_t)>& key, const usableProbe& p,
    const std::function<std::size_t(double, bool)>* part = nullptr) {
  if (p.cat || p.compOnly || p.text || p.fvals.size() != 1) return std::nullopt;
  // A NaN bound admits nothing, and a binary search would place it anywhere.
  if (std::isnan(p.fvals[0]) || (!p.hiOp.empty() && std::isnan(p.hiVal))) return std::nullopt;
  const auto first = [&](auto&& after) {
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (after(key(mid))) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  };
  const auto below = [&](double x) {
    return part != nullptr ? (*part)(x, false) : first([x](double k) { return !(k < x); });
  };
  const auto atOrBelow = [&](double x) {
    return part != nullptr ? (*part)(x, true) : first([x](double k) { return k > x; });
  };
  if (p.op == "==" && p.hiOp.empty()) {
    const double x = p.fvals[0] == 0 ? 0.0 : p.fvals[0];
    return std::pair{below(x), atOrBelow(x)};
  }
  if (!isRangeOp(p.op)) return std::nullopt;
  return rangeSpan(n, below, atOrBelow, p);
}

}  // namespace

namespace {

// fn(key, bitmap offset) for each key of a mapped index's postings of id that
// the probe admits, smallest first, until fn answers false; false as for
// walkValRange (the keys visited before a damaged one stand).
template <typename Fn>
bool forAdmittedMapped(const mmapSegIndex& m, std::uint32_t id, const usableProbe& p, Fn&& fn) {
  auto it = m.valDir.find(id);
  if (it == m.valDir.end()) return false;
  const auto b = numericBlock(m, it->second);
  if (!b) return false;
  const std::uint32_t n = b->first;
  const std::uint64_t vals = b->second;
  const auto keyAt = [&](std::size_t i) {
    std::uint64_t bits = 0;
    (void)loadU64At(m.data, vals + 8 * i, &bits);
    return std::bit_cast<double>(bits);
  };
  // A table with search fences holds no NaN, so the fenced search finds
  // what the plain one would.
  const std::uint32_t block = it->second;
  const std::function<std::size_t(double, bool)> fenced = [&](double x, bool orEqual) {
    return m.valPartition(block, n, x, orEqual);
  };
  const auto span = admittedSpan(n, keyAt, p, m.valFenced(block, n) ? &fenced : nullptr);
  if (!span) return false;
  for (std::size_t i = span->first; i < span->second; i++) {
    std::uint32_t off = 0;
    if (!loadU32At(m.data, vals + 8 * std::uint64_t{n} + 4 * i, &off)) return false;
    const double key = keyAt(i);
    if (std::isnan(key)) return false;  // only in a damaged section
    if (!fn(key, off)) break;
  }
  return true;
}

}  // namespace

bool walkValRange(const readIndex& ix, std::uint32_t id, const usableProbe& p, const valKeyVisitor& visit) {
  if (const auto* s = dynamic_cast<const segIndex*>(&ix)) {
    const valPostings* v = s->valFor(id);
    if (v == nullptr) return false;
    const auto span = admittedSpan(v->sortedKeys.size(), [&](std::size_t i) { return v->sortedKeys[i]; }, p);
    if (!span) return false;
    for (std::size_t j = span->first; j < span->second; j++) {
      auto it = v->post.find(v->sortedKeys[j]);
      if (it == v->post.end() || !it->second) continue;
      if (!visit(v->sortedKeys[j], *it->second)) break;
    }
    return true;
  }
  const auto* m = dynamic_cast<const mmapSegIndex*>(&ix);
  if (m == nullptr) return false;
  return forAdmittedMapped(*m, id, p, [&](double key, std::uint32_t off) { return visit(key, *m->bitmapAt(off)); });
}

bool walkValRangeUnion(const readIndex& ix, std::uint32_t id, const usableProbe& p,
                       const std::function<postingUnion*(double key)>& pick) {
  if (const auto* m = dynamic_cast<const mmapSegIndex*>(&ix)) {
    return forAdmittedMapped(*m, id, p, [&](double key, std::uint32_t off) {
      if (postingUnion* u = pick(key)) u->addMapped(*m, off);
      return true;
    });
  }
  return walkValRange(ix, id, p, [&](double key, const Bitmap& records) {
    if (postingUnion* u = pick(key)) u->add(records);
    return true;
  });
}

std::optional<Bitmap> valExceptions(const readIndex& ix, std::uint32_t id) {
  if (const auto* s = dynamic_cast<const segIndex*>(&ix)) {
    const valPostings* v = s->valFor(id);
    if (v == nullptr) return std::nullopt;
    return v->exc ? *v->exc : Bitmap();
  }
  const auto* m = dynamic_cast<const mmapSegIndex*>(&ix);
  if (m == nullptr) return std::nullopt;
  auto it = m->valDir.find(id);
  if (it == m->valDir.end()) return std::nullopt;
  std::uint32_t excOff = 0;
  if (!loadU32At(m->data, it->second, &excOff)) return std::nullopt;
  return m->postingAt(excOff);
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
