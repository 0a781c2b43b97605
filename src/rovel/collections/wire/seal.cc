/*
 * Reads the two length-prefixed parts of a sealed node and has the caller's Sealer open them; a
 * failure on the way gives nullopt, and the Sealer's error is dropped.
 */
#include "rovel/collections/wire/seal.h"

#include "rovel/collections/crypt/secret.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/internal/cursor.h"

namespace rovel::wire {

bool IsEncryptedNode(std::string_view node) {
  return !node.empty() && static_cast<uint8_t>(node[0]) == TagSealed;
}

std::optional<std::string> OpenEncryptedNode(std::string_view node, const Sealer* sealer) {
  if (sealer == nullptr || !IsEncryptedNode(node)) return std::nullopt;
  // Starts at 1, past the tag that IsEncryptedNode has checked.
  internal::Cursor c{node, 1, true, false};
  const std::string_view a = c.readNameBytes();
  const std::string_view b = c.readNameBytes();
  if (!c.ok) return std::nullopt;
  auto plain = sealer->Open(a, b);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

void WipeString(std::string& s) { crypt::Wipe(s); }

}  // namespace rovel::wire
