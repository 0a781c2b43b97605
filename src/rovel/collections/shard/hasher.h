// The key hash that places a key in a shard and a key-directory bucket. The
// default is 64-bit FNV-1a with its own offset basis; a store written with one
// hash and shard count can only be read back with the same ones.
#pragma once

#include <cstdint>
#include <string_view>

namespace rovel::collections {

class Hasher {
 public:
  virtual ~Hasher() = default;
  // Must be pure and safe to call from any thread.
  [[nodiscard]] virtual std::uint64_t Hash(std::string_view key) const = 0;
};

inline constexpr std::uint64_t kFnvBasis = 0x14650fb0739d0383ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

constexpr std::uint64_t FnvHash(std::string_view key) {
  std::uint64_t h = kFnvBasis;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

class fnvHasher final : public Hasher {
 public:
  std::uint64_t Hash(std::string_view key) const override { return FnvHash(key); }
};

// The process-wide default hasher.
const Hasher* DefaultHasher();

}  // namespace rovel::collections
