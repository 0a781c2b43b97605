// Pool signing keys: the shared secrets of a pool, one per file in the
// root-only SEC_PASSWORD_DIRECTORY, stored scrambled. The session store and
// encryption at rest derive their keys from them. Keys are read afresh on
// every call; nothing is cached. Key bytes never appear in an error.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmarkit::config {
class ConfigGetter;
}
namespace velmarkit::droppriv {
class Manager;
}

namespace velmarkit {

using ScrambleKey = std::array<std::uint8_t, 4>;

// The fixed scrambling key of stored signing keys. A deployment whose tools
// write key files with another one sets SEC_SIGNING_KEY_SCRAMBLE to its eight
// hexadecimal digits.
inline constexpr ScrambleKey kDefaultSigningKeyScramble{0x5a, 0xc3, 0x91, 0x6e};

// SEC_SIGNING_KEY_SCRAMBLE, or the default when unset or blank; any other text
// than eight hexadecimal digits is an error naming the key.
[[nodiscard]] base::Result<ScrambleKey> signingKeyScramble(const config::ConfigGetter* cfg);

// Byte i of stored combined by exclusive or with key[i % 4]; the same
// operation scrambles.
[[nodiscard]] std::string unscrambleSigningKey(std::string_view stored, const ScrambleKey& key);

// Key name (the file's name) -> key bytes.
using SigningKeys = std::map<std::string, std::string, std::less<>>;

// The keys of SEC_PASSWORD_DIRECTORY, opened with root's rights (privs, or the
// process-wide manager). nullopt: no directory configured or none there.
// Subdirectories, empty and unreadable files are skipped; a key file above
// the size limit is an error.
[[nodiscard]] base::Result<std::optional<SigningKeys>> LoadSigningKeys(const config::ConfigGetter* cfg,
                                                                       droppriv::Manager* privs = nullptr);

}  // namespace velmarkit
