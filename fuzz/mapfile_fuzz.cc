// Feeds arbitrary bytes to the identity map-file parser and then looks up a
// few principals. Bad lines may be reported and refused expressions may stop
// the parse; nothing may crash, hang or read out of bounds, and a parsed map
// answers every query.
#include <cstdint>
#include <sstream>
#include <string>

#include "velmarkit/mapfile/mapfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  velmarkit::mapfile::Options opts;
  opts.DisallowInclude = true;  // the fuzzer must not read the machine's files
  opts.OnError = [](const velmarkit::mapfile::ParseError&) -> std::optional<base::Error> { return std::nullopt; };
  for (bool regexKeys : {false, true}) {
    opts.RegexKeys = regexKeys;
    std::istringstream in(text);
    auto map = opts.Parse(in, "fuzz.map");
    if (!map) continue;
    for (const std::string& method : map->Methods()) {
      for (const auto& e : map->Entries(method)) {
        (void)map->Map(method, e.Principal);
        (void)map->Map(method, e.Canonicalization);
      }
      (void)map->Map(method, "alice@example.org");
    }
    (void)map->Len();
  }
  return 0;
}
