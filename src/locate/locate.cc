#include "locate/locate.h"

#include <cstdlib>

#include "base/ascii.h"
#include "velmarkit/collector/collector.h"

namespace locate {

std::string AddressFilePath(const velmarkit::config::Config& cfg) {
  if (const char* env = std::getenv("VELMARDB_ADDRESS_FILE"); env != nullptr) {
    std::string_view path = base::TrimSpace(env);
    if (!path.empty()) return std::string(path);
  }
  return velmarkit::collector::AddressFilePath(cfg, "VELMARDB");
}

}  // namespace locate
