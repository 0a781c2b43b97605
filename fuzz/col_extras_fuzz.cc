// The optional parts of a columnar payload from hostile bytes: computed
// columns ("CCOL" and the "COMP" trailer), held sections and their bitmaps,
// and remnant dictionaries with the expansion of remnants. Every reader
// stays inside its bytes; what a reader accepts the writer writes back to
// the same bytes; a rewritten remnant always expands back to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rovel/collections/columnar/col_build.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/computed.h"
#include "rovel/collections/columnar/held.h"
#include "rovel/collections/columnar/rem_dict.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/internal/cursor.h"

using namespace rovel::collections;

namespace {

std::string node(std::uint8_t tag, std::string_view rest = {}) { return std::string(1, static_cast<char>(tag)) + std::string(rest); }

std::string rec(const std::vector<std::pair<std::uint32_t, std::string>>& a) {
  std::string s = "\xCA\x01";
  s.push_back('\0');
  s.push_back('\0');
  rovel::wire::internal::AppendUvarint(s, a.size());
  for (const auto& [id, n] : a) {
    rovel::wire::internal::AppendUvarint(s, id);
    s += n;
  }
  return s;
}

// Two blocks of 8 and 3 rows over a schema of a boolean, an integer, a real
// and a string field with a dictionary (two values over 8 rows).
std::vector<blockRef> makeBlocks() {
  std::vector<adField> fs(4);
  const std::uint8_t kinds[] = {kFieldBool, kFieldInt, kFieldReal, kFieldString};
  for (std::uint32_t i = 0; i < 4; i++) {
    fs[i].id = i + 1;
    fs[i].kind = kinds[i];
    fs[i].width = kinds[i] == kFieldInt || kinds[i] == kFieldReal ? 8 : 0;
  }
  auto s = std::make_shared<const adSchema>(layoutStoredSchema(fs));
  const colLayout l = resolveColLayout(*s, {1});
  std::vector<blockRef> out;
  for (int n : {8, 3}) {
    std::vector<std::string> rows;
    for (int r = 0; r < n; r++) {
      std::string row;
      const std::string str = node(rovel::wire::TagString, r % 2 ? "\x01x" : "\x01y");
      (void)encodeExceptLocal(*s, rec({{1, node(rovel::wire::TagTrue)}, {2, node(rovel::wire::TagInt, "\x02")}, {4, str}}),
                              nullptr, nullptr, row);
      rows.push_back(row);
    }
    out.push_back(encodeColumnarBlock(s, rows, l, nullptr, IdentityCodec()));
  }
  return out;
}

void readComputed(const columnarBlock& b) {
  for (int f = 0; f < 4; f++) {
    (void)valueEscapeFree(b, f);
    (void)valueZone(b, f);
    for (int r = -1; r <= b.n; r++) {
      (void)valueEscaped(b, r, f);
      (void)computedNode(b, r, f, nullptr);
      (void)computedValue(b, r, f, nullptr);
    }
  }
}

// Splits the input into pieces at 0xF0 0xF0.
std::vector<std::string> pieces(std::string_view in) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (out.size() < 64) {
    const std::size_t e = in.find("\xF0\xF0", at);
    out.emplace_back(in.substr(at, e == std::string_view::npos ? std::string_view::npos : e - at));
    if (e == std::string_view::npos) break;
    at = e + 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {  // one block's computed columns
      std::vector<blockRef> blocks = makeBlocks();
      if (auto cols = parseComputedCols(in, *blocks[0])) {
        for (const auto& c : *cols) {
          for (int r = -1; r <= 8; r++) (void)c.misfitNode(r);
        }
        // Written again, the columns read back and write the same bytes.
        const std::string once = encodeComputedCols(*cols, blocks[0]->n);
        auto again = parseComputedCols(once, *blocks[0]);
        if (!again || encodeComputedCols(*again, blocks[0]->n) != once) std::abort();
        attachComputedCols(*blocks[0], std::string(in));
        readComputed(*blocks[0]);
      }
      break;
    }
    case 1: {  // the trailer over two blocks
      std::vector<blockRef> blocks = makeBlocks();
      const std::string keep(in);
      if (auto used = readComputedTrailerPrefix(keep, blocks)) {
        for (const auto& b : blocks) readComputed(*b);
        std::string again;
        if (anyComputed(blocks)) {
          appendComputedTrailer(again, blocks);
          if (again != keep.substr(0, *used)) std::abort();
        }
      }
      break;
    }
    case 2: {  // held sections and bitmaps
      const std::uint64_t rows = in.empty() ? 0 : static_cast<std::uint8_t>(in[0]) * 300;
      (void)heldRunsBounded(in);
      (void)heldBitmapView(in, rows);
      if (auto s = parseHeldSection(in, rows)) {
        (void)s->size();
        auto bytes = marshalHeldSection(s->ords, s->bms);
        if (!bytes) std::abort();
        auto back = parseHeldSection(*bytes, rows);
        if (!back || back->ords != s->ords) std::abort();
      }
      colSegment seg;
      seg.blocks = makeBlocks();
      readHeldSection(in, seg);
      if (seg.heldBitmaps && seg.heldSec != in) std::abort();
      break;
    }
    default: {  // remnant dictionaries
      std::vector<std::string> rems = pieces(in);
      const std::string region = rems.back();
      std::string dst;
      for (std::uint32_t n : {0u, 1u, 3u, 200u}) {
        for (const auto& r : rems) (void)expandRemnantWith(r, region, n, nullptr, dst);
      }
      const std::vector<std::string> before = rems;
      const std::vector<std::string> entries = buildRemnantDict(rems);
      const std::string built = remnantDictRegion(entries);
      for (std::size_t i = 0; i < rems.size(); i++) {
        auto e = expandRemnantWith(rems[i], built, static_cast<std::uint32_t>(entries.size()), nullptr, dst);
        if (rems[i] == before[i]) continue;
        if (!e || e->first != before[i]) std::abort();
      }
      break;
    }
  }
  return 0;
}
