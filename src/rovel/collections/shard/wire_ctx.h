// How readers of stored records decode them: the full reader (the store
// itself, which opens sealed values with its data key) and the keyless reader
// (redacted reads, which never see a sealed value). Both are read-only and
// safe from any number of threads.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "rovel/ast/ast.h"

namespace rovel::collections {

class Collection;
class SegDictHandle;

class wireCtx {
 public:
  virtual ~wireCtx() = default;
  // One encoded node to an expression; with a dictionary (may be null), ids
  // resolved through it.
  [[nodiscard]] virtual base::Result<ast::ExprPtr> decodeNode(std::string_view node) const = 0;
  [[nodiscard]] virtual base::Result<ast::ExprPtr> decodeNodeDict(const SegDictHandle* dict,
                                                                  std::string_view node) const = 0;
  // An encoded record to a record tree; with a dictionary (may be null).
  [[nodiscard]] virtual base::Result<ast::RovelPtr> decodeWire(std::string_view rec) const = 0;
  [[nodiscard]] virtual base::Result<ast::RovelPtr> decodeWireDict(const SegDictHandle* dict,
                                                                   std::string_view rec) const = 0;
  // The encoded node of one attribute (any letter case), or none.
  virtual std::optional<std::string_view> wireLookup(std::string_view rec,
                                                     std::string_view name) const = 0;
  // The store a keyless reader reads for; null for the full reader.
  virtual const Collection* keylessOf() const { return nullptr; }
};

// The keyless reader of a store: sealed nodes and, on a store that seals
// values, every attribute the store seals read as the undefined literal.
class keylessCtx final : public wireCtx {
 public:
  explicit keylessCtx(const Collection* c) : c(c) {}
  [[nodiscard]] base::Result<ast::ExprPtr> decodeNode(std::string_view node) const override;
  [[nodiscard]] base::Result<ast::ExprPtr> decodeNodeDict(const SegDictHandle* dict,
                                                          std::string_view node) const override;
  [[nodiscard]] base::Result<ast::RovelPtr> decodeWire(std::string_view rec) const override;
  [[nodiscard]] base::Result<ast::RovelPtr> decodeWireDict(const SegDictHandle* dict,
                                                           std::string_view rec) const override;
  std::optional<std::string_view> wireLookup(std::string_view rec,
                                             std::string_view name) const override;
  const Collection* keylessOf() const override { return c; }

  const Collection* c;
};

// The one-byte undefined literal node handed out in place of a value a keyless
// reader must not see.
std::string_view undefinedNode();

}  // namespace rovel::collections
