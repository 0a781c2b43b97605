/*
 * Turns host strings and doubles into the text of record-language literals and builds the jobqd
 * constraint from them. Strings are copied byte by byte with four escapes. Numbers take one of
 * three routes: fixed words for non-finite values, integer digits, or shortest digits laid out in
 * plain or exponent form.
 */
#include "server/federate/literals.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace federate {

std::string stringLit(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string numberLit(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  constexpr double kTwo53 = 9007199254740992.0;
  // Below 2^53 the cast to a 64-bit integer is exact; it also turns -0.0 into "0".
  if (x == std::trunc(x) && std::fabs(x) < kTwo53) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(x));
    return std::string(buf, r.ptr);
  }
  // Shortest round-trip digits in exponent form: [-]d[.ddd]e[+-]XX.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  // atoi needs a terminated string and accepts the sign and leading zero of "-04".
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(sci);
  std::string out;
  if (!mant.empty() && mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  // For 0.00012 the digits are "12" and exp is -4, so three zeros follow the point.
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
    return out;
  }
  // For 123456.5 exp is 5, so six of the digits "1234565" go before the point.
  auto intLen = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out.append(digits);
    out.append(intLen - digits.size(), '0');
    return out;
  }
  out.append(digits, 0, intLen);
  out.push_back('.');
  out.append(digits, intLen, std::string::npos);
  return out;
}

std::string jobqdConstraint(std::string_view jobqd) { return "JobqdName == " + stringLit(jobqd); }

}  // namespace federate
