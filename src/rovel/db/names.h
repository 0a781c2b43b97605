// The name rule shared by mutable tables, archive tables and exporter
// definitions: names become directory names, so only a plain ASCII word is
// accepted (no dots, slashes or bytes a file system might fold).
#pragma once

#include <string_view>

namespace rovel::db {

// 1 to 128 bytes of ASCII letters, digits, '_' and '-'; the first byte is not a
// digit and not a hyphen. Compared byte for byte elsewhere (case-sensitive).
bool validName(std::string_view name);

}  // namespace rovel::db
