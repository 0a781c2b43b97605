/*
 * Turns a segIndex into one checksummed byte string and implements the bounds-checked cursor that
 * reads such bytes back. buildSidecarIndex writes the bitmap records first, so that their offsets
 * are known, then a directory with zero placeholders, then the blocks, each of which patches its
 * own directory entry as it starts. The catBlk, valBlk and compBlk lists carry sorted keys and
 * bitmap offsets from the first phase to the last. Their string keys are views into the index,
 * which must stay alive and unchanged during the build.
 */
#include "rovel/collections/index/attr_section.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "base/bytes.h"
#include "base/crc.h"
#include "rovel/collections/index/mph.h"
#include "rovel/collections/index/text_index.h"
#include "rovel/collections/index/seg_index.h"

namespace rovel::collections {

// Compares n with the bytes that remain instead of adding it to off_, so a huge n cannot wrap
// around. off_ is tested first because seek may have put it past the end. With 10 bytes and off_
// at 8, need(2) holds, while need(3) fails and makes every later call fail too.
bool cursor::need(std::uint64_t n) {
  if (failed_) return false;
  if (off_ <= b_.size() && n <= b_.size() - off_) return true;
  failed_ = true;
  return false;
}

std::uint16_t cursor::u16() {
  if (!need(2)) return 0;
  std::uint16_t v;
  // Values may sit at any byte offset, so they are copied out instead of being read through a cast
  // pointer, which could be misaligned.
  std::memcpy(&v, b_.data() + off_, 2);
  off_ += 2;
  return v;
}

std::uint32_t cursor::u32() {
  if (!need(4)) return 0;
  std::uint32_t v;
  std::memcpy(&v, b_.data() + off_, 4);
  off_ += 4;
  return v;
}

std::uint64_t cursor::u64() {
  if (!need(8)) return 0;
  std::uint64_t v;
  std::memcpy(&v, b_.data() + off_, 8);
  off_ += 8;
  return v;
}

std::string_view cursor::bytes() {
  const std::uint32_t n = u32();
  // A valid length of zero gives the same empty view as a failure; failed() tells the two apart.
  if (!need(n)) return {};
  std::string_view v = b_.substr(off_, n);
  off_ += n;
  return v;
}

std::string_view cursor::u32SliceBytes() {
  const std::uint32_t c = u32();
  // The product is formed in 64 bits: a count of 0x40000000 would wrap to 0 in 32 bits and pass
  // the check.
  if (!need(std::uint64_t{4} * c)) return {};
  std::string_view v = b_.substr(off_, std::size_t{4} * c);
  off_ += std::size_t{4} * c;
  return v;
}

base::Status cursor::status() const {
  if (failed_) return std::unexpected(base::ErrUnexpectedEnd);
  return {};
}

base::Result<Bitmap> cursor::bitmap() {
  std::string_view b = bytes();
  // A record cut short is reported as the cursor's own error here. Bytes that are all present but
  // do not decode give the other error below and leave the cursor unfailed, standing behind the
  // record.
  VELMAR_TRY(status());
  auto bm = Bitmap::fromPortable(b);
  if (!bm) return std::unexpected(base::Error::New("collections: bitmap does not decode"));
  return std::move(*bm);
}

namespace {

void putU16(std::string& b, std::uint16_t v) { base::ByteWriter(&b).PutU16(v); }
void putU32(std::string& b, std::uint32_t v) { base::ByteWriter(&b).PutU32(v); }
void putU64(std::string& b, std::uint64_t v) { base::ByteWriter(&b).PutU64(v); }
void putF64(std::string& b, double v) { putU64(b, std::bit_cast<std::uint64_t>(v)); }
// Overwrites four bytes without growing the buffer, so the placeholder must have been written
// before.
void patchU32(std::string& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// One categorical attribute on its way from the bitmap phase to the block phase. bmOffs[i] belongs
// to keys[i] and exBmOffs[i] to exKeys[i]; stats is borrowed from the index.
struct catBlk {
  std::uint32_t id = 0;
  std::uint32_t excOff = 0, postedOff = 0;
  std::vector<std::string_view> keys;
  std::vector<std::uint32_t> bmOffs;
  std::vector<std::string_view> exKeys;
  std::vector<std::uint32_t> exBmOffs;
  // True when the exact list equals the folded one in keys and offsets, so that a marker can
  // replace the second table.
  bool exMirrors = false;
  const segStats* stats = nullptr;
};

// Numeric counterpart of catBlk. Its keys are copies, since doubles need no view into the index.
struct valBlk {
  std::uint32_t id = 0;
  std::uint32_t excOff = 0, postedOff = 0;
  std::vector<double> keys;
  std::vector<std::uint32_t> bmOffs;
  const segStats* stats = nullptr;
};

// Composite counterpart. It keeps the spec because the directory entry needs the component ids and
// their categorical flags, not just a single id.
struct compBlk {
  const compositeSpec* spec = nullptr;
  std::uint32_t excOff = 0;
  std::uint64_t excN = 0;
  std::vector<std::string_view> keys;
  std::vector<std::uint32_t> bmOffs;
};

class sectionWriter {
 public:
  std::string buf;
  // Emits one bitmap record (empty for a missing set) and returns its offset.
  // A posting held as its bytes is copied as it is.
  base::Result<std::uint32_t> emit(const Bitmap* b) {
    // Stands in for a null set, so an offset stored in a block always leads to a readable record.
    static const Bitmap none = Bitmap::heldSorted(nullptr, 0);
    if (b == nullptr) b = &none;
    const std::size_t n = b->portableSize();
    if (n == 0) return std::unexpected(base::Error::New("collections: bitmap does not serialize"));
    VELMAR_TRY(room(4 + n));
    const auto at = static_cast<std::uint32_t>(buf.size());
    putU32(buf, static_cast<std::uint32_t>(n));
    b->appendPortable(buf);
    // The length prefix was written before the payload, so the real size is compared with it; a
    // reader would otherwise take the wrong span as the bitmap.
    if (buf.size() != at + 4 + n) return std::unexpected(base::Error::New("collections: bitmap does not serialize"));
    return at;
  }
  // Offsets are 32 bits: a section that would outgrow them is refused.
  base::Status room(std::uint64_t more) const {
    // The limit lies 16 bytes below 2^32, so a buffer position taken after a passed check fits a
    // u32.
    if (buf.size() + more > 0xFFFFFFF0ULL)
      return std::unexpected(base::Error::New("collections: attribute index section exceeds 4 GiB"));
    return {};
  }
  // Writes n + 1 running prefix offsets, n bitmap offsets, then the joined key bytes, so key i
  // spans prefix i to prefix i + 1. Keys "ab" and "cde" give the prefixes 0, 2, 5 and the bytes
  // "abcde". Both vectors must be equally long, because the caller writes a single count for them.
  void stringTable(const std::vector<std::string_view>& keys, const std::vector<std::uint32_t>& offs) {
    std::uint32_t at = 0;
    putU32(buf, at);
    for (auto k : keys) putU32(buf, at += static_cast<std::uint32_t>(k.size()));
    for (auto o : offs) putU32(buf, o);
    for (auto k : keys) buf += k;
  }
};

}  // namespace

// The record has no field tags: readSegStats takes the fields back in exactly this order, so the
// two must change together. The bloom filter is left out because it is stored in the categorical
// block.
void appendSegStats(std::string& b, const segStats& s) {
  putU64(b, s.covered);
  putU64(b, s.exc);
  putU64(b, s.ndv);
  putU32(b, s.hasRange ? 1 : 0);
  putF64(b, s.min);
  putF64(b, s.max);
  putU32(b, static_cast<std::uint32_t>(s.top.size()));
  for (const auto& t : s.top) {
    putU32(b, static_cast<std::uint32_t>(t.skey.size()));
    b += t.skey;
    putF64(b, t.fkey);
    putU32(b, t.count);
  }
  if (s.hll) {
    putU32(b, static_cast<std::uint32_t>(s.hll->reg.size()));
    b.append(reinterpret_cast<const char*>(s.hll->reg.data()), s.hll->reg.size());
  } else {
    putU32(b, 0);
  }
  if (!s.hist) {
    putU32(b, 0);
    return;
  }
  putU32(b, static_cast<std::uint32_t>(s.hist->bound.size()));
  putF64(b, s.hist->lo);
  for (std::size_t i = 0; i < s.hist->bound.size(); i++) {
    putF64(b, s.hist->bound[i]);
    // A bound without a count gets 0, which keeps each bucket at 16 bytes, the size the reader
    // reckons with.
    putU64(b, i < s.hist->cum.size() ? s.hist->cum[i] : 0);
  }
}

// Reads the whole record first and checks for failure once at the end. The zeros that failed reads
// return are thrown away together with s.
base::Result<segStats> readSegStats(std::string_view section, std::uint32_t off) {
  cursor c(section, off);
  segStats s;
  s.covered = c.u64();
  s.exc = c.u64();
  s.ndv = c.u64();
  s.hasRange = c.u32() != 0;
  s.min = c.f64();
  s.max = c.f64();
  const std::uint32_t top = c.u32();
  if (top >= 1 && top <= kStatsMaxEntries) {
    // Stops once the cursor fails, so a damaged count cannot fill the list with up to 1048575
    // empty entries.
    for (std::uint32_t i = 0; i < top && !c.failed(); i++) {
      topEntry t;
      t.skey = std::string(c.bytes());
      t.fkey = c.f64();
      t.count = c.u32();
      s.top.push_back(std::move(t));
    }
  }
  const std::uint32_t hllLen = c.u32();
  if (hllLen > 0 && c.need(hllLen)) {
    const std::size_t at = c.offset();
    // The cursor passes the sketch before its length is judged, so a sketch that is dropped does
    // not disturb the histogram behind it.
    c.seek(at + hllLen);
    // The sketch has a fixed register count; another length is no sketch.
    auto h = std::make_shared<hyperLogLog>();
    if (hllLen == h->reg.size()) {
      std::memcpy(h->reg.data(), section.data() + at, hllLen);
      s.hll = std::move(h);
    }
  }
  const std::uint32_t hist = c.u32();
  // Checks the low bound and 16 bytes per bucket in one step before memory is reserved; 2 buckets
  // need 40 bytes. The loop below can then not run short.
  if (hist >= 1 && hist <= kStatsMaxEntries && c.need(8 + std::uint64_t{16} * hist)) {
    auto h = std::make_shared<valHistogram>();
    h->lo = c.f64();
    h->bound.reserve(hist);
    h->cum.reserve(hist);
    for (std::uint32_t i = 0; i < hist; i++) {
      h->bound.push_back(c.f64());
      h->cum.push_back(c.u64());
    }
    s.hist = std::move(h);
  }
  if (c.failed()) return std::unexpected(base::Error::Wrap("collections: statistics record", c.status().error()));
  return s;
}

// Attributes, composites and the keys in their blocks are sorted, so their layout does not depend
// on the iteration order of the index's maps. An error at any step returns early and drops the
// partly written buffer.
base::Result<std::string> buildSidecarIndex(const segIndex& idx) {
  sectionWriter w;
  w.buf.reserve(256);
  putU32(w.buf, kAttrSectionMagic);
  putU16(w.buf, kAttrSectionVersion);
  // Placeholder for the directory offset. It sits at byte 6, behind 4 bytes of magic and 2 of
  // version, and is patched at the end.
  putU32(w.buf, 0);
  VELMAR_ASSIGN_OR_RETURN(const std::uint32_t allOff, w.emit(idx.all.get()));

  std::vector<catBlk> cats;
  for (const auto& [id, c] : idx.cat) {
    catBlk b;
    b.id = id;
    b.stats = &c->stats;
    for (const auto& [k, _] : c->post) b.keys.push_back(k);
    std::sort(b.keys.begin(), b.keys.end());
    for (auto k : b.keys) {
      // The lookup cannot miss, since k was taken from this same map.
      VELMAR_ASSIGN_OR_RETURN(auto off, w.emit(c->post.find(av(k))->second.get()));
      b.bmOffs.push_back(off);
    }
    // The spellings of multi-spelt keys, grouped under their folded key.
    std::map<std::string, std::vector<std::string_view>> byFold;
    for (const auto& [e, _] : c->exact) byFold[foldKey(e)].push_back(e);
    std::vector<std::pair<std::string_view, std::uint32_t>> pairs;
    for (std::size_t i = 0; i < b.keys.size(); i++) {
      const std::string_view k = b.keys[i];
      // Multi-spelt keys get one pair and one bitmap record per spelling. A key with an exactCase
      // entry gets that spelling, and any other key stands for itself; both share the folded key's
      // bitmap. If "alpha" is spelt only "Alpha", the pair is "Alpha" with the offset already
      // written for "alpha".
      if (c->multiSpelt.contains(av(k))) {
        auto g = byFold.find(std::string(k));
        if (g == byFold.end()) continue;
        std::sort(g->second.begin(), g->second.end());
        for (auto e : g->second) {
          VELMAR_ASSIGN_OR_RETURN(auto off, w.emit(c->exact.find(av(e))->second.get()));
          pairs.emplace_back(e, off);
        }
        continue;
      }
      auto only = c->exactCase.find(av(k));
      pairs.emplace_back(only == c->exactCase.end() ? k : std::string_view(only->second), b.bmOffs[i]);
    }
    // Exact order can differ from folded order: "Beta" sorts before "alpha", though "alpha" leads
    // the folded list.
    std::sort(pairs.begin(), pairs.end());
    b.exMirrors = pairs.size() == b.keys.size();
    for (std::size_t i = 0; i < pairs.size(); i++) {
      b.exKeys.push_back(pairs[i].first);
      b.exBmOffs.push_back(pairs[i].second);
      // Equal spelling is not enough: with the marker a reader takes the folded table's bitmaps,
      // so the offsets must agree as well.
      if (b.exMirrors && (pairs[i].first != b.keys[i] || pairs[i].second != b.bmOffs[i])) b.exMirrors = false;
    }
    VELMAR_ASSIGN_OR_RETURN(b.excOff, w.emit(c->exc.get()));
    VELMAR_ASSIGN_OR_RETURN(b.postedOff, w.emit(c->posted.get()));
    cats.push_back(std::move(b));
  }
  std::sort(cats.begin(), cats.end(), [](const catBlk& a, const catBlk& b) { return a.id < b.id; });

  std::vector<valBlk> vals;
  for (const auto& [id, v] : idx.val) {
    valBlk b;
    b.id = id;
    b.stats = &v->stats;
    // A finished index holds its keys sorted already (each found below).
    const auto& sk = v->sortedKeys;
    // The ready list is taken only if it is as long as post and strictly ascending. Equal
    // neighbours and NaN both fail x < y and lead to the rebuild.
    if (sk.size() == v->post.size() &&
        std::adjacent_find(sk.begin(), sk.end(), [](double x, double y) { return !(x < y); }) == sk.end()) {
      b.keys = sk;
    } else {
      for (const auto& [k, _] : v->post) b.keys.push_back(k);
      std::sort(b.keys.begin(), b.keys.end());
    }
    for (double k : b.keys) {
      auto it = v->post.find(k);
      // Catches a ready list of the right length that names a value post does not have.
      if (it == v->post.end()) return std::unexpected(base::Error::New("collections: value key without a posting"));
      VELMAR_ASSIGN_OR_RETURN(auto off, w.emit(it->second.get()));
      b.bmOffs.push_back(off);
    }
    VELMAR_ASSIGN_OR_RETURN(b.excOff, w.emit(v->exc.get()));
    VELMAR_ASSIGN_OR_RETURN(b.postedOff, w.emit(v->posted.get()));
    vals.push_back(std::move(b));
  }
  std::sort(vals.begin(), vals.end(), [](const valBlk& a, const valBlk& b) { return a.id < b.id; });

  std::vector<compBlk> comps;
  for (const auto& [key, cp] : idx.comp) {
    compBlk b;
    b.spec = &cp->spec;
    b.excN = cp->excN;
    for (const auto& [k, _] : cp->post) b.keys.push_back(k);
    std::sort(b.keys.begin(), b.keys.end());
    for (auto k : b.keys) {
      VELMAR_ASSIGN_OR_RETURN(auto off, w.emit(cp->post.find(av(k))->second.get()));
      b.bmOffs.push_back(off);
    }
    VELMAR_ASSIGN_OR_RETURN(b.excOff, w.emit(cp->exc.get()));
    comps.push_back(std::move(b));
  }
  std::sort(comps.begin(), comps.end(), [](const compBlk& a, const compBlk& b) { return a.spec->key < b.spec->key; });
  for (const auto& b : comps) {
    // Checked before the directory is written. The upper limit also keeps each component inside
    // the 32-bit category mask.
    if (b.spec->ids.size() < 2 || b.spec->ids.size() > 8)
      return std::unexpected(base::Error::New("collections: composite of " + std::to_string(b.spec->ids.size()) +
                                         " attributes cannot be written"));
  }

  // Text postings pass through the same emit, so their records join the others ahead of the
  // directory.
  VELMAR_ASSIGN_OR_RETURN(std::vector<textBlk> texts,
                          emitTextBlocks(idx, [&](const Bitmap* b) { return w.emit(b); }));
  if (texts.size() > kMaxTextIndexes)
    return std::unexpected(base::Error::New("collections: " + std::to_string(texts.size()) +
                                            " text indexes cannot be written"));

  // Directory, with placeholders for the block and statistics offsets.
  const auto dirOff = static_cast<std::uint32_t>(w.buf.size());
  putU32(w.buf, idx.upto);
  putU64(w.buf, idx.specGen);
  putU32(w.buf, allOff);
  std::vector<std::size_t> catAt, valAt, compAt;
  putU32(w.buf, static_cast<std::uint32_t>(cats.size()));
  for (const auto& b : cats) {
    putU32(w.buf, b.id);
    // Positions are kept as indexes, not pointers, because the buffer may move as it grows. The
    // two zeros that follow are for the block and, 4 bytes on, the statistics.
    catAt.push_back(w.buf.size());
    putU32(w.buf, 0);
    putU32(w.buf, 0);
  }
  putU32(w.buf, static_cast<std::uint32_t>(vals.size()));
  for (const auto& b : vals) {
    putU32(w.buf, b.id);
    valAt.push_back(w.buf.size());
    putU32(w.buf, 0);
    putU32(w.buf, 0);
  }
  putU32(w.buf, static_cast<std::uint32_t>(comps.size()));
  for (const auto& b : comps) {
    putU32(w.buf, static_cast<std::uint32_t>(b.spec->ids.size()));
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < b.spec->ids.size(); i++) {
      putU32(w.buf, b.spec->ids[i]);
      // Bit i marks component i as categorical: flags true, false, true give 5. Components beyond
      // the end of cats leave their bit at 0.
      if (i < 32 && i < b.spec->cats.size() && b.spec->cats[i]) mask |= std::uint32_t{1} << i;
    }
    putU32(w.buf, mask);
    compAt.push_back(w.buf.size());
    putU32(w.buf, 0);
  }
  std::vector<std::size_t> textAt;
  std::uint64_t textKeyBytes = 0;
  for (const auto& b : texts) textKeyBytes += b.key.size();
  // Text keys vary in length, so their bytes are added up first. Two keys of 3 and 5 bytes need 4
  // + 16 + 8 = 28 bytes.
  VELMAR_TRY(w.room(4 + 8 * texts.size() + textKeyBytes));
  putU32(w.buf, static_cast<std::uint32_t>(texts.size()));
  for (const auto& b : texts) {
    putU32(w.buf, static_cast<std::uint32_t>(b.key.size()));
    w.buf += b.key;
    textAt.push_back(w.buf.size());
    putU32(w.buf, 0);
  }

