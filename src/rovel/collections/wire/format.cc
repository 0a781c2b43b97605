/*
 * Holds the tables and out-of-line functions behind the format's shared vocabulary. The operator
 * and class tables are indexed by the numbers stored in encoded records, so an entry's position is
 * part of the format. The error builders put a fixed message before the detail and attach the
 * matching sentinel as a cause, which is what base::Is finds. The name hash and the long varint
 * reader work directly on bytes and keep no state.
 */
#include "rovel/collections/wire/format.h"

#include <array>
#include <bit>

#include "base/format.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/ast/ast.h"

namespace rovel::wire {

namespace {

// The position is the stored operator byte, e.g. ">>>" is 16 and "isnt" is 20. Reordering would
// change the meaning of existing records, and the asserts below compare only the counts.
constexpr std::array<std::string_view, kBinaryOpCount> kBinaryOps = {
    "+", "-", "*", "/", "%", "<", ">", "<=", ">=", "==", "!=",
    "&", "|", "^", "<<", ">>", ">>>", "&&", "||", "is", "isnt",
};
// "-" and "+" must stay at 0 and 1 to agree with kUnaryMinusID and kUnaryPlusID.
constexpr std::array<std::string_view, kUnaryOpCount> kUnaryOps = {"-", "+", "!", "~"};

// The tables must agree with the tree's operator order, which is also fixed.
static_assert(kBinaryOpCount == ast::kBinaryOperatorCount);
static_assert(kUnaryOpCount == ast::kUnaryOperatorCount);

// Indexed by tag; TagFalse and TagTrue share Bool. If kTagCount grew without a new entry here, the
// array would still compile and class the new tag as Invalid, the zero value.
constexpr std::array<NodeClass, kTagCount> kTagClass = {
    NodeClass::Undefined, NodeClass::Error,  NodeClass::Bool,   NodeClass::Bool,
    NodeClass::Int,       NodeClass::Real,   NodeClass::String, NodeClass::Expr,
    NodeClass::Expr,      NodeClass::Expr,   NodeClass::List,   NodeClass::Rovel,
    NodeClass::Expr,      NodeClass::Expr,   NodeClass::Expr,   NodeClass::Expr,
    NodeClass::Expr,      NodeClass::Expr,   NodeClass::Expr,   NodeClass::Expr,
    NodeClass::Expr,      NodeClass::Expr,   NodeClass::Expr,   NodeClass::Encrypted,
};

}  // namespace

std::string_view BinaryOpText(int index) {
  if (index < 0 || index >= kBinaryOpCount) return {};
  return kBinaryOps[static_cast<size_t>(index)];
}

std::string_view UnaryOpText(int index) {
  if (index < 0 || index >= kUnaryOpCount) return {};
  return kUnaryOps[static_cast<size_t>(index)];
}

int BinaryOpID(std::string_view text) {
  for (int i = 0; i < kBinaryOpCount; ++i) {
    // Whole texts are compared, so ">>" gives 15 and isn't mistaken for a prefix of ">>>".
    if (kBinaryOps[static_cast<size_t>(i)] == text) return i;
  }
  return -1;
}

int UnaryOpID(std::string_view text) {
  for (int i = 0; i < kUnaryOpCount; ++i) {
    if (kUnaryOps[static_cast<size_t>(i)] == text) return i;
  }
  return -1;
}

std::string_view String(NodeClass c) {
  switch (c) {
    case NodeClass::Undefined: return "undefined";
    case NodeClass::Error: return "error";
    case NodeClass::Bool: return "bool";
    case NodeClass::Int: return "int";
    case NodeClass::Real: return "real";
    case NodeClass::String: return "string";
    case NodeClass::List: return "list";
    case NodeClass::Rovel: return "rovel";
    case NodeClass::Encrypted: return "encrypted";
    case NodeClass::Expr: return "expr";
    case NodeClass::Invalid: break;
  }
  return "invalid";
}

NodeClass ClassifyNode(std::string_view node) {
  if (node.empty()) return NodeClass::Invalid;
  // The unsigned cast matters where char is signed: a byte of 0x80 or more would turn negative and
  // slip under the range check. Only this byte is examined, so a class says nothing about whether
  // the rest of the node is well formed.
  const auto tag = static_cast<uint8_t>(node[0]);
  if (tag >= kTagCount) return NodeClass::Invalid;
  return kTagClass[tag];
}

// base::Error can only put a cause's text after the context, so until it can put
// it first these errors read "<detail>: wire: malformed encoding"; the chain, and
// with it base::Is, is already what callers rely on.
base::Error Malformed(std::string_view detail) {
  // format.h calls this while initialising ErrTooDeep and its neighbours, so ErrMalformed has to
  // stay defined ahead of them there.
  return base::Error::WithCauses(ErrMalformed.message() + ": " + std::string(detail), {ErrMalformed});
}

base::Error Malformed(std::string_view detail, const base::Error& inner) {
  return base::Error::WithCauses(ErrMalformed.message() + ": " + std::string(detail) + ": " + inner.message(),
                                 {ErrMalformed, inner});
}

base::Error NotEncodable(std::string_view detail) {
  return base::Error::WithCauses(ErrNotEncodable.message() + ": " + std::string(detail), {ErrNotEncodable});
}

base::Error DepthError::ToError() const {
  return base::Error::WithCauses("wire: attribute " + base::Quote(Attr) + " nests to depth " + std::to_string(Depth) +
                                     "; the limit is " + std::to_string(kMaxDepth),
                                 {ErrValueTooDeep});
}

uint32_t NameHash32Bytes(std::string_view name) {
  // Hashes are written into inline hot tables, so changing the constants or the folding would make
  // lookups miss in stored records. Bytes from 0x80 up are hashed as they are.
  uint32_t h = 0x811C9DC5u;
  for (char ch : name) {
    auto c = static_cast<uint8_t>(ch);
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 0x20);
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

namespace internal {

// Moves *pos and sets *out only on success; on false both are as the caller left them.
bool ReadUvarintLong(std::string_view b, size_t* pos, uint64_t* out) {
  uint64_t v = 0;
  size_t p = *pos;
  if (p <= b.size() && b.size() - p >= 8) {
    // Up to eight bytes at once: the first byte below 0x80 ends the value, and the
    // 7-bit groups are gathered by shifts (hashes take five bytes).
    const uint64_t x = LoadU64(b.data() + p);
    // Marks the top bit of each byte that ends a value. For AC 02 the lowest mark is bit 15, so n
    // is 2, m is 0x02AC, and the groups 0x2C and 0x100 join to 300.
    const uint64_t stops = ~x & 0x8080808080808080ull;
    if (stops != 0) {
      const int n = (std::countr_zero(stops) >> 3) + 1;
      // n == 8 is kept apart because shifting a 64-bit value by 64 is undefined.
      const uint64_t m = n == 8 ? x : x & ((uint64_t{1} << (8 * n)) - 1);
      v = (m & 0x7F) | ((m >> 1) & 0x3F80) | ((m >> 2) & 0x1FC000) | ((m >> 3) & 0xFE00000) |
          ((m >> 4) & 0x7F0000000) | ((m >> 5) & 0x3F800000000) | ((m >> 6) & 0x1FC0000000000) |
          ((m >> 7) & 0xFE000000000000);
      *pos = p + static_cast<size_t>(n);
      *out = v;
      return true;
    }
  }
  // Reached with fewer than eight bytes left or a value longer than eight bytes; it starts again
  // from the first byte.
  for (int i = 0; i < 10; ++i) {
    if (p >= b.size()) return false;
    const auto c = static_cast<uint8_t>(b[p++]);
    // Nine groups fill 63 bits, so the tenth byte may add only bit 63; anything above 1 would
    // overflow.
    if (i == 9 && c > 1) return false;
    v |= static_cast<uint64_t>(c & 0x7F) << (7 * i);
    if (c < 0x80) {
      *pos = p;
      *out = v;
      return true;
    }
  }
  return false;
}

}  // namespace internal

}  // namespace rovel::wire
