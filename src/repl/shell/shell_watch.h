// WATCH in the shell: the lines a live tail prints. Session::runWatch
// (shell_session.h) opens the table's change stream and prints, through these,
// a heading and one line per change until Ctrl+C, the statement's limit, the
// end of the stream or the end of the session's context.
//
// The helpers read nothing of the session; all they do is write to the given
// writer.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace rovel::vm {
class Query;
}
namespace rovel::watchfeed {
struct Event;
}

namespace repl {

struct Statement;

// The heading line: "event", "Key" and each item's heading as one watchRow;
// nothing for a lone `*`.
void watchHeader(std::ostream& w, const Statement& s);

// Prints one change event. where (may be null) filters upserts only: deletes
// always show. False when the filter dropped the event, true otherwise.
bool watchEmit(std::ostream& w, const Statement& s, const rovel::vm::Query* where,
               const rovel::watchfeed::Event& ev);

// Cells left-aligned and padded to at least 6 characters (the first), 24 (the
// second) and 14 (every further one), never cut, joined by one blank, without
// trailing blanks.
[[nodiscard]] std::string watchRow(const std::vector<std::string>& cells);

}  // namespace repl