  for (std::size_t i = 0; i < cats.size(); i++) {
    const catBlk& b = cats[i];
    std::uint64_t keyBytes = 0;
    for (auto k : b.keys) keyBytes += k.size();
    for (auto k : b.exKeys) keyBytes += k.size();
    VELMAR_TRY(w.room(keyBytes + 16 * (b.keys.size() + b.exKeys.size()) + 64));
    patchU32(w.buf, catAt[i], static_cast<std::uint32_t>(w.buf.size()));
    putU32(w.buf, b.excOff);
    putU32(w.buf, b.postedOff);
    putU32(w.buf, static_cast<std::uint32_t>(b.keys.size()));
    w.stringTable(b.keys, b.bmOffs);
    if (b.exMirrors) {
      putU32(w.buf, kExactMirrors);
    } else {
      putU32(w.buf, static_cast<std::uint32_t>(b.exKeys.size()));
      w.stringTable(b.exKeys, b.exBmOffs);
    }
    const bloomFilter* bloom = b.stats->bloom.get();
    // A reader finds the next field by stepping over m / 64 words, so a filter whose word count
    // disagrees is written as none. For m = 128 there must be 2 words.
    if (bloom != nullptr && bloom->m > 0 && bloom->bits.size() == bloom->m / 64) {
      putU32(w.buf, bloom->k);
      putU32(w.buf, bloom->m);
      for (auto word : bloom->bits) putU64(w.buf, word);
    } else {
      putU32(w.buf, 0);
      putU32(w.buf, 0);
    }
    if (b.keys.size() >= kAttrMphMinKeys) {
      const mphBuilt h = buildMPH(b.keys);
      std::string bytes;
      appendMPH(bytes, h.hash);
      // Inverts h.slots, so that a hash result leads to the key's index in the sorted table: if
      // key 7 has slot 2, slotKey[2] is 7. Negative entries have no slot and are skipped.
      std::vector<std::uint32_t> slotKey(h.hash.nAssigned, 0);
      for (std::size_t k = 0; k < h.slots.size(); k++) {
        if (h.slots[k] >= 0) slotKey[static_cast<std::size_t>(h.slots[k])] = static_cast<std::uint32_t>(k);
      }
      VELMAR_TRY(w.room(bytes.size() + 4 * slotKey.size() + 4));
      putU32(w.buf, static_cast<std::uint32_t>(bytes.size()));
      w.buf += bytes;
      for (auto k : slotKey) putU32(w.buf, k);
    } else {
      putU32(w.buf, 0);
    }
    // Fills the second word of the directory entry; the statistics start right behind the finished
    // block.
    patchU32(w.buf, catAt[i] + 4, static_cast<std::uint32_t>(w.buf.size()));
    appendSegStats(w.buf, *b.stats);
  }
  for (std::size_t i = 0; i < vals.size(); i++) {
    const valBlk& b = vals[i];
    // Each key takes 12 bytes, 8 for the value and 4 for its bitmap offset; the 64 leaves room for
    // the fixed fields.
    VELMAR_TRY(w.room(12 * b.keys.size() + 64));
    patchU32(w.buf, valAt[i], static_cast<std::uint32_t>(w.buf.size()));
    putU32(w.buf, b.excOff);
    putU32(w.buf, b.postedOff);
    putU32(w.buf, static_cast<std::uint32_t>(b.keys.size()));
    // The order is that of the doubles, not of their stored bits: -1 comes before 2 here, although
    // its bits are the larger integer.
    for (double k : b.keys) putF64(w.buf, k);
    for (auto o : b.bmOffs) putU32(w.buf, o);
    patchU32(w.buf, valAt[i] + 4, static_cast<std::uint32_t>(w.buf.size()));
    appendSegStats(w.buf, *b.stats);
  }
  // Composites have no statistics record, so their directory entries hold one placeholder instead
  // of two.
  for (std::size_t i = 0; i < comps.size(); i++) {
    const compBlk& b = comps[i];
    std::uint64_t keyBytes = 0;
    for (auto k : b.keys) keyBytes += k.size();
    VELMAR_TRY(w.room(keyBytes + 8 * b.keys.size() + 32));
    patchU32(w.buf, compAt[i], static_cast<std::uint32_t>(w.buf.size()));
    putU32(w.buf, b.excOff);
    putU64(w.buf, b.excN);
    putU32(w.buf, static_cast<std::uint32_t>(b.keys.size()));
    w.stringTable(b.keys, b.bmOffs);
  }
  for (std::size_t i = 0; i < texts.size(); i++) {
    // Room is asked for before the patch, so a block that does not fit is refused before its
    // offset is stored.
    VELMAR_TRY(w.room(textBlockBytes(texts[i])));
    patchU32(w.buf, textAt[i], static_cast<std::uint32_t>(w.buf.size()));
    appendTextBlock(w.buf, texts[i]);
  }
  VELMAR_TRY(w.room(4));
  // The directory offset must be in place before the checksum is taken, since the checksum covers
  // it. The CRC is computed before putU32 appends it, so it does not include itself.
  patchU32(w.buf, 6, dirOff);
  putU32(w.buf, base::Crc32c(w.buf));
  return std::move(w.buf);
}

}  // namespace rovel::collections
