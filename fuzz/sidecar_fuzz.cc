// Sidecar files from damaged or hostile disks: the container parser (every
// layout), the trailer-only reader, and the key index, zone and profile
// parsers must stay inside their buffers with memory bounded by the input;
// the trailer reader must give hints only for files the parser accepts; and
// what parses must build back to bytes that parse the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "fuzz_files.h"
#include "rovel/collections/index/key_index.h"
#include "rovel/collections/index/seg_profile.h"
#include "rovel/collections/index/sidecar.h"
#include "rovel/collections/index/zone_section.h"

using namespace rovel::collections;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::pair<std::uint32_t, bool> idOf(std::string_view name) {
  // Every name of up to 8 bytes is an attribute; its id is its first byte.
  if (name.empty() || name.size() > 8) return {0, false};
  return {static_cast<unsigned char>(name[0]) + 256u * static_cast<std::uint32_t>(name.size()), true};
}

void Sections(const sidecarSections& s) {
  if (auto k = parseKeyIndex(s.key)) {
    for (std::size_t i = 0; i < k->count && i < 64; i++) (void)k->lookup(k->hashAt(i));
    Check(reflagKeyIndex(s.key, 3).has_value());
  }
  auto [zones, st] = parseZoneBlob(s.zone, idOf);
  Check(zones.has_value() == (st == zoneStatus::kValid));
  auto [prof, pst] = parseProfileBlob(s.profile, "");
  Check(prof.has_value() == (pst == profileStatus::kValid));
  if (prof) {
    const std::string again = buildProfileBlob(&*prof);
    Check(parseProfileBlob(again, prof->attr).second == profileStatus::kValid);
    (void)prof->bytesBelow(prof->valueMin);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzScratchDir dir("sidecar_fuzz");
  const std::string_view buf(reinterpret_cast<const char*>(data), size);

  const sidecarSections s = parseSidecar(buf);
  if (s.ok) {
    Sections(s);
    const sidecarSections c = s.clone();
    auto built = buildSidecar(c);
    // A parsed container always builds (its used extent is not negative) and
    // reads back with the same sections.
    Check(built.has_value());
    const sidecarSections again = parseSidecar(*built);
    // Empty sections are not written.
    std::size_t unknown = 0;
    for (const auto& u : s.unknown) unknown += u.body.empty() ? 0 : 1;
    Check(again.ok && again.attr == s.attr && again.key == s.key && again.zone == s.zone &&
          again.used == s.used && again.unknown.size() == unknown);
  }
  // The bytes as a section of each kind, too.
  sidecarSections whole;
  whole.key = whole.zone = whole.profile = buf;
  Sections(whole);

  const std::string path = static_cast<const std::string&>(dir) + "/seg.idx";
  WriteFuzzFile(path, buf);
  const trailerHints h = readSidecarTrailer(base::PosixFs(), path);
  if (h.used > 0) Check(s.ok);
  return 0;
}
