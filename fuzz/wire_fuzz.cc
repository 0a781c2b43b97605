// Feeds arbitrary bytes to the decoders and accessors of encoded records. Anything
// may be refused; nothing may crash, hang, leak or read out of bounds; every
// refusal is a malformation; and a record that decodes must encode and decode again
// to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/render.h"
#include "rovel/collections/wire/seal.h"
#include "rovel/collections/wire/transcode.h"

namespace {

using namespace rovel::wire;

// Opens any sealed node whose first part is "k", so plaintext paths are reached.
class TestSealer : public Sealer {
 public:
  base::Result<std::string> Open(std::string_view a, std::string_view b) const override {
    if (a != "k") return std::unexpected(base::Error::New("fuzz: not opened"));
    return std::string(b);
  }
  base::Result<SealedParts> Seal(std::string_view p) const override {
    return SealedParts{"k", std::string(p)};
  }
};

// A table of 16 names, one of them private, shared by every run.
const InternTable& Table() {
  static const struct Holder {
    InternTable t{[](std::string_view n) { return n == "n7"; }};
    Holder() {
      for (int i = 0; i < 16; ++i) t.Intern("n" + std::to_string(i));
    }
  } holder;
  return holder.t;
}

void Check(const base::Status& s) {
  if (!s.has_value()) std::abort();
}

template <typename T>
void MustBeMalformed(const base::Result<T>& r) {
  if (!r.has_value() && !base::Is(r.error(), ErrMalformed)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view b(reinterpret_cast<const char*>(data), size);
  const InternTable& t = Table();
  TestSealer sealer;

  auto d = Decode(b, &t);
  MustBeMalformed(d);
  if (d) {
    // The inline form is self-contained; once written (negated literals folded),
    // decoding and writing it again must give the same bytes.
    std::string again;
    Check(EncodeInline(again, d->get()));
    auto back = DecodeInline(again);
    if (!back) std::abort();
    std::string twice;
    Check(EncodeInline(twice, back->get()));
    if (twice != again) std::abort();
  }
  // Rendering refuses exactly as a reader would: with a malformation.
  {
    std::string text;
    auto rendered = AppendNodeTextInlineOldEnc(text, b, &sealer, false);
    if (!rendered.has_value() && !base::Is(rendered.error(), ErrMalformed)) std::abort();
  }
  // An inline record that transcodes to interned names comes back readable, and
  // a second round trip changes nothing: the table keeps one spelling per name
  // regardless of letter case, so only the first trip may respell names.
  {
    InternTable names;
    std::string interned;
    if (AppendInternedFromInline(interned, b, names, nullptr)) {
      std::string back;
      if (!AppendInlineFromInternedUnopened(back, interned, &names.resolve())) std::abort();
      if (DecodeInline(b).has_value() != DecodeInline(back).has_value()) std::abort();
      std::string interned2, back2;
      if (!AppendInternedFromInline(interned2, back, names, nullptr)) std::abort();
      if (interned2 != interned) std::abort();
      if (!AppendInlineFromInternedUnopened(back2, interned2, &names.resolve())) std::abort();
      if (back2 != back) std::abort();
    }
  }
  MustBeMalformed(DecodeInlineEnc(b, &sealer));
  MustBeMalformed(DecodeInlineRedact(b));
  MustBeMalformed(DecodeResolveEnc(b, &t.resolve(), &sealer));
  MustBeMalformed(DecodeResolveEncRedact(b, &t.resolve(), nullptr));
  MustBeMalformed(DecodeNode(b, &t));
  MustBeMalformed(DecodeNodeInlineEnc(b, &sealer));

  Ad ad(b);
  (void)ad.Interned();
  (void)ad.HotClosureComplete();
  (void)ad.AttrCount();
  (void)ad.SplitBody();
  (void)ad.Lookup(3);
  (void)ad.LookupByName("n3");
  // The prepared-name lookup finds exactly what LookupByName finds.
  for (const char* name : {"n3", "A", "ab"}) {
    NameLookup look;
    look.Reset(b);
    std::string_view node;
    const bool found = look.Find(NameLookup::Key::Of(name), &node) == NameLookup::Status::kFound;
    const auto want = ad.LookupByName(name);
    if (found != want.has_value() || (found && node != *want)) __builtin_trap();
    std::optional<ScalarView> v;
    look.Reset(b);
    (void)look.FindScalar(NameLookup::Key::Of(name), &v);
  }
  // So does one lookup kept from input to input, as a scan keeps it from record to
  // record, for several names in one pass.
  {
    static NameLookup kept;
    static const std::vector<NameLookup::Key> keys = [] {
      std::vector<NameLookup::Key> k;
      for (const char* n : {"n3", "A", "ab", "a", "AB", "n1", ""}) k.push_back(NameLookup::Key::Of(n));
      return k;
    }();
    NameLookup::Status st[8];
    std::string_view nodes[8];
    kept.Reset(b);
    kept.FindAll(keys.data(), keys.size(), st, nodes);
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto want = ad.LookupByName(keys[i].lower);
      const bool found = st[i] == NameLookup::Status::kFound;
      if (found != want.has_value() || (found && nodes[i] != *want)) __builtin_trap();
    }
  }
  auto onNode = [](std::string_view node) {
    (void)NodeLen(node);
    (void)NodeLenKeyed(node, true);
    (void)LiteralValue(node);
    (void)IsLiteralNode(node);
    (void)ScalarListElems(node, [](std::string_view e) { return ElemKind(e) != 255; });
    (void)RecordMemberID(node, 1);
    (void)RecordMemberName(node, "n1");
    (void)ClassifyNode(node);
  };
  ad.ForEach([&](uint32_t, std::string_view n) { return onNode(n), true; });
  ad.ForEachNamedRedact(&t, [&](std::string_view, std::string_view n) { return onNode(n), true; });
  ad.ForEachRaw([](uint32_t, std::string, std::string_view) { return true; });
  ad.ForEachHot([&](uint32_t, std::string_view n) { return onNode(n), true; });
  std::vector<uint32_t> buf;
  ad.ForEachHotBuf(buf, [](uint32_t, std::string_view) { return true; });
  ad.ForEachHotInlineBuf(buf, [](uint32_t, std::string_view, std::string_view) { return true; });
  onNode(b);
  (void)NumberValue(b);
  (void)nodeFits(b, false);
  (void)OpenEncryptedNode(b, &sealer);
  return 0;
}
