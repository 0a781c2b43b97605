// Feeds arbitrary bytes to the combination of a delta chain: the input splits
// into a base record and up to eight delta records (separated by the bytes
// 0xFF 0xFE), which are merged on their encoded forms and through decoded
// records, and to the marker check. Anything may be refused; nothing may
// crash, hang or read out of bounds; a merge of records that decode must decode, and a
// record combined from decoded parts must encode and decode again.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/shard/delta.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/subset.h"
#include "rovel/expr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rovel;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)collections::checkDeltaMarker(in.substr(0, 4096));
  std::vector<std::string_view> parts;
  for (std::size_t from = 0; parts.size() < 9;) {
    const std::size_t at = in.find("\xff\xfe", from);
    parts.push_back(in.substr(from, at == std::string_view::npos ? std::string_view::npos
                                                                  : at - from));
    if (at == std::string_view::npos) break;
    from = at + 2;
  }
  std::string merged;
  wire::MergeScratch scratch;
  const std::vector<std::string_view> updates(parts.begin() + 1, parts.end());
  const bool spliced = wire::AppendAdMergedInline(merged, parts[0], updates, scratch);
  // The splice copies values as they are: its result decodes whenever every
  // participant does.
  if (spliced && !wire::DecodeInline(merged)) {
    bool allDecode = static_cast<bool>(wire::DecodeInline(parts[0]));
    for (std::string_view p : updates) allDecode = allDecode && static_cast<bool>(wire::DecodeInline(p));
    if (allDecode) __builtin_trap();
  }

  auto base = wire::DecodeInline(parts[0]);
  if (!base) return 0;
  auto rec = std::make_shared<ast::Rovel>((*base)->Attributes);
  for (std::string_view p : updates) {
    auto d = wire::DecodeInline(p);
    if (!d) return 0;
    collections::mergeDelta(rec.get(), d->get());
  }
  std::string whole;
  if (!wire::EncodeInline(whole, rec.get())) return 0;
  auto back = wire::DecodeInline(whole);
  if (!back) __builtin_trap();
  return 0;
}
