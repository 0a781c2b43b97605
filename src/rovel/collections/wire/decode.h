// Decoding: an encoded record back into a syntax-tree record, or one encoded node
// back into an expression. Decoding trusts nothing in its input: every length and
// count is checked against the bytes left before anything is read or reserved,
// every id is resolved or refused, nesting is bounded (also in recursion), and the
// first problem ends the call with an error that passes base::Is for ErrMalformed.
// The tree built shares no bytes with the input.
//
// Decoders keep all their state in the call and may run on any number of threads
// at once; a Sealer passed to concurrent decoders is called from all of them.
// Plaintexts of sealed values live only inside the call and are wiped after use.
#pragma once

#include <string_view>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::wire {

class Sealer;

// The resolver of a table (its ready-made Name callback), or null for no table.
const Resolver* tableResolver(const InternTable* table);
// The resolver that knows no names.
std::pair<std::string_view, bool> refuseIDs(uint32_t id);

// Either key form; an interned-names record needs `table`.
[[nodiscard]] base::Result<ast::RovelPtr> Decode(std::string_view b, const InternTable* table);
[[nodiscard]] base::Result<ast::RovelPtr> DecodeInline(std::string_view b);
// Inline-names records only, opening sealed values through `sealer`.
[[nodiscard]] base::Result<ast::RovelPtr> DecodeInlineEnc(std::string_view b, const Sealer* sealer);
// As DecodeInlineEnc without a Sealer: sealed values read as undefined.
[[nodiscard]] base::Result<ast::RovelPtr> DecodeInlineRedact(std::string_view b);
// Interned-names records only, names through `resolve` (required, may be null to
// be refused), sealed values through `sealer`.
[[nodiscard]] base::Result<ast::RovelPtr> DecodeResolveEnc(std::string_view b, const Resolver* resolve,
                                                           const Sealer* sealer);
// As DecodeResolveEnc; a sealed value that does not open reads as undefined.
[[nodiscard]] base::Result<ast::RovelPtr> DecodeResolveEncRedact(std::string_view b,
                                                                 const Resolver* resolve,
                                                                 const Sealer* sealer);

// One node at depth 0; bytes after it are not read.
[[nodiscard]] base::Result<ast::ExprPtr> DecodeNode(std::string_view node, const InternTable* table);
[[nodiscard]] base::Result<ast::ExprPtr> DecodeNodeResolve(std::string_view node,
                                                           const Resolver* resolve);
[[nodiscard]] base::Result<ast::ExprPtr> DecodeNodeResolveEnc(std::string_view node,
                                                              const Resolver* resolve,
                                                              const Sealer* sealer);
[[nodiscard]] base::Result<ast::ExprPtr> DecodeNodeInline(std::string_view node);
[[nodiscard]] base::Result<ast::ExprPtr> DecodeNodeInlineEnc(std::string_view node,
                                                             const Sealer* sealer);

}  // namespace rovel::wire
