// Hostile table settings and key files: "indexcfg.json", "masterkeys.json" and
// the Base64 text of "masterkey.unprotected". Each decoder must refuse or
// accept without crashing, and whatever it accepts must encode and decode
// back to the same record. The first input byte picks the file kind.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "rovel/db/master_keys.h"
#include "rovel/db/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      rovel::db::PersistedIndexConfig cfg;
      if (!rovel::db::decodeConfig(in, cfg)) break;
      auto text = rovel::db::encodeConfig(cfg);
      if (!text) break;  // names that are not UTF-8 are refused by the writer
      rovel::db::PersistedIndexConfig back;
      if (!rovel::db::decodeConfig(*text, back) || !(back == cfg)) std::abort();
      break;
    }
    case 1: {
      auto rows = rovel::db::decodeMasterRows(in);
      if (!rows) break;
      auto back = rovel::db::decodeMasterRows(rovel::db::encodeMasterRows(*rows));
      if (!back) std::abort();
      // Identifiers that are not UTF-8 are written with replacements; the bytes do not.
      if (back->size() != rows->size()) std::abort();
      for (std::size_t i = 0; i < rows->size(); i++)
        if ((*back)[i].Salt != (*rows)[i].Salt || (*back)[i].Wrapped != (*rows)[i].Wrapped) std::abort();
      break;
    }
    default: {
      auto bytes = base::Base64Decode(in);
      if (bytes && base::Base64Encode(*bytes) != in) std::abort();
      break;
    }
  }
  return 0;
}
