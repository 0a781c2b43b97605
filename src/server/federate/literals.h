// Record-language literals written from host values, for the constraints the
// federation builds (`JobqdName == "..."`, `Name == "..."`, retention terms).
// Both functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace federate {

// s as a double-quoted string literal: a double quote and a backslash get a
// backslash in front, a tab and a line feed become \t and \n, and every other
// byte (control characters and non-ASCII bytes included) is copied unchanged,
// so the parser reads back exactly s.
std::string stringLit(std::string_view s);

// x as a number literal: a decimal integer when x is integral with magnitude
// below 2^53, otherwise the shortest digits that read back as x, in exponent
// form ("1e+21", "1.7000000005e+09") when the decimal exponent is below -4 or
// at least 6 and in plain form ("1.5") otherwise. Non-finite values give
// "NaN", "+Inf" and "-Inf", which no constraint reads as a number; callers
// that build constraints refuse them first.
std::string numberLit(double x);

// The constraint selecting one jobqd's rows: `JobqdName == "<jobqd>"`.
std::string jobqdConstraint(std::string_view jobqd);

}  // namespace federate
