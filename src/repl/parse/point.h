// The point SELECT a shell or program sends over and over with only its key
// changing, `SELECT * FROM t WHERE k = '...'`, made into its statement without
// the lexer and parser once the parser has been seen to build that shape.
#pragma once

#include <memory>
#include <string_view>

#include "repl/parse/statement.h"

namespace repl {

// One point SELECT as read by the recognizer: `head` is the text up to the
// literal's opening quote, `lit` the literal's content.
struct pointText {
  std::string_view head;
  std::string_view lit;
};

// Whether text is exactly `SELECT * FROM <name> WHERE <name> = '<literal>'`
// (keywords in any case, `=` or `==`, white space between the words and at
// either end, the literal printable ASCII without quotes or backslash); out
// holds its parts when it is.
bool readPointText(std::string_view text, pointText* out);

// The statement of a text readPointText accepted, built from what this thread
// learnt when the parser read a text of the same head; nullptr when it has not
// learnt that head (or learnt that the parser builds something else from it).
std::unique_ptr<Statement> knownPointStatement(const pointText& t, bool ansi);

// Learns from the parser's statement (or its failure, given parsed null) of a
// text readPointText accepted whether the statements of that head are the
// point SELECT knownPointStatement builds, with only the literal changing.
void learnPointStatement(const pointText& t, bool ansi, const Statement* parsed);

}  // namespace repl
