// The node writer behind every encoder of the format, exposed to this package's
// other writers (the stream encoder, the direct parser) so that every path stores
// the same bytes for the same tree. Not part of the package's contract.
//
// An Encoder belongs to one call on one thread.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/seal.h"

namespace rovel::wire::internal {

// Whether the name, folded to lower case (ASCII letters only), is in the set; the
// hot-name test of the inline encoders.
bool HotNameIn(const HotNameSet& hot, std::string_view name);

// Whether a unary node is stored as one negated literal: a minus over an
// integer above 0 or over a real with its sign bit clear. The tree decoder
// folds such a node as it reads it, so that a record reads as it is stored.
bool FoldsNegation(ast::UnaryOperator op, const ast::Expr* operand);
// The stored form of a minus over such a real: v with its sign bit set.
inline double WithSignBit(double v) { return std::bit_cast<double>(std::bit_cast<uint64_t>(v) | (uint64_t{1} << 63)); }

class Encoder {
 public:
  // `table` is used only when !inlineKeys.
  Encoder(std::string* out, InternTable* table, bool inlineKeys)
      : out_(out), table_(table), inline_(inlineKeys) {}

  // Writes one value node at `depth` (0 for an attribute's value). False on
  // failure; then error() says why (a too deep value gives a DepthError naming
  // `attr`) and the buffer holds a partial node the caller must cut off.
  bool Value(std::string_view attr, const ast::Expr* value);
  // Writes the sealed node of `value`: the plain node sealed through `sealer`.
  bool SealedValue(std::string_view attr, const ast::Expr* value, const Sealer& sealer);
  // A record key: the uvarint id (interning the name) or the length-prefixed name.
  void Key(std::string_view name);

  const base::Error& error() const { return *err_; }

 private:
  bool node(const ast::Expr* e, int depth);
  bool record(const ast::Rovel* r, int depth);
  void nameOrID(std::string_view name);
  bool fail(base::Error err);

  std::string* out_;
  InternTable* table_;
  bool inline_;
  bool tooDeep_ = false;
  std::optional<base::Error> err_;
};

}  // namespace rovel::wire::internal
