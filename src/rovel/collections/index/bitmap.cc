/*
 * Keeps a set in two interchangeable forms: portable bytes tagged by len_, and a Roaring bitmap
 * behind the atomic r_. Bytes come from portableOfSorted through hold(), and r() decodes them once
 * a library call needs the bitmap, leaving the bytes in place for later writes. Changes go through
 * own(), which makes the bitmap first and then drops the bytes. Readers therefore test len_ first,
 * then unmade(), and reach for the library last.
 */
#include "rovel/collections/index/bitmap.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <roaring/roaring.h>

namespace rovel::collections {

namespace {
// The library reports a failed allocation as null; this turns it into an exception before the
// pointer is stored.
roaring_bitmap_t* checked(roaring_bitmap_t* r) {
  if (r == nullptr) throw std::bad_alloc();
  return r;
}
}  // namespace

// An empty set makes its Roaring form only when a change or a library call
// needs it: scans make many sets that stay empty, each a malloc and a free.
Bitmap::Bitmap() : r_(nullptr) {}
Bitmap::~Bitmap() {
  if (roaring_bitmap_t* r = r_.load(std::memory_order_relaxed)) roaring_bitmap_free(r);
  dropHeld();
}
// Copies one form. When the source has both, its bytes are left behind and the copy takes its
// count from the library, so card_ can stay 0.
Bitmap::Bitmap(const Bitmap& o) : r_(nullptr) {
  roaring_bitmap_t* r = o.r_.load(std::memory_order_acquire);
  if (r == nullptr) {
    hold(o.held());
    card_ = o.card_;
  } else {
    r_.store(checked(roaring_bitmap_copy(r)), std::memory_order_relaxed);
  }
}
Bitmap& Bitmap::operator=(const Bitmap& o) {
  // The copy is built in a temporary before anything here is freed, so a throw while copying
  // leaves this set as it was.
  if (this != &o) *this = Bitmap(o);
  return *this;
}
// A set being moved is no one else's to read, so its pointer moves without
// a locked exchange.
Bitmap::Bitmap(Bitmap&& o) noexcept
    : r_(o.r_.load(std::memory_order_relaxed)), card_(o.card_), len_(o.len_) {
  o.r_.store(nullptr, std::memory_order_relaxed);
  // Copies the whole union, which carries either the inline bytes or the heap pointer. Zeroing
  // o.len_ then hands over ownership, because dropHeld frees by length.
  std::memcpy(inline_, o.inline_, kInline);
  o.len_ = 0;
  o.card_ = 0;
}
Bitmap& Bitmap::operator=(Bitmap&& o) noexcept {
  if (this != &o) {
    if (roaring_bitmap_t* r = r_.load(std::memory_order_relaxed)) roaring_bitmap_free(r);
    // Must run before len_ is overwritten, since the old length is what tells whether heap_ is
    // ours to free.
    dropHeld();
    r_.store(o.r_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    o.r_.store(nullptr, std::memory_order_relaxed);
    card_ = o.card_;
    len_ = o.len_;
    std::memcpy(inline_, o.inline_, kInline);
    o.len_ = 0;
    o.card_ = 0;
  }
  return *this;
}

// len_ is set last: if new throws, dropHeld has already left it 0 and the destructor frees no
// stray pointer. Four values in one container take 8 + 8 + 2 * 4 = 24 bytes and stay inline; five
// take 26 and go to the heap.
void Bitmap::hold(std::string_view bytes) {
  dropHeld();
  if (bytes.size() > kInline) {
    heap_ = new char[bytes.size()];
    std::memcpy(heap_, bytes.data(), bytes.size());
  } else {
    std::memcpy(inline_, bytes.data(), bytes.size());
  }
  len_ = static_cast<std::uint32_t>(bytes.size());
}

void Bitmap::dropHeld() {
  if (len_ > kInline) delete[] heap_;
  len_ = 0;
}

// The held bytes are not dropped here, because other threads may be reading them at the same
// moment.
roaring_bitmap_t* Bitmap::r() const {
  roaring_bitmap_t* r = r_.load(std::memory_order_acquire);
  if (r != nullptr) return r;
  // The bytes were written here from ascending values, so they decode.
  const std::string_view b = held();
  // card_ is 0 both for a set with no bytes and for one held as a bare header, so neither needs
  // decoding.
  roaring_bitmap_t* made =
      checked(card_ == 0 ? roaring_bitmap_create() : roaring_bitmap_portable_deserialize_safe(b.data(), b.size()));
  // Release publishes the finished bitmap to the acquire loads elsewhere. On failure the exchange
  // puts the winner's pointer in r, which is returned after ours is freed.
  if (r_.compare_exchange_strong(r, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
  roaring_bitmap_free(made);
  return r;
}

// The order matters: r() may still have to decode the bytes that dropHeld releases. Afterwards r_
// is set and len_ is 0, so card_ is no longer consulted.
roaring_bitmap_t* Bitmap::own() {
  roaring_bitmap_t* x = r();
  dropHeld();
  return x;
}

void Bitmap::add(std::uint32_t v) { roaring_bitmap_add(own(), v); }
void Bitmap::addMany(const std::uint32_t* v, std::size_t n) {
  // Adding nothing neither makes a bitmap nor discards held bytes.
  if (n > 0) roaring_bitmap_add_many(own(), n, v);
}
bool Bitmap::contains(std::uint32_t v) const { return !unmade() && roaring_bitmap_contains(r(), v); }
std::uint64_t Bitmap::cardinality() const {
  if (len_ != 0) return card_;
  if (unmade()) return 0;
  return roaring_bitmap_get_cardinality(r());
}
bool Bitmap::empty() const {
  // Held bytes do not imply members: heldSorted of no values keeps an 8-byte header, so the count
  // decides.
  if (len_ != 0) return card_ == 0;
  return unmade() || roaring_bitmap_is_empty(r());
}
void Bitmap::orWith(const Bitmap& o) {
  if (o.unmade()) return;
  const roaring_bitmap_t* other = o.r();
  roaring_bitmap_or_inplace(own(), other);
}
void Bitmap::andWith(const Bitmap& o) {
  if (unmade()) return;
  // unmade() is a shortcut, not a test for emptiness; an empty set that is held or made takes the
  // library path below and gives the same members.
  if (o.unmade()) {
    *this = Bitmap();
    return;
  }
  const roaring_bitmap_t* other = o.r();
  roaring_bitmap_and_inplace(own(), other);
}
void Bitmap::andNotWith(const Bitmap& o) {
  if (unmade() || o.unmade()) return;
  const roaring_bitmap_t* other = o.r();
  roaring_bitmap_andnot_inplace(own(), other);
}
bool Bitmap::operator==(const Bitmap& o) const { return roaring_bitmap_equals(r(), o.r()); }

std::vector<std::uint32_t> Bitmap::values() const {
  std::vector<std::uint32_t> out(cardinality());
  if (out.empty()) return out;
  roaring_bitmap_to_uint32_array(r(), out.data());
  return out;
}

namespace {

// memcpy allows access at any alignment in a char buffer; the bytes are in host order.
void putU16(char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
void putU32(char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// The portable serialization of strictly ascending values (array containers
// up to 4096 values, bitsets above), which the library reads back with one
// copy per container; adding the values one by one costs several times more.
bool portableOfSorted(const std::uint32_t* v, std::size_t n, std::string& buf) {
  constexpr std::uint32_t kNoRunCookie = 12346;
  constexpr std::size_t kArrayMax = 4096;
  thread_local std::vector<std::pair<std::size_t, std::size_t>> chunks;
  chunks.clear();
  std::size_t body = 0;
  for (std::size_t i = 0; i < n;) {
    const std::uint32_t hi = v[i] >> 16;
    std::size_t j = i + 1;
    while (j < n && (v[j] >> 16) == hi) {
      if (v[j] <= v[j - 1]) return false;
      j++;
    }
    // The inner loop stops at a new high half, so the step into the next container is checked
    // here. {131072, 3, 65536} fails at the 3.
    if (j < n && v[j] <= v[j - 1]) return false;
    chunks.emplace_back(i, j);
    // An array takes 2 bytes a value and a bitset a fixed 65536 / 8 = 8192, so the two cost the
    // same at 4096 values.
    body += j - i <= kArrayMax ? 2 * (j - i) : 8192;
    i = j;
  }
  const std::size_t k = chunks.size();
  const std::size_t header = 8 + 8 * k;
  // The zero fill is needed, as the bitset branch below merely sets bits.
  buf.assign(header + body, '\0');
  char* out = buf.data();
  putU32(out, kNoRunCookie);
  putU32(out + 4, static_cast<std::uint32_t>(k));
  std::size_t at = header;
  for (std::size_t c = 0; c < k; c++) {
    const auto [i, j] = chunks[c];
    putU16(out + 8 + 4 * c, static_cast<std::uint16_t>(v[i] >> 16));
    // Stored less one so that a full container of 65536 values fits in 16 bits as 65535.
    putU16(out + 8 + 4 * c + 2, static_cast<std::uint16_t>(j - i - 1));
    putU32(out + 8 + 4 * k + 4 * c, static_cast<std::uint32_t>(at));
    if (j - i <= kArrayMax) {
      for (std::size_t x = i; x < j; x++, at += 2) putU16(out + at, static_cast<std::uint16_t>(v[x]));
    } else {
      for (std::size_t x = i; x < j; x++) {
        const std::uint32_t low = v[x] & 0xFFFF;
        // Low half 13, for example, sets bit 5 of byte 1.
        out[at + low / 8] = static_cast<char>(out[at + low / 8] | (1 << (low % 8)));
      }
      at += 8192;
    }
  }
  return true;
}

std::uint16_t getU16(const char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
std::uint32_t getU32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

bool Bitmap::appendFewMembers(std::vector<std::uint32_t>& out, std::uint64_t most) const {
  const roaring_bitmap_t* r = r_.load(std::memory_order_acquire);
  if (r == nullptr) {
    if (len_ == 0) return true;  // the empty set
    // The count is compared first, so a set over the limit is refused without parsing its bytes.
    return card_ <= most && appendPortableArrays(held(), out);
  }
  const std::uint64_t n = roaring_bitmap_get_cardinality(r);
  if (n > most) return false;
  const std::size_t at = out.size();
  out.resize(at + n);
  roaring_bitmap_to_uint32_array(r, out.data() + at);
  return true;
}

// Checks the remaining length before each read. at never passes n, so n - at cannot wrap.
bool Bitmap::appendPortableArrays(std::string_view bytes, std::vector<std::uint32_t>& out) {
  constexpr std::uint32_t kRunCookie = 12347, kNoRunCookie = 12346;
  constexpr std::size_t kArrayMax = 4096, kNoOffsetBelow = 4, kMaxContainers = std::size_t{1} << 16;
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  if (n < 4) return false;
  const std::uint32_t cookie = getU32(p);
  std::size_t at = 4, count = 0;
  bool offsets = true;
  // This form packs the container count less one into the high half of the cookie, followed by one
  // run flag per container. Cookie 0x0002303B means 3 containers, one flag byte and, being below
  // 4, no offset table. A set flag means a run container, which is refused.
  if ((cookie & 0xFFFF) == kRunCookie) {
    count = (cookie >> 16) + 1;
    const std::size_t flags = (count + 7) / 8;
    if (n - at < flags) return false;
    for (std::size_t i = 0; i < flags; i++)
      if (p[at + i] != 0) return false;
    at += flags;
    offsets = count >= kNoOffsetBelow;
  } else if (cookie == kNoRunCookie) {
    if (n - at < 4) return false;
    count = getU32(p + at);
    at += 4;
    if (count > kMaxContainers) return false;
  } else {
    return false;
  }
  const std::size_t keys = at;
  if ((n - at) / 4 < count) return false;
  at += 4 * count;
  // The offsets are stepped over unread; the container bodies are taken as lying back to back.
  if (offsets) {
    if ((n - at) / 4 < count) return false;
    at += 4 * count;
  }
  const std::size_t mark = out.size();
  const auto fail = [&] {
    out.resize(mark);
    return false;
  };
  // The members must ascend strictly, as fromPortable demands.
  std::uint32_t prev = 0;
  // Lets 0 be the first member, although prev also starts at 0.
  bool any = false;
  for (std::size_t c = 0; c < count; c++) {
    const std::uint32_t hi = std::uint32_t{getU16(p + keys + 4 * c)} << 16;
    const std::size_t card = std::size_t{getU16(p + keys + 4 * c + 2)} + 1;
    if (card > kArrayMax || (n - at) / 2 < card) return fail();
    for (std::size_t i = 0; i < card; i++, at += 2) {
      const std::uint32_t v = hi | getU16(p + at);
      // Comparing whole 32-bit values also catches container keys that repeat or descend.
      if (any && v <= prev) return fail();
      prev = v;
      any = true;
      out.push_back(v);
    }
  }
  if (at != n) return fail();
  return true;
}

// Decodes freshly written bytes, and falls back to adding the values when they do not ascend
// strictly or the decode yields null. The result has its Roaring form and holds no bytes.
Bitmap Bitmap::fromSorted(const std::uint32_t* v, std::size_t n) {
  if (n == 0) return Bitmap();
  thread_local std::string buf;
  if (portableOfSorted(v, n, buf)) {
    if (roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(buf.data(), buf.size()))
      return Bitmap(r);
  }
  Bitmap b;
  b.addMany(v, n);
  return b;
}

Bitmap Bitmap::heldSorted(const std::uint32_t* v, std::size_t n) {
  thread_local std::string buf;
  if (!portableOfSorted(v, n, buf)) return fromSorted(v, n);
  Bitmap b(nullptr);
  b.hold(buf);
  // n is the exact count because strict ascent rules out duplicates. It must be set, since r()
  // takes a card_ of 0 to mean an empty set.
  b.card_ = n;
  return b;
}

Bitmap::containerSizes Bitmap::sizes() const {
  containerSizes out;
  if (len_ != 0) {
    // Held bytes are written by portableOfSorted: arrays and bitsets only.
    const char* p = held().data();
    // The count follows the 4-byte cookie, and the key and cardinality pairs start at byte 8.
    out.containers = getU32(p + 4);
    for (std::uint64_t c = 0; c < out.containers; c++) {
      const std::uint64_t card = std::uint64_t{getU16(p + 8 + 4 * c + 2)} + 1;
      if (card <= 4096) {
        out.arrayBytes += 2 * card;
      } else {
        out.bitsetBytes += 8192;
      }
    }
    return out;
  }
  roaring_statistics_t st{};
  roaring_bitmap_statistics(r(), &st);
  out.containers = st.n_containers;
  out.arrayBytes = st.n_bytes_array_containers;
  out.runBytes = st.n_bytes_run_containers;
  out.bitsetBytes = st.n_bytes_bitset_containers;
  return out;
}

std::string Bitmap::portable() const {
  if (len_ != 0) return std::string(held());
  roaring_bitmap_t* r = this->r();
  std::string out(roaring_bitmap_portable_size_in_bytes(r), '\0');
  // Trims the buffer to the length actually written.
  out.resize(roaring_bitmap_portable_serialize(r, out.data()));
  return out;
}

std::size_t Bitmap::portableSize() const {
  if (len_ != 0) return len_;
  return roaring_bitmap_portable_size_in_bytes(r());
}

void Bitmap::appendPortable(std::string& out) const {
  if (len_ != 0) {
    out += held();
    return;
  }
  roaring_bitmap_t* r = this->r();
  const std::size_t at = out.size();
  out.resize(at + roaring_bitmap_portable_size_in_bytes(r));
  out.resize(at + roaring_bitmap_portable_serialize(r, out.data() + at));
}

namespace {
struct ascending {
  // 64 bits wide so that after 0xFFFFFFFF it becomes 2^32, which refuses any further value; 32
  // bits would wrap to 0 and accept them all.
  std::uint64_t next = 0;  // the smallest value allowed next
  std::uint64_t seen = 0;
};
bool stepAscending(std::uint32_t v, void* p) {
  auto* a = static_cast<ascending*>(p);
  if (v < a->next) return false;
  a->next = std::uint64_t{v} + 1;
  a->seen++;
  return true;
}
}  // namespace

std::optional<Bitmap> Bitmap::fromPortable(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  // The measured length must equal the input's, so trailing bytes are refused as well as truncated
  // ones.
  if (roaring_bitmap_portable_deserialize_size(bytes.data(), bytes.size()) != bytes.size()) return std::nullopt;
  roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(bytes.data(), bytes.size());
  if (r == nullptr) return std::nullopt;
  // Takes ownership before the member check, so a refusal frees r.
  Bitmap b(r);
  // The library trusts the counts and the order it reads; a set whose
  // members do not ascend or whose counts disagree with its members would
  // make later operations write past what those counts size.
  ascending a;
  if (!roaring_iterate(r, stepAscending, &a) || a.seen != b.cardinality()) return std::nullopt;
  return b;
}

// Goes through own() because run containers change the serialization, and the old bytes would no
// longer match it.
void Bitmap::optimize() { roaring_bitmap_run_optimize(own()); }

std::uint64_t Bitmap::andCardinality(const Bitmap& a, const Bitmap& b) {
  return roaring_bitmap_and_cardinality(a.r(), b.r());
}

Bitmap Bitmap::orMany(const std::vector<const Bitmap*>& sets) {
  std::vector<const roaring_bitmap_t*> raw;
  raw.reserve(sets.size());
  // The pointers are borrowed: each set keeps the Roaring form made for it here, so the sets must
  // outlive the union call.
  for (const Bitmap* b : sets) raw.push_back(b->r());
  if (raw.empty()) return Bitmap();
  return Bitmap(checked(roaring_bitmap_or_many(raw.size(), raw.data())));
}

}  // namespace rovel::collections
