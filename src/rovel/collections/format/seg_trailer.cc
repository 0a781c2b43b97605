/*
 * Builds, reads and rewrites the trailer that follows a segment file's arena: section bodies, a
 * 12-byte table entry for each, then a 20-byte footer ending in a magic word. Readers start at the
 * footer and work backwards, so the trailer must be the last thing in the file. Edits go through
 * updateSegTrailer, which finds where the arena ends, copies the sections that verified, passes
 * them to a callback and writes a whole new trailer at that same offset. Parsed bodies are views
 * of the buffer they were parsed from, while copied ones own their bytes.
 */
#include "rovel/collections/format/seg_trailer.h"

#include <algorithm>

#include "base/crc.h"
#include "rovel/collections/format/frame.h"

namespace rovel::collections {
namespace {

// These append the value's native bytes, which are little-endian because frame.h refuses to
// compile otherwise.
void PutU16(std::string& b, std::uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); }
void PutU32(std::string& b, std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }
void PutU64(std::string& b, std::uint64_t v) { b.append(reinterpret_cast<const char*>(&v), 8); }

// Reads exactly n bytes at off.
bool ReadFull(base::Fs& fs, int fd, std::uint64_t off, char* dst, std::size_t n) {
  while (n > 0) {
    auto r = fs.ReadAt(fd, off, dst, n);
    // A read may return fewer bytes than asked, hence the loop; 0 means the file ended early and
    // counts as failure.
    if (!r || *r == 0) return false;
    off += *r;
    dst += *r;
    n -= *r;
  }
  return true;
}

}  // namespace

