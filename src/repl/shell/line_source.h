// Where the shell's session reads its lines: a terminal line editor or a plain
// reader of piped input, both behind one function.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace repl {

// End of input; every line source reports it with this sentinel.
inline const base::Error ErrEndOfInput = base::Error::Sentinel("EOF");

// The next input line without its line end, or an error (ErrEndOfInput at the end).
using LineReader = std::function<base::Result<std::string>()>;

}  // namespace repl
