// A store directory whose dictionary file and segment file hold hostile bytes:
// loading the dictionaries (pins), the coverage check, recovery from trailer
// replicas, the fingerprint check while a shard loads, the verification pass
// and the replica search must stay bounded and never crash.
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
#include "rovel/collections/store/dict_pin.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/shard/hasher.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/persist/shard_load.h"

using namespace rovel::collections;

namespace {

const std::string& Dir() {
  static const FuzzScratchDir dir("dict_files_fuzz");
  return dir;
}

}  // namespace

// Input: a byte choosing whether dicts/1.zst exists, a 2-byte little-endian
// length n, then n bytes of dicts/1.zst and the rest as 0/seg-1.d1.dat.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool withDict = data[0] & 1;
  const std::size_t n = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
  std::string_view dict(reinterpret_cast<const char*>(data) + 3, n);
  std::string_view seg(reinterpret_cast<const char*>(data) + 3 + n, size - 3 - n);
  const std::string& dir = Dir();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/dicts");
  std::filesystem::create_directories(dir + "/0");
  if (withDict) WriteFuzzFile(dir + "/dicts/1.zst", dict);
  WriteFuzzFile(dir + "/0/seg-1.d1.dat", seg);

  base::Fs& fs = base::PosixFs();
  storeDictState d(fs, IdentityCodec());
  if (!d.reg.loadDicts(dir + "/dicts")) return 0;
  if (auto missing = verifyDictCoverage(fs, dir, 1, d.reg)) {
    if (restoreDictsFromSegments(fs, dir, 1, d.reg, missing->IDs, [](const DictFault& f) {
          if (f.Error().empty()) std::abort();
        }) == 0)
      return 0;
    if (verifyDictCoverage(fs, dir, 1, d.reg)) std::abort();  // restored yet missing
  }
  ShardConfig cfg;
  cfg.segSize = 4096;
  cfg.alloc = [&fs, &dir](std::uint32_t id, std::uint64_t sz, const Codec* codec) {
    return Segment::NewMmap(fs, id, sz, codec, dir + "/0/seg-" + std::to_string(id + 10) + ".d0.dat");
  };
  Shard sh(cfg);
  fnvHasher hasher;
  auto r = loadShard(
      sh, fs, dir + "/0", hasher, [&d](std::uint32_t id) { return d.reg.codecFor(id); }, &d);
  for (const auto& [id, t] : d.dictMismatch)
    if (t.segments != 1 || id != 1) std::abort();
  for (const DictFault& f : d.reg.verifyFiles())
    if (f.Error().empty()) std::abort();
  (void)sweepDictReplicas(fs, dir, countShardDirs(fs, dir), {1, 2});
  if (r) {
    std::unique_lock lock(sh.mu());
    for (const auto& s : sh.segs())
      if (s) (void)s->closeUnmap();
  }
  return 0;
}
