// The node writer behind every encoder of the format, exposed to this package's
// other writers (the stream encoder, the direct parser) so that every path stores
// the same bytes for the same tree. Not part of the package's contract.
//
// An Encoder belongs to one call on one thread.
#pragma once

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
