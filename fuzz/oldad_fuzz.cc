// Feeds arbitrary bracketed record text to the old-syntax exactness check.
// A record the check passes must, once written in the old line syntax, read
// back as a record with the same attributes and values; a writer that
// refuses it is fine, anything else aborts the run. Trees are not compared:
// the writer may spell a value differently (it writes a negated integer 0 as
// 0).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "oldad/oldad.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "rovel/value.h"

namespace {

// Values compared as values: nested records attribute by attribute, lists
// element by element (to a bounded depth), the rest by their text.
bool sameValue(const rovel::Value& a, const rovel::Value& b, int depth) {
  if (depth > 16) return true;
  if (a.IsRovel() && b.IsRovel()) {
    const rovel::Rovel* x = a.rovel();
    const rovel::Rovel* y = b.rovel();
    if (x->GetAttributes() != y->GetAttributes()) return false;
    for (const auto& n : x->GetAttributes()) {
      if (!sameValue(x->EvaluateAttr(n), y->EvaluateAttr(n), depth + 1)) return false;
    }
    return true;
  }
  if (a.IsList() && b.IsList()) {
    auto x = a.ListValue();
    auto y = b.ListValue();
    if (!x || !y || x->size() != y->size()) return static_cast<bool>(x) == static_cast<bool>(y);
    for (std::size_t i = 0; i < x->size(); i++) {
      if (!sameValue((*x)[i], (*y)[i], depth + 1)) return false;
    }
    return true;
  }
  return a.String() == b.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rec = rovel::Parse(text);
  if (!rec || !*rec) return 0;
  (void)oldad::CheckNames(rec->get(), false);
  if (!oldad::Check(rec->get(), false)) return 0;
  auto old = rovel::MarshalOld(**rec);
  if (!old) return 0;
  auto back = rovel::ParseOld(*old);
  if (!back || !*back) {
    std::fprintf(stderr, "checked record does not read back:\n%s\n", old->c_str());
    std::abort();
  }
  // Private attributes are neither checked nor written.
  std::vector<std::string> names;
  for (const auto& name : (*rec)->GetAttributes()) {
    if (!rovel::IsPrivateAttribute(name)) names.push_back(name);
  }
  bool same = (*back)->GetAttributes() == names;
  // Values are compared only where the trees differ, and only for short
  // records: evaluation of a crafted record can take exponential time.
  if (same && (*back)->String() == (*rec)->String()) return 0;
  if (same && size > 200) return 0;
  if (same) {
    for (const auto& name : names) {
      if (!sameValue((*rec)->EvaluateAttr(name), (*back)->EvaluateAttr(name), 0)) same = false;
    }
  }
  if (!same) {
    std::fprintf(stderr, "checked record reads back changed:\n%s\n%s\n", (*rec)->String().c_str(),
                 (*back)->String().c_str());
    std::abort();
  }
  return 0;
}
