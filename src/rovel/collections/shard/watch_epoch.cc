/*
 * Turns the watch state into a checksummed byte record and back, and carries that record through
 * one file in a store directory. Writing replaces the file atomically. Reading decodes it, deletes
 * it and syncs the directory before handing the state out, so one saved record serves one open.
 */
#include "rovel/collections/shard/watch_epoch.h"

#include "base/atomic_file.h"
#include "base/bytes.h"
#include "base/crc.h"

namespace rovel::collections {
namespace {

constexpr std::uint32_t kMagic = 0x48435745;  // "EWCH" little-endian

std::string pathIn(const std::string& dir) { return dir + "/" + std::string(kWatchEpochFile); }

}  // namespace

std::string encodeWatchEpoch(std::uint64_t epoch, const std::vector<std::uint64_t>& seqs,
                             std::uint64_t stamp) {
  std::string out;
  out.reserve(36 + 8 * seqs.size());
  base::ByteWriter w(&out);
  w.PutU32(kMagic);
  w.PutU32(2);
  w.PutU64(epoch);
  w.PutU64(seqs.size());
  for (std::uint64_t s : seqs) w.PutU64(s);
  w.PutU64(stamp);
  // The checksum is computed over what out holds so far, before its own four bytes are appended.
  w.PutU32(base::Crc32(out));
  return out;
}

std::optional<WatchEpochState> decodeWatchEpoch(std::string_view b) {
  // 28 bytes is a version 1 record without sequences: 4 + 4 + 8 + 8 and the 4-byte checksum. The
  // check also keeps size() - 4 below from wrapping.
  if (b.size() < 28) return std::nullopt;
  const std::string_view body = b.substr(0, b.size() - 4);
  base::ByteReader crc(b.substr(b.size() - 4));
  if (base::Crc32(body) != *crc.ReadU32()) return std::nullopt;
  // Every read below lies within the 24 bytes the length check allows or
  // within the length the count was checked against.
  base::ByteReader r(body);
  if (*r.ReadU32() != kMagic) return std::nullopt;
  const std::uint32_t version = *r.ReadU32();
  if (version != 1 && version != 2) return std::nullopt;
  WatchEpochState st;
  st.epoch = *r.ReadU64();
  if (st.epoch == 0) return std::nullopt;
  const std::uint64_t n = *r.ReadU64();
  // A version 2 record with two sequences has 24 bytes left here: less 8 for the stamp that is 16,
  // and 16 / 8 matches n = 2.
  const std::size_t tail = version == 2 ? 8 : 0;
  // By division, so that a huge count cannot wrap to a matching length.
  if (r.remaining() < tail || (r.remaining() - tail) % 8 != 0 ||
      (r.remaining() - tail) / 8 != n)
    return std::nullopt;
  st.seqs.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; i++) st.seqs.push_back(*r.ReadU64());
  if (version == 2) st.stamp = *r.ReadU64();
  return st;
}

base::Result<std::optional<WatchEpochState>> consumeWatchEpoch(base::Fs& fs,
                                                              const std::string& dir) {
  const std::string path = pathIn(dir);
  auto bytes = base::ReadSmallFile(fs, path, 1 << 20);
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotFound)) return std::optional<WatchEpochState>();
    return std::unexpected(bytes.error());
  }
  std::optional<WatchEpochState> st = decodeWatchEpoch(*bytes);
  // A failed removal is returned as an error and the decoded state is dropped, since a file left
  // behind could be read again by a later open. Already gone is as good as removed.
  if (auto rm = fs.Unlink(path); !rm && !base::Is(rm.error(), base::ErrNotFound))
    return std::unexpected(rm.error());
  if (auto s = fs.SyncDir(dir); !s) return std::unexpected(s.error());
  return st;
}

base::Status persistWatchEpochFile(base::Fs& fs, const std::string& dir,
                                   const WatchEpochState& st) {
  return base::WriteFileAtomic(fs, pathIn(dir), encodeWatchEpoch(st.epoch, st.seqs, st.stamp));
}

}  // namespace rovel::collections
