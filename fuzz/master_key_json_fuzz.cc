// Hostile JSON for the master-key rows reader: it must refuse or accept without
// crashing, and what it accepts must write back to text that reads back to the
// same rows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rovel/collections/crypt/key_rows_json.h"

using namespace rovel::crypt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = ParseMasterKeyRowsJSON(text);
  if (!rows) return 0;
  auto again = MasterKeyRowsJSON(*rows);
  if (!again) std::abort();
  auto back = ParseMasterKeyRowsJSON(*again);
  if (!back || *back != *rows) std::abort();
  return 0;
}
