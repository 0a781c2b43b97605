/*
 * Writes a list of saved proofs as one checksummed block of bytes and reads it back. The writer
 * drops what would go past its limits and still returns a file, while the reader returns the whole
 * list or an error, with no partial result. Both walk an entry's fields in the same order, so a
 * change to that order in one needs the same change in the other.
 */
#include "rovel/dbrpc/key_proof_file.h"

#include "base/crc.h"
#include "rovel/dbrpc/frame.h"

namespace rovel::dbrpc {

namespace {

constexpr uint32_t kMagic = 0x53504b56;  // "VKPS" little-endian
constexpr uint32_t kVersion = 1;
constexpr uint8_t kIncludePrivate = 1;
constexpr uint8_t kPrivileged = 2;
// Magic, version, count and checksum.
constexpr size_t kFrameBytes = 16;
// Four lengths, the visibility and the fingerprint.
constexpr size_t kMinEntryBytes = 4 * 4 + 1 + 8;

base::Error bad(std::string_view why) { return base::Error::New("key proof file: " + std::string(why)); }

}  // namespace

std::string EncodeKeyProofFile(const std::vector<SavedKeyProof>& proofs) {
  std::string out;
  putU32(out, kMagic);
  putU32(out, kVersion);
  // Holds the count's place at offset 8, as the number of proofs that fit is known only after the
  // loop.
  putU32(out, 0);
  uint32_t n = 0;
  std::string entry, body;
  for (const SavedKeyProof& p : proofs) {
    if (n == kMaxSavedKeyProofs) break;
    entry.clear();
    body.clear();
    putStr(entry, p.Table);
    putStr(entry, p.KeyAttr);
    putU8(entry, static_cast<uint8_t>((p.IncludePrivate ? kIncludePrivate : 0) | (p.Privileged ? kPrivileged : 0)));
    putU64(entry, p.Fingerprint);
    putStr(entry, p.At);
    putKeyProof(body, p.Proof);
    putStr(entry, body);
    // The 4 bytes are kept for the checksum. A proof that does not fit is skipped rather than
    // ending the loop, as a later, smaller one may still fit.
    if (out.size() + entry.size() + 4 > kMaxKeyProofFileBytes) continue;
    out += entry;
    n++;
  }
  std::string count;
  putU32(count, n);
  out.replace(8, 4, count);
  // The checksum is taken after the count is patched in and before its own bytes are appended.
  putU32(out, base::Crc32(out));
  return out;
}

base::Result<std::vector<SavedKeyProof>> DecodeKeyProofFile(std::string_view b) {
  if (b.size() < kFrameBytes) return std::unexpected(bad("too short"));
  if (b.size() > kMaxKeyProofFileBytes) return std::unexpected(bad("too large"));
  const std::string_view body = b.substr(0, b.size() - 4);
  reader crc(b.substr(b.size() - 4));
  if (base::Crc32(body) != crc.u32()) return std::unexpected(bad("checksum mismatch"));
  reader r(body);
  if (r.u32() != kMagic) return std::unexpected(bad("not a key proof file"));
  if (const uint32_t v = r.u32(); v != kVersion) return std::unexpected(bad("version " + std::to_string(v)));
  // With 60 bytes left, for example, 60 / 25 allows a count of 2 at most, which also bounds the
  // reserve below.
  const uint32_t n = r.u32();
  // Each entry takes at least its fixed bytes, so no larger count can be true.
  if (r.failed() || n > kMaxSavedKeyProofs || n > r.remaining() / kMinEntryBytes)
    return std::unexpected(bad("a bad count"));
  std::vector<SavedKeyProof> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; i++) {
    SavedKeyProof p;
    p.Table = r.str();
    p.KeyAttr = r.str();
    const uint8_t vis = r.u8();
    p.Fingerprint = r.u64();
    p.At = r.str();
    const std::string_view proof = r.strView();
    if (r.failed()) return std::unexpected(bad("truncated"));
    if ((vis & ~(kIncludePrivate | kPrivileged)) != 0) return std::unexpected(bad("a bad visibility"));
    p.IncludePrivate = (vis & kIncludePrivate) != 0;
    p.Privileged = (vis & kPrivileged) != 0;
    if (p.Table.empty() || p.KeyAttr.empty() || p.At.empty()) return std::unexpected(bad("an empty field"));
    auto read = ReadKeyProof(proof);
    if (!read) return std::unexpected(base::Error::Wrap("key proof file", read.error()));
    // ReadKeyProof also accepts a body that says why there is no proof, and such a body has no
    // place in this file.
    if (!read->Proof) return std::unexpected(bad("an entry without a proof"));
    p.Proof = std::move(*read->Proof);
    out.push_back(std::move(p));
  }
  if (r.remaining() != 0) return std::unexpected(bad("bytes after the last proof"));
  return out;
}

}  // namespace rovel::dbrpc
