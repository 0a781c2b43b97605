#include "rovel/collections/index/bitmap.h"

#include <new>

#include <roaring/roaring.h>

namespace rovel::collections {

namespace {
roaring_bitmap_t* checked(roaring_bitmap_t* r) {
  if (r == nullptr) throw std::bad_alloc();
  return r;
}
}  // namespace

Bitmap::Bitmap() : r_(checked(roaring_bitmap_create())) {}
Bitmap::~Bitmap() {
  if (r_ != nullptr) roaring_bitmap_free(r_);
}
Bitmap::Bitmap(const Bitmap& o) : r_(checked(roaring_bitmap_copy(o.r_))) {}
Bitmap& Bitmap::operator=(const Bitmap& o) {
  if (this != &o) {
    roaring_bitmap_t* c = checked(roaring_bitmap_copy(o.r_));
    roaring_bitmap_free(r_);
    r_ = c;
  }
  return *this;
}
Bitmap::Bitmap(Bitmap&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
Bitmap& Bitmap::operator=(Bitmap&& o) noexcept {
  if (this != &o) {
    if (r_ != nullptr) roaring_bitmap_free(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}

void Bitmap::add(std::uint32_t v) { roaring_bitmap_add(r_, v); }
void Bitmap::addMany(const std::uint32_t* v, std::size_t n) {
  if (n > 0) roaring_bitmap_add_many(r_, n, v);
}
bool Bitmap::contains(std::uint32_t v) const { return roaring_bitmap_contains(r_, v); }
std::uint64_t Bitmap::cardinality() const { return roaring_bitmap_get_cardinality(r_); }
bool Bitmap::empty() const { return roaring_bitmap_is_empty(r_); }
void Bitmap::orWith(const Bitmap& o) { roaring_bitmap_or_inplace(r_, o.r_); }
void Bitmap::andWith(const Bitmap& o) { roaring_bitmap_and_inplace(r_, o.r_); }
void Bitmap::andNotWith(const Bitmap& o) { roaring_bitmap_andnot_inplace(r_, o.r_); }
bool Bitmap::operator==(const Bitmap& o) const { return roaring_bitmap_equals(r_, o.r_); }

std::vector<std::uint32_t> Bitmap::values() const {
  std::vector<std::uint32_t> out(cardinality());
  roaring_bitmap_to_uint32_array(r_, out.data());
  return out;
}

Bitmap Bitmap::fromSorted(const std::uint32_t* v, std::size_t n) {
  Bitmap b;
  b.addMany(v, n);
  return b;
}

void Bitmap::optimize() { roaring_bitmap_run_optimize(r_); }

Bitmap Bitmap::orMany(const std::vector<const Bitmap*>& sets) {
  std::vector<const roaring_bitmap_t*> raw;
  raw.reserve(sets.size());
  for (const Bitmap* b : sets) raw.push_back(b->r_);
  if (raw.empty()) return Bitmap();
  return Bitmap(checked(roaring_bitmap_or_many(raw.size(), raw.data())));
}

}  // namespace rovel::collections
