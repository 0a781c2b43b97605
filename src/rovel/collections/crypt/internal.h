// Deterministic halves of wrapping and sealing, for fixed-byte tests.
#pragma once

#include <string_view>

#include "rovel/collections/crypt/crypt.h"

namespace rovel::crypt::internal {

inline constexpr std::string_view kWrapLabel = "velmar-kek-wrap-1";

// The 32-byte wrapping key derived from material and salt.
[[nodiscard]] base::Result<Secret> deriveWrapKey(std::string_view material, std::string_view salt);
// WrapMaster with the salt and nonce given instead of drawn.
[[nodiscard]] base::Result<MasterKeyRow> wrapWith(std::string_view master, const KEK& kek,
                                                  std::string_view salt, std::string_view nonce);
// Seal with the nonce given instead of drawn.
[[nodiscard]] base::Result<Sealed> sealWithNonce(std::string_view key, std::string_view plaintext,
                                                 std::string_view nonce);

}  // namespace rovel::crypt::internal
