// The SQL parser: `Parse` turns the text of one statement into a `Statement`. The
// text is split into tokens and read by a hand-written recursive-descent parser whose
// first keyword picks the statement grammar. Conditions and computed values come out
// as record-language text; raw clause texts are cut from the source by byte offsets.
//
// Threads: `Parse` keeps all its state in a parser of its own, so any number of
// threads may parse at once. The helpers below are pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "repl/parse/statement.h"

namespace repl {

// Nested constructs (CASE in CASE, aggregate calls in aggregate arguments, ...) deeper
// than this are refused, so that hostile text cannot exhaust the stack.
inline constexpr int kMaxNesting = 200;

// Parses one statement (trailing semicolons allowed).
[[nodiscard]] base::Result<std::unique_ptr<Statement>> Parse(std::string_view text);
// The same for the ANSI dialect, whose WHERE texts are lowered from their raw
// form afterwards: forms only that lowering reads (BETWEEN) pass the parse.
[[nodiscard]] base::Result<std::unique_ptr<Statement>> ParseANSI(std::string_view text);

// The text as a record-language string literal of the bracketed syntax (decoded as
// UTF-8; invalid bytes become U+FFFD).
std::string quoteRovel(std::string_view text);
// The text as an old-line-syntax string literal, and whether it can be written so
// (not when it holds a line feed or carriage return, or ends in a backslash).
std::pair<std::string, bool> quoteRovelOld(std::string_view text);
// The refusal of a string value that quoteRovelOld cannot write.
inline const base::Error ErrOldStringValue = base::Error::Sentinel(
    "string value cannot be written in old-Rovel format: it contains a newline, or ends in a backslash");
// The reverse of quoteRovelOld for a double-quoted text; any other text unchanged.
std::string unquoteRovelOld(std::string_view text);
// The text as a record-language string literal, byte by byte.
std::string rovelString(std::string_view text);

// A time-bucket width such as "15m" in seconds.
[[nodiscard]] base::Result<int64_t> parseBucketWidth(std::string_view text);
// "time_bucket(" + lower-case text + "," + width + ")".
std::string canonicalBucketKey(std::string_view text, int64_t widthSeconds);

// Grouping predicates the executor asks of a parsed SELECT.
std::string groupItemKey(const SelectItem& item);
bool groupItemMatches(std::string_view term, const SelectItem& item);
bool groupByHasExpr(const Statement& s);
bool distinctHasExpr(const Statement& s);
bool computedGroupKey(const Statement& s);
bool groupByHasBucket(const Statement& s);

// Applies visit to the statement and then to every statement nested in it: its view
// SELECT, its source SELECT, each UNION branch and each subquery's inner SELECT, the
// subquery list read after visit returns (a visit that resolves and clears it keeps
// the walk out). EXPLAIN targets and derived tables are not walked. An absent
// statement is no error; the first error stops the walk.
[[nodiscard]] base::Status walkStatements(Statement* s, const std::function<base::Status(Statement*)>& visit);

// Whether translated text holds "||" outside brackets and string literals.
bool hasTopLevelOr(std::string_view text);
// The first operator binding more loosely than IN at the top level of translated text.
std::string_view topLevelLooserOp(std::string_view text);

}  // namespace repl
