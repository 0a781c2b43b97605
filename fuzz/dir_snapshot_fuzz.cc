// Hostile bytes as a shard's directory snapshot: parsing and installing them
// over a fixed, cleanly closed shard must stay inside the file and the
// arenas and never fail the load. Input: one byte, then the file. When the
// byte is odd the file gets a fresh checksum, so the checks behind it are
// explored; otherwise the shard must answer every key as it was stored,
// whether the snapshot was taken or refused.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/crc.h"
#include "base/fs.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/persist/dir_snapshot.h"
#include "rovel/collections/shard/hasher.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/persist/shard_load.h"

using namespace rovel::collections;

namespace {

// Keys "a" and "b" share a hash, as in the unit tests whose golden file seeds
// this target.
class CollidingHasher final : public Hasher {
 public:
  std::uint64_t Hash(std::string_view key) const override {
    return key == "a" || key == "b" ? 42 : FnvHash(key);
  }
};
const CollidingHasher kHasher;

ShardConfig Config(const std::string& dir) {
  ShardConfig cfg;
  cfg.segSize = 4096;
  cfg.nowMillis = [] { return std::uint64_t{1700000000000}; };
  cfg.alloc = [dir](std::uint32_t id, std::uint64_t sz, const Codec* codec) {
    return Segment::NewMmap(base::PosixFs(), id, sz, codec,
                            dir + "/seg-" + std::to_string(id + 100) + ".d0.dat");
  };
  return cfg;
}

void Put(Shard& sh, std::string_view key, std::string_view body) {
  std::unique_lock lock(sh.mu());
  const std::uint64_t seq = sh.commitSeq() + 1;
  (void)sh.put(kHasher.Hash(key), key, body, seq, IdentityCodec(), {});
  sh.setCommitSeq(seq);
}

// The fixture of the golden-bytes test: "a" = "A2", "k" = "v", one segment.
// Its directory goes when the process ends.
struct Fixture {
  std::string dir;
  Fixture() {
    std::string t = (std::filesystem::temp_directory_path() / "dir_snapshot_fuzz.XXXXXX").string();
    dir = ::mkdtemp(t.data());
    Shard sh(Config(dir));
    Put(sh, "a", "A");
    Put(sh, "k", "v");
    Put(sh, "a", "A2");
    if (!sh.sync()) std::abort();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

const std::string& Dir() {
  static const Fixture f;
  return f.dir;
}

void Expect(Shard& sh, std::string_view key, const char* want) {
  std::string out;
  const bool found = sh.get(kHasher.Hash(key), key, out, nullptr, true);
  if (found != (want != nullptr) || (found && out != want)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool reseal = data[0] & 1;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (reseal && bytes.size() >= 4) {
    const std::uint32_t crc = base::Crc32(std::string_view(bytes).substr(0, bytes.size() - 4));
    std::memcpy(bytes.data() + bytes.size() - 4, &crc, 4);
  }
  (void)parseDirSnapshot(bytes);

  const std::string& dir = Dir();
  std::ofstream(dir + "/" + kDirSnapFile, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Shard sh(Config(dir));
  auto r = loadShard(sh, base::PosixFs(), dir, kHasher,
                     [](std::uint32_t id) { return id == 0 ? IdentityCodec() : nullptr; });
  if (!r) std::abort();
  if (std::filesystem::exists(dir + "/" + kDirSnapFile)) std::abort();
  if (reseal) return 0;
  Expect(sh, "a", "A2");
  Expect(sh, "k", "v");
  Expect(sh, "b", nullptr);
  {
    std::shared_lock lock(sh.mu());
    if (sh.count() != 2) std::abort();
  }
  return 0;
}
