// Hostile table snapshot streams restored into an in-memory table: the reader
// must refuse anything cut or damaged with an error and never crash or
// allocate by a claim. The first input byte picks the keys given (none, a
// fixed snapshot key, a fixed backup key); the rest is the stream.
#include <cstdint>
#include <sstream>
#include <string>

#include "rovel/db/db.h"
#include "rovel/db/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static std::shared_ptr<rovel::db::DB> db = [] {
    auto r = rovel::db::DB::OpenConfig({});
    if (!r) std::abort();
    return *r;
  }();
  rovel::db::SnapshotKeys keys;
  switch (data[0] % 3) {
    case 1:
      keys.SnapshotKey = std::string(32, '\x11');
      break;
    case 2:
      keys.BackupKey = std::string(32, '\x22');
      break;
    default:
      break;
  }
  std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  (void)db->RestoreWith(in, keys);
  return 0;
}
