/*
 * Tests names by folding ASCII letters to lower case and comparing them with a fixed list and a
 * prefix; the redacted record is built by running the listing's entries through that test.
 */
#include "rovel/private_attrs.h"

#include <array>
#include <vector>

#include "rovel/record.h"

namespace rovel {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

constexpr std::array<std::string_view, 6> kPrivateNames = {
    "capability", "childclaimids", "claimid", "claimidlist", "claimids", "transferkey",
};

}  // namespace

bool IsPrivateAttributeV1(std::string_view name) {
  // Every member has 7 to 13 letters and starts with c or t.
  if (name.size() < 7 || name.size() > 13) return false;
  char first = Lower(name[0]);
  if (first != 'c' && first != 't') return false;
  // The length check above caps the name at 13 bytes, so the loop cannot overrun the buffer. A
  // longer name in the list needs a larger bound there and here.
  char buf[13];
  for (size_t i = 0; i < name.size(); i++) buf[i] = Lower(name[i]);
  std::string_view lower(buf, name.size());
  for (std::string_view n : kPrivateNames) {
    if (n == lower) return true;
  }
  return false;
}

bool IsPrivateAttributeV2(std::string_view name) {
  if (name.size() < kPrivateAttributePrefix.size()) return false;
  // Only the name's side is folded, so the prefix constant must itself stay in lower case.
  for (size_t i = 0; i < kPrivateAttributePrefix.size(); i++) {
    if (Lower(name[i]) != kPrivateAttributePrefix[i]) return false;
  }
  return true;
}

bool IsPrivateAttribute(std::string_view name) {
  return IsPrivateAttributeV1(name) || IsPrivateAttributeV2(name);
}

std::shared_ptr<const Rovel> Redacted(const std::shared_ptr<const Rovel>& r) {
  if (!r) return r;
  ast::RovelPtr listing = r->attrs();
  if (!listing) return r;
  std::vector<ast::AssignmentPtr> kept;
  kept.reserve(listing->Attributes.size());
  for (const auto& a : listing->Attributes) {
    if (!IsPrivateAttribute(a->Name)) kept.push_back(a);
  }
  return Rovel::adopt(std::make_shared<const ast::Rovel>(std::move(kept)));
}

}  // namespace rovel
