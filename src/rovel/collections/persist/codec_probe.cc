/*
 * Judges compression from file names and the first bytes of record bodies. shardDataCompressed
 * goes through the segment files of each numbered shard directory and asks segmentCompressed only
 * when the name does not settle it; the first definite answer ends the search.
 */
#include "rovel/collections/persist/codec_probe.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "rovel/collections/format/frame.h"
#include "rovel/collections/wire/format.h"

namespace rovel::collections {

std::optional<bool> segmentCompressed(base::Fs& fs, const std::string& path) {
  constexpr std::size_t kProbe = 64 << 10;
  auto fd = fs.Open(path, base::kRead);
  if (!fd) return std::nullopt;
  std::string buf(kProbe, '\0');
  auto got = fs.ReadAt(*fd, 0, buf.data(), buf.size());
  (void)fs.Close(*fd);
  if (!got) return std::nullopt;
  buf.resize(*got);
  for (std::size_t off = 0; buf.size() - off >= kFrameHeader + 4;) {
    const char* f = buf.data() + off;
    const std::uint32_t len = LoadU32(f + kOffFrameLen);
    const std::uint32_t flags = LoadU32(f + kOffFlags);
    // Also guarantees progress: a zero length would otherwise loop forever on the same offset.
    if (len < kFrameHeader + 4 || len % 8 != 0) return std::nullopt;
    const std::size_t key = flags & kKeyLenMask;
    // The body starts 4 bytes after the key, so key + 8 leaves room for the 4 magic bytes compared
    // below.
    if (!(flags & (kFlagNotData | kFlagRaw)) && key <= len && buf.size() - off >= kFrameHeader + key + 8) {
      const auto* body = reinterpret_cast<const unsigned char*>(f + kFrameHeader + key + 4);
      if (body[0] == 0x28 && body[1] == 0xB5 && body[2] == 0x2F && body[3] == 0xFD) return true;
      if (body[0] == wire::kMagic) return false;
    }
    // Keeps off within buf, so the unsigned subtraction in the loop condition cannot wrap.
    if (len > buf.size() - off) return std::nullopt;
    off += len;
  }
  return std::nullopt;
}

bool shardDataCompressed(base::Fs& fs, const std::string& dir) {
  auto entries = fs.ListDir(dir);
  if (!entries) return false;
  for (const auto& e : *entries) {
    const bool shard = !e.name.empty() && std::all_of(e.name.begin(), e.name.end(),
                                                      [](char ch) { return ch >= '0' && ch <= '9'; });
    if (!e.isDir || !shard) continue;
    auto files = fs.ListDir(dir + "/" + e.name);
    if (!files) continue;
    for (const auto& f : *files) {
      const std::string_view n = f.name;
      if (f.isDir || !n.starts_with("seg-") || !n.ends_with(".dat")) continue;
      if (!n.ends_with(".d0.dat")) return true;
      if (auto z = segmentCompressed(fs, dir + "/" + e.name + "/" + f.name)) return *z;
    }
  }
  // Unreadable directories and undecided segments end here too, so false does not prove the data
  // is uncompressed.
  return false;
}

}  // namespace rovel::collections
