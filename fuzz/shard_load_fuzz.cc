// A shard directory whose segment files hold hostile bytes: loading it (extent
// walks, key-directory rebuild, chain relinking) must stay inside the arenas,
// never fail, and leave a shard whose reads and writes work.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "base/fs.h"
#include "fuzz_files.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/shard/hasher.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/persist/shard_load.h"

using namespace rovel::collections;

namespace {

const std::string& Dir() {
  static const FuzzScratchDir dir("shard_load_fuzz");
  return dir;
}

}  // namespace

// Input: a 2-byte little-endian length n, then n bytes of the first segment
// file and the rest as the second one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t n = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  std::string_view first(reinterpret_cast<const char*>(data) + 2, n);
  std::string_view second(reinterpret_cast<const char*>(data) + 2 + n, size - 2 - n);
  const std::string& dir = Dir();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  WriteFuzzFile(dir + "/seg-1.d0.dat", first);
  WriteFuzzFile(dir + "/seg-2.d0.dat", second);

  base::Fs& fs = base::PosixFs();
  ShardConfig cfg;
  cfg.segSize = 4096;
  cfg.alloc = [&fs, &dir](std::uint32_t id, std::uint64_t sz, const Codec* codec) {
    return Segment::NewMmap(fs, id, sz, codec, dir + "/seg-" + std::to_string(id + 10) + ".d0.dat");
  };
  Shard sh(cfg);
  fnvHasher hasher;
  auto r = loadShard(sh, fs, dir, hasher,
                     [](std::uint32_t id) { return id == 0 ? IdentityCodec() : nullptr; });
  if (!r) return 0;  // an empty file cannot be mapped
  if (sh.count() < 0) std::abort();
  std::string out;
  for (const char* k : {"a", "b", "k", ""}) (void)sh.get(FnvHash(k), k, out, nullptr, true);
  {
    std::unique_lock lock(sh.mu());
    const std::uint64_t seq = sh.commitSeq() + 1;
    if (sh.put(FnvHash("a"), "a", "body", seq, IdentityCodec(), {})) sh.setCommitSeq(seq);
  }
  if (!sh.get(FnvHash("a"), "a", out, nullptr, true) || out != "body") std::abort();
  std::unique_lock lock(sh.mu());
  for (const auto& s : sh.segs())
    if (s) (void)s->closeUnmap();
  return 0;
}
