// Feeds arbitrary bytes to the decoders of the consensus log store's records
// and of snapshot descriptors. Anything may be refused; nothing may crash or
// read out of bounds; an entry record that decodes encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "ha/consistent/node/log_store.h"
#include "ha/consistent/node/snapshot_ref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::as_bytes(std::span(data, size));
  if (auto e = consistent::DecodeEntryRecord(bytes)) {
    auto again = consistent::EncodeEntryRecord(e->Term, e->Type, std::as_bytes(std::span(e->Data.data(), e->Data.size())));
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  }
  if (auto m = consistent::DecodeSnapshotMeta(bytes)) {
    auto again = consistent::EncodeSnapshotMeta(*m);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  }
  (void)consistent::snapshot_ref::Decode(bytes);
  return 0;
}
