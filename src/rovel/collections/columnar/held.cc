/*
 * Stores, reads and queries the rows that hold each column ordinal, kept as one bitmap per
 * ordinal. Rows enter through heldSetBuilder, are marshalled into a section by setHeldSet, and
 * come back through parseHeldSection, which checks the bytes before the bitmap library decodes
 * them. A live segment answers from its parsed section, or from a walk over its remnants when
 * there is no section or it does not parse. Both results sit in the segment's heldIndex behind
 * once flags, so callers share one copy. Block views translate block rows to segment rows through
 * segBase and answer from whichever set heldView picked.
 */
#include "rovel/collections/columnar/held.h"

#include <roaring/roaring.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "rovel/collections/columnar/col_block.h"
#include "rovel/collections/columnar/col_payload.h"

namespace rovel::collections {
namespace {

constexpr std::uint32_t kCookieNoRun = 12346;
constexpr std::uint32_t kCookieRun = 12347;
// 2047 runs take 2 + 4 * 2047 = 8190 bytes, just under the 8192 of a bitmap container; one more
// run would take 8194.
constexpr std::uint32_t kMaxRuns = 2047;

// Takes ownership of r: the last heldBitmap sharing it frees it with the library's own function. A
// null from the library stays a null heldBitmap, so callers can test the result directly.
heldBitmap wrap(roaring_bitmap_t* r) {
  if (r == nullptr) return nullptr;
  return heldBitmap(r, [](roaring_bitmap_t* p) { roaring_bitmap_free(p); });
}

// Copies the bytes instead of casting the pointer, because offsets can be odd: with one container
// and the run cookie the pairs start at byte 5. The caller must have checked that at + 2 lies
// within b.
std::uint16_t rd16(std::string_view b, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
std::uint32_t rd32(std::string_view b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The layout of a portable bitmap's header.
struct portableHeader {
  bool runs = false;         // the run cookie
  std::uint32_t count = 0;   // containers
  std::size_t flagsAt = 0;   // run flags (run cookie only)
  std::size_t pairsAt = 0;   // (key, cardinality - 1) pairs
  std::size_t dataAt = 0;    // first container
};

// Works out offsets from the cookie and the container count alone. Apart from the few bytes it
// reads itself, nothing is compared with b.size(), so a caller must check the offsets before
// reading through them.
std::optional<portableHeader> readHeader(std::string_view b) {
  if (b.size() < 4) return std::nullopt;
  portableHeader h;
  const std::uint32_t first = rd32(b, 0);
  if ((first & 0xFFFF) == kCookieRun) {
    h.runs = true;
    // The upper half stores the count less one, so a bare 12347 means one container and the count
    // is never 0 here.
    h.count = (first >> 16) + 1;
    h.flagsAt = 4;
    h.pairsAt = 4 + (h.count + 7) / 8;
    // The offset table is present only from four containers up. One container gives pairsAt 5 and
    // dataAt 9; four give pairsAt 5 and dataAt 5 + 16 + 16 = 37.
    h.dataAt = h.pairsAt + 4ull * h.count + (h.count >= 4 ? 4ull * h.count : 0);
  } else if (first == kCookieNoRun) {
    if (b.size() < 8) return std::nullopt;
    h.count = rd32(b, 4);
    if (h.count > 65536) return std::nullopt;
    h.pairsAt = 8;
    // Without run flags the offset table is always there: 4 bytes of pair and 4 of offset per
    // container, so one container's data starts at 16.
    h.dataAt = 8 + 8ull * h.count;
  } else {
    return std::nullopt;
  }
  return h;
}

// Container 9 is bit 1 of the second flag byte. The flags must already be known to lie within b.
bool isRun(std::string_view b, const portableHeader& h, std::uint32_t i) {
  return h.runs && (static_cast<std::uint8_t>(b[h.flagsAt + i / 8]) >> (i % 8)) & 1;
}

// Checks the containers of a portable bitmap: keys ascending, arrays
// ascending, bitmaps holding their declared cardinality, runs ascending and
// disjoint within 16 bits, and every byte used.
bool portableSound(std::string_view b) {
  auto h = readHeader(b);
  // Once dataAt fits, the flags and pairs before it fit too, so the reads of them below need no
  // checks of their own.
  if (!h || h->dataAt > b.size()) return false;
  std::size_t pos = h->dataAt;
  // Signed and wider than the key, so that -1 lets key 0 through as the first one. The same device
  // serves end and prev below.
  std::int64_t prevKey = -1;
  for (std::uint32_t i = 0; i < h->count; i++) {
    const std::uint16_t key = rd16(b, h->pairsAt + 4ull * i);
    // The field holds the cardinality less one, so 65535 stands for a full container of 65536.
    const std::uint32_t card = std::uint32_t{rd16(b, h->pairsAt + 4ull * i + 2)} + 1;
    if (static_cast<std::int64_t>(key) <= prevKey) return false;
    prevKey = key;
    // The run flag is tested before the cardinality, since a run container may have any
    // cardinality.
    if (isRun(b, *h, i)) {
      if (b.size() - pos < 2) return false;
      const std::uint16_t runs = rd16(b, pos);
      pos += 2;
      // The count is checked before the pairs are read. Here pos has already passed the count, so
      // the subtraction cannot wrap.
      if (runs == 0 || runs > kMaxRuns || b.size() - pos < 4ull * runs) return false;
      std::int64_t end = -1;
      std::uint64_t total = 0;
      for (std::uint16_t r = 0; r < runs; r++) {
        const std::uint32_t start = rd16(b, pos + 4ull * r), len = rd16(b, pos + 4ull * r + 2);
        // A run (3, 2) covers 3 to 5 and sets end to 5. A next start of 5 is refused as an
        // overlap, while 6 passes although the runs touch.
        if (static_cast<std::int64_t>(start) <= end || start + len > 0xFFFF) return false;
        end = start + len;
        total += len + 1;
      }
      if (total != card) return false;
      pos += 4ull * runs;
    } else if (card <= 4096) {
      // At 4096 values an array takes 8192 bytes, the same as a bitmap container; the cardinality
      // alone tells the two apart.
      if (b.size() - pos < 2ull * card) return false;
      std::int64_t prev = -1;
      for (std::uint32_t k = 0; k < card; k++) {
        const std::uint16_t v = rd16(b, pos + 2ull * k);
        if (static_cast<std::int64_t>(v) <= prev) return false;
        prev = v;
      }
      pos += 2ull * card;
    } else {
      if (b.size() - pos < 8192) return false;
      std::uint64_t bits = 0;
      for (std::size_t w = 0; w < 1024; w++) {
        std::uint64_t v;
        std::memcpy(&v, b.data() + pos + 8 * w, 8);
        bits += std::popcount(v);
      }
      if (bits != card) return false;
      pos += 8192;
    }
  }
  return pos == b.size();
}

}  // namespace

// The binary search relies on ords being ascending. With ords {0, 2}, asking for 1 lands on 2 and
// gives null. The pointer stays owned by the set, so it must not outlive it.
const roaring_bitmap_s* heldSet::of(std::uint32_t ord) const {
  auto it = std::lower_bound(ords.begin(), ords.end(), ord);
  if (it == ords.end() || *it != ord) return nullptr;
  return bms[static_cast<std::size_t>(it - ords.begin())].get();
}

std::size_t heldSet::size() const {
  std::size_t s = 8 * ords.capacity() + 8 * bms.capacity();
  for (const auto& b : bms) {
    s += 8;
    if (!b) continue;
    // Each container's bytes, and two for its key.
    const std::size_t n = roaring_bitmap_portable_size_in_bytes(b.get());
    const std::size_t c = b->high_low_container.size;
    s += n + 2 * c;
  }
  return s;
}

// The first mark of an ordinal creates its bitmap, so no entry is ever empty. Marking the same row
// twice changes nothing.
void heldSetBuilder::mark(std::uint32_t ord, std::uint32_t row) {
  heldBitmap& b = m_[ord];
  if (!b) b = wrap(roaring_bitmap_create());
  roaring_bitmap_add(b.get(), row);
}

// The returned set shares its bitmaps with the builder rather than copying them, so a later mark
// on an ordinal already present would show in the set too. The map's key order gives the ascending
// ords that of() needs.
heldSet heldSetBuilder::set() {
  heldSet s;
  for (auto& [ord, b] : m_) {
    roaring_bitmap_run_optimize(b.get());
    roaring_bitmap_shrink_to_fit(b.get());
    s.ords.push_back(ord);
    s.bms.push_back(b);
  }
  return s;
}

// Each entry is ordinal, byte length, bitmap. Any failure discards the whole output, so a caller
// never gets a section lacking some ordinals. If the lists differ in length, the surplus is
// ignored.
std::optional<std::string> marshalHeldSection(const std::vector<std::uint32_t>& ords,
                                              const std::vector<heldBitmap>& bms) {
  std::string out;
  for (std::size_t i = 0; i < ords.size() && i < bms.size(); i++) {
    if (!bms[i]) return std::nullopt;
    const std::size_t n = roaring_bitmap_portable_size_in_bytes(bms[i].get());
    if (n == 0 || n > 0xFFFFFFFFu) return std::nullopt;
    appendU32(out, ords[i]);
    appendU32(out, static_cast<std::uint32_t>(n));
    const std::size_t at = out.size();
    out.resize(at + n);
    // The space was sized from the library's own prediction; a different count written would leave
    // the entry's length field wrong.
    if (roaring_bitmap_portable_serialize(bms[i].get(), out.data() + at) != n) return std::nullopt;
  }
  return out;
}

// Marshals first and touches the segment only on success, so a failure leaves an earlier section
// in place. heldOwn shares ownership of the string, which keeps the bytes alive after this call.
bool setHeldSet(colSegment& c, const heldSet& s) {
  auto bytes = marshalHeldSection(s.ords, s.bms);
  if (!bytes) return false;
  auto own = std::make_shared<const std::string>(std::move(*bytes));
  c.heldOwn = own;
  c.heldSec = *own;
  c.heldBitmaps = true;
  c.heldSecBytes = static_cast<std::uint32_t>(own->size() + 4);
  return true;
}

// One past the largest valid ordinal. A segment without blocks or a base schema has none, so
// readHeldSection then accepts only an empty section.
std::uint32_t heldOrdinalCount(const colSegment& c) {
  if (c.blocks.empty() || !c.blocks[0]->schema) return 0;
  std::uint64_t o = c.blocks[0]->schema->fields.size();
  for (const auto& g : c.groups) o += g.schema ? g.schema->fields.size() : 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(o, 0xFFFFFFFFu));
}

// With two base fields and a group holding attribute 3, that attribute gets 2 + 0 = 2. Groups
// without a schema are skipped here and count as 0 in heldOrdinalCount, so both number the columns
// alike.
std::optional<std::uint32_t> heldOrdinalOf(const colSegment& c, std::uint32_t id) {
  if (c.blocks.empty() || !c.blocks[0]->schema) return std::nullopt;
  const adSchema& base = *c.blocks[0]->schema;
  if (int f = base.byID(id); f >= 0) return static_cast<std::uint32_t>(f);
  std::uint64_t at = base.fields.size();
  for (const auto& g : c.groups) {
    if (!g.schema) continue;
    if (int f = g.schema->byID(id); f >= 0) return static_cast<std::uint32_t>(at + static_cast<std::uint64_t>(f));
    at += g.schema->fields.size();
  }
  return std::nullopt;
}

// Checks only the framing and ordinals; the bitmaps wait for parseHeldSection. On bad framing it
// returns before setting anything, and the segment goes on as one without a section. An empty
// section is well formed and says that no row holds a column attribute.
void readHeldSection(std::string_view sec, colSegment& c) {
  const std::uint32_t O = heldOrdinalCount(c);
  std::size_t pos = 0;
  std::int64_t prev = -1;
  while (pos < sec.size()) {
    if (sec.size() - pos < 8) return;
    const std::uint32_t ord = rd32(sec, pos), len = rd32(sec, pos + 4);
    if (static_cast<std::int64_t>(ord) <= prev || ord >= O || len == 0 || len > sec.size() - pos - 8) return;
    prev = ord;
    pos += 8 + std::size_t{len};
  }
  c.heldBitmaps = true;
  c.heldSec = sec;
  c.heldSecBytes = static_cast<std::uint32_t>(sec.size() + 4);
}

// False means precisely that a run container declares more than 2047 runs. Bytes too short or odd
// to tell give true, so true is no proof of soundness; heldBitmapView runs portableSound next for
// that.
bool heldRunsBounded(std::string_view b) {
  if (b.size() < 4 || (rd32(b, 0) & 0xFFFF) != kCookieRun) return true;
  auto h = readHeader(b);
  if (!h || h->pairsAt + 4ull * h->count > b.size()) return true;
  std::size_t pos = h->dataAt;
  for (std::uint32_t i = 0; i < h->count; i++) {
    // The steps below advance pos without looking at the size, so it may have passed the end;
    // without this test the unsigned subtraction would wrap.
    if (pos > b.size()) return true;
    const std::uint32_t card = std::uint32_t{rd16(b, h->pairsAt + 4ull * i + 2)} + 1;
    if (isRun(b, *h, i)) {
      if (b.size() - pos < 2) return true;
      const std::uint16_t runs = rd16(b, pos);
      if (runs > kMaxRuns) return false;
      pos += 2 + 4ull * runs;
    } else {
      pos += card <= 4096 ? 2ull * card : 8192;
    }
  }
  return true;
}

std::optional<heldBitmap> heldBitmapView(std::string_view bytes, std::uint64_t rows) {
  // The bitmap library cannot be asked to fail softly on every damage, so
  // the bytes are checked whole before it reads them, and it reads only
  // within them.
  if (!heldRunsBounded(bytes) || !portableSound(bytes)) return std::nullopt;
  if (roaring_bitmap_portable_deserialize_size(bytes.data(), bytes.size()) != bytes.size()) return std::nullopt;
  heldBitmap b = wrap(roaring_bitmap_portable_deserialize_safe(bytes.data(), bytes.size()));
  // An ordinal no row holds has no entry at all, so an empty bitmap counts as damage. The test
  // also has to come before asking for the maximum.
  if (!b || roaring_bitmap_is_empty(b.get())) return std::nullopt;
  // Rows run from 0 to rows - 1: with 4 rows a bitmap of {0, 3} passes and {0, 4} does not.
  if (roaring_bitmap_maximum(b.get()) >= rows) return std::nullopt;
  if (roaring_bitmap_get_cardinality(b.get()) != roaring_bitmap_range_cardinality(b.get(), 0, rows))
    return std::nullopt;
  return b;
}

// One bad entry rejects the whole section. Ordinals must rise strictly, which keeps ords
// searchable and excludes duplicates, but they are not compared with the segment's column count
// here.
std::optional<heldSet> parseHeldSection(std::string_view sec, std::uint64_t rows) {
  heldSet s;
  std::size_t pos = 0;
  std::int64_t prev = -1;
  while (pos < sec.size()) {
    if (sec.size() - pos < 8) return std::nullopt;
    const std::uint32_t ord = rd32(sec, pos), len = rd32(sec, pos + 4);
    if (static_cast<std::int64_t>(ord) <= prev || len == 0 || len > sec.size() - pos - 8) return std::nullopt;
    prev = ord;
    auto b = heldBitmapView(sec.substr(pos + 8, len), rows);
    if (!b) return std::nullopt;
    s.ords.push_back(ord);
    s.bms.push_back(std::move(*b));
    pos += 8 + std::size_t{len};
  }
  return s;
}

// Parses on first use; other threads arriving meanwhile wait for the result. The pair is returned
// even when parsing failed, so callers must look at the bool before using the set. The pointer
// refers into the shared heldIndex.
std::optional<std::pair<const heldSet*, bool>> sectionSet(const colSegment& c) {
  if (!c.heldBitmaps || !c.heldIdx) return std::nullopt;
  heldIndex& h = *c.heldIdx;
  std::call_once(h.secOnce, [&] {
    auto s = parseHeldSection(c.heldSec, c.rows());
    h.secOK = s.has_value();
    if (s) h.sec = std::move(*s);
  });
  return std::pair<const heldSet*, bool>{&h.sec, h.secOK};
}

// A failed walk returns an empty set with false, never the rows marked up to then, since a partial
// set would deny rows it had not reached.
std::pair<heldSet, bool> scanHeldWith(const colSegment& c, const heldVisit* extra) {
  if (!c.remnantWalk) return {heldSet{}, false};
  heldSetBuilder b;
  const bool ok = c.remnantWalk([&](std::uint32_t row, std::uint32_t id) {
    // Runs before the ordinal lookup, so extra also sees attributes that have no column;
    // heldAttrBits depends on that. An empty function is skipped because calling it would throw.
    if (extra != nullptr && *extra) (*extra)(row, id);
    if (auto o = heldOrdinalOf(c, id)) b.mark(*o, row);
  });
  if (!ok) return {heldSet{}, false};
  return {b.set(), true};
}

namespace {

void buildHeld(const colSegment& c, heldIndex& h, const heldVisit* extra) {
  auto [s, ok] = scanHeldWith(c, extra);
  h.set = std::move(s);
  h.ok = ok;
  // Stored last with release order, so a thread that sees true through an acquire load also sees
  // set and ok.
  h.built.store(true, std::memory_order_release);
}

}  // namespace

// A failed walk still returns the index, and it is not repeated, so callers must check ok.
heldIndex* held(const colSegment& c) {
  if (!c.remnantWalk || !c.heldIdx) return nullptr;
  heldIndex& h = *c.heldIdx;
  std::call_once(h.once, [&] { buildHeld(c, h, nullptr); });
  return &h;
}

// Answers from the cache when it can; otherwise one walk fills id and the uncached, non-column ids
// of also. Failed walks are cached as well, with ok false.
std::pair<std::vector<std::uint64_t>, bool> heldAttrBits(const colSegment& c, std::uint32_t id,
                                                         const std::vector<std::uint32_t>& also) {
  if (!c.remnantWalk || !c.heldIdx) return {{}, true};
  heldIndex& h = *c.heldIdx;
  // Rounds up to whole words: 64 rows need one, 65 need two.
  const std::size_t words = (c.rows() + 63) / 64;
  std::vector<std::uint32_t> plan;
  {
    // Held only while planning, not during the walk. Two threads may therefore walk for the same
    // id at once, which the second lock below sorts out.
    std::lock_guard l(h.attrMu);
    if (auto it = h.attrs.find(id); it != h.attrs.end()) return {it->second.bits, it->second.ok};
    plan.push_back(id);
    for (std::uint32_t a : also) {
      if (a == id || h.attrs.contains(a) || heldOrdinalOf(c, a)) continue;
      if (std::find(plan.begin(), plan.end(), a) == plan.end()) plan.push_back(a);
    }
  }
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> bits;
  for (std::uint32_t a : plan) bits[a].assign(words, 0);
  const heldVisit visit = [&](std::uint32_t row, std::uint32_t a) {
    auto it = bits.find(a);
    // Ids outside the plan are ignored. Row 70 sets bit 6 of word 1.
    if (it != bits.end() && row / 64 < it->second.size()) it->second[row / 64] |= std::uint64_t{1} << (row % 64);
  };
  bool ok = false;
  bool walked = false;
  if (!c.heldBitmaps) {
    // If the held set is still to be built, its walk fills these bits as well, saving a second
    // pass. If another call has built it, the lambda does not run, walked stays false and the bits
    // are filled by a separate walk.
    std::call_once(h.once, [&] {
      buildHeld(c, h, &visit);
      walked = true;
    });
    if (walked) ok = h.ok;
  }
  if (!walked) {
    ok = c.remnantWalk([&](std::uint32_t row, std::uint32_t a) { visit(row, a); });
  }
  std::lock_guard l(h.attrMu);
  for (std::uint32_t a : plan) {
    // Another thread may have stored this attribute in the meantime; its entry stays and the
    // answer is read from the map.
    if (h.attrs.contains(a)) continue;
    h.attrs.emplace(a, heldAttr{std::move(bits[a]), ok});
  }
  const heldAttr& r = h.attrs[id];
  return {r.bits, r.ok};
}

// ---- block views ----

heldViewResult heldView(const columnarBlock& b) {
  const colSegment* c = b.native;
  if (c == nullptr || !c->remnantWalk) return {};
  if (auto s = sectionSet(*c); s && s->second) return {s->first, true, true};
  if (heldIndex* h = held(*c); h != nullptr && h->ok) return {&h->set, true, true};
  return {nullptr, false, true};
}

const roaring_bitmap_s* heldBitmapOf(const columnarBlock& b, const heldSet* s, std::uint32_t id) {
  if (s == nullptr || s->ords.empty() || b.native == nullptr) return nullptr;
  auto o = heldOrdinalOf(*b.native, id);
  if (!o) return nullptr;
  return s->of(*o);
}

// False is a firm no; true may only mean that nothing is known. Block row 1 of a block with
// segBase 4 is looked up as segment row 5.
bool heldAt(const columnarBlock& b, int row, std::uint32_t id) {
  const heldViewResult v = heldView(b);
  if (!v.applicable) return false;
  if (!v.haveSet) return true;
  const roaring_bitmap_s* bm = heldBitmapOf(b, v.set, id);
  return bm != nullptr && row >= 0 && roaring_bitmap_contains(bm, static_cast<std::uint32_t>(b.segBase + row));
}

bool heldKnown(const columnarBlock& b, int row, std::uint32_t id) {
  const heldViewResult v = heldView(b);
  if (!v.haveSet) return false;
  const roaring_bitmap_s* bm = heldBitmapOf(b, v.set, id);
  return bm != nullptr && row >= 0 && roaring_bitmap_contains(bm, static_cast<std::uint32_t>(b.segBase + row));
}

bool heldAny(const columnarBlock& b, std::uint32_t id) {
  const heldViewResult v = heldView(b);
  if (!v.applicable) return false;
  if (!v.haveSet) return true;
  const roaring_bitmap_s* bm = heldBitmapOf(b, v.set, id);
  if (bm == nullptr) return false;
  const auto lo = static_cast<std::uint64_t>(b.segBase);
  return roaring_bitmap_range_cardinality(bm, lo, lo + static_cast<std::uint64_t>(b.n)) > 0;
}

// The result tells whether the question could be answered, not whether rows were found: no bitmap
// gives true without a visit, and so does a visitor that stops early. False means there is no set
// to go by.
bool heldEachOf(const columnarBlock& b, std::uint32_t id, const std::function<bool(int row)>& visit) {
  const heldViewResult v = heldView(b);
  if (!v.haveSet) return false;
  const roaring_bitmap_s* bm = heldBitmapOf(b, v.set, id);
  if (bm == nullptr) return true;
  roaring_uint32_iterator_t it;
  roaring_init_iterator(bm, &it);
  const auto lo = static_cast<std::uint32_t>(b.segBase);
  if (!roaring_move_uint32_iterator_equalorlarger(&it, lo)) return true;
  while (it.has_value && it.current_value < lo + static_cast<std::uint32_t>(b.n)) {
    if (!visit(static_cast<int>(it.current_value - lo))) break;
    roaring_advance_uint32_iterator(&it);
  }
  return true;
}

// ---- building ----

bool attachHeldSections(colSegment& c, const std::vector<std::string>& remnants,
                        const std::function<bool(std::string_view remnant, std::vector<std::uint32_t>& ids)>& idsOf) {
  // Ordinals come from the schemas, so blocks and groups must be in place before this is called.
  // The section is set only after every remnant resolved.
  if (c.blocks.empty() || !c.blocks[0]->schema) return false;
  std::uint64_t rows = 0;
  for (const auto& b : c.blocks) rows += static_cast<std::uint64_t>(b->n);
  if (remnants.size() != rows) return false;
  heldSetBuilder b;
  std::vector<std::uint32_t> ids;
  for (std::size_t r = 0; r < remnants.size(); r++) {
    ids.clear();
    if (!idsOf(remnants[r], ids)) return false;
    for (std::uint32_t id : ids) {
      if (auto o = heldOrdinalOf(c, id)) b.mark(*o, static_cast<std::uint32_t>(r));
    }
  }
  return setHeldSet(c, b.set());
}

// Shifts each source's rows by the row counts before it and unites the bitmaps per ordinal.
// Ordinals are carried over unchanged, so sources and target must number their columns alike. The
// target is untouched until all sources are read.
std::pair<int, bool> mergeHeldSections(colSegment& target, const std::vector<const colSegment*>& sources,
                                       const std::vector<const colSegment*>& live,
                                       const std::vector<std::uint64_t>& rows) {
  if (rows.size() != sources.size()) return {0, false};
  std::map<std::uint32_t, heldBitmap> merged;
  std::uint64_t offset = 0;
  int walked = 0;
  for (std::size_t i = 0; i < sources.size(); i++) {
    std::optional<heldSet> got;
    if (sources[i] != nullptr && sources[i]->heldBitmaps) {
      // A section that does not parse fails the merge; the live segment is not tried in its place.
      got = parseHeldSection(sources[i]->heldSec, rows[i]);
    } else if (i < live.size() && live[i] != nullptr) {
      heldIndex* h = held(*live[i]);
      if (h != nullptr && h->ok) got = h->set;
      // Counts sources answered from their live segment, even if that segment's walk had already
      // run.
      walked++;
    }
    if (!got) return {0, false};
    for (std::size_t k = 0; k < got->ords.size(); k++) {
      heldBitmap& dst = merged[got->ords[k]];
      if (!dst) dst = wrap(roaring_bitmap_create());
      roaring_uint32_iterator_t it;
      roaring_init_iterator(got->bms[k].get(), &it);
      std::vector<std::uint32_t> batch;
      for (; it.has_value; roaring_advance_uint32_iterator(&it)) {
        const std::uint64_t v = offset + it.current_value;
        if (v > 0xFFFFFFFFull) return {0, false};
        batch.push_back(static_cast<std::uint32_t>(v));
      }
      roaring_bitmap_add_many(dst.get(), batch.size(), batch.data());
    }
    offset += rows[i];
  }
  // Rows need 32-bit numbers, so 2^32 in total is the most: the last row is then 2^32 - 1. The
  // check on v misses sources whose excess rows hold nothing.
  if (offset > (std::uint64_t{1} << 32)) return {0, false};
  heldSet s;
  for (auto& [o, b] : merged) {
    roaring_bitmap_run_optimize(b.get());
    roaring_bitmap_shrink_to_fit(b.get());
    s.ords.push_back(o);
    s.bms.push_back(b);
  }
  if (!setHeldSet(target, s)) return {0, false};
  return {walked, true};
}

}  // namespace rovel::collections
