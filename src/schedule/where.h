// The scans of a schedule's WHERE text: its top-level conjuncts and the lower bounds
// on the clock among them. The text is outside input: every scan is linear in its
// length, and a bound that does not parse or evaluate is only left out.
// Threads: pure functions, safe from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace schedule {

// How far back from now one lower bound of a window reaches.
struct lowerBound {
  std::string attr;  // as written in the WHERE text
  double reach = 0;  // seconds
};

// The lower bounds on clock arithmetic among the WHERE text's top-level conjuncts,
// in conjunct order. Bounds that do not parse or evaluate are skipped.
std::vector<lowerBound> windowLowerBounds(std::string_view where);
// Whether expr is numbers, + - * / and parentheses around time() and CurrentTime.
bool clockArithmetic(std::string_view expr);
// The pieces between top-level && (outside strings and brackets), untrimmed.
std::vector<std::string> topLevelConjuncts(std::string_view where);
// The text trimmed, without parentheses that enclose all of it.
std::string stripParens(std::string_view text);
// Whole seconds as 7d for whole days, else as 36h0m0s, 1h30m0s, 45s, 0s.
std::string fmtSeconds(double seconds);

}  // namespace schedule
