// Feeds arbitrary bytes to the two readers of outside session data: the
// inherited-session claims a parent passes in the environment, and the
// decoder of a stored session row's plaintext. Whatever is accepted must
// write back to the same claim or the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tolvan/security/session_cache.h"
#include "velmarkit/sessioncache/session_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);

  for (const auto& e : tolvan::security::parseInheritedSessions(bytes)) {
    std::string claim = tolvan::security::FormatInheritedSession(*e);
    auto again = tolvan::security::parseInheritedSessions(claim);
    if (again.size() != 1 || tolvan::security::FormatInheritedSession(*again[0]) != claim) std::abort();
  }

  auto rec = velmarkit::sessioncache::DecodeRecord(bytes);
  if (rec) {
    auto enc = velmarkit::sessioncache::EncodeRecord(*rec);
    if (!enc || *enc != bytes) std::abort();
  }
  return 0;
}
