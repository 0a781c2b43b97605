// Feeds arbitrary text to old-text ingestion and checks its fast encoder
// against parsing the whole text and encoding the tree. Either may refuse;
// when both accept, the records must read back the same, else the run aborts.
// Where the fast encoder alone answers for a store with inline names (what a
// server's insert batches take instead of parsing), the parser must accept
// the text and its tree must encode to the very same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/old_text.h"
#include "rovel/collections/store/old_text_encoder.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/text.h"

namespace {

std::string render(const rovel::ast::Rovel& r) {
  std::string out = "[ ";
  for (const auto& a : r.Attributes) out += a->Name + " = " + rovel::unparseExprString(a->Value.get()) + "; ";
  return out + "]";
}

// A small in-memory store; inlineNames: names kept inline, as on disk.
std::unique_ptr<rovel::collections::Collection> newStore(bool inlineNames) {
  rovel::collections::Options o;
  o.Shards = 1;
  o.SegmentSize = 1 << 20;
  auto c = rovel::collections::Collection::New(std::move(o));
  if (!c) std::abort();
  if (inlineNames) (*c)->setInlineForOpen(true);
  return std::move(*c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovel::collections;
  if (size > 16 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = newStore(false);
  Collection& store = *c;

  Collection::oldEncoderHold hold;
  auto enc = store.newOldEncoder(hold);
  oldNameHashes hashes;
  std::string scratch, fast;
  const bool fastOK = static_cast<bool>(store.encodeOld(text, enc, hashes, scratch, fast));

  std::string full;
  bool fullOK = false;
  if (auto tree = rovel::parser::ParseOldRovel(text); tree && rovel::wire::CheckDepth(tree->get())) {
    fullOK = static_cast<bool>(store.encodeAdInto(full, tree->get()));
  }
  {
    auto ic = newStore(true);
    Collection& inl = *ic;
    std::string only;
    if (OldTextEncoder(inl).Encode(text, only)) {
      std::string tree;
      auto parsed = rovel::parser::ParseOldRovel(text);
      if (!parsed || !rovel::wire::CheckDepth(parsed->get()) || !inl.encodeAdInto(tree, parsed->get())) {
        std::fprintf(stderr, "the fast encoder answers where the parser refuses\n");
        std::abort();
      }
      if (tree != only) {
        std::fprintf(stderr, "the fast encoder's bytes differ from the tree's\n");
        std::abort();
      }
    }
  }
  if (!fastOK || !fullOK) return 0;
  auto a = store.decodeWire(fast);
  auto b = store.decodeWire(full);
  if (!a || !b) {
    std::fprintf(stderr, "stored record does not decode: fast %d full %d\n", a ? 1 : 0, b ? 1 : 0);
    std::abort();
  }
  const std::string ra = render(**a), rb = render(**b);
  if (ra != rb) {
    std::fprintf(stderr, "fast path:   %s\nfull parser: %s\n", ra.c_str(), rb.c_str());
    std::abort();
  }
  // Written through the batch entry, the record reads back as encoded.
  if (!store.UpdateOld({OldAdUpdate{"k", std::string(text)}})) std::abort();
  auto got = store.Get("k");
  if (!got || render(**got) != ra) std::abort();
  return 0;
}
