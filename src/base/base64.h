// Standard base64 (RFC 4648 alphabet, with padding). Decoding is strict: only
// the alphabet, padding only at the end, and unused bits zero, so every text
// has one meaning.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Base64Encode(std::string_view data);
// Fails with "illegal base64 data at input byte N".
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

}  // namespace base
