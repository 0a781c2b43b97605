// Posting lists and candidate sets: sets of unsigned 32-bit record offsets
// (byte offsets of record frames in one segment's arena) held as Roaring
// bitmaps. A Bitmap owns its set; postings are published as
// std::shared_ptr<const Bitmap> and never changed afterwards, so an extended
// index can share the unchanged ones with the index it came from.
//
// Threads: a const Bitmap may be read by any number of threads; a mutable one
// belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct roaring_bitmap_s;

namespace rovel::collections {

class Bitmap {
 public:
  Bitmap();
  ~Bitmap();
  Bitmap(const Bitmap& o);
  Bitmap& operator=(const Bitmap& o);
  Bitmap(Bitmap&& o) noexcept;
  Bitmap& operator=(Bitmap&& o) noexcept;

  void add(std::uint32_t v);
  void addMany(const std::uint32_t* v, std::size_t n);
  // A set of ascending values.
  static Bitmap fromSorted(const std::uint32_t* v, std::size_t n);
  bool contains(std::uint32_t v) const;
  std::uint64_t cardinality() const;
  bool empty() const;
  // In place: this ∪= o, this ∩= o, this −= o.
  void orWith(const Bitmap& o);
  void andWith(const Bitmap& o);
  void andNotWith(const Bitmap& o);
  bool operator==(const Bitmap& o) const;
  // The members ascending.
  std::vector<std::uint32_t> values() const;
  // Compresses runs; call once before publishing a large set.
  void optimize();

  // |a ∩ b| without building the intersection.
  static std::uint64_t andCardinality(const Bitmap& a, const Bitmap& b);
  // The union of many sets in one pass (the library's multi-way union);
  // null entries are not allowed.
  static Bitmap orMany(const std::vector<const Bitmap*>& sets);

  // The portable serialization of the published Roaring format.
  std::string portable() const;
  // A copy decoded from portable bytes that must be exactly one well-formed
  // set (containers ascending and consistent with their counts); none
  // otherwise. Never reads outside bytes; allocates in proportion to them.
  static std::optional<Bitmap> fromPortable(std::string_view bytes);
  // Appends to out the members of portable bytes made of array containers
  // only (the form of a small set), read in place; true when the bytes are
  // exactly one such set with ascending members. False, with out unchanged,
  // for any other form (runs, bitsets) as for damaged bytes: the caller
  // decodes those with fromPortable, which judges them.
  static bool appendPortableArrays(std::string_view bytes, std::vector<std::uint32_t>& out);

  const roaring_bitmap_s* raw() const { return r_; }

 private:
  explicit Bitmap(roaring_bitmap_s* r) : r_(r) {}
  roaring_bitmap_s* r_;
};

using BitmapPtr = std::shared_ptr<const Bitmap>;

}  // namespace rovel::collections
