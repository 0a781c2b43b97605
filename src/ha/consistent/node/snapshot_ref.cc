/*
 * Names snapshot files and wraps their paths in small descriptors. NewPath builds a path under
 * Dir, Encode puts kMagic before the path, and Decode strips it again. Both directions apply the
 * same path rules, so a descriptor from Encode passes Decode. No function here touches the disk.
 */
#include "ha/consistent/node/snapshot_ref.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include <fmt/core.h>
#include <unistd.h>

namespace consistent::snapshot_ref {
namespace {

constexpr std::string_view kMagic = "VMSNAPR1";
constexpr size_t kMaxPath = 4096;

bool Printable(std::string_view s) {
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and UTF-8
  // paths would be refused.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string Dir(std::string_view dataDir) { return fmt::format("{}/snapshots", dataDir); }

// Time, pid and counter together keep names apart, even for two calls that read the same clock
// value. Encode takes the result only if dataDir is absolute.
std::string NewPath(std::string_view dataDir) {
  static std::atomic<uint64_t> seq{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("{}/snap-{}-{}-{}", Dir(dataDir),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), getpid(),
                     seq.fetch_add(1));
}

base::Result<std::string> Encode(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > kMaxPath || !Printable(path))
    return std::unexpected(base::Errorf("consistent: bad snapshot path {:?}", std::string(path.substr(0, 64))));
  std::string out(kMagic);
  out += path;
  return out;
}

base::Result<std::string> Decode(std::span<const std::byte> buf) {
  if (buf.size() < kMagic.size() || std::memcmp(buf.data(), kMagic.data(), kMagic.size()) != 0)
    return std::unexpected(base::Error::New("consistent: not a snapshot descriptor"));
  std::string path(reinterpret_cast<const char*>(buf.data()) + kMagic.size(), buf.size() - kMagic.size());
  if (path.empty() || path.front() != '/' || path.size() > kMaxPath || !Printable(path))
    return std::unexpected(base::Error::New("consistent: bad snapshot descriptor path"));
  return path;
}

}  // namespace consistent::snapshot_ref
