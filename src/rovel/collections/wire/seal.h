// Sealed values: attribute values that must not be readable from stored bytes.
// An encoder writes such a value as an ordinary node, hands those bytes to a
// Sealer, and stores the two byte strings the Sealer returns in a TagSealed node;
// a reader holding the same Sealer opens the node and reads the hidden node in its
// place. The format never sees a key or a cipher: the Sealer does.
//
// A Sealer must allow Seal and Open from many threads at once. The helpers here are
// pure and thread-safe; OpenEncryptedNode hands the plaintext to its caller, who
// owns it and should wipe it (WipeString) once done.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rovel::wire {

struct SealedParts {
  std::string a;
  std::string b;
};

class Sealer {
 public:
  virtual ~Sealer() = default;
  // The plaintext that Seal hid in (a, b), or an error for anything else.
  [[nodiscard]] virtual base::Result<std::string> Open(std::string_view a,
                                                       std::string_view b) const = 0;
  [[nodiscard]] virtual base::Result<SealedParts> Seal(std::string_view plaintext) const = 0;
};

// True when the node is not empty and starts with TagSealed.
bool IsEncryptedNode(std::string_view node);

// The plaintext node hidden in a sealed node, or nullopt when there is no sealer,
// the node is not a whole sealed node, or Open fails.
std::optional<std::string> OpenEncryptedNode(std::string_view node, const Sealer* sealer);

// Overwrites the whole buffer, spare capacity included, and empties it.
void WipeString(std::string& s);

}  // namespace rovel::wire
