// Feeds arbitrary message headers, as a Flight server may send them, to the
// benchmark client's batch row count: whatever the bytes, it must not read
// outside them or crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bench/flight_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)bench::BatchRows(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
