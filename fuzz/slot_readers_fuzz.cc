// Fitted rows from hostile bytes: the splitter, the keyed decoder and the
// slot readers stay inside the row under a schema the input picks; and a
// record the decoder yields, fitted again, decodes to the same attributes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "rovel/collections/columnar/ad_schema.h"
#include "rovel/collections/columnar/col_build.h"
#include "rovel/collections/columnar/num_col.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/internal/cursor.h"

using namespace rovel::collections;

namespace {

using kv = std::tuple<std::uint32_t, std::string, bool>;

std::vector<kv> decode(const adSchema& s, std::string_view row, bool* ok) {
  std::vector<kv> out;
  *ok = forEachKeyed(s, row, [&](std::uint32_t id, std::string_view node, bool tail) {
    out.emplace_back(id, std::string(node), tail);
    return out.size() < 256;
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte: field count (low 4 bits); then one byte per field.
  const std::size_t nf = data[0] & 15;
  if (size < 1 + nf) return 0;
  std::vector<adField> fields;
  static constexpr std::uint8_t kWidths[] = {1, 2, 4, 6, 8};
  for (std::size_t i = 0; i < nf; i++) {
    const std::uint8_t b = data[1 + i];
    adField f;
    f.id = static_cast<std::uint32_t>(i * 3 + 1);
    f.kind = static_cast<std::uint8_t>(1 + b % 4);
    f.width = f.kind == kFieldInt ? kWidths[(b >> 2) % 5] : f.kind == kFieldReal ? 8 : 0;
    f.isUnsigned = f.kind == kFieldInt && ((b >> 5) & 1);
    fields.push_back(f);
  }
  const adSchema s = (data[0] & 16) ? layoutSchema(fields) : layoutStoredSchema(fields);
  const std::string_view row(reinterpret_cast<const char*>(data) + 1 + nf, size - 1 - nf);

  (void)splitRecord(s, row);
  bool ok = false;
  const std::vector<kv> got = decode(s, row, &ok);
  if (row.size() >= std::size_t{s.escBytes} + s.fixedLen) {
    const char* fixed = row.data() + s.escBytes;
    for (const adField& f : s.fields) {
      if (f.kind == kFieldInt || f.kind == kFieldReal) (void)readIntLE(fixed + f.off, f.width, f.isUnsigned);
    }
  }
  if (!ok || got.size() >= 256) return 0;

  // The decoded attributes as an interned record, fitted again: the same
  // attributes come back (a field's value in its slot, the rest in order).
  std::string rec = "\xCA\x01";
  rec.push_back('\0');
  rec.push_back('\0');
  rovel::wire::internal::AppendUvarint(rec, got.size());
  for (const auto& [id, node, tail] : got) {
    rovel::wire::internal::AppendUvarint(rec, id);
    rec += node;
  }
  std::string again;
  if (!encodeExceptLocal(s, rec, nullptr, nullptr, again)) return 0;
  bool ok2 = false;
  const std::vector<kv> back = decode(s, again, &ok2);
  if (!ok2) std::abort();
  // The multiset of (id, node) pairs is kept; which side (slot or tail) a
  // value lands on may change when a tail held a value that fits a slot.
  // Literals compare by value: a stored node may spell its length or value
  // in a longer varint than the encoder writes.
  auto canon = [](const std::string& node) {
    auto lit = rovel::wire::LiteralValue(node);
    if (!lit) return "n" + node;
    std::string c(1, static_cast<char>(lit->Kind));
    c += std::to_string(lit->Int) + "/" + std::to_string(lit->Bool) + "/";
    c.append(reinterpret_cast<const char*>(&lit->Real), sizeof lit->Real);
    return c + lit->Str;
  };
  auto key = [&canon](std::vector<kv> v) {
    std::vector<std::pair<std::uint32_t, std::string>> k;
    for (auto& [id, node, tail] : v) k.emplace_back(id, canon(node));
    std::sort(k.begin(), k.end());
    return k;
  };
  // A field written twice keeps only its first value in the slot; others go
  // to the tail, so every pair survives.
  if (key(got) != key(back)) std::abort();

  // The re-fitted row as a one-row block: every numeric cell reads.
  auto sp = std::make_shared<const adSchema>(s);
  blockRef b = encodeColumnarBlock(sp, {again}, resolveColLayout(*sp, {}), nullptr, IdentityCodec());
  if (b) {
    for (std::size_t f = 0; f < s.fields.size(); f++) {
      if (auto nc = newNumCol(*b, static_cast<int>(f), s.fields[f].id, nullptr)) (void)nc->cell(0, nullptr);
      (void)fieldIntAt(*b, static_cast<int>(f), 0, nullptr);
    }
  }
  return 0;
}
