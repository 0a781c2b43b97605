// The decoder state behind every decoding entry point, with its checked primitive
// reads, exposed to this package's other readers (rendering, transcoding) so they
// refuse malformed input with the same errors. Not part of the package's contract.
//
// A Decoder belongs to one call on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/seal.h"

namespace rovel::wire::internal {

// The flags byte after checking length, magic and version.
[[nodiscard]] base::Result<uint8_t> HeaderFlags(std::string_view b);

struct Decoder {
  std::string_view b;
  size_t pos = 0;
  const Resolver* resolve = nullptr;
  bool inlineKeys = false;
  const Sealer* sealer = nullptr;
  bool undefSealed = false;
  bool old = false;
  uint8_t sealNest = 0;  // 1 in a decoder over a sealed value's plaintext
  // List slots reserved so far. Each claimed count is checked against the bytes
  // left, but nested lists each claim them all at once; reserving no more slots in
  // total than the input has bytes keeps hostile input to memory in proportion to
  // its size, while real input (every element a byte or more) still reserves once.
  uint64_t reserved = 0;

  // A record body (after the header, or after a TagRecord tag) at depth d; the
  // outer record (outer true) skips the depth test.
  [[nodiscard]] base::Result<ast::RovelPtr> AdBody(int depth, bool outer);
  [[nodiscard]] base::Result<ast::ExprPtr> Node(int depth);

  [[nodiscard]] base::Result<uint8_t> Byte();
  [[nodiscard]] base::Result<uint64_t> Uvarint();
  [[nodiscard]] base::Result<int64_t> Varint();
  [[nodiscard]] base::Result<double> Real();
  [[nodiscard]] base::Result<std::string_view> StringBytes();
  // A count that cannot exceed the bytes left.
  [[nodiscard]] base::Result<uint64_t> Count();
  // How many of `n` claimed elements to reserve room for now.
  size_t ReserveFor(uint64_t n);
  [[nodiscard]] base::Result<std::string> Key();
  [[nodiscard]] base::Result<std::string_view> ResolveID(uint64_t id, std::string_view what);
  // The two parts of a sealed node opened: the plaintext, or nullopt when the value
  // reads as undefined. The caller wipes the plaintext.
  [[nodiscard]] base::Result<std::optional<std::string>> OpenSealed();
  // Reads a plaintext as one node at `depth`, falling back to the inline form in
  // an interned-names record; *inlineForm tells which reading succeeded.
  [[nodiscard]] base::Result<ast::ExprPtr> ReadSealedPlain(std::string_view plain, int depth,
                                                           bool* inlineForm);
};

}  // namespace rovel::wire::internal
