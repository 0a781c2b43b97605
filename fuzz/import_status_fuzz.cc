// Hostile status-file text for the import jobs' status reader: it must
// refuse or accept without crashing, and what it accepts carries a beat.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/supervise/importer_jobs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = server::parseImportStatus(text);
  if (s && s->beat == 0) std::abort();
  return 0;
}