// A replica body is a 4-byte dictionary id and then the dictionary, so one of 4 bytes or fewer
// holds no copy and is passed over. Duplicates are removed, which lets a caller count each
// dictionary once per segment.
std::vector<std::uint32_t> segTrailer::dictReplicaIDs() const {
  std::vector<std::uint32_t> ids;
  for (const auto& s : sections) {
    if (s.id == kSecDictReplica && s.body.size() > 4) ids.push_back(LoadU32(s.body.data()));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Empty sections get neither a body nor a table entry. Bodies of 100 and 50 bytes give 150 + 2*12
// + 20 = 194 bytes in total; with no bodies at all, the 20-byte footer remains.
std::string buildSegTrailer(const std::vector<segTrailerSection>& sections) {
  std::size_t n = 0, s = 0;
  for (const auto& sec : sections) {
    if (sec.body.empty()) continue;
    ++n;
    s += sec.body.size();
  }
  std::string out;
  out.reserve(s + 12 * n + 20);
  for (const auto& sec : sections) out.append(sec.body);
  std::size_t tableStart = out.size();
  for (const auto& sec : sections) {
    if (sec.body.empty()) continue;
    PutU16(out, sec.id);
    PutU16(out, 0);
    PutU32(out, static_cast<std::uint32_t>(sec.body.size()));
    PutU32(out, base::Crc32c(sec.body));
  }
  PutU64(out, s + 12 * n + 20);
  PutU32(out, static_cast<std::uint32_t>(n));
  // Covers the table, the total size and the count, but not the bodies, which have a checksum each
  // in their entries.
  PutU32(out, base::Crc32c(std::string_view(out).substr(tableStart)));
  PutU32(out, kTrailerMagic);
  return out;
}

// Returns false when the footer or table cannot be relied on. A body that fails its own checksum
// still gives true, with its id listed in failed. The sections view buf, which must outlive them.
bool parseSegTrailer(std::string_view buf, segTrailer& out) {
  out.sections.clear();
  out.failed.clear();
  const std::size_t len = buf.size();
  if (len < kTrailerMin || LoadU32(buf.data() + len - 4) != kTrailerMagic) return false;
  if (LoadU64(buf.data() + len - 20) != len) return false;
  std::uint32_t n = LoadU32(buf.data() + len - 12);
  if (n > kTrailerMaxSections) return false;
  if (len < 12ull * n + 20) return false;
  // Where the bodies end and the table starts: for 194 bytes and 2 sections, 194 - 24 - 20 = 150.
  const std::size_t e = len - 12ull * n - 20;
  if (base::Crc32c(buf.substr(e, len - 8 - e)) != LoadU32(buf.data() + len - 8)) return false;
  std::vector<segTrailerSection> kept;
  std::vector<std::uint16_t> failed;
  std::uint64_t g = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const char* ent = buf.data() + e + 12ull * i;
    std::uint16_t id;
    std::memcpy(&id, ent, 2);
    std::uint32_t blen = LoadU32(ent + 4);
    // g is 64-bit, so adding a 32-bit length cannot wrap.
    if (g + blen > e) return false;
    std::string_view body = buf.substr(g, blen);
    if (base::Crc32c(body) == LoadU32(ent + 8)) {
      segTrailerSection s;
      s.id = id;
      s.body = body;
      kept.push_back(std::move(s));
    } else {
      failed.push_back(id);
    }
    // Bodies carry no offsets, so the position moves on past a failed one too; otherwise every
    // later section would be read from the wrong place.
    g += blen;
  }
  out.sections = std::move(kept);
  out.failed = std::move(failed);
  out.size = len;
  return true;
}

// Up to the magic check a failure means there is no trailer; once the magic is found, any failure
// means a damaged one.
TrailerState readSegTrailerAt(base::Fs& fs, int fd, std::uint64_t size, segTrailer& out) {
  if (size < kTrailerMin) return TrailerState::kNone;
  char tail[kTrailerMin];
  if (!ReadFull(fs, fd, size - kTrailerMin, tail, kTrailerMin)) return TrailerState::kNone;
  if (LoadU32(tail + 16) != kTrailerMagic) return TrailerState::kNone;
  std::uint64_t t = LoadU64(tail);
  // Checked before the size is used: it sets how much memory is allocated, and size - t would wrap
  // if t were larger than the file.
  if (t < kTrailerMin || t > kTrailerMax || t > size) return TrailerState::kDamaged;
  out.buf.assign(t, '\0');
  // Read into out.buf rather than a local buffer because the parsed sections keep pointing into
  // it.
  if (!ReadFull(fs, fd, size - t, out.buf.data(), t)) return TrailerState::kDamaged;
  if (!parseSegTrailer(out.buf, out)) return TrailerState::kDamaged;
  return TrailerState::kValid;
}

// A file that cannot be opened or sized gives kNone, the same answer as a file without a trailer.
TrailerState readSegTrailerState(base::Fs& fs, const std::string& path, segTrailer& out) {
  auto fd = fs.Open(path, base::kRead);
  if (!fd) return TrailerState::kNone;
  TrailerState st = TrailerState::kNone;
  if (auto size = fs.FileSize(*fd)) st = readSegTrailerAt(fs, *fd, *size, out);
  (void)fs.Close(*fd);
  return st;
}

base::Status writeSegTrailer(base::Fs& fs, const std::string& path, std::uint64_t arenaEnd,
                             const std::vector<segTrailerSection>& sections) {
  std::string image = buildSegTrailer(sections);
  VELMAR_ASSIGN_OR_RETURN(int fd, fs.Open(path, base::kReadWrite));
  base::Status st = fs.WriteAt(fd, arenaEnd, image);
  // Cuts off what is left of a longer earlier trailer; otherwise the new footer would not be at
  // the end of the file, where readers look.
  if (st) st = fs.Truncate(fd, arenaEnd + image.size());
  if (st) st = fs.Fsync(fd);
  // The file is closed whatever happened before, and an earlier error takes precedence over one
  // from closing.
  base::Status closed = fs.Close(fd);
  if (!st) return st;
  return closed;
}

// Without a trailer the arena is the whole file; a 10194-byte file with a 194-byte trailer gives
// 10000. A damaged trailer is an error, since its size is not known and the boundary cannot be
// worked out.
base::Result<std::uint64_t> segArenaEnd(base::Fs& fs, const std::string& path) {
  VELMAR_ASSIGN_OR_RETURN(int fd, fs.Open(path, base::kRead));
  auto size = fs.FileSize(fd);
  if (!size) {
    (void)fs.Close(fd);
    return std::unexpected(size.error());
  }
  segTrailer t;
  TrailerState st = readSegTrailerAt(fs, fd, *size, t);
  (void)fs.Close(fd);
  switch (st) {
    case TrailerState::kDamaged:
      return std::unexpected(base::Error::WithCauses(ErrTrailerDamaged.message() + ": " + path,
                                                     {ErrTrailerDamaged}));
    case TrailerState::kValid: return *size - t.size;
    case TrailerState::kNone: break;
  }
  return *size;
}

base::Status updateSegTrailer(base::Fs& fs, const std::string& path, std::uint64_t written,
                              const TrailerEdit& edit) {
  VELMAR_ASSIGN_OR_RETURN(std::uint64_t a, segArenaEnd(fs, path));
  // At least one frame header's worth of bytes must stay between the written frames and the
  // trailer: with 4096 bytes written, the arena has to reach 4128.
  if (a < written + kFrameHeader) {
    return std::unexpected(base::Error::WithCauses(
        fmt::format("{}: {} of {} bytes written leaves no room before the trailer",
                    ErrCannotCarry.message(), written, a),
        {ErrCannotCarry}));
  }
  segTrailer t;
  std::vector<segTrailerSection> cur;
  if (readSegTrailerState(fs, path, t) == TrailerState::kValid) {
    for (const auto& s : t.sections) {
      segTrailerSection c;
      c.id = s.id;
      c.owned.assign(s.body);
      cur.push_back(std::move(c));
    }
  }
  // Done after the vector has stopped growing: moving a short string can move its characters,
  // which would leave a view set earlier pointing at the old place.
  for (auto& s : cur) s.body = s.owned;
  std::vector<segTrailerSection> next = edit(std::move(cur));
  // The callback may have moved sections or filled owned alone, so the views are set again before
  // the trailer is built.
  for (auto& s : next) {
    if (!s.owned.empty()) s.body = s.owned;
  }
  return writeSegTrailer(fs, path, a, next);
}

base::Status addDictReplica(base::Fs& fs, const std::string& path, std::uint64_t written,
                            std::uint32_t dictID, std::string_view dict) {
  if (dictID == 0 || dict.empty()) {
    return std::unexpected(
        base::Errorf("collections: dictionary {} has nothing to replicate", dictID));
  }
  VELMAR_ASSIGN_OR_RETURN(std::uint64_t a, segArenaEnd(fs, path));
  // A dictionary may take at most an eighth of the arena's size: 1000 bytes need an arena of 8000
  // or more.
  if (static_cast<std::int64_t>(a) < 8 * static_cast<std::int64_t>(dict.size())) {
    return std::unexpected(base::Error::WithCauses(
        fmt::format("{}: {} bytes into a {} byte segment", ErrCannotCarry.message(), dict.size(),
                    a),
        {ErrCannotCarry}));
  }
  return updateSegTrailer(fs, path, written, [&](std::vector<segTrailerSection> cur) {
    std::vector<segTrailerSection> out;
    for (auto& s : cur) {
      // Drops an earlier copy of this same dictionary, so adding it again replaces it; replicas of
      // other dictionaries are kept.
      if (s.id == kSecDictReplica && s.body.size() > 4 && LoadU32(s.body.data()) == dictID) {
        continue;
      }
      out.push_back(std::move(s));
    }
    segTrailerSection r;
    r.id = kSecDictReplica;
    r.owned.resize(4);
    StoreU32(r.owned.data(), dictID);
    r.owned.append(dict);
    out.push_back(std::move(r));
    return out;
  });
}

base::Status addDictFingerprint(base::Fs& fs, const std::string& path, std::uint64_t written,
                                std::uint32_t dictID, std::string_view dict) {
  if (dictID == 0 || dict.empty()) {
    return std::unexpected(
        base::Errorf("collections: dictionary {} has nothing to fingerprint", dictID));
  }
  return updateSegTrailer(fs, path, written, [&](std::vector<segTrailerSection> cur) {
    std::vector<segTrailerSection> out;
    // Removes any fingerprint, whichever dictionary it names, so the trailer ends up with one. The
    // new body is 12 bytes: id, length and checksum of the dictionary.
    for (auto& s : cur) {
      if (s.id != kSecDictFingerprint) out.push_back(std::move(s));
    }
    segTrailerSection f;
    f.id = kSecDictFingerprint;
    f.owned.resize(12);
    StoreU32(f.owned.data(), dictID);
    StoreU32(f.owned.data() + 4, static_cast<std::uint32_t>(dict.size()));
    StoreU32(f.owned.data() + 8, base::Crc32c(dict));
    out.push_back(std::move(f));
    return out;
  });
}

}  // namespace rovel::collections
