// Text output of statement results: the format names the shell accepts, and a
// `Result` written as an aligned table, as JSON lines or as record text in either
// record syntax. Arrow output is written elsewhere; asked for it, the text writer
// prints a table.
//
// Every function is pure apart from the writer it is given; safe from any number of
// threads on results nobody changes meanwhile.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "repl/exec/result.h"

namespace repl {

enum class Format : int {
  Table = 0,
  JSON = 1,
  Rovel = 2,     // old line syntax
  RovelNew = 3,  // bracketed syntax
  Arrow = 4,
};

// "table", "json", "rovel", "rovel-new", "arrow"; "table" for any other value.
const char* String(Format f);

// The format a name stands for (trimmed, any case): table, json/jsonl,
// rovel/rovel-old/old, rovel-new/new, arrow/arrows/ipc; empty text is a table.
base::Result<Format> ParseFormat(std::string_view text);

// Writes the result: a message result as its note (with the duration when measured),
// rows as the format says. Write errors are ignored.
void FormatResult(std::ostream& out, const Result& r, Format f);
// The same, consuming r: rows and records are released as they are written,
// so that writing adds no memory that grows with the rows.
void FormatResult(std::ostream& out, Result&& r, Format f);

// The columns text takes on a terminal: East Asian wide characters take two,
// combining marks and other zero-width code points none, and a byte that is
// not valid UTF-8 one.
size_t displayWidth(std::string_view text);

// A table cell as the table shows it: a number the executor wrote in exponent
// form with a positive exponent below 21 ("1.2345679e+07") is written out in
// plain digits ("12345679"), with every digit it had; any other text as it is.
std::string tableCell(std::string_view cell);

// The duration text of footers and messages, rounded by size: 850ns, 12µs, 12.35ms,
// 1.234s, 2m3.5s.
std::string fmtDuration(int64_t nanoseconds);

// The headings that occur more than once without regard to case, in every form they
// are written in; absent when none repeats.
std::optional<std::set<std::string>> repeatedHeaders(const std::vector<std::string>& columns);

}  // namespace repl
