// Helpers shared by this package's tests: hex texts and trees from source text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/wire/seal.h"
#include "rovel/parser/parser.h"

namespace rovel::wire::testing {

inline std::string Hex(std::string_view b) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(' ');
    const auto c = static_cast<unsigned char>(b[i]);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// "CA 01 02" -> bytes; blanks are ignored.
inline std::string Unhex(std::string_view h) {
  std::string out;
  int nib = -1;
  for (char ch : h) {
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else continue;
    if (nib < 0) {
      nib = v;
    } else {
      out.push_back(static_cast<char>(nib * 16 + v));
      nib = -1;
    }
  }
  return out;
}

inline ast::RovelPtr MustRecord(std::string_view text) {
  auto r = parser::ParseRovel(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : std::make_shared<const ast::Rovel>();
}

inline ast::ExprPtr MustExpr(std::string_view text) {
  auto r = parser::ParseExpr(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : ast::Undefined();
}

// A record holding one attribute `name` = e.
inline ast::RovelPtr One(std::string name, ast::ExprPtr e) {
  std::vector<ast::AssignmentPtr> attrs;
  attrs.push_back(std::make_shared<const ast::AttributeAssignment>(std::move(name), std::move(e)));
  return std::make_shared<const ast::Rovel>(std::move(attrs));
}

// A sealer that xors the plaintext with 0x5A under the key text "k": enough to tell
// sealed bytes from clear ones. With failSeal set, sealing fails.
class XorSealer : public Sealer {
 public:
  base::Result<std::string> Open(std::string_view a, std::string_view b) const override {
    if (a != "k") return std::unexpected(base::Error::New("wrong key"));
    std::string p(b);
    for (char& c : p) c = static_cast<char>(c ^ 0x5A);
    return p;
  }
  base::Result<SealedParts> Seal(std::string_view p) const override {
    if (failSeal) return std::unexpected(base::Error::New("sealer broke"));
    SealedParts s{"k", std::string(p)};
    for (char& c : s.b) c = static_cast<char>(c ^ 0x5A);
    return s;
  }
  bool failSeal = false;
};

}  // namespace rovel::wire::testing
