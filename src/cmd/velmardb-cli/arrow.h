// velmardb-cli arrow: one table, or the rows of it a constraint matches, as an
// Apache Arrow IPC stream on standard output or in a file, with a report of
// what got no column and of values altered or nulled on standard error.
#pragma once

#include <cstdio>
#include <iosfwd>
#include <memory>
#include <string>

#include "arrowstream/export.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/velmardb-cli/flags.h"

namespace velmarkit::config {
class Config;
}
namespace rovel::dbrpc {
class Client;
}

namespace cli {

[[nodiscard]] base::Status runArrow(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                    const std::string& address, const Flags& f);
// runArrow once its session is open: the output (the file of -o, else
// stdoutFd), the export and the report on report.
[[nodiscard]] base::Status arrowWith(const base::ContextPtr& ctx, const std::shared_ptr<rovel::dbrpc::Client>& client,
                                     const Flags& f, int stdoutFd, std::ostream& report);

// The report of one export.
void writeArrowReport(std::ostream& w, const std::string& table, const arrowstream::Result& r);

// Whether fd is a character device.
[[nodiscard]] bool isTerminal(int fd);

}  // namespace cli
