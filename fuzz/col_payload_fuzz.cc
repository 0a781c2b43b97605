// Columnar payloads and sidecar column sections from damaged or hostile
// files: parsing, every block reader and record reassembly must stay inside
// their buffers and never reach a fatal error, and what the writer makes of
// a parsed payload must read back and write again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/computed.h"
#include "rovel/collections/columnar/num_col.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/format/codec.h"

using namespace rovel::collections;

namespace {

struct names {
  std::map<std::string, std::uint32_t, std::less<>> ids;
  std::vector<std::string> byID;
  std::uint32_t operator()(std::string_view n) {
    auto it = ids.find(n);
    if (it != ids.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(byID.size());
    ids.emplace(std::string(n), id);
    byID.emplace_back(n);
    return id;
  }
  std::optional<std::string_view> name(std::uint32_t id) const {
    if (id >= byID.size()) return std::nullopt;
    return byID[id];
  }
};

// Every reader of one block, over at most 64 rows.
void readBlock(const columnarBlock& b) {
  std::vector<std::int64_t> col(static_cast<std::size_t>(b.n));
  auto strs = b.stream(nullptr, kStreamStr);
  std::vector<std::string_view> scratch;
  BlockCache::Bytes hold;
  for (std::size_t f = 0; f < b.schema->fields.size() && f < 16; f++) {
    const int fi = static_cast<int>(f);
    (void)b.loadIntBatch(fi, nullptr, col.data());
    (void)b.scanInt(fi, nullptr, [](int, bool, std::int64_t) {});
    (void)b.zone(fi);
    (void)b.strDictOf(fi);
    (void)b.escClassOf(fi);
    (void)b.fieldAbsentFromBlock(fi);
    (void)b.mayMatch(fi, {{"<", {1}}});
    (void)valueEscapeFree(b, fi);
    (void)valueZone(b, fi);
    (void)b.dictPrunes({strProbe{fi, "==", {"x"}}, strProbe{fi, "<", {"m"}}}, nullptr, scratch);
    for (int r = 0; r < b.n && r < 64; r++) {
      (void)b.escapeIsMissing(fi, r);
      (void)b.escapedNode(r, b.schema->fields[f].id, nullptr, &hold);
      (void)b.escapedNumCell(r, b.schema->fields[f].id, nullptr);
      colScope sc{nullptr, &b, r, false};
      std::string node;
      (void)sc.appendSlotNode(node, fi);
      (void)fieldIntAt(b, fi, r, nullptr);
      (void)valueEscaped(b, r, fi);
      (void)computedNode(b, r, fi, nullptr);
    }
    if (auto nc = newNumCol(b, fi, b.schema->fields[f].id, nullptr)) {
      for (int r = 0; r < b.n && r < 64; r++) (void)nc->cell(r, nullptr);
    }
  }
  for (int r = 0; r < b.n && r < 64 && strs; r++) {
    std::string area;
    (void)b.appendStrings(area, r, **strs, nullptr);
  }
  (void)b.escExcCount();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  names n;
  auto intern = [&n](std::string_view s) { return n(s); };
  auto nameOf = [&n](std::uint32_t id) { return n.name(id); };
  (void)colPayloadAdmitsRaw(in);
  auto seg = unmarshalColPayload(in, *IdentityCodec(), intern);
  if (seg) {
    for (const auto& b : seg->blocks) readBlock(*b);
    for (const auto& g : seg->groups) {
      for (const auto& gb : g.blocks) {
        if (gb.blk) readBlock(*gb.blk);
        for (int r = 0; r < 64; r++) (void)gb.index(r);
      }
    }
    colNative nat;
    nat.seg = *seg;
    nat.nameOf = nameOf;
    nat.indexBlocks();
    // Remnants keyed by ids and by inline names, then the same keyed through
    // a segment dictionary (its names those of the intern table).
    const std::string remnant("\xCA\x01\x00\x00\x00", 5), inlined("\xCA\x01\x02\x00\x00", 5);
    std::string out;
    for (int pass = 0; pass < 2; pass++) {
      for (std::size_t r = 0; r < nat.seg.rows() && r < 64; r++) {
        (void)nat.indexOf(nat.seg.offsetAt(r));
        (void)nat.spliceInto(remnant, static_cast<int>(r));
        (void)nat.spliceInto(inlined, static_cast<int>(r), out);
      }
      nat.dictName = nameOf;
      for (const auto& b : nat.seg.blocks) {
        for (const auto& f : b->schema->fields)
          if (f.id % 2 == 0) nat.localOf.emplace(f.id, f.id + 1);
      }
    }
    (void)hasColdTail(*seg);
    (void)checkView(*seg, intern);
    // Written again, a parsed payload reads back and writes the same bytes.
    const std::string once = marshalColPayload(*seg, nameOf);
    if (!once.empty()) {
      auto again = unmarshalColPayload(once, *IdentityCodec(), intern);
      if (!again) std::abort();
      if (marshalColPayload(*again, nameOf) != once) std::abort();
    }
  }
  // The same bytes as a sidecar column section and as its body.
  if (size >= 10) {
    std::uint32_t used;
    std::memcpy(&used, data + 6, 4);
    (void)readColSection(in, used);
    (void)readColSectionSchemaOnly(in, used);
  }
  (void)unmarshalColSchemaOnly(in, intern);
  // A column copy's body (version 1): every block reader stays inside it,
  // and what the writer makes of it reads back to the same bytes.
  if (auto copy = unmarshalColSegmentFlags(in, *IdentityCodec(), intern, 1, nullptr)) {
    for (const auto& b : copy->blocks) readBlock(*b);
    std::string once;
    if (appendColSegmentAs(once, *copy, nameOf, 1)) {
      auto again = unmarshalColSegmentFlags(once, *IdentityCodec(), intern, 1, nullptr);
      if (!again) std::abort();
      std::string twice;
      if (!appendColSegmentAs(twice, *again, nameOf, 1) || twice != once) std::abort();
    }
  }
  return 0;
}
