// Hostile def.json text for the exporter definition reader: it must refuse or
// accept without crashing, and what it accepts must write back to text that
// reads back to the same definition.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rovel/db/exporters.h"

using namespace rovel::db;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto def = decodeExporterDef(text);
  if (!def) return 0;
  auto again = encodeExporterDef(*def);
  if (!again) std::abort();
  auto back = decodeExporterDef(*again);
  if (!back || *back != *def) std::abort();
  return 0;
}
