/*
 * Checks and wraps the data key, and matches attribute names without regard to letter case.
 * foldedSet stores names as foldName gives them, and foldedHas folds the name it is asked about
 * the same way before the lookup.
 */
#include "rovel/collections/crypt/sealing.h"

#include <utf8proc.h>

#include "rovel/collections/wire/data_key_sealer.h"

namespace rovel::collections {

base::Status checkDataKey(std::string_view key) {
  if (key.empty() || key.size() == wire::dataKeySealer::kKeySize) return {};
  return std::unexpected(base::Error::WithCauses(
      ErrInvalidDataKey.message() + ": " + std::to_string(key.size()) + " bytes, want " +
          std::to_string(wire::dataKeySealer::kKeySize) + " (AES-256)",
      {ErrInvalidDataKey}));
}

base::Result<std::unique_ptr<const wire::Sealer>> newDataKeySealer(std::string_view key) {
  // An empty key succeeds with a null pointer, so callers must test the pointer as well as the
  // result.
  if (key.empty()) return std::unique_ptr<const wire::Sealer>();
  VELMAR_TRY(checkDataKey(key));
  auto s = wire::dataKeySealer::New(key);
  if (!s) {
    return std::unexpected(base::Error::WithCauses(
        ErrInvalidDataKey.message() + ": " + s.error().message(), {ErrInvalidDataKey, s.error()}));
  }
  return std::unique_ptr<const wire::Sealer>(std::move(*s));
}

std::string foldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  size_t i = 0;
  while (i < name.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(name.size() - i), &cp);
    // Stepping one byte on a failed decode also guarantees that the loop ends.
    if (n <= 0) {  // not UTF-8: keep the byte as it is
      out.push_back(name[i]);
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    const auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    // The lowered character may differ in length from the original, so the input advances by n,
    // not by m.
    i += static_cast<size_t>(n);
  }
  return out;
}

std::shared_ptr<const FoldedSet> foldedSet(const std::vector<std::string>& names) {
  if (names.empty()) return nullptr;
  auto s = std::make_shared<FoldedSet>();
  for (const auto& n : names) s->insert(foldName(n));
  return s;
}

bool foldedHas(const FoldedSet* set, std::string_view name) {
  if (set == nullptr || set->empty()) return false;
  // ASCII names up to this length are lowered on the stack, and the transparent comparison looks
  // them up without building a string. "OWNER" takes this path, while "ÑAME" stops at its first
  // byte and goes through foldName. Both paths must fold ASCII alike, or a stored name would be
  // missed.
  constexpr size_t kShort = 64;
  if (name.size() <= kShort) {
    char buf[kShort];
    bool ascii = true;
    for (size_t i = 0; i < name.size(); ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      if (c >= 0x80) {
        ascii = false;
        break;
      }
      buf[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (ascii) return set->contains(std::string_view(buf, name.size()));
  }
  return set->contains(foldName(name));
}

}  // namespace rovel::collections
