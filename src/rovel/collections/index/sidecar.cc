/*
 * Builds, splits and reads sidecar files, which hold a segment's sections back to back and end in
 * a trailer whose last four bytes are a magic number. Readers start from that end: the magic picks
 * the layout, and the recorded lengths must fill the file exactly before the sections count as
 * good. buildSidecar writes version 7, parseSidecar accepts it and the older layouts, and
 * readSidecarTrailer fetches a few hints without loading the whole file. Split sections are views
 * into the caller's bytes until clone copies them. Helpers at the end write a file atomically and
 * map one for reading.
 */
#include "rovel/collections/index/sidecar.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/bytes.h"
#include "base/crc.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/damage.h"

namespace rovel::collections {
namespace {

// The version-7 tail is i64 used, u32 dictRec, u32 colRec, u32 section count and u32 magic: 8 + 4
// * 4 = 24 bytes. The tail check covers the first 20.
constexpr std::uint64_t kTail = 24;
constexpr std::uint32_t kKeyIndexMagic = 0x4B494458;  // "XDIK"
constexpr std::uint64_t kTailCheckLen = 8;

std::uint16_t loadU16(const char* p) {
  // Copied rather than read through a cast pointer, since table entries and headers can lie at odd
  // addresses.
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The known sections in id order, as the builder writes them.
template <typename S>
auto knownFields(S& s) {
  // Position i stands for section id i + 1. buildSidecar derives ids from it and splitSidecarV7
  // indexes by id - 1, so the order here must match the id constants.
  return std::array{&s.attr, &s.key, &s.col, &s.zone, &s.damage, &s.profile};
}

// The CRC of the tail check: the table and the tail before its magic.
std::uint32_t tailCheckCRC(std::string_view table, std::string_view tail20) {
  return base::Crc32(tail20, base::Crc32(table));
}

// One version-7 table walk, shared by the parser and the trailer reader. The
// table ends where the data region does (dataLen). Calls on(id, at, len) per
// entry; false when a body leaves the region, an id repeats or the bodies do
// not end exactly at the region's end.
template <typename On>
bool walkTable(std::string_view table, std::uint64_t dataLen, On&& on) {
  // Callers check the section count against kSidecarMaxSections before the walk; a longer table
  // would run past this array.
  std::array<std::uint16_t, kSidecarMaxSections> ids;
  const std::size_t n = table.size() / 8;
  std::uint64_t pos = 0;
  for (std::size_t i = 0; i < n; i++) {
    const std::uint16_t id = loadU16(table.data() + 8 * i);
    const std::uint64_t len = LoadU32(table.data() + 8 * i + 4);
    // pos never passes dataLen, so the subtraction cannot wrap, and a length too large for the
    // region is caught before it is added.
    if (len > dataLen - pos) return false;
    for (std::size_t j = 0; j < i; j++)
      if (ids[j] == id) return false;
    ids[i] = id;
    if (!on(id, pos, len)) return false;
    pos += len;
  }
  // Bodies that stop short of the table are refused too, so no byte of the region goes unaccounted
  // for.
  return pos == dataLen;
}

bool tailCheckSound(std::string_view body, std::string_view table, std::string_view tail20) {
  return body.size() == kTailCheckLen && LoadU32(body.data()) == kTailCheckMagic &&
         LoadU32(body.data() + 4) == tailCheckCRC(table, tail20);
}

// One older layout: its magic, trailer size, number of u32 lengths, and which
// of used, dictRec and colRec its trailer holds after them.
struct legacyLayout {
  std::uint32_t magic;
  std::uint64_t trailer;
  int lengths;
  bool used, dict, col;
};
// The trailer size is 4 bytes per length, 8 for used, 4 each for dictRec and colRec where held,
// and 4 for the magic. For kV6 that is 20 + 8 + 4 + 4 + 4 = 40. readLegacy walks the fields by
// these flags, so size and flags must change together.
constexpr legacyLayout kV6{0x53434E36, 40, 5, true, true, true};    // "6NCS"
constexpr legacyLayout kV5{0x53434E35, 36, 5, true, true, false};   // "5NCS"
constexpr legacyLayout kV4{0x53434E34, 32, 4, true, true, false};   // "4NCS"
constexpr legacyLayout kV3{0x53434E33, 28, 4, true, false, false};  // "3NCS"
constexpr legacyLayout kV2{0x53434E32, 16, 3, false, false, false}; // "2NCS"
constexpr legacyLayout kV1{0x53434E54, 12, 2, false, false, false}; // "TNCS"

bool matches(std::string_view b, const legacyLayout& l) {
  return b.size() >= l.trailer && LoadU32(b.data() + b.size() - 4) == l.magic;
}

// The fields of an older trailer, read from its bytes (l.trailer of them).
struct legacyTrailer {
  std::array<std::uint64_t, 5> len{};
  std::uint64_t sum = 0;
  std::int64_t used = 0;
  std::uint32_t dictRec = 0, colRec = 0;
};
legacyTrailer readLegacy(const char* t, const legacyLayout& l) {
  legacyTrailer r;
  for (int i = 0; i < l.lengths; i++) {
    r.len[i] = LoadU32(t + 4 * i);
    // Five 32-bit lengths cannot overflow the 64-bit sum, so legacyValid can compare it with the
    // file size directly.
    r.sum += r.len[i];
  }
  const char* p = t + 4 * l.lengths;
  // The optional fields are packed without gaps, so p advances just past those the layout holds.
  if (l.used) r.used = static_cast<std::int64_t>(LoadU64(p)), p += 8;
  if (l.dict) r.dictRec = LoadU32(p), p += 4;
  if (l.col) r.colRec = LoadU32(p);
  return r;
}

// Whether an older trailer describes a file of size bytes. A negative used is
// refused in every layout that has one, as the writer of version 7 refuses it.
bool legacyValid(const legacyTrailer& t, const legacyLayout& l, std::uint64_t size) {
  // An exact match also bounds the sections: the slices in splitLegacyOne and the offsets in
  // trailerLegacy then stay inside the file.
  return t.sum + l.trailer == size && t.used >= 0;
}

sidecarSections splitLegacyOne(std::string_view b, const legacyLayout& l) {
  sidecarSections s;
  const legacyTrailer t = readLegacy(b.data() + b.size() - l.trailer, l);
  if (!legacyValid(t, l, b.size())) return s;
  // The sections lie in this order from the start of the file; a layout with fewer lengths leaves
  // the later views empty.
  std::array<std::string_view*, 5> f = {&s.attr, &s.key, &s.col, &s.zone, &s.damage};
  std::uint64_t pos = 0;
  for (int i = 0; i < l.lengths; i++) {
    *f[i] = b.substr(pos, t.len[i]);
    pos += t.len[i];
  }
  s.used = t.used;
  s.dictRec = t.dictRec;
  s.colRec = t.colRec;
  s.ok = true;
  return s;
}

sidecarSections trySplit(std::string_view b, std::initializer_list<legacyLayout> layouts,
                         bool* recognised) {
  for (const legacyLayout& l : layouts) {
    if (matches(b, l)) {
      *recognised = true;
      // The magic alone settles the layout. A recognised file with a bad trailer comes back
      // without ok set, and no other layout is tried.
      return splitLegacyOne(b, l);
    }
  }
  *recognised = false;
  return {};
}

// An Fs read gives fewer bytes than asked only at the end of the file.
bool readExact(base::Fs& fs, int fd, std::uint64_t off, char* dst, std::size_t n) {
  auto got = fs.ReadAt(fd, off, dst, n);
  return got && *got == n;
}

// The flags of a key section at [at, at + len) of the file, 0 unless it is a
// version-2 "XDIK" of at least 16 bytes.
std::uint16_t keyFlagsAt(base::Fs& fs, int fd, std::uint64_t at, std::uint64_t len) {
  char hdr[16];
  if (len < 16 || !readExact(fs, fd, at, hdr, sizeof hdr)) return 0;
  // The header is u32 magic, u16 version, u16 flags. A failed read also gives 0, so callers cannot
  // tell it from a section without flags.
  if (LoadU32(hdr) != kKeyIndexMagic || loadU16(hdr + 4) != 2) return 0;
  return loadU16(hdr + 6);
}

bool readDamage(base::Fs& fs, int fd, std::uint64_t at, std::uint64_t len,
                std::vector<DamageSet::Span>* out) {
  // The length comes from the file, so it is capped before a buffer of that size is allocated.
  if (len > kSidecarMaxDamage) return false;
  std::string b(len, '\0');
  if (!readExact(fs, fd, at, b.data(), b.size())) return false;
  auto spans = decodeDamage(b);
  if (!spans) return false;
  *out = std::move(*spans);
  return true;
}

// Hints of a version-7 file whose last 24 bytes are tail; false gives none.
bool trailerV7(base::Fs& fs, int fd, std::uint64_t size, const char* tail, trailerHints* h) {
  const auto used = static_cast<std::int64_t>(LoadU64(tail));
  const std::uint32_t count = LoadU32(tail + 16);
  // Stricter than splitSidecarV7, which accepts a used of 0. The count is bounded before it sizes
  // the read into tableBuf, and the size test keeps tableAt from wrapping.
  if (used <= 0 || count > kSidecarMaxSections || size < 8ull * count + kTail) return false;
  const std::uint64_t tableAt = size - kTail - 8ull * count;
  std::array<char, 8 * kSidecarMaxSections> tableBuf;
  if (!readExact(fs, fd, tableAt, tableBuf.data(), 8ull * count)) return false;
  const std::string_view table(tableBuf.data(), 8ull * count);
  std::uint64_t keyAt = 0, keyLen = 0, dmgAt = 0, dmgLen = 0, chkAt = 0, chkLen = 0;
  bool hasCheck = false;
  // The walk notes positions without reading bodies, so large sections cost nothing here.
  const bool walked = walkTable(table, tableAt, [&](std::uint16_t id, std::uint64_t at, std::uint64_t len) {
    if (id == kSidecarSecKey) keyAt = at, keyLen = len;
    if (id == kSidecarSecDamage) dmgAt = at, dmgLen = len;
    if (id == kSidecarSecTailCheck) chkAt = at, chkLen = len, hasCheck = true;
    return true;
  });
  if (!walked) return false;
  // A file without a tail check is accepted, but one that has it must match, or none of its hints
  // are used.
  if (hasCheck) {
    char chk[kTailCheckLen];
    if (chkLen != kTailCheckLen || !readExact(fs, fd, chkAt, chk, sizeof chk)) return false;
    if (!tailCheckSound({chk, sizeof chk}, table, {tail, 20})) return false;
  }
  // Damage that cannot be read or decoded fails the whole call, so hints are not given as if the
  // segment had no damage.
  if (dmgLen > 0 && !readDamage(fs, fd, dmgAt, dmgLen, &h->damage)) return false;
  h->used = used;
  h->dictHint = LoadU32(tail + 8);
  h->colHint = LoadU32(tail + 12);
  h->flags = keyFlagsAt(fs, fd, keyAt, keyLen);
  return true;
}

// Hints of a file in an older layout l whose trailer is t (l.trailer bytes).
bool trailerLegacy(base::Fs& fs, int fd, std::uint64_t size, const char* t, const legacyLayout& l,
                   trailerHints* h) {
  const legacyTrailer lt = readLegacy(t, l);
  if (!legacyValid(lt, l, size)) return false;
  if (l.magic == kV6.magic || l.magic == kV5.magic) {
    if (lt.used <= 0) return false;
    // "5NCS" was written only for segments with damage.
    if (l.magic == kV5.magic && lt.len[4] == 0) return false;
    // Damage is the last section, ending where the trailer starts. legacyValid has matched the sum
    // to size, so the subtraction cannot wrap.
    const std::uint64_t dmgAt = size - l.trailer - lt.len[4];
    if (lt.len[4] > 0 && !readDamage(fs, fd, dmgAt, lt.len[4], &h->damage)) return false;
  }
  h->used = lt.used;
  if (l.magic != kV3.magic) {
    h->dictHint = lt.dictRec;
    h->colHint = lt.colRec;
    // The key section directly follows the attr section, so the length of attr is its offset.
    h->flags = keyFlagsAt(fs, fd, lt.len[0], lt.len[1]);
  }
  return true;
}

trailerHints trailerOf(base::Fs& fs, int fd, std::uint64_t size) {
  trailerHints h;
  h.exists = true;
  char t[40];
  // One read of up to 40 bytes holds the longest trailer, that of kV6, so the layout can be chosen
  // without a second read of the tail.
  const std::uint64_t n = std::min<std::uint64_t>(size, sizeof t);
  if (n < kTail || !readExact(fs, fd, size - n, t, n)) return h;
  const char* end = t + n;
  // Hints are gathered here and returned on success alone; a failure halfway gives h, which says
  // just that the file exists.
  trailerHints got;
  got.exists = true;
  bool ok = false;
  if (n >= kTail && LoadU32(end - 4) == kSidecarMagic) {
    // Once the tail says version 7, no older layout is tried.
    ok = trailerV7(fs, fd, size, end - kTail, &got);
  } else {
    // The two oldest layouts are left out because their trailers hold no used extent. Such files
    // report that they exist and nothing more.
    for (const legacyLayout& l : {kV6, kV5, kV4, kV3}) {
      if (n >= l.trailer && LoadU32(end - 4) == l.magic) {
        ok = trailerLegacy(fs, fd, size, end - l.trailer, l, &got);
        break;
      }
    }
  }
  return ok ? got : h;
}

}  // namespace

// Copies the sections into one shared string owned by the result, which then no longer depends on
// the bytes the original was split from.
sidecarSections sidecarSections::clone() const {
  sidecarSections c;
  auto store = std::make_shared<std::string>();
  std::size_t total = attr.size() + key.size() + col.size() + zone.size() + damage.size() + profile.size();
  for (const auto& u : unknown) total += u.body.size();
  store->reserve(total);
  std::array<std::size_t, 6> at{};
  const auto src = knownFields(*this);
  for (std::size_t i = 0; i < src.size(); i++) {
    // Offsets are kept for now; the views are made after the last append, when the string can no
    // longer move.
    at[i] = store->size();
    store->append(*src[i]);
  }
  std::vector<std::size_t> uat;
  for (const auto& u : unknown) {
    uat.push_back(store->size());
    store->append(u.body);
  }
  const std::string_view all(*store);
  const auto dst = knownFields(c);
  for (std::size_t i = 0; i < dst.size(); i++) *dst[i] = all.substr(at[i], src[i]->size());
  for (std::size_t i = 0; i < unknown.size(); i++)
    c.unknown.push_back({unknown[i].id, all.substr(uat[i], unknown[i].body.size())});
  c.used = used;
  c.dictRec = dictRec;
  c.colRec = colRec;
  c.ok = ok;
  // Moving the shared pointer leaves the string itself in place, so the views into it stay valid.
  c.owned_ = std::move(store);
  return c;
}

// Writes the bodies, then a table of 8 bytes per section, then the tail. One key section of 100
// bytes gives 108 body bytes with the tail check, 16 table bytes and 24 tail bytes, 148 in all.
// Empty sections are dropped, so after a split they look the same as absent ones.
base::Result<std::string> buildSidecar(const sidecarSections& s) {
  if (s.used < 0) return std::unexpected(base::Errorf("collections: sidecar used extent {} is negative", s.used));
  std::vector<std::pair<std::uint16_t, std::string_view>> list;
  const auto known = knownFields(s);
  for (std::size_t i = 0; i < known.size(); i++)
    if (!known[i]->empty()) list.emplace_back(static_cast<std::uint16_t>(i + 1), *known[i]);
  std::vector<sidecarUnknownSection> unknown = s.unknown;
  // Sorting a copy puts equal ids side by side for the duplicate test below and makes the output
  // independent of the caller's order.
  std::sort(unknown.begin(), unknown.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  for (std::size_t i = 0; i < unknown.size(); i++) {
    const std::uint16_t id = unknown[i].id;
    if (id >= kSidecarSecAttr && id <= kSidecarSecTailCheck)
      return std::unexpected(base::Errorf("collections: sidecar section id {} is not an unknown one", id));
    if (i > 0 && unknown[i - 1].id == id)
      return std::unexpected(base::Errorf("collections: sidecar section id {} appears twice", id));
  }
  // Known ids in order, the tail check, then the unknown ones by id.
  const std::string placeholder(kTailCheckLen, '\0');
  // The check section takes its place now so that the table counts it. Its body is filled in last,
  // because its CRC covers the finished table and tail.
  const std::size_t checkIdx = list.size();
  list.emplace_back(kSidecarSecTailCheck, placeholder);
  for (const auto& u : unknown)
    if (!u.body.empty()) list.emplace_back(u.id, u.body);
  // This limit includes the tail check, so callers have one section fewer to use. The readers
  // refuse files above it.
  if (list.size() > kSidecarMaxSections)
    return std::unexpected(base::Errorf("collections: sidecar of {} sections (at most {})", list.size(),
                                        kSidecarMaxSections));
  std::uint64_t data = 0;
  for (const auto& [id, body] : list) {
    // The table holds lengths as u32, so a larger body would be cut short there.
    if (body.size() > 0xFFFFFFFFu)
      return std::unexpected(base::Errorf("collections: sidecar section {} of {} bytes", id, body.size()));
    data += body.size();
  }
  std::string out;
  out.reserve(data + 8 * list.size() + kTail);
  std::uint64_t checkOff = 0;
  for (std::size_t i = 0; i < list.size(); i++) {
    if (i == checkIdx) checkOff = out.size();
    out.append(list[i].second);
  }
  base::ByteWriter w(&out);
  for (const auto& [id, body] : list) {
    w.PutU16(id);
    w.PutU16(0);
    w.PutU32(static_cast<std::uint32_t>(body.size()));
  }
  w.PutI64(s.used);
  w.PutU32(s.dictRec);
  w.PutU32(s.colRec);
  w.PutU32(static_cast<std::uint32_t>(list.size()));
  const std::string_view all(out);
  // Taken while the tail still ends at the count, so it covers the 20 bytes that readers check.
  // The check body is outside this range, and storing into it below does not change the CRC.
  const std::uint32_t crc = tailCheckCRC(all.substr(data, 8 * list.size()), all.substr(data + 8 * list.size(), 20));
  w.PutU32(kSidecarMagic);
  StoreU32(out.data() + checkOff, kTailCheckMagic);
  StoreU32(out.data() + checkOff + 4, crc);
  return out;
}

// Sets recognised from the magic alone, so a damaged version-7 file is reported as recognised but
// not ok. The returned views point into b, which must outlive them.
sidecarSections splitSidecarV7(std::string_view b, bool* recognised) {
  *recognised = b.size() >= kTail && LoadU32(b.data() + b.size() - 4) == kSidecarMagic;
  sidecarSections s;
  if (!*recognised) return s;
  const char* tail = b.data() + b.size() - kTail;
  const auto used = static_cast<std::int64_t>(LoadU64(tail));
  const std::uint32_t count = LoadU32(tail + 16);
  // These tests come before the subtraction below, which would wrap for a count larger than the
  // file can hold.
  if (used < 0 || count > kSidecarMaxSections || b.size() < 8ull * count + kTail) return s;
  const std::uint64_t dataLen = b.size() - kTail - 8ull * count;
  const std::string_view table = b.substr(dataLen, 8ull * count);
  std::string_view check;
  bool hasCheck = false;
  const auto known = knownFields(s);
  const bool walked = walkTable(table, dataLen, [&](std::uint16_t id, std::uint64_t at, std::uint64_t len) {
    const std::string_view body = b.substr(at, len);
    if (id >= kSidecarSecAttr && id <= kSidecarSecProfile) {
      *known[id - 1] = body;
    } else if (id == kSidecarSecTailCheck) {
      check = body;
      hasCheck = true;
    } else {
      // Sections with other ids are kept, so a split followed by buildSidecar carries them over.
      s.unknown.push_back({id, body});
    }
    return true;
  });
  // A fresh object is returned because the walk may already have filled some views before it
  // failed.
  if (!walked || (hasCheck && !tailCheckSound(check, table, b.substr(b.size() - kTail, 20)))) return {};
  s.used = used;
  s.dictRec = LoadU32(tail + 8);
  s.colRec = LoadU32(tail + 12);
  s.ok = true;
  return s;
}

sidecarSections splitSidecarV5(std::string_view b, bool* recognised) {
  return trySplit(b, {kV6, kV5}, recognised);
}

sidecarSections splitSidecarLegacy(std::string_view b, bool* recognised) {
  return trySplit(b, {kV6, kV5, kV4, kV3, kV2, kV1}, recognised);
}

sidecarSections parseSidecar(std::string_view b) {
  bool recognised = false;
  sidecarSections s = splitSidecarV7(b, &recognised);
  // A recognised version-7 file ends the search even when it is broken.
  if (recognised) return s;
  return splitSidecarLegacy(b, &recognised);
}

trailerHints readSidecarTrailer(base::Fs& fs, const std::string& path) {
  auto fd = fs.Open(path, base::kRead);
  if (!fd) {
    trailerHints h;
    // Only a missing file counts as absent. Other open errors report an existing file without
    // hints.
    h.exists = !base::Is(fd.error(), base::ErrNotFound);
    return h;
  }
  trailerHints h;
  h.exists = true;
  if (auto size = fs.FileSize(*fd)) h = trailerOf(fs, *fd, *size);
  (void)fs.Close(*fd);
  return h;
}

bool sidecarCRCValid(std::string_view b) {
  // Here the last four bytes are a CRC-32C of everything before them; a shorter input is refused
  // before the subtraction.
  return b.size() >= 4 && LoadU32(b.data() + b.size() - 4) == base::Crc32c(b.substr(0, b.size() - 4));
}

// The bytes go to a temporary name and are synced before the rename, so path shows the old content
// or the complete new one. The temporary name is fixed, so two writers of one path must not
// overlap.
base::Status writeFileAtomic(base::Fs& fs, const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  VELMAR_ASSIGN_OR_RETURN(int fd, fs.Open(tmp, base::kReadWrite | base::kCreate | base::kTruncate, 0644));
  auto st = fs.WriteAt(fd, 0, bytes);
  if (st) st = fs.Fsync(fd);
  auto closed = fs.Close(fd);
  // A close error counts when writing and syncing went well; otherwise the first error is kept.
  if (st && !closed) st = std::move(closed);
  if (!st) {
    (void)fs.Unlink(tmp);
    return std::unexpected(base::Error::Wrap("collections: write " + tmp, st.error()));
  }
  return fs.Rename(tmp, path);
}

// The source is emptied so that just one object unmaps the region.
mappedFile::mappedFile(mappedFile&& o) noexcept : fs_(o.fs_), m_(o.m_) { o.m_ = {}; }

mappedFile& mappedFile::operator=(mappedFile&& o) noexcept {
  if (this != &o) {
    (void)release();
    fs_ = o.fs_;
    m_ = o.m_;
    o.m_ = {};
  }
  return *this;
}

mappedFile::~mappedFile() { (void)release(); }

base::Status mappedFile::release() {
  if (m_.addr == nullptr) return {};
  const base::Mapping m = m_;
  // Cleared before Unmap, so a second call or the destructor does nothing even if unmapping fails.
  m_ = {};
  return fs_->Unmap(m);
}

base::Result<mappedFile> mapFile(base::Fs& fs, const std::string& path) {
  VELMAR_ASSIGN_OR_RETURN(int fd, fs.Open(path, base::kRead));
  auto size = fs.FileSize(fd);
  if (!size) {
    (void)fs.Close(fd);
    return std::unexpected(size.error());
  }
  mappedFile f;
  f.fs_ = &fs;
  // An empty file is not mapped, and the result is a valid mappedFile whose release has nothing to
  // do.
  if (*size > 0) {
    auto m = fs.Map(fd, *size, false);
    if (!m) {
      (void)fs.Close(fd);
      return std::unexpected(m.error());
    }
    f.m_ = *m;
  }
  (void)fs.Close(fd);
  return f;
}

}  // namespace rovel::collections
