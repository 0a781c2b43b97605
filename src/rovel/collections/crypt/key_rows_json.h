// The JSON form of wrapped master-key rows, as the table layer keeps them in
// its key file and snapshot key envelopes: a list of objects with the members
// "KeyID", "Salt", "Nonce" and "Wrapped" in that order, the three byte members
// standard base64 with padding.
//
// The reader takes outside input: it accepts exactly that shape (no other or
// repeated member, every member a string, each byte member strict base64) and
// refuses anything else with an error naming the row and member. Sizes are not
// checked here: rows that cannot open are skipped by OpenMaster.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/collections/crypt/crypt.h"

namespace rovel::crypt {

// Fails with "crypt: master key row %d: key id %q is not valid UTF-8" for a key
// id JSON cannot hold.
[[nodiscard]] base::Result<std::string> MasterKeyRowsJSON(std::span<const MasterKeyRow> rows);
[[nodiscard]] base::Result<std::vector<MasterKeyRow>> ParseMasterKeyRowsJSON(std::string_view text);

}  // namespace rovel::crypt
