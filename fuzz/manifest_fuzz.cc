// Feeds arbitrary bytes to the snapshot manifest reader, its list parser and
// its unquoting. Nothing may crash; a manifest that reads and is written again
// must read back to the same fields once normalized by one round (times to
// whole seconds, durations to milliseconds), as long as no name holds a comma.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_files.h"
#include "server/manifest.h"

namespace {

bool hasComma(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (n.find(',') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FuzzScratchDir scratch("manifest_fuzz");
  const std::string& dir = scratch;
  const std::string snap = dir + "/s.zuva";
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)server::parseAdList(in);
  std::string out;
  (void)server::unquoteText(in, out);
  std::chrono::system_clock::time_point t{};
  (void)server::parseRFC3339(in, t);

  WriteFuzzFile(snap + ".manifest", in);
  auto m = server::ReadManifest(snap);
  if (!m || hasComma(m->Tables) || hasComma(m->SkippedArchives)) return 0;
  // The writer refuses what the reader would not read back.
  if (!server::writeManifest(snap, *m)) return 0;
  auto once = server::ReadManifest(snap);
  if (!once) __builtin_trap();
  if (!server::writeManifest(snap, *once)) __builtin_trap();
  auto twice = server::ReadManifest(snap);
  if (!twice) __builtin_trap();
  // Three decimals of seconds may settle by one step in the last place.
  const auto drift = twice->Duration - once->Duration;
  twice->Duration = once->Duration;
  if (!(*twice == *once) || drift > std::chrono::milliseconds(1) || drift < -std::chrono::milliseconds(1)) {
    __builtin_trap();
  }
  return 0;
}
