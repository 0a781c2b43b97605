/*
 * Both functions ignore their arguments: one returns a value-initialized trailer, the other an
 * empty string.
 */
#include "rovel/collections/sidecar_file.h"

namespace rovel::collections {

sidecarTrailer readSidecarTrailer(base::Fs&, const std::string&) { return {}; }

std::string buildSidecar(const std::vector<std::pair<std::uint16_t, std::string>>&, std::int64_t,
                         std::uint32_t, std::uint32_t) {
  return {};
}

}  // namespace rovel::collections
