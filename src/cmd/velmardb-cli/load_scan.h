// Keying an old-syntax record for velmardb-cli load without parsing it. The
// full parse (tree, index, evaluation) was most of the client's time for the
// usual record: lines of literals, the key a plain string, and the same few
// expressions (Requirements, Rank) repeated record after record. The scanner
// decides such a record from its text; anything it cannot decide goes to the
// full parse, so that every record is accepted or refused, keyed, routed and
// sent exactly as the parse would have it.
//
// It decides only when every line is blank, a `#` comment, a literal line the
// literal reader takes (parser/old_literals.h), or `name = expression` with a
// bare name and an expression text that the parser accepted on a line of its
// own before (kept per thread, bounded) or accepts now; the expression text
// holds no comment marker, escape, single quote, separator or bracket, so
// that it reads the same on any line of any record. The key attribute (and
// MyType when tables go by type) must appear once, as a plain string literal,
// and Key at most once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// One record's text as read, and the input line it began on.
struct recordText {
  std::string text;
  int64_t line = 0;
  bool bracketed = false;
};

// What one record's text makes: nothing (a blank record), a skip, or a write
// to a table. Worked out from the text alone, so records are prepared on
// several threads at once and applied in input order after.
struct preparedRecord {
  enum class kind { blank, skip, write } what = kind::blank;
  std::string why;  // of a skip
  std::string table;
  std::string key;
};

// How the scanner routes a record: to def, or by MyType (tableForTypeName).
struct scanRouting {
  bool byType = false;
  std::string def;
};

// The table named after a MyType string (lower-cased, "s" appended unless it
// ends in one) when that makes a plain table name, else def; def without one.
[[nodiscard]] std::string tableForTypeName(const std::optional<std::string>& myType, const std::string& def);

// Decides an old-syntax record as the full parse would: fills out and, for a
// write, adds the Key line to r.text when the record has none; false (r and
// out untouched) when it cannot decide.
[[nodiscard]] bool scanOldRecord(recordText& r, std::string_view keyAttr, const scanRouting& routing,
                                 preparedRecord& out);

}  // namespace cli
