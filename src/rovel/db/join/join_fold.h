// The spellings of a string join key that a lookup by == must ask for.
//
// A join key lowers every code point (the Kelvin sign meets k), while ==, and
// so every index lookup and membership constraint, folds ASCII letters only.
// Threads: the functions may be called from any number of tasks at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rovel::db {

// The strings that a lookup by == (which folds ASCII letters only) must ask
// for to meet every string whose key equals the key of `s` (every code point
// lowered): s lowered, and each of its letters in turn replaced by any other
// code point past ASCII that lowers to it (the Kelvin sign for k, the dotted
// capital I for i, a capital for a small letter past ASCII). False when there
// would be more than `cap`.
bool keyFoldForms(std::string_view s, size_t cap, std::vector<std::string>& out);
// keyFoldForms, but `out` is left empty when s itself meets under == exactly
// the strings of its key (no letter of it has another spelling), so that a
// caller may keep naming s as written.
bool keyOtherSpellings(std::string_view s, size_t cap, std::vector<std::string>& out);

}  // namespace rovel::db
