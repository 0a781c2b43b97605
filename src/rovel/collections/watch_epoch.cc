/*
 * Stores an epoch, a list of sequence numbers and a stamp in one checksummed little-endian file
 * per directory. Persisting encodes the state and replaces the file atomically; consuming reads
 * it, decodes it and deletes it, so a persisted state is handed out once.
 */
#include "rovel/collections/watch_epoch.h"

#include "base/atomic_file.h"
#include "base/crc.h"

namespace rovel::collections {
namespace {

constexpr std::uint32_t kMagic = 0x48435745;  // "EWCH" little-endian

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Goes from the highest byte down, so bytes 34 12 give 0x1234; the unsigned cast keeps bytes above
// 0x7F from sign-extending.
std::uint64_t getLE(const char* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string pathIn(const std::string& dir) { return dir + "/" + std::string(kWatchEpochFile); }

}  // namespace

std::string encodeWatchEpoch(std::uint64_t epoch, const std::vector<std::uint64_t>& seqs,
                             std::uint64_t stamp) {
  std::string out;
  // Fixed fields take 4+4+8+8+8+4 = 36 bytes, so two seqs make 52.
  out.reserve(36 + 8 * seqs.size());
  putU32(out, kMagic);
  putU32(out, 2);
  putU64(out, epoch);
  putU64(out, seqs.size());
  for (std::uint64_t s : seqs) putU64(out, s);
  putU64(out, stamp);
  // The checksum covers everything before it, so it must be appended last.
  putU32(out, base::Crc32(out));
  return out;
}

std::optional<WatchEpochState> decodeWatchEpoch(std::string_view b) {
  // 28 bytes is an empty version 1 record, which has no stamp; this bound keeps the fixed-offset
  // reads below in range.
  if (b.size() < 28) return std::nullopt;
  const std::string_view body = b.substr(0, b.size() - 4);
  if (base::Crc32(body) != static_cast<std::uint32_t>(getLE(b.data() + b.size() - 4, 4)))
    return std::nullopt;
  if (getLE(b.data(), 4) != kMagic) return std::nullopt;
  const std::uint64_t version = getLE(b.data() + 4, 4);
  if (version != 1 && version != 2) return std::nullopt;
  WatchEpochState st;
  st.epoch = getLE(b.data() + 8, 8);
  if (st.epoch == 0) return std::nullopt;
  const std::uint64_t n = getLE(b.data() + 16, 8);
  const std::size_t fixed = version == 2 ? 36 : 28;
  // By division, so that a huge count cannot wrap to a matching length.
  if (b.size() < fixed || (b.size() - fixed) % 8 != 0 || (b.size() - fixed) / 8 != n)
    return std::nullopt;
  // The count now matches the real length, so this allocation is bounded by the input's size.
  st.seqs.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; i++) st.seqs.push_back(getLE(b.data() + 24 + 8 * i, 8));
  if (version == 2) st.stamp = getLE(b.data() + 24 + 8 * n, 8);
  return st;
}

base::Result<std::optional<WatchEpochState>> consumeWatchEpoch(base::Fs& fs,
                                                              const std::string& dir) {
  const std::string path = pathIn(dir);
  auto bytes = base::ReadSmallFile(fs, path, 1 << 20);
  if (!bytes) {
    // A missing file is success with no state, the same result as an undecodable one.
    if (base::Is(bytes.error(), base::ErrNotFound)) return std::optional<WatchEpochState>();
    return std::unexpected(bytes.error());
  }
  std::optional<WatchEpochState> st = decodeWatchEpoch(*bytes);
  // Runs even when decoding failed, so a corrupt file is removed too.
  if (auto rm = fs.Unlink(path); !rm && !base::Is(rm.error(), base::ErrNotFound))
    return std::unexpected(rm.error());
  // The state is returned only after the removal is synced; otherwise a crash could bring the file
  // back and the same epoch be consumed twice.
  if (auto s = fs.SyncDir(dir); !s) return std::unexpected(s.error());
  return st;
}

base::Status persistWatchEpochFile(base::Fs& fs, const std::string& dir,
                                   const WatchEpochState& st) {
  return base::WriteFileAtomic(fs, pathIn(dir), encodeWatchEpoch(st.epoch, st.seqs, st.stamp));
}

}  // namespace rovel::collections
