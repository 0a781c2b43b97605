// The displays of the .schema commands: a table's base schema, its required
// attributes, its secondary group schemas with their history, and the fit
// report of a sample. cmdSchema (shell_diag.h) fetches the records and calls
// these; they only format what they are given.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace rovel::dbrpc {
struct Diagnostics;
}

namespace repl {

// The base schema of the basic diagnostics record d.
void showSchema(std::ostream& w, const rovel::dbrpc::Diagnostics& d);
// The required-attribute list of d and how the last derivation used it.
void showRequire(std::ostream& w, const rovel::dbrpc::Diagnostics& d);
// The group schemas of d, their churn, recent changes and segment agreement;
// ages are measured from nowUnix (seconds since 1970).
void showGroups(std::ostream& w, const rovel::dbrpc::Diagnostics& d, int64_t nowUnix);
// The reply of the schema.fit action: a table when it is a fit report with
// fields, else the text as it came.
void showFit(std::ostream& w, std::string_view reply);

}  // namespace repl
