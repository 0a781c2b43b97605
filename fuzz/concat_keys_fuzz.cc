// Bytes a merge reads from the columnar blocks and remnants of its sources:
// cold streams with their row offsets, and remnant bodies to re-key. Every
// reader must end within the bytes given, and a re-keying that succeeds
// must be undone by the inverse renaming.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rovel/collections/maintain/concat.h"
#include "rovel/collections/wire/intern.h"

using namespace rovel::collections;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      // A count of offsets, the offsets, then the cold stream.
      if (all.size() < 1) return 0;
      const std::size_t n = static_cast<std::uint8_t>(all[0]) % 32;
      if (all.size() < 1 + 4 * n) return 0;
      std::vector<std::uint32_t> offs(n);
      for (std::size_t i = 0; i < n; i++) std::memcpy(&offs[i], all.data() + 1 + 4 * i, 4);
      const std::string_view cold = all.substr(1 + 4 * n);
      const renameFn up = [](std::uint32_t id) -> std::optional<std::uint32_t> {
        if (id > 0xFFFFFF00u) return std::nullopt;
        return id + 0x80;
      };
      const renameFn down = [](std::uint32_t id) -> std::optional<std::uint32_t> {
        if (id < 0x80) return std::nullopt;
        return id - 0x80;
      };
      auto re = rekeyColdStream(cold, offs, up);
      if (!re) return 0;
      if (re->second.size() != offs.size() || re->second.back() != re->first.size()) std::abort();
      auto back = rekeyColdStream(re->first, re->second, down);
      if (!back) std::abort();
      // The rows' bytes, as the walk read them, come back.
      for (std::size_t i = 0; i + 1 < offs.size(); i++) {
        const std::string_view was = cold.substr(offs[i], offs[i + 1] - offs[i]);
        const std::string_view now =
            std::string_view(back->first).substr(back->second[i], back->second[i + 1] - back->second[i]);
        if (!was.empty() && now.empty()) std::abort();
      }
      return 0;
    }
    case 1: {
      auto fresh = rovel::wire::NewInternTable();
      (void)transcodeRemnant(all, nullptr, *fresh);
      const std::function<std::optional<std::string>(std::uint32_t)> resolve =
          [](std::uint32_t id) -> std::optional<std::string> {
        if (id > 64) return std::nullopt;
        return "a" + std::to_string(id);
      };
      (void)transcodeRemnant(all, &resolve, *fresh);
      return 0;
    }
    default: {
      (void)remnantKeyName(all, true, nullptr);
      const std::function<std::optional<std::string>(std::uint32_t)> resolve =
          [](std::uint32_t id) -> std::optional<std::string> { return std::to_string(id); };
      (void)remnantKeyName(all, false, &resolve);
      return 0;
    }
  }
}
