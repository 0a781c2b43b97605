// Feeds planted bytes to the schedule trust store's two files: the first byte
// picks the trust file (which must yield a well-formed token or a problem,
// never both) or the held meta record (which recovery either puts back, leaving
// no held file behind, or refuses). Nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "schedule/trust.h"

namespace {

struct world {
  std::string dir;
  std::unique_ptr<rovel::db::Catalog> cat;
  world() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/trust-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    rovel::db::CatalogConfig c;
    c.Dir = dir;
    auto opened = rovel::db::Catalog::OpenCatalogConfig(std::move(c));
    if (!opened) std::abort();
    cat = std::move(*opened);
    // The world lives for the whole run; its directory goes when the run ends.
    static std::string removeAtExit;
    removeAtExit = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
  }
};

void put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world* w = new world();
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  schedule::TrustStore store(w->dir);
  if (data[0] % 2 == 0) {
    put(store.Path(), bytes);
    const auto token = store.Token();
    const auto problem = store.Problem();
    if (token.empty() == problem.empty()) __builtin_trap();
    if (!token.empty() && !schedule::IsAdoptionToken(token)) __builtin_trap();
    std::filesystem::remove(store.Path());
    return 0;
  }
  put(store.heldPath(), bytes);
  auto recovered = store.RecoverSetAside(*w->cat);
  if (recovered) {
    if (std::filesystem::exists(store.heldPath())) __builtin_trap();
    if (!bytes.empty()) {
      auto [table, ok] = w->cat->Table(schedule::kMetaTable);
      if (!ok || !table->LookupRovel(schedule::kMetaKey)) __builtin_trap();
    }
  }
  std::filesystem::remove(store.heldPath());
  if (auto [table, ok] = w->cat->Table(schedule::kMetaTable); ok) (void)table->Delete(schedule::kMetaKey);
  return 0;
}
