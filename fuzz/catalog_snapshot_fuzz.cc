// Hostile catalog snapshot streams restored into a fresh in-memory catalog:
// the reader must refuse anything cut or damaged with an error, leave the
// catalog as it was, and never crash or allocate by a claim. The first input
// byte picks whether the catalog has pool keys; the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "rovel/db/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  rovel::db::CatalogConfig c;
  if (data[0] & 1) {
    auto keys = std::make_shared<std::vector<rovel::crypt::KEK>>();
    keys->push_back({"pool-a", rovel::crypt::Secret("material-of-pool-a")});
    c.PoolKeys = std::move(keys);
  }
  auto cat = rovel::db::Catalog::OpenCatalogConfig(std::move(c));
  if (!cat) std::abort();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!(*cat)->Restore(in) && !(*cat)->Tables().empty()) std::abort();
  (void)(*cat)->Close();
  return 0;
}
