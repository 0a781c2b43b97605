/*
 * Reads and writes the container around a segment's sidecar sections. Reading starts at the fixed
 * tail, steps back to the section table, and from there goes only into the damage body and the key
 * index header. The result keeps used at 0 until every structural check has passed, so a rejected
 * file never hands out half-filled fields. buildSidecar lays the same structure down front to
 * back.
 */
#include "rovel/collections/fsck/sidecar_file.h"

#include <array>
#include <cstring>

#include "base/bytes.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/format/frame.h"

namespace rovel::collections {
namespace {

constexpr std::uint64_t kTail = 24;
constexpr std::uint32_t kKeyIndexMagic = 0x4B494458;  // "XDIK"

// An Fs read gives fewer bytes than asked only at the end of the file.
bool readExact(base::Fs& fs, int fd, std::uint64_t off, char* dst, std::size_t n) {
  auto got = fs.ReadAt(fd, off, dst, n);
  return got && *got == n;
}

// The hints of an open file of the given size, or none (used 0).
sidecarTrailer parseTrailer(base::Fs& fs, int fd, std::uint64_t size) {
  sidecarTrailer t;
  t.exists = true;
  if (size < kTail) return t;
  char tail[kTail];
  if (!readExact(fs, fd, size - kTail, tail, kTail)) return t;
  if (LoadU32(tail + 20) != kSidecarMagic) return t;
  const auto used = static_cast<std::int64_t>(LoadU64(tail));
  const std::uint32_t count = LoadU32(tail + 16);
  // The cap on count bounds 8 * count + kTail at 536, so the sum cannot wrap, the table fits its
  // fixed array, and tableAt below cannot go under zero.
  if (used <= 0 || count > kSidecarMaxSections || size < 8ull * count + kTail) return t;
  const std::uint64_t tableAt = size - kTail - 8ull * count;
  std::array<char, 8 * kSidecarMaxSections> table;
  if (!readExact(fs, fd, tableAt, table.data(), 8ull * count)) return t;
  std::uint64_t pos = 0, keyAt = 0, keyLen = 0, dmgAt = 0, dmgLen = 0;
  std::array<std::uint16_t, kSidecarMaxSections> ids;
  for (std::uint32_t i = 0; i < count; i++) {
    std::uint16_t id;
    std::memcpy(&id, table.data() + 8 * i, 2);
    const std::uint64_t len = LoadU32(table.data() + 8 * i + 4);
    // pos never exceeds tableAt, so the subtraction cannot wrap. With tableAt 12 and a first
    // length of 8, a second length of 5 is more than the 4 left.
    if (len > tableAt - pos) return t;
    for (std::uint32_t j = 0; j < i; j++)
      if (ids[j] == id) return t;
    ids[i] = id;
    if (id == kSidecarSecKey) keyAt = pos, keyLen = len;
    if (id == kSidecarSecDamage) dmgAt = pos, dmgLen = len;
    pos += len;
  }
  // Bytes left over between the last section and the table also reject the file. With no sections,
  // the file must be exactly the 24-byte tail.
  if (pos != tableAt) return t;
  std::vector<DamageSet::Span> damage;
  if (dmgLen > 0) {
    if (dmgLen > kSidecarMaxDamage) return t;
    std::string b(dmgLen, '\0');
    if (!readExact(fs, fd, dmgAt, b.data(), b.size())) return t;
    auto spans = decodeDamage(b);
    if (!spans) return t;
    damage = std::move(*spans);
  }
  std::uint16_t flags = 0;
  // A key index that is short, unreadable or of another version only leaves flags at 0; unlike a
  // bad damage section, it does not cost the extent.
  if (keyLen >= 16) {
    char hdr[16];
    if (readExact(fs, fd, keyAt, hdr, sizeof hdr) && LoadU32(hdr) == kKeyIndexMagic) {
      std::uint16_t version;
      std::memcpy(&version, hdr + 4, 2);
      if (version == 2) std::memcpy(&flags, hdr + 6, 2);
    }
  }
  t.used = used;
  t.dictOff = LoadU32(tail + 8);
  t.colOff = LoadU32(tail + 12);
  t.damage = std::move(damage);
  t.flags = flags;
  return t;
}

}  // namespace

sidecarTrailer readSidecarTrailer(base::Fs& fs, const std::string& path) {
  auto fd = fs.Open(path, base::kRead);
  if (!fd) {
    sidecarTrailer t;
    // Any other open error still counts as existing, so a file that cannot be opened is not
    // mistaken for an absent one.
    t.exists = !base::Is(fd.error(), base::ErrNotFound);
    return t;
  }
  sidecarTrailer t;
  t.exists = true;
  if (auto size = fs.FileSize(*fd)) t = parseTrailer(fs, *fd, *size);
  (void)fs.Close(*fd);
  return t;
}

std::string buildSidecar(const std::vector<std::pair<std::uint16_t, std::string>>& sections,
                         std::int64_t used, std::uint32_t dictOff, std::uint32_t colOff) {
  std::string out;
  for (const auto& [id, body] : sections) out += body;
  base::ByteWriter w(&out);
  // Entries must follow the order of the bodies, because the table stores no offsets and the
  // reader finds a body by adding up the lengths before it.
  for (const auto& [id, body] : sections) {
    w.PutU16(id);
    w.PutU16(0);
    w.PutU32(static_cast<std::uint32_t>(body.size()));
  }
  w.PutI64(used);
  w.PutU32(dictOff);
  w.PutU32(colOff);
  w.PutU32(static_cast<std::uint32_t>(sections.size()));
  w.PutU32(kSidecarMagic);
  return out;
}

}  // namespace rovel::collections
