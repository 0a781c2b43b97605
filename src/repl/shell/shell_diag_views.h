// The text pieces of the view and exporter commands that stand on their own:
// the Prometheus escapes and number form of .export, and the re-indentation of
// an exporter's JSON configuration.
#pragma once

#include <string>
#include <string_view>

namespace repl {

// Every backslash doubled, every double quote and line feed escaped: a label
// value as the Prometheus text format reads it.
[[nodiscard]] std::string promEscape(std::string_view text);
// The shortest text that reads back to v: plain for decimal exponents -4..5,
// exponent form otherwise (1e+06, 2.5e-05); NaN, +Inf and -Inf as such.
[[nodiscard]] std::string promValue(double v);
// A metric or label name with every character the format does not allow
// replaced by an underscore (and one before a leading digit); colon: a
// metric name, which may hold colons, rather than a label name.
[[nodiscard]] std::string promName(std::string_view name, bool colon);
// The JSON text with one member or element per line, each line after the first
// starting with prefix and two blanks per nesting level; strings, numbers and
// what follows the value are kept as written. False when text is not one valid
// JSON value, or when its indented form would be far longer than the text
// itself (deep nesting); out then holds nothing of use.
[[nodiscard]] bool indentJSON(std::string_view text, std::string_view prefix, std::string& out);

}  // namespace repl
