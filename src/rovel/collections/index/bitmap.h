// Posting lists and candidate sets: sets of unsigned 32-bit record offsets
// (byte offsets of record frames in one segment's arena) held as Roaring
// bitmaps. A Bitmap owns its set; postings are published as
// std::shared_ptr<const Bitmap> and never changed afterwards, so an extended
// index can share the unchanged ones with the index it came from.
//
// A set made from ascending values may be held as its portable bytes alone
// (heldSorted): an index built to be written out never needs the Roaring
// form, and a built one reads it only where a query asks. The Roaring form is
// made from the bytes on first use.
//
// Threads: a const Bitmap may be read by any number of threads (the first
// readers of a held set race to make its Roaring form; one wins, the others
// free theirs); a mutable one belongs to one thread.
#pragma once

#include <atomic>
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
  // The same set held as its portable bytes until first read: what a
  // published posting that may only be written out takes. Values that do
  // not ascend strictly are taken as fromSorted takes them.
  static Bitmap heldSorted(const std::uint32_t* v, std::size_t n);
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

  // What the library's statistics count of the set: its containers and the
  // bytes of their members by kind. A held set is counted from its bytes.
  struct containerSizes {
    std::uint64_t containers = 0, arrayBytes = 0, runBytes = 0, bitsetBytes = 0;
  };
  containerSizes sizes() const;

  // The portable serialization of the published Roaring format.
  std::string portable() const;
  // Its length, and the same bytes appended to out.
  std::size_t portableSize() const;
  void appendPortable(std::string& out) const;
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
  // Appends the members to out when there are at most most of them (a held
  // set read from its bytes in place, without making its Roaring form);
  // false, with out unchanged, otherwise.
  bool appendFewMembers(std::vector<std::uint32_t>& out, std::uint64_t most) const;

  const roaring_bitmap_s* raw() const { return r(); }

 private:
  explicit Bitmap(roaring_bitmap_s* r) : r_(r) {}
  // The Roaring form, made from the held bytes when it is not yet.
  roaring_bitmap_s* r() const;
  // The Roaring form for a change: the held bytes no longer describe the set.
  roaring_bitmap_s* own();
  // The empty set, neither made in Roaring form nor held as bytes.
  bool unmade() const { return len_ == 0 && r_.load(std::memory_order_acquire) == nullptr; }

  // The portable bytes of a held set (empty: none are held).
  std::string_view held() const {
    return {len_ <= kInline ? inline_ : heap_, len_};
  }
  void hold(std::string_view bytes);
  void dropHeld();

  // Null only while the set is held as bytes (or after a move).
  mutable std::atomic<roaring_bitmap_s*> r_;
  std::uint64_t card_ = 0;  // of a held set
  // The held bytes, never changed while the set may be shared: in place
  // when they fit (the sets of a few values that most keys of a
  // nearly unique attribute post), else on the heap.
  static constexpr std::size_t kInline = 24;
  std::uint32_t len_ = 0;
  union {
    char inline_[kInline];
    char* heap_;
  };
};

using BitmapPtr = std::shared_ptr<const Bitmap>;

}  // namespace rovel::collections
